// The value checks that several command modules make, written once, with
// the few small helpers that come with them (a clock, a random UUID, a query
// string).
//
// Each check keeps the namespace of the module that first needed it, and
// with it that module's refusal text: `admin_people::uuid(...)` reads the
// same wherever it is called, and no module needs another one for it. A
// module's public header includes this file, so its own code calls its
// checks unqualified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

// --- general shapes, without a refusal ------------------------------------

namespace validators {

// Exactly size characters of "0"-"9" and "a"-"f".
bool lower_hex(std::string_view text, std::size_t size);
// A present JSON string of that shape; value is nullptr when absent.
bool lower_hex(const json::Value* value, std::size_t size);
// Sixty-four of them: every version and SHA-256 digest the portal names.
bool lower_hex64(std::string_view text);
bool lower_hex64(const json::Value* value);

}  // namespace validators

// --- UUIDs and addresses ---------------------------------------------------

namespace admin_people {

// A canonical UUID shape: 36 bytes, dashes at 8, 13, 18 and 23, hexadecimal
// digits of either case elsewhere.
bool uuid(std::string_view text);
// A present JSON string of that shape; value is nullptr when absent.
bool uuid_text(const json::Value* value);

}  // namespace admin_people

namespace dns_workflows {

// A canonical UUID in lower case: 36 bytes, dashes at 8, 13, 18 and 23,
// "0"-"9" and "a"-"f" elsewhere.
bool uuid(std::string_view text);
// A present JSON string of that shape; value is nullptr when absent.
bool uuid_text(const json::Value* value);
// Strict dotted decimal (four numbers 0-255, no leading zeros).
bool ipv4(std::string_view s);
// The standard IPv6 text: 1-4 hex digits a group, at most one "::" standing
// for at least one group, an optional dotted IPv4 tail; no brackets or zone.
bool ipv6(std::string_view s);

}  // namespace dns_workflows

namespace registrar_sync {

// A personal principal: "user:" and a lower-case canonical UUID. Service
// principals are not personal.
bool personal(std::string_view principal_id);

}  // namespace registrar_sync

// --- Workspace values: the Workspace refusals -------------------------------

namespace workspace_administration {

// The Workspace administration refusal (exit code 2).
error::Error invalid();
// The administration result could not be confirmed (exit code 4).
error::Error bad();

// A canonical positive id: 1 to 19 digits, no sign, no leading zero, at most
// 9223372036854775807.
Result<std::int64_t> id(std::string_view text);

// A Workspace version: 64 lower-case hexadecimal digits, optionally inside
// one pair of double quotes (as an ETag); returned without the quotes.
Result<std::string> version(std::string_view text);

// A deep copy of the listed members the value has; {} for a non-object.
// Fixed lists are plain arrays, so a table of names costs nothing at start.
json::Value pick(const json::Value& value, std::span<const std::string_view> names);
inline json::Value pick(const json::Value& value, std::initializer_list<std::string_view> names) {
    return pick(value, std::span<const std::string_view>(names.begin(), names.size()));
}

// An array of 1 to max_count distinct integers from 1 to
// 9223372036854775807, copied in order.
Result<json::Value> tasks(const json::Value& value, std::size_t max_count);

// An operation of this company and action with a UUID id and a known status,
// reduced to id, account_id, action and status.
Result<json::Value> operation(const json::Value& operation, std::int64_t account_id, std::string_view action);

}  // namespace workspace_administration

// --- reviewed documents: the import refusal ---------------------------------

namespace service_imports {

// The usage error of imports and adoptions (exit code 2).
error::Error invalid();
// The member's value, or null when it is absent.
json::Value member_or_null(const json::Value& object, std::string_view key);
// value is an object whose every key is listed (missing keys are allowed).
Status keys(const json::Value& value, std::initializer_list<std::string_view> allowed);
// A present JSON integer (no fraction, no exponent) within 64 bits, at least
// 1, or at least 0 when zero_allowed. value is nullptr when absent.
Result<std::int64_t> number(const json::Value* value, bool zero_allowed);
// A present JSON string, borrowed from value.
Result<std::string_view> string(const json::Value* value);
// The member key of object, which must be true or false.
Result<bool> boolean(const json::Value& object, std::string_view key);
// The member key of object: 64 lower-case hexadecimal characters, borrowed.
Result<std::string_view> version(const json::Value& object, std::string_view key);
// 36 characters, "-" at 8, 13, 18 and 23, hex digits of either case elsewhere.
using admin_people::uuid;
// The current UTC time in whole seconds since the epoch.
std::int64_t now();
// A personal original principal: a string "user:" plus a valid id.
bool personal(const json::Value* value);
// A new lower-case version-4 UUID.
Result<std::string> random_uuid();

// A canonical positive id: 1 to 19 digits, no sign, no leading zero, at most
// 9223372036854775807.
Result<std::int64_t> id(std::string_view text);

// Succeeds when value is an object whose member `name` is the boolean
// `expected`.
Status flag(const json::Value& value, std::string_view name, bool expected);

// A reply text of minimum to maximum characters without control, escape or
// format characters, copied. value is nullptr when the member is absent.
Result<json::Value> text(const json::Value* value, std::size_t minimum, std::size_t maximum);

// A plain lower-case DNS host name of at least two labels.
bool domain(std::string_view text);

}  // namespace service_imports

// --- accounting requests ------------------------------------------------------

namespace admin_wefact {

// path, "?" and the pairs as an application/x-www-form-urlencoded query in
// ascending key order; the "?" is written even without pairs.
std::string query(std::string_view path, const std::map<std::string, std::string>& pairs);

// The current UTC time in whole seconds since 1970-01-01.
std::int64_t now_seconds();

}  // namespace admin_wefact

// --- servers: the provider configuration refusal ------------------------------

namespace admin_servers {

// The provider configuration refusal (exit code 2): every input refusal of
// the server commands and every answer that fails their verification.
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
