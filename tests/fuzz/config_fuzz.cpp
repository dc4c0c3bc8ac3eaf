// The store's reader of "config.json": whatever it accepts, written back by
// the store's writer, is strict JSON and reads back to the same
// configuration, written identically again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "state/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = config::decode(text);
    if (!read.ok()) return 0;
    const std::string written = config::encode(read.value());
    if (!json::parse(written, json::ParseOptions{.reject_duplicate_keys = true}).ok()) std::abort();
    auto again = config::decode(written);
    if (!again.ok() || !(again.value() == read.value())) std::abort();
    if (config::encode(again.value()) != written) std::abort();
    return 0;
}
