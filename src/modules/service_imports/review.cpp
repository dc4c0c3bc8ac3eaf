// Service import review documents: the inspection answer verified into the
// review summary, the saved review file read back for a commit, and the
// hosting resource counts both of them carry.
#include <limits>
#include <map>
#include <set>
#include <string>

#include "engine/validators.hpp"
#include "modules/service_imports/detail.hpp"
#include "modules/service_imports/service_imports.hpp"

namespace service_imports {

namespace {

// Reviews last 600 seconds from reviewed_at, and a reviewed_at up to 30 seconds ahead of now() is
// tolerated.
constexpr std::int64_t kReviewLifetime = 600;
constexpr std::int64_t kClockSkew = 30;
// Provider limits must be integers from -1 up to, but not including, this bound.
constexpr std::int64_t kLimitBound = 10000000000000000;  // 10^16

// Example: reviewed_at 1000 gives 1600. A reviewed_at within 600 of the int64 maximum is refused
// rather than overflowing.
Result<std::int64_t> expiry(std::int64_t reviewed_at) {
    if (reviewed_at > std::numeric_limits<std::int64_t>::max() - kReviewLifetime) return invalid();
    return reviewed_at + kReviewLifetime;
}

Status expect_string(const json::Value& object, std::string_view key, std::string_view expected) {
    const json::Value* member = object.find(key);
    if (member == nullptr || !member->is_string() || member->as_string() != expected) return invalid();
    return ok_status();
}

// Checks the hosting inspection and writes the subscription identity, status, limits, overuse
// mode, ownership proof and normalised counts into the summary.
Status hosting_part(const json::Value& data, const json::Value& expected, json::Value& summary) {
    TRY(flag(data, "provider_credentials_imported", false));
    // registration_linked only has to be a boolean here; its value is not carried into the
    // summary.
    TRY(boolean(data, "registration_linked"));
    const json::Value* subscription = data.find("subscription");
    if (subscription == nullptr) return invalid();
    const std::int64_t id = TRY(number(subscription->find("id"), false));
    const std::int64_t owner = TRY(number(subscription->find("owner_id"), false));
    const std::string_view guid = TRY(string(subscription->find("guid")));
    if (!admin_people::uuid(guid)) return invalid();
    if (!matches(subscription->find("domain"), expected.find("domain"))) return invalid();
    const std::int64_t status = TRY(number(subscription->find("status"), true));

    const json::Value* limits = subscription->find("limits");
    // Between 1 and 100 named limits are accepted. Each name is wrapped in a JSON string so that
    // text can check a length of 1 to 100.
    if (limits == nullptr || !limits->is_object() || limits->size() < 1 || limits->size() > 100) return invalid();
    json::Value effective = json::Value::object();
    for (const auto& [name, value] : limits->as_object()) {
        const json::Value key{std::string_view(name)};
        TRY(text(&key, 1, 100));
        // Any value that is not a JSON integer in range fails, so 2.5, "10" and -2 are refused
        // while -1 and 0 pass.
        const std::optional<std::int64_t> v = value.is_number() && value.is_integer() ? value.as_int64() : std::nullopt;
        if (!v || *v < -1 || *v >= kLimitBound) return invalid();
        effective.set(name, *v);
    }

    const json::Value* overuse = subscription->find("overuse");
    if (overuse == nullptr) return invalid();
    // overuse must be present but may be null; a string must be one of the three modes.
    if (!overuse->is_null()) {
        const std::string_view mode = TRY(string(overuse));
        if (mode != "normal" && mode != "block" && mode != "not_suspend") return invalid();
    }

    const json::Value* proof = data.find("ownership_proof");
    if (proof == nullptr) return invalid();
    const bool verified = TRY(boolean(*proof, "verified"));
    const std::string_view kind = TRY(string(proof->find("kind")));
    // The proof must name the same customer as the subscription owner.
    if (TRY(number(proof->find("customer_id"), false)) != owner) return invalid();
    // Each proof kind fixes the verified value it must carry, e.g.
    // requires_explicit_ownership_evidence passes only with verified false. An unknown kind is
    // refused.
    static const std::map<std::string_view, bool> kKinds = {
        {"reviewed_external_evidence", true},
        {"current_server_customer_binding", true},
        {"existing_single_server_legacy_customer", true},
        {"requires_explicit_ownership_evidence", false},
    };
    const auto required = kKinds.find(kind);
    if (required == kKinds.end() || required->second != verified) return invalid();

    // Selection fields come from expected; review has already shown the answer's echoed selection
    // equal to it.
    for (std::string_view key : {"server_id", "product_id", "domain", "coverage_until"})
        summary.set(key, member_or_null(expected, key));
    summary.set("server_hostname", TRY(text(data.find("server_hostname"), 1, 1000)));
    summary.set("product_name", TRY(text(data.find("product_name"), 1, 1000)));
    summary.set("provider_subscription_id", id);
    summary.set("provider_subscription_guid", guid);
    summary.set("provider_owner_id", owner);
    summary.set("provider_status", status);
    summary.set("effective_limits", std::move(effective));
    // The overuse value is copied as found, including null.
    summary.set("overuse", *overuse);
    summary.set("ownership_proven", verified);
    summary.set("ownership_proof_kind", kind);
    const json::Value* reviewed_counts = data.find("counts");
    if (reviewed_counts == nullptr) return invalid();
    // Counts are stored in normalised form: the four resource keys, each holding a value no
    // greater than 1000.
    summary.set("counts", TRY(counts(*reviewed_counts)));
    summary.set("provider_credentials_imported", false);
    summary.set("access_state", "unavailable");
    return ok_status();
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Verifies each inspected mailbox against one selected mailbox, matched by lowered alias, and
// builds one shown row per mailbox; the passwords_available flag must be false.
Status exchange_part(const json::Value& data, const json::Value& expected, json::Value& summary) {
    TRY(flag(data, "passwords_available", false));
    summary.set("server_id", member_or_null(expected, "server_id"));
    summary.set("server_hostname", TRY(text(data.find("server_hostname"), 1, 500)));
    const json::Value* selected = expected.find("mailboxes");
    const json::Value* entries = data.find("mailboxes");
    if (selected == nullptr || !selected->is_array() || entries == nullptr || !entries->is_array() ||
        entries->size() != selected->size())
        return invalid();
    std::map<std::string, const json::Value*> lookup;
    for (const json::Value& entry : selected->as_array())
        lookup.emplace(std::string(entry["alias"].as_string()), &entry);
    std::set<std::string> principals;
    std::set<std::string> addresses;
    json::Value mailboxes = json::Value::array();
    for (const json::Value& entry : entries->as_array()) {
        const json::Value* raw = entry.find("mailbox");
        if (raw == nullptr) return invalid();
        // The row is validated by mailbox and held in detail::Wiped for the rest of the iteration.
        const detail::Wiped checked(TRY(mailbox(*raw)));
        const json::Value& row = *checked;
        const auto found = lookup.find(lowered(TRY(string(row.find("alias")))));
        if (found == lookup.end()) return invalid();
        const json::Value& chosen = *found->second;
        lookup.erase(found);
        const json::Value* echoed = entry.find("selection");
        // Each entry also echoes its selection entry, which must equal the matched selection
        // exactly.
        if (echoed == nullptr || *echoed != chosen) return invalid();
        // Principal names must be unique across mailboxes, and so must every address across all
        // mailboxes, so two mailboxes sharing one address fail.
        if (!principals.insert(std::string(TRY(string(row.find("principal_name"))))).second) return invalid();
        const json::Value* listed = row.find("addresses");
        if (listed == nullptr || !listed->is_array()) return invalid();
        for (const json::Value& address : listed->as_array())
            if (!addresses.insert(std::string(TRY(string(&address)))).second) return invalid();
        json::Value shown = json::Value::object();
        // The printed alias is the selection's, not the answer's, which may differ in case.
        shown.set("alias", chosen["alias"]);
        shown.set("primary_address", row["primary_address"]);
        shown.set("quota_gb", row["quota_gb"]);
        shown.set("quota_unlimited", row["quota_unlimited"]);
        shown.set("product_id", member_or_null(chosen, "product_id"));
        shown.set("coverage_until", member_or_null(chosen, "coverage_until"));
        shown.set("product_name", TRY(text(entry.find("product_name"), 1, 1000)));
        shown.set("coverage_reference_recorded", true);
        mailboxes.push(std::move(shown));
    }
    // Equal sizes and one erase per match make this a final guard that every selected mailbox was
    // seen.
    if (!lookup.empty()) return invalid();
    summary.set("mailboxes", std::move(mailboxes));
    summary.set("access_state", "unavailable");
    return ok_status();
}

// Checks the spam filter configuration for the selected domain and prints a reduced copy of its
// products, routes and aliases; DNS management must be off.
Status spam_part(const json::Value& data, const json::Value& expected, json::Value& summary) {
    const json::Value* configuration = data.find("configuration");
    if (configuration == nullptr) return invalid();
    if (!matches(configuration->find("domain"), expected.find("domain"))) return invalid();
    const std::int64_t domain_id = TRY(number(configuration->find("domain_id"), false));
    TRY(flag(*configuration, "manage_dns", false));
    const json::Value* products = configuration->find("products");
    if (products == nullptr) return invalid();
    // products may hold only these three booleans; incoming matters below because it requires at
    // least one destination.
    TRY(keys(*products, {"incoming", "outgoing", "archiving"}));
    const bool incoming = TRY(boolean(*products, "incoming"));
    TRY(boolean(*products, "outgoing"));
    TRY(boolean(*products, "archiving"));

    const json::Value* aliases = configuration->find("aliases");
    if (aliases == nullptr || !aliases->is_array() || aliases->size() > 100) return invalid();
    // The set starts with the selected domain, so an alias equal to it or repeated among the
    // aliases fails; at most 100 aliases are allowed.
    std::set<std::string> names{std::string(TRY(string(expected.find("domain"))))};
    for (const json::Value& alias : aliases->as_array()) {
        const std::string_view name = TRY(string(&alias));
        if (!domain(name) || !names.insert(std::string(name)).second) return invalid();
    }
    const json::Value* destinations = configuration->find("destinations");
    // Up to 20 destinations are allowed, and an empty list fails when incoming is on.
    if (destinations == nullptr || !destinations->is_array() || destinations->size() > 20) return invalid();
    if (incoming && destinations->size() == 0) return invalid();
    json::Value routes = json::Value::array();
    for (const json::Value& destination : destinations->as_array()) {
        const std::int64_t port = TRY(number(destination.find("port"), false));
        // Ports above 65535 are refused, and only hostname and port are kept from each
        // destination.
        if (port > 65535) return invalid();
        json::Value route = json::Value::object();
        route.set("hostname", TRY(text(destination.find("hostname"), 3, 253)));
        route.set("port", port);
        routes.push(std::move(route));
    }
    const json::Value* expiration = data.find("provider_expiration_date");
    if (expiration == nullptr) return invalid();
    // The provider date is only checked for length and is not printed.
    if (!expiration->is_null()) TRY(text(expiration, 0, 64));

    summary.set("domain", member_or_null(expected, "domain"));
    summary.set("coverage_until", member_or_null(expected, "coverage_until"));
    summary.set("coverage_reference_recorded", true);
    summary.set("provider_active", TRY(boolean(data, "provider_active")));
    json::Value shown = json::Value::object();
    shown.set("domain", member_or_null(expected, "domain"));
    shown.set("domain_id", domain_id);
    shown.set("products", *products);
    shown.set("destinations", std::move(routes));
    shown.set("aliases", *aliases);
    shown.set("manage_dns", false);
    summary.set("configuration", std::move(shown));
    return ok_status();
}

}  // namespace

// Normalises hosting resource counts. Each of aliases, databases, mailboxes and subdomains must be
// an integer no greater than 1000, and the result holds just those four keys.
Result<json::Value> counts(const json::Value& value) {
    TRY(keys(value, {"aliases", "databases", "mailboxes", "subdomains"}));
    json::Value out = json::Value::object();
    for (std::string_view key : {"aliases", "databases", "mailboxes", "subdomains"}) {
        const std::int64_t n = TRY(number(value.find(key), true));
        if (n > 1000) return invalid();
        out.set(key, n);
    }
    return out;
}

// Verifies an inspection answer against the expected selection and returns the review summary;
// with must_match set, the answer's reviewed_at must also equal saved_reviewed_at.
Result<json::Value> review(Family family, const json::Value& answer, const json::Value& expected, bool must_match,
                           std::int64_t saved_reviewed_at) {
    const json::Value* data = answer.find("data");
    if (data == nullptr || !data->is_object()) return invalid();
    // Hosting answers echo the selection under selection, and the other families under input.
    const json::Value* echoed = data->find(family.value == Family::hosting ? "selection" : "input");
    if (echoed == nullptr) return invalid();
    {
        // The echo is normalised the same way as expected before the comparison. The copy is
        // erased before the result is acted on.
        json::Value normalised = TRY(selection(family, *echoed));
        const bool same = normalised == expected;
        config::erase_json(normalised);
        if (!same) return invalid();
    }
    const std::int64_t reviewed_at = TRY(number(data->find("reviewed_at"), false));
    const std::int64_t expires = TRY(expiry(reviewed_at));
    if (must_match && reviewed_at != saved_reviewed_at) return invalid();
    // Timing example: reviewed_at 1000 gives expires_at 1600. The answer must state 1600, and it
    // is refused if now() is at or past 1600 or earlier than 970.
    if (reviewed_at > now() + kClockSkew) return invalid();
    const json::Value* expires_at = data->find("expires_at");
    if (expires_at == nullptr || *expires_at != json::Value(expires)) return invalid();
    if (now() >= expires) return invalid();
    const std::string_view reviewed_version =
        TRY(version(*data, family.value == Family::hosting ? "snapshot_version" : "version"));
    TRY(flag(*data, "supplier_changed", false));
    TRY(flag(*data, "dns_changed", false));
    TRY(flag(*data, "existing_billing_unchanged", true));
    TRY(expect_string(*data, "billing_review_state", "unresolved"));

    json::Value summary = json::Value::object();
    summary.set("account_id", member_or_null(expected, "account_id"));
    summary.set("account_name", TRY(text(data->find("account_name"), 1, 1000)));
    summary.set("reviewed_at", reviewed_at);
    summary.set("expires_at", expires);
    summary.set("billing_review_state", "unresolved");
    summary.set("existing_billing_unchanged", true);
    summary.set("supplier_changed", false);
    summary.set("dns_changed", false);
    summary.set(family.version_key(), reviewed_version);
    switch (family.value) {
        case Family::hosting:
            TRY(hosting_part(*data, expected, summary));
            break;
        case Family::exchange:
            TRY(exchange_part(*data, expected, summary));
            break;
        case Family::spam:
            TRY(spam_part(*data, expected, summary));
            break;
    }
    return summary;
}

// Reads a saved review file for a commit. It checks that the file was written for this endpoint
// and context account and that its timing and identifiers are well formed, then returns it with a
// normalised selection.
Result<json::Value> saved(Family family, const json::Value& document, std::string_view account,
                          std::string_view endpoint) {
    const bool hosting = family.value == Family::hosting;
    if (hosting) {
        // Hosting files add the provider subscription fields and counts, the same names
        // hosting_receipt reads from its review.
        TRY(keys(document, {"schema", "endpoint", "context_account_id", "intent_id", "idempotency_key", "selection",
                            "snapshot_version", "reviewed_at", "expires_at", "original_principal_id",
                            "provider_subscription_id", "provider_subscription_guid", "provider_owner_id",
                            "counts"}));
    } else {
        TRY(keys(document, {"schema", "endpoint", "context_account_id", "intent_id", "idempotency_key", "selection",
                            "review_version", "reviewed_at", "expires_at", "original_principal_id"}));
    }
    // Two schema versions are accepted under the family prefix; v2 also requires
    // original_principal_id.
    const std::string prefix = "orvanta-" + std::string(family.word()) + "-import/";
    const std::string_view schema = TRY(string(document.find("schema")));
    if (schema != prefix + "v1" && schema != prefix + "v2") return invalid();
    const json::Value* saved_endpoint = document.find("endpoint");
    if (saved_endpoint == nullptr || *saved_endpoint != json::Value(endpoint)) return invalid();
    const json::Value* context = document.find("context_account_id");
    if (context == nullptr || *context != json::Value(account)) return invalid();
    const json::Value* saved_selection = document.find("selection");
    if (saved_selection == nullptr) return invalid();
    detail::Wiped normalised(TRY(selection(family, *saved_selection)));

    const std::int64_t reviewed_at = TRY(number(document.find("reviewed_at"), false));
    // Only a reviewed_at beyond the 30-second skew, or an expires_at other than reviewed_at plus
    // 600, is refused; the file is not checked against expiry here.
    if (reviewed_at > now() + kClockSkew) return invalid();
    const json::Value* expires_at = document.find("expires_at");
    if (expires_at == nullptr || *expires_at != json::Value(TRY(expiry(reviewed_at)))) return invalid();
    if (!admin_people::uuid(TRY(string(document.find("intent_id"))))) return invalid();
    const std::string_view key = TRY(string(document.find("idempotency_key")));
    // The idempotency key must satisfy validators::lower_hex with length 48.
    if (!validators::lower_hex(key, 48)) return invalid();
    TRY(version(document, family.version_key()));
    const json::Value* principal = document.find("original_principal_id");
    // original_principal_id is optional in v1 files; when present, it must pass
    // registrar_sync::personal.
    if (principal != nullptr) {
        if (!registrar_sync::personal(TRY(string(principal)))) return invalid();
    } else if (schema == prefix + "v2") {
        return invalid();
    }
    if (hosting) {
        TRY(number(document.find("provider_subscription_id"), false));
        TRY(number(document.find("provider_owner_id"), false));
        if (!admin_people::uuid(TRY(string(document.find("provider_subscription_guid"))))) return invalid();
        const json::Value* saved_counts = document.find("counts");
        if (saved_counts == nullptr) return invalid();
        TRY(counts(*saved_counts));
    }
    // Returns a copy of the whole document with only selection swapped for the normalised value
    // released from its wrapper.
    json::Value out = document;
    out.set("selection", normalised.release());
    return out;
}

}  // namespace service_imports
