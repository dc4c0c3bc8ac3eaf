// Every import bundle the module accepts must become a body that names only
// the reviewed contacts, their proofs, the import UUID and the welcome flag,
// and the same bundle written out again must read back to the same body; a
// refusal is always the module's own error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "core/io.hpp"
#include "core/json.hpp"
#include "modules/wefact_imports/wefact_imports.hpp"
#include "state/config.hpp"

namespace {

constexpr std::string_view kEndpoint = "https://portal.example";
constexpr std::string_view kAccount = "42";

bool contains_key(const json::Value& value, std::string_view key) {
    if (value.is_object()) {
        for (const auto& member : value.as_object()) {
            if (member.first == key || contains_key(member.second, key)) return true;
        }
    } else if (value.is_array()) {
        for (const json::Value& item : value.as_array())
            if (contains_key(item, key)) return true;
    }
    return false;
}

Result<wefact_imports::ImportInput> read(std::string_view text, std::string_view confirm) {
    io::StringReader reader{std::string(text)};
    json::Value document = TRY(config::read_json_bounded(reader, config::kInputBound1MiB));
    auto out = wefact_imports::import_input(document, confirm, kAccount, kEndpoint);
    config::erase_json(document);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    io::StringReader peek{std::string(text)};
    auto document = config::read_json_bounded(peek, config::kInputBound1MiB);
    if (!document.ok()) return 0;
    // The confirmation the operator would type: the bundle's own UUID.
    const json::Value& intent = document.value()["data"]["import_intent_id"];
    const std::string confirm = intent.is_string() ? std::string(intent.as_string()) : std::string("x");

    auto first = read(text, confirm);
    if (!first.ok()) {
        if (first.error().code() != 2 || first.error().message() != wefact_imports::invalid().message()) std::abort();
        return 0;
    }
    const wefact_imports::ImportInput& in = first.value();
    const json::Value& body = in.body;
    if (body.size() != 3 || body["import_intent_id"].as_string() != confirm) std::abort();
    if (!body["send_welcome"].is_bool() || body["send_welcome"].as_bool() != in.send_welcome) std::abort();
    for (std::string_view never : {"owner_email", "company_name", "endpoint", "context_account_id"})
        if (contains_key(body, never)) std::abort();
    const json::Array& contacts = body["contacts"].as_array();
    if (contacts.empty() || contacts.size() > 25 || contacts.size() != in.remote_identifiers.size()) std::abort();
    std::set<std::int64_t> distinct(in.remote_identifiers.begin(), in.remote_identifiers.end());
    if (distinct.size() != contacts.size()) std::abort();
    for (std::size_t i = 0; i < contacts.size(); ++i) {
        if (contacts[i].size() != 3 || contacts[i]["remote_identifier"].as_int64() != in.remote_identifiers[i])
            std::abort();
    }

    // Kept and handed back again, the bundle reads as the same import.
    const std::string written = json::write_compact(document.value());
    auto again = read(written, confirm);
    if (!again.ok() || json::write_compact(again.value().body) != json::write_compact(body)) std::abort();
    // The same UUID typed in upper case is another confirmation.
    std::string upper = confirm;
    for (char& c : upper)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    if (upper != confirm && read(text, upper).ok()) std::abort();
    return 0;
}
