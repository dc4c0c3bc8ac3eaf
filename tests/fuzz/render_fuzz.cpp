// What a server answers ends up on a terminal through redaction, --fields and
// the three writers. Whatever the answer, the JSON output reads back as the
// redacted selection, the YAML output reads back the same through a real
// YAML parser, the table has one line per row plus its header, and nothing
// written holds an escape, a control character or invalid UTF-8. Problem
// documents, which reach standard error, obey the same rule.
// Input: the --fields list (comma-separated) on the first line, then the answer.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/output.hpp"

namespace {

// ESC and the other C0 controls but tab and line feed, C1 controls, or bytes
// that are not UTF-8.
bool inert(std::string_view text) {
    if (!json::valid_utf8(text)) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 && b != '\t' && b != '\n') return false;
        if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
    }
    return true;
}

bool digits(std::string_view s, std::string_view allowed) {
    return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool core_float(std::string_view s) {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    const std::size_t e = s.find_first_of("eE");
    std::string_view mantissa = s.substr(0, e);
    if (e != std::string_view::npos) {
        std::string_view exponent = s.substr(e + 1);
        if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.remove_prefix(1);
        if (!digits(exponent, "0123456789")) return false;
    }
    const std::size_t dot = mantissa.find('.');
    if (dot == std::string_view::npos) return digits(mantissa, "0123456789");
    const std::string_view whole = mantissa.substr(0, dot), fraction = mantissa.substr(dot + 1);
    if (whole.empty()) return digits(fraction, "0123456789");
    return digits(whole, "0123456789") && (fraction.empty() || digits(fraction, "0123456789"));
}

// A plain scalar that a YAML 1.2 core-schema reader (or a YAML 1.1 reader,
// for its booleans) would not read as a string.
bool typed_plain(std::string_view s) {
    static constexpr std::string_view kWords[] = {
        "~",   "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE", "y",    "Y",    "yes",
        "Yes", "YES",  "n",    "N",    "no",   "No",   "NO",   "on",    "On",    "ON",    "off",  "Off",  "OFF",
        ".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF", "-.inf", "-.Inf", "-.INF", "+.inf", "+.Inf", "+.INF"};
    if (s.empty()) return true;
    for (const std::string_view w : kWords)
        if (s == w) return true;
    if (s.starts_with("0o") && digits(s.substr(2), "01234567")) return true;
    if (s.starts_with("0x") && digits(s.substr(2), "0123456789abcdefABCDEF")) return true;
    return core_float(s);
}

bool plain(const YAML::Node& n) { return n.Tag() == "?"; }

bool same(const YAML::Node& n, const json::Value& v) {
    switch (v.type()) {
        case json::Type::Null: return n.IsNull();
        case json::Type::Bool:
            return n.IsScalar() && plain(n) && n.Scalar() == (v.as_bool() ? "true" : "false");
        case json::Type::Number: {
            // Integers within 64 bits are plain (minus zero is zero); other
            // numbers are written as their exact text, quoted.
            if (!n.IsScalar()) return false;
            if (const auto i = v.as_int64()) return plain(n) && n.Scalar() == std::to_string(*i);
            if (const auto u = v.as_uint64()) return plain(n) && n.Scalar() == std::to_string(*u);
            return !plain(n) && n.Scalar() == std::string(v.number_text());
        }
        case json::Type::String:
            if (!n.IsScalar() || n.Scalar() != std::string(v.as_string())) return false;
            return !plain(n) || !typed_plain(n.Scalar());
        case json::Type::Array: {
            if (!n.IsSequence() || n.size() != v.size()) return false;
            std::size_t i = 0;
            for (const auto& e : n)
                if (!same(e, v.as_array()[i++])) return false;
            return true;
        }
        case json::Type::Object: {
            if (!n.IsMap() || n.size() != v.size()) return false;
            for (const auto& m : n) {
                if (!m.first.IsScalar()) return false;
                const json::Value* member = v.find(m.first.Scalar());
                if (member == nullptr || !same(m.second, *member)) return false;
            }
            return true;
        }
    }
    return false;
}

std::vector<std::string> split_fields(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (start <= line.size() && !line.empty()) {
        const std::size_t comma = std::min(line.find(',', start), line.size());
        fields.emplace_back(line.substr(start, comma - start));
        start = comma + 1;
    }
    return fields;
}

// What the writers must show: the redacted answer, with the selection made
// inside "data" when the answer is an object holding it.
json::Value expected(const json::Value& answer, std::vector<std::string> fields) {
    json::Value shown = output::redact(answer);
    if (fields.empty()) return shown;
    std::sort(fields.begin(), fields.end());
    fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
    if (json::Value* data = shown.find("data")) {
        *data = output::selected(*data, fields);
        return shown;
    }
    return output::selected(shown, fields);
}

void check_table(const std::string& table, const json::Value& shown) {
    if (!inert(table)) std::abort();
    const json::Value* subject = shown.is_object() && shown.find("data") ? shown.find("data") : &shown;
    if (!subject->is_array()) return;
    bool columns = false;
    for (const json::Value& row : subject->as_array()) columns = columns || (row.is_object() && row.size() > 0);
    const auto lines = static_cast<std::size_t>(std::count(table.begin(), table.end(), '\n'));
    if (columns ? lines != subject->size() + 1 : !table.empty()) std::abort();
}

void check_problem(std::string_view body) {
    error::Problem p = error::Problem::parse(body);
    const std::string compact = p.to_compact_json();
    auto back = json::parse(compact, json::ParseOptions{.reject_duplicate_keys = true});
    if (!back.ok()) std::abort();
    if (!(error::Problem::parse(compact) == p)) std::abort();
    error::Error e = std::move(p).into_error();
    if (!inert(e.message()) || !inert(e.report())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_problem(input);

    const std::size_t split = input.find('\n');
    if (split == std::string_view::npos) return 0;
    const std::vector<std::string> fields = split_fields(input.substr(0, split));
    auto parsed = json::parse(input.substr(split + 1));
    if (!parsed.ok()) return 0;
    const json::Value shown = expected(parsed.value(), fields);

    std::string out;
    if (!output::write_output(out, parsed.value(), "json", fields).ok()) std::abort();
    if (!inert(out)) std::abort();
    auto back = json::parse(out);
    if (!back.ok() || !(back.value() == shown)) std::abort();

    out.clear();
    if (output::write_output(out, parsed.value(), "yaml", fields).ok()) {
        if (!inert(out)) std::abort();
        YAML::Node doc;
        try {
            doc = YAML::Load(out);
        } catch (const YAML::Exception&) {
            std::abort();
        }
        if (!same(doc, shown)) std::abort();
    } else if (!out.empty()) {
        std::abort();
    }

    out.clear();
    if (!output::write_output(out, parsed.value(), "table", fields).ok()) std::abort();
    check_table(out, shown);
    return 0;
}
