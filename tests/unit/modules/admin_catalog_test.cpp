/*
 * Unit tests for the admin catalog module. They cover the value readers for decimals, text, ids
 * and detail objects, and the checks on product documents, import bodies and the product and
 * registrar rows a server returns. They also cover prepare_plan, which turns parsed command words
 * plus the text behind --from-file into a CatalogPlan of method, path, headers and body. Last come
 * the plan's project and next methods, which hold each answer to what the plan asked for. Every
 * refusal is expected to carry code 2 and the one shared kInvalid message. Tests that project or
 * page first get an accepted plan through ready.
 */
#include "modules/admin_catalog/admin_catalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/inventory.hpp"
#include "core/io.hpp"
#include "core/json.hpp"

namespace {

using admin_catalog::Action;
using admin_catalog::CatalogPlan;
using Words = std::vector<std::string>;

// The single message every refusal must carry. expect_refused compares it verbatim, so any change
// to the module's wording has to be mirrored here.
const std::string kInvalid =
    "Read the exact catalog or registrar identity and its current review versions. Confirm the selected product or "
    "target company; unverified results are not displayed.";
// Two distinct version strings of the accepted form. Rows carry V as their version and LV as their
// local version, and LV also serves as an etag that does not belong to the product read.
const std::string V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";
const std::string LV = "a1b2c3d4e5f60718293a4b5c6d7e8f903f2c7e1a9b8d4c6e5f0a1b2c3d4e5f6b";

// Parses test JSON. A parse error fails the current test without aborting it and prints the text,
// and a default Value is returned so the caller can go on.
json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

// JSON is compared through its compact text. The expected texts in these tests list object members
// in key order, so those comparisons rely on that ordering.
std::string compact(const json::Value& v) { return json::write_compact(v); }

// ASSERT_FALSE inside this helper returns only from the helper. An unexpectedly accepted result is
// reported, the code and message checks are skipped, and the calling test keeps running.
template <class T>
void expect_refused(const Result<T>& r, const std::string& what) {
    ASSERT_FALSE(r.ok()) << what;
    EXPECT_EQ(r.error().code(), 2) << what;
    EXPECT_EQ(r.error().message(), kInvalid) << what;
}

// A copy of the object with one member replaced by the JSON text, or removed
// when the text is empty.
json::Value with(json::Value value, const std::string& key, std::string_view replacement) {
    // The replacement is JSON text, so an empty JSON string is written as two quote characters.
    // Only a truly empty argument removes the member.
    if (replacement.empty()) {
        value.erase(key);
    } else {
        // The text is parsed, so "null" stores a JSON null and keeps the key present, which is how
        // the null cases differ from the removed ones.
        value.set(key, parse(replacement));
    }
    return value;
}

// Holds a parsed command and the outcome of preparing it. parsed is declared before plan, so it is
// initialised first and run can read its fields.
struct Prepared {
    inventory::Parsed parsed;
    Result<std::optional<CatalogPlan>> plan;

    // The account defaults to "42", the value the import and preview tests later expect back as
    // account_id.
    Prepared(const Words& args, const std::string& input, const std::string& account = "42")
        : parsed(inventory::parse(args)), plan(run(input, account)) {}

private:
    Result<std::optional<CatalogPlan>> run(const std::string& input, const std::string& account) {
        // If the words do not parse as a runnable command, this records a failure but prepare_plan
        // is still called with whatever parsed holds.
        EXPECT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
        // The reader stands in for standard input; commands given "--from-file -" read the input
        // text from it.
        io::StringReader reader(input);
        modules::PrepareInput in{parsed.path, parsed.leaf, parsed.arguments, account, "https://portal.example",
                                 reader};
        return admin_catalog::prepare_plan(in);
    }
};

// "admin", the words of head, then rest.
Words cmd(const std::string& head, Words rest) {
    Words out = {"admin"};
    for (std::size_t at = 0; at <= head.size();) {
        std::size_t next = head.find(' ', at);
        if (next == std::string::npos) next = head.size();
        out.push_back(head.substr(at, next - at));
        at = next + 1;
    }
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// A plan that must be claimed and accepted.
CatalogPlan ready(const Words& args, const std::string& input = "") {
    Prepared p(args, input);
    EXPECT_TRUE(p.plan.ok()) << (p.plan.ok() ? "" : p.plan.error().message());
    if (!p.plan.ok() || !p.plan.value()) return CatalogPlan();
    return std::move(*p.plan.value());
}

// --- value readers -------------------------------------------------------------

TEST(CatalogDecimal, ExactFixedScaleAmounts) {
    // One decimal() case. scale is the number of fractional digits, and maximum is an inclusive
    // bound in minor units. For example, "1000000.00" at scale 2 is 100000000 minor units, equal
    // to the maximum and accepted, while "1000000.01" is 100000001 and refused.
    struct Case {
        std::string json;
        unsigned scale;
        unsigned long long maximum;
        // The accepted form has leading zeros stripped and exactly scale fractional digits, so
        // "012.5" at scale 2 becomes "12.50".
        std::string normal;  // "": refused
    };
    const Case cases[] = {
        {R"("012.5")", 2, 100000000, "12.50"},
        {"12.5", 2, 100000000, "12.50"},
        {"0", 2, 100000000, "0.00"},
        {R"("7")", 6, 10240000000ULL, "7.000000"},
        {R"("1000000.00")", 2, 100000000, "1000000.00"},
        {R"("1000000.01")", 2, 100000000, ""},
        {R"("9999.9999")", 4, 99999999, "9999.9999"},
        {R"("10000")", 4, 99999999, ""},
        {R"("9999.99990")", 4, 99999999, ""},  // more digits than the scale, even zeros
        {R"("1.230")", 2, 100000000, ""},
        {R"("12.345")", 2, 100000000, ""},
        {R"("10240.000000")", 6, 10240000000ULL, "10240.000000"},
        {R"("10240.000001")", 6, 10240000000ULL, ""},
        {R"("00000000000000000001")", 2, 100000000, "1.00"},   // 20 integer digits
        {R"("000000000000000000001")", 2, 100000000, ""},      // 21
        {R"("99999999999999999999.99")", 2, ~0ULL, "99999999999999999999.99"},  // beyond 64 bits
        {R"(".5")", 2, 100000000, ""},
        {R"("12.")", 2, 100000000, ""},
        {R"("1.2.3")", 2, 100000000, ""},
        {R"("-1")", 2, 100000000, ""},
        {R"("+1")", 2, 100000000, ""},
        {R"(" 1")", 2, 100000000, ""},
        {R"("1e2")", 2, 100000000, ""},
        {"1e21", 2, 100000000, ""},
        {R"("")", 2, 100000000, ""},
        {"true", 2, 100000000, ""},
        {"null", 2, 100000000, ""},
    };
    for (const Case& c : cases) {
        admin_catalog::Minor maximum = c.maximum;
        // ~0ULL is a marker for a limit wider than 64 bits. Minor must hold 1 shifted left by 100,
        // so the twenty-digit amount fits under it.
        if (c.maximum == ~0ULL) maximum = (admin_catalog::Minor{1} << 100);
        auto r = admin_catalog::decimal(parse(c.json), c.scale, maximum);
        // An empty expected form marks a case that must be refused.
        if (c.normal.empty()) {
            expect_refused(r, c.json);
        } else {
            ASSERT_TRUE(r.ok()) << c.json;
            EXPECT_EQ(r.value(), c.normal) << c.json;
        }
    }
}

// text() returns a plain bool. The maximum counts UTF-8 characters rather than bytes: three
// two-byte characters fit a limit of 3. Refused are C0 and C1 controls, DEL, the invisible format
// characters listed, angle brackets and malformed UTF-8. A no-break space is accepted.
TEST(CatalogText, LengthControlsFormatCharactersAndAngles) {
    struct Case {
        std::string text;
        std::size_t maximum;
        bool accepted;
    };
    const Case cases[] = {
        {"", 0, true},
        {"abc", 3, true},
        {"abcd", 3, false},
        {"\xc3\xa9\xc3\xa9\xc3\xa9", 3, true},  // three characters, six bytes
        {"a\tb", 10, false},
        {"a\x7f", 10, false},
        {"a\xc2\x85", 10, false},  // U+0085
        {"a\xc2\xa0", 10, true},   // U+00A0 is no control
        {"a\xe2\x80\x8b", 10, false},  // U+200B
        {"a\xef\xbb\xbf", 10, false},  // U+FEFF
        {"a\xe2\x81\xa0", 10, false},  // U+2060
        {"a<b", 10, false},
        {"a>b", 10, false},
        {"\xff", 10, false},
    };
    for (const Case& c : cases) EXPECT_EQ(admin_catalog::text(c.text, c.maximum), c.accepted) << c.text;
}

TEST(CatalogIds, CanonicalDecimalsOnly) {
    // The second argument decides whether zero is allowed. Otherwise an id must be the canonical
    // decimal of a value up to the largest signed 64-bit integer, so one past it overflows and is
    // refused. Leading zeros, signs including "-0", whitespace, hex and fractions are refused.
    EXPECT_EQ(admin_catalog::id("0", true).value(), 0);
    expect_refused(admin_catalog::id("0", false), "0");
    EXPECT_EQ(admin_catalog::id("9223372036854775807", false).value(), 9223372036854775807LL);
    for (const char* bad : {"9223372036854775808", "007", "+5", "-1", "-0", " 5", "5 ", "", "0x10", "1.0"})
        expect_refused(admin_catalog::id(bad, true), bad);
}

TEST(CatalogIds, JsonIdReaders) {
    // Three readers of one JSON member. id_value accepts a positive integer number or its
    // canonical decimal string, and wire_id accepts only the number. nullable_id accepts the
    // number or null and returns the JSON value. All three refuse zero, negatives, fractional
    // numbers, booleans and a missing member, so missing is not treated like null.
    struct Case {
        std::string json;  // "": missing
        int id_value;      // -1 refused
        int wire_id;
        std::string nullable;  // "": refused
    };
    const Case cases[] = {
        {"12", 12, 12, "12"},         {R"("12")", 12, -1, ""},  {"12.0", -1, -1, ""}, {R"("012")", -1, -1, ""},
        {"0", -1, -1, ""},            {"-3", -1, -1, ""},       {"null", -1, -1, "null"},
        {"true", -1, -1, ""},         {"", -1, -1, ""},
    };
    for (const Case& c : cases) {
        // A case with empty text builds an object without "v", so find yields nullptr and every
        // reader sees the member as missing.
        json::Value holder = c.json.empty() ? json::Value::object() : parse(R"({"v":)" + c.json + "}");
        const json::Value* v = holder.find("v");
        auto a = admin_catalog::id_value(v);
        // -1 stands for a refusal here, since every accepted id is positive.
        EXPECT_EQ(a.ok() ? a.value() : -1, c.id_value) << c.json;
        auto b = admin_catalog::wire_id(v);
        EXPECT_EQ(b.ok() ? b.value() : -1, c.wire_id) << c.json;
        auto n = admin_catalog::nullable_id(v);
        EXPECT_EQ(n.ok() ? compact(n.value()) : "", c.nullable) << c.json;
    }
}

TEST(CatalogDetails, NormalisedPerArea) {
    // Domains details keep domicilie, period and enabled, dropping the unknown "x". domicilie is
    // normalised at scale 2, so "07.5" becomes "7.50", while period stays the integer it was.
    auto domains = admin_catalog::details(parse(R"({"domicilie":"07.5","period":5,"enabled":"Y","x":1})"), "domains");
    ASSERT_TRUE(domains.ok());
    EXPECT_EQ(compact(domains.value()), R"({"domicilie":"7.50","enabled":"Y","period":5})");
    // Exchange details keep mailboxQuota and keep period as the string given, without turning it
    // into a number.
    auto exchange = admin_catalog::details(parse(R"({"mailboxQuota":10,"period":"120"})"), "exchange");
    ASSERT_TRUE(exchange.ok());
    EXPECT_EQ(compact(exchange.value()), R"({"mailboxQuota":10,"period":"120"})");
    // Spam details come out empty whatever members they hold, but a non-object such as an array is
    // still refused.
    auto spam = admin_catalog::details(parse(R"({"anything":"<"})"), "spam");
    ASSERT_TRUE(spam.ok());
    EXPECT_EQ(compact(spam.value()), "{}");
    // For domains, period 11 is out of range and 10.0 is not an integer. enabled must be
    // uppercase, fixedPrice must not be a boolean, and domicilie may not exceed 1000000.00. The
    // exchange period bound lies between 120 and 121.
    for (const char* bad : {R"({"period":11})", R"({"period":10.0})", R"({"enabled":"y"})", R"({"fixedPrice":true})",
                            R"({"domicilie":"1000000.01"})"})
        expect_refused(admin_catalog::details(parse(bad), "domains"), bad);
    expect_refused(admin_catalog::details(parse(R"({"period":121})"), "exchange"), "period 121");
    expect_refused(admin_catalog::details(parse("[]"), "spam"), "array");
}

// product_input checks an incoming create or update document. required marks a create, which needs
// a name and sell_price. Without it the document must still set at least one member, so {} is
// refused. Unknown top-level members such as "price" are refused rather than dropped.
TEST(CatalogProductInput, DocumentRules) {
    struct Case {
        std::string area;
        std::string json;
        bool required;
        bool accepted;
    };
    // 255 copies of a two-byte character give 510 bytes, which checks that the name limit counts
    // characters. The name256 variant below adds one more character and must be refused.
    const std::string name255 = std::string(R"({"name":")") + [] {
        std::string s;
        for (int i = 0; i < 255; ++i) s += "\xc3\xa9";
        return s;
    }() + R"("})";
    const Case cases[] = {
        {"domains", "{}", false, false},
        {"domains", R"({"active":false})", false, true},
        {"domains", R"({"active":false})", true, false},
        {"domains", R"({"name":"nl","sell_price":"12.5"})", true, true},
        {"domains", R"({"name":"nl","sell_price":12.5})", true, true},
        {"domains", R"({"name":"nl","sell_price":"012.50"})", true, true},
        {"domains", R"({"name":"nl","sell_price":"12.345"})", true, false},
        {"domains", R"({"name":"   ","sell_price":"1"})", true, false},
        {"domains", R"({"name":"a<b","sell_price":"1"})", true, false},
        {"domains", name255, false, true},
        {"domains", R"({"margin":"9999.9999"})", false, true},
        {"domains", R"({"margin":"10000"})", false, false},
        {"domains", R"({"purchase_price":"1000000.01"})", false, false},
        {"domains", R"({"important":"yes"})", false, false},
        {"domains", R"({"wefact_product_code":null})", false, true},
        {"domains", R"({"wefact_product_code":""})", false, true},
        {"domains", R"({"wefact_product_code":")" + std::string(51, 'c') + R"("})", false, false},
        {"domains", R"({"price":"1"})", false, false},
        {"domains", R"({"details":{"period":"10"}})", false, true},
        {"domains", R"({"details":{"period":11}})", false, false},
        {"domains", R"({"details":{"mailboxQuota":1}})", false, false},
        {"domains", R"({"details":[]})", false, false},
        {"spam", R"({"details":{}})", false, false},
        {"spam", R"({"name":"x"})", false, true},
        {"exchange", R"({"name":"m","sell_price":"1"})", true, false},
        {"exchange", R"({"name":"m","sell_price":"1","details":{"mailboxQuota":1}})", true, true},
        {"exchange", R"({"name":"m","sell_price":"1","details":{"mailboxQuota":"0.75"}})", true, false},
        {"exchange", R"({"details":{"domicilie":"1"}})", false, false},
        {"exchange", R"({"details":{"period":120}})", false, true},
    };
    for (const Case& c : cases) {
        auto r = admin_catalog::product_input(c.area, parse(c.json), c.required);
        EXPECT_EQ(r.ok(), c.accepted) << c.area << " " << c.json;
        if (!r.ok()) {
            EXPECT_EQ(r.error().message(), kInvalid);
        }
    }
    std::string name256 = name255;
    // Inserting before the closing quote and brace, the last two characters, makes the name 256
    // characters long.
    name256.insert(name256.size() - 2, "x");
    EXPECT_FALSE(admin_catalog::product_input("domains", parse(name256), false).ok());
}

// import_body reads the list of registrar domains to import. The minimal entry e7 has a
// provider_id and a version. An empty list, 26 entries or an unknown top-level member are refused.
TEST(CatalogImportBody, ReviewedDocumentRules) {
    const std::string e7 = R"({"provider_id":7,"version":")" + V + R"("})";
    struct Case {
        std::string json;
        bool accepted;
    };
    // Builds 26 distinct valid entries, so only their count can cause the refusal.
    std::string many = R"({"domains":[)";
    for (int i = 1; i <= 26; ++i)
        many += (i > 1 ? "," : "") + std::string(R"({"provider_id":)") + std::to_string(i) + R"(,"version":")" + V +
                R"("})";
    many += "]}";
    const Case cases[] = {
        {R"({"domains":[)" + e7 + "]}", true},
        {R"({"domains":[]})", false},
        {many, false},
        {R"({"domains":[)" + e7 + "],\"x\":1}", false},
        {R"({"domains":[)" + e7 + R"(,{"provider_id":"7","version":")" + V + R"("}]})", false},
        {R"({"domains":[{"provider_id":7,"version":")" + std::string(64, 'A') + R"("}]})", false},
        {R"({"domains":[{"provider_id":7,"version":")" + V.substr(1) + R"("}]})", false},
        {R"({"domains":[{"provider_id":7,"version":")" + V + R"(","local_version":null}]})", true},
        {R"({"domains":[{"provider_id":7,"version":")" + V + R"(","local_version":""}]})", false},
        {R"({"domains":[{"provider_id":7,"version":")" + V + R"(","confirm_owner_account_id":0}]})", false},
        {R"({"domains":[{"provider_id":7,"version":")" + V + R"(","owner":1}]})", false},
        {R"({"domains":[{"provider_id":0,"version":")" + V + R"("}]})", false},
        {R"({"domains":[7]})", false},
    };
    for (const Case& c : cases) EXPECT_EQ(admin_catalog::import_body(parse(c.json)).ok(), c.accepted) << c.json;

    // String ids are accepted here and converted to integers. Entries keep document order, and a
    // missing owner confirmation becomes an empty optional.
    auto entries = admin_catalog::import_body(parse(
        R"({"domains":[{"provider_id":"9","version":")" + V + R"(","confirm_owner_account_id":"15"},)" + e7 + "]}"));
    ASSERT_TRUE(entries.ok());
    ASSERT_EQ(entries.value().size(), 2u);
    EXPECT_EQ(entries.value()[0].provider_id, 9);
    EXPECT_EQ(entries.value()[0].confirm_owner_account_id, std::optional<std::int64_t>(15));
    EXPECT_FALSE(entries.value()[1].confirm_owner_account_id.has_value());
}

// A registrar row that registrar() accepts. It is linked, with local_id 9 and LV as its local
// version, and it carries an extra registry_secret member that must not survive.
json::Value portfolio_row(std::int64_t provider = 7) {
    return parse(R"({"provider_id":)" + std::to_string(provider) +
                 R"(,"domain":"example.nl","status":"active","expiration_date":"2027-03-01 00:00:00",
                 "owner_company_name":null,"local_id":9,"owner_legacy_id":null,"owner_account_id":42,
                 "owner_requires_reconciliation":false,"importable":true,"version":")" +
                 V + R"(","local_version":")" + LV + R"(","registry_secret":"x"})");
}

// Changes one member of the accepted row per case. status must be present but may be null, and
// domain may not be null. A linked row (local_id set) must keep its local_version.
TEST(CatalogRegistrarRow, EveryKeyAndItsRule) {
    struct Case {
        std::string key;
        std::string value;  // "": removed
        bool accepted;
    };
    const Case cases[] = {
        {"status", "", false},
        {"status", "null", true},
        {"domain", "null", false},
        {"local_version", "null", false},  // linked row without its version
        {"expiration_date", R"("2027-3-1 00:00:00")", false},
        {"expiration_date", R"("2027-03-01T00:00:00")", false},
        {"expiration_date", R"("2027-02-30 00:00:00")", false},
        {"expiration_date", R"("2028-02-29 23:59:59")", true},
        {"expiration_date", R"("2027-03-01 24:00:00")", false},
        {"expiration_date", R"("2027-03-01 00:00:00Z")", false},
        {"expiration_date", "\"" + std::string(33, '2') + "\"", false},
        {"owner_requires_reconciliation", "true", false},  // with importable true
        {"provider_id", R"("7")", false},
        {"owner_account_id", "0", false},
        {"version", "\"" + std::string(64, 'A') + "\"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(admin_catalog::registrar(with(portfolio_row(), c.key, c.value)).ok(), c.accepted)
            << c.key << "=" << c.value;
    // Clearing both local_id and local_version gives an unlinked row, which is accepted.
    auto unlinked = with(with(portfolio_row(), "local_id", "null"), "local_version", "null");
    EXPECT_TRUE(admin_catalog::registrar(unlinked).ok());
    auto r = admin_catalog::registrar(portfolio_row());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().find("registry_secret"), nullptr);
    // The row has 13 members. registrar() drops registry_secret and keeps the other 12.
    EXPECT_EQ(r.value().size(), 12u);
}

// A product row in the exact form the server returns. Prices have two fractional digits and margin
// four, module is "module_" plus the area, and details are valid for domains. The extra "internal"
// member must be dropped.
json::Value product_row(std::int64_t id = 12, std::string_view area = "domains") {
    return parse(R"({"id":)" + std::to_string(id) + R"(,"module":"module_)" + std::string(area) +
                 R"(","name":"nl","currency":"EUR","wefact_product_code":null,"purchase_price":"8.00",
                 "sell_price":"12.50","margin":"7.0000","important":false,"active":true,
                 "details":{"enabled":"Y","period":5},"version":")" + V + R"(","internal":1})");
}

// Unlike documents, returned rows must already be in accepted form. "12.5", "012.50", a numeric
// 12.50 and a margin of "7.00" are refused, and module must match the area exactly. currency may
// be null but not four letters. details and active are required, and id 0 is refused.
TEST(CatalogProductRow, NormalFormAmountsAndAreaModule) {
    struct Case {
        std::string key;
        std::string value;
        bool accepted;
    };
    const Case cases[] = {
        {"sell_price", R"("12.5")", false},     {"sell_price", R"("012.50")", false}, {"sell_price", "12.50", false},
        {"margin", R"("7.00")", false},         {"module", R"("module_domain")", false},
        {"currency", "null", true},             {"currency", R"("EURO")", false},     {"details", "", false},
        {"details", R"({"period":"x"})", false}, {"active", "", false},               {"id", "0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(admin_catalog::product(with(product_row(), c.key, c.value), "domains").ok(), c.accepted)
            << c.key << "=" << c.value;
    auto r = admin_catalog::product(product_row(), "domains");
    ASSERT_TRUE(r.ok());
    // Of the row's 13 members, "internal" is dropped and 12 remain.
    EXPECT_EQ(r.value().size(), 12u);
    EXPECT_EQ(r.value().find("internal"), nullptr);
}

// --- prepare ----------------------------------------------------------------------

TEST(CatalogPrepare, CommandsOfOtherModulesAreNotClaimed) {
    // "admin spam products create" is not even in the command tree.
    const inventory::Parsed parsed = inventory::parse({"admin", "spam", "products", "list"});
    // The parse of a real spam list command only supplies a leaf. The paths passed below differ
    // from it, so the claim decision rests on the path string.
    io::StringReader reader("");
    const std::vector<std::string> none;
    for (const char* path : {"admin spam products create", "admin spam products retire",
                             "admin domains registrar sync status", "admin products list",
                             "admin domains pricing-policy get", "admin domains products"}) {
        modules::PrepareInput in{path, parsed.leaf, none, "42", "https://portal.example", reader};
        auto plan = admin_catalog::prepare_plan(in);
        // An unclaimed path is not an error. The result is ok with an empty optional, leaving the
        // command to another handler.
        ASSERT_TRUE(plan.ok()) << path;
        EXPECT_FALSE(plan.value().has_value()) << path;
    }
}

// Each case must be refused by prepare_plan itself, so no plan exists to send.
TEST(CatalogPrepare, RefusalsBeforeAnyRequest) {
    struct Case {
        Words args;
        // Cases without input read an empty standard input.
        std::string input = "";
    };
    const std::string doc = R"({"name":"nl","sell_price":"1"})";
    const Case cases[] = {
        {cmd("domains products list", {"--limit", "0"})},
        {cmd("domains products list", {"--limit", "101"})},
        {cmd("domains products list", {"--limit", "-1"})},
        {cmd("domains products list", {"--cursor", "007"})},
        {cmd("domains products list", {"--cursor", "-1"})},
        {cmd("domains products list", {"--search", std::string(201, 's')})},
        {cmd("domains products list", {"--search", "a<b"})},
        {cmd("domains products list", {"--status", "a\tb"})},
        {cmd("domains products list", {"--search", "a\xe2\x80\x8b"})},
        {cmd("domains products get", {"0"})},
        {cmd("domains products get", {"+5"})},
        {cmd("domains products create", {"--from-file", "-"}), "{}"},
        {cmd("domains products create", {"--from-file", "-"}), R"({"active":false})"},
        {cmd("domains products update", {"5", "--version", "\"\"", "--from-file", "-"}), doc},
        {cmd("domains products update", {"5", "--version", "V<", "--from-file", "-"}), doc},
        {cmd("domains products update", {"5", "--from-file", "-"}), doc},
        {cmd("domains products retire", {"12", "--version", "V", "--confirm-product", "012"})},
        {cmd("domains products retire", {"12", "--version", "V", "--confirm-product", "+12"})},
        {cmd("domains registrar list", {"--cursor", "1000001"})},
        {cmd("domains registrar get", {"00012"})},
        {cmd("domains registrar get", {"0"})},
        {cmd("domains registrar import", {"--from-file", "-"}), R"({"domains":[{"provider_id":7,"version":")" + V + "\"}]}"},
        {cmd("domains registrar import", {"--target-account", "42", "--confirm-target-account", "042", "--from-file",
                                          "-"}),
         R"({"domains":[{"provider_id":7,"version":")" + V + "\"}]}"},
        {cmd("domains registrar import", {"--target-account", "42", "--confirm-target-account", "42"})},
    };
    for (const Case& c : cases) {
        Prepared p(c.args, c.input);
        std::string what;
        for (const auto& w : c.args) what += w + " ";
        expect_refused(p.plan, what);
    }
}

// List paths put query members in key order and leave out an empty --status. Search text is
// form-encoded, so a space becomes "+" and "&" becomes "%26". Without --limit the page size is
// 100. The cursor in the action is 0 whether --cursor is absent or given as 0, but only a given
// cursor appears in the path.
TEST(CatalogPrepare, ListQueriesAndPageSizes) {
    struct Case {
        Words args;
        std::string path;
        unsigned limit;
        std::int64_t cursor;
    };
    const Case cases[] = {
        {cmd("domains products list", {"--limit", "+5"}), "/admin/domains/products?limit=5", 5, 0},
        {cmd("domains products list", {"--limit", "25", "--cursor", "120", "--search", "nl", "--status", ""}),
         "/admin/domains/products?cursor=120&limit=25&search=nl", 25, 120},
        {cmd("spam products list", {"--cursor", "0", "--search", "a b&c"}),
         "/admin/spam/products?cursor=0&limit=100&search=a+b%26c", 100, 0},
        {cmd("domains registrar list", {"--cursor", "1000000", "--limit", "25"}),
         "/admin/domains/registrar/portfolio?cursor=1000000&limit=25", 25, 1000000},
    };
    for (const Case& c : cases) {
        CatalogPlan plan = ready(c.args);
        EXPECT_EQ(plan.method, "GET");
        EXPECT_EQ(plan.path, c.path);
        EXPECT_FALSE(plan.body.has_value());
        // The action is one of the two list variants. If it were neither, std::get would throw
        // bad_variant_access and the test would fail with that exception.
        if (const auto* list = std::get_if<Action::ProductList>(&plan.action.value)) {
            EXPECT_EQ(list->limit, c.limit);
            EXPECT_EQ(list->cursor, c.cursor);
        } else {
            const auto& reg = std::get<Action::RegistrarList>(plan.action.value);
            EXPECT_EQ(reg.limit, c.limit);
            EXPECT_EQ(reg.cursor, c.cursor);
        }
    }
}

TEST(CatalogPrepare, WritesCarryTheDocumentAsReadAndTheVersionAsTyped) {
    // Retire sends DELETE with the confirmed id as an integer in the body. If-Match carries the
    // version exactly as typed, without added quotes.
    CatalogPlan retire = ready(cmd("domains products retire", {"12", "--version", "V", "--confirm-product", "12"}));
    EXPECT_EQ(retire.method, "DELETE");
    EXPECT_EQ(retire.path, "/admin/domains/products/12");
    EXPECT_EQ(compact(*retire.body), R"({"confirm_product_id":12})");
    EXPECT_EQ(retire.headers, (std::map<std::string, std::string>{{"If-Match", "V"}}));

    // The update body is the document as read, so "012.5" is not normalised. Dry run adds dry_run
    // true to the body and the dry-run header next to If-Match, whose typed quotes are kept.
    CatalogPlan update = ready(cmd("exchange products update", {"5", "--version", "\"abc\"", "--from-file", "-",
                                                                "--dry-run"}),
                               R"({"sell_price":"012.5"})");
    EXPECT_EQ(update.method, "PATCH");
    EXPECT_EQ(compact(*update.body), R"({"dry_run":true,"sell_price":"012.5"})");
    EXPECT_EQ(update.headers, (std::map<std::string, std::string>{{"If-Match", "\"abc\""},
                                                                  {"X-Orvanta-Dry-Run", "true"}}));

    // A list with --dry-run sends no headers and only marks the plan.
    CatalogPlan list = ready(cmd("domains products list", {"--dry-run"}));
    EXPECT_TRUE(list.headers.empty());
    EXPECT_TRUE(list.dry_run);

    // The import body adds the target account and its confirmation as integers beside the domains
    // as given. The plan also records the target account for checking the answer.
    CatalogPlan import = ready(cmd("domains registrar import", {"--target-account", "42", "--confirm-target-account",
                                                                "42", "--from-file", "-"}),
                               R"({"domains":[{"provider_id":7,"version":")" + V + "\"}]}");
    EXPECT_EQ(import.method, "POST");
    EXPECT_EQ(import.path, "/admin/domains/registrar/import");
    EXPECT_EQ(compact(*import.body), R"({"confirm_target_account_id":42,"domains":[{"provider_id":7,"version":")" + V +
                                         R"("}],"target_account_id":42})");
    EXPECT_EQ(import.target_account, 42);
}

// --- answers ----------------------------------------------------------------------

std::string rows(std::initializer_list<std::int64_t> ids) {
    std::string out = "[";
    for (std::int64_t id : ids) out += (out.size() > 1 ? "," : "") + compact(product_row(id));
    return out + "]";
}

// With --limit 2, a full page must name the last row's id as a string next_cursor. A page that is
// not full must give null. Rows must be strictly ascending without duplicates and no more than the
// limit. meta and next_cursor must be present, and a numeric or zero-padded cursor is refused.
TEST(CatalogProject, ProductListPages) {
    struct Case {
        std::string args_cursor;  // --cursor, "" none
        std::string answer;
        bool accepted;
    };
    const Case cases[] = {
        {"", R"({"data":)" + rows({1, 3}) + R"(,"meta":{"next_cursor":"3"}})", true},
        {"", R"({"data":)" + rows({1, 3}) + R"(,"meta":{"next_cursor":"2"}})", false},
        {"", R"({"data":)" + rows({1}) + R"(,"meta":{"next_cursor":"1"}})", false},  // not full
        {"", R"({"data":)" + rows({1}) + R"(,"meta":{"next_cursor":null}})", true},
        {"", R"({"data":)" + rows({1}) + R"(,"meta":{}})", false},
        {"", R"({"data":)" + rows({1}) + "}", false},
        {"", R"({"data":)" + rows({3, 1}) + R"(,"meta":{"next_cursor":null}})", false},
        {"", R"({"data":)" + rows({1, 1}) + R"(,"meta":{"next_cursor":null}})", false},
        {"", R"({"data":)" + rows({1, 2, 3}) + R"(,"meta":{"next_cursor":null}})", false},  // over the size
        {"", R"({"data":)" + rows({1, 3}) + R"(,"meta":{"next_cursor":3}})", false},
        {"", R"({"data":)" + rows({1, 3}) + R"(,"meta":{"next_cursor":"03"}})", false},
        {"9", R"({"data":)" + rows({9}) + R"(,"meta":{"next_cursor":null}})", false},
        {"9", R"({"data":)" + rows({10}) + R"(,"meta":{"next_cursor":null}})", true},
    };
    for (const Case& c : cases) {
        Words args = {"--limit", "2"};
        if (!c.args_cursor.empty()) args.insert(args.end(), {"--cursor", c.args_cursor});
        CatalogPlan plan = ready(cmd("domains products list", args));
        auto r = plan.project(parse(c.answer));
        EXPECT_EQ(r.ok(), c.accepted) << c.args_cursor << " " << c.answer;
        if (r.ok()) {
            // An accepted answer comes back with exactly data and meta, and meta holds only
            // next_cursor.
            EXPECT_EQ(r.value().size(), 2u);
            EXPECT_EQ(r.value()["meta"].size(), 1u);
        }
    }
}

// Registrar pages are offsets. With cursor 50 and limit 2, a full page must give next_cursor "52",
// cursor plus limit, and meta.limit must equal the requested 2. Duplicate provider ids are
// refused, but rows need not be sorted, so 8 before 7 is accepted.
TEST(CatalogProject, RegistrarPagesAreOffsets) {
    const std::string r7 = compact(portfolio_row(7));
    const std::string r8 = compact(portfolio_row(8));
    struct Case {
        std::string answer;
        bool accepted;
    };
    const Case cases[] = {
        {R"({"data":[)" + r8 + "," + r7 + R"(],"meta":{"limit":2,"next_cursor":"52"}})", true},
        {R"({"data":[)" + r8 + "," + r7 + R"(],"meta":{"limit":2,"next_cursor":"53"}})", false},
        {R"({"data":[)" + r7 + "," + r7 + R"(],"meta":{"limit":2,"next_cursor":null}})", false},
        {R"({"data":[)" + r7 + R"(],"meta":{"limit":1,"next_cursor":null}})", false},
        {R"({"data":[)" + r7 + R"(],"meta":{"next_cursor":null}})", false},
    };
    for (const Case& c : cases) {
        CatalogPlan plan = ready(cmd("domains registrar list", {"--limit", "2", "--cursor", "50"}));
        auto r = plan.project(parse(c.answer));
        EXPECT_EQ(r.ok(), c.accepted) << c.answer;
        if (r.ok()) {
            EXPECT_EQ(compact(r.value()["meta"]), R"({"limit":2,"next_cursor":"52"})");
        }
    }
}

// next moves a list plan to a new cursor by rewriting the path while keeping limit and search. A
// product cursor must be canonical and greater than the current one, so repeating 3 or sending
// "03" is refused.
TEST(CatalogNext, CursorsOnlyMoveForward) {
    CatalogPlan plan = ready(cmd("domains products list", {"--limit", "1", "--search", "a b"}));
    ASSERT_TRUE(plan.next("3").ok());
    EXPECT_EQ(plan.path, "/admin/domains/products?cursor=3&limit=1&search=a+b");
    expect_refused(plan.next("3"), "same cursor");
    expect_refused(plan.next("03"), "leading zero");
    ASSERT_TRUE(plan.next("9").ok());
    EXPECT_EQ(plan.path, "/admin/domains/products?cursor=9&limit=1&search=a+b");

    // A registrar cursor must be exactly the current offset plus the page size, here 999975 plus
    // 25. 1000025 passes the 1000000 ceiling that list arguments also enforce.
    CatalogPlan reg = ready(cmd("domains registrar list", {"--limit", "25", "--cursor", "999975"}));
    expect_refused(reg.next("999999"), "not cursor plus size");
    ASSERT_TRUE(reg.next("1000000").ok());
    EXPECT_EQ(reg.path, "/admin/domains/registrar/portfolio?cursor=1000000&limit=25");
    expect_refused(reg.next("1000025"), "beyond the last offset");

    CatalogPlan get = ready(cmd("domains products get", {"12"}));
    // A plan that is not a list cannot be paged.
    expect_refused(get.next("13"), "no list");
}

// A single read without meta comes back without meta. An etag must be a string equal to the read
// row's version in double quotes, so LV is refused.
TEST(CatalogProject, SingleReadsAndTheirEtag) {
    CatalogPlan plan = ready(cmd("domains products get", {"12"}));
    json::Value answer = json::Value::object();
    answer.set("data", product_row(12));
    auto plain = plan.project(answer);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain.value().find("meta"), nullptr);

    answer.set("meta", parse(R"({"etag":"\")" + V + R"(\""})"));
    auto tagged = plan.project(answer);
    ASSERT_TRUE(tagged.ok());
    EXPECT_EQ(compact(tagged.value()["meta"]), R"({"etag":"\")" + V + R"(\""})");

    answer.set("meta", parse(R"({"etag":"\")" + LV + R"(\""})"));
    expect_refused(plan.project(answer), "etag of another version");
    answer.set("meta", parse(R"({"etag":7})"));
    expect_refused(plan.project(answer), "etag not a string");
    // meta is removed so the row with id 13 is refused only for being another product than the 12
    // requested.
    answer.set("data", product_row(13));
    answer.erase("meta");
    expect_refused(plan.project(answer), "another product");

    // A registrar read must return the provider id it asked for.
    CatalogPlan reg = ready(cmd("domains registrar get", {"7"}));
    json::Value portfolio = json::Value::object();
    portfolio.set("data", portfolio_row(7));
    EXPECT_TRUE(reg.project(portfolio).ok());
    portfolio.set("data", portfolio_row(8));
    expect_refused(reg.project(portfolio), "another identity");
}

// Merges the extra members into the row and wraps it under "data". By default the extra confirms
// existing subscriptions are unchanged.
json::Value receipt(json::Value row, std::string_view extra = R"({"existing_subscriptions_unchanged":true})") {
    const json::Value members = parse(extra);
    for (const auto& [k, v] : members.as_object()) row.set(k, v);
    json::Value out = json::Value::object();
    out.set("data", std::move(row));
    return out;
}

// A retire receipt must show the product inactive, with retired true and
// existing_subscriptions_unchanged true. Each case below lacks one of these.
TEST(CatalogProject, RetireReceipt) {
    CatalogPlan plan = ready(cmd("domains products retire", {"12", "--version", "V", "--confirm-product", "12"}));
    auto ok = plan.project(receipt(with(product_row(12), "active", "false"),
                                   R"({"existing_subscriptions_unchanged":true,"retired":true})"));
    ASSERT_TRUE(ok.ok());
    EXPECT_TRUE(ok.value()["data"]["retired"].as_bool());
    EXPECT_TRUE(ok.value()["data"]["existing_subscriptions_unchanged"].as_bool());
    // 12 product members after dropping "internal", plus the two receipt flags, give 14.
    EXPECT_EQ(ok.value()["data"].size(), 14u);
    expect_refused(plan.project(receipt(product_row(12), R"({"existing_subscriptions_unchanged":true,"retired":true})")),
                   "still active");
    expect_refused(plan.project(receipt(with(product_row(12), "active", "false"))), "not retired");
    expect_refused(plan.project(receipt(with(product_row(12), "active", "false"), R"({"retired":true})")),
                   "subscriptions not confirmed");
}

// An update receipt must show what the document asked for, in returned form. A domains name is
// trimmed, lowercased and loses its leading dot, while a spam name is only trimmed. Amounts
// compare after normalisation.
TEST(CatalogRequested, ReceiptShowsWhatWasAsked) {
    struct Case {
        std::string area;
        std::string document;
        std::string key;  // of the received row
        std::string value;
        bool accepted;
    };
    const Case cases[] = {
        {"domains", R"({"name":" .Example "})", "name", R"("example")", true},
        {"spam", R"({"name":" .Example "})", "name", R"("example")", false},
        {"spam", R"({"name":" .Example "})", "name", R"(".Example")", true},
        {"domains", R"({"sell_price":12.5})", "sell_price", R"("12.50")", true},
        {"domains", R"({"sell_price":12.5})", "sell_price", R"("12.51")", false},
        {"domains", R"({"margin":"7"})", "margin", R"("7.0000")", true},
        {"domains", R"({"details":{"period":5}})", "details", R"({"enabled":"Y","period":5})", true},
        {"domains", R"({"details":{"period":5}})", "details", R"({"period":"5"})", false},
        {"domains", R"({"details":{"domicilie":"1.5"}})", "details", R"({"domicilie":"1.50"})", true},
        {"domains", R"({"active":false})", "active", "true", false},
        {"domains", R"({"active":false})", "active", "false", true},
        {"domains", R"({"wefact_product_code":null})", "wefact_product_code", R"("X")", false},
    };
    for (const Case& c : cases) {
        CatalogPlan plan = ready(cmd(c.area + " products update", {"12", "--version", "V", "--from-file", "-"}),
                                 c.document);
        json::Value row = with(product_row(12, c.area), c.key, c.value);
        // product_row carries domains details, and a spam row must have empty ones.
        if (c.area == "spam") row.set("details", json::Value::object());
        auto r = plan.project(receipt(row));
        EXPECT_EQ(r.ok(), c.accepted) << c.area << " " << c.document << " " << c.value;
    }
    CatalogPlan plan = ready(cmd("domains products update", {"12", "--version", "V", "--from-file", "-"}),
                             R"({"active":true})");
    // A receipt for another product than the one updated is refused.
    expect_refused(plan.project(receipt(product_row(13))), "another product");
}

// An import receipt must list one entry per document entry, in document order by provider id. It
// must repeat the target account and carry dry_run. A skipped entry may have null owner and local
// id.
TEST(CatalogProject, ImportReceiptFollowsTheDocumentOrder) {
    const std::string doc = R"({"domains":[{"provider_id":7,"version":")" + V + R"("},{"provider_id":8,"version":")" +
                            V + R"(","confirm_owner_account_id":15}]})";
    CatalogPlan plan = ready(cmd("domains registrar import", {"--target-account", "42", "--confirm-target-account",
                                                              "42", "--from-file", "-"}),
                             doc);
    const std::string e7 = R"({"provider_id":7,"action":"imported","owner_account_id":42,"local_id":3,
        "domain":"a.nl","owner_legacy_id":null,"extra":1})";
    const std::string e8 = R"({"provider_id":8,"action":"linked","owner_account_id":15,"local_id":4,
        "domain":"b.nl","owner_legacy_id":5})";
    const std::string skipped = R"({"provider_id":7,"action":"skipped","owner_account_id":null,"local_id":null,
        "domain":"a.nl","owner_legacy_id":null})";
    struct Case {
        std::string answer;
        bool accepted;
    };
    const Case cases[] = {
        {R"({"data":{"target_account_id":42,"dry_run":false,"domains":[)" + e7 + "," + e8 + "]}}", true},
        {R"({"data":{"target_account_id":42,"dry_run":false,"domains":[)" + e8 + "," + e7 + "]}}", false},
        {R"({"data":{"target_account_id":42,"dry_run":false,"domains":[)" + skipped + "," + e8 + "]}}", true},
        {R"({"data":{"target_account_id":42,"dry_run":false,"domains":[)" + e7 + "]}}", false},
        {R"({"data":{"target_account_id":43,"dry_run":false,"domains":[)" + e7 + "," + e8 + "]}}", false},
        {R"({"data":{"target_account_id":42,"domains":[)" + e7 + "," + e8 + "]}}", false},
    };
    for (const Case& c : cases) {
        auto r = plan.project(parse(c.answer));
        EXPECT_EQ(r.ok(), c.accepted) << c.answer;
        if (r.ok()) {
            // Accepted entries are cut to six members, so e7's "extra" is dropped.
            EXPECT_EQ(r.value()["data"]["domains"].as_array()[0].size(), 6u);
        }
    }
    std::string linked_null = skipped;
    // Replaces the seven letters of "skipped" with "linked", giving a linked entry without an
    // owner, which must be refused.
    linked_null.replace(linked_null.find("skipped"), 7, "linked");
    expect_refused(plan.project(parse(R"({"data":{"target_account_id":42,"dry_run":false,"domains":[)" + linked_null +
                                      "," + e8 + "]}}")),
                   "linked without owner");
}

// A dry-run answer must echo dry_run, the action name and the account as an integer equal to the
// caller's, with a plan for that action. A retire plan names the product id, a create plan must
// have a null product_id, and an import plan repeats the target account and the domain count.
TEST(CatalogProject, Previews) {
    struct Case {
        Words args;
        std::string input;
        std::string data;
        bool accepted;
    };
    const std::string retire_ok =
        R"({"dry_run":true,"action":"admin.domains.products.retire","account_id":42,
            "plan":{"product_id":"12","existing_subscriptions_unchanged":true,"x":1}})";
    const Words retire = cmd("domains products retire", {"12", "--version", "V", "--confirm-product", "12", "--dry-run"});
    const Words create = cmd("domains products create", {"--from-file", "-", "--dry-run"});
    const std::string doc = R"({"name":"nl","sell_price":"1"})";
    std::string retire_012 = retire_ok;
    // Replaces the first quoted "12", the product id, with a zero-padded one that must be refused.
    retire_012.replace(retire_012.find("\"12\""), 4, "\"012\"");
    std::string account_text = retire_ok;
    // The first "42" is the account id. Quoting it turns the number into a string, which is
    // refused.
    account_text.replace(account_text.find("42"), 2, "\"42\"");
    const Case cases[] = {
        {retire, "", retire_ok, true},
        {retire, "", retire_012, false},
        {retire, "", account_text, false},
        {create, doc,
         R"({"dry_run":true,"action":"admin.domains.products.create","account_id":42,
             "plan":{"product_id":null,"existing_subscriptions_unchanged":true}})",
         true},
        {create, doc,
         R"({"dry_run":true,"action":"admin.domains.products.create","account_id":42,
             "plan":{"product_id":5,"existing_subscriptions_unchanged":true}})",
         false},
        {cmd("domains registrar import", {"--target-account", "9", "--confirm-target-account", "9", "--from-file",
                                          "-", "--dry-run"}),
         R"({"domains":[{"provider_id":7,"version":")" + V + "\"}]}",
         R"({"dry_run":true,"action":"admin.domains.registrar.import","account_id":42,
             "plan":{"target_account_id":9,"domain_count":1,"preserve_existing_owner":true}})",
         true},
    };
    for (const Case& c : cases) {
        CatalogPlan plan = ready(c.args, c.input);
        auto r = plan.project(parse(R"({"data":)" + c.data + "}"));
        EXPECT_EQ(r.ok(), c.accepted) << c.data;
    }
    CatalogPlan plan = ready(retire);
    auto r = plan.project(parse(R"({"data":)" + retire_ok + "}"));
    ASSERT_TRUE(r.ok());
    // The product id read as the string "12" comes back as the integer 12, and the unknown "x" in
    // the plan is dropped.
    EXPECT_EQ(compact(r.value()), R"({"data":{"account_id":42,"action":"admin.domains.products.retire","dry_run":true,)"
                                  R"("plan":{"existing_subscriptions_unchanged":true,"product_id":12}}})");
}

}  // namespace
