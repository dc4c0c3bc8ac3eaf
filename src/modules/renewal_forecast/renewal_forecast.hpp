// The renewal forecast: service periods of a company that end within a
// bounded horizon, each with the catalogue's current estimate, kept apart from
// invoices and payments.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/module.hpp"
#include "engine/workflow_pages.hpp"

namespace renewal_forecast {

// The one refusal of this module (exit code 2), for input and answers alike.
error::Error invalid();

// A canonical positive decimal within the signed 64-bit range.
Result<std::int64_t> positive(std::string_view text);
// A canonical decimal from 1 to maximum.
Result<std::uint64_t> bounded(std::string_view text, std::uint64_t maximum);
// 1 to 512 characters of A-Z, a-z, 0-9, "-" and "_".
bool cursor(std::string_view text);
// Null, or a text of at most maximum characters, cleaned for the terminal.
Result<json::Value> label(const json::Value* value, std::size_t maximum);
// A money text "D.DD" as a whole number of hundredths.
Result<unsigned __int128> minor(const json::Value* value);
// A calendar date text "YYYY-MM-DD".
Result<std::chrono::year_month_day> date(const json::Value* value);

class ForecastPlan final : public workflow::PagedRead {
public:
    std::string path;
    std::string cursor_text;
    std::int64_t account = 0;
    std::uint64_t horizon_days = 31;
    std::uint64_t limit = 100;
    bool administration = false;

    // Rebuilds the path from cursor, horizon, limit and view.
    void update_suffix();
    // One forecast row checked for this account and view, reduced to its keys.
    static Result<json::Value> row(std::int64_t account, bool administration, const json::Value& value);

    // workflow::PagedRead
    std::string page_path() const override { return path; }
    Result<json::Value> project(const json::Value& answer) const override;
    Status next(std::string_view cursor) override;
};

Result<std::optional<ForecastPlan>> prepare_plan(const modules::PrepareInput& input);
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);

}  // namespace renewal_forecast
