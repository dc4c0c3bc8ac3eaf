// Webhook answers outside previews: webhook records, their deliveries, and
// the one message every failed webhook request is reported with.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/secret.hpp"
#include "modules/dns_workflows/detail.hpp"

namespace dns_workflows {

namespace {

using detail::member;

// These helpers use ASCII only and ignore the locale, so host and scheme checks behave the same
// everywhere.
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns -1 for a non-hex character, so callers use it both as a test and as the digit value.
int hex_value(char c) {
    if (ascii_digit(c)) return c - '0';
    c = ascii_lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Percent-decoding as URL hosts have it: an escape that is not two hex
// digits stays as it is.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// One part of an IPv4 host in the URL Standard's number forms: decimal,
// "0x" hexadecimal, or octal with a leading zero.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    if (s.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : s) {
        const int digit = hex_value(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
        value = value * radix + static_cast<unsigned>(digit);
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return value;
}

// Whether the last label of a host is a number, which makes the whole host
// an IPv4 address that must then parse as one.
bool ends_in_number(std::string_view host) {
    std::vector<std::string_view> labels;
    for (std::size_t start = 0;;) {
        const std::size_t dot = host.find('.', start);
        labels.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
    const std::string_view last = labels.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit)) return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
           std::all_of(last.begin() + 2, last.end(), [](char c) { return hex_value(c) >= 0; });
}

// There may be at most four parts, and each part but the last must be at most 255. The last must
// fit in the bytes left: with two parts, "127.1" needs the last below 2^24. An empty inner part,
// as in "1..2", refuses.
bool url_ipv4(std::string_view host) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    if (parts.size() > 4) return false;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        const auto n = ipv4_number(part);
        if (!n) return false;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return false;
    return numbers.back() < (std::uint64_t{1} << (8 * (5 - numbers.size())));
}

// Code points a domain may not hold after percent-decoding.
bool forbidden_domain_byte(unsigned char c) {
    // Control characters, space, DEL and the listed characters are refused.
    if (c <= 0x20 || c == 0x7F) return true;
    static constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
    return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// A bracketed host goes to ipv6 without its brackets, and "[]" is refused by the size check. Any
// other host is judged after percent-decoding.
bool valid_host(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') return host.size() > 2 && host.back() == ']' && ipv6(host.substr(1, host.size() - 2));
    const std::string domain = percent_decode(host);
    // Hosts beyond ASCII need IDNA processing, which this client does not
    // carry: such an origin is refused rather than guessed at.
    for (char c : domain) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80 || forbidden_domain_byte(b)) return false;
    }
    if (ends_in_number(domain)) return url_ipv4(domain);
    return true;
}

// A segment of one dot, percent-encoded or not, in either case.
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

// Covers every spelling of two dots: "..", ".%2e", "%2e.", "%2e%2e", with the escape in either
// case.
bool double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    if (s.size() == 4) return (s[0] == '.' && single_dot(s.substr(1))) || (single_dot(s.substr(0, 3)) && s[3] == '.');
    if (s.size() == 6) return single_dot(s.substr(0, 3)) && single_dot(s.substr(3));
    return false;
}

// Whether the path of a special URL serialises to exactly "/": dot segments
// removed, "\" read as "/".
bool root_path(std::string_view path) {
    if (path.empty()) return true;
    path.remove_prefix(1);
    std::vector<std::string_view> segments;
    for (std::size_t start = 0;;) {
        const std::size_t end = path.find_first_of("/\\", start);
        const std::string_view segment = path.substr(start, end == std::string_view::npos ? end : end - start);
        const bool last = end == std::string_view::npos;
        if (double_dot(segment)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.push_back("");
        } else if (single_dot(segment)) {
            if (last) segments.push_back("");
        } else {
            segments.push_back(segment);
        }
        if (last) break;
        start = end + 1;
    }
    return segments.size() == 1 && segments.front().empty();
}

// Delivery states and the problems a delivery may report.
constexpr std::array<std::string_view, 5> kDeliveryStates = {"queued", "failed", "delivering", "delivered",
                                                              "cancelled"};
constexpr std::array<std::string_view, 3> kProblemCodes = {"retry_limit_reached", "receiver_unavailable",
                                                           "authorization_withdrawn"};

// A missing member or a non-string never matches.
bool one_of(const json::Value* v, std::span<const std::string_view> words) {
    return v != nullptr && v->is_string() && std::find(words.begin(), words.end(), v->as_string()) != words.end();
}

// ids and event ids must be UUIDs, and there may be at most 65535 attempts. problem_code and
// http_status must both be present, each possibly null. A non-null HTTP status must lie in 100 to
// 599, and a delivered row needs a 2xx status.
Result<json::Value> delivery_row(const json::Value& value) {
    if (!value.is_object()) return invalid();
    const json::Value* id = member(value, "id");
    const json::Value* event_id = member(value, "event_id");
    if (!uuid_text(id) || !uuid_text(event_id)) return invalid();
    const json::Value* status = member(value, "status");
    if (!one_of(status, kDeliveryStates)) return invalid();
    const std::int64_t attempts = TRY(number(member(value, "attempts"), true));
    if (attempts > 65535) return invalid();
    const json::Value* problem = member(value, "problem_code");
    if (problem == nullptr || !(problem->is_null() || one_of(problem, kProblemCodes))) return invalid();
    const json::Value* http_status = member(value, "http_status");
    if (http_status == nullptr) return invalid();
    json::Value http;
    if (!http_status->is_null()) {
        const std::int64_t code = TRY(number(http_status, false));
        if (code < 100 || code > 599) return invalid();
        http = json::Value(code);
    }
    if (status->as_string() == "delivered") {
        const auto code = http.is_null() ? std::nullopt : http.as_int64();
        if (!code || *code < 200 || *code > 299) return invalid();
    }
    json::Value available_at = TRY(timestamp(member(value, "available_at"), false));
    json::Value created_at = TRY(timestamp(member(value, "created_at"), false));

    json::Value out = json::Value::object();
    out.set("attempts", json::Value(attempts));
    out.set("available_at", std::move(available_at));
    out.set("created_at", std::move(created_at));
    out.set("event_id", *event_id);
    out.set("http_status", std::move(http));
    out.set("id", *id);
    out.set("problem_code", *problem);
    out.set("status", *status);
    return out;
}

}  // namespace

bool https_origin(std::string_view s) {
    if (s.size() > 512 || !text(s, 512, false)) return false;
    // The URL Standard trims leading and trailing spaces (the other C0
    // characters it trims are already refused as text).
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    if (s.empty() || !ascii_alpha(s.front())) return false;
    std::size_t colon = 0;
    while (colon < s.size() && (ascii_alpha(s[colon]) || ascii_digit(s[colon]) || s[colon] == '+' ||
                                s[colon] == '-' || s[colon] == '.'))
        ++colon;
    if (colon == s.size() || s[colon] != ':') return false;
    std::string scheme(s.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), ascii_lower);
    if (scheme != "https") return false;

    std::string_view rest = s.substr(colon + 1);
    // A special URL skips any run of slashes before its authority.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    const std::size_t authority_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, authority_end);
    const std::string_view tail = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);

    // The last "@" splits credentials from host. Empty credentials or ":" alone add nothing to the
    // URL and are allowed.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view credentials = authority.substr(0, at);
        if (!credentials.empty() && credentials != ":") return false;
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    // Only a colon after the last "]" starts a port, so the colons of a bracketed IPv6 host stay
    // in the host. An empty port, as in "example.com:", is allowed.
    const std::size_t bracket = authority.rfind(']');
    const std::size_t port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
        host = authority.substr(0, port_colon);
        port = authority.substr(port_colon + 1);
    }
    if (!port.empty()) {
        // At most five digits keeps stoul in range, and then "99999" is refused as above 65535.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ascii_digit)) return false;
        if (std::stoul(std::string(port)) > 65535) return false;
    }
    if (!valid_host(host)) return false;

    const std::size_t query = tail.find_first_of("?#");
    if (query != std::string_view::npos) return false;
    return root_path(tail);
}

// The ids must be UUIDs, and the account must match as decimal text. revoked_at may be null. The
// origin must be null or an https origin, and the name may have at most 80 characters.
Result<json::Value> webhook_row(const json::Value& value, std::string_view account) {
    if (!value.is_object()) return invalid();
    const json::Value* id = member(value, "id");
    const json::Value* integration_id = member(value, "integration_id");
    const json::Value* key_id = member(value, "key_id");
    if (!uuid_text(id) || !uuid_text(integration_id) || !uuid_text(key_id)) return invalid();
    const json::Value* account_id = member(value, "account_id");
    if (std::to_string(TRY(number(account_id, false))) != account) return invalid();
    const json::Value* enabled = member(value, "enabled");
    if (enabled == nullptr || !enabled->is_bool()) return invalid();
    json::Value revoked_at = TRY(timestamp(member(value, "revoked_at"), true));
    // A revoked webhook that still reports itself enabled contradicts itself.
    if (!revoked_at.is_null() && enabled->as_bool()) return invalid();
    const json::Value* origin = member(value, "destination_origin");
    if (origin == nullptr || !(origin->is_null() || (origin->is_string() && https_origin(origin->as_string()))))
        return invalid();

    json::Value out = json::Value::object();
    out.set("account_id", *account_id);
    out.set("name", json::Value(TRY(scalar(member(value, "name"), 80, false))));
    out.set("created_at", TRY(timestamp(member(value, "created_at"), false)));
    const json::Value* version_value = member(value, "version");
    if (version_value == nullptr || !version_value->is_string() || !version_text(version_value->as_string()))
        return invalid();
    out.set("version", *version_value);
    out.set("destination_origin", *origin);
    out.set("enabled", *enabled);
    out.set("id", *id);
    out.set("integration_id", *integration_id);
    out.set("key_id", *key_id);
    out.set("revoked_at", std::move(revoked_at));
    return out;
}

// Only the failed error's code survives. Its message is wiped and replaced by one fixed text for
// every webhook failure.
error::Error webhook_error(error::Error failure) {
    const int code = failure.code();
    // The replaced error may describe the webhook's confidential answer.
    failure.wipe();
    return error::Error(code,
                        "The webhook metadata request was not confirmed. Inspect the original request intent; no "
                        "confidential response was displayed.");
}

namespace detail {

// list and deliveries expect an array of at most 100 rows. Every row is verified, and a repeated
// id refuses the whole answer. Any other verb expects one webhook with the plan's id. A delete
// must report it revoked and disabled, and a sent name or enabled value must come back unchanged.
Result<json::Value> webhook_projection(const Plan& plan, const json::Value& data) {
    if (plan.verb == "list" || plan.verb == "deliveries") {
        if (!data.is_array() || data.size() > 100) return invalid();
        const bool deliveries = plan.verb == "deliveries";
        std::set<std::string> ids;
        json::Value rows = json::Value::array();
        for (const json::Value& element : data.as_array()) {
            json::Value row = deliveries ? TRY(delivery_row(element)) : TRY(webhook_row(element, plan.account));
            // Rows beyond the page limit are verified, never printed.
            if (!ids.insert(row["id"].as_string()).second) return invalid();
            if (rows.size() < plan.limit) rows.push(std::move(row));
        }
        json::Value out = json::Value::object();
        out.set("data", std::move(rows));
        return out;
    }
    json::Value row = TRY(webhook_row(data, plan.account));
    if (row["id"].as_string() != plan.webhook_id) return invalid();
    if (plan.verb == "delete") {
        if (row["revoked_at"].is_null() || row["enabled"].as_bool()) return invalid();
    }
    if (plan.body) {
        if (const json::Value* name = member(*plan.body, "name"); name != nullptr && !detail::equal(*name, row["name"]))
            return invalid();
        if (const json::Value* enabled = member(*plan.body, "enabled");
            enabled != nullptr && !detail::equal(*enabled, row["enabled"]))
            return invalid();
    }
    json::Value out = json::Value::object();
    out.set("data", std::move(row));
    return out;
}

}  // namespace detail

}  // namespace dns_workflows
