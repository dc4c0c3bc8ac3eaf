// OAuth tokens: their exchange at a token endpoint, their stored form and
// their storage under a connection's credential key.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/rfc3339.hpp"
#include "core/secret.hpp"
#include "net/client.hpp"
#include "state/config.hpp"

namespace credentials {
class SecretStore;
}

namespace auth {

using Time = rfc3339::Time;
using Now = rfc3339::Now;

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

// The current UTC time from now, or the system clock when now is null.
Time current(const Now& now);

}  // namespace auth
