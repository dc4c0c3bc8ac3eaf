// The two single-attempt requests of the module and the checks of the value a
// consume answer carries. No answer, refused or accepted, is ever shown.
#include <algorithm>
#include <cctype>

#include "app/app.hpp"
#include "core/text.hpp"
#include "engine/workflow.hpp"
#include "modules/secret_claims/detail.hpp"

namespace secret_claims {

namespace {

// True only for tab and printable ASCII 32 to 126. It screens header values before they are parsed
// or copied into the answer.
bool visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 32 && b <= 126);
    });
}

}  // namespace

// Scans bytes and catches C0 controls and DEL directly, and C1 controls through their two-byte
// UTF-8 form, 0xC2 followed by 0x80 to 0x9F. All other bytes pass, including malformed UTF-8.
bool detail::has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 32 || b == 127) return true;
        // U+0080 to U+009F in UTF-8.
        if (b == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

namespace {

using detail::has_control;

// Checks only the guards that are set, and the journal only when both its path and its file are
// given. The first failing check is returned.
Status check_guards(const Guards& guards) {
    if (guards.destination != nullptr)
        TRY(private_file::verify_same_private(guards.destination->path(), guards.destination->file()));
    if (guards.journal_path != nullptr && guards.journal_file != nullptr)
        TRY(private_file::verify_same_private(*guards.journal_path, *guards.journal_file));
    if (guards.pin != nullptr) TRY(guards.pin->verify());
    if (guards.lock != nullptr) TRY(private_file::verify_same_private(guards.lock->path(), guards.lock->file()));
    return {};
}

// Steps after the exchange that both requests share: status, media type,
// body, ETag.
Result<json::Value> read_answer(const client::BytesResponse& answer) {
    // Any status outside 200 to 299 is refused without reading the body, so error text from the
    // server is never shown.
    if (answer.status < 200 || answer.status > 299)
        return error::Error(1, "The private request was refused; no confidential response was displayed.");
    const error::Error content(1, "The private response had an unexpected content type.");
    const auto types = answer.headers.all("Content-Type");
    // Exactly one Content-Type header is required, so a missing or repeated one is refused. Any
    // Content-Encoding other than identity is also refused, while no Content-Encoding at all is
    // allowed.
    if (types.size() != 1 || !visible_ascii(types.front())) return content;
    if (text::trim_ascii(download::media_type(types.front())) != "application/json") return content;
    const auto encodings = answer.headers.all("Content-Encoding");
    for (std::string_view encoding : encodings)
        if (encoding != "identity") return content;
    // Duplicate keys make the body malformed, so no member can arrive twice with two different
    // values.
    auto parsed = json::parse(answer.body.view(), json::ParseOptions{.reject_duplicate_keys = true});
    if (!parsed.ok()) return error::Error(1, "The private response was malformed; no contents were displayed.");
    json::Value value = std::move(parsed).take();
    // A printable ETag is attached as meta.etag on object answers, which is where credentials_get
    // reads the version.
    if (const std::string* etag = answer.headers.first("ETag"); etag != nullptr && visible_ascii(*etag) &&
                                                                value.is_object()) {
        json::Value meta = json::Value::object();
        meta.set("etag", json::Value(*etag));
        value.set("meta", std::move(meta));
    }
    return value;
}

// Overrides any Accept or Accept-Encoding the caller passed, so the server is asked for exactly
// what read_answer accepts.
Headers with_accept(const Headers& headers) {
    Headers copy = headers;
    copy["Accept"] = "application/json";
    copy["Accept-Encoding"] = "identity";
    return copy;
}

// --- Base64, standard alphabet with padding ---

int sextet(char c) {
    // Maps a base64 character to its value from 0 to 63; '=' and every other character give -1.
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Encodes each three bytes as four characters, and pads a trailing one or two bytes with '='.
// Example: "M" (0x4D) gives sextets 19 and 16, so the output is "TQ==".
std::string encode64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Decodes loosely (padding, length); the caller re-encodes to compare, which
// refuses every text that is not the one standard spelling.
std::optional<secret::Secret> decode64(std::string_view text) {
    // Only whole groups of four are accepted. '=' is allowed only in the last group, at positions
    // 2 and 3, and no other character may follow it. Any failure wipes the partial output.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
            } else if (pad > 0 || (v[k] = sextet(c)) < 0) {
                secret::wipe(out);
                return std::nullopt;
            }
        }
        // The padding count decides how many bytes a group yields: none gives three, one gives
        // two, two gives one. Bits under the padding are ignored, so "TR==" also decodes to "M",
        // and the caller's re-encode check then refuses it.
        const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>((n >> 16) & 255);
        if (pad < 2) out += static_cast<char>((n >> 8) & 255);
        if (pad < 1) out += static_cast<char>(n & 255);
    }
    return secret::Secret(std::move(out));
}

// Requires an integer that fits int64 and whose number text equals expected exactly, so "7"
// matches 7 but "007" does not.
bool integer_text(const json::Value* value, std::string_view expected) {
    return value != nullptr && value->is_integer() && value->as_int64().has_value() &&
           value->number_text() == expected;
}

}  // namespace

// Sends with no guards and no principal check. A missing token ends with code 3 and a failed
// exchange with code 1, and neither shows server text.
Result<json::Value> json_once(app::App& app, const inventory::Matches& flags, const workflow::Session& session,
                              std::string_view method, std::string_view path, const json::Value* body,
                              const Headers& headers) {
    auto token = app.token(session.profile_name, session.profile, *session.client, flags);
    if (!token.ok())
        return error::Error(3, "Current authorization is unavailable; reconnect before inspecting the original delivery.");
    auto answer =
        session.client->request_bytes_once(method, path, body, with_accept(headers), token->view(), kReplyLimit);
    if (!answer.ok())
        return error::Error(1, "The private request was not confirmed; no confidential response was displayed.");
    return read_answer(answer.value());
}

Result<json::Value> json_guarded(app::App& app, const inventory::Matches& flags, const workflow::Session& session,
                                 std::string_view method, std::string_view path, const json::Value* body,
                                 const Headers& headers, std::string_view expected_principal, const Guards& guards,
                                 std::size_t limit) {
    // The principal is checked before the guards and the send, so a token from another connection
    // never carries this request.
    const Headers sent = with_accept(headers);
    workflow::BoundAccess access = TRY(session.bound_access(app, flags));
    if (access.principal_id != expected_principal)
        return error::Error(6,
                            "The original private delivery belongs to another connection. Preserve its original "
                            "claim and intent; no credential request was submitted under the new grant.");
    TRY(check_guards(guards));
    auto answer = session.client->request_bytes_once(method, path, body, sent, access.token.view(), limit);
    if (!answer.ok())
        return error::Error(1, "The private request was not confirmed; no confidential response was displayed.");
    // Something replaced meanwhile means the answer may not be used.
    TRY(check_guards(guards));
    return read_answer(answer.value());
}

// Accepts only an https URL, with the scheme matched regardless of case. It must have no control
// characters, no user info, a non-empty host, and a port of at most five digits and no higher than
// 65535.
bool protected_https(std::string_view text) {
    if (has_control(text)) return false;
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || !text::iequals_ascii(text.substr(0, colon), "https")) return false;
    std::string_view rest = text.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return false;
    rest.remove_prefix(2);
    // The authority ends at the first '/', '?' or '#', or at the end of the text.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return false;  // user name or password
    std::string_view host = authority;
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        // A bracketed host needs at least two characters between the brackets, each a hex digit,
        // ':' or '.'. Anything after ']' must start with ':' for a port.
        if (close == std::string_view::npos || close < 3) return false;
        for (char c : host.substr(1, close - 1))
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
        port = host.substr(close + 1);
        host = host.substr(0, close + 1);
        if (!port.empty() && port.front() != ':') return false;
        if (!port.empty()) port.remove_prefix(1);
    } else {
        const std::size_t p = host.find(':');
        if (p != std::string_view::npos) {
            port = host.substr(p + 1);
            host = host.substr(0, p);
        }
        for (char c : host) {
            const auto b = static_cast<unsigned char>(c);
            if (b == ' ' || b == '<' || b == '>' || b == '\\' || b == '^' || b == '|' || b == '%' || b == '"')
                return false;
        }
    }
    // Five digits bound the number at 99999, so the sum cannot overflow before the 65535 check.
    if (host.empty() || port.size() > 5) return false;
    std::uint32_t number = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return number <= 65535;
}

// Takes the value named by plan.value_key from the answer's data and checks it according to its
// kind. Every failure gives invalid(), with no detail.
Result<secret::Secret> payload(const json::Value* data, const Plan& plan, rfc3339::Time now) {
    if (data == nullptr || !data->is_object()) return invalid();
    const json::Value* value = data->find(plan.value_key);
    if (value == nullptr || !value->is_string() || value->as_string().empty()) return invalid();
    const std::string& text = value->as_string();
    const bool document = plan.value_key == "document_base64";
    // Limits on the encoded size: 16 MiB for a document, 8 KiB for every other value.
    if (text.size() > (document ? 16777216u : 8192u)) return invalid();

    // A document must be a PDF. Its content type is application/pdf, the decoded bytes run from 5
    // bytes to 12 MiB and start with "%PDF-", and re-encoding must reproduce the text exactly. The
    // decoded bytes are returned without the newline that other values get.
    if (document) {
        const json::Value* type = data->find("content_type");
        if (type == nullptr || !type->is_string() || type->as_string() != "application/pdf") return invalid();
        auto decoded = decode64(text);
        if (!decoded) return invalid();
        if (decoded->size() > 12582912u || decoded->size() < 5 || decoded->view().compare(0, 5, "%PDF-") != 0)
            return invalid();
        secret::Secret again(encode64(decoded->view()));
        if (again.view() != text) return invalid();
        return std::move(*decoded);
    }
    if (plan.value_key == "url" && !protected_https(text)) return invalid();
    // A key_id in the answer must equal the one the plan expects. If the answer has no key_id, the
    // plan must expect none.
    if (plan.value_key == "signing_secret") {
        const json::Value* key_id = data->find("key_id");
        if (key_id != nullptr && key_id->is_string()) {
            if (!plan.expected_key_id || *plan.expected_key_id != key_id->as_string()) return invalid();
        } else if (plan.expected_key_id) {
            return invalid();
        }
    }
    // An installer token must match the approved review: the same kind, a server_id equal to the
    // resource, and exactly 48 ASCII letters or digits.
    if (plan.value_key == "registration_token") {
        if (!plan.review || !plan.review->is_object()) return invalid();
        const json::Value* kind = plan.review->find("kind");
        if (kind == nullptr || !kind->is_string()) return invalid();
        const json::Value* expires = data->find("registration_expires_at");
        if (expires == nullptr || !expires->is_string()) return invalid();
        const auto at = rfc3339::parse(expires->as_string());
        if (!at) return invalid();
        if (!integer_text(data->find("server_id"), plan.resource)) return invalid();
        const json::Value* answer_kind = data->find("kind");
        if (answer_kind == nullptr || !answer_kind->is_string() || answer_kind->as_string() != kind->as_string())
            return invalid();
        if (text.size() != 48 ||
            !std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
            return invalid();
        // The expiry must be later than now and at most 3900 seconds (65 minutes) ahead, so a
        // token valid for 3901 seconds is refused.
        if (!(*at > now) || *at > now + std::chrono::seconds(3900)) return invalid();
    }
    // Values other than documents are returned with a trailing newline, ready to be written as one
    // line.
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    return secret::Secret(std::move(line));
}

}  // namespace secret_claims
