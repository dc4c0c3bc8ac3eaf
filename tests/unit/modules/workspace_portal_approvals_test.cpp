/*
 * Tests the portal approval module in two stages: turning get and reapprove commands, in the
 * customer form ("workspace …") and the admin form ("admin workspace …"), into plans, and
 * projecting approval records and reapproval receipts. Preparation refusals carry code 2 with
 * kUsage or kWorkspace. Projection refusals carry code 6 with kUnverified, or code 4 with
 * kNotConfirmed when the operation is missing or names another action. Each test prepares its own
 * plans from the constants below.
 */
#include "modules/workspace_portal_approvals/workspace_portal_approvals.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/inventory.hpp"
#include "core/io.hpp"
#include "core/json.hpp"

namespace {

using workspace_portal_approvals::Plan;
using Words = std::vector<std::string>;

const std::string kUsage =
    "Read the original browser approval, select the same company context and person, and confirm the current "
    "Workspace version, original intent and actual target company.";
const std::string kWorkspace =
    "Read the exact Workspace and current version; confirm its ID and actual target company separately from the "
    "administration grant context.";
const std::string kUnverified =
    "The original maintenance receipt was not confirmed. Preserve the same intent and inspect its original tasks "
    "before another action.";
const std::string kNotConfirmed =
    "The original administration result was not confirmed. Preserve its operation and request intent; do not "
    "replace an uncertain change.";
// The 64-character lower-case version sent in If-Match. The ApprovalRecord test shows that a
// record must carry it exactly.
const std::string V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";
// Mixed-case intent. Plans keep it as typed, and a record with the all-lower-case form of it is
// refused, so it is compared exactly.
const std::string I = "0F8FAD5B-D9CB-469F-A165-70867728950e";
const std::string OP = "0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e";

json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

struct Prepared {
    inventory::Parsed parsed;
    Result<std::optional<Plan>> plan;

    // parsed is declared before plan, so it is ready when run reads it during construction.
    Prepared(const Words& args, const std::string& account) : parsed(inventory::parse(args)), plan(run(account)) {}

private:
    Result<std::optional<Plan>> run(const std::string& account) {
        EXPECT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
        // Neither get nor reapprove reads an input document, so the reader stays empty.
        io::StringReader reader("");
        modules::PrepareInput in{parsed.path, parsed.leaf, parsed.arguments, account, "https://portal.example",
                                 reader};
        return workspace_portal_approvals::prepare_plan(in);
    }
};

// Appends a complete reapprove of Workspace 12 to the given form words. With kAdmin the version
// value lands at index 7: admin, workspace, portal-approvals, reapprove, 12, intent, --version,
// version.
Words reapprove(const Words& form, const std::string& target, Words more = {}) {
    Words args = form;
    for (const std::string& w : {std::string("portal-approvals"), std::string("reapprove"), std::string("12"), I,
                                 std::string("--version"), V, std::string("--confirm-workspace"),
                                 std::string("12"), std::string("--target-account"), target})
        args.push_back(w);
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

const Words kAdmin = {"admin", "workspace"};
const Words kCustomer = {"workspace"};

// A customer reapprove naming target 8 while the account is 42 gets kUsage, as do --all, --wait,
// --dry-run or an idempotency key on get, a braced intent, and extra positionals. Workspace 0, an
// empty or "+42" account, or a missing --confirm-workspace, --target-account or --version get
// kWorkspace. A confirmation that does not match (13) gets kUsage.
TEST(PortalApprovalsPrepare, Refusals) {
    struct Case {
        Words args;
        std::string message;
        std::string account = "42";
    };
    const Case cases[] = {
        {reapprove(kCustomer, "8"), kUsage},
        {reapprove(kAdmin, "8", {"--all"}), kUsage},
        {reapprove(kAdmin, "8", {"--wait"}), kUsage},
        {{"workspace", "portal-approvals", "get", "12", I, "--dry-run"}, kUsage},
        {{"workspace", "portal-approvals", "get", "12", I, "--idempotency-key", "k"}, kUsage},
        {{"workspace", "portal-approvals", "get", "12", "{" + I.substr(1)}, kUsage},
        {{"workspace", "portal-approvals", "get", "12", I, "12", I}, kUsage},
        {{"workspace", "portal-approvals", "get", "0", I}, kWorkspace},
        {{"workspace", "portal-approvals", "get", "12", I}, kWorkspace, ""},
        {{"workspace", "portal-approvals", "get", "12", I}, kWorkspace, "+42"},
        {{"admin", "workspace", "portal-approvals", "reapprove", "12", I, "--version", V, "--target-account", "8"},
         kWorkspace},
        {{"admin", "workspace", "portal-approvals", "reapprove", "12", I, "--version", V, "--confirm-workspace", "13",
          "--target-account", "8"},
         kUsage},
        {{"admin", "workspace", "portal-approvals", "reapprove", "12", I, "--version", V, "--confirm-workspace", "12"},
         kWorkspace},
        {{"admin", "workspace", "portal-approvals", "reapprove", "12", I, "--confirm-workspace", "12",
          "--target-account", "8"},
         kWorkspace},
    };
    for (const Case& c : cases) {
        Prepared p(c.args, c.account);
        ASSERT_FALSE(p.plan.ok()) << p.parsed.path;
        EXPECT_EQ(p.plan.error().code(), 2);
        EXPECT_EQ(p.plan.error().message(), c.message) << p.parsed.path;
    }
    // A path that is not a portal approval gives ok() with an empty optional, so the module does
    // not claim it.
    Prepared other({"admin", "workspace", "workspaces", "get", "12"}, "42");
    ASSERT_TRUE(other.plan.ok());
    EXPECT_FALSE(other.plan.value().has_value());
}

TEST(PortalApprovalsPrepare, PlansOfBothForms) {
    struct Case {
        Words args;
        std::string method;
        std::string path;
        std::string operation;
        std::string if_match;
        std::int64_t target;  // 0: none
    };
    const std::string quoted = "\"" + V + "\"";
    // A get is a GET with no If-Match and no target, yet still names the reapprove operation of
    // its form. A reapprove is a POST to .../reapprove with the quoted version in If-Match and the
    // typed target account.
    const Case cases[] = {
        {{"workspace", "portal-approvals", "get", "12", I}, "GET", "/workspaces/12/portal-approvals/" + I,
         "workspace.portal-approvals.reapprove", "", 0},
        {{"admin", "workspace", "portal-approvals", "get", "12", I}, "GET",
         "/admin/workspace/workspaces/12/portal-approvals/" + I, "admin.workspace.portal-approvals.reapprove", "", 0},
        {reapprove(kCustomer, "42"), "POST", "/workspaces/12/portal-approvals/" + I + "/reapprove",
         "workspace.portal-approvals.reapprove", quoted, 42},
        {reapprove(kAdmin, "8"), "POST", "/admin/workspace/workspaces/12/portal-approvals/" + I + "/reapprove",
         "admin.workspace.portal-approvals.reapprove", quoted, 8},
    };
    for (const Case& c : cases) {
        Prepared p(c.args, "42");
        ASSERT_TRUE(p.plan.ok() && p.plan.value().has_value()) << c.path;
        const Plan& plan = *p.plan.value();
        EXPECT_EQ(plan.method, c.method);
        EXPECT_EQ(plan.path, c.path);
        EXPECT_EQ(plan.operation, c.operation);
        EXPECT_EQ(plan.intent, I);
        const auto it = plan.headers.find("If-Match");
        // A missing header is compared as "", so the get cases check that no If-Match was set.
        EXPECT_EQ(it == plan.headers.end() ? "" : it->second, c.if_match);
        EXPECT_EQ(plan.target_account.value_or(0), c.target);
    }
    // A version typed in quotes is sent in one pair of quotes, not two.
    Words typed = reapprove(kAdmin, "8");
    // Index 7 is the version value (see reapprove()), here typed already inside quotes.
    typed[7] = quoted;
    Prepared p(typed, "42");
    ASSERT_TRUE(p.plan.ok() && p.plan.value().has_value());
    EXPECT_EQ(p.plan.value()->headers.at("If-Match"), quoted);
}

// overrides is added after the base members, and tasks replaces the default single held task.
std::string approval(std::string_view overrides = "", std::string_view tasks = R"([{"id":3,"status":"held"}])") {
    std::string base = R"({"workspace_id":12,"context_account_id":42,"intent_id":")" + I +
                       R"(","billing_changed":false,"account_id":8,"version":")" + V +
                       R"(","action":"tessilon-resync","tasks":)" + std::string(tasks);
    if (!overrides.empty()) base += "," + std::string(overrides);
    return base + "}";
}

std::string operation(std::string_view action = "admin.workspace.portal-approvals.reapprove") {
    return R"({"id":")" + OP + R"(","account_id":42,"action":")" + std::string(action) +
           R"(","status":"succeeded"})";
}

// Each record must have 1 to 1000 tasks with distinct positive ids and a lower-case status,
// billing_changed false, a lower-case action, the exact intent and version, context account 42, a
// positive account_id, and an integer workspace_id. "mailbox-checkout" shows that an action other
// than the default is accepted.
TEST(PortalApprovalsProject, ApprovalRecord) {
    struct Case {
        std::string data;
        bool accepted;
    };
    std::string thousand = "[", too_many = "[";
    for (int i = 1; i <= 1001; ++i) {
        const std::string t = R"({"id":)" + std::to_string(i) + R"(,"status":"waiting"})";
        if (i <= 1000) thousand += (i > 1 ? "," : "") + t;
        too_many += (i > 1 ? "," : "") + t;
    }
    thousand += "]";
    too_many += "]";
    const Case cases[] = {
        {approval(), true},
        {approval("", thousand), true},
        {approval("", too_many), false},
        {approval("", "[]"), false},
        {approval("", R"([{"id":3,"status":"held"},{"id":3,"status":"running"}])"), false},
        {approval("", R"([{"id":0,"status":"held"}])"), false},
        {approval("", R"([{"id":3,"status":"Held"}])"), false},
        {approval(R"("billing_changed":true)"), false},
        {approval(R"("action":"Tessilon-resync")"), false},
        {approval(R"("action":"mailbox-checkout")"), true},
        {approval(R"("intent_id":"0f8fad5b-d9cb-469f-a165-70867728950e")"), false},
        {approval(R"("context_account_id":8)"), false},
        {approval(R"("account_id":0)"), false},
        {approval(R"("version":")" + V.substr(1) + "A\""), false},
        {approval(R"("workspace_id":"12")"), false},
    };
    // One admin get plan projects every case, so results differ only because of the record.
    Prepared get({"admin", "workspace", "portal-approvals", "get", "12", I}, "42");
    ASSERT_TRUE(get.plan.ok() && get.plan.value().has_value());
    for (const Case& c : cases) {
        auto r = get.plan.value()->project(parse(R"({"data":)" + c.data + "}"));
        ASSERT_EQ(r.ok(), c.accepted) << c.data.substr(0, 300);
        if (!r.ok()) {
            EXPECT_EQ(r.error().code(), 6);
            EXPECT_EQ(r.error().message(), kUnverified);
        } else {
            // A get answer has no operation, and none is added to the projection.
            EXPECT_EQ(r.value().find("operation"), nullptr);
        }
    }
    auto shown = get.plan.value()->project(parse(R"({"data":)" + approval(R"("extra":1)") + "}"));
    ASSERT_TRUE(shown.ok());
    // The unknown member "extra" is dropped, and the remaining members are written in alphabetical
    // key order.
    EXPECT_EQ(json::write_compact(shown.value()),
              R"({"data":{"account_id":8,"action":"tessilon-resync","billing_changed":false,"context_account_id":42,)"
              R"("intent_id":")" + I + R"(","tasks":[{"id":3,"status":"held"}],"version":")" + V +
                  R"(","workspace_id":12}})");
}

// The receipt's account_id must equal the target 8, or the result is code 6. A missing operation,
// or one whose action is the customer form's name, gives code 4.
TEST(PortalApprovalsProject, RenewalTargetAndOperation) {
    Prepared p(reapprove(kAdmin, "8"), "42");
    ASSERT_TRUE(p.plan.ok() && p.plan.value().has_value());
    const Plan& plan = *p.plan.value();
    struct Case {
        std::string answer;
        int code;  // 0: accepted
    };
    const Case cases[] = {
        {R"({"data":)" + approval() + R"(,"operation":)" + operation() + "}", 0},
        {R"({"data":)" + approval(R"("account_id":9)") + R"(,"operation":)" + operation() + "}", 6},
        {R"({"data":)" + approval() + "}", 4},
        {R"({"data":)" + approval() + R"(,"operation":)" + operation("workspace.portal-approvals.reapprove") + "}",
         4},
    };
    for (const Case& c : cases) {
        auto r = plan.project(parse(c.answer));
        if (c.code == 0) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            // An accepted receipt passes the operation through unchanged.
            EXPECT_EQ(r.value()["operation"], parse(operation()));
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code(), c.code);
        EXPECT_EQ(r.error().message(), c.code == 4 ? kNotConfirmed : kUnverified);
    }
}

// A customer dry-run preview must name the customer action and account 42, and carry a plan whose
// billing_changed is false. A true value, a missing value, or another account is code 6.
TEST(PortalApprovalsProject, Preview) {
    Prepared p(reapprove(kCustomer, "42", {"--dry-run"}), "42");
    ASSERT_TRUE(p.plan.ok() && p.plan.value().has_value());
    const Plan& plan = *p.plan.value();
    const std::string head = R"({"data":{"dry_run":true,"action":"workspace.portal-approvals.reapprove",)"
                             R"("account_id":42,"plan":{"workspace_id":12,"original_intent_id":")" + I + "\"";
    EXPECT_TRUE(plan.project(parse(head + R"(,"billing_changed":false}}})")).ok());
    std::string other_company = head + R"(,"billing_changed":false}}})";
    // The 16 replaced characters are `"account_id":42,` including its comma; the replacement names
    // account 8, another company.
    other_company.replace(other_company.find("\"account_id\":42"), 16, "\"account_id\":8,");
    for (const std::string& text : {head + R"(,"billing_changed":true}}})", head + "}}}", other_company}) {
        auto r = plan.project(parse(text));
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().code(), 6);
    }
}

}  // namespace
