/*
 * Trims, splits, re-cases and checks ASCII and UTF-8 text, and turns percent and form escapes into
 * bytes and back for query strings. Unicode trimming matches the UTF-8 bytes of each White_Space
 * character directly, and space_suffix reuses space_prefix on the last one to three bytes. Query
 * handling is layered: query_pairs splits and form-decodes, query_pairs_except filters on the
 * decoded name, encode_query re-encodes through the shared encode_form, and with_cursor joins all
 * three to rewrite a path's cursor. form_decode wipes its intermediate copy because the text may
 * hold a secret.
 */
#include "core/text.hpp"

#include <charconv>

namespace text {

namespace {
// Exactly the six bytes named for trim_ascii; no locale is consulted, so the answer never depends
// on the environment.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Length of the Unicode white-space character at the start of s, or 0.
std::size_t space_prefix(std::string_view s) {
    // Also keeps the read of s[0] below in bounds.
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    // The Unicode White_Space characters only: the separators U+001C to
    // U+001F are controls, not white space.
    if (ascii_space(s[0])) return 1;
    // C2 85 is U+0085 and C2 A0 is U+00A0; the size check keeps s[1] in bounds.
    if (s.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0))
        return 2;
    if (s.size() >= 3) {
        unsigned char c1 = static_cast<unsigned char>(s[1]), c2 = static_cast<unsigned char>(s[2]);
        if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                 // U+1680
        // E2 80 80 to E2 80 8A cover U+2000 to U+200A; A8, A9 and AF give U+2028, U+2029 and
        // U+202F.
        if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
        if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                 // U+205F
        if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                 // U+3000
    }
    // Any other lead byte, or a sequence cut short by the end of s, counts as no white space.
    return 0;
}

// Tries tails of one, two and three bytes and returns the first that is exactly one white-space
// character. For "x\xC2\xA0" the one-byte tail "\xA0" gives 0, the two-byte tail "\xC2\xA0" gives
// 2, so 2 is returned.
std::size_t space_suffix(std::string_view s) {
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        std::string_view tail = s.substr(s.size() - len);
        if (space_prefix(tail) == len) return len;
    }
    return 0;
}
}  // namespace

// Multi-byte characters are never touched, so a UTF-8 no-break space at an end stays.
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view trim_unicode_space(std::string_view s) {
    // Loops until no white space is left, so mixed runs such as a space, U+3000 and a tab all go.
    // The result views s, whose storage must outlive it.
    for (std::size_t n; (n = space_prefix(s)) > 0;) s.remove_prefix(n);
    for (std::size_t n; (n = space_suffix(s)) > 0;) s.remove_suffix(n);
    return s;
}

// Upper-case hex fails, so one UUID has one accepted spelling; version and variant digits are not
// checked.
bool lower_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Bytes outside A to Z pass unchanged, so UTF-8 sequences stay intact.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The size check first skips building two copies when lengths already differ.
bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// "a,,b," gives "a", "", "b", ""; an empty s gives one empty piece. The pieces view s.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

// Leading and trailing runs add nothing; an empty or all-space s gives an empty vector.
std::vector<std::string_view> split_ascii_space(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && ascii_space(s[i])) ++i;
        std::size_t start = i;
        while (i < s.size() && !ascii_space(s[i])) ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

// "%41" becomes "A" while "%4" and "%zz" stay as written; one pass only, so "%2541" becomes "%41".
// "+" is left alone here.
std::string percent_decode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    // The output is never longer than the input: each escape shrinks three bytes to one.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::string hex(std::string_view bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto u = static_cast<unsigned char>(c);
        out += kDigits[u >> 4];
        out += kDigits[u & 0x0F];
    }
    return out;
}

// from_chars refuses a leading "+" or space and reports overflow past the int64 range; a "-"
// parses but value <= 0 drops it. Printing back and comparing rejects leading zeros: "007" parses
// to 7, prints "7" and fails. 24 bytes hold the 19 digits of the largest value.
std::optional<std::int64_t> canonical_positive_id(std::string_view text) {
    std::int64_t value = 0;
    const char* const end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    if (parsed.ec != std::errc() || parsed.ptr != end || value <= 0) return std::nullopt;
    char buf[24];
    const auto written = std::to_chars(buf, buf + sizeof buf, value);
    if (std::string_view(buf, static_cast<std::size_t>(written.ptr - buf)) != text) return std::nullopt;
    return value;
}

namespace {

// A template so the same bytes can be written into std::string or into wiping secret::String. "a
// b/" becomes "a+b%2F"; each byte of a UTF-8 character is escaped on its own.
template <class Text>
void encode_form(Text& out, std::string_view s) {
    static const char kHex[] = "0123456789ABCDEF";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
}

}  // namespace

// Appends without clearing out; growth of out goes through the wiping allocator.
void form_encode_into(secret::String& out, std::string_view s) { encode_form(out, s); }

std::string form_encode(std::string_view s) {
    std::string out;
    // A size hint only: escaped bytes take three characters, so the result may be longer.
    out.reserve(s.size());
    encode_form(out, s);
    return out;
}

// "+" turns into a space before escapes are decoded, so an encoded plus stays a plus: "a+b%2B"
// becomes "a b+".
std::string form_decode(std::string_view s) {
    std::string plus(s);
    for (char& c : plus)
        if (c == '+') c = ' ';
    std::string decoded = percent_decode(plus);
    secret::wipe(plus);  // the text may be a callback's code
    return decoded;
}

// "a=1&&b" gives ("a", "1") and ("b", ""); "a=b=c" gives name "a" and value "b=c", since only the
// first "=" splits.
QueryPairs query_pairs(std::string_view query) {
    QueryPairs out;
    if (query.empty()) return out;
    for (std::string_view piece : split(query, '&')) {
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        const std::string_view name = piece.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        out.emplace_back(form_decode(name), form_decode(value));
    }
    return out;
}

QueryPairs query_pairs_except(std::string_view query, std::string_view name) {
    QueryPairs out = query_pairs(query);
    // Compares decoded names, so "cur%73or=x" is dropped as "cursor" too.
    std::erase_if(out, [&](const auto& pair) { return pair.first == name; });
    return out;
}

// Always writes "=", so ("b", "") becomes "b="; no pairs give an empty string.
std::string encode_query(const QueryPairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        encode_form(out, name);
        out += '=';
        encode_form(out, value);
    }
    return out;
}

// Refuses an empty path, one not starting with "/", or one holding "#". "/items?cursor=a&x=1" with
// cursor "b c" becomes "/items?x=1&cursor=b+c"; a path with no "?" gains one. The remaining pairs
// are re-encoded, so their spelling may change, as "%20" becoming "+".
std::optional<std::string> with_cursor(std::string_view path, std::string_view cursor) {
    if (path.empty() || path.front() != '/' || path.find('#') != std::string_view::npos) return std::nullopt;
    const auto question = path.find('?');
    const std::string_view query = question == std::string_view::npos ? std::string_view() : path.substr(question + 1);
    QueryPairs pairs = query_pairs_except(query, "cursor");
    pairs.emplace_back("cursor", std::string(cursor));
    return std::string(path.substr(0, question)) + "?" + encode_query(pairs);
}

}  // namespace text
