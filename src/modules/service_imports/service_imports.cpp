#include "modules/service_imports/service_imports.hpp"

#include <charconv>

#include "core/error.hpp"
#include "core/output.hpp"

namespace service_imports {

namespace {

error::Error refusal() {
    return error::Error(2,
                        "Keep the exact protected review, company, source, original UUID and key. No import is "
                        "retried automatically; inspect the original receipt after uncertainty.");
}

bool label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

Result<std::int64_t> id(std::string_view text) {
    std::int64_t value = 0;
    const char* const end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    if (parsed.ec != std::errc() || parsed.ptr != end || value <= 0) return refusal();
    // Only the canonical spelling: no sign, no leading zero.
    char buf[24];
    const auto written = std::to_chars(buf, buf + sizeof buf, value);
    if (std::string_view(buf, static_cast<std::size_t>(written.ptr - buf)) != text) return refusal();
    return value;
}

Status flag(const json::Value& value, std::string_view name, bool expected) {
    const json::Value* member = value.find(name);
    if (member == nullptr || !member->is_bool() || member->as_bool() != expected) return refusal();
    return {};
}

Result<json::Value> text(const json::Value* value, std::size_t minimum, std::size_t maximum) {
    if (value == nullptr || !value->is_string()) return refusal();
    const std::string& s = value->as_string();
    if (!json::valid_utf8(s)) return refusal();
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) ++count;
        if (b < 0x20 || b == 0x7F) return refusal();
        if (b == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return refusal();  // C1
    }
    if (count < minimum || count > maximum) return refusal();
    if (output::safe_text(s) != s) return refusal();
    return json::Value(s);
}

bool domain(std::string_view text) {
    if (text.size() < 3 || text.size() > 253) return false;
    std::size_t labels = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view label = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label) {
            if (!label_char(c)) return false;
        }
        ++labels;
        if (dot == std::string_view::npos) return labels >= 2 && label.size() >= 2;
        start = dot + 1;
    }
}

}  // namespace service_imports
