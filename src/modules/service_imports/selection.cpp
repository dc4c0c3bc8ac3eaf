// Import selections (what an inspection names) and the mailbox rows of the
// exchange family, with the mail-address rule they share.
#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "core/text.hpp"
#include "modules/service_imports/detail.hpp"
#include "modules/service_imports/service_imports.hpp"
#include "state/config.hpp"

namespace service_imports {

namespace {

// Decodes the well-formed UTF-8 sequence at p (the caller has checked the
// whole text); returns the code point and advances p.
char32_t decode(const unsigned char*& p, const unsigned char* end) {
    // The sequence length comes from json::utf8_sequence. Each branch keeps the payload bits of
    // the lead byte (5, 4 or 3 bits) and six bits of each continuation byte. For example, "é"
    // stored as C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    const std::size_t n = json::utf8_sequence(p, end);
    char32_t c = 0;
    if (n == 1) {
        c = *p;
    } else if (n == 2) {
        c = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    } else if (n == 3) {
        c = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    } else if (n == 4) {
        c = ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    }
    // A zero length still advances one byte, so a loop over the text always ends; the code point
    // returned then is 0.
    p += n == 0 ? 1 : n;
    return c;
}

// The text without white space at either end. The text is valid UTF-8.
std::string trim_white(std::string_view text) {
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = begin + text.size();
    // Drops leading code points for as long as text::unicode_space accepts them, so multi-byte
    // spaces are removed as well as ASCII ones.
    while (begin < end) {
        const unsigned char* next = begin;
        if (!text::unicode_space(decode(next, end))) break;
        begin = next;
    }
    const unsigned char* last = end;
    while (last > begin) {
        const unsigned char* start = last - 1;
        while (start > begin && (*start & 0xC0) == 0x80) --start;
        const unsigned char* at = start;
        if (!text::unicode_space(decode(at, last))) break;
        last = start;
    }
    // A text made only of white space gives an empty string.
    return std::string(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(last - begin));
}

// Removes only the ASCII space 0x20; tabs and other white space stay.
std::string trim_spaces(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return std::string(text);
}

// Only A to Z change; every byte of a multi-byte UTF-8 sequence is above 0x7F and is left alone.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// An alias: 1 to 64 bytes, a letter or digit first, then letters, digits,
// "-", "." and "_".
bool alias_shape(std::string_view text) {
    // An empty alias, one longer than 64 bytes, or one starting with "-", "." or "_" fails here.
    if (text.empty() || text.size() > 64 || !ascii_alnum(text.front())) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

// A "%Y-%m-%d" date of exactly 10 bytes from 2000-01-01 to 2100-01-01.
Status coverage_until(const json::Value* value) {
    const std::string_view text = TRY(string(value));
    // The fixed width and the digit checks below mean std::stoi only ever sees digits.
    if (text.size() != 10) return invalid();
    for (std::size_t i = 0; i < 10; ++i) {
        if (i == 4 || i == 7) {
            if (text[i] != '-') return invalid();
        } else if (!digit(text[i])) {
            return invalid();
        }
    }
    const int year = std::stoi(std::string(text.substr(0, 4)));
    const int month = std::stoi(std::string(text.substr(5, 2)));
    const int day = std::stoi(std::string(text.substr(8, 2)));
    if (month < 1 || month > 12 || day < 1) return invalid();
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian leap rule: 2000 and 2024 are leap years and 2100 is not, so "2024-02-29" passes
    // and "2100-02-29" fails on the day count.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    if (day > last) return invalid();
    // Every accepted text has the same fixed-width digit layout, so byte order matches date order.
    // Both bounds are inclusive: "2100-01-01" passes and "2100-01-02" does not.
    if (text < std::string_view("2000-01-01") || text > std::string_view("2100-01-01")) return invalid();
    return ok_status();
}

// A reference text after trimming; stored trimmed.
Result<json::Value> reference(const json::Value* value, bool spaces_only) {
    const std::string_view raw = TRY(string(value));
    // spaces_only picks ASCII-space trimming over Unicode white-space trimming. The trimmed value
    // is what goes to text() with the bounds 3 and 500, so padding cannot make a short reference
    // long enough.
    json::Value trimmed(spaces_only ? trim_spaces(raw) : trim_white(raw));
    return text(&trimmed, 3, 500);
}

using Working = detail::Wiped;

Result<json::Value> spam_selection(const json::Value& input) {
    // The allowed member names are checked before any value is read.
    TRY(keys(input, {"domain", "account_id", "coverage_until", "coverage_reference"}));
    // out is built from input; the set calls below replace only the members that are normalised.
    Working out(input);
    // account_id is only checked, and its value stays as given.
    TRY(number(input.find("account_id"), false));
    const std::string_view raw = TRY(string(input.find("domain")));
    std::string name = trim_white(raw);
    while (!name.empty() && name.back() == '.') name.pop_back();
    name = ascii_lower(name);
    if (!domain(name)) return invalid();
    TRY(coverage_until(input.find("coverage_until")));
    out->set("domain", std::move(name));
    out->set("coverage_reference", TRY(reference(input.find("coverage_reference"), false)));
    return out.release();
}

Result<json::Value> hosting_selection(const json::Value& input) {
    TRY(keys(input, {"server_id", "account_id", "product_id", "domain", "owner_evidence",
                     "confirmed_provider_owner_id", "owner_review_note", "coverage_until"}));
    Working out(input);
    for (std::string_view key : {"server_id", "account_id", "product_id"}) TRY(number(input.find(key), false));
    const std::string name = ascii_lower(trim_white(TRY(string(input.find("domain")))));
    if (!domain(name)) return invalid();
    out->set("domain", name);
    TRY(coverage_until(input.find("coverage_until")));
    const json::Value* evidence = input.find("owner_evidence");
    const std::string kind =
        evidence != nullptr && evidence->is_string() ? std::string(evidence->as_string()) : "verified_mapping";
    const json::Value* owner = input.find("confirmed_provider_owner_id");
    const json::Value* note = input.find("owner_review_note");
    // External evidence needs an owner id and a note that still has at least 20 bytes after
    // white-space trimming. A note padded with spaces to reach 20 fails.
    if (kind == "reviewed_external_evidence") {
        TRY(number(owner, false));
        TRY(text(note, 20, 1000));
        if (trim_white(note->as_string()).size() < 20) return invalid();
    } else if (kind == "verified_mapping") {
        // A verified mapping allows the owner id and the note only as absent or null. Both are
        // then written as null, so the normalised selection always carries them.
        if ((owner != nullptr && !owner->is_null()) || (note != nullptr && !note->is_null())) return invalid();
        out->set("confirmed_provider_owner_id", nullptr);
        out->set("owner_review_note", nullptr);
    } else {
        return invalid();
    }
    // The resolved kind is written back, so the default becomes explicit.
    out->set("owner_evidence", kind);
    return out.release();
}

Result<json::Value> exchange_selection(const json::Value& input) {
    TRY(keys(input, {"server_id", "account_id", "mailboxes"}));
    Working out(input);
    TRY(number(input.find("server_id"), false));
    TRY(number(input.find("account_id"), false));
    const json::Value* mailboxes = input.find("mailboxes");
    if (mailboxes == nullptr || !mailboxes->is_array() || mailboxes->size() < 1 || mailboxes->size() > 25)
        return invalid();
    std::set<std::string> aliases;
    std::vector<json::Value> kept;
    kept.reserve(mailboxes->size());
    for (const json::Value& mailbox : mailboxes->as_array()) {
        TRY(keys(mailbox, {"alias", "product_id", "coverage_until", "coverage_reference"}));
        const std::string_view raw = TRY(string(mailbox.find("alias")));
        std::string alias = ascii_lower(raw);
        // Aliases are lower-cased before the shape and duplicate checks, so "Sales" and "sales"
        // count as the same alias and the second is refused.
        if (!alias_shape(alias) || !aliases.insert(alias).second) return invalid();
        TRY(coverage_until(mailbox.find("coverage_until")));
        TRY(number(mailbox.find("product_id"), false));
        json::Value entry = mailbox;
        // Mailbox references are trimmed of ASCII spaces only.
        entry.set("coverage_reference", TRY(reference(mailbox.find("coverage_reference"), true)));
        entry.set("alias", std::move(alias));
        kept.push_back(std::move(entry));
    }
    // Sorting by alias makes the result independent of input order; since aliases are unique, the
    // order is total.
    std::sort(kept.begin(), kept.end(), [](const json::Value& a, const json::Value& b) {
        return std::string_view(a["alias"].as_string()) < std::string_view(b["alias"].as_string());
    });
    json::Value sorted = json::Value::array();
    for (json::Value& entry : kept) sorted.push(std::move(entry));
    out->set("mailboxes", std::move(sorted));
    return out.release();
}

// Lower-case digits, at most 8, then an optional fraction of 1 to 6 digits;
// some digit is not zero.
bool quota_text(std::string_view text) {
    const std::size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    // Examples: "12.50" splits into whole "12" and fraction "50" and passes. ".5" fails on the
    // empty whole part, "5." fails on the empty fraction, and "1.2.3" fails because the fraction
    // "2.3" holds a dot.
    if (whole.empty() || whole.size() > 8 || !std::all_of(whole.begin(), whole.end(), digit)) return false;
    if (dot != std::string_view::npos) {
        const std::string_view fraction = text.substr(dot + 1);
        if (fraction.empty() || fraction.size() > 6 || !std::all_of(fraction.begin(), fraction.end(), digit))
            return false;
    }
    // Needs a digit from 1 to 9 somewhere: "0.000" and "00" fail, "0.5" passes.
    return std::any_of(text.begin(), text.end(), [](char c) { return c >= '1' && c <= '9'; });
}

}  // namespace

// A value outside the three enumerators falls through to invalid().
Result<json::Value> selection(Family family, const json::Value& input) {
    switch (family.value) {
        case Family::hosting:
            return hosting_selection(input);
        case Family::exchange:
            return exchange_selection(input);
        case Family::spam:
            return spam_selection(input);
    }
    return invalid();
}

bool email(std::string_view text) {
    // Checks the 254-byte limit and UTF-8 validity first, because decode below relies on
    // well-formed text.
    if (text.size() > 254 || !json::valid_utf8(text)) return false;
    // An upper-case ASCII letter refuses the whole address rather than being lowered.
    for (const char c : text)
        if (c >= 'A' && c <= 'Z') return false;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        const char32_t c = decode(p, end);
        // Refuses Unicode white space, C0 controls, DEL and C1 controls, and then the characters <
        // > ( ) and the double quote.
        if (text::unicode_space(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
        if (c == '<' || c == '>' || c == '(' || c == ')' || c == '"') return false;
    }
    const std::size_t at = text.rfind('@');
    if (at == std::string_view::npos || at == 0 || text.substr(0, at).find('@') != std::string_view::npos)
        return false;
    return domain(text.substr(at + 1));
}

Result<json::Value> mailbox(const json::Value& row) {
    if (!row.is_object()) return invalid();
    const std::string_view alias = TRY(string(row.find("alias")));
    // The alias is kept as given, without lower-casing.
    if (!alias_shape(alias)) return invalid();
    json::Value out = json::Value::object();
    out.set("alias", alias);
    out.set("name", TRY(text(row.find("name"), 1, 255)));
    out.set("display_name", TRY(text(row.find("display_name"), 1, 255)));
    for (std::string_view key : {"principal_name", "primary_address"}) {
        const std::string_view address = TRY(string(row.find(key)));
        if (!email(address)) return invalid();
        out.set(key, address);
    }
    // Without the unlimited flag, quota_gb must be a string passing quota_text, such as "50" or
    // "2.5". With it, quota_gb must be present and null. Either way it is copied as given.
    const bool unlimited = TRY(boolean(row, "quota_unlimited"));
    const json::Value* quota = row.find("quota_gb");
    if (!unlimited) {
        if (!quota_text(TRY(string(quota)))) return invalid();
    } else if (quota == nullptr || !quota->is_null()) {
        return invalid();
    }
    out.set("quota_gb", *quota);
    out.set("quota_unlimited", unlimited);
    out.set("version", TRY(version(row, "version")));
    const json::Value* addresses = row.find("addresses");
    if (addresses == nullptr || !addresses->is_array() || addresses->size() < 1 || addresses->size() > 200)
        return invalid();
    // seen holds views into the row's own strings and catches exact duplicates.
    std::set<std::string_view> seen;
    for (const json::Value& entry : addresses->as_array()) {
        const std::string_view address = TRY(string(&entry));
        if (!email(address) || !seen.insert(address).second) return invalid();
    }
    // The primary address has to be one of the listed addresses.
    if (!seen.contains(std::string_view(out["primary_address"].as_string()))) return invalid();
    out.set("addresses", *addresses);
    return out;
}

Result<json::Value> inventory(const json::Value& answer, std::int64_t server_id) {
    const json::Value* data = answer.find("data");
    if (data == nullptr || !data->is_object()) return invalid();
    // The answer must name the requested server.
    if (TRY(number(data->find("server_id"), false)) != server_id) return invalid();
    TRY(flag(*data, "supplier_changed", false));
    const std::string_view server_version = TRY(version(*data, "server_version"));
    const json::Value* rows = data->find("mailboxes");
    // Accepts up to 1000 rows, and an empty list too.
    if (rows == nullptr || !rows->is_array() || rows->size() > 1000) return invalid();
    json::Value mailboxes = json::Value::array();
    std::set<std::string> aliases;
    for (const json::Value& row : rows->as_array()) {
        json::Value verified = TRY(mailbox(row));
        // Aliases are compared lower-cased here, so two rows that differ only in case are refused
        // even though mailbox() keeps each alias as given.
        if (!aliases.insert(ascii_lower(verified["alias"].as_string())).second) return invalid();
        mailboxes.push(std::move(verified));
    }
    // The answer is rebuilt from the verified parts only, so other members of data are dropped;
    // supplier_changed is written as the constant false.
    json::Value inner = json::Value::object();
    inner.set("mailboxes", std::move(mailboxes));
    inner.set("server_id", server_id);
    inner.set("server_version", server_version);
    inner.set("supplier_changed", false);
    json::Value out = json::Value::object();
    out.set("data", std::move(inner));
    return out;
}

}  // namespace service_imports
