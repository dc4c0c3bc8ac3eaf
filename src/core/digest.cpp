#include "core/digest.hpp"

#include <openssl/evp.h>

#include "core/text.hpp"

namespace digest {

Sha256 sha256(std::string_view bytes) {
    Sha256 out{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr);
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 d = sha256(bytes);
    return text::hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace digest
