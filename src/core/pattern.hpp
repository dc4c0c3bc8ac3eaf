// Constant regular expressions (PCRE2 in UTF mode with Unicode properties,
// "$" only at the very end), each compiled the first time it is used and
// kept for the life of the process: most commands never need one.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

namespace pattern {

class Pattern {
public:
    explicit Pattern(const char* text) noexcept : text_(text) {}
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // Only a real match counts: no match, text that is not UTF-8 or a failed
    // search all give false. For texts that must match.
    bool matches(std::string_view text) const { return search(text) >= 0; }
    // Anything but a clean "no match" counts as found, so a text that must
    // not match is refused rather than waved through when the search fails.
    bool found(std::string_view text) const;

private:
    int search(std::string_view text) const;

    const char* text_;
    mutable std::once_flag once_;
    mutable void* code_ = nullptr;
};

}  // namespace pattern
