// Delegates, mailing lists and rooms of a Workspace.
#pragma once

#include <string_view>

#include "cli/cli.hpp"

namespace mail_collaboration {

// The group of that name: "delegates", "lists" or "rooms" (under `workspace`).
cli::Command command(std::string_view group);

// Adds --version and a local --idempotency-key, then --input when asked for,
// then --confirm-address when asked for.
cli::Command write_flags(cli::Command command, bool input, bool confirm);

}  // namespace mail_collaboration
