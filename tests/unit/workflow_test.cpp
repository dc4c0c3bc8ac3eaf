/*
 * Checks duration parsing against accepted and refused texts, and string_id on string, number and
 * null values.
 */
#include <gtest/gtest.h>

#include "workflow.hpp"

namespace {

TEST(Duration, AcceptedTexts) {
    // Values are nanoseconds: 1.5h is 1.5 × 3,600 × 10^9 = 5,400,000,000,000, the same as 1h30m,
    // 90m and 30m1h, so units may come in any order.
    const std::pair<const char*, long long> table[] = {
        {"0", 0},
        {" 5m0s ", 300'000'000'000LL},
        {"300000000000ns", 300'000'000'000LL},
        {"1h30m", 5'400'000'000'000LL},
        {"90m", 5'400'000'000'000LL},
        {"1.5h", 5'400'000'000'000LL},
        {"30m1h", 5'400'000'000'000LL},
        {"1ms", 1'000'000LL},
        {"2us", 2'000LL},
        {"2\xC2\xB5s", 2'000LL},
        {"24h", 86'400'000'000'000LL},
        {"0s", 0},
    };
    for (auto [text, ns] : table) {
        auto d = workflow::duration(text);
        ASSERT_TRUE(d.ok()) << text;
        EXPECT_EQ(d.value().count(), ns) << text;
    }
}

TEST(Duration, RefusedTexts) {
    // 24h is accepted and one nanosecond more is refused; a bare number other than 0 needs a unit,
    // and inner spaces, signs, exponents and half-written fractions are refused, while outer
    // spaces are not.
    for (const char* text : {"", "5", "1d", "-1s", "1 s", "1S", "1e3s", "24h1ns", "1.s", ".5s", "1h 30m", "+1s"}) {
        auto d = workflow::duration(text);
        ASSERT_FALSE(d.ok()) << text;
        EXPECT_EQ(d.error().code(), 2);
        EXPECT_EQ(d.error().message(), "Invalid --timeout duration.");
    }
}

TEST(StringId, TextOfAnyValue) {
    // A string gives its text and a number gives its digits, so both produce the same id.
    EXPECT_EQ(workflow::string_id(json::Value("42")), "42");
    EXPECT_EQ(workflow::string_id(json::Value(42)), "42");
    EXPECT_EQ(workflow::string_id(json::Value()), "null");
}

}  // namespace
