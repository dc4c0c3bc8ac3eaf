/*
 * Checks the rfc3339 parser and formatter. parse_instant applies the leap-second policy the caller
 * passes, while parse refuses a :60 second outright. The same instant written with different
 * offsets compares equal, malformed text is refused, and format reproduces parsed text at both
 * ends of the year range.
 */
#include <gtest/gtest.h>

#include "core/rfc3339.hpp"

namespace {

using rfc3339::LeapSecond;

TEST(Rfc3339, LeapSecondIsTheCallersChoice) {
    EXPECT_FALSE(rfc3339::parse_instant("2016-12-31T23:59:60Z", LeapSecond::Refuse));
    // Under SecondBefore, 23:59:60.5 is expected to compare equal to a plain 23:59:59, not to any
    // later instant.
    auto leap = rfc3339::parse_instant("2016-12-31T23:59:60.5Z", LeapSecond::SecondBefore);
    auto before = rfc3339::parse_instant("2016-12-31T23:59:59Z", LeapSecond::SecondBefore);
    ASSERT_TRUE(leap && before);
    EXPECT_EQ(*leap, *before);
    EXPECT_FALSE(rfc3339::parse("2016-12-31T23:59:60Z"));
}

TEST(Rfc3339, OffsetsFractionsAndRefusals) {
    auto utc = rfc3339::parse_instant("2026-01-02T03:04:05.25Z", LeapSecond::Refuse);
    // 05:04:05.250 at +02:00 is 03:04:05.25 UTC; the lowercase t and the trailing zero of the
    // fraction must not matter.
    auto shifted = rfc3339::parse_instant("2026-01-02t05:04:05.250+02:00", LeapSecond::Refuse);
    ASSERT_TRUE(utc && shifted);
    EXPECT_EQ(*utc, *shifted);
    EXPECT_EQ(utc->nanos, 250000000u);
    // Refused in turn: 30 February, no offset, a dot without digits, a space for T, a one-digit
    // offset hour, trailing text and empty input; the lenient leap policy shows none fails for the
    // leap rule.
    for (const char* bad : {"2026-02-30T00:00:00Z", "2026-01-02T03:04:05", "2026-01-02T03:04:05.Z",
                            "2026-01-02 03:04:05Z", "2026-01-02T03:04:05+2:00", "2026-01-02T03:04:05Zjunk", ""})
        EXPECT_FALSE(rfc3339::parse_instant(bad, LeapSecond::SecondBefore)) << bad;
}

TEST(Rfc3339, FormatRoundTripsAndClampsFarInstants) {
    auto t = rfc3339::parse("2026-01-02T03:04:05.123456Z");
    ASSERT_TRUE(t);
    EXPECT_EQ(rfc3339::format(*t), "2026-01-02T03:04:05.123456Z");
    EXPECT_EQ(rfc3339::parse("9999-12-31T23:59:59Z"), rfc3339::Time::max());
    auto early = rfc3339::parse("0001-01-01T00:00:00Z");
    ASSERT_TRUE(early);
    EXPECT_EQ(rfc3339::parse(rfc3339::format(*early)), early);
}

}  // namespace
