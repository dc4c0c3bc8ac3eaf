#include "state/endpoint.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <idn2.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/output.hpp"

namespace endpoint {

namespace {

const char* const kOrigin = "Endpoint must be an HTTPS origin without credentials, path, query or fragment.";
const char* const kHttps =
    "HTTPS is required; HTTP is allowed only on a numeric loopback address for local development.";
const char* const kSegment = "Provide a single safe resource ID.";
const char* const kNested = "Excessively nested URL encoding is refused.";
const char* const kEncoding = "Invalid URL encoding.";
const char* const kUtf8 = "Invalid UTF-8 URL encoding.";
const char* const kPath = "API path must be an absolute path on the configured Orvanta server.";
const char* const kSecret =
    "Secrets and verification codes cannot be supplied in URL arguments; use a protected JSON file or stdin.";

error::Error fail(const char* message) { return error::Error(2, message); }

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the code point at s[i] and advances i. An invalid sequence yields
// kInvalid and advances by the longest prefix that could have started a valid
// sequence (at least one byte), as the WHATWG UTF-8 decoder does.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    std::size_t need;
    char32_t cp;
    unsigned char lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        cp = b & 0x0F;
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        cp = b & 0x07;
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
    } else {
        ++i;
        return kInvalid;
    }
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < need; ++k, ++j) {
        if (j >= s.size()) {
            i = j;
            return kInvalid;
        }
        auto c = static_cast<unsigned char>(s[j]);
        if (c < lower || c > upper) {
            i = j;
            return kInvalid;
        }
        lower = 0x80;
        upper = 0xBF;
        cp = (cp << 6) | (c & 0x3F);
    }
    i = j;
    return cp;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();)
        if (next_code_point(s, i) == kInvalid) return false;
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// C0 controls, DEL and the C1 controls. Bytes of invalid UTF-8 are not
// controls: they stand for U+FFFD.
bool control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Percent-decoding as the URL Standard does it: an escape that is not "%"
// and two hex digits stays as it is.
std::string lenient_percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) && hex_digit(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// ---- The subset of the WHATWG URL parser that the origin checks need ----

struct Url {
    std::string scheme;  // lower case
    std::string username;
    bool has_password = false;
    std::optional<std::string> host;  // absent for URLs without an authority
    std::optional<std::string> port;  // as written, after the ":"
    std::string path;
    bool has_query = false;
    bool has_fragment = false;
};

bool special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// The WHATWG number of one IPv4 part ("0x" hex, leading-zero octal, decimal);
// nullopt on failure. Values above 2^32 are clamped; they fail in any case.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (char c : s) {
        unsigned d;
        if (radix == 16 && hex_digit(c)) {
            d = static_cast<unsigned>(hex_value(c));
        } else if (ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
            d = static_cast<unsigned>(c - '0');
        } else {
            return std::nullopt;
        }
        v = v * radix + d;
        if (v > (std::uint64_t{1} << 33)) v = std::uint64_t{1} << 33;
    }
    return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && ascii_digit(c);
        if (digits) return true;
    }
    return ipv4_number(last).has_value();
}

bool whatwg_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return false;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return false;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return false;
    std::uint64_t bound = std::uint64_t{1} << (8 * (5 - numbers.size()));
    return numbers.back() < bound;
}

bool ipv6_text(std::string_view s, unsigned char out[16]) {
    std::string z(s);  // NUL-terminated for inet_pton
    if (z.find('\0') != std::string::npos) return false;
    return inet_pton(AF_INET6, z.c_str(), out) == 1;
}

// The address of a host that whatwg_ipv4 accepts: the last number fills
// the bytes the parts before it leave.
std::uint32_t whatwg_ipv4_value(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    std::uint64_t value = *ipv4_number(parts.back());
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) value += *ipv4_number(parts[i]) << (8 * (3 - i));
    return static_cast<std::uint32_t>(value);
}

std::string dotted(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

bool forbidden_host_code_point(char c) {
    switch (c) {
        case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

bool forbidden_domain_code_point(char c) {
    auto u = static_cast<unsigned char>(c);
    return forbidden_host_code_point(c) || u < 0x20 || c == '%' || u == 0x7F;
}

// Host parsing. A host that is not ASCII after percent-decoding does not
// parse here, which only ever refuses a URL, never admits one; an endpoint
// with an internationalised host is turned into its ASCII form first
// (validate_endpoint).
bool parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return false;
        unsigned char addr[16];
        return ipv6_text(input.substr(1, input.size() - 2), addr);
    }
    if (!special) {
        for (char c : input)
            if (forbidden_host_code_point(c)) return false;
        return true;
    }
    std::string domain = lenient_percent_decode(input);
    for (char c : domain)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    domain = lower(domain);
    if (domain.empty()) return false;
    for (char c : domain)
        if (forbidden_domain_code_point(c)) return false;
    if (ends_in_number(domain)) return whatwg_ipv4(domain);
    return true;
}

bool parse_port(std::string_view port) {
    std::uint32_t v = 0;
    for (char c : port) {
        if (!ascii_digit(c)) return false;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        if (v > 65535) return false;
    }
    return true;
}

// Parses an absolute URL (no base). Leading and trailing C0 controls and
// spaces are dropped and tabs and line breaks removed first, as the URL
// Standard does.
std::optional<Url> parse_url(std::string_view raw) {
    auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!raw.empty() && c0_or_space(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && c0_or_space(raw.back())) raw.remove_suffix(1);
    std::string input;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    if (!valid_utf8(input)) return std::nullopt;

    Url url;
    std::size_t colon = input.find(':');
    if (colon == std::string::npos || colon == 0 || !ascii_alpha(input[0])) return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i) {
        char c = input[i];
        if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    url.scheme = lower(std::string_view(input).substr(0, colon));
    bool special = special_scheme(url.scheme);
    std::string_view rest = std::string_view(input).substr(colon + 1);
    auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };

    bool authority = false;
    if (special) {
        if (url.scheme == "file") {
            // File URLs carry a possibly empty host; none of them is ever a
            // portal origin, so only their parse matters.
            if (rest.size() >= 2 && slash(rest[0]) && slash(rest[1])) {
                rest.remove_prefix(2);
                std::size_t end = 0;
                while (end < rest.size() && !slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
                std::string_view host = rest.substr(0, end);
                if (!host.empty() && !parse_host(host, true)) return std::nullopt;
                url.host = std::string(host);
                rest.remove_prefix(end);
            } else {
                url.host = std::string();
            }
        } else {
            while (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
            authority = true;
        }
    } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        rest.remove_prefix(2);
        authority = true;
    }

    if (authority) {
        std::size_t end = 0;
        while (end < rest.size() && !slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
        std::string_view auth = rest.substr(0, end);
        rest.remove_prefix(end);
        std::size_t at = auth.rfind('@');
        if (at != std::string_view::npos) {
            std::string_view userinfo = auth.substr(0, at);
            std::size_t pc = userinfo.find(':');
            url.username = std::string(userinfo.substr(0, pc));
            url.has_password = pc != std::string_view::npos;
            auth.remove_prefix(at + 1);
            if (auth.empty()) return std::nullopt;  // credentials without a host
        }
        bool brackets = false;
        std::size_t host_end = 0;
        for (; host_end < auth.size(); ++host_end) {
            char c = auth[host_end];
            if (c == '[') brackets = true;
            if (c == ']') brackets = false;
            if (c == ':' && !brackets) break;
        }
        std::string_view host = auth.substr(0, host_end);
        if (host.empty() && (special || host_end < auth.size())) return std::nullopt;
        if (!host.empty() && !parse_host(host, special)) return std::nullopt;
        if (host_end < auth.size()) {
            if (!parse_port(auth.substr(host_end + 1))) return std::nullopt;
            url.port = std::string(auth.substr(host_end + 1));
        }
        url.host = std::string(host);
    }

    std::size_t hash = rest.find('#');
    std::string_view before_fragment = rest.substr(0, hash);
    url.has_fragment = hash != std::string_view::npos;
    std::size_t question = before_fragment.find('?');
    url.has_query = question != std::string_view::npos;
    url.path = std::string(before_fragment.substr(0, question));
    if (special && authority && url.path.empty()) url.path.push_back('/');
    return url;
}

// UTS #46 processing of a host name (non-transitional, as browsers do) by
// Debian's libidn2, opened only when a host is not ASCII so that other runs
// do not load it. Its result must be plain ASCII.
std::optional<std::string> idna_to_ascii(std::string_view host) {
    using ToAscii = int (*)(const char*, char**, int);
    using Free = void (*)(void*);
    static void* const library = ::dlopen("libidn2.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr || host.empty()) return std::nullopt;
    auto to_ascii = reinterpret_cast<ToAscii>(::dlsym(library, "idn2_to_ascii_8z"));
    auto release = reinterpret_cast<Free>(::dlsym(library, "idn2_free"));
    if (to_ascii == nullptr || release == nullptr) return std::nullopt;
    const std::string input(host);
    char* output = nullptr;
    const int rc = to_ascii(input.c_str(), &output, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK || output == nullptr) {
        if (output != nullptr) release(output);
        return std::nullopt;
    }
    std::string out = lower(output);
    release(output);
    if (out.empty() || std::any_of(out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return std::nullopt;
    return out;
}

bool whitespace(char32_t cp) {
    return cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Four decimal numbers from 0 to 255 without leading zeros.
std::optional<std::uint8_t> strict_ipv4_first(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.size() != 4) return std::nullopt;
    int first = -1;
    for (auto p : parts) {
        if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return std::nullopt;
        int v = 0;
        for (char c : p) {
            if (!ascii_digit(c)) return std::nullopt;
            v = v * 10 + (c - '0');
        }
        if (v > 255) return std::nullopt;
        if (first < 0) first = v;
    }
    return static_cast<std::uint8_t>(first);
}

bool loopback_host(std::string_view host) {
    if (auto first = strict_ipv4_first(host)) return *first == 127;
    unsigned char a[16];
    if (!ipv6_text(host, a)) return false;
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(a, a + 16, kLoopback)) return true;
    for (int i = 0; i < 10; ++i)
        if (a[i] != 0) return false;
    return a[10] == 0xFF && a[11] == 0xFF && a[12] == 127;
}

std::string_view trim_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

bool only_slashes(std::string_view s) { return s.find_first_not_of('/') == std::string_view::npos; }

// Step c of a segment round: the forbidden characters of one decoded form.
bool segment_characters_ok(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = next_code_point(s, i);
        // Bytes that are not UTF-8 would reach the server as escapes that decode to no text.
        if (cp == kInvalid || cp == '/' || cp == '\\' || cp == '?' || cp == '#' || control(cp)) return false;
    }
    return true;
}

// application/x-www-form-urlencoded decoding of one name or value: "+" is a
// space, escapes are decoded leniently and invalid UTF-8 becomes U+FFFD.
std::string form_decode(std::string_view s) {
    std::string plus(s);
    for (char& c : plus)
        if (c == '+') c = ' ';
    std::string bytes = lenient_percent_decode(plus);
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp = next_code_point(bytes, i);
        append_utf8(out, cp == kInvalid ? char32_t{0xFFFD} : cp);
    }
    return out;
}

}  // namespace

Result<std::string> validate_endpoint(std::string_view given) {
    for (std::size_t i = 0; i < given.size();) {
        char32_t cp = next_code_point(given, i);
        if (cp == kInvalid) return fail(kOrigin);
        if (control(cp) || whitespace(cp) || cp == '\\') return fail(kOrigin);
    }
    // Browsers turn an internationalised host into its ASCII form; the
    // stored endpoint is that form, which is what every request names.
    std::string ascii;
    std::string_view text = given;
    if (std::any_of(given.begin(), given.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        const std::size_t sep = given.find("://");
        if (sep == std::string_view::npos) return fail(kOrigin);
        std::string_view rest = given.substr(sep + 3);
        const std::size_t host_end = rest.find_first_of(":/?#@[");
        std::string_view host = rest.substr(0, host_end);
        auto converted = idna_to_ascii(host);
        if (!converted) return fail(kOrigin);
        ascii = std::string(given.substr(0, sep + 3)) + *converted +
                std::string(host_end == std::string_view::npos ? std::string_view() : rest.substr(host_end));
        text = ascii;
    }
    auto url = parse_url(text);
    if (!url || !url->host || url->host->empty()) return fail(kOrigin);
    if (!url->username.empty() || url->has_password) return fail(kOrigin);
    if (url->has_query || url->has_fragment) return fail(kOrigin);
    // The URL parser would read "https://h//" as the path "//"; trailing
    // slashes are dropped from the stored form, so any run of them is the
    // empty path here.
    if (!only_slashes(url->path)) return fail(kOrigin);

    std::size_t sep = text.find("://");
    if (sep == std::string_view::npos) return fail(kOrigin);
    std::string_view rest = trim_trailing_slashes(text.substr(sep + 3));
    if (rest.empty() || rest.find_first_of("/@?#") != std::string_view::npos) return fail(kOrigin);

    std::string_view host;
    if (rest.front() == '[') {
        std::size_t close = rest.find(']');
        host = close == std::string_view::npos ? std::string_view() : rest.substr(0, close);
        while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    } else {
        host = rest.substr(0, rest.find(':'));
    }
    // Every fetcher must read the host alike: a DNS name of ASCII letters,
    // digits, "-", "_" and ".", or an IPv6 literal. The URL parser admits
    // more (such as "`" or "!"), which libcurl refuses.
    const bool literal = rest.front() == '[';
    const std::string_view allowed = literal ? std::string_view("0123456789abcdefABCDEF:.")
                                             : std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.");
    if (host.empty() || host.find_first_not_of(allowed) != std::string_view::npos) return fail(kOrigin);
    bool loopback = loopback_host(host);

    if (url->scheme != "https" && !(url->scheme == "http" && loopback)) return fail(kHttps);
    return std::string(trim_trailing_slashes(text));
}

bool same_origin(std::string_view trusted, std::string_view candidate) {
    // The origin is taken only from a text on which every URL parser agrees
    // where the authority begins and ends: the scheme, "://" at once, then
    // the authority up to the first "/", "?" or "#". Parsers differ on
    // backslashes, white space, controls and a missing or single "/" (the
    // WHATWG parser skips them, libcurl does not), so "http:/h1://h2/" could
    // name h1 for one and h2 for another; such texts have no origin here.
    // The scheme, host and port are then those of the parsed URL.
    struct Origin {
        std::string scheme, host;
        std::optional<std::string> port;
        bool operator==(const Origin&) const = default;
    };
    auto origin = [](std::string_view text) -> std::optional<Origin> {
        for (char c : text) {
            const auto b = static_cast<unsigned char>(c);
            if (b <= 0x20 || b == 0x7F || c == '\\') return std::nullopt;
        }
        auto url = parse_url(text);
        if (!url || !url->host || url->host->empty() || !url->username.empty() || url->has_password)
            return std::nullopt;
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos || text.substr(colon, 3) != "://") return std::nullopt;
        std::string_view authority = text.substr(colon + 3);
        authority = authority.substr(0, authority.find_first_of("/?#"));
        if (authority.find('@') != std::string_view::npos) return std::nullopt;
        // The parser read this same authority: the host, then ":" and the
        // port as written (443 given differs from 443 implied).
        if (!authority.starts_with(*url->host)) return std::nullopt;
        const std::string_view rest = authority.substr(url->host->size());
        if (!rest.empty() && rest.front() != ':') return std::nullopt;
        const std::optional<std::string> port =
            rest.empty() ? std::nullopt : std::optional<std::string>(rest.substr(1));
        if (port != url->port) return std::nullopt;
        return Origin{url->scheme, lower(*url->host), port};
    };
    auto a = origin(trusted);
    if (!a) return false;
    auto b = origin(candidate);
    return b && *a == *b;
}

std::optional<std::string> origin_key(std::string_view text) {
    auto url = parse_url(text);
    if (!url || !url->host || url->host->empty()) return std::nullopt;
    std::string host;
    const std::string& written = *url->host;
    if (written.front() == '[') {
        unsigned char a[16];
        if (!ipv6_text(std::string_view(written).substr(1, written.size() - 2), a)) return std::nullopt;
        static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::equal(a, a + 12, kMapped)) {
            host = dotted(static_cast<std::uint32_t>(a[12]) << 24 | static_cast<std::uint32_t>(a[13]) << 16 |
                          static_cast<std::uint32_t>(a[14]) << 8 | a[15]);
        } else {
            char shortest[INET6_ADDRSTRLEN];
            if (inet_ntop(AF_INET6, a, shortest, sizeof shortest) == nullptr) return std::nullopt;
            host = "[" + std::string(shortest) + "]";
        }
    } else if (special_scheme(url->scheme)) {
        host = lower(lenient_percent_decode(written));
        if (ends_in_number(host)) {
            if (!whatwg_ipv4(host)) return std::nullopt;
            host = dotted(whatwg_ipv4_value(host));
        }
    } else {
        host = lower(written);
    }
    std::string key = url->scheme + "://" + host;
    if (url->port && !url->port->empty()) {
        std::uint32_t port = 0;
        for (char c : *url->port) port = port * 10 + static_cast<std::uint32_t>(c - '0');
        const bool implied = (url->scheme == "https" && port == 443) || (url->scheme == "http" && port == 80);
        if (!implied) key += ":" + std::to_string(port);
    }
    return key;
}

std::string record_key(std::string_view endpoint) {
    std::optional<std::string> key = origin_key(endpoint);
    return key ? std::move(*key) : std::string(endpoint);
}

bool loopback_origin(std::string_view url) {
    const std::optional<std::string> key = origin_key(url);
    if (!key) return false;
    std::string_view host = *key;
    host.remove_prefix(host.find("://") + 3);
    if (host.starts_with('[')) return loopback_host(host.substr(1, host.find(']') - 1));
    return loopback_host(host.substr(0, host.find(':')));
}

Result<std::string> decode_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return fail(kEncoding);
        if (!hex_digit(text[i + 1]) || !hex_digit(text[i + 2])) return fail(kEncoding);
        out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
        i += 2;
    }
    if (!valid_utf8(out)) return fail(kUtf8);
    return out;
}

Status safe_segment(std::string_view text) {
    if (text.empty() || text.size() > 8192) return fail(kSegment);
    std::string current(text);
    for (int decodings = 0;; ++decodings) {
        if (current == "." || current == "..") return fail(kSegment);
        if (!segment_characters_ok(current)) return fail(kSegment);
        if (current.find('%') == std::string::npos) return ok_status();
        current = TRY(decode_component(current));
        if (decodings + 1 == 8) return fail(kNested);
    }
}

Result<std::string> path_segment(std::string_view text) {
    TRY(safe_segment(text));
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (ascii_alpha(c) || ascii_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += c;
        } else if (c == ' ') {
            out += "%20";
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0x0F];
        }
    }
    return out;
}

Status valid_api_path(std::string_view text) {
    if (text.empty() || text.front() != '/' || (text.size() > 1 && text[1] == '/')) return fail(kPath);
    if (text.find('#') != std::string_view::npos) return fail(kPath);
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = next_code_point(text, i);
        // White space is no URL character; libcurl refuses the whole URL.
        if (cp == '\\' || (cp != kInvalid && (control(cp) || whitespace(cp)))) return fail(kPath);
    }
    std::size_t question = text.find('?');
    std::string_view path = text.substr(0, question);
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t slash = path.find('/', start);
        std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) TRY(safe_segment(path.substr(start, end - start)));
        start = end + 1;
    }
    if (question == std::string_view::npos) return ok_status();
    std::string_view query = text.substr(question + 1);
    for (std::size_t start = 0; start <= query.size();) {
        std::size_t amp = query.find('&', start);
        std::size_t end = amp == std::string_view::npos ? query.size() : amp;
        std::string_view piece = query.substr(start, end - start);
        if (!piece.empty()) {
            std::string key = form_decode(piece.substr(0, piece.find('=')));
            if (output::sensitive_input_key(key)) return fail(kSecret);
        }
        start = end + 1;
    }
    return ok_status();
}

std::optional<UrlParts> url_parts(std::string_view text) {
    auto url = parse_url(text);
    if (!url) return std::nullopt;
    return UrlParts{std::move(url->scheme), std::move(url->username), url->has_password, std::move(url->host),
                    std::move(url->path), url->has_query, url->has_fragment};
}

}  // namespace endpoint
