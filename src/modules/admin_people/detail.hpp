// Helpers shared by the files of the admin_people module only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace admin_people::detail {

// Each checks the member key of in by its rule and copies what passes to out.
Status put_text(json::Object& out, const json::Value& in, std::string_view key, std::size_t max, bool nullable);
Status put_number(json::Object& out, const json::Value& in, std::string_view key, bool zero_allowed);
Status put_bool(json::Object& out, const json::Value& in, std::string_view key);
Status put_version(json::Object& out, const json::Value& in);

// A JSON boolean equal to expected.
bool is_true(const json::Value* value, bool expected);
// A positive JSON integer equal to expected.
bool equals_number(const json::Value* value, std::int64_t expected);

}  // namespace admin_people::detail
