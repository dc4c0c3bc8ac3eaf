// The module's value checks, the accounting text rule, the WeFact contact
// record and the link review: each rebuilds what it accepts from a fixed
// list of keys, so bank or mandate data a server adds never travels on.
#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <iterator>

#include "core/output.hpp"
#include "core/text.hpp"
#include "modules/admin_wefact/admin_wefact.hpp"

namespace admin_wefact {

// Builds the module's only refusal, with code 2 and one fixed message. Every check in this file
// returns it, so a bad argument and an unacceptable server answer look the same to the caller and
// reveal nothing of what failed.
error::Error invalid() {
    return error::Error(2,
                        "Read the exact accounting contact and current company or suggestion. Confirm its explicit "
                        "target and use the protected review JSON; unverified identities are never displayed or "
                        "linked.");
}

// "0" is accepted only when zero_allowed is set. Every other text goes to
// text::canonical_positive_id, and anything it rejects becomes invalid().
Result<std::int64_t> id(std::string_view text, bool zero_allowed) {
    if (zero_allowed && text == "0") return std::int64_t{0};
    if (auto value = text::canonical_positive_id(text)) return *value;
    return invalid();
}

// Accepts one optional leading '+', then decimal digits only, with a value from 1 to 100. For
// example, "+007" gives 7; "0" and "+" are refused; "++5" fails because the second '+' is not a
// digit.
Result<std::int64_t> limit(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return invalid();
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return invalid();
        // Leading zeros may make the text long; past 100 the value is refused anyway.
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checking inside the loop keeps the value at most 100 * 10 + 9 = 1009 before each test,
        // so the unsigned accumulator cannot overflow however many digits follow.
        if (value > 100) return invalid();
    }
    // Reached with 0 only for all-zero input such as "000", which is refused here.
    if (value < 1) return invalid();
    return static_cast<std::int64_t>(value);
}

// The value must be present and a JSON number, and as_int64 must produce an integer. Negatives are
// always refused; 0 passes only with zero_allowed.
Result<std::int64_t> number(const json::Value* value, bool zero_allowed) {
    if (value == nullptr || !value->is_number()) return invalid();
    const auto n = value->as_int64();
    if (!n || *n < 0 || (*n == 0 && !zero_allowed)) return invalid();
    return *n;
}

// Only checks that the value is an object and returns it. contact_review calls it just for the
// check and ignores the returned value.
Result<json::Value> object(const json::Value& value) {
    if (!value.is_object()) return invalid();
    return value;
}

// The value must be a string that validators::lower_hex64 accepts. Its text is returned; it serves
// both for record versions and for review tokens.
Result<std::string> version(const json::Value* value) {
    if (value == nullptr || !value->is_string()) return invalid();
    if (!validators::lower_hex64(value)) return invalid();
    return value->as_string();
}

// A missing member (nullptr) is always refused, even when null is allowed. JSON null becomes null
// only with allow_null. The maximum counts code points, not bytes: "é" is C3 A9, and only C3 is a
// lead byte, so it counts as 1. The accepted text is returned after output::safe_text.
Result<json::Value> label(const json::Value* value, std::size_t maximum, bool allow_null) {
    if (value == nullptr) return invalid();
    if (value->is_null()) {
        if (allow_null) return json::Value();
        return invalid();
    }
    if (!value->is_string()) return invalid();
    const std::string_view text = value->as_string();
    std::size_t characters = 0;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b & 0xC0) != 0x80) ++characters;  // one per lead byte: parsed strings are valid UTF-8
        // Tab, newline and carriage return are the only C0 bytes let through; DEL (0x7F) is
        // refused.
        if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) return invalid();
    }
    if (characters > maximum) return invalid();
    return json::Value(output::safe_text(text));
}

namespace {

// Pairs a member name with the code-point maximum that label enforces for it.
struct TextKey {
    std::string_view name;
    std::size_t maximum;
};

// The twelve text members copied into a WeFact contact. Each key must be present, but it may be
// JSON null.
constexpr TextKey kContactTexts[] = {
    {"debtor_code", 50},    {"company_name", 255}, {"company_number", 50}, {"tax_number", 50},
    {"first_name", 100},    {"last_name", 255},    {"address", 255},       {"postal_code", 50},
    {"city", 255},          {"country", 20},       {"invoice_email", 1000}, {"phone", 100},
};

// True only for a present JSON boolean false. A missing member, null, a number or true all fail.
bool equals_false(const json::Value* value) { return value != nullptr && value->is_bool() && !value->as_bool(); }

// Dated no more than 30 seconds ahead, expiring exactly 600 seconds after,
// and, when fresh, less than 600 seconds old.
Status review_times(const json::Value& value, bool fresh, std::int64_t now) {
    const std::int64_t reviewed = TRY(number(value.find("reviewed_at"), false));
    const std::int64_t expires = TRY(number(value.find("expires_at"), false));
    // Lead time is measured only when reviewed is ahead of now. With now 1000, a reviewed_at of
    // 1030 passes and 1031 is refused.
    if (reviewed > now && reviewed - now > 30) return invalid();
    // The first test keeps reviewed + 600 from overflowing. With reviewed 1000, expires must be
    // exactly 1600.
    if (reviewed > INT64_MAX - 600 || expires != reviewed + 600) return invalid();
    // With now 2000 and fresh set, a reviewed_at of 1400 is refused and 1401 is accepted.
    if (fresh && reviewed <= now - 600) return invalid();
    return ok_status();
}

}  // namespace

// Requires a positive remote_identifier, which must equal expected when check is set, a
// resource_type of exactly "wefact_contact", and a version. The output is rebuilt from these plus
// the fixed text keys, so any other member of the input is dropped.
Result<json::Value> contact(const json::Value& value, bool check, std::int64_t expected) {
    if (!value.is_object()) return invalid();
    const std::int64_t remote = TRY(number(value.find("remote_identifier"), false));
    if (check && remote != expected) return invalid();
    const json::Value* type = value.find("resource_type");
    if (type == nullptr || !type->is_string() || type->as_string() != "wefact_contact") return invalid();
    std::string record_version = TRY(version(value.find("version")));

    json::Value out = json::Value::object();
    out.set("resource_type", json::Value("wefact_contact"));
    out.set("remote_identifier", json::Value(remote));
    out.set("version", json::Value(std::move(record_version)));
    // A missing key refuses the whole contact, because label rejects nullptr even when null is
    // allowed.
    for (const TextKey& key : kContactTexts) {
        out.set(key.name, TRY(label(value.find(key.name), key.maximum, true)));
    }
    return out;
}

// Checks run in this order: the company is a non-empty object whose id equals company_id; both
// supplier flags are literal false; the link is present; the times pass; then the company name and
// version, the nested contact and the token. The output is rebuilt, and both flags are written as
// constant false.
Result<json::Value> review(const json::Value& value, std::int64_t company_id, bool check_contact,
                           std::int64_t expected, bool fresh, std::int64_t now) {
    if (!value.is_object()) return invalid();
    const json::Value* company = value.find("company");
    if (company == nullptr || !company->is_object() || company->size() == 0) return invalid();
    if (TRY(number(company->find("id"), false)) != company_id) return invalid();
    if (!equals_false(value.find("supplier_mutations"))) return invalid();
    if (!equals_false(value.find("bank_details_changed"))) return invalid();

    // The key must exist. Null means no link; any other value must be a positive integer.
    const json::Value* linked = company->find("linked_remote_identifier");
    if (linked == nullptr) return invalid();
    json::Value linked_out;
    if (!linked->is_null()) linked_out = json::Value(TRY(number(linked, false)));

    TRY(review_times(value, fresh, now));

    json::Value company_out = json::Value::object();
    company_out.set("id", json::Value(company_id));
    company_out.set("name", TRY(label(company->find("name"), 255, false)));
    company_out.set("linked_remote_identifier", std::move(linked_out));
    company_out.set("version", json::Value(TRY(version(company->find("version")))));

    const json::Value* record = value.find("contact");
    if (record == nullptr) return invalid();
    json::Value contact_out = TRY(contact(*record, check_contact, expected));
    std::string token = TRY(version(value.find("review_token")));

    json::Value out = json::Value::object();
    out.set("company", std::move(company_out));
    out.set("contact", std::move(contact_out));
    // review_times has already required both members to be numbers, so these finds return non-null
    // values.
    out.set("reviewed_at", *value.find("reviewed_at"));
    out.set("expires_at", *value.find("expires_at"));
    out.set("review_token", json::Value(std::move(token)));
    out.set("supplier_mutations", json::Value(false));
    out.set("bank_details_changed", json::Value(false));
    return out;
}

// Same checks as the overload above, with now taken from now_seconds().
Result<json::Value> review(const json::Value& value, std::int64_t company_id, bool check_contact,
                           std::int64_t expected, bool fresh) {
    return review(value, company_id, check_contact, expected, fresh, now_seconds());
}

namespace contact_ensure {

// Returns a copy of the text only when text::lower_uuid accepts it.
Result<std::string> uuid(std::string_view text) {
    if (!text::lower_uuid(text)) return invalid();
    return std::string(text);
}

namespace {

// Member names of the record under review. In contact_review each one is optional, but when
// present it must be a non-null string within its maximum.
constexpr TextKey kReviewContactTexts[] = {
    {"CompanyName", 255}, {"Initials", 100},     {"SurName", 255},   {"Address", 255},
    {"ZipCode", 50},      {"City", 255},         {"Country", 20},    {"EmailAddress", 1000},
    {"PhoneNumber", 100}, {"TaxNumber", 50},     {"CompanyNumber", 50}, {"DebtorCode", 50},
};

}  // namespace

// Unlike review, the company needs a boolean "linked" instead of a remote id. supplier_reads and
// supplier_mutations must both be false. existing_mandate_included must be a boolean and is copied
// through. Only the listed contact members, plus InvoiceTerm, reach the output.
Result<json::Value> contact_review(const json::Value& value, std::int64_t company_id, bool fresh, std::int64_t now) {
    if (!value.is_object()) return invalid();
    const json::Value* company = value.find("company");
    if (company == nullptr || !company->is_object()) return invalid();
    if (TRY(number(company->find("id"), false)) != company_id) return invalid();
    const json::Value* linked = company->find("linked");
    if (linked == nullptr || !linked->is_bool()) return invalid();

    if (!equals_false(value.find("supplier_reads")) || !equals_false(value.find("supplier_mutations")))
        return invalid();
    const json::Value* mandate = value.find("existing_mandate_included");
    if (mandate == nullptr || !mandate->is_bool()) return invalid();

    TRY(review_times(value, fresh, now));

    const json::Value* record = value.find("contact");
    if (record == nullptr) return invalid();
    TRY(object(*record));
    json::Value contact_out = json::Value::object();
    for (const TextKey& key : kReviewContactTexts) {
        if (const json::Value* member = record->find(key.name))
            contact_out.set(key.name, TRY(label(member, key.maximum, false)));
    }
    // InvoiceTerm is optional. When present, it must be a non-negative integer, and 0 is accepted.
    if (const json::Value* term = record->find("InvoiceTerm"))
        contact_out.set("InvoiceTerm", json::Value(TRY(number(term, true))));

    json::Value company_out = json::Value::object();
    company_out.set("id", json::Value(company_id));
    company_out.set("name", TRY(label(company->find("name"), 255, false)));
    company_out.set("version", json::Value(TRY(version(company->find("version")))));
    company_out.set("linked", *linked);
    std::string token = TRY(version(value.find("review_token")));

    json::Value out = json::Value::object();
    out.set("company", std::move(company_out));
    out.set("contact", std::move(contact_out));
    out.set("reviewed_at", *value.find("reviewed_at"));
    out.set("expires_at", *value.find("expires_at"));
    out.set("review_token", json::Value(std::move(token)));
    out.set("existing_mandate_included", *mandate);
    out.set("supplier_reads", json::Value(false));
    out.set("supplier_mutations", json::Value(false));
    return out;
}

Result<json::Value> contact_review(const json::Value& value, std::int64_t company_id, bool fresh) {
    return contact_review(value, company_id, fresh, now_seconds());
}

// Verifies a status snapshot. The resolution_id and intent_id must be lower-case UUIDs. The
// company must match, and the resolution id must match when one is given. The state must be one of
// five names, and both supplier flags must equal the caller's values. Four booleans, a verified id
// (null or positive) and a reply origin are then cross-checked.
Result<json::Value> status(const json::Value& value, std::int64_t company_id,
                           const std::optional<std::string>& resolution, bool supplier_reads,
                           bool supplier_mutations) {
    static constexpr std::string_view kStates[] = {"blocked", "prepared", "uncertain", "confirmed", "dispatching"};
    if (!value.is_object()) return invalid();
    const json::Value* resolution_id = value.find("resolution_id");
    if (resolution_id == nullptr || !resolution_id->is_string() || !text::lower_uuid(resolution_id->as_string()))
        return invalid();
    if (TRY(number(value.find("company_id"), false)) != company_id) return invalid();
    if (resolution && resolution_id->as_string() != *resolution) return invalid();

    const json::Value* state = value.find("state");
    if (state == nullptr || !state->is_string()) return invalid();
    const std::string_view state_name = state->as_string();
    if (std::find(std::begin(kStates), std::end(kStates), state_name) == std::end(kStates)) return invalid();

    const json::Value* reads = value.find("supplier_reads");
    const json::Value* mutations = value.find("supplier_mutations");
    if (reads == nullptr || !reads->is_bool() || reads->as_bool() != supplier_reads) return invalid();
    if (mutations == nullptr || !mutations->is_bool() || mutations->as_bool() != supplier_mutations)
        return invalid();

    const json::Value* intent = value.find("intent_id");
    if (intent == nullptr || !intent->is_string() || !text::lower_uuid(intent->as_string())) return invalid();

    static constexpr std::string_view kFlags[] = {"provider_attempted", "original_add_acknowledged",
                                                  "requires_reconciliation", "prepared_without_dispatch"};
    // Indexes follow kFlags. requires_reconciliation (index 2) is only type-checked and copied; no
    // rule below reads it.
    bool flags[4] = {};
    for (std::size_t i = 0; i < std::size(kFlags); ++i) {
        const json::Value* flag = value.find(kFlags[i]);
        if (flag == nullptr || !flag->is_bool()) return invalid();
        flags[i] = flag->as_bool();
    }
    const bool attempted = flags[0];
    const bool acknowledged = flags[1];
    const bool without_dispatch = flags[3];

    const json::Value* verified = value.find("verified_remote_identifier");
    if (verified == nullptr) return invalid();
    json::Value verified_out;
    if (!verified->is_null()) verified_out = json::Value(TRY(number(verified, false)));

    const json::Value* origin = value.find("reply_origin");
    if (origin == nullptr) return invalid();
    if (!origin->is_null() && !(origin->is_string() && (origin->as_string() == "original_add" ||
                                                        origin->as_string() == "operator_readback")))
        return invalid();

    // The snapshot must hold together: no origin or acknowledgement without a
    // verified contact, an acknowledgement only from the original add, a
    // confirmed state only with both, and "never dispatched" exactly when
    // nothing was attempted or verified in a state before dispatch.
    const bool no_verified = verified_out.is_null();
    // For example, a reply_origin of "operator_readback" with a null verified id is refused.
    if (no_verified && (!origin->is_null() || acknowledged)) return invalid();
    if (acknowledged && !(origin->is_string() && origin->as_string() == "original_add")) return invalid();
    // A "confirmed" snapshot needs both a verified id and a non-null origin.
    if (state_name == "confirmed" && (no_verified || origin->is_null())) return invalid();
    // For example, state "prepared" with nothing attempted and no verified id makes undispatched
    // true, so prepared_without_dispatch must be true. The same snapshot in state "uncertain"
    // requires false.
    const bool undispatched = !attempted && no_verified && (state_name == "blocked" || state_name == "prepared");
    if (without_dispatch != undispatched) return invalid();

    json::Value out = json::Value::object();
    out.set("resolution_id", *resolution_id);
    out.set("company_id", json::Value(company_id));
    out.set("state", *state);
    out.set("supplier_reads", json::Value(supplier_reads));
    out.set("supplier_mutations", json::Value(supplier_mutations));
    out.set("intent_id", *intent);
    // The flags are written back from the parsed booleans, so the output holds exactly the checked
    // members.
    for (std::size_t i = 0; i < std::size(kFlags); ++i) out.set(kFlags[i], json::Value(flags[i]));
    out.set("verified_remote_identifier", std::move(verified_out));
    out.set("reply_origin", *origin);
    return out;
}

}  // namespace contact_ensure

}  // namespace admin_wefact
