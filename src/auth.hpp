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

#include "client.hpp"
#include "config.hpp"
#include "result.hpp"
#include "secret.hpp"

namespace credentials {
class SecretStore;
}

namespace auth {

// "user:" or "service:" followed by a lower-case canonical UUID.
bool valid_principal_id(std::string_view text);

// A UTC instant. Stored instants before 1677 or after 2262, which nanoseconds
// since the epoch cannot hold, are held at the nearest end of that range: they
// are only ever compared with the present, and the answer stays the same.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
// The source of the current UTC time; a null function is the system clock.
using Now = std::function<Time()>;

// RFC 3339 in UTC with "Z" and none, 3, 6 or 9 fractional digits, as few as
// keep the exact instant (the stored form of expires_at).
std::string format_time(Time t);
// Any RFC 3339 date-time text (numeric offset or "Z"), as a UTC instant.
std::optional<Time> parse_rfc3339(std::string_view text);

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

// An OAuth token. Move-only: the access and refresh tokens are wiped when
// dropped.
struct Token {
    secret::Secret access_token;
    secret::Secret refresh_token;  // empty: the token cannot be renewed
    std::string token_type;
    std::int64_t expires_in = 0;
    Time expires_at{};  // the epoch when unknown, so such a token counts as expired
    std::string scope;

    // Reads a token from its JSON text (a token endpoint's answer or the
    // stored form). Failure is exit code 1 "The server or file returned
    // invalid JSON."; callers word their own failure where theirs differs.
    static Result<Token> parse(std::string_view text);

    // The stored form: one compact JSON object, members in declared order.
    // Failure (a text that is not UTF-8) is exit code 1 "The server or file
    // returned invalid JSON.".
    Result<secret::Secret> to_json() const;

    // Posts one grant form to the token endpoint (one attempt) and accepts
    // only a short-lived (1 to 300 s) bearer token; expires_at is computed
    // from now. The caller wipes the form values afterwards.
    static Result<Token> exchange(const client::Client& client, std::string_view token_endpoint,
                                  const client::Fields& form, const Now& now = {});

    // Saves the token under the connection's credential key. Any failure of
    // the credential store is exit code 3 "System credential store is
    // unavailable; no token was saved to a plaintext file.".
    Status store(credentials::SecretStore& secrets, std::string_view profile_name,
                 const config::Profile& profile) const;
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
