// Whenever same_origin admits a URL for the configured endpoint, libcurl,
// which fetches it, must read the same scheme, host and port from both
// texts. The input is the trusted text, a line feed, the candidate.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "state/endpoint.hpp"

namespace {

struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The flags of libcurl's own parse of CURLOPT_URL; the text is read as the C
// string the transport hands over.
std::optional<Origin> curl_origin(const std::string& text) {
    CURLU* url = curl_url();
    if (url == nullptr) std::abort();
    std::optional<Origin> out;
    if (curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) ==
        CURLUE_OK) {
        auto scheme = part(url, CURLUPART_SCHEME, 0);
        auto host = part(url, CURLUPART_HOST, 0);
        auto port = part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
        if (scheme && host && port) out = Origin{lower(*scheme), lower(*host), *port};
    }
    curl_url_cleanup(url);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\n');
    if (split == std::string_view::npos) return 0;
    const std::string trusted(input.substr(0, split));
    const std::string candidate(input.substr(split + 1));

    // The relation is symmetric for texts that have an origin at all.
    const bool same = endpoint::same_origin(trusted, candidate);
    if (same != endpoint::same_origin(candidate, trusted)) std::abort();
    if (!same) return 0;
    const auto a = curl_origin(trusted);
    const auto b = curl_origin(candidate);
    // A text libcurl refuses is never fetched; one it reads must name the
    // same server as the configured endpoint.
    if (a && b && !(*a == *b)) std::abort();
    if (a.has_value() != b.has_value()) std::abort();
    return 0;
}
