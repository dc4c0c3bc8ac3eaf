// The admin_servers command module.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace admin_servers {

// The provider configuration refusal (exit code 2).
error::Error invalid();

// A canonical positive id: 1 to 19 digits, no sign, no leading zero, at most
// 9223372036854775807.
Result<std::int64_t> exact_id(std::string_view text);

// A reply member that may be null: null stays null, an integer from 1 to
// 9223372036854775807 becomes that number. member is nullptr when absent;
// absence and every other value are refused.
Result<json::Value> nullable_id(const json::Value* member);

}  // namespace admin_servers
