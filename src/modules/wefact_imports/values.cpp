// The import module's value checks, the kept review bundle and the receipt
// that must account for every company, owner and welcome mail.
#include <algorithm>
#include <set>

#include "core/output.hpp"
#include "core/rfc3339.hpp"
#include "core/text.hpp"
#include "engine/validators.hpp"
#include "modules/wefact_imports/wefact_imports.hpp"

namespace wefact_imports {

// Every check in the module fails with this one error, exit code 2. A caller therefore learns only
// that a value broke a rule, never which rule it broke.
error::Error invalid() {
    return error::Error(2,
                        "Keep the original protected import review, server/company context and import UUID. Inspect "
                        "import-receipt after uncertainty; no import or welcome message is automatically repeated.");
}

// Only the form that text::canonical_positive_id accepts gets through. Any other text, including
// an empty one, becomes invalid().
Result<std::int64_t> id(std::string_view text) {
    if (auto value = text::canonical_positive_id(text)) return *value;
    return invalid();
}

// The value fails if it is missing, is not a number, cannot be read by as_int64, or is zero or
// negative. So 0 is never accepted as an id or a count here.
Result<std::int64_t> number(const json::Value* value) {
    if (value == nullptr || !value->is_number()) return invalid();
    const auto n = value->as_int64();
    if (!n || *n < 1) return invalid();
    return *n;
}

// The string is walked one UTF-8 sequence at a time, so the 255 limit counts characters, not
// bytes.
Result<json::Value> text(const json::Value* value, bool nullable) {
    if (value == nullptr) return invalid();
    if (value->is_null()) {
        // A null becomes a fresh null value, and only where the caller passed nullable.
        if (nullable) return json::Value();
        return invalid();
    }
    if (!value->is_string()) return invalid();
    const std::string_view s = value->as_string();
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    std::size_t characters = 0;
    while (p < end) {
        const std::size_t n = json::utf8_sequence(p, end);
        // A length of zero from utf8_sequence means the bytes at this position are not valid
        // UTF-8.
        if (n == 0) return invalid();
        // Single bytes below 0x20 are the C0 controls, and 0x7F is DEL.
        if (n == 1 && (p[0] < 0x20 || p[0] == 0x7F)) return invalid();
        // The C1 controls U+0080 to U+009F are encoded as C2 80 to C2 9F. These are the only
        // two-byte sequences this line refuses.
        if (n == 2 && p[0] == 0xC2 && p[1] <= 0x9F) return invalid();
        p += n;
        // The count is checked after each character, so the 256th character fails before the rest
        // of the string is read.
        if (++characters > 255) return invalid();
    }
    // Text that output::safe_text would change for display is refused outright rather than shown
    // altered.
    if (output::safe_text(s) != s) return invalid();
    return json::Value(s);
}

Result<json::Value> email(const json::Value* value) {
    // text with nullable false has already refused null, controls and over-long values. Only the
    // address rules follow.
    json::Value checked = TRY(text(value, false));
    const std::string_view s = checked.as_string();
    // Only surrounding Unicode white space and a missing "@" are checked, so "a@" passes; no
    // further address syntax is enforced.
    if (s.empty() || text::trim_unicode_space(s) != s || s.find('@') == std::string_view::npos) return invalid();
    return checked;
}

Result<std::string> timestamp(const json::Value* value) {
    if (value == nullptr || !value->is_string()) return invalid();
    const std::string_view s = value->as_string();
    // Requiring 'T' at byte 10 forces a four-digit year and two-digit month and day.
    // "2024-05-01T10:20:30Z" is 20 bytes, the shortest length let through.
    if (s.size() < 20 || s[10] != 'T') return invalid();
    const char tens = s[17];
    // Bytes 17 and 18 are the seconds, and their tens digit must be 0 to 5. So "…:60Z" is refused
    // before parse_instant is even reached.
    if (tens < '0' || tens > '5' || s[18] < '0' || s[18] > '9') return invalid();
    if (!rfc3339::parse_instant(s, rfc3339::LeapSecond::Refuse)) return invalid();
    // The text is kept exactly as received, with its own offset, and is not normalised.
    return std::string(s);
}

namespace {

using validators::lower_hex64;

using dns_workflows::uuid_text;

// Only a JSON boolean can match. A missing member, null, 0 or the string "true" all fail.
bool equals(const json::Value* value, bool expected) {
    return value != nullptr && value->is_bool() && value->as_bool() == expected;
}

// True only for a JSON number that reads as exactly 0. A missing member or null is not zero.
bool is_zero(const json::Value* value) {
    return value != nullptr && value->is_number() && value->as_int64() == std::int64_t{0};
}

// What each delivery status allows and fixes: whether the receipt asked for
// welcome mail, whether the mail was sent, whether it needs reconciliation,
// and whether it carries a delivery id.
struct Delivery {
    std::string_view status;
    // Compared with the receipt's send_welcome, not with anything in the delivery entry.
    bool welcome;
    bool email_sent;
    bool reconciliation;
    // When false, mail_delivery_id must be present and null. When true, it must be a UUID that is
    // unique within the receipt.
    bool has_id;
};
// A rule is looked up by status and welcome flag together. With welcome mail off, only
// "not_requested" matches; with it on, only the other seven do. For example, "accepted" under
// send_welcome true requires email_sent true, requires_reconciliation false and a delivery id.
constexpr Delivery kDeliveries[] = {
    {"not_requested", false, false, false, false}, {"failed", true, false, false, true},
    {"blocked", true, false, false, true},         {"prepared", true, false, true, true},
    {"accepted", true, true, false, true},         {"uncertain", true, false, true, true},
    {"not_started", true, false, true, false},     {"dispatching", true, false, true, true},
};

}  // namespace

Result<ImportInput> import_input(const json::Value& document, std::string_view confirm_import,
                                 std::string_view account, std::string_view endpoint) {
    // The bundle must name the same import UUID, endpoint and account as the current command. A
    // bundle kept for another import, portal or account is refused before any body is built.
    if (!document.is_object()) return invalid();
    const json::Value* data = document.find("data");
    if (data == nullptr || !data->is_object()) return invalid();
    // The confirmed UUID must already be lower case. An upper-case one fails instead of being
    // folded.
    if (!admin_people::uuid(confirm_import) || text::ascii_lower(confirm_import) != confirm_import) return invalid();
    const json::Value* intent = data->find("import_intent_id");
    if (intent == nullptr || !intent->is_string() || intent->as_string() != confirm_import) return invalid();
    const json::Value* bundle_endpoint = data->find("endpoint");
    if (bundle_endpoint == nullptr || !bundle_endpoint->is_string() || bundle_endpoint->as_string() != endpoint)
        return invalid();
    // The bundle's account number is written back as decimal text and compared as text, so 42
    // matches "42" but not "042".
    if (std::to_string(TRY(number(data->find("context_account_id")))) != account) return invalid();
    const json::Value* welcome = data->find("send_welcome");
    if (welcome == nullptr || !welcome->is_bool()) return invalid();
    const json::Value* reviews = data->find("reviews");
    // Between 1 and 25 reviews are allowed.
    if (reviews == nullptr || !reviews->is_array() || reviews->as_array().empty() ||
        reviews->as_array().size() > 25)
        return invalid();

    ImportInput out;
    json::Value contacts = json::Value::array();
    for (const json::Value& review : reviews->as_array()) {
        const std::int64_t remote = TRY(number(review.find("remote_identifier")));
        // Each remote identifier may appear only once. A linear search is enough for at most 25
        // entries.
        if (std::find(out.remote_identifiers.begin(), out.remote_identifiers.end(), remote) !=
            out.remote_identifiers.end())
            return invalid();
        out.remote_identifiers.push_back(remote);
        // reviewed_at, owner_email and company_name are only validated. The body carries
        // reviewed_at and the token, and leaves out the email and company name.
        TRY(number(review.find("reviewed_at")));
        TRY(email(review.find("owner_email")));
        TRY(text(review.find("company_name"), true));
        // review_token must pass lower_hex64 before it is copied unchanged into the contact.
        if (!lower_hex64(review.find("review_token"))) return invalid();
        json::Value contact = json::Value::object();
        contact.set("remote_identifier", json::Value(remote));
        contact.set("review_token", *review.find("review_token"));
        contact.set("reviewed_at", *review.find("reviewed_at"));
        contacts.push(std::move(contact));
    }
    // remote_identifiers keeps the review order, but receipt later compares it only as a set.
    out.send_welcome = welcome->as_bool();
    out.body = json::Value::object();
    out.body.set("contacts", std::move(contacts));
    out.body.set("import_intent_id", json::Value(confirm_import));
    out.body.set("send_welcome", json::Value(out.send_welcome));
    return out;
}

Result<json::Value> receipt(const json::Value& value, const std::optional<std::string>& import_intent_id,
                            const std::optional<std::vector<std::int64_t>>& remote_identifiers,
                            std::optional<bool> send_welcome) {
    // Nothing is returned until every check passes. The result is rebuilt from fixed keys, so
    // extra members of the receipt never reach the output. Each of the three expectations is
    // checked only when given.
    if (!value.is_object()) return invalid();
    const json::Value* intent = value.find("import_intent_id");
    if (!uuid_text(intent)) return invalid();
    const json::Value* welcome = value.find("send_welcome");
    if (welcome == nullptr || !welcome->is_bool()) return invalid();
    const json::Value* companies = value.find("companies");
    if (companies == nullptr || !companies->is_array() || companies->as_array().empty() ||
        companies->as_array().size() > 25)
        return invalid();
    if (import_intent_id && intent->as_string() != *import_intent_id) return invalid();
    if (send_welcome && welcome->as_bool() != *send_welcome) return invalid();
    // A receipt must confirm creation and report no supplier mutations.
    if (!equals(value.find("creation_confirmed"), true) || !equals(value.find("supplier_mutations"), false))
        return invalid();
    const std::size_t count = companies->as_array().size();
    // Every listed company must count as created. With three companies, created must be 3, linked
    // and skipped must be 0, and errors must be an empty array.
    if (static_cast<std::size_t>(TRY(number(value.find("created")))) != count) return invalid();
    if (!is_zero(value.find("linked")) || !is_zero(value.find("skipped"))) return invalid();
    const json::Value* errors = value.find("errors");
    if (errors == nullptr || !errors->is_array() || !errors->as_array().empty()) return invalid();
    std::string committed = TRY(timestamp(value.find("committed_at")));

    std::set<std::int64_t> remotes, company_ids, users;
    json::Value companies_out = json::Value::array();
    for (const json::Value& company : companies->as_array()) {
        const std::int64_t remote = TRY(number(company.find("remote_identifier")));
        const std::int64_t company_id = TRY(number(company.find("company_id")));
        const std::int64_t user = TRY(number(company.find("user_id")));
        // Remote identifiers, company ids and user ids must each be unique across companies. A
        // repeat of any one of them fails the whole receipt.
        if (!remotes.insert(remote).second || !company_ids.insert(company_id).second || !users.insert(user).second)
            return invalid();
        json::Value out = json::Value::object();
        out.set("company_id", json::Value(company_id));
        out.set("remote_identifier", json::Value(remote));
        out.set("user_id", json::Value(user));
        companies_out.push(std::move(out));
    }
    // Compared as sets, so the companies may come in a different order from the reviews. They must
    // still cover exactly the reviewed contacts, no more and no fewer.
    if (remote_identifiers &&
        remotes != std::set<std::int64_t>(remote_identifiers->begin(), remote_identifiers->end()))
        return invalid();

    const json::Value* deliveries = value.find("mail_deliveries");
    // There must be exactly one delivery entry per company.
    if (deliveries == nullptr || !deliveries->is_array() || deliveries->as_array().size() != count) return invalid();
    std::set<std::int64_t> delivered;
    std::set<std::string> delivery_ids;
    json::Value deliveries_out = json::Value::array();
    for (const json::Value& delivery : deliveries->as_array()) {
        const std::int64_t user = TRY(number(delivery.find("user_id")));
        // Each delivery must name an owner from the companies, and no owner twice. With the equal
        // counts, this pairs deliveries and owners one to one.
        if (users.count(user) == 0 || !delivered.insert(user).second) return invalid();
        const json::Value* status = delivery.find("delivery_status");
        if (status == nullptr || !status->is_string()) return invalid();
        const Delivery* rule = nullptr;
        for (const Delivery& d : kDeliveries) {
            if (d.status == status->as_string() && d.welcome == welcome->as_bool()) rule = &d;
        }
        if (rule == nullptr) return invalid();
        // Both flags must equal the rule's fixed values. They are then written from the rule,
        // which is the same as what was received.
        if (!equals(delivery.find("email_sent"), rule->email_sent) ||
            !equals(delivery.find("requires_reconciliation"), rule->reconciliation))
            return invalid();
        const json::Value* mail_id = delivery.find("mail_delivery_id");
        // The member must be present even where the rule requires it to be null.
        if (mail_id == nullptr) return invalid();
        if (rule->has_id) {
            // Ids are lower-cased before insertion, so the same UUID written in two letter cases
            // counts as a duplicate.
            if (!mail_id->is_string() || !admin_people::uuid(mail_id->as_string()) ||
                !delivery_ids.insert(text::ascii_lower(mail_id->as_string())).second)
                return invalid();
        } else if (!mail_id->is_null()) {
            return invalid();
        }
        json::Value out = json::Value::object();
        out.set("delivery_status", *status);
        out.set("email_sent", json::Value(rule->email_sent));
        out.set("mail_delivery_id", *mail_id);
        out.set("requires_reconciliation", json::Value(rule->reconciliation));
        out.set("user_id", json::Value(user));
        deliveries_out.push(std::move(out));
    }

    json::Value out = json::Value::object();
    out.set("committed_at", json::Value(std::move(committed)));
    out.set("companies", std::move(companies_out));
    out.set("created", json::Value(static_cast<std::int64_t>(count)));
    out.set("creation_confirmed", json::Value(true));
    out.set("errors", json::Value::array());
    out.set("import_intent_id", *intent);
    out.set("linked", json::Value(std::int64_t{0}));
    out.set("mail_deliveries", std::move(deliveries_out));
    // The fixed text stands in every rebuilt receipt, whatever the delivery statuses are.
    out.set("mail_status",
            json::Value("Inspect each original owner's mail-deliveries. Provider acceptance does not confirm "
                        "mailbox delivery."));
    out.set("send_welcome", *welcome);
    out.set("skipped", json::Value(std::int64_t{0}));
    out.set("supplier_mutations", json::Value(false));
    return out;
}

}  // namespace wefact_imports
