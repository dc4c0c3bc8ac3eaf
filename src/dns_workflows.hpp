// The dns_workflows command module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "result.hpp"

namespace dns_workflows {

// --- shared value validators ---

// A canonical UUID in lower case: 36 bytes, dashes at 8, 13, 18 and 23,
// "0"-"9" and "a"-"f" elsewhere.
bool uuid(std::string_view text);

// --- command builders ---

// The commands of the `dns creation-changes` group: the publication recovery
// commands with --administrator required.
std::vector<cli::Command> additional_creation_commands();

}  // namespace dns_workflows
