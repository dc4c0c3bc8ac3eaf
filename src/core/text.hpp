// Small text helpers shared by many modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/secret.hpp"

namespace text {

// Trims ASCII white space (space, tab, line feed, carriage return, vertical tab, form feed).
std::string_view trim_ascii(std::string_view s);
// The Unicode White_Space property.
inline bool unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
// Calls each(code point) for every character of s in order; false when s is
// not well-formed UTF-8 or each refuses a character.
template <class Each>
bool each_code_point(std::string_view s, Each&& each) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const std::size_t n = json::utf8_sequence(p, end);
        if (n == 0) return false;
        char32_t c = n == 1 ? p[0] : n == 2 ? (p[0] & 0x1F) : n == 3 ? (p[0] & 0x0F) : (p[0] & 0x07);
        for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (p[k] & 0x3F);
        if (!each(c)) return false;
        p += n;
    }
    return true;
}
// Trims Unicode white space (UTF-8) at both ends.
std::string_view trim_unicode_space(std::string_view s);
// 36 characters, '-' at 8, 13, 18, 23, lower-case hex elsewhere.
bool lower_uuid(std::string_view s);
// ASCII lower-casing and upper-casing.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
// Splits at every occurrence of sep (empty pieces kept).
std::vector<std::string_view> split(std::string_view s, char sep);
// Splits at runs of ASCII white space (no empty pieces).
std::vector<std::string_view> split_ascii_space(std::string_view s);
// Decodes %XX escapes once; invalid escapes are kept as they are.
std::string percent_decode(std::string_view s);
// Lower-case hex, two digits per byte.
std::string hex(std::string_view bytes);
// A positive decimal id in its one canonical spelling (no sign, no leading
// zero, within the signed 64-bit range); nothing otherwise.
std::optional<std::int64_t> canonical_positive_id(std::string_view text);
// application/x-www-form-urlencoded: space as "+", ASCII letters, digits and
// "*-._" unchanged, every other byte as %XX (upper-case hex).
std::string form_encode(std::string_view s);
// The same, appended to out (for buffers that hold secrets and are wiped).
void form_encode_into(secret::String& out, std::string_view s);
// The reverse: "+" as space, then %XX escapes.
std::string form_decode(std::string_view s);

// The name and value pairs of a query string (the text after "?"), split at
// "&" and at the first "=" of each piece, both sides form-decoded, in order;
// empty pieces are skipped.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
QueryPairs query_pairs(std::string_view query);
// The same, leaving out every pair whose decoded name is name.
QueryPairs query_pairs_except(std::string_view query, std::string_view name);
// The pairs form-encoded as name=value and joined by "&".
std::string encode_query(const QueryPairs& pairs);
// An account-relative path ("/...", no fragment) with its "cursor" pairs
// replaced by one "cursor" pair at the end; nothing for any other path.
std::optional<std::string> with_cursor(std::string_view path, std::string_view cursor);

}  // namespace text
