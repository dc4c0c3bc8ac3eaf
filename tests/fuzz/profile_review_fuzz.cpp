// Every review file that reads as a record must be written back in the one
// layout and read back as the same record, and writing that again must give
// the same bytes; the value checks must never fail on an accepted record
// except by refusing it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "modules/profile_csv/profile_csv.hpp"

namespace {

bool same(const profile_csv::Review& a, const profile_csv::Review& b) {
    return a.schema == b.schema && a.endpoint == b.endpoint && a.account == b.account &&
           a.workspace == b.workspace && a.version == b.version && a.preview_token.view() == b.preview_token.view() &&
           a.key == b.key && a.changes == b.changes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = profile_csv::parse_review(text);
    if (!first.ok()) {
        if (first.error().code() != 6) std::abort();
        return 0;
    }
    const secret::Secret written = profile_csv::write_review(first.value());
    if (written.view().empty() || written.view().back() != '}') std::abort();
    auto again = profile_csv::parse_review(written.view());
    if (!again.ok() || !same(first.value(), again.value())) std::abort();
    if (profile_csv::write_review(again.value()).view() != written.view()) std::abort();

    const profile_csv::Review& review = first.value();
    const Status checked = profile_csv::check_review(review, review.workspace, 42);
    if (!checked.ok() && checked.error().code() != 6) std::abort();
    const Status changes = profile_csv::validate_changes(review.changes);
    if (!changes.ok() && changes.error().code() != 6) std::abort();
    return 0;
}
