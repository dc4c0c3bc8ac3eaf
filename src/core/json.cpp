#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "core/error.hpp"
#include "core/secret.hpp"

namespace json {

namespace {

const Array kEmptyArray;
const Object kEmptyObject;
const Value kNull;

// Length of the well-formed UTF-8 sequence at p (RFC 3629 table), or 0 when
// the bytes there are not one: this refuses overlongs, surrogates, code
// points above U+10FFFF and truncated sequences.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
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

// Length of the JSON number at the start of [p, end), or 0 when there is
// none. The caller decides whether anything may follow.
std::size_t scan_number(const char* p, const char* end) {
    const char* q = p;
    auto digit = [&](const char* at) { return at < end && *at >= '0' && *at <= '9'; };
    if (q < end && *q == '-') ++q;
    if (!digit(q)) return 0;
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
    long v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = hex_digit(p[i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

void append_utf8(std::string& out, unsigned long cp) {
    char buf[4];
    std::size_t n;
    if (cp < 0x80) {
        buf[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        buf[0] = static_cast<char>(0xC0 | (cp >> 6));
        buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        buf[0] = static_cast<char>(0xE0 | (cp >> 12));
        buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        buf[0] = static_cast<char>(0xF0 | (cp >> 18));
        buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    out.append(buf, n);
}

class Parser {
public:
    Parser(std::string_view text, const ParseOptions& options)
        : p_(text.data()), end_(text.data() + text.size()), options_(options) {}
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
    ~Parser() { secret::wipe(key_); }

    // Open containers are kept on an explicit stack, not the call stack.
    bool run(Value& root) {
        std::vector<Value*> open;
        Value* slot = &root;
        skip_ws();
        for (;;) {
            if (p_ == end_) return false;
            bool complete = true;
            switch (*p_) {
                case '[':
                case '{': {
                    const bool is_array = *p_ == '[';
                    ++p_;
                    if (open.size() >= options_.max_depth) return false;
                    *slot = is_array ? Value::array() : Value::object();
                    open.push_back(slot);
                    skip_ws();
                    if (p_ < end_ && *p_ == (is_array ? ']' : '}')) {
                        ++p_;
                        open.pop_back();
                    } else if (is_array) {
                        slot = &slot->as_array().emplace_back();
                        complete = false;
                    } else {
                        slot = member(*slot);
                        if (slot == nullptr) return false;
                        complete = false;
                    }
                    break;
                }
                case '"': {
                    std::string s;
                    if (!read_string(s)) return false;
                    *slot = Value(std::move(s));
                    secret::wipe(s);  // a short text stays in s's own buffer
                    break;
                }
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
                    *slot = Value();
                    break;
                default: {
                    const std::size_t n = scan_number(p_, end_);
                    if (n == 0) return false;
                    auto v = Value::number(std::string_view(p_, n));
                    *slot = std::move(*v);
                    p_ += n;
                    break;
                }
            }
            if (!complete) continue;

            // A value is finished: close containers until one takes another
            // element, or the document ends.
            for (;;) {
                skip_ws();
                if (open.empty()) return p_ == end_;
                if (p_ == end_) return false;
                Value* top = open.back();
                const char c = *p_++;
                if (c == ',') {
                    skip_ws();
                    if (top->is_array()) {
                        slot = &top->as_array().emplace_back();
                    } else {
                        slot = member(*top);
                        if (slot == nullptr) return false;
                    }
                    break;
                }
                if (c != (top->is_array() ? ']' : '}')) return false;
                open.pop_back();
            }
        }
    }

private:
    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0) {
            return false;
        }
        p_ += word.size();
        return true;
    }

    // Reads `"key" :` and returns the slot that receives the member's value.
    Value* member(Value& object) {
        if (p_ == end_ || *p_ != '"' || !read_string(key_)) return nullptr;
        skip_ws();
        if (p_ == end_ || *p_ != ':') return nullptr;
        ++p_;
        skip_ws();
        auto [it, inserted] = object.as_object().try_emplace(key_);
        if (!inserted) {
            if (options_.reject_duplicate_keys) return nullptr;
            it->second.wipe();
        }
        return &it->second;
    }

    // Reads the string literal at p_ into out. The literal is checked in full
    // first; its raw length bounds the decoded length, so out is allocated
    // at most once and no stray copy of a secret is left in freed memory.
    bool read_string(std::string& out) {
        const char* const begin = ++p_;
        const char* q = begin;
        bool escaped = false;
        for (;;) {
            if (q == end_) return false;
            const auto b = static_cast<unsigned char>(*q);
            if (b == '"') break;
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
            if (n == 0) return false;
            q += n;
        }
        p_ = q + 1;
        const auto raw = static_cast<std::size_t>(q - begin);
        if (raw > out.capacity()) secret::wipe(out);  // the old buffer is about to be freed
        if (!escaped) {
            out.assign(begin, q);
            return true;
        }
        out.clear();
        out.reserve(raw);
        const char* r = begin;
        while (r < q) {
            const char* run = r;
            while (r < q && *r != '\\') ++r;
            out.append(run, r);
            if (r == q) break;
            const char e = r[1];
            r += 2;
            switch (e) {
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    unsigned long cp = static_cast<unsigned long>(hex4(r));
                    r += 4;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        const auto low = static_cast<unsigned long>(hex4(r + 2));
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        r += 6;
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: out.push_back(e); break;  // '"', '\\', '/'
            }
        }
        return true;
    }

    const char* p_;
    const char* const end_;
    const ParseOptions& options_;
    std::string key_;  // reused for every key
};

enum class Style { Compact, Pretty, Canonical };

// The writers' output buffer. It grows by hand so that every buffer it
// leaves behind is wiped first: written documents are often request bodies
// that carry secrets.
class Sink {
public:
    void append(const char* p, std::size_t n) {
        make_room(n);
        out_.append(p, n);
    }
    void append(const char* begin, const char* end) { append(begin, static_cast<std::size_t>(end - begin)); }
    void append(std::string_view s) { append(s.data(), s.size()); }
    void push_back(char c) {
        make_room(1);
        out_.push_back(c);
    }
    void newline(std::size_t depth) {
        make_room(1 + depth * 2);
        out_.push_back('\n');
        out_.append(depth * 2, ' ');
    }
    std::string take() { return std::move(out_); }

private:
    void make_room(std::size_t n) {
        if (n <= out_.capacity() - out_.size()) return;
        std::string bigger;
        bigger.reserve(std::max(out_.capacity() * 2, out_.size() + n));
        bigger.append(out_);
        secret::wipe(out_);
        out_.swap(bigger);
    }

    std::string out_;
};

// Appends s as a JSON string literal. Runs of bytes that need no escape are
// copied in one piece.
void write_string(Sink& out, std::string_view s, Style style) {
    static constexpr char kHex[] = "0123456789abcdef";
    const bool canonical = style == Style::Canonical;
    out.push_back('"');
    const char* p = s.data();
    const char* const end = p + s.size();
    const char* run = p;
    while (p < end) {
        const auto b = static_cast<unsigned char>(*p);
        const char* escape = nullptr;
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
            case '<': if (canonical) escape = "\\u003c"; break;
            case '>': if (canonical) escape = "\\u003e"; break;
            case '&': if (canonical) escape = "\\u0026"; break;
            case 0xE2:
                if (canonical && end - p >= 3 && static_cast<unsigned char>(p[1]) == 0x80 &&
                    (static_cast<unsigned char>(p[2]) == 0xA8 || static_cast<unsigned char>(p[2]) == 0xA9)) {
                    escape = static_cast<unsigned char>(p[2]) == 0xA8 ? "\\u2028" : "\\u2029";
                    consumed = 3;
                }
                break;
            default:
                if (b < 0x20) {
                    std::memcpy(buf, "\\u00", 4);
                    buf[4] = kHex[b >> 4];
                    buf[5] = kHex[b & 0xF];
                    out.append(run, p);
                    out.append(buf, 6);
                    p += 1;
                    run = p;
                    continue;
                }
                break;
        }
        if (escape == nullptr) {
            ++p;
            continue;
        }
        out.append(run, p);
        out.append(std::string_view(escape));
        p += consumed;
        run = p;
    }
    out.append(run, end);
    out.push_back('"');
}

void write_value(Sink& out, const Value& v, Style style, std::size_t depth) {
    const bool pretty = style == Style::Pretty;
    switch (v.type()) {
        case Type::Null: out.append(std::string_view("null")); return;
        case Type::Bool: out.append(std::string_view(v.as_bool() ? "true" : "false")); return;
        case Type::Number: out.append(v.number_text()); return;
        case Type::String: write_string(out, v.as_string(), style); return;
        case Type::Array: {
            const Array& a = v.as_array();
            out.push_back('[');
            bool first = true;
            for (const Value& e : a) {
                if (!first) out.push_back(',');
                first = false;
                if (pretty) out.newline(depth + 1);
                write_value(out, e, style, depth + 1);
            }
            if (pretty && !a.empty()) out.newline(depth);
            out.push_back(']');
            return;
        }
        case Type::Object: {
            const Object& o = v.as_object();
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : o) {
                if (!first) out.push_back(',');
                first = false;
                if (pretty) out.newline(depth + 1);
                write_string(out, key, style);
                out.append(std::string_view(pretty ? ": " : ":"));
                write_value(out, member, style, depth + 1);
            }
            if (pretty && !o.empty()) out.newline(depth);
            out.push_back('}');
            return;
        }
    }
}

std::string write(const Value& v, Style style) {
    Sink out;
    write_value(out, v, style, 0);
    return out.take();
}

}  // namespace

Value::Value(Array a) : type_(Type::Array), array_(std::make_unique<Array>(std::move(a))) {}

Value::Value(Object o) : type_(Type::Object), object_(std::make_unique<Object>(std::move(o))) {}

Value::Value(std::int64_t v) : type_(Type::Number) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    text_.assign(buf, r.ptr);
}

Value::Value(std::uint64_t v) : type_(Type::Number) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    text_.assign(buf, r.ptr);
}

Value::Value(const Value& other) : type_(other.type_), bool_(other.bool_), text_(other.text_) {
    if (other.array_) array_ = std::make_unique<Array>(*other.array_);
    if (other.object_) object_ = std::make_unique<Object>(*other.object_);
}

Value::Value(Value&& other) noexcept
    : type_(other.type_),
      bool_(other.bool_),
      text_(std::move(other.text_)),
      array_(std::move(other.array_)),
      object_(std::move(other.object_)) {
    // A short text is copied out of the source's inline buffer, not handed
    // over: clear the bytes left there.
    secret::wipe(other.text_);
    other.type_ = Type::Null;
    other.bool_ = false;
}

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        // Copy first: other may live inside this value.
        Value copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        // Keep the old content alive until the move is done: other may live
        // inside it.
        Value old(std::move(*this));
        type_ = other.type_;
        bool_ = other.bool_;
        text_ = std::move(other.text_);
        array_ = std::move(other.array_);
        object_ = std::move(other.object_);
        secret::wipe(other.text_);
        other.type_ = Type::Null;
        other.bool_ = false;
    }
    return *this;
}

Value::~Value() = default;

void Value::reset(Type type) {
    Value old(std::move(*this));
    type_ = type;
    if (type == Type::Array) array_ = std::make_unique<Array>();
    if (type == Type::Object) object_ = std::make_unique<Object>();
}

std::optional<Value> Value::number(std::string_view text) {
    if (text.empty() || scan_number(text.data(), text.data() + text.size()) != text.size()) {
        return std::nullopt;
    }
    Value v;
    v.type_ = Type::Number;
    v.text_.assign(text);
    return v;
}

bool Value::is_integer() const {
    return type_ == Type::Number && text_.find_first_of(".eE") == std::string::npos;
}

std::optional<std::int64_t> Value::as_int64() const {
    if (!is_integer()) return std::nullopt;
    std::int64_t v = 0;
    const char* end = text_.data() + text_.size();
    const auto r = std::from_chars(text_.data(), end, v);
    if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> Value::as_uint64() const {
    if (!is_integer()) return std::nullopt;
    if (text_ == "-0") return 0;
    std::uint64_t v = 0;
    const char* end = text_.data() + text_.size();
    const auto r = std::from_chars(text_.data(), end, v);
    if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
    return v;
}

const Array& Value::as_array() const { return array_ ? *array_ : kEmptyArray; }

Array& Value::as_array() {
    if (type_ != Type::Array) reset(Type::Array);
    return *array_;
}

const Object& Value::as_object() const { return object_ ? *object_ : kEmptyObject; }

Object& Value::as_object() {
    if (type_ != Type::Object) reset(Type::Object);
    return *object_;
}

const Value* Value::find(std::string_view key) const {
    if (!object_) return nullptr;
    const auto it = object_->find(key);
    return it == object_->end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) {
    if (!object_) return nullptr;
    const auto it = object_->find(key);
    return it == object_->end() ? nullptr : &it->second;
}

const Value& Value::operator[](std::string_view key) const {
    const Value* v = find(key);
    return v ? *v : kNull;
}

void Value::set(std::string key, Value v) { as_object().insert_or_assign(std::move(key), std::move(v)); }

bool Value::erase(std::string_view key) {
    if (!object_) return false;
    const auto it = object_->find(key);
    if (it == object_->end()) return false;
    object_->erase(it);
    return true;
}

void Value::push(Value v) { as_array().push_back(std::move(v)); }

std::size_t Value::size() const {
    if (array_) return array_->size();
    if (object_) return object_->size();
    return 0;
}

bool Value::operator==(const Value& other) const {
    if (type_ != other.type_) return false;
    switch (type_) {
        case Type::Null: return true;
        case Type::Bool: return bool_ == other.bool_;
        case Type::Number:
        case Type::String: return text_ == other.text_;
        case Type::Array: return *array_ == *other.array_;
        case Type::Object: return *object_ == *other.object_;
    }
    return false;
}

void Value::wipe() {
    secret::wipe(text_);
    if (array_) {
        for (Value& e : *array_) e.wipe();
    }
    if (object_) {
        // Map keys are const in place; a node taken out of the map can be
        // written.
        while (!object_->empty()) {
            auto node = object_->extract(object_->begin());
            secret::wipe(node.key());
            node.mapped().wipe();
        }
    }
    array_.reset();
    object_.reset();
    type_ = Type::Null;
    bool_ = false;
}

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

std::string write_compact(const Value& v) { return write(v, Style::Compact); }

std::string write_pretty(const Value& v) { return write(v, Style::Pretty); }

std::string write_canonical(const Value& v) { return write(v, Style::Canonical); }

std::string quote(std::string_view s) {
    Sink out;
    write_string(out, s, Style::Compact);
    return out.take();
}

bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* const end = p + s.size();
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const std::size_t n = utf8_sequence(p, end);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

}  // namespace json
