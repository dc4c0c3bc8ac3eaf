// Every holder-contact answer verified against its plan before anything of it
// is shown, and reduced to a fixed selection; and how a plan is carried out.
#include <array>

#include "app/app.hpp"
#include "engine/workflow_perform.hpp"
#include "core/output.hpp"
#include "core/text.hpp"
#include "engine/validators.hpp"
#include "modules/admin_holder_contacts/admin_holder_contacts.hpp"
#include "state/config.hpp"

namespace admin_holder_contacts {

namespace {

// The only values accepted for a mutation record's "state"; mutation_record matches each as an
// exact string, so any other spelling is refused.
constexpr std::array<std::string_view, 7> kStates = {"prepared",  "dispatching", "acknowledged",
                                                     "confirmed", "completed",   "abandoned",
                                                     "requires_reconciliation"};

// A missing key arrives as a null pointer and counts as not a boolean, so callers can pass find()
// results directly.
bool is_bool(const json::Value* value) { return value != nullptr && value->is_bool(); }

// Absent keys, nulls and non-string values all compare unequal, so a find() result can be tested
// without a separate presence check.
bool equal_text(const json::Value* value, std::string_view expected) {
    return value != nullptr && value->is_string() && value->as_string() == expected;
}

// An id written as a JSON integer or as a canonical decimal string.
Result<std::int64_t> record_id(const json::Value* value) {
    // A string must pass id's canonical check, so "007" or "+7" fail; any other value must be an
    // integer from number's range.
    if (value == nullptr) return invalid();
    if (value->is_string()) return id(value->as_string());
    return number(*value);
}

// Wraps a value under a single key; used for the "data", "next_cursor" and "etag" wrappers of the
// projected answers.
json::Value object_with(std::string_view key, json::Value value) {
    json::Value out = json::Value::object();
    out.set(key, std::move(value));
    return out;
}

// Verifies one row of the domains listing: a positive id, a name of 1 to 255 bytes without control
// characters, and roles. The id is re-emitted as a decimal string and the name cleaned by
// output::safe_text.
Result<json::Value> domain_row(const json::Value& row) {
    if (!row.is_object()) return invalid();
    const std::int64_t row_id = TRY(record_id(row.find("id")));
    const json::Value* name = row.find("domainname");
    if (name == nullptr || !name->is_string() || name->as_string().empty() || name->as_string().size() > 255 ||
        has_control(name->as_string()))
        return invalid();
    const json::Value* roles = row.find("roles");
    if (roles == nullptr || !roles->is_array() || roles->size() < 1 || roles->size() > 3) return invalid();
    // One flag per role (owner 0, admin 1, tech 2); ["owner","owner"] hits a set flag and is
    // refused, and an unknown role maps to -1.
    bool seen[3] = {false, false, false};
    for (const json::Value& role : roles->as_array()) {
        int at = equal_text(&role, "owner") ? 0 : equal_text(&role, "admin") ? 1 : equal_text(&role, "tech") ? 2 : -1;
        if (at < 0 || seen[at]) return invalid();
        seen[at] = true;
    }
    json::Value out = json::Value::object();
    out.set("id", json::Value(std::to_string(row_id)));
    out.set("domainname", json::Value(output::safe_text(name->as_string())));
    // The roles array can be copied as received because the loop accepted each element as one of
    // the three fixed strings.
    out.set("roles", *roles);
    return out;
}

// A page holds at most plan.limit rows, each projected as a contact for "list" or as a domain row
// otherwise, with ids strictly rising above plan.cursor.
Result<json::Value> page(const Plan& plan, const json::Value& data, const json::Value& answer) {
    if (!data.is_array() || data.size() > plan.limit) return invalid();
    json::Value rows = json::Value::array();
    // With cursor 40, rows 41 then 45 pass, while a first row of 40 or 39 is refused.
    std::int64_t last = plan.cursor;
    for (const json::Value& row : data.as_array()) {
        json::Value projected = plan.verb == "list" ? TRY(public_contact(row, std::nullopt)) : TRY(domain_row(row));
        // Keyset paging: every row lies after the cursor and after the one before.
        const std::int64_t row_id = *text::canonical_positive_id(projected["id"].as_string());
        if (row_id <= last) return invalid();
        last = row_id;
        rows.push(std::move(projected));
    }
    // "meta"."next_cursor" must be present; JSON null marks the last page.
    const json::Value* meta = answer.find("meta");
    const json::Value* next = meta != nullptr && meta->is_object() ? meta->find("next_cursor") : nullptr;
    if (next == nullptr) return invalid();
    if (!next->is_null()) {
        // A cursor is accepted only on a full page and only as the last row's id in decimal: with
        // limit 2 and rows 41 and 45 it must be "45", and a short page carrying a cursor is
        // refused.
        if (!next->is_string() || data.size() != plan.limit || next->as_string() != std::to_string(last))
            return invalid();
    }
    json::Value out = json::Value::object();
    out.set("data", std::move(rows));
    // Only next_cursor survives from meta; any other meta keys of the answer are dropped.
    out.set("meta", object_with("next_cursor", *next));
    return out;
}

Result<json::Value> mutation_record(const Plan& plan, const json::Value& data) {
    if (!data.is_object() || !plan.mutation) return invalid();
    const json::Value* record_id = data.find("id");
    // The id is compared as text with the plan's lower-case UUID, so an upper-case spelling of the
    // same mutation is refused.
    if (!equal_text(record_id, *plan.mutation)) return invalid();
    const json::Value* account = data.find("account_id");
    if (account == nullptr) return invalid();
    // The account value itself is discarded; only its range is checked, and the copy loop below
    // keeps it as received.
    TRY(number(*account));
    const json::Value* action = data.find("action");
    if (!equal_text(action, "create") && !equal_text(action, "update") && !equal_text(action, "delete"))
        return invalid();
    const json::Value* state = data.find("state");
    bool known = false;
    for (std::string_view s : kStates) known = known || equal_text(state, s);
    if (!known || !validators::lower_hex64(data.find("version"))) return invalid();
    const json::Value* attempted = data.find("provider_attempted");
    const json::Value* acknowledged = data.find("provider_acknowledged");
    const json::Value* verified = data.find("completion_verified");
    const json::Value* reconcile = data.find("requires_reconciliation");
    if (!is_bool(attempted) || !is_bool(acknowledged) || !is_bool(verified) || !is_bool(reconcile)) return invalid();
    const json::Value* holder = data.find("holder_id");
    // holder_id may be absent or null at this point; otherwise it must be a positive integer.
    if (holder != nullptr && !holder->is_null()) TRY(number(*holder));
    const json::Value* operation = data.find("operation_id");
    // A present, non-null operation_id must be the same JSON value as the record's id.
    if (operation != nullptr && !operation->is_null() && !(*operation == *record_id)) return invalid();
    // Acknowledgement implies an attempt, completion_verified holds exactly when the state is
    // "completed", and a completed record cannot also require reconciliation.
    if (acknowledged->as_bool() && !attempted->as_bool()) return invalid();
    const bool completed = equal_text(state, "completed");
    if (verified->as_bool() != completed) return invalid();
    if (completed && reconcile->as_bool()) return invalid();
    json::Value out = json::Value::object();
    // All eleven keys must be present for the copy, including holder_id and operation_id, which
    // may still be null; keys outside the list are dropped.
    for (std::string_view key : {"id", "operation_id", "account_id", "action", "holder_id", "state",
                                 "provider_attempted", "provider_acknowledged", "completion_verified",
                                 "requires_reconciliation", "version"}) {
        const json::Value* value = data.find(key);
        if (value == nullptr) return invalid();
        out.set(key, *value);
    }
    return out;
}

// The "operation" beside a create, update or delete must have a UUID id and status "succeeded",
// and request_status, if present, must also be "succeeded".
Result<json::Value> operation_summary(const json::Value& answer) {
    const json::Value* operation = answer.find("operation");
    if (operation == nullptr || !operation->is_object()) return invalid();
    const json::Value* operation_id = operation->find("id");
    if (operation_id == nullptr || !operation_id->is_string() || !dns_workflows::uuid(operation_id->as_string()))
        return invalid();
    if (!equal_text(operation->find("status"), "succeeded")) return invalid();
    const json::Value* request_status = operation->find("request_status");
    if (request_status != nullptr && !equal_text(request_status, "succeeded")) return invalid();
    const json::Value* reconcile = operation->find("requires_reconciliation");
    // Only a boolean true refuses; an absent or non-boolean requires_reconciliation is passed
    // over.
    if (reconcile != nullptr && reconcile->is_bool() && reconcile->as_bool()) return invalid();
    json::Value out = json::Value::object();
    out.set("id", *operation_id);
    // Both statuses are written as "succeeded", even when request_status was absent from the
    // answer.
    out.set("status", json::Value("succeeded"));
    out.set("request_status", json::Value("succeeded"));
    return out;
}

}  // namespace

// Each listed field is optional and null stays null; a present value must be a string of at most
// 1024 bytes without control characters. A number or other value is refused, and unlisted keys are
// dropped.
Result<json::Value> public_contact(const json::Value& value, std::optional<std::int64_t> expected) {
    if (!value.is_object()) return invalid();
    const std::int64_t contact = TRY(record_id(value.find("id")));
    // With no expected id, as for list rows and create, any valid id passes; otherwise the record
    // must be the one asked for.
    if (expected && contact != *expected) return invalid();
    json::Value out = json::Value::object();
    out.set("id", json::Value(std::to_string(contact)));
    for (std::string_view key :
         {"companyName", "initials", "firstname", "prefix", "lastname", "gender", "street", "number", "suffix",
          "zipcode", "city", "state", "country", "email", "tel1", "tel2", "tel3", "fax1", "fax2", "fax3", "vat", "coc",
          "handle", "updated_at"}) {
        const json::Value* field = value.find(key);
        if (field == nullptr) continue;
        if (field->is_null()) {
            out.set(key, json::Value());
            continue;
        }
        if (!field->is_string() || field->as_string().size() > 1024 || has_control(field->as_string()))
            return invalid();
        out.set(key, json::Value(output::safe_text(field->as_string())));
    }
    return out;
}

Result<json::Value> Plan::project(const json::Value& answer) const {
    // 1.
    const json::Value* data = answer.is_object() ? answer.find("data") : nullptr;
    if (data == nullptr) return invalid();
    // 2.
    if (dry_run_write) {
        // A dry run must echo dry_run true, the action "admin.holders." plus the verb, and the
        // plan's own account. The preview is rebuilt with holder_id from the plan and
        // supplier_mutations always false.
        if (!data->is_object()) return invalid();
        const json::Value* dry_run = data->find("dry_run");
        if (dry_run == nullptr || !dry_run->is_bool() || !dry_run->as_bool()) return invalid();
        const json::Value* action = data->find("action");
        if (!equal_text(action, "admin.holders." + verb)) return invalid();
        const json::Value* account_id = data->find("account_id");
        // Any account_id that is not an integer equal to the plan's account is refused.
        if (account_id == nullptr || !account_id->is_number() || !account_id->is_integer() ||
            account_id->as_int64() != account)
            return invalid();
        json::Value preview = json::Value::object();
        preview.set("dry_run", true);
        preview.set("action", *action);
        preview.set("account_id", *account_id);
        preview.set("holder_id", holder ? json::Value(*holder) : json::Value());
        preview.set("supplier_mutations", false);
        return object_with("data", std::move(preview));
    }
    // 3.
    if (verb == "list" || verb == "domains") return page(*this, *data, answer);

    json::Value out = json::Value::object();
    // recovery is tested alongside the verb, so a recovery plan always takes the mutation-record
    // branch and never reaches the delete or contact checks.
    if (verb == "mutation" || recovery) {
        // 4.
        out.set("data", TRY(mutation_record(*this, *data)));
    } else if (verb == "delete") {
        // 6.
        if (!holder || !data->is_object()) return invalid();
        // The receipt must name the plan's holder and report deleted true; the printed receipt is
        // rebuilt from the plan's holder.
        if (TRY(record_id(data->find("id"))) != *holder) return invalid();
        const json::Value* deleted = data->find("deleted");
        if (deleted == nullptr || !deleted->is_bool() || !deleted->as_bool()) return invalid();
        json::Value gone = json::Value::object();
        gone.set("id", json::Value(std::to_string(*holder)));
        gone.set("deleted", true);
        out.set("data", std::move(gone));
    } else {
        // 5.
        out.set("data", TRY(public_contact(*data, verb == "create" ? std::nullopt : holder)));
    }
    // 7.
    if (verb == "create" || verb == "update" || verb == "delete") out.set("operation", TRY(operation_summary(answer)));
    // 8.
    const json::Value* meta = answer.find("meta");
    // The ETag is optional: any surrounding double quotes are stripped, and it is kept only when
    // what remains passes lower_hex64. Otherwise it is silently omitted rather than refused.
    const json::Value* etag = meta != nullptr && meta->is_object() ? meta->find("etag") : nullptr;
    if (etag != nullptr && etag->is_string()) {
        std::string_view bare = etag->as_string();
        while (!bare.empty() && bare.front() == '"') bare.remove_prefix(1);
        while (!bare.empty() && bare.back() == '"') bare.remove_suffix(1);
        const json::Value bare_value{bare};
        if (validators::lower_hex64(&bare_value)) out.set("meta", object_with("etag", bare_value));
    }
    return out;
}

Status Plan::execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) {
    if (recovery) {
        // Sent once, with no key: an uncertain recovery is repeated only by
        // the operator, with the same mutation and confirmations.
        const std::string full = TRY(config::account_path(session.profile.account, path));
        // config::account_path places the plan's relative path under the session profile's account
        // before the request is sent.
        json::Value answer = TRY(session.request(app, leaf, method, full, body.get(), headers));
        auto projected = project(answer);
        // The raw answer is erased once projected, so only the verified projection outlives this
        // call.
        config::erase_json(answer);
        return workflow::print_wiped(app, leaf, std::move(projected));
    }
    std::optional<json::Value> copy;
    // Protected cannot be copied, so the JSON value is copied out for the request while the plan
    // keeps its own body.
    if (body.has_value()) copy = *body;
    workflow::Request request(method, path, std::move(copy), headers);
    return workflow::print_wiped(app, leaf, workflow::perform(app, leaf, session, *this, std::move(request)));
}

}  // namespace admin_holder_contacts
