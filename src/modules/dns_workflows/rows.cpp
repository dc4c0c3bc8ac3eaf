// Record rows of a zone's record list and change rows of a scheduled change,
// verified and reduced to the fields they are allowed to show.
#include <algorithm>
#include <set>

#include "modules/dns_workflows/dns_workflows.hpp"
#include "modules/dns_workflows/detail.hpp"
#include "state/endpoint.hpp"

namespace dns_workflows {

namespace {

// The largest unsigned 32-bit value, the upper bound for a row's TTL.
constexpr std::int64_t kMaxTtl = 4294967295;

// One to ten characters, upper-case ASCII letters and digits only; answer rows are not held to the
// input type list in values.cpp.
bool record_type(std::string_view s) {
    return text(s, 10, false) &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// A bounded non-negative integer copied into the row; absent is refused
// unless optional.
Status bounded(const json::Value& row, std::string_view key, std::int64_t max, bool optional, json::Value& out) {
    // A missing member is refused unless optional; number() refuses non-numbers and negatives but
    // allows zero, and the value is copied under the same key.
    const json::Value* v = detail::member(row, key);
    if (v == nullptr) {
        if (optional) return ok_status();
        return invalid();
    }
    const std::int64_t n = TRY(number(v, true));
    if (n > max) return invalid();
    out.set(std::string(key), json::Value(n));
    return ok_status();
}

// Builds a new object holding only the checked fields, so anything else in the row is dropped;
// record rows and change rows differ in which fields are required and in the TTL key's spelling.
Result<json::Value> row_of(const json::Value& row, RowKind kind, std::set<std::string, std::less<>>& seen_ids) {
    if (!row.is_object()) return invalid();
    const bool record = kind == RowKind::Record;
    json::Value out = json::Value::object();
    std::string row_id;
    if (record) {
        row_id = TRY(scalar(detail::member(row, "id"), 255, false));
        // The result is discarded; this only requires that the id can be encoded as one path
        // segment.
        TRY(endpoint::path_segment(row_id));
        out.set("id", json::Value(row_id));
    } else {
        // recordID is optional on change rows and, when present, must be a non-negative number.
        if (const json::Value* v = detail::member(row, "recordID")) out.set("recordID", json::Value(TRY(number(v, true))));
        const json::Value* action = detail::member(row, "action");
        if (action == nullptr || !action->is_string()) return invalid();
        const std::string& a = action->as_string();
        if (a != "add" && a != "edit" && a != "delete") return invalid();
        out.set("action", json::Value(a));
    }

    out.set("name", json::Value(TRY(scalar(detail::member(row, "name"), 253, false))));
    const json::Value* type = detail::member(row, "type");
    if (type == nullptr || !type->is_string() || !record_type(type->as_string())) return invalid();
    out.set("type", json::Value(type->as_string()));
    // The value may be empty and up to 65535 code points; A and AAAA values must also be valid
    // addresses.
    std::string value = TRY(scalar(detail::member(row, "value"), 65535, true));
    if (type->as_string() == "A" && !ipv4(value)) return invalid();
    if (type->as_string() == "AAAA" && !ipv6(value)) return invalid();
    out.set("value", json::Value(std::move(value)));

    TRY(bounded(row, record ? "ttl" : "TTL", kMaxTtl, false, out));
    // These are required on record rows and optional on change rows.
    for (std::string_view key : {"priority", "weight", "port"}) TRY(bounded(row, key, 65535, !record, out));

    if (!record) {
        // protocol exists only on change rows; null is kept as null.
        if (const json::Value* v = detail::member(row, "protocol")) {
            if (v->is_null()) {
                out.set("protocol", json::Value());
            } else {
                out.set("protocol", json::Value(TRY(scalar(v, 20, true))));
            }
        }
    }
    const json::Value* comment = detail::member(row, "comment");
    // Record rows must have a comment string, possibly empty; on change rows it is optional and
    // may be null.
    if (record) {
        out.set("comment", json::Value(TRY(scalar(comment, 1000, true))));
    } else if (comment != nullptr) {
        out.set("comment", comment->is_null() ? json::Value() : json::Value(TRY(scalar(comment, 1000, true))));
    }
    // proxied must be a boolean when present, and record rows must have it.
    const json::Value* proxied = detail::member(row, "proxied");
    if (proxied != nullptr) {
        if (!proxied->is_bool()) return invalid();
        out.set("proxied", json::Value(proxied->as_bool()));
    } else if (record) {
        return invalid();
    }

    // Uniqueness is checked last, once every field of the row has passed; a repeated id refuses
    // the whole list.
    if (record && !seen_ids.insert(std::move(row_id)).second) return invalid();
    return out;
}

}  // namespace

// A null, non-array or longer-than-max_rows value is refused, and one bad row refuses the whole
// list; seen_ids spans all rows.
Result<json::Value> records(const json::Value* value, RowKind kind, std::size_t max_rows) {
    if (value == nullptr || !value->is_array() || value->size() > max_rows) return invalid();
    std::set<std::string, std::less<>> seen_ids;
    json::Value out = json::Value::array();
    for (const json::Value& row : value->as_array()) out.push(TRY(row_of(row, kind, seen_ids)));
    return out;
}

}  // namespace dns_workflows
