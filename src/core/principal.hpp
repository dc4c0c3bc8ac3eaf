// Principal ids as the portal names them.
#pragma once

#include <string_view>

#include "core/text.hpp"

namespace principal {

// "user:" or "service:" followed by a lower-case canonical UUID.
inline bool valid_id(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view kind = text.substr(0, colon);
    if (kind != "user" && kind != "service") return false;
    return text::lower_uuid(text.substr(colon + 1));
}

}  // namespace principal
