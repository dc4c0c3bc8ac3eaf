#include "core/secret.hpp"

#include <cstring>

namespace secret {

void wipe_bytes(void* data, std::size_t size) {
    if (data != nullptr && size > 0) explicit_bzero(data, size);
}

void wipe(std::string& s) {
    // Wipe the whole buffer, including bytes past size() left by earlier values.
    wipe_bytes(s.data(), s.capacity());
    s.clear();
}

}  // namespace secret
