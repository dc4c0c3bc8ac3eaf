// The reader of saved adoption reviews and the adoption input: whatever a
// saved review passes is read again to the same document (its input already
// normal), and a normalised input normalises to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "modules/workspace_adoption/workspace_adoption.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto parsed = json::parse(bytes, json::ParseOptions{.reject_duplicate_keys = true});
    if (!parsed.ok()) return 0;
    const json::Value& body = parsed.value();
    if (auto normal = workspace_adoption::input(body); normal.ok()) {
        auto again = workspace_adoption::input(*normal);
        if (!again.ok() || !(*again == *normal)) std::abort();
    }
    const json::Value* endpoint = body.find("endpoint");
    const json::Value* account = body.find("context_account_id");
    if (endpoint == nullptr || account == nullptr || !endpoint->is_string() || !account->is_string()) return 0;
    if (!workspace_adoption::saved_head(body, account->as_string(), endpoint->as_string()).ok()) return 0;
    auto copy = workspace_adoption::saved_rest(body);
    if (!copy.ok()) return 0;
    auto reread = workspace_adoption::saved_rest(*copy);
    if (!reread.ok() || !(*reread == *copy)) std::abort();
    return 0;
}
