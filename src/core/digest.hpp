// SHA-256 digests.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace digest {

using Sha256 = std::array<unsigned char, 32>;

Sha256 sha256(std::string_view bytes);
// Lower-case hex of the digest.
std::string sha256_hex(std::string_view bytes);

}  // namespace digest
