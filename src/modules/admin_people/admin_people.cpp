/*
 * Shared value checks and protected input validators of the admin people module. Every refusal
 * goes through invalid, ids and numbers are held to a canonical positive range, and texts are
 * measured in Unicode scalar values rather than bytes. Users, companies and bulk documents are
 * checked key by key against fixed rule tables, with text_fits measuring values without copying
 * them; text is the variant that returns a cleaned copy. reviewed is shared by the users unblock
 * document and by bulk items, and bulk hands back the item ids in document order.
 */
#include "modules/admin_people/admin_people.hpp"

#include <algorithm>
#include <charconv>

#include "core/output.hpp"

namespace admin_people {

// The message is fixed text, so no refusal repeats any part of the input or answer that caused it.
error::Error invalid() {
    return error::Error(2,
                        "Read the exact modern company or human target and current version. Use protected JSON and "
                        "the explicit target confirmation; personal identity changes and recovery links cannot use "
                        "profile administration.");
}

// The sign is skipped only for the digit test; from_chars then parses the text past any leading
// '+', and a value beyond the signed 64-bit range fails there, so "9223372036854775808" is
// refused.
Result<std::uint64_t> id(std::string_view text, bool zero_allowed) {
    if (text.empty()) return invalid();
    std::string_view digits = text;
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return invalid();
    std::int64_t value = 0;
    const auto r = std::from_chars(text.data() + (text.front() == '+' ? 1 : 0), text.data() + text.size(), value);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return invalid();
    // A negative parse such as "-5" is refused here, and "0" passes only when zero_allowed is set.
    if (value < 0 || (value == 0 && !zero_allowed)) return invalid();
    // Only the one canonical spelling: "+5", "05" and "-0" name no target.
    if (std::to_string(value) != text) return invalid();
    return static_cast<std::uint64_t>(value);
}

// Only unknown keys are refused: missing keys and an empty object both pass, while a value that is
// not an object is refused.
Status keys(const json::Value& value, std::initializer_list<std::string_view> allowed) {
    if (!value.is_object()) return invalid();
    for (const auto& member : value.as_object()) {
        if (std::find(allowed.begin(), allowed.end(), std::string_view(member.first)) == allowed.end())
            return invalid();
    }
    return ok_status();
}

namespace {

// Unicode scalar values of well-formed UTF-8 (the parser admits nothing
// else): every byte that does not continue a sequence starts one.
std::size_t characters(std::string_view text) {
    // Counts every byte that is not of the form 10xxxxxx, so the two bytes C3 A9 of "é" count as
    // one character.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

namespace {

// The text rule without the cleaned copy: documents are only checked, and a
// copy of their values would outlive the check unwiped.
Status text_fits(const json::Value* value, std::size_t max, bool nullable) {
    // An absent key is refused even when nullable; only an explicit JSON null takes the nullable
    // path.
    if (value == nullptr) return invalid();
    if (value->is_null()) return nullable ? ok_status() : Status(invalid());
    if (!value->is_string() || characters(value->as_string()) > max) return invalid();
    return ok_status();
}

}  // namespace

// The check runs first, so the cleaned copy is made only of a value that already fits.
Result<json::Value> text(const json::Value* value, std::size_t max, bool nullable) {
    TRY(text_fits(value, max, nullable));
    if (value->is_null()) return json::Value();
    return json::Value(output::safe_text(value->as_string()));
}

Result<std::int64_t> number(const json::Value* value, bool zero_allowed) {
    if (value == nullptr || !value->is_number()) return invalid();
    const auto n = value->as_int64();
    // Anything as_int64 cannot give a value for is refused, as is a negative number, and zero
    // unless zero_allowed.
    if (!n || *n < 0 || (*n == 0 && !zero_allowed)) return invalid();
    return *n;
}

// The string is returned unchanged once lower_hex64 accepts it; an absent value fails that check.
Result<std::string> version(const json::Value* value) {
    if (!validators::lower_hex64(value)) return invalid();
    return value->as_string();
}

// --- protected input documents ------------------------------------------------

namespace {

// An id as a document carries it: a JSON integer above zero.
Result<std::int64_t> document_id(const json::Value* value) { return number(value, false); }

// An exact, case-sensitive match, so "f" or "NL" do not pass where "F" or "nl" would.
bool choice(const json::Value* value, std::initializer_list<std::string_view> words) {
    return value != nullptr && value->is_string() &&
           std::find(words.begin(), words.end(), std::string_view(value->as_string())) != words.end();
}

struct TextRule {
    std::string_view key;
    std::size_t max;
    bool nullable;
};

// Limits count characters, not bytes; a nullable rule accepts JSON null, and the others demand a
// string.
constexpr TextRule kUserTexts[] = {
    {"first_name", 100, false}, {"last_name", 100, false}, {"prefix", 20, true},   {"initials", 10, true},
    {"gender", 1, true},        {"language", 2, false},    {"phone", 50, true},    {"mobile", 50, true},
    {"tel1", 10, true},         {"tel2", 10, true},        {"tel3", 20, true},     {"mob1", 10, true},
    {"mob2", 10, true},         {"mob3", 20, true},        {"fax1", 10, true},     {"fax2", 10, true},
    {"fax3", 20, true},
};

// A linear search that gives nullptr for a key with no rule, which the caller treats as a refusal.
const TextRule* find_rule(const TextRule* begin, const TextRule* end, std::string_view key) {
    const TextRule* at = std::find_if(begin, end, [key](const TextRule& r) { return r.key == key; });
    return at == end ? nullptr : at;
}

struct CompanyRule {
    std::string_view key;
    bool create;          // allowed in the create form
    bool update;          // allowed in the update form
    std::size_t max;      // 0: a boolean
    bool nullable_update;  // null accepted in the update form
    bool nullable_create;  // null accepted in the create form
};

// For example, "language" is accepted only in the create form, "contact_email" may be null on
// update but not on create, and rows with max 0 take only booleans.
constexpr CompanyRule kCompanyRules[] = {
    {"type", true, true, 20, false, false},
    {"language", true, false, 2, false, false},
    {"company_name", true, true, 255, true, true},
    {"company_form", false, true, 100, true, true},
    {"coc", false, true, 50, true, true},
    {"vat", false, true, 50, true, true},
    {"street", false, true, 255, true, true},
    {"street_number", false, true, 10, true, true},
    {"street_number_suffix", false, true, 10, true, true},
    {"postal_code", false, true, 15, true, true},
    {"city", false, true, 255, true, true},
    {"country", false, true, 2, true, true},
    {"contact_first_name", true, true, 100, true, false},
    {"contact_last_name", true, true, 100, true, false},
    {"contact_email", true, true, 255, true, false},
    {"contact_phone", false, true, 50, true, true},
    {"bank_account_number", false, true, 50, true, true},
    {"payment_method", false, true, 20, false, false},
    {"ban_reason", false, true, 500, true, true},
    {"can_order", false, true, 0, false, false},
    {"is_banned", false, true, 0, false, false},
    {"require_2fa", false, true, 0, false, false},
    {"require_passkey", false, true, 0, false, false},
    {"passkey_only_login", false, true, 0, false, false},
};

}  // namespace

// Each entry may hold only "id" and "version", and both must be valid because document_id and
// version refuse an absent key. Ids are sorted so adjacent_find finds any repeat: two entries with
// id 3 are refused.
Status reviewed(const json::Value& value) {
    if (!value.is_array() || value.as_array().size() > 250) return invalid();
    std::vector<std::int64_t> seen;
    seen.reserve(value.as_array().size());
    for (const json::Value& entry : value.as_array()) {
        TRY(keys(entry, {"id", "version"}));
        seen.push_back(TRY(document_id(entry.find("id"))));
        TRY(version(entry.find("version")));
    }
    std::sort(seen.begin(), seen.end());
    if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) return invalid();
    return ok_status();
}

Status user_input(const json::Value& document, std::string_view verb) {
    // Only the key set is checked here, so an empty object also passes.
    if (verb == "block" || verb == "archive") return keys(document, {"confirm_user_id"});
    if (verb == "unblock") {
        TRY(keys(document, {"confirm_user_id", "reviewed_memberships"}));
        // The memberships list is optional; when present it must pass reviewed.
        if (const json::Value* list = document.find("reviewed_memberships")) TRY(reviewed(*list));
        return ok_status();
    }
    if (verb == "set-password") {
        TRY(keys(document, {"password", "confirm_user_id"}));
        const json::Value* password = document.find("password");
        if (password == nullptr || !password->is_string()) return invalid();
        const std::string_view p = password->as_string();
        // Bytes and characters are bounded separately: 15 two-byte characters (30 bytes) pass, but
        // 20 four-byte characters (80 bytes) are refused, and 14 ASCII characters fall short.
        if (p.size() > 72 || characters(p) < 15 || p.find('\0') != std::string_view::npos) return invalid();
        return ok_status();
    }
    // Any other verb is the profile update, which must change at least one key; every key is
    // either is_internal_admin as a boolean or a rule of kUserTexts.
    if (!document.is_object() || document.size() == 0) return invalid();
    for (const auto& member : document.as_object()) {
        const std::string_view key = member.first;
        if (key == "is_internal_admin") {
            if (!member.second.is_bool()) return invalid();
            continue;
        }
        const TextRule* rule = find_rule(std::begin(kUserTexts), std::end(kUserTexts), key);
        if (rule == nullptr) return invalid();
        TRY(text_fits(&member.second, rule->max, rule->nullable));
        // A null gender passes, since its rule is nullable. Language has no null form, so its
        // value is always matched against the two codes.
        if (key == "gender" && !member.second.is_null() && !choice(&member.second, {"F", "M"})) return invalid();
        if (key == "language" && !choice(&member.second, {"nl", "en"})) return invalid();
    }
    return ok_status();
}

Status company_input(const json::Value& document, bool create) {
    if (!document.is_object() || document.size() == 0) return invalid();
    for (const auto& member : document.as_object()) {
        const std::string_view key = member.first;
        const CompanyRule* rule = std::find_if(std::begin(kCompanyRules), std::end(kCompanyRules),
                                               [key](const CompanyRule& r) { return r.key == key; });
        // A key with no rule, or one not allowed in the form being checked, refuses the whole
        // document.
        if (rule == std::end(kCompanyRules) || !(create ? rule->create : rule->update)) return invalid();
        if (rule->max == 0) {
            if (!member.second.is_bool()) return invalid();
            continue;
        }
        // The form picks which nullability flag applies, so the same key can accept null on update
        // and refuse it on create.
        TRY(text_fits(&member.second, rule->max, create ? rule->nullable_create : rule->nullable_update));
        if (key == "payment_method" && !choice(&member.second, {"direct", "invoice"})) return invalid();
        if (key == "type" && !choice(&member.second, {"business", "consumer"})) return invalid();
        if (key == "language" && !choice(&member.second, {"nl", "en"})) return invalid();
    }
    // The member loop accepts documents that leave keys out, so create separately requires these
    // four to be present as non-empty strings.
    if (create) {
        for (const std::string_view key : {"type", "contact_email", "contact_first_name", "contact_last_name"}) {
            const json::Value* value = document.find(key);
            if (value == nullptr || !value->is_string() || value->as_string().empty()) return invalid();
        }
    }
    return ok_status();
}

Result<std::vector<std::int64_t>> bulk(const json::Value& document, std::string_view resource) {
    TRY(keys(document, {"action", "items"}));
    const json::Value* action = document.find("action");
    if (!choice(action, {"block", "unblock", "archive"})) return invalid();
    const std::string_view word = action->as_string();
    const json::Value* items = document.find("items");
    if (items == nullptr || !items->is_array() || items->as_array().empty() || items->as_array().size() > 100)
        return invalid();
    std::vector<std::int64_t> ids;
    ids.reserve(items->as_array().size());
    for (const json::Value& item : items->as_array()) {
        TRY(keys(item, {"id", "version", "reviewed_memberships", "ban_reason"}));
        const std::int64_t target = TRY(document_id(item.find("id")));
        // Repeated ids are refused. The linear scan stays small because items are capped at 100.
        if (std::find(ids.begin(), ids.end(), target) != ids.end()) return invalid();
        ids.push_back(target);
        TRY(version(item.find("version")));
        const json::Value* list = item.find("reviewed_memberships");
        const json::Value* reason = item.find("ban_reason");
        // reviewed_memberships is allowed only for a users unblock and never beside ban_reason.
        // ban_reason alone is allowed only for a companies block, as up to 500 characters or null.
        if (list != nullptr) {
            if (resource != "users" || word != "unblock" || reason != nullptr) return invalid();
            TRY(reviewed(*list));
        } else if (reason != nullptr) {
            if (resource != "companies" || word != "block") return invalid();
            TRY(text_fits(reason, 500, true));
        }
    }
    return ids;
}

}  // namespace admin_people
