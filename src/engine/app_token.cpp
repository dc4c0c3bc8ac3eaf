// The bearer token of a command.
#include "app/app.hpp"
#include "engine/auth.hpp"
#include "core/text.hpp"

namespace app {

// Two paths meet here. Without either service flag the ordinary connection token is returned; with
// both flags a client-credentials grant runs. Its secret is read from input on the first call, and
// its token is kept in service_client for later calls of the same command. One flag alone is a
// usage error.
Result<secret::Secret> App::token(std::string_view profile_name, const config::Profile& profile,
                                  const client::Client& client, const inventory::Matches& leaf) {
    std::string client_id = inventory::string_flag(leaf, "service-client-id");
    bool secret_stdin = inventory::boolean_flag(leaf, "service-secret-stdin");
    if (client_id.empty() && !secret_stdin) {
        if (!credential_store) {
            // Without a credential store, only a non-empty environment token can serve; otherwise
            // the call fails with exit code 3.
            if (!environment_token.empty()) return environment_token.clone();
            return error::Error(3, "No credentials in the system keychain for this profile and server. Run orvanta login.");
        }
        return auth::access_token(config_store, *credential_store, profile_name, profile, client, environment_token,
                                  utc_now);
    }
    if (client_id.empty() || !secret_stdin)
        return error::Error::usage("Use both --service-client-id ID and --service-secret-stdin.");

    // NUL bytes between profile name, endpoint and client id mark where each part ends; a later
    // call naming another context is refused by the check below.
    std::string key = std::string(profile_name) + '\0' + profile.endpoint + '\0' + client_id;
    if (!service_client) {
        secret::Secret secret = TRY(service_secret(*input));
        service_client = ServiceClient{key, std::move(secret), std::nullopt};
    } else if (service_client->context_key != key) {
        return error::Error(3, "Machine authentication context changed during this command.");
    }
    // The injected clock when one is set, else the system clock at nanosecond precision.
    auto now = utc_now ? utc_now() : std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    // A cached token is reused only with more than kReuseMargin left: with its 30 seconds, a token
    // expiring in 40 seconds is returned and one expiring in 20 is exchanged anew.
    if (service_client->token && now + auth::kReuseMargin < service_client->token->expires_at)
        return service_client->token->access_token.clone();

    auth::Discovery discovery = TRY(auth::Discovery::read(client));
    client::Fields form{{"grant_type", "client_credentials"},
                        {"client_id", client_id},
                        {"client_secret", std::string(service_client->secret.view())}};
    auto exchanged = auth::Token::exchange(client, discovery.token_endpoint, form, utc_now);
    // The form holds the plain secret; it is wiped before the result is looked at, on failure as
    // on success.
    for (auto& [name, value] : form) secret::wipe(value);
    if (!exchanged.ok()) return std::move(exchanged).take_error();
    auth::Token token = std::move(exchanged).take();
    // A refresh token in a client-credentials answer is refused, and any cached token is dropped
    // with it.
    if (!token.refresh_token.empty()) {
        service_client->token.reset();
        return error::Error(3, "Machine authentication returned an unexpected refresh token.");
    }
    // Cloned before the token moves into the cache.
    secret::Secret access = token.access_token.clone();
    service_client->token = std::move(token);
    return access;
}

// The secret is the input trimmed of Unicode space; input over the 8192-byte limit, ill-formed
// UTF-8, or nothing but space is a usage error.
Result<secret::Secret> App::service_secret(io::Reader& reader) {
    auto read = TRY(io::read_all(reader, 8192));
    // Wrapped in a Secret before any check, so every return path leaves the bytes in its care.
    secret::Secret bytes(std::move(read.data));
    if (read.over_limit) return error::Error::usage("Service secret exceeds the input limit.");
    if (!json::valid_utf8(bytes.view())) return error::Error::usage("No valid service secret was provided on stdin.");
    std::string_view trimmed = text::trim_unicode_space(bytes.view());
    if (trimmed.empty()) return error::Error::usage("No service secret was provided on stdin.");
    return secret::Secret(std::string(trimmed));
}

}  // namespace app
