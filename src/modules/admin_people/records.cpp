// The records of user and company answers, rebuilt from fixed keys: nothing
// the server adds reaches the output, and a record that breaks one rule
// fails whole.
#include <algorithm>
#include <string>

#include "modules/admin_people/admin_people.hpp"
#include "modules/admin_people/detail.hpp"

namespace admin_people {

namespace detail {

// Copies one text member under the same key after text() has checked it against the maximum length
// and, when nullable is set, accepted null. On a refusal TRY returns the error before anything is
// written. Because of insert_or_assign, a later call with the same key replaces the earlier value.
Status put_text(json::Object& out, const json::Value& in, std::string_view key, std::size_t max, bool nullable) {
    out.insert_or_assign(key, TRY(text(in.find(key), max, nullable)));
    return ok_status();
}

// Copies one number under its key. zero_allowed is passed on to number(), so the "id" fields call
// this with false and counts call it with true.
Status put_number(json::Object& out, const json::Value& in, std::string_view key, bool zero_allowed) {
    out.insert_or_assign(key, json::Value(TRY(number(in.find(key), zero_allowed))));
    return ok_status();
}

// Only a JSON boolean passes. An absent member, the string "true" or the number 1 is refused
// rather than converted.
Status put_bool(json::Object& out, const json::Value& in, std::string_view key) {
    const json::Value* value = in.find(key);
    if (value == nullptr || !value->is_bool()) return invalid();
    out.insert_or_assign(key, json::Value(value->as_bool()));
    return ok_status();
}

// The version is always stored under "version", in the form that version() returns.
Status put_version(json::Object& out, const json::Value& in) {
    out.insert_or_assign("version", json::Value(TRY(version(in.find("version")))));
    return ok_status();
}

// Tests that a member is present, is a boolean and has the expected value, and tolerates a null
// pointer. With expected false it demands an explicit false, so an absent member fails either way.
bool is_true(const json::Value* value, bool expected) {
    return value != nullptr && value->is_bool() && value->as_bool() == expected;
}

// Compares through number() with zero refused, so a non-number, an absent member or a value that
// number() rejects never equals.
bool equals_number(const json::Value* value, std::int64_t expected) {
    const auto n = number(value, false);
    return n.ok() && n.value() == expected;
}

}  // namespace detail

using detail::put_bool;
using detail::put_number;
using detail::put_text;
using detail::put_version;

namespace {

// Builds the user record key by key into a fresh object, so only the keys named here reach the
// output. The first TRY that fails returns its error, and the partly filled object is dropped.
Result<json::Value> user(const json::Value& value) {
    if (!value.is_object()) return invalid();
    json::Object out;
    TRY(put_number(out, value, "id", false));
    TRY(put_version(out, value));
    TRY(put_text(out, value, "email", 255, false));
    TRY(put_text(out, value, "first_name", 100, false));
    TRY(put_text(out, value, "last_name", 100, false));
    TRY(put_text(out, value, "prefix", 20, true));
    TRY(put_text(out, value, "initials", 10, true));
    TRY(put_text(out, value, "gender", 1, true));
    TRY(put_text(out, value, "language", 2, false));
    TRY(put_text(out, value, "phone", 50, true));
    TRY(put_text(out, value, "mobile", 50, true));
    TRY(put_text(out, value, "created_at", 100, true));
    TRY(put_text(out, value, "updated_at", 100, true));
    const json::Value* verified = value.find("email_verified");
    // email_verified is a one-letter string flag, not a boolean: only "Y" or "N" passes, and the
    // received value is stored unchanged.
    if (verified == nullptr || !verified->is_string() ||
        (verified->as_string() != "Y" && verified->as_string() != "N"))
        return invalid();
    out.insert_or_assign("email_verified", *verified);
    for (const std::string_view key : {"is_internal_admin", "has_passkey", "has_totp", "administratively_blocked"})
        TRY(put_bool(out, value, key));
    for (const std::string_view key : {"tel1", "tel2", "tel3", "mob1", "mob2", "mob3", "fax1", "fax2", "fax3"})
        TRY(put_text(out, value, key, 50, true));

    // The total may be zero and may exceed the number of memberships listed, since the list is one
    // page of at most 100 entries.
    const std::int64_t count = TRY(number(value.find("membership_count"), true));
    const json::Value* listed = value.find("memberships");
    if (listed == nullptr || !listed->is_array()) return invalid();
    const json::Array& entries = listed->as_array();
    // A page longer than the stated total is refused, e.g. membership_count 3 with four entries.
    if (entries.size() > 100 || static_cast<std::int64_t>(entries.size()) > count) return invalid();
    json::Array memberships;
    memberships.reserve(entries.size());
    // Memberships must come in strictly rising id order. last starts at 0 because ids are checked
    // to be above 0, and after the loop it holds the highest id, which the cursor check uses.
    std::int64_t last = 0;
    for (const json::Value& entry : entries) {
        // Entries are reduced with full set to false, so the permissions and version of a
        // membership are not read here.
        json::Value projected = TRY(membership(entry, false));
        const std::int64_t id = projected["id"].as_int64().value_or(0);
        if (id <= last) return invalid();
        last = id;
        memberships.push_back(std::move(projected));
    }
    // The cursor member must be present even when the list is complete, where it is null.
    // Otherwise, with 100 entries ending at id 912 and membership_count 150, only the string "912"
    // passes.
    const json::Value* cursor = value.find("memberships_next_cursor");
    if (cursor == nullptr) return invalid();
    if (!cursor->is_null()) {
        // A further page exists only behind a full one, and starts after
        // the last membership shown.
        if (entries.size() != 100 || !cursor->is_string() || cursor->as_string() != std::to_string(last) ||
            count < 101)
            return invalid();
    }
    out.insert_or_assign("membership_count", json::Value(count));
    out.insert_or_assign("memberships", json::Value(std::move(memberships)));
    out.insert_or_assign("memberships_next_cursor", *cursor);
    return json::Value(std::move(out));
}

// One row of the company text table: the member key, its maximum length as passed to text(), and
// whether null is accepted.
struct CompanyText {
    std::string_view key;
    std::size_t max;
    bool nullable;
};

// The text fields of a company in the order they are checked. The bank
// account number is one of them but is never read: it must not be shown,
// whatever the server sends.
constexpr CompanyText kCompanyTexts[] = {
    {"type", 20, false},           {"company_name", 255, true},
    {"company_form", 100, true},   {"coc", 50, true},
    {"vat", 50, true},             {"street", 255, true},
    {"street_number", 10, true},   {"street_number_suffix", 10, true},
    {"postal_code", 15, true},     {"city", 255, true},
    {"country", 2, true},          {"contact_first_name", 100, true},
    {"contact_last_name", 100, true}, {"contact_email", 255, true},
    {"contact_phone", 50, true},   {"bank_account_number", 50, true},
    {"payment_method", 20, false}, {"ban_reason", 500, true},
};

}  // namespace

// Builds the company record the same way as a user: id and version, then the table's texts, name,
// timestamps, flags and the two optional numeric ids, each checked before it is written.
Result<json::Value> company(const json::Value& value) {
    if (!value.is_object()) return invalid();
    json::Object out;
    TRY(put_number(out, value, "id", false));
    TRY(put_version(out, value));
    // The table is walked in order, so the first failing field decides the error. The bank account
    // entry is skipped by comparing its key.
    for (const CompanyText& field : kCompanyTexts) {
        if (field.key == "bank_account_number") continue;
        TRY(put_text(out, value, field.key, field.max, field.nullable));
    }
    // "name" is required here, although company_name in the table may be null.
    TRY(put_text(out, value, "name", 255, false));
    TRY(put_text(out, value, "created_at", 100, true));
    TRY(put_text(out, value, "updated_at", 100, true));
    TRY(put_text(out, value, "wefact_debtor_code", 255, true));
    for (const std::string_view key :
         {"can_order", "is_banned", "require_2fa", "require_passkey", "passkey_only_login", "is_active",
          "has_bank_details"})
        TRY(put_bool(out, value, key));
    // These two ids must be present but may be null. Otherwise the member must be a number that
    // as_int64 can represent, and any other type, such as a string of digits, is refused.
    for (const std::string_view key : {"legacy_app_user_id", "wefact_debtor_id"}) {
        const json::Value* member = value.find(key);
        if (member == nullptr) return invalid();
        if (member->is_null()) {
            out.insert_or_assign(key, json::Value());
            continue;
        }
        const auto n = member->is_number() ? member->as_int64() : std::nullopt;
        if (!n) return invalid();
        out.insert_or_assign(key, json::Value(*n));
    }
    return json::Value(std::move(out));
}

// Any resource text other than exactly "users" is projected as a company.
Result<json::Value> PeoplePlan::row(std::string_view resource, const json::Value& value) {
    if (resource == "users") return user(value);
    return company(value);
}

// The short form (full false) keeps id, account_id, role, status and access_end_date. The full
// form also verifies and adds permissions and version.
Result<json::Value> membership(const json::Value& value, bool full) {
    if (!value.is_object()) return invalid();
    json::Object out;
    TRY(put_number(out, value, "id", false));
    TRY(put_number(out, value, "account_id", false));
    TRY(put_text(out, value, "role", 40, false));
    TRY(put_text(out, value, "status", 40, false));
    TRY(put_text(out, value, "access_end_date", 100, true));
    if (full) {
        out.insert_or_assign("permissions", TRY(permissions(value.find("permissions"))));
        TRY(put_version(out, value));
    }
    return json::Value(std::move(out));
}

// Permissions come in one of two forms: an array of {module, level} objects, or an object that
// maps a name to a level. Each form is rebuilt into a new container of the same form, and an
// absent member or any other type is refused.
Result<json::Value> permissions(const json::Value* value) {
    if (value == nullptr) return invalid();
    if (value->is_array()) {
        const json::Array& entries = value->as_array();
        if (entries.size() > 100) return invalid();
        json::Array out;
        out.reserve(entries.size());
        // These views point into the input's strings and stay valid while value does. They serve
        // only to refuse a module named twice.
        std::vector<std::string_view> modules;
        for (const json::Value& entry : entries) {
            if (!entry.is_object()) return invalid();
            const json::Value* module = entry.find("module");
            if (module == nullptr || !module->is_string() || module->as_string().empty() ||
                module->as_string().size() > 100)
                return invalid();
            const std::string_view name = module->as_string();
            if (std::find(modules.begin(), modules.end(), name) != modules.end()) return invalid();
            modules.push_back(name);
            // A level has no upper bound in this form, only a sign.
            const json::Value* level = entry.find("level");
            // The level must be an integer. It is inserted as the received value rather than as a
            // converted integer, so its number text reaches the output unchanged.
            if (level == nullptr || !level->is_number() || !level->is_integer() ||
                (level->number_text().front() == '-' && level->as_int64() != 0))
                return invalid();
            // Each rebuilt entry holds only level and module; any other member of the entry is
            // dropped.
            json::Object projected;
            projected.insert_or_assign("level", *level);
            projected.insert_or_assign("module", *module);
            out.push_back(json::Value(std::move(projected)));
        }
        return json::Value(std::move(out));
    }
    if (value->is_object()) {
        const json::Object& entries = value->as_object();
        if (entries.size() > 100) return invalid();
        json::Object out;
        for (const auto& member : entries) {
            const std::string_view key = member.first;
            // Keys of up to 100 characters made of ASCII letters, digits, '-' and '_' pass. A key
            // containing a space or a dot is refused.
            if (key.size() > 100 || !std::all_of(key.begin(), key.end(), [](char c) {
                    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_';
                }))
                return invalid();
            const auto level = member.second.is_number() ? member.second.as_int64() : std::nullopt;
            // Unlike the array form, levels here are bounded to integers from 0 to 100: 100
            // passes, while 101 or -1 is refused.
            if (!level || *level < 0 || *level > 100) return invalid();
            out.insert_or_assign(key, json::Value(*level));
        }
        return json::Value(std::move(out));
    }
    return invalid();
}

// Checks that an ETag in the answer's meta names the same version as the record. An answer without
// meta, or without an etag, passes unchecked.
Status exact_version(const json::Value& response, const json::Value& data) {
    const json::Value* meta = response.find("meta");
    if (meta == nullptr || !meta->is_object()) return ok_status();
    const json::Value* etag = meta->find("etag");
    if (etag == nullptr) return ok_status();
    if (!etag->is_string()) return invalid();
    std::string_view tag = etag->as_string();
    while (!tag.empty() && tag.front() == '"') tag.remove_prefix(1);
    while (!tag.empty() && tag.back() == '"') tag.remove_suffix(1);
    // The etag has had its surrounding double quotes stripped, so an etag written "\"7\"" matches
    // only when version() gives "7".
    const std::string current = TRY(version(data.find("version")));
    if (tag != current) return invalid();
    return ok_status();
}

// Verifies an archive answer for the requested id and rebuilds it from constants and that id. Only
// the outcome of the checks depends on the server's reply.
Result<json::Value> archived(const json::Value& value, std::string_view resource, std::int64_t id) {
    if (!value.is_object()) return invalid();
    const bool users = resource == "users";
    // Users and companies use different key names for the same facts: the id and the preserved
    // history.
    const std::string_view id_key = users ? "user_id" : "company_id";
    const std::string_view history_key = users ? "history_preserved" : "financial_history_preserved";
    if (!detail::equals_number(value.find(id_key), id) || !detail::is_true(value.find("archived"), true) ||
        !detail::is_true(value.find(history_key), true))
        return invalid();
    json::Object out;
    out.insert_or_assign("archived", json::Value(true));
    out.insert_or_assign(history_key, json::Value(true));
    out.insert_or_assign(id_key, json::Value(id));
    if (!users) {
        // An archived company keeps its users' accounts.
        if (!detail::is_true(value.find("users_deleted"), false)) return invalid();
        out.insert_or_assign("users_deleted", json::Value(false));
    }
    return json::Value(std::move(out));
}

}  // namespace admin_people
