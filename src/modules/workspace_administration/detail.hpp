// Helpers shared by the files of the workspace_administration module only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/validators.hpp"
#include "modules/workspace_administration/workspace_administration.hpp"

namespace workspace_administration::detail {

// The member's value as a signed 64-bit integer when it is a JSON number
// written as one (a missing member is null).
std::optional<std::int64_t> integer(const json::Value* value);
// An integer of at least minimum, or null when null is allowed.
bool integer_at_least(const json::Value* value, std::int64_t minimum, bool null_allowed);
bool integer_equal(const json::Value* value, std::int64_t expected);
bool boolean_equal(const json::Value* value, bool expected);
// A string of minimum to maximum bytes.
bool string_sized(const json::Value* value, std::size_t minimum, std::size_t maximum);
bool string_equal(const json::Value* value, std::string_view expected);
// A string of exactly 64 of "0"-"9" and "a"-"f".
using validators::lower_hex64;

// The preview or receipt of one of the five actions, verified and reduced.
Result<json::Value> action_answer(const Plan& plan, const json::Value& answer);

}  // namespace workspace_administration::detail
