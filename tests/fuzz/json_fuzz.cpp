// Every accepted document must survive a round trip through each writer:
// the written text parses back to an equal value and writes identically.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace {

void check_round_trip(const json::Value& original, const json::ParseOptions& options) {
    const std::string compact = json::write_compact(original);
    for (const std::string& text : {compact, json::write_pretty(original)}) {
        auto again = json::parse(text, options);
        if (!again.ok()) std::abort();
        if (!(again.value() == original)) std::abort();
        if (json::write_compact(again.value()) != compact) std::abort();
    }
    // The canonical form differs only inside strings and stays valid JSON.
    auto canonical = json::parse(json::write_canonical(original), options);
    if (!canonical.ok() || !(canonical.value() == original)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const json::ParseOptions lenient;
    const json::ParseOptions strict{.reject_duplicate_keys = true};

    auto loose = json::parse(text, lenient);
    auto tight = json::parse(text, strict);
    // Refusing duplicates can only turn an accepted document into a refused
    // one; when both accept, they read the same value.
    if (tight.ok() && !loose.ok()) std::abort();
    if (tight.ok() && !(tight.value() == loose.value())) std::abort();
    // Anything accepted is valid UTF-8 throughout.
    if (loose.ok() && !json::valid_utf8(text)) std::abort();

    if (loose.ok()) check_round_trip(loose.value(), lenient);
    if (tight.ok()) check_round_trip(tight.value(), strict);
    return 0;
}
