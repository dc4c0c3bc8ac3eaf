// A saved import review that reads back must read back the same once its
// selection is normalised, survive its own published layout unchanged, and
// name the same submission marker as the document it came from; every
// refusal is the module's usage error. The marker of any document is one
// compact object that writes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "modules/service_imports/service_imports.hpp"

namespace si = service_imports;

namespace {

void check_marker(const json::Value& document) {
    auto marker = reviewed_import::marker_bytes(document);
    if (!marker.ok()) return;  // text that is not UTF-8 cannot be a marker
    auto parsed = json::parse(marker.value().view(), json::ParseOptions{.reject_duplicate_keys = true});
    if (!parsed.ok() || !parsed.value().is_object() || parsed.value().size() != 7) std::abort();
    if (json::write_compact(parsed.value()) != marker.value().view()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = json::parse(text, json::ParseOptions{.reject_duplicate_keys = true});
    if (!parsed.ok()) return 0;
    const json::Value& document = parsed.value();
    check_marker(document);
    for (const auto family : {si::Family::hosting, si::Family::exchange, si::Family::spam}) {
        const si::Family f{family};
        auto read = si::saved(f, document, "42", "https://portal.example");
        if (!read.ok()) {
            if (read.error().code() != 2) std::abort();
            continue;
        }
        const json::Value& review = read.value();
        auto again = si::saved(f, review, "42", "https://portal.example");
        if (!again.ok() || again.value() != review) std::abort();
        auto reread = json::parse(json::write_pretty(review), json::ParseOptions{.reject_duplicate_keys = true});
        if (!reread.ok() || reread.value() != review) std::abort();
        if (reviewed_import::marker_bytes(review).value().view() != reviewed_import::marker_bytes(document).value().view()) std::abort();
    }
    return 0;
}
