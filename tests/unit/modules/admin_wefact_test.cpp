/*
 * Unit tests for the admin_wefact module, covering its value parsers, record and review checks,
 * and the path from command words to a WeFactPlan and back through that plan's response
 * projection. The Prepared helper parses command words with inventory::parse and passes the
 * result, an account id and a string reader to prepare_plan. Each test then reads the plan's path,
 * method, headers and body, or feeds fabricated server answers to project and next. Every refusal
 * is checked for the same error code 2 and the same fixed message. Review freshness is tested
 * against the fixed clock kNow, except where now_seconds is used for a review that must be
 * current.
 */
#include "modules/admin_wefact/admin_wefact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/inventory.hpp"
#include "core/io.hpp"
#include "core/json.hpp"

namespace {

using admin_wefact::Kind;
using admin_wefact::WeFactPlan;
using Words = std::vector<std::string>;

// Each refusal in the module is expected to carry exactly this message, so the tests tell refusals
// apart only by the input that caused them.
const std::string kInvalid =
    "Read the exact accounting contact and current company or suggestion. Confirm its explicit target and use the "
    "protected review JSON; unverified identities are never displayed or linked.";
// V and T are 64-character lowercase hex strings, the only form version() accepts; V serves as
// record versions and T as review tokens.
const std::string V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";
const std::string T = "a1b2c3d4e5f60718293a4b5c6d7e8f903f2c7e1a9b8d4c6e5f0a1b2c3d4e5f6b";
const std::string R = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string I = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// A fixed clock passed to the review checks, so that offsets such as kNow - 600 give the same
// freshness result on every run.
constexpr std::int64_t kNow = 1800000000;

// Parses JSON test text and flags a parse failure against the current test; it returns a default
// Value instead of aborting, so later expectations still run.
json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

std::string compact(const json::Value& v) { return json::write_compact(v); }

// The object with one member replaced by the JSON text, or removed when empty.
json::Value with(json::Value value, const std::string& key, std::string_view replacement) {
    // An empty replacement means drop the member, which is how the tests check absent fields apart
    // from explicit nulls such as "null".
    if (replacement.empty()) {
        value.erase(key);
    } else {
        value.set(key, parse(replacement));
    }
    return value;
}

// Checks that a result is a refusal with code 2 and the shared message; ASSERT_FALSE returns from
// this helper early, so error() is never read from a successful result.
template <class T>
void expect_invalid(const Result<T>& r, const std::string& what) {
    ASSERT_FALSE(r.ok()) << what;
    EXPECT_EQ(r.error().code(), 2) << what;
    EXPECT_EQ(r.error().message(), kInvalid) << what;
}

// Holds the parsed command words and the plan built from them; parsed is declared before plan so
// that it is initialised first, because run reads it while plan is being built.
struct Prepared {
    inventory::Parsed parsed;
    Result<std::optional<WeFactPlan>> plan;

    Prepared(const Words& args, const std::string& account = "42", const std::string& input = "")
        : parsed(inventory::parse(args)), plan(run(account, input)) {}

private:
    // Builds the module input from the parsed path, leaf and arguments, the account id and a fixed
    // portal origin; input feeds the reader for commands given --input - or --from-file -.
    Result<std::optional<WeFactPlan>> run(const std::string& account, const std::string& input) {
        EXPECT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
        // The reader serves the given text as the command's input document; an empty string stands
        // for no input.
        io::StringReader reader(input);
        modules::PrepareInput in{parsed.path, parsed.leaf, parsed.arguments, account, "https://portal.example",
                                 reader};
        return admin_wefact::prepare_plan(in);
    }
};

// Prefixes the two command words every case here shares, so a test only writes the subcommand and
// its options.
Words wefact(Words rest) {
    Words out = {"admin", "wefact"};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// Flags a failed or empty plan, then returns a reference into Prepared so that tests can change
// the plan in place, for example setting dry_run or calling next.
WeFactPlan& ready(Prepared& p) {
    EXPECT_TRUE(p.plan.ok()) << (p.plan.ok() ? "" : p.plan.error().message());
    EXPECT_TRUE(p.plan.ok() && p.plan.value().has_value());
    return *p.plan.value();
}

// --- value checks ---------------------------------------------------------

TEST(AdminWefactValues, IdsLimitsNumbersAndVersions) {
    // id accepts the full int64 range; the second argument allows zero, and "0" passes only when
    // it is true.
    EXPECT_EQ(admin_wefact::id("9223372036854775807", false).value(), INT64_MAX);
    EXPECT_EQ(admin_wefact::id("0", true).value(), 0);
    // Identifiers have a strict spelling: no leading zero, sign, space or empty text, and values
    // past INT64_MAX are refused rather than wrapped.
    for (const char* bad : {"0", "007", "+7", "-7", " 7", "9223372036854775808", ""})
        expect_invalid(admin_wefact::id(bad, false), bad);
    // limit is looser than id in spelling: leading zeros and a plus sign are accepted, as the
    // 26-digit "...100" shows, but the value must lie between 1 and 100.
    EXPECT_EQ(admin_wefact::limit("050").value(), 50);
    EXPECT_EQ(admin_wefact::limit("+5").value(), 5);
    EXPECT_EQ(admin_wefact::limit("00000000000000000000000100").value(), 100);
    for (const char* bad : {"0", "101", "", "+", "-5", "5x"}) expect_invalid(admin_wefact::limit(bad), bad);

    // number reads a JSON value and accepts only integers; zero passes here because the second
    // argument allows it.
    const json::Value zero = parse("0");
    EXPECT_EQ(admin_wefact::number(&zero, true).value(), 0);
    // Strings, negatives, any fraction or exponent spelling (even 7.0 and 7e0), null, zero when
    // not allowed and values past int64 are all refused.
    for (const char* bad : {"\"7\"", "-1", "7.5", "7.0", "7e0", "0", "null", "9223372036854775808"}) {
        const json::Value v = parse(bad);
        expect_invalid(admin_wefact::number(&v, false), bad);
    }
    // An absent member is refused even when zero is allowed.
    expect_invalid(admin_wefact::number(nullptr, true), "absent");

    // version requires a JSON string of exactly 64 lowercase hex characters, returned unchanged.
    const json::Value good = json::Value(V);
    EXPECT_EQ(admin_wefact::version(&good).value(), V);
    // One character short, one too long and uppercase hex are each refused.
    for (const std::string& bad : {V.substr(1), V + "a", "3F" + V.substr(2)}) {
        const json::Value v = json::Value(bad);
        expect_invalid(admin_wefact::version(&v), bad);
    }
    const json::Value number = parse("7");
    expect_invalid(admin_wefact::version(&number), "number");
    expect_invalid(admin_wefact::version(nullptr), "absent");
}

// label(value, max, nullable) measures text in characters rather than bytes, refuses control
// characters other than tab, newline and carriage return, and removes zero-width characters.
TEST(AdminWefactValues, AccountingTextCountsCharactersAndRefusesControls) {
    struct Case {
        std::string text;
        std::size_t max;
        bool ok;
    };
    std::string fifty_e;
    // 50 two-byte characters make 100 bytes but only 50 characters, so this case passes a limit of
    // 50.
    for (int i = 0; i < 50; ++i) fifty_e += "\xC3\xA9";
    // A NUL, an escape sequence and DEL are refused, while tab, newline and carriage return pass
    // and the empty string is allowed.
    const std::vector<Case> cases = {
        {fifty_e, 50, true},     {std::string(51, 'a'), 50, false}, {"a\tb\nc\rd", 50, true},
        {std::string("a\0b", 3), 50, false}, {"a\x1b[31m", 50, false}, {"a\x7f", 50, false},
        {"", 50, true},
    };
    for (const Case& c : cases) {
        const json::Value v = json::Value(c.text);
        EXPECT_EQ(admin_wefact::label(&v, c.max, false).ok(), c.ok) << c.text;
    }
    // The zero-width space between a and b is removed from the result, giving "ab".
    const json::Value zero_width = json::Value("a\xE2\x80\x8B" "b");
    EXPECT_EQ(compact(admin_wefact::label(&zero_width, 5, false).value()), "\"ab\"");
    // null passes only when the third argument allows it; an absent value or a number is refused
    // either way.
    const json::Value null;
    EXPECT_TRUE(admin_wefact::label(&null, 5, true).value().is_null());
    expect_invalid(admin_wefact::label(&null, 5, false), "null");
    expect_invalid(admin_wefact::label(nullptr, 5, true), "absent");
    const json::Value number = parse("5");
    expect_invalid(admin_wefact::label(&number, 5, true), "number");
}

// --- contact records and link reviews ----------------------------------------

json::Value contact_record(std::int64_t remote = 7) {
    // The fixture carries bank fields (iban, mandate_reference) that contact() must not copy;
    // remote_identifier and version are set separately so each test can vary them.
    json::Value c = parse(R"({"resource_type":"wefact_contact","debtor_code":"DB1","company_name":"Acme",
        "company_number":null,"tax_number":null,"first_name":"Ann","last_name":"Lee","address":null,
        "postal_code":null,"city":null,"country":"NL","invoice_email":"a@example.com","phone":null,
        "iban":"NL00BANK0123456789","mandate_reference":"M-1"})");
    c.set("remote_identifier", json::Value(remote));
    c.set("version", json::Value(V));
    return c;
}

// contact(record, check, expected) rebuilds a contact record from a fixed set of members, and
// checks the remote identifier against expected only when check is true.
TEST(AdminWefactRecords, ContactIsRebuiltWithoutBankData) {
    // The 17 input members become 15, because iban and mandate_reference are left out.
    const json::Value out = admin_wefact::contact(contact_record(), true, 7).value();
    EXPECT_EQ(out.size(), 15u);
    EXPECT_EQ(out.find("iban"), nullptr);
    EXPECT_EQ(out.find("mandate_reference"), nullptr);
    // With the check off, any positive identifier up to INT64_MAX passes.
    EXPECT_TRUE(admin_wefact::contact(contact_record(INT64_MAX), false, 0).ok());

    // With the check on, a record for identifier 8 is refused when 7 is expected.
    expect_invalid(admin_wefact::contact(contact_record(8), true, 7), "another contact");
    // Each entry replaces one member with the given JSON text, or removes it when empty: a
    // nullable field such as phone must still be present, and debtor_code is capped at 50
    // characters.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"remote_identifier", "0"},     {"remote_identifier", "7.0"}, {"remote_identifier", "-5"},
        {"resource_type", "\"other\""}, {"resource_type", ""},        {"resource_type", "null"},
        {"phone", ""},                  {"debtor_code", "\"" + std::string(51, 'a') + "\""},
        {"version", "\"" + V.substr(1) + "\""},
    };
    for (const auto& [key, replacement] : bad)
        expect_invalid(admin_wefact::contact(with(contact_record(), key, replacement), false, 0), key + replacement);
}

// Builds a link review whose expires_at is reviewed_at plus the given offset; the company's iban
// member is there to show that review() drops it.
json::Value link_review(std::int64_t reviewed_at, std::int64_t expires_offset = 600) {
    json::Value r = parse(R"({"supplier_mutations":false,"bank_details_changed":false,
        "company":{"id":12,"name":"Acme BV","linked_remote_identifier":null,"iban":"x"}})");
    r.set("contact", contact_record());
    r.set("reviewed_at", json::Value(reviewed_at));
    r.set("expires_at", json::Value(reviewed_at + expires_offset));
    r.set("review_token", json::Value(T));
    json::Value company = r["company"];
    company.set("version", json::Value(V));
    r.set("company", company);
    return r;
}

// review(r, company, check, contact, fresh, now) accepts reviewed_at up to 30 seconds in the
// future. With fresh it also needs the review to be under 600 seconds old; kept reviews have no
// age limit. expires_at must be exactly reviewed_at + 600.
TEST(AdminWefactRecords, LinkReviewTimesFreshAndKept) {
    struct Case {
        std::int64_t reviewed_at;
        std::int64_t expires_offset;
        bool fresh_ok;
        bool kept_ok;
    };
    // Traced with now = kNow: +30 passes and +31 fails both modes; -599 passes both; -600 fails
    // fresh but passes kept; an offset of 599 or 601 fails both.
    const std::vector<Case> cases = {
        {kNow, 600, true, true},        {kNow + 30, 600, true, true},  {kNow + 31, 600, false, false},
        {kNow - 599, 600, true, true},  {kNow - 600, 600, false, true}, {kNow, 601, false, false},
        {kNow, 599, false, false},
    };
    for (const Case& c : cases) {
        const json::Value r = link_review(c.reviewed_at, c.expires_offset);
        EXPECT_EQ(admin_wefact::review(r, 12, true, 7, true, kNow).ok(), c.fresh_ok) << c.reviewed_at - kNow;
        EXPECT_EQ(admin_wefact::review(r, 12, true, 7, false, kNow).ok(), c.kept_ok) << c.reviewed_at - kNow;
    }
    // The company is rebuilt with id, linked_remote_identifier, name and version only; iban is
    // dropped. Compact output lists members in key order.
    const json::Value out = admin_wefact::review(link_review(kNow), 12, true, 7, true, kNow).value();
    EXPECT_EQ(compact(out["company"]), "{\"id\":12,\"linked_remote_identifier\":null,\"name\":\"Acme BV\",\"version\":\"" +
                                           V + "\"}");
    // All seven review members survive at the top level; only the nested company is rebuilt.
    EXPECT_EQ(out.size(), 7u);
}

// Checks that a review is refused for another company, for another contact when the contact check
// is on, when either safety flag is absent, null or true, and when the company name is null.
TEST(AdminWefactRecords, LinkReviewRefusals) {
    expect_invalid(admin_wefact::review(link_review(kNow), 13, true, 7, true, kNow), "another company");
    expect_invalid(admin_wefact::review(link_review(kNow), 12, true, 8, true, kNow), "another contact");
    // With the contact check off, the mismatched contact 8 is accepted.
    EXPECT_TRUE(admin_wefact::review(link_review(kNow), 12, false, 8, true, kNow).ok());
    for (const char* flag : {"bank_details_changed", "supplier_mutations"}) {
        for (const char* value : {"", "null", "true"})
            expect_invalid(admin_wefact::review(with(link_review(kNow), flag, value), 12, true, 7, true, kNow), flag);
    }
    json::Value unnamed = link_review(kNow);
    json::Value company = unnamed["company"];
    company.set("name", json::Value());
    unnamed.set("company", company);
    expect_invalid(admin_wefact::review(unnamed, 12, true, 7, true, kNow), "name null");
}

// link_body reads the review from the document's data member without checking its age, so a review
// 5000 seconds old still yields a body.
TEST(AdminWefactRecords, LinkBodyFromAKeptReview) {
    json::Value document = json::Value::object();
    const std::int64_t old = admin_wefact::now_seconds() - 5000;
    document.set("data", link_review(old));
    // The body names the company twice (company_id and confirm_company_id), carries
    // company_version for the precondition, and repeats the review's token and time.
    auto link = admin_wefact::link_body(document, 12);
    ASSERT_TRUE(link.ok());
    EXPECT_EQ(link.value().remote_identifier, 7);
    EXPECT_EQ(link.value().company_version, V);
    EXPECT_EQ(compact(link.value().body),
              "{\"company_id\":12,\"company_version\":\"" + V +
                  "\",\"confirm_company_id\":12,\"remote_identifier\":7,\"review_token\":\"" + T +
                  "\",\"reviewed_at\":" + std::to_string(old) + "}");

    // A company already linked to the same contact, 7, may be linked again, while one linked to a
    // different contact, 8, is refused.
    for (const char* linked : {"7", "8"}) {
        json::Value review = link_review(old);
        json::Value company = review["company"];
        company.set("linked_remote_identifier", parse(linked));
        review.set("company", company);
        document.set("data", review);
        EXPECT_EQ(admin_wefact::link_body(document, 12).ok(), std::string(linked) == "7") << linked;
    }
    // A bare review without the data wrapper is refused.
    expect_invalid(admin_wefact::link_body(link_review(kNow), 12), "without data");
}

// --- contact reviews and resolution records ------------------------------------

json::Value contact_review(std::int64_t reviewed_at) {
    // The contact member carries Iban, which contact_review must drop; the company here has a
    // linked flag in place of linked_remote_identifier.
    json::Value r = parse(R"({"company":{"id":12,"linked":false,"name":"Acme"},"supplier_reads":false,
        "supplier_mutations":false,"existing_mandate_included":true,
        "contact":{"CompanyName":"Acme","City":"Utrecht","InvoiceTerm":14,"Iban":"NL00"}})");
    json::Value company = r["company"];
    company.set("version", json::Value(V));
    r.set("company", company);
    r.set("reviewed_at", json::Value(reviewed_at));
    r.set("expires_at", json::Value(reviewed_at + 600));
    r.set("review_token", json::Value(T));
    return r;
}

// contact_review(r, company, fresh, now) applies the same time rules as review and keeps only the
// allowed contact fields, dropping Iban.
TEST(AdminWefactContactReview, ChecksAndRebuilds) {
    namespace ce = admin_wefact::contact_ensure;
    const json::Value out = ce::contact_review(contact_review(kNow), 12, true, kNow).value();
    EXPECT_EQ(compact(out["contact"]), "{\"City\":\"Utrecht\",\"CompanyName\":\"Acme\",\"InvoiceTerm\":14}");
    // The fresh window is open at 600: 599 seconds old passes and 600 is refused when fresh is
    // asked, but accepted when it is not.
    EXPECT_EQ(ce::contact_review(contact_review(kNow - 599), 12, true, kNow).ok(), true);
    expect_invalid(ce::contact_review(contact_review(kNow - 600), 12, true, kNow), "stale for resume");
    EXPECT_TRUE(ce::contact_review(contact_review(kNow - 600), 12, false, kNow).ok());
    // A reviewed_at 31 seconds ahead is refused even without the freshness check.
    expect_invalid(ce::contact_review(contact_review(kNow + 31), 12, false, kNow), "future");
    expect_invalid(ce::contact_review(contact_review(kNow), 13, false, kNow), "another company");
    // supplier_reads and supplier_mutations must be present and false, existing_mandate_included
    // must be present, and the review token must be lowercase hex.
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"supplier_reads", "true"}, {"supplier_reads", ""}, {"supplier_mutations", "true"},
             {"existing_mandate_included", ""}, {"review_token", "\"" + std::string(64, 'A') + "\""}})
        expect_invalid(ce::contact_review(with(contact_review(kNow), key, value), 12, false, kNow), key);
    // Contact fields are checked one by one: Country has a 20-character cap, City may not be null,
    // and InvoiceTerm may not be negative.
    for (const char* contact : {R"({"Country":"123456789012345678901"})", R"({"City":null})",
                                R"({"InvoiceTerm":-1})"}) {
        expect_invalid(ce::contact_review(with(contact_review(kNow), "contact", contact), 12, false, kNow), contact);
    }
}

// uuid accepts only the lowercase, hyphenated 36-character form; uppercase, truncated and
// unhyphenated spellings are refused.
TEST(AdminWefactContactReview, Uuid) {
    namespace ce = admin_wefact::contact_ensure;
    EXPECT_EQ(ce::uuid(R).value(), R);
    for (const std::string& bad : {std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"), R.substr(1),
                                   std::string("0f8fad5bd9cb469fa16570867728950e")})
        expect_invalid(ce::uuid(bad), bad);
}

// Builds a resolution record in its prepared state; the JSON in more overrides members one at a
// time, and the extra member checks that status drops unknown keys.
json::Value resolution(std::string_view more = "") {
    json::Value r = parse(R"({"company_id":12,"state":"prepared","supplier_reads":false,"supplier_mutations":false,
        "provider_attempted":false,"original_add_acknowledged":false,"requires_reconciliation":false,
        "prepared_without_dispatch":true,"verified_remote_identifier":null,"reply_origin":null,"extra":1})");
    r.set("resolution_id", json::Value(R));
    r.set("intent_id", json::Value(I));
    if (!more.empty()) {
        const json::Value changes = parse(more);
        for (const auto& member : changes.as_object()) r.set(member.first, member.second);
    }
    return r;
}

// status(record, company, expected, reconcile, ...) checks that a resolution's state matches its
// flags; the cases marked A to D show combinations that are refused.
TEST(AdminWefactResolution, RulesAToD) {
    namespace ce = admin_wefact::contact_ensure;
    const std::optional<std::string> none;
    // 13 input members come out as 12, with extra dropped.
    const json::Value out = ce::status(resolution(), 12, R, false, false).value();
    EXPECT_EQ(out.size(), 12u);
    EXPECT_EQ(out.find("extra"), nullptr);
    struct Case {
        const char* changes;
        bool ok;
    };
    // prepared needs prepared_without_dispatch true and no reply origin (A, D); uncertain needs it
    // false; confirmed also needs a verified identifier, reply_origin original_add and
    // original_add_acknowledged (B and C lack these).
    const std::vector<Case> cases = {
        {R"({"reply_origin":"operator_readback"})", false},                               // A
        {R"({"verified_remote_identifier":5,"original_add_acknowledged":true,"reply_origin":"operator_readback",
             "prepared_without_dispatch":false})", false},                                // B
        {R"({"state":"confirmed","verified_remote_identifier":42,"prepared_without_dispatch":false})", false},  // C
        {R"({"prepared_without_dispatch":false})", false},                                // D
        {R"({"state":"uncertain","prepared_without_dispatch":false})", true},
        {R"({"state":"uncertain"})", false},
        {R"({"state":"confirmed","verified_remote_identifier":42,"reply_origin":"original_add",
             "original_add_acknowledged":true,"prepared_without_dispatch":false})", true},
        {R"({"state":"Prepared"})", false},
        {R"({"verified_remote_identifier":0})", false},
        {R"({"company_id":13})", false},
        {R"({"intent_id":"7c9e6679-7425-40de-944b-e07fc1f90ae"})", false},
        {R"({"resolution_id":"0F8FAD5B-D9CB-469F-A165-70867728950E"})", false},
        {R"({"supplier_reads":true})", false},
    };
    // An empty expected resolution skips the id match, so each case tests only the record's own
    // rules.
    for (const Case& c : cases) EXPECT_EQ(ce::status(resolution(c.changes), 12, none, false, false).ok(), c.ok) << c.changes;
    // reply_origin must be present even when null.
    expect_invalid(ce::status(with(resolution(), "reply_origin", ""), 12, none, false, false), "no reply_origin");
    expect_invalid(ce::status(resolution(), 12, I, false, false), "another resolution");
    // With the fourth argument true, the default record, whose supplier_reads is false, is
    // refused.
    expect_invalid(ce::status(resolution(), 12, R, true, false), "reconcile expects reads");
}

// --- preparation ------------------------------------------------------------------

TEST(AdminWefactPrepare, ContactsQueryAndOffsets) {
    // The contacts listing fills in defaults of limit 100, offset 0 and an empty search, and
    // writes query parameters in key order.
    Prepared p(wefact({"contacts"}));
    WeFactPlan& plan = ready(p);
    EXPECT_EQ(plan.path, "/admin/wefact/contacts?limit=100&offset=0&search=");
    EXPECT_EQ(plan.method, "GET");

    // "+5" is written out as 5, the space in the search becomes "+", and cursor 0 is allowed, as
    // the id("0", true) case above also shows.
    Prepared q(wefact({"contacts", "--offset", "+5", "--limit", "50", "--search", "a b", "--cursor", "0"}));
    EXPECT_EQ(ready(q).path, "/admin/wefact/contacts?cursor=0&limit=50&offset=5&search=a+b");
    // An offset of 10000000 and a 200-character search are the largest accepted; the next test
    // shows that one more of either is refused.
    Prepared top(wefact({"contacts", "--offset", "10000000"}));
    EXPECT_TRUE(top.plan.ok());
    Prepared long_search(wefact({"contacts", "--search", std::string(200, 'x')}));
    EXPECT_TRUE(long_search.plan.ok());
}

// Each case must fail while the plan is built: unknown flags, out-of-range or badly spelled
// numbers and ids, missing input or confirmation flags, and options a command does not take, such
// as --dry-run on resume-contact, or --wait and --idempotency-key on reconcile-contact.
TEST(AdminWefactPrepare, RefusedBeforeAnything) {
    const std::vector<Words> cases = {
        wefact({"contacts", "--all"}),
        wefact({"contacts", "--offset", "10000001"}),
        wefact({"contacts", "--offset=-1"}),
        wefact({"contacts", "--search", std::string(201, 'x')}),
        wefact({"contacts", "--search", "a\tb"}),
        wefact({"contacts", "--cursor", "007"}),
        wefact({"contacts", "--limit", "101"}),
        wefact({"contact", "07"}),
        wefact({"suggestions", "--cursor", "+7"}),
        wefact({"reject-suggestion", "12", "--confirm-suggestion", "012", "--version", V}),
        wefact({"reject-suggestion", "12", "--confirm-suggestion", "12", "--version", "3F" + V.substr(2)}),
        wefact({"review-link", "0", "7"}),
        wefact({"link", "--confirm-company", "12"}),
        wefact({"link", "--confirm-company", "012", "--from-file", "-"}),
        wefact({"overview", "--all"}),
        wefact({"review-contact", "+12"}),
        wefact({"ensure-contact", "--confirm-company", "12"}),
        wefact({"contact-resolution", "12", "0F8FAD5B-D9CB-469F-A165-70867728950E"}),
        wefact({"reconcile-contact", "12", R, "--confirm-company", "12", "--confirm-resolution", R, "--input", "-"}),
        wefact({"resume-contact", "12", R, "--confirm-company", "12", "--confirm-resolution", R, "--input", "-",
                "--yes", "--dry-run"}),
        wefact({"resume-contact", "12", R, "--confirm-company", "07", "--confirm-resolution", R, "--input", "-",
                "--yes"}),
        wefact({"reconcile-contact", "12", R, "--confirm-company", "12", "--confirm-resolution",
                "0F8FAD5B-D9CB-469F-A165-70867728950E", "--input", "-", "--yes"}),
        wefact({"reconcile-contact", "12", R, "--confirm-company", "12", "--confirm-resolution", R, "--input", "-",
                "--yes", "--wait"}),
        wefact({"reconcile-contact", "12", R, "--confirm-company", "12", "--confirm-resolution", R, "--input", "-",
                "--yes", "--idempotency-key", "k"}),
    };
    for (const Words& args : cases) {
        Prepared p(args);
        std::string line;
        for (const auto& a : args) line += a + " ";
        expect_invalid(p.plan, line);
    }
    // The account id follows the id rules too, so a sign, leading zero, text or empty value is
    // refused for any command.
    for (const char* account : {"+42", "042", "acme", ""}) {
        Prepared p(wefact({"overview"}), account);
        expect_invalid(p.plan, account);
    }
}

// A --version wrapped in double quotes is accepted and sent in If-Match without the quotes; the
// reject action posts an empty object.
TEST(AdminWefactPrepare, RejectSuggestionUnquotesTheVersion) {
    Prepared p(wefact({"reject-suggestion", "12", "--confirm-suggestion", "12", "--version", "\"" + V + "\""}));
    WeFactPlan& plan = ready(p);
    EXPECT_EQ(plan.headers.at("If-Match"), V);
    EXPECT_EQ(plan.path, "/admin/wefact/suggestions/12/actions/reject");
    EXPECT_EQ(compact(*plan.body), "{}");
}

// These commands are not handled by this module: prepare_plan succeeds with no plan so another
// handler can take them. review-import gets an id so it is not refused for a missing argument.
TEST(AdminWefactPrepare, OtherCommandsAreNotClaimed) {
    for (const char* verb : {"import", "imports", "review-import"}) {
        Words args = wefact({verb});
        if (std::string(verb) == "review-import") args.push_back("7");
        Prepared p(args);
        ASSERT_TRUE(p.plan.ok()) << verb;
        EXPECT_FALSE(p.plan.value().has_value()) << verb;
    }
}

// reconcile-contact sends the input document unchanged, sets direct, and uses the document's
// company_version as If-Match.
TEST(AdminWefactPrepare, ReconcileSendsItsDocumentAndResumeTheFreshReview) {
    const std::string document = R"({"confirm_resolution_id":")" + R +
                                 R"(","confirm_company_id":12,"confirm_no_supplier_mutation":true,"company_version":")" +
                                 V + R"("})";
    Prepared p(wefact({"reconcile-contact", "12", R, "--confirm-company", "12", "--confirm-resolution", R,
                       "--input", "-", "--yes"}),
               "42", document);
    WeFactPlan& plan = ready(p);
    EXPECT_TRUE(plan.direct);
    EXPECT_EQ(compact(*plan.body), compact(parse(document)));
    EXPECT_EQ(plan.headers.at("If-Match"), V);
    EXPECT_EQ(plan.path, "/admin/wefact/companies/12/contact-resolutions/" + R + "/actions/reconcile");

    // The document must be exact: an unknown member, a company id given as text or as 12.0, or a
    // false confirmation is refused.
    for (const char* change : {R"({"extra":1})", R"({"confirm_company_id":"12"})",
                               R"({"confirm_no_supplier_mutation":false})", R"({"confirm_company_id":12.0})"}) {
        json::Value changed = parse(document);
        const json::Value changes = parse(change);
        for (const auto& m : changes.as_object()) changed.set(m.first, m.second);
        Prepared bad(wefact({"reconcile-contact", "12", R, "--confirm-company", "12", "--confirm-resolution", R,
                             "--input", "-", "--yes"}),
                     "42", compact(changed));
        expect_invalid(bad.plan, change);
    }

    // resume-contact takes a kept contact review dated now, so it passes the fresh check, and
    // builds its own seven-member body.
    json::Value kept = json::Value::object();
    kept.set("data", contact_review(admin_wefact::now_seconds()));
    Prepared resume(wefact({"resume-contact", "12", R, "--confirm-company", "12", "--confirm-resolution", R,
                            "--input", "-", "--yes"}),
                    "42", compact(kept));
    WeFactPlan& r = ready(resume);
    // This plan is marked as a first dispatch and is not direct, unlike reconcile.
    EXPECT_TRUE(r.first_dispatch);
    EXPECT_FALSE(r.direct);
    const json::Value& body = *r.body;
    EXPECT_EQ(body.size(), 7u);
    EXPECT_EQ(body["confirm_no_previous_dispatch"].as_bool(), true);
    EXPECT_EQ(body["confirm_resolution_id"].as_string(), R);
}

// --- projection ---------------------------------------------------------------

TEST(AdminWefactProject, ContactsPages) {
    // project checks a contacts page against the plan's offset and limit: the count must be
    // min(limit, total - offset), or 0 past the end, and next_offset must be offset + count while
    // entries remain, otherwise null.
    struct Case {
        std::string args_offset;
        int limit;
        int total;
        int count;
        const char* next;
        bool ok;
    };
    // Traced: offset 50 with total 120 returns 50 entries, next 100; offset 100 returns the last
    // 20 with next null; 0 entries there is refused; offset 200 is past the end, so 0 entries with
    // null passes; 51 entries exceed the limit.
    const std::vector<Case> cases = {
        {"0", 50, 0, 0, "null", true},    {"0", 50, 0, 0, "0", false},   {"50", 50, 120, 50, "100", true},
        {"50", 50, 120, 50, "null", false}, {"100", 50, 120, 20, "null", true}, {"100", 50, 120, 0, "null", false},
        {"200", 50, 120, 0, "null", true}, {"0", 50, 120, 51, "51", false},
    };
    for (const Case& c : cases) {
        Prepared p(wefact({"contacts", "--offset", c.args_offset, "--limit", std::to_string(c.limit)}));
        WeFactPlan& plan = ready(p);
        json::Value contacts = json::Value::array();
        for (int i = 0; i < c.count; ++i) contacts.push(contact_record(i + 1));
        json::Value data = json::Value::object();
        data.set("contacts", contacts);
        data.set("total", json::Value(std::int64_t{c.total}));
        data.set("next_offset", parse(c.next));
        json::Value answer = json::Value::object();
        answer.set("data", data);
        EXPECT_EQ(plan.project(answer).ok(), c.ok) << c.args_offset << " " << c.count << " " << c.next;
    }
    // The same remote identifier twice on one page is refused.
    Prepared p(wefact({"contacts"}));
    json::Value twice = parse(R"({"data":{"total":2,"next_offset":null}})");
    json::Value data = twice["data"];
    data.set("contacts", json::Value(json::Array{contact_record(3), contact_record(3)}));
    twice.set("data", data);
    expect_invalid(ready(p).project(twice), "same contact twice");
}

// Builds a suggestion row with a hidden name member that project must drop.
json::Value suggestion(int id) {
    json::Value row = parse(R"({"score":80,"reason":"same_email","unverified":true,"company_id":12,
        "remote_identifier":7,"name":"hidden"})");
    row.set("id", json::Value(std::int64_t{id}));
    row.set("version", json::Value(V));
    return row;
}

// With cursor 10 and limit 2, project needs ids above the cursor in strictly rising order and
// next_cursor as a string. On a full page that string must be the last id; on a short page it must
// be null.
TEST(AdminWefactProject, SuggestionPagesAndNext) {
    auto page = [](std::vector<int> ids, const char* next) {
        json::Value data = json::Value::array();
        for (int i : ids) data.push(suggestion(i));
        json::Value answer = json::Value::object();
        answer.set("data", data);
        answer.set("meta", parse(std::string("{\"next_cursor\":") + next + "}"));
        return answer;
    };
    Prepared p(wefact({"suggestions", "--limit", "2", "--cursor", "10"}));
    WeFactPlan& plan = ready(p);
    // Dropping name leaves seven members in each projected row.
    const json::Value out = plan.project(page({11, 12}, "\"12\"")).value();
    EXPECT_EQ(out["data"].as_array()[0].find("name"), nullptr);
    EXPECT_EQ(out["data"].as_array()[0].size(), 7u);
    expect_invalid(plan.project(page({11, 12}, "12")), "number cursor");
    expect_invalid(plan.project(page({11, 12}, "\"11\"")), "not the last id");
    // A page of one, under the limit of 2, must end the listing, so a non-null cursor is refused.
    expect_invalid(plan.project(page({11}, "\"11\"")), "not full");
    expect_invalid(plan.project(page({10, 12}, "null")), "not above the cursor");
    expect_invalid(plan.project(page({11, 11}, "null")), "not ascending");
    // meta must contain next_cursor, even as null.
    expect_invalid(plan.project(parse(R"({"data":[],"meta":{}})")), "no next_cursor");

    // next moves the plan to the new cursor, rewriting the path and action.after; a later cursor
    // must be a strictly spelled id above that position, so 11 and 12 are refused after this call.
    ASSERT_TRUE(plan.next("12").ok());
    EXPECT_EQ(plan.path, "/admin/wefact/suggestions?cursor=12&limit=2");
    EXPECT_EQ(plan.action.after, 12);
    for (const char* bad : {"012", "+13", "0", "11", "12"}) expect_invalid(plan.next(bad), bad);
    // next applies only to suggestion listings.
    Prepared other(wefact({"contact", "7"}));
    expect_invalid(ready(other).next("20"), "not suggestions");
}

// The link plan reads its review from the --from-file document; the review is dated now so it is
// within the freshness window.
TEST(AdminWefactProject, LinkReceiptAndPreview) {
    json::Value document = json::Value::object();
    document.set("data", link_review(admin_wefact::now_seconds()));
    Prepared p(wefact({"link", "--confirm-company", "12", "--from-file", "-"}), "42", compact(document));
    WeFactPlan& plan = ready(p);
    // If-Match carries the company version from the review.
    EXPECT_EQ(plan.headers.at("If-Match"), V);
    const std::string receipt = R"({"data":{"company_id":12,"remote_identifier":7,"linked":true,
        "supplier_mutations":false,"bank_details_changed":false,"iban":"x","version":")" + T + R"("}})";
    EXPECT_TRUE(plan.project(parse(receipt)).ok());
    // An etag in meta, quoted or bare, must equal the receipt's version T; V or a number is
    // refused.
    for (const std::string& etag : {"\"\\\"" + T + "\\\"\"", "\"" + T + "\""}) {
        json::Value answer = parse(receipt);
        answer.set("meta", parse("{\"etag\":" + etag + "}"));
        EXPECT_TRUE(plan.project(answer).ok()) << etag;
    }
    for (const std::string& etag : {"\"" + V + "\"", std::string("7")}) {
        json::Value answer = parse(receipt);
        answer.set("meta", parse("{\"etag\":" + etag + "}"));
        expect_invalid(plan.project(answer), etag);
    }
    json::Value changed = parse(receipt);
    changed.set("data", with(changed["data"], "bank_details_changed", "true"));
    expect_invalid(plan.project(changed), "bank details changed");

    // With dry_run set, project expects a preview for this account and action, and reduces it to
    // the plan's company and contact ids.
    plan.dry_run = true;
    const json::Value preview = parse(
        R"({"data":{"dry_run":true,"action":"admin.wefact.link","account_id":42,"plan":{"company_id":12,"remote_identifier":7}}})");
    EXPECT_EQ(compact(plan.project(preview).value()),
              R"({"data":{"company_id":12,"dry_run":true,"remote_identifier":7}})");
    json::Value other_account = preview;
    // A preview naming account 43 is refused for a plan built for account 42.
    other_account.set("data", with(preview["data"], "account_id", "43"));
    expect_invalid(plan.project(other_account), "another account");
}

// The reject preview must name the suggestion as the text "42", which project turns into the
// number 42; a numeric id is refused.
TEST(AdminWefactProject, RejectPreviewNamesTheSuggestionAsText) {
    Prepared p(wefact({"reject-suggestion", "42", "--confirm-suggestion", "42", "--version", V, "--dry-run"}));
    WeFactPlan& plan = ready(p);
    const std::string head = R"({"data":{"dry_run":true,"action":"admin.wefact.suggestions.reject","account_id":42,)";
    EXPECT_EQ(compact(plan.project(parse(head + R"("plan":{"suggestion_id":"42"}}})")).value()),
              R"({"data":{"dry_run":true,"suggestion_id":42}})");
    expect_invalid(plan.project(parse(head + R"("plan":{"suggestion_id":42}}})")), "number");
    plan.dry_run = false;
    // After a real reject, a status spelled "Rejected" with a capital is refused.
    expect_invalid(plan.project(parse(R"({"data":{"id":42,"status":"Rejected","supplier_mutations":false,"version":")" +
                                      V + "\"}}")),
                   "capital status");
}

// Overview members are type-checked, so enabled as the text "false" is refused; the data member
// must be present and not null.
TEST(AdminWefactProject, OverviewAndEnsure) {
    Prepared p(wefact({"overview"}));
    WeFactPlan& plan = ready(p);
    EXPECT_TRUE(plan.project(parse(
        R"({"data":{"accounts":0,"linked":1,"suggested":2,"enabled":false,"supplier_reads":false,"supplier_mutations":false}})")).ok());
    expect_invalid(plan.project(parse(
        R"({"data":{"accounts":0,"linked":1,"suggested":2,"enabled":"false","supplier_reads":false,"supplier_mutations":false}})")),
                   "enabled text");
    expect_invalid(plan.project(parse(R"({"data":null})")), "null data");
    expect_invalid(plan.project(parse(R"({"other":1})")), "no data");

    // ensure-contact takes a review 10000 seconds old, which shows it has no age limit, unlike
    // resume-contact.
    json::Value kept = json::Value::object();
    kept.set("data", contact_review(admin_wefact::now_seconds() - 10000));
    Prepared e(wefact({"ensure-contact", "--confirm-company", "12", "--input", "-"}), "42", compact(kept));
    WeFactPlan& ensure = ready(e);
    const std::string receipt =
        R"({"data":{"company_id":12,"remote_identifier":7,"debtor_code":"DB1","linked":true,"invoice_created":false,"local_bank_details_changed":false)";
    // resolution_id may be null or a UUID but must be present; debtor_code may not be null.
    EXPECT_TRUE(ensure.project(parse(receipt + R"(,"resolution_id":null}})")).ok());
    EXPECT_TRUE(ensure.project(parse(receipt + R"(,"resolution_id":")" + R + "\"}}")).ok());
    expect_invalid(ensure.project(parse(receipt + "}}")), "resolution absent");
    expect_invalid(ensure.project(parse(
        R"({"data":{"company_id":12,"remote_identifier":7,"debtor_code":null,"linked":true,"invoice_created":false,"local_bank_details_changed":false,"resolution_id":null}})")),
                   "debtor null");
}

}  // namespace
