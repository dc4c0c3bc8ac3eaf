// Server documents and rows from outside: a document the rules accept goes
// out exactly as written and a refused one holds nothing afterwards; a
// projected row projects to itself; a normalised origin normalises to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "modules/admin_servers/admin_servers.hpp"

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

void documents(const json::Value& doc) {
    for (const std::string_view kind : {"hosting", "exchange"}) {
        for (const bool create : {true, false}) {
            json::Value copy = doc;
            const bool accepted = admin_servers::input(kind, copy, create).ok();
            check(accepted ? copy == doc : copy.size() == 0);
        }
    }
    for (const std::string_view kind : {"hosting", "exchange", "workspace"}) {
        auto row = admin_servers::row(doc, kind);
        if (!row.ok()) continue;
        auto again = admin_servers::row(row.value(), kind);
        check(again.ok() && again.value() == row.value());
    }
}

void addresses(std::string_view text) {
    for (const bool bare : {true, false}) {
        auto origin = admin_servers::origin(text, bare);
        if (!origin.ok()) continue;
        check(admin_servers::safe_url(origin.value()));
        auto again = admin_servers::origin(origin.value(), false);
        check(again.ok() && again.value() == origin.value());
    }
    if (admin_servers::text(text, 255)) check(admin_servers::text(text, 256));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    json::ParseOptions options;
    options.reject_duplicate_keys = true;
    auto doc = json::parse(input, options);
    if (doc.ok()) documents(doc.value());
    addresses(input);
    return 0;
}
