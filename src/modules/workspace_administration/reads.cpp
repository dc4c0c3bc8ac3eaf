// Verification of the read answers: list pages and their cursors, one
// Workspace with its ETag, and transfer plans whose price must add up to the
// cent. Nothing of an answer that breaks a rule is shown.
#include <unordered_set>

#include "core/text.hpp"
#include "engine/validators.hpp"
#include "modules/workspace_administration/detail.hpp"
#include "modules/workspace_administration/workspace_administration.hpp"

namespace workspace_administration {

namespace detail {

// Yields whatever as_int64 gives for a JSON number. A missing member, null, a string or a boolean
// give nullopt.
std::optional<std::int64_t> integer(const json::Value* value) {
    if (value == nullptr || !value->is_number()) return std::nullopt;
    return value->as_int64();
}

bool integer_at_least(const json::Value* value, std::int64_t minimum, bool null_allowed) {
    // A present null yields null_allowed. A missing member always fails, even when null is
    // allowed.
    if (value != nullptr && value->is_null()) return null_allowed;
    const auto n = integer(value);
    return n && *n >= minimum;
}

bool integer_equal(const json::Value* value, std::int64_t expected) {
    const auto n = integer(value);
    return n && *n == expected;
}

bool boolean_equal(const json::Value* value, bool expected) {
    return value != nullptr && value->is_bool() && value->as_bool() == expected;
}

// The sizes count bytes, not characters.
bool string_sized(const json::Value* value, std::size_t minimum, std::size_t maximum) {
    return value != nullptr && value->is_string() && value->as_string().size() >= minimum &&
           value->as_string().size() <= maximum;
}

bool string_equal(const json::Value* value, std::string_view expected) {
    return value != nullptr && value->is_string() && value->as_string() == expected;
}


}  // namespace detail

using namespace detail;

namespace {

// Every row must carry all thirteen keys, possibly as null where allowed, and is reduced to
// exactly these keys.
constexpr std::string_view kRowKeys[] = {
    "id",
    "account_id",
    "name",
    "slug",
    "status",
    "tessilon_enabled",
    "tessilon_retention_months",
    "tessilon_received_files_retention_days",
    "version",
    "mail_server_id",
    "drive_server_id",
    "tessilon_server_id",
    "suspended_for_invoice_id",
};

// The plan is reduced to these keys; the checked items are added separately.
constexpr std::string_view kPlanKeys[] = {
    "workspace_id",
    "source_account_id",
    "target_account_id",
    "effective_on",
    "start_billing",
    "target_internal",
    "monthly_price_excl",
    "currency",
    "original_invoices_preserved",
    "past_adjustments_preserved",
    "registrar_ownership_changed",
    "workspace_version",
    "plan_version",
};

constexpr std::string_view kItemKeys[] = {
    "source_item_id", "kind", "subject_id", "product_id", "price_excl", "free_after_transfer", "prepaid_until",
    "ends_on",
};

// A plan with more items than this is refused before any item is read.
constexpr std::size_t kMaxItems = 10000;

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The answer's ETag, when it has one, must name the version the checked
// data states; it is then shown exactly as received.
Status etag(const json::Value& answer, const json::Value* stated, json::Value& result) {
    const json::Value* meta = answer.find("meta");
    const json::Value* tag = meta == nullptr ? nullptr : meta->find("etag");
    // Without meta or an etag the answer still passes, and the result simply carries no meta.
    if (tag == nullptr) return ok_status();
    if (!tag->is_string() || stated == nullptr || !stated->is_string()) return bad();
    // The stated version must equal what version() makes of the tag. The tag itself is shown, not
    // that bare form.
    auto bare = version(tag->as_string());
    if (!bare.ok() || bare.value() != stated->as_string()) return bad();
    json::Value out = json::Value::object();
    out.set("etag", *tag);
    result.set("meta", std::move(out));
    return ok_status();
}

Result<json::Value> list_page(const Kind::List& list, const json::Value& answer) {
    const json::Value& data = answer["data"];
    // A page with more rows than the limit asked for is refused.
    if (!data.is_array() || data.size() > list.limit) return bad();
    json::Value rows = json::Value::array();
    std::int64_t last = list.cursor;
    for (const json::Value& item : data.as_array()) {
        json::Value projected = TRY(row(item));
        // row() has already required id to be an integer of at least 1, so integer() yields a
        // value here.
        const std::int64_t item_id = *integer(projected.find("id"));
        // Ids must strictly increase from the cursor. With cursor 5, rows 6 and 9 pass, while a
        // first row of 5, or 9 followed by 8, fails.
        if (item_id <= last) return bad();
        last = item_id;
        rows.push(std::move(projected));
    }

    const json::Value* meta = answer.find("meta");
    const json::Value* next = meta == nullptr ? nullptr : meta->find("next_cursor");
    // next_cursor must be present; null marks the last page.
    if (next == nullptr) return bad();
    if (!next->is_null()) {
        // A cursor is the id of the last row of a full page, and nothing else.
        if (!next->is_string() || rows.size() != list.limit || rows.size() == 0) return bad();
        const auto cursor = text::canonical_positive_id(next->as_string());
        if (!cursor || *cursor != last || last <= list.cursor) return bad();
    }
    json::Value out_meta = json::Value::object();
    out_meta.set("next_cursor", *next);
    json::Value result = json::Value::object();
    result.set("data", std::move(rows));
    result.set("meta", std::move(out_meta));
    return result;
}

Result<json::Value> one_workspace(const Plan& plan, const json::Value& answer) {
    json::Value projected = TRY(row(answer["data"]));
    // The answer must be the workspace that was asked for, not just any valid row.
    if (!integer_equal(projected.find("id"), plan.workspace)) return bad();
    json::Value result = json::Value::object();
    TRY(etag(answer, projected.find("version"), result));
    result.set("data", std::move(projected));
    return result;
}

// One item of a transfer plan; adds its price to the sum unless it is free.
Result<json::Value> plan_item(const json::Value& item, bool target_internal, std::unordered_set<std::int64_t>& seen,
                              Cents& sum) {
    if (!item.is_object()) return bad();
    const json::Value* source = item.find("source_item_id");
    // Each source item id must be at least 1 and unique within the plan.
    if (!integer_at_least(source, 1, false) || !seen.insert(*integer(source)).second) return bad();
    if (!integer_at_least(item.find("subject_id"), 1, false)) return bad();
    // product_id may be missing, null, or an integer of at least 0.
    if (const json::Value* product = item.find("product_id");
        product != nullptr && !integer_at_least(product, 0, true))
        return bad();
    if (!string_sized(item.find("kind"), 1, 64)) return bad();
    const json::Value* free = item.find("free_after_transfer");
    if (free == nullptr || !free->is_bool()) return bad();
    // When moving to an internal target, every item must be free.
    if (target_internal && !free->as_bool()) return bad();
    for (const std::string_view key : {"prepaid_until", "ends_on"}) {
        const json::Value* when = item.find(key);
        // Both dates are optional and may be null. When given as a string, each must be a real
        // date.
        if (when != nullptr && !date(*when, true)) return bad();
    }
    const json::Value* price = item.find("price_excl");
    if (price == nullptr) return bad();
    const Cents cents = TRY(money(*price));
    // A free item still needs a valid price, but its price does not count toward the sum.
    if (!free->as_bool()) sum += cents;
    return pick(item, kItemKeys);
}

Result<json::Value> transfer_plan(const Plan& plan, const Kind::TransferPlan& kind, const json::Value& answer) {
    const json::Value& data = answer["data"];
    if (!data.is_object()) return bad();
    if (!integer_equal(data.find("workspace_id"), plan.workspace)) return bad();
    if (!integer_equal(data.find("target_account_id"), plan.target)) return bad();
    const json::Value* source = data.find("source_account_id");
    // The source account must differ from the target the operator named.
    if (!integer_at_least(source, 1, false) || *integer(source) == plan.target) return bad();
    if (!boolean_equal(data.find("start_billing"), kind.start_billing)) return bad();
    const json::Value* internal = data.find("target_internal");
    if (internal == nullptr || !internal->is_bool()) return bad();
    if (!string_equal(data.find("currency"), "EUR")) return bad();
    if (!boolean_equal(data.find("original_invoices_preserved"), true)) return bad();
    if (!boolean_equal(data.find("past_adjustments_preserved"), true)) return bad();
    if (!boolean_equal(data.find("registrar_ownership_changed"), false)) return bad();
    const json::Value* effective = data.find("effective_on");
    if (effective == nullptr || !date(*effective, false)) return bad();
    if (!lower_hex64(data.find("workspace_version"))) return bad();
    if (!lower_hex64(data.find("plan_version"))) return bad();
    const json::Value* monthly = data.find("monthly_price_excl");
    if (monthly == nullptr) return bad();
    const Cents total = TRY(money(*monthly));
    const json::Value* items = data.find("items");
    if (items == nullptr || !items->is_array() || items->size() > kMaxItems) return bad();

    std::unordered_set<std::int64_t> seen;
    Cents sum = 0;
    json::Value reduced_items = json::Value::array();
    for (const json::Value& item : items->as_array())
        reduced_items.push(TRY(plan_item(item, internal->as_bool(), seen, sum)));
    // Items of 10.00 paid and 5.00 free require monthly_price_excl "10.00": the sum is 1000, which
    // equals 1000.
    if (sum != total) return bad();

    json::Value reduced = pick(data, kPlanKeys);
    reduced.set("items", std::move(reduced_items));
    json::Value result = json::Value::object();
    // Here the etag is held to workspace_version, not to plan_version.
    TRY(etag(answer, data.find("workspace_version"), result));
    result.set("data", std::move(reduced));
    return result;
}

}  // namespace

bool date(const json::Value& value, bool null_allowed) {
    if (value.is_null()) return null_allowed;
    // Only the exact YYYY-MM-DD form is accepted, with dashes at bytes 4 and 7 and digits
    // elsewhere.
    if (!value.is_string() || value.as_string().size() != 10) return false;
    const std::string_view s = value.as_string();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i == 4 || i == 7) {
            if (s[i] != '-') return false;
        } else if (s[i] < '0' || s[i] > '9') {
            return false;
        }
    }
    auto number = [&](std::size_t at, std::size_t count) {
        int n = 0;
        for (std::size_t i = at; i < at + count; ++i) n = n * 10 + (s[i] - '0');
        return n;
    };
    const int year = number(0, 4);
    const int month = number(5, 2);
    const int day = number(8, 2);
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return false;
    // 2024-02-29 passes, while 2023-02-29 and 2024-04-31 fail.
    const int last = kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
    return day <= last;
}

Result<json::Value> row(const json::Value& value) {
    if (!value.is_object() || value.size() == 0) return bad();
    for (const std::string_view key : kRowKeys) {
        if (value.find(key) == nullptr) return bad();
    }
    if (!integer_at_least(value.find("id"), 1, false)) return bad();
    if (!integer_at_least(value.find("account_id"), 0, true)) return bad();
    if (!string_sized(value.find("name"), 0, 1024)) return bad();
    if (!string_sized(value.find("slug"), 0, 253)) return bad();
    if (!string_sized(value.find("status"), 1, 64)) return bad();
    const json::Value* enabled = value.find("tessilon_enabled");
    // The key loop above guarantees this member is present, so only its type needs checking.
    if (!enabled->is_bool()) return bad();
    if (!integer_at_least(value.find("tessilon_retention_months"), 0, false)) return bad();
    if (!integer_at_least(value.find("tessilon_received_files_retention_days"), 0, true)) return bad();
    if (!lower_hex64(value.find("version"))) return bad();
    // Each of these ids must be null or an integer of at least 0.
    for (const std::string_view key : {"mail_server_id", "drive_server_id", "tessilon_server_id",
                                       "suspended_for_invoice_id"}) {
        if (!integer_at_least(value.find(key), 0, true)) return bad();
    }
    return pick(value, kRowKeys);
}

Status Plan::next(std::string_view cursor) {
    auto* list = std::get_if<Kind::List>(&kind.value);
    if (list == nullptr) return bad();
    const auto value = text::canonical_positive_id(cursor);
    // Only list plans page. A cursor that is not larger than the current one is refused, so an
    // answer cannot send the reader back or keep it in place.
    if (!value || *value <= list->cursor) return bad();
    list->cursor = *value;
    // The path is rebuilt with the limit the plan started with.
    path = "/admin/workspace/workspaces?limit=" + std::to_string(list->limit) + "&cursor=" + std::to_string(*value);
    return ok_status();
}

Result<json::Value> Plan::project(const json::Value& answer) const {
    // Every kind requires an object answer with a data member.
    if (!answer.is_object() || answer.find("data") == nullptr) return bad();
    if (const auto* list = std::get_if<Kind::List>(&kind.value)) return list_page(*list, answer);
    if (std::holds_alternative<Kind::Get>(kind.value)) return one_workspace(*this, answer);
    if (const auto* transfer = std::get_if<Kind::TransferPlan>(&kind.value))
        return transfer_plan(*this, *transfer, answer);
    // Any other kind is one of the actions, whose preview or receipt action_answer checks.
    return detail::action_answer(*this, answer);
}

}  // namespace workspace_administration
