// The built-in commands: connections, profiles and the context.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "cli/inventory.hpp"
#include "core/result.hpp"
#include "net/client.hpp"
#include "state/config.hpp"

namespace dispatch {

// The bound of the browser login wait: a valid --timeout, capped at 900 s.
Result<std::chrono::nanoseconds> browser_login_wait(std::string_view timeout_text);

Status profiles_list(app::App& app, const inventory::Matches& leaf, const config::Selection& selection);
Status profiles_use(app::App& app, const inventory::Matches& leaf, const std::string& name);
// Takes no leaf or client: it drops the named profile's stored credential, clearing a damaged
// entry if need be, then the profile itself.
Status profiles_remove(app::App& app, const config::Selection& selection, const std::string& name);
Status context_show(app::App& app, const inventory::Matches& leaf, const config::Selection& selection);
Status context_use(app::App& app, const inventory::Matches& leaf, const config::Selection& selection,
                   const client::Client& client);
// Browser approval; refused with a usage error under --no-input.
Status login(app::App& app, const inventory::Matches& leaf, const config::Selection& selection,
             const client::Client& client);
// Client-credentials login, with the secret read from input and never from arguments.
Status login_service(app::App& app, const inventory::Matches& leaf, const config::Selection& selection,
                     const client::Client& client);
// Asks the server to revoke, then deletes the local credential only if it still holds the value
// read at the start.
Status logout(app::App& app, const inventory::Matches& leaf, const config::Selection& selection,
              const client::Client& client);

}  // namespace dispatch
