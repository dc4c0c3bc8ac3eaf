// The value readers of the catalog: texts, identifiers, page sizes, exact
// decimal amounts, product details and the operator's documents.
#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <span>

#include "core/pattern.hpp"
#include "core/text.hpp"
#include "engine/validators.hpp"
#include "modules/admin_catalog/admin_catalog.hpp"

namespace admin_catalog {

namespace {

// Compiled on first use only: most commands never look at a catalog text.
bool has_format_character(std::string_view value) {
    static const pattern::Pattern FORMAT(R"(\p{Cf})");
    return FORMAT.found(value);
}

// The empty text counts as all digits, so every caller tests emptiness on its own.
bool digits(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

using validators::lower_hex64;

// Writes a 128-bit value in base ten, which std::to_string cannot take. Digits are produced lowest
// first and then reversed: 1250 becomes "0521" and then "1250".
std::string render(Minor value) {
    if (value == 0) return "0";
    std::string out;
    while (value > 0) {
        out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// Gives the number of minor units in one whole unit: scale 2 gives 100 and scale 6 gives 1000000.
Minor power_of_ten(unsigned scale) {
    Minor out = 1;
    for (unsigned i = 0; i < scale; ++i) out *= 10;
    return out;
}

// The JSON text of a number or the text of a string; nothing otherwise.
std::optional<std::string_view> number_or_string(const json::Value* value) {
    // For a number this is its JSON text, so 1e3 or 1.0 reaches later checks as written and fails
    // the canonical-form rules.
    if (value == nullptr || !(value->is_number() || value->is_string())) return std::nullopt;
    return std::string_view(value->as_string());
}

// Only the exact one-letter strings "Y" and "N" pass; lower case, booleans and numbers do not.
bool yes_no(const json::Value& value) {
    return value.is_string() && (value.as_string() == "Y" || value.as_string() == "N");
}

// These limits are in minor units. A price of at most 100000000 at scale 2 is 1000000.00, a margin
// of 99999999 at scale 4 is 9999.9999, and a quota of 10240000000 at scale 6 is 10240.000000.
constexpr Minor kPriceMax = 100000000;
constexpr Minor kMarginMax = 99999999;
constexpr Minor kQuotaMax = 10240000000ULL;

// One details key of an area: checked, and the value the normalised details
// hold for it.
Result<json::Value> detail(std::string_view area, std::string_view key, const json::Value& value) {
    if (area == "domains") {
        if (key == "domicilie") return json::Value(TRY(decimal(value, 2, kPriceMax)));
        if (key == "period") {
            // period may be a number or a string but must be a canonical positive id: at most 10
            // for domains, and at most 120 in the other branch.
            if (TRY(id_value(&value)) > 10) return invalid();
            return value;
        }
        if (key == "enabled" || key == "fixedPrice") {
            if (!yes_no(value)) return invalid();
            return value;
        }
        // An unknown domains key refuses the whole value instead of being skipped.
        return invalid();
    }
    if (key == "mailboxQuota") {
        TRY(decimal(value, 6, kQuotaMax));
        return value;
    }
    if (key == "period") {
        if (TRY(id_value(&value)) > 120) return invalid();
        return value;
    }
    return invalid();
}

constexpr std::array<std::string_view, 4> kDomainDetails = {"domicilie", "enabled", "fixedPrice", "period"};
constexpr std::array<std::string_view, 2> kExchangeDetails = {"mailboxQuota", "period"};

// Linear search of a short fixed key list, used both for product keys and for details keys.
bool one_of(std::string_view key, const auto& keys) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

// Every refusal of this module, whether of flags, documents or server answers, gives this same
// exit code 2 and message, so no detail of what failed is shown.
error::Error invalid() {
    return error::Error(2,
                        "Read the exact catalog or registrar identity and its current review versions. Confirm the "
                        "selected product or target company; unverified results are not displayed.");
}

// Counts Unicode scalar values, not bytes. A malformed sequence (a length of 0) or one character
// too many stops at once. The control and angle findings are only remembered, and the
// format-character pattern is run once, after the whole text has been read as well-formed.
bool text(std::string_view value, std::size_t maximum) {
    const auto* p = reinterpret_cast<const unsigned char*>(value.data());
    const auto* end = p + value.size();
    std::size_t characters = 0;
    bool control = false;
    bool angle = false;
    while (p < end) {
        const std::size_t n = json::utf8_sequence(p, end);
        if (n == 0) return false;
        if (++characters > maximum) return false;
        if (n == 1) {
            control = control || *p < 0x20 || *p == 0x7F;
            angle = angle || *p == '<' || *p == '>';
        } else if (n == 2 && p[0] == 0xC2 && p[1] <= 0x9F) {
            control = true;  // U+0080..U+009F
        }
        p += n;
    }
    if (control) return false;
    if (has_format_character(value)) return false;
    return !angle;
}

// "0" is settled before the canonical check, so only the exact text "0" can yield zero, and then
// only when zero_allowed is set.
Result<std::int64_t> id(std::string_view value, bool zero_allowed) {
    if (value == "0") {
        if (zero_allowed) return std::int64_t{0};
        return invalid();
    }
    if (auto number = text::canonical_positive_id(value)) return *number;
    return invalid();
}

// One "+" and leading zeros are accepted before the range check: "+007" becomes 7, "000100"
// becomes 100, and "0" stays "0" and is refused. The three-digit cap comes before the arithmetic,
// so it cannot overflow.
Result<unsigned> count(const inventory::Matches& leaf) {
    const std::string flag = inventory::string_flag(leaf, "limit");
    std::string_view value = flag;
    if (value.empty()) return 50U;
    if (value.front() == '+') value.remove_prefix(1);
    if (value.empty() || !digits(value)) return invalid();
    while (value.size() > 1 && value.front() == '0') value.remove_prefix(1);
    if (value.size() > 3) return invalid();
    unsigned size = 0;
    for (const char c : value) size = size * 10 + static_cast<unsigned>(c - '0');
    if (size < 1 || size > 100) return invalid();
    return size;
}

// A missing member (nullptr), a boolean, or a non-canonical text such as "07" is refused.
Result<std::int64_t> id_value(const json::Value* value) {
    const auto text = number_or_string(value);
    if (!text) return invalid();
    return id(*text, false);
}

Result<std::int64_t> wire_id(const json::Value* value) {
    if (value == nullptr || !value->is_number()) return invalid();
    const auto number = value->as_int64();
    if (!number || *number < 1) return invalid();
    return *number;
}

// A missing key is refused, unlike an explicit null, so every answer row must name these ids.
Result<json::Value> nullable_id(const json::Value* value) {
    if (value == nullptr) return invalid();
    if (value->is_null()) return json::Value();
    return json::Value(TRY(wire_id(value)));
}

// The returned value is a copy of the checked member. A null is accepted only when nullable is
// true.
Result<json::Value> string(const json::Value* value, std::size_t maximum, bool nullable) {
    if (value == nullptr) return invalid();
    if (value->is_null() && nullable) return json::Value();
    if (!value->is_string() || !text(value->as_string(), maximum)) return invalid();
    return *value;
}

// For "12.5" at scale 2: whole is "12" and fraction is "5". The amount grows to 12, then 125, then
// 1250, because the missing fraction digit is filled with 0. Then 1250/100 gives "12" and the rest
// "50", so the result is "12.50". Signs, exponents, "1." and ".5" are all refused by the digit and
// emptiness checks.
Result<std::string> decimal(const json::Value& value, unsigned scale, Minor maximum) {
    const auto text = number_or_string(&value);
    if (!text) return invalid();
    const std::size_t point = text->find('.');
    const std::string_view whole = text->substr(0, point);
    std::string_view fraction;
    if (point != std::string_view::npos) {
        fraction = text->substr(point + 1);
        if (fraction.find('.') != std::string_view::npos) return invalid();
        if (fraction.empty() || fraction.size() > scale || !digits(fraction)) return invalid();
    }
    if (whole.empty() || whole.size() > 20 || !digits(whole)) return invalid();

    // 20 integer digits and a scale of at most 6 stay far below 2^128.
    Minor amount = 0;
    for (const char c : whole) amount = amount * 10 + static_cast<unsigned>(c - '0');
    for (unsigned i = 0; i < scale; ++i)
        amount = amount * 10 + (i < fraction.size() ? static_cast<unsigned>(fraction[i] - '0') : 0U);
    // The maximum applies to minor units, after the scaling, so 1000000.01 at scale 2 (100000001)
    // is over kPriceMax.
    if (amount > maximum) return invalid();

    const Minor unit = power_of_ten(scale);
    std::string out = render(amount / unit);
    if (scale > 0) {
        const std::string rest = render(amount % unit);
        out += '.';
        // Pads the fraction to full scale: for "0.05" the rest renders as "5" and gets one leading
        // zero, giving "0.05".
        out.append(scale - rest.size(), '0');
        out += rest;
    }
    return out;
}

// A non-object is refused in every area, spam included. Only the area's listed keys are read, and
// unknown keys are dropped instead of being refused; this is unlike product_input, which refuses
// them.
Result<json::Value> details(const json::Value& value, std::string_view area) {
    if (!value.is_object()) return invalid();
    json::Value out = json::Value::object();
    if (area != "domains" && area != "exchange") return out;
    const std::span<const std::string_view> keys =
        area == "domains" ? std::span<const std::string_view>(kDomainDetails) : std::span<const std::string_view>(kExchangeDetails);
    for (const std::string_view key : keys) {
        const json::Value* member = value.find(key);
        if (member == nullptr) continue;
        out.set(key, TRY(detail(area, key, *member)));
    }
    return out;
}

Status product_input(std::string_view area, const json::Value& document, bool required) {
    static constexpr std::array<std::string_view, 8> kKeys = {"name",           "margin",        "active",
                                                              "details",        "important",     "sell_price",
                                                              "purchase_price", "wefact_product_code"};
    // 1-2.
    if (!document.is_object() || document.size() == 0) return invalid();
    // Only the eight listed keys may appear, and spam products may not carry details at all.
    for (const auto& [key, member] : document.as_object()) {
        if (!one_of(key, kKeys)) return invalid();
        if (key == "details" && area == "spam") return invalid();
    }
    // 3.
    if (const json::Value* name = document.find("name")) {
        // The name must be a string, must still be non-empty after Unicode whitespace is trimmed,
        // and must be at most 255 plain characters.
        if (!name->is_string() || text::trim_unicode_space(name->as_string()).empty() ||
            !text(name->as_string(), 255))
            return invalid();
    } else if (required) {
        return invalid();
    }
    // 4-6.
    if (const json::Value* sell = document.find("sell_price")) {
        // Only sell_price is required on a create. purchase_price and margin are checked only when
        // present.
        TRY(decimal(*sell, 2, kPriceMax));
    } else if (required) {
        return invalid();
    }
    if (const json::Value* purchase = document.find("purchase_price")) TRY(decimal(*purchase, 2, kPriceMax));
    if (const json::Value* margin = document.find("margin")) TRY(decimal(*margin, 4, kMarginMax));
    // 7-9.
    for (const std::string_view key : {"important", "active"}) {
        if (const json::Value* flag = document.find(key); flag != nullptr && !flag->is_bool()) return invalid();
    }
    // The product code may be null, which clears it, or a string of at most 50 characters.
    if (const json::Value* code = document.find("wefact_product_code")) TRY(string(code, 50, true));
    // 10.
    const json::Value* given = document.find("details");
    if (given != nullptr) {
        if (!given->is_object()) return invalid();
        // Spam was refused a details key above, so any area that is not domains reaching this
        // point is checked by the exchange rules.
        const std::string_view row = area == "domains" ? "domains" : "exchange";
        for (const auto& [key, member] : given->as_object()) {
            const bool known = row == "domains" ? one_of(key, kDomainDetails) : one_of(key, kExchangeDetails);
            if (!known) return invalid();
            TRY(detail(row, key, member));
            // A quota whose normal form starts with "0." has a whole part of zero: "0.5" becomes
            // "0.500000" and is refused, while "1" passes.
            if (key == "mailboxQuota" && TRY(decimal(member, 6, kQuotaMax)).starts_with("0.")) return invalid();
        }
    }
    // 11.
    if (area == "exchange" && required && (given == nullptr || given->find("mailboxQuota") == nullptr))
        return invalid();
    return ok_status();
}

// The document must be exactly {"domains": [...]} with 1 to 25 items. Each item may use only the
// four listed keys and needs a provider_id and a lower-hex version.
Result<std::vector<Entry>> import_body(const json::Value& document) {
    static constexpr std::array<std::string_view, 4> kKeys = {"provider_id", "version", "local_version",
                                                              "confirm_owner_account_id"};
    // 1-2.
    if (!document.is_object() || document.size() != 1) return invalid();
    const json::Value* domains = document.find("domains");
    if (domains == nullptr || !domains->is_array()) return invalid();
    const json::Array& items = domains->as_array();
    if (items.empty() || items.size() > 25) return invalid();
    // 3.
    std::vector<Entry> entries;
    std::set<std::int64_t> seen;
    for (const json::Value& item : items) {
        if (!item.is_object()) return invalid();
        for (const auto& [key, member] : item.as_object()) {
            if (!one_of(key, kKeys)) return invalid();
        }
        Entry entry;
        entry.provider_id = TRY(id_value(item.find("provider_id")));
        // Duplicates are judged by value, so 7 and "7" in two items count as the same provider and
        // refuse the import.
        if (!seen.insert(entry.provider_id).second) return invalid();
        if (!lower_hex64(item.find("version"))) return invalid();
        // local_version may be missing or null. When it is present, it must be a lower-hex version
        // too.
        if (const json::Value* local = item.find("local_version"); local != nullptr && !local->is_null() &&
                                                                   !lower_hex64(local))
            return invalid();
        if (const json::Value* owner = item.find("confirm_owner_account_id"))
            entry.confirm_owner_account_id = TRY(id_value(owner));
        entries.push_back(entry);
    }
    return entries;
}

namespace {

// Gregorian rule: 2024 and 2000 are leap years, and 1900 is not.
bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Callers pass at most four digits, already checked by the shape test, so this cannot overflow an
// int.
int number(std::string_view digits_text) {
    int out = 0;
    for (const char c : digits_text) out = out * 10 + (c - '0');
    return out;
}

// "%Y-%m-%d %H:%M:%S" that writes back as the same text: every field two
// digits (four for the year) and the date one that exists.
bool canonical_date_time(std::string_view value) {
    // The shape test comes before any parsing, so every later substr reads digits only.
    static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
    if (value.size() != kShape.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        if (kShape[i] == 'd' ? !(value[i] >= '0' && value[i] <= '9') : value[i] != kShape[i]) return false;
    }
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int year = number(value.substr(0, 4));
    const int month = number(value.substr(5, 2));
    const int day = number(value.substr(8, 2));
    if (month < 1 || month > 12 || day < 1) return false;
    // February gains a day in leap years, so "2024-02-29 00:00:00" passes and "1900-02-29
    // 00:00:00" does not.
    const int days = kDays[static_cast<std::size_t>(month - 1)] + (month == 2 && leap(year) ? 1 : 0);
    // Seconds stop at 59, so a leap-second time such as 23:59:60 is refused.
    return day <= days && number(value.substr(11, 2)) <= 23 && number(value.substr(14, 2)) <= 59 &&
           number(value.substr(17, 2)) <= 59;
}

}  // namespace

// Builds the twelve keys in a fixed order, each from the row's own value. A missing member is
// refused even when null would be allowed, because string() and nullable_id() reject nullptr.
Result<json::Value> registrar(const json::Value& row) {
    if (!row.is_object()) return invalid();
    json::Value out = json::Value::object();
    out.set("provider_id", json::Value(TRY(wire_id(row.find("provider_id")))));
    out.set("domain", TRY(string(row.find("domain"), 253, false)));
    out.set("status", TRY(string(row.find("status"), 253, true)));
    json::Value expiration = TRY(string(row.find("expiration_date"), 32, true));
    if (expiration.is_string() && !canonical_date_time(expiration.as_string())) return invalid();
    out.set("expiration_date", std::move(expiration));
    out.set("owner_company_name", TRY(string(row.find("owner_company_name"), 255, true)));
    out.set("local_id", TRY(nullable_id(row.find("local_id"))));
    out.set("owner_legacy_id", TRY(nullable_id(row.find("owner_legacy_id"))));
    out.set("owner_account_id", TRY(nullable_id(row.find("owner_account_id"))));
    const json::Value* reconciliation = row.find("owner_requires_reconciliation");
    const json::Value* importable = row.find("importable");
    if (reconciliation == nullptr || !reconciliation->is_bool() || importable == nullptr || !importable->is_bool())
        return invalid();
    // A row that needs owner reconciliation cannot also be marked importable.
    if (reconciliation->as_bool() && importable->as_bool()) return invalid();
    out.set("owner_requires_reconciliation", *reconciliation);
    out.set("importable", *importable);
    if (!lower_hex64(row.find("version"))) return invalid();
    out.set("version", row["version"]);
    const json::Value* local_version = row.find("local_version");
    // local_version must be present, either as null or as a lower-hex version.
    if (local_version == nullptr || !(local_version->is_null() || lower_hex64(local_version))) return invalid();
    // A linked row carries its local domain's version, an unlinked one none.
    if (out["local_id"].is_null() != local_version->is_null()) return invalid();
    out.set("local_version", *local_version);
    return out;
}

// The module text must equal "module_" followed by the area, so an exchange list accepts only
// "module_exchange" rows.
Result<json::Value> product(const json::Value& row, std::string_view area) {
    if (!row.is_object()) return invalid();
    json::Value out = json::Value::object();
    out.set("id", json::Value(TRY(wire_id(row.find("id")))));
    const json::Value& module = row["module"];
    if (!module.is_string() || module.as_string() != "module_" + std::string(area)) return invalid();
    out.set("module", module);
    out.set("name", TRY(string(row.find("name"), 255, false)));
    out.set("currency", TRY(string(row.find("currency"), 3, true)));
    out.set("wefact_product_code", TRY(string(row.find("wefact_product_code"), 50, true)));
    // Amounts must come in the normal form, so that the text shown is the
    // amount itself and equal amounts compare equal as texts.
    struct Amount {
        std::string_view key;
        unsigned scale;
        Minor maximum;
    };
    for (const Amount& amount : {Amount{"purchase_price", 2, kPriceMax}, Amount{"sell_price", 2, kPriceMax},
                                 Amount{"margin", 4, kMarginMax}}) {
        const json::Value& value = row[amount.key];
        // Amounts must arrive as strings already in normal form: for a price, "12.50" passes,
        // while "12.5", "012.50" and the number 12.50 are refused.
        if (!value.is_string() || TRY(decimal(value, amount.scale, amount.maximum)) != value.as_string())
            return invalid();
        out.set(amount.key, value);
    }
    for (const std::string_view key : {"important", "active"}) {
        const json::Value& flag = row[key];
        if (!flag.is_bool()) return invalid();
        out.set(key, flag);
    }
    // details is required on every product and reduced by details(), which gives {} for spam.
    const json::Value* given = row.find("details");
    if (given == nullptr) return invalid();
    out.set("details", TRY(details(*given, area)));
    if (!lower_hex64(row.find("version"))) return invalid();
    out.set("version", row["version"]);
    return out;
}

// The etag is optional. When it is given, its surrounding quotes are stripped and the rest must
// equal the data's version string: for an etag of "\"abc\"", the data version must be "abc". The
// etag is kept with its quotes, and a missing or non-object "meta" adds no meta at all.
Result<json::Value> metadata(const json::Value& answer, json::Value data) {
    json::Value out = json::Value::object();
    const json::Value* meta = answer.find("meta");
    if (meta != nullptr && meta->is_object()) {
        if (const json::Value* etag = meta->find("etag")) {
            if (!etag->is_string()) return invalid();
            std::string_view bare = etag->as_string();
            while (!bare.empty() && bare.front() == '"') bare.remove_prefix(1);
            while (!bare.empty() && bare.back() == '"') bare.remove_suffix(1);
            const json::Value& version = data["version"];
            if (!version.is_string() || version.as_string() != bare) return invalid();
            json::Value tag = json::Value::object();
            tag.set("etag", *etag);
            out.set("meta", std::move(tag));
        }
    }
    out.set("data", std::move(data));
    return out;
}

}  // namespace admin_catalog
