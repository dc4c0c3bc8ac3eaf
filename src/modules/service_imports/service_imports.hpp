// The service_imports command module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace service_imports {

// A canonical positive id: 1 to 19 digits, no sign, no leading zero, at most
// 9223372036854775807.
Result<std::int64_t> id(std::string_view text);

// Succeeds when value is an object whose member `name` is the boolean
// `expected`.
Status flag(const json::Value& value, std::string_view name, bool expected);

// A reply text of minimum to maximum characters without control, escape or
// format characters, copied. value is nullptr when the member is absent.
Result<json::Value> text(const json::Value* value, std::size_t minimum, std::size_t maximum);

// A plain lower-case DNS host name of at least two labels.
bool domain(std::string_view text);

}  // namespace service_imports
