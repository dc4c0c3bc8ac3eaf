// The bearer token of a command.
#include "app.hpp"
#include "text.hpp"

namespace app {

// Fails with a usage error when exactly one of --service-client-id and --service-secret-stdin is
// given; otherwise returns a copy of a non-empty environment token, or else exit code 3.
Result<secret::Secret> App::token(std::string_view profile_name, const config::Profile& profile,
                                  const client::Client& client, const inventory::Matches& leaf) {
    (void)profile_name;
    (void)profile;
    (void)client;
    std::string client_id = inventory::string_flag(leaf, "service-client-id");
    bool secret_stdin = inventory::boolean_flag(leaf, "service-secret-stdin");
    // True only when one is set without the other, e.g. an id without the stdin switch.
    if (client_id.empty() != !secret_stdin)
        return error::Error::usage("Use both --service-client-id ID and --service-secret-stdin.");
    if (!environment_token.empty()) return environment_token.clone();
    return error::Error(3, "No credentials in the system keychain for this profile and server. Run orvanta login.");
}

// Reads at most 8192 bytes into a Secret before any check, refuses oversized, non-UTF-8 or
// all-space input, and returns the text trimmed of Unicode white space.
Result<secret::Secret> App::service_secret(io::Reader& reader) {
    auto read = TRY(io::read_all(reader, 8192));
    secret::Secret bytes(std::move(read.data));
    if (read.over_limit) return error::Error::usage("Service secret exceeds the input limit.");
    if (!json::valid_utf8(bytes.view())) return error::Error::usage("No valid service secret was provided on stdin.");
    std::string_view trimmed = text::trim_unicode_space(bytes.view());
    if (trimmed.empty()) return error::Error::usage("No service secret was provided on stdin.");
    return secret::Secret(std::string(trimmed));
}

}  // namespace app
