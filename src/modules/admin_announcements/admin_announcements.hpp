// Administrative plain-text announcements.
#pragma once

#include "cli/cli.hpp"

namespace admin_announcements {

// The `announcements` group with the audiences `companies` and `users`, each
// holding review, send and get; grafted under `admin`.
cli::Command command();

}  // namespace admin_announcements
