// Verification of purchase and assignment answers: every member that is
// shown is checked first, and only the fixed members are kept.
#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "modules/spam_purchases/detail.hpp"
#include "modules/spam_purchases/spam_purchases.hpp"

namespace spam_purchases {

namespace {

bool one_of(const json::Value& v, std::initializer_list<std::string_view> values) {
    if (!v.is_string()) return false;
    for (std::string_view s : values) {
        if (v.as_string() == s) return true;
    }
    return false;
}

// Needs a number that as_int64 can return, within low..high inclusive; e.g. port 0 and 65536 fail
// and 443 passes.
bool integer_in(const json::Value& v, std::int64_t low, std::int64_t high) {
    const auto n = v.as_int64();
    return v.is_number() && n && *n >= low && *n <= high;
}

// An address in its complete standard text form, without brackets, port or zone.
bool address(const std::string& text) {
    // 45 bytes is the longest standard text form, an IPv6 address with an IPv4 tail. An embedded
    // NUL is refused because inet_pton reads c_str() only up to it, so trailing bytes after a NUL
    // would otherwise go unchecked.
    if (text.empty() || text.size() > 45 || text.find('\0') != std::string::npos) return false;
    std::array<unsigned char, 16> buffer{};
    // 16 bytes holds either family's binary form. inet_pton returns 1 only on a complete parse, so
    // ports, brackets or zones fail both calls.
    return inet_pton(AF_INET, text.c_str(), buffer.data()) == 1 || inet_pton(AF_INET6, text.c_str(), buffer.data()) == 1;
}

// 1 to 24 bytes of digits with at most one point, and at least one digit.
bool decimal_text(const json::Value& v) {
    if (!v.is_string() || v.as_string().empty() || v.as_string().size() > 24) return false;
    std::size_t points = 0;
    std::size_t digits = 0;
    for (const char c : v.as_string()) {
        if (c == '.') {
            ++points;
        } else if (c >= '0' && c <= '9') {
            ++digits;
        } else {
            return false;
        }
    }
    // E.g. "12.50", ".5" and "5." pass, while ".", "1.2.3" and "-1" fail.
    return points <= 1 && digits > 0;
}

// Checks the members that project_review copies, before any of them is copied.
bool valid_review(const json::Value& review) {
    if (!review.is_object()) return false;
    const json::Value& products = review["products"];
    const json::Value& destinations = review["destinations"];
    const json::Value& aliases = review["aliases"];
    if (!products.is_object() || !destinations.is_array() || !aliases.is_array() || !hostname(review["domain"]))
        return false;
    // Each product switch must be a JSON boolean.
    for (const char* key : {"incoming", "outgoing", "archiving"}) {
        if (!products[key].is_bool()) return false;
    }
    if (destinations.size() > 20 || aliases.size() > 100) return false;
    for (const json::Value& d : destinations.as_array()) {
        if (!d.is_object()) return false;
        const json::Value& host = d["hostname"];
        // A destination host is either a hostname or a literal IPv4 or IPv6 address string.
        if (!hostname(host) && !(host.is_string() && address(host.as_string()))) return false;
        if (!integer_in(d["port"], 1, 65535)) return false;
    }
    for (const json::Value& alias : aliases.as_array()) {
        if (!hostname(alias)) return false;
    }
    // period_months runs 1 to 1200, and the price and tax stay as decimal text with no conversion
    // to numbers.
    return review["manage_dns"].is_bool() && decimal_text(review["unit_price_excl"]) &&
           decimal_text(review["tax_percent"]) && integer_in(review["period_months"], 1, 1200);
}

// Rebuilds the review from the checked members only, so extra keys inside products or destinations
// are dropped.
json::Value project_review(const json::Value& review) {
    json::Value out = json::Value::object();
    json::Value products = json::Value::object();
    for (const char* key : {"incoming", "outgoing", "archiving"}) products.set(key, review["products"][key]);
    json::Value destinations = json::Value::array();
    for (const json::Value& d : review["destinations"].as_array()) {
        json::Value kept = json::Value::object();
        kept.set("hostname", d["hostname"]);
        kept.set("port", d["port"]);
        destinations.push(std::move(kept));
    }
    out.set("domain", review["domain"]);
    out.set("products", std::move(products));
    out.set("destinations", std::move(destinations));
    for (const char* key : {"aliases", "manage_dns", "unit_price_excl", "tax_percent", "period_months"})
        out.set(key, review[key]);
    return out;
}

bool present(const json::Value& d, std::string_view key) { return d.find(key) != nullptr; }

}  // namespace

// Each label is 1 to 63 bytes of a-z, 0-9 and hyphen and does not start or end with a hyphen. E.g.
// "mail.example.com" passes, while "Mail.example.com", "a..b", "-a.b" and a trailing dot fail.
bool hostname(const json::Value& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.as_string();
    if (text.empty() || text.size() > 253) return false;
    std::size_t label = 0;
    char previous = '.';
    for (const char c : text) {
        if (c == '.') {
            // A dot closes a label and refuses it if it is empty (a leading or double dot) or ends
            // in a hyphen.
            if (label == 0 || previous == '-') return false;
            label = 0;
        } else {
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
            if (!allowed || (label == 0 && c == '-') || ++label > 63) return false;
        }
        previous = c;
    }
    // The last label must be non-empty and must not end in a hyphen.
    return label > 0 && previous != '-';
}

// All checks run before anything is copied, and the first failure returns unconfirmed() with
// nothing of the reply.
Result<json::Value> Plan::project(const json::Value& reply) const {
    if (!reply.is_object()) return unconfirmed();
    const json::Value* data_ptr = reply.find("data");
    if (data_ptr == nullptr || !data_ptr->is_object() || data_ptr->size() == 0) return unconfirmed();
    const json::Value& d = *data_ptr;

    // Only a literal true counts as abandoned; a missing or false member does not, and the output
    // reports this computed value.
    const bool abandoned = detail::is_true(d.find("abandoned"));
    // An abandoned purchase must show checkout_state abandoned, completion_verified false, an
    // invoice_id present but null, and supplier_state not_prepared.
    if (abandoned && (d["checkout_state"] != json::Value("abandoned") || d["completion_verified"] != json::Value(false) ||
                      !present(d, "invoice_id") || !d["invoice_id"].is_null() ||
                      d["supplier_state"] != json::Value("not_prepared")))
        return unconfirmed();
    const json::Value& completion = d["completion_verified"];
    if (!completion.is_bool()) return unconfirmed();
    const bool completed = completion.as_bool();
    // The answer's id must equal original_id byte for byte, and account_id must equal the plan's
    // account.
    if (d["id"] != json::Value(original_id) || d["account_id"] != json::Value(account)) return unconfirmed();
    const json::Value& reconciliation = d["requires_reconciliation"];
    // requires_reconciliation must equal (not completed and not abandoned). An open purchase needs
    // true; a completed or abandoned one needs false.
    if (!reconciliation.is_bool() || reconciliation.as_bool() != (!completed && !abandoned)) return unconfirmed();
    for (const char* key : {"filter_id", "order_id", "task_id"}) {
        if (!detail::positive(d[key])) return unconfirmed();
    }
    for (const char* key : {"version", "filter_version", "company_version"}) {
        if (!detail::version_text(d[key])) return unconfirmed();
    }
    if (!one_of(d["checkout_state"], {"prepared", "attempted", "confirmed", "abandoned"}) ||
        !one_of(d["supplier_state"], {"planned", "unplanned", "attempted", "confirmed", "dispatching", "not_prepared",
                                      "acknowledged", "requires_reconciliation"}))
        return unconfirmed();
    // A verified completion requires both states to be confirmed.
    if (completed && (d["checkout_state"] != json::Value("confirmed") || d["supplier_state"] != json::Value("confirmed")))
        return unconfirmed();
    if (!present(d, "native_approval_expires_at") || !present(d, "native_approval_expired")) return unconfirmed();
    const json::Value& expires = d["native_approval_expires_at"];
    const json::Value& expired = d["native_approval_expired"];
    // A null expiry pairs only with a null expired flag; otherwise the expiry must be positive and
    // the flag a boolean.
    if (expires.is_null() ? !expired.is_null() : (!detail::positive(expires) || !expired.is_bool()))
        return unconfirmed();
    // invoice_id must be present and either null or positive.
    if (!present(d, "invoice_id") || !(d["invoice_id"].is_null() || detail::positive(d["invoice_id"])))
        return unconfirmed();
    // Only action plans carry a body, and there the answer's filter_id must match
    // confirm_filter_id from the input. get skips this check.
    if (body && d["filter_id"] != (*body)["confirm_filter_id"]) return unconfirmed();
    if (!valid_review(d["review"])) return unconfirmed();

    // The output keeps the fifteen listed members plus abandoned and the projected review. Any
    // other member of data, and anything outside data, is dropped.
    json::Value out = json::Value::object();
    for (const char* key : {"id", "account_id", "filter_id", "order_id", "task_id", "version", "filter_version",
                            "company_version", "checkout_state", "invoice_id", "supplier_state", "completion_verified",
                            "requires_reconciliation", "native_approval_expires_at", "native_approval_expired"})
        out.set(key, d[key]);
    out.set("abandoned", json::Value(abandoned));
    out.set("review", project_review(d["review"]));
    json::Value result = json::Value::object();
    result.set("data", std::move(out));
    return result;
}

// Without the plan's input body the reply is refused, since the ids below are compared with it.
Result<json::Value> assignment_projection(const Plan& plan, const json::Value& reply) {
    if (!reply.is_object() || !plan.body || !plan.body->is_object()) return unconfirmed();
    const json::Value* data_ptr = reply.find("data");
    if (data_ptr == nullptr || !data_ptr->is_object() || data_ptr->size() == 0) return unconfirmed();
    const json::Value& d = *data_ptr;
    // Each id must be present on both sides and equal; filter_id 12 in the input needs 12 in the
    // answer.
    for (const char* key : {"filter_id", "source_account_id", "target_account_id"}) {
        const json::Value* value = d.find(key);
        const json::Value* input = plan.body->find(key);
        if (value == nullptr || input == nullptr || *value != *input) return unconfirmed();
    }
    // Versions are checked for form only, not against the input's versions.
    for (const char* key : {"filter_version", "source_version", "target_version"}) {
        if (!detail::version_text(d[key])) return unconfirmed();
    }
    // Each change flag must be present and exactly false; a missing flag or a true refuses the
    // reply.
    for (const char* key : {"supplier_changed", "billing_changed", "dns_changed"}) {
        const json::Value* value = d.find(key);
        if (value == nullptr || *value != json::Value(false)) return unconfirmed();
    }
    if (!hostname(d["domain"])) return unconfirmed();

    json::Value out = json::Value::object();
    for (const char* key : {"filter_id", "source_account_id", "target_account_id", "filter_version", "source_version",
                            "target_version", "supplier_changed", "billing_changed", "dns_changed", "domain"})
        out.set(key, d[key]);
    json::Value result = json::Value::object();
    result.set("data", std::move(out));
    return result;
}

}  // namespace spam_purchases
