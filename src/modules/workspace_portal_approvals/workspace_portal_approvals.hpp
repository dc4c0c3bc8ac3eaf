// Portal approvals of Workspace maintenance actions.
#pragma once

#include "cli/cli.hpp"

namespace workspace_portal_approvals {

// The `portal-approvals` group (get, reapprove); grafted under `workspace`
// and under `admin workspace`.
cli::Command command();

}  // namespace workspace_portal_approvals
