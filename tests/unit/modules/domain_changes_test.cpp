/*
 * Tests domain_changes end to end: command words go through inventory::parse and
 * domain_changes::prepare, and server records go through Plan::project. Prepare cases check the
 * built path, operation id, resource, account and optional recovery document. Every prepare
 * refusal must carry one fixed message with code 2. Project cases check which state and
 * verification combinations pass, and refusals must carry a second fixed message with code 6. The
 * helpers build every JSON input by overriding members of one fixed baseline, so each case differs
 * from a known-good input in only the members it names.
 */
#include "modules/domain_changes/domain_changes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/inventory.hpp"
#include "core/io.hpp"
#include "core/json.hpp"

namespace {

using Words = std::vector<std::string>;

// U is the change id used both in the path and as the --confirm-mutation value. Cases also use its
// uppercase form and a copy one character short.
const std::string U = "3d6f1a2b-4c5d-4e6f-8a9b-0c1d2e3f4a5b";
// V fills every version and zone-version member. "ABC" is the contrasting value used to provoke
// refusals.
const std::string V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";
// Every prepare refusal must produce exactly this text with error code 2, whichever check failed.
const std::string kInvalid =
    "Use the exact original UUID, --confirm-mutation UUID, --input FILE and --yes. Preserve the original "
    "zone/version; no new request key, dry-run, wait or If-Match is supported. --administrator retains your real "
    "operator context.";
// Every refusal from project must produce exactly this text with error code 6.
const std::string kUnconfirmed =
    "The original registrar response was not verified. Preserve its original UUID and first operation; no private "
    "provider, billing or authority evidence was displayed.";

// A parse failure is recorded as a test failure that shows the text. An empty json::Value is then
// returned so the test keeps running instead of crashing.
json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

// Fields initialize in declaration order, so parsed is ready before run reads it from plan's
// initializer. Swapping the two fields would make run read an unconstructed parsed.
struct Prepared {
    inventory::Parsed parsed;
    Result<modules::PlanPtr> plan;

    Prepared(const Words& args, const std::string& stdin_text, const std::string& account)
        : parsed(inventory::parse(args)), plan(run(stdin_text, account)) {}

    // stdin_text is what a "--input -" flag reads through the StringReader. The portal URL is a
    // fixed value every case shares.
    Result<modules::PlanPtr> run(const std::string& stdin_text, const std::string& account) {
        EXPECT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
        io::StringReader reader(stdin_text);
        modules::PrepareInput in{parsed.path, parsed.leaf, parsed.arguments, account, "https://portal.example",
                                 reader};
        return domain_changes::prepare(in);
    }

    // Null means one of three things: prepare failed, prepare did not claim the command, or the
    // plan is not a domain_changes::Plan.
    const domain_changes::Plan* get() const {
        if (!plan.ok() || !plan.value()) return nullptr;
        return dynamic_cast<const domain_changes::Plan*>(plan.value().get());
    }
};

// The recovery document; each member of `more` (",\"key\":value" texts) adds
// a member or replaces the one of the same name.
std::string document(const std::string& verb_key, const std::string& more = "") {
    // Baseline: confirm_mutation_id is U, the given verb key is true, confirm_zone_id is 9, and
    // both version members are V.
    json::Value doc = parse(R"({"confirm_mutation_id":")" + U + R"(",")" + verb_key +
                            R"(":true,"confirm_zone_id":9,"version":")" + V + R"(","confirm_zone_version":")" + V +
                            "\"}");
    // more starts with a comma, so substr(1) drops it; for example `,"anything":"else"` becomes
    // `{"anything":"else"}`. Parsing an empty more would fail, which is why it gets an empty
    // object instead.
    const json::Value added = more.empty() ? json::Value::object() : parse("{" + more.substr(1) + "}");
    for (const auto& [key, value] : added.as_object()) doc.set(key, value);
    return json::write_compact(doc);
}

// --administrator moves the same id to the /admin/domains/changes path and an admin.* operation,
// while the resource stays dns/zones. The last case shows an uppercase id kept exactly as typed.
TEST(DomainChangesPrepare, PathsAndOperations) {
    struct Case {
        Words args;
        std::string stdin_text;
        std::string path, operation, resource;
    };
    const Case cases[] = {
        {{"domains", "changes", "get", U}, "", "/domains/changes/" + U, "domains.changes.get", "domains"},
        {{"dns", "nameserver-changes", "get", U}, "", "/dns/nameserver-changes/" + U,
         "dns.nameserver-changes.get", "dns/zones"},
        {{"dns", "nameserver-changes", "get", U, "--administrator"}, "", "/admin/domains/changes/" + U,
         "admin.domains.changes.get", "dns/zones"},
        {{"domains", "changes", "continue", U, "--confirm-mutation", U, "--input", "-", "--yes"},
         document("confirm_continue_original"), "/domains/changes/" + U + "/actions/continue",
         "domains.changes.continue", "domains"},
        {{"domains", "changes", "reconcile", U, "--confirm-mutation", U, "--input", "-", "--yes"},
         document("confirm_no_supplier_mutation", R"(,"anything":"else")"),
         "/domains/changes/" + U + "/actions/reconcile", "domains.changes.reconcile", "domains"},
        {{"domains", "changes", "get", "3D6F1A2B-4C5D-4E6F-8A9B-0C1D2E3F4A5B"}, "",
         "/domains/changes/3D6F1A2B-4C5D-4E6F-8A9B-0C1D2E3F4A5B", "domains.changes.get", "domains"},
    };
    // Account text "42" must come out as the number 42. A document is expected only where a case
    // supplies stdin, which the get cases never do.
    for (const Case& c : cases) {
        Prepared p(c.args, c.stdin_text, "42");
        const domain_changes::Plan* plan = p.get();
        ASSERT_NE(plan, nullptr) << c.path << (p.plan.ok() ? "" : ": " + p.plan.error().message());
        EXPECT_EQ(plan->path, c.path);
        EXPECT_EQ(plan->operation_id, c.operation);
        EXPECT_EQ(plan->resource, c.resource);
        EXPECT_EQ(plan->account_id, 42);
        EXPECT_EQ(plan->document.has_value(), !c.stdin_text.empty());
    }
}

// Commands outside this module still succeed, but with a null plan, leaving them for another
// module.
TEST(DomainChangesPrepare, OtherCommandsAreNotClaimed) {
    for (const Words& args : {Words{"domains", "list"}, Words{"dns", "records", "list", "example.com"}}) {
        Prepared p(args, "", "42");
        ASSERT_TRUE(p.plan.ok());
        EXPECT_EQ(p.plan.value(), nullptr);
    }
}

// Refusals cover accounts with a leading zero or sign, or equal to zero; missing, extra or short
// ids; unsupported flags; continue without --yes, --confirm-mutation or --input; an uppercase
// confirmation that does not equal U exactly; the wrong verb key; string "true"; zone id 0 or the
// real 9.0; version "ABC"; and a null mutation id.
TEST(DomainChangesPrepare, RefusalsAreTheModuleError) {
    const Words cont = {"domains", "changes", "continue", U, "--confirm-mutation", U, "--input", "-", "--yes"};
    struct Case {
        Words args;
        std::string stdin_text = "";
        std::string account = "42";
    };
    const Case cases[] = {
        {{"domains", "changes", "get", U}, "", "042"},
        {{"domains", "changes", "get", U}, "", "+42"},
        {{"domains", "changes", "get", U}, "", "0"},
        {{"domains", "changes", "get"}},
        {{"domains", "changes", "get", U, U}},
        {{"domains", "changes", "get", U.substr(1)}},
        {{"domains", "changes", "get", U, "--dry-run"}},
        {{"domains", "changes", "get", U, "--all"}},
        {{"domains", "changes", "get", U, "--idempotency-key", "k"}},
        {{"domains", "changes", "continue", U, "--confirm-mutation", U, "--input", "-"},
         document("confirm_continue_original")},
        {{"domains", "changes", "continue", U, "--confirm-mutation", "3D6F1A2B-4C5D-4E6F-8A9B-0C1D2E3F4A5B",
          "--input", "-", "--yes"},
         document("confirm_continue_original")},
        {{"domains", "changes", "continue", U, "--input", "-", "--yes"}, document("confirm_continue_original")},
        {{"domains", "changes", "continue", U, "--confirm-mutation", U, "--yes"}},
        {cont, document("confirm_abandon_original")},
        {cont, document("confirm_continue_original", R"(,"confirm_continue_original":"true")")},
        {cont, document("confirm_continue_original", R"(,"confirm_zone_id":0)")},
        {cont, document("confirm_continue_original", R"(,"confirm_zone_id":9.0)")},
        {cont, document("confirm_continue_original", R"(,"version":"ABC")")},
        {cont, document("confirm_continue_original", R"(,"confirm_mutation_id":null)")},
    };
    for (const Case& c : cases) {
        Prepared p(c.args, c.stdin_text, c.account);
        ASSERT_FALSE(p.plan.ok()) << c.stdin_text;
        EXPECT_EQ(p.plan.error().message(), kInvalid);
        EXPECT_EQ(p.plan.error().code(), 2);
    }
}

// Baseline record: completed in both states, zone 9, account 42 as both target and context, and
// two effects all attempted and confirmed. registrar_evidence is a member that projection must
// drop. more is spliced in before the closing brace, so it must begin with a comma.
std::string record(const std::string& more = "") {
    return R"({"id":")" + U + R"(","state":"completed","dns_state":"completed","zone_id":9,"target_account_id":42,)"
           R"("context_account_id":42,"effects":2,"attempted_effects":2,"confirmed_effects":2,"action":"contacts",)"
           R"("administrator":false,"resource":"domains","operation_id":"0B7E6A1C-3F2D-4C5B-9A8E-1D2C3B4A5F6E",)"
           R"("version":")" + V + R"(","zone_version":")" + V + R"(","approved_version":")" + V +
           R"(","canonical_name":"example.com","local_records_only":false,"completion_verified":true,)"
           R"("abandonment_verified":false,"parent_receipt_verified":true,"dns_completion_verified":true,)"
           R"("requires_reconciliation":false,"registrar_evidence":"not shown")" + more + "}";
}

// A record with the given members replaced (JSON texts).
std::string answer(const std::string& more = "") { return R"({"data":)" + record(more) + "}"; }

// Projection keeps exactly 23 members, drops registrar_evidence, and passes operation_id through
// without changing its case.
TEST(DomainChangesAnswers, TheTwentyThreeVerifiedFields) {
    Prepared p({"domains", "changes", "get", U}, "", "42");
    ASSERT_NE(p.get(), nullptr);
    auto r = p.get()->project(parse(answer()));
    ASSERT_TRUE(r.ok()) << r.error().message();
    const json::Value& data = (*r)["data"];
    EXPECT_EQ(data.size(), 23u);
    EXPECT_EQ(data.find("registrar_evidence"), nullptr);
    EXPECT_EQ(data["operation_id"].as_string(), "0B7E6A1C-3F2D-4C5B-9A8E-1D2C3B4A5F6E");

    // The top-level reconciliation shape: state requires_reconciliation, completion and parent
    // receipt unverified, and the flag set.
    const std::string reconciling =
        R"(,"state":"requires_reconciliation","completion_verified":false,"parent_receipt_verified":false,)"
        R"("requires_reconciliation":true)";
    // Accepted combinations: top-level reconciliation with DNS completed, or executing with zero
    // confirmed effects; DNS in reconciliation while the top level executes; and abandonment
    // verified with no effects attempted or confirmed.
    const std::string accepted[] = {
        reconciling,
        reconciling + R"(,"dns_state":"executing","dns_completion_verified":false,"confirmed_effects":0)",
        R"(,"state":"executing","dns_state":"requires_reconciliation","completion_verified":false,)"
        R"("parent_receipt_verified":false,"requires_reconciliation":true,"dns_completion_verified":false)",
        R"(,"state":"abandoned","dns_state":"abandoned","completion_verified":false,"abandonment_verified":true,)"
        R"("dns_completion_verified":false,"attempted_effects":0,"confirmed_effects":0)",
    };
    for (const std::string& more : accepted) EXPECT_TRUE(p.get()->project(parse(answer(more))).ok()) << more;

    // Each refused case breaks one agreement with the baseline: DNS state against its flag,
    // confirmed or attempted counts against effects 2, or a count of 10001 even when all three
    // counts match. Others break exact state spelling, a positive integer zone, accounts 42, a
    // non-admin plan, resource and action, an id equal to U, the operation id or version format, a
    // dotted name, a boolean member, or verification flags against the completed state.
    const std::string refused[] = {
        R"(,"dns_state":"confirmed","dns_completion_verified":false)",
        R"(,"confirmed_effects":1)",
        reconciling + R"(,"confirmed_effects":1)",
        R"(,"attempted_effects":1)",
        R"(,"effects":10001,"attempted_effects":10001,"confirmed_effects":10001)",
        R"(,"state":"Completed")",
        R"(,"zone_id":0)",
        R"(,"zone_id":9.0)",
        R"(,"target_account_id":77)",
        R"(,"context_account_id":43)",
        R"(,"administrator":true)",
        R"(,"resource":"dns/zones")",
        R"(,"action":"transfer")",
        R"(,"id":"3D6F1A2B-4C5D-4E6F-8A9B-0C1D2E3F4A5B")",
        R"(,"operation_id":"0b7e6a1c")",
        R"(,"zone_version":"ABC")",
        R"(,"canonical_name":"example")",
        R"(,"local_records_only":null)",
        R"(,"completion_verified":false)",
        R"(,"abandonment_verified":true)",
        R"(,"parent_receipt_verified":false)",
        R"(,"dns_completion_verified":false)",
        R"(,"requires_reconciliation":true)",
    };
    for (const std::string& more : refused) {
        auto bad = p.get()->project(parse(answer(more)));
        ASSERT_FALSE(bad.ok()) << more;
        EXPECT_EQ(bad.error().message(), kUnconfirmed);
        EXPECT_EQ(bad.error().code(), 6);
    }
    // Answers of the wrong shape are refused: an array, an object without data, and data given as
    // an array.
    for (const char* shape : {"[]", "{}", R"({"data":[]})"}) EXPECT_FALSE(p.get()->project(parse(shape)).ok());
}

// An admin plan accepts target account 77, not 42, only together with resource dns/zones, action
// nameservers and administrator true. With the baseline action contacts it is refused. A continue
// plan refuses zone 10 because its document confirmed zone 9.
TEST(DomainChangesAnswers, AdministrationAndActions) {
    Prepared admin({"dns", "nameserver-changes", "get", U, "--administrator"}, "", "42");
    ASSERT_NE(admin.get(), nullptr);
    const std::string nameservers = R"(,"resource":"dns/zones","action":"nameservers","administrator":true)";
    EXPECT_TRUE(admin.get()->project(parse(answer(nameservers + R"(,"target_account_id":77)"))).ok());
    EXPECT_FALSE(admin.get()->project(parse(answer(R"(,"resource":"dns/zones","administrator":true)"))).ok());

    Prepared cont({"domains", "changes", "continue", U, "--confirm-mutation", U, "--input", "-", "--yes"},
                  document("confirm_continue_original"), "42");
    ASSERT_NE(cont.get(), nullptr);
    EXPECT_TRUE(cont.get()->project(parse(answer())).ok());
    EXPECT_FALSE(cont.get()->project(parse(answer(R"(,"zone_id":10)"))).ok());
}

// state accepts exactly these seven names and returns each unchanged. Any other name gives code 6,
// and a null pointer is refused.
TEST(DomainChangesValues, States) {
    for (const char* s : {"planned", "prepared", "executing", "confirmed", "completed", "abandoned",
                          "requires_reconciliation"}) {
        json::Value v(s);
        auto r = domain_changes::state(&v);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, s);
    }
    json::Value other("done");
    EXPECT_EQ(domain_changes::state(&other).error().code(), 6);
    EXPECT_FALSE(domain_changes::state(nullptr).ok());
}

}  // namespace
