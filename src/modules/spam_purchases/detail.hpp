// Value rules shared by the files of the spam_purchases module only.
#pragma once

#include <utility>

#include "core/json.hpp"
#include "engine/validators.hpp"
#include "state/config.hpp"

namespace spam_purchases::detail {

// A JSON integer greater than 0 within the signed 64-bit range.
inline bool positive(const json::Value& v) {
    const auto n = v.as_int64();
    return v.is_number() && n && *n > 0;
}

// A JSON string of exactly 64 characters, each 0-9 or a-f.
inline bool version_text(const json::Value& v) { return validators::lower_hex64(&v); }

inline bool is_true(const json::Value* v) { return v != nullptr && v->is_bool() && v->as_bool(); }

using Document = config::ErasedDocument;

}  // namespace spam_purchases::detail
