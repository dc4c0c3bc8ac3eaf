// The operator's catalog documents (a product document and a registrar
// import document) are outside input. Whatever they hold, the checks end in
// the one refusal or an acceptance; an accepted import lists each of its
// identities once, in document order, and every amount's normal form reads
// back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "modules/admin_catalog/admin_catalog.hpp"

namespace {

constexpr std::string_view kMessage =
    "Read the exact catalog or registrar identity and its current review versions. Confirm the selected product or "
    "target company; unverified results are not displayed.";

template <class R>
void refused_or_ok(const R& r) {
    if (!r.ok() && (r.error().code() != 2 || r.error().message() != kMessage)) std::abort();
}

// An accepted amount's normal form is accepted again and unchanged.
void stable_amount(const json::Value* value, unsigned scale, admin_catalog::Minor maximum) {
    if (value == nullptr) return;
    auto normal = admin_catalog::decimal(*value, scale, maximum);
    refused_or_ok(normal);
    if (!normal.ok()) return;
    auto again = admin_catalog::decimal(json::Value(normal.value()), scale, maximum);
    if (!again.ok() || again.value() != normal.value()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = json::parse(text, json::ParseOptions{true, 128});
    if (!parsed.ok()) return 0;
    const json::Value& document = parsed.value();

    for (const char* area : {"domains", "exchange", "spam"}) {
        for (const bool required : {true, false}) {
            const Status checked = admin_catalog::product_input(area, document, required);
            refused_or_ok(checked);
            if (!checked.ok()) continue;
            stable_amount(document.find("sell_price"), 2, 100000000);
            stable_amount(document.find("purchase_price"), 2, 100000000);
            stable_amount(document.find("margin"), 4, 99999999);
            if (const json::Value* details = document.find("details")) {
                auto normal = admin_catalog::details(*details, area);
                refused_or_ok(normal);
                if (normal.ok()) {
                    auto again = admin_catalog::details(normal.value(), area);
                    if (!again.ok() || !(again.value() == normal.value())) std::abort();
                }
            }
        }
    }

    auto entries = admin_catalog::import_body(document);
    refused_or_ok(entries);
    if (entries.ok()) {
        const json::Array& domains = document["domains"].as_array();
        if (entries.value().size() != domains.size() || domains.empty() || domains.size() > 25) std::abort();
        std::set<std::int64_t> seen;
        for (std::size_t i = 0; i < domains.size(); ++i) {
            const admin_catalog::Entry& entry = entries.value()[i];
            auto provider = admin_catalog::id_value(domains[i].find("provider_id"));
            if (!provider.ok() || provider.value() != entry.provider_id || entry.provider_id < 1) std::abort();
            if (!seen.insert(entry.provider_id).second) std::abort();
        }
    }
    return 0;
}
