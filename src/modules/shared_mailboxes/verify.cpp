// Verification of shared-mailbox answers: every row, receipt and preview is
// checked field by field and reduced to fixed keys before it may be shown.
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "engine/validators.hpp"
#include "modules/shared_mailboxes/detail.hpp"
#include "state/config.hpp"

namespace shared_mailboxes {

namespace {

// The most rows one collection answer may hold; a longer array is refused as a whole.
constexpr std::size_t kMaxRows = 10000;

using workspace_administration::pick;

// Passes when absent, null, or a string of at most max bytes.
bool optional_text(const json::Value* v, std::size_t max) {
    return v == nullptr || v->is_null() || (v->is_string() && v->as_string().size() <= max);
}

// The preview of a write: what the server would do, never a saved row.
Result<json::Value> preview(const Plan& plan, const json::Value& data) {
    // A preview passes only with dry_run true, account_id equal to the plan's account, and action
    // equal to plan.operation(), so members add must answer
    // "workspace.shared-mailboxes.members.add". Then only fixed keys are picked from data,
    // data.plan and pricing. A missing or non-object plan becomes an empty object.
    if (!data.is_object()) return bad();
    const json::Value& dry_run = data["dry_run"];
    if (!dry_run.is_bool() || !dry_run.as_bool()) return bad();
    const auto account = text::canonical_positive_id(plan.account);
    const json::Value& account_id = data["account_id"];
    // A plan account that is not a canonical id also refuses the preview.
    if (!account || !account_id.is_number() || account_id.as_int64() != account) return bad();
    const json::Value& action = data["action"];
    if (!action.is_string() || action.as_string() != plan.operation()) return bad();

    json::Value reduced = pick(data, {"dry_run", "action", "account_id"});
    const json::Value* inner = data.find("plan");
    json::Value reduced_plan = json::Value::object();
    if (inner != nullptr && inner->is_object()) {
        reduced_plan = pick(*inner, {"workspace_id", "shared_mailbox_id", "mailbox_id", "product_id",
                                     "requires_orders_commit", "permanent_mail_loss"});
        if (const json::Value* pricing = inner->find("pricing")) {
            reduced_plan.set("pricing", pick(*pricing, {"currency", "unit_price_excl", "first_period_price_excl",
                                                        "period_months", "billing"}));
        }
    }
    reduced.set("plan", std::move(reduced_plan));
    json::Value result = json::Value::object();
    result.set("data", std::move(reduced));
    return result;
}

}  // namespace

// The body may hold the input document, so it is erased when the plan ends.
Plan::~Plan() {
    if (body) config::erase_json(*body);
}

std::string Plan::operation() const {
    std::string name = "workspace.shared-mailboxes." + words;
    // Only the first space is replaced, which is enough because words have at most one.
    if (const auto space = name.find(' '); space != std::string::npos) name[space] = '.';
    return name;
}

// id and workspace_id must be positive and match when given. The short form stops after address,
// status (1 to 32 bytes) and an optional display_name of at most 480 bytes. The full form also
// needs version, product_id, quota_bytes, an optional used_bytes, up to 100 addresses in aliases,
// and member_count.
Result<json::Value> row(const json::Value& value, std::optional<std::int64_t> workspace,
                        std::optional<std::int64_t> id, bool short_form) {
    if (!value.is_object()) return bad();
    const json::Value& row_id = value["id"];
    const json::Value& workspace_id = value["workspace_id"];
    if (!detail::positive(row_id) || !detail::positive(workspace_id)) return bad();
    if (workspace && workspace_id.as_int64() != *workspace) return bad();
    if (id && row_id.as_int64() != *id) return bad();
    const json::Value& status = value["status"];
    if (!detail::address(value["address"]) || !status.is_string() || status.as_string().empty() ||
        status.as_string().size() > 32 || !optional_text(value.find("display_name"), 480))
        return bad();
    if (short_form) return pick(value, {"id", "workspace_id", "domain_id", "local_part", "display_name", "address",
                                        "status"});

    if (!detail::version_text(value["version"]) || !detail::positive(value["product_id"]) ||
        !detail::count(value["quota_bytes"]))
        return bad();
    if (const json::Value* used = value.find("used_bytes"); used != nullptr && !used->is_null() && !detail::count(*used))
        return bad();
    const json::Value& aliases = value["aliases"];
    if (!aliases.is_array() || aliases.size() > 100) return bad();
    for (const json::Value& alias : aliases.as_array()) {
        if (!detail::address(alias)) return bad();
    }
    if (!detail::count(value["member_count"])) return bad();
    return pick(value, {"id", "workspace_id", "domain_id", "local_part", "display_name", "address", "status",
                        "product_id", "quota_bytes", "used_bytes", "version", "aliases", "member_count", "updated_at"});
}

Result<json::Value> Plan::project(const json::Value& answer) const {
    const json::Value& data = answer["data"];
    // 1. A preview is what was asked for with --dry-run, and only then: a
    // preview-shaped answer to a real send proves nothing was saved or not.
    if (dry_run) return preview(*this, data);
    // A real send refuses an answer whose data claims dry_run true.
    if (data.is_object() && data["dry_run"].is_bool() && data["dry_run"].as_bool()) return bad();

    // 2. The rows.
    json::Value result = json::Value::object();
    if (collection) {
        if (!data.is_array() || data.size() > kMaxRows) return bad();
        json::Value rows = json::Value::array();
        // Only list rows are pinned to the plan's workspace; access and members list rows pass on
        // the per-row checks alone.
        const std::optional<std::int64_t> same_workspace =
            words == "list" ? std::optional<std::int64_t>(workspace) : std::nullopt;
        for (const json::Value& item : data.as_array()) rows.push(TRY(row(item, same_workspace, {}, member_rows)));
        result.set("data", std::move(rows));
    } else {
        // For create, shared_mailbox is unset, so any positive id passes as long as the workspace
        // matches.
        json::Value projected = TRY(row(data, workspace, shared_mailbox, false));
        // 3. The receipt of a write.
        if (method != "GET") {
            const json::Value& delivery = data["delivery_status"];
            // A write receipt must report delivery_status "awaiting_payment" or "queued".
            if (!delivery.is_string() || (delivery.as_string() != "awaiting_payment" && delivery.as_string() != "queued"))
                return bad();
            projected.set("task_ids", TRY(workspace_administration::tasks(data["task_ids"], 100)));
            projected.set("delivery_status", delivery);
            if (const json::Value* checkout = data.find("checkout"); checkout != nullptr && !checkout->is_null()) {
                projected.set("checkout",
                              pick(*checkout, {"invoice_id", "checkout_url", "billing_mode", "requires_payment"}));
            }
            // The account is parsed back to a number so that the answer's operation can be checked
            // against it and the operation name.
            const std::int64_t account_number = TRY(workspace_administration::id(account));
            result.set("operation",
                       TRY(workspace_administration::operation(answer["operation"], account_number, operation())));
        }
        result.set("data", std::move(projected));
    }
    // 4. Only the cursor of the page meta.
    if (const json::Value* meta = answer.find("meta")) result.set("meta", pick(*meta, {"next_cursor"}));
    return result;
}

// Only list plans page. A path that with_cursor cannot rewrite is refused, and the old path is
// kept.
Status Plan::next(std::string_view cursor) {
    if (words != "list") return bad();
    std::optional<std::string> rewritten = text::with_cursor(path, cursor);
    if (!rewritten) return bad();
    path = std::move(*rewritten);
    return ok_status();
}

}  // namespace shared_mailboxes
