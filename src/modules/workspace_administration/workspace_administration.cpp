/*
 * Shared checks for the Workspace administration module. invalid() refuses text the operator
 * supplied (ids, versions), and bad() refuses a server answer that could not be confirmed. The
 * other helpers either turn operator text into checked values or reduce a server answer to fixed
 * keys after checking it. A caller gets either the reduced value or one of the two errors.
 */
#include "core/text.hpp"
#include "modules/workspace_administration/workspace_administration.hpp"

#include <algorithm>
#include <charconv>

#include "modules/admin_people/admin_people.hpp"

namespace workspace_administration {

error::Error invalid() {
    return error::Error(2,
                        "Read the exact Workspace and current version; confirm its ID and actual target company "
                        "separately from the administration grant context.");
}

error::Error bad() {
    return error::Error(4,
                        "The original administration result was not confirmed. Preserve its operation and request "
                        "intent; do not replace an uncertain change.");
}

Result<std::int64_t> id(std::string_view text) {
    // Only the canonical spelling: no sign, no leading zero.
    if (auto value = text::canonical_positive_id(text)) return *value;
    return invalid();
}

// Strips one pair of surrounding double quotes, so a quoted 66-character value becomes its 64
// inner characters. Only digits and lower-case a to f pass; "ABCD…" is refused.
Result<std::string> version(std::string_view text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    if (text.size() != 64) return invalid();
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return invalid();
    }
    return std::string(text);
}

// Copies only the listed names that are present. An absent name stays absent instead of becoming
// null, and every unlisted member is dropped.
json::Value pick(const json::Value& value, const std::vector<std::string_view>& names) {
    json::Object out;
    for (const std::string_view name : names) {
        if (const json::Value* member = value.find(name)) out.emplace(std::string(name), *member);
    }
    return json::Value(std::move(out));
}

// Requires 1 to max_count positive integers with no repeats. Sorting a copy lets adjacent_find
// spot duplicates: [7, 3, 7] sorts to [3, 7, 7] and is refused. The original array is returned in
// its received order.
Result<json::Value> tasks(const json::Value& value, std::size_t max_count) {
    if (!value.is_array()) return bad();
    const json::Array& items = value.as_array();
    if (items.empty() || items.size() > max_count) return bad();
    std::vector<std::int64_t> seen;
    seen.reserve(items.size());
    for (const json::Value& item : items) {
        const auto number = item.as_int64();
        if (!number || *number <= 0) return bad();
        seen.push_back(*number);
    }
    std::sort(seen.begin(), seen.end());
    if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) return bad();
    return value;
}

Result<json::Value> operation(const json::Value& operation, std::int64_t account_id, std::string_view action) {
    static constexpr std::string_view kStatuses[] = {
        "queued",           "running",           "succeeded",
        "failed",           "cancelled",         "cancelling",
        "awaiting_payment", "requires_approval", "requires_reconciliation"};
    const json::Value& account = operation["account_id"];
    // as_int64 yields an optional, so a missing or non-integer account compares unequal and is
    // refused.
    if (account.as_int64() != account_id) return bad();
    const json::Value& named = operation["action"];
    if (!named.is_string() || named.as_string() != action) return bad();
    const json::Value& id = operation["id"];
    if (!id.is_string() || !admin_people::uuid(id.as_string())) return bad();
    const json::Value& status = operation["status"];
    if (!status.is_string() ||
        std::find(std::begin(kStatuses), std::end(kStatuses), status.as_string()) == std::end(kStatuses))
        return bad();
    // Only these four keys are kept, whatever else the operation object carries.
    return pick(operation, {"id", "account_id", "action", "status"});
}

}  // namespace workspace_administration
