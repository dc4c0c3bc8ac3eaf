// Value rules shared by the answer checks of the workspace_utilities module
// only. Each returns whether the value (null: the member is absent) fits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "modules/workspace_utilities/workspace_utilities.hpp"

namespace workspace_utilities::detail {

// The member of an object, or null when absent or object is not one.
const json::Value* member(const json::Value* object, std::string_view key);
// A string of minimum to maximum characters, free of control characters,
// terminal escapes and format characters.
bool bounded(const json::Value* value, std::size_t minimum, std::size_t maximum);
// A JSON number written as a plain integer within the bounds.
bool integer(const json::Value* value, std::int64_t minimum, std::int64_t maximum);
// Equal, as a JSON integer or a JSON string, to a plan value.
bool equals(const json::Value* value, std::int64_t expected);
bool equals(const json::Value* value, std::string_view expected);
bool boolean(const json::Value* value);
bool is(const json::Value* value, bool expected);
// An array of at most 10,000 distinct integers of at least 1; non-empty when
// asked, and holding `containing` when given.
bool ids(const json::Value* value, bool non_empty, std::optional<std::int64_t> containing);

// The whole answer of a DNS readiness read, verified and projected.
Result<json::Value> dns_status(const DnsStatus& kind, const json::Value& answer);

}  // namespace workspace_utilities::detail
