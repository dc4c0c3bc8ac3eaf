// Paid shared mailboxes of a Workspace and their members.
#pragma once

#include "cli/cli.hpp"

namespace shared_mailboxes {

// The `shared-mailboxes` group with its `members` group (under `workspace`).
cli::Command command();

}  // namespace shared_mailboxes
