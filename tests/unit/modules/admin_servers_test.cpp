/*
 * Tests for admin_servers, which plans list, get, create, update, delete and refresh-databases
 * requests for hosting, workspace and exchange servers and checks what comes back. The value
 * checks (text, protected_text, number, safe_url, origin, limit, cursor, query) and the
 * request-body check input are called directly. prepare_plan receives a modules::PrepareInput
 * built from the parsed command, the account, a base URL and a stdin reader. ServerPlan::project
 * verifies an answer, and next moves a list plan to its next cursor. Every refusal has code 2 and
 * one fixed message.
 */
#include "modules/admin_servers/admin_servers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/inventory.hpp"
#include "core/io.hpp"
#include "core/json.hpp"

namespace {

using admin_servers::ServerAction;
using admin_servers::ServerPlan;
using Words = std::vector<std::string>;

// The shared refusal text; expect_invalid and the input and list tests compare against it word for
// word.
const std::string kInvalid =
    "Read the exact provider configuration and ETag, confirm the selected server, and use protected input for "
    "credentials. Unverified responses are not displayed.";
// Version placed in the server rows; the row check refuses a copy one character shorter and a copy
// of the same length ending in an uppercase letter.
const std::string V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";
// Sixteen characters, the shortest password protected_text accepts; the same value without its
// first character is refused.
const std::string PW = "0123456789abcdef";

// A parse failure is recorded, and an empty json::Value is returned so the test continues to its
// own checks.
json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

std::string compact(const json::Value& v) { return json::write_compact(v); }

// A copy of the object with one member replaced by the JSON text, or removed
// when the text is empty.
json::Value with(json::Value value, const std::string& key, std::string_view replacement) {
    if (replacement.empty()) {
        value.erase(key);
    } else {
        value.set(key, parse(replacement));
    }
    return value;
}

template <class T>
void expect_invalid(const Result<T>& r, const std::string& what) {
    // ASSERT leaves this helper early, so the error() checks are skipped when the result
    // unexpectedly succeeded.
    ASSERT_FALSE(r.ok()) << what;
    EXPECT_EQ(r.error().code(), 2) << what;
    EXPECT_EQ(r.error().message(), kInvalid) << what;
    EXPECT_FALSE(r.error().problem().has_value()) << what;
}

// --- value checks ---------------------------------------------------------------------

TEST(ServerText, PrintableCharactersCountedOnce) {
    struct Case {
        std::string value;
        std::size_t maximum;
        bool accepted;
    };
    // The maximum counts characters: "web one" is 7, so a maximum of 6 refuses it, and two
    // three-byte euro signs exceed 1. Tab, newline, DEL, C1 controls, the format characters
    // U+200B, U+FEFF and U+E0001, "<", ">", a stray 0xFF byte and an overlong encoding are
    // refused, while U+00A0 is accepted.
    const Case cases[] = {
        {"", 0, true},
        {"web one", 7, true},
        {"web one", 6, false},
        {"\xc3\xa9\xc3\xa9\xc3\xa9", 3, true},  // three two-byte letters
        {"\xe2\x82\xac\xe2\x82\xac", 1, false},
        {"a\tb", 10, false},
        {"a\nb", 10, false},
        {"a\x7f", 10, false},
        {"a\xc2\x85", 10, false},          // U+0085, a C1 control
        {"a\xc2\x9f", 10, false},          // U+009F
        {"a\xc2\xa0", 10, true},           // U+00A0 is no control
        {"a\xe2\x80\x8b" "b", 10, false},  // U+200B, a format character
        {"\xef\xbb\xbf", 10, false},       // U+FEFF
        {"\xf3\xa0\x80\x81", 10, false},   // U+E0001, a format character outside the BMP
        {"a<b", 10, false},
        {"a>b", 10, false},
        {"\xff", 10, false},
        {"\xc0\xaf", 10, false},  // overlong
    };
    for (const Case& c : cases) EXPECT_EQ(admin_servers::text(c.value, c.maximum), c.accepted) << c.value;
}

TEST(ServerProtectedText, CredentialsKeepTheirCharacters) {
    struct Case {
        std::string value;
        bool accepted;
    };
    // The minimum of 16 also counts characters: 15 p's plus é is 16 characters and passes, while
    // 14 p's plus é is 16 bytes but 15 characters and fails. Angle brackets and U+0085 are kept in
    // credentials, but tab and DEL are still refused. 4096 is the maximum given.
    const Case cases[] = {
        {PW, true},
        {PW.substr(1), false},  // 15 characters
        {PW + "<>\xc2\x85", true},
        {PW + "\t", false},
        {PW + "\x7f", false},
        {std::string(4096, 'p'), true},
        {std::string(4097, 'p'), false},
        {std::string(15, 'p') + "\xc3\xa9", true},
        {std::string(14, 'p') + "\xc3\xa9", false},  // 16 bytes, 15 characters
    };
    for (const Case& c : cases) EXPECT_EQ(admin_servers::protected_text(c.value, 4096), c.accepted) << c.value;
}

TEST(ServerNumber, ExactIntegersOnly) {
    struct Case {
        std::string json;  // "": absent
        bool positive;
        long long value;  // -1: refused
    };
    // Only JSON integers pass, so 7.0, 7e0, "7" and null are refused, and a null pointer stands
    // for a missing member. Zero is accepted unless positive is set. The largest value is
    // 9223372036854775807, and one more is refused.
    const Case cases[] = {
        {"7", true, 7},        {"0", false, 0},    {"0", true, -1},   {"-1", false, -1},
        {"7.0", false, -1},    {"7e0", false, -1}, {"\"7\"", false, -1}, {"null", false, -1},
        {"", false, -1},       {"9223372036854775807", true, 9223372036854775807LL},
        {"9223372036854775808", true, -1},
    };
    for (const Case& c : cases) {
        json::Value v = c.json.empty() ? json::Value() : parse(c.json);
        // An empty JSON text passes nullptr, which models an absent member rather than a JSON
        // null.
        auto r = admin_servers::number(c.json.empty() ? nullptr : &v, c.positive);
        if (c.value < 0) {
            expect_invalid(r, c.json);
        } else {
            ASSERT_TRUE(r.ok()) << c.json;
            EXPECT_EQ(r.value(), c.value);
        }
    }
}

TEST(ServerSafeUrl, AbsoluteHttpUrlsWithoutHiddenParts) {
    struct Case {
        std::string url;
        bool accepted;
    };
    // The http or https scheme may be in any case, and the host may be a name, an IPv4 address or
    // a bracketed IPv6 address. Other schemes, relative or scheme-less text, user info, any query
    // including a bare "?", a fragment, spaces including U+00A0 and U+3000, a backslash, angle
    // brackets, an empty host and port 99999 are refused. 8 + 240 + 5 = 253 characters pass, and
    // 257 fail.
    const Case cases[] = {
        {"https://mail.example.com", true},
        {"https://mail.example.com/owa/", true},
        {"http://mail.example.com:8080/x", true},
        {"HTTPS://MAIL.example.com", true},  // the scheme is read without case
        {"https://192.0.2.1/", true},
        {"https://[2001:db8::1]/", true},
        {"ftp://mail.example.com", false},
        {"mailto:a@example.com", false},
        {"/owa", false},
        {"mail.example.com", false},
        {"https://user@mail.example.com", false},
        {"https://user:pw@mail.example.com", false},
        {"https://:pw@mail.example.com", false},
        {"https://mail.example.com/?a=1", false},
        {"https://mail.example.com/?", false},
        {"https://mail.example.com/#top", false},
        {"https://mail.example.com/a b", false},
        {"https://mail.example.com/a\xc2\xa0" "b", false},  // U+00A0
        {"https://mail.example.com/a\xe3\x80\x80", false},   // U+3000
        {"https://mail.example.com\\owa", false},
        {"https://mail.example.com/<x>", false},
        {"https://", false},
        {"https://mail.example.com:99999/", false},
        {"https://" + std::string(240, 'a') + ".com/", true},
        {"https://" + std::string(244, 'a') + ".com/", false},  // 257 characters
    };
    for (const Case& c : cases) EXPECT_EQ(admin_servers::safe_url(c.url), c.accepted) << c.url;
}

TEST(ServerOrigin, NormalisedHttpsOrigins) {
    struct Case {
        std::string value;
        bool bare;
        std::string origin;  // "": refused
    };
    const Case cases[] = {
        {"web1.example.com", true, "https://web1.example.com:8443"},
        {"https://web1.example.com", true, "https://web1.example.com:8443"},
        {"https://web1.example.com/", true, "https://web1.example.com:8443"},
        {"https://web1.example.com:443", true, "https://web1.example.com"},
        {"web1.example.com:2083", true, "https://web1.example.com:2083"},
        {"WEB1.Example.com", true, "https://web1.example.com:8443"},
        {"https://mail.example.com", false, "https://mail.example.com"},
        {"https://mail.example.com:8443", false, "https://mail.example.com:8443"},
        {"mail.example.com", false, ""},
        {"http://mail.example.com", false, ""},
        {"http://web1.example.com", true, ""},
        {"192.0.2.10", true, ""},
        {"1.2.3", true, ""},  // an IPv4 address to the URL parser
        {"web1.example.0x1f", true, ""},
        {"[2001:db8::1]", true, ""},
        {"localhost", true, ""},
        {"web1.example.com/admin", true, ""},
        {"web1.example.com/?x=1", true, ""},
        {"web1.example.com#x", true, ""},
        {"admin@web1.example.com", true, ""},
        {"web1.example.com:0", true, ""},
        {"web1.example.com:", true, ""},
        {"web1.example.com:65536", true, ""},
        {"web_1.example.com", true, ""},
        {"web1.example.com.", true, ""},
        {"", true, ""},
        {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
             std::string(50, 'd') + ".com",
         true, ""},  // longer than 255 with the scheme and port
    };
    for (const Case& c : cases) {
        auto r = admin_servers::origin(c.value, c.bare);
        if (c.origin.empty()) {
            expect_invalid(r, c.value);
        } else {
            ASSERT_TRUE(r.ok()) << c.value;
            EXPECT_EQ(r.value(), c.origin);
        }
    }
}

// --- server documents -----------------------------------------------------------------

const std::string kHosting = R"({"hostname":"web1.example.com","ipv4":"192.0.2.10","username":"admin","password":")" +
                             PW + R"("})";
// Its hostname carries an https scheme, which the exchange rules require; a bare name is refused
// below.
const std::string kExchange =
    R"({"hostname":"https://mail.example.com","directory_domain":"corp.example.com","api_key":"k"})";

TEST(ServerInput, DocumentRulesByKind) {
    struct Case {
        std::string kind;
        std::string doc;
        std::string key;    // member to replace or remove; "" for the document as it is
        std::string value;  // JSON, "" removes
        bool create;
        bool accepted;
    };
    // For hosting: the hostname must be a domain name, ipv4 must be dotted without leading zeros
    // or extra text, and ipv6 may be null or a plain address. username must not be empty, password
    // needs 16 or more characters, max_websites runs from 1 to 1000000, and is_default must be a
    // boolean. api_key is refused for hosting and password for exchange. An update (create false)
    // with no members or with a non-object body is refused. For exchange: directory_domain needs a
    // dot, api_key cannot be empty or hold a tab, webmail_url is empty or starts with lowercase
    // https, owner_account_id is null or positive, and exchange_version may be "".
    const Case cases[] = {
        {"hosting", kHosting, "", "", true, true},
        {"hosting", kHosting, "ipv4", "", true, false},
        {"hosting", kHosting, "ipv4", "null", true, false},
        {"hosting", kHosting, "ipv4", R"("192.0.2.010")", true, false},
        {"hosting", kHosting, "ipv4", R"("192.0.2")", true, false},
        {"hosting", kHosting, "ipv4", R"("192.0.2.256")", true, false},
        {"hosting", kHosting, "ipv4", R"("192.0.2.10\u0000x")", true, false},
        {"hosting", kHosting, "ipv6", "null", true, true},
        {"hosting", kHosting, "ipv6", R"("2001:db8::1")", true, true},
        {"hosting", kHosting, "ipv6", R"("::ffff:192.0.2.1")", true, true},
        {"hosting", kHosting, "ipv6", R"("[2001:db8::1]")", true, false},
        {"hosting", kHosting, "ipv6", R"("fe80::1%eth0")", true, false},
        {"hosting", kHosting, "ipv6", R"("2001:db8:::1")", true, false},
        {"hosting", kHosting, "ipv6", "6", true, false},
        {"hosting", kHosting, "password", R"("0123456789abcde")", true, false},
        {"hosting", kHosting, "password", "", true, false},
        {"hosting", kHosting, "username", R"("")", true, false},
        {"hosting", kHosting, "username", "", true, false},
        {"hosting", kHosting, "max_websites", "0", true, false},
        {"hosting", kHosting, "max_websites", "1000001", true, false},
        {"hosting", kHosting, "max_websites", "1000000", true, true},
        {"hosting", kHosting, "max_websites", "5.0", true, false},
        {"hosting", kHosting, "api_key", R"("k")", true, false},
        {"hosting", kHosting, "is_default", "true", true, true},
        {"hosting", kHosting, "is_default", "1", true, false},
        {"hosting", kHosting, "hostname", "", true, false},
        {"hosting", kHosting, "hostname", R"("192.0.2.10")", true, false},
        {"hosting", kHosting, "hostname", R"("web1")", true, false},
        {"hosting", kHosting, "hostname", R"("web1.example.com:0")", true, false},
        {"hosting", kHosting, "hostname", "null", true, false},
        {"hosting", R"({})", "", "", false, false},
        {"hosting", R"({"is_default":false})", "", "", false, true},
        {"hosting", R"({"password":"short"})", "", "", false, false},
        {"hosting", R"([1])", "", "", false, false},
        {"exchange", kExchange, "", "", true, true},
        {"exchange", kExchange, "hostname", R"("mail.example.com")", true, false},
        {"exchange", kExchange, "directory_domain", R"("Corp.Example.COM")", true, true},
        {"exchange", kExchange, "directory_domain", R"("corp")", true, false},
        {"exchange", kExchange, "directory_domain", "", true, false},
        {"exchange", kExchange, "api_key", "", true, false},
        {"exchange", kExchange, "api_key", R"("a\tb")", true, false},
        {"exchange", kExchange, "webmail_url", R"("")", true, true},
        {"exchange", kExchange, "webmail_url", R"("https://mail.example.com/owa")", true, true},
        {"exchange", kExchange, "webmail_url", R"("HTTPS://mail.example.com/owa")", true, false},
        {"exchange", kExchange, "webmail_url", R"("http://mail.example.com/owa")", true, false},
        {"exchange", kExchange, "owner_account_id", "null", true, true},
        {"exchange", kExchange, "owner_account_id", "0", true, false},
        {"exchange", kExchange, "database", R"("db<1>")", true, false},
        {"exchange", kExchange, "password", R"(")" + PW + R"(")", true, false},
        {"exchange", R"({"directory_domain":""})", "", "", false, false},
        {"exchange", R"({"api_key":""})", "", "", false, false},
        {"exchange", R"({"exchange_version":""})", "", "", false, true},
    };
    for (const Case& c : cases) {
        json::Value doc = c.key.empty() ? parse(c.doc) : with(parse(c.doc), c.key, c.value);
        // The text is taken before the call to show below that an accepted document passes through
        // unchanged.
        const std::string before = compact(doc);
        Status r = admin_servers::input(c.kind, doc, c.create);
        const std::string what = c.kind + " " + c.key + "=" + c.value + " " + c.doc;
        EXPECT_EQ(r.ok(), c.accepted) << what;
        if (r.ok()) {
            EXPECT_EQ(compact(doc), before) << what;  // sent as written
        } else {
            EXPECT_EQ(r.error().message(), kInvalid);
            // A refused document is emptied, so none of its members, credentials included, remain
            // in it afterwards.
            EXPECT_EQ(doc.size(), 0U) << what;  // wiped
        }
    }
}

// --- list paths -----------------------------------------------------------------------

TEST(ServerListPath, LimitCursorAndQuery) {
    // An empty limit gives 50. A plus sign and leading zeros are accepted ("007" is 7), but 0,
    // 101, a minus sign, a lone "+", an exponent, a leading space and an overflowing number are
    // refused.
    const std::pair<std::string, long long> limits[] = {{"", 50},   {"1", 1},     {"100", 100}, {"+7", 7},
                                                        {"007", 7}, {"0", -1},    {"101", -1},  {"-1", -1},
                                                        {"+", -1},  {"1e2", -1},  {" 5", -1},
                                                        {"99999999999999999999999", -1}};
    for (const auto& [text, value] : limits) {
        auto r = admin_servers::limit(text);
        if (value < 0) {
            expect_invalid(r, text);
        } else {
            ASSERT_TRUE(r.ok()) << text;
            EXPECT_EQ(r.value(), static_cast<std::uint64_t>(value));
        }
    }
    // -2 marks the empty cursor, which means no cursor (nullopt). Unlike limit, a cursor allows 0
    // but refuses leading zeros, any sign and a fraction.
    const std::pair<std::string, long long> cursors[] = {{"", -2}, {"0", 0},   {"40", 40},  {"007", -1},
                                                         {"+7", -1}, {"-1", -1}, {"-0", -1}, {"4.0", -1}};
    for (const auto& [text, value] : cursors) {
        auto r = admin_servers::cursor(text);
        if (value == -1) {
            expect_invalid(r, text);
        } else {
            ASSERT_TRUE(r.ok()) << text;
            EXPECT_EQ(r.value().has_value(), value != -2) << text;
            if (value >= 0) {
                EXPECT_EQ(*r.value(), value);
            }
        }
    }
    // Keys come out in alphabetical order and empty search or status values are left out. The
    // cursor appears only when given, even as 0, and "web one&x" is encoded as web+one%26x.
    EXPECT_EQ(admin_servers::query(100, 40, "", "active"), "cursor=40&limit=100&status=active");
    EXPECT_EQ(admin_servers::query(5, 0, "web one&x", ""), "cursor=0&limit=5&search=web+one%26x");
    EXPECT_EQ(admin_servers::query(50, std::nullopt, "", ""), "limit=50");
}

// --- prepare --------------------------------------------------------------------------

struct Prepared {
    // Members initialise in declaration order, so parsed and reader must be declared before plan,
    // whose initialiser run() reads both.
    inventory::Parsed parsed;
    io::StringReader reader;
    Result<std::optional<ServerPlan>> plan;

    // The account defaults to "42", which RequestsOfEveryCommand expects to see in every plan.
    Prepared(const Words& args, const std::string& stdin_text = "", const std::string& account = "42")
        : parsed(inventory::parse(args)), reader(stdin_text), plan(run(account)) {}

private:
    Result<std::optional<ServerPlan>> run(const std::string& account) {
        EXPECT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
        modules::PrepareInput in{parsed.path, parsed.leaf, parsed.arguments, account, "https://portal.example",
                                 reader};
        return admin_servers::prepare_plan(in);
    }
};

// Prefixes the hosting server command words to the given subcommand.
Words hosting(Words rest) {
    Words out = {"admin", "hosting", "servers"};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

TEST(ServerPrepare, RefusalsBeforeAnyRequest) {
    struct Case {
        Words args;
        std::string input = "";
    };
    // The version wrapped in double quotes, as an entity tag is written.
    const std::string Q = "\"" + V + "\"";
    // Refused before any request: bad limit, cursor, search or status values, and get ids 0, 05 or
    // +5. Update fails without --version, with a version that is two quote marks, holds a newline
    // or runs to 1025 characters, with an empty object body, or with no body at all. Delete fails
    // unless --confirm-server repeats the id exactly ("012" fails) and --version is present.
    // Create fails with an IP hostname, max_websites 0, a short password or no body.
    const Case cases[] = {
        {hosting({"list", "--limit", "0"})},
        {hosting({"list", "--limit", "101"})},
        {hosting({"list", "--cursor", "007"})},
        {hosting({"list", "--cursor", "-1"})},
        {hosting({"list", "--cursor", "+7"})},
        {hosting({"list", "--search", std::string(201, 's')})},
        {hosting({"list", "--search", "<b>"})},
        {hosting({"list", "--status", "a\tb"})},
        {hosting({"get", "0"})},
        {hosting({"get", "05"})},
        {hosting({"get", "+5"})},
        {hosting({"update", "12", "--from-file", "-"}), R"({"is_default":true})"},
        {hosting({"update", "12", "--version", "\"\"", "--from-file", "-"}), R"({"is_default":true})"},
        {hosting({"update", "12", "--version", "a\nb", "--from-file", "-"}), R"({"is_default":true})"},
        {hosting({"update", "12", "--version", std::string(1025, 'v'), "--from-file", "-"}), R"({"is_default":true})"},
        {hosting({"update", "12", "--version", Q, "--from-file", "-"}), R"({})"},
        {hosting({"update", "12", "--version", Q})},
        {hosting({"delete", "12", "--confirm-server", "012", "--version", Q})},
        {hosting({"delete", "12", "--confirm-server", "12"})},
        {hosting({"delete", "12", "--version", Q})},
        {hosting({"create", "--from-file", "-"}), R"({"hostname":"192.0.2.10","ipv4":"192.0.2.10","username":"a",)"
                                                  R"("password":")" + PW + R"("})"},
        {hosting({"create", "--from-file", "-"}), compact(with(parse(kHosting), "max_websites", "0"))},
        {hosting({"create", "--from-file", "-"}), compact(with(parse(kHosting), "password", R"("0123456789abcde")"))},
        {hosting({"create"})},
    };
    for (const Case& c : cases) {
        Prepared p(c.args, c.input);
        std::string what;
        for (const auto& w : c.args) what += w + " ";
        expect_invalid(p.plan, what);
    }
}

// A secret passed with --set is stopped by the input reader with its own message, not the module's
// shared refusal text.
TEST(ServerPrepare, SecretsOnTheCommandLineAreRefusedByTheInputReader) {
    Prepared p(hosting({"create", "--set", "password=x"}));
    ASSERT_FALSE(p.plan.ok());
    EXPECT_EQ(p.plan.error().code(), 2);
    EXPECT_EQ(p.plan.error().message(),
              "Secret fields cannot be supplied through command-line flags, including nested JSON; use a protected "
              "JSON file or stdin.");
}

// Each of these commands comes back ok with no plan, so prepare_plan leaves it to another handler.
TEST(ServerPrepare, OnlyTheModulesPathsAreClaimed) {
    for (const Words& args :
         {Words{"admin", "workspace", "servers", "installer-token", "7"}, Words{"admin", "servers", "list"},
          Words{"admin", "workspace", "workspaces", "list"}, Words{"admin", "servers", "get", "7"}}) {
        Prepared p(args);
        ASSERT_TRUE(p.plan.ok()) << args[1];
        EXPECT_FALSE(p.plan.value().has_value()) << args[1];
    }
}

TEST(ServerPrepare, RequestsOfEveryCommand) {
    struct Case {
        Words args;
        std::string input;
        std::string method;
        std::string path;
        std::string body;      // compact JSON, "" for none
        std::string if_match;  // "" for none
        ServerAction::Kind kind;
    };
    using K = ServerAction::Kind;
    const std::string base = "/admin/hosting/servers";
    const std::string Q = "\"" + V + "\"";
    // A list without --limit asks for 100 rows, although limit("") alone gives 50, and "+05"
    // becomes 5 while an empty --status is left out. Create posts the stdin document unchanged.
    // Update sends PATCH with the --set member merged into the stdin object and the quoted version
    // in If-Match. Delete sends confirm_server_id in the body and the version as given in
    // If-Match. Dry-run adds dry_run true to the body. refresh-databases posts {} to the actions
    // path.
    const Case cases[] = {
        {hosting({"list"}), "", "GET", base + "?limit=100", "", "", K::List},
        {hosting({"list", "--cursor", "40", "--status", "active"}), "", "GET",
         base + "?cursor=40&limit=100&status=active", "", "", K::List},
        {hosting({"list", "--cursor", "0", "--limit", "+05", "--search", "web one", "--status", ""}), "", "GET",
         base + "?cursor=0&limit=5&search=web+one", "", "", K::List},
        {{"admin", "workspace", "servers", "list", "--limit", "2"}, "", "GET", "/admin/workspace/servers?limit=2", "",
         "", K::List},
        {{"admin", "workspace", "servers", "get", "9"}, "", "GET", "/admin/workspace/servers/9", "", "", K::Get},
        {hosting({"get", "9223372036854775807"}), "", "GET", base + "/9223372036854775807", "", "", K::Get},
        {hosting({"create", "--from-file", "-"}), kHosting, "POST", base, compact(parse(kHosting)), "", K::Create},
        {hosting({"update", "12", "--version", Q, "--from-file", "-", "--set", "is_default=true"}), "{}", "PATCH",
         base + "/12", R"({"is_default":true})", Q, K::Update},
        {hosting({"delete", "12", "--confirm-server", "12", "--version", "V"}), "", "DELETE", base + "/12",
         R"({"confirm_server_id":12})", "V", K::Delete},
        {hosting({"delete", "12", "--confirm-server", "12", "--version", "V", "--dry-run"}), "", "DELETE",
         base + "/12", R"({"confirm_server_id":12,"dry_run":true})", "V", K::Delete},
        {{"admin", "exchange", "servers", "refresh-databases", "3", "--version", "\"E\""}, "", "POST",
         "/admin/exchange/servers/3/actions/refresh-databases", "{}", "\"E\"", K::RefreshDatabases},
    };
    for (const Case& c : cases) {
        Prepared p(c.args, c.input);
        ASSERT_TRUE(p.plan.ok()) << c.path << ": " << p.plan.error().message();
        ASSERT_TRUE(p.plan.value().has_value()) << c.path;
        const ServerPlan& plan = *p.plan.value();
        EXPECT_EQ(plan.method, c.method) << c.path;
        EXPECT_EQ(plan.path, c.path);
        EXPECT_EQ(plan.body ? compact(*plan.body) : "", c.body) << c.path;
        // A plan without If-Match compares as "", matching cases that expect no header.
        const auto it = plan.headers.find("If-Match");
        EXPECT_EQ(it == plan.headers.end() ? "" : it->second, c.if_match) << c.path;
        // The dry-run header is present exactly when plan.dry_run is set.
        EXPECT_EQ(plan.headers.count("X-Orvanta-Dry-Run"), plan.dry_run ? 1U : 0U) << c.path;
        EXPECT_EQ(plan.action.kind, c.kind) << c.path;
        EXPECT_EQ(plan.account, "42");
    }
    // Paths the command tree lacks, but a graft could add: still not this module's.
    const inventory::Parsed parsed = inventory::parse(hosting({"get", "1"}));
    io::StringReader reader("");
    for (const std::string path : {"admin workspace servers create", "admin workspace servers delete",
                                   "admin hosting servers refresh-databases", "admin hosting servers get extra"}) {
        modules::PrepareInput in{path, parsed.leaf, parsed.arguments, "42", "https://portal.example", reader};
        auto plan = admin_servers::prepare_plan(in);
        ASSERT_TRUE(plan.ok()) << path;
        EXPECT_FALSE(plan.value().has_value()) << path;
    }
}

// --- verification ---------------------------------------------------------------------

json::Value hosting_row(std::int64_t id = 7) {
    // A hosting row as the server answers it: the hostname is a full origin with port,
    // has_credentials is true, and no password is present.
    return parse(R"({"id":)" + std::to_string(id) + R"(,"version":")" + V +
                 R"(","is_default":false,"has_credentials":true,"configuration_requires_review":false,
                 "hostname":"https://web1.example.com:8443","ipv4":"192.0.2.10","ipv6":null,"username":"admin",
                 "max_websites":0,"template_id":null})");
}

// A workspace row uses a bare host name, a kind and a status, and has more nullable members than
// the other kinds.
json::Value workspace_row(std::int64_t id = 7) {
    return parse(R"({"id":)" + std::to_string(id) + R"(,"version":")" + V +
                 R"(","is_default":false,"has_credentials":false,"configuration_requires_review":false,
                 "hostname":"mx1.example.com","is_shared":true,"auxiliary_node":false,"kind":"mail","name":"Mail 1",
                 "api_url":"https://mx1.example.com/api","api_account":null,"webmail_url":null,
                 "acme_provider_id":null,"status":"active","last_seen_at":null,"portal_account_id":null})");
}

// An exchange row with owner_account_id 3, which the update receipt tests compare against.
json::Value exchange_row(std::int64_t id = 7) {
    return parse(R"({"id":)" + std::to_string(id) + R"(,"version":")" + V +
                 R"(","is_default":false,"has_credentials":true,"configuration_requires_review":false,
                 "hostname":"https://mail.example.com","directory_domain":"corp.example.com","exchange_version":"",
                 "webmail_url":null,"database":null,"owner_account_id":3})");
}

TEST(ServerRow, EveryKeyOfTheKindIsChecked) {
    struct Case {
        std::string kind;
        std::string key;
        std::string value;  // "": removed
        bool accepted;
    };
    // An id must be a positive integer, and ipv6 must be present even when it is null. A hostname
    // may be bare but may not carry a query or a zero-width character. max_websites must be a
    // non-negative integer and template_id a number, and has_credentials may not be null.
    // Workspace kind "book" passes but "exchange" does not, status "gone" and a javascript:
    // api_url are refused, and portal_account_id must be present and non-zero. An exchange
    // webmail_url of "" is refused in a row although input accepts it.
    const Case cases[] = {
        {"hosting", "id", "0", false},
        {"hosting", "id", "1.0", false},
        {"hosting", "id", R"("7")", false},
        {"hosting", "version", "\"" + V.substr(1) + "\"", false},
        {"hosting", "version", "\"" + V.substr(1) + "A\"", false},
        {"hosting", "ipv6", "", false},
        {"hosting", "ipv6", R"("2001:db8::1")", true},
        {"hosting", "hostname", "null", false},
        {"hosting", "hostname", R"("web1.example.com")", true},
        {"hosting", "hostname", R"("https://web1.example.com/?x=1")", false},
        {"hosting", "hostname", R"("web\u200b1.example.com")", false},
        {"hosting", "max_websites", "-1", false},
        {"hosting", "max_websites", "5.0", false},
        {"hosting", "template_id", "3", true},
        {"hosting", "template_id", R"("3")", false},
        {"hosting", "has_credentials", "null", false},
        {"hosting", "username", "\"" + std::string(101, 'u') + "\"", false},
        {"workspace", "kind", R"("exchange")", false},
        {"workspace", "kind", R"("book")", true},
        {"workspace", "status", R"("gone")", false},
        {"workspace", "api_url", R"x("javascript:alert(1)")x", false},
        {"workspace", "portal_account_id", "0", false},
        {"workspace", "portal_account_id", "", false},
        {"workspace", "name", "\"" + std::string(121, 'n') + "\"", false},
        {"exchange", "owner_account_id", "-3", false},
        {"exchange", "webmail_url", R"("https://mail.example.com/owa")", true},
        {"exchange", "webmail_url", R"("")", false},
        {"exchange", "directory_domain", "null", false},
    };
    for (const Case& c : cases) {
        json::Value base = c.kind == "hosting" ? hosting_row() : c.kind == "workspace" ? workspace_row() : exchange_row();
        auto r = admin_servers::row(with(base, c.key, c.value), c.kind);
        EXPECT_EQ(r.ok(), c.accepted) << c.kind << " " << c.key << "=" << c.value;
    }
    // Only the kind's keys come out: a credential the server returned is dropped.
    auto leaked = admin_servers::row(with(hosting_row(), "password", "\"" + PW + "\""), "hosting");
    ASSERT_TRUE(leaked.ok());
    EXPECT_EQ(compact(leaked.value()), compact(hosting_row()));
    // A null hostname, refused above, is accepted when configuration_requires_review is true.
    auto review = admin_servers::row(
        with(with(hosting_row(), "hostname", "null"), "configuration_requires_review", "true"), "hosting");
    EXPECT_TRUE(review.ok());
}

// A list plan built by hand; an `after` of 0 means no cursor is put in the path.
ServerPlan list_plan(std::uint64_t limit, std::int64_t after) {
    ServerPlan plan;
    plan.action.kind = ServerAction::Kind::List;
    plan.action.limit = limit;
    plan.action.after = after;
    plan.method = "GET";
    plan.kind = "hosting";
    plan.account = "42";
    plan.path = "/admin/hosting/servers?" + admin_servers::query(limit, after ? std::optional(after) : std::nullopt,
                                                                 "web one", "active");
    return plan;
}

// next is raw JSON for meta.next_cursor, and "-" leaves meta out entirely.
json::Value page(const std::vector<std::int64_t>& ids, std::string_view next) {
    json::Value rows = json::Value::array();
    for (std::int64_t id : ids) rows.push(hosting_row(id));
    json::Value answer = json::Value::object();
    answer.set("data", std::move(rows));
    if (next != "-") answer.set("meta", parse(std::string(R"({"next_cursor":)") + std::string(next) + "}"));
    return answer;
}

TEST(ServerList, PagesAndCursors) {
    struct Case {
        std::vector<std::int64_t> ids;
        std::string next;  // JSON text; "-": no meta
        std::int64_t after;
        bool accepted;
    };
    // With limit 2, a page may hold at most two rows, in strictly ascending id order and above the
    // cursor: after 5, rows 6 and 7 pass while 5 and 6 fail. next_cursor is null or a decimal
    // string without a leading zero that equals the last id, and only on a full page. A missing
    // meta or a non-string cursor is refused.
    const Case cases[] = {
        {{1, 2}, R"("2")", 0, true},
        {{1, 2}, "null", 0, true},
        {{1}, "null", 0, true},
        {{}, "null", 0, true},
        {{1, 2, 3}, "null", 0, false},  // more rows than asked for
        {{2, 1}, "null", 0, false},
        {{1, 1}, "null", 0, false},
        {{5, 6}, "null", 5, false},
        {{6, 7}, R"("7")", 5, true},
        {{1, 2}, "2", 0, false},
        {{1, 2}, R"("0")", 0, false},
        {{1, 2}, R"("02")", 0, false},
        {{1, 2}, R"("3")", 0, false},
        {{1}, R"("1")", 0, false},  // not a full page
        {{1, 2}, "-", 0, false},
        {{1, 2}, R"({})", 0, false},
    };
    for (const Case& c : cases) {
        const ServerPlan plan = list_plan(2, c.after);
        auto r = plan.project(page(c.ids, c.next));
        EXPECT_EQ(r.ok(), c.accepted) << c.next << " after " << c.after << " rows " << c.ids.size();
        if (r.ok()) {
            json::Value expected = page(c.ids, c.next);
            // An accepted page is returned unchanged.
            EXPECT_EQ(compact(r.value()), compact(expected));
        } else {
            EXPECT_EQ(r.error().message(), kInvalid);
        }
    }
    // An answer without data is refused, and so is a meta that lacks next_cursor.
    EXPECT_FALSE(list_plan(2, 0).project(parse(R"({"meta":{"next_cursor":null}})")).ok());
    auto no_meta_key = page({1}, "null");
    no_meta_key.set("meta", parse(R"({"total":1})"));
    EXPECT_FALSE(list_plan(2, 0).project(no_meta_key).ok());
}

TEST(ServerList, NextMovesTheCursorOnly) {
    ServerPlan plan = list_plan(2, 0);
    ASSERT_TRUE(plan.next("2").ok());
    // Only the cursor changes; limit, search and status stay as they were.
    EXPECT_EQ(plan.path, "/admin/hosting/servers?cursor=2&limit=2&search=web+one&status=active");
    EXPECT_EQ(plan.action.after, 2);
    ASSERT_TRUE(plan.next("9").ok());
    EXPECT_EQ(plan.path, "/admin/hosting/servers?cursor=9&limit=2&search=web+one&status=active");
    // After moving to 9, the next cursor must be larger and canonical, so 9, 8, 09, 0, empty text
    // and letters are refused.
    for (const std::string bad : {"9", "8", "09", "0", "", "x"}) expect_invalid(plan.next(bad), bad);
    // next on a plan that is not a list is refused.
    ServerPlan get;
    get.action.kind = ServerAction::Kind::Get;
    get.path = "/admin/hosting/servers/7";
    expect_invalid(get.next("8"), "get");
}

// A plan built by hand for project tests; the method is GET only for Get and POST otherwise, and
// body is set only when given.
ServerPlan plan_of(ServerAction::Kind kind, std::int64_t id, const std::string& body, bool dry_run = false,
                   const std::string& server_kind = "hosting") {
    ServerPlan plan;
    plan.action.kind = kind;
    plan.action.id = id;
    plan.kind = server_kind;
    plan.account = "42";
    plan.dry_run = dry_run;
    plan.method = kind == ServerAction::Kind::Get ? "GET" : "POST";
    if (!body.empty()) plan.body = parse(body);
    return plan;
}

// meta is added only when an etag is given, so answers can be tested with and without one.
json::Value answer_of(const json::Value& data, const std::string& etag = "") {
    json::Value a = json::Value::object();
    a.set("data", data);
    if (!etag.empty()) a.set("meta", parse(R"({"etag":)" + json::quote(etag) + "}"));
    return a;
}

TEST(ServerGet, TheRowAskedForWithItsEtag) {
    const ServerPlan plan = plan_of(ServerAction::Kind::Get, 7, "");
    // An etag that is a string equal to the quoted version is kept in the output.
    auto quoted = plan.project(answer_of(hosting_row(), "\"" + V + "\""));
    ASSERT_TRUE(quoted.ok());
    EXPECT_EQ(compact(quoted.value()), compact(parse(R"({"data":)" + compact(hosting_row()) + R"(,"meta":{"etag":)" +
                                                     json::quote("\"" + V + "\"") + "}}")));
    auto bare = plan.project(answer_of(hosting_row()));
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(compact(bare.value()), compact(answer_of(hosting_row())));
    // A row with id 8 for a plan on server 7 is refused.
    expect_invalid(plan.project(answer_of(hosting_row(8))), "another server");
    // A well-formed etag that differs from the row's version is refused.
    expect_invalid(plan.project(answer_of(hosting_row(), "\"" + std::string(64, 'a') + "\"")), "another etag");
    json::Value numeric_etag = answer_of(hosting_row());
    numeric_etag.set("meta", parse(R"({"etag":7})"));
    expect_invalid(plan.project(numeric_etag), "etag not a string");
    // An answer without data is refused.
    expect_invalid(plan.project(parse(R"({"meta":{}})")), "no data");
}

TEST(ServerReceipt, TheRowHoldsWhatWasSubmitted) {
    using K = ServerAction::Kind;
    struct Case {
        K kind;
        std::string server_kind;
        std::string body;
        std::string row_key;    // member of the answered row to replace, "" for none
        std::string row_value;  // JSON
        bool accepted;
    };
    const std::string created = compact(parse(kHosting));
    // The answered row must reflect the submitted body. A created bare hostname comes back as its
    // origin with :8443, so the plain name fails, and has_credentials must be true after a
    // password was sent. An updated :443 hostname matches the row without a port. Sent values such
    // as max_websites 5 must appear, and id must stay 7. A mixed-case directory_domain matches the
    // lowercase row, an api_key requires has_credentials, and owner_account_id null fails against
    // the row's 3.
    const Case cases[] = {
        {K::Create, "hosting", created, "", "", true},
        {K::Create, "hosting", created, "hostname", R"("web1.example.com")", false},
        {K::Create, "hosting", created, "has_credentials", "false", false},
        {K::Create, "hosting", created, "username", R"("root")", false},
        {K::Update, "hosting", R"({"hostname":"https://web1.example.com:443"})", "hostname",
         R"("https://web1.example.com")", true},
        {K::Update, "hosting", R"({"ipv6":null})", "ipv6", R"("")", true},
        {K::Update, "hosting", R"({"ipv6":null})", "", "", false},
        {K::Update, "hosting", R"({"max_websites":5})", "max_websites", "5", true},
        {K::Update, "hosting", R"({"max_websites":5})", "", "", false},
        {K::Update, "hosting", R"({"is_default":true})", "is_default", "true", true},
        {K::Update, "hosting", R"({"is_default":true})", "id", "8", false},
        {K::Update, "exchange", R"({"directory_domain":"Corp.Example.com"})", "", "", true},
        {K::Update, "exchange", R"({"api_key":"k"})", "has_credentials", "false", false},
        {K::Update, "exchange", R"({"owner_account_id":null})", "", "", false},
        {K::Update, "exchange", R"({"owner_account_id":3})", "", "", true},
    };
    for (const Case& c : cases) {
        const ServerPlan plan = plan_of(c.kind, 7, c.body, false, c.server_kind);
        json::Value row = c.server_kind == "hosting" ? hosting_row() : exchange_row();
        if (!c.row_key.empty()) row.set(c.row_key, parse(c.row_value));
        // An accepted receipt is returned exactly as answered.
        auto r = plan.project(answer_of(row, V));
        EXPECT_EQ(r.ok(), c.accepted) << c.body << " " << c.row_key << "=" << c.row_value;
        if (r.ok()) {
            EXPECT_EQ(compact(r.value()), compact(answer_of(row, V)));
        }
    }
}

TEST(ServerReceipt, DeleteAndRefreshDatabases) {
    using K = ServerAction::Kind;
    const ServerPlan remove = plan_of(K::Delete, 12, R"({"confirm_server_id":12})");
    // Only removed, server_id and supplier_server_deleted are kept, so the extra x disappears.
    auto removed = remove.project(parse(R"({"data":{"removed":true,"server_id":12,"supplier_server_deleted":false,"x":1}})"));
    ASSERT_TRUE(removed.ok());
    EXPECT_EQ(compact(removed.value()), R"({"data":{"removed":true,"server_id":12,"supplier_server_deleted":false}})");
    // removed must be true, server_id must be the number 12, and supplier_server_deleted must be
    // present and false; a null or empty data is refused.
    for (const std::string bad : {R"({"data":{"removed":true,"server_id":12,"supplier_server_deleted":true}})",
                                  R"({"data":{"removed":true,"server_id":"12","supplier_server_deleted":false}})",
                                  R"({"data":{"removed":false,"server_id":12,"supplier_server_deleted":false}})",
                                  R"({"data":{"removed":true,"server_id":13,"supplier_server_deleted":false}})",
                                  R"({"data":{"removed":true,"server_id":12}})", R"({"data":null})", R"({"data":{}})"})
        expect_invalid(remove.project(parse(bad)), bad);

    const ServerPlan refresh = plan_of(K::RefreshDatabases, 3, "{}", false, "exchange");
    const std::string tail = R"(,"server_id":3,"version":")" + V + "\"}}";
    // An accepted refresh answer is returned unchanged.
    auto ok = refresh.project(parse(R"({"data":{"databases":["db1","db2"],"selected_database":null)" + tail));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(compact(ok.value()), R"({"data":{"databases":["db1","db2"],"selected_database":null)" + tail);
    // Builds a list of 201 distinct names, one more than is accepted.
    std::string many = "[";
    for (int i = 0; i < 201; ++i) many += (i ? ",\"db" : "\"db") + std::to_string(i) + "\"";
    many += "]";
    // Refused: a repeated name, a blank name, a missing selected_database, 201 names and a
    // malformed version.
    for (const std::string& bad :
         {R"({"data":{"databases":["db1","db1"],"selected_database":null)" + tail,
          R"({"data":{"databases":[" "],"selected_database":null)" + tail,
          R"({"data":{"databases":["db1"])" + tail,
          R"({"data":{"databases":)" + many + R"(,"selected_database":null)" + tail,
          std::string(R"({"data":{"databases":["db1"],"selected_database":null,"server_id":3,"version":"x"}})")})
        expect_invalid(refresh.project(parse(bad)), bad);
}

TEST(ServerPreview, DescribesExactlyTheAskedChange) {
    using K = ServerAction::Kind;
    struct Case {
        K kind;
        std::string data;
        bool accepted;
    };
    const std::string plan12 = R"("plan":{"server_id":12,"supplier_server_deleted":false})";
    // The preview must name account 42 as a number, the action admin.hosting.servers.<verb> and
    // dry_run true. Its plan must hold server_id equal to the target (the text "12" passes, "012"
    // fails) and supplier_server_deleted false. A create preview needs server_id null, so 0 is
    // refused.
    const Case cases[] = {
        {K::Delete, R"({"account_id":42,"action":"admin.hosting.servers.delete","dry_run":true,)" + plan12 + "}",
         true},
        {K::Delete,
         R"({"account_id":42,"action":"admin.hosting.servers.delete","dry_run":true,"plan":{"server_id":"12","supplier_server_deleted":false}})",
         true},
        {K::Delete, R"({"account_id":43,"action":"admin.hosting.servers.delete","dry_run":true,)" + plan12 + "}",
         false},
        {K::Delete, R"({"account_id":"42","action":"admin.hosting.servers.delete","dry_run":true,)" + plan12 + "}",
         false},
        {K::Delete, R"({"account_id":42,"action":"admin.hosting.servers.update","dry_run":true,)" + plan12 + "}",
         false},
        {K::Delete, R"({"account_id":42,"action":"admin.hosting.servers.delete",)" + plan12 + "}", false},
        {K::Delete,
         R"({"account_id":42,"action":"admin.hosting.servers.delete","dry_run":true,"plan":{"server_id":"012","supplier_server_deleted":false}})",
         false},
        {K::Delete,
         R"({"account_id":42,"action":"admin.hosting.servers.delete","dry_run":true,"plan":{"server_id":12,"supplier_server_deleted":true}})",
         false},
        {K::Create,
         R"({"account_id":42,"action":"admin.hosting.servers.create","dry_run":true,"plan":{"server_id":null,"supplier_server_deleted":false}})",
         true},
        {K::Create,
         R"({"account_id":42,"action":"admin.hosting.servers.create","dry_run":true,"plan":{"server_id":0,"supplier_server_deleted":false}})",
         false},
    };
    for (const Case& c : cases) {
        // Create plans use id 0 and expect a null server_id, while delete targets 12.
        const ServerPlan plan = plan_of(c.kind, c.kind == K::Create ? 0 : 12, R"({"dry_run":true})", true);
        auto r = plan.project(answer_of(parse(c.data)));
        EXPECT_EQ(r.ok(), c.accepted) << c.data;
        if (r.ok()) {
            // The expected output shows server_id as the number 12 even when the answer sent the
            // text "12".
            const std::string id = c.kind == K::Create ? "null" : "12";
            const std::string verb = c.kind == K::Create ? "create" : "delete";
            EXPECT_EQ(compact(r.value()), R"({"data":{"account_id":42,"action":"admin.hosting.servers.)" + verb +
                                              R"(","dry_run":true,"plan":{"server_id":)" + id +
                                              R"(,"supplier_server_deleted":false}}})");
        }
    }
}

}  // namespace
