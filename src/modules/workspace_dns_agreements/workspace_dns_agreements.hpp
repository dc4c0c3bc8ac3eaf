// DNS-only maintenance agreements of Workspace domains.
#pragma once

#include "cli/cli.hpp"

namespace workspace_dns_agreements {

// Variant 0 gives the company group `dns-agreements` (under `workspace`), any
// other the operators' `dns-hub-agreements` (under `admin workspace`).
cli::Command command(int variant);

}  // namespace workspace_dns_agreements
