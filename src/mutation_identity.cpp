/*
 * Chooses the input bound of the generic api command. The choice depends on whether the original
 * operation is confirmed, and on the method and path. Only a POST to
 * /workspaces/{id}/signatures/images, where the id is a canonical positive 64-bit decimal, gets
 * the image bound.
 */
#include "mutation_identity.hpp"

#include "config.hpp"

namespace mutation_identity {

namespace {

// The canonical decimal form of a positive signed 64-bit integer.
bool canonical_positive_id(std::string_view s) {
    // Leading zeros are refused, so "0" and "007" fail, and so does an empty id.
    if (s.empty() || s.size() > 19 || s[0] == '0') return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    // Nineteen digits can exceed INT64_MAX. At equal length, text order is numeric order, so
    // "9223372036854775808" is refused.
    return s.size() < 19 || s <= "9223372036854775807";
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

std::uint64_t input_limit(bool confirm_original, std::string_view method, std::string_view path) {
    if (!confirm_original) return config::kInputBound1MiB;
    constexpr std::string_view kPrefix = "/workspaces/";
    constexpr std::string_view kSuffix = "/signatures/images";
    // The size test keeps at least one byte between prefix and suffix. The method ignores letter
    // case; the path must match exactly.
    if (iequals(method, "post") && path.size() > kPrefix.size() + kSuffix.size() &&
        path.substr(0, kPrefix.size()) == kPrefix && path.substr(path.size() - kSuffix.size()) == kSuffix &&
        canonical_positive_id(path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size())))
        return config::kInputBoundImages;
    return config::kInputBound3MiB;
}

}  // namespace mutation_identity
