// The admin_servers command module.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace admin_servers {

// The provider configuration refusal (exit code 2).
error::Error invalid();

// A canonical positive id: 1 to 19 digits, no sign, no leading zero, at most
// 9223372036854775807.
Result<std::int64_t> exact_id(std::string_view text);

// A reply member that may be null: null stays null, an integer from 1 to
// 9223372036854775807 becomes that number. member is nullptr when absent;
// absence and every other value are refused.
Result<json::Value> nullable_id(const json::Value* member);

// A workspace server host name: 1 to 253 bytes, at least one dot and none at
// the end, lower case, not an IP literal, every label 1 to 63 of "a"-"z",
// "0"-"9" and "-" that begins and ends with a letter or digit.
bool installer_hostname(std::string_view text);

// The review of a server read before its installer token is requested: only
// the exact server and version named, as an unused pending binding. children
// maps "book" and "meet" to approved child hosts (an object, maybe empty).
// Gives the review document, or exit 2 (bad id, account or children; children
// for a server that is not a mail installer), 6 (identity or version moved
// on) or 1 (any other state).
Result<json::Value> installer_review(const json::Value& answer, std::string_view server_id, std::string_view version,
                                     std::string_view account, const json::Value& children);

}  // namespace admin_servers
