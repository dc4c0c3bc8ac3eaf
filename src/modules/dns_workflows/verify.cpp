// Verification of every DNS answer against the plan that asked for it. Only
// values that were checked, or rebuilt from the plan, reach the projection.
#include <algorithm>
#include <array>
#include <string>

#include "state/config.hpp"
#include "modules/dns_workflows/dns_workflows.hpp"
#include "modules/dns_workflows/detail.hpp"
#include "core/text.hpp"
#include "modules/dns_workflows/original_plans.hpp"
#include "state/endpoint.hpp"

namespace dns_workflows {

namespace {

using detail::member;

// The statuses a schedule answer may report at all. schedule() refuses any other status first, and
// state_fits then narrows the accepted ones by verb.
constexpr std::array<std::string_view, 8> kScheduleStates = {
    "none", "draft", "paused", "failed", "applied", "applying", "scheduled", "cancelled",
};

bool is_string(const json::Value* v, std::string_view expected) {
    return v != nullptr && v->is_string() && v->as_string() == expected;
}

// Only a present boolean true counts. The string "true" or the number 1 reads as false.
bool is_true(const json::Value* v) { return v != nullptr && v->is_bool() && v->as_bool(); }

// A missing member reads as null.
const json::Value& or_null(const json::Value* v) {
    // One function-local static null is shared by every call, so the returned reference stays
    // valid after the call ends.
    static const json::Value kNull;
    return v != nullptr ? *v : kNull;
}

// An absent record id becomes JSON null, so it can be compared with an answer's
// "requested_record_id", where null stands for no record named.
json::Value optional_id(const std::optional<std::int64_t>& id) { return id ? json::Value(*id) : json::Value(); }

// A version must be a string that version_text accepts. A numeric version is refused even if it
// would read the same.
bool is_version(const json::Value* v) { return v != nullptr && v->is_string() && version_text(v->as_string()); }

// The zone members of an answer object: "zone_id" must be there, "zone" may.
Result<std::int64_t> zone_of(const Zone& zone, const json::Value& object) {
    // A missing zone_id refuses the object before Zone::matches sees it. A missing "zone" name is
    // passed on as nullptr for matches to judge.
    const json::Value* id = member(object, "zone_id");
    if (id == nullptr) return invalid();
    return zone.matches(id, member(object, "zone"));
}

// Two RFC 3339 texts naming the same UTC second.
Status same_instant(const json::Value* a, const json::Value* b) {
    // Both sides must be present strings. Only the parsed seconds are compared, and text that
    // fails to parse on either side refuses.
    if (a == nullptr || b == nullptr || !a->is_string() || !b->is_string()) return invalid();
    const auto x = detail::rfc3339(a->as_string());
    const auto y = detail::rfc3339(b->as_string());
    if (!x || !y || x->seconds != y->seconds) return invalid();
    return ok_status();
}

// A plan without a body has no members, so every lookup yields nullptr and callers treat the
// member as not sent.
const json::Value* body_member(const Plan& plan, std::string_view key) {
    return plan.body ? member(*plan.body, key) : nullptr;
}

}  // namespace

// The body is erased through config::erase_json when the plan is destroyed, so its contents do not
// outlive the plan.
Plan::~Plan() {
    if (body) config::erase_json(*body);
}

// Order matters. Original plans and exports are routed before the method test, so a GET of those
// kinds never becomes Route::Read. A change-plan create is a proposal only when it is not a dry
// run; otherwise it falls through to Write.
Route Plan::route() const {
    if (kind == PlanKind::OriginalPlan) return Route::Original;
    if (kind == PlanKind::RecordsExport) return Route::Export;
    if (method == "GET") return Route::Read;
    if (kind == PlanKind::RecordWrite) return Route::RecordWrite;
    if (kind == PlanKind::ChangePlanCreate && !dry_run) return Route::Proposal;
    return Route::Write;
}

// A dry-run GET is not a preview. project() sends it down the ordinary read path rather than to
// preview_projection.
bool Plan::preview() const { return dry_run && method != "GET"; }

// Once accept_version_read has stored If-Match, this turns false, so the version read happens at
// most once per plan.
bool Plan::needs_version_read() const { return kind == PlanKind::RecordWrite && !headers.contains("If-Match"); }

// The zone text must encode as one path segment. An encoding failure, like a missing zone or a
// kind other than record write, makes the result an error.
Result<std::string> Plan::version_read_path() const {
    if (kind != PlanKind::RecordWrite || !zone) return invalid();
    return "/dns/zones/" + TRY(endpoint::path_segment(zone->text)) + "/records";
}

// The answer's meta must name the plan's zone, and its "version" must equal the answer's etag.
// Only then is the tag stored, wrapped in double quotes: tag abc becomes If-Match "abc".
Status Plan::accept_version_read(const json::Value& answer) {
    if (kind != PlanKind::RecordWrite || !zone) return invalid();
    const json::Value* meta = member(answer, "meta");
    if (meta == nullptr || member(*meta, "zone_id") == nullptr) return invalid();
    TRY(zone->matches(member(*meta, "zone_id"), member(*meta, "zone")));
    const std::string tag = TRY(etag(answer));
    if (!is_string(member(*meta, "version"), tag)) return invalid();
    headers["If-Match"] = "\"" + tag + "\"";
    return ok_status();
}

// These are the action names that an answer's "operation.action" and a preview's "action" must
// equal. Any record-write verb other than create or update yields delete, any schedule verb
// outside set, pause and resume yields cancel, and any webhook verb but update yields delete.
// Read-only kinds give an empty name.
std::string_view Plan::action() const {
    switch (kind) {
        case PlanKind::ChangePlanCreate:
            return "dns.change-plan.create";
        case PlanKind::RecordWrite:
            if (verb == "create") return "dns.records.create";
            if (verb == "update") return "dns.records.update";
            return "dns.records.delete";
        case PlanKind::ChangePlanApply:
            return "dns.change-plan.apply";
        case PlanKind::Schedule:
            if (verb == "set") return "dns.schedule.put";
            if (verb == "pause") return "dns.schedule.pause";
            if (verb == "resume") return "dns.schedule.resume";
            return "dns.schedule.cancel";
        case PlanKind::Webhook:
            if (verb == "update") return "webhooks.update";
            return "webhooks.delete";
        case PlanKind::RecordsList:
        case PlanKind::RecordsExport:
        case PlanKind::OriginalPlan:
            return "";
    }
    // Reached only for a kind value outside the listed enumerators.
    return "";
}

// The operation must carry a UUID id, the plan's account, the plan's action and status
// "succeeded". The projection copies only the checked id and account and restates the action and
// status itself.
Result<json::Value> Plan::operation(const json::Value& answer) const {
    const json::Value* o = member(answer, "operation");
    if (o == nullptr || !o->is_object()) return invalid();
    const json::Value* id = member(*o, "id");
    if (!uuid_text(id)) return invalid();
    const json::Value* account_id = member(*o, "account_id");
    // The account is compared as decimal text: an answer of 42 matches the plan's account "42",
    // but not "042".
    if (std::to_string(TRY(number(account_id, false))) != account) return invalid();
    if (!is_string(member(*o, "action"), action())) return invalid();
    if (!is_string(member(*o, "status"), "succeeded")) return invalid();
    json::Value out = json::Value::object();
    out.set("account_id", *account_id);
    out.set("action", json::Value(action()));
    out.set("id", *id);
    out.set("status", json::Value("succeeded"));
    return out;
}

// Verifies a change-plan draft. When stored is true, it expects a saved draft with status "draft",
// a UUID id and expires_at. When false, it expects a dry-run result with status "preview" and no
// id.
Result<json::Value> Plan::draft(const json::Value& v, const Zone& plan_zone, bool stored) const {
    if (!v.is_object()) return invalid();
    const std::int64_t zone_id = TRY(zone_of(plan_zone, v));
    const json::Value* version_value = member(v, "version");
    if (!is_version(version_value)) return invalid();
    const json::Value* answer_changes = member(v, "changes");
    if (body) {
        // If the body sent expected_version, the answer's version must be that same string. A
        // non-string expected_version refuses every answer.
        if (const json::Value* expected = member(*body, "expected_version");
            expected != nullptr && !(expected->is_string() && detail::equal(*expected, *version_value)))
            return invalid();
        // Changes must match both ways: sent changes must come back equal, and an answer may carry
        // changes only when the body sent them. A plan without a body allows none.
        if (const json::Value* sent = member(*body, "changes")) {
            if (answer_changes == nullptr || !detail::equal(*sent, *answer_changes)) return invalid();
        } else if (answer_changes != nullptr) {
            return invalid();
        }
    } else if (answer_changes != nullptr) {
        return invalid();
    }
    const json::Value* status = member(v, "status");
    if (!is_string(status, stored ? "draft" : "preview")) return invalid();

    json::Value out = json::Value::object();
    out.set("changes", or_null(answer_changes));
    // At most 10000 record rows and a zone name of at most 253 characters are accepted; records
    // and scalar enforce these limits.
    out.set("records", TRY(records(member(v, "records"), RowKind::Record, 10000)));
    out.set("status", *status);
    out.set("version", *version_value);
    out.set("zone", json::Value(TRY(scalar(member(v, "zone"), 253, false))));
    out.set("zone_id", json::Value(zone_id));
    if (stored) {
        const json::Value* id = member(v, "id");
        if (!uuid_text(id)) return invalid();
        out.set("expires_at", TRY(timestamp(member(v, "expires_at"), false)));
        out.set("id", *id);
    }
    return out;
}

namespace {

// The record change the server reports back in a preview: the body with
// the action and, for an existing record, its id.
json::Value previewed_change(const Plan& plan) {
    // Copies the whole body, then sets "action" to the plan's verb. The "id" is added only when
    // the plan names an existing record. The result is a one-element array.
    json::Value change = *plan.body;
    change.set("action", json::Value(plan.verb));
    if (plan.record_id) change.set("id", json::Value(*plan.record_id));
    json::Value list = json::Value::array();
    list.push(std::move(change));
    return list;
}

// Every preview must report dry_run true, the plan's action and the plan's account. Each kind then
// checks its own members of "plan". Only a change-plan draft is carried into the output; the other
// kinds' plan objects are verified and dropped.
Result<json::Value> preview_projection(const Plan& plan, const json::Value& data) {
    if (!is_true(member(data, "dry_run"))) return invalid();
    if (!is_string(member(data, "action"), plan.action())) return invalid();
    const json::Value* account_id = member(data, "account_id");
    if (std::to_string(TRY(number(account_id, false))) != plan.account) return invalid();

    // Kinds that read no member of the plan accept an answer without one. These are the read-only
    // kinds and webhook plans without a webhook id.
    const json::Value& p = or_null(member(data, "plan"));
    std::optional<json::Value> drafted;
    switch (plan.kind) {
        case PlanKind::ChangePlanCreate:
            if (!plan.zone) return invalid();
            drafted = TRY(plan.draft(p, *plan.zone, false));
            break;
        case PlanKind::RecordWrite: {
            if (!plan.zone || !plan.body) return invalid();
            TRY(zone_of(*plan.zone, p));
            if (!is_string(member(p, "record_action"), plan.verb)) return invalid();
            if (!detail::equal(or_null(member(p, "requested_record_id")), optional_id(plan.record_id)))
                return invalid();
            if (!is_version(member(p, "version"))) return invalid();
            const json::Value* sent = member(p, "changes");
            // The expected change is a copy of the body. It is erased right after the comparison,
            // before either outcome returns.
            json::Value expected = previewed_change(plan);
            const bool same = sent != nullptr && detail::equal(*sent, expected);
            config::erase_json(expected);
            if (!same) return invalid();
            break;
        }
        case PlanKind::ChangePlanApply:
            if (!is_string(member(p, "plan_id"), plan.plan_id)) return invalid();
            break;
        case PlanKind::Schedule:
            if (!plan.zone) return invalid();
            TRY(zone_of(*plan.zone, p));
            if (plan.verb == "set") {
                const json::Value* sent = body_member(plan, "changes");
                if (sent == nullptr || !sent->is_array()) return invalid();
                // change_count must equal the number of changes sent. For example, three sent
                // changes need change_count 3. The execute_at times must also name the same
                // second.
                const std::int64_t count = TRY(number(member(p, "change_count"), false));
                if (static_cast<std::uint64_t>(count) != sent->size()) return invalid();
                TRY(same_instant(body_member(plan, "execute_at"), member(p, "execute_at")));
            } else if (!is_string(member(p, "action"), plan.verb)) {
                return invalid();
            }
            break;
        case PlanKind::Webhook:
            // Without a webhook id there is no single webhook to match, so the plan object is not
            // inspected.
            if (!plan.webhook_id.empty()) {
                if (!is_string(member(p, "webhook_id"), plan.webhook_id)) return invalid();
                if (!is_string(member(p, "action"), plan.verb)) return invalid();
            }
            break;
        case PlanKind::RecordsList:
        case PlanKind::RecordsExport:
        case PlanKind::OriginalPlan:
            break;
    }

    json::Value inner = json::Value::object();
    inner.set("account_id", *account_id);
    inner.set("action", json::Value(plan.action()));
    inner.set("dry_run", json::Value(true));
    if (drafted) inner.set("plan", std::move(*drafted));
    json::Value out = json::Value::object();
    out.set("data", std::move(inner));
    return out;
}

// The page's meta must name the plan's zone, and its version must equal the etag. The output
// restates that one tag as both "etag" and "version", with at most 10000 rows.
Result<json::Value> records_list(const Plan& plan, const json::Value& root, const json::Value& data) {
    const json::Value* meta = member(root, "meta");
    if (meta == nullptr || !meta->is_object() || !plan.zone) return invalid();
    if (member(*meta, "zone_id") == nullptr) return invalid();
    const std::int64_t zone_id = TRY(zone_of(*plan.zone, *meta));
    const std::string tag = TRY(etag(root));
    if (!is_string(member(*meta, "version"), tag)) return invalid();
    json::Value rows = TRY(records(&data, RowKind::Record, 10000));
    std::string zone_name = TRY(scalar(member(*meta, "zone"), 253, false));

    json::Value out_meta = json::Value::object();
    out_meta.set("etag", json::Value(tag));
    out_meta.set("version", json::Value(tag));
    out_meta.set("zone", json::Value(std::move(zone_name)));
    out_meta.set("zone_id", json::Value(zone_id));
    json::Value out = json::Value::object();
    out.set("data", std::move(rows));
    out.set("meta", std::move(out_meta));
    return out;
}

// An answer replayed for a key that another change was first sent under
// could describe that other record. Where the answer names the record (its
// name, type or value, or the changes it made), it must be the record this
// command asked for; names and types without regard to ASCII case.
Status describes_the_record_asked_for(const Plan& plan, const json::Value& data) {
    for (std::string_view name : {"name", "type", "value"}) {
        const json::Value* told = member(data, name);
        const json::Value* asked = body_member(plan, name);
        if (told == nullptr || asked == nullptr) continue;
        if (name != "value" && told->is_string() && asked->is_string()) {
            if (!text::iequals_ascii(told->as_string(), asked->as_string())) return invalid();
        } else if (!detail::equal(*told, *asked)) {
            return invalid();
        }
    }
    if (const json::Value* changes = member(data, "changes")) {
        json::Value expected = previewed_change(plan);
        const bool same = detail::equal(*changes, expected);
        config::erase_json(expected);
        if (!same) return invalid();
    }
    return ok_status();
}

// Verifies an applied record write. It needs the plan's zone, verb and requested id, status
// "applied", a boolean "published", a version, and UUID record and mutation ids.
Result<json::Value> record_write(const Plan& plan, const json::Value& root, const json::Value& data) {
    if (!data.is_object() || !plan.zone) return invalid();
    const std::int64_t zone_id = TRY(zone_of(*plan.zone, data));
    if (!is_string(member(data, "record_action"), plan.verb)) return invalid();
    const json::Value requested = optional_id(plan.record_id);
    if (!detail::equal(or_null(member(data, "requested_record_id")), requested)) return invalid();
    if (!is_string(member(data, "status"), "applied")) return invalid();
    const json::Value* published = member(data, "published");
    if (published == nullptr || !published->is_bool()) return invalid();
    const json::Value* version_value = member(data, "version");
    if (!is_version(version_value)) return invalid();
    const json::Value* id = member(data, "id");
    const json::Value* mutation_id = member(data, "dns_mutation_id");
    if (!uuid_text(id) || !uuid_text(mutation_id)) return invalid();
    // The operation's id must equal the data's id. An answer with no operation compares null
    // against a UUID and is refused.
    const json::Value* operation = member(root, "operation");
    if (!detail::equal(operation != nullptr ? or_null(member(*operation, "id")) : or_null(nullptr), *id))
        return invalid();
    TRY(describes_the_record_asked_for(plan, data));

    json::Value inner = json::Value::object();
    inner.set("dns_mutation_id", *mutation_id);
    inner.set("id", *id);
    inner.set("published", *published);
    inner.set("record_action", json::Value(plan.verb));
    // The requested record id is taken from the plan, not the answer, after both were found equal.
    inner.set("requested_record_id", requested);
    inner.set("status", json::Value("applied"));
    inner.set("version", *version_value);
    // The zone name is copied as the answer gave it, null when absent; zone_of already held it
    // against the plan's zone.
    inner.set("zone", or_null(member(data, "zone")));
    inner.set("zone_id", json::Value(zone_id));
    json::Value out = json::Value::object();
    out.set("data", std::move(inner));
    return out;
}

// The answer must name the plan's own plan id, status "applied", a boolean "published" and a
// version. zone_id is only read as a number; no Zone is compared here.
Result<json::Value> change_plan_apply(const Plan& plan, const json::Value& data) {
    if (!is_string(member(data, "id"), plan.plan_id)) return invalid();
    if (!is_string(member(data, "status"), "applied")) return invalid();
    const json::Value* published = member(data, "published");
    if (published == nullptr || !published->is_bool()) return invalid();
    const json::Value* version_value = member(data, "version");
    if (!is_version(version_value)) return invalid();
    const std::int64_t zone_id = TRY(number(member(data, "zone_id"), false));

    json::Value inner = json::Value::object();
    inner.set("id", json::Value(plan.plan_id));
    inner.set("published", *published);
    inner.set("status", json::Value("applied"));
    inner.set("version", *version_value);
    inner.set("zone_id", json::Value(zone_id));
    json::Value out = json::Value::object();
    out.set("data", std::move(inner));
    return out;
}

// The state a successful verb must leave. For example, pause must report "paused", so a
// "scheduled" answer to a pause is refused. get accepts any state, and unknown verbs accept none.
bool state_fits(std::string_view verb, std::string_view state) {
    if (verb == "set" || verb == "resume") return state == "scheduled";
    if (verb == "pause") return state == "paused";
    if (verb == "cancel") return state == "none" || state == "cancelled";
    return verb == "get";
}

// Each sent change against the row the server scheduled for it.
Status same_changes(const json::Value& sent, const json::Value& rows) {
    if (!sent.is_array() || sent.size() != rows.size()) return invalid();
    static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
        {"type", "type"},         {"value", "value"},   {"ttl", "TTL"},         {"priority", "priority"},
        {"weight", "weight"},     {"port", "port"},     {"comment", "comment"}, {"proxied", "proxied"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const json::Value& c = sent.as_array()[i];
        const json::Value& r = rows.as_array()[i];
        const json::Value* action = member(c, "action");
        if (action == nullptr || !action->is_string()) return invalid();
        const std::string& a = action->as_string();
        const char* row_action = a == "create" ? "add" : a == "update" ? "edit" : a == "delete" ? "delete" : nullptr;
        if (row_action == nullptr || !is_string(member(r, "action"), row_action)) return invalid();
        if (const json::Value* id = member(c, "id")) {
            const json::Value* row_id = member(r, "recordID");
            if (row_id == nullptr || !detail::equal(*id, *row_id)) return invalid();
        }
        if (a == "delete") continue;
        for (const auto& [body_key, row_key] : kPairs) {
            const json::Value* v = member(c, body_key);
            if (v == nullptr) continue;
            const json::Value* w = member(r, row_key);
            if (w == nullptr || !detail::equal(*v, *w)) return invalid();
        }
    }
    return ok_status();
}

// The status must be a known schedule state that fits the verb. The id must be null or a UUID, and
// failure_code null or valid code text. The changes may hold at most 100 change rows.
Result<json::Value> schedule(const Plan& plan, const json::Value& root, const json::Value& data) {
    if (!data.is_object() || !plan.zone) return invalid();
    const std::int64_t zone_id = TRY(zone_of(*plan.zone, data));
    const json::Value* status = member(data, "status");
    if (status == nullptr || !status->is_string() ||
        std::find(kScheduleStates.begin(), kScheduleStates.end(), status->as_string()) == kScheduleStates.end())
        return invalid();
    const json::Value* id = member(data, "id");
    if (id == nullptr || !(id->is_null() || uuid_text(id))) return invalid();
    if (!state_fits(plan.verb, status->as_string())) return invalid();
    // execute_at may be null. When the body sent it as a string, both must name the same second.
    json::Value execute_at = TRY(timestamp(member(data, "execute_at"), true));
    if (const json::Value* sent = body_member(plan, "execute_at"); sent != nullptr && sent->is_string())
        TRY(same_instant(sent, member(data, "execute_at")));
    const json::Value* failure = member(data, "failure_code");
    if (failure == nullptr || !(failure->is_null() || (failure->is_string() && code_text(failure->as_string()))))
        return invalid();
    json::Value rows = TRY(records(member(data, "changes"), RowKind::Change, 100));
    // Only set has sent changes to compare. The other verbs accept whatever rows the server
    // reports.
    if (plan.verb == "set") {
        const json::Value* sent = body_member(plan, "changes");
        if (sent == nullptr) return invalid();
        TRY(same_changes(*sent, rows));
    }

    json::Value inner = json::Value::object();
    inner.set("changes", std::move(rows));
    inner.set("execute_at", std::move(execute_at));
    inner.set("failure_code", *failure);
    inner.set("id", *id);
    inner.set("status", *status);
    inner.set("zone_id", json::Value(zone_id));
    json::Value out = json::Value::object();
    out.set("data", std::move(inner));
    // Only a get carries meta, holding the answer's etag.
    if (plan.verb == "get") {
        json::Value meta = json::Value::object();
        meta.set("etag", json::Value(TRY(etag(root))));
        out.set("meta", std::move(meta));
    }
    return out;
}

}  // namespace

// Original plans are projected by their own module. All other answers must be objects holding
// "data". Previews are diverted before the per-kind checks.
Result<json::Value> Plan::project(const json::Value& answer) const {
    if (kind == PlanKind::OriginalPlan) return original_plans::project(*this, answer);
    const json::Value* data = answer.is_object() ? member(answer, "data") : nullptr;
    if (data == nullptr) return invalid();
    if (preview()) return preview_projection(*this, *data);

    json::Value out;
    switch (kind) {
        case PlanKind::RecordsList:
            out = TRY(records_list(*this, answer, *data));
            break;
        case PlanKind::ChangePlanCreate:
            if (!zone) return invalid();
            out = json::Value::object();
            out.set("data", TRY(draft(*data, *zone, true)));
            break;
        case PlanKind::RecordWrite:
            out = TRY(record_write(*this, answer, *data));
            break;
        case PlanKind::ChangePlanApply:
            out = TRY(change_plan_apply(*this, *data));
            break;
        case PlanKind::Schedule:
            out = TRY(schedule(*this, answer, *data));
            break;
        case PlanKind::Webhook:
            out = TRY(detail::webhook_projection(*this, *data));
            break;
        case PlanKind::RecordsExport:
        case PlanKind::OriginalPlan:
            // An export is written by the protected download, never shown.
            return invalid();
    }
    // Reads carry no operation. Every write additionally needs a verified "operation" from the
    // answer.
    if (method == "GET") return out;
    out.set("operation", TRY(operation(answer)));
    return out;
}

}  // namespace dns_workflows
