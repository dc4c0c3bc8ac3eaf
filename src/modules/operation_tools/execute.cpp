// Carrying out an operation tool: one protected send, an answer verified
// field by field, and only the verified fields printed.
#include <utility>

#include "app/app.hpp"
#include "engine/validators.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_perform.hpp"
#include "modules/operation_tools/operation_tools.hpp"
#include "state/config.hpp"

namespace operation_tools {

namespace {

namespace wa = workspace_administration;

// True only for a present JSON string equal to wanted, so a missing field or the number 5 never
// matches the string "5".
bool string_equal(const json::Value* value, std::string_view wanted) {
    return value != nullptr && value->is_string() && value->as_string() == wanted;
}

// Null-safe comparison of a field with an integer taken from the plan; the account, subscription
// and database checks all go through it.
bool integer_equal(const json::Value* value, std::int64_t wanted) {
    return value != nullptr && value->as_int64() == wanted;
}

// Strict boolean test: a missing field, the string "true" or the number 1 all fail, so dry_run and
// the reapprove promises must be literal JSON booleans.
bool exactly(const json::Value* value, bool wanted) {
    return value != nullptr && value->is_bool() && value->as_bool() == wanted;
}

// The top level must echo dry_run true and this plan's account and action, and "plan" must be an
// object whose fields match the target. The result is rebuilt from the plan's own values plus the
// fields picked from the checked object, so any other member the server adds is dropped.
Result<json::Value> preview(const Plan& plan, const json::Value& data) {
    if (!exactly(data.find("dry_run"), true) || !integer_equal(data.find("account_id"), plan.account_id) ||
        !string_equal(data.find("action"), plan.action()))
        return wa::bad();
    const json::Value* checked = data.find("plan");
    if (checked == nullptr || !checked->is_object()) return wa::bad();
    json::Value picked;
    if (const auto* reapprove = std::get_if<Reapprove>(&plan.target)) {
        if (!string_equal(checked->find("operation_id"), reapprove->operation) ||
            !exactly(checked->find("preserves_original_order"), true) ||
            !exactly(checked->find("creates_invoice"), false))
            return wa::bad();
        picked = wa::pick(*checked, {"operation_id", "preserves_original_order", "creates_invoice"});
    } else {
        const auto& user = std::get<DatabaseUser>(plan.target);
        // In a dry run database_id must be a string that wa::id accepts and that equals the plan's
        // database, while the receipt demands an integer; for example "42" matches database 42
        // here but would be refused in a receipt.
        const json::Value* database = checked->find("database_id");
        if (!integer_equal(checked->find("subscription_id"), user.subscription) || database == nullptr ||
            !database->is_string())
            return wa::bad();
        auto id = wa::id(database->as_string());
        if (!id.ok() || *id != user.database || !string_equal(checked->find("username"), user.username))
            return wa::bad();
        picked = wa::pick(*checked, {"subscription_id", "database_id", "username"});
    }
    // The envelope is built from the plan rather than copied from the answer, since these values
    // were already proven equal above.
    json::Value inner = json::Value::object();
    inner.set("account_id", json::Value(static_cast<std::int64_t>(plan.account_id)));
    inner.set("action", json::Value(plan.action()));
    inner.set("dry_run", json::Value(true));
    inner.set("plan", std::move(picked));
    json::Value out = json::Value::object();
    out.set("data", std::move(inner));
    return out;
}

// The "operation" member goes through wa::operation against this account and action, and its
// refusal returns at once through TRY. Then data must match the target: a reapproval needs its
// operation id echoed, a UUID intent and status exactly "queued", while a database user needs an
// integer database and the same username. task_ids are a list, so they pass through wa::tasks
// rather than a scalar comparison.
Result<json::Value> receipt(const Plan& plan, const json::Value& answer, const json::Value& data) {
    json::Value operation = TRY(wa::operation(answer["operation"], plan.account_id, plan.action()));
    json::Value picked;
    if (const auto* reapprove = std::get_if<Reapprove>(&plan.target)) {
        const json::Value* intent = data.find("task_intent_id");
        if (!string_equal(data.find("original_operation_id"), reapprove->operation) || intent == nullptr ||
            !intent->is_string() || !admin_people::uuid(intent->as_string()) ||
            !string_equal(data.find("status"), "queued"))
            return wa::bad();
        picked = wa::pick(data, {"original_operation_id", "task_intent_id", "status"});
        picked.set("task_ids", TRY(wa::tasks(data["task_ids"], 250)));
    } else {
        const auto& user = std::get<DatabaseUser>(plan.target);
        if (!integer_equal(data.find("database_id"), user.database) ||
            !string_equal(data.find("username"), user.username))
            return wa::bad();
        picked = wa::pick(data, {"database_id", "username"});
    }
    json::Value out = json::Value::object();
    out.set("data", std::move(picked));
    out.set("operation", std::move(operation));
    return out;
}

}  // namespace

// A missing data member is refused in both modes; only a real answer must also hold an object
// here, while a dry run relies on preview's own field checks.
Result<json::Value> Plan::project(const json::Value& answer) const {
    const json::Value* data = answer.find("data");
    if (data == nullptr) return wa::bad();
    if (dry_run) return preview(*this, *data);
    if (!data->is_object()) return wa::bad();
    return receipt(*this, answer, *data);
}

Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, const Plan& plan) {
    workflow::Request request("POST", plan.path, plan.body, plan.headers);
    // The lambda holds plan by reference, which holds up because perform runs it before execute
    // returns.
    auto projection = [&plan](const json::Value& reply) { return plan.project(reply); };
    // Whatever failed, the user learns only its exit code: the engine's and
    // the server's texts could name what the answer held.
    auto exit_code_only = [](error::Error failure) {
        // The code is read before wipe, so the returned error keeps its number whatever wipe
        // clears.
        const int code = failure.code();
        failure.wipe();
        return not_confirmed(code);
    };
    return workflow::print_wiped(app, leaf,
                                 workflow::perform(app, leaf, session, std::move(request), projection,
                                                   {.channel = workflow::Channel::protected_reply, .follow = true,
                                                    .send_failed = exit_code_only}));
}

// The plan is passed by const reference, so its body stays in plan_ and is wiped when the module
// plan is destroyed.
Status ModulePlan::execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) {
    return operation_tools::execute(app, leaf, session, plan_);
}

}  // namespace operation_tools
