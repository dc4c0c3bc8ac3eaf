// Global allocation for a test program that looks into every block given
// back: each sized delete is shown to freed_block, which the including test
// defines, and new blocks start zeroed so that stale bytes of blocks freed
// earlier are never taken for a copy left behind. Include it from one file of
// a test program only.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

void freed_block(const void* p, std::size_t n);

// The replaced operators pair calloc with free on purpose; GCC cannot see
// that both sides are replaced together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    if (void* p = std::calloc(1, n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t n) noexcept {
    freed_block(p, n);
    std::free(p);
}
