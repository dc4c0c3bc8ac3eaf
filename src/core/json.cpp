/*
 * Each JSON value is held in one 64-bit word: the low three bits tag the kind, and the rest is an
 * atom, a text of up to seven bytes stored in the word itself, or a pointer to a heap block that
 * starts with a size header. Arrays own blocks of Value slots and objects own blocks of key/value
 * members kept in key order, so lookups are binary searches. The parser builds such a tree from
 * text with an explicit stack and can wipe the input and return its pages as it goes. The writers
 * count bytes in a first pass and fill an exactly sized string in a second. Where contents may be
 * secret, blocks and scratch copies are wiped before they are freed.
 */
#include "core/json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <new>

#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "core/error.hpp"
#include "core/secret.hpp"

namespace json {

// The low byte of the word holds the tag and length; on a little-endian machine it is the first
// byte in memory, so bytes 1 to 7 follow it and can be read directly as the text.
static_assert(std::endian::native == std::endian::little, "inline texts sit in bytes 1..7 of the word");
static_assert(sizeof(Value) == 8 && sizeof(Array) == 8 && sizeof(Object) == 8);
static_assert(sizeof(Object::Member) == 16);
// Every block pointer is a multiple of eight, so its three low bits are zero and can carry the
// tag, which is masked off with kTagMask before the pointer is used.
static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 8, "blocks leave the three tag bits free");

namespace {

// Shared empty results for const accessors when a value has another type or a key is missing, so
// those accessors can still return references.
const Array kEmptyArray;
const Object kEmptyObject;
const Value kNull;

// ---------------------------------------------------------------------------
// Blocks. Every block starts with an eight-byte header; it is allocated and
// freed with the sized operators, so its size is always known from the header.

struct Header {
    // Count of slots in use; slots from size up to capacity hold no live object.
    std::uint32_t size;
    std::uint32_t capacity;
};
static_assert(sizeof(Header) == 8);

constexpr std::size_t kHeader = 8;

// A text block stores its length as a full 64-bit word in the header's place rather than as a
// Header, so size and capacity fields do not apply to texts.
std::size_t text_size(const void* block) {
    std::uint64_t n;
    std::memcpy(&n, block, sizeof n);
    return static_cast<std::size_t>(n);
}

const char* text_data(const void* block) { return static_cast<const char*>(block) + kHeader; }

Header* header(void* block) { return static_cast<Header*>(block); }
const Header* header(const void* block) { return static_cast<const Header*>(block); }

template <class T>
T* slots(void* block) {
    // launder is needed because the slots are reached through the raw block address, not through
    // the pointer placement new returned.
    return std::launder(reinterpret_cast<T*>(static_cast<char*>(block) + kHeader));
}
template <class T>
const T* slots(const void* block) {
    return std::launder(reinterpret_cast<const T*>(static_cast<const char*>(block) + kHeader));
}

void* allocate(std::size_t bytes) { return ::operator new(bytes); }
// Blocks are freed with the same byte count they were allocated with, computed again from the
// header, so the header must be read before the block goes.
void deallocate(void* block, [[maybe_unused]] std::size_t bytes) {
#ifdef __cpp_sized_deallocation
    ::operator delete(block, bytes);
#else
    ::operator delete(block);
#endif
}

template <class T>
std::size_t container_bytes(std::uint32_t capacity) {
    // Example: a block for 4 Values takes 8 + 8 * 4 = 40 bytes; for 4 members, 8 + 16 * 4 = 72.
    return kHeader + sizeof(T) * capacity;
}

// A new block for capacity slots holding the first n slots of old (moved, so
// the old slots are left zero), with the old block freed.
template <class T>
void* regrow(void* old, std::size_t capacity) {
    // Header fields are 32-bit, so a larger capacity cannot be recorded. The caller must pass a
    // capacity no smaller than the old size, since all n slots are moved.
    if (capacity > UINT32_MAX) throw std::bad_alloc();
    void* fresh = allocate(container_bytes<T>(static_cast<std::uint32_t>(capacity)));
    // With no old block the fresh one starts empty, which is how reserve and member() create a
    // first block.
    const std::uint32_t n = old ? header(old)->size : 0;
    *header(fresh) = Header{n, static_cast<std::uint32_t>(capacity)};
    if (old != nullptr) {
        T* from = slots<T>(old);
        T* to = slots<T>(fresh);
        for (std::uint32_t i = 0; i < n; ++i) {
            // Each slot is move-constructed into place and its source destroyed at once, so the
            // old block holds no live objects by the time it is wiped and freed.
            new (to + i) T(std::move(from[i]));
            from[i].~T();
        }
        // A moved-from slot is zero, but the compiler may drop stores to
        // memory about to be freed: short texts live in these slots.
        const std::size_t bytes = container_bytes<T>(header(old)->capacity);
        secret::wipe_bytes(old, bytes);
        deallocate(old, bytes);
    }
    return fresh;
}

// ---------------------------------------------------------------------------
// Text scanning

// Eight bytes at a time: which words hold a byte of interest.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

std::uint64_t load8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}
// Nonzero exactly when some byte of w is zero: subtracting one from each byte sets the high bit of
// a zero byte through the borrow, and masking with ~w discards bytes whose own high bit was
// already set.
constexpr std::uint64_t has_zero(std::uint64_t w) { return (w - kOnes) & ~w & kHighs; }
// XOR with b repeated in every byte turns matching bytes into zeros; for b = '"' each 0x22 byte
// becomes 0x00.
constexpr std::uint64_t has_byte(std::uint64_t w, unsigned char b) { return has_zero(w ^ (kOnes * b)); }
// Some byte below n (n at most 128).
constexpr std::uint64_t has_less(std::uint64_t w, unsigned char n) { return (w - kOnes * n) & ~w & kHighs; }

// The first byte at or after p that a string literal cannot copy as it is
// (quote, backslash, control or non-ASCII), or end.
const char* plain_ascii_run(const char* p, const char* end) {
    // Whole words are tested first; a word holding any byte of interest stops the fast loop, and
    // the byte loop below finds which byte it was.
    while (end - p >= 8) {
        const std::uint64_t w = load8(p);
        // The last term catches any byte with its high bit set, so any UTF-8 lead or continuation
        // byte ends the run and is left for utf8_sequence to check.
        if ((has_less(w, 0x20) | has_byte(w, '"') | has_byte(w, '\\') | (w & kHighs)) != 0) break;
        p += 8;
    }
    while (p < end) {
        const auto b = static_cast<unsigned char>(*p);
        if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) break;
        ++p;
    }
    return p;
}

// Length of the JSON number at the start of [p, end), or 0 when there is
// none. The caller decides whether anything may follow.
std::size_t scan_number(const char* p, const char* end) {
    const char* q = p;
    auto digit = [&](const char* at) { return at < end && *at >= '0' && *at <= '9'; };
    // Traced on "-12.5e+3": the sign, digits "12", fraction ".5" and exponent "e+3" are taken,
    // giving 8; "-" alone, "1." and "1e" give 0.
    if (q < end && *q == '-') ++q;
    if (!digit(q)) return 0;
    // A leading zero ends the integer part: "0123" yields 1, and the caller then refuses the
    // digits that follow.
    if (*q == '0') {
        ++q;
    } else {
        while (digit(q)) ++q;
    }
    if (q < end && *q == '.') {
        ++q;
        if (!digit(q)) return 0;
        while (digit(q)) ++q;
    }
    if (q < end && (*q == 'e' || *q == 'E')) {
        ++q;
        if (q < end && (*q == '+' || *q == '-')) ++q;
        if (!digit(q)) return 0;
        while (digit(q)) ++q;
    }
    return static_cast<std::size_t>(q - p);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at p as a code unit, or -1.
long hex4(const char* p) {
    // All four bytes at p are read, so the caller must have checked that they exist. Example:
    // "00e9" gives 0xE9.
    long v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = hex_digit(p[i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// Returns how many bytes were written: U+00E9 gives 0xC3 0xA9, U+1F600 gives four bytes starting
// with 0xF0. The caller makes room for four.
std::size_t put_utf8(char* out, unsigned long cp) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// string_view comparison goes through char_traits<char>, which orders bytes as unsigned char, so
// keys sort in plain byte order.
int compare_keys(std::string_view a, std::string_view b) { return a.compare(b); }

}  // namespace

// ---------------------------------------------------------------------------
// Value

Value::Value(std::string s) : Value(std::string_view(s)) { secret::wipe(s); }

Value::Value(std::string_view s) : bits_(make_text(kStringInline, s).release_bits()) {}

// The block is taken over with only the tag changed, and a is left as an empty array so its
// destructor frees nothing.
Value::Value(Array a) noexcept : bits_((a.bits_ & ~kTagMask) | kArray) { a.bits_ = kArray; }

Value::Value(Object o) noexcept : bits_((o.bits_ & ~kTagMask) | kObject) { o.bits_ = kObject; }

// Integers are stored as their decimal text, the same form the parser keeps for numbers, so
// writing and comparison treat both alike; 24 bytes hold any 64-bit value with its sign.
Value::Value(std::int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    bits_ = make_text(kNumberInline, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf))).release_bits();
}

Value::Value(std::uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    bits_ = make_text(kNumberInline, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf))).release_bits();
}

Value::Value(const Value& other) : bits_(copy_bits(other.bits_)) {}

// Out of line: inlined into every std::optional<Value>, GCC takes the word of
// an empty optional for uninitialized.
Value::~Value() { release(bits_); }

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        // Copy first: other may live inside this value.
        const std::uint64_t fresh = copy_bits(other.bits_);
        const std::uint64_t old = bits_;
        bits_ = fresh;
        release(old);
    }
    return *this;
}

Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        // other may live inside the old content: take it over before that
        // content goes.
        const std::uint64_t fresh = other.bits_;
        other.bits_ = 0;
        const std::uint64_t old = bits_;
        bits_ = fresh;
        release(old);
    }
    return *this;
}

// Hands the word to a caller that takes ownership; this value becomes null and releases nothing.
std::uint64_t Value::release_bits() noexcept {
    const std::uint64_t b = bits_;
    bits_ = 0;
    return b;
}

// Example: "abc" becomes inline_tag | 3 << 3 with 'a', 'b', 'c' in bytes 1 to 3 and the rest zero.
// Longer texts get a block of 8 + size bytes, length first, tagged inline_tag + 2, the block form
// of the same kind.
Value Value::make_text(std::uint64_t inline_tag, std::string_view s) {
    Value v;
    if (s.size() <= kInlineMax) {
        std::uint64_t bits = inline_tag | (static_cast<std::uint64_t>(s.size()) << 3);
        // The copy is skipped for an empty view, whose data pointer may be null.
        if (!s.empty()) std::memcpy(reinterpret_cast<char*>(&bits) + 1, s.data(), s.size());
        v.bits_ = bits;
        return v;
    }
    void* block = allocate(kHeader + s.size());
    const std::uint64_t n = s.size();
    std::memcpy(block, &n, sizeof n);
    std::memcpy(static_cast<char*>(block) + kHeader, s.data(), s.size());
    v.bits_ = reinterpret_cast<std::uint64_t>(block) | (inline_tag + 2);
    return v;
}

// Deep copy: text blocks are duplicated byte for byte, containers element by element into a block
// whose capacity equals the source's size; atoms, inline texts and empty containers are copied as
// the word itself.
std::uint64_t Value::copy_bits(std::uint64_t bits) {
    void* block = reinterpret_cast<void*>(bits & ~kTagMask);
    switch (bits & kTagMask) {
        case kStringBlock:
        case kNumberBlock: {
            const std::size_t n = text_size(block);
            void* fresh = allocate(kHeader + n);
            std::memcpy(fresh, block, kHeader + n);
            return reinterpret_cast<std::uint64_t>(fresh) | (bits & kTagMask);
        }
        case kArray: {
            // An array without a block or with no elements copies to a bare array tag, so no empty
            // block is allocated.
            if (block == nullptr || header(block)->size == 0) return kArray;
            const std::uint32_t n = header(block)->size;
            void* fresh = allocate(container_bytes<Value>(n));
            *header(fresh) = Header{0, n};
            // Owned by copy as it fills, so a failure part way frees it.
            Array copy;
            copy.bits_ = reinterpret_cast<std::uint64_t>(fresh) | kArray;
            const Value* from = slots<Value>(block);
            Value* to = slots<Value>(fresh);
            for (std::uint32_t i = 0; i < n; ++i) {
                new (to + i) Value(from[i]);
                // Size rises after each element so that, if a copy throws, the destructor of copy
                // frees exactly the elements built so far.
                header(fresh)->size = i + 1;
            }
            // Value's constructor from Array retags the block, and release_bits hands the word out
            // without freeing it.
            return Value(std::move(copy)).release_bits();
        }
        case kObject: {
            if (block == nullptr || header(block)->size == 0) return kObject;
            const std::uint32_t n = header(block)->size;
            void* fresh = allocate(container_bytes<Object::Member>(n));
            *header(fresh) = Header{0, n};
            Object copy;
            copy.bits_ = reinterpret_cast<std::uint64_t>(fresh) | kObject;
            const Object::Member* from = slots<Object::Member>(block);
            Object::Member* to = slots<Object::Member>(fresh);
            for (std::uint32_t i = 0; i < n; ++i) {
                new (to + i) Object::Member{from[i].key, from[i].value};
                header(fresh)->size = i + 1;
            }
            return Value(std::move(copy)).release_bits();
        }
        default: return bits;
    }
}

// Frees what the word owns; words without a block pointer (null, booleans, inline texts, empty
// containers) own nothing. Container blocks are freed by their capacity, not their size.
void Value::release(std::uint64_t bits) noexcept {
    void* block = reinterpret_cast<void*>(bits & ~kTagMask);
    if (block == nullptr) return;
    switch (bits & kTagMask) {
        case kStringBlock:
        case kNumberBlock: deallocate(block, kHeader + text_size(block)); return;
        case kArray: {
            Value* items = slots<Value>(block);
            for (std::uint32_t i = 0, n = header(block)->size; i < n; ++i) items[i].~Value();
            deallocate(block, container_bytes<Value>(header(block)->capacity));
            return;
        }
        case kObject: {
            Object::Member* members = slots<Object::Member>(block);
            for (std::uint32_t i = 0, n = header(block)->size; i < n; ++i) members[i].~Member();
            deallocate(block, container_bytes<Object::Member>(header(block)->capacity));
            return;
        }
        default: return;
    }
}

// Like release, but each element is wiped first, depth first, and then the whole block including
// spare capacity is zeroed before it is freed.
void Value::wipe_bits(std::uint64_t bits) noexcept {
    void* block = reinterpret_cast<void*>(bits & ~kTagMask);
    if (block == nullptr) return;
    std::size_t bytes = 0;
    switch (bits & kTagMask) {
        case kStringBlock:
        case kNumberBlock: bytes = kHeader + text_size(block); break;
        case kArray: {
            Value* items = slots<Value>(block);
            // An element's wipe frees its own blocks and leaves its word zero, so no destructor
            // needs to run on it afterwards.
            for (std::uint32_t i = 0, n = header(block)->size; i < n; ++i) items[i].wipe();
            bytes = container_bytes<Value>(header(block)->capacity);
            break;
        }
        case kObject: {
            Object::Member* members = slots<Object::Member>(block);
            for (std::uint32_t i = 0, n = header(block)->size; i < n; ++i) {
                members[i].key.wipe();
                members[i].value.wipe();
            }
            bytes = container_bytes<Object::Member>(header(block)->capacity);
            break;
        }
        default: return;
    }
    secret::wipe_bytes(block, bytes);
    deallocate(block, bytes);
}

// Leaves this value null.
void Value::wipe() {
    const std::uint64_t old = bits_;
    // The word itself may hold a short text.
    secret::wipe_bytes(&bits_, sizeof bits_);
    wipe_bits(old);
}

// Replaces the content with an empty value of the given tag; the old word is freed only after the
// new one is in place, as in the assignments above.
void Value::become(std::uint64_t tag) {
    const std::uint64_t old = bits_;
    bits_ = tag;
    release(old);
}

// Only a text that is one JSON number in full is accepted: "12" passes, while "12 ", "012" and ""
// give nullopt. The text is kept as given, so "1.50" stays "1.50".
std::optional<Value> Value::number(std::string_view text) {
    if (text.empty() || scan_number(text.data(), text.data() + text.size()) != text.size()) {
        return std::nullopt;
    }
    return make_text(kNumberInline, text);
}

Value Value::array() { return Value(kArray, 0); }

Value Value::object() { return Value(kObject, 0); }

Type Value::type() const {
    switch (tag()) {
        // Null is the all-zero word; any other atom word is a boolean.
        case kAtom: return bits_ == 0 ? Type::Null : Type::Bool;
        case kStringInline:
        case kStringBlock: return Type::String;
        case kNumberInline:
        case kNumberBlock: return Type::Number;
        case kArray: return Type::Array;
        default: return Type::Object;
    }
}

Text Value::as_string() const {
    switch (tag()) {
        case kStringInline:
        case kNumberInline:
            // The length sits in bits 3 to 5 of the low byte, so at most 7, and the text starts at
            // byte 1.
            return Text(reinterpret_cast<const char*>(&bits_) + 1, static_cast<std::size_t>((bits_ >> 3) & 7));
        case kStringBlock:
        case kNumberBlock: return Text(text_data(block()), text_size(block()));
        // Atoms and containers give an empty Text rather than failing.
        default: return Text();
    }
}

// An integer is a number with no fraction and no exponent: "10" is one, "1e1" and "10.0" are not.
bool Value::is_integer() const {
    return is_number() && as_string().find_first_of(".eE") == std::string_view::npos;
}

std::optional<std::int64_t> Value::as_int64() const {
    if (!is_integer()) return std::nullopt;
    const Text t = as_string();
    std::int64_t v = 0;
    const char* end = t.data() + t.size();
    const auto r = std::from_chars(t.data(), end, v);
    // from_chars fails on values outside int64_t, such as "9223372036854775808", which then gives
    // nullopt.
    if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> Value::as_uint64() const {
    if (!is_integer()) return std::nullopt;
    const Text t = as_string();
    // "-0" passes the integer test, but from_chars for an unsigned type takes no sign; it is
    // mapped to 0 here, while any other negative gives nullopt.
    if (t == "-0") return 0;
    std::uint64_t v = 0;
    const char* end = t.data() + t.size();
    const auto r = std::from_chars(t.data(), end, v);
    if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
    return v;
}

// A const view of the wrong type reads as an empty array and changes nothing.
const Array& Value::as_array() const { return is_array() ? static_cast<const Array&>(*this) : kEmptyArray; }

Array& Value::as_array() {
    // The non-const form turns any other value into an empty array, dropping its old content.
    if (!is_array()) become(kArray);
    return static_cast<Array&>(*this);
}

const Object& Value::as_object() const { return is_object() ? static_cast<const Object&>(*this) : kEmptyObject; }

Object& Value::as_object() {
    if (!is_object()) become(kObject);
    return static_cast<Object&>(*this);
}

const Value* Value::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    const Object& o = static_cast<const Object&>(*this);
    const auto it = o.find(key);
    return it == o.end() ? nullptr : &it.member()->value;
}

Value* Value::find(std::string_view key) {
    if (!is_object()) return nullptr;
    Object& o = static_cast<Object&>(*this);
    const auto it = o.find(key);
    return it == o.end() ? nullptr : &it.member()->value;
}

const Value& Value::operator[](std::string_view key) const {
    const Value* v = find(key);
    return v ? *v : kNull;
}

// Makes this an object first if it is not one; an existing key's value is replaced.
void Value::set(std::string_view key, Value v) { as_object().insert_or_assign(key, std::move(v)); }

bool Value::erase(std::string_view key) {
    if (!is_object()) return false;
    return static_cast<Object&>(*this).erase(key) != 0;
}

void Value::push(Value v) { as_array().push_back(std::move(v)); }

std::size_t Value::size() const {
    if (is_array()) return static_cast<const Array&>(*this).size();
    if (is_object()) return static_cast<const Object&>(*this).size();
    return 0;
}

// Numbers compare by their text, so "1" and "1.0" are unequal, as are "1e2" and "100".
bool Value::operator==(const Value& other) const {
    const Type t = type();
    if (t != other.type()) return false;
    switch (t) {
        case Type::Null:
        case Type::Bool: return bits_ == other.bits_;
        case Type::Number:
        case Type::String: return as_string() == other.as_string();
        case Type::Array: return static_cast<const Array&>(*this) == static_cast<const Array&>(other);
        case Type::Object: return static_cast<const Object&>(*this) == static_cast<const Object&>(other);
    }
    return false;
}

// ---------------------------------------------------------------------------
// Array

Array::Array(std::initializer_list<Value> items) : Array() {
    // One reserve up front lets the whole list fill a single block.
    reserve(items.size());
    for (const Value& v : items) push_back(v);
}

Value* Array::data() {
    void* b = block();
    // An array without a block has null data and size 0.
    return b ? slots<Value>(b) : nullptr;
}

const Value* Array::data() const {
    const void* b = block();
    return b ? slots<Value>(b) : nullptr;
}

std::size_t Array::size() const {
    const void* b = block();
    return b ? header(b)->size : 0;
}

void Array::reserve(std::size_t n) {
    void* b = block();
    // Only grows: a request within capacity leaves the block alone.
    if (n <= (b ? header(b)->capacity : 0)) return;
    bits_ = reinterpret_cast<std::uint64_t>(regrow<Value>(b, n)) | kArray;
}

void Array::push_back(Value v) {
    void* b = block();
    if (b == nullptr || header(b)->size == header(b)->capacity) {
        const std::size_t capacity = b ? header(b)->capacity : 0;
        // Growth goes from no block to 4 slots, then doubles: 8, 16, and so on.
        reserve(capacity < 4 ? 4 : capacity * 2);
        b = block();
    }
    Header* h = header(b);
    // b is read again after reserve, since growing may have moved the block.
    new (slots<Value>(b) + h->size) Value(std::move(v));
    ++h->size;
}

void Array::pop_back() {
    void* b = block();
    if (b == nullptr || header(b)->size == 0) return;
    Header* h = header(b);
    Value& last = slots<Value>(b)[h->size - 1];
    last = Value();  // leaves the slot zero
    last.~Value();
    --h->size;
}

void Array::clear() {
    while (!empty()) pop_back();
}

// Later elements move down one place and the last slot, now moved from, is popped; the returned
// pointer addresses the element that followed the erased one, or the end.
Value* Array::erase(const Value* at) {
    Value* items = data();
    const std::size_t i = static_cast<std::size_t>(at - items);
    const std::size_t n = size();
    for (std::size_t j = i; j + 1 < n; ++j) items[j] = std::move(items[j + 1]);
    pop_back();
    return data() + i;
}

bool Array::operator==(const Array& other) const {
    const std::size_t n = size();
    if (n != other.size()) return false;
    const Value* a = data();
    const Value* b = other.data();
    for (std::size_t i = 0; i < n; ++i) {
        if (!(a[i] == b[i])) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Object

Object::Object(std::initializer_list<std::pair<std::string_view, Value>> members) : Object() {
    // Of equal keys the first stays, as in a map built from the same list.
    for (const auto& [key, value] : members) emplace(key, value);
}

Object::Member* Object::members() {
    void* b = block();
    return b ? slots<Member>(b) : nullptr;
}

const Object::Member* Object::members() const {
    const void* b = block();
    return b ? slots<Member>(b) : nullptr;
}

std::size_t Object::size() const {
    const void* b = block();
    return b ? header(b)->size : 0;
}

// Returns the index of the first member whose key is not less than key, or size when all are less.
// With keys a, c, e: "d" gives 2 by the search, "f" takes the fast path and gives 3.
std::size_t Object::lower_bound(std::string_view key) const {
    const Member* m = members();
    std::size_t lo = 0;
    std::size_t hi = size();
    // Members are often added in order: try the end first.
    if (hi == 0 || compare_keys(m[hi - 1].key.as_string(), key) < 0) return hi;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (compare_keys(m[mid].key.as_string(), key) < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

Object::iterator Object::find(std::string_view key) {
    const std::size_t i = lower_bound(key);
    // Both find forms rely on members sorted by key, which every insertion path here keeps and the
    // parser restores when an object closes.
    if (i < size() && members()[i].key.as_string() == key) return iterator(members() + i);
    return end();
}

Object::const_iterator Object::find(std::string_view key) const {
    const std::size_t i = lower_bound(key);
    if (i < size() && members()[i].key.as_string() == key) return const_iterator(members() + i);
    return end();
}

// A missing key reads as the shared null.
const Value& Object::at(std::string_view key) const {
    const auto it = find(key);
    return it == end() ? kNull : it.member()->value;
}

// Adds a null member when key is missing, so even reading through this operator can grow the
// object.
Value& Object::operator[](std::string_view key) { return emplace(key, Value()).first.member()->value; }

// Places a member at index at, growing by doubling from 4. The last member is move-constructed
// into the fresh slot past the end and the rest shift up by move assignment, so every slot in use
// stays a live object. Returns a pointer into the possibly new block.
Object::Member* Object::insert_at(std::size_t at, Value k, Value v) {
    void* b = block();
    if (b == nullptr || header(b)->size == header(b)->capacity) {
        const std::size_t capacity = b ? header(b)->capacity : 0;
        b = regrow<Member>(b, capacity < 4 ? 4 : capacity * 2);
        bits_ = reinterpret_cast<std::uint64_t>(b) | kObject;
    }
    Header* h = header(b);
    Member* m = slots<Member>(b);
    const std::size_t n = h->size;
    if (at == n) {
        new (m + n) Member{std::move(k), std::move(v)};
    } else {
        new (m + n) Member(std::move(m[n - 1]));
        for (std::size_t j = n - 1; j > at; --j) m[j] = std::move(m[j - 1]);
        m[at].key = std::move(k);
        m[at].value = std::move(v);
    }
    ++h->size;
    return m + at;
}

// An existing key keeps its value and v is dropped; the bool tells whether a member was added.
std::pair<Object::iterator, bool> Object::emplace(std::string_view key, Value v) {
    const std::size_t i = lower_bound(key);
    if (i < size() && members()[i].key.as_string() == key) return {iterator(members() + i), false};
    return {iterator(insert_at(i, make_text(kStringInline, key), std::move(v))), true};
}

std::pair<Object::iterator, bool> Object::insert_or_assign(std::string_view key, Value v) {
    const std::size_t i = lower_bound(key);
    if (i < size() && members()[i].key.as_string() == key) {
        members()[i].value = std::move(v);
        return {iterator(members() + i), false};
    }
    return {iterator(insert_at(i, make_text(kStringInline, key), std::move(v))), true};
}

// Members after at shift down one; the moved-from last member is reset to null before its
// destructor runs, so no text stays in the slot.
Object::iterator Object::erase(const_iterator at) {
    Member* m = members();
    const std::size_t i = static_cast<std::size_t>(at.member() - m);
    const std::size_t n = size();
    for (std::size_t j = i; j + 1 < n; ++j) m[j] = std::move(m[j + 1]);
    Member& last = m[n - 1];
    last.key = Value();
    last.value = Value();
    last.~Member();
    --header(block())->size;
    return iterator(members() + i);
}

std::size_t Object::erase(std::string_view key) {
    // The const find is used because the positional erase takes a const_iterator.
    const auto it = std::as_const(*this).find(key);
    if (it == std::as_const(*this).end()) return 0;
    erase(it);
    return 1;
}

// Erasing from the end shifts nothing.
void Object::clear() {
    while (!empty()) erase(const_iterator(members() + size() - 1));
}

// Both objects keep keys sorted, so members are compared position by position.
bool Object::operator==(const Object& other) const {
    const std::size_t n = size();
    if (n != other.size()) return false;
    const Member* a = members();
    const Member* b = other.members();
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i].key.as_string() != b[i].key.as_string() || !(a[i].value == b[i].value)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Parser

class Parser {
public:
    // The view form never writes to text: base_ stays null, so release and wipe_rest do nothing.
    Parser(std::string_view text, const ParseOptions& options)
        : p_(text.data()), end_(text.data() + text.size()), options_(options) {}
    // A parser that gives back what it has read of text (see parse_releasing).
    Parser(std::string& text, const ParseOptions& options) : Parser(std::string_view(text), options) {
        base_ = text.data();
        wiped_ = base_;
        // The page size decides which whole pages release may give back.
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        page_ = page > 0 ? page : 4096;
        // dropped_ starts at the first page boundary at or after base_, so a partly used page
        // before the text is never returned. Example: with 4096-byte pages and base_ at 0x1010,
        // dropped_ is 0x2000.
        dropped_ = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(base_) + page_ - 1) & ~(page_ - 1));
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
    // The scratch buffer may still hold decoded secrets.
    ~Parser() { secret::wipe(scratch_); }

    // Open containers are kept on an explicit stack, not the call stack.
    // Every value read is placed in the tree at once, so a failure part way
    // leaves nothing outside the root to wipe.
    bool run(Value& root) {
        // slot always points at the Value the next value read will fill. Only the top entry of
        // open_ grows or moves its block, and only after every container inside it has closed, so
        // the container pointers on the stack stay valid.
        Value* slot = &root;
        skip_ws();
        for (;;) {
            // Running out of input where a value is expected fails, which covers empty input.
            if (p_ == end_) return false;
            bool complete = true;
            switch (*p_) {
                case '[':
                case '{': {
                    const bool is_array = *p_ == '[';
                    ++p_;
                    // Depth counts the containers already open; with max_depth 1, "[[]]" is
                    // refused at the inner bracket.
                    if (open_.size() >= options_.max_depth) return false;
                    *slot = Value(is_array ? Value::kArray : Value::kObject, 0);
                    open_.push_back(Open{slot, true});
                    skip_ws();
                    // An empty container closes at once without close(), so it gets no block and
                    // leaves the depth hints unchanged.
                    if (p_ < end_ && *p_ == (is_array ? ']' : '}')) {
                        ++p_;
                        open_.pop_back();
                    } else {
                        slot = is_array ? element(*slot) : member(open_.back());
                        if (slot == nullptr) return false;
                        // The loop goes round again to read the first element's or member's value
                        // into slot.
                        complete = false;
                    }
                    break;
                }
                case '"':
                    if (!read_string(*slot, Value::kStringInline)) return false;
                    break;
                case 't':
                    if (!literal("true")) return false;
                    *slot = Value(true);
                    break;
                case 'f':
                    if (!literal("false")) return false;
                    *slot = Value(false);
                    break;
                case 'n':
                    if (!literal("null")) return false;
                    break;  // the slot is null already
                default: {
                    const std::size_t n = scan_number(p_, end_);
                    if (n == 0) return false;
                    *slot = Value::make_text(Value::kNumberInline, std::string_view(p_, n));
                    p_ += n;
                    break;
                }
            }
            if (!complete) continue;

            // A value is finished: close containers until one takes another
            // element, or the document ends.
            for (;;) {
                skip_ws();
                // With no container open the root is finished, and only whitespace may follow it.
                if (open_.empty()) return p_ == end_;
                if (p_ == end_) return false;
                Open& top = open_.back();
                const bool is_array = top.container->is_array();
                const char c = *p_++;
                if (c == ',') {
                    // Input is released only at a comma, once at least kReleaseStep bytes have
                    // been read since the last release.
                    if (base_ != nullptr && p_ - wiped_ >= kReleaseStep) release();
                    skip_ws();
                    slot = is_array ? element(*top.container) : member(top);
                    if (slot == nullptr) return false;
                    break;
                }
                // Any byte other than a comma or the matching bracket is refused, as in "[1}" or
                // "[1 2]".
                if (c != (is_array ? ']' : '}')) return false;
                if (!close(top)) return false;
                open_.pop_back();
            }
        }
    }

    // Wipes what is left of a released text.
    void wipe_rest() {
        // Covers all bytes after the last release, read or not, so the whole text ends wiped
        // whether or not the parse succeeded.
        if (base_ != nullptr) secret::wipe_bytes(wiped_, static_cast<std::size_t>(end_ - wiped_));
    }

private:
    struct Open {
        // The Value in the tree that this entry fills.
        Value* container;
        bool sorted;  // object keys arrived in order so far
    };

    // One MiB of input between releases.
    static constexpr std::ptrdiff_t kReleaseStep = std::ptrdiff_t{1} << 20;

    // Everything before p_ has been read into the tree: it is wiped, and the
    // whole pages in it are returned (they read as zeros if touched again).
    void release() {
        secret::wipe_bytes(wiped_, static_cast<std::size_t>(p_ - wiped_));
        // wiped_ is computed from base_ because p_ points to const.
        wiped_ = base_ + (p_ - base_);
        // Only whole pages below p_ are returned; the page p_ is in stays, since parsing continues
        // there.
        const auto upto = reinterpret_cast<std::uintptr_t>(p_) & ~(page_ - 1);
        const auto from = reinterpret_cast<std::uintptr_t>(dropped_);
        if (upto > from) {
            (void)::madvise(dropped_, upto - from, MADV_DONTNEED);
            dropped_ = reinterpret_cast<char*>(upto);
        }
    }

    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    // The whole word must match: "nul" fails here, while "nullx" passes and its trailing byte
    // fails in the closing loop.
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0) {
            return false;
        }
        p_ += word.size();
        return true;
    }

    // The first element or member makes room for as many as the last
    // container closed at this depth held: rows of a list are alike, so most
    // containers get one block of the right size.
    std::size_t first_capacity() const {
        // Depth of the container now open at the top.
        const std::size_t depth = open_.size() - 1;
        const std::size_t hint = depth < hints_.size() ? hints_[depth] : 0;
        // Example: if the last container closed at this depth held 10 items, the next starts with
        // room for 10; hints above 256 are capped at 256, and no hint gives 4.
        return hint == 0 ? 4 : std::min<std::size_t>(hint, 256);
    }

    Value* element(Value& array) {
        Array& a = static_cast<Array&>(array);
        // Only the first element sizes the block by the hint; later ones grow by push_back's
        // doubling.
        if (a.block() == nullptr) a.reserve(first_capacity());
        a.push_back(Value());
        // The slot is the null element just pushed, filled in place by run.
        return &a.back();
    }

    // Reads `"key" :` and returns the slot that receives the member's value.
    // Members are appended as they come and sorted when the object closes.
    Value* member(Open& open) {
        // Only a string may start a member, so "{1:2}" or a trailing comma as in {"a":1,} fails
        // here.
        if (p_ == end_ || *p_ != '"') return nullptr;
        Value key;
        if (!read_string(key, Value::kStringInline)) return nullptr;
        skip_ws();
        if (p_ == end_ || *p_ != ':') {
            // The key may be a secret, so it is wiped before being dropped.
            key.wipe();
            return nullptr;
        }
        ++p_;
        skip_ws();
        Object& o = static_cast<Object&>(*open.container);
        if (o.block() == nullptr) {
            // The object's first block is sized by the hint directly, through regrow from nothing.
            o.bits_ = reinterpret_cast<std::uint64_t>(regrow<Object::Member>(nullptr, first_capacity())) |
                      Value::kObject;
        }
        const std::size_t n = o.size();
        std::size_t at = n;
        // While keys arrive in order, duplicates are caught here; once sorted is false, members
        // are simply appended and sort deals with duplicates on close.
        if (n > 0 && open.sorted) {
            Object::Member* m = o.members();
            const std::string_view k = key.as_string();
            const int order = compare_keys(m[n - 1].key.as_string(), k);
            if (order > 0) {
                // Out of order: a small object takes the member in its place,
                // a large one is sorted once when it closes.
                if (n < kSortedInsertMax) {
                    // Example: keys a, c, then b in a small object: lower_bound gives 1, and
                    // insert_at shifts c up.
                    at = o.lower_bound(k);
                } else {
                    open.sorted = false;
                }
            } else if (order == 0) {
                // A repeat of the last key lands on the last member.
                at = n - 1;
            }
            if (at < n && m[at].key.as_string() == k) {
                key.wipe();
                if (options_.reject_duplicate_keys) return nullptr;
                // With duplicates allowed the later value wins: the earlier one is wiped and its
                // slot reused.
                m[at].value.wipe();
                return &m[at].value;
            }
        }
        return &o.insert_at(at, std::move(key), Value())->value;
    }

    static constexpr std::size_t kSortedInsertMax = 32;

    // A closing container gives back spare room in small blocks; an object
    // whose keys came out of order is sorted, and of equal keys the last
    // one stays (or the document is refused).
    bool close(const Open& open) {
        // Called only for containers that took at least one item, so b is a block.
        Value& c = *open.container;
        void* b = c.block();
        const std::size_t depth = open_.size() - 1;
        if (hints_.size() <= depth) hints_.resize(depth + 1);
        // Recorded for first_capacity of the next container at this depth.
        hints_[depth] = header(b)->size;
        if (c.is_object()) {
            if (!open.sorted) return sort(static_cast<Object&>(c));
            // Spare room is trimmed only in blocks of at most 256 members or 512 elements: an
            // array of 5 in a block of 8 moves to a block of exactly 5, while 600 in a block of
            // 1024 keep it.
            if (header(b)->size < header(b)->capacity && header(b)->capacity <= 256) {
                c.bits_ = reinterpret_cast<std::uint64_t>(regrow<Object::Member>(b, header(b)->size)) | Value::kObject;
            }
        } else if (header(b)->size < header(b)->capacity && header(b)->capacity <= 512) {
            c.bits_ = reinterpret_cast<std::uint64_t>(regrow<Value>(b, header(b)->size)) | Value::kArray;
        }
        return true;
    }

    // Sorts through an index (ties by position, so the last of equal keys
    // is known) into a block of the exact size; the old block is left zero.
    bool sort(Object& o) {
        Object::Member* m = o.members();
        const std::size_t n = o.size();
        std::vector<std::uint32_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
        // Ties ordered by position make equal keys adjacent, with the later member after the
        // earlier.
        std::sort(order.begin(), order.end(), [m](std::uint32_t a, std::uint32_t b) {
            const int c = compare_keys(m[a].key.as_string(), m[b].key.as_string());
            return c < 0 || (c == 0 && a < b);
        });
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // A member whose key equals the next one in order is an earlier duplicate and is
            // wiped, which leaves its key null. Example: keys b, a, b at positions 0, 1, 2 sort as
            // 1, 0, 2; position 0 is wiped, a and the second b are kept.
            if (i + 1 < n && m[order[i]].key.as_string() == m[order[i + 1]].key.as_string()) {
                if (options_.reject_duplicate_keys) return false;
                m[order[i]].key.wipe();
                m[order[i]].value.wipe();
                continue;
            }
            ++kept;
        }
        void* old = o.block();
        void* fresh = allocate(container_bytes<Object::Member>(static_cast<std::uint32_t>(kept)));
        *header(fresh) = Header{0, static_cast<std::uint32_t>(kept)};
        Object::Member* to = slots<Object::Member>(fresh);
        std::size_t w = 0;
        for (std::size_t i = 0; i < n; ++i) {
            Object::Member& from = m[order[i]];
            // Keys are always strings, so only a wiped key is null.
            if (from.key.is_null()) continue;  // a wiped duplicate
            new (to + w++) Object::Member(std::move(from));
        }
        header(fresh)->size = static_cast<std::uint32_t>(w);
        // Moved-from and wiped members own nothing; their destructors just end their lifetimes
        // before the old block goes.
        for (std::size_t i = 0; i < n; ++i) m[i].~Member();
        const std::size_t bytes = container_bytes<Object::Member>(header(old)->capacity);
        secret::wipe_bytes(old, bytes);
        deallocate(old, bytes);
        o.bits_ = reinterpret_cast<std::uint64_t>(fresh) | Value::kObject;
        return true;
    }

    // Reads the string literal at p_ into out. The literal is checked in full
    // first; escaped text is decoded in a scratch buffer that is cleared
    // after each use, so no stray copy of a secret is left in freed memory.
    bool read_string(Value& out, std::uint64_t inline_tag) {
        // p_ is at the opening quote; begin is the first byte inside it.
        const char* const begin = ++p_;
        const char* q = begin;
        bool escaped = false;
        for (;;) {
            q = plain_ascii_run(q, end_);
            // Input ends before the closing quote.
            if (q == end_) return false;
            const auto b = static_cast<unsigned char>(*q);
            if (b == '"') break;
            // Raw control bytes inside a string are refused; they must be escaped.
            if (b < 0x20) return false;
            if (b == '\\') {
                escaped = true;
                if (end_ - q < 2) return false;
                switch (q[1]) {
                    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                        q += 2;
                        continue;
                    case 'u':
                        break;
                    default:
                        return false;
                }
                if (end_ - q < 6) return false;
                const long unit = hex4(q + 2);
                // A low surrogate on its own is refused; a high one must be followed at once by an
                // escaped low one.
                if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
                q += 6;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (end_ - q < 6 || q[0] != '\\' || q[1] != 'u') return false;
                    const long low = hex4(q + 2);
                    if (low < 0xDC00 || low > 0xDFFF) return false;
                    q += 6;
                }
                continue;
            }
            const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(q),
                                                reinterpret_cast<const unsigned char*>(end_));
            // utf8_sequence gives 0 for a sequence it rejects, which refuses the string.
            if (n == 0) return false;
            q += n;
        }
        p_ = q + 1;
        // Without escapes the literal is copied straight from the input.
        if (!escaped) {
            out = Value::make_text(inline_tag, std::string_view(begin, static_cast<std::size_t>(q - begin)));
            return true;
        }
        const auto raw = static_cast<std::size_t>(q - begin);
        if (raw > scratch_.capacity()) {
            secret::wipe(scratch_);  // the old buffer is about to be freed
            scratch_.reserve(raw);
        }
        char* const to = scratch_.data();
        std::size_t n = 0;
        const char* r = begin;
        while (r < q) {
            const char* run = r;
            while (r < q && *r != '\\') ++r;
            std::memcpy(to + n, run, static_cast<std::size_t>(r - run));
            n += static_cast<std::size_t>(r - run);
            if (r == q) break;
            const char e = r[1];
            r += 2;
            switch (e) {
                case 'b': to[n++] = '\b'; break;
                case 'f': to[n++] = '\f'; break;
                case 'n': to[n++] = '\n'; break;
                case 'r': to[n++] = '\r'; break;
                case 't': to[n++] = '\t'; break;
                case 'u': {
                    unsigned long cp = static_cast<unsigned long>(hex4(r));
                    r += 4;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        const auto low = static_cast<unsigned long>(hex4(r + 2));
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        r += 6;
                    }
                    n += put_utf8(to + n, cp);
                    break;
                }
                default: to[n++] = e; break;  // '"', '\\', '/'
            }
        }
        out = Value::make_text(inline_tag, std::string_view(to, n));
        // Only the decoded bytes are cleared; the buffer is kept for the next escaped string.
        secret::wipe_bytes(to, n);
        return true;
    }

    const char* p_;
    const char* const end_;
    const ParseOptions& options_;
    // Containers open from the root down; back() is the innermost.
    std::vector<Open> open_;
    std::vector<std::uint32_t> hints_;  // size of the last container closed, by depth
    std::string scratch_;  // decoded escaped strings, reused
    // Set when the text is released as it is read.
    char* base_ = nullptr;
    char* wiped_ = nullptr;    // bytes before it are wiped
    char* dropped_ = nullptr;  // pages before it (from base_'s first whole page) are returned
    std::uintptr_t page_ = 4096;
};

// The text is only read; on failure the partly built root is wiped and an error returned.
Result<Value> parse(std::string_view text, const ParseOptions& options) {
    Value root;
    Parser parser(text, options);
    if (!parser.run(root)) {
        // What was read before the fault may hold secrets too.
        root.wipe();
        return error::Error::json();
    }
    return root;
}

// The text is wiped as parsing proceeds, then wiped in full and emptied afterwards, on success and
// on failure alike.
Result<Value> parse_releasing(std::string& text, const ParseOptions& options) {
    Value root;
    bool ok = false;
    {
        Parser parser(text, options);
        ok = parser.run(root);
        parser.wipe_rest();
    }
    // Swapped away rather than cleared: writing to the returned pages would
    // only bring them back.
    std::string().swap(text);
    if (!ok) {
        root.wipe();
        return error::Error::json();
    }
    return root;
}

// ---------------------------------------------------------------------------
// Writers. Each runs twice: once to count the bytes, once to write them into
// a buffer reserved to that size, so no partly written copy is left behind.

namespace {

enum class Style { Compact, Pretty, Canonical };

// Counter, Buffer and Cursor share put and spaces, so one template writer can count, append or
// fill.
struct Counter {
    std::size_t n = 0;
    void put(char) { ++n; }
    void put(std::string_view s) { n += s.size(); }
    void spaces(std::size_t k) { n += k; }
};

struct Buffer {
    std::string& out;
    void put(char c) { out.push_back(c); }
    void put(std::string_view s) { out.append(s); }
    void spaces(std::size_t k) { out.append(k, ' '); }
};

// Writes into room already made for it.
struct Cursor {
    // Cursor has no bound and writes whatever it is given past p, so the room must first be
    // counted with Counter.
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
};

// The first byte at or after p that the style escapes, or end.
[[gnu::always_inline]] inline const char* unescaped_run(const char* p, const char* end, bool canonical) {
    while (end - p >= 8) {
        const std::uint64_t w = load8(p);
        std::uint64_t hit = has_less(w, 0x20) | has_byte(w, '"') | has_byte(w, '\\');
        // Canonical output also stops at <, >, & and the lead byte 0xE2, which starts the U+2028
        // and U+2029 separators.
        if (canonical) hit |= has_byte(w, '<') | has_byte(w, '>') | has_byte(w, '&') | has_byte(w, 0xE2);
        if (hit != 0) break;
        p += 8;
    }
    while (p < end) {
        const auto b = static_cast<unsigned char>(*p);
        if (b < 0x20 || b == '"' || b == '\\') break;
        if (canonical && (b == '<' || b == '>' || b == '&' || b == 0xE2)) break;
        ++p;
    }
    return p;
}

template <class Out>
void write_string(Out& out, std::string_view s, Style style) {
    static constexpr char kHex[] = "0123456789abcdef";
    const bool canonical = style == Style::Canonical;
    out.put('"');
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p < end) {
        const char* run = unescaped_run(p, end, canonical);
        out.put(std::string_view(p, static_cast<std::size_t>(run - p)));
        p = run;
        if (p == end) break;
        const auto b = static_cast<unsigned char>(*p);
        std::string_view escape;
        std::size_t consumed = 1;
        char buf[6];
        switch (b) {
            case '"': escape = "\\\""; break;
            case '\\': escape = "\\\\"; break;
            case '\b': escape = "\\b"; break;
            case '\f': escape = "\\f"; break;
            case '\n': escape = "\\n"; break;
            case '\r': escape = "\\r"; break;
            case '\t': escape = "\\t"; break;
            case '<': escape = "\\u003c"; break;
            case '>': escape = "\\u003e"; break;
            case '&': escape = "\\u0026"; break;
            case 0xE2:
                if (end - p >= 3 && static_cast<unsigned char>(p[1]) == 0x80 &&
                    (static_cast<unsigned char>(p[2]) == 0xA8 || static_cast<unsigned char>(p[2]) == 0xA9)) {
                    escape = static_cast<unsigned char>(p[2]) == 0xA8 ? "\\u2028" : "\\u2029";
                    consumed = 3;
                } else {
                    // Any other character starting with 0xE2 is passed on unchanged, one byte at
                    // this step.
                    escape = std::string_view(p, 1);
                }
                break;
            default:
                std::memcpy(buf, "\\u00", 4);
                buf[4] = kHex[b >> 4];
                buf[5] = kHex[b & 0xF];
                escape = std::string_view(buf, 6);
                break;
        }
        out.put(escape);
        p += consumed;
    }
    out.put('"');
}

template <class Out>
void newline(Out& out, std::size_t depth) {
    out.put('\n');
    // Pretty output indents two spaces per level.
    out.spaces(depth * 2);
}

template <class Out>
void write_value(Out& out, const Value& v, Style style, std::size_t depth) {
    const bool pretty = style == Style::Pretty;
    switch (v.type()) {
        case Type::Null: out.put(std::string_view("null")); return;
        case Type::Bool: out.put(std::string_view(v.as_bool() ? "true" : "false")); return;
        case Type::Number: out.put(v.number_text()); return;
        case Type::String: write_string(out, v.as_string(), style); return;
        case Type::Array: {
            const Array& a = v.as_array();
            out.put('[');
            bool first = true;
            for (const Value& e : a) {
                if (!first) out.put(',');
                first = false;
                if (pretty) newline(out, depth + 1);
                write_value(out, e, style, depth + 1);
            }
            // An empty container stays "[]" with no line break inside.
            if (pretty && !a.empty()) newline(out, depth);
            out.put(']');
            return;
        }
        case Type::Object: {
            const Object& o = v.as_object();
            out.put('{');
            bool first = true;
            // Members iterate in key order, so every style writes keys sorted by bytes.
            for (const auto& [key, member] : o) {
                if (!first) out.put(',');
                first = false;
                if (pretty) newline(out, depth + 1);
                write_string(out, key, style);
                out.put(std::string_view(pretty ? ": " : ":"));
                write_value(out, member, style, depth + 1);
            }
            if (pretty && !o.empty()) newline(out, depth);
            out.put('}');
            return;
        }
    }
}

// The Counter pass sizes the string and the Cursor pass fills exactly count.n bytes; the two
// passes must emit the same bytes.
std::string write(const Value& v, Style style) {
    Counter count;
    write_value(count, v, style, 0);
    std::string text(count.n, '\0');
    Cursor out{text.data()};
    write_value(out, v, style, 0);
    return text;
}

}  // namespace

std::string write_compact(const Value& v) { return write(v, Style::Compact); }

// The byte length write_compact would produce, without building it.
std::size_t compact_size(const Value& v) {
    Counter count;
    write_value(count, v, Style::Compact, 0);
    return count.n;
}

std::string write_pretty(const Value& v) { return write(v, Style::Pretty); }

std::string write_canonical(const Value& v) { return write(v, Style::Canonical); }

std::size_t quoted_size(std::string_view s) {
    Counter count;
    write_string(count, s, Style::Compact);
    return count.n;
}

// Writes exactly quoted_size(s) bytes at to and returns the end; the caller makes that room.
char* write_quoted(char* to, std::string_view s) {
    Cursor c{to};
    write_string(c, s, Style::Compact);
    return c.p;
}

void append_quoted(std::string& out, std::string_view s) {
    Buffer b{out};
    write_string(b, s, Style::Compact);
}

std::string quote(std::string_view s) {
    std::string text;
    text.reserve(quoted_size(s));
    append_quoted(text, s);
    return text;
}

// True when the text holds a C1 control character, U+0080 to U+009F, whose UTF-8 form is 0xC2
// followed by 0x80 to 0x9F.
bool has_c1(std::string_view s) {
    for (std::size_t i = s.find('\xC2'); i != std::string_view::npos && i + 1 < s.size(); i = s.find('\xC2', i + 1))
        if (static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
    return false;
}

std::string quote_inert(std::string_view s) {
    const std::string quoted = quote(s);
    if (!has_c1(quoted)) return quoted;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(quoted.size() + 16);
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        // The byte after i, or 0 past the end.
        const auto c = static_cast<unsigned char>(i + 1 < quoted.size() ? quoted[i + 1] : 0);
        if (quoted[i] == '\xC2' && c >= 0x80 && c <= 0x9F) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
            ++i;
        } else {
            out += quoted[i];
        }
    }
    return out;
}

// ASCII bytes take one step and other sequences are measured by utf8_sequence; any rejected
// sequence makes the text invalid, and an empty text is valid.
bool valid_utf8(std::string_view s) {
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p < end) {
        // Skip plain ASCII eight bytes at a time.
        while (end - p >= 8 && (load8(p) & kHighs) == 0) p += 8;
        if (p == end) break;
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        if (*u < 0x80) {
            ++p;
            continue;
        }
        const std::size_t n = utf8_sequence(u, reinterpret_cast<const unsigned char*>(end));
        if (n == 0) return false;
        p += n;
    }
    return true;
}

}  // namespace json
