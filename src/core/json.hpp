// JSON values whose numbers keep the exact text they were read with, objects
// with keys in byte order, a strict parser and compact, pretty and canonical
// writers. Strings can be wiped on request (secrets travel in JSON bodies).
//
// A value is one tagged machine word: null, booleans and texts of up to seven
// bytes live in the word itself; longer texts, arrays and objects in one block
// each, owned by the value alone. Object members are kept sorted in one
// contiguous block. A value never refers to the text it was parsed from.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <type_traits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace json {

enum class Type { Null, Bool, Number, String, Array, Object };

class Value;
class Array;
class Object;

// Length of the well-formed UTF-8 sequence at p (RFC 3629 table), or 0 when
// the bytes there are not one: this refuses overlongs, surrogates, code
// points above U+10FFFF and truncated sequences.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    const unsigned char b0 = p[0];
    if (b0 < 0x80) return 1;
    const std::size_t avail = static_cast<std::size_t>(end - p);
    auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        return avail >= 2 && cont(p[1]) ? 2 : 0;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (avail < 3) return 0;
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (avail < 4) return 0;
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
    }
    return 0;
}

// The text of a string or number, borrowed from the value that holds it: valid
// until that value changes or goes away. It converts to std::string for
// callers that keep the text.
class Text : public std::string_view {
public:
    using std::string_view::string_view;
    constexpr Text(std::string_view s) noexcept : std::string_view(s) {}
    operator std::string() const { return std::string(data(), size()); }
};

// Joining a text with other text gives a std::string, as it did when texts
// were strings.
inline std::string concat(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a);
    out.append(b);
    return out;
}
inline std::string operator+(Text a, Text b) { return concat(a, b); }
inline std::string operator+(Text a, const char* b) { return concat(a, b); }
inline std::string operator+(const char* a, Text b) { return concat(a, b); }
inline std::string operator+(Text a, const std::string& b) { return concat(a, b); }
inline std::string operator+(const std::string& a, Text b) { return concat(a, b); }
inline std::string operator+(Text a, char b) { return concat(a, std::string_view(&b, 1)); }
inline std::string operator+(char a, Text b) { return concat(std::string_view(&a, 1), b); }

class Value {
public:
    Value() noexcept = default;  // null
    Value(std::nullptr_t) noexcept {}
    Value(bool b) noexcept : bits_(b ? kTrue : kFalse) {}
    Value(const char* s) : Value(std::string_view(s)) {}
    // The argument's bytes are wiped once copied.
    Value(std::string s);
    Value(std::string_view s);
    Value(Array a) noexcept;
    Value(Object o) noexcept;
    // Integers are written in plain decimal.
    Value(int v) : Value(static_cast<std::int64_t>(v)) {}
    Value(std::int64_t v);
    Value(std::uint64_t v);
    Value(const Value& other);
    Value(Value&& other) noexcept : bits_(other.bits_) { other.bits_ = 0; }
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    ~Value();

    // A number from its JSON text; the text must be a valid JSON number.
    static std::optional<Value> number(std::string_view text);
    static Value array();
    static Value object();

    Type type() const;
    bool is_null() const { return bits_ == 0; }
    bool is_bool() const { return bits_ == kTrue || bits_ == kFalse; }
    bool is_number() const { return tag() == kNumberInline || tag() == kNumberBlock; }
    bool is_string() const { return tag() == kStringInline || tag() == kStringBlock; }
    bool is_array() const { return tag() == kArray; }
    bool is_object() const { return tag() == kObject; }

    bool as_bool() const { return bits_ == kTrue; }
    // Text of a string, or the exact text of a number; empty for the rest.
    Text as_string() const;
    Text number_text() const { return as_string(); }
    // The number as an exact integer: only plain integer text in range
    // ("7", "-3"; not "7.0", "7e0").
    std::optional<std::int64_t> as_int64() const;
    std::optional<std::uint64_t> as_uint64() const;
    bool is_integer() const;  // number written as a plain integer

    // The const forms give a shared empty container for any other type; the
    // mutable forms first turn any other value into an empty container.
    const Array& as_array() const;
    Array& as_array();
    const Object& as_object() const;
    Object& as_object();

    // Object lookup: nullptr when absent or when this is not an object.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Object lookup yielding a shared null when absent.
    const Value& operator[](std::string_view key) const;
    // Object member set (turns any non-object, null included, into an empty
    // object first).
    void set(std::string_view key, Value v);
    bool erase(std::string_view key);  // true when a member was removed
    // Array append (turns any non-array, null included, into an empty array
    // first).
    void push(Value v);
    std::size_t size() const;  // elements of an array or members of an object

    // Structural equality; numbers compare by their text.
    bool operator==(const Value& other) const;

    // Overwrites every string, number text and key with zeros, then turns
    // this value into null.
    void wipe();

private:
    friend class Array;
    friend class Object;
    friend class Parser;

    // The low three bits of the word say what it holds.
    enum Tag : std::uint64_t {
        kAtom = 0,          // null, false, true
        kStringInline = 1,  // length in bits 3..5, bytes 1..7 of the word
        kNumberInline = 2,
        kStringBlock = 3,  // pointer to a TextBlock
        kNumberBlock = 4,
        kArray = 5,   // pointer to an ArrayBlock, or none when empty
        kObject = 6,  // pointer to an ObjectBlock, or none when empty
    };
    static constexpr std::uint64_t kTagMask = 7;
    static constexpr std::uint64_t kFalse = 1 << 3;
    static constexpr std::uint64_t kTrue = 2 << 3;
    static constexpr std::size_t kInlineMax = 7;

    explicit Value(std::uint64_t bits, int) noexcept : bits_(bits) {}
    std::uint64_t release_bits() noexcept;
    std::uint64_t tag() const { return bits_ & kTagMask; }
    void* block() const { return reinterpret_cast<void*>(bits_ & ~kTagMask); }
    static Value make_text(std::uint64_t inline_tag, std::string_view s);
    static std::uint64_t copy_bits(std::uint64_t bits);
    static void release(std::uint64_t bits) noexcept;
    static void wipe_bits(std::uint64_t bits) noexcept;
    void become(std::uint64_t tag);  // an empty container of that kind

    std::uint64_t bits_ = 0;
};

// An array: the same word as a Value tagged as an array, with the interface
// of a vector of values. Element references stay valid until the array grows
// or shrinks.
class Array : private Value {
public:
    using value_type = Value;
    using iterator = Value*;
    using const_iterator = const Value*;
    using size_type = std::size_t;

    Array() noexcept : Value(kArray, 0) {}
    Array(std::initializer_list<Value> items);
    Array(const Array&) = default;
    Array(Array&&) noexcept = default;
    Array& operator=(const Array&) = default;
    Array& operator=(Array&&) noexcept = default;

    Value* begin() { return data(); }
    Value* end() { return data() + size(); }
    const Value* begin() const { return data(); }
    const Value* end() const { return data() + size(); }
    Value* data();
    const Value* data() const;
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    Value& operator[](std::size_t i) { return data()[i]; }
    const Value& operator[](std::size_t i) const { return data()[i]; }
    Value& front() { return data()[0]; }
    const Value& front() const { return data()[0]; }
    Value& back() { return data()[size() - 1]; }
    const Value& back() const { return data()[size() - 1]; }

    void reserve(std::size_t n);
    void push_back(Value v);
    template <class... Args>
    Value& emplace_back(Args&&... args) {
        push_back(Value(std::forward<Args>(args)...));
        return back();
    }
    void pop_back();
    void clear();
    Value* erase(const Value* at);

    bool operator==(const Array& other) const;

private:
    friend class Value;
    friend class Parser;
};

// An object: members sorted by the byte order of their keys in one block,
// with the interface of a map from text to value. Iteration yields pairs of a
// key (a view) and a reference to the member's value; member references stay
// valid until a member is added or removed.
class Object : private Value {
public:
    struct Member {
        Value key;  // a string
        Value value;
    };
    template <class V>
    struct Entry {
        Text first;
        V& second;
    };
    template <class M, class V>
    class Iterator {
    public:
        using difference_type = std::ptrdiff_t;
        using value_type = Entry<V>;
        using reference = Entry<V>;
        using iterator_category = std::forward_iterator_tag;
        struct Arrow {
            Entry<V> entry;
            const Entry<V>* operator->() const { return &entry; }
        };
        Iterator() = default;
        explicit Iterator(M* at) : at_(at) {}
        // A mutable iterator converts to a const one.
        template <class M2, class V2, class = std::enable_if_t<std::is_convertible_v<M2*, M*>>>
        Iterator(const Iterator<M2, V2>& other) : at_(other.member()) {}
        Entry<V> operator*() const { return {at_->key.as_string(), at_->value}; }
        Arrow operator->() const { return {**this}; }
        Iterator& operator++() {
            ++at_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            ++at_;
            return old;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }
        M* member() const { return at_; }

    private:
        M* at_ = nullptr;
    };
    using iterator = Iterator<Member, Value>;
    using const_iterator = Iterator<const Member, const Value>;
    using size_type = std::size_t;

    Object() noexcept : Value(kObject, 0) {}
    Object(std::initializer_list<std::pair<std::string_view, Value>> members);
    Object(const Object&) = default;
    Object(Object&&) noexcept = default;
    Object& operator=(const Object&) = default;
    Object& operator=(Object&&) noexcept = default;

    iterator begin() { return iterator(members()); }
    iterator end() { return iterator(members() + size()); }
    const_iterator begin() const { return const_iterator(members()); }
    const_iterator end() const { return const_iterator(members() + size()); }
    std::size_t size() const;
    bool empty() const { return size() == 0; }

    iterator find(std::string_view key);
    const_iterator find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != end(); }
    std::size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
    // The member's value: the const form gives a shared null for a missing
    // key, the mutable form adds it as null.
    Value& at(std::string_view key) { return (*this)[key]; }
    const Value& at(std::string_view key) const;
    // The member's value, added as null when missing.
    Value& operator[](std::string_view key);

    // Adds the member when the key is missing; the bool says whether it did.
    std::pair<iterator, bool> emplace(std::string_view key, Value v);
    std::pair<iterator, bool> try_emplace(std::string_view key) { return emplace(key, Value()); }
    // Sets the member whether or not the key was there.
    std::pair<iterator, bool> insert_or_assign(std::string_view key, Value v);
    // Members are sorted anyway; the hint is accepted for map compatibility.
    iterator emplace_hint(const_iterator, std::string_view key, Value v) { return emplace(key, std::move(v)).first; }
    std::size_t erase(std::string_view key);
    iterator erase(const_iterator at);
    void clear();

    bool operator==(const Object& other) const;

private:
    friend class Value;
    friend class Parser;
    Member* members();
    const Member* members() const;
    // Where key is, or would go.
    std::size_t lower_bound(std::string_view key) const;
    Member* insert_at(std::size_t at, Value key, Value v);
};

struct ParseOptions {
    bool reject_duplicate_keys = false;  // otherwise the last occurrence wins
    // Containers nested deeper than this are refused; a scalar document has
    // depth 0 and "[]" depth 1.
    std::size_t max_depth = 128;
};

// Strict RFC 8259 parser: valid UTF-8 only, no trailing content except
// whitespace, no lone surrogates. Failures are Error::json().
Result<Value> parse(std::string_view text, const ParseOptions& options = {});
// The same parse of a text the caller gives up: what the parser has passed is
// wiped and its whole pages go back to the system as it goes, so a large
// answer and the tree read from it are never both held whole. text is left
// empty, its buffer wiped and freed, whether the parse succeeds or not.
Result<Value> parse_releasing(std::string& text, const ParseOptions& options = {});

// Compact writer: no whitespace. Strings escape '"', '\\', and controls below
// 0x20 (\b \f \n \r \t, else \u00xx lower-case); everything else as UTF-8.
std::string write_compact(const Value& v);
// The length of write_compact(v), without writing it.
std::size_t compact_size(const Value& v);
// Two-space indented writer: "key": value, empty containers as [] and {}.
std::string write_pretty(const Value& v);
// Compact, then '<' '>' '&' U+2028 U+2029 as \u003c \u003e \u0026 \u2028 \u2029.
std::string write_canonical(const Value& v);
// A JSON string literal for s (with quotes), escaped as write_compact does.
// Writers copy string bytes as they are: check valid_utf8 first when a text
// may not be UTF-8.
std::string quote(std::string_view s);
// The same literal with C1 controls written as \u escapes too, for text that
// goes to a terminal as it is (some terminals obey C1 controls); any JSON
// reader reads the same string.
std::string quote_inert(std::string_view s);
// Whether s holds a C1 control (U+0080 to U+009F) in UTF-8.
bool has_c1(std::string_view s);
// The same literal appended to out, and its length, for writers of their own
// that size their buffer first.
void append_quoted(std::string& out, std::string_view s);
std::size_t quoted_size(std::string_view s);
// Writes the literal at to, which has room for quoted_size(s) bytes, and
// returns the end of what it wrote.
char* write_quoted(char* to, std::string_view s);

// True when s is well-formed UTF-8 (no surrogates, no overlongs).
bool valid_utf8(std::string_view s);

}  // namespace json
