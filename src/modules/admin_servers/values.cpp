// The value checks of provider-server documents and rows, and the server
// document rules: a credential is held to its own rule and never leaves
// protected input, and a server address is accepted only as a plain https
// origin whose host is a DNS name.
#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/pattern.hpp"
#include "core/text.hpp"
#include "modules/admin_servers/admin_servers.hpp"
#include "state/config.hpp"
#include "state/endpoint.hpp"

namespace admin_servers {

namespace {

// Format characters (general category Cf), compiled the first time a text
// needs them and kept for the life of the process.
bool has_format(std::string_view s) {
    static const pattern::Pattern FORMAT(R"(\p{Cf})");
    return FORMAT.found(s);
}

// A credential-like text: minimum to maximum characters, none below U+0020
// and no DEL.
bool credential(std::string_view value, std::size_t minimum, std::size_t maximum) {
    std::size_t count = 0;
    const bool clean = text::each_code_point(value, [&](char32_t c) {
        ++count;
        return c >= 0x20 && c != 0x7F && count <= maximum;
    });
    return clean && count >= minimum;
}

// The address forms of the platform's parser; a NUL inside the text would end
// it early there, so such a text is no address.
bool address(int family, std::string_view value) {
    if (value.find('\0') != std::string_view::npos) return false;
    const std::string z(value);
    std::array<unsigned char, 16> out{};
    return inet_pton(family, z.c_str(), out.data()) == 1;
}

// A host that the URL Standard reads as an IPv4 address (or refuses): its
// last label, a trailing dot aside, is all digits or a hexadecimal number.
bool ends_in_number(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    const std::size_t dot = host.rfind('.');
    std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty()) return false;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        last.remove_prefix(2);
        return last.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
    }
    return last.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_string(const json::Value* v) { return v != nullptr && v->is_string(); }

Status hosting(const json::Value& doc, bool create) {
    auto d = [&doc](std::string_view key) { return doc.find(key); };
    const json::Value* username = d("username");
    if (username != nullptr) {
        if (!is_string(username) || username->as_string().empty() || !text(username->as_string(), 100))
            return invalid();
    } else if (create) {
        return invalid();
    }
    const json::Value* password = d("password");
    if (password != nullptr) {
        if (!is_string(password) || !protected_text(password->as_string(), 4096)) return invalid();
    } else if (create) {
        return invalid();
    }
    const json::Value* ipv4 = d("ipv4");
    if (ipv4 != nullptr) {
        if (!is_string(ipv4) || !address(AF_INET, ipv4->as_string())) return invalid();
    } else if (create) {
        return invalid();
    }
    const json::Value* ipv6 = d("ipv6");
    if (ipv6 != nullptr && !ipv6->is_null() && (!ipv6->is_string() || !address(AF_INET6, ipv6->as_string())))
        return invalid();
    if (const json::Value* max = d("max_websites")) {
        const std::int64_t websites = TRY(number(max, true));
        if (websites > 1000000) return invalid();
    }
    return ok_status();
}

Status exchange(const json::Value& doc, bool create) {
    auto d = [&doc](std::string_view key) { return doc.find(key); };
    const json::Value* domain = d("directory_domain");
    if (domain != nullptr) {
        if (!is_string(domain) || domain->as_string().empty() || !text(domain->as_string(), 253) ||
            !installer_hostname(text::ascii_lower(domain->as_string())))
            return invalid();
    } else if (create) {
        return invalid();
    }
    const json::Value* version = d("exchange_version");
    if (version != nullptr && (!is_string(version) || !text(version->as_string(), 100))) return invalid();
    const json::Value* key = d("api_key");
    if (key != nullptr) {
        if (!is_string(key) || !credential(key->as_string(), 1, 4096)) return invalid();
    } else if (create) {
        return invalid();
    }
    const json::Value* database = d("database");
    if (database != nullptr && !database->is_null() && (!database->is_string() || !text(database->as_string(), 255)))
        return invalid();
    const json::Value* webmail = d("webmail_url");
    if (webmail != nullptr && !webmail->is_null()) {
        if (!webmail->is_string()) return invalid();
        const std::string_view url = webmail->as_string();
        if (!text(url, 255)) return invalid();
        if (!url.empty() && (!safe_url(url) || url.substr(0, 8) != "https://")) return invalid();
    }
    if (const json::Value* owner = d("owner_account_id")) TRY(nullable_id(owner));
    return ok_status();
}

constexpr std::string_view kHostingKeys[] = {"hostname", "is_default", "ipv4",        "ipv6",
                                             "username", "password",   "max_websites"};
constexpr std::string_view kExchangeKeys[] = {"hostname",         "is_default",  "owner_account_id", "directory_domain",
                                              "exchange_version", "webmail_url", "database",         "api_key"};

template <std::size_t N>
bool allowed(std::string_view key, const std::string_view (&keys)[N]) {
    for (const std::string_view k : keys)
        if (k == key) return true;
    return false;
}

Status document_rules(std::string_view kind, json::Value& document, bool create) {
    if (!document.is_object() || document.as_object().empty()) return invalid();
    const bool is_hosting = kind == "hosting";
    for (const auto& member : document.as_object()) {
        if (!(is_hosting ? allowed(member.first, kHostingKeys) : allowed(member.first, kExchangeKeys)))
            return invalid();
    }
    const json::Value* hostname = document.find("hostname");
    if (hostname != nullptr) {
        if (!hostname->is_string()) return invalid();
        TRY(origin(hostname->as_string(), is_hosting));
    }
    const json::Value* is_default = document.find("is_default");
    if (is_default != nullptr && !is_default->is_bool()) return invalid();
    if (create && hostname == nullptr) return invalid();
    return is_hosting ? hosting(document, create) : exchange(document, create);
}

}  // namespace

bool text(std::string_view value, std::size_t maximum) {
    std::size_t count = 0;
    bool ascii = true;
    const bool clean = text::each_code_point(value, [&](char32_t c) {
        ++count;
        ascii = ascii && c < 0x80;
        return count <= maximum && c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && c != '<' && c != '>';
    });
    if (!clean) return false;
    // No ASCII character is a format character.
    return ascii || !has_format(value);
}

bool protected_text(std::string_view value, std::size_t maximum) { return credential(value, 16, maximum); }

Result<std::int64_t> number(const json::Value* value, bool positive) {
    if (value == nullptr || !value->is_number() || !value->is_integer()) return invalid();
    const std::optional<std::int64_t> n = value->as_int64();
    if (!n || *n < 0 || (positive && *n == 0)) return invalid();
    return *n;
}

bool safe_url(std::string_view value) {
    if (!text(value, 255) || value.find('\\') != std::string_view::npos) return false;
    if (!text::each_code_point(value, [](char32_t c) { return !text::unicode_space(c); })) return false;
    const std::optional<endpoint::UrlParts> url = endpoint::url_parts(value);
    if (!url || (url->scheme != "http" && url->scheme != "https")) return false;
    return url->host && !url->host->empty() && url->username.empty() && !url->has_password && !url->has_query &&
           !url->has_fragment;
}

Result<std::string> origin(std::string_view value, bool bare_host) {
    std::string candidate;
    if (bare_host && value.find("://") == std::string_view::npos) candidate = "https://";
    candidate += value;

    const std::optional<endpoint::UrlParts> url = endpoint::url_parts(candidate);
    if (!url || url->scheme != "https" || !safe_url(candidate) || url->path != "/" || !url->host) return invalid();
    // The host as the URL Standard gives it: escapes decoded, lower case. A
    // name that ends in a number is an IPv4 address there (or no URL at all).
    const std::string host = text::ascii_lower(text::percent_decode(*url->host));
    if (ends_in_number(host) || !installer_hostname(host)) return invalid();

    // The port as written between the host and the path.
    const std::size_t scheme_end = candidate.find("://");
    if (scheme_end == std::string::npos) return invalid();
    const std::string_view rest = std::string_view(candidate).substr(scheme_end + 3);
    const std::string_view authority = rest.substr(0, rest.find('/'));
    std::uint32_t port = bare_host ? 8443 : 443;
    if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        const std::string_view digits = authority.substr(colon + 1);
        if (digits.empty()) return invalid();
        port = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return invalid();
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            if (port > 65535) return invalid();
        }
        if (port == 0) return invalid();
    }
    std::string out = "https://" + host;
    if (port != 443) out += ":" + std::to_string(port);
    if (out.size() > 255) return invalid();
    return out;
}

Status input(std::string_view kind, json::Value& document, bool create) {
    Status checked = document_rules(kind, document, create);
    if (!checked.ok()) config::erase_json(document);
    return checked;
}

}  // namespace admin_servers
