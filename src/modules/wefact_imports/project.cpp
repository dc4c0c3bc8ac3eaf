// Verification of the import's preview and receipt and of the receipt pages,
// newest first, before anything of them is printed.
#include <set>

#include "core/rfc3339.hpp"
#include "core/text.hpp"
#include "engine/validators.hpp"
#include "modules/wefact_imports/wefact_imports.hpp"

namespace wefact_imports {

namespace {

// Puts a result under "data", the shape each projection here returns.
json::Value wrap(json::Value data) {
    json::Value out = json::Value::object();
    out.set("data", std::move(data));
    return out;
}

// A dry-run answer passes only when it is marked dry, names the create action, and matches the
// plan's account and UUID. The output is then built from the plan, not from the answer.
Result<json::Value> preview(const json::Value& data, const ImportPlan& plan) {
    if (!data.is_object()) return invalid();
    const json::Value* dry_run = data.find("dry_run");
    const json::Value* action = data.find("action");
    if (dry_run == nullptr || !dry_run->is_bool() || !dry_run->as_bool()) return invalid();
    if (action == nullptr || !action->is_string() || action->as_string() != "admin.wefact.imports.create")
        return invalid();
    // E.g. account_id 42 matches plan.account "42".
    if (std::to_string(TRY(number(data.find("account_id")))) != plan.account) return invalid();
    const json::Value* planned = data.find("plan");
    const json::Value* intent = planned != nullptr ? planned->find("import_intent_id") : nullptr;
    if (intent == nullptr || !intent->is_string() || intent->as_string() != plan.import_intent_id) return invalid();
    json::Value out = json::Value::object();
    // count is the number of remote identifiers in the plan.
    out.set("count", json::Value(static_cast<std::int64_t>(plan.remote_identifiers.size())));
    out.set("dry_run", json::Value(true));
    out.set("import_intent_id", json::Value(plan.import_intent_id));
    out.set("send_welcome", json::Value(plan.send_welcome));
    return wrap(std::move(out));
}

// Checks one list page: at most limit rows, a meta.next_cursor that is present though it may be
// null, and each row a receipt with a unique UUID, newest first.
Result<json::Value> page(const json::Value& answer, const ImportPlan& plan) {
    const json::Value& data = answer["data"];
    if (!data.is_array() || data.as_array().size() > static_cast<std::size_t>(plan.limit)) return invalid();
    const json::Value* meta = answer.find("meta");
    if (meta == nullptr || !meta->is_object()) return invalid();
    const json::Value* next_cursor = meta->find("next_cursor");
    if (next_cursor == nullptr) return invalid();

    json::Value rows = json::Value::array();
    std::set<std::string> seen;
    std::optional<rfc3339::Instant> previous_time;
    std::string previous_id;
    for (const json::Value& element : data.as_array()) {
        // No UUID, identifiers or welcome flag are expected, so list rows are checked for form
        // only.
        json::Value row = TRY(receipt(element, std::nullopt, std::nullopt, std::nullopt));
        const std::string intent(row["import_intent_id"].as_string());
        const auto committed = rfc3339::parse_instant(row["committed_at"].as_string(), rfc3339::LeapSecond::Refuse);
        // Leap seconds are refused, and a UUID repeated on the page refuses the whole page.
        if (!committed || !seen.insert(intent).second) return invalid();
        // Newest first; receipts of one instant by their UUIDs, descending.
        if (previous_time && !(*committed < *previous_time || (*committed == *previous_time && intent < previous_id)))
            return invalid();
        previous_time = committed;
        previous_id = intent;
        rows.push(std::move(row));
    }
    // A non-null cursor must name the last row's UUID and may only follow a full page; with limit
    // 3 it needs three rows and the third row's UUID.
    if (!next_cursor->is_null()) {
        if (!next_cursor->is_string() || rows.size() == 0 || next_cursor->as_string() != previous_id ||
            data.as_array().size() != static_cast<std::size_t>(plan.limit))
            return invalid();
    }
    json::Value meta_out = json::Value::object();
    meta_out.set("next_cursor", *next_cursor);
    json::Value out = wrap(std::move(rows));
    out.set("meta", std::move(meta_out));
    return out;
}

}  // namespace

// Dispatches by kind, and every refusal is invalid().
Result<json::Value> ImportPlan::project(const json::Value& answer) const {
    if (!answer.is_object()) return invalid();
    const json::Value* data = answer.find("data");
    if (data == nullptr) return invalid();
    switch (kind) {
        case ImportKind::Review:
            // Review answers are checked by review_entry in execute.cpp, not here.
            return invalid();
        case ImportKind::Import:
            // A dry run yields the preview. A real import's receipt must match the plan's UUID,
            // identifiers and welcome flag.
            if (dry_run) return preview(*data, *this);
            return wrap(TRY(receipt(*data, import_intent_id, remote_identifiers, send_welcome)));
        case ImportKind::Receipt:
            // A receipt read must match the UUID asked for; identifiers and the welcome flag are
            // not compared.
            return wrap(TRY(receipt(*data, import_intent_id, std::nullopt, std::nullopt)));
        case ImportKind::List:
            return page(answer, *this);
    }
    return invalid();
}

// Moves a list plan to the next page: the cursor must be a UUID, it is lower-cased, and the limit
// stays. Any other plan kind is refused.
Status ImportPlan::next(std::string_view cursor) {
    if (!admin_people::uuid(cursor) || kind != ImportKind::List) return invalid();
    path = admin_wefact::query("/admin/wefact/imports",
                               {{"cursor", text::ascii_lower(cursor)}, {"limit", std::to_string(limit)}});
    return ok_status();
}

}  // namespace wefact_imports
