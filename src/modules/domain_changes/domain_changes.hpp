// Recovery of original domain and nameserver changes.
#pragma once

#include "cli/cli.hpp"

namespace domain_changes {

// Variant 0 gives `changes` (under `domains`), any other `nameserver-changes`
// (under `dns`); both hold get, reconcile, continue and abandon.
cli::Command command(int variant);

}  // namespace domain_changes
