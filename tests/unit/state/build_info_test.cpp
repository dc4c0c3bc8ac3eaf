/*
 * Checks the build record linked into the program: a fixed text marker, two zero bytes, a 32-bit
 * little-endian JSON length, the JSON text, then its SHA-256 digest. The record's JSON must equal
 * what build_info reports, with its keys, field types and version.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "state/build_info.hpp"
#include "core/digest.hpp"

extern "C" {
extern const unsigned char orvanta_build_record[];
extern const std::size_t orvanta_build_json_length;
}

namespace {

TEST(BuildRecord, SectionLayout) {
    const unsigned char* r = orvanta_build_record;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r), 30), "orvanta public build record v1");
    EXPECT_EQ(r[30], 0);
    EXPECT_EQ(r[31], 0);
    // Bytes 32 to 35 hold the length least significant byte first; the top byte is widened before
    // the 24-bit shift so the result stays unsigned.
    std::uint32_t n = r[32] | (r[33] << 8) | (r[34] << 16) | (static_cast<std::uint32_t>(r[35]) << 24);
    ASSERT_EQ(n, orvanta_build_json_length);
    std::string_view json_text(reinterpret_cast<const char*>(r) + 36, n);
    EXPECT_EQ(json_text, build_info::text());
    EXPECT_EQ(json_text.back(), '}');
    digest::Sha256 expected = digest::sha256(json_text);
    // The 32-byte digest starts right after the JSON text, at offset 36 + n.
    EXPECT_EQ(std::memcmp(r + 36 + n, expected.data(), expected.size()), 0);
}

TEST(BuildRecord, KeysInOrderAndTypes) {
    json::Value record = build_info::json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : record.as_object()) keys.push_back(k);
    // Keys come back in alphabetical order.
    EXPECT_EQ(keys, (std::vector<std::string>{"language", "lock_sha256", "package_name", "producer_commit",
                                              "producer_release", "schema_version", "source_dirty",
                                              "source_revision", "target", "version"}));
    EXPECT_EQ(record["package_name"].as_string(), "orvanta-cli");
    EXPECT_EQ(record["lock_sha256"].as_string().size(), 64u);
    EXPECT_EQ(record["producer_commit"].as_string().size(), 40u);
    EXPECT_EQ(record["source_revision"].as_string().size(), 40u);
    EXPECT_TRUE(record["source_dirty"].is_bool());
    EXPECT_EQ(build_info::version(), record["version"].as_string());
}

}  // namespace
