// The adoption input, the portal's inspection answer and the saved review
// file, each checked member by member. Every refusal is the shared import
// usage message; prices are compared as whole cents, never as floats.
#include <algorithm>
#include <set>
#include <vector>

#include "core/principal.hpp"
#include "core/rfc3339.hpp"
#include "engine/validators.hpp"
#include "modules/workspace_adoption/workspace_adoption.hpp"

namespace workspace_adoption {

namespace {

using service_imports::invalid;

// An empty text counts as all digits, so callers check for emptiness or length themselves.
bool digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

using validators::lower_hex;

// An id of 1 to 255 ASCII letters, digits, "-" or "_".
bool entry_id(std::string_view text) {
    return !text.empty() && text.size() <= 255 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// A missing member and a JSON null are treated alike.
bool absent(const json::Value* v) { return v == nullptr || v->is_null(); }

std::string trim_name(std::string_view text) {
    // The explicit length 6 keeps the NUL inside the set; built from the literal alone, the set
    // would stop at "\0".
    constexpr std::string_view kTrimmed(" \t\n\r\0\v", 6);
    const std::size_t first = text.find_first_not_of(kTrimmed);
    // A name of only these characters trims to empty, and the caller then falls back to the
    // domain.
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(kTrimmed);
    return std::string(text.substr(first, last - first + 1));
}

// The review time: an integer of at least 1, at most a minute ahead.
Result<std::int64_t> reviewed_at(const json::Value* value) {
    const std::int64_t at = TRY(service_imports::number(value, false));
    // A time up to 60 s past the local clock is still accepted.
    if (at > service_imports::now() + 60) return invalid();
    return at;
}

}  // namespace

bool local(std::string_view text) {
    // Only lower case is allowed. "a.b" passes, while "a..b", ".a", "a-" and "A" are refused.
    if (text.empty() || text.size() > 64 || text.find("..") != std::string_view::npos) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(text.front()) || !alnum(text.back())) return false;
    return std::all_of(text.begin(), text.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

Result<std::uint64_t> money(const json::Value* value) {
    if (value == nullptr || !value->is_string()) return invalid();
    const std::string_view text = value->as_string();
    // For "12.34", whole is "12" and cents is "34", giving 12 * 100 + 34 = 1234. "12", "12.3" and
    // "-1.00" are refused.
    const std::size_t point = text.find('.');
    if (point == std::string_view::npos) return invalid();
    const std::string_view whole = text.substr(0, point);
    const std::string_view cents = text.substr(point + 1);
    // At most 10 whole digits keeps the amount below 10^12 cents, far inside uint64.
    if (whole.empty() || whole.size() > 10 || !digits(whole) || cents.size() != 2 || !digits(cents)) return invalid();
    std::uint64_t amount = 0;
    for (char c : whole) amount = amount * 10 + static_cast<std::uint64_t>(c - '0');
    return amount * 100 + static_cast<std::uint64_t>((cents[0] - '0') * 10 + (cents[1] - '0'));
}

Result<std::string> expiry(const json::Value* value, std::int64_t reviewed_at, bool future) {
    if (value == nullptr || !value->is_string()) return invalid();
    const std::string_view text = value->as_string();
    const auto instant = rfc3339::parse_instant(text, rfc3339::LeapSecond::Refuse);
    // The overflow test runs before reviewed_at + 600 is computed. For example, reviewed_at 1000
    // needs an instant of exactly 1600.
    if (!instant || reviewed_at > INT64_MAX - 600 || instant->seconds != reviewed_at + 600) return invalid();
    // With future set, an expiry equal to now already counts as passed. The text is returned as
    // written, not reformatted.
    if (future && service_imports::now() >= instant->seconds) return invalid();
    return std::string(text);
}

Result<json::Value> input(const json::Value& value) {
    TRY(service_imports::keys(value, {"account_id", "server_id", "domain", "name", "mailboxes", "billing"}));
    (void)TRY(service_imports::number(value.find("account_id"), false));
    (void)TRY(service_imports::number(value.find("server_id"), false));
    const json::Value* domain = value.find("domain");
    if (domain == nullptr || !domain->is_string() || !service_imports::domain(domain->as_string())) return invalid();
    const std::string_view domain_text = domain->as_string();
    // The top label follows the last dot, or is the whole text when there is no dot (npos + 1 is
    // 0). "example.com" passes and "example.c0m" is refused.
    const std::string_view last = domain_text.substr(domain_text.rfind('.') + 1);
    if (!std::all_of(last.begin(), last.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return invalid();
    const json::Value* billing = value.find("billing");
    if (billing == nullptr || !billing->is_string() ||
        (billing->as_string() != "invoice" && billing->as_string() != "none"))
        return invalid();

    const json::Value* given_name = value.find("name");
    // A missing, non-string or blank name becomes the domain, and the result must then be 1 to 120
    // characters.
    std::string name = given_name != nullptr && given_name->is_string() ? trim_name(given_name->as_string()) : "";
    if (name.empty()) name = std::string(domain_text);
    const json::Value name_value(std::move(name));
    json::Value checked_name = TRY(service_imports::text(&name_value, 1, 120));

    const json::Value* mailboxes = value.find("mailboxes");
    if (mailboxes == nullptr || !mailboxes->is_array()) return invalid();
    const json::Array& list = mailboxes->as_array();
    if (list.empty() || list.size() > 1000) return invalid();
    std::vector<std::string> parts;
    std::set<std::string, std::less<>> seen;
    for (const json::Value& item : list) {
        const std::string_view part = TRY(service_imports::string(&item));
        // A duplicate local part is refused rather than dropped.
        if (!local(part) || !seen.emplace(part).second) return invalid();
        parts.emplace_back(part);
    }
    // Sorting gives the same document for the same set in any order, e.g. ["b","a"] becomes
    // ["a","b"], so later equality tests do not depend on order.
    std::sort(parts.begin(), parts.end());
    json::Value sorted = json::Value::array();
    for (std::string& part : parts) sorted.push(json::Value(std::move(part)));

    // The output holds only the six checked members, with the name and the mailbox list replaced
    // by their normalised forms.
    json::Value out = json::Value::object();
    out.set("account_id", *value.find("account_id"));
    out.set("billing", *billing);
    out.set("domain", *domain);
    out.set("mailboxes", std::move(sorted));
    out.set("name", std::move(checked_name));
    out.set("server_id", *value.find("server_id"));
    return out;
}

Result<json::Value> review(const json::Value& answer, const json::Value& sent, bool reinspection,
                           std::int64_t saved_reviewed_at) {
    const json::Value* data = answer.find("data");
    if (data == nullptr || !data->is_object() || data->find("input") == nullptr) return invalid();
    // The echoed input is normalised the same way as sent, so the portal may list the mailboxes in
    // any order and still compare equal.
    json::Value echoed = TRY(input(*data->find("input")));
    if (!(echoed == sent)) return invalid();
    const std::int64_t at = TRY(service_imports::number(data->find("reviewed_at"), false));
    if ((reinspection && at != saved_reviewed_at) || at > service_imports::now() + 60) return invalid();
    // The expiry must still be ahead of now, so a review older than its 600 s window is refused.
    std::string expires = TRY(expiry(data->find("expires_at"), at, true));
    const std::string_view version = TRY(service_imports::version(*data, "snapshot_version"));
    const json::Value* currency = data->find("currency");
    if (currency == nullptr || !currency->is_string() || currency->as_string() != "EUR") return invalid();
    json::Value account_name = TRY(service_imports::text(data->find("account_name"), 0, 1000));
    json::Value hostname = TRY(service_imports::text(data->find("server_hostname"), 1, 253));
    const std::uint64_t total = TRY(money(data->find("monthly_price_excl")));

    const json::Value* wanted = sent.find("mailboxes");
    if (wanted == nullptr || !wanted->is_array()) return invalid();
    std::set<std::string, std::less<>> open;
    // open starts as the requested local parts and loses one per matched entry. Together with the
    // equal-count check and the final empty test, this pairs entries and requests one to one.
    for (const json::Value& part : wanted->as_array()) open.emplace(part.as_string());
    const json::Value* system = data->find("system_mailbox");
    // The system mailbox must be one of the requested local parts.
    if (system == nullptr || !system->is_string() || !open.contains(system->as_string())) return invalid();
    const json::Value* entries = data->find("mailboxes");
    if (entries == nullptr || !entries->is_array() || entries->as_array().size() != wanted->as_array().size())
        return invalid();

    const std::string domain(sent["domain"].as_string());
    const bool invoice = sent["billing"].as_string() == "invoice";
    std::set<std::string, std::less<>> ids;
    std::uint64_t sum = 0;
    json::Value projected = json::Value::array();
    for (const json::Value& entry : entries->as_array()) {
        const std::string_view part = TRY(service_imports::string(entry.find("local_part")));
        const std::string_view id = TRY(service_imports::string(entry.find("id")));
        const auto found = open.find(part);
        if (found == open.end()) return invalid();
        open.erase(found);
        if (!entry_id(id) || !ids.emplace(id).second) return invalid();
        const json::Value* address = entry.find("address");
        if (address == nullptr || !address->is_string() || address->as_string() != std::string(part) + "@" + domain)
            return invalid();
        const json::Value* adoptable = entry.find("adoptable");
        if (adoptable == nullptr || !adoptable->is_bool() || !adoptable->as_bool()) return invalid();
        const std::int64_t quota = TRY(service_imports::number(entry.find("quota_bytes"), true));
        const std::int64_t adopted = TRY(service_imports::number(entry.find("adopted_quota_bytes"), true));
        const json::Value* used = entry.find("used_bytes");
        std::optional<std::int64_t> used_value;
        if (!absent(used)) used_value = TRY(service_imports::number(used, true));
        const std::uint64_t price = TRY(money(entry.find("monthly_price_excl")));
        // The running sum is guarded against uint64 wrap before each addition.
        if (sum > UINT64_MAX - price) return invalid();
        sum += price;
        const json::Value* product = entry.find("product_id");
        // Invoice billing needs a product_id, a positive quota, an adopted quota of at least the
        // quota, usage within the adopted quota and a non-zero price. "none" billing needs an
        // adopted quota equal to the quota and a price of zero.
        if (invoice) {
            (void)TRY(service_imports::number(product, false));
            if (quota <= 0 || adopted < quota || (used_value && *used_value > adopted) || price == 0) return invalid();
        } else if (adopted != quota || price != 0) {
            return invalid();
        }
        if (!absent(product)) (void)TRY(service_imports::number(product, false));
        const json::Value* product_name = entry.find("product_name");
        json::Value name;
        if (!absent(product_name)) name = TRY(service_imports::text(product_name, 0, 1024));

        // Each row keeps the portal's own values, with null where product_id or used_bytes was
        // absent.
        json::Value row = json::Value::object();
        row.set("adoptable", true);
        row.set("address", *address);
        row.set("adopted_quota_bytes", *entry.find("adopted_quota_bytes"));
        row.set("id", *entry.find("id"));
        row.set("local_part", *entry.find("local_part"));
        row.set("monthly_price_excl", *entry.find("monthly_price_excl"));
        row.set("product_id", absent(product) ? json::Value() : *product);
        row.set("product_name", std::move(name));
        row.set("quota_bytes", *entry.find("quota_bytes"));
        row.set("used_bytes", absent(used) ? json::Value() : *used);
        projected.push(std::move(row));
    }
    // For example, entries of "1.50" and "2.25" sum to 375 cents, which must match a total of
    // "3.75".
    if (sum != total || !open.empty()) return invalid();
    for (std::string_view flag : {"password_reset", "dns_published"}) {
        const json::Value* v = data->find(flag);
        // These flags may be absent or false; true or a non-boolean is refused.
        if (v != nullptr && !(v->is_bool() && !v->as_bool())) return invalid();
    }

    json::Value out = json::Value::object();
    out.set("account_name", std::move(account_name));
    out.set("currency", "EUR");
    out.set("expires_at", json::Value(std::move(expires)));
    out.set("input", sent);
    out.set("mailboxes", std::move(projected));
    out.set("monthly_price_excl", *data->find("monthly_price_excl"));
    out.set("reviewed_at", *data->find("reviewed_at"));
    out.set("server_hostname", std::move(hostname));
    out.set("snapshot_version", json::Value(version));
    out.set("system_mailbox", *system);
    return out;
}

Status saved_head(const json::Value& body, std::string_view account, std::string_view endpoint) {
    TRY(service_imports::keys(body, {"context_account_id", "endpoint", "expires_at", "idempotency_key", "input",
                                     "intent_id", "original_principal_id", "reviewed_at", "schema",
                                     "snapshot_version"}));
    const json::Value* schema = body.find("schema");
    // Both schema versions are accepted here; only v2 adds the principal rule in saved_rest.
    if (schema == nullptr || !schema->is_string() ||
        (schema->as_string() != kSchemaV1 && schema->as_string() != kSchemaV2))
        return invalid();
    const json::Value* saved_endpoint = body.find("endpoint");
    const json::Value* saved_account = body.find("context_account_id");
    // The saved endpoint and company must equal the current ones as JSON strings.
    if (saved_endpoint == nullptr || !(*saved_endpoint == json::Value(endpoint)) || saved_account == nullptr ||
        !(*saved_account == json::Value(account)))
        return invalid();
    return {};
}

Result<json::Value> saved_rest(const json::Value& body) {
    // The checks run on a copy, which is wiped on each failure before the error is returned.
    json::Value copy = body;
    const json::Value* saved_input = copy.find("input");
    if (saved_input == nullptr) return invalid();
    auto normalised = input(*saved_input);
    if (!normalised.ok()) {
        copy.wipe();
        return std::move(normalised).take_error();
    }
    // The input is replaced by its normalised form, the same shape that review compares against.
    copy.set("input", std::move(normalised).take());
    auto check = [&]() -> Status {
        const json::Value* intent = copy.find("intent_id");
        if (intent == nullptr || !intent->is_string() || !admin_people::uuid(intent->as_string())) return invalid();
        if (!lower_hex(copy.find("idempotency_key"), 48) || !lower_hex(copy.find("snapshot_version"), 64))
            return invalid();
        const std::int64_t at = TRY(reviewed_at(copy.find("reviewed_at")));
        (void)TRY(expiry(copy.find("expires_at"), at, false));
        const json::Value* principal = copy.find("original_principal_id");
        // In v1 the principal may be absent; when present, it must be a "user:" id.
        if (principal != nullptr &&
            !(principal->is_string() && principal->as_string().starts_with("user:") &&
              principal::valid_id(principal->as_string())))
            return invalid();
        // v2 also requires the principal, and it must pass registrar_sync::personal.
        if (copy["schema"].as_string() == kSchemaV2 &&
            (principal == nullptr || !registrar_sync::personal(principal->as_string())))
            return invalid();
        return {};
    };
    auto checked = check();
    if (!checked.ok()) {
        copy.wipe();
        return std::move(checked).take_error();
    }
    return copy;
}

}  // namespace workspace_adoption
