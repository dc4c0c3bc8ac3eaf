/*
 * Validates server identifiers from command text and JSON members, reporting each rejection as one
 * error with code 2. exact_id accepts only a positive decimal number in its shortest spelling, and
 * nullable_id accepts a present member that is null or a positive integer.
 */
#include "admin_servers.hpp"

#include <charconv>

namespace admin_servers {

error::Error invalid() {
    return error::Error(2,
                        "Read the exact provider configuration and ETag, confirm the selected server, and use "
                        "protected input for credentials. Unverified responses are not displayed.");
}

Result<std::int64_t> exact_id(std::string_view text) {
    std::int64_t value = 0;
    const char* const end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    if (parsed.ec != std::errc() || parsed.ptr != end || value <= 0) return invalid();
    // Only the canonical spelling: no sign, no leading zero.
    char buf[24];
    const auto written = std::to_chars(buf, buf + sizeof buf, value);
    // Printing the value back catches leading zeros: "007" parses to 7 but prints as "7", so it is
    // refused.
    if (std::string_view(buf, static_cast<std::size_t>(written.ptr - buf)) != text) return invalid();
    return value;
}

Result<json::Value> nullable_id(const json::Value* member) {
    if (member == nullptr) return invalid();
    if (member->is_null()) return json::Value();
    const auto value = member->as_int64();
    if (!value || *value <= 0) return invalid();
    return json::Value(*value);
}

}  // namespace admin_servers
