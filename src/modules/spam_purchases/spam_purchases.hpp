// Recovery of original spam filter purchases, and filter assignments.
#pragma once

#include "cli/cli.hpp"

namespace spam_purchases {

// The `purchases` group (get, renew, reconcile, continue, abandon), grafted
// under `spam`.
cli::Command command();

// The `assignments` group (review, commit), grafted under `spam`.
cli::Command assignment_command();

}  // namespace spam_purchases
