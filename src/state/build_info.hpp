// The public build record embedded in the program image at build time.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace build_info {

// The compact JSON text of the record.
std::string_view text();
// The record as a JSON value; a record that does not parse is a build defect
// and stops the process.
json::Value json();
// The "version" string of the record; stops the process when it is not a string.
std::string version();

}  // namespace build_info
