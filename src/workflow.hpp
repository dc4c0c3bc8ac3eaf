// The request engine: sessions, the mutation path, waiting and paged reads.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "client.hpp"
#include "config.hpp"
#include "inventory.hpp"
#include "json.hpp"
#include "result.hpp"
#include "secret.hpp"

namespace app {
class App;
}

namespace workflow {

// The connection of one command: its client and the selected profile.
struct Session {
    const client::Client* client = nullptr;
    std::string profile_name;
    config::Profile profile;

    // One authenticated call, no capability check, no confirmation, no key.
    Result<json::Value> request(app::App& app, const inventory::Matches& flags, std::string_view method,
                                std::string_view path, const json::Value* body,
                                const client::Headers& headers) const;
    // Proves the token belongs to a valid principal that may act for the
    // selected account; asks "/api/v1/me" once per token and origin.
    Result<struct BoundAccess> bound_access(app::App& app, const inventory::Matches& flags) const;
    Result<std::string> principal_id(app::App& app, const inventory::Matches& flags) const;
};

// A prepared mutation; its body is wiped when dropped.
struct Request {
    std::string method;
    std::string path;
    std::optional<json::Value> body;
    client::Headers headers;

    Request() = default;
    Request(std::string m, std::string p, std::optional<json::Value> b = std::nullopt, client::Headers h = {})
        : method(std::move(m)), path(std::move(p)), body(std::move(b)), headers(std::move(h)) {}
    Request(Request&&) = default;
    Request& operator=(Request&&) = default;
    ~Request();
};

struct BoundAccess {
    secret::Secret token;
    std::string principal_id;
};

// A time-out text ("5m0s", "1.5h", "300000000000ns", "0") as a duration of at
// most 24 hours; anything else is "Invalid --timeout duration." (exit 2).
Result<std::chrono::nanoseconds> duration(std::string_view text);

// A JSON string as it is; any other value as its compact JSON text.
std::string string_id(const json::Value& v);

// With --wait (and without --dry-run), follows the operation a mutation's
// answer names; otherwise the answer unchanged.
Result<json::Value> wait_if_requested(app::App& app, const inventory::Matches& flags, const Session& session,
                                      json::Value value);

// The refusal of an operation answer that fails verification.
error::Error operation_receipt();

}  // namespace workflow

namespace workflow {

// Whether a path (query ignored) falls under a route template such as
// "/accounts/{account}/dns/zones"; "/api/v1" is put in front of a template
// that lacks it.
bool route_matches(std::string_view route_template, std::string_view path);
// The first enabled capability entry for this method and path, or null.
const json::Value* capability_entry(const json::Value& entries, std::string_view method, std::string_view path);
error::Error not_enabled();
error::Error principal_error();

// The path as the server would route it: query cut, trailing "/" removed,
// lower-cased, percent-decoded up to 16 rounds.
std::string canonical_secret_path(std::string_view path);
// A one-time credential claim being consumed.
bool secret_consumption(std::string_view path);
// A request whose answer would carry a one-time secret.
bool secret_request(std::string_view method, std::string_view path);

}  // namespace workflow
