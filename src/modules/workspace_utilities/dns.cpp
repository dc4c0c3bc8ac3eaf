// The DNS readiness of a Workspace domain: which records the Workspace
// needs, what public DNS holds for each, what is missing and what conflicts.
// The command only reads, so every record must say it cannot be applied
// from here.
#include <set>
#include <string>

#include "core/rfc3339.hpp"
#include "engine/validators.hpp"
#include "modules/workspace_utilities/detail.hpp"

namespace workspace_utilities {

namespace {

using detail::boolean;
using detail::bounded;
using detail::integer;
using detail::is;
using detail::member;
using workspace_administration::pick;

// Size caps on answer lists and maps; an answer over any cap is rejected as a whole.
constexpr std::size_t kMaxMissing = 1000;
constexpr std::size_t kMaxConflicts = 1000;
constexpr std::size_t kMaxRecords = 200;
constexpr std::size_t kMaxCurrent = 200;

// Matching is exact and case-sensitive, so "cname" or "NS" is rejected.
bool record_type(const json::Value* value) {
    static constexpr std::string_view kTypes[] = {"A", "AAAA", "CNAME", "MX", "TXT", "SRV", "CAA"};
    if (value == nullptr || !value->is_string()) return false;
    return std::find(std::begin(kTypes), std::end(kTypes), value->as_string()) != std::end(kTypes);
}

// A record key passes only what validators::lower_hex accepts for a length of 16.
bool key16(std::string_view s) { return validators::lower_hex(s, 16); }

// An empty list is accepted. Each record must pass every bound, and pick keeps only the eight
// listed members, dropping any others the server sends.
Result<json::Value> missing_records(const json::Value* value) {
    if (value == nullptr || !value->is_array() || value->size() > kMaxMissing) return invalid();
    json::Value out = json::Value::array();
    for (const json::Value& record : value->as_array()) {
        const json::Value* r = &record;
        if (!bounded(member(r, "name"), 1, 253) || !record_type(member(r, "type")) ||
            !bounded(member(r, "value"), 1, 8192) || !integer(member(r, "TTL"), 0, 2147483647) ||
            !integer(member(r, "priority"), 0, 65535) || !integer(member(r, "weight"), 0, 65535) ||
            !integer(member(r, "port"), 0, 65535) || !bounded(member(r, "protocol"), 0, 20))
            return invalid();
        out.push(pick(record, {"name", "type", "value", "TTL", "priority", "weight", "port", "protocol"}));
    }
    return out;
}

// No conflicts may come as an empty array, returned as an empty array. A non-empty array is
// rejected. Otherwise an object maps 16-character keys to texts of 1 to 8192 characters.
Result<json::Value> conflicts(const json::Value* value) {
    if (value == nullptr) return invalid();
    if (value->is_array()) {
        if (value->size() != 0) return invalid();
        return json::Value::array();
    }
    if (!value->is_object() || value->size() > kMaxConflicts) return invalid();
    json::Value out = json::Value::object();
    for (const auto& [name, text] : value->as_object()) {
        if (!key16(name) || !bounded(&text, 1, 8192)) return invalid();
        out.set(name, text);
    }
    return out;
}

// keys is shared across all records of one answer, so a repeated key fails the second record. The
// status must agree with current: "missing" needs an empty current list, while "ok" or "mismatch"
// needs at least one value. For example, "ok" with current [] is rejected.
Result<json::Value> readiness_record(const json::Value& record, std::set<std::string>& keys) {
    const json::Value* r = &record;
    const json::Value* key = member(r, "key");
    if (key == nullptr || !key->is_string() || !key16(key->as_string())) return invalid();
    if (!keys.insert(key->as_string()).second) return invalid();
    if (!bounded(member(r, "name"), 1, 253) || !record_type(member(r, "type")) ||
        !bounded(member(r, "expected"), 0, 8192))
        return invalid();
    const json::Value* current = member(r, "current");
    if (current == nullptr || !current->is_array() || current->size() > kMaxCurrent) return invalid();
    for (const json::Value& value : current->as_array()) {
        if (!bounded(&value, 0, 8192)) return invalid();
    }
    const json::Value* status = member(r, "status");
    if (status == nullptr || !status->is_string()) return invalid();
    const std::string& s = status->as_string();
    const bool empty = current->size() == 0;
    if (s == "missing") {
        if (!empty) return invalid();
    } else if (s == "ok" || s == "mismatch") {
        if (empty) return invalid();
    } else {
        return invalid();
    }
    // A read-only command must not show a record as applicable, so can_apply must be literally
    // false.
    if (!is(member(r, "can_apply"), false) || !boolean(member(r, "requires_replace"))) return invalid();
    return pick(record, {"key", "name", "type", "current", "expected", "status", "can_apply", "requires_replace"});
}

}  // namespace

// records_complete absent counts as false, and records defaults to an empty array. The optional
// members are copied only when present and of an allowed form, and can_apply_all only when false.
Result<json::Value> dns_matrix(const json::Value& data) {
    const json::Value* complete = data.find("records_complete");
    if (complete != nullptr && !complete->is_bool()) return invalid();
    const bool records_complete = complete != nullptr && complete->as_bool();
    json::Value out = json::Value::object();
    out.set("records", json::Value::array());
    out.set("records_complete", records_complete);
    if (const json::Value* managed = data.find("managed_by_orvanta")) {
        if (!managed->is_bool()) return invalid();
        out.set("managed_by_orvanta", *managed);
    }
    if (const json::Value* all = data.find("can_apply_all")) {
        if (!is(all, false)) return invalid();
        out.set("can_apply_all", *all);
    }
    if (const json::Value* policy = data.find("policy")) {
        if (!policy->is_string() || (policy->as_string() != "retained-demo" && policy->as_string() != "workspace"))
            return invalid();
        out.set("policy", *policy);
    }
    const json::Value* records = data.find("records");
    if (records != nullptr) {
        if (!records->is_array() || records->size() > kMaxRecords) return invalid();
        std::set<std::string> keys;
        json::Value projected = json::Value::array();
        // A single bad record rejects the whole matrix through TRY, not just that row.
        for (const json::Value& record : records->as_array()) projected.push(TRY(readiness_record(record, keys)));
        out.set("records", std::move(projected));
    } else if (records_complete) {
        // A list that calls itself complete must be given.
        return invalid();
    }
    return out;
}

namespace detail {

// The domain, the check time, missing, conflicts and the matrix are each verified in turn before
// anything is assembled, so one failure rejects the whole answer.
Result<json::Value> dns_status(const DnsStatus& kind, const json::Value& answer) {
    const json::Value* data = answer.find("data");
    if (!equals(member(data, "domain_id"), kind.domain)) return invalid();
    const json::Value* checked_at = member(data, "checked_at");
    if (checked_at == nullptr || !checked_at->is_string() ||
        !rfc3339::parse_instant(checked_at->as_string(), rfc3339::LeapSecond::SecondBefore))
        return invalid();
    json::Value missing = TRY(missing_records(member(data, "missing")));
    json::Value conflicting = TRY(conflicts(member(data, "conflicts")));
    json::Value matrix = TRY(dns_matrix(*data));
    // The domain shown comes from the plan's DnsStatus, not from the answer text it was compared
    // with.
    matrix.set("domain_id", json::Value(kind.domain));
    matrix.set("missing", std::move(missing));
    matrix.set("checked_at", *checked_at);
    matrix.set("conflicts", std::move(conflicting));
    // The meta part is built by etag from the whole answer, and its error ends the command like
    // any check above.
    json::Value meta = TRY(etag(answer));
    json::Value out = json::Value::object();
    out.set("data", std::move(matrix));
    out.set("meta", std::move(meta));
    return out;
}

}  // namespace detail

}  // namespace workspace_utilities
