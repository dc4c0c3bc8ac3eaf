// Verification of every answer against the plan that asked for it, and the
// fixed keys each answer is rebuilt from before anything is printed.
#include <algorithm>
#include <vector>

#include "modules/admin_wefact/admin_wefact.hpp"

namespace admin_wefact {

namespace {

// The key is present and is this integer, written without fraction or exponent.
bool equals(const json::Value* value, std::int64_t expected) {
    return value != nullptr && value->is_number() && value->as_int64() == expected;
}
// Each overload also requires the matching JSON type, so the string "true" never equals true and
// the number 1 never equals "1".
bool equals(const json::Value* value, bool expected) {
    return value != nullptr && value->is_bool() && value->as_bool() == expected;
}
bool equals(const json::Value* value, std::string_view expected) {
    return value != nullptr && value->is_string() && value->as_string() == expected;
}

// A preview's "account_id": a positive integer naming the plan's account.
bool same_account(const json::Value* value, const std::string& account) {
    if (value == nullptr || !value->is_number()) return false;
    // An empty result from as_int64 fails the test. For account "42", the value 42 passes, while
    // 0, -42 and 7 fail.
    const auto n = value->as_int64();
    // The comparison is on decimal text, so an account held as "042" never matches any number.
    return n && *n >= 1 && std::to_string(*n) == account;
}

// An ETag the engine placed in "meta", when there is one, names this version.
Status etag_matches(const json::Value& answer, std::string_view version_text) {
    const json::Value* meta = answer.find("meta");
    // An answer without meta, or without an etag inside it, passes; only an etag that is present
    // is checked.
    if (meta == nullptr || !meta->is_object()) return ok_status();
    const json::Value* etag = meta->find("etag");
    if (etag == nullptr) return ok_status();
    // Quotes are stripped from both ends, so an etag of "\"abc\"" matches version text abc.
    if (!etag->is_string()) return invalid();
    std::string_view bare = etag->as_string();
    while (!bare.empty() && bare.front() == '"') bare.remove_prefix(1);
    while (!bare.empty() && bare.back() == '"') bare.remove_suffix(1);
    if (bare != version_text) return invalid();
    return ok_status();
}

json::Value wrap(json::Value data) {
    json::Value out = json::Value::object();
    out.set("data", std::move(data));
    return out;
}

Result<json::Value> overview(const json::Value& data) {
    if (!data.is_object()) return invalid();
    // The overview must report no supplier reads and no supplier mutations. A true or missing flag
    // refuses the answer.
    if (!equals(data.find("supplier_reads"), false) || !equals(data.find("supplier_mutations"), false))
        return invalid();
    const json::Value* enabled = data.find("enabled");
    if (enabled == nullptr || !enabled->is_bool()) return invalid();
    json::Value out = json::Value::object();
    // Each count must pass number() with true. Only these three keys, enabled and the two fixed
    // flags reach the output; every other member is dropped.
    for (const std::string_view key : {"accounts", "linked", "suggested"})
        out.set(key, json::Value(TRY(number(data.find(key), true))));
    out.set("enabled", *enabled);
    out.set("supplier_reads", json::Value(false));
    out.set("supplier_mutations", json::Value(false));
    return out;
}

Result<json::Value> ensure_receipt(const json::Value& data, const WeFactAction& action) {
    // The receipt must name the planned company.
    if (!data.is_object() || !equals(data.find("company_id"), action.company_id)) return invalid();
    // The receipt must show the company linked, with no invoice created and no local bank details
    // changed; any other combination is refused.
    if (!equals(data.find("linked"), true) || !equals(data.find("invoice_created"), false) ||
        !equals(data.find("local_bank_details_changed"), false))
        return invalid();
    const json::Value* resolution = data.find("resolution_id");
    if (resolution == nullptr) return invalid();
    // A null resolution is kept as it is. Any other value must be a uuid string, and a non-string
    // value is checked as empty text.
    if (!resolution->is_null()) TRY(contact_ensure::uuid(resolution->is_string() ? resolution->as_string() : ""));
    const std::int64_t remote = TRY(number(data.find("remote_identifier"), false));
    // debtor_code is limited to 50 by label().
    json::Value debtor = TRY(label(data.find("debtor_code"), 50, false));
    json::Value out = json::Value::object();
    out.set("company_id", json::Value(action.company_id));
    out.set("remote_identifier", json::Value(remote));
    out.set("debtor_code", std::move(debtor));
    out.set("resolution_id", *resolution);
    out.set("linked", json::Value(true));
    out.set("invoice_created", json::Value(false));
    out.set("local_bank_details_changed", json::Value(false));
    return out;
}

Result<json::Value> ensure_preview(const json::Value& data, const WeFactPlan& plan) {
    // The preview must echo dry_run true, the ensure action name and this account.
    if (!data.is_object() || !equals(data.find("dry_run"), true) ||
        !equals(data.find("action"), std::string_view("admin.wefact.contacts.ensure")) ||
        !same_account(data.find("account_id"), plan.account))
        return invalid();
    const json::Value* planned = data.find("plan");
    // The previewed plan must name the planned company.
    if (planned == nullptr || !equals(planned->find("company_id"), plan.action.company_id)) return invalid();
    json::Value out = json::Value::object();
    out.set("dry_run", json::Value(true));
    out.set("company_id", json::Value(plan.action.company_id));
    return out;
}

Result<json::Value> contacts_page(const json::Value& data, const WeFactAction& action) {
    if (!data.is_object()) return invalid();
    const json::Value* entries = data.find("contacts");
    if (entries == nullptr || !entries->is_array()) return invalid();
    const json::Array& rows = entries->as_array();
    // A page with more rows than the requested limit is refused.
    if (rows.size() > static_cast<std::size_t>(action.limit)) return invalid();
    const std::int64_t total = TRY(number(data.find("total"), true));
    const json::Value* next_offset = data.find("next_offset");
    if (next_offset == nullptr) return invalid();

    const auto count = static_cast<std::int64_t>(rows.size());
    // A page that is empty while total lies beyond the offset is refused: offset 0, total 5 and no
    // rows fails.
    if (total > action.offset && count == 0) return invalid();
    // offset is at most 10,000,000 and count at most 100: the sum cannot overflow.
    const std::int64_t end = action.offset + count;
    // With offset 20 and 5 rows, end is 25. A total of 24 is refused, a total of 30 requires
    // next_offset 25, and a total of 25 requires next_offset to be null.
    if (count > 0 && total < end) return invalid();
    if (count > 0 && total > end) {
        if (!equals(next_offset, end)) return invalid();
    } else if (!next_offset->is_null()) {
        return invalid();
    }

    json::Value contacts = json::Value::array();
    std::vector<std::int64_t> seen;
    seen.reserve(rows.size());
    for (const json::Value& row : rows) {
        // contact() checks and rebuilds each row; its remote identifier is collected for the
        // duplicate check.
        json::Value record = TRY(contact(row, false, 0));
        seen.push_back(*record["remote_identifier"].as_int64());
        contacts.push(std::move(record));
    }
    std::sort(seen.begin(), seen.end());
    // After sorting, equal neighbours reveal a repeated remote identifier: rows 3, 7, 3 are
    // refused.
    if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) return invalid();

    json::Value out = json::Value::object();
    out.set("contacts", std::move(contacts));
    out.set("total", json::Value(total));
    // next_offset is copied only after the checks above.
    out.set("next_offset", *next_offset);
    return out;
}

// A reason code has 1 to 40 characters, all a–z or underscore: "name_match" passes, while "Name"
// and "" fail.
bool reason_code(const json::Value* value) {
    if (value == nullptr || !value->is_string()) return false;
    const std::string_view text = value->as_string();
    if (text.empty() || text.size() > 40) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

Result<json::Value> suggestions_page(const json::Value& answer, const WeFactAction& action) {
    // The whole answer is read because next_cursor is in meta, beside data.
    const json::Value& data = answer["data"];
    if (!data.is_array() || data.as_array().size() > static_cast<std::size_t>(action.limit)) return invalid();
    const json::Value* meta = answer.find("meta");
    if (meta == nullptr || !meta->is_object()) return invalid();
    const json::Value* next_cursor = meta->find("next_cursor");
    if (next_cursor == nullptr) return invalid();

    json::Value rows = json::Value::array();
    // Ids must rise strictly, starting above action.after: with after 10, rows 11 and 15 pass,
    // while 15 then 12, or a first row of 10, fail.
    std::int64_t previous = action.after;
    for (const json::Value& row : data.as_array()) {
        if (!row.is_object()) return invalid();
        const std::int64_t row_id = TRY(number(row.find("id"), false));
        if (row_id <= previous) return invalid();
        previous = row_id;
        // The score must pass number() with true and be at most 100; every row must also be marked
        // unverified.
        const std::int64_t score = TRY(number(row.find("score"), true));
        if (score > 100 || !reason_code(row.find("reason")) || !equals(row.find("unverified"), true))
            return invalid();
        json::Value out = json::Value::object();
        out.set("id", json::Value(row_id));
        out.set("score", json::Value(score));
        out.set("reason", *row.find("reason"));
        out.set("unverified", json::Value(true));
        out.set("company_id", json::Value(TRY(number(row.find("company_id"), false))));
        out.set("remote_identifier", json::Value(TRY(number(row.find("remote_identifier"), false))));
        out.set("version", json::Value(TRY(version(row.find("version")))));
        rows.push(std::move(out));
    }
    // A non-null next_cursor needs a full page and must be the last id as text: with limit 2 and
    // rows 11 and 15 it must be "15".
    if (!next_cursor->is_null()) {
        if (data.as_array().size() != static_cast<std::size_t>(action.limit)) return invalid();
        if (!equals(next_cursor, std::string_view(std::to_string(previous)))) return invalid();
    }
    json::Value meta_out = json::Value::object();
    meta_out.set("next_cursor", *next_cursor);
    json::Value out = wrap(std::move(rows));
    out.set("meta", std::move(meta_out));
    return out;
}

Result<json::Value> link_receipt(const json::Value& answer, const WeFactAction& action) {
    const json::Value& data = answer["data"];
    if (!data.is_object() || !equals(data.find("company_id"), action.company_id) ||
        !equals(data.find("remote_identifier"), action.remote_identifier))
        return invalid();
    if (!equals(data.find("linked"), true) || !equals(data.find("supplier_mutations"), false) ||
        !equals(data.find("bank_details_changed"), false))
        return invalid();
    // The answer's version must pass version() and agree with any etag in meta, which is why the
    // whole answer is taken.
    std::string new_version = TRY(version(data.find("version")));
    TRY(etag_matches(answer, new_version));
    json::Value out = json::Value::object();
    out.set("company_id", json::Value(action.company_id));
    out.set("remote_identifier", json::Value(action.remote_identifier));
    out.set("linked", json::Value(true));
    out.set("supplier_mutations", json::Value(false));
    out.set("bank_details_changed", json::Value(false));
    out.set("version", json::Value(std::move(new_version)));
    return out;
}

Result<json::Value> link_preview(const json::Value& data, const WeFactPlan& plan) {
    if (!data.is_object()) return invalid();
    const json::Value* planned = data.find("plan");
    // The preview's plan must carry the planned remote identifier and company, and the answer must
    // name the link action and this account.
    if (planned == nullptr || !equals(planned->find("remote_identifier"), plan.action.remote_identifier))
        return invalid();
    if (!equals(data.find("dry_run"), true) || !equals(data.find("action"), std::string_view("admin.wefact.link")) ||
        !same_account(data.find("account_id"), plan.account) ||
        !equals(planned->find("company_id"), plan.action.company_id))
        return invalid();
    json::Value out = json::Value::object();
    out.set("dry_run", json::Value(true));
    out.set("company_id", json::Value(plan.action.company_id));
    out.set("remote_identifier", json::Value(plan.action.remote_identifier));
    return out;
}

Result<json::Value> reject_receipt(const json::Value& answer, const WeFactAction& action) {
    const json::Value& data = answer["data"];
    if (!data.is_object() || !equals(data.find("id"), action.suggestion_id) ||
        !equals(data.find("status"), std::string_view("rejected")) ||
        !equals(data.find("supplier_mutations"), false))
        return invalid();
    // As for a link, the new version is checked against any etag the answer carries.
    std::string new_version = TRY(version(data.find("version")));
    TRY(etag_matches(answer, new_version));
    json::Value out = json::Value::object();
    out.set("id", json::Value(action.suggestion_id));
    out.set("status", json::Value("rejected"));
    out.set("supplier_mutations", json::Value(false));
    out.set("version", json::Value(std::move(new_version)));
    return out;
}

Result<json::Value> reject_preview(const json::Value& data, const WeFactPlan& plan) {
    if (!data.is_object() || !equals(data.find("dry_run"), true) ||
        !equals(data.find("action"), std::string_view("admin.wefact.suggestions.reject")) ||
        !same_account(data.find("account_id"), plan.account))
        return invalid();
    const json::Value* planned = data.find("plan");
    if (planned == nullptr ||
        !equals(planned->find("suggestion_id"), std::string_view(std::to_string(plan.action.suggestion_id))))
        return invalid();
    json::Value out = json::Value::object();
    out.set("dry_run", json::Value(true));
    out.set("suggestion_id", json::Value(plan.action.suggestion_id));
    return out;
}

}  // namespace

// Uses the current time; the second overload takes the time as an argument.
Result<json::Value> WeFactPlan::project(const json::Value& answer) const { return project(answer, now_seconds()); }

Result<json::Value> WeFactPlan::project(const json::Value& answer, std::int64_t now) const {
    if (!answer.is_object()) return invalid();
    const json::Value* found = answer.find("data");
    if (found == nullptr) return invalid();
    const json::Value& data = *found;
    // Only a dry-run plan with a method other than GET is treated as a preview. Read kinds refuse
    // an answer when this is set.
    const bool preview = dry_run && method != "GET";

    switch (action.kind) {
        case Kind::Overview:
            return wrap(TRY(overview(data)));
        case Kind::ReviewContact:
            // review-contact passes fresh as true together with the time.
            return wrap(TRY(contact_ensure::contact_review(data, action.company_id, true, now)));
        case Kind::EnsureContact:
            return wrap(preview ? TRY(ensure_preview(data, *this)) : TRY(ensure_receipt(data, action)));
        case Kind::ContactResolution:
            // The three resolution kinds share status() and differ only in the two trailing flags.
            return wrap(TRY(contact_ensure::status(data, action.company_id, action.resolution_id, false, false)));
        case Kind::ReconcileContact:
            return wrap(TRY(contact_ensure::status(data, action.company_id, action.resolution_id, true, false)));
        case Kind::ResumeContact:
            return wrap(TRY(contact_ensure::status(data, action.company_id, action.resolution_id, true, true)));
        case Kind::Contacts:
            if (preview) return invalid();
            return wrap(TRY(contacts_page(data, action)));
        case Kind::Contact:
            if (preview) return invalid();
            return wrap(TRY(contact(data, true, action.contact_id)));
        case Kind::Suggestions:
            if (preview) return invalid();
            // Suggestions are returned without wrap because suggestions_page builds both data and
            // meta.
            return suggestions_page(answer, action);
        case Kind::ReviewLink:
            if (preview) return invalid();
            return wrap(TRY(review(data, action.company_id, true, action.remote_identifier, true, now)));
        case Kind::Link:
            return wrap(preview ? TRY(link_preview(data, *this)) : TRY(link_receipt(answer, action)));
        case Kind::RejectSuggestion:
            return wrap(preview ? TRY(reject_preview(data, *this)) : TRY(reject_receipt(answer, action)));
    }
    // This is reached only if kind holds a value outside the listed cases.
    return invalid();
}

Status WeFactPlan::next(std::string_view cursor) {
    const std::int64_t value = TRY(id(cursor, false));
    // Only a suggestions plan can advance, and only to a larger id: with after 15, "15" is refused
    // and "22" is accepted.
    if (action.kind != Kind::Suggestions || value <= action.after) return invalid();
    action.after = value;
    // The path is rebuilt from the cursor and the original limit only.
    path = query("/admin/wefact/suggestions", {{"cursor", std::string(cursor)}, {"limit", std::to_string(action.limit)}});
    return ok_status();
}

}  // namespace admin_wefact
