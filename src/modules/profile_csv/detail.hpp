// Character rules shared by the review file and the bulk input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "engine/validators.hpp"

namespace profile_csv::detail {

using validators::lower_hex;

// No C0 control, no DEL and no C1 control ("\xC2\x80" to "\xC2\x9F" in UTF-8).
inline bool printable(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7F) return false;
        if (b == 0xC2 && i + 1 < s.size()) {
            const auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return true;
}

}  // namespace profile_csv::detail
