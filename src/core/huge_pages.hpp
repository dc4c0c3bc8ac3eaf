// A hint for large buffers that are filled once from front to back.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace huge_pages {

// Asks for transparent huge pages over the whole 2 MiB pages inside
// [p, p + n): a buffer of megabytes then costs a few page faults instead of
// thousands. Only a hint: ignored where huge pages are not available.
inline void advise(void* p, std::size_t n) {
    constexpr std::uintptr_t kPage = std::uintptr_t{2} << 20;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t begin = (at + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t end = (at + n) & ~(kPage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace huge_pages
