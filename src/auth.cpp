/*
 * Checks principal ids: "user" or "service", a colon, then text that text::lower_uuid accepts.
 */
#include "auth.hpp"

#include "text.hpp"

namespace auth {

bool valid_principal_id(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view kind = text.substr(0, colon);
    if (kind != "user" && kind != "service") return false;
    return text::lower_uuid(text.substr(colon + 1));
}

}  // namespace auth
