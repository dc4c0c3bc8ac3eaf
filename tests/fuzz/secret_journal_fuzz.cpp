// The strict reader of delivery journals: whatever line it accepts must write
// back as a record that reads again to the same record and writes back
// byte-identical; the last-line scan never yields an empty or multi-line text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "modules/secret_claims/secret_claims.hpp"

namespace {

void check_record(std::string_view text) {
    const auto record = secret_claims::parse_delivery(text);
    if (!record) return;
    const std::string written = secret_claims::encode_delivery(*record);
    const auto again = secret_claims::parse_delivery(written);
    if (!again || !(*again == *record)) std::abort();
    if (secret_claims::encode_delivery(*again) != written) std::abort();
    // A written line is one line: the journal stays one record per line.
    if (written.find('\n') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_record(bytes);
    const auto line = secret_claims::last_line(bytes);
    if (line) {
        if (line->empty() || line->find('\n') != std::string_view::npos) std::abort();
        check_record(*line);
    }
    return 0;
}
