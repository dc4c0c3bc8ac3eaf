// Small text helpers shared by many modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace text {

// Trims ASCII white space (space, tab, line feed, carriage return, vertical tab, form feed).
std::string_view trim_ascii(std::string_view s);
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
void form_encode_into(std::string& out, std::string_view s);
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
