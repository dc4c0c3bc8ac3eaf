/*
 * Tests the wefact_imports module: the checks on text, email and timestamps, turning a reviewed
 * bundle into the import request body, validating import receipts, and preparing and projecting
 * plans from parsed command lines. bundle and receipt_value build inputs that pass, and `with`
 * overrides single members of them, so each refusal case differs from an accepted input in one
 * place. Prepared sends argv through inventory::parse, then passes the parsed command, an account
 * string, the fixed endpoint E and a reader holding the stdin text to prepare_plan. ready unwraps
 * a plan the module must both accept and claim. Every refusal checked here must carry code 2 and
 * the one fixed kInvalid message.
 */
#include "modules/wefact_imports/wefact_imports.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/inventory.hpp"
#include "core/io.hpp"
#include "core/json.hpp"

namespace {

using wefact_imports::ImportKind;
using wefact_imports::ImportPlan;
using Words = std::vector<std::string>;

// expect_invalid compares this text verbatim, so any change to the module's wording must be made
// here too.
const std::string kInvalid =
    "Keep the original protected import review, server/company context and import UUID. Inspect import-receipt "
    "after uncertainty; no import or welcome message is automatically repeated.";
// U and U2 are two different lowercase UUIDs. U is the confirmed import intent, and U2 stands in
// for another intent in mismatch and cursor cases.
const std::string U = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string U2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string M = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
// Used as the review_token. The Refusals test shows that the same text with an upper-case first
// character is refused, so case matters.
const std::string T = "a1b2c3d4e5f60718293a4b5c6d7e8f903f2c7e1a9b8d4c6e5f0a1b2c3d4e5f6b";
// The bundle records this endpoint and the caller passes it again. A trailing slash already counts
// as another endpoint.
const std::string E = "https://portal.example";
// The fixed current time, in seconds, given to review_entry so that the reviewed_at age and skew
// windows can be checked to the second.
constexpr std::int64_t kNow = 1760000000;

// A text that fails to parse is recorded as a non-fatal failure naming that text, and a default
// Value is returned so the test keeps running.
json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

std::string compact(const json::Value& v) { return json::write_compact(v); }

// The object with the members of the JSON object text set on it.
json::Value with(json::Value value, std::string_view changes) {
    // changes must parse to an object. Each of its members overwrites a same-named key through set
    // or adds a new one, and nested objects are replaced whole, not merged.
    const json::Value c = parse(changes);
    for (const auto& m : c.as_object()) value.set(m.first, m.second);
    return value;
}

template <class T>
void expect_invalid(const Result<T>& r, const std::string& what) {
    ASSERT_FALSE(r.ok()) << what;
    EXPECT_EQ(r.error().code(), 2) << what;
    EXPECT_EQ(r.error().message(), kInvalid) << what;
}

// parsed is declared before plan, so it is initialised first and run can read it from the
// constructor's initialiser list.
struct Prepared {
    inventory::Parsed parsed;
    Result<std::optional<ImportPlan>> plan;

    // The default account "42" matches context_account_id in bundle(). input is what the reader
    // serves, which is how import --from-file - gets its bundle.
    Prepared(const Words& args, const std::string& account = "42", const std::string& input = "")
        : parsed(inventory::parse(args)), plan(run(account, input)) {}

private:
    Result<std::optional<ImportPlan>> run(const std::string& account, const std::string& input) {
        // Every command line used with Prepared must be one the inventory treats as runnable.
        // Otherwise parsed.text says why.
        EXPECT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
        io::StringReader reader(input);
        modules::PrepareInput in{parsed.path, parsed.leaf, parsed.arguments, account, E, reader};
        return wefact_imports::prepare_plan(in);
    }
};

// Prefixes "admin wefact", so args[2] is always the subcommand, which RefusedBeforeAnything uses
// to label failures.
Words wefact(Words rest) {
    Words out = {"admin", "wefact"};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// Returns the plan of a command that must be both accepted and claimed. The two EXPECTs report the
// error message or the missing plan.
ImportPlan& ready(Prepared& p) {
    EXPECT_TRUE(p.plan.ok()) << (p.plan.ok() ? "" : p.plan.error().message());
    EXPECT_TRUE(p.plan.ok() && p.plan.value().has_value());
    return *p.plan.value();
}

// --- value checks ---------------------------------------------------------------

TEST(WefactImportsValues, TextAndEmail) {
    struct Case {
        std::string text;
        bool ok;
    };
    // 255 'a' characters pass and 256 fail. The tab, the escape sequence and the two other
    // multi-byte control sequences are refused, while the accented word passes.
    const std::vector<Case> texts = {
        {"", true},          {std::string(255, 'a'), true}, {std::string(256, 'a'), false}, {"a\tb", false},
        {"a\xC2\x85" "b", false}, {"a\x1b[1m", false},       {"a\xE2\x80\x8B", false},         {"\xC3\xA9t\xC3\xA9", true},
    };
    for (const Case& c : texts) {
        const json::Value v(c.text);
        // The second argument is false, so null is not accepted here, and only the string content
        // decides the result.
        EXPECT_EQ(wefact_imports::text(&v, false).ok(), c.ok) << c.text;
    }
    const json::Value null;
    // Null is accepted only when the second argument allows it. Otherwise it gets the standard
    // refusal.
    EXPECT_TRUE(wefact_imports::text(&null, true).ok());
    expect_invalid(wefact_imports::text(&null, false), "null");
    // A leading or trailing space, no '@', or an empty string are each refused.
    for (const char* bad : {" a@b", "a@b ", "ab", ""}) {
        const json::Value v(bad);
        expect_invalid(wefact_imports::email(&v), bad);
    }
    const json::Value good("owner@example.com");
    EXPECT_TRUE(wefact_imports::email(&good).ok());
}

TEST(WefactImportsValues, Timestamp) {
    // On success timestamp returns the text unchanged, including fractional seconds and a numeric
    // offset, rather than a normalised form.
    for (const char* ok : {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05.5+01:00"}) {
        const json::Value v(ok);
        EXPECT_EQ(wefact_imports::timestamp(&v).value(), ok);
    }
    // Refused in turn are a 60th second, a space in place of 'T', a lowercase 't', a one-digit
    // second, and 30 February, which is not a real day.
    for (const char* bad : {"2026-01-02T03:04:60Z", "2026-01-02 03:04:05Z", "2026-01-02t03:04:05Z",
                            "2026-01-02T03:04:5Z", "2026-02-30T03:04:05Z"}) {
        const json::Value v(bad);
        expect_invalid(wefact_imports::timestamp(&v), bad);
    }
}

// --- the bundle ---------------------------------------------------------------------

json::Value bundle(std::string_view review_changes = "{}", std::string_view data_changes = "{}") {
    // context_account_id 42 matches the default account and reviewed_at equals kNow. The remaining
    // members only have to pass validation.
    json::Value review = parse(R"({"remote_identifier":7,"reviewed_at":1760000000,"owner_email":"a@example.com",
        "company_name":null,"expires_at":1,"contact":{}})");
    review.set("review_token", json::Value(T));
    review = with(review, review_changes);
    json::Value data = parse(R"({"context_account_id":42,"send_welcome":true})");
    data.set("import_intent_id", json::Value(U));
    data.set("endpoint", json::Value(E));
    json::Value second = with(review, R"({"remote_identifier":8})");
    data.set("reviews", json::Value(json::Array{review, second}));
    json::Value out = json::Value::object();
    out.set("data", with(data, data_changes));
    return out;
}

// Each contact in the body keeps only remote_identifier, review_token and reviewed_at, next to
// import_intent_id and send_welcome. owner_email, company_name, expires_at and contact do not
// appear.
TEST(WefactImportsBundle, BecomesTheImportBody) {
    auto in = wefact_imports::import_input(bundle(), U, "42", E);
    ASSERT_TRUE(in.ok());
    // remote_identifiers keeps the order of the reviews in the bundle.
    EXPECT_EQ(in.value().remote_identifiers, (std::vector<std::int64_t>{7, 8}));
    EXPECT_EQ(compact(in.value().body),
              R"({"contacts":[{"remote_identifier":7,"review_token":")" + T +
                  R"(","reviewed_at":1760000000},{"remote_identifier":8,"review_token":")" + T +
                  R"(","reviewed_at":1760000000}],"import_intent_id":")" + U + R"(","send_welcome":true})");
}

TEST(WefactImportsBundle, Refusals) {
    // The confirmation must match the bundle's intent exactly. An upper-case copy of U is refused
    // here, though PathsAndClaims accepts upper case for other arguments.
    std::string upper = U;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    expect_invalid(wefact_imports::import_input(bundle(), upper, "42", E), "upper-case confirmation");
    expect_invalid(wefact_imports::import_input(bundle(), U, "43", E), "another account");
    expect_invalid(wefact_imports::import_input(bundle(), U, "42", E + "/"), "another endpoint");
    // Passing the inner data object without its {"data":...} wrapper is refused.
    expect_invalid(wefact_imports::import_input(bundle()["data"], U, "42", E), "no data wrapper");
    // Each pair is (review changes, data changes). The cases are: an account id given as a string,
    // an empty reviews list, a null send_welcome, a first review also set to 8 (a duplicate of the
    // second), 12.0 written as a fraction, reviewed_at as a string, an email with a leading space,
    // a tab in company_name, and an upper-case token.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"{}", R"({"context_account_id":"42"})"},
        {"{}", R"({"reviews":[]})"},
        {"{}", R"({"send_welcome":null})"},
        {R"({"remote_identifier":8})", "{}"},
        {R"({"remote_identifier":12.0})", "{}"},
        {R"({"reviewed_at":"1760000000"})", "{}"},
        {R"({"owner_email":" a@example.com"})", "{}"},
        {R"({"company_name":"a\tb"})", "{}"},
        {R"({"review_token":"A1b2c3d4e5f60718293a4b5c6d7e8f903f2c7e1a9b8d4c6e5f0a1b2c3d4e5f6b"})", "{}"},
    };
    for (const auto& [review, data] : cases)
        expect_invalid(wefact_imports::import_input(bundle(review, data), U, "42", E), std::string(review) + data);
    json::Value many = bundle();
    json::Value data = many["data"];
    json::Value reviews = json::Value::array();
    // Makes 26 distinct identifiers, 1 to 26. PathsAndClaims accepts 25 contact ids on
    // review-import, so this is one more than that count.
    for (int i = 1; i <= 26; ++i) reviews.push(with(data["reviews"].as_array()[0], "{\"remote_identifier\":" + std::to_string(i) + "}"));
    data.set("reviews", reviews);
    many.set("data", data);
    expect_invalid(wefact_imports::import_input(many, U, "42", E), "26 reviews");
}

// --- receipts -------------------------------------------------------------------------

json::Value receipt_value(std::string_view changes = "{}") {
    // A receipt consistent with reviews 7 and 8: two companies and created equal to 2, and one
    // delivery per user. User 201 was accepted and sent; user 200 was not started and needs
    // reconciliation. The extra "secret" member must not survive receipt().
    json::Value r = parse(R"({"send_welcome":true,"creation_confirmed":true,"supplier_mutations":false,
        "created":2,"linked":0,"skipped":0,"errors":[],"committed_at":"2026-01-02T03:04:05Z","secret":"x",
        "companies":[{"remote_identifier":7,"company_id":100,"user_id":200},{"remote_identifier":8,"company_id":101,"user_id":201}],
        "mail_deliveries":[{"user_id":201,"delivery_status":"accepted","email_sent":true,"requires_reconciliation":false,
           "mail_delivery_id":"1B4E28BA-2FA1-41D2-883F-0016D3CCA427"},
          {"user_id":200,"delivery_status":"not_started","email_sent":false,"requires_reconciliation":true,"mail_delivery_id":null}]})");
    r.set("import_intent_id", json::Value(U));
    return with(r, changes);
}

TEST(WefactImportsReceipt, AccountsForEveryCompanyAndMail) {
    // The reviewed identifiers are given as 8, 7, the reverse of the companies' order, so matching
    // does not depend on order.
    const std::vector<std::int64_t> reviewed = {8, 7};
    auto out = wefact_imports::receipt(receipt_value(), U, reviewed, true);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out.value().find("secret"), nullptr);
    EXPECT_EQ(out.value().size(), 12u);
    // The mail_delivery_id is kept in upper case as received, not rewritten.
    EXPECT_EQ(out.value()["mail_deliveries"].as_array()[0]["mail_delivery_id"].as_string(),
              "1B4E28BA-2FA1-41D2-883F-0016D3CCA427");

    // The cases, in order: nonzero linked, nonzero skipped, created above the two companies, a
    // non-empty errors list, send_welcome false against the true flag, unconfirmed creation,
    // second 60, two deliveries for user 200, accepted but not sent, status prepared, failed, a
    // missing delivery for 200, a delivery for unknown user 999, and a duplicate remote_identifier
    // 7.
    const std::vector<const char*> bad = {
        R"({"linked":1})",
        R"({"skipped":1})",
        R"({"created":3})",
        R"({"errors":[{"x":1}]})",
        R"({"send_welcome":false})",
        R"({"creation_confirmed":false})",
        R"({"committed_at":"2026-01-02T03:04:60Z"})",
        R"({"mail_deliveries":[{"user_id":200,"delivery_status":"not_started","email_sent":false,"requires_reconciliation":true,"mail_delivery_id":null},{"user_id":200,"delivery_status":"not_started","email_sent":false,"requires_reconciliation":true,"mail_delivery_id":null}]})",
        R"({"mail_deliveries":[{"user_id":201,"delivery_status":"accepted","email_sent":false,"requires_reconciliation":false,"mail_delivery_id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427"},{"user_id":200,"delivery_status":"not_started","email_sent":false,"requires_reconciliation":true,"mail_delivery_id":null}]})",
        R"({"mail_deliveries":[{"user_id":201,"delivery_status":"prepared","email_sent":false,"requires_reconciliation":false,"mail_delivery_id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427"},{"user_id":200,"delivery_status":"not_started","email_sent":false,"requires_reconciliation":true,"mail_delivery_id":null}]})",
        R"({"mail_deliveries":[{"user_id":201,"delivery_status":"failed","email_sent":false,"requires_reconciliation":false,"mail_delivery_id":null},{"user_id":200,"delivery_status":"not_started","email_sent":false,"requires_reconciliation":true,"mail_delivery_id":null}]})",
        R"({"mail_deliveries":[{"user_id":201,"delivery_status":"accepted","email_sent":true,"requires_reconciliation":false,"mail_delivery_id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427"}]})",
        R"({"mail_deliveries":[{"user_id":201,"delivery_status":"accepted","email_sent":true,"requires_reconciliation":false,"mail_delivery_id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427"},{"user_id":999,"delivery_status":"not_started","email_sent":false,"requires_reconciliation":true,"mail_delivery_id":null}]})",
        R"({"companies":[{"remote_identifier":7,"company_id":100,"user_id":200},{"remote_identifier":7,"company_id":101,"user_id":201}]})",
    };
    for (const char* changes : bad)
        expect_invalid(wefact_imports::receipt(receipt_value(changes), U, reviewed, true), changes);
    // The receipt has company 8, but the reviewed list holds only 7.
    expect_invalid(wefact_imports::receipt(receipt_value(), U, std::vector<std::int64_t>{7}, true), "contact left out");
    // With the reviewed list and flag both nullopt, the intent UUID is still compared and U2 is
    // refused.
    expect_invalid(wefact_imports::receipt(receipt_value(), U2, std::nullopt, std::nullopt), "another UUID");

    // With send_welcome false, each user needs a not_requested, unsent delivery. This passes when
    // the expected flag is false and is refused when the caller expects true.
    const char* quiet = R"({"send_welcome":false,"mail_deliveries":[
        {"user_id":200,"delivery_status":"not_requested","email_sent":false,"requires_reconciliation":false,"mail_delivery_id":null},
        {"user_id":201,"delivery_status":"not_requested","email_sent":false,"requires_reconciliation":false,"mail_delivery_id":null}]})";
    EXPECT_TRUE(wefact_imports::receipt(receipt_value(quiet), U, std::nullopt, false).ok());
    expect_invalid(wefact_imports::receipt(receipt_value(quiet), U, std::nullopt, true), "flag");
}

// --- preparation, pages and the UUID ---------------------------------------------------

TEST(WefactImportsPrepare, RefusedBeforeAnything) {
    std::string upper = U;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Words many = wefact({"review-import"});
    for (int i = 1; i <= 26; ++i) many.push_back(std::to_string(i));
    // Every case is refused during preparation: 26 ids, a repeated 7, a leading zero, an
    // upper-case confirmation, import without --from-file, a cursor that is not a UUID, limit 101,
    // and a UUID missing its first character.
    const std::vector<Words> cases = {
        many,
        wefact({"review-import", "7", "7"}),
        wefact({"review-import", "07"}),
        wefact({"import", "--from-file", "-", "--confirm-import", upper}),
        wefact({"import", "--confirm-import", U}),
        wefact({"imports", "--cursor", "x"}),
        wefact({"import-receipt", U, "--limit", "101"}),
        wefact({"import-receipt", U.substr(1)}),
    };
    for (const Words& args : cases) {
        // Each case gets the valid bundle as stdin, so the refusal must come from the arguments
        // alone.
        Prepared p(args, "42", compact(bundle()));
        expect_invalid(p.plan, args[2] + " " + (args.size() > 3 ? args[3] : ""));
    }
    // The account string "043" has a leading zero and is refused even for a plain list.
    Prepared account(wefact({"imports"}), "043");
    expect_invalid(account.plan, "account");
    // The bundle names account 42 while the caller acts for 43.
    Prepared other(wefact({"import", "--from-file", "-", "--confirm-import", U}), "43", compact(bundle()));
    expect_invalid(other.plan, "another account");
}

TEST(WefactImportsPrepare, PathsAndClaims) {
    std::string upper = U;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // An upper-case UUID is lowercased into the path, and "+5" becomes limit=5.
    Prepared receipt(wefact({"import-receipt", upper, "--limit", "+5"}));
    EXPECT_EQ(ready(receipt).path, "/admin/wefact/imports/" + U + "?limit=5");
    Prepared list(wefact({"imports", "--cursor", upper}));
    // A list with only --cursor gets limit=100 added after the lowercased cursor.
    EXPECT_EQ(ready(list).path, "/admin/wefact/imports?cursor=" + U + "&limit=100");
    Prepared import(wefact({"import", "--from-file", "-", "--confirm-import", U}), "42", compact(bundle()));
    EXPECT_EQ(ready(import).path, "/admin/wefact/imports");
    Words ids = wefact({"review-import"});
    for (int i = 1; i <= 25; ++i) ids.push_back(std::to_string(i));
    Prepared review(ids);
    // 25 contact ids are accepted. RefusedBeforeAnything shows 26 are not.
    EXPECT_EQ(ready(review).contact_ids.size(), 25u);
    // "contacts" is not claimed by this module: ok with no plan.
    Prepared link(wefact({"contacts"}));
    ASSERT_TRUE(link.plan.ok());
    EXPECT_FALSE(link.plan.value().has_value());
}

TEST(WefactImportsProject, ListPagesNewestFirst) {
    // With limit 2, a page must be ordered newest committed_at first. A non-null next_cursor is
    // expected only for a full page and must equal the last row's intent UUID.
    Prepared p(wefact({"imports", "--limit", "2"}));
    ImportPlan& plan = ready(p);
    auto page = [](std::vector<json::Value> rows, const std::string& next) {
        json::Value answer = json::Value::object();
        json::Value data = json::Value::array();
        for (json::Value& row : rows) data.push(std::move(row));
        answer.set("data", std::move(data));
        answer.set("meta", parse("{\"next_cursor\":" + next + "}"));
        return answer;
    };
    const json::Value newer = receipt_value(R"({"committed_at":"2026-01-02T03:04:05+01:00"})");
    json::Value older = receipt_value(R"({"committed_at":"2026-01-02T02:04:05Z"})");
    older.set("import_intent_id", json::Value(U2));
    // Same instant written with two offsets: ordered by UUID, descending.
    EXPECT_TRUE(plan.project(page({older, newer}, "\"" + U + "\"")).ok());
    expect_invalid(plan.project(page({newer, older}, "null")), "oldest first");
    // One row with a non-null cursor: the page of 2 is not full.
    expect_invalid(plan.project(page({older}, "\"" + U2 + "\"")), "not full");
    // The order is right, but the cursor names the first row instead of the last.
    expect_invalid(plan.project(page({older, newer}, "\"" + U2 + "\"")), "another receipt");
    // An empty page with a null cursor projects to the same shape with no rows.
    EXPECT_EQ(compact(plan.project(page({}, "null")).value()), R"({"data":[],"meta":{"next_cursor":null}})");

    // next accepts an upper-case UUID, stores it lowercased as the cursor and keeps the limit of
    // 2.
    ASSERT_TRUE(plan.next("7C9E6679-7425-40DE-944B-E07FC1F90AE7").ok());
    EXPECT_EQ(plan.path, "/admin/wefact/imports?cursor=" + U2 + "&limit=2");
    Prepared r(wefact({"import-receipt", U}));
    // A single-receipt plan has no pages, so next is refused.
    expect_invalid(ready(r).next(U2), "a receipt has no next page");
}

TEST(WefactImportsProject, ImportPreview) {
    // --dry-run on import: the preview answer is checked against the plan and reduced to a
    // summary.
    Prepared p(wefact({"import", "--from-file", "-", "--confirm-import", U, "--dry-run"}), "42", compact(bundle()));
    ImportPlan& plan = ready(p);
    const json::Value good = parse(R"({"data":{"dry_run":true,"action":"admin.wefact.imports.create","account_id":42,
        "plan":{"import_intent_id":")" + U + R"("}}})");
    // count is 2 because the bundle holds two reviews. send_welcome comes from the bundle, not
    // from the answer.
    EXPECT_EQ(compact(plan.project(good).value()),
              R"({"data":{"count":2,"dry_run":true,"import_intent_id":")" + U + R"(","send_welcome":true}})");
    json::Value other = good;
    // The preview's account_id must equal the caller's account 42.
    other.set("data", with(good["data"], R"({"account_id":43})"));
    expect_invalid(plan.project(other), "another account");
}

TEST(WefactImportsReview, EntryAndUuid) {
    // A review reply for contact 7 with reviewed_at at kNow and expires_at 600 seconds later.
    const std::string reply = R"({"data":{"contact":{"remote_identifier":7},"supplier_mutations":false,
        "proposed":{"can_import":true,"company_name":"Acme","owner_email":"a@example.com"},
        "reviewed_at":)" + std::to_string(kNow) + R"(,"expires_at":)" + std::to_string(kNow + 600) +
                              R"(,"review_token":")" + T + R"("}})";
    // The entry keeps remote_identifier, review_token and reviewed_at, and lifts company_name and
    // owner_email out of "proposed". can_import, expires_at and supplier_mutations do not appear.
    EXPECT_EQ(compact(wefact_imports::review_entry(parse(reply), 7, kNow).value()),
              R"({"company_name":"Acme","owner_email":"a@example.com","remote_identifier":7,"review_token":")" + T +
                  R"(","reviewed_at":)" + std::to_string(kNow) + "}");
    // With now set 30 seconds before reviewed_at, the entry is still accepted; 31 seconds is
    // refused. At now equal to kNow + 600, which is also expires_at, it is refused.
    EXPECT_TRUE(wefact_imports::review_entry(parse(reply), 7, kNow - 30).ok());
    expect_invalid(wefact_imports::review_entry(parse(reply), 7, kNow - 31), "future");
    expect_invalid(wefact_imports::review_entry(parse(reply), 7, kNow + 600), "600 seconds old");
    // The reply names contact 7, so asking for 8 is refused.
    expect_invalid(wefact_imports::review_entry(parse(reply), 8, kNow), "another contact");

    // 36 characters with '4' at index 14 and one of 8, 9, a or b at index 19: the version and
    // variant positions of a random RFC 4122 UUID. Two calls must differ.
    const std::string uuid = wefact_imports::import_uuid().value();
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[14], '4');
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
    EXPECT_NE(uuid, wefact_imports::import_uuid().value());
}

}  // namespace
