// Value rules shared by the files of the spam_purchases module only.
#pragma once

#include <utility>

#include "core/json.hpp"
#include "state/config.hpp"

namespace spam_purchases::detail {

// A JSON integer greater than 0 within the signed 64-bit range.
inline bool positive(const json::Value& v) {
    const auto n = v.as_int64();
    return v.is_number() && n && *n > 0;
}

// A JSON string of exactly 64 characters, each 0-9 or a-f.
inline bool version_text(const json::Value& v) {
    if (!v.is_string() || v.as_string().size() != 64) return false;
    for (const char c : v.as_string()) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

inline bool is_true(const json::Value* v) { return v != nullptr && v->is_bool() && v->as_bool(); }

using Document = config::ErasedDocument;

}  // namespace spam_purchases::detail
