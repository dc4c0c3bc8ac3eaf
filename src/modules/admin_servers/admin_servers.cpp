#include "core/text.hpp"
#include "modules/admin_servers/admin_servers.hpp"

#include <charconv>

namespace admin_servers {

error::Error invalid() {
    return error::Error(2,
                        "Read the exact provider configuration and ETag, confirm the selected server, and use "
                        "protected input for credentials. Unverified responses are not displayed.");
}

Result<std::int64_t> exact_id(std::string_view text) {
    // Only the canonical spelling: no sign, no leading zero.
    if (auto value = text::canonical_positive_id(text)) return *value;
    return invalid();
}

Result<json::Value> nullable_id(const json::Value* member) {
    if (member == nullptr) return invalid();
    if (member->is_null()) return json::Value();
    const auto value = member->as_int64();
    if (!value || *value <= 0) return invalid();
    return json::Value(*value);
}

}  // namespace admin_servers
