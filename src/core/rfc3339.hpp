// RFC 3339 instants: the one reader and writer every layer shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace rfc3339 {

// A UTC instant. Stored instants before 1677 or after 2262, which nanoseconds
// since the epoch cannot hold, are held at the nearest end of that range: they
// are only ever compared with the present, and the answer stays the same.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
// The source of the current UTC time; a null function is the system clock.
using Now = std::function<Time()>;

// Seconds since 1970-01-01 and the fraction, over the whole range of years
// the text can name.
struct Instant {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    auto operator<=>(const Instant&) const = default;
};

// What ":60" means. Stored records refuse it; answers compared only for
// order read it as the last instant of the second before.
enum class LeapSecond { Refuse, SecondBefore };

// An RFC 3339 date-time: date "T" time, optional fraction (any number of
// digits, read to nanoseconds), "Z" or a numeric offset; "T" and "Z" in
// either case, as the grammar allows.
std::optional<Instant> parse_instant(std::string_view text, LeapSecond leap);

// The same text as a Time, leap seconds refused, held within Time's range.
std::optional<Time> parse(std::string_view text);

// RFC 3339 in UTC with "Z" and none, 3, 6 or 9 fractional digits, as few as
// keep the exact instant.
std::string format(Time t);

}  // namespace rfc3339
