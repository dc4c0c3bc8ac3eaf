// The workspace_administration command module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace workspace_administration {

// The Workspace administration refusal (exit code 2).
error::Error invalid();
// The administration result could not be confirmed (exit code 4).
error::Error bad();

// A canonical positive id: 1 to 19 digits, no sign, no leading zero, at most
// 9223372036854775807.
Result<std::int64_t> id(std::string_view text);

// A Workspace version: 64 lower-case hexadecimal digits, optionally inside
// one pair of double quotes (as an ETag); returned without the quotes.
Result<std::string> version(std::string_view text);

// A deep copy of the listed members the value has; {} for a non-object.
json::Value pick(const json::Value& value, const std::vector<std::string_view>& names);

// An array of 1 to max_count distinct integers from 1 to
// 9223372036854775807, copied in order.
Result<json::Value> tasks(const json::Value& value, std::size_t max_count);

// An operation of this company and action with a UUID id and a known status,
// reduced to id, account_id, action and status.
Result<json::Value> operation(const json::Value& operation, std::int64_t account_id, std::string_view action);

}  // namespace workspace_administration
