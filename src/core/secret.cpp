#include "core/secret.hpp"

#include <cstring>

namespace secret {

void wipe_bytes(void* data, std::size_t size) {
    if (data != nullptr && size > 0) explicit_bzero(data, size);
}

// Wipe the whole buffer, including bytes past size() left by earlier values.
void wipe(std::string& s) {
    wipe_bytes(s.data(), s.capacity());
    s.clear();
}

void wipe(String& s) {
    wipe_bytes(s.data(), s.capacity());
    s.clear();
}

Secret::Secret(std::string value) : value_(value.data(), value.size()) { wipe(value); }

}  // namespace secret
