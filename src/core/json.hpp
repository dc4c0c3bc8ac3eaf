// JSON values whose numbers keep the exact text they were read with, objects
// with keys in byte order, a strict parser and compact, pretty and canonical
// writers. Strings can be wiped on request (secrets travel in JSON bodies).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace json {

enum class Type { Null, Bool, Number, String, Array, Object };

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;  // byte order of keys

class Value {
public:
    Value() = default;  // null
    Value(std::nullptr_t) {}
    Value(bool b) : type_(Type::Bool), bool_(b) {}
    Value(const char* s) : type_(Type::String), text_(s) {}
    Value(std::string s) : type_(Type::String), text_(std::move(s)) {}
    Value(std::string_view s) : type_(Type::String), text_(s) {}
    Value(Array a);
    Value(Object o);
    // Integers are written in plain decimal.
    Value(int v) : Value(static_cast<std::int64_t>(v)) {}
    Value(std::int64_t v);
    Value(std::uint64_t v);
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();

    // A number from its JSON text; the text must be a valid JSON number.
    static std::optional<Value> number(std::string_view text);
    static Value array() { return Value(Array{}); }
    static Value object() { return Value(Object{}); }

    Type type() const { return type_; }
    bool is_null() const { return type_ == Type::Null; }
    bool is_bool() const { return type_ == Type::Bool; }
    bool is_number() const { return type_ == Type::Number; }
    bool is_string() const { return type_ == Type::String; }
    bool is_array() const { return type_ == Type::Array; }
    bool is_object() const { return type_ == Type::Object; }

    bool as_bool() const { return bool_; }
    // Text of a string, or the exact text of a number.
    const std::string& as_string() const { return text_; }
    const std::string& number_text() const { return text_; }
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
    void set(std::string key, Value v);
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
    void reset(Type type);

    Type type_ = Type::Null;
    bool bool_ = false;
    std::string text_;                // string or number text
    std::unique_ptr<Array> array_;    // set exactly when type_ is Array
    std::unique_ptr<Object> object_;  // set exactly when type_ is Object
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

// Compact writer: no whitespace. Strings escape '"', '\\', and controls below
// 0x20 (\b \f \n \r \t, else \u00xx lower-case); everything else as UTF-8.
std::string write_compact(const Value& v);
// Two-space indented writer: "key": value, empty containers as [] and {}.
std::string write_pretty(const Value& v);
// Compact, then '<' '>' '&' U+2028 U+2029 as \u003c \u003e \u0026 \u2028 \u2029.
std::string write_canonical(const Value& v);
// A JSON string literal for s (with quotes), escaped as write_compact does.
// Writers copy string bytes as they are: check valid_utf8 first when a text
// may not be UTF-8.
std::string quote(std::string_view s);

// True when s is well-formed UTF-8 (no surrogates, no overlongs).
bool valid_utf8(std::string_view s);

}  // namespace json
