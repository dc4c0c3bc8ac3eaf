// Value rules shared by the files of the shared_mailboxes module only.
#pragma once

#include "core/json.hpp"
#include "engine/validators.hpp"
#include "modules/shared_mailboxes/shared_mailboxes.hpp"

namespace shared_mailboxes::detail {

// A JSON number written as a plain integer within the signed 64-bit range,
// greater than 0 (or, for counts, at least 0).
inline bool positive(const json::Value& v) {
    const auto n = v.as_int64();
    return v.is_number() && n && *n > 0;
}
inline bool count(const json::Value& v) {
    const auto n = v.as_int64();
    return v.is_number() && n && *n >= 0;
}

// A JSON string of exactly 64 characters, each 0-9 or a-f.
inline bool version_text(const json::Value& v) { return validators::lower_hex64(&v); }

// A JSON string of at most 254 bytes holding an at sign.
inline bool address(const json::Value& v) {
    return v.is_string() && v.as_string().size() <= 254 && v.as_string().find('@') != std::string::npos;
}

}  // namespace shared_mailboxes::detail
