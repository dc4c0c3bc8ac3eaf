// The admin_people command module.
#pragma once

#include <string_view>

namespace admin_people {

// A canonical UUID shape: 36 bytes, dashes at 8, 13, 18 and 23, hexadecimal
// digits of either case elsewhere.
bool uuid(std::string_view text);

}  // namespace admin_people
