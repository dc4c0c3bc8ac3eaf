// The mail-test records the portal answers with, and the private send marker
// that keeps one intent from being sent twice from one configuration.
#include <chrono>
#include <set>

#include "core/digest.hpp"
#include "core/text.hpp"
#include "engine/workflow.hpp"
#include "state/endpoint.hpp"
#include "modules/admin_reads/admin_reads.hpp"
#include "modules/portal_admin_tools/portal_admin_tools.hpp"

namespace portal_admin_tools {

namespace {

// Upper bound on what Marker::check reads back; the content is the compact JSON object of eight
// members built by marker_content.
constexpr std::uint64_t kMarkerLimit = 8192;

// Only a real JSON false counts; a missing member, a null or the string "false" does not.
bool is_false(const json::Value* v) { return v != nullptr && v->is_bool() && !v->as_bool(); }
bool is_bool(const json::Value* v, bool expected) {
    return v != nullptr && v->is_bool() && v->as_bool() == expected;
}

// Splits a time point into whole seconds and nanoseconds. floor keeps the nanoseconds non-negative
// before the epoch, e.g. -0.25 s becomes seconds -1 and nanos 750000000.
rfc3339::Instant instant_of(rfc3339::Time t) {
    const auto since = t.time_since_epoch();
    auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    return rfc3339::Instant{seconds.count(), static_cast<std::uint32_t>(nanos.count())};
}

// One allowed attempt state, together with what the dispatch and completion times and the two
// flags must then be.
struct StateRow {
    std::string_view name;
    int dispatched;  // 0 null, 1 set, 2 either
    bool completed;
    bool transport_accepted;
    bool requires_reconciliation;
};

// A blocked attempt may have a dispatch time or not, and only an accepted one has a completion
// time. Every name here is 7 to 11 characters long, which matches the length check in receipt.
constexpr StateRow kStates[] = {
    {"prepared", 0, false, false, true},   {"dispatching", 1, false, false, true},
    {"uncertain", 1, false, false, true},  {"accepted", 1, true, true, false},
    {"blocked", 2, false, false, false},
};

// Exit code 1 with a fixed text, so no path or system detail is shown.
error::Error local_failure() { return error::Error(1, "The local file operation could not be completed safely."); }

}  // namespace

Result<rfc3339::Instant> timestamp(const json::Value* value, rfc3339::Time now) {
    if (value == nullptr || !value->is_string()) return invalid();
    const std::string_view s = value->as_string();
    // Cheap shape checks run before the full parser: a 'T' at index 10, and the seconds digits at
    // 17 and 18 compared as text below "60", so "…:60Z" is refused here.
    if (s.size() < 20 || s.size() > 64 || s[10] != 'T' || s.substr(17, 2) >= "60") return invalid();
    const auto instant = rfc3339::parse_instant(s, rfc3339::LeapSecond::Refuse);
    if (!instant) return invalid();
    // The limit is now plus 30 seconds with now's fraction kept; at 12:00:00.5, a time up to
    // 12:00:30.5 is accepted.
    rfc3339::Instant limit = instant_of(now);
    limit.seconds += 30;
    if (*instant > limit) return invalid();
    return *instant;
}

Result<std::optional<rfc3339::Instant>> optional_timestamp(const json::Value* value, rfc3339::Time now) {
    // A missing member is refused; only an explicit null stands for "no time".
    if (value == nullptr) return invalid();
    if (value->is_null()) return std::optional<rfc3339::Instant>();
    return std::optional<rfc3339::Instant>(TRY(timestamp(value, now)));
}

Result<json::Value> receipt(const json::Value& value, std::int64_t account, std::int64_t actor,
                            std::optional<std::string_view> intent_id, rfc3339::Time now) {
    if (!value.is_object()) return invalid();
    const json::Value* intent = value.find("intent_id");
    // The answer's intent must already be a lower-case UUID; this check does not lower its case.
    if (intent == nullptr || !intent->is_string() || !text::lower_uuid(intent->as_string())) return invalid();
    // When the caller asks about one intent, the answer must be about exactly that intent.
    if (intent_id && intent->as_string() != *intent_id) return invalid();
    const json::Value* actor_id = value.find("actor_id");
    // The record must belong to the given actor and account, and a non-positive actor refuses
    // every record.
    if (actor <= 0 || actor_id == nullptr || actor_id->as_int64() != actor) return invalid();
    const json::Value* context = value.find("context_account_id");
    if (context == nullptr || context->as_int64() != account) return invalid();
    if (!is_false(value.find("inbox_delivery_confirmed"))) return invalid();
    const rfc3339::Instant created = TRY(timestamp(value.find("created_at"), now));
    const auto dispatched = TRY(optional_timestamp(value.find("dispatch_started_at"), now));
    const auto completed = TRY(optional_timestamp(value.find("completed_at"), now));
    // The times must run created ≤ dispatch_started ≤ completed, and a completion time without a
    // dispatch time is refused.
    if (dispatched && *dispatched < created) return invalid();
    if (completed && (!dispatched || *completed < *dispatched)) return invalid();
    // Only 7 to 11 characters can name a state, so longer text is refused before the table is
    // searched.
    const json::Value* state = value.find("state");
    if (state == nullptr || !state->is_string() || state->as_string().size() < 7 || state->as_string().size() > 11)
        return invalid();
    const StateRow* row = nullptr;
    for (const StateRow& r : kStates)
        if (r.name == state->as_string()) row = &r;
    if (row == nullptr) return invalid();
    // For example, "accepted" needs both times set, transport_accepted true and
    // requires_reconciliation false, while "prepared" needs no dispatch time and no completion
    // time.
    if ((row->dispatched == 0 && dispatched) || (row->dispatched == 1 && !dispatched) ||
        row->completed != completed.has_value())
        return invalid();
    if (!is_bool(value.find("transport_accepted"), row->transport_accepted) ||
        !is_bool(value.find("requires_reconciliation"), row->requires_reconciliation))
        return invalid();
    json::Value out = json::Value::object();
    // A check above has found each of these ten keys, so find never yields null here; any other
    // member of the answer is dropped.
    for (const std::string_view key : {"intent_id", "actor_id", "context_account_id", "inbox_delivery_confirmed",
                                       "created_at", "dispatch_started_at", "completed_at", "state",
                                       "transport_accepted", "requires_reconciliation"})
        out.set(key, *value.find(key));
    return out;
}

Result<json::Value> review(const json::Value& answer, std::int64_t account, rfc3339::Time now) {
    const json::Value* data = answer.is_object() ? answer.find("data") : nullptr;
    if (data == nullptr || !data->is_object()) return invalid();
    const json::Value* actor = data->find("actor_id");
    // The actor comes from the review answer itself, and every attempt must then match that actor
    // and the given account.
    const auto actor_id = actor != nullptr ? actor->as_int64() : std::nullopt;
    if (!actor_id || *actor_id <= 0) return invalid();
    const json::Value* recipient = data->find("recipient");
    if (recipient == nullptr || !recipient->is_string() || !admin_reads::email(recipient->as_string()))
        return invalid();
    const json::Value* tag = data->find("version");
    // The tag must already be canonical. version() strips quotes, so a quoted or upper-case tag
    // compares unequal and is refused.
    if (tag == nullptr || !tag->is_string() || TRY(version(tag->as_string())) != tag->as_string()) return invalid();
    if (!is_false(data->find("recipient_editable"))) return invalid();
    const json::Value* attempts = data->find("attempts");
    // At most ten attempts are accepted.
    if (attempts == nullptr || !attempts->is_array() || attempts->as_array().size() > 10) return invalid();
    json::Value projected = json::Value::array();
    std::set<std::string> seen;
    for (const json::Value& attempt : attempts->as_array()) {
        json::Value record = TRY(receipt(attempt, account, *actor_id, std::nullopt, now));
        // A repeated intent id among the attempts refuses the whole review.
        if (!seen.insert(std::string(record["intent_id"].as_string())).second) return invalid();
        projected.push(std::move(record));
    }
    json::Value out = json::Value::object();
    out.set("actor_id", json::Value(*actor_id));
    out.set("attempts", std::move(projected));
    out.set("recipient", *recipient);
    // Written as the false value that the check above required.
    out.set("recipient_editable", json::Value(false));
    out.set("version", *tag);
    json::Value result = json::Value::object();
    result.set("data", std::move(out));
    return result;
}

bool enabled(const json::Value& capabilities, std::string_view full_path) {
    const json::Value* data = capabilities.is_object() ? capabilities.find("data") : nullptr;
    const json::Value* operations = data != nullptr && data->is_object() ? data->find("operations") : nullptr;
    if (operations == nullptr || !operations->is_array()) return false;
    for (const json::Value& entry : operations->as_array()) {
        // Entries that are not objects, not enabled or not POST are skipped, and the first route
        // that matches the full path is enough.
        if (!entry.is_object()) continue;
        const json::Value* on = entry.find("enabled");
        const json::Value* method = entry.find("method");
        const json::Value* route = entry.find("path");
        if (on == nullptr || !on->is_bool() || !on->as_bool()) continue;
        if (method == nullptr || !method->is_string() || method->as_string() != "POST") continue;
        if (route != nullptr && route->is_string() && workflow::route_matches(route->as_string(), full_path))
            return true;
    }
    return false;
}

std::string marker_content(std::int64_t actor, std::int64_t account, std::string_view endpoint,
                           std::string_view key, std::string_view intent_id, std::string_view principal,
                           std::string_view version) {
    json::Value content = json::Value::object();
    content.set("actor_id", json::Value(actor));
    // The account is stored as decimal text, while the actor is stored as a number.
    content.set("context_account_id", json::Value(std::to_string(account)));
    content.set("endpoint", json::Value(endpoint));
    content.set("idempotency_key", json::Value(key));
    content.set("intent_id", json::Value(intent_id));
    content.set("principal_id", json::Value(principal));
    content.set("schema", json::Value("orvanta-portal-mail-test/v2"));
    content.set("version", json::Value(version));
    return json::write_compact(content);
}

std::string marker_name(std::string_view endpoint, std::int64_t account, std::string_view intent_id) {
    std::string material(endpoint);
    material += '\0';
    material += std::to_string(account);
    material += '\0';
    material += intent_id;
    return "portal-mail-test-" + digest::sha256_hex(material) + ".json";
}

Result<Marker> Marker::reserve(const std::filesystem::path& dir, std::string_view endpoint,
                               const PortalToolsPlan& plan, std::string_view key, std::string_view principal) {
    // Only a send plan can reserve a marker.
    const auto* send = std::get_if<Action::Send>(&plan.action.value);
    if (send == nullptr) return invalid();
    TRY(private_file::ensure_private_dir(dir));
    // Every spelling of one portal shares its markers; one an earlier build
    // named after the endpoint as typed still says that the test may have
    // been sent.
    const std::string server = endpoint::record_key(endpoint);
    // When the typed endpoint differs from its record key, an existing marker under the typed name
    // also blocks the send. So does failing to learn whether one exists, and both cases are
    // reported as uncertain.
    if (server != endpoint) {
        auto earlier = config::metadata_exists(dir / marker_name(endpoint, plan.account, send->intent_id));
        if (!earlier.ok() || *earlier) return uncertain(send->intent_id, invalid());
    }
    Marker marker;
    marker.path_ = dir / marker_name(server, plan.account, send->intent_id);
    // Any failure to create the file is reported as uncertain with its detail discarded, and
    // reserve returns before writing anything.
    auto created = private_file::create_private(marker.path_);
    if (!created.ok()) return uncertain(send->intent_id, std::move(created).take_error());
    marker.file_ = std::move(created).take();
    // The content names the record key, not the endpoint as typed.
    marker.content_ =
        marker_content(send->confirm_user, plan.account, server, key, send->intent_id, principal, send->version);
    // The bytes are written, flushed and the parent directory synced, in that order. A failure
    // after creation returns an error but leaves the file in place.
    if (!private_file::write_all(marker.file_.fd(), marker.content_).ok()) return local_failure();
    if (!private_file::full_flush(marker.file_.fd()).ok()) return local_failure();
    TRY(private_file::sync_parent(marker.path_));
    // The marker is returned only after its file has been read back and matched.
    TRY(marker.check());
    return marker;
}

// The identity check runs before and after the read, so the compared bytes come from the same
// owner-only file that reserve created.
Status Marker::check() const {
    TRY(private_file::verify_same_private(path_, file_));
    const secret::Secret bytes = TRY(private_file::read_private(path_, kMarkerLimit));
    if (bytes.view() != content_) return invalid();
    TRY(private_file::verify_same_private(path_, file_));
    return ok_status();
}

}  // namespace portal_admin_tools
