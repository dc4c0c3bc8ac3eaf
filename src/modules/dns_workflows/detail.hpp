// Helpers shared by the files of the dns_workflows module only.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/rfc3339.hpp"
#include "modules/dns_workflows/dns_workflows.hpp"
#include "core/json.hpp"
#include "state/config.hpp"

namespace dns_workflows::detail {

// The next code point of UTF-8 text at i (advanced past it), or nullopt for
// bytes that are not well-formed UTF-8.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i);

// Whether any character of s is a format character (general category Cf).
bool has_format(std::string_view s);
bool cased(char32_t c);
bool case_ignorable(char32_t c);
// Full Unicode lower-casing, as a name is compared case-insensitively.
std::string lower(std::string_view s);

// The strict timestamp pattern alone.
bool date_pattern(std::string_view s);

using Instant = ::rfc3339::Instant;
// An RFC 3339 date-time with an offset ("T"/"t", any fraction digits,
// "Z"/"z" or +hh:mm/-hh:mm); a leap second counts as the second before it.
std::optional<Instant> rfc3339(std::string_view s);

// JSON equality as the answer checks want it: numbers by value, an integer
// never equal to a number with a fraction or exponent.
bool equal(const json::Value& a, const json::Value& b);

// The member of value under key, or null when absent or value is no object.
inline const json::Value* member(const json::Value& value, std::string_view key) { return value.find(key); }

// Wipes an input document on every path that does not hand it to the plan.
class Document {
public:
    explicit Document(json::Value value) : value_(std::move(value)) {}
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    ~Document() {
        if (value_) config::erase_json(*value_);
    }
    json::Value& operator*() { return *value_; }
    json::Value* operator->() { return &*value_; }
    json::Value release() {
        json::Value out = std::move(*value_);
        value_.reset();
        return out;
    }

private:
    std::optional<json::Value> value_;
};

// The webhook answers of list, deliveries, update and delete (not previews).
Result<json::Value> webhook_projection(const Plan& plan, const json::Value& data);

}  // namespace dns_workflows::detail
