/*
 * Compiles each Pattern's constant text lazily, once, under its once_flag, and keeps the code for
 * later calls. Each search then runs one match with its own match data, sized from the compiled
 * code and freed right away, and hands the raw PCRE2 result to matches and found.
 */
#include "core/pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

namespace pattern {

int Pattern::search(std::string_view text) const {
    std::call_once(once_, [this] {
        int err = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text_), PCRE2_ZERO_TERMINATED,
                              PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &offset, nullptr);
        // The patterns are constants: one that does not compile is a fault
        // of this program.
        if (code_ == nullptr) {
            std::fputs("constant expression does not compile\n", stderr);
            std::abort();
        }
    });
    const auto* code = static_cast<const pcre2_code*>(code_);
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
    // A failed allocation gives a negative code, which matches reads as false and found reads as
    // found.
    if (data == nullptr) return PCRE2_ERROR_NOMEMORY;
    // The length is passed explicitly, so the view need not be zero-terminated.
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr);
    pcre2_match_data_free(data);
    return rc;
}

bool Pattern::found(std::string_view text) const { return search(text) != PCRE2_ERROR_NOMATCH; }

}  // namespace pattern
