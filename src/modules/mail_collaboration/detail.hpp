// Value rules shared by the files of the mail_collaboration module only.
#pragma once

#include "core/json.hpp"
#include "engine/validators.hpp"
#include "modules/mail_collaboration/mail_collaboration.hpp"

namespace mail_collaboration::detail {

// A JSON number written as a plain integer within the signed 64-bit range,
// greater than 0.
inline bool integer(const json::Value& v) {
    const auto n = v.as_int64();
    return v.is_number() && n && *n > 0;
}

// A JSON string of exactly 64 characters, each 0-9 or a-f.
inline bool version_text(const json::Value& v) { return validators::lower_hex64(&v); }

// A JSON string of at most 254 bytes holding an at sign.
inline bool address(const json::Value& v) {
    return v.is_string() && v.as_string().size() <= 254 && v.as_string().find('@') != std::string::npos;
}

// "mailbox", "alias", "shared_mailbox" or "shared_alias".
inline bool member_kind(const json::Value& v) {
    if (!v.is_string()) return false;
    const std::string& s = v.as_string();
    return s == "mailbox" || s == "alias" || s == "shared_mailbox" || s == "shared_alias";
}

}  // namespace mail_collaboration::detail
