/*
 * Table-driven tests fix the accept and refuse rules of the engine's validators: UUID and
 * principal checks, the canonical positive 64-bit ID parsers, nullable IDs, 64-character hex
 * versions, task lists, operation records, import field readers, domain names, IP addresses and
 * query encoding. Every refusal is checked against an exact error code and message through
 * expect_error. The first overload also requires that no problem detail is attached. Fixtures are
 * written as JSON text and go through the local parse helper, so a malformed fixture is reported
 * as a failure instead of quietly becoming a default value.
 */
#include "engine/validators.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/json.hpp"

namespace {

// These refusal texts are compared byte for byte with the validators' messages, so any change to
// that wording must be made here too.
const char* const kProviderRefusal =
    "Read the exact provider configuration and ETag, confirm the selected server, and use protected input for "
    "credentials. Unverified responses are not displayed.";
const char* const kWorkspaceRefusal =
    "Read the exact Workspace and current version; confirm its ID and actual target company separately from the "
    "administration grant context.";
const char* const kNotConfirmed =
    "The original administration result was not confirmed. Preserve its operation and request intent; do not "
    "replace an uncertain change.";
const char* const kImportRefusal =
    "Keep the exact protected review, company, source, original UUID and key. No import is retried automatically; "
    "inspect the original receipt after uncertainty.";

// A fixture that fails to parse is reported as a non-fatal failure. It then yields a default
// json::Value, so the test goes on and also fails on its own expectation.
json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

// ASSERT_FALSE returns only from this helper, not from the calling test. The input is streamed
// with each check so a failure names its case. Refusals must carry no problem detail.
template <class T>
void expect_error(const Result<T>& r, int code, const char* message, std::string_view input) {
    ASSERT_FALSE(r.ok()) << input;
    EXPECT_EQ(r.error().code(), code) << input;
    EXPECT_EQ(r.error().message(), message) << input;
    EXPECT_FALSE(r.error().problem().has_value());
}

// The same UUID in two spellings, used to tell the any-case checks apart from the lower-case-only
// checks.
constexpr const char* kLower = "123e4567-e89b-12d3-a456-426614174000";
constexpr const char* kUpper = "123E4567-E89B-12D3-A456-426614174000";

// admin_people::uuid accepts either case, while dns_workflows::uuid accepts only lower case. A
// single upper-case digit at the end is enough to fail the lower-case check.
TEST(Uuid, EitherCaseAndLowerCaseOnly) {
    struct Case {
        std::string text;
        bool any_case;
        bool lower_case;
    };
    // Braces, missing dashes, a dash moved at the same length, one character short or long, a
    // non-hex digit, a wrong separator and the empty string are refused by both checks.
    const Case cases[] = {
        {kLower, true, true},
        {kUpper, true, false},
        {"123e4567-e89b-12d3-a456-42661417400A", true, false},
        {"ABCDEF01-2345-6789-abcd-ef0123456789", true, false},
        {std::string("{") + kLower + "}", false, false},
        {"123e4567e89b12d3a456426614174000", false, false},
        {"123e4567-e89b-12d3-a4564-26614174000", false, false},  // 36 bytes, dash moved
        {"123e4567-e89b-12d3-a456-42661417400", false, false},
        {std::string(kLower) + "0", false, false},
        {"g23e4567-e89b-12d3-a456-426614174000", false, false},
        {"123e4567+e89b-12d3-a456-426614174000", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(admin_people::uuid(c.text), c.any_case) << c.text;
        EXPECT_EQ(dns_workflows::uuid(c.text), c.lower_case) << c.text;
    }
}

// personal expects the exact, case-sensitive prefix "user:" followed by a lower-case UUID. The
// doubled-colon case keeps the total length at 41 bytes and is still refused, so the check is not
// just a length test.
TEST(RegistrarSync, Personal) {
    const std::string lower = kLower;
    struct Case {
        std::string text;
        bool personal;
    };
    const Case cases[] = {
        {"user:" + lower, true},
        {"service:" + lower, false},
        {"user:" + std::string(kUpper), false},
        {"User:" + lower, false},
        {"user:", false},
        {"user", false},
        {"", false},
        {"user:" + lower + "0", false},
        {"user::" + lower.substr(1), false},
    };
    for (const Case& c : cases) EXPECT_EQ(registrar_sync::personal(c.text), c.personal) << c.text;
}

// All three ID parsers share one grammar: plain decimal digits, no sign, no leading zero, no
// whitespace, no fraction or exponent, nonzero and within int64. Each parser refuses with code 2
// and its own message.
TEST(CanonicalId, AllThreeParsers) {
    struct Parser {
        Result<std::int64_t> (*parse)(std::string_view);
        const char* refusal;
    };
    const Parser parsers[] = {
        {service_imports::id, kImportRefusal},
        {workspace_administration::id, kWorkspaceRefusal},
        {admin_servers::exact_id, kProviderRefusal},
    };
    struct Case {
        const char* text;
        // Zero can mark a refusal because "0" is itself never accepted.
        std::int64_t value;  // 0: refused
    };
    const Case cases[] = {
        {"1", 1},
        {"42", 42},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", 0},
        {"99999999999999999999", 0},
        {"0", 0},
        {"-1", 0},
        {"+1", 0},
        {"01", 0},
        {"00", 0},
        {" 1", 0},
        {"1 ", 0},
        {"1.0", 0},
        {"1e3", 0},
        {"", 0},
        {"+", 0},
        {"-", 0},
        {"-0", 0},
    };
    // Every case is run against every parser, so the three parsers are held to identical
    // behaviour.
    for (const Parser& p : parsers) {
        for (const Case& c : cases) {
            const auto r = p.parse(c.text);
            if (c.value == 0) {
                expect_error(r, 2, p.refusal, c.text);
            } else {
                ASSERT_TRUE(r.ok()) << c.text;
                EXPECT_EQ(r.value(), c.value);
            }
        }
    }
}

// nullable_id takes a pointer. nullptr stands for an absent member and is refused, while JSON null
// is accepted and returned as null. Only a positive int64 number is accepted otherwise. A numeric
// string, zero, a negative, a fraction, an exponent, an overflow, a boolean, an array and an
// object are all refused.
TEST(AdminServers, NullableId) {
    struct Case {
        const char* member;    // nullptr: absent
        const char* expected;  // compact JSON; nullptr: refused
    };
    const Case cases[] = {
        {"null", "null"},   {"12", "12"},        {"9223372036854775807", "9223372036854775807"},
        {nullptr, nullptr}, {"\"12\"", nullptr}, {"0", nullptr},
        {"-0", nullptr},    {"-3", nullptr},     {"12.5", nullptr},
        {"12.0", nullptr},  {"1e2", nullptr},    {"9223372036854775808", nullptr},
        {"true", nullptr},  {"[]", nullptr},     {"{}", nullptr},
    };
    for (const Case& c : cases) {
        // The member is parsed only when present, and the pointer passed on is what tells absent
        // apart from null.
        const json::Value member = c.member ? parse(c.member) : json::Value();
        const auto r = admin_servers::nullable_id(c.member ? &member : nullptr);
        const char* label = c.member ? c.member : "(absent)";
        if (c.expected == nullptr) {
            expect_error(r, 2, kProviderRefusal, label);
        } else {
            ASSERT_TRUE(r.ok()) << label;
            EXPECT_EQ(json::write_compact(r.value()), c.expected);
        }
    }
}

// version accepts exactly 64 lower-case hex characters, optionally inside one pair of double
// quotes. The result is always the bare 64 characters. The W/ prefix, unbalanced quotes, upper
// case and wrong lengths are refused with code 2.
TEST(WorkspaceAdministration, Version) {
    const std::string hex(64, 'a');
    const std::string mixed = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {mixed, true},
        {"\"" + mixed + "\"", true},
        {"W/\"" + mixed + "\"", false},
        {"\"\"" + hex + "\"\"", false},  // only one pair is removed
        {"\"" + hex, false},
        {hex + "\"", false},
        {std::string(64, 'A'), false},
        {std::string(63, 'a'), false},
        {std::string(65, 'a'), false},
        {"\"" + std::string(62, 'a') + "\"", false},
        {std::string(63, 'a') + "g", false},
        {"\"\"", false},
        {"\"", false},
        {"", false},
    };
    for (const Case& c : cases) {
        const auto r = workspace_administration::version(c.text);
        if (c.ok) {
            ASSERT_TRUE(r.ok()) << c.text;
            EXPECT_EQ(r.value(), mixed);
        } else {
            expect_error(r, 2, kWorkspaceRefusal, c.text);
        }
    }
}

// tasks accepts a non-empty array of distinct positive int64 numbers and returns it unchanged,
// with its order kept, as [3,1,2] shows. With a limit of 3, four elements are refused. Refusals
// here use code 4 and the not-confirmed message, not the code 2 input refusal.
TEST(WorkspaceAdministration, Tasks) {
    struct Case {
        const char* input;
        bool ok;
    };
    const Case cases[] = {
        {"[3,1,2]", true},  {"[9223372036854775807]", true},
        {"[]", false},      {"[1,1]", false},
        {"[1,2,1]", false}, {"[1,2,3,4]", false},
        {"[0]", false},     {"[-1]", false},
        {"[1.0]", false},   {"[\"1\"]", false},
        {"[null]", false},  {"[9223372036854775808]", false},
        {"{}", false},      {"3", false},
    };
    for (const Case& c : cases) {
        const auto r = workspace_administration::tasks(parse(c.input), 3);
        if (c.ok) {
            ASSERT_TRUE(r.ok()) << c.input;
            EXPECT_EQ(json::write_compact(r.value()), c.input);
        } else {
            expect_error(r, 4, kNotConfirmed, c.input);
        }
    }
}

// operation accepts an object whose account_id equals the given number, whose action equals the
// given text exactly and whose id is a UUID in either case. The status must be one of nine listed
// values. The result keeps only those four members, so "extra" is dropped.
TEST(WorkspaceAdministration, Operation) {
    const std::string id = kUpper;
    const auto op = [&](std::string_view account, std::string_view action, std::string_view uuid,
                        std::string_view status) {
        // account, action and status are spliced in as raw JSON text, so a case can give them any
        // type. The uuid is always placed inside quotes.
        return parse(std::string(R"({"account_id":)") + std::string(account) + R"(,"action":)" + std::string(action) +
                     R"(,"id":")" + std::string(uuid) + R"(","status":)" + std::string(status) + R"(,"extra":1})");
    };
    for (const char* status : {"queued", "running", "succeeded", "failed", "cancelled", "cancelling",
                               "awaiting_payment", "requires_approval", "requires_reconciliation"}) {
        const auto r = workspace_administration::operation(
            op("42", "\"workspace.move\"", id, std::string("\"") + status + "\""), 42, "workspace.move");
        ASSERT_TRUE(r.ok()) << status;
        EXPECT_EQ(json::write_compact(r.value()),
                  R"({"account_id":42,"action":"workspace.move","id":")" + id + R"(","status":")" + status + "\"}");
    }
    // These are refused: an unlisted status, a string, different or fractional account, an action
    // differing only in case, a null action, a braced id, an upper-case or null status, a missing
    // status and a non-object.
    const json::Value refused[] = {
        op("42", "\"workspace.move\"", id, "\"pending\""),
        op("\"42\"", "\"workspace.move\"", id, "\"queued\""),
        op("43", "\"workspace.move\"", id, "\"queued\""),
        op("42.0", "\"workspace.move\"", id, "\"queued\""),
        op("42", "\"Workspace.move\"", id, "\"queued\""),
        op("42", "null", id, "\"queued\""),
        op("42", "\"workspace.move\"", "{" + id + "}", "\"queued\""),
        op("42", "\"workspace.move\"", id, "\"QUEUED\""),
        op("42", "\"workspace.move\"", id, "null"),
        parse(R"({"account_id":42,"action":"workspace.move","id":")" + id + R"("})"),
        parse("[]"),
    };
    for (const json::Value& v : refused) {
        // Each refusal is labelled with its compact JSON so the failing case can be identified.
        expect_error(workspace_administration::operation(v, 42, "workspace.move"), 4, kNotConfirmed,
                     json::write_compact(v));
    }
}

TEST(WorkspaceAdministration, PickAndFixedErrors) {
    // pick copies only the requested keys that exist, skipping "z", and nested values are copied
    // whole. The output lists a before b, not in the requested order. A non-object source yields
    // an empty object.
    EXPECT_EQ(
        json::write_compact(workspace_administration::pick(parse(R"({"a":1,"b":{"c":[2]},"d":3})"), {"b", "z", "a"})),
        R"({"a":1,"b":{"c":[2]}})");
    EXPECT_EQ(json::write_compact(workspace_administration::pick(parse("[1]"), {"a"})), "{}");
    // The fixed errors carry the same codes and messages that the validators return for refused
    // input (code 2) and unconfirmed results (code 4).
    EXPECT_EQ(workspace_administration::invalid().code(), 2);
    EXPECT_EQ(workspace_administration::invalid().message(), kWorkspaceRefusal);
    EXPECT_EQ(workspace_administration::bad().code(), 4);
    EXPECT_EQ(workspace_administration::bad().message(), kNotConfirmed);
    EXPECT_EQ(admin_servers::invalid().code(), 2);
    EXPECT_EQ(admin_servers::invalid().message(), kProviderRefusal);
}

// flag succeeds only when the member is a boolean equal to the expected value. A mismatched
// boolean, a string, a number, a missing key, a non-object document and null are all refused.
TEST(ServiceImports, Flag) {
    struct Case {
        const char* input;
        bool expected;
        bool ok;
    };
    const Case cases[] = {
        {R"({"ready":true})", true, true},    {R"({"ready":false})", false, true},
        {R"({"ready":false})", true, false},  {R"({"ready":"true"})", true, false},
        {R"({"ready":1})", true, false},      {R"({"other":true})", true, false},
        {R"([{"ready":true}])", true, false}, {"null", false, false},
    };
    for (const Case& c : cases) {
        const Status st = service_imports::flag(parse(c.input), "ready", c.expected);
        if (c.ok) {
            EXPECT_TRUE(st.ok()) << c.input;
        } else {
            expect_error(st, 2, kImportRefusal, c.input);
        }
    }
}

// text(ptr, 1, 3) counts characters, not bytes: three emoji pass although they take twelve bytes,
// and "abcd" fails. Empty strings, control characters, invisible and direction-changing
// characters, non-strings and an absent member are refused. An accepted value comes back equal to
// its input.
TEST(ServiceImports, Text) {
    struct Case {
        const char* input;  // nullptr: absent
        bool ok;
    };
    const Case cases[] = {
        {R"("äöü")", true},     {R"("😀😀😀")", true},      {R"("a")", true},
        {R"("abcd")", false},   {R"("")", false},        {R"("a\tb")", false},
        {R"("a\n")", false},    {R"("a\u200b")", false}, {R"("\u202ex")", false},
        {R"("\u0085")", false}, {R"("\u007f")", false},  {R"("\u001b[1m")", false},
        {"7", false},           {"null", false},         {nullptr, false},
    };
    for (const Case& c : cases) {
        const json::Value v = c.input ? parse(c.input) : json::Value();
        const auto r = service_imports::text(c.input ? &v : nullptr, 1, 3);
        const char* label = c.input ? c.input : "(absent)";
        if (c.ok) {
            ASSERT_TRUE(r.ok()) << label;
            EXPECT_EQ(r.value(), v);
        } else {
            expect_error(r, 2, kImportRefusal, label);
        }
    }
    // The value is built directly from bytes so that the invalid UTF-8 reaches text() itself.
    const json::Value bad_utf8(std::string("a\xff"));
    expect_error(service_imports::text(&bad_utf8, 1, 3), 2, kImportRefusal, "not UTF-8");
}

// domain accepts lower-case labels of letters, digits and inner hyphens, each 1 to 63 bytes. It
// needs at least two labels, a final label of at least two characters and at most 253 bytes in
// all. Trailing or leading dots, empty labels, underscores, spaces, upper case and raw non-ASCII
// are refused. All-digit labels and xn-- labels are accepted.
TEST(ServiceImports, Domain) {
    const std::string l63(63, 'a');
    // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes, the largest accepted length.
    const std::string name253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'd');
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"example.nl", true},
        {"a.io", true},
        {"123.45", true},
        {"a-b.sub.example.com", true},
        {"xn--bcher-kva.de", true},
        {l63 + ".nl", true},
        {"a." + l63, true},
        {name253, true},
        {name253 + "d", false},  // 254 bytes
        {std::string(64, 'a') + ".nl", false},
        {"Example.nl", false},
        {"example", false},
        {"example.nl.", false},
        {".example.nl", false},
        {"a..nl", false},
        {"-a.nl", false},
        {"a-.nl", false},
        {"a.-nl", false},
        {"a_b.nl", false},
        {"bücher.de", false},
        {"example.n", false},
        {"a b.nl", false},
        {"a.", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(service_imports::domain(c.text), c.ok) << c.text;
}

TEST(AdminWefact, Query) {
    EXPECT_EQ(admin_wefact::query("/admin/x", {}), "/admin/x?");
    EXPECT_EQ(admin_wefact::query("/p", {{"b", "x y"}, {"a", "é"}}), "/p?a=%C3%A9&b=x+y");
    EXPECT_EQ(admin_wefact::query("/p", {{"k*-._", "Az09*-._&=+/~%"}}), "/p?k*-._=Az09*-._%26%3D%2B%2F%7E%25");
    EXPECT_EQ(admin_wefact::query("/p", {{"B", "1"}, {"a", "2"}, {"\xC3\xA9", ""}}), "/p?B=1&a=2&%C3%A9=");
}

// The same expectations as above, with é spelled as its UTF-8 bytes.
TEST(AdminWefactValues, QueryEncodesPairsInKeyOrder) {
    EXPECT_EQ(admin_wefact::query("/p", {}), "/p?");
    EXPECT_EQ(admin_wefact::query("/p", {{"b", "x y"}, {"a", "\xC3\xA9"}}), "/p?a=%C3%A9&b=x+y");
}

// ---------------------------------------------------------------- addresses

TEST(DnsValues, Addresses) {
    const std::pair<std::string, bool> v4[] = {
        {"192.0.2.1", true}, {"0.0.0.0", true},     {"255.255.255.255", true}, {"192.0.2.01", false},
        {"256.0.0.1", false}, {"1.2.3", false},     {"1.2.3.4.5", false},     {"1..2.3", false},
        {" 1.2.3.4", false}, {"1.2.3.4 ", false},   {"0x1.2.3.4", false},     {"", false},
    };
    for (const auto& [text, ok] : v4) EXPECT_EQ(dns_workflows::ipv4(text), ok) << text;
    // ipv6 accepts at most one "::", up to four hex digits per group with leading zeros allowed,
    // and a dotted IPv4 tail in place of the last two groups. "1:2:3:4:5:6:7::" passes because
    // "::" may stand for a single group, but eight groups plus "::" are refused. Brackets, zone
    // suffixes, five-digit groups and a bare IPv4 address are refused.
    const std::pair<std::string, bool> v6[] = {
        {"2001:db8::1", true},
        {"::", true},
        {"::1", true},
        {"1::", true},
        {"1:2:3:4:5:6:7:8", true},
        {"1:2:3:4:5:6:7::", true},
        {"::ffff:192.0.2.1", true},
        {"1:2:3:4:5:6:192.0.2.1", true},
        {"0001:db8::00ab", true},
        {"1:2:3:4:5:6:7:8:9", false},
        {"1:2:3:4:5:6:7", false},
        {"1:2:3:4:5:6:7:8::", false},
        {"1::2::3", false},
        {"1:::2", false},
        {":1::", false},
        {"12345::", false},
        {"::ffff:192.0.2.01", false},
        {"192.0.2.1::", false},
        {"[::1]", false},
        {"fe80::1%eth0", false},
        {"192.0.2.1", false},
        {"g::1", false},
    };
    for (const auto& [text, ok] : v6) EXPECT_EQ(dns_workflows::ipv6(text), ok) << text;
}

// ---------------------------------------------------------------- import readers

namespace si = service_imports;

// The import refusal is held as std::string for the second expect_error overload below.
const std::string kUsage = kImportRefusal;
// A valid version fixture of 64 lower-case hex characters.
const std::string V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";
const std::string kUser = "user:3f2c8a51-6d4e-4b7a-9c10-2e5f7a8b9c0d";
const std::string kIntent = "0f8fad5b-d9cb-469f-a165-70867728950e";

// This overload has no case label and does not check the problem detail.
template <class T>
void expect_error(const Result<T>& r, int code, const std::string& message) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), code);
    EXPECT_EQ(r.error().message(), message);
}

// number(ptr, zero) accepts 0 only when zero is true. Negatives, fractions, exponents, overflow,
// numeric strings, null and a null pointer are refused with code 2.
TEST(ImportReaders, Numbers) {
    struct Case {
        const char* json;
        bool zero;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {"1", false, 1},
        {"9223372036854775807", false, INT64_C(9223372036854775807)},
        {"0", true, 0},
        {"0", false, std::nullopt},
        {"-3", true, std::nullopt},
        {"1.0", false, std::nullopt},
        {"1e0", false, std::nullopt},
        {"9223372036854775808", false, std::nullopt},
        {"\"7\"", false, std::nullopt},
        {"null", true, std::nullopt},
    };
    for (const Case& c : cases) {
        const json::Value v = parse(c.json);
        const auto r = si::number(&v, c.zero);
        if (c.want) {
            ASSERT_TRUE(r.ok()) << c.json;
            EXPECT_EQ(r.value(), *c.want);
        } else {
            expect_error(r, 2, kUsage);
        }
    }
    expect_error(si::number(nullptr, true), 2, kUsage);
}

TEST(ImportReaders, StringsBooleansVersionsKeysAndUuids) {
    // "u" is one character short of a version, and "w" is V with its first character changed to
    // upper case.
    const json::Value doc = parse(R"({"s":"x","b":false,"n":1,"v":")" + V + R"(","u":")" + std::string(63, 'a') +
                                  R"(","w":")" + "A" + V.substr(1) + R"("})");
    EXPECT_EQ(si::string(doc.find("s")).value(), "x");
    expect_error(si::string(doc.find("n")), 2, kUsage);
    expect_error(si::string(nullptr), 2, kUsage);
    EXPECT_FALSE(si::boolean(doc, "b").value());
    expect_error(si::boolean(doc, "s"), 2, kUsage);
    expect_error(si::boolean(doc, "missing"), 2, kUsage);
    EXPECT_EQ(si::version(doc, "v").value(), V);
    expect_error(si::version(doc, "u"), 2, kUsage);  // 63 characters
    expect_error(si::version(doc, "w"), 2, kUsage);  // an upper-case digit

    // keys succeeds when every member of the object is in the allowed list, and allowed keys may
    // be missing. An extra member or a non-object is refused.
    EXPECT_TRUE(si::keys(parse(R"({"a":1})"), {"a", "b"}).ok());
    EXPECT_TRUE(si::keys(parse("{}"), {"a"}).ok());
    expect_error(si::keys(parse(R"({"a":1,"c":2})"), {"a", "b"}), 2, kUsage);
    expect_error(si::keys(parse("[]"), {"a"}), 2, kUsage);

    EXPECT_TRUE(si::uuid("123E4567-E89B-12D3-A456-426614174000"));
    EXPECT_TRUE(si::uuid(kIntent));
    // Moving a dash and adding a digit keeps 36 bytes, yet the UUID is still refused.
    EXPECT_FALSE(si::uuid("123e4567e89b-12d3-a456-4266141740000"));

    // personal here takes a member pointer. Only the "user:" principal passes, while a bare
    // "user:", a number and an absent member fail.
    const json::Value principals = parse(R"({"u":")" + kUser + R"(","s":"service:3f2c8a51-6d4e-4b7a-9c10-2e5f7a8b9c0d",)" +
                                         R"("x":"user:","n":5})");
    EXPECT_TRUE(si::personal(principals.find("u")));
    EXPECT_FALSE(si::personal(principals.find("s")));
    EXPECT_FALSE(si::personal(principals.find("x")));
    EXPECT_FALSE(si::personal(principals.find("n")));
    EXPECT_FALSE(si::personal(nullptr));

    // now() must give seconds since the epoch, no earlier than the clock read just before it and
    // within five seconds of it.
    const std::int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    const std::int64_t now = si::now();
    EXPECT_GE(now, before);
    EXPECT_LE(now, before + 5);
}

// Across 200 draws, random_uuid must give lower-case UUIDs with '4' at index 14, one of 8, 9, a or
// b at index 19, and no repeats.
TEST(ImportUuid, VersionFourLowerCase) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string u = si::random_uuid().value();
        ASSERT_TRUE(si::uuid(u)) << u;
        EXPECT_EQ(u[14], '4') << u;
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
        for (char c : u) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-') << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
