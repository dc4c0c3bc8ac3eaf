// Verification of the five actions' answers: a dry-run preview must describe
// exactly the change that was asked for, and a receipt must show the
// Workspace of the confirmed customer company, billing untouched, with its
// server operation and tasks.
#include "engine/validators.hpp"
#include "modules/workspace_administration/detail.hpp"
#include "modules/workspace_administration/workspace_administration.hpp"

namespace workspace_administration::detail {

namespace {

// Upper bound on task ids in one receipt. receipt checks the array size against it first, then
// passes it to tasks(), which also rejects duplicates.
constexpr std::size_t kMaxTasks = 1000;

// Checks a dry-run answer's data against the plan, then builds the printed preview from the plan's
// own values instead of copying the server's object, so no extra server key can reach the output.
// An Action must report billing_changed false. A Transfer must echo the target company, the price
// text and preserved invoices. Any other kind gets only workspace_id in its plan.
Result<json::Value> preview(const Plan& plan, const json::Value& data) {
    const std::string expected = plan.action();
    if (!boolean_equal(data.find("dry_run"), true)) return bad();
    if (!integer_equal(data.find("account_id"), plan.account)) return bad();
    if (!string_equal(data.find("action"), expected)) return bad();
    const json::Value* described = data.find("plan");
    if (described == nullptr || !described->is_object()) return bad();
    if (!integer_equal(described->find("workspace_id"), plan.workspace)) return bad();

    // Starts with workspace_id, the one key every kind shares; the kind branches below add their
    // own confirmed keys.
    json::Value shown = json::Value::object();
    shown.set("workspace_id", json::Value(plan.workspace));
    if (std::holds_alternative<Kind::Action>(plan.kind.value)) {
        if (!boolean_equal(described->find("billing_changed"), false)) return bad();
        shown.set("billing_changed", json::Value(false));
    } else if (const auto* transfer = std::get_if<Kind::Transfer>(&plan.kind.value)) {
        // The price is compared as text: the operator reviewed these exact
        // characters, not merely the same amount.
        if (!integer_equal(described->find("target_account_id"), plan.target)) return bad();
        if (!string_equal(described->find("monthly_price_excl"), transfer->monthly_price)) return bad();
        if (!boolean_equal(described->find("original_invoices_preserved"), true)) return bad();
        shown.set("target_account_id", json::Value(plan.target));
        shown.set("monthly_price_excl", json::Value(transfer->monthly_price));
        shown.set("original_invoices_preserved", json::Value(true));
    }
    // The top-level keys also come from the plan: the account, the expected operation name and
    // dry_run true.
    json::Value out = json::Value::object();
    out.set("account_id", json::Value(plan.account));
    out.set("action", json::Value(expected));
    out.set("dry_run", json::Value(true));
    out.set("plan", std::move(shown));
    json::Value result = json::Value::object();
    result.set("data", std::move(out));
    return result;
}

// row() reduces the data to the thirteen Workspace keys, and the result must name the planned
// workspace and target company. A resume must end active and a suspend must end suspended. Any
// other action name has no status rule. The reduced row is returned, and receipt then adds
// task_ids to it.
Result<json::Value> action_data(const Plan& plan, const Kind::Action& action, const json::Value& data) {
    json::Value projected = TRY(row(data));
    if (!integer_equal(projected.find("id"), plan.workspace)) return bad();
    // The row check lets a company-less Workspace through; an action must
    // confirm the customer company it was asked for.
    if (!integer_equal(projected.find("account_id"), plan.target)) return bad();
    // Read from the unreduced data rather than the projected row, because row() keeps only the
    // Workspace's own keys.
    if (!boolean_equal(data.find("billing_changed"), false)) return bad();
    const json::Value* status = projected.find("status");
    if (action.name == "resume" && !string_equal(status, "active")) return bad();
    if (action.name == "suspend" && !string_equal(status, "suspended")) return bad();
    return projected;
}

// A reapproval answer describes the reapproval, not a row. It must match the workspace and the
// original operation string exactly, report billing unchanged, not be a dry run, and carry a UUID
// task_intent_id. pick then keeps just those five keys.
Result<json::Value> reapprove_data(const Plan& plan, const Kind::Reapprove& reapprove, const json::Value& data) {
    if (!integer_equal(data.find("workspace_id"), plan.workspace)) return bad();
    if (!string_equal(data.find("original_operation_id"), reapprove.operation)) return bad();
    if (!boolean_equal(data.find("billing_changed"), false)) return bad();
    if (!boolean_equal(data.find("dry_run"), false)) return bad();
    if (!admin_people::uuid_text(data.find("task_intent_id"))) return bad();
    return pick(data, {"workspace_id", "original_operation_id", "billing_changed", "dry_run", "task_intent_id"});
}

// The answer is the moved Workspace. Its id and new account_id must match the plan, its price must
// be the typed text, it needs a UUID transfer_id and a version that passes lower_hex64, and its
// three preservation flags must be as shown.
Result<json::Value> transfer_data(const Plan& plan, const Kind::Transfer& transfer, const json::Value& data) {
    if (!integer_equal(data.find("id"), plan.workspace)) return bad();
    if (!integer_equal(data.find("account_id"), plan.target)) return bad();
    if (!string_equal(data.find("monthly_price_excl"), transfer.monthly_price)) return bad();
    if (!admin_people::uuid_text(data.find("transfer_id"))) return bad();
    if (!lower_hex64(data.find("version"))) return bad();
    if (!boolean_equal(data.find("original_invoices_preserved"), true)) return bad();
    if (!boolean_equal(data.find("past_adjustments_preserved"), true)) return bad();
    if (!boolean_equal(data.find("registrar_ownership_changed"), false)) return bad();
    // replayed is optional, but when present it must be a boolean; pick leaves it out when absent.
    if (const json::Value* replayed = data.find("replayed"); replayed != nullptr && !replayed->is_bool())
        return bad();
    return pick(data, {"id", "account_id", "transfer_id", "monthly_price_excl", "version",
                       "original_invoices_preserved", "past_adjustments_preserved", "registrar_ownership_changed",
                       "replayed"});
}

// The operation is checked first against the grant account and the plan's operation name. Then
// data is checked per kind, then task_ids. The result holds only data and operation.
Result<json::Value> receipt(const Plan& plan, const json::Value& answer) {
    json::Value operation_shown = TRY(operation(answer["operation"], plan.account, plan.action()));
    const json::Value& data = answer["data"];
    if (!data.is_object()) return bad();

    json::Value shown;
    bool empty_tasks_allowed = false;
    if (const auto* action = std::get_if<Kind::Action>(&plan.kind.value)) {
        shown = TRY(action_data(plan, *action, data));
        empty_tasks_allowed = true;
    } else if (const auto* reapprove = std::get_if<Kind::Reapprove>(&plan.kind.value)) {
        shown = TRY(reapprove_data(plan, *reapprove, data));
    } else if (const auto* transfer = std::get_if<Kind::Transfer>(&plan.kind.value)) {
        shown = TRY(transfer_data(plan, *transfer, data));
    } else {
        // List, Get and TransferPlan have no receipt here, so an answer for them is refused.
        return bad();
    }

    const json::Value* task_ids = data.find("task_ids");
    if (task_ids == nullptr || !task_ids->is_array() || task_ids->size() > kMaxTasks) return bad();
    // Example: a suspend answering task_ids [] passes, while a reapprove or transfer answering []
    // is refused.
    if (task_ids->size() == 0) {
        if (!empty_tasks_allowed) return bad();
    } else {
        TRY(tasks(*task_ids, kMaxTasks));
    }
    shown.set("task_ids", *task_ids);
    // Optional for every kind. For a reapprove it was already required and is set again with the
    // same value.
    if (const json::Value* intent = data.find("task_intent_id")) {
        if (!admin_people::uuid_text(intent)) return bad();
        shown.set("task_intent_id", *intent);
    }

    json::Value result = json::Value::object();
    result.set("data", std::move(shown));
    result.set("operation", std::move(operation_shown));
    return result;
}

}  // namespace

// A dry-run plan reads only answer["data"]; its operation object is never checked.
Result<json::Value> action_answer(const Plan& plan, const json::Value& answer) {
    if (plan.dry_run) return preview(plan, answer["data"]);
    return receipt(plan, answer);
}

}  // namespace workspace_administration::detail
