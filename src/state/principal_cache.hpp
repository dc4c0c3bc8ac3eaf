// The verified identity behind one token, kept for the rest of a command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/digest.hpp"
#include "core/secret.hpp"

namespace auth {

struct PrincipalCache {
    std::string origin;
    std::string principal_id;
    std::vector<std::int64_t> account_ids;
    digest::Sha256 token_digest{};

    PrincipalCache() = default;
    PrincipalCache(const PrincipalCache&) = default;
    PrincipalCache& operator=(const PrincipalCache&) = default;
    ~PrincipalCache() { secret::wipe_bytes(token_digest.data(), token_digest.size()); }
};

}  // namespace auth
