// Rendering of command results (json, yaml, table) and the rules that keep
// server text inert on a terminal: redaction of secret values and cleaning
// of escape sequences, control and format characters.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace output {

// Redacts, applies the field selection (inside "data" when the value is an
// object holding it) and appends the rendering in the named format to out.
// Format names are exact: "json", "yaml" or "table"; anything else fails with
// exit code 2 and nothing is appended.
Status write_output(std::string& out, const json::Value& value, std::string_view format,
                    const std::vector<std::string>& fields);

// Where a rendering goes piece by piece instead of into one string.
using Spill = std::function<void(std::string_view)>;

// The same rendering handed to spill in pieces of at most kSpillPiece bytes,
// so that a large result is never held whole. Everything is checked before
// the first piece: a failure hands on nothing. The pieces' buffer is wiped
// when done.
inline constexpr std::size_t kSpillPiece = std::size_t{128} << 10;
Status write_output(const Spill& spill, const json::Value& value, std::string_view format,
                    const std::vector<std::string>& fields);

// The format App::print uses: the --output value when not empty, else
// "table" for an interactive session writing to a terminal, else "json".
std::string choose_format(std::string_view output_flag, bool interactive, bool stdout_tty);
// The refusal write_output gives a format name it cannot render (exit code 2
// "Output must be table, json or yaml."), for callers that check the name
// before a command does anything.
Status check_format(std::string_view format);

// One-line table cell: null is empty, a string its cleaned text, any other
// value its cleaned compact JSON; tabs and line feeds become spaces.
std::string cell(const json::Value& value);

// Objects reduced to the listed keys (values kept whole); arrays element by
// element; any other value unchanged.
json::Value selected(const json::Value& value, const std::vector<std::string>& fields);

// A borrowed view of a JSON value as a YAML document: block style, two-space
// indentation, strings plain only when they read back as the same string.
class YamlValue {
public:
    explicit YamlValue(const json::Value& value) : value_(value) {}
    // Appends the whole document, or nothing when a key or string is not
    // UTF-8 (exit code 1, "Output could not be encoded.").
    Status write(std::string& out) const;

private:
    const json::Value& value_;
};

bool sensitive_key(std::string_view key);
// Stricter form for keys the user supplies: also the last path segment
// (items[0].code, data[otp]) and a bare "code".
bool sensitive_input_key(std::string_view key);
// Copy with values under secret keys (and one-time codes) replaced by
// "[redacted]" and every string value cleaned by safe_text; keys unchanged.
json::Value redact(const json::Value& value);
// Removes terminal escape sequences, control characters other than tab and
// line feed, C1 controls and Unicode format characters (Cf). Bytes that are
// not UTF-8 become U+FFFD first.
std::string safe_text(std::string_view text);

}  // namespace output
