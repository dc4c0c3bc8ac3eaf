// Recovery of original spam filter configuration changes.
#pragma once

#include "cli/cli.hpp"

namespace spam_configurations {

// The `configuration-changes` group (get, locate, reconcile, continue),
// grafted under `spam`.
cli::Command command();

}  // namespace spam_configurations
