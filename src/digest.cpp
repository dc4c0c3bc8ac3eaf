/*
 * Computes SHA-256 digests with OpenSSL's one-shot EVP_Digest and spells them as lower-case hex.
 */
#include "digest.hpp"

#include <openssl/evp.h>

namespace digest {

Sha256 sha256(std::string_view bytes) {
    Sha256 out{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr);
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    Sha256 d = sha256(bytes);
    std::string out;
    // 32 digest bytes give 64 hex digits.
    out.reserve(64);
    for (unsigned char c : d) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

}  // namespace digest
