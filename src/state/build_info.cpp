/*
 * Exposes a build record linked into the program image as JSON text, as a parsed value and as its
 * version string. text() views the bytes that start a fixed offset into the linked record, for the
 * linked length. json() parses that text and version() reads from json(); each failure prints a
 * message to stderr and aborts.
 */
#include "state/build_info.hpp"

#include <cstdio>
#include <cstdlib>

extern "C" {
extern const unsigned char orvanta_build_record[];
extern const std::size_t orvanta_build_json_length;
}

namespace build_info {

namespace {
constexpr std::size_t kJsonOffset = 36;

[[noreturn]] void defect(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}
}  // namespace

std::string_view text() {
    return std::string_view(reinterpret_cast<const char*>(orvanta_build_record) + kJsonOffset,
                            orvanta_build_json_length);
}

json::Value json() {
    auto parsed = json::parse(text());
    if (!parsed.ok()) defect("The compiler generated a valid public build identity");
    return std::move(parsed).take();
}

std::string version() {
    json::Value record = json();
    const json::Value* v = record.find("version");
    if (v == nullptr || !v->is_string()) defect("Compiler provided the bounded public version");
    return v->as_string();
}

}  // namespace build_info
