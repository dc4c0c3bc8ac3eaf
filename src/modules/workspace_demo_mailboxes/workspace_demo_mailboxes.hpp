// Demo mailboxes of a Workspace in its demo period.
#pragma once

#include "cli/cli.hpp"

namespace workspace_demo_mailboxes {

// The `demo-mailboxes` group (create, status, reconcile), grafted under
// `workspace`.
cli::Command command();

}  // namespace workspace_demo_mailboxes
