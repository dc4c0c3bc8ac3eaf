// Internal to the secret_claims module.
#pragma once

#include "modules/secret_claims/secret_claims.hpp"

namespace secret_claims::detail {

// The delivery of a checked plan: preview, confirmation, output file,
// request key, journal, issuer request, consume request, write.
Result<json::Value> deliver(app::App& app, const inventory::Matches& flags, const workflow::Session& session,
                            Plan& plan);

// A code point below 32 or from 127 to 159.
bool has_control(std::string_view text);

}  // namespace secret_claims::detail
