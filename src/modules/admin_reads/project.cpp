// Verification of the administrative read answers: the single records and
// the list pages, each reduced to its safe fields before anything is shown.
#include <optional>

#include "core/text.hpp"
#include "modules/admin_reads/admin_reads.hpp"

namespace admin_reads {

namespace {

// Wraps a value as {"data": value}, the shape every projection returns.
json::Value data_of(json::Value value) {
    json::Value out = json::Value::object();
    out.set("data", std::move(value));
    return out;
}

// A non-object answer yields nullptr, which each caller refuses.
const json::Value* data_member(const json::Value& answer) {
    return answer.is_object() ? answer.find("data") : nullptr;
}

// Returns a pointer into the query map, or nullptr when the filter was not sent. The pointer is
// usable only while the plan's query lives.
const std::string* query_value(const std::map<std::string, std::string>& query, const char* key) {
    const auto it = query.find(key);
    return it == query.end() ? nullptr : &it->second;
}

// The counts answer must name the planned company and carry the literal ownership
// "verified_bindings_only". The five counts may be zero, and the output is rebuilt from these
// checked values alone.
Result<json::Value> resource_counts(const ReadPlan& plan, const json::Value& answer) {
    const json::Value* data = data_member(answer);
    TRY(object(data));
    const std::int64_t company = TRY(numeric(data->find("company_id"), true));
    if (company != plan.company_id) return invalid();
    const json::Value* ownership = data->find("ownership");
    if (ownership == nullptr || !ownership->is_string() || ownership->as_string() != "verified_bindings_only")
        return invalid();
    const json::Value* counts = data->find("counts");
    TRY(object(counts));
    json::Value projected = json::Value::object();
    for (const std::string_view key : {"workspaces", "domains", "orders", "holders", "logs"})
        projected.set(key, json::Value(TRY(numeric(counts->find(key), false))));
    json::Value out = json::Value::object();
    out.set("company_id", json::Value(company));
    out.set("counts", std::move(projected));
    out.set("ownership", json::Value("verified_bindings_only"));
    return data_of(std::move(out));
}

// A single log passes only if its id matches the requested one, it declares the safe-field
// projection, and it states that no raw payload is available. The before and after snapshots are
// verified separately.
Result<json::Value> single_log(const ReadPlan& plan, const json::Value& answer) {
    const json::Value* data = data_member(answer);
    if (data == nullptr) return invalid();
    json::Value out = TRY(log_metadata(*data));
    // Both sides are optionals, so an id that as_int64 cannot give also fails this comparison.
    if (out["id"].as_int64() != plan.record_id) return invalid();
    const json::Value* projection = data->find("projection");
    if (projection == nullptr || !projection->is_string() || projection->as_string() != "safe_fields_only")
        return invalid();
    const json::Value* raw = data->find("raw_payload_available");
    if (raw == nullptr || !raw->is_bool() || raw->as_bool()) return invalid();
    out.set("before", TRY(log_snapshot(data->find("before"))));
    out.set("after", TRY(log_snapshot(data->find("after"))));
    out.set("projection", json::Value("safe_fields_only"));
    out.set("raw_payload_available", json::Value(false));
    return data_of(std::move(out));
}

// Applies the same id check as for a log, with payment_row choosing the fields.
Result<json::Value> single_payment(const ReadPlan& plan, const json::Value& answer) {
    const json::Value* data = data_member(answer);
    if (data == nullptr) return invalid();
    json::Value out = TRY(payment_row(*data));
    if (out["id"].as_int64() != plan.record_id) return invalid();
    return data_of(std::move(out));
}

// Ids fall strictly along a page and below the cursor the request carried.
class Bound {
public:
    // With a cursor sent, the first id must already lie below it; without one, the first id only
    // sets the bound. For example, cursor 500 accepts 480 then 470, but refuses 480 then 490, and
    // refuses 500 itself.
    explicit Bound(const std::map<std::string, std::string>& query) {
        if (const std::string* cursor = query_value(query, "cursor")) below_ = text::canonical_positive_id(*cursor).value_or(0);
    }
    // Each accepted id becomes the new bound, so a page must be strictly descending.
    Status next(std::int64_t id) {
        if (below_ != 0 && id >= below_) return invalid();
        below_ = id;
        return ok_status();
    }

private:
    std::int64_t below_ = 0;  // 0: no bound yet; ids are above 0
};

// Checks a string filter only when it was sent. The row's member must then be a string equal to
// the sent text, so a number 42 does not match the filter "42".
Status string_echo(const json::Value& row, const char* key, const std::string* wanted) {
    if (wanted == nullptr) return ok_status();
    const json::Value* v = row.find(key);
    if (v == nullptr || !v->is_string() || v->as_string() != *wanted) return invalid();
    return ok_status();
}

// Shared by the portal log and payment lists. Each row is projected, ordered through Bound,
// checked against every filter the request sent, and kept only in projected form; meta is rebuilt
// with the planned limit and a verified cursor.
Result<json::Value> global_list(const ReadPlan& plan, const json::Value& answer) {
    const auto [rows, meta] = TRY(page(answer, plan.limit));
    const json::Value* scope = meta->find("scope");
    if (scope == nullptr || !scope->is_string() || scope->as_string() != "global") return invalid();
    const bool logs = plan.kind == Kind::PortalLogs;
    Bound bound(plan.query);
    json::Value kept = json::Value::array();
    std::int64_t last = 0;
    for (const json::Value& row : *rows) {
        json::Value projected = logs ? TRY(log_metadata(row)) : TRY(payment_row(row));
        last = *projected["id"].as_int64();
        TRY(bound.next(last));
        if (logs) {
            if (const std::string* company = query_value(plan.query, "company_id")) {
                const auto id = row["company_id"].as_int64();
                // The numeric company id is turned back into decimal text for the comparison. The
                // sent text passed exact_id, so 42 matches "42".
                if (!id || std::to_string(*id) != *company) return invalid();
            }
            TRY(string_echo(row, "action", query_value(plan.query, "action")));
        } else {
            TRY(string_echo(row, "legacy_subject_id", query_value(plan.query, "legacy_subject_id")));
            TRY(string_echo(row, "provider", query_value(plan.query, "provider")));
            if (const std::string* processed = query_value(plan.query, "processed")) {
                const json::Value& flag = row["processed"];
                // processed=Y demands true, and N demands false.
                if (!flag.is_bool() || flag.as_bool() != (*processed == "Y")) return invalid();
            }
        }
        // Date filters are checked against the raw row's created_at.
        TRY(selected_day(row.find("created_at"), plan.query));
        kept.push(std::move(projected));
    }
    json::Value out_meta = json::Value::object();
    out_meta.set("limit", json::Value(plan.limit));
    // rows->size() is the page length as received, and the cursor must name the last id seen.
    out_meta.set("next_cursor", TRY(checked_next(*meta, plan.limit, rows->size(), last)));
    out_meta.set("scope", json::Value("global"));
    json::Value out = data_of(std::move(kept));
    out.set("meta", std::move(out_meta));
    return out;
}

// A company resource page must echo the scope, company, kind, ownership and every sent filter.
// Each row must belong to the company and carry every field of its kind, and meta is rebuilt from
// the plan rather than copied.
Result<json::Value> resources_list(const ReadPlan& plan, const json::Value& answer) {
    const std::vector<std::string_view> fields = TRY(resource_fields(plan.resource));
    const auto [rows, meta] = TRY(page(answer, plan.limit));
    const json::Value* scope = meta->find("scope");
    if (scope == nullptr || !scope->is_string() || scope->as_string() != "company_resources") return invalid();
    if (TRY(numeric(meta->find("company_id"), true)) != plan.company_id) return invalid();
    const json::Value* kind = meta->find("kind");
    if (kind == nullptr || !kind->is_string() || kind->as_string() != plan.resource) return invalid();
    const json::Value* ownership = meta->find("ownership");
    if (ownership == nullptr || !ownership->is_string() || ownership->as_string() != "verified_bindings_only")
        return invalid();
    const json::Value* filters = meta->find("filters");
    TRY(object(filters));
    // An absent echo is accepted only when the filter was not sent. A present echo must be a
    // string equal to the sent text, or empty when nothing was sent. So a sent search "abc"
    // requires "abc", while an unsent one accepts an absent echo or "".
    for (const char* key : {"search", "cursor", "action", "from", "until"}) {
        const json::Value* echoed = filters->find(key);
        const std::string* sent = query_value(plan.query, key);
        if (echoed == nullptr) {
            if (sent != nullptr) return invalid();
        } else if (!echoed->is_string() || echoed->as_string() != (sent == nullptr ? std::string() : *sent)) {
            return invalid();
        }
    }
    const bool logs = plan.resource == "logs";
    Bound bound(plan.query);
    json::Value kept = json::Value::array();
    std::int64_t last = 0;
    for (const json::Value& row : *rows) {
        if (!row.is_object()) return invalid();
        const std::int64_t id = TRY(numeric(row.find("id"), true));
        const std::int64_t company = TRY(numeric(row.find("company_id"), true));
        if (company != plan.company_id) return invalid();
        TRY(bound.next(id));
        last = id;
        json::Value projected = json::Value::object();
        projected.set("id", json::Value(id));
        projected.set("company_id", json::Value(company));
        for (const std::string_view field : fields) {
            const json::Value* v = row.find(field);
            if (v == nullptr) return invalid();
            // A field may be null. Otherwise legacy_subject_id must be a positive integer, and
            // every other field a text of at most 1024 characters without angle brackets.
            projected.set(field, field == "legacy_subject_id" ? TRY(nullable_id(v)) : TRY(nullable_text(v, 0, 1024)));
        }
        if (logs) {
            const json::Value& named = row["action"];
            // A string action must be one of the known messages. A string created_at must parse as
            // a timestamp even when no date filter was sent.
            if (named.is_string() && !action(named.as_string())) return invalid();
            TRY(string_echo(row, "action", query_value(plan.query, "action")));
            const json::Value& created = row["created_at"];
            if (created.is_string()) TRY(utc_day(created.as_string()));
            TRY(selected_day(row.find("created_at"), plan.query));
        }
        kept.push(std::move(projected));
    }
    json::Value echoed = json::Value::object();
    // Echoed filters come from the plan's own query, cursor included, not from the server's meta.
    for (const auto& [key, value] : plan.query) echoed.set(key, json::Value(value));
    json::Value out_meta = json::Value::object();
    out_meta.set("company_id", json::Value(plan.company_id));
    out_meta.set("filters", std::move(echoed));
    out_meta.set("kind", json::Value(plan.resource));
    out_meta.set("limit", json::Value(plan.limit));
    out_meta.set("next_cursor", TRY(checked_next(*meta, plan.limit, rows->size(), last)));
    out_meta.set("ownership", json::Value("verified_bindings_only"));
    out_meta.set("scope", json::Value("company_resources"));
    json::Value out = data_of(std::move(kept));
    out.set("meta", std::move(out_meta));
    return out;
}

}  // namespace

// Splits a list answer into its row array and meta. It refuses a page longer than the planned
// limit, or a meta whose limit differs from it; the returned pointers refer into answer.
Result<std::pair<const json::Array*, const json::Value*>> page(const json::Value& answer, std::uint64_t limit) {
    if (!answer.is_object()) return invalid();
    const json::Value* data = answer.find("data");
    const json::Value* meta = answer.find("meta");
    if (data == nullptr || !data->is_array() || meta == nullptr || !meta->is_object()) return invalid();
    if (data->as_array().size() > limit) return invalid();
    const std::int64_t echoed = TRY(numeric(meta->find("limit"), true));
    if (static_cast<std::uint64_t>(echoed) != limit) return invalid();
    return std::make_pair(&data->as_array(), meta);
}

// An absent or null next_cursor marks the last page. A cursor is accepted only after a full page
// and must name the last row's id: with limit 25, 25 rows ending at id 1040 require "1040", and 24
// rows with any cursor are refused.
Result<json::Value> checked_next(const json::Value& meta, std::uint64_t limit, std::size_t rows,
                                 std::int64_t last_id) {
    const json::Value* next = meta.find("next_cursor");
    if (next == nullptr || next->is_null()) return json::Value();
    if (!next->is_string() || rows != limit) return invalid();
    const auto value = text::canonical_positive_id(next->as_string());
    if (!value || *value != last_id) return invalid();
    return *next;
}

// Without from and until every row passes. With either one, created_at must be a timestamp whose
// UTC day lies in the inclusive range; for example, 2024-02-29T23:30:00-01:00 falls on 2024-03-01.
Status selected_day(const json::Value* created_at, const std::map<std::string, std::string>& query) {
    const std::string* from = query_value(query, "from");
    const std::string* until = query_value(query, "until");
    if (from == nullptr && until == nullptr) return ok_status();
    if (created_at == nullptr || !created_at->is_string()) return invalid();
    const std::string day = TRY(utc_day(created_at->as_string()));
    if ((from != nullptr && day < *from) || (until != nullptr && day > *until)) return invalid();
    return ok_status();
}

// The allow-list per kind both validates the kind given on the command line and picks the fields
// copied into each row. resources_list adds id and company_id on its own.
Result<std::vector<std::string_view>> resource_fields(std::string_view kind) {
    if (kind == "logs") return std::vector<std::string_view>{"action", "created_at", "legacy_subject_id"};
    if (kind == "orders")
        return std::vector<std::string_view>{"description", "price", "price_incl_vat", "processed", "type",
                                             "created_at"};
    if (kind == "domains")
        return std::vector<std::string_view>{"domainname", "status", "registrar", "expires_at", "dns_provider"};
    if (kind == "holders")
        return std::vector<std::string_view>{"company_name", "firstname", "lastname", "email", "handle"};
    if (kind == "workspaces") return std::vector<std::string_view>{"name", "slug", "status", "created_at"};
    return invalid();
}

// record_id separates a get of one log or payment from a list of them.
Result<json::Value> ReadPlan::project(const json::Value& answer) const {
    switch (kind) {
        case Kind::PortalSettings: return settings(answer);
        case Kind::ResourceCounts: return resource_counts(*this, answer);
        case Kind::PortalLogs: return record_id ? single_log(*this, answer) : global_list(*this, answer);
        case Kind::LegacyPayments: return record_id ? single_payment(*this, answer) : global_list(*this, answer);
        case Kind::CompanyResources: return resources_list(*this, answer);
    }
    // Reached only when kind holds a value outside the enumerators.
    return invalid();
}

}  // namespace admin_reads
