/*
 * Drives the admin holder-contacts module through its two stages. First, prepare turns a parsed
 * admin holder-contacts command line, plus any stdin document, into a Plan that carries method,
 * path, headers, body and flags. Then Plan::project checks the JSON the portal answered with and
 * reduces it. Prepared runs inventory::parse and prepare together, and project chains prepare into
 * Plan::project, so each answer test starts from a real command line. Refusals at either stage are
 * compared with the single kInvalid message; paths that belong elsewhere must come back ok with no
 * plan.
 */
#include "modules/admin_holder_contacts/admin_holder_contacts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/inventory.hpp"
#include "core/io.hpp"
#include "core/json.hpp"

namespace {

using admin_holder_contacts::Plan;
using Words = std::vector<std::string>;

// Every refusal in this file is compared against this one text; no test looks for a more specific
// message.
const std::string kInvalid =
    "Review the exact contact/company or original UUID, provide protected JSON and current ETags, and confirm the "
    "action. Recovery never creates a new write key or repeats a supplier mutation.";
// Version value: passed bare on --version and in recovery documents, and expected back wrapped in
// double quotes in the If-Match header.
const std::string V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";
// Mutation id for the mutation, reconcile and abandon commands; recovery_document copies it into
// confirm_intent_id.
const std::string M = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Operation id used in write receipts, and also as a --confirm-mutation value that differs from M,
// which abandon must refuse.
const std::string OP = "0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e";

// A text that fails to parse is recorded as a test failure, yet an empty Value is still returned
// so the calling test keeps running.
json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

// Expected strings compared with this output list object keys in alphabetical order.
std::string compact(const json::Value& v) { return json::write_compact(v); }

Words holders(Words rest) {
    Words out = {"admin", "holder-contacts"};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// A command line as prepare sees it; stdin holds the --input - document.
struct Prepared {
    // Declaration order matters: parsed and reader are built before plan, because plan is
    // initialised by run, which reads both.
    inventory::Parsed parsed;
    io::StringReader reader;
    Result<modules::PlanPtr> plan;
    Prepared(const Words& args, std::string stdin_text = "", std::string path = "")
        : parsed(inventory::parse(args)), reader(std::move(stdin_text)), plan(run(path)) {}
    // Yields null both for a refusal and for an ok result holding no plan; the cast treats what
    // this module returns as its own Plan type.
    Plan* get() { return plan.ok() ? static_cast<Plan*>(plan.value().get()) : nullptr; }

private:
    // A non-empty path replaces the parsed one while the parsed leaf and arguments are kept, so a
    // test can offer prepare any path string. The account is fixed at "42", the account_id the
    // preview answers below carry.
    Result<modules::PlanPtr> run(const std::string& path) {
        // A command line the parser does not classify as Run is reported as a failure, though
        // prepare is still called.
        EXPECT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
        modules::PrepareInput in{path.empty() ? parsed.path : path, parsed.leaf, parsed.arguments, "42",
                                 "https://portal.example", reader};
        return admin_holder_contacts::prepare(in);
    }
};

// A create document with every required field, then the changes.
std::string contact_document(const std::string& extra = "", bool create = true) {
    // The raw string stops before the closing brace so create fields and extra members can be
    // appended; the brace is added on return.
    std::string doc = R"({"initials":"J","firstname":"Jan","lastname":"Jansen","gender":"m","street":"Dorpsstraat",
        "number":"1","zipcode":"1234 AB","city":"Utrecht","country":"NL","email":"jan@example.nl",
        "tel1":"+31.301234567","tel3":"+31.301234568")";
    // Only create documents name the target account, twice; an update document carrying
    // target_account_id is refused, as ContactDocuments checks at its end.
    if (create) doc += R"(,"target_account_id":12,"confirm_target_account_id":12)";
    if (!extra.empty()) doc += "," + extra;
    return doc + "}";
}

// The version is a parameter so a test can offer one in the wrong form; confirm_intent_id is
// always M.
std::string recovery_document(const std::string& version = V) {
    return R"({"version":")" + version + R"(","confirm_intent_id":")" + M +
           R"(","confirm_no_supplier_mutation":true,"confirm_holder_id":null,"verified_provider_handle":"H1"})";
}

// --confirm-company 12 matches the target_account_id 12 in contact_document.
Words create_args() { return holders({"create", "--input", "-", "--confirm-company", "12", "--yes"}); }

// --- prepare ----------------------------------------------------------------

TEST(HolderContactsPrepare, ClaimsOnlyItsOwnPaths) {
    // A command outside the group and the bare group path both come back ok with no plan, leaving
    // them to other modules; an unknown word under the group is refused instead.
    Prepared other(Words{"domains", "list"});
    ASSERT_TRUE(other.plan.ok());
    EXPECT_EQ(other.plan.value(), nullptr);
    Prepared bare(holders({"list"}), "", "admin holder-contacts");
    ASSERT_TRUE(bare.plan.ok());
    EXPECT_EQ(bare.plan.value(), nullptr);
    Prepared unknown(holders({"list"}), "", "admin holder-contacts bogus");
    ASSERT_FALSE(unknown.plan.ok());
    EXPECT_EQ(unknown.plan.error().message(), kInvalid);
}

TEST(HolderContactsPrepare, RefusesBadCommandLinesBeforeReadingInput) {
    // Stdin holds a valid contact document in every case, so each refusal comes from the command
    // line alone. Covered: ids with a leading zero, a plus sign, zero, a second operand or one
    // past the signed 64-bit maximum; list flags on get; an upper-case mutation id; an input path
    // that does not exist; --dry-run on reconcile; a missing --yes; an idempotency key; a
    // confirmation differing from the target; a quoted version; limits 0 and 101; cursor "00"; a
    // search holding an escape sequence; an empty --input.
    const std::vector<Words> cases = {
        holders({"get", "007"}),
        holders({"get", "+7"}),
        holders({"get", "0"}),
        holders({"get", "7", "8"}),
        holders({"get", "9223372036854775808"}),
        holders({"get", "7", "--all"}),
        holders({"get", "7", "--wait"}),
        holders({"mutation", "0F8FAD5B-D9CB-469F-A165-70867728950E"}),
        holders({"create", "--input", "/nonexistent/c.json", "--confirm-company", "12"}),
        holders({"reconcile", M, "--input", "-", "--confirm-mutation", M, "--yes", "--dry-run"}),
        holders({"reconcile", M, "--input", "-", "--confirm-mutation", M}),
        holders({"abandon", M, "--input", "-", "--confirm-mutation", M, "--yes", "--idempotency-key",
                 "abcdefghijklmnopq"}),
        holders({"abandon", M, "--input", "-", "--confirm-mutation", OP, "--yes"}),
        holders({"update", "5", "--input", "-", "--version", "\"" + V + "\"", "--yes"}),
        holders({"delete", "5", "--version", V, "--confirm-holder", "6", "--yes"}),
        holders({"list", "--limit", "0"}),
        holders({"list", "--limit", "101"}),
        holders({"list", "--cursor", "00"}),
        holders({"list", "--search", "a\x1b[31m"}),
        holders({"create", "--input", "", "--yes"}),
    };
    for (const Words& args : cases) {
        Prepared p(args, contact_document(""));
        // The verb and the last argument are enough to tell the cases apart in a failure message.
        ASSERT_FALSE(p.plan.ok()) << args[2] << " " << args.back();
        EXPECT_EQ(p.plan.error().message(), kInvalid);
        EXPECT_EQ(p.plan.error().code(), 2);
    }
}

TEST(HolderContactsPrepare, ContactDocuments) {
    struct Case {
        std::string document;
        bool accepted;
    };
    const std::string street255(255 - 2, 'x');
    // Utrecht is seven characters, so find plus length 7 swaps exactly the city value, and
    // "confirm_target_account_id":12 is 30 characters, so that replace swaps the whole member.
    // Accepted: the plain document, a numeric tel2 with a null vat, a 255-character city. Refused:
    // an unknown member, missing required fields, tel3 swapped for fax3, a whitespace-only city, a
    // 256-character city, a city holding U+0085, the confirmation as a string, and a top-level
    // array.
    const std::vector<Case> cases = {
        {contact_document(), true},
        {contact_document(R"("tel2":5,"vat":null)"), true},
        {contact_document(R"("unknown":1)"), false},
        {R"({"initials":"J"})", false},
        {contact_document().replace(contact_document().find(R"("tel3")"), 6, R"("fax3")"), false},
        {contact_document().replace(contact_document().find("Utrecht"), 7, "  "), false},
        {contact_document().replace(contact_document().find("Utrecht"), 7, std::string(255, 'u')), true},
        {contact_document().replace(contact_document().find("Utrecht"), 7, std::string(256, 'u')), false},
        {contact_document().replace(contact_document().find("Utrecht"), 7, "Ut\\u0085recht"), false},
        {contact_document().replace(contact_document().find(R"("confirm_target_account_id":12)"), 30,
                                    R"("confirm_target_account_id":"12")"),
         false},
        {R"([1])", false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Prepared p(create_args(), cases[i].document);
        EXPECT_EQ(p.plan.ok(), cases[i].accepted) << i << (p.plan.ok() ? "" : " " + p.plan.error().message());
    }
    // The same contact fields with target_account_id added must be refused when sent as an update.
    Prepared update(holders({"update", "5", "--input", "-", "--version", V, "--yes"}),
                    contact_document(R"("target_account_id":12)", false));
    EXPECT_FALSE(update.plan.ok());
}

TEST(HolderContactsPrepare, PlansOfEachCommand) {
    // Without --limit or --cursor the list path carries limit=100 and cursor=0, in the order
    // limit, cursor, search; the space in the search becomes '+'.
    Prepared list(holders({"list", "--search", "a b"}));
    ASSERT_NE(list.get(), nullptr);
    EXPECT_EQ(list.get()->method, "GET");
    EXPECT_EQ(list.get()->path, "/admin/holders?limit=100&cursor=0&search=a+b");
    // An absent search is still sent, empty, and the requested cursor is also kept on the plan as
    // a number.
    Prepared domains(holders({"domains", "7", "--limit", "5", "--cursor", "30"}));
    ASSERT_NE(domains.get(), nullptr);
    EXPECT_EQ(domains.get()->path, "/admin/holders/7/domains?limit=5&cursor=30&search=");
    EXPECT_EQ(domains.get()->cursor, 30);

    // The bare version from --version becomes a quoted If-Match value on the PUT.
    Prepared update(holders({"update", "5", "--input", "-", "--version", V, "--yes"}), contact_document("", false));
    ASSERT_NE(update.get(), nullptr);
    EXPECT_EQ(update.get()->method, "PUT");
    EXPECT_EQ(update.get()->headers.at("If-Match"), "\"" + V + "\"");

    // Delete carries the holder confirmation in its body, and --dry-run marks the plan as a
    // dry-run write, whereas reconcile refuses --dry-run.
    Prepared remove(holders({"delete", "5", "--version", V, "--confirm-holder", "5", "--dry-run"}));
    ASSERT_NE(remove.get(), nullptr);
    EXPECT_EQ(remove.get()->method, "DELETE");
    EXPECT_EQ(compact(*remove.get()->body), R"({"confirm_holder_id":5})");
    EXPECT_TRUE(remove.get()->dry_run_write);

    // The recovery document's version leaves the body and becomes the If-Match header; the plan is
    // flagged as recovery.
    Prepared reconcile(holders({"reconcile", M, "--input", "-", "--confirm-mutation", M, "--yes"}),
                       recovery_document());
    ASSERT_NE(reconcile.get(), nullptr);
    EXPECT_EQ(reconcile.get()->method, "POST");
    EXPECT_EQ(reconcile.get()->path, "/admin/holders/mutations/" + M + "/actions/reconcile");
    EXPECT_EQ((*reconcile.get()->body).find("version"), nullptr);
    EXPECT_EQ(reconcile.get()->headers.at("If-Match"), "\"" + V + "\"");
    EXPECT_TRUE(reconcile.get()->recovery);

    // Replacing the first character with an upper-case letter is enough for abandon to refuse the
    // document.
    std::string upper = V;
    upper[0] = 'F';
    Prepared bad(holders({"abandon", M, "--input", "-", "--confirm-mutation", M, "--yes"}), recovery_document(upper));
    EXPECT_FALSE(bad.plan.ok());
}

// --- answers ------------------------------------------------------------------

Result<json::Value> project(const Words& args, std::string_view answer, const std::string& stdin_text = "") {
    // A refused or empty prepare records a failure and returns the module's invalid error, so the
    // caller's checks still run without a plan.
    Prepared p(args, stdin_text);
    EXPECT_NE(p.get(), nullptr) << (p.plan.ok() ? "" : p.plan.error().message());
    if (p.get() == nullptr) return admin_holder_contacts::invalid();
    return p.get()->project(parse(answer));
}

// Builds an array of objects holding only an id, in the order given; {1, 2} yields
// [{"id":1},{"id":2}].
std::string rows(const std::vector<int>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(ids[i]) + "}";
    return out + "]";
}

// Consecutive ids starting at first: range(318, 100) gives 318 through 417.
std::vector<int> range(int first, int count) {
    std::vector<int> ids;
    for (int i = 0; i < count; ++i) ids.push_back(first + i);
    return ids;
}

TEST(HolderContactsProject, ListPagesFollowKeysetRules) {
    const Words list = holders({"list"});
    const Words after10 = holders({"list", "--cursor", "10"});
    struct Case {
        Words args;
        std::string answer;
        bool accepted;
    };
    // A three-row page naming a next cursor is refused; with null it passes. range(318, 100) fills
    // a page of 100, the default limit, whose last id is 417, so "417" passes while "418" and
    // "0417" fail. A missing meta or a meta lacking next_cursor fails, as do a repeated id and
    // falling ids. After --cursor 10 the first row must lie past 10: id 10 fails, 11 passes. A
    // string id with a leading zero fails.
    const std::vector<Case> cases = {
        {list, R"({"data":)" + rows({1, 2, 3}) + R"(,"meta":{"next_cursor":"17"}})", false},
        {list, R"({"data":)" + rows({1, 2, 3}) + R"(,"meta":{"next_cursor":null}})", true},
        {list, R"({"data":)" + rows(range(318, 100)) + R"(,"meta":{"next_cursor":"417"}})", true},
        {list, R"({"data":)" + rows(range(318, 100)) + R"(,"meta":{"next_cursor":"418"}})", false},
        {list, R"({"data":)" + rows(range(318, 100)) + R"(,"meta":{"next_cursor":"0417"}})", false},
        {list, R"({"data":[]})", false},
        {list, R"({"data":[],"meta":{}})", false},
        {list, R"({"data":)" + rows({5, 5}) + R"(,"meta":{"next_cursor":null}})", false},
        {list, R"({"data":)" + rows({7, 6}) + R"(,"meta":{"next_cursor":null}})", false},
        {after10, R"({"data":)" + rows({10}) + R"(,"meta":{"next_cursor":null}})", false},
        {after10, R"({"data":)" + rows({11}) + R"(,"meta":{"next_cursor":null}})", true},
        {list, R"({"data":[{"id":"012"}],"meta":{"next_cursor":null}})", false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto result = project(cases[i].args, cases[i].answer);
        EXPECT_EQ(result.ok(), cases[i].accepted) << i;
        // A refusal at projection uses the same message as one at prepare.
        if (!result.ok()) {
            EXPECT_EQ(result.error().message(), kInvalid);
        }
    }
}

TEST(HolderContactsProject, ContactsAreReducedAndCleaned) {
    // Members outside the kept set, such as companyname and secret, are dropped, the zero-width
    // space inside street is removed, and the etag loses its surrounding quotes in the output
    // meta.
    auto got = project(holders({"get", "12"}),
                       R"({"data":{"id":"12","companyname":"lower","street":"Dorp\u200bstraat","tel2":null,
                           "handle":"H1","secret":"x"},"meta":{"etag":"\")" + V + R"(\""}})");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(compact(got.value()),
              R"({"data":{"handle":"H1","id":"12","street":"Dorpstraat","tel2":null},"meta":{"etag":")" + V + R"("}})");
    // Unlike the zero-width space, an escape character inside a value refuses the whole answer.
    EXPECT_FALSE(project(holders({"get", "12"}), R"({"data":{"id":"12","street":"Dorp\u001bstraat"}})").ok());
    EXPECT_TRUE(project(holders({"get", "12"}), R"({"data":{"id":12,"companyName":"Acme"},"meta":{"etag":"abc"}})").ok());
    // Refused: an id other than the one asked for, a null or missing data object, a number in
    // tel2, and a 1025-character street.
    EXPECT_FALSE(project(holders({"get", "7"}), R"({"data":{"id":8}})").ok());
    EXPECT_FALSE(project(holders({"get", "7"}), R"({"data":null})").ok());
    EXPECT_FALSE(project(holders({"get", "7"}), R"({"meta":{}})").ok());
    EXPECT_FALSE(project(holders({"get", "7"}), R"({"data":{"id":7,"tel2":5}})").ok());
    EXPECT_FALSE(project(holders({"get", "7"}), R"({"data":{"id":7,"street":")" + std::string(1025, 's') + "\"}}").ok());
    // A 40-character etag does not refuse the answer; the output simply has no meta at all.
    auto no_etag = project(holders({"get", "7"}), R"({"data":{"id":7},"meta":{"etag":")" + std::string(40, 'a') + "\"}}");
    ASSERT_TRUE(no_etag.ok());
    EXPECT_EQ(no_etag.value().find("meta"), nullptr);
}

TEST(HolderContactsProject, DomainRows) {
    // Each row keeps id, domainname and roles; the numeric id 3 comes back as the string "3".
    const Words domains = holders({"domains", "7"});
    auto row = [](const std::string& roles, const std::string& name = "example.nl") {
        return R"({"data":[{"id":3,"domainname":")" + name + R"(","roles":)" + roles + R"(}],"meta":{"next_cursor":null}})";
    };
    auto good = project(domains, row(R"(["owner","tech"])"));
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(compact(good.value()),
              R"({"data":[{"domainname":"example.nl","id":"3","roles":["owner","tech"]}],"meta":{"next_cursor":null}})");
    // Repeated roles, an empty list and "billing" are refused, while owner and tech pass.
    for (const char* roles : {R"(["owner","owner"])", "[]", R"(["billing"])"})
        EXPECT_FALSE(project(domains, row(roles)).ok()) << roles;
    EXPECT_FALSE(project(domains, row(R"(["owner"])", std::string(256, 'd'))).ok());
}

TEST(HolderContactsProject, MutationRecords) {
    const Words mutation = holders({"mutation", M});
    // Builds a mutation record for M from a state, the four progress flags and extra members that
    // default to a null holder_id and operation_id.
    auto record = [](const std::string& state, bool attempted, bool acknowledged, bool verified, bool reconcile,
                     const std::string& extra = R"("holder_id":null,"operation_id":null)") {
        auto b = [](bool v) { return v ? "true" : "false"; };
        return R"({"data":{"id":")" + M + R"(","account_id":42,"action":"update","state":")" + state +
               R"(","version":")" + V + R"(","provider_attempted":)" + b(attempted) +
               R"(,"provider_acknowledged":)" + b(acknowledged) + R"(,"completion_verified":)" + b(verified) +
               R"(,"requires_reconciliation":)" + b(reconcile) + "," + extra + "}}";
    };
    // All eleven members survive: id, account_id, action, state, version, the four flags,
    // holder_id and operation_id.
    auto ok = project(mutation, record("requires_reconciliation", true, false, false, true));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.value()["data"].size(), 11u);
    EXPECT_TRUE(project(mutation, record("completed", true, true, true, false)).ok());
    // Flags must agree with the state and each other: completed needs completion_verified,
    // acknowledged needs provider_attempted, and completed cannot still require reconciliation.
    EXPECT_FALSE(project(mutation, record("completed", true, true, false, false)).ok());
    EXPECT_FALSE(project(mutation, record("acknowledged", false, true, false, true)).ok());
    EXPECT_FALSE(project(mutation, record("completed", true, true, true, true)).ok());
    // holder_id must be present even when null, and a prepared mutation may not carry an operation
    // id.
    EXPECT_FALSE(project(mutation, record("prepared", false, false, false, true, R"("operation_id":null)")).ok());
    EXPECT_FALSE(project(mutation, record("prepared", false, false, false, true,
                                         R"("holder_id":null,"operation_id":")" + OP + "\"")).ok());
}

TEST(HolderContactsProject, WriteReceiptsAndPreviews) {
    const Words update = holders({"update", "5", "--input", "-", "--version", V, "--yes"});
    const std::string document = contact_document("", false);
    auto receipt = [](const std::string& operation) {
        return R"({"data":{"id":5},"operation":)" + operation + "}";
    };
    // The operation gains request_status copied from status. Only succeeded passes, and a
    // request_status sent by the portal, even null, is refused.
    auto ok = project(update, receipt(R"({"id":")" + OP + R"(","status":"succeeded"})"), document);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(compact(ok.value()["operation"]),
              R"({"id":")" + OP + R"(","request_status":"succeeded","status":"succeeded"})");
    EXPECT_FALSE(project(update, receipt(R"({"id":")" + OP + R"(","status":"queued"})"), document).ok());
    EXPECT_FALSE(
        project(update, receipt(R"({"id":")" + OP + R"(","status":"succeeded","request_status":null})"), document).ok());
    // A receipt without any operation is refused.
    EXPECT_FALSE(project(update, R"({"data":{"id":5}})", document).ok());

    const Words remove = holders({"delete", "5", "--version", V, "--confirm-holder", "5", "--yes"});
    const std::string op = R"(,"operation":{"id":")" + OP + R"(","status":"succeeded"}})";
    // A delete receipt keeps id and deleted; deleted must be the boolean true, not a string.
    auto gone = project(remove, R"({"data":{"id":"5","deleted":true})" + op);
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(compact(gone.value()["data"]), R"({"deleted":true,"id":"5"})");
    EXPECT_FALSE(project(remove, R"({"data":{"id":"5","deleted":"true"})" + op).ok());

    // For a dry run the module adds holder_id and supplier_mutations false to the preview, and
    // refuses a preview named for another action.
    const Words preview = holders({"update", "5", "--input", "-", "--version", V, "--dry-run"});
    auto shown = project(preview, R"({"data":{"dry_run":true,"action":"admin.holders.update","account_id":42}})", document);
    ASSERT_TRUE(shown.ok());
    EXPECT_EQ(compact(shown.value()),
              R"({"data":{"account_id":42,"action":"admin.holders.update","dry_run":true,"holder_id":5,"supplier_mutations":false}})");
    EXPECT_FALSE(
        project(preview, R"({"data":{"dry_run":true,"action":"admin.holders.create","account_id":42}})", document).ok());
}

}  // namespace
