/*
 * Parses a --timeout text into nanoseconds by summing number-and-unit pairs, and renders a JSON
 * value as an identifier string. The parser accepts only digits with an optional fraction, each
 * followed by a listed unit, up to 86400 seconds in total.
 */
#include "engine/workflow.hpp"

#include <cmath>

#include "core/text.hpp"

namespace workflow {

Result<std::chrono::nanoseconds> duration(std::string_view raw) {
    const error::Error invalid = error::Error::usage("Invalid --timeout duration.");
    std::string_view s = text::trim_unicode_space(raw);
    // A bare "0" is the only number accepted without a unit; "0s" takes the general path.
    if (s == "0") return std::chrono::nanoseconds(0);
    static const struct {
        std::string_view unit;
        double seconds;
    } units[] = {{"ns", 1e-9}, {"us", 1e-6}, {"\xC2\xB5s", 1e-6}, {"ms", 1e-3}, {"s", 1}, {"m", 60}, {"h", 3600}};
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    double total = 0;
    std::size_t i = 0;
    bool any = false;
    while (i < s.size()) {
        std::size_t start = i;
        while (i < s.size() && digit(s[i])) ++i;
        if (i == start) break;
        if (i + 1 < s.size() && s[i] == '.' && digit(s[i + 1])) {
            ++i;
            while (i < s.size() && digit(s[i])) ++i;
        }
        double number = std::strtod(std::string(s.substr(start, i - start)).c_str(), nullptr);
        bool matched = false;
        for (const auto& u : units) {
            if (s.substr(i, u.unit.size()) == u.unit) {
                total += number * u.seconds;
                i += u.unit.size();
                matched = true;
                break;
            }
        }
        if (!matched) return invalid;
        any = true;
    }
    // For example, "1.5h" sums 1.5 × 3600 = 5400 s and "5m0s" sums 300 + 0 = 300 s, while "25h"
    // gives 90000 s and fails the ceiling.
    if (!any || i != s.size() || !std::isfinite(total) || total < 0 || total > 86400) return invalid;
    // To the nearest nanosecond, halves up, as std::llround would (which
    // alone would link libm into the program). At most a day of nanoseconds
    // is below 2^53, so the fraction is exact.
    const double nanos = total * 1e9;
    auto whole = static_cast<std::int64_t>(nanos);
    if (nanos - static_cast<double>(whole) >= 0.5) ++whole;
    return std::chrono::nanoseconds(whole);
}

std::string string_id(const json::Value& v) {
    if (v.is_string()) return v.as_string();
    return json::write_compact(v);
}

}  // namespace workflow
