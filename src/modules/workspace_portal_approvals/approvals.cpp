// Reading and renewing a portal approval: the checks of the command line,
// the request, and the verification of the approval record, its tasks and
// the server operation of a renewal.
#include <algorithm>
#include <array>
#include <memory>
#include <unordered_set>

#include "app/app.hpp"
#include "engine/validators.hpp"
#include "engine/workflow_perform.hpp"
#include "modules/workspace_portal_approvals/workspace_portal_approvals.hpp"
#include "state/config.hpp"

namespace workspace_portal_approvals {

namespace {

// The trailing space means that what remains after the prefix is the leaf word alone, compared
// exactly in prepare_plan.
constexpr std::string_view kCustomer = "workspace portal-approvals ";
constexpr std::string_view kAdministration = "admin workspace portal-approvals ";

// An answer listing more tasks than this is not verified.
constexpr std::size_t kMaxTasks = 1000;

// The only action words a returned approval record may carry; any other word fails verification.
constexpr std::array<std::string_view, 13> kActions = {
    "resume",          "suspend",         "settings",         "domain-dns",       "domain-mail",
    "tessilon-set",    "drive-resync",    "mailbox-mail",     "mailbox-cancel",   "tessilon-resync",
    "workspace-create", "domain-catch-all", "mailbox-checkout",
};

// The only task statuses accepted in an answer.
constexpr std::array<std::string_view, 5> kTaskStates = {"held", "failed", "pending", "waiting", "running"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view text) {
    return std::find(names.begin(), names.end(), text) != names.end();
}

// Null and non-number values give nullopt; a number is passed on as as_int64 gives it, which may
// also be empty.
std::optional<std::int64_t> integer(const json::Value* value) {
    if (value == nullptr || !value->is_number()) return std::nullopt;
    return value->as_int64();
}

bool integer_equal(const json::Value* value, std::int64_t expected) {
    const auto n = integer(value);
    return n && *n == expected;
}

// Only a real JSON false passes; an absent member, null, 0 or the string "false" all fail.
bool is_false(const json::Value* value) { return value != nullptr && value->is_bool() && !value->as_bool(); }

bool string_equal(const json::Value* value, std::string_view expected) {
    return value != nullptr && value->is_string() && value->as_string() == expected;
}

using validators::lower_hex64;

// Checks a dry-run answer against the plan: a true dry_run flag, the plan's operation and account,
// and a plan object with the same workspace, intent and an explicit false billing_changed. The
// shown value is then rebuilt from plan values and constants only, so no other server text reaches
// the output.
Result<json::Value> preview(const Plan& plan, const json::Value& data) {
    const json::Value* dry_run = data.find("dry_run");
    if (dry_run == nullptr || !dry_run->is_bool() || !dry_run->as_bool()) return unverified();
    if (!string_equal(data.find("action"), plan.operation)) return unverified();
    if (!integer_equal(data.find("account_id"), plan.account)) return unverified();
    const json::Value* described = data.find("plan");
    if (described == nullptr || !described->is_object()) return unverified();
    if (!integer_equal(described->find("workspace_id"), plan.workspace)) return unverified();
    if (!string_equal(described->find("original_intent_id"), plan.intent)) return unverified();
    if (!is_false(described->find("billing_changed"))) return unverified();

    json::Value shown = json::Value::object();
    shown.set("workspace_id", json::Value(plan.workspace));
    shown.set("original_intent_id", json::Value(plan.intent));
    shown.set("billing_changed", json::Value(false));
    json::Value out = json::Value::object();
    out.set("dry_run", json::Value(true));
    out.set("action", json::Value(plan.operation));
    out.set("account_id", json::Value(plan.account));
    out.set("plan", std::move(shown));
    json::Value result = json::Value::object();
    result.set("data", std::move(out));
    return result;
}

// The list must hold 1 to 1000 tasks, each with a unique id of at least 1 and a known status. For
// example, ids [4, 4] fail on the second insert, and an empty list fails outright.
Result<json::Value> task_list(const json::Value* value) {
    if (value == nullptr || !value->is_array() || value->size() < 1 || value->size() > kMaxTasks)
        return unverified();
    std::unordered_set<std::int64_t> seen;
    json::Value shown = json::Value::array();
    for (const json::Value& task : value->as_array()) {
        const auto task_id = integer(task.find("id"));
        if (!task_id || *task_id < 1 || !seen.insert(*task_id).second) return unverified();
        const json::Value* status = task.find("status");
        if (status == nullptr || !status->is_string() || !one_of(kTaskStates, status->as_string()))
            return unverified();
        json::Value entry = json::Value::object();
        entry.set("id", json::Value(*task_id));
        entry.set("status", *status);
        shown.push(std::move(entry));
    }
    return shown;
}

// Verifies a read or renewal record. workspace, context account and intent must match the plan,
// and billing_changed must be false. For get, target_account is unset, so any account_id of at
// least 1 passes. For reapprove it must equal the confirmed target. The version must be a
// lowercase 64-character hex value.
Result<json::Value> record(const Plan& plan, const json::Value& answer, const json::Value& data) {
    if (!integer_equal(data.find("workspace_id"), plan.workspace)) return unverified();
    if (!integer_equal(data.find("context_account_id"), plan.account)) return unverified();
    if (!string_equal(data.find("intent_id"), plan.intent)) return unverified();
    if (!is_false(data.find("billing_changed"))) return unverified();
    const auto target = integer(data.find("account_id"));
    if (!target || *target < 1 || (plan.target_account && *target != *plan.target_account)) return unverified();
    const json::Value* version = data.find("version");
    if (!lower_hex64(version)) return unverified();
    const json::Value* action = data.find("action");
    if (action == nullptr || !action->is_string() || !one_of(kActions, action->as_string())) return unverified();
    json::Value tasks = TRY(task_list(data.find("tasks")));

    json::Value shown = json::Value::object();
    shown.set("workspace_id", json::Value(plan.workspace));
    shown.set("account_id", *data.find("account_id"));
    shown.set("context_account_id", json::Value(plan.account));
    shown.set("intent_id", json::Value(plan.intent));
    shown.set("action", *action);
    shown.set("version", *version);
    shown.set("billing_changed", json::Value(false));
    shown.set("tasks", std::move(tasks));
    json::Value result = json::Value::object();
    result.set("data", std::move(shown));
    // Only a renewal (POST) answer carries an operation to confirm; its failure comes back as that
    // check's own error through TRY, not as unverified().
    if (plan.method == "POST") {
        // The operation check keeps its own words: an unconfirmed operation
        // is an administration result, not a maintenance receipt.
        result.set("operation",
                   TRY(workspace_administration::operation(answer["operation"], plan.account, plan.operation)));
    }
    return result;
}

}  // namespace

error::Error invalid() {
    return error::Error::usage(
        "Read the original browser approval, select the same company context and person, and confirm the current "
        "Workspace version, original intent and actual target company.");
}

error::Error unverified() {
    return error::Error(6,
                        "The original maintenance receipt was not confirmed. Preserve the same intent and inspect "
                        "its original tasks before another action.");
}

// A dry run is reached only by reapprove, because prepare_plan refuses --dry-run on get.
Result<json::Value> Plan::project(const json::Value& answer) const {
    const json::Value& data = answer["data"];
    if (dry_run) return preview(*this, data);
    return record(*this, answer, data);
}

// An empty optional, not an error, tells the caller that the command belongs to another module.
ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<Plan>> prepare_plan(const modules::PrepareInput& in) {
    std::string_view rest;
    bool administration = false;
    if (in.path.starts_with(kCustomer)) {
        rest = in.path.substr(kCustomer.size());
    } else if (in.path.starts_with(kAdministration)) {
        rest = in.path.substr(kAdministration.size());
        administration = true;
    } else {
        return std::optional<Plan>();
    }
    // Any other leaf under either prefix is refused here rather than passed on.
    if (rest != "get" && rest != "reapprove") return invalid();
    const bool reapprove = rest == "reapprove";
    // Exactly WORKSPACE and an ORIGINAL-INTENT in UUID form; the intent is kept as typed.
    if (in.arguments.size() != 2 || !admin_people::uuid(in.arguments[1])) return invalid();
    // Neither --all nor --wait applies to one approval, so either flag refuses the command.
    if (inventory::boolean_flag(in.leaf, "all") || inventory::boolean_flag(in.leaf, "wait")) return invalid();

    Plan plan;
    plan.workspace = TRY(workspace_administration::id(in.arguments[0]));
    plan.account = TRY(workspace_administration::id(in.account));
    plan.intent = in.arguments[1];
    plan.dry_run = inventory::boolean_flag(in.leaf, "dry-run");
    // Renewal needs the workspace typed twice: `reapprove 12 <uuid> --confirm-workspace 13` fails
    // because 13 differs from 12.
    if (reapprove) {
        const std::int64_t confirmed =
            TRY(workspace_administration::id(inventory::string_flag(in.leaf, "confirm-workspace")));
        if (confirmed != plan.workspace) return invalid();
        const std::int64_t target =
            TRY(workspace_administration::id(inventory::string_flag(in.leaf, "target-account")));
        // A customer acts only for the company selected; only an operator
        // names another one.
        if (!administration && target != plan.account) return invalid();
        plan.target_account = target;
        const std::string version =
            TRY(workspace_administration::version(inventory::string_flag(in.leaf, "version")));
        // The version is wrapped in double quotes as an ETag, so version V is sent as If-Match:
        // "V".
        plan.headers["If-Match"] = "\"" + version + "\"";
        plan.method = "POST";
    } else {
        // A read changes nothing, so a dry run or an idempotency key on get is refused.
        if (plan.dry_run || !inventory::string_flag(in.leaf, "idempotency-key").empty()) return invalid();
        plan.method = "GET";
    }
    const std::string prefix = administration ? "admin/workspace/" : "";
    // Operator renewal of workspace 12 and intent U gives
    // "/admin/workspace/workspaces/12/portal-approvals/U/reapprove"; a customer get gives
    // "/workspaces/12/portal-approvals/U".
    plan.path = "/" + prefix + "workspaces/" + std::to_string(plan.workspace) + "/portal-approvals/" + plan.intent +
                (reapprove ? "/reapprove" : "");
    // Set for get as well. It is only compared for dry-run previews and POST operations, neither
    // of which a get produces.
    plan.operation = std::string(administration ? "admin." : "") + "workspace.portal-approvals.reapprove";
    return std::optional<Plan>(std::move(plan));
}

namespace {

// Adapts a portal-approval plan to the registry's plan interface and prints the verified result
// through print_wiped.
class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(workspace_portal_approvals::Plan plan) : plan_(std::move(plan)) {}
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override {
        return workflow::print_wiped(app, leaf, workspace_portal_approvals::execute(app, leaf, session, plan_));
    }

private:
    workspace_portal_approvals::Plan plan_;
};

}  // namespace

// Commands of other modules give an empty PlanPtr; usage errors from prepare_plan pass through
// TRY.
ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    std::optional<Plan> plan = TRY(prepare_plan(input));
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

// Only a renewal has a body. prepare_plan sets target_account for every POST plan, so the 0
// fallback is not reached from it.
Result<json::Value> execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                            const Plan& plan) {
    std::optional<json::Value> body;
    if (plan.method != "GET") {
        body = json::Value::object();
        body->set("confirm_workspace_id", json::Value(plan.workspace));
        body->set("target_account_id", json::Value(plan.target_account.value_or(0)));
    }
    workflow::Request request(plan.method, plan.path, std::move(body), plan.headers);
    // The lambda holds plan by reference, which lives for the whole perform call that uses it.
    auto projection = [&plan](const json::Value& reply) { return plan.project(reply); };
    return workflow::perform(app, leaf, session, std::move(request), projection);
}

}  // namespace workspace_portal_approvals
