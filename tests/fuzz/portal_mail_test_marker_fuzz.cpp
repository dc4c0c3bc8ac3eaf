// The mail-test send marker: its content must read back, strictly, as the
// same members and write back as the same bytes; and a marker file accepts
// exactly the bytes that were written to it, whatever else is put there.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "modules/portal_admin_tools/portal_admin_tools.hpp"

namespace {

const char* const kIntent = "0f8fad5b-d9cb-469f-a165-70867728950e";

// One marker for the whole run, in a private directory of its own.
const portal_admin_tools::Marker& held() {
    static const portal_admin_tools::Marker* marker = [] {
        static char pattern[] = "/tmp/orvanta-marker-fuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(pattern, ignored);
        });
        portal_admin_tools::PortalToolsPlan plan;
        plan.account = 42;
        plan.action.value = portal_admin_tools::Action::Send{kIntent, std::string(64, 'a'), 7};
        auto reserved = portal_admin_tools::Marker::reserve(std::filesystem::path(pattern) / "config",
                                                            "https://portal.example", plan, "k", "user:x");
        if (!reserved.ok()) std::abort();
        return new portal_admin_tools::Marker(std::move(reserved).take());
    }();
    return *marker;
}

void overwrite(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) std::abort();
    if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // Content built from arbitrary texts: strict JSON, the same members back.
    const std::size_t cut = input.find('\n');
    const std::string_view endpoint = input.substr(0, cut);
    const std::string_view key = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    if (json::valid_utf8(endpoint) && json::valid_utf8(key)) {
        const std::int64_t actor = static_cast<std::int64_t>(size) + 1;
        const std::string content =
            portal_admin_tools::marker_content(actor, 42, endpoint, key, kIntent, "user:x", "v");
        auto parsed = json::parse(content, json::ParseOptions{.reject_duplicate_keys = true});
        if (!parsed.ok()) std::abort();
        const json::Value& doc = parsed.value();
        if (doc.size() != 8 || doc["endpoint"].as_string() != endpoint || doc["idempotency_key"].as_string() != key ||
            doc["actor_id"].as_int64() != actor || doc["context_account_id"].as_string() != "42" ||
            doc["schema"].as_string() != "orvanta-portal-mail-test/v2")
            std::abort();
        if (json::write_compact(doc) != content) std::abort();
    }

    // The marker file: accepted exactly when it holds what was written.
    const portal_admin_tools::Marker& marker = held();
    overwrite(marker.path(), input);
    const bool accepted = marker.check().ok();
    if (accepted != (input == marker.content())) std::abort();
    overwrite(marker.path(), marker.content());
    if (!marker.check().ok()) std::abort();
    return 0;
}
