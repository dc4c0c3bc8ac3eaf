/*
 * Checks the portal's authorization configuration, chooses the scopes of a login and produces the
 * bearer token of an ordinary connection. Discovery::read fetches the configuration, type-checks
 * its members and passes each endpoint through check_endpoint, which resolves the URL's path the
 * WHATWG way before requiring the trusted origin and a path under "/oauth/". selected_scopes
 * splits the requested scope values or falls back to advertised read-only ones. access_token holds
 * a per-connection file lock while it reads the stored token, reuses or renews it with a rotated
 * refresh token, and writes the result back by compare-and-set.
 */
#include "engine/auth.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

#include "state/credentials.hpp"
#include "state/endpoint.hpp"
#include "core/json.hpp"
#include "core/output.hpp"
#include "state/private_file.hpp"
#include "core/text.hpp"

namespace auth {

namespace {

// Error messages; every one but kWildcard goes out with exit code 3.
const char* const kInvalidConfiguration = "Invalid authorization configuration.";
const char* const kOutsideOrigin = "Authorization endpoint is outside the trusted server origin.";
const char* const kNoPublicClient = "This server has no public CLI client configured.";
const char* const kWildcard = "Wildcard access is not requested by the CLI.";
const char* const kNoCredentials =
    "No credentials in the system keychain for this profile and server. Run orvanta login.";
const char* const kStoredInvalid = "Stored credentials are invalid; sign in again.";
const char* const kServiceExpired =
    "Service token expired. Obtain a new token with auth login-service using your secret manager.";
const char* const kClientChanged = "The server's CLI client changed. Sign in again.";
const char* const kNotRotated = "The server did not rotate the refresh token. Sign in again.";
const char* const kChangedWhileRefreshing =
    "The connection changed while refreshing. Reconnect or inspect the current profile; the older credentials "
    "were not restored.";

// ---- Endpoint checks ----

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The WHATWG special schemes, file included.
bool special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Dot segments as the WHATWG parser knows them, "%2e" matched in either case, so ".%2E" counts as
// "..".
bool single_dot(std::string_view s) { return s == "." || text::iequals_ascii(s, "%2e"); }

bool double_dot(std::string_view s) {
    return s == ".." || text::iequals_ascii(s, ".%2e") || text::iequals_ascii(s, "%2e.") ||
           text::iequals_ascii(s, "%2e%2e");
}

// What the endpoint checks need of a URL parsed the WHATWG way. The origin
// itself is judged by endpoint::same_origin; this adds the query, fragment
// and the path with its dot segments resolved, so that "/oauth/../x" is not
// taken for a path under "/oauth/".
struct ParsedEndpoint {
    bool query = false;
    bool fragment = false;
    std::string path;
};

// Nullopt when the URL does not parse. Leading and trailing C0 controls and spaces are dropped and
// tabs and line breaks removed anywhere, as a URL parser does. Only then is the scheme read: a
// letter, then letters, digits, "+", "-" or ".", up to the first colon.
std::optional<ParsedEndpoint> parse_endpoint(std::string_view raw) {
    auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!raw.empty() && c0_or_space(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && c0_or_space(raw.back())) raw.remove_suffix(1);
    std::string input;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    if (!json::valid_utf8(input)) return std::nullopt;

    std::size_t colon = input.find(':');
    if (colon == std::string::npos || colon == 0 || !ascii_alpha(input[0])) return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i) {
        char c = input[i];
        if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    // Lowercased, so "HTTPS:" is treated as "https".
    std::string scheme = text::ascii_lower(std::string_view(input).substr(0, colon));
    std::string_view rest = std::string_view(input).substr(colon + 1);

    ParsedEndpoint out;
    // Other schemes never share the portal's origin; only whether they parse
    // matters, and an opaque or file URL parses.
    if (!special_scheme(scheme) || scheme == "file") {
        std::size_t hash = rest.find('#');
        out.fragment = hash != std::string_view::npos;
        std::string_view before = rest.substr(0, hash);
        std::size_t question = before.find('?');
        out.query = question != std::string_view::npos;
        out.path = std::string(before.substr(0, question));
        return out;
    }

    auto slash = [](char c) { return c == '/' || c == '\\'; };
    while (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    // Userinfo ends at the last "@": for "a@b@host:8443" the host and port are "host:8443".
    std::size_t at = authority.rfind('@');
    std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (host_port.empty()) return std::nullopt;
    // The host and port rules are endpoint's: a bare origin of them parses
    // exactly when the host and port do.
    std::string bare = scheme + "://" + std::string(host_port) + "/";
    if (!endpoint::same_origin(bare, bare)) return std::nullopt;

    std::size_t hash = rest.find('#');
    out.fragment = hash != std::string_view::npos;
    std::string_view before = rest.substr(0, hash);
    std::size_t question = before.find('?');
    out.query = question != std::string_view::npos;
    std::string_view path = before.substr(0, question);

    std::vector<std::string_view> segments;
    // A special URL without a path has the path "/"; one empty segment serialises to it.
    if (path.empty()) {
        segments.emplace_back();
    } else {
        path.remove_prefix(1);  // the separator that ended the authority
        for (;;) {
            std::size_t sep = 0;
            while (sep < path.size() && !slash(path[sep])) ++sep;
            std::string_view piece = path.substr(0, sep);
            bool last = sep == path.size();
            // ".." drops the previous segment but never climbs above the root, and as the last
            // piece it leaves a trailing slash. So "a/b/.." resolves to "/a/", and
            // "oauth/%2e%2e/token" to "/token".
            if (double_dot(piece)) {
                if (!segments.empty()) segments.pop_back();
                if (last) segments.emplace_back();
            } else if (single_dot(piece)) {
                if (last) segments.emplace_back();
            } else {
                segments.push_back(piece);
            }
            if (last) break;
            path.remove_prefix(sep + 1);
        }
    }
    for (auto s : segments) {
        out.path += '/';
        out.path += s;
    }
    return out;
}

Status check_endpoint(std::string_view trusted, std::string_view candidate) {
    auto parsed = parse_endpoint(candidate);
    if (!parsed) return error::Error(3, kInvalidConfiguration);
    if (!endpoint::same_origin(trusted, candidate) || parsed->query || parsed->fragment ||
        !parsed->path.starts_with("/oauth/"))
        return error::Error(3, kOutsideOrigin);
    return ok_status();
}

// Members of the configuration document; false on a wrong type.
bool read_text(const json::Value& doc, std::string_view key, std::string& out) {
    // A missing member leaves out untouched and succeeds; only a member of another type fails.
    const json::Value* v = doc.find(key);
    if (v == nullptr) return true;
    if (!v->is_string()) return false;
    out = v->as_string();
    return true;
}

// Items are appended in order; a single non-string item fails the whole member.
bool read_texts(const json::Value& doc, std::string_view key, std::vector<std::string>& out) {
    const json::Value* v = doc.find(key);
    if (v == nullptr) return true;
    if (!v->is_array()) return false;
    for (const auto& item : v->as_array()) {
        if (!item.is_string()) return false;
        out.push_back(item.as_string());
    }
    return true;
}

// ---- Scopes ----

// Length of the Unicode White_Space character at the start of s, or 0.
std::size_t white_space(std::string_view s) {
    // Recognises ASCII space and 0x09–0x0D as one byte, U+0085 and U+00A0 as two, and the listed
    // characters as three; any other start gives 0.
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.empty()) return 0;
    if (b(0) == ' ' || (b(0) >= 0x09 && b(0) <= 0x0D)) return 1;
    if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (s.size() >= 3) {
        if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
        if (b(0) == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
            return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
        if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
        if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    }
    return 0;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
    for (const auto& item : list)
        if (item == s) return true;
    return false;
}

// Only the values are wiped; the field names stay.
void wipe_form(client::Fields& form) {
    for (auto& [name, value] : form) secret::wipe(value);
}

}  // namespace

// ---- Discovery ----

Result<Discovery> Discovery::read(const client::Client& client) {
    client::JsonResponse response =
        TRY(client.request_with_status("GET", "/api/v1/auth/config", nullptr, client::Headers{}, ""));
    const json::Value* doc = &response.value;
    // A configuration wrapped in a "data" member is read from there; otherwise from the top level.
    if (const json::Value* data = response.value.find("data")) doc = data;

    Discovery d;
    // A non-object document or a member of the wrong type is invalid configuration; missing
    // members stay empty and are caught below.
    if (!doc->is_object() || !read_text(*doc, "authorization_endpoint", d.authorization_endpoint) ||
        !read_text(*doc, "token_endpoint", d.token_endpoint) ||
        !read_text(*doc, "revocation_endpoint", d.revocation_endpoint) ||
        !read_text(*doc, "client_id", d.client_id) || !read_texts(*doc, "scopes", d.scopes) ||
        !read_texts(*doc, "sensitive_scopes", d.sensitive_scopes) ||
        !read_texts(*doc, "owner_scopes", d.owner_scopes))
        return error::Error(3, kInvalidConfiguration);

    // All three endpoints are checked, revocation included, and before the client id, so a missing
    // endpoint or one off the origin fails first.
    for (const std::string* e : {&d.authorization_endpoint, &d.token_endpoint, &d.revocation_endpoint})
        TRY(check_endpoint(client.origin(), *e));
    if (d.client_id.empty()) return error::Error(3, kNoPublicClient);
    return d;
}

Result<std::vector<std::string>> Discovery::selected_scopes(const std::vector<std::string>& requested) const {
    std::vector<std::string> selection;
    for (std::string_view value : requested) {
        // Each value is cut at a comma or at any white_space character, sep_len holding the
        // separator's byte length so a multi-byte space is skipped whole. For "a, b,a" the pieces
        // are "a", "" (between comma and blank), "b" and "a"; empty pieces and repeats are
        // dropped, giving ["a", "b"].
        while (!value.empty()) {
            std::size_t end = 0;
            std::size_t sep_len = 0;
            while (end < value.size()) {
                if (value[end] == ',') {
                    sep_len = 1;
                    break;
                }
                if ((sep_len = white_space(value.substr(end))) > 0) break;
                ++end;
            }
            std::string_view piece = value.substr(0, end);
            if (!piece.empty() && !contains(selection, piece)) selection.emplace_back(piece);
            value.remove_prefix(std::min(value.size(), end + sep_len));
        }
    }

    // With nothing requested, the defaults are the advertised scopes ending in ":read" that pass
    // every exclusion, in advertised order; a scope the server lists twice is kept twice.
    if (selection.empty()) {
        for (const auto& s : scopes) {
            if (!s.ends_with(":read") || s.starts_with("admin") || s.starts_with("secrets") ||
                s.starts_with("dns.connections:") || s.starts_with("webhooks:") || output::sensitive_key(s) ||
                contains(sensitive_scopes, s) || contains(owner_scopes, s))
                continue;
            selection.push_back(s);
        }
        if (selection.empty()) selection.emplace_back("account:read");
    }

    // Only a requested "*", alone or among others as in "a,*", can reach this check, since every
    // default ends in ":read".
    if (contains(selection, "*")) return error::Error::usage(kWildcard);
    return selection;
}

// ---- Access token ----

Result<secret::Secret> access_token(const config::ConfigStore& config_store, credentials::SecretStore& secrets,
                                    std::string_view profile_name, const config::Profile& profile,
                                    const client::Client& client, const secret::Secret& environment_token,
                                    const Now& now) {
    // The environment token wins before any directory, lock or store is touched.
    if (!environment_token.empty()) return environment_token.clone();

    TRY(private_file::ensure_private_dir(config_store.dir()));
    // The same key names the stored entry and the lock file "refresh-<key>.lock" beside it.
    std::string key = config::credential_key(profile_name, profile);
    // Held to the end of this function: read, renew and store are one step
    // for every process of this connection. The credential store takes its
    // own keystore lock inside this one, never the other way round.
    auto lock = TRY(private_file::PrivateLock::acquire(config_store.dir() / ("refresh-" + key + ".lock"),
                                                       private_file::kLockWait));

    auto read = secrets.get(key);
    // Any failure of the read, not only a missing entry, is reported as absent credentials.
    if (!read.ok()) return error::Error(3, kNoCredentials);
    secret::Secret stored = std::move(read).take();
    auto parsed = Token::parse(stored.view());
    if (!parsed.ok() || parsed->access_token.empty()) return error::Error(3, kStoredInvalid);
    Token old = std::move(parsed).take();

    // current(now) uses the injected clock when given; a stored token with more than 30 seconds
    // left is reused without contacting the server.
    if (current(now) + kReuseMargin < old.expires_at) return old.access_token.clone();

    // Without a refresh token the stored token cannot be renewed, and the user is sent back to
    // their secret manager.
    if (old.refresh_token.empty()) return error::Error(3, kServiceExpired);
    Discovery discovery = TRY(Discovery::read(client));
    // A changed public client is refused before the refresh token is sent anywhere.
    if (discovery.client_id != profile.client_id) return error::Error(3, kClientChanged);

    client::Fields form{{"grant_type", "refresh_token"}, {"client_id", profile.client_id}};
    // Built in place: a braced list would leave an unwiped copy behind.
    form.emplace("refresh_token", old.refresh_token.view());
    auto exchanged = Token::exchange(client, discovery.token_endpoint, form, now);
    // Wiped before the result is unwrapped, so the refresh token leaves the form on failure as on
    // success.
    wipe_form(form);
    Token fresh = TRY(std::move(exchanged));

    // Rotation is required: an empty refresh token, or the old one again, is refused and nothing
    // is stored, leaving the old entry in place.
    if (fresh.refresh_token.empty() || fresh.refresh_token.view() == old.refresh_token.view())
        return error::Error(3, kNotRotated);
    secret::Secret fresh_json = TRY(fresh.to_json());
    // The write succeeds only while the entry still holds the exact bytes read above; false means
    // the entry changed meanwhile, and it is left as it is.
    bool replaced = TRY(secrets.compare_and_set(key, stored.view(), fresh_json.view()));
    if (!replaced) return error::Error(3, kChangedWhileRefreshing);
    return fresh.access_token.clone();
}

}  // namespace auth
