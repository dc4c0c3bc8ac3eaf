// Authorization: principals, discovery, tokens.
#pragma once

#include <string_view>

namespace auth {

// "user:" or "service:" followed by a lower-case canonical UUID.
bool valid_principal_id(std::string_view text);

}  // namespace auth
