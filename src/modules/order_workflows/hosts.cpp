// Host names as a URL parser reads them, for comparing the domains a user
// asked for with the ones a quote echoes. The internationalised-name library
// is loaded on first use only: it would otherwise add to every start of the
// program, help and refusals included, for the few commands that need it.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdlib>

#include "modules/order_workflows/order_workflows.hpp"

namespace order_workflows {

namespace {

// The two functions used, as libidn2 declares them.
using LookupFn = int (*)(const std::uint8_t* src, std::uint8_t** lookupname, int flags);
using FreeFn = void (*)(void* ptr);
constexpr int kNonTransitional = 8;  // IDN2_NONTRANSITIONAL: UTS #46 as URLs use it

struct Idna {
    LookupFn lookup = nullptr;
    FreeFn release = nullptr;
};

const Idna& idna() {
    static const Idna loaded = [] {
        Idna idna;
        void* handle = ::dlopen("libidn2.so.0", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return idna;
        idna.lookup = reinterpret_cast<LookupFn>(::dlsym(handle, "idn2_lookup_u8"));
        idna.release = reinterpret_cast<FreeFn>(::dlsym(handle, "idn2_free"));
        if (idna.release == nullptr) idna.lookup = nullptr;
        return idna;
    }();
    return loaded;
}

bool forbidden(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return true;
    constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
    return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const std::size_t first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Whether the last label reads as a number, which makes the host an IPv4
// address in a URL.
bool numeric_last_label(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::string_view label = host.substr(host.rfind('.') == std::string_view::npos ? 0 : host.rfind('.') + 1);
    if (label.empty()) return false;
    if (label.starts_with("0x") || label.starts_with("0X")) {
        for (char c : label.substr(2))
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        return true;
    }
    for (char c : label)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::optional<std::string> url_host(std::string_view text) {
    text = trim(text);
    if (text.empty() || text.size() > 1024) return std::nullopt;
    if (text.front() == '[') {
        if (text.back() != ']') return std::nullopt;
        const std::string inner(text.substr(1, text.size() - 2));
        in6_addr address{};
        if (::inet_pton(AF_INET6, inner.c_str(), &address) != 1) return std::nullopt;
        char written[INET6_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET6, &address, written, sizeof written) == nullptr) return std::nullopt;
        return "[" + std::string(written) + "]";
    }
    const Idna& lib = idna();
    if (lib.lookup == nullptr) return std::nullopt;
    const std::string input(text);
    std::uint8_t* out = nullptr;
    if (lib.lookup(reinterpret_cast<const std::uint8_t*>(input.c_str()), &out, kNonTransitional) != 0 || out == nullptr)
        return std::nullopt;
    std::string host(reinterpret_cast<const char*>(out));
    lib.release(out);
    if (host.empty()) return std::nullopt;
    for (char& c : host) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80 || forbidden(b)) return std::nullopt;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (numeric_last_label(host)) {
        in_addr address{};
        if (::inet_aton(host.c_str(), &address) == 0) return std::nullopt;
        char written[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &address, written, sizeof written) == nullptr) return std::nullopt;
        return std::string(written);
    }
    return host;
}

}  // namespace order_workflows
