#include "core/digest.hpp"

// OpenSSL's own SHA-256 functions rather than EVP_Digest: EVP fetches the
// digest through the provider machinery, which, linked into the program,
// brings every algorithm's tables along (a third of a megabyte the loader
// relocates on every start, `orvanta version` included).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "core/text.hpp"

namespace digest {

Sha256 sha256(std::string_view bytes) {
    static_assert(std::tuple_size_v<Sha256> == SHA256_DIGEST_LENGTH);
    Sha256 out{};
    SHA256_CTX context;
    SHA256_Init(&context);
    SHA256_Update(&context, bytes.data(), bytes.size());
    SHA256_Final(out.data(), &context);
    OPENSSL_cleanse(&context, sizeof context);
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 d = sha256(bytes);
    return text::hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace digest
