// The value checks of the administrative reads: texts, e-mail addresses,
// timestamps, money amounts and the single records that lists reuse.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/pattern.hpp"
#include "core/rfc3339.hpp"
#include "core/text.hpp"
#include "engine/validators.hpp"
#include "modules/admin_reads/admin_reads.hpp"

namespace admin_reads {

namespace {

// Matches a single Unicode format character (general category Cf) anywhere in the text; the
// pattern is built once, on first use, and shared by every later call.
const pattern::Pattern& format_pattern() {
    static const pattern::Pattern re(R"(\p{Cf})");
    return re;
}

// An optional minus, 1 to 18 integer digits, then optionally a dot and 1 to 8 fraction digits:
// "-12.50" and "007" match, while "1.", ".5" and "+3" do not.
const pattern::Pattern& amount_pattern() {
    static const pattern::Pattern re(R"(^-?[0-9]{1,18}(\.[0-9]{1,8})?$)");
    return re;
}

// Letters and digits of any script, and the plain local-part punctuation.
const pattern::Pattern& local_pattern() {
    // \A and \z anchor the whole local part and \x{60} is the backtick; space, "@", double quote
    // and backslash are absent, and the placement of dots is checked in email, not here.
    static const pattern::Pattern re(R"(\A[\p{Alphabetic}\p{N}.!#$%&'*+\-/=?^_{|}~\x{60}]+\z)");
    return re;
}

using validators::lower_hex64;

// ASCII digits only, so other Unicode digits are refused.
bool digit(char c) { return c >= '0' && c <= '9'; }

// The last two decimal digits of v, zero padded: 7 gives "07" and 123 gives "23"; the callers pass
// only months and days.
std::string two(unsigned v) {
    const char out[2] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
    return std::string(out, 2);
}

// A payment timestamp: a UTC day, written in UTC with "Z".
Result<json::Value> utc_timestamp(const json::Value* value) {
    // An absent member and a JSON null both give null, not a refusal.
    if (value == nullptr || value->is_null()) return json::Value();
    if (!value->is_string()) return invalid();
    const std::string_view s = value->as_string();
    // utc_day supplies the shape and calendar checks; its day string is discarded, and only its
    // refusal is kept.
    TRY(utc_day(s));
    // Once utc_day has passed, index 19 follows the seconds: "Z" at once ("…T12:00:00Z") or "."
    // before fractional seconds, and the final "Z" refuses any numeric offset such as "+02:00".
    if (s.size() < 20 || s.back() != 'Z' || (s[19] != 'Z' && s[19] != '.')) return invalid();
    return *value;
}

// nullptr when the key is absent; numeric refuses that, while the nullable_ checks and
// utc_timestamp turn it into null.
const json::Value* member(const json::Value& object, std::string_view key) { return object.find(key); }

}  // namespace

// Code 2 with one fixed message for every refusal, so no refused value is ever echoed back.
error::Error invalid() {
    return error::Error(2,
                        "Invalid administrative read selection or unverified safe response. No raw event, "
                        "transaction or credential data was displayed.");
}

// Lengths are counted in code points, not bytes: "é" counts once though it is two bytes;
// refuse_angle_brackets also turns away "<" and ">".
bool text(std::string_view s, std::size_t minimum, std::size_t maximum, bool refuse_angle_brackets) {
    std::size_t count = 0;
    bool ascii = true;
    const bool clean = text::each_code_point(s, [&](char32_t c) {
        ++count;
        if (c >= 0x80) ascii = false;
        // Refuses C0 controls below the space, DEL (0x7F) and the C1 range up to 0x9F.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
        return !(refuse_angle_brackets && (c == '<' || c == '>'));
    });
    // The bounds are checked only after the whole walk; with minimum 0 the empty text passes.
    if (!clean || count < minimum || count > maximum) return false;
    // No ASCII character is a format character.
    return ascii || !format_pattern().found(s);
}

bool email(std::string_view s) {
    // s.size() caps the bytes and text caps the code points, so a non-ASCII address can pass the
    // second cap and still fail the first.
    if (s.size() > 254 || !text(s, 3, 254, true)) return false;
    // The last "@" splits the address, so a quoted local part may itself hold "@", as in
    // "\"a@b\"@host".
    const std::size_t at = s.rfind('@');
    // Refuses an empty local part or an empty domain.
    if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return false;
    const std::string_view local = s.substr(0, at);
    const std::string_view domain = s.substr(at + 1);
    // The domain may hold non-ASCII characters; only Unicode spaces and these ASCII specials are
    // refused there.
    constexpr std::string_view kSpecial = "()<>@,;:\\\"";
    const bool domain_ok = text::each_code_point(domain, [&](char32_t c) {
        return !text::unicode_space(c) && !(c < 0x80 && kSpecial.find(static_cast<char>(c)) != std::string_view::npos);
    });
    if (!domain_ok) return false;
    // A quoted local part bypasses local_pattern and the dot rules; inside the quotes an unescaped
    // quote is refused.
    if (local.size() >= 2 && local.front() == '"' && local.back() == '"') {
        const std::string_view inner = local.substr(1, local.size() - 2);
        for (std::size_t i = 0; i < inner.size(); ++i) {
            if (inner[i] == '\\') {
                // A trailing lone backslash would escape the closing quote, so it is refused.
                if (i + 1 == inner.size()) return false;
                ++i;  // escapes one byte; a multi-byte character continues as plain bytes
            } else if (inner[i] == '"') {
                return false;
            }
        }
        return true;
    }
    // An unquoted local part may not start or end with a dot or hold two dots in a row; at != 0
    // ensures front() and back() have a character.
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
    return local_pattern().matches(local);
}

// Only the four keys of data are copied into a fresh {"data": …}, so any other keys of data or of
// the answer are dropped.
Result<json::Value> settings(const json::Value& answer) {
    if (!answer.is_object()) return invalid();
    const json::Value* data = answer.find("data");
    if (data == nullptr || !data->is_object()) return invalid();
    const json::Value* name = data->find("app_name");
    const json::Value* contact = data->find("contact_email");
    const json::Value* version = data->find("version");
    const json::Value* scope = data->find("scope");
    if (name == nullptr || !name->is_string() || contact == nullptr || !contact->is_string() ||
        version == nullptr || !version->is_string())
        return invalid();
    // scope must be exactly "global".
    if (scope == nullptr || !scope->is_string() || scope->as_string() != "global") return invalid();
    // app_name is 1 to 100 code points and may hold angle brackets, unlike every other text here.
    if (!text(name->as_string(), 1, 100, false) || !email(contact->as_string()) ||
        !lower_hex64(version->as_string()))
        return invalid();
    json::Value out = json::Value::object();
    out.set("app_name", *name);
    out.set("contact_email", *contact);
    // Written as the literal because it was just proven equal to it.
    out.set("scope", json::Value("global"));
    out.set("version", *version);
    json::Value result = json::Value::object();
    result.set("data", std::move(out));
    return result;
}

Result<json::Value> nullable_text(const json::Value* value, std::size_t minimum, std::size_t maximum) {
    if (value == nullptr || value->is_null()) return json::Value();
    // Angle brackets are always refused here.
    if (!value->is_string() || !text(value->as_string(), minimum, maximum, true)) return invalid();
    return *value;
}

Result<json::Value> nullable_id(const json::Value* value) {
    if (value == nullptr || value->is_null()) return json::Value();
    // Zero and negative values are refused through numeric with refuse_zero set.
    const std::int64_t id = TRY(numeric(value, true));
    return json::Value(id);
}

Result<std::int64_t> numeric(const json::Value* value, bool refuse_zero) {
    if (value == nullptr) return invalid();
    const auto n = value->as_int64();
    // An empty result from as_int64, meaning no integer that fits, is refused like a negative one.
    if (!n || *n < 0 || (refuse_zero && *n == 0)) return invalid();
    return *n;
}

Result<const json::Object*> object(const json::Value* value) {
    if (value == nullptr || !value->is_object()) return invalid();
    // The pointer points into value and lives only as long as value.
    return &value->as_object();
}

Result<std::string> utc_day(std::string_view s) {
    // Checks the shape before parsing: "T" at 10, ":" at 13 and 16, and a seconds tens digit of 0
    // to 5, so "60" seconds is refused here as well as by LeapSecond::Refuse.
    if (s.size() < 20 || s[10] != 'T' || s[13] != ':' || s[16] != ':' || !digit(s[17]) || !digit(s[18]) ||
        s[17] > '5')
        return invalid();
    const auto instant = rfc3339::parse_instant(s, rfc3339::LeapSecond::Refuse);
    if (!instant) return invalid();
    std::int64_t days = instant->seconds / 86400;
    // C++ division truncates toward zero; this makes it a floor for instants before the epoch,
    // e.g. seconds -1 gives days -1, not 0.
    if (instant->seconds % 86400 < 0) --days;
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
    const int year = static_cast<int>(ymd.year());
    std::string out;
    // Years below zero get "-" and years above 9999 get "+", then at least four zero-padded
    // digits: -5 becomes "-0005" and 12345 becomes "+12345".
    if (year < 0) {
        out = "-";
    } else if (year > 9999) {
        out = "+";
    }
    const unsigned y = static_cast<unsigned>(year < 0 ? -year : year);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04u", y);
    out += buf;
    out += '-';
    out += two(static_cast<unsigned>(ymd.month()));
    out += '-';
    out += two(static_cast<unsigned>(ymd.day()));
    return out;
}

Result<json::Value> log_metadata(const json::Value& record) {
    if (!record.is_object()) return invalid();
    json::Value out = json::Value::object();
    // id is required and must be positive.
    out.set("id", json::Value(TRY(numeric(member(record, "id"), true))));
    out.set("company_id", TRY(nullable_id(member(record, "company_id"))));
    out.set("legacy_subject_id", TRY(nullable_id(member(record, "legacy_subject_id"))));
    json::Value named = TRY(nullable_text(member(record, "action"), 0, 32));
    // A present action must also be a name that action() accepts.
    if (named.is_string() && !action(named.as_string())) return invalid();
    out.set("action", std::move(named));
    json::Value created = TRY(nullable_text(member(record, "created_at"), 0, 64));
    // A string created_at must pass utc_day but is kept exactly as received, not reformatted; the
    // empty string fails there.
    if (created.is_string()) TRY(utc_day(created.as_string()));
    out.set("created_at", std::move(created));
    return out;
}

Result<json::Value> log_snapshot(const json::Value* value) {
    // Only these keys are copied.
    static constexpr std::string_view kSafe[] = {
        "id",     "userID",         "domainID", "productID",      "serverID", "companyName", "firstname", "prefix",
        "lastname", "email",        "city",     "country",        "domainname", "registeredWith", "status",
        "expirationDate", "ns1",    "ns2",      "ns3",            "ns4",      "mailboxAlias", "price", "priceYear",
        "maxSize"};
    if (value == nullptr || !value->is_object()) return invalid();
    json::Value out = json::Value::object();
    for (const std::string_view key : kSafe) {
        const json::Value* v = value->find(key);
        // Absent keys are left out rather than set to null.
        if (v == nullptr) continue;
        // Any listed value that is neither null nor text of up to 254 code points refuses the
        // whole snapshot.
        out.set(key, TRY(nullable_text(v, 0, 254)));
    }
    return out;
}

Result<json::Value> payment_row(const json::Value& record) {
    if (!record.is_object()) return invalid();
    json::Value out = json::Value::object();
    const std::int64_t id = TRY(numeric(member(record, "id"), true));
    // Capped at 2147483647, the signed 32-bit maximum.
    if (id > 2147483647) return invalid();
    out.set("id", json::Value(id));
    for (const std::string_view key : {"currency", "payment_status"}) {
        const json::Value* v = member(record, key);
        // Both keys must be present and null; a missing key is refused too.
        if (v == nullptr || !v->is_null()) return invalid();
        out.set(key, json::Value());
    }
    const json::Value* available = member(record, "transactions_available");
    // Must be present and false.
    if (available == nullptr || !available->is_bool() || available->as_bool()) return invalid();
    out.set("transactions_available", json::Value(false));
    // Here legacy_subject_id is a string of 1 to 20 characters in canonical positive decimal, not
    // the number that log_metadata takes.
    json::Value subject = TRY(nullable_text(member(record, "legacy_subject_id"), 1, 20));
    if (subject.is_string() && !text::canonical_positive_id(subject.as_string())) return invalid();
    out.set("legacy_subject_id", std::move(subject));
    out.set("payment_reference", TRY(nullable_text(member(record, "payment_reference"), 0, 254)));
    out.set("provider", TRY(nullable_text(member(record, "provider"), 0, 64)));
    // 28 is the longest amount_pattern allows: a sign, 18 digits, a dot and 8 digits.
    json::Value amount = TRY(nullable_text(member(record, "amount"), 0, 28));
    if (amount.is_string() && !amount_pattern().matches(amount.as_string())) return invalid();
    out.set("amount", std::move(amount));
    const json::Value* processed = member(record, "processed");
    if (processed != nullptr && !processed->is_null() && !processed->is_bool()) return invalid();
    // An absent processed becomes null; a null or a boolean is copied.
    out.set("processed", processed == nullptr ? json::Value() : *processed);
    // Both timestamps must be UTC with "Z" or be null.
    out.set("created_at", TRY(utc_timestamp(member(record, "created_at"))));
    out.set("updated_at", TRY(utc_timestamp(member(record, "updated_at"))));
    return out;
}

}  // namespace admin_reads
