#include "core/output.hpp"

#include "core/huge_pages.hpp"
#include "core/secret.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

namespace output {

namespace {

// ---------------------------------------------------------------------------
// UTF-8

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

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
        const std::size_t n = json::utf8_sequence(p, end);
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
// What is shown. The renderers walk the caller's value as it is and apply the
// redaction and the field selection on the way, instead of on a copy: a
// secret member reads as the marker, a string as its cleaned text, and the
// selection subject keeps only the selected members.

// A text that safe_text would return unchanged: printable ASCII, tab and line
// feed only.
bool plain_text(std::string_view s) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const char* p = s.data();
    const char* const end = p + s.size();
    // Eight bytes at a time while none is below 0x20, DEL or above.
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t low = (w - kOnes * 0x20) & ~w & kHighs;
        const std::uint64_t del = ((w ^ (kOnes * 0x7F)) - kOnes) & ~(w ^ (kOnes * 0x7F)) & kHighs;
        if ((low | del | (w & kHighs)) != 0) break;
        p += 8;
    }
    for (; p < end; ++p) {
        const auto b = static_cast<unsigned char>(*p);
        if ((b < 0x20 && b != '\t' && b != '\n') || b >= 0x7F) return false;
    }
    return true;
}

constexpr std::string_view kMarker = "[redacted]";

// Rows of a list repeat their keys: sensitive_key is asked once per key.
class KeyMemo {
public:
    bool sensitive(std::string_view key) {
        if (key.size() > 32) return sensitive_key(key);
        std::size_t h = 14695981039346656037ULL;
        for (const char c : key) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
        Slot& slot = slots_[h % slots_.size()];
        if (!slot.used || slot.key != key) {
            slot.key.assign(key);
            slot.sensitive = sensitive_key(key);
            slot.used = true;
        }
        return slot.sensitive;
    }

private:
    struct Slot {
        std::string key;
        bool sensitive = false;
        bool used = false;
    };
    std::array<Slot, 64> slots_;
};

struct Render {
    bool redacting = false;
    std::vector<std::string> fields;        // sorted, each once
    const json::Value* subject = nullptr;  // where the selection applies
    mutable KeyMemo keys;
};

struct Shown {
    const json::Value* value;  // nullptr: the redaction marker
    bool selecting;            // the selection applies to this value
};

Shown root_of(const Render& r, const json::Value& v) { return {&v, &v == r.subject}; }

Shown member_of(const Render& r, std::string_view key, const json::Value& v) {
    if (r.redacting && ((ascii_equal_ignore_case(key, "code") && one_time_code(v)) || r.keys.sensitive(key)))
        return {nullptr, false};
    return {&v, &v == r.subject};
}

json::Type type_of(Shown s) { return s.value ? s.value->type() : json::Type::String; }

// The text of a shown string or number: borrowed, or cleaned into scratch.
std::string_view text_of(const Render& r, Shown s, std::string& scratch) {
    if (s.value == nullptr) return kMarker;
    const std::string_view text = s.value->as_string();
    if (!r.redacting || !s.value->is_string() || plain_text(text)) return text;
    scratch = safe_text(text);
    return scratch;
}

// Calls f(key, shown member) for each member shown, in key order.
template <class F>
void each_member(const Render& r, Shown s, F&& f) {
    const json::Value& v = *s.value;
    if (s.selecting) {
        for (const std::string& name : r.fields) {
            if (const json::Value* m = v.find(name)) f(std::string_view(name), member_of(r, name, *m));
        }
        return;
    }
    for (const auto& [key, member] : v.as_object()) f(std::string_view(key), member_of(r, key, member));
}

std::size_t member_count(const Render& r, Shown s) {
    if (!s.selecting) return s.value->size();
    std::size_t n = 0;
    each_member(r, s, [&](std::string_view, Shown) { ++n; });
    return n;
}

// Elements of a selected array are selected as well.
template <class F>
void each_element(Shown s, F&& f) {
    for (const json::Value& e : s.value->as_array()) f(Shown{&e, s.selecting});
}

// Renderers run twice: once into a Measure for the size, once into a Write
// whose buffer was reserved to it.
struct Measure {
    std::size_t n = 0;
    void put(char) { ++n; }
    void put(std::string_view s) { n += s.size(); }
    void spaces(std::size_t k) { n += k; }
    void quoted(std::string_view s) { n += json::quoted_size(s); }
};

struct Write {
    std::string& out;
    void put(char c) { out.push_back(c); }
    void put(std::string_view s) { out.append(s); }
    void spaces(std::size_t k) { out.append(k, ' '); }
    void quoted(std::string_view s) { json::append_quoted(out, s); }
    // Room for n more bytes, made once so that no partial copy is left.
    void reserve(std::size_t n) {
        const std::size_t at = out.size();
        out.reserve(at + n);
        huge_pages::advise(out.data() + at, out.capacity() - at);
    }
};

// Writes into room made for it by a Measure pass.
struct Fill {
    char* p;
    void put(char c) { *p++ = c; }
    void put(std::string_view s) {
        if (s.empty()) return;
        std::memcpy(p, s.data(), s.size());
        p += s.size();
    }
    void spaces(std::size_t k) {
        std::memset(p, ' ', k);
        p += k;
    }
    void quoted(std::string_view s) { p = json::write_quoted(p, s); }
};

// Writes into one buffer, handed on whenever it holds kSpillPiece bytes and
// once more by finish(). The buffer starts small and grows with what is
// written, so a short result costs a short buffer while a large one goes out
// in full pieces all the same. A buffer is wiped as far as it was written
// before it is let go.
class Chunks {
public:
    explicit Chunks(const Spill& spill) : spill_(spill) {}
    Chunks(const Chunks&) = delete;
    Chunks& operator=(const Chunks&) = delete;
    ~Chunks() { secret::wipe_bytes(buffer_.get(), std::max(used_, at_)); }

    // The common case, room enough, stays inline; the rest does not.
    void put(char c) {
        if (at_ == size_) [[unlikely]]
            make_room(1);
        buffer_[at_++] = c;
    }
    void put(std::string_view s) {
        if (s.size() > size_ - at_) [[unlikely]]
            return put_across(s);
        if (s.empty()) return;  // an empty view may hold no pointer at all
        std::memcpy(buffer_.get() + at_, s.data(), s.size());
        at_ += s.size();
    }
    void spaces(std::size_t k) {
        if (k > size_ - at_) [[unlikely]]
            return spaces_across(k);
        if (k == 0) return;
        std::memset(buffer_.get() + at_, ' ', k);
        at_ += k;
    }
    void quoted(std::string_view s) {
        // An escape is at most six bytes for one: most strings need no count.
        const std::size_t room = size_ - at_;
        if (room >= 2 && s.size() <= (room - 2) / 6) {
            at_ = static_cast<std::size_t>(json::write_quoted(buffer_.get() + at_, s) - buffer_.get());
            return;
        }
        const std::size_t n = json::quoted_size(s);
        if (n > kSpillPiece - at_) flush();
        if (n <= kSpillPiece) {
            if (n > size_ - at_) grow_for(n);
            at_ = static_cast<std::size_t>(json::write_quoted(buffer_.get() + at_, s) - buffer_.get());
            return;
        }
        std::string literal = json::quote(s);
        put(std::string_view(literal));
        secret::wipe(literal);
    }
    void reserve(std::size_t) {}
    void finish() { flush(); }

private:
    static constexpr std::size_t kFirstSize = std::size_t{1} << 10;

    // Called when fewer than n bytes are free: a buffer smaller than a piece
    // grows, a full piece is handed on.
    [[gnu::noinline]] void make_room(std::size_t n) {
        if (size_ < kSpillPiece)
            grow_for(n);
        else
            flush();
    }
    // Doubles the buffer until n more bytes fit, up to one piece.
    [[gnu::noinline]] void grow_for(std::size_t n) {
        std::size_t size = std::max(size_ * 2, kFirstSize);
        while (size < at_ + n && size < kSpillPiece) size *= 2;
        size = std::min(size, kSpillPiece);
        auto bigger = std::make_unique_for_overwrite<char[]>(size);
        if (at_ > 0) std::memcpy(bigger.get(), buffer_.get(), at_);
        secret::wipe_bytes(buffer_.get(), std::max(used_, at_));
        buffer_ = std::move(bigger);
        size_ = size;
        used_ = at_;
    }
    [[gnu::noinline]] void flush() {
        if (at_ > 0) spill_(std::string_view(buffer_.get(), at_));
        used_ = std::max(used_, at_);
        at_ = 0;
    }
    // Fills the buffer to the end of each piece, as a fixed one would be.
    [[gnu::noinline]] void put_across(std::string_view s) {
        while (s.size() > size_ - at_) {
            if (size_ < kSpillPiece) {
                grow_for(s.size());
                continue;
            }
            const std::size_t k = size_ - at_;
            if (k > 0) std::memcpy(buffer_.get() + at_, s.data(), k);
            at_ = size_;
            s.remove_prefix(k);
            flush();
        }
        if (s.empty()) return;
        std::memcpy(buffer_.get() + at_, s.data(), s.size());
        at_ += s.size();
    }
    [[gnu::noinline]] void spaces_across(std::size_t k) {
        while (k > 0) {
            if (at_ == size_) make_room(k);
            const std::size_t n = std::min(k, size_ - at_);
            std::memset(buffer_.get() + at_, ' ', n);
            at_ += n;
            k -= n;
        }
    }

    const Spill& spill_;
    std::unique_ptr<char[]> buffer_;
    std::size_t size_ = 0;  // what buffer_ holds, at most kSpillPiece
    std::size_t at_ = 0;    // what the current piece holds
    std::size_t used_ = 0;  // the furthest an earlier piece reached in buffer_
};

// Room for n more bytes at the end of out.
char* extend(std::string& out, std::size_t n) {
    const std::size_t at = out.size();
    out.reserve(at + n);
    huge_pages::advise(out.data() + at, out.capacity() - at);
    out.resize(at + n);
    return out.data() + at;
}

// JSON of what is shown, compact or indented by two spaces. With check_keys,
// a key that is not UTF-8 fails it (keys are written as received).
template <class Out>
bool write_json(Out& out, const Render& r, Shown s, bool pretty, bool check_keys, std::size_t depth,
                std::string& scratch) {
    auto newline = [&](std::size_t d) {
        out.put('\n');
        out.spaces(d * 2);
    };
    switch (type_of(s)) {
        case json::Type::Null: out.put(std::string_view("null")); return true;
        case json::Type::Bool: out.put(std::string_view(s.value->as_bool() ? "true" : "false")); return true;
        case json::Type::Number: out.put(s.value->number_text()); return true;
        case json::Type::String: out.quoted(text_of(r, s, scratch)); return true;
        case json::Type::Array: {
            out.put('[');
            bool first = true;
            bool ok = true;
            each_element(s, [&](Shown e) {
                if (!ok) return;
                if (!first) out.put(',');
                first = false;
                if (pretty) newline(depth + 1);
                ok = write_json(out, r, e, pretty, check_keys, depth + 1, scratch);
            });
            if (!ok) return false;
            if (pretty && !first) newline(depth);
            out.put(']');
            return true;
        }
        case json::Type::Object: {
            out.put('{');
            bool first = true;
            bool ok = true;
            each_member(r, s, [&](std::string_view key, Shown m) {
                if (!ok) return;
                if (check_keys && !json::valid_utf8(key)) {
                    ok = false;
                    return;
                }
                if (!first) out.put(',');
                first = false;
                if (pretty) newline(depth + 1);
                // Keys are not cleaned; C1 controls in them are escaped.
                if (json::has_c1(key))
                    out.put(std::string_view(json::quote_inert(key)));
                else
                    out.quoted(key);
                out.put(std::string_view(pretty ? ": " : ":"));
                ok = write_json(out, r, m, pretty, check_keys, depth + 1, scratch);
            });
            if (!ok) return false;
            if (pretty && !first) newline(depth);
            out.put('}');
            return true;
        }
    }
    return true;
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

// The cell of a shown value: borrowed when it needs no change, else built in
// scratch.
std::string_view shown_cell(const Render& r, Shown s, std::string& scratch) {
    switch (type_of(s)) {
        case json::Type::Null: return {};
        case json::Type::Bool: return s.value->as_bool() ? "true" : "false";
        case json::Type::Number: return s.value->number_text();
        case json::Type::String: {
            const std::string_view text = text_of(r, s, scratch);
            if (text.find_first_of("\t\n") == std::string_view::npos) return text;
            if (text.data() != scratch.data()) scratch.assign(text);
            std::replace_if(
                scratch.begin(), scratch.end(), [](char c) { return c == '\t' || c == '\n'; }, ' ');
            return scratch;
        }
        default: {
            std::string inner;
            Measure size;
            write_json(size, r, s, false, false, 0, inner);
            std::string text;
            text.reserve(size.n);
            Write out{text};
            write_json(out, r, s, false, false, 0, inner);
            scratch = one_line(safe_text(text));
            return scratch;
        }
    }
}

// Calls f(column, shown member or nullptr) for every column of one row; the
// members and the columns are both in key order, so one pass pairs them.
template <class F>
void row_cells(const Render& r, Shown row, const std::vector<std::string_view>& columns, F&& f) {
    std::size_t c = 0;
    if (type_of(row) == json::Type::Object) {
        each_member(r, row, [&](std::string_view key, Shown m) {
            while (c < columns.size() && columns[c] != key) f(c++, nullptr);
            if (c < columns.size()) f(c++, &m);
        });
    }
    while (c < columns.size()) f(c++, nullptr);
}

template <class Out>
void render_table(Out& out, const Render& r, Shown root) {
    Shown subject = root;
    if (root.value->is_object()) {
        if (const json::Value* data = root.value->find("data")) subject = member_of(r, "data", *data);
    }
    std::string scratch;

    if (type_of(subject) == json::Type::Object) {
        std::vector<std::pair<std::string, std::string>> lines;
        std::size_t width = 0;
        std::size_t total = 0;
        each_member(r, subject, [&](std::string_view key, Shown m) {
            lines.emplace_back(clean_key(key), std::string(shown_cell(r, m, scratch)));
            width = std::max(width, lines.back().first.size());
            total += lines.back().second.size();
        });
        out.reserve(total + lines.size() * (width + 3));
        for (const auto& [key, text] : lines) {
            out.put(std::string_view(key));
            out.spaces(width - key.size() + 2);
            out.put(std::string_view(text));
            out.put('\n');
        }
        return;
    }

    if (type_of(subject) != json::Type::Array) {
        out.put(shown_cell(r, subject, scratch));
        out.put('\n');
        return;
    }

    std::set<std::string_view> names;
    each_element(subject, [&](Shown row) {
        if (type_of(row) == json::Type::Object) each_member(r, row, [&](std::string_view key, Shown) { names.insert(key); });
    });
    if (names.empty()) return;
    const std::vector<std::string_view> columns(names.begin(), names.end());
    const std::size_t n = columns.size();

    std::vector<std::string> headers;
    std::vector<std::size_t> widths;
    for (const std::string_view name : columns) {
        std::string header = clean_key(name);
        for (char& c : header) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        widths.push_back(char_count(header));
        headers.push_back(std::move(header));
    }

    // Widths depend on every row: a first pass measures, a second writes
    // into a buffer of the exact size. Cells are made again rather than kept.
    std::size_t rows = 1;
    std::size_t extra = 0;  // bytes beyond the characters of the padded cells, and the last cells
    auto measure = [&](std::size_t c, std::string_view cell) {
        const std::size_t chars = char_count(cell);
        widths[c] = std::max(widths[c], chars);
        extra += c + 1 == n ? cell.size() : cell.size() - chars;
    };
    for (std::size_t c = 0; c < n; ++c) measure(c, headers[c]);
    each_element(subject, [&](Shown row) {
        ++rows;
        row_cells(r, row, columns, [&](std::size_t c, const Shown* m) {
            measure(c, m ? shown_cell(r, *m, scratch) : std::string_view());
        });
    });
    std::size_t line = 1;
    for (std::size_t c = 0; c + 1 < n; ++c) line += widths[c] + 2;
    out.reserve(rows * line + extra);

    auto write = [&](std::size_t c, std::string_view cell) {
        out.put(cell);
        if (c + 1 == n) {
            out.put('\n');
        } else {
            out.spaces(widths[c] - char_count(cell) + 2);
        }
    };
    for (std::size_t c = 0; c < n; ++c) write(c, headers[c]);
    each_element(subject, [&](Shown row) {
        row_cells(r, row, columns, [&](std::size_t c, const Shown* m) {
            write(c, m ? shown_cell(r, *m, scratch) : std::string_view());
        });
    });
}

// ---------------------------------------------------------------------------
// YAML

// Plain scalars that a YAML 1.2 core-schema reader, or a YAML 1.1 reader,
// would take for something other than a string.
bool reads_as_non_string(std::string_view s) {
    static constexpr std::string_view kWords[] = {
        "~",   "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE", "y",   "Y",   "yes", "Yes",
        "YES", "n",    "N",    "no",   "No",   "NO",   "on",   "On",    "ON",    "off",   "Off", "OFF", "=",   "<<"};
    if (s.size() <= 5) {
        for (const std::string_view w : kWords) {
            if (s == w) return true;
        }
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

// Bytes that string_style must look at; every other byte is ordinary text.
constexpr std::array<bool, 256> kStyleBytes = [] {
    std::array<bool, 256> t{};
    for (int b = 0; b < 0x20; ++b) t[b] = true;
    for (const int b : {0x7F, 0xC2, 0xE2, 0xEF, int{':'}, int{' '}}) t[b] = true;
    return t;
}();

// s is well-formed UTF-8.
Style string_style(std::string_view s, bool key) {
    if (s.empty()) return Style::Quoted;
    bool line_break = false;
    bool tab = false;
    bool escaped = false;      // characters a YAML reader would not take literally
    bool space_break = false;  // a line ending in a space
    bool colon_space = false;  // ": " somewhere
    bool space_hash = false;   // " #" somewhere
    std::size_t breaks = 0;
    const auto* const u = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char b = u[i];
        if (!kStyleBytes[b]) continue;
        switch (b) {
            case '\n':
                line_break = true;
                ++breaks;
                if (i > 0 && u[i - 1] == ' ') space_break = true;
                break;
            case '\t': tab = true; break;
            case ':':
                if (i + 1 < n && u[i + 1] == ' ') colon_space = true;
                break;
            case ' ':
                if (i + 1 < n && u[i + 1] == '#') space_hash = true;
                break;
            case 0xC2:
                if (u[i + 1] <= 0x9F) escaped = true;  // C1 controls, NEL included
                break;
            case 0xE2:
                // line and paragraph separators
                if (u[i + 1] == 0x80 && (u[i + 2] == 0xA8 || u[i + 2] == 0xA9)) escaped = true;
                break;
            case 0xEF:
                // byte-order mark and non-characters
                if (s.compare(i, 3, "\xEF\xBB\xBF") == 0 || s.compare(i, 3, "\xEF\xBF\xBE") == 0 ||
                    s.compare(i, 3, "\xEF\xBF\xBF") == 0)
                    escaped = true;
                break;
            default: escaped = true; break;  // other C0 controls and DEL
        }
    }
    const bool content = breaks < n;  // anything but line breaks
    const bool edge_space = s.front() == ' ' || s.back() == ' ';
    if (line_break) {
        if (key || tab || escaped || space_break || s.back() == ' ' || !content) return Style::Quoted;
        return Style::Literal;
    }
    if (tab || escaped || edge_space) return Style::Quoted;
    if (indicator(s.front()) || s.starts_with("...")) return Style::Quoted;
    if (colon_space || space_hash || s.back() == ':') return Style::Quoted;
    if (reads_as_non_string(s)) return Style::Quoted;
    return Style::Plain;
}

template <class Out>
void append_hex_escape(Out& out, unsigned value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.put(std::string_view("\\x"));
    out.put(kHex[(value >> 4) & 0xF]);
    out.put(kHex[value & 0xF]);
}

template <class Out>
void append_double_quoted(Out& out, std::string_view s) {
    out.put('"');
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
        out.put(s.substr(run, i - run));
        if (escape != nullptr) {
            out.put(std::string_view(escape));
        } else {
            append_hex_escape(out, hex);
        }
        i += consumed;
        run = i;
    }
    out.put(s.substr(run));
    out.put('"');
}

// Where a node starts: alone at the top of the document, after "key:", or
// after "- " (or the ": " of an explicit key).
enum class Place { Top, AfterKey, AfterDash };

// The longest implicit key a YAML reader must accept is 1024 characters;
// longer keys are written as explicit "? key" entries.
constexpr std::size_t kImplicitKeyLimit = 1024;

template <class Out>
class YamlWriter {
public:
    YamlWriter(Out& out, const Render& render) : out_(out), r_(render) {}

    bool node(Shown s, std::size_t column, Place place) {
        switch (type_of(s)) {
            case json::Type::Null: scalar("null", place); return true;
            case json::Type::Bool: scalar(s.value->as_bool() ? "true" : "false", place); return true;
            case json::Type::Number: number(*s.value, column, place); return true;
            case json::Type::String: {
                const std::string_view text = text_of(r_, s, scratch_);
                if (!json::valid_utf8(text)) return false;
                string(text, column, place);
                return true;
            }
            case json::Type::Array: return sequence(s, column, place);
            case json::Type::Object: return mapping(s, column, place);
        }
        return true;
    }

private:
    void lead(Place place) {
        if (place == Place::AfterKey) out_.put(' ');
    }

    void scalar(std::string_view text, Place place) {
        lead(place);
        out_.put(text);
        out_.put('\n');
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
                out_.put('\n');
                return;
            case Style::Literal:
                // An indentation indicator at the top level is read as
                // relative to column 0 by some readers and -1 by others.
                if (place == Place::Top && s[s.find_first_not_of('\n')] == ' ') {
                    append_double_quoted(out_, s);
                    out_.put('\n');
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
        out_.put('|');
        const std::size_t first = s.find_first_not_of('\n');
        if (s[first] == ' ') out_.put('2');
        std::string_view body = s;
        if (s.ends_with("\n\n")) {
            out_.put('+');
            body.remove_suffix(1);
        } else if (s.ends_with('\n')) {
            body.remove_suffix(1);
        } else {
            out_.put('-');
        }
        out_.put('\n');
        const std::size_t indent = column + 2;
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = body.find('\n', start);
            const std::string_view line =
                body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            if (!line.empty()) {
                out_.spaces(indent);
                out_.put(line);
            }
            out_.put('\n');
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }

    // Rows of a list repeat their keys: the written form of each is made
    // once.
    struct KeyText {
        std::string key;
        std::string text;  // plain or double-quoted
        bool implicit = true;
        bool used = false;
    };

    // The written form of k, or nullptr when k is not UTF-8. It stays valid
    // until the next call.
    const KeyText* key(std::string_view k) {
        KeyText* slot = &spare_;
        if (k.size() <= 64) {
            std::size_t h = 14695981039346656037ULL;
            for (const char c : k) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
            slot = &keys_[h % keys_.size()];
            if (slot->used && slot->key == k) return slot;
        }
        if (!json::valid_utf8(k)) return nullptr;
        slot->key.assign(k);
        slot->text.clear();
        if (string_style(k, true) == Style::Plain) {
            slot->text = k;
        } else {
            Write quoted{slot->text};
            append_double_quoted(quoted, k);
        }
        slot->implicit = char_count(slot->text) <= kImplicitKeyLimit;
        slot->used = true;
        return slot;
    }

    bool mapping(Shown object, std::size_t column, Place place) {
        if (member_count(r_, object) == 0) {
            scalar("{}", place);
            return true;
        }
        const std::size_t inner = place == Place::Top ? column : column + 2;
        bool inline_first = place == Place::AfterDash;
        if (place == Place::AfterKey) out_.put('\n');
        bool ok = true;
        each_member(r_, object, [&](std::string_view k, Shown v) {
            if (!ok) return;
            const KeyText* written = key(k);
            if (written == nullptr) {
                ok = false;
                return;
            }
            if (!inline_first) out_.spaces(inner);
            inline_first = false;
            if (written->implicit) {
                out_.put(std::string_view(written->text));
                out_.put(':');
                ok = node(v, inner, Place::AfterKey);
            } else {
                out_.put(std::string_view("? "));
                out_.put(std::string_view(written->text));
                out_.put('\n');
                out_.spaces(inner);
                out_.put(std::string_view(": "));
                ok = node(v, inner, Place::AfterDash);
            }
        });
        return ok;
    }

    bool sequence(Shown array, std::size_t column, Place place) {
        if (array.value->as_array().empty()) {
            scalar("[]", place);
            return true;
        }
        const std::size_t inner = place == Place::Top ? column : column + 2;
        bool inline_first = place == Place::AfterDash;
        if (place == Place::AfterKey) out_.put('\n');
        bool ok = true;
        each_element(array, [&](Shown e) {
            if (!ok) return;
            if (!inline_first) out_.spaces(inner);
            inline_first = false;
            out_.put(std::string_view("- "));
            ok = node(e, inner, Place::AfterDash);
        });
        return ok;
    }

    Out& out_;
    const Render& r_;
    std::string scratch_;
    std::array<KeyText, 32> keys_;
    KeyText spare_;  // keys too long to keep
};

// The YAML document of what is shown, appended to out whole, or nothing.
bool write_yaml(std::string& out, const Render& r, const json::Value& v) {
    Measure size;
    if (!YamlWriter<Measure>(size, r).node(root_of(r, v), 0, Place::Top)) return false;
    Fill fill{extend(out, size.n)};
    return YamlWriter<Fill>(fill, r).node(root_of(r, v), 0, Place::Top);
}

// Whether what is shown can be written: every key is UTF-8, and with
// strings set so is every string's shown text. The check a measuring pass
// makes, for renderings written in pieces without one.
bool encodable(const Render& r, Shown s, bool strings, std::string& scratch) {
    bool ok = true;
    switch (type_of(s)) {
        case json::Type::String: return !strings || json::valid_utf8(text_of(r, s, scratch));
        case json::Type::Array:
            each_element(s, [&](Shown e) { ok = ok && encodable(r, e, strings, scratch); });
            return ok;
        case json::Type::Object:
            each_member(r, s, [&](std::string_view key, Shown m) {
                ok = ok && json::valid_utf8(key) && encodable(r, m, strings, scratch);
            });
            return ok;
        default: return true;
    }
}

// Redaction always; the selection when fields are given.
Render render_for(const json::Value& value, const std::vector<std::string>& fields) {
    Render r;
    r.redacting = true;
    if (!fields.empty()) {
        r.fields = fields;
        std::sort(r.fields.begin(), r.fields.end());
        r.fields.erase(std::unique(r.fields.begin(), r.fields.end()), r.fields.end());
        const json::Value* data = value.find("data");
        r.subject = data ? data : &value;
    }
    return r;
}

Status known_format(std::string_view format) {
    if (format != "json" && format != "yaml" && format != "table")
        return error::Error::usage("Output must be table, json or yaml.");
    return {};
}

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
    const Render as_it_is;
    if (!write_yaml(out, as_it_is, value_)) return error::Error(1, "Output could not be encoded.");
    return {};
}

std::string choose_format(std::string_view output_flag, bool interactive, bool stdout_tty) {
    if (!output_flag.empty()) return std::string(output_flag);
    return interactive && stdout_tty ? "table" : "json";
}

Status check_format(std::string_view format) { return known_format(format); }

Status write_output(std::string& out, const json::Value& value, std::string_view format,
                    const std::vector<std::string>& fields) {
    TRY(known_format(format));
    // Redaction and selection are applied while rendering: the renderers see
    // exactly what a redacted, selected copy would hold.
    const Render r = render_for(value, fields);
    const Shown root = root_of(r, value);

    if (format == "json") {
        // Values are cleaned as they are written; keys come as received and
        // the JSON writer copies their bytes.
        std::string scratch;
        Measure size;
        if (!write_json(size, r, root, true, true, 0, scratch)) return error::Error::json();
        Fill fill{extend(out, size.n + 1)};
        write_json(fill, r, root, true, true, 0, scratch);
        fill.put('\n');
        return {};
    }
    if (format == "yaml") {
        if (!write_yaml(out, r, value)) return error::Error(1, "Output could not be encoded.");
        return {};
    }
    Write write{out};
    render_table(write, r, root);
    return {};
}

Status write_output(const Spill& spill, const json::Value& value, std::string_view format,
                    const std::vector<std::string>& fields) {
    TRY(known_format(format));
    const Render r = render_for(value, fields);
    const Shown root = root_of(r, value);
    std::string scratch;
    if (format == "json" && !encodable(r, root, false, scratch)) return error::Error::json();
    if (format == "yaml" && !encodable(r, root, true, scratch))
        return error::Error(1, "Output could not be encoded.");

    Chunks chunks(spill);
    if (format == "json") {
        write_json(chunks, r, root, true, false, 0, scratch);
        chunks.put('\n');
    } else if (format == "yaml") {
        YamlWriter<Chunks>(chunks, r).node(root, 0, Place::Top);
    } else {
        render_table(chunks, r, root);
    }
    secret::wipe(scratch);
    chunks.finish();
    return {};
}

}  // namespace output
