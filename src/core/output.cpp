#include "core/output.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace output {

namespace {

// ---------------------------------------------------------------------------
// UTF-8

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed sequence at p, or 0.
std::size_t sequence_length(const unsigned char* p, const unsigned char* end) {
    const unsigned char b0 = p[0];
    if (b0 < 0x80) return 1;
    const auto avail = static_cast<std::size_t>(end - p);
    if (b0 >= 0xC2 && b0 <= 0xDF) return avail >= 2 && continuation(p[1]) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (avail < 3) return 0;
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        return p[1] >= lo && p[1] <= hi && continuation(p[2]) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (avail < 4) return 0;
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return p[1] >= lo && p[1] <= hi && continuation(p[2]) && continuation(p[3]) ? 4 : 0;
    }
    return 0;
}

// Bytes of the ill-formed sequence at p that one U+FFFD stands for (the
// maximal subpart of a sequence, as decoders conventionally do).
std::size_t ill_formed_length(const unsigned char* p, const unsigned char* end) {
    const unsigned char b0 = p[0];
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t n = 1;
    if (p + n < end && p[n] >= lo && p[n] <= hi) {
        ++n;
        while (n <= need && p + n < end && continuation(p[n])) ++n;
    }
    return n;
}

std::string replace_ill_formed(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* const end = p + s.size();
    const auto* run = p;
    while (p < end) {
        const std::size_t n = sequence_length(p, end);
        if (n != 0) {
            p += n;
            continue;
        }
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        out.append("\xEF\xBF\xBD");
        p += ill_formed_length(p, end);
        run = p;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
    return out;
}

// Unicode scalar values in well-formed UTF-8.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (const char c : s) n += continuation(static_cast<unsigned char>(c)) ? 0 : 1;
    return n;
}

// ---------------------------------------------------------------------------
// Patterns: compiled once, shared read-only afterwards.

constexpr char kFormatPattern[] = R"(\p{Cf})";

[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

pcre2_code* compile(const char* pattern, const char* what) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                     PCRE2_UTF | PCRE2_UCP, &err, &offset, nullptr);
    if (code == nullptr) fatal(what);
    return code;
}

const pcre2_code* format_pattern() {
    static const pcre2_code* const code = compile(kFormatPattern, "constant Unicode expression");
    return code;
}

// Only the whole match is read, so one pair of offsets serves both patterns.
struct MatchData {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    MatchData() {
        if (data == nullptr) fatal("out of memory");
    }
    ~MatchData() { pcre2_match_data_free(data); }
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
};

// s must be well-formed UTF-8.
std::string remove_matches(const pcre2_code* re, std::string_view s) {
    thread_local MatchData md;
    std::string out;
    out.reserve(s.size());
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(s.data());
    std::size_t copied = 0;
    std::size_t start = 0;
    while (start < s.size()) {
        const int rc = pcre2_match(re, subject, s.size(), start, PCRE2_NO_UTF_CHECK, md.data, nullptr);
        if (rc < 0) break;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
        if (ov[1] <= ov[0]) break;  // neither pattern matches the empty text
        out.append(s, copied, ov[0] - copied);
        copied = ov[1];
        start = ov[1];
    }
    out.append(s, copied);
    return out;
}

// Removes terminal escape sequences, in one pass, exactly as a leftmost,
// greedy search for \x1b(?:\[[0-?]*[ -/]*[@-~]|\][^\x07]*(?:\x07|\x1b\\))
// removes them. An operating-system command ("ESC ]") runs to the first BEL
// after it or, when there is none, to the last "ESC \" after it; a
// backtracking search looks for that end anew from every "ESC ]" and reads
// the rest of the text each time, which is quadratic on hostile text. Bytes
// are compared, which is exact on well-formed UTF-8: every byte the pattern
// names is ASCII.
std::string remove_escapes(std::string_view s) {
    constexpr std::size_t npos = std::string_view::npos;
    const std::size_t last_terminator = s.rfind("\x1b\\");
    std::size_t bel = npos;
    bool bel_known = false;
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    std::size_t at = 0;
    auto in = [&](std::size_t i, unsigned char low, unsigned char high) {
        const auto b = static_cast<unsigned char>(s[i]);
        return b >= low && b <= high;
    };
    for (;;) {
        const std::size_t esc = s.find('\x1b', at);
        if (esc == npos || esc + 1 >= s.size()) break;
        std::size_t end = npos;
        if (s[esc + 1] == '[') {
            std::size_t i = esc + 2;
            while (i < s.size() && in(i, 0x30, 0x3F)) ++i;
            while (i < s.size() && in(i, 0x20, 0x2F)) ++i;
            if (i < s.size() && in(i, 0x40, 0x7E)) end = i + 1;
        } else if (s[esc + 1] == ']') {
            const std::size_t from = esc + 2;
            if (!bel_known || (bel != npos && bel < from)) {
                bel = s.find('\x07', from);
                bel_known = true;
            }
            if (bel != npos) {
                end = bel + 1;
            } else if (last_terminator != npos && last_terminator >= from) {
                end = last_terminator + 2;
            }
        }
        if (end == npos) {
            at = esc + 1;
            continue;
        }
        out.append(s, copied, esc - copied);
        copied = end;
        at = end;
    }
    out.append(s, copied);
    return out;
}

// Pass 2 of safe_text: C0 controls other than tab and line feed, DEL and the
// C1 controls (U+0080..U+009F, encoded C2 80..C2 9F).
std::string drop_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t drop = 0;
        if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7F) {
            drop = 1;
        } else if (b == 0xC2 && i + 1 < s.size()) {
            const auto b1 = static_cast<unsigned char>(s[i + 1]);
            if (b1 >= 0x80 && b1 <= 0x9F) drop = 2;
        }
        if (drop == 0) {
            ++i;
            continue;
        }
        out.append(s, run, i - run);
        i += drop;
        run = i;
    }
    out.append(s, run);
    return out;
}

bool ascii_equal_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A "code" member whose text is 6 to 10 ASCII digits is a one-time code. Only
// strings and numbers can have such a text; the compact JSON of anything else
// begins with a letter, a bracket or a brace.
bool one_time_code(const json::Value& v) {
    std::string_view text;
    if (v.is_string()) {
        text = v.as_string();
    } else if (v.is_number()) {
        text = v.number_text();
    } else {
        return false;
    }
    if (text.size() < 6 || text.size() > 10) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---------------------------------------------------------------------------
// Table

// Terminals and viewers also break lines at U+0085, U+2028 and U+2029;
// each becomes one space like a tab or a line feed.
std::string one_line(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\t' || c == '\n') {
            out += ' ';
        } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\x85') {
            out += ' ';
            i += 1;
        } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += ' ';
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Keys come from the server too: a key holding an escape sequence or a
// direction override must not reach the terminal any more than a value.
std::string clean_key(std::string_view key) { return one_line(safe_text(key)); }

void append_padding(std::string& out, std::size_t width, std::size_t used) { out.append(width - used + 2, ' '); }

void render_table(std::string& out, const json::Value& copy) {
    const json::Value* data = copy.find("data");
    const json::Value& subject = data ? *data : copy;

    if (subject.is_object()) {
        const json::Object& object = subject.as_object();
        if (object.empty()) return;
        std::vector<std::pair<std::string, std::string>> lines;
        lines.reserve(object.size());
        std::size_t width = 0;
        std::size_t total = 0;
        for (const auto& [key, value] : object) {
            lines.emplace_back(clean_key(key), cell(value));
            width = std::max(width, lines.back().first.size());
            total += lines.back().second.size();
        }
        out.reserve(out.size() + total + lines.size() * (width + 3));
        for (const auto& [key, text] : lines) {
            out += key;
            append_padding(out, width, key.size());
            out += text;
            out += '\n';
        }
        return;
    }

    if (!subject.is_array()) {
        out += cell(subject);
        out += '\n';
        return;
    }

    const json::Array& rows = subject.as_array();
    std::set<std::string_view> names;
    for (const json::Value& row : rows) {
        for (const auto& member : row.as_object()) names.insert(member.first);
    }
    if (names.empty()) return;
    const std::vector<std::string_view> columns(names.begin(), names.end());
    const std::size_t n = columns.size();

    // Every cell is needed before the first line: widths depend on all rows.
    std::vector<std::string> cells;
    cells.reserve((rows.size() + 1) * n);
    for (const std::string_view name : columns) {
        std::string header = clean_key(name);
        for (char& c : header) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        cells.push_back(std::move(header));
    }
    for (const json::Value& row : rows) {
        for (const std::string_view name : columns) {
            const json::Value* value = row.find(name);
            cells.push_back(value ? cell(*value) : std::string());
        }
    }

    std::vector<std::size_t> counts(cells.size());
    std::vector<std::size_t> widths(n, 0);
    std::size_t total = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        counts[i] = char_count(cells[i]);
        widths[i % n] = std::max(widths[i % n], counts[i]);
        total += cells[i].size();
    }
    std::size_t padding = 0;
    for (std::size_t c = 0; c + 1 < n; ++c) padding += widths[c] + 2;
    out.reserve(out.size() + total + (rows.size() + 1) * (padding + 1));

    for (std::size_t i = 0; i < cells.size(); ++i) {
        out += cells[i];
        const std::size_t column = i % n;
        if (column + 1 == n) {
            out += '\n';
        } else {
            append_padding(out, widths[column], counts[i]);
        }
    }
}

// ---------------------------------------------------------------------------
// JSON

bool keys_utf8(const json::Value& v) {
    if (v.is_array()) {
        for (const json::Value& e : v.as_array()) {
            if (!keys_utf8(e)) return false;
        }
    } else if (v.is_object()) {
        for (const auto& [key, member] : v.as_object()) {
            if (!json::valid_utf8(key) || !keys_utf8(member)) return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// YAML

// Plain scalars that a YAML 1.2 core-schema reader, or a YAML 1.1 reader,
// would take for something other than a string.
bool reads_as_non_string(std::string_view s) {
    static constexpr std::string_view kWords[] = {
        "~",   "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE", "y",   "Y",   "yes", "Yes",
        "YES", "n",    "N",    "no",   "No",   "NO",   "on",   "On",    "ON",    "off",   "Off", "OFF", "=",   "<<"};
    for (const std::string_view w : kWords) {
        if (s == w) return true;
    }
    // Dates and date-times begin with a four-digit year and a dash.
    if (s.size() >= 5 && std::all_of(s.begin(), s.begin() + 4, [](char c) { return c >= '0' && c <= '9'; }) &&
        s[4] == '-')
        return true;
    std::string_view rest = s;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
    // Infinities and not-a-number, with or without the YAML dot.
    std::string_view word = rest;
    if (!word.empty() && word[0] == '.') word.remove_prefix(1);
    for (const std::string_view w : {std::string_view("inf"), std::string_view("infinity"), std::string_view("nan")}) {
        if (ascii_equal_ignore_case(word, w)) return true;
    }
    // Decimal, hexadecimal, octal, binary and sexagesimal numbers, with
    // fractions, exponents and digit separators: anything that starts like a
    // number and holds only characters numbers use.
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (rest.empty()) return false;
    if (!digit(rest[0]) && !(rest[0] == '.' && rest.size() > 1 && digit(rest[1]))) return false;
    return rest.find_first_not_of("0123456789abcdefABCDEFxXoO_.:+-") == std::string_view::npos;
}

bool indicator(char c) { return std::string_view("-?:,[]{}#&*!|>'\"%@`").find(c) != std::string_view::npos; }

enum class Style { Plain, Quoted, Literal };

// s is well-formed UTF-8.
Style string_style(std::string_view s, bool key) {
    if (s.empty()) return Style::Quoted;
    bool line_break = false;
    bool tab = false;
    bool escaped = false;      // characters a YAML reader would not take literally
    bool space_break = false;  // a line ending in a space
    bool content = false;      // anything but line breaks
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b == '\n') {
            line_break = true;
            if (i > 0 && s[i - 1] == ' ') space_break = true;
            continue;
        }
        content = true;
        if (b == '\t') {
            tab = true;
        } else if (b < 0x20 || b == 0x7F) {
            escaped = true;
        } else if (b == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            escaped = true;  // C1 controls, NEL included
        } else if (b == 0xE2 && s.compare(i, 2, "\xE2\x80") == 0 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            escaped = true;  // line and paragraph separators
        } else if (b == 0xEF && (s.compare(i, 3, "\xEF\xBB\xBF") == 0 || s.compare(i, 3, "\xEF\xBF\xBE") == 0 ||
                                 s.compare(i, 3, "\xEF\xBF\xBF") == 0)) {
            escaped = true;  // byte-order mark and non-characters
        }
    }
    const bool edge_space = s.front() == ' ' || s.back() == ' ';
    if (line_break) {
        if (key || tab || escaped || space_break || s.back() == ' ' || !content) return Style::Quoted;
        return Style::Literal;
    }
    if (tab || escaped || edge_space) return Style::Quoted;
    if (indicator(s.front()) || s.starts_with("...")) return Style::Quoted;
    if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos || s.back() == ':')
        return Style::Quoted;
    if (reads_as_non_string(s)) return Style::Quoted;
    return Style::Plain;
}

void append_hex_escape(std::string& out, unsigned value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[(value >> 4) & 0xF];
    out += kHex[value & 0xF];
}

void append_double_quoted(std::string& out, std::string_view s) {
    out += '"';
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        const char* escape = nullptr;
        std::size_t consumed = 1;
        unsigned hex = 0x100;  // none
        switch (b) {
            case '"': escape = "\\\""; break;
            case '\\': escape = "\\\\"; break;
            case 0x00: escape = "\\0"; break;
            case 0x07: escape = "\\a"; break;
            case '\b': escape = "\\b"; break;
            case '\t': escape = "\\t"; break;
            case '\n': escape = "\\n"; break;
            case '\v': escape = "\\v"; break;
            case '\f': escape = "\\f"; break;
            case '\r': escape = "\\r"; break;
            case 0x1B: escape = "\\e"; break;
            case 0x7F: hex = b; break;
            case 0xC2: {
                const auto b1 = static_cast<unsigned char>(s[i + 1]);
                // NEL too: some readers decode "\N" to a lone byte.
                if (b1 <= 0x9F) {
                    hex = b1;
                    consumed = 2;
                }
                break;
            }
            case 0xE2:
                if (s.compare(i, 3, "\xE2\x80\xA8") == 0) escape = "\\L", consumed = 3;
                if (s.compare(i, 3, "\xE2\x80\xA9") == 0) escape = "\\P", consumed = 3;
                break;
            case 0xEF:
                if (s.compare(i, 3, "\xEF\xBB\xBF") == 0) escape = "\\uFEFF", consumed = 3;
                if (s.compare(i, 3, "\xEF\xBF\xBE") == 0) escape = "\\uFFFE", consumed = 3;
                if (s.compare(i, 3, "\xEF\xBF\xBF") == 0) escape = "\\uFFFF", consumed = 3;
                break;
            default:
                if (b < 0x20) hex = b;
                break;
        }
        if (escape == nullptr && hex == 0x100) {
            ++i;
            continue;
        }
        out.append(s, run, i - run);
        if (escape != nullptr) {
            out += escape;
        } else {
            append_hex_escape(out, hex);
        }
        i += consumed;
        run = i;
    }
    out.append(s, run);
    out += '"';
}

// Where a node starts: alone at the top of the document, after "key:", or
// after "- " (or the ": " of an explicit key).
enum class Place { Top, AfterKey, AfterDash };

// The longest implicit key a YAML reader must accept is 1024 characters;
// longer keys are written as explicit "? key" entries.
constexpr std::size_t kImplicitKeyLimit = 1024;

class YamlWriter {
public:
    explicit YamlWriter(std::string& out) : out_(out) {}

    bool node(const json::Value& v, std::size_t column, Place place) {
        switch (v.type()) {
            case json::Type::Null: scalar("null", place); return true;
            case json::Type::Bool: scalar(v.as_bool() ? "true" : "false", place); return true;
            case json::Type::Number: number(v, column, place); return true;
            case json::Type::String:
                if (!json::valid_utf8(v.as_string())) return false;
                string(v.as_string(), column, place);
                return true;
            case json::Type::Array: return sequence(v.as_array(), column, place);
            case json::Type::Object: return mapping(v.as_object(), column, place);
        }
        return true;
    }

private:
    void lead(Place place) {
        if (place == Place::AfterKey) out_ += ' ';
    }

    void scalar(std::string_view text, Place place) {
        lead(place);
        out_ += text;
        out_ += '\n';
    }

    void number(const json::Value& v, std::size_t column, Place place) {
        std::array<char, 24> buf{};
        if (const auto i = v.as_int64()) {
            const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), *i);
            scalar(std::string_view(buf.data(), static_cast<std::size_t>(r.ptr - buf.data())), place);
        } else if (const auto u = v.as_uint64()) {
            const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), *u);
            scalar(std::string_view(buf.data(), static_cast<std::size_t>(r.ptr - buf.data())), place);
        } else {
            // Fractions, exponents and integers beyond 64 bits stay exact as
            // strings; they always read as numbers, so they are quoted.
            string(v.number_text(), column, place);
        }
    }

    void string(std::string_view s, std::size_t column, Place place) {
        switch (string_style(s, false)) {
            case Style::Plain: scalar(s, place); return;
            case Style::Quoted:
                lead(place);
                append_double_quoted(out_, s);
                out_ += '\n';
                return;
            case Style::Literal:
                // An indentation indicator at the top level is read as
                // relative to column 0 by some readers and -1 by others.
                if (place == Place::Top && s[s.find_first_not_of('\n')] == ' ') {
                    append_double_quoted(out_, s);
                    out_ += '\n';
                    return;
                }
                literal(s, column, place);
                return;
        }
    }

    // A literal block scalar; its content is indented two columns past the
    // key or dash that introduces it.
    void literal(std::string_view s, std::size_t column, Place place) {
        lead(place);
        out_ += '|';
        const std::size_t first = s.find_first_not_of('\n');
        if (s[first] == ' ') out_ += '2';
        std::string_view body = s;
        if (s.ends_with("\n\n")) {
            out_ += '+';
            body.remove_suffix(1);
        } else if (s.ends_with('\n')) {
            body.remove_suffix(1);
        } else {
            out_ += '-';
        }
        out_ += '\n';
        const std::size_t indent = column + 2;
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = body.find('\n', start);
            const std::string_view line =
                body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            if (!line.empty()) {
                out_.append(indent, ' ');
                out_ += line;
            }
            out_ += '\n';
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }

    bool key(std::string_view k, std::string& text) {
        if (!json::valid_utf8(k)) return false;
        text.clear();
        if (string_style(k, true) == Style::Plain) {
            text = k;
        } else {
            append_double_quoted(text, k);
        }
        return true;
    }

    bool mapping(const json::Object& object, std::size_t column, Place place) {
        if (object.empty()) {
            scalar("{}", place);
            return true;
        }
        const std::size_t inner = place == Place::Top ? column : column + 2;
        bool inline_first = place == Place::AfterDash;
        if (place == Place::AfterKey) out_ += '\n';
        std::string text;
        for (const auto& [k, v] : object) {
            if (!key(k, text)) return false;
            if (!inline_first) out_.append(inner, ' ');
            inline_first = false;
            if (char_count(text) <= kImplicitKeyLimit) {
                out_ += text;
                out_ += ':';
                if (!node(v, inner, Place::AfterKey)) return false;
            } else {
                out_ += "? ";
                out_ += text;
                out_ += '\n';
                out_.append(inner, ' ');
                out_ += ": ";
                if (!node(v, inner, Place::AfterDash)) return false;
            }
        }
        return true;
    }

    bool sequence(const json::Array& array, std::size_t column, Place place) {
        if (array.empty()) {
            scalar("[]", place);
            return true;
        }
        const std::size_t inner = place == Place::Top ? column : column + 2;
        bool inline_first = place == Place::AfterDash;
        if (place == Place::AfterKey) out_ += '\n';
        for (const json::Value& e : array) {
            if (!inline_first) out_.append(inner, ' ');
            inline_first = false;
            out_ += "- ";
            if (!node(e, inner, Place::AfterDash)) return false;
        }
        return true;
    }

    std::string& out_;
};

}  // namespace

// ---------------------------------------------------------------------------

std::string safe_text(std::string_view text) {
    bool clean = true;
    bool escape = false;
    bool non_ascii = false;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80) non_ascii = true;
        if (b == 0x1B) escape = true;
        if ((b < 0x20 && b != '\t' && b != '\n') || b >= 0x7F) clean = false;
    }
    if (clean) return std::string(text);

    std::string buffer;
    std::string_view s = text;
    if (non_ascii && !json::valid_utf8(s)) {
        buffer = replace_ill_formed(s);
        s = buffer;
    }
    if (escape) {
        std::string next = remove_escapes(s);
        buffer = std::move(next);
        s = buffer;
    }
    std::string result = drop_controls(s);
    if (non_ascii) result = remove_matches(format_pattern(), result);
    return result;
}

bool sensitive_key(std::string_view key) {
    static constexpr std::string_view kCodeNames[] = {
        "otp",         "totp",         "otpcode",       "totpcode",         "authcode",
        "onetimecode", "recoverycode", "recoverycodes", "verificationcode", "authenticationcode"};
    static constexpr std::string_view kFragments[] = {
        "password",      "secret",          "access_token",   "refresh_token",     "api_key",   "private_key",
        "authorization", "credential",      "transfer_token", "transfer_code",     "auth_code", "apikey",
        "privatekey",    "document_base64", "image_base64",   "registration_token"};
    if (key.empty()) return false;
    std::string normal(key);
    std::string compact;
    compact.reserve(normal.size());
    for (char& c : normal) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '-') c = '_';
        if (c != '_') compact += c;
    }
    for (const std::string_view name : kCodeNames) {
        if (compact == name) return true;
    }
    for (const std::string_view fragment : kFragments) {
        if (normal.find(fragment) != std::string::npos) return true;
    }
    return false;
}

bool sensitive_input_key(std::string_view key) {
    std::string_view trimmed = key;
    while (!trimmed.empty() && (trimmed.back() == ']' || trimmed.back() == '[')) trimmed.remove_suffix(1);
    const std::size_t cut = trimmed.find_last_of(".[");
    const std::string_view last = cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1);
    return sensitive_key(key) || sensitive_key(last) || ascii_equal_ignore_case(last, "code");
}

json::Value redact(const json::Value& value) {
    switch (value.type()) {
        case json::Type::String: return json::Value(safe_text(value.as_string()));
        case json::Type::Array: {
            const json::Array& in = value.as_array();
            json::Array out;
            out.reserve(in.size());
            for (const json::Value& e : in) out.push_back(redact(e));
            return json::Value(std::move(out));
        }
        case json::Type::Object: {
            json::Object out;
            for (const auto& [key, member] : value.as_object()) {
                const bool secret =
                    (ascii_equal_ignore_case(key, "code") && one_time_code(member)) || sensitive_key(key);
                out.emplace_hint(out.end(), key, secret ? json::Value("[redacted]") : redact(member));
            }
            return json::Value(std::move(out));
        }
        default: return value;
    }
}

std::string cell(const json::Value& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return one_line(safe_text(value.as_string()));
    return one_line(safe_text(json::write_compact(value)));
}

json::Value selected(const json::Value& value, const std::vector<std::string>& fields) {
    if (value.is_array()) {
        const json::Array& in = value.as_array();
        json::Array out;
        out.reserve(in.size());
        for (const json::Value& e : in) out.push_back(selected(e, fields));
        return json::Value(std::move(out));
    }
    if (value.is_object()) {
        json::Object out;
        for (const std::string& name : fields) {
            if (const json::Value* member = value.find(name)) out.emplace(name, *member);
        }
        return json::Value(std::move(out));
    }
    return value;
}

Status YamlValue::write(std::string& out) const {
    std::string document;
    YamlWriter writer(document);
    if (!writer.node(value_, 0, Place::Top)) return error::Error(1, "Output could not be encoded.");
    out += document;
    return {};
}

std::string choose_format(std::string_view output_flag, bool interactive, bool stdout_tty) {
    if (!output_flag.empty()) return std::string(output_flag);
    return interactive && stdout_tty ? "table" : "json";
}

Status write_output(std::string& out, const json::Value& value, std::string_view format,
                    const std::vector<std::string>& fields) {
    if (format != "json" && format != "yaml" && format != "table")
        return error::Error::usage("Output must be table, json or yaml.");

    json::Value copy = redact(value);
    if (!fields.empty()) {
        if (json::Value* data = copy.find("data")) {
            *data = selected(*data, fields);
        } else {
            copy = selected(copy, fields);
        }
    }

    if (format == "json") {
        // Values were cleaned above; keys come as received and the JSON
        // writer copies their bytes.
        if (!keys_utf8(copy)) return error::Error::json();
        const std::string text = json::write_pretty(copy);
        out.reserve(out.size() + text.size() + 1);
        out += text;
        out += '\n';
        return {};
    }
    if (format == "yaml") return YamlValue(copy).write(out);
    render_table(out, copy);
    return {};
}

}  // namespace output
