#include "modules/service_imports/service_imports.hpp"

#include <cctype>
#include <charconv>
#include <chrono>

#include "core/error.hpp"
#include "core/output.hpp"
#include "engine/auth.hpp"
#include "state/config.hpp"

namespace service_imports {

namespace {

error::Error refusal() {
    return error::Error(2,
                        "Keep the exact protected review, company, source, original UUID and key. No import is "
                        "retried automatically; inspect the original receipt after uncertainty.");
}

bool label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

Family::Value family_value(std::uint8_t v) { return static_cast<Family::Value>(v); }

}  // namespace

// ---------------------------------------------------------------- families

namespace {
constexpr std::string_view kWords[] = {"hosting", "exchange", "spam"};
constexpr std::string_view kCollections[] = {"subscriptions", "mailboxes", "filters"};
constexpr std::string_view kSingulars[] = {"subscription", "mailbox", "filter"};
}  // namespace

std::string_view Family::word() const { return kWords[value]; }
std::string_view Family::collection() const { return kCollections[value]; }
std::string_view Family::singular() const { return kSingulars[value]; }
std::string_view Family::version_key() const { return value == hosting ? "snapshot_version" : "review_version"; }
std::string Family::base() const { return "/admin/" + std::string(word()) + "/imports"; }

std::optional<Family> Family::from_word(std::string_view word) {
    for (std::uint8_t i = 0; i < 3; ++i)
        if (kWords[i] == word) return Family{family_value(i)};
    return std::nullopt;
}

// ---------------------------------------------------------------- readers

error::Error invalid() { return refusal(); }

Result<json::Value> input(const inventory::Matches& leaf, io::Reader& reader) {
    const std::string from = inventory::string_flag(leaf, "from-file");
    if (from.empty() || !inventory::strings_flag(leaf, "set").empty()) return refusal();
    return config::input_body_bounded(reader, from, {}, config::kInputBound1MiB);
}

Status keys(const json::Value& value, std::initializer_list<std::string_view> allowed) {
    if (!value.is_object()) return refusal();
    for (const auto& member : value.as_object()) {
        bool listed = false;
        for (std::string_view key : allowed) listed = listed || key == member.first;
        if (!listed) return refusal();
    }
    return ok_status();
}

Result<std::int64_t> number(const json::Value* value, bool zero_allowed) {
    if (value == nullptr || !value->is_number() || !value->is_integer()) return refusal();
    const std::optional<std::int64_t> n = value->as_int64();
    if (!n || *n < (zero_allowed ? 0 : 1)) return refusal();
    return *n;
}

Result<std::string_view> string(const json::Value* value) {
    if (value == nullptr || !value->is_string()) return refusal();
    return std::string_view(value->as_string());
}

Result<bool> boolean(const json::Value& object, std::string_view key) {
    const json::Value* member = object.find(key);
    if (member == nullptr || !member->is_bool()) return refusal();
    return member->as_bool();
}

Result<std::string_view> version(const json::Value& object, std::string_view key) {
    const std::string_view text = TRY(string(object.find(key)));
    if (text.size() != 64) return refusal();
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return refusal();
    return text;
}

bool uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool personal(const json::Value* value) {
    if (value == nullptr || !value->is_string()) return false;
    const std::string_view text = value->as_string();
    return text.size() > 4 && text.substr(0, 5) == "user:" && auth::valid_principal_id(text);
}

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
