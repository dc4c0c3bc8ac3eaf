// The strict reader of registrar synchronisation journals: whatever it
// accepts writes back compactly as a record that reads again to the same
// record and writes back byte-identical, and the pending rules never accept
// a page the journal could not hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "modules/registrar_sync/registrar_sync.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto journal = registrar_sync::parse_journal(bytes);
    if (!journal) return 0;
    const auto written = registrar_sync::encode_journal(*journal);
    if (!written) std::abort();  // every text the reader accepts is UTF-8
    const auto again = registrar_sync::parse_journal(*written);
    if (!again || !(*again == *journal)) std::abort();
    if (registrar_sync::encode_journal(*again) != written) std::abort();
    // One compact record: it starts with the schema and ends without a newline.
    if (!written->starts_with("{\"schema\":") || written->back() != '}') std::abort();
    if (journal->pending && registrar_sync::pending_valid(*journal->pending)) {
        const auto& p = *journal->pending;
        if (p.limit < 1 || p.limit > 25 || p.cursor < 0 || p.phase == "completed") std::abort();
    }
    return 0;
}
