// The value rules of the DNS module: free text, numbers, ids, versions,
// timestamps, zones, change records and the two input documents.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "state/config.hpp"
#include "modules/dns_workflows/dns_workflows.hpp"
#include "modules/dns_workflows/detail.hpp"
#include "state/endpoint.hpp"
#include "core/text.hpp"

namespace dns_workflows {

namespace {

constexpr std::int64_t kMaxFutureSeconds = 2592000;  // 30 days

// The record types accepted in input change records, compared after upper-casing.
constexpr std::array<std::string_view, 14> kRecordTypes = {
    "A", "MX", "NS", "TXT", "PTR", "SRV", "CAA", "AAAA", "TLSA", "SVCB", "CNAME", "SSHFP", "HTTPS", "NAPTR",
};

// The only keys a change record may have; allowed() refuses any other.
constexpr std::array<std::string_view, 11> kChangeKeys = {
    "action", "id", "name", "type", "value", "ttl", "priority", "weight", "port", "comment", "proxied",
};

bool digit(char c) { return c >= '0' && c <= '9'; }

// Every leading and trailing quote goes, not just one pair, so "\"\"abc\"" gives abc.
std::string_view strip_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

detail::Instant instant_of(std::chrono::system_clock::time_point t) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    std::int64_t seconds = nanos / 1000000000;
    std::int64_t rest = nanos % 1000000000;
    if (rest < 0) {
        rest += 1000000000;
        --seconds;
    }
    return {seconds, static_cast<std::uint32_t>(rest)};
}

// Only the trailing dots go: a zone and its fully qualified spelling are one.
std::string normalised_name(std::string_view name) {
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return detail::lower(name);
}

}  // namespace

// Every refusal in the module returns this one error with code 2, so the message never says which
// check failed.
error::Error invalid() {
    return error::Error(2,
                        "Use the exact DNS zone, record or webhook, supported bounded input and the current reviewed "
                        "ETag. An unverified response is not displayed.");
}

// Counts code points, not bytes, so max is a character limit. Malformed encoding, C0 controls, DEL
// and C1 controls are refused, as is any text detail::has_format accepts; empty text gives
// empty_allowed.
bool text(std::string_view s, std::size_t max, bool empty_allowed) {
    if (s.empty()) return empty_allowed;
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = detail::next_code_point(s, i);
        if (!c || ++count > max) return false;
        if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) return false;
    }
    return !detail::has_format(s);
}

// One to 80 characters from lower-case ASCII letters, digits, "_", ".", ":" and "-".
bool code_text(std::string_view s) {
    if (!text(s, 80, false)) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || digit(c) || c == '_' || c == '.' || c == ':' || c == '-';
    });
}

bool version_text(std::string_view s) { return validators::lower_hex64(s); }

Result<std::string> scalar(const json::Value* value, std::size_t max, bool empty_allowed) {
    if (value == nullptr || !value->is_string() || !text(value->as_string(), max, empty_allowed)) return invalid();
    return value->as_string();
}

// Refuses non-numbers, values as_int64 cannot give, negatives, and zero unless allowed.
Result<std::int64_t> number(const json::Value* value, bool zero_allowed) {
    if (value == nullptr || !value->is_number()) return invalid();
    const auto n = value->as_int64();
    if (!n || *n < 0 || (*n == 0 && !zero_allowed)) return invalid();
    return *n;
}

// Plain decimal digits with no sign and no leading zero, so "007" and "+7" are refused and "0"
// passes only when zero is allowed; overflow is refused through from_chars.
Result<std::int64_t> id(std::string_view s, bool zero_allowed) {
    if (s.empty() || !std::all_of(s.begin(), s.end(), digit) || (s.size() > 1 && s.front() == '0')) return invalid();
    std::int64_t value = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), value);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return invalid();
    if (value == 0 && !zero_allowed) return invalid();
    return value;
}

// Quotes are stripped, so --version '"v"' and --version v are the same; an empty value gives an
// empty string only when not required.
Result<std::string> version(const inventory::Matches& flags, bool required) {
    const std::string raw = inventory::string_flag(flags, "version");
    const std::string_view bare = strip_quotes(raw);
    if (bare.empty() && !required) return std::string();
    if (!version_text(bare)) return invalid();
    return std::string(bare);
}

// The tag is read from answer.meta.etag, stripped of quotes, and must pass the same check as
// --version.
Result<std::string> etag(const json::Value& answer) {
    const json::Value* meta = detail::member(answer, "meta");
    const json::Value* tag = meta != nullptr ? detail::member(*meta, "etag") : nullptr;
    if (tag == nullptr || !tag->is_string()) return invalid();
    const std::string_view bare = strip_quotes(tag->as_string());
    if (!version_text(bare)) return invalid();
    return std::string(bare);
}

// A string must pass both detail::date_pattern and the RFC 3339 parser; null passes only when
// allowed, and the result is a copy.
Result<json::Value> timestamp(const json::Value* value, bool null_allowed) {
    if (value == nullptr) return invalid();
    if (value->is_null()) {
        if (!null_allowed) return invalid();
        return json::Value();
    }
    if (!value->is_string() || !detail::date_pattern(value->as_string()) || !detail::rfc3339(value->as_string()))
        return invalid();
    return json::Value(value->as_string());
}

Status future(std::string_view s) { return future(s, std::chrono::system_clock::now()); }

// The instant must be strictly after now and no later than now plus 30 days; exactly now plus
// 2592000 s passes, one nanosecond more is refused.
Status future(std::string_view s, std::chrono::system_clock::time_point now) {
    const auto at = detail::rfc3339(s);
    if (!at || !detail::date_pattern(s)) return invalid();
    const detail::Instant from = instant_of(now);
    if (!(*at > from)) return invalid();
    const detail::Instant until{from.seconds + kMaxFutureSeconds, from.nanos};
    if (*at > until) return invalid();
    return ok_status();
}

// Only checks that no key outside the list appears; missing keys are left to the caller, and a
// non-object is refused.
Status allowed(const json::Value& object, std::span<const std::string_view> keys) {
    if (!object.is_object()) return invalid();
    for (const auto& [key, member] : object.as_object()) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) return invalid();
    }
    return ok_status();
}

// update and delete need an id, create needs name, value and type; fields that are present are
// checked whatever the action.
Status change(json::Value& record) {
    TRY(allowed(record, kChangeKeys));
    const json::Value* action = record.find("action");
    if (action == nullptr || !action->is_string()) return invalid();
    const std::string& verb = action->as_string();
    if (verb != "create" && verb != "update" && verb != "delete") return invalid();
    const bool create = verb == "create";

    if (const json::Value* v = record.find("id")) {
        if (!number(v, true).ok()) return invalid();
    } else if (!create) {
        return invalid();
    }
    if (const json::Value* v = record.find("name")) {
        if (!scalar(v, 253, false).ok()) return invalid();
    } else if (create) {
        return invalid();
    }
    if (const json::Value* v = record.find("value")) {
        if (!scalar(v, 4096, true).ok()) return invalid();
    } else if (create) {
        return invalid();
    }
    if (json::Value* v = record.find("type")) {
        if (!v->is_string()) return invalid();
        std::string upper = text::ascii_upper(v->as_string());
        if (std::find(kRecordTypes.begin(), kRecordTypes.end(), upper) == kRecordTypes.end()) return invalid();
        *v = json::Value(std::move(upper));
    } else if (create) {
        return invalid();
    }
    if (const json::Value* v = record.find("ttl")) {
        const std::int64_t ttl = TRY(number(v, false));
        // 1 is accepted on its own, otherwise 60 to 604800; zero is already refused by number().
        if (ttl != 1 && (ttl < 60 || ttl > 604800)) return invalid();
    }
    for (std::string_view key : {"priority", "weight", "port"}) {
        if (const json::Value* v = record.find(key)) {
            if (TRY(number(v, true)) > 65535) return invalid();
        }
    }
    if (const json::Value* v = record.find("comment"); v != nullptr && !v->is_null()) {
        if (!scalar(v, 1000, true).ok()) return invalid();
    }
    if (const json::Value* v = record.find("proxied"); v != nullptr && !v->is_bool()) return invalid();

    const json::Value* type = record.find("type");
    const json::Value* value = record.find("value");
    // The address check runs only when both type and value are present, since update may change
    // just one of them.
    if (type != nullptr && value != nullptr && type->is_string() && value->is_string()) {
        if (type->as_string() == "A" && !ipv4(value->as_string())) return invalid();
        if (type->as_string() == "AAAA" && !ipv6(value->as_string())) return invalid();
    }
    return ok_status();
}

// An all-digit zone is an id, so it gets the id rules and its text is kept as typed; any other
// text is lower-cased with its trailing dots removed, so "Example.COM." gives "example.com" and
// "..." is refused.
Result<Zone> Zone::parse(std::string_view s) {
    if (!dns_workflows::text(s, 253, false)) return invalid();
    TRY(endpoint::path_segment(s));
    if (std::all_of(s.begin(), s.end(), digit)) {
        const std::int64_t n = TRY(dns_workflows::id(s, false));
        return Zone{n, std::string(s)};
    }
    std::string name = normalised_name(s);
    if (name.empty()) return invalid();
    return Zone{std::nullopt, std::move(name)};
}

// The answer must carry a positive zone id. A zone given as an id must match it; a zone given as a
// name must match the answer's name after the same normalising. The answer's id is returned.
Result<std::int64_t> Zone::matches(const json::Value* id_value, const json::Value* name_value) const {
    const std::int64_t answer_id = TRY(number(id_value, false));
    if (id && answer_id != *id) return invalid();
    if (!id && name_value == nullptr) return invalid();
    if (name_value != nullptr && !scalar(name_value, 253, false).ok()) return invalid();
    // name_value is not null here, as the check two lines up refuses that case when there is no
    // id.
    if (!id && normalised_name(name_value->as_string()) != text) return invalid();
    return answer_id;
}

// Schedule documents allow changes, execute_at and dry_run; plan documents allow zone, changes,
// expected_version and dry_run and must name a zone. There must be 1 to 100 changes, each passed
// through change() in place. A schedule document gives nullopt; its execute_at is checked by the
// caller.
Result<std::optional<Zone>> changes(json::Value& document, bool schedule) {
    static constexpr std::array<std::string_view, 3> kScheduleKeys = {"changes", "execute_at", "dry_run"};
    static constexpr std::array<std::string_view, 4> kPlanKeys = {"zone", "changes", "expected_version", "dry_run"};
    if (!document.is_object()) return invalid();
    if (schedule) {
        TRY(allowed(document, kScheduleKeys));
    } else {
        TRY(allowed(document, kPlanKeys));
    }
    if (const json::Value* v = document.find("dry_run"); v != nullptr && !(v->is_bool() && !v->as_bool()))
        return invalid();
    std::optional<Zone> zone;
    if (!schedule) {
        const json::Value* v = document.find("zone");
        if (v == nullptr || !v->is_string()) return invalid();
        zone = TRY(Zone::parse(v->as_string()));
    }
    if (const json::Value* v = document.find("expected_version");
        v != nullptr && !(v->is_string() && version_text(v->as_string())))
        return invalid();
    json::Value* list = document.find("changes");
    if (list == nullptr || !list->is_array() || list->size() < 1 || list->size() > 100) return invalid();
    for (json::Value& record : list->as_array()) TRY(change(record));
    return zone;
}

// With file_only, --from-file is required and --set is refused; otherwise both go to
// config::input_body_bounded with a 1 MiB bound.
Result<json::Value> file_input(const inventory::Matches& flags, io::Reader& input, bool file_only) {
    const std::string from_file = inventory::string_flag(flags, "from-file");
    const std::vector<std::string> sets = inventory::strings_flag(flags, "set");
    if (file_only && (from_file.empty() || !sets.empty())) return invalid();
    return config::input_body_bounded(input, from_file, sets, config::kInputBound1MiB);
}

namespace detail {

std::optional<Instant> rfc3339(std::string_view s) {
    return ::rfc3339::parse_instant(s, ::rfc3339::LeapSecond::SecondBefore);
}

// Integers and non-integers never compare equal, so 1 and 1.0 differ; integers are compared as
// int64 or uint64, and other numbers by their text parsed with strtod.
bool equal(const json::Value& a, const json::Value& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case json::Type::Null:
            return true;
        case json::Type::Bool:
            return a.as_bool() == b.as_bool();
        case json::Type::String:
            return a.as_string() == b.as_string();
        case json::Type::Number: {
            if (a.is_integer() != b.is_integer()) return false;
            if (a.is_integer()) {
                if (auto x = a.as_int64(), y = b.as_int64(); x && y) return *x == *y;
                if (auto x = a.as_uint64(), y = b.as_uint64(); x && y) return *x == *y;
            }
            // Also reached by integers that neither int64 nor uint64 can give for both sides.
            const double x = std::strtod(std::string(a.number_text()).c_str(), nullptr);
            const double y = std::strtod(std::string(b.number_text()).c_str(), nullptr);
            return x == y;
        }
        case json::Type::Array: {
            const json::Array& x = a.as_array();
            const json::Array& y = b.as_array();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!equal(x[i], y[i])) return false;
            return true;
        }
        case json::Type::Object: {
            const json::Object& x = a.as_object();
            const json::Object& y = b.as_object();
            if (x.size() != y.size()) return false;
            // Object members are compared pair by pair in the iteration order of both objects.
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
                if (i->first != j->first || !equal(i->second, j->second)) return false;
            return true;
        }
    }
    return false;
}

}  // namespace detail

}  // namespace dns_workflows
