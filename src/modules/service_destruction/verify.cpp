// Checks of every purge and Drive answer before anything of it is printed.
#include <array>

#include "core/rfc3339.hpp"
#include "engine/validators.hpp"
#include "engine/workflow.hpp"
#include "modules/service_destruction/service_destruction.hpp"

namespace service_destruction {

namespace {

// The eleven status words a Drive intent record may carry; state() accepts a status only when it
// equals one of them exactly, with no case folding or trimming.
constexpr std::array<std::string_view, 11> kStates = {
    "done",      "ready",     "refused",       "prepared",        "preparing",         "attempted",
    "uncertain", "off_confirmed", "billing_unknown", "refused_unbilled", "provider_confirmed"};

// True only for a present JSON integer that fits in int64 and is zero or more; a null pointer, a
// string such as "5", a fraction or -1 all fail.
bool nonnegative(const json::Value* v) {
    if (v == nullptr || !v->is_number() || !v->is_integer()) return false;
    const auto n = v->as_int64();
    return n && *n >= 0;
}

// Applies the same integer checks as nonnegative and then compares exactly, so a missing or
// non-integer id never matches, even when the expected value is 0.
bool integer_is(const json::Value* v, std::int64_t expected) {
    if (v == nullptr || !v->is_number() || !v->is_integer()) return false;
    const auto n = v->as_int64();
    return n && *n == expected;
}

// Exact string equality; a missing member or a value of any other JSON type never matches.
bool text_is(const json::Value* v, std::string_view expected) {
    return v != nullptr && v->is_string() && v->as_string() == expected;
}

using admin_people::uuid_text;

// Accepts a string of at most maximum ASCII letters, digits and underscores. For example,
// "quota_exceeded" passes, while "quota-exceeded" fails on the hyphen.
bool word(const json::Value& v, std::size_t maximum) {
    if (!v.is_string() || v.as_string().size() > maximum) return false;
    for (char c : v.as_string())
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// When the key is absent, returns a reference to one static null value. Callers can then chain
// find() and equality tests on absent members without checking for null, and the reference never
// dangles.
const json::Value& member(const json::Value& v, std::string_view key) {
    static const json::Value null;
    const json::Value* m = v.find(key);
    return m != nullptr ? *m : null;
}

// The six counters an unfinished Drive intent may report under observed_contents; each must be a
// nonnegative integer, and only these six are copied to the output.
constexpr std::array<std::string_view, 6> kCounters = {"used_bytes",  "current_bytes", "version_bytes",
                                                       "trash_bytes", "file_count",    "folder_count"};

}  // namespace

// Linear scan of the eleven known states; any other text, including a differently cased one, is
// refused.
bool state(std::string_view text) {
    for (std::string_view s : kStates)
        if (s == text) return true;
    return false;
}

// Refuses with the module's usage error rather than unproven(), so a malformed count is reported
// as invalid input and not as an unverified change.
Result<std::int64_t> number(const json::Value* value) {
    if (!nonnegative(value)) return invalid();
    return *value->as_int64();
}

// An absent member is refused, while an explicit null is accepted for an instant that has not
// happened yet. A string must parse as an RFC 3339 instant, and a leap-second instant is refused.
Status timestamp(const json::Value* value) {
    if (value == nullptr) return invalid();
    if (value->is_null()) return ok_status();
    if (!value->is_string() || !rfc3339::parse_instant(value->as_string(), rfc3339::LeapSecond::Refuse))
        return invalid();
    return ok_status();
}

// The purged bytes may not exceed expected when it is given: with expected 1000, an answer of 1200
// is refused and 1000 passes. backup_retention_days must be present and either null or a
// nonnegative integer. Only the three checked members survive the pick.
Result<json::Value> purge_result(const json::Value& value, std::optional<std::int64_t> expected) {
    if (!value.is_object()) return invalid();
    const std::int64_t bytes = TRY(number(value.find("purged_bytes")));
    if (expected && bytes > *expected) return invalid();
    TRY(number(value.find("purged_files")));
    const json::Value* retention = value.find("backup_retention_days");
    if (retention == nullptr || (!retention->is_null() && !nonnegative(retention))) return invalid();
    return pick(value, {"purged_bytes", "purged_files", "backup_retention_days"});
}

// Returns true on the first entry that enables POST on a route matching recovery_path; a non-array
// list, or entries with a non-string path, never grant the recovery.
bool recovery_capability(std::string_view recovery_path, const json::Value& entries) {
    if (!entries.is_array()) return false;
    for (const json::Value& e : entries.as_array()) {
        // Exactly "POST": the recovery is enabled only when the list says so plainly.
        if (e.is_object() && text_is(e.find("method"), "POST") && member(e, "enabled") == json::Value(true) &&
            e.find("path") != nullptr && e.find("path")->is_string() &&
            workflow::route_matches(e.find("path")->as_string(), recovery_path))
            return true;
    }
    return false;
}

// Validates a Drive intent record and rebuilds it from the checked members only. The shape of
// result depends on whether the intent is done and whether it is a purge or a disable.
Result<json::Value> status(const json::Value& value) {
    if (!value.is_object()) return invalid();
    // A null status means there is no intent, and the projection is just {"status": null}; every
    // other member is ignored in that case.
    if (const json::Value* s = value.find("status"); s != nullptr && s->is_null()) {
        json::Value out = json::Value::object();
        out.set("status", json::Value());
        return out;
    }
    const json::Value* kind = value.find("intent_kind");
    const json::Value* s = value.find("status");
    // The identity and the expected size are checked first: the id must be UUID text, intent_kind
    // and status must be strings, and expected_used_bytes must be a nonnegative integer.
    if (!uuid_text(value.find("id")) || kind == nullptr || !kind->is_string() || s == nullptr || !s->is_string() ||
        !nonnegative(value.find("expected_used_bytes")))
        return invalid();
    const std::int64_t expected = *value.find("expected_used_bytes")->as_int64();
    const bool purge = kind->as_string() == "purge";
    // Only purge and disable kinds exist. A disable intent must expect zero bytes, so a disable
    // record with expected_used_bytes 512 is refused.
    if (!purge && kind->as_string() != "disable") return invalid();
    if (!state(s->as_string()) || (!purge && expected != 0)) return invalid();
    const bool done = s->as_string() == "done";
    const json::Value* verified = value.find("completion_verified");
    const json::Value* reconcile = value.find("requires_reconciliation");
    // completion_verified must equal (status == "done"), and a verified intent cannot also require
    // reconciliation. So a done record must read verified true with reconcile false, while an
    // "uncertain" record must read verified false and may carry either reconcile value.
    if (verified == nullptr || !verified->is_bool() || reconcile == nullptr || !reconcile->is_bool() ||
        verified->as_bool() != done || (verified->as_bool() && reconcile->as_bool()))
        return invalid();
    TRY(timestamp(value.find("attempted_at")));
    TRY(timestamp(value.find("billing_confirmed_at")));
    const json::Value* failure = value.find("failure_code");
    // failure_code must be present; it is either null or a word of at most 100 characters.
    if (failure == nullptr || (!failure->is_null() && !word(*failure, 100))) return invalid();
    // original_operation_id may be absent or null; otherwise it must be UUID text.
    if (const json::Value* op = value.find("original_operation_id"); op != nullptr && !op->is_null() && !uuid_text(op))
        return invalid();

    // Any member of the record outside this list is dropped from the output.
    json::Value out = pick(value, {"id", "intent_kind", "status", "expected_used_bytes", "attempted_at",
                                   "billing_confirmed_at", "failure_code", "completion_verified",
                                   "requires_reconciliation", "original_operation_id"});
    const json::Value* result = value.find("result");
    if (result == nullptr) return invalid();
    // A done intent must report a result; an unfinished intent may report null.
    if (result->is_null()) {
        if (done) return invalid();
        out.set("result", json::Value());
    } else if (done && purge) {
        // A finished purge must show a purge receipt whose purged_bytes do not exceed the record's
        // own expected_used_bytes.
        out.set("result", TRY(purge_result(*result, expected)));
    } else if (done) {
        // A finished disable must echo the disable kind and drive_enabled false, and must name
        // this record's own id as drive_intent_id, which ties the result to this intent.
        if (!text_is(result->find("intent_kind"), "disable") || member(*result, "drive_enabled") != json::Value(false) ||
            !text_is(result->find("drive_intent_id"), value.find("id")->as_string()))
            return invalid();
        out.set("result", pick(*result, {"drive_enabled", "intent_kind", "drive_intent_id"}));
    } else {
        // Only what is recognised of an unfinished intent is shown.
        json::Value partial = json::Value::object();
        // When observed_contents is present, all six counters are required and observed_at must be
        // present, null or a valid instant; the six counters are the only members copied.
        if (const json::Value* observed = result->find("observed_contents")) {
            for (std::string_view key : kCounters) TRY(number(observed->find(key)));
            partial.set("observed_contents", pick(*observed, {kCounters[0], kCounters[1], kCounters[2], kCounters[3],
                                                                     kCounters[4], kCounters[5]}));
            TRY(timestamp(result->find("observed_at")));
            partial.set("observed_at", *result->find("observed_at"));
        }
        // A provider receipt on an unfinished intent is held to the same byte limit as a finished
        // purge.
        if (const json::Value* provider = result->find("provider_receipt"))
            partial.set("provider_receipt", TRY(purge_result(*provider, expected)));
        // Only an explicit false is recognised. Any other drive_enabled value is left out, and
        // off_confirmed_at is then neither checked nor shown.
        if (member(*result, "drive_enabled") == json::Value(false)) {
            TRY(timestamp(result->find("off_confirmed_at")));
            partial.set("drive_enabled", json::Value(false));
            partial.set("off_confirmed_at", *result->find("off_confirmed_at"));
        }
        out.set("result", std::move(partial));
    }
    return out;
}

// Accepts a write answer only when the operation echoes the plan's action and account, reads
// "succeeded" and has a UUID id. The data must then match the plan's kind and target, and the
// output is rebuilt from picked members.
Result<json::Value> DestructionPlan::receipt(const json::Value& response) const {
    const json::Value& operation = member(response, "operation");
    if (!text_is(operation.find("action"), action()) || !integer_is(operation.find("account_id"), account) ||
        !text_is(operation.find("status"), "succeeded") || !uuid_text(operation.find("id")))
        return invalid();
    const json::Value& data = member(response, "data");
    json::Value projected;
    // The read kinds, DriveContents and DriveStatus, reach the default branch and are refused
    // here.
    switch (command_kind) {
    case DestructionKind::HostingPurge:
    case DestructionKind::HostingPurgeReconcile:
        if (!integer_is(data.find("subscription_id"), target_id) || !uuid_text(data.find("purge_intent_id")))
            return invalid();
        TRY(flag(data, "deleted", true));
        projected = pick(data, {"subscription_id", "purge_intent_id", "deleted"});
        break;
    case DestructionKind::DrivePurge: {
        if (!integer_is(data.find("workspace_id"), parent_workspace.value_or(0)) ||
            !integer_is(data.find("mailbox_id"), target_id) || !uuid_text(data.find("drive_purge_intent_id")))
            return invalid();
        // The purge receipt is bounded by the plan's expected bytes. The three identity members,
        // already checked above, are then copied onto the picked receipt.
        projected = TRY(purge_result(data, expected_bytes));
        for (const char* key : {"workspace_id", "mailbox_id", "drive_purge_intent_id"}) projected.set(key, data[key]);
        break;
    }
    case DestructionKind::DriveCancel: {
        const json::Value* intent = data.find("drive_intent_id");
        const json::Value* purge_id = data.find("drive_purge_id");
        // The cancel must report a finished purge whose drive_purge_id equals the disable's
        // drive_intent_id, with the Drive switched off, and it must name the planned mailbox.
        if (!integer_is(data.find("id"), target_id) ||
            !integer_is(data.find("workspace_id"), parent_workspace.value_or(0)) ||
            !text_is(data.find("intent_kind"), "disable") || !text_is(data.find("drive_purge_status"), "done") ||
            !uuid_text(intent) || purge_id == nullptr || !(*purge_id == *intent) ||
            member(data, "drive_enabled") != json::Value(false))
            return invalid();
        projected = pick(data, {"id", "workspace_id", "intent_kind", "drive_enabled", "drive_intent_id",
                                "drive_purge_id", "drive_purge_status"});
        break;
    }
    default:
        return invalid();
    }
    json::Value out = json::Value::object();
    out.set("data", std::move(projected));
    out.set("operation", pick(operation, {"id", "account_id", "action", "status"}));
    return out;
}

// A real change has already been sent, so any receipt mismatch becomes unproven() (exit code 4). A
// preview is never a change, so its mismatches stay usage refusals.
Result<json::Value> project_response(const DestructionPlan& plan, const json::Value& response) {
    if (!plan.preview_only) {
        auto receipt = plan.receipt(response);
        if (!receipt) return unproven();
        return std::move(receipt.value());
    }
    const json::Value& data = member(response, "data");
    // The preview must declare dry_run true and echo the plan's action and account before its
    // inner plan is examined.
    TRY(flag(data, "dry_run", true));
    if (!text_is(data.find("action"), plan.action()) || !integer_is(data.find("account_id"), plan.account))
        return invalid();
    const json::Value& p = member(data, "plan");
    json::Value projected;
    switch (plan.command_kind) {
    case DestructionKind::HostingPurge:
    case DestructionKind::HostingPurgeReconcile: {
        const json::Value* only = p.find("reconciliation_only");
        // A reconcile preview must say reconciliation_only true; a plain purge accepts either
        // boolean but still requires the member.
        if (!integer_is(p.find("subscription_id"), plan.target_id) || member(p, "dry_run") != json::Value(true) ||
            member(p, "permanent") != json::Value(true) || member(p, "stops_future_billing") != json::Value(true) ||
            only == nullptr || !only->is_bool() ||
            (plan.command_kind == DestructionKind::HostingPurgeReconcile && !only->as_bool()))
            return invalid();
        projected = pick(p, {"dry_run", "subscription_id", "permanent", "stops_future_billing", "reconciliation_only"});
        break;
    }
    case DestructionKind::DrivePurge:
        if (!integer_is(p.find("workspace_id"), plan.parent_workspace.value_or(0)) ||
            !integer_is(p.find("mailbox_id"), plan.target_id) ||
            !integer_is(p.find("expected_used_bytes"), plan.expected_bytes.value_or(-1)) ||
            member(p, "personal_drive_only") != json::Value(true))
            return invalid();
        projected = pick(p, {"workspace_id", "mailbox_id", "expected_used_bytes", "personal_drive_only"});
        // The nested purge record must pass the full Drive status rules; a null status is also
        // accepted.
        projected.set("purge", TRY(status(member(p, "purge"))));
        break;
    case DestructionKind::DriveCancel:
        if (!integer_is(p.find("mailbox_id"), plan.target_id) || !text_is(p.find("action"), "drive-cancel") ||
            !text_is(p.find("intent_kind"), "disable") || member(p, "requires_empty_drive") != json::Value(true) ||
            member(p, "billing_after_provider_confirmation") != json::Value(true))
            return invalid();
        projected = pick(p, {"mailbox_id", "action", "intent_kind", "requires_empty_drive",
                             "billing_after_provider_confirmation"});
        break;
    default:
        return invalid();
    }
    // The outer fields are rebuilt from the plan itself rather than copied from the answer; they
    // already had to match the plan above.
    json::Value inner = json::Value::object();
    inner.set("account_id", json::Value(plan.account));
    inner.set("action", json::Value(plan.action()));
    inner.set("dry_run", json::Value(true));
    inner.set("plan", std::move(projected));
    json::Value out = json::Value::object();
    out.set("data", std::move(inner));
    return out;
}

}  // namespace service_destruction
