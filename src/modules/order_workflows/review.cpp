// The review of quote and basket answers and the value checks that the
// purchase receipt reuses. Money stays in whole hundredths throughout.
#include <set>

#include "engine/validators.hpp"
#include "modules/order_workflows/order_workflows.hpp"

namespace order_workflows {

namespace {

// True only when every character is an ASCII digit; an empty view also passes, so callers such as
// minor must check emptiness themselves.
bool digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Accepts only a value that reads as a 64-bit signed integer above zero; null, zero, negatives and
// non-numbers all fail.
bool positive_integer(const json::Value* v) {
    if (v == nullptr) return false;
    auto n = v->as_int64();
    return n && *n > 0;
}

// Besides the inclusive range on the unsigned reading, the number's own text must not start with a
// minus sign, so a signed spelling is refused whatever as_uint64 yields for it.
bool unsigned_between(const json::Value* v, std::uint64_t low, std::uint64_t high) {
    if (v == nullptr) return false;
    auto n = v->as_uint64();
    return n && *n >= low && *n <= high && v->number_text().front() != '-';
}

// The limit counts bytes of the stored string, not characters, and an empty string passes.
bool text_at_most(const json::Value* v, std::size_t max) { return v != nullptr && v->is_string() && v->as_string().size() <= max; }

bool is_text(const json::Value* v, std::string_view expected) {
    return v != nullptr && v->is_string() && v->as_string() == expected;
}

bool one_of(const json::Value* v, std::initializer_list<std::string_view> values) {
    if (v == nullptr || !v->is_string()) return false;
    for (std::string_view s : values)
        if (v->as_string() == s) return true;
    return false;
}

// Accepts a string only when kind() accepts it; this gates the quote's top-level kind before
// review compares it with the plan.
bool quote_kind_text(const json::Value* v) { return v != nullptr && v->is_string() && kind(v->as_string()); }

// A reference is 1 to 64 characters, starts with an ASCII letter and continues with letters,
// digits, '-' or '_': "mail-1" passes, while "1mail" and "mail.1" fail.
bool reference_name(const json::Value* v) {
    if (v == nullptr || !v->is_string()) return false;
    const std::string& s = v->as_string();
    if (s.empty() || s.size() > 64) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(s.front())) return false;
    for (char c : s)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
    return true;
}

using admin_people::uuid_text;

// The rows of the quote kind table: ids and texts the quote's input carries.
struct KindRow {
    std::string_view kind;
    std::initializer_list<std::string_view> ids;
    std::initializer_list<std::string_view> texts;
};

// Linear lookup by exact kind. A kind with no row yields nullptr, which quote_input reports as
// unconfirmed, so a kind must have a row here before its quotes can pass.
const KindRow* kind_row(std::string_view k) {
    static const KindRow kRows[] = {
        {"spam_filter", {"domain_id"}, {"domain"}},
        {"domain_renew", {"domain_id", "product_id"}, {}},
        {"domain_register", {"product_id", "holder_id"}, {"domain"}},
        {"domain_transfer", {"product_id", "holder_id"}, {"domain"}},
        {"exchange_mailbox", {"product_id", "server_id"}, {"domain", "local_part", "alias"}},
        {"hosting_subscription", {"product_id", "server_id"}, {"domain"}},
        {"spam_configuration", {"filter_id"}, {"domain"}},
        {"workspace_mailbox", {"workspace_id", "product_id", "domain_id"}, {"local_part"}},
        {"workspace_service", {"workspace_id", "product_id"}, {"service"}},
        {"workspace_mailbox_change", {"workspace_id", "product_id", "mailbox_id"}, {}},
        {"workspace_service_change", {"workspace_id", "product_id"}, {"service"}},
        {"workspace_tessilon_retention", {"workspace_id", "product_id"}, {}},
    };
    for (const KindRow& row : kRows)
        if (row.kind == k) return &row;
    return nullptr;
}

}  // namespace

// Every failed check in this file returns this one error with code 4, so a malformed answer never
// tells the caller which field failed and always points back to the original quote.
error::Error unconfirmed() {
    return error::Error(4,
                        "Purchase outcome was not confirmed. Preserve the original quote and HTTP request intent; "
                        "inspect its original operation. Never create a replacement basket or commit individual "
                        "child quotes to recover an uncertain purchase.");
}

// Code 6 comes only from review, when a commit finds a quoted quote whose expiry is not after now.
error::Error expired() {
    return error::Error(6, "The quote expired; inspect its original operation before creating another purchase.");
}

// Keeps the code of the given error but replaces its message with the unconfirmed guidance.
error::Error protected_error(const error::Error& e) { return error::Error(e.code(), unconfirmed().message()); }

// A missing value projects to an empty object rather than failing.
json::Value pick(const json::Value* value, std::initializer_list<std::string_view> keys) {
    return value == nullptr ? json::Value::object() : workspace_administration::pick(*value, keys);
}

// Parses an unsigned decimal money string into hundredths: "12.5" splits into "12" and "5" and
// gives 12*100 + 5*10 = 1250, "12.05" gives 1205 and "12" gives 1200. A JSON number, a sign, an
// exponent, "12.", ".5" or a third decimal all fail, and at most 16 whole digits keep the result
// below 10^18.
Result<Minor> minor(const json::Value* value) {
    if (value == nullptr || !value->is_string()) return unconfirmed();
    std::string_view s = value->as_string();
    const std::size_t dot = s.find('.');
    std::string_view whole = s.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    if (whole.empty() || whole.size() > 16 || !digits(whole)) return unconfirmed();
    if (dot != std::string_view::npos && (fraction.empty() || fraction.size() > 2 || !digits(fraction)))
        return unconfirmed();
    Minor v = 0;
    for (char c : whole) v = v * 10 + static_cast<unsigned>(c - '0');
    v *= 100;
    if (fraction.size() >= 1) v += static_cast<unsigned>(fraction[0] - '0') * 10;
    if (fraction.size() == 2) v += static_cast<unsigned>(fraction[1] - '0');
    return v;
}

// Requires a string of 20 to 64 bytes with 'T' at index 10, rejects a seconds field (indexes 17
// and 18) of "60" or more before parsing, and then needs rfc3339::parse to succeed.
bool date(const json::Value* value) {
    if (value == nullptr || !value->is_string()) return false;
    const std::string& s = value->as_string();
    if (s.size() < 20 || s.size() > 64 || s[10] != 'T') return false;
    if (s.substr(17, 2) >= "60") return false;
    return rfc3339::parse(s).has_value();
}

// Accepts at most 10000 entries, each a positive integer appearing once; a duplicate such as [3,
// 3] fails, and the array is returned unchanged.
Result<json::Value> tasks(const json::Value* value) {
    if (value == nullptr || !value->is_array() || value->size() > 10000) return unconfirmed();
    std::set<std::int64_t> seen;
    for (const json::Value& item : value->as_array()) {
        if (!positive_integer(&item) || !seen.insert(*item.as_int64()).second) return unconfirmed();
    }
    return *value;
}

// Checks a pricing object and returns only its listed keys. currency must be three uppercase ASCII
// letters, and exactly "EUR" for a basket; unit and first-period prices must be money strings, the
// spending liability is required only for a basket, and upgrade and recurring prices may be absent
// or null.
Result<json::Value> pricing(const json::Value* value, bool basket) {
    if (value == nullptr || !value->is_object()) return unconfirmed();
    const json::Value* currency = value->find("currency");
    if (currency == nullptr || !currency->is_string() || currency->as_string().size() != 3) return unconfirmed();
    for (char c : currency->as_string())
        if (c < 'A' || c > 'Z') return unconfirmed();
    if (basket && currency->as_string() != "EUR") return unconfirmed();
    // The parsed amounts are discarded here; each call only proves its field is a valid money
    // string, and review parses them again where it needs the numbers.
    TRY(minor(value->find("unit_price_excl")));
    TRY(minor(value->find("first_period_price_excl")));
    if (basket) TRY(minor(value->find("spending_liability_excl")));
    for (std::string_view key : {"upgrade_adjustment_excl", "recurring_price_excl"}) {
        const json::Value* v = value->find(key);
        if (v != nullptr && !v->is_null()) TRY(minor(v));
    }
    // Optional fields are checked only when present, so their absence never fails the pricing.
    if (const json::Value* v = value->find("period_months"); v != nullptr && !positive_integer(v)) return unconfirmed();
    if (const json::Value* v = value->find("item_count"); v != nullptr && !unsigned_between(v, 1, 25))
        return unconfirmed();
    for (std::string_view key : {"billing", "tax_percent"})
        if (const json::Value* v = value->find(key); v != nullptr && !text_at_most(v, 128)) return unconfirmed();
    if (const json::Value* v = value->find("effective_from"); v != nullptr && !v->is_null() && !text_at_most(v, 128))
        return unconfirmed();
    return pick(value, {"currency", "unit_price_excl", "first_period_price_excl", "spending_liability_excl",
                        "upgrade_adjustment_excl", "period_months", "item_count", "billing", "tax_percent",
                        "effective_from"});
}

// Checks a single quote's input against its kind row; exchange_mailbox also needs either a
// domain_ref key or a positive domain_id.
Status quote_input(std::string_view k, const json::Value* input) {
    const KindRow* row = kind_row(k);
    if (row == nullptr || input == nullptr || !input->is_object()) return unconfirmed();
    if (k == "exchange_mailbox" && input->find("domain_ref") == nullptr && !positive_integer(input->find("domain_id")))
        return unconfirmed();
    for (std::string_view id : row->ids)
        if (!positive_integer(input->find(id))) return unconfirmed();
    for (std::string_view t : row->texts) {
        const json::Value* v = input->find(t);
        if (v == nullptr || !v->is_string() || v->as_string().empty() || v->as_string().size() > 1024)
            return unconfirmed();
    }
    return ok_status();
}

// Builds a whitelisted copy of the input's identifying fields. Absent keys are skipped, but a
// present key with the wrong shape makes the whole projection unconfirmed; input that is missing
// or not an object gives an empty object, not an error.
Result<json::Value> identity(const json::Value* input) {
    json::Value out = json::Value::object();
    if (input == nullptr || !input->is_object()) return out;
    // The caller computes ok before presence is known, so the lambda tests presence first;
    // otherwise an absent key would count as malformed.
    auto copy = [&](std::string_view key, bool ok) -> Status {
        const json::Value* v = input->find(key);
        if (v == nullptr) return ok_status();
        if (!ok) return unconfirmed();
        out.set(std::string(key), *v);
        return ok_status();
    };
    for (std::string_view key : {"workspace_id", "domain_id", "product_id", "holder_id", "mailbox_id", "server_id",
                                 "filter_id", "nameserver_group_id", "template_id", "domain", "local_part", "alias",
                                 "username", "service", "drive_pool_ref", "domain_ref"}) {
        const json::Value* v = input->find(key);
        // Keys ending in "_id" accept null or a positive integer; every other key here, including
        // drive_pool_ref and domain_ref, must be a string of at most 1024 bytes.
        const bool ok = key.ends_with("_id") ? v != nullptr && (v->is_null() || positive_integer(v))
                                            : text_at_most(v, 1024);
        TRY(copy(key, ok));
    }
    for (std::string_view key :
         {"manage_dns", "drive", "confirm_shorter", "restore_cancelled_registration", "private_server", "server_override"}) {
        const json::Value* v = input->find(key);
        TRY(copy(key, v != nullptr && v->is_bool()));
    }
    for (std::string_view key : {"months", "period_months"}) TRY(copy(key, unsigned_between(input->find(key), 1, 120)));
    // products may carry only the booleans archiving, incoming and outgoing; any other key rejects
    // it.
    if (const json::Value* products = input->find("products")) {
        bool ok = products->is_object();
        if (ok)
            for (const auto& [key, v] : products->as_object())
                ok = ok && (key == "archiving" || key == "incoming" || key == "outgoing") && v.is_bool();
        TRY(copy("products", ok));
    }
    if (const json::Value* aliases = input->find("aliases")) {
        bool ok = aliases->is_array() && aliases->size() <= 100;
        if (ok)
            for (const json::Value& a : aliases->as_array()) ok = ok && text_at_most(&a, 253);
        TRY(copy("aliases", ok));
    }
    // Unlike the other keys, destinations are rebuilt: each entry must be an object with a
    // non-empty hostname of at most 253 bytes and a port from 1 to 65535, and only those two keys
    // are kept.
    if (const json::Value* destinations = input->find("destinations")) {
        if (!destinations->is_array() || destinations->size() > 20) return unconfirmed();
        json::Value kept = json::Value::array();
        for (const json::Value& d : destinations->as_array()) {
            if (!d.is_object()) return unconfirmed();
            const json::Value* host = d.find("hostname");
            if (host == nullptr || !host->is_string() || host->as_string().empty() || host->as_string().size() > 253 ||
                !unsigned_between(d.find("port"), 1, 65535))
                return unconfirmed();
            kept.push(pick(&d, {"hostname", "port"}));
        }
        out.set("destinations", std::move(kept));
    }
    return out;
}

// Compares with expected as the pattern: arrays must match in length and element by element, each
// key of an expected object must match in actual while extra keys in actual are ignored, and an
// empty expected object matches anything, even a missing value. The key is passed into array
// elements, so each entry of "aliases" is compared as a host.
bool same_selection(std::string_view key, const json::Value& expected, const json::Value* actual) {
    if (expected.is_array()) {
        if (actual == nullptr || !actual->is_array() || actual->size() != expected.size()) return false;
        for (std::size_t i = 0; i < expected.size(); ++i)
            if (!same_selection(key, expected.as_array()[i], &actual->as_array()[i])) return false;
        return true;
    }
    if (expected.is_object()) {
        if (expected.size() == 0) return true;
        if (actual == nullptr || !actual->is_object()) return false;
        for (const auto& [k, v] : expected.as_object())
            if (!same_selection(k, v, actual->find(k))) return false;
        return true;
    }
    // Host-like values are compared after url_host on both sides and match only when both succeed
    // with equal results.
    if (key == "hostname" || key == "aliases" || key == "domain") {
        if (!expected.is_string() || actual == nullptr || !actual->is_string()) return false;
        auto a = url_host(expected.as_string());
        auto b = url_host(actual->as_string());
        return a && b && *a == *b;
    }
    // All other scalars must be exactly equal.
    return actual != nullptr && expected == *actual;
}

// The request's input is projected with identity and must be reproduced in the quote's input; a
// request without input projects to an empty object, which binds nothing.
Status bind_identity(const json::Value* request, const json::Value* quote) {
    const json::Value wanted = TRY(identity(request));
    if (!same_selection("", wanted, quote)) return unconfirmed();
    return ok_status();
}

// Checks a checkout answer and returns its listed keys: status must be awaiting_payment or queued,
// and invoice_id may be null or a positive integer.
Result<json::Value> checkout(const json::Value* value) {
    if (value == nullptr || !value->is_object()) return unconfirmed();
    if (!one_of(value->find("status"), {"awaiting_payment", "queued"})) return unconfirmed();
    if (const json::Value* v = value->find("invoice_id"); v != nullptr && !v->is_null() && !positive_integer(v))
        return unconfirmed();
    if (const json::Value* v = value->find("checkout_url"); v != nullptr && !v->is_null()) {
        if (!v->is_string() || v->as_string().size() > 8192) return unconfirmed();
        // An absolute https URL with a host and no user information.
        std::string_view url = v->as_string();
        if (!url.starts_with("https://")) return unconfirmed();
        std::string_view rest = url.substr(8);
        std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
        if (authority.find('@') != std::string_view::npos) return unconfirmed();
        std::string_view host = authority;
        if (!host.empty() && host.front() == '[') {
            // A bracketed host keeps both brackets; without a closing ']' find returns npos, npos
            // + 1 wraps to 0 and the host becomes empty, so the URL is rejected.
            host = host.substr(0, host.find(']') + 1);
        } else {
            host = host.substr(0, host.find(':'));
        }
        if (host.empty() || !url_host(host)) return unconfirmed();
        // Any byte up to space, DEL or a backslash anywhere in the URL rejects it.
        for (char c : url)
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '\\') return unconfirmed();
    }
    if (const json::Value* v = value->find("billing_mode"); v != nullptr && !one_of(v, {"invoice", "pay_now", "none"}))
        return unconfirmed();
    return pick(value, {"status", "invoice_id", "checkout_url", "billing_mode", "monthly"});
}

// Validates a quote or basket answer against this plan in numbered steps and returns a projection
// wrapped in "data"; every failure is unconfirmed except the expired case. commit means a purchase
// is about to proceed, and now is the instant expiry is judged against.
Result<json::Value> Plan::review(const json::Value& response, bool commit, rfc3339::Time now) const {
    // 1.
    const json::Value* data = response.is_object() ? response.find("data") : nullptr;
    if (data == nullptr || !data->is_object()) return unconfirmed();
    // 2.
    const json::Value* account_id = data->find("account_id");
    // A non-integer account_id reads as an empty optional and never equals the plan's account.
    if (account_id == nullptr || account_id->as_int64() != account) return unconfirmed();
    // 3.
    const json::Value* preview_flag = data->find("dry_run");
    // Only a boolean true marks a preview; such an answer is accepted only for a dry-run Create
    // plan, and a single-quote preview must also say status "preview".
    const bool preview = preview_flag != nullptr && preview_flag->is_bool() && preview_flag->as_bool();
    if (preview) {
        if (!dry_run || action != Action::Create) return unconfirmed();
        if (!batch && !is_text(data->find("status"), "preview")) return unconfirmed();
    }
    // 4.
    const json::Value* quote_kind = data->find("kind");
    if (!quote_kind_text(quote_kind)) return unconfirmed();
    // A "basket" kind must go with a batch plan and any other kind with a single plan; a single
    // plan that names a kind also needs that exact kind.
    if (batch != (quote_kind->as_string() == "basket")) return unconfirmed();
    if (!batch && !kind.empty() && quote_kind->as_string() != kind) return unconfirmed();
    // 5.
    if (!preview) {
        const json::Value* id_value = data->find("id");
        if (!uuid_text(id_value)) return unconfirmed();
        // For any action other than Create the answer must carry the exact 36-character id the
        // plan names.
        if (action != Action::Create && (id.size() != 36 || id_value->as_string() != id)) return unconfirmed();
        const json::Value* status = data->find("status");
        if (!one_of(status, {"quoted", "failed", "batched", "succeeded", "committing"})) return unconfirmed();
        const json::Value* expires = data->find("expires_at");
        if (!date(expires)) return unconfirmed();
        // When committing, a quoted quote counts as expired once expires_at is at or before now,
        // so an equal instant is already expired; a batched quote is refused.
        if (commit) {
            if (status->as_string() == "quoted") {
                auto until = rfc3339::parse(expires->as_string());
                if (!until) return unconfirmed();
                if (*until <= now) return expired();
            }
            if (status->as_string() == "batched") return unconfirmed();
        }
    }
    // 6.
    json::Value projection = pick(data, {"id", "account_id", "kind", "status", "expires_at", "created_at", "dry_run"});
    // Pricing is checked before input or items, and for a basket its currency must be EUR and a
    // spending liability is required.
    projection.set("pricing", TRY(pricing(data->find("pricing"), batch)));

    const json::Value* request_body = body ? &*body : nullptr;
    if (!batch) {
        // 7.
        const json::Value* input = data->find("input");
        TRY(quote_input(quote_kind->as_string(), input));
        projection.set("input", TRY(identity(input)));
        // A Create answer must reproduce the identity the request asked for, so a plan with no
        // body cannot confirm a created quote.
        if (action == Action::Create) {
            if (request_body == nullptr) return unconfirmed();
            TRY(bind_identity(request_body->find("input"), input));
        }
        json::Value out = json::Value::object();
        out.set("data", std::move(projection));
        return out;
    }

    // 8.1
    const json::Value* approval = data->find("approval_plan");
    if (approval == nullptr || !approval->is_object() || !one_of(approval->find("mode"), {"none", "pay_now", "invoice"}) ||
        !one_of(approval->find("monthly"), {"monthly", "free", "now"}))
        return unconfirmed();
    projection.set("approval_plan", pick(approval, {"mode", "monthly"}));
    // When monthly is "now", workspace_ items also count toward the first-period total checked in
    // 8.5.
    const bool monthly_now = approval->find("monthly")->as_string() == "now";
    // 8.2
    const json::Value* items = data->find("items");
    if (items == nullptr || !items->is_array() || items->size() < 1 || items->size() > 25) return unconfirmed();
    // 8.3
    if (action == Action::Create) {
        const json::Value* requested = request_body != nullptr ? request_body->find("items") : nullptr;
        // Requested and returned items are paired by position, so their order must agree; kind and
        // ref must match exactly, a ref present on one side only fails, and each input is bound as
        // for a single quote.
        if (requested == nullptr || !requested->is_array() || requested->size() != items->size()) return unconfirmed();
        for (std::size_t i = 0; i < items->size(); ++i) {
            const json::Value& want = requested->as_array()[i];
            const json::Value& got = items->as_array()[i];
            const json::Value* want_kind = want.find("kind");
            const json::Value* got_kind = got.find("kind");
            if (want_kind == nullptr || got_kind == nullptr || !(*want_kind == *got_kind)) return unconfirmed();
            const json::Value* want_ref = want.find("ref");
            const json::Value* got_ref = got.find("ref");
            if ((want_ref == nullptr) != (got_ref == nullptr)) return unconfirmed();
            if (want_ref != nullptr && !(*want_ref == *got_ref)) return unconfirmed();
            TRY(bind_identity(want.find("input"), got.find("input")));
        }
    }
    // 8.4
    Minor unit_total = 0, first_total = 0, liability_total = 0;
    std::set<std::string, std::less<>> refs;
    json::Value projected_items = json::Value::array();
    for (const json::Value& item : items->as_array()) {
        if (!item.is_object()) return unconfirmed();
        const json::Value* item_kind = item.find("kind");
        if (item_kind == nullptr || !item_kind->is_string() || !batch_kind(item_kind->as_string())) return unconfirmed();
        TRY(quote_input(item_kind->as_string(), item.find("input")));
        json::Value projected = json::Value::object();
        projected.set("kind", *item_kind);
        // Each item's pricing is checked as a single quote's but must still be in EUR.
        json::Value item_pricing = TRY(pricing(item.find("pricing"), false));
        if (!is_text(item_pricing.find("currency"), "EUR")) return unconfirmed();
        const Minor unit = TRY(minor(item_pricing.find("unit_price_excl")));
        const Minor first = TRY(minor(item_pricing.find("first_period_price_excl")));
        projected.set("pricing", std::move(item_pricing));
        projected.set("identity", TRY(identity(item.find("input"))));
        unit_total += unit;
        liability_total += unit > first ? unit : first;
        if (!item_kind->as_string().starts_with("workspace_") || monthly_now) first_total += first;
        // A null or absent ref is allowed; a present one must be a valid reference name and unique
        // across the basket.
        if (const json::Value* ref = item.find("ref"); ref != nullptr && !ref->is_null()) {
            if (!reference_name(ref) || !refs.insert(ref->as_string()).second) return unconfirmed();
            projected.set("ref", *ref);
        }
        if (const json::Value* item_id = item.find("id")) {
            if (!uuid_text(item_id)) return unconfirmed();
            projected.set("id", *item_id);
        }
        projected_items.push(std::move(projected));
    }
    // 8.5
    const json::Value* totals = data->find("pricing");
    // The basket's own totals must equal the sums from 8.4 exactly, and item_count must equal the
    // number of items.
    if (TRY(minor(totals->find("unit_price_excl"))) != unit_total ||
        TRY(minor(totals->find("first_period_price_excl"))) != first_total ||
        TRY(minor(totals->find("spending_liability_excl"))) != liability_total)
        return unconfirmed();
    const json::Value* count = totals->find("item_count");
    if (count == nullptr || !unsigned_between(count, 1, 25) || *count->as_uint64() != items->size()) return unconfirmed();
    // 8.6
    projection.set("items", std::move(projected_items));
    json::Value out = json::Value::object();
    out.set("data", std::move(projection));
    return out;
}

}  // namespace order_workflows
