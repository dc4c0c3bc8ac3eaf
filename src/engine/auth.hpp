// Authorization: principals, the portal's authorization configuration and
// scopes, OAuth tokens (exchange, stored form, storage) and the bearer token
// of an ordinary connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/principal.hpp"
#include "core/rfc3339.hpp"
#include "net/client.hpp"
#include "net/token.hpp"
#include "state/config.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"

namespace auth {

// The shared time helpers under the names this layer has always used.
inline std::string format_time(Time t) { return rfc3339::format(t); }
inline std::optional<Time> parse_rfc3339(std::string_view text) { return rfc3339::parse(text); }
inline bool valid_principal_id(std::string_view text) { return principal::valid_id(text); }

// Where the portal's authorization server is and what it offers. Nothing of
// it is secret, cached or stored.
struct Discovery {
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::string revocation_endpoint;
    std::string client_id;
    std::vector<std::string> scopes;
    std::vector<std::string> sensitive_scopes;
    std::vector<std::string> owner_scopes;

    // GET /api/v1/auth/config without credentials, accepted only when all
    // three endpoints lie on the client's origin under "/oauth/" and a public
    // client id is named. Failures are exit code 3, the request's own errors
    // unchanged.
    static Result<Discovery> read(const client::Client& client);

    // The scopes a login asks for: the requested --scope values split at
    // commas and white space, or else the advertised read-only scopes that are
    // neither administrative nor sensitive ("account:read" when none is left).
    // "*" is refused with exit code 2.
    Result<std::vector<std::string>> selected_scopes(const std::vector<std::string>& requested) const;
};

// A token is used only while more than this is left of its life.
inline constexpr std::chrono::seconds kReuseMargin{30};

// The bearer token of an ordinary connection: the environment token when it
// is not empty; otherwise the stored token of the connection, read under the
// connection's refresh lock and renewed (with refresh-token rotation) when
// 30 seconds or less of its life remain. The result is the caller's copy.
Result<secret::Secret> access_token(const config::ConfigStore& config_store, credentials::SecretStore& secrets,
                                    std::string_view profile_name, const config::Profile& profile,
                                    const client::Client& client, const secret::Secret& environment_token,
                                    const Now& now = {});

}  // namespace auth
