/*
 * Converts RFC 3339 timestamps to and from Time. parse_instant checks the fixed layout and turns
 * it into seconds since the epoch plus nanoseconds, and parse clamps that into Time's range.
 * format writes a Time back in UTC with a Z, using 3, 6 or 9 fraction digits, the fewest that keep
 * the value exactly.
 */
#include "core/rfc3339.hpp"

#include <date/date.h>

#include <cstdio>

namespace rfc3339 {

namespace {

// The ends of the range of Time. The earliest is a whole day, so that the
// day arithmetic of format cannot step below it.
const Time kEarliest = std::chrono::ceil<date::days>(Time::min());
const std::int64_t kMaxSeconds = std::chrono::floor<std::chrono::seconds>(Time::max()).time_since_epoch().count();
const std::int64_t kMinSeconds = kEarliest.time_since_epoch().count() / 1000000000;

bool digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits starting at pos into out, for example "0712" with n 4 gives 712. It
// returns false when the text is too short or any character is not a digit.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!digit(s[i])) return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<Instant> parse_instant(std::string_view s, LeapSecond leap) {
    int year, month, day, hour, minute, second;
    // The size check must come before s[4] is read: the first digits call only proves four bytes
    // exist, and the check then makes positions up to 18 safe.
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
        !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
        return std::nullopt;
    const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                   date::day{static_cast<unsigned>(day)}};
    // Only SecondBefore allows a :60 second; it is folded to :59 further down.
    const int last_second = leap == LeapSecond::SecondBefore ? 60 : 59;
    if (!ymd.ok() || hour > 23 || minute > 59 || second > last_second) return std::nullopt;

    std::size_t i = 19;
    std::uint32_t nanos = 0;
    if (i < s.size() && s[i] == '.') {
        const std::size_t start = ++i;
        // The first fraction digit weighs 100000000 ns, so ".5" gives 500000000. Past nine digits
        // scale reaches 0, and the extra digits are accepted but add nothing.
        std::uint32_t scale = 100000000;
        for (; i < s.size() && digit(s[i]); ++i) {
            nanos += static_cast<std::uint32_t>(s[i] - '0') * scale;
            scale /= 10;
        }
        if (i == start) return std::nullopt;
    }
    std::int64_t offset = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int oh, om;
        // Needs a full "hh:mm". The first digits call proves i+3 is in bounds, and the explicit
        // check keeps s[i+3] from being read past the end.
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        // Subtracted below to reach UTC: "+05:30" gives 19800, so a local 06:00 becomes 00:30Z.
        offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // A leap second maps to the last whole second before it, with its fraction dropped.
    if (second == 60) {
        second = 59;
        nanos = 0;
    }
    const std::int64_t days = date::sys_days(ymd).time_since_epoch().count();
    return Instant{days * std::int64_t{86400} + hour * 3600 + minute * 60 + second - offset, nanos};
}

std::optional<Time> parse(std::string_view text) {
    const auto at = parse_instant(text, LeapSecond::Refuse);
    if (!at) return std::nullopt;
    // Out-of-range instants clamp to the ends of Time instead of failing.
    if (at->seconds >= kMaxSeconds) return Time::max();
    if (at->seconds <= kMinSeconds) return kEarliest;
    return Time(std::chrono::seconds(at->seconds) + std::chrono::nanoseconds(at->nanos));
}

std::string format(Time t) {
    if (t < kEarliest) t = kEarliest;
    // floor, not truncation, so times before the epoch take the earlier day and in_day stays
    // non-negative.
    auto day = date::floor<date::days>(t);
    date::year_month_day ymd{day};
    auto in_day = t - day;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(in_day).count();
    auto nanos = (in_day - std::chrono::seconds(secs)).count();
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                          static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
    std::string out(buf, static_cast<std::size_t>(n));
    if (nanos != 0) {
        // For example, 120000000 ns is written as ".120".
        if (nanos % 1000000 == 0) {
            n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(nanos / 1000000));
        } else if (nanos % 1000 == 0) {
            n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(nanos / 1000));
        } else {
            n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    out += 'Z';
    return out;
}

}  // namespace rfc3339
