// Every request must stay on the one configured portal. libcurl, which
// fetches the URLs, is the oracle: what the endpoint and path checks admit,
// libcurl must read as the trusted scheme, host and port, without a user.
// The first input byte picks the check:
//   'e' endpoint: an accepted endpoint is idempotent, names https or
//       loopback http, and libcurl reads it with no user;
//   'p' API path: endpoint, line feed, path; an accepted path joined to the
//       endpoint stays on its origin;
//   'g' path segment: the encoded segment holds no '/', '?' or '#' and
//       decodes back to the input;
//   anything else: trusted endpoint, line feed, candidate URL for same_origin.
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
    bool user = false;  // a user name or password is present
    bool operator==(const Origin& o) const { return scheme == o.scheme && host == o.host && port == o.port; }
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
        if (scheme && host && port) {
            out = Origin{lower(*scheme), lower(*host), *port};
            out->user = part(url, CURLUPART_USER, 0).has_value() || part(url, CURLUPART_PASSWORD, 0).has_value();
        }
    }
    curl_url_cleanup(url);
    return out;
}

bool loopback(const std::string& host) { return host.starts_with("127.") || host == "[::1]"; }

void check_endpoint(std::string_view text) {
    auto accepted = endpoint::validate_endpoint(text);
    if (!accepted.ok()) return;
    const std::string e = accepted.value();
    auto again = endpoint::validate_endpoint(e);
    if (!again.ok() || again.value() != e) std::abort();
    const auto origin = curl_origin(e);
    if (!origin || origin->user) std::abort();
    if (origin->scheme != "https" && !(origin->scheme == "http" && loopback(origin->host))) std::abort();
    if (!endpoint::same_origin(e, e)) std::abort();
}

void check_path(std::string_view input) {
    const std::size_t split = input.find('\n');
    if (split == std::string_view::npos) return;
    auto accepted = endpoint::validate_endpoint(input.substr(0, split));
    const std::string e = accepted.ok() ? accepted.value() : std::string("https://portal.example.com");
    const std::string_view path = input.substr(split + 1);
    if (!endpoint::valid_api_path(path).ok()) return;
    const auto trusted = curl_origin(e);
    const auto joined = curl_origin(e + std::string(path));
    if (!trusted || !joined || !(*trusted == *joined) || joined->user) std::abort();
}

void check_segment(std::string_view text) {
    auto encoded = endpoint::path_segment(text);
    if (!encoded.ok()) return;
    if (encoded.value().find_first_of("/?#") != std::string::npos) std::abort();
    auto decoded = endpoint::decode_component(encoded.value());
    if (!decoded.ok() || decoded.value() != text) std::abort();
}

void check_same_origin(std::string_view input) {
    const std::size_t split = input.find('\n');
    if (split == std::string_view::npos) return;
    const std::string trusted(input.substr(0, split));
    const std::string candidate(input.substr(split + 1));

    // The relation is symmetric for texts that have an origin at all.
    const bool same = endpoint::same_origin(trusted, candidate);
    if (same != endpoint::same_origin(candidate, trusted)) std::abort();
    if (!same) return;
    const auto a = curl_origin(trusted);
    const auto b = curl_origin(candidate);
    // A text libcurl refuses is never fetched; one it reads must name the
    // same server as the configured endpoint, with no credentials in it.
    if (a.has_value() != b.has_value()) std::abort();
    if (a && (!(*a == *b) || b->user)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0]) {
        case 'e': check_endpoint(input); break;
        case 'p': check_path(input); break;
        case 'g': check_segment(input); break;
        default: check_same_origin(input); break;
    }
    return 0;
}
