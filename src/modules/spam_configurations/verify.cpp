// Verification of configuration-change answers: every member that is shown
// is checked first, and only the fixed members are kept.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "engine/validators.hpp"
#include "modules/spam_configurations/spam_configurations.hpp"

namespace spam_configurations {

namespace {

// True for a string equal to one of the listed values; a non-string always fails.
bool one_of(const json::Value& v, std::initializer_list<std::string_view> values) {
    if (!v.is_string()) return false;
    for (std::string_view s : values) {
        if (v.as_string() == s) return true;
    }
    return false;
}

bool positive(const json::Value& v) {
    const auto n = v.as_int64();
    return v.is_number() && n && *n > 0;
}

// The bounds are inclusive; periods is checked with 1 to 120.
bool integer_in(const json::Value& v, std::int64_t low, std::int64_t high) {
    const auto n = v.as_int64();
    return v.is_number() && n && *n >= low && *n <= high;
}

bool lower_version(const json::Value& v) { return validators::lower_hex64(&v); }

// Digits, a point and exactly two decimals, at most 30 bytes.
bool amount(const json::Value& v) {
    if (!v.is_string() || v.as_string().size() > 30) return false;
    const std::string& t = v.as_string();
    const std::size_t point = t.find('.');
    // The point must not come first and must be followed by exactly two characters. "12.50"
    // passes, while ".50", "12.5" and "12" fail. Every other character must be a digit, so a sign
    // or a second point fails.
    if (point == std::string::npos || point == 0 || t.size() - point != 3) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (i != point && !(t[i] >= '0' && t[i] <= '9')) return false;
    }
    return true;
}

// 1 to 1000 bytes without C0, DEL or C1 control characters (C1 in UTF-8 is
// 0xC2 followed by 0x80 to 0x9F).
bool description(const json::Value& v) {
    if (!v.is_string() || v.as_string().empty() || v.as_string().size() > 1000) return false;
    const std::string& t = v.as_string();
    for (std::size_t i = 0; i < t.size(); ++i) {
        const auto c = static_cast<unsigned char>(t[i]);
        if (c < 0x20 || c == 0x7f) return false;
        // Catches 0xC2 followed by 0x80 to 0x9F, the UTF-8 form of U+0080 to U+009F.
        if (c == 0xc2 && i + 1 < t.size()) {
            const auto n = static_cast<unsigned char>(t[i + 1]);
            if (n >= 0x80 && n <= 0x9f) return false;
        }
    }
    return true;
}

Result<json::Value> price_review(const json::Value& r) {
    // currency must be exactly "EUR". desired needs a valid Description and PriceExcl, and a
    // Number other than "0.00".
    if (!r.is_object() || r["currency"] != json::Value("EUR")) return unconfirmed();
    const json::Value& desired = r["desired"];
    if (!desired.is_object() || !description(desired["Description"]) || !amount(desired["PriceExcl"]) ||
        !amount(desired["Number"]) || desired["Number"] == json::Value("0.00"))
        return unconfirmed();
    if (!one_of(r["periodic"], {"m", "q", "y"}) || !integer_in(r["periods"], 1, 120)) return unconfirmed();
    const bool total = r.find("total_excl") != nullptr;
    const bool from = r.find("effective_from") != nullptr;
    // If either total_excl or effective_from is present, both must pass their checks; the output
    // copies them as a pair when total_excl is present.
    if ((total || from) && (!amount(r["total_excl"]) || !date(r["effective_from"]))) return unconfirmed();
    json::Value out = json::Value::object();
    json::Value kept = json::Value::object();
    // Only these three members of desired are copied, so any other member of the review is
    // dropped.
    for (const char* key : {"Description", "PriceExcl", "Number"}) kept.set(key, desired[key]);
    out.set("currency", r["currency"]);
    out.set("desired", std::move(kept));
    out.set("periodic", r["periodic"]);
    out.set("periods", r["periods"]);
    if (total) {
        out.set("total_excl", r["total_excl"]);
        out.set("effective_from", r["effective_from"]);
    }
    return out;
}

// A child key is "billing" or "dns:" followed by an id that workspace_administration::id accepts,
// such as "dns:17".
bool child_key(const std::string& key) {
    if (key == "billing") return true;
    return key.starts_with("dns:") && workspace_administration::id(std::string_view(key).substr(4)).ok();
}

}  // namespace

bool date(const json::Value& value) {
    // The shape YYYY-MM-DD is checked character by character before stoi, so stoi only ever sees
    // digits.
    if (!value.is_string() || value.as_string().size() != 10) return false;
    const std::string& t = value.as_string();
    for (std::size_t i = 0; i < 10; ++i) {
        const bool dash = i == 4 || i == 7;
        if (dash ? t[i] != '-' : !(t[i] >= '0' && t[i] <= '9')) return false;
    }
    const int year = std::stoi(t.substr(0, 4));
    const int month = std::stoi(t.substr(5, 2));
    const int day = std::stoi(t.substr(8, 2));
    // A year below 1000 would render back without its leading zeros.
    if (year < 1000 || month < 1 || month > 12 || day < 1) return false;
    // February gains a day in Gregorian leap years: 2024 and 2000 are leap years and 1900 is not,
    // so "2023-02-29" fails and "2024-02-29" passes.
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// The checks run in numbered order and the first failure ends the projection, mostly with
// unconfirmed and in step 10 with its own code-6 message. Nothing is returned until every check
// has passed.
Result<json::Value> Plan::project(const json::Value& answer) const {
    // 1.
    const json::Value* data_ptr = answer.is_object() ? answer.find("data") : nullptr;
    if (data_ptr == nullptr || !data_ptr->is_object()) return unconfirmed();
    const json::Value& d = *data_ptr;
    const json::Value& id = d["id"];
    if (!id.is_string() || !admin_people::uuid(id.as_string())) return unconfirmed();
    // 2. Origin.
    const json::Value* origin = d.find("origin");
    // An absent origin or "api" is the plain case, "portal" and "api-administrator" are the two
    // marked cases, and any other value fails.
    const bool portal = origin != nullptr && *origin == json::Value("portal");
    const bool admin = origin != nullptr && *origin == json::Value("api-administrator");
    if (!portal && !admin && origin != nullptr && *origin != json::Value("api")) return unconfirmed();
    // An administrator plan accepts only portal or api-administrator answers, and an
    // api-administrator answer requires an administrator plan.
    if (administrator && !portal && !admin) return unconfirmed();
    if (admin && !administrator) return unconfirmed();
    // 3.
    const json::Value* quote = d.find("quote_receipt_verified");
    if (admin) {
        // An administrative answer must name the plan's account as its context and a nonzero
        // target, and must carry quote_receipt_verified as null.
        const auto context = d["context_account_id"].as_uint64();
        const auto target = d["target_account_id"].as_uint64();
        if (!context || *context != account || !target || *target == 0 || quote == nullptr || !quote->is_null())
            return unconfirmed();
    }
    // 4.
    if (portal && (verb == "locate" || quote == nullptr || !quote->is_null() ||
                   !one_of(d["action"], {"configure", "delete"})))
        return unconfirmed();
    // 5.
    if (original && id.as_string() != *original) return unconfirmed();
    // 6.
    const json::Value* operation = d.find("operation_id");
    // A portal change must carry a null operation_id; any other change must carry an operation_id
    // equal to its id.
    if (portal ? (operation == nullptr || !operation->is_null()) : (operation == nullptr || *operation != id))
        return unconfirmed();
    // Together with step 4, a portal answer can only be configure or delete.
    if (!positive(d["filter_id"]) || !lower_version(d["version"]) || !lower_version(d["filter_version"]) ||
        !one_of(d["action"], {"configure", "restore-dns", "delete"}))
        return unconfirmed();
    // 7.
    if (input && input->is_object()) {
        // When the document holds confirm_filter_id, it must equal the answer's filter_id; locate
        // documents have no such key and skip this.
        if (const json::Value* filter = input->find("confirm_filter_id"); filter != nullptr && d["filter_id"] != *filter)
            return unconfirmed();
    }
    // 8.
    if (!one_of(d["state"], {"prepared", "executing", "completed", "abandoned", "requires_reconciliation"}) ||
        !one_of(d["supplier_state"],
                {"planned", "unplanned", "confirmed", "dispatching", "acknowledged", "requires_reconciliation"}))
        return unconfirmed();
    // The three flags must be booleans before the as_bool calls below read them.
    for (const char* key : {"completion_verified", "business_completion_verified", "parent_receipt_verified"}) {
        if (!d[key].is_bool()) return unconfirmed();
    }
    // 9. Completion.
    const bool complete = d["completion_verified"].as_bool();
    // A completed restore-dns may have any listed supplier_state; a configure or delete that is
    // complete needs "confirmed".
    const bool changes_supplier = d["action"] != json::Value("restore-dns");
    if (complete && changes_supplier && d["supplier_state"] != json::Value("confirmed")) return unconfirmed();
    // The quote flag must be present and either null or boolean; only an explicit false blocks
    // completion.
    if (quote == nullptr || !(quote->is_null() || quote->is_bool())) return unconfirmed();
    // completion_verified must be true exactly when state is "completed", in both directions.
    if (complete != (d["state"] == json::Value("completed"))) return unconfirmed();
    if (complete && (!d["business_completion_verified"].as_bool() || !d["parent_receipt_verified"].as_bool() ||
                     *quote == json::Value(false)))
        return unconfirmed();
    // 10.
    if ((verb == "reconcile" || verb == "continue") && !complete)
        return error::Error(6,
                            "The original filtering change still needs review. Inspect the same UUID; no replacement "
                            "request or retry was created.");
    // 11. Children.
    const json::Value& children = d["children"];
    // Children must form an object of at most 202 entries, each entry an object.
    if (!children.is_object() || children.size() > 202) return unconfirmed();
    json::Value kept_children = json::Value::object();
    for (const auto& [key, child] : children.as_object()) {
        if (!child_key(key) || !child.is_object()) return unconfirmed();
        const json::Value& state = child["state"];
        if (!one_of(state, {"prepared", "running", "published", "completed"})) return unconfirmed();
        // A complete change requires every child to be completed as well.
        if (complete && state != json::Value("completed")) return unconfirmed();
        json::Value kept = json::Value::object();
        kept.set("state", state);
        kept_children.set(key, std::move(kept));
    }
    // 12.
    json::Value out = json::Value::object();
    // Only these fixed members are kept. origin is written only for portal and administrative
    // answers, so a plain api answer shows none.
    for (const char* key : {"id", "operation_id", "filter_id", "action", "state", "version", "filter_version",
                            "supplier_state", "completion_verified", "business_completion_verified",
                            "parent_receipt_verified", "quote_receipt_verified"})
        out.set(key, d[key]);
    out.set("children", std::move(kept_children));
    if (portal) out.set("origin", json::Value("portal"));
    if (admin) {
        out.set("origin", json::Value("api-administrator"));
        out.set("context_account_id", d["context_account_id"]);
        out.set("target_account_id", d["target_account_id"]);
    }
    // An absent or null review is omitted. A review that fails its checks makes the whole
    // projection fail through TRY.
    if (const json::Value* review = d.find("recurring_price_review"); review != nullptr && !review->is_null())
        out.set("recurring_price_review", TRY(price_review(*review)));
    if (const json::Value* review = d.find("termination_review"); review != nullptr && !review->is_null()) {
        // A termination review is accepted only on a delete action.
        if (d["action"] != json::Value("delete") || !review->is_object() || !date((*review)["termination_date"]) ||
            !(*review)["already_terminated"].is_bool())
            return unconfirmed();
        json::Value kept = json::Value::object();
        kept.set("termination_date", (*review)["termination_date"]);
        kept.set("already_terminated", (*review)["already_terminated"]);
        out.set("termination_review", std::move(kept));
    }
    // The kept members are wrapped under "data", the same shape the answer arrived in.
    json::Value result = json::Value::object();
    result.set("data", std::move(out));
    return result;
}

}  // namespace spam_configurations
