/*
 * Tests for admin_reads, which turns parsed admin read commands into a ReadPlan and then checks
 * and trims what the server answers. Command words go through inventory::parse and
 * admin_reads::prepare_plan, and each case either compares the request path or feeds crafted JSON
 * to plan.project. The value checks (text, email, utc_day) and the single-record checks (settings,
 * payment_row) are also called on their own. Every refusal must carry exit code 2, the one fixed
 * message and no problem detail, so no rejected value can reach the output.
 */
#include "modules/admin_reads/admin_reads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/inventory.hpp"
#include "core/json.hpp"

namespace {

using admin_reads::ReadPlan;
using Words = std::vector<std::string>;

// The only message a refusal may carry; expect_invalid compares it word for word, so any refusal
// path with its own text fails these tests.
const std::string kInvalid =
    "Invalid administrative read selection or unverified safe response. No raw event, transaction or credential "
    "data was displayed.";
// Version value placed in kSettings; the settings test refuses a copy one character shorter and a
// copy of the same length that ends in an uppercase letter.
const std::string V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";

// A parse failure is recorded as a test failure, but an empty json::Value is still returned so the
// calling test runs on and fails on its own checks.
json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

// The expected strings in these tests list members alphabetically whatever the input order was, so
// they are compared against this compact text.
std::string compact(const json::Value& v) { return json::write_compact(v); }

template <class T>
void expect_invalid(const Result<T>& r, std::string_view what) {
    // ASSERT returns from this helper only; it skips the error() checks when the result
    // unexpectedly succeeded, where no error exists to read.
    ASSERT_FALSE(r.ok()) << what;
    EXPECT_EQ(r.error().code(), 2) << what;
    EXPECT_EQ(r.error().message(), kInvalid) << what;
    // Refusals carry no structured problem, only the fixed message.
    EXPECT_FALSE(r.error().problem().has_value());
}

// Runs the words through the CLI parser first, because prepare_plan takes its path, arguments and
// leaf from inventory::Parsed. The optional is kept so tests can tell an unclaimed command
// (nullopt) apart from a refusal.
Result<std::optional<ReadPlan>> prepared(const Words& args) {
    inventory::Parsed parsed = inventory::parse(args);
    // A parse that is not Kind::Run would leave path, leaf and arguments meaningless for
    // prepare_plan.
    EXPECT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
    return admin_reads::prepare_plan(parsed.path, parsed.arguments, parsed.leaf);
}

ReadPlan plan_of(const Words& args) {
    auto r = prepared(args);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    EXPECT_TRUE(r.ok() && r.value().has_value());
    // A default ReadPlan is returned after a recorded failure so the caller can go on without
    // dereferencing an empty optional.
    return r.ok() && r.value() ? *r.value() : ReadPlan();
}

// --- commands and filters -------------------------------------------------------

TEST(AdminReadsPrepare, PathsAsSent) {
    struct Case {
        Words args;
        std::string path;
    };
    // Query keys come out in alphabetical order. limit defaults to 50 for portal-logs and
    // legacy-payments and to 25 for company resources, and "+7" becomes 7. --company maps to
    // company_id and --legacy-subject to legacy_subject_id. A space in --search becomes "+" and
    // "<a>" becomes %3Ca%3E. An empty search is left out, and --all adds nothing to the path.
    const Case cases[] = {
        {{"admin", "portal-logs", "list", "--company", "12", "--from", "2026-01-01"},
         "/admin/portal-logs?company_id=12&from=2026-01-01&limit=50"},
        {{"admin", "portal-logs", "list", "--limit", "+7", "--cursor", "90", "--action", "logMsg94", "--until",
          "2026-01-02", "--from", "2026-01-02"},
         "/admin/portal-logs?action=logMsg94&cursor=90&from=2026-01-02&limit=7&until=2026-01-02"},
        {{"admin", "legacy-payments", "list", "--processed", "N", "--legacy-subject", "7"},
         "/admin/legacy-payments?legacy_subject_id=7&limit=50&processed=N"},
        {{"admin", "legacy-payments", "list", "--provider", std::string(64, 'a')},
         "/admin/legacy-payments?limit=50&provider=" + std::string(64, 'a')},
        {{"admin", "companies", "resources", "42", "domains", "--search", "mail box", "--limit", "10"},
         "/admin/companies/42/resources/domains?limit=10&search=mail+box"},
        {{"admin", "companies", "resources", "42", "orders", "--search", "<a>"},
         "/admin/companies/42/resources/orders?limit=25&search=%3Ca%3E"},
        {{"admin", "companies", "resources", "42", "holders", "--search", ""},
         "/admin/companies/42/resources/holders?limit=25"},
        {{"admin", "companies", "resources", "42", "logs", "--action", "logMsg1", "--from", "2026-01-01"},
         "/admin/companies/42/resources/logs?action=logMsg1&from=2026-01-01&limit=25"},
        {{"admin", "portal-logs", "get", "5"}, "/admin/portal-logs/5"},
        {{"admin", "legacy-payments", "get", "2147483647"}, "/admin/legacy-payments/2147483647"},
        {{"admin", "portal-settings", "get"}, "/admin/portal-settings"},
        {{"admin", "companies", "resource-counts", "9"}, "/admin/companies/9/resource-counts"},
        {{"admin", "portal-logs", "list", "--limit", "100", "--all"}, "/admin/portal-logs?limit=100"},
    };
    // Only the path is compared here; the plan's checks on answers are tested under
    // AdminReadsPages.
    for (const Case& c : cases) EXPECT_EQ(plan_of(c.args).path, c.path) << c.path;
}

TEST(AdminReadsPrepare, RefusedBeforeAnyRequest) {
    // Limits run from 1 to 100. An action is "logMsg" plus 1 to 94, in exact case and without a
    // leading zero. Dates are real days written YYYY-MM-DD, and --from may not be later than
    // --until. Ids take no sign or leading zero, unlike --limit's "+7". --processed "y" is
    // refused. A provider is at most 64 characters with no space or slash, and a search at most
    // 200 characters with no tab or zero-width character. Only the logs kind takes --action and
    // --from, and it refuses --search.
    const Words cases[] = {
        {"admin", "portal-logs", "list", "--limit", "0"},
        {"admin", "portal-logs", "list", "--limit", "101"},
        {"admin", "portal-logs", "list", "--action", "logMsg95"},
        {"admin", "portal-logs", "list", "--action", "logMsg0"},
        {"admin", "portal-logs", "list", "--action", "logMsg07"},
        {"admin", "portal-logs", "list", "--action", "logmsg1"},
        {"admin", "portal-logs", "list", "--from", "2026-02-30"},
        {"admin", "portal-logs", "list", "--from", "2026-1-05"},
        {"admin", "portal-logs", "list", "--from", "2026-02-02", "--until", "2026-02-01"},
        {"admin", "portal-logs", "list", "--company", "+5"},
        {"admin", "portal-logs", "get", "05"},
        {"admin", "portal-logs", "get", "+5"},
        {"admin", "portal-logs", "get", "0"},
        {"admin", "legacy-payments", "list", "--processed", "y"},
        {"admin", "legacy-payments", "list", "--cursor", "012"},
        {"admin", "legacy-payments", "list", "--cursor", "abc"},
        {"admin", "legacy-payments", "list", "--provider", std::string(65, 'a')},
        {"admin", "legacy-payments", "list", "--provider", "a b"},
        {"admin", "legacy-payments", "list", "--provider", "a/b"},
        {"admin", "companies", "resources", "42", "logs", "--search", "x"},
        {"admin", "companies", "resources", "42", "Logs"},
        {"admin", "companies", "resources", "42", "domains", "--action", "logMsg1"},
        {"admin", "companies", "resources", "42", "domains", "--from", "2026-01-01"},
        {"admin", "companies", "resources", "042", "domains"},
        {"admin", "companies", "resources", "42", "domains", "--search", "a\tb"},
        {"admin", "companies", "resources", "42", "domains", "--search", "a\xe2\x80\x8b"},
        {"admin", "companies", "resources", "42", "domains", "--search", std::string(201, 'a')},
        {"admin", "companies", "resource-counts", "0"},
    };
    // The last word is used as the label because it is the offending value in each case.
    for (const Words& args : cases) expect_invalid(prepared(args), args.back());
}

// Commands outside the module come back ok with no plan, so another module can claim them;
// "portal-settings update" is not claimed even though "portal-settings get" is.
TEST(AdminReadsPrepare, OtherCommandsAreNotClaimed) {
    for (const Words& args : {Words{"admin", "portal-settings", "update"}, Words{"accounts", "list"}}) {
        auto r = prepared(args);
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r.value().has_value());
    }
}

// --- value checks ----------------------------------------------------------------

TEST(AdminReadsValues, Text) {
    struct Case {
        std::string text;
        std::size_t minimum, maximum;
        bool refuse_angle, ok;
    };
    // Lengths count characters: three two-byte letters fit a maximum of 3. An empty string passes
    // only when the minimum is 0, and angle brackets are refused only when refuse_angle is set.
    // Tab, DEL, C1 controls, U+200E, U+FEFF and bytes that are not UTF-8 are refused in every
    // case.
    const Case cases[] = {
        {"abc", 1, 3, true, true},
        {"\xc3\xa9\xc3\xa9\xc3\xa9", 3, 3, true, true},  // characters, not bytes
        {"abcd", 1, 3, true, false},
        {"", 1, 3, true, false},
        {"", 0, 3, true, true},
        {"a<b", 0, 9, true, false},
        {"a<b>", 0, 9, false, true},
        {"a\tb", 0, 9, false, false},
        {"a\x7f", 0, 9, false, false},
        {"a\xc2\x85", 0, 9, false, false},         // C1 control
        {"a\xe2\x80\x8e", 0, 9, false, false},     // U+200E
        {"a\xef\xbb\xbf", 0, 9, false, false},     // U+FEFF
        {"a\xff", 0, 9, false, false},             // not UTF-8
    };
    for (const Case& c : cases)
        EXPECT_EQ(admin_reads::text(c.text, c.minimum, c.maximum, c.refuse_angle), c.ok) << c.text;
}

TEST(AdminReadsValues, Email) {
    struct Case {
        std::string text;
        bool ok;
    };
    // A quoted local part may hold a space or an escaped quote, non-ASCII letters are allowed, and
    // a domain needs no dot. An unescaped inner quote, a missing side, whitespace including
    // U+00A0, a comma, a leading, trailing or doubled dot, or "<" outside quotes is refused.
    // Sixty-four a's, "@" and 189 b's make 254 bytes and pass; 255 bytes fail.
    const Case cases[] = {
        {"ops@example.com", true},
        {"a@b", true},
        {"\"john doe\"@example.com", true},
        {"\"a\\\"b\"@example.com", true},
        {"\"a\"b\"@example.com", false},
        {"\"ab\\\"@example.com", false},
        {"j\xc3\xb6rg@example.com", true},
        {"a.b+c@example", true},
        {"opsexample.com", false},
        {"@example.com", false},
        {"ops@", false},
        {"ops@exa mple.com", false},
        {"ops@exa,mple.com", false},
        {"ops@exa\xc2\xa0mple.com", false},
        {".ops@example.com", false},
        {"ops.@example.com", false},
        {"o..ps@example.com", false},
        {"o ps@example.com", false},
        {"o<ps@example.com", false},
        {std::string(64, 'a') + "@" + std::string(189, 'b'), true},   // 254 bytes
        {std::string(64, 'a') + "@" + std::string(190, 'b'), false},  // 255 bytes
    };
    for (const Case& c : cases) EXPECT_EQ(admin_reads::email(c.text), c.ok) << c.text;
}

TEST(AdminReadsValues, UtcDay) {
    struct Case {
        std::string text;
        std::string day;  // empty: refused
    };
    // The offset is applied before the day is taken. 23:30 at -02:00 is 01:30 UTC on the next day,
    // giving 2026-01-02, and 00:30 at +01:00 is 23:30 UTC the day before. Fractional seconds are
    // allowed, but second 60, a space separator, missing seconds, an impossible date and empty
    // text are refused.
    const Case cases[] = {
        {"2026-01-01T23:30:00-02:00", "2026-01-02"},
        {"2026-01-02T00:30:00+01:00", "2026-01-01"},
        {"2026-01-01T10:00:00.123456Z", "2026-01-01"},
        {"2026-01-01T10:00:60Z", ""},
        {"2026-01-01 10:00:00Z", ""},
        {"2026-01-01T10:00Z", ""},
        {"2026-02-30T10:00:00Z", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        auto r = admin_reads::utc_day(c.text);
        if (c.day.empty()) {
            expect_invalid(r, c.text);
        } else {
            ASSERT_TRUE(r.ok()) << c.text;
            EXPECT_EQ(r.value(), c.day);
        }
    }
}

// --- single records --------------------------------------------------------------

const std::string kSettings = R"({"data":{"app_name":"Portal","contact_email":"ops@example.com","scope":"global",)"
                              R"("version":")" + V + R"(","smtp_password":"x"},"meta":{"etag":"e"}})";

// The projection keeps app_name, contact_email, scope and version inside data, and drops
// smtp_password and the whole meta object with its etag.
TEST(AdminReadsRecords, SettingsKeepsFourMembers) {
    auto r = admin_reads::settings(parse(kSettings));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(compact(r.value()), R"({"data":{"app_name":"Portal","contact_email":"ops@example.com","scope":"global",)"
                                  R"("version":")" + V + R"("}})");
    // Each entry is a JSON fragment made of the key, a colon and the value without its closing
    // quote; the loop below splits it and adds that quote back.
    const std::string refused[] = {
        R"("version":")" + V.substr(1) + "A",
        R"("version":")" + V.substr(1),
        R"("app_name":")" + std::string(101, 'a'),
        R"("app_name":")",
        R"("scope":"company)",
        R"("contact_email":"ops)",
    };
    for (const std::string& change : refused) {
        // For "app_name":" the key runs up to the colon, "app_name":, which is 11 characters.
        // Taking 8 characters from position 1 gives app_name, and the remaining quote plus the
        // added one parses to "".
        const std::string key = change.substr(0, change.find(':') + 1);
        json::Value doc = parse(kSettings);
        json::Value data = doc["data"];
        data.set(key.substr(1, key.size() - 3), parse(change.substr(key.size()) + "\""));
        doc.set("data", data);
        expect_invalid(admin_reads::settings(doc), change);
    }
    // Angle brackets in app_name are accepted here, unlike in --search text.
    json::Value angled = parse(kSettings);
    json::Value data = angled["data"];
    data.set("app_name", json::Value("<Portal>"));
    angled.set("data", data);
    EXPECT_TRUE(admin_reads::settings(angled).ok());
}

TEST(AdminReadsRecords, Payment) {
    const std::string base =
        R"({"id":7,"currency":null,"payment_status":null,"transactions_available":false,"legacy_subject_id":"12",)"
        R"("payment_reference":"R1","provider":"mollie","amount":"12.345","processed":true,)"
        R"("created_at":"2026-01-01T10:00:00Z","updated_at":null,"account_number":"NL00"})";
    // The row comes back without account_number, while nulls such as currency and updated_at are
    // kept.
    auto r = admin_reads::payment_row(parse(base));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(compact(r.value()),
              R"({"amount":"12.345","created_at":"2026-01-01T10:00:00Z","currency":null,"id":7,)"
              R"("legacy_subject_id":"12","payment_reference":"R1","payment_status":null,"processed":true,)"
              R"("provider":"mollie","transactions_available":false,"updated_at":null})");
    struct Case {
        const char* key;
        const char* value;  // nullptr: removed
        bool ok;
    };
    // An amount is a string decimal with an optional minus sign, at most 18 integer digits and
    // digits on both sides of any point. An exponent, nine decimals or a bare JSON number is
    // refused. id must fit a signed 32-bit integer. transactions_available must be present and
    // false, and created_at must end in Z, although a fraction is allowed. legacy_subject_id is a
    // digit string without a leading zero. A non-null currency is refused with this base, while
    // payment_reference may be missing.
    const Case cases[] = {
        {"amount", R"("-0.5")", true},           {"amount", R"("123456789012345678")", true},
        {"amount", R"("1e5")", false},           {"amount", R"("12.")", false},
        {"amount", R"(".5")", false},            {"amount", R"("1234567890123456789")", false},
        {"amount", R"("1.123456789")", false},   {"amount", "12", false},
        {"id", "2147483648", false},             {"id", "2147483647", true},
        {"currency", R"("EUR")", false},         {"transactions_available", nullptr, false},
        {"transactions_available", "true", false}, {"created_at", R"("2026-01-01T10:00:00+00:00")", false},
        {"created_at", R"("2026-01-01T10:00:00.5Z")", true}, {"legacy_subject_id", "12", false},
        {"legacy_subject_id", R"("012")", false}, {"processed", R"("Y")", false},
        {"payment_reference", nullptr, true},
    };
    for (const Case& c : cases) {
        json::Value doc = parse(base);
        if (c.value == nullptr) {
            doc.erase(c.key);
        } else {
            doc.set(c.key, parse(c.value));
        }
        auto result = admin_reads::payment_row(doc);
        EXPECT_EQ(result.ok(), c.ok) << c.key << " " << (c.value ? c.value : "absent");
    }
}

const std::string kLog =
    R"({"data":{"id":5,"company_id":null,"legacy_subject_id":3,"action":null,"created_at":"2026-01-01T10:00:00+02:00",)"
    R"("ip":"10.0.0.1","payload":"raw","projection":"safe_fields_only","raw_payload_available":false,)"
    R"("before":{"email":"a@b","price":"9.95","secret":"x"},"after":{}}})";

// The projection drops ip, payload and before.secret while keeping before.email and before.price,
// and created_at keeps its +02:00 offset as sent.
TEST(AdminReadsRecords, SingleLog) {
    const ReadPlan plan = plan_of({"admin", "portal-logs", "get", "5"});
    auto r = plan.project(parse(kLog));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(compact(r.value()),
              R"({"data":{"action":null,"after":{},"before":{"email":"a@b","price":"9.95"},"company_id":null,)"
              R"("created_at":"2026-01-01T10:00:00+02:00","id":5,"legacy_subject_id":3,)"
              R"("projection":"safe_fields_only","raw_payload_available":false}})");
    // A nullptr value removes the member. raw_payload_available must be present and false,
    // projection must be exactly "safe_fields_only", and before must be present with price as a
    // string. The action must be in range, id must be the requested 5 and legacy_subject_id must
    // be a number.
    const std::pair<const char*, const char*> refused[] = {
        {"raw_payload_available", "true"}, {"raw_payload_available", nullptr}, {"projection", R"("all")"},
        {"before", nullptr}, {"before", R"({"price":9.95})"}, {"action", R"("logMsg95")"}, {"id", "6"},
        {"legacy_subject_id", R"("3")"},
    };
    for (const auto& [key, value] : refused) {
        json::Value doc = parse(kLog);
        json::Value data = doc["data"];
        if (value == nullptr) {
            data.erase(key);
        } else {
            data.set(key, parse(value));
        }
        doc.set("data", data);
        expect_invalid(plan.project(doc), key);
    }
}

// Unknown members are dropped both at the top level ("extra") and inside counts ("x"), while the
// five named counts are kept.
TEST(AdminReadsRecords, ResourceCounts) {
    const ReadPlan plan = plan_of({"admin", "companies", "resource-counts", "9"});
    const std::string base = R"({"data":{"company_id":9,"ownership":"verified_bindings_only","extra":1,)"
                             R"("counts":{"workspaces":0,"domains":2,"orders":3,"holders":4,"logs":5,"x":1}}})";
    auto r = plan.project(parse(base));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(compact(r.value()), R"({"data":{"company_id":9,"counts":{"domains":2,"holders":4,"logs":5,"orders":3,)"
                                  R"("workspaces":0},"ownership":"verified_bindings_only"}})");
    // Replacing "logs":5 removes logs, so a negative count, a fraction, or a count under an
    // unknown name that leaves logs missing is each refused.
    for (const char* with : {R"("logs":-1)", R"("logs":1.5)", R"("other":1)"}) {
        std::string doc = base;
        // 8 is the length of "logs":5.
        doc.replace(doc.find(R"("logs":5)"), 8, with);
        expect_invalid(plan.project(parse(doc)), with);
    }
    std::string other = base;
    // 14 is the length of "company_id":9; an answer for company 8 under a plan for company 9 is
    // refused.
    other.replace(other.find("\"company_id\":9"), 14, "\"company_id\":8");
    expect_invalid(plan.project(parse(other)), "other company");
}

// --- list pages ------------------------------------------------------------------

std::string log_row(int id, const std::string& more = "") {
    // The raw row includes ip, which the projection must drop, and any extra members in `more` are
    // appended before the closing brace.
    return R"({"id":)" + std::to_string(id) +
           R"(,"company_id":12,"legacy_subject_id":null,"action":"logMsg3","created_at":"2026-01-01T10:00:00Z","ip":"10.0.0.1")" +
           more + "}";
}

// meta is inserted as raw text, so every caller must pass a complete JSON object.
std::string page(const std::vector<std::string>& rows, const std::string& meta) {
    std::string out = R"({"data":[)";
    for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? "," : "") + rows[i];
    return out + R"(],"meta":)" + meta + "}";
}

TEST(AdminReadsPages, PortalLogs) {
    // The plan filters company 12 and until 2026-01-01, pages two rows at a time and starts below
    // cursor 10.
    const ReadPlan plan = plan_of({"admin", "portal-logs", "list", "--company", "12", "--limit", "2",
                                   "--cursor", "10", "--until", "2026-01-01"});
    // The meta text is left unclosed so each case adds either "}" or a next_cursor member.
    const std::string meta = R"({"scope":"global","limit":2)";
    // The page is full (2 of 2), so next_cursor "4" is allowed, and it equals the last row's id.
    auto r = plan.project(parse(page({log_row(9), log_row(4)}, meta + R"(,"next_cursor":"4"})")));
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Shown rows lose ip and keep the remaining five members.
    const auto shown = [](int id) {
        return R"({"action":"logMsg3","company_id":12,"created_at":"2026-01-01T10:00:00Z","id":)" +
               std::to_string(id) + R"(,"legacy_subject_id":null})";
    };
    EXPECT_EQ(compact(r.value()), R"({"data":[)" + shown(9) + "," + shown(4) +
                                      R"(],"meta":{"limit":2,"next_cursor":"4","scope":"global"}})");
    // Refused answers, in order: more rows than the limit, a wrong limit echo, the wrong scope,
    // ascending or repeated ids, an id not below cursor 10, a next_cursor on a short page, a
    // next_cursor not equal to the last id or written with a leading zero or as a number, and a
    // null company under the company 12 filter. Then comes 23:30 at -02:00, whose UTC day
    // 2026-01-02 is past until 2026-01-01. Last is a null created_at, which is refused under this
    // plan with its until filter.
    const std::string refused[] = {
        page({log_row(9), log_row(4), log_row(3)}, meta + "}"),                      // more than the limit
        page({log_row(9)}, R"({"scope":"global","limit":3})"),                       // limit echo differs
        page({log_row(9)}, R"({"scope":"company_resources","limit":2})"),
        page({log_row(4), log_row(9)}, meta + "}"),                                  // ascending
        page({log_row(9), log_row(9)}, meta + "}"),                                  // repeated
        page({log_row(10)}, meta + "}"),                                             // at the cursor
        page({log_row(9)}, meta + R"(,"next_cursor":"9"})"),                         // page not full
        page({log_row(9), log_row(4)}, meta + R"(,"next_cursor":"3"})"),
        page({log_row(9), log_row(4)}, meta + R"(,"next_cursor":"04"})"),
        page({log_row(9), log_row(4)}, meta + R"(,"next_cursor":4})"),
        page({R"({"id":9,"company_id":null,"legacy_subject_id":null,"action":null,"created_at":null})"}, meta + "}"),
        page({R"({"id":9,"company_id":12,"legacy_subject_id":null,"action":null,)"
              R"("created_at":"2026-01-01T23:30:00-02:00"})"}, meta + "}"),
        page({R"({"id":9,"company_id":12,"legacy_subject_id":null,"action":null,"created_at":null})"}, meta + "}"),
    };
    for (const std::string& doc : refused) expect_invalid(plan.project(parse(doc)), doc);

    // Without filters an empty page with a null next_cursor is accepted and echoed back.
    const ReadPlan open = plan_of({"admin", "portal-logs", "list", "--limit", "1"});
    auto empty = open.project(parse(R"({"data":[],"meta":{"scope":"global","limit":1,"next_cursor":null}})"));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(compact(empty.value()), R"({"data":[],"meta":{"limit":1,"next_cursor":null,"scope":"global"}})");
}

TEST(AdminReadsPages, LegacyPaymentsEchoTheirFilters) {
    // With --processed N, rows must have processed false, so null and true are refused. The
    // provider must equal the filter, and a row offering transactions is refused.
    const ReadPlan plan = plan_of({"admin", "legacy-payments", "list", "--processed", "N", "--provider", "mollie"});
    const auto row = [](const std::string& processed, const std::string& provider) {
        return R"({"id":7,"currency":null,"payment_status":null,"transactions_available":false,)"
               R"("legacy_subject_id":null,"payment_reference":null,"provider":)" + provider +
               R"(,"amount":null,"processed":)" + processed + R"(,"created_at":null,"updated_at":null})";
    };
    const std::string meta = R"({"scope":"global","limit":50})";
    EXPECT_TRUE(plan.project(parse(page({row("false", R"("mollie")")}, meta))).ok());
    expect_invalid(plan.project(parse(page({row("null", R"("mollie")")}, meta))), "processed null");
    expect_invalid(plan.project(parse(page({row("true", R"("mollie")")}, meta))), "processed true");
    expect_invalid(plan.project(parse(page({row("false", R"("stripe")")}, meta))), "provider");
    const std::string available = R"({"id":7,"currency":null,"payment_status":null,"transactions_available":true,)"
                                  R"("legacy_subject_id":null,"payment_reference":null,"provider":"mollie",)"
                                  R"("amount":null,"processed":false,"created_at":null,"updated_at":null})";
    expect_invalid(plan.project(parse(page({available}, meta))), "transactions");
}

TEST(AdminReadsPages, CompanyResources) {
    // The holders plan takes limit 2; rows come back without phone, and email is copied as given
    // rather than checked as an address.
    const ReadPlan plan = plan_of({"admin", "companies", "resources", "42", "holders", "--limit", "2"});
    const std::string meta =
        R"({"scope":"company_resources","company_id":42,"kind":"holders","limit":2,"ownership":"verified_bindings_only",)";
    const std::string row = R"({"id":5,"company_id":42,"company_name":"Acme","firstname":null,"lastname":"Doe",)"
                            R"("email":"not checked","handle":"H1","phone":"+31"})";
    // An echoed search of "" is accepted and shown as empty filters, and next_cursor null is added
    // to meta.
    auto r = plan.project(parse(page({row}, meta + R"("filters":{"search":""}})")));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(compact(r.value()),
              R"({"data":[{"company_id":42,"company_name":"Acme","email":"not checked","firstname":null,)"
              R"("handle":"H1","id":5,"lastname":"Doe"}],"meta":{"company_id":42,"filters":{},"kind":"holders",)"
              R"("limit":2,"next_cursor":null,"ownership":"verified_bindings_only","scope":"company_resources"}})");
    // 14 is the length of ,"handle":"H1"; a row missing handle is refused.
    std::string no_handle = row;
    no_handle.replace(no_handle.find(R"(,"handle":"H1")"), 14, "");
    std::string other_company = row;
    // 15 is the length of "company_id":42.
    other_company.replace(other_company.find("\"company_id\":42"), 15, "\"company_id\":41");
    // Refused: a row without handle, a row from company 41, a filters echo holding a search that
    // was never asked for, filters as an array, and a meta that names another kind.
    const std::string refused[] = {
        page({no_handle}, meta + R"("filters":{}})"),
        page({other_company}, meta + R"("filters":{}})"),
        page({row}, meta + R"("filters":{"search":"x"}})"),
        page({row}, meta + R"("filters":[]})"),
        page({row}, R"({"scope":"company_resources","company_id":42,"kind":"domains","limit":2,)"
                    R"("ownership":"verified_bindings_only","filters":{}})"),
    };
    for (const std::string& doc : refused) expect_invalid(plan.project(parse(doc)), doc);

    // For logs the default limit is 25, and the --cursor value must come back inside meta.filters.
    const ReadPlan logs = plan_of({"admin", "companies", "resources", "42", "logs", "--cursor", "9"});
    const std::string log_meta = R"({"scope":"company_resources","company_id":42,"kind":"logs","limit":25,)"
                                 R"("ownership":"verified_bindings_only","filters":)";
    const std::string log = R"({"id":8,"company_id":42,"action":"logMsg2","created_at":null,"legacy_subject_id":3})";
    // A log row with a null created_at passes here, where no date filter was given.
    EXPECT_TRUE(logs.project(parse(page({log}, log_meta + R"({"cursor":"9"}})"))).ok());
    expect_invalid(logs.project(parse(page({log}, log_meta + "{}}"))), "cursor not echoed");
    std::string action95 = log;
    action95.replace(action95.find("logMsg2"), 7, "logMsg95");
    expect_invalid(logs.project(parse(page({action95}, log_meta + R"({"cursor":"9"}})"))), "logMsg95");
    std::string text_subject = log;
    // 21 is the length of "legacy_subject_id":3; as text "3" the subject id is refused.
    text_subject.replace(text_subject.find(R"("legacy_subject_id":3)"), 21, R"("legacy_subject_id":"3")");
    expect_invalid(logs.project(parse(page({text_subject}, log_meta + R"({"cursor":"9"}})"))), "subject text");
}

}  // namespace
