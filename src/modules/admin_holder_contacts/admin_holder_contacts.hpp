// Registrar holder contact administration.
#pragma once

#include "cli/cli.hpp"

namespace admin_holder_contacts {

// The `holder-contacts` group with its nine commands, grafted under `admin`.
cli::Command command();

}  // namespace admin_holder_contacts
