// E-mail signatures, mailbox signature profiles and profile settings.
#pragma once

#include "cli/cli.hpp"

namespace mail_signatures {

// The `signatures` group and its whole subtree (under `workspace`).
cli::Command command();

// Kind 0 gives `mailbox`, any other kind `shared-mailbox`; each holds the
// `profile` group with get, put, export, import and bulk.
cli::Command profile_command(int kind);

// The `profile-settings` group (get, put).
cli::Command settings_command();

// Adds the flags every signature and profile write carries: --version
// (required) and a local --idempotency-key, after the existing arguments.
cli::Command write(cli::Command command);

}  // namespace mail_signatures
