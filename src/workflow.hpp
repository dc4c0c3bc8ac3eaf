// The request engine: sessions, the mutation path, waiting and paged reads.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "json.hpp"
#include "result.hpp"

namespace workflow {

// A time-out text ("5m0s", "1.5h", "300000000000ns", "0") as a duration of at
// most 24 hours; anything else is "Invalid --timeout duration." (exit 2).
Result<std::chrono::nanoseconds> duration(std::string_view text);

// A JSON string as it is; any other value as its compact JSON text.
std::string string_id(const json::Value& v);

}  // namespace workflow
