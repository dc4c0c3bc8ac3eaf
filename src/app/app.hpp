// The application context: one per process, owning everything a command
// touches outside itself, so tests can replace each piece.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/client.hpp"
#include "state/config.hpp"
#include "state/credentials.hpp"
#include "cli/inventory.hpp"
#include "core/io.hpp"
#include "core/json.hpp"
#include "net/token.hpp"
#include "state/principal_cache.hpp"
#include "core/rfc3339.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"

namespace workflow {
struct Session;
}

namespace app {

// Terminal facts and the live standard error stream, behind an interface so
// tests run without a terminal.
class Console {
public:
    virtual ~Console() = default;
    virtual bool stdout_is_terminal() = 0;
    // Writes at once to the process's standard error.
    virtual Status write_error_now(std::string_view bytes) = 0;
    // Writes at once to the process's standard output.
    virtual Status write_output_now(std::string_view bytes) = 0;
};

class SystemConsole final : public Console {
public:
    bool stdout_is_terminal() override;
    Status write_error_now(std::string_view bytes) override;
    Status write_output_now(std::string_view bytes) override;
};

using BrowserOpener = std::function<Status(std::string_view url)>;

// Opens a URL in the user's browser without a shell.
Status open_browser(std::string_view url);

class App {
public:
    App(config::ConfigStore store, std::unique_ptr<io::Reader> input, bool interactive,
        std::unique_ptr<Console> console, BrowserOpener opener);
    App(App&&) = default;
    ~App();

    // The App of this process: configuration directory from the environment,
    // standard input, the terminal test of descriptor 0.
    static Result<App> system();

    // Renders a result in the chosen format: into the output buffer, or when
    // live straight to standard output in pieces, after what the buffer
    // already holds.
    Status print(const inventory::Matches& leaf, const json::Value& value);
    // One line on standard error, at once when live.
    Status progress(std::string_view line);
    // The typed confirmation of a change.
    Status confirm(const inventory::Matches& leaf, std::string_view account, std::string_view label);

    // The bearer token of this command's connection: the environment token,
    // the stored one, or a service client's token kept in memory.
    Result<secret::Secret> token(std::string_view profile_name, const config::Profile& profile,
                                 const client::Client& client, const inventory::Matches& leaf);
    // A service client's secret from standard input.
    static Result<secret::Secret> service_secret(io::Reader& reader);

    // A generic read: one page, or with --all every page, then printed.
    Status read(const inventory::Matches& leaf, const workflow::Session& session, std::string_view full_path);
    // Follows a server operation until it ends or --timeout passes.
    Result<json::Value> watch_result(const inventory::Matches& leaf, const workflow::Session& session,
                                     std::string_view operation_id);
    Status watch(const inventory::Matches& leaf, const workflow::Session& session, std::string_view operation_id);

    std::vector<std::string> excluded_products{"exchange"};
    config::ConfigStore config_store;
    std::unique_ptr<credentials::SecretStore> credential_store;
    secret::Secret environment_token;
    std::string output;
    std::string errors;
    // Every line shown through progress in this command, live or collected,
    // so a caller can tell what the user has already been told.
    std::string progress_shown;
    std::unique_ptr<io::Reader> input;
    bool interactive = false;
    bool live_errors = false;
    bool live_output = false;
    std::unique_ptr<Console> console;
    BrowserOpener browser_opener;
    // How the command's HTTPS client reaches the network (tests inject a fake).
    client::Options client_options;
    // The monotonic clock and sleeping, for operation watching.
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::steady_clock::duration)> sleep;

    // Per-command caches, emptied when a command starts.
    std::optional<auth::PrincipalCache> principal_cache;
    struct ServiceClient {
        std::string context_key;
        secret::Secret secret;
        std::optional<auth::Token> token;
    };
    std::optional<ServiceClient> service_client;
    // UTC time for token lifetimes (null: the system clock).
    auth::Now utc_now;

    // Empties the per-command caches, so nothing of an earlier command leaks
    // into the next one.
    void reset_command_caches();
};

}  // namespace app
