/*
 * Checks the renewal forecast command and each page of the server's forecast answer. prepare_plan
 * accepts the company or admin command path and checks the account, a horizon of 1 to 366 days, a
 * limit of 1 to 100 and an optional cursor. It then builds the request path, and prepare wraps the
 * plan in a ModulePlan for workflow::read_pages. For each page, project checks the meta against
 * the plan and passes every item through row. next moves the plan to the server's cursor and
 * rebuilds the path. Every refusal is the single invalid() error.
 */
#include "modules/renewal_forecast/renewal_forecast.hpp"

#include <memory>
#include <set>
#include <utility>

#include "app/app.hpp"
#include "core/output.hpp"
#include "core/text.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_perform.hpp"

namespace renewal_forecast {

namespace {

bool text_is(const json::Value* v, std::string_view expected) {
    return v != nullptr && v->is_string() && v->as_string() == expected;
}

bool boolean_is(const json::Value* v, bool expected) {
    return v != nullptr && v->is_bool() && v->as_bool() == expected;
}

std::optional<std::uint64_t> unsigned_of(const json::Value* v) {
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->as_uint64();
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx). For example, "é" is two
// bytes but counts as one. Malformed sequences are not detected.
std::size_t characters(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The day lowered to the end of a shorter month; nothing beyond the calendar.
std::optional<std::chrono::year_month_day> plus_months(std::chrono::year_month_day from, std::uint64_t months) {
    // Month arithmetic on year_month carries into the year, and the day is clamped afterwards. For
    // example, 2024-01-31 plus 1 month gives 2024-02 with a last day of 29, so the result is
    // 2024-02-29.
    const std::chrono::year_month ym = std::chrono::year_month(from.year(), from.month()) +
                                       std::chrono::months(static_cast<int>(months));
    // Results past year 9999 are refused, so a date never needs more than the four-digit year that
    // date() parses.
    if (!ym.ok() || static_cast<int>(ym.year()) > 9999) return std::nullopt;
    const std::chrono::day end = std::chrono::year_month_day_last(ym.year(), std::chrono::month_day_last(ym.month())).day();
    return std::chrono::year_month_day(ym.year(), ym.month(), from.day() > end ? end : from.day());
}

class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(ForecastPlan plan) : plan_(std::move(plan)) {}
    // Passes the "all" flag and this plan to read_pages, which drives page_path, project and next.
    // The collected result goes to print_wiped.
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override {
        const bool all = inventory::boolean_flag(leaf, "all");
        return workflow::print_wiped(app, leaf, workflow::read_pages(app, leaf, session, plan_, all));
    }

private:
    ForecastPlan plan_;
};

}  // namespace

error::Error invalid() {
    return error::Error::usage(
        "Use a bounded renewal horizon and the original company/view cursor. The server must confirm catalogue "
        "estimates, never invoice or payment data.");
}

// Any text that canonical_positive_id rejects becomes the module's usage error.
Result<std::int64_t> positive(std::string_view text) {
    const auto n = text::canonical_positive_id(text);
    if (!n) return invalid();
    return *n;
}

// Zero is never accepted because the id parser only takes positive values. With maximum 366, "366"
// passes and "367" is refused.
Result<std::uint64_t> bounded(std::string_view text, std::uint64_t maximum) {
    const auto n = text::canonical_positive_id(text);
    if (!n || static_cast<std::uint64_t>(*n) > maximum) return invalid();
    return static_cast<std::uint64_t>(*n);
}

bool cursor(std::string_view text) {
    // The length is checked in bytes, which equals characters here because only ASCII is accepted
    // below.
    if (text.empty() || text.size() > 512) return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

// A missing key is refused, while an explicit JSON null is kept as null. A string is measured in
// code points against maximum and then passed through output::safe_text.
Result<json::Value> label(const json::Value* value, std::size_t maximum) {
    if (value == nullptr) return invalid();
    if (value->is_null()) return json::Value();
    if (!value->is_string() || characters(value->as_string()) > maximum) return invalid();
    return json::Value(output::safe_text(value->as_string()));
}

// Requires exactly two decimals after 1 to 18 integer digits, with no leading zero unless the
// integer part is a single digit. "12.34" gives 1234 and "0.50" gives 50, but "01.00" and "5.5"
// are refused. Up to 20 digits can exceed 64 bits, hence the 128-bit result.
Result<unsigned __int128> minor(const json::Value* value) {
    if (value == nullptr || !value->is_string()) return invalid();
    const std::string_view s = value->as_string();
    const std::size_t dot = s.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot > 18 || s.size() != dot + 3) return invalid();
    if (dot > 1 && s[0] == '0') return invalid();
    unsigned __int128 n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i == dot) continue;
        if (s[i] < '0' || s[i] > '9') return invalid();
        n = n * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return n;
}

Result<std::chrono::year_month_day> date(const json::Value* value) {
    if (value == nullptr || !value->is_string()) return invalid();
    const std::string_view s = value->as_string();
    // Only the shape is checked here; calendar validity comes from ok() below.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return invalid();
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (s[i] < '0' || s[i] > '9') return invalid();
    const std::chrono::year_month_day d(std::chrono::year(std::stoi(std::string(s.substr(0, 4)))),
                                        std::chrono::month(static_cast<unsigned>(std::stoi(std::string(s.substr(5, 2))))),
                                        std::chrono::day(static_cast<unsigned>(std::stoi(std::string(s.substr(8, 2))))));
    // Rejects impossible days such as 2023-02-29 or month 13 after the digits passed.
    if (!d.ok()) return invalid();
    return d;
}

void ForecastPlan::update_suffix() {
    // The query order is cursor, horizon_days, limit, and the cursor is left out on the first
    // page. The admin view prefixes the path with "/admin".
    text::QueryPairs query;
    if (!cursor_text.empty()) query.emplace_back("cursor", cursor_text);
    query.emplace_back("horizon_days", std::to_string(horizon_days));
    query.emplace_back("limit", std::to_string(limit));
    path = std::string(administration ? "/admin" : "") + "/billing/renewal-forecast?" + text::encode_query(query);
}

ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<ForecastPlan>> prepare_plan(const modules::PrepareInput& in) {
    ForecastPlan plan;
    // Any other command path yields an empty optional, meaning this module does not handle it.
    // prepare then returns a null PlanPtr.
    if (in.path == "admin billing renewal-forecast list") plan.administration = true;
    else if (in.path != "billing renewal-forecast list") return std::optional<ForecastPlan>();
    // This command takes no positional arguments.
    if (!in.arguments.empty()) return invalid();
    plan.account = TRY(positive(in.account));
    plan.horizon_days = TRY(bounded(in.leaf.text("horizon-days"), 366));
    plan.limit = TRY(bounded(inventory::string_flag(in.leaf, "limit"), 100));
    plan.cursor_text = inventory::string_flag(in.leaf, "cursor");
    // An empty cursor means starting from the first page.
    if (!plan.cursor_text.empty() && !cursor(plan.cursor_text)) return invalid();
    plan.update_suffix();
    return std::optional<ForecastPlan>(std::move(plan));
}

ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    std::optional<ForecastPlan> plan = TRY(prepare_plan(input));
    // A null PlanPtr is returned for a path this module does not handle.
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

Status ForecastPlan::next(std::string_view next_cursor) {
    // A cursor equal to the current one is refused, so paging cannot request the same page again
    // and again.
    if (!cursor(next_cursor) || next_cursor == cursor_text) return invalid();
    cursor_text = std::string(next_cursor);
    update_suffix();
    return ok_status();
}

// Accepts only the four resource types and requires an id of the form
// "renewal:<type>:<resource_id>", such as "renewal:domain:42". The source and pricing source must
// be fixed values, with no invoice and no payment. The output is rebuilt from checked values, so
// unknown input keys never pass through.
Result<json::Value> ForecastPlan::row(std::int64_t account, bool administration, const json::Value& value) {
    if (!value.is_object()) return invalid();
    const json::Value* type = value.find("resource_type");
    if (!text_is(type, "domain") && !text_is(type, "spam_filter") && !text_is(type, "exchange_mailbox") &&
        !text_is(type, "hosting_subscription"))
        return invalid();
    const json::Value* resource = value.find("resource_id");
    if (resource == nullptr || !resource->is_string()) return invalid();
    TRY(positive(resource->as_string()));
    if (!text_is(value.find("id"), "renewal:" + type->as_string() + ":" + resource->as_string())) return invalid();
    if (!text_is(value.find("source"), "service_period_forecast") ||
        !text_is(value.find("pricing_source"), "current_catalog_estimate"))
        return invalid();
    const json::Value* invoice = value.find("invoice_id");
    // invoice_id must be present and null, not merely absent.
    if (invoice == nullptr || !invoice->is_null() || !boolean_is(value.find("payment_available"), false))
        return invalid();
    const json::Value* binding = value.find("binding_status");
    const json::Value* account_id = value.find("account_id");
    bool verified = false;
    // A company_verified row needs a positive account_id, which must equal the plan's account
    // outside the admin view. A requires_reconciliation row is allowed only in the admin view,
    // with a null account_id.
    if (text_is(binding, "company_verified")) {
        const auto n = account_id != nullptr && account_id->is_number() ? account_id->as_int64() : std::nullopt;
        if (!n || *n <= 0 || (!administration && *n != account)) return invalid();
        verified = true;
    } else if (text_is(binding, "requires_reconciliation")) {
        if (!administration || account_id == nullptr || !account_id->is_null()) return invalid();
    } else {
        return invalid();
    }
    json::Value account_name = TRY(label(value.find("account_name"), 255));
    // account_name must be a non-empty string for verified admin rows and null in every other
    // case.
    if (verified && administration) {
        if (!account_name.is_string() || account_name.as_string().empty()) return invalid();
    } else if (!account_name.is_null()) {
        return invalid();
    }
    const auto ends = TRY(date(value.find("period_ends_on")));
    json::Value name = TRY(label(value.find("name"), 1024));

    json::Value out = json::Value::object();
    out.set("id", *value.find("id"));
    out.set("source", json::Value("service_period_forecast"));
    out.set("resource_type", *type);
    out.set("resource_id", *resource);
    out.set("account_id", verified ? *account_id : json::Value());
    out.set("account_name", std::move(account_name));
    out.set("name", std::move(name));
    out.set("period_ends_on", *value.find("period_ends_on"));
    out.set("binding_status", *binding);
    out.set("pricing_source", json::Value("current_catalog_estimate"));
    out.set("invoice_id", json::Value());
    out.set("payment_available", json::Value(false));

    const json::Value* priced = value.find("pricing_available");
    if (priced == nullptr || !priced->is_bool()) return invalid();
    // An unpriced row must give the reason that matches its binding. A verified row gives
    // catalog_configuration_unavailable, and an unresolved one gives company_binding_unresolved.
    if (!priced->as_bool()) {
        const char* reason = verified ? "catalog_configuration_unavailable" : "company_binding_unresolved";
        if (!text_is(value.find("pricing_reason"), reason)) return invalid();
        out.set("pricing_available", json::Value(false));
        out.set("pricing_reason", json::Value(reason));
        return out;
    }
    // Only rows that are verified may carry prices.
    if (!verified) return invalid();
    const unsigned __int128 excl = TRY(minor(value.find("estimated_price_excl")));
    const unsigned __int128 incl = TRY(minor(value.find("estimated_price_incl")));
    const auto months = unsigned_of(value.find("period_months"));
    // Allows 1 to 120 months, and domains only in whole years: 24 passes, 18 is refused.
    if (!months || *months < 1 || *months > 120 || (type->as_string() == "domain" && *months % 12 != 0))
        return invalid();
    // The price including tax must lie between the price excluding tax and twice that amount. With
    // excl "10.00" (1000), incl may be 1000 to 2000 hundredths.
    if (!text_is(value.find("currency"), "EUR") || incl > 2 * excl || incl < excl) return invalid();
    const json::Value* active = value.find("catalog_products_active");
    if (active == nullptr || !active->is_bool()) return invalid();
    const auto next_end = TRY(date(value.find("estimated_next_period_ends_on")));
    // The next period end must equal the current end plus period_months. For example, 2024-01-31
    // plus 12 months must be 2025-01-31.
    const auto expected = plus_months(ends, *months);
    if (!expected || *expected != next_end) return invalid();
    // Copies these raw values only after every check above has passed.
    for (const char* key : {"pricing_available", "currency", "estimated_price_excl", "estimated_price_incl",
                            "period_months", "estimated_next_period_ends_on", "catalog_products_active"})
        out.set(key, *value.find(key));
    return out;
}

// A page may hold at most limit rows, and its meta must echo the plan's limit and horizon. A
// non-null next_cursor is accepted only on a full page, must be a valid cursor and must differ
// from the current one. Ids are made unique within a page, not across pages.
Result<json::Value> ForecastPlan::project(const json::Value& answer) const {
    const json::Value* data = answer.is_object() ? answer.find("data") : nullptr;
    if (data == nullptr || !data->is_array() || data->size() > limit) return invalid();
    const json::Value* meta = answer.find("meta");
    if (meta == nullptr || !meta->is_object()) return invalid();
    if (!text_is(meta->find("source"), "service_period_forecast") ||
        !text_is(meta->find("pricing"), "current_catalog_estimate") || !boolean_is(meta->find("not_an_invoice"), true))
        return invalid();
    const auto meta_limit = unsigned_of(meta->find("limit"));
    const auto meta_horizon = unsigned_of(meta->find("horizon_days"));
    if (!meta_limit || *meta_limit != limit || !meta_horizon || *meta_horizon != horizon_days) return invalid();
    const json::Value* next_cursor = meta->find("next_cursor");
    if (next_cursor == nullptr) return invalid();
    if (!next_cursor->is_null() &&
        (!next_cursor->is_string() || !cursor(next_cursor->as_string()) || data->size() != limit ||
         next_cursor->as_string() == cursor_text))
        return invalid();
    json::Value rows = json::Value::array();
    std::set<std::string> ids;
    for (const json::Value& item : data->as_array()) {
        json::Value r = TRY(row(account, administration, item));
        // Reads the id from the checked output row; a repeated id refuses the whole page.
        if (!ids.insert(r["id"].as_string()).second) return invalid();
        rows.push(std::move(r));
    }
    // The page meta is rebuilt from constants and the plan, keeping only the validated next_cursor
    // from the answer.
    json::Value page_meta = json::Value::object();
    page_meta.set("source", json::Value("service_period_forecast"));
    page_meta.set("pricing", json::Value("current_catalog_estimate"));
    page_meta.set("not_an_invoice", json::Value(true));
    page_meta.set("limit", json::Value(limit));
    page_meta.set("horizon_days", json::Value(horizon_days));
    page_meta.set("next_cursor", *next_cursor);
    json::Value out = json::Value::object();
    out.set("data", std::move(rows));
    out.set("meta", std::move(page_meta));
    return out;
}

}  // namespace renewal_forecast
