/*
 * Tests the DNS agreement module in four stages: the value-shape predicates, validation of the
 * --input document for each action in company and hub form, plan preparation from parsed command
 * words, and projection of server answers through Plan::project. Helpers build JSON texts from
 * fixed IDs and the 64-character digest D, and every case is checked by exact message and exit
 * code. Refusals during validation or preparation carry code 2, unverified receipts code 6, and an
 * operation with the wrong action code 4. No state is shared between tests except the constants.
 */
#include "modules/workspace_dns_agreements/workspace_dns_agreements.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/inventory.hpp"
#include "core/io.hpp"
#include "core/json.hpp"

namespace {

namespace agreements = workspace_dns_agreements;
using agreements::Plan;
using Words = std::vector<std::string>;

// Every validation and argument refusal carries this one message, so cases compare the whole text
// instead of looking for the rule that failed.
const std::string kUsage =
    "Read the current DNS agreement review, then use the same company, Workspace/domain or operator hub and a "
    "protected --input JSON file. Receipt repair takes no new key, dry-run or supplier request.";
// Expected when a Workspace or domain id, or the account context, is refused during preparation:
// for example a leading-zero id such as "034" or an empty account.
const std::string kWorkspace =
    "Read the exact Workspace and current version; confirm its ID and actual target company separately from the "
    "administration grant context.";
// A digest in the only accepted form: 64 lower-case characters. FormsOfOneValue shows that 63
// characters, or upper case, are refused.
const std::string D = std::string(64, 'a');
// Lower-case UUID used as the intent id in documents and as the renewal id in answers.
const std::string U = "5b2e0c1a-7d3f-4e8a-9b6c-0f1e2d3c4b5a";
// Agreement id that company() and hub_plan() put in the plan, and that answer rows echo back.
const std::string A = "9c4d2e1f-0a3b-4c5d-8e6f-7a8b9c0d1e2f";
const std::string OP = "0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e";
// 2026-12-12T00:00:00Z
const rfc3339::Instant kNow{1797033600, 0};

// Uses EXPECT rather than ASSERT so a bad fixture is reported with its text while the test goes
// on, working on a default Value.
json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

// A copy of an object with its top-level member replaced by the JSON text,
// or removed when the text is empty.
json::Value with(const json::Value& object, const std::string& key, std::string_view replacement) {
    // Works on a copy so one base document can feed many cases without being changed.
    json::Value out = object;
    // An empty text is not valid JSON, so it is free to mean "remove the member".
    if (replacement.empty()) {
        out.erase(key);
    } else {
        out.set(key, parse(replacement));
    }
    return out;
}

// For each JSON text, states which of the four predicates accept it. integer takes only positive
// values that fit a signed 64-bit integer: 9223372036854775807 passes, the next value fails, and
// 0, negatives, 5.0, 5e0 and the string "5" all fail. Dates must be valid calendar days with an
// offset.
TEST(DnsAgreementValues, FormsOfOneValue) {
    struct Case {
        const char* json;
        bool integer, digest, identity, date;
    };
    // Built as a named string so that its c_str() pointer stays valid for the whole table. It
    // shows that identity accepts upper-case UUIDs.
    const std::string upper_uuid = "\"" + std::string("5B2E0C1A-7D3F-4E8A-9B6C-0F1E2D3C4B5A") + "\"";
    const std::vector<Case> cases = {
        {"5", true, false, false, false},
        {"9223372036854775807", true, false, false, false},
        {"0", false, false, false, false},
        {"-5", false, false, false, false},
        {"5.0", false, false, false, false},
        {"5e0", false, false, false, false},
        {"\"5\"", false, false, false, false},
        {"9223372036854775808", false, false, false, false},
        {"\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"", false, true, false, false},
        {"\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"", false, false, false, false},
        {"\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"", false, false, false, false},
        {"\"5b2e0c1a-7d3f-4e8a-9b6c-0f1e2d3c4b5a\"", false, false, true, false},
        {upper_uuid.c_str(), false, false, true, false},
        {"\"5b2e0c1a_7d3f-4e8a-9b6c-0f1e2d3c4b5a\"", false, false, false, false},
        {"\"2027-01-02T03:04:05Z\"", false, false, false, true},
        {"\"2027-01-02t03:04:05.5+01:00\"", false, false, false, true},
        {"\"2027-02-30T03:04:05Z\"", false, false, false, false},
        {"\"2027-01-02T03:04:05\"", false, false, false, false},
        {"null", false, false, false, false},
    };
    // Every case is run through all four predicates, so an accepted value also proves that the
    // other three refuse it.
    for (const Case& c : cases) {
        const json::Value v = parse(c.json);
        EXPECT_EQ(agreements::integer(v).ok(), c.integer) << c.json;
        EXPECT_EQ(agreements::digest(v), c.digest) << c.json;
        EXPECT_EQ(agreements::identity(v), c.identity) << c.json;
        EXPECT_EQ(agreements::date(v), c.date) << c.json;
    }
    // Only integer returns a Result; its refusal carries the usage message and code 2, like a
    // document refusal.
    const auto refused = agreements::integer(parse("0"));
    EXPECT_EQ(refused.error().message(), kUsage);
    EXPECT_EQ(refused.error().code(), 2);
}

// The smallest complete company approval. Its expiry is one day after kNow, and it carries both
// company version keys and the DNS-only confirmation.
json::Value approve_doc() {
    return parse(R"({"intent_id":")" + U + R"(","expires_at":"2026-12-13T00:00:00Z","workspace_version":")" + D +
                 R"(","domain_version":")" + D + R"(","confirm_dns_only":true})");
}

// The hub form of approval: target_account_id, zone_id, zone_version and version take the place of
// the company version keys.
json::Value hub_doc() {
    return parse(R"({"intent_id":")" + U + R"(","expires_at":"2026-12-13T00:00:00Z","target_account_id":77,)" +
                 R"("zone_id":9,"zone_version":")" + D + R"(","version":")" + D + R"(","confirm_dns_only":true})");
}

TEST(DnsAgreementInput, DocumentRules) {
    const json::Value approve = approve_doc();
    // A renewal is built from an approval by removing workspace_version and domain_version and
    // adding version. The intent, expiry and confirmation stay.
    const json::Value renew = with(with(with(approve, "workspace_version", ""), "domain_version", ""), "version",
                                   "\"" + D + "\"");
    // Revocation needs only the current version and the confirmation. The cases below show that an
    // intent, expiry or task key is refused, even when null.
    const json::Value revoke = parse(R"({"version":")" + D + R"(","confirm_dns_only":true})");
    // Repair takes confirm_no_supplier_request and no confirm_dns_only; adding the latter is
    // refused as a foreign key.
    const json::Value repair = parse(R"({"version":")" + D + R"(","confirm_no_supplier_request":true})");
    const json::Value hub = hub_doc();
    struct Case {
        const char* action;
        bool hub;
        json::Value document;
        bool accepted;
        const char* what;
    };
    // The expiry window excludes kNow itself and includes exactly 366 days: kNow + 1 s and kNow +
    // 366 days pass, and one second more fails. A fraction is allowed only when it is zero. An
    // offset is turned into the same instant, so 01:00+01:00 on the following day equals the base
    // expiry. Unknown keys such as dry_run are refused, and at a hub the approval's version is not
    // checked.
    const std::vector<Case> cases = {
        {"approve", false, approve, true, "complete"},
        {"approve", false, with(approve, "expires_at", "\"2026-12-12T00:00:00Z\""), false, "the current second"},
        {"approve", false, with(approve, "expires_at", "\"2026-12-12T00:00:01Z\""), true, "one second later"},
        {"approve", false, with(approve, "expires_at", "\"2027-12-13T00:00:00Z\""), true, "366 days later"},
        {"approve", false, with(approve, "expires_at", "\"2027-12-13T00:00:01Z\""), false, "beyond 366 days"},
        {"approve", false, with(approve, "expires_at", "\"2026-12-13T01:00:00.000+01:00\""), true, "zero fraction"},
        {"approve", false, with(approve, "expires_at", "\"2026-12-13T00:00:00.5Z\""), false, "half a second"},
        {"approve", false, with(approve, "expires_at", "1"), false, "not a string"},
        {"approve", false, with(approve, "intent_id", "\"x\""), false, "intent not a UUID"},
        {"approve", false, with(approve, "confirm_dns_only", "\"true\""), false, "true as a string"},
        {"approve", false, with(approve, "zone_version", "null"), true, "null zone version"},
        {"approve", false, with(approve, "zone_version", "\"" + std::string(64, 'A') + "\""), false,
         "upper-case zone version"},
        {"approve", false, with(approve, "dry_run", "true"), false, "a dry_run key"},
        {"approve", false, with(approve, "domain_version", ""), false, "no domain version"},
        {"approve", false, json::Value::object(), false, "empty"},
        {"approve", false, parse("[]"), false, "not an object"},
        {"renew", false, renew, true, "complete renewal"},
        {"renew", false, with(renew, "original_task_id", "null"), true, "null task"},
        {"renew", false, with(renew, "original_task_id", "7"), true, "a task"},
        {"renew", false, with(renew, "original_task_id", "0"), false, "task zero"},
        {"renew", false, with(renew, "version", ""), false, "no version"},
        {"revoke", false, revoke, true, "complete revocation"},
        {"revoke", false, with(revoke, "intent_id", "null"), false, "null intent"},
        {"revoke", false, with(revoke, "expires_at", "null"), false, "null expiry"},
        {"revoke", false, with(revoke, "original_task_id", "null"), false, "null task"},
        {"repair-receipt", false, repair, true, "complete repair"},
        {"repair-receipt", false, with(repair, "confirm_no_supplier_request", "false"), false, "no confirmation"},
        {"repair-receipt", false, with(repair, "confirm_dns_only", "true"), false, "foreign key"},
        {"repair-receipt", false, json::Value::object(), false, "empty repair"},
        {"approve", true, hub, true, "hub approval"},
        {"approve", true, with(hub, "version", "\"anything\""), true, "unchecked hub approval version"},
        {"approve", true, with(hub, "zone_id", "\"9\""), false, "zone as a string"},
        {"approve", true, with(hub, "workspace_version", "\"" + D + "\""), false, "company key at the hub"},
        {"renew", true, with(hub, "version", ""), false, "hub renewal without version"},
        {"revoke", true, with(with(hub, "intent_id", ""), "expires_at", ""), true, "hub revocation"},
        {"revoke", true, hub, false, "hub revocation with an intent"},
    };
    // The fixed kNow makes the expiry bounds the same on every run. Every refusal, whatever rule
    // it broke, must carry kUsage.
    for (const Case& c : cases) {
        const Status status = agreements::validate_input(c.action, c.hub, c.document, kNow);
        EXPECT_EQ(status.ok(), c.accepted) << c.what;
        if (!status.ok()) {
            EXPECT_EQ(status.error().message(), kUsage) << c.what;
        }
    }
}

// ---------------------------------------------------------------- preparing

struct Prepared {
    // Kept so that failing cases can print the parsed path.
    inventory::Parsed parsed;
    Result<std::optional<Plan>> plan;

    // parsed is declared before plan, so it is built first and run can read it in the initialiser
    // list.
    Prepared(const Words& args, const std::string& account)
        : parsed(inventory::parse(args)), plan(run(parsed, account)) {}

    // Every prepared command gets the same repair document on its reader. Only a command that
    // names --input reads it: list leaves input empty, while repair-receipt reads it through
    // "--input -".
    static Result<std::optional<Plan>> run(const inventory::Parsed& parsed, const std::string& account) {
        EXPECT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
        io::StringReader reader(R"({"version":")" + D + R"(","confirm_no_supplier_request":true})");
        modules::PrepareInput in{parsed.path, parsed.leaf, parsed.arguments, account, "https://portal.example",
                                 reader};
        return agreements::prepare_plan(in);
    }
};

// Checks which command paths the module claims, the API path it builds for each, and which
// argument shapes it refuses.
TEST(DnsAgreementPrepare, ClaimsPathsAndChecksArguments) {
    Prepared list({"workspace", "dns-agreements", "list", "12", "34"}, "42");
    ASSERT_TRUE(list.plan.ok() && list.plan.value().has_value());
    EXPECT_EQ(list.plan.value()->path, "/workspaces/12/domains/34/dns-service-agreements");
    EXPECT_FALSE(list.plan.value()->input.has_value());

    // An upper-case agreement id is kept as typed, both in the request path and in plan.uuid.
    const std::string upper = "9C4D2E1F-0A3B-4C5D-8E6F-7A8B9C0D1E2F";
    Prepared repair({"workspace", "dns-agreements", "repair-receipt", "12", "34", upper, "--input", "-"}, "42");
    ASSERT_TRUE(repair.plan.ok() && repair.plan.value().has_value());
    EXPECT_EQ(repair.plan.value()->path, "/workspaces/12/domains/34/dns-service-agreements/" + upper +
                                             "/repair-receipt");
    EXPECT_EQ(repair.plan.value()->uuid, upper);

    // A command outside this module gives ok() with an empty optional, meaning "not mine" rather
    // than an error.
    Prepared other({"dns", "records", "list", "example.com"}, "42");
    ASSERT_TRUE(other.plan.ok());
    EXPECT_FALSE(other.plan.value().has_value());

    struct Refusal {
        Words args;
        std::string account;
        std::string message;
    };
    // Missing ids, extra positionals, an idempotency key on list, and an empty --input path get
    // kUsage. A leading-zero domain id and an empty account get kWorkspace. Every refusal has code
    // 2.
    const std::vector<Refusal> refusals = {
        {{"workspace", "dns-agreements", "list"}, "42", kUsage},
        {{"workspace", "dns-agreements", "list", "12", "34", "56", "78"}, "42", kUsage},
        {{"workspace", "dns-agreements", "list", "12", "34", "--idempotency-key", "abc"}, "42", kUsage},
        {{"workspace", "dns-agreements", "repair-receipt", "12", "34", A, "--input", ""}, "42", kUsage},
        {{"workspace", "dns-agreements", "list", "12", "034"}, "42", kWorkspace},
        {{"workspace", "dns-agreements", "list", "12", "34"}, "", kWorkspace},
        {{"admin", "workspace", "dns-hub-agreements", "revoke", "x"}, "42", kUsage},
    };
    for (const Refusal& r : refusals) {
        Prepared p(r.args, r.account);
        ASSERT_FALSE(p.plan.ok()) << p.parsed.path;
        EXPECT_EQ(p.plan.error().message(), r.message) << p.parsed.path;
        EXPECT_EQ(p.plan.error().code(), 2);
    }
}

// ---------------------------------------------------------------- answers

Plan company(const std::string& action, std::optional<json::Value> input = std::nullopt) {
    Plan plan;
    plan.workspace = 12;
    plan.domain = 34;
    plan.action = action;
    plan.account = 42;
    if (action != "list" && action != "approve") plan.uuid = A;
    plan.input = std::move(input);
    return plan;
}

// Like company(), but with no workspace or domain, and with the hub flag set.
Plan hub_plan(const std::string& action, std::optional<json::Value> input = std::nullopt) {
    Plan plan;
    plan.action = action;
    plan.account = 42;
    plan.hub = true;
    if (action != "list" && action != "approve") plan.uuid = A;
    plan.input = std::move(input);
    return plan;
}

// A company agreement row that matches company(): account 42, workspace 12, domain 34, no zone and
// no renewal. extra is added inside the object after the base members.
std::string row(const std::string& id, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","kind":"domain","account_id":42,"workspace_id":12,"domain_id":34,)" +
           R"("zone_id":null,"version":")" + D + R"(","expires_at":"2027-01-01T00:00:00Z","renewal_id":null,)" +
           R"("state":"within_lifetime","dns_only":true)" + extra + "}";
}

// A hub row whose account 77 and zone 9 match the target_account_id and zone_id of the hub list
// and hub_doc().
std::string hub_row(const std::string& id, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","kind":"hub","account_id":77,"zone_id":9,"version":")" + D +
           R"(","expires_at":"2027-01-01T00:00:00Z","state":"expired","dns_only":true)" + extra + "}";
}

// An id of the n-th row: a UUID whose last digits count.
std::string nth(std::size_t n) {
    std::string hex = "000000000000" + std::to_string(n);
    return "00000000-0000-4000-8000-" + hex.substr(hex.size() - 12);
}

// extra is added after the data object at the top level, so cases can insert members such as an
// operation.
std::string company_list(const std::string& rows, const std::string& tasks, const std::string& extra = "") {
    return R"({"data":{"workspace_id":12,"domain_id":34,"account_id":42,"versions":{"workspace":")" + D +
           R"(","domain":")" + D + R"("},"agreements":[)" + rows + R"(],"tasks":[)" + tasks + "]}" + extra + "}";
}

std::string joined(std::size_t count, const std::function<std::string(std::size_t)>& item) {
    std::string out;
    // Joins with commas and adds no leading comma, so count = 0 gives an empty string, which makes
    // an empty JSON array.
    for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + item(i);
    return out;
}

// The ASSERT returns only from this helper, so the calling loop still checks the remaining cases.
void expect_unverified(const Result<json::Value>& r, const std::string& what) {
    ASSERT_FALSE(r.ok()) << what;
    EXPECT_EQ(r.error().code(), 6) << what;
    EXPECT_EQ(r.error().message(),
              "The finite DNS approval receipt was not verified. Preserve the original operation and task; inspect "
              "them before another change.")
        << what;
}

// The list answer allows at most 100 agreements and 1000 tasks; one more of either makes the
// answer unverified.
TEST(DnsAgreementProject, CompanyListLimitsAndLinks) {
    const Plan plan = company("list");
    // Ids run from 1, so they stay distinct and positive across the 1000 tasks.
    const auto task = [](std::size_t i) {
        return R"({"id":)" + std::to_string(i + 1) + R"(,"status":"held","approval_required":true})";
    };
    const auto agreement = [](std::size_t i) { return row(nth(i)); };
    EXPECT_TRUE(plan.project(parse(company_list(joined(100, agreement), joined(1000, task)))).ok());
    expect_unverified(plan.project(parse(company_list(joined(101, agreement), ""))), "101 agreements");
    expect_unverified(plan.project(parse(company_list("", joined(1001, task)))), "1001 tasks");

    // The answer's versions has no zone member, yet the projection adds zone as an explicit null.
    // find tells a present null apart from a missing member.
    const auto shown = plan.project(parse(company_list(row(A), "")));
    ASSERT_TRUE(shown.ok());
    EXPECT_TRUE(shown.value()["data"]["versions"]["zone"].is_null());
    EXPECT_NE(shown.value()["data"]["versions"].find("zone"), nullptr);

    // Refused shapes include a top-level operation on a list, a duplicate agreement or task, a
    // task naming an agreement that is not in the list, an approval-required task tied to an
    // agreement, an unknown status, wrongly typed ids, and a state that only hub rows carry.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {company_list(row(A), "", R"(,"operation":null)"), "an operation key"},
        {company_list(row(A) + "," + row(A), ""), "the same agreement twice"},
        {company_list("", task(0) + "," + task(0)), "the same task twice"},
        {company_list("", R"({"id":1,"status":"held","approval_required":false,"agreement_id":")" + A + "\"}"),
         "a task naming an agreement not in the list"},
        {company_list(row(A), R"({"id":1,"status":"held","approval_required":true,"agreement_id":")" + A + "\"}"),
         "an approval task with an agreement"},
        {company_list(row(A), R"({"id":1,"status":"done","approval_required":true})"), "unknown task status"},
        {company_list(row(A, R"(,"workspace_id":"12")"), ""), "workspace id as a string"},
        {company_list(row(A, R"(,"zone_id":9.5)"), ""), "zone not an integer"},
        {company_list(row(A, R"(,"state":"approved")"), ""), "a hub state"},
    };
    for (const auto& [answer, what] : refused) expect_unverified(plan.project(parse(answer)), what);
}

// A hub list must match the plan's expected zone and company. Each row must carry zone 9 and
// account 77 and no workspace. The domain must be 1 to 253 bytes long with no control characters,
// tab and C1 included.
TEST(DnsAgreementProject, HubListExpectsItsZoneAndCompany) {
    const Plan plan = hub_plan("list");
    const auto list = [](const std::string& domain, const std::string& rows) {
        return R"({"data":{"target_account_id":77,"zone_id":9,"domain":)" + domain + R"(,"zone_version":")" + D +
               R"(","agreements":[)" + rows + "]}}";
    };
    EXPECT_TRUE(plan.project(parse(list("\"example.com\"", hub_row(A)))).ok());
    const std::vector<std::pair<std::string, std::string>> refused = {
        {list("\"example.com\"", hub_row(A, R"(,"zone_id":null)")), "no zone"},
        {list("\"example.com\"", hub_row(A, R"(,"zone_id":10)")), "another zone"},
        {list("\"example.com\"", hub_row(A, R"(,"account_id":42)")), "another company"},
        {list("\"example.com\"", hub_row(A, R"(,"workspace_id":12)")), "a Workspace"},
        {list("\"exa\\tmple.com\"", ""), "a tab"},
        {list("\"\"", ""), "empty"},
        {list("\"" + std::string(254, 'a') + "\"", ""), "254 bytes"},
        {list("\"a\\u0085b\"", ""), "a C1 control"},
    };
    for (const auto& [answer, what] : refused) expect_unverified(plan.project(parse(answer)), what);
    // 253 bytes is the upper bound that still passes, as opposed to the 254 refused above.
    EXPECT_TRUE(plan.project(parse(list("\"" + std::string(253, 'a') + "\"", ""))).ok());
}

// By default the receipt has request_status "succeeded". Passing "" drops that member, which the
// "no request status" case relies on.
std::string operation(const std::string& action, const std::string& extra = R"(,"request_status":"succeeded")") {
    return R"({"id":")" + OP + R"(","account_id":42,"action":")" + action + R"(","status":"queued")" + extra + "}";
}

// An approve plan calls the create API action, and its receipt must echo the document. Exactly one
// task, delivery_status "queued", no renewal, and an expiry equal to the requested one down to the
// second.
TEST(DnsAgreementProject, ApprovalReceipts) {
    const Plan plan = company("approve", approve_doc());
    EXPECT_EQ(plan.api_action(), "workspace.dns-agreements.create");
    // The row's expiry is written with a +01:00 offset one hour later on the clock, which is the
    // same instant as approve_doc's expiry. This shows the comparison is by instant, not by text.
    const auto answer = [](const std::string& data_extra, const std::string& op) {
        return R"({"data":)" +
               row(U, R"(,"expires_at":"2026-12-13T01:00:00+01:00","task_ids":[5],"delivery_status":"queued")" +
                          data_extra) +
               R"(,"operation":)" + op + "}";
    };
    const auto shown = plan.project(parse(answer("", operation("workspace.dns-agreements.create"))));
    ASSERT_TRUE(shown.ok()) << shown.error().message();
    // The single task id is kept in the projection unchanged.
    EXPECT_EQ(json::write_compact(shown.value()["data"]["task_ids"]), "[5]");

    const std::vector<std::pair<std::string, std::string>> refused = {
        {answer(R"(,"task_ids":[5,6])", operation("workspace.dns-agreements.create")), "two tasks"},
        {answer(R"(,"delivery_status":"sent")", operation("workspace.dns-agreements.create")), "not queued"},
        {answer(R"(,"renewal_id":")" + A + "\"", operation("workspace.dns-agreements.create")), "a renewal"},
        {answer(R"(,"expires_at":"2026-12-13T00:00:01Z")", operation("workspace.dns-agreements.create")),
         "one second off"},
        {answer(R"(,"expires_at":"2026-12-13T00:00:00.5Z")", operation("workspace.dns-agreements.create")),
         "half a second off"},
        {answer("", operation("workspace.dns-agreements.create", "")), "no request status"},
    };
    for (const auto& [text, what] : refused) expect_unverified(plan.project(parse(text)), what);

    // An operation whose action is not create is reported with code 4, not as an unverified
    // receipt (code 6).
    const auto foreign = plan.project(parse(answer("", operation("workspace.dns-agreements.approve"))));
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error().code(), 4);

    // A dry-run answer has only dry_run, account and action to check. The action must be the
    // create name, so the "approve" name is refused.
    Plan preview = company("approve", approve_doc());
    preview.dry_run = true;
    EXPECT_TRUE(preview
                    .project(parse(
                        R"({"data":{"dry_run":true,"account_id":42,"action":"workspace.dns-agreements.create"}})"))
                    .ok());
    expect_unverified(
        preview.project(parse(R"({"data":{"dry_run":true,"account_id":42,"action":"workspace.dns-agreements.approve"}})")),
        "the approve action name");
}

TEST(DnsAgreementProject, RenewalsRevocationsAndRepairs) {
    const json::Value renew_doc =
        parse(R"({"version":")" + D + R"(","intent_id":")" + U +
              R"(","expires_at":"2026-12-13T00:00:00Z","original_task_id":7,"confirm_dns_only":true})");
    const Plan renew = company("renew", renew_doc);
    // resumed_original_task_id must echo the document's original_task_id, 7. A null there, or a
    // resumed task when the document asked for none, is unverified.
    const auto renewed = [](const std::string& extra) {
        return R"({"data":{"id":")" + A + R"(","state":"renewed","dns_only":true,"renewal_id":")" + U +
               R"(","expires_at":"2026-12-13T00:00:00Z","resumed_original_task_id":7)" + extra +
               R"(},"operation":)" + operation("workspace.dns-agreements.renew") + "}";
    };
    EXPECT_TRUE(renew.project(parse(renewed(""))).ok());
    expect_unverified(renew.project(parse(renewed(R"(,"resumed_original_task_id":null)"))), "task not resumed");
    const Plan renew_without_task = company("renew", with(renew_doc, "original_task_id", ""));
    expect_unverified(renew_without_task.project(parse(renewed(""))), "a task not asked for");

    // A hub renewal must report its state as "approved". The company state "renewed" is refused.
    const Plan hub_renew = hub_plan("renew", hub_doc());
    const auto hub_answer = [](const std::string& state) {
        return R"({"data":{"id":")" + A + R"(","kind":"hub","account_id":77,"zone_id":9,"dns_only":true,"state":")" +
               state + R"(","expires_at":"2026-12-13T00:00:00Z","renewal_id":")" + U + R"("},"operation":)" +
               operation("workspace.dns-hub-agreements.renew") + "}";
    };
    EXPECT_TRUE(hub_renew.project(parse(hub_answer("approved"))).ok());
    expect_unverified(hub_renew.project(parse(hub_answer("renewed"))), "hub renewal reported as renewed");

    const Plan repair =
        company("repair-receipt", parse(R"({"version":")" + D + R"(","confirm_no_supplier_request":true})"));
    const auto repaired = [](const std::string& id, const std::string& extra) {
        // Leaves the top-level object open, so each case adds top-level members before the closing
        // brace.
        return R"({"data":{"id":")" + id + R"(","operation_receipt_verified":true,"supplier_requests":0})" + extra;
    };
    EXPECT_TRUE(repair.project(parse(repaired(A, "") + "}")).ok());
    // The repair answer's id is compared case-sensitively with plan.uuid A, so the upper-case copy
    // of the same UUID fails.
    std::string upper = A;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    expect_unverified(repair.project(parse(repaired(upper, "") + "}")), "the id in another case");
    expect_unverified(repair.project(parse(repaired(A, R"(,"operation":null)") + "}")), "an operation");
}

}  // namespace
