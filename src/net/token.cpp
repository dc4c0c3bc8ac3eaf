/*
 * Turns token endpoint answers and stored JSON into Token values and back again. exchange posts a
 * grant form, timestamps the answer, and parses it through parse. parse uses read_token on a
 * document that is wiped on exit. exchange then accepts only a short-lived bearer token and sets
 * its expiry from the time the answer arrived. store serializes through to_json, which escapes
 * each string member with append_quoted into one reserved buffer, and saves the result under the
 * profile's credential key.
 */
#include "net/token.hpp"

#include <utility>

#include "core/json.hpp"
#include "core/text.hpp"
#include "state/credentials.hpp"

namespace auth {

namespace {

const char* const kRefused = "Authorization was refused or expired. Sign in again; no credentials were printed.";
const char* const kInvalidToken = "Server returned an invalid token.";
const char* const kLongLived = "Server returned an invalid or excessively long-lived token.";
const char* const kStoreUnavailable =
    "System credential store is unavailable; no token was saved to a plaintext file.";

// 1 MiB cap on the token answer body, passed to client.form.
constexpr std::size_t kTokenResponseLimit = 1048576;

// Wipes a parsed document however the function that holds it ends: token
// answers and stored tokens carry secrets in their strings.
struct WipeOnExit {
    json::Value& value;
    ~WipeOnExit() { value.wipe(); }
};

// ---- Token JSON ----

// The token members of a parsed document; false on a wrong type or value.
bool read_token(const json::Value& doc, Token& token) {
    // Members absent from the document keep Token's defaults; for example, a missing expires_at
    // stays at the epoch, so the token counts as expired.
    if (!doc.is_object()) return false;
    for (const auto& [key, value] : doc.as_object()) {
        if (key == "access_token" || key == "refresh_token" || key == "token_type" || key == "scope") {
            if (!value.is_string()) return false;
            if (key == "access_token") token.access_token = secret::Secret(value.as_string());
            if (key == "refresh_token") token.refresh_token = secret::Secret(value.as_string());
            if (key == "token_type") token.token_type = value.as_string();
            if (key == "scope") token.scope = value.as_string();
        } else if (key == "expires_in") {
            // A number that as_int64 cannot yield, such as 1.5, fails the whole read.
            auto n = value.is_number() ? value.as_int64() : std::nullopt;
            if (!n) return false;
            token.expires_in = *n;
        } else if (key == "expires_at") {
            auto t = value.is_string() ? rfc3339::parse(value.as_string()) : std::nullopt;
            if (!t) return false;
            token.expires_at = *t;
        }
    }
    return true;
}

// Appends s as a JSON string literal, escaped as json::write_compact does.
// out has room reserved beforehand, so no secret is left behind in a buffer
// that growth abandoned.
void append_quoted(secret::String& out, std::string_view s) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out += kHex[u >> 4];
                    out += kHex[u & 0x0F];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

}  // namespace

Time current(const Now& now) {
    // A supplied Now (tests) takes precedence; otherwise the system clock is used, truncated to
    // nanoseconds.
    if (now) return now();
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

Result<Token> Token::parse(std::string_view text) {
    json::ParseOptions options;
    // A member given twice fails the parse instead of letting one copy silently win.
    options.reject_duplicate_keys = true;
    auto parsed = json::parse(text, options);
    if (!parsed.ok()) return error::Error::json();
    json::Value doc = std::move(parsed).take();
    // Declared after doc, so doc is wiped before it is destroyed on every return, including the
    // failure below.
    WipeOnExit wipe{doc};
    Token token;
    if (!read_token(doc, token)) return error::Error::json();
    return token;
}

Result<secret::Secret> Token::to_json() const {
    // Checked before any secret byte is written, so a failure leaves no partly filled buffer.
    for (std::string_view s : {std::string_view(access_token.view()), std::string_view(refresh_token.view()),
                               std::string_view(token_type), std::string_view(scope)})
        if (!json::valid_utf8(s)) return error::Error::json();

    std::string expires = rfc3339::format(expires_at);
    secret::Secret out;
    secret::String& buf = out.mutable_view();
    buf.reserve(6 * (access_token.size() + refresh_token.size() + token_type.size() + scope.size()) +
                expires.size() + 160);
    buf += "{\"access_token\":";
    append_quoted(buf, access_token.view());
    buf += ",\"refresh_token\":";
    append_quoted(buf, refresh_token.view());
    buf += ",\"token_type\":";
    append_quoted(buf, token_type);
    buf += ",\"expires_in\":";
    buf += std::to_string(expires_in);
    buf += ",\"expires_at\":";
    append_quoted(buf, expires);
    buf += ",\"scope\":";
    append_quoted(buf, scope);
    buf += '}';
    return out;
}

Result<Token> Token::exchange(const client::Client& client, std::string_view token_endpoint,
                              const client::Fields& form, const Now& now) {
    // TRY passes transport failures through unchanged.
    client::FormResponse response = TRY(client.form(token_endpoint, form, kTokenResponseLimit));
    // The time of the answer, not of any later step, starts the lifetime.
    Time received = current(now);
    // Any other status, such as 400 or 401, is refused without reading the body.
    if (response.status != 200) return error::Error(3, kRefused);

    auto token = Token::parse(response.body.view());
    if (!token.ok()) return error::Error(3, kInvalidToken);
    // Type matching ignores case, so "bearer" passes. A lifetime of 0 or 3600 seconds is rejected.
    if (token->access_token.empty() || token->token_type.size() != 6 ||
        !text::iequals_ascii(token->token_type, "Bearer") || token->expires_in < 1 || token->expires_in > 300)
        return error::Error(3, kLongLived);
    // Any expires_at the server sent is replaced; for example, expires_in 300 gives five minutes
    // after received.
    token->expires_at = received + std::chrono::seconds(token->expires_in);
    return token;
}

Status Token::store(credentials::SecretStore& secrets, std::string_view profile_name,
                    const config::Profile& profile) const {
    // A to_json failure keeps its own JSON error rather than the store message.
    secret::Secret stored = TRY(to_json());
    std::string key = config::credential_key(profile_name, profile);
    if (!secrets.set(key, stored.view()).ok()) return error::Error(3, kStoreUnavailable);
    return ok_status();
}

}  // namespace auth
