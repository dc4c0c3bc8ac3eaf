/*
 * Holds the value checks and small helpers declared in validators.hpp, each kept in its module's
 * namespace and returning that module's refusal on failure. Most checks are pure: a string or JSON
 * member goes in, and a bool, a converted value or an error::Error comes out. They share only two
 * helpers in the anonymous namespace, a hex-digit test and a seconds clock. dns_workflows::ipv6
 * reuses ipv4 for a dotted tail, and admin_servers::installer_review builds on exact_id,
 * nullable_id and installer_hostname to turn a verified server answer into a review document.
 */
#include "engine/validators.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>

#include "core/output.hpp"
#include "core/principal.hpp"
#include "core/text.hpp"
#include "state/config.hpp"

namespace {

// Accepts both cases; lower_hex below is stricter and refuses "A"-"F".
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// duration_cast truncates toward zero, so a time of 12.9 s after the epoch reads as 12.
std::int64_t seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// --- general shapes ----------------------------------------------------------

namespace validators {

bool lower_hex(std::string_view text, std::size_t size) {
    // The length must match exactly, so a 63- or 65-character digest fails before any character is
    // looked at.
    if (text.size() != size) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool lower_hex(const json::Value* value, std::size_t size) {
    return value != nullptr && value->is_string() && lower_hex(value->as_string(), size);
}

bool lower_hex64(std::string_view text) { return lower_hex(text, 64); }

bool lower_hex64(const json::Value* value) { return lower_hex(value, 64); }

}  // namespace validators

// --- UUIDs and addresses ---------------------------------------------------

namespace admin_people {

bool uuid(std::string_view text) {
    // Only the fixed 8-4-4-4-12 layout is accepted; braces, a "urn:uuid:" prefix or a 32-digit
    // form without dashes all fail on length or dash position.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!hex_digit(c)) {
            return false;
        }
    }
    return true;
}

bool uuid_text(const json::Value* value) { return value != nullptr && value->is_string() && uuid(value->as_string()); }

}  // namespace admin_people

namespace dns_workflows {

// Stricter than admin_people::uuid: text::lower_uuid is relied on to refuse upper-case digits.
bool uuid(std::string_view text) { return text::lower_uuid(text); }

bool uuid_text(const json::Value* value) { return value != nullptr && value->is_string() && uuid(value->as_string()); }

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// One IPv6 group: 1 to 4 hexadecimal digits.
bool hex_group(std::string_view s) { return !s.empty() && s.size() <= 4 && std::all_of(s.begin(), s.end(), hex_digit); }

// The groups of one side of "::" (empty side: none), the last one possibly a
// dotted IPv4 tail counting as two groups; nullopt when malformed.
std::optional<std::size_t> ipv6_groups(std::string_view side, bool tail_allowed) {
    // An empty side is the part of "::" at either end, as in "::1", and contributes no groups.
    if (side.empty()) return 0;
    std::size_t groups = 0;
    for (std::size_t start = 0;;) {
        const std::size_t colon = side.find(':', start);
        const std::string_view piece = side.substr(start, colon == std::string_view::npos ? colon : colon - start);
        if (colon == std::string_view::npos) {
            if (tail_allowed && piece.find('.') != std::string_view::npos) {
                if (!ipv4(piece)) return std::nullopt;
                return groups + 2;
            }
            if (!hex_group(piece)) return std::nullopt;
            return groups + 1;
        }
        // An empty piece from "a::b" never gets here because ipv6 splits at "::" first, so any
        // other empty piece, such as one from ":a" or "a:", is refused.
        if (!hex_group(piece)) return std::nullopt;
        ++groups;
        start = colon + 1;
    }
}

}  // namespace

bool ipv4(std::string_view s) {
    std::size_t parts = 0;
    for (std::size_t start = 0;;) {
        const std::size_t dot = s.find('.', start);
        const std::string_view part = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // Each part is limited to 3 digits before it is summed, so the value stays at most 999 and
        // cannot overflow; an empty part from "1..2" or a trailing dot fails here.
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), digit)) return false;
        // "01" and "00" are refused, while a lone "0" is allowed.
        if (part.size() > 1 && part.front() == '0') return false;
        int value = 0;
        for (char c : part) value = value * 10 + (c - '0');
        if (value > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // "1.2.3" gives 3 parts and "1.2.3.4.5" gives 5, so both fail.
    return parts == 4;
}

bool ipv6(std::string_view s) {
    const std::size_t gap = s.find("::");
    if (gap == std::string_view::npos) {
        const auto groups = ipv6_groups(s, true);
        // Without "::" all eight groups must be spelled out, with a dotted tail standing for the
        // last two.
        return groups && *groups == 8;
    }
    // A second "::" makes the elision ambiguous; ":::" is also caught here because the search from
    // gap + 1 finds "::" again.
    if (s.find("::", gap + 1) != std::string_view::npos) return false;
    const std::string_view head = s.substr(0, gap);
    const std::string_view tail = s.substr(gap + 2);
    const auto before = ipv6_groups(head, false);
    const auto after = ipv6_groups(tail, true);
    // "::" must stand for at least one group, so the sides may hold at most 7; "2001:db8::1" gives
    // 2 + 1 = 3. "::" alone gives 0 + 0 and is accepted.
    return before && after && *before + *after <= 7;
}

}  // namespace dns_workflows

namespace registrar_sync {

bool personal(std::string_view principal_id) {
    // principal::valid_id is given the whole string, "user:" included.
    return principal_id.size() > 4 && principal_id.starts_with("user:") && principal::valid_id(principal_id);
}

}  // namespace registrar_sync

// --- Workspace values --------------------------------------------------------

namespace workspace_administration {

error::Error invalid() {
    return error::Error(2,
                        "Read the exact Workspace and current version; confirm its ID and actual target company "
                        "separately from the administration grant context.");
}

error::Error bad() {
    return error::Error(4,
                        "The original administration result was not confirmed. Preserve its operation and request "
                        "intent; do not replace an uncertain change.");
}

Result<std::int64_t> id(std::string_view text) {
    // Only the canonical spelling: no sign, no leading zero.
    if (auto value = text::canonical_positive_id(text)) return *value;
    return invalid();
}

Result<std::string> version(std::string_view text) {
    // The quotes are removed only as a matching pair; '"abc' keeps its quote and then fails the
    // hex check.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    if (!validators::lower_hex64(text)) return invalid();
    return std::string(text);
}

json::Value pick(const json::Value& value, std::span<const std::string_view> names) {
    json::Object out;
    for (const std::string_view name : names) {
        if (const json::Value* member = value.find(name)) out.emplace(std::string(name), *member);
    }
    return json::Value(std::move(out));
}

Result<json::Value> tasks(const json::Value& value, std::size_t max_count) {
    if (!value.is_array()) return bad();
    const json::Array& items = value.as_array();
    // An empty array is refused, just like one longer than max_count.
    if (items.empty() || items.size() > max_count) return bad();
    std::vector<std::int64_t> seen;
    seen.reserve(items.size());
    for (const json::Value& item : items) {
        const auto number = item.as_int64();
        // A task that is not a positive 64-bit integer by as_int64, such as 0, -1 or a string,
        // fails the whole array.
        if (!number || *number <= 0) return bad();
        seen.push_back(*number);
    }
    // Duplicates are found on a sorted copy, so the returned array keeps its original order; [3,
    // 1, 3] sorts to [1, 3, 3] and is refused.
    std::sort(seen.begin(), seen.end());
    if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) return bad();
    return value;
}

Result<json::Value> operation(const json::Value& operation, std::int64_t account_id, std::string_view action) {
    static constexpr std::string_view kStatuses[] = {
        "queued",           "running",           "succeeded",
        "failed",           "cancelled",         "cancelling",
        "awaiting_payment", "requires_approval", "requires_reconciliation"};
    const json::Value& account = operation["account_id"];
    // An account_id that as_int64 cannot read compares unequal to any account_id, so it is refused
    // along with a different company.
    if (account.as_int64() != account_id) return bad();
    const json::Value& named = operation["action"];
    if (!named.is_string() || named.as_string() != action) return bad();
    if (!admin_people::uuid_text(&operation["id"])) return bad();
    const json::Value& status = operation["status"];
    if (!status.is_string() ||
        std::find(std::begin(kStatuses), std::end(kStatuses), status.as_string()) == std::end(kStatuses))
        return bad();
    // Only these four members pass on; anything else in the operation is dropped from the result.
    return pick(operation, {"id", "account_id", "action", "status"});
}

}  // namespace workspace_administration

// --- reviewed documents ------------------------------------------------------

namespace service_imports {

namespace {

bool label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

error::Error invalid() {
    return error::Error(2,
                        "Keep the exact protected review, company, source, original UUID and key. No import is "
                        "retried automatically; inspect the original receipt after uncertainty.");
}

json::Value member_or_null(const json::Value& object, std::string_view key) {
    const json::Value* member = object.find(key);
    return member != nullptr ? *member : json::Value();
}

// Only extra keys are checked; a required key must be tested separately with number, string,
// boolean or flag.
Status keys(const json::Value& value, std::initializer_list<std::string_view> allowed) {
    if (!value.is_object()) return invalid();
    for (const auto& member : value.as_object()) {
        bool listed = false;
        for (std::string_view key : allowed) listed = listed || key == member.first;
        if (!listed) return invalid();
    }
    return ok_status();
}

Result<std::int64_t> number(const json::Value* value, bool zero_allowed) {
    if (value == nullptr || !value->is_number() || !value->is_integer()) return invalid();
    const std::optional<std::int64_t> n = value->as_int64();
    // Both is_integer and a successful as_int64 are needed, so 1.5 fails and so does a value
    // beyond 64 bits.
    if (!n || *n < (zero_allowed ? 0 : 1)) return invalid();
    return *n;
}

Result<std::string_view> string(const json::Value* value) {
    if (value == nullptr || !value->is_string()) return invalid();
    // The view borrows value's storage and must not outlive the JSON document.
    return std::string_view(value->as_string());
}

Result<bool> boolean(const json::Value& object, std::string_view key) {
    const json::Value* member = object.find(key);
    if (member == nullptr || !member->is_bool()) return invalid();
    return member->as_bool();
}

Result<std::string_view> version(const json::Value& object, std::string_view key) {
    const std::string_view text = TRY(string(object.find(key)));
    if (!validators::lower_hex64(text)) return invalid();
    return text;
}

std::int64_t now() { return seconds_now(); }

bool personal(const json::Value* value) {
    return value != nullptr && value->is_string() && registrar_sync::personal(value->as_string());
}

Result<std::string> random_uuid() {
    std::string digits = TRY(config::random_hex(16));
    // Sets the version nibble to 4 and, two lines down, forces the variant nibble into 8, 9, a or
    // b. For example a random 'f' is 15, 15 % 4 = 3, and it becomes 'b'.
    digits[12] = '4';
    const char v = digits[16];
    const int value = v >= 'a' ? v - 'a' + 10 : v - '0';
    digits[16] = "89ab"[value % 4];
    // Splits the digits 8-4-4-4 and puts the rest last, giving the canonical dashed UUID.
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
           digits.substr(16, 4) + "-" + digits.substr(20);
}

Result<std::int64_t> id(std::string_view text) {
    // Only the canonical spelling: no sign, no leading zero.
    if (auto value = text::canonical_positive_id(text)) return *value;
    return invalid();
}

Status flag(const json::Value& value, std::string_view name, bool expected) {
    const json::Value* member = value.find(name);
    if (member == nullptr || !member->is_bool() || member->as_bool() != expected) return invalid();
    return {};
}

Result<json::Value> text(const json::Value* value, std::size_t minimum, std::size_t maximum) {
    if (value == nullptr || !value->is_string()) return invalid();
    const std::string& s = value->as_string();
    // UTF-8 validity is checked first, so the byte loop below can count characters by skipping
    // continuation bytes.
    if (!json::valid_utf8(s)) return invalid();
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        // Counts characters, not bytes: "é" is C3 A9, and only C3 is counted, giving a length of
        // 1.
        if ((b & 0xC0) != 0x80) ++count;
        if (b < 0x20 || b == 0x7F) return invalid();
        // U+0080 to U+009F are encoded as C2 80 to C2 9F, so this refuses the C1 controls that the
        // byte test above cannot see.
        if (b == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return invalid();  // C1
    }
    if (count < minimum || count > maximum) return invalid();
    // Anything output::safe_text would change (escape or format characters, for example) is
    // refused rather than cleaned.
    if (output::safe_text(s) != s) return invalid();
    return json::Value(s);
}

bool domain(std::string_view text) {
    // Three bytes is the shortest form that can pass, such as "a.bc".
    if (text.size() < 3 || text.size() > 253) return false;
    std::size_t labels = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view label = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label) {
            if (!label_char(c)) return false;
        }
        ++labels;
        // The last label must have two or more characters and there must be at least two labels,
        // so "a.b" and "example" fail while "a.bc" passes.
        if (dot == std::string_view::npos) return labels >= 2 && label.size() >= 2;
        start = dot + 1;
    }
}

}  // namespace service_imports

// --- accounting requests -----------------------------------------------------

namespace admin_wefact {

std::string query(std::string_view path, const std::map<std::string, std::string>& pairs) {
    // A std::map gives the ascending key order; with no pairs the result is path followed by "?".
    return std::string(path) + "?" + text::encode_query(text::QueryPairs(pairs.begin(), pairs.end()));
}

std::int64_t now_seconds() { return seconds_now(); }

}  // namespace admin_wefact

// --- servers -----------------------------------------------------------------

namespace admin_servers {

error::Error invalid() {
    return error::Error(2,
                        "Read the exact provider configuration and ETag, confirm the selected server, and use "
                        "protected input for credentials. Unverified responses are not displayed.");
}

Result<std::int64_t> exact_id(std::string_view text) {
    // Only the canonical spelling: no sign, no leading zero.
    if (auto value = text::canonical_positive_id(text)) return *value;
    return invalid();
}

Result<json::Value> nullable_id(const json::Value* member) {
    if (member == nullptr) return invalid();
    // An explicit null is kept as null, while an absent member was refused above; callers can
    // therefore tell a deliberate "no account" from a missing field.
    if (member->is_null()) return json::Value();
    const auto value = member->as_int64();
    if (!value || *value <= 0) return invalid();
    return json::Value(*value);
}

namespace {

std::string_view unquoted(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return text;
}

bool label(std::string_view part) {
    if (part.empty() || part.size() > 63 || part.front() == '-' || part.back() == '-') return false;
    for (char c : part)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

}  // namespace

bool installer_hostname(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    if (text.find('.') == std::string_view::npos || text.back() == '.') return false;
    if (dns_workflows::ipv4(text) || dns_workflows::ipv6(text)) return false;
    std::string_view rest = text;
    while (true) {
        const std::size_t dot = rest.find('.');
        if (!label(rest.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        rest.remove_prefix(dot + 1);
    }
}

Result<json::Value> installer_review(const json::Value& answer, std::string_view server_id, std::string_view version,
                                     std::string_view account, const json::Value& children) {
    // Bad ids are refused with the input refusal (exit 2) before the answer is looked at.
    TRY(exact_id(server_id));
    TRY(exact_id(account));
    const error::Error mismatch(1, "Server metadata does not match an unused pending installer binding; nothing was issued.");
    const error::Error changed(
        6, "Server identity or version changed; read and review its current configuration before approving an installer.");
    const json::Value* data = answer.is_object() ? answer.find("data") : nullptr;
    if (data == nullptr || !data->is_object()) return mismatch;

    const json::Value* meta = answer.find("meta");
    const json::Value* etag = meta != nullptr && meta->is_object() ? meta->find("etag") : nullptr;
    if (etag == nullptr || !etag->is_string()) return changed;
    // A version containing CR or LF is refused so that it cannot compare equal after unquoting or
    // be reused as a header value.
    if (version.empty() || version.find_first_of("\r\n") != std::string_view::npos) return changed;
    const std::string_view tag = unquoted(etag->as_string());
    // Three values must agree once quotes are removed: the version the caller read, meta.etag, and
    // data.version.
    if (unquoted(version) != tag) return changed;
    const json::Value* data_version = data->find("version");
    if (data_version == nullptr || !data_version->is_string() || unquoted(data_version->as_string()) != tag)
        return changed;
    const json::Value* id = data->find("id");
    // The id is compared as its JSON number text, so the server must report exactly the digits the
    // caller named.
    if (id == nullptr || !id->is_integer() || !id->as_int64() || id->number_text() != server_id) return changed;

    const json::Value* kind = data->find("kind");
    const json::Value* hostname = data->find("hostname");
    if (kind == nullptr || !kind->is_string() || hostname == nullptr || !hostname->is_string()) return mismatch;
    const std::string& k = kind->as_string();
    if (k != "tessilon" && k != "drive" && k != "mail" && k != "meet") return mismatch;
    if (!installer_hostname(hostname->as_string())) return mismatch;
    const json::Value* status = data->find("status");
    if (status == nullptr || !status->is_string() || status->as_string() != "pending") return mismatch;
    for (std::string_view flag : {"has_credentials", "auxiliary_node"}) {
        const json::Value* v = data->find(flag);
        // Both flags must be present and false; a server that already has credentials or is an
        // auxiliary node is not an unused binding.
        if (v == nullptr || !v->is_bool() || v->as_bool()) return mismatch;
    }
    const json::Value* shared = data->find("is_shared");
    if (shared == nullptr || !shared->is_bool()) return mismatch;
    auto portal_account = nullable_id(data->find("portal_account_id"));
    if (!portal_account.ok()) return mismatch;
    // A server that is not shared must name a portal account.
    if (!shared->as_bool() && portal_account->is_null()) return mismatch;

    // Children problems are input errors (exit 2), unlike the answer mismatches above, which exit
    // with 1.
    if (!children.is_object() || children.size() > 2) return invalid();
    for (const auto& [key, host] : children.as_object()) {
        if ((key != "book" && key != "meet") || !host.is_string() || !installer_hostname(host.as_string()))
            return invalid();
    }
    if (children.size() > 0 && k != "mail")
        return error::Error(2, "Only a mail installer can explicitly approve Book or Meet children.");

    // The review keeps the caller's account, server_id and version as the text given, with the
    // version still quoted if it arrived quoted, next to the verified answer fields.
    json::Value review = json::Value::object();
    review.set("approved_children", children);
    review.set("context_account_id", json::Value(account));
    review.set("hostname", *hostname);
    review.set("is_shared", *shared);
    review.set("kind", *kind);
    review.set("portal_account_id", portal_account.value());
    review.set("server_id", json::Value(server_id));
    review.set("status", json::Value("pending"));
    review.set("version", json::Value(version));
    return review;
}

}  // namespace admin_servers
