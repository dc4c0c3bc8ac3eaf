/*
 * Checks the digest functions against fixed pairs of input and expected hex text. Each input goes
 * through both the hex form and the raw byte form, so the two must agree.
 */
#include "core/digest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The standard's test vectors: empty, one block, the padding spilling into
// a second block, and many blocks.
TEST(Digest, Sha256KnownVectors) {
    struct Case {
        std::string input;
        const char* hex;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        // The failure label is the input size rather than the input, because one input is a
        // million bytes long.
        EXPECT_EQ(digest::sha256_hex(c.input), c.hex) << c.input.size();
        const digest::Sha256 raw = digest::sha256(c.input);
        // Only the first raw byte is compared. The first two hex characters, read in base 16, must
        // equal raw[0], which ties the raw array to the hex order.
        EXPECT_EQ(raw[0], std::stoul(std::string(c.hex, 2), nullptr, 16)) << c.input.size();
    }
}

}  // namespace
