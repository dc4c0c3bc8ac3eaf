// The admin_reads command module: the staff's read-only views of portal
// action logs, historical payments, the portal's branding settings and one
// company's resources and resource counts. Every argument is checked before
// anything is sent, each command is one GET, and only an allow-list of
// verified fields is ever printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/inventory.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/module.hpp"

namespace admin_reads {

// Every refused argument and every refused answer (exit code 2).
error::Error invalid();

// --- shared value checks ---

// A text of minimum to maximum characters without controls (U+0000 to
// U+001F, U+007F to U+009F) or format characters, and without "<" and ">"
// when angle brackets are refused.
bool text(std::string_view s, std::size_t minimum, std::size_t maximum, bool refuse_angle_brackets);
// An e-mail address as the portal stores it.
bool email(std::string_view s);
// A portal settings answer, reduced to {"data": {app_name, contact_email,
// scope, version}}.
Result<json::Value> settings(const json::Value& answer);

// --- command-line rules ---

// A canonical positive decimal id.
Result<std::int64_t> exact_id(std::string_view s);
// --limit: 1 to 100 (digits, an optional "+"); empty gives the default.
Result<std::uint64_t> limit(std::string_view s, std::uint64_t fallback);
// "logMsg1" to "logMsg94".
bool action(std::string_view s);
// --from and --until as "from" and "until" of the query: existing calendar
// days "YYYY-MM-DD", from not after until.
Status date_filters(std::string_view from, std::string_view until, std::map<std::string, std::string>& query);
// The query with "limit" added, form-encoded in key order.
std::string suffix(const std::map<std::string, std::string>& query, std::uint64_t limit);

// --- answer checks ---

// null for an absent or null member, else a text of minimum to maximum
// characters without angle brackets.
Result<json::Value> nullable_text(const json::Value* value, std::size_t minimum, std::size_t maximum);
// null for an absent or null member, else an integer above 0.
Result<json::Value> nullable_id(const json::Value* value);
// An integer, at least 0 (at least 1 when zero is refused).
Result<std::int64_t> numeric(const json::Value* value, bool refuse_zero);
// The members of an object.
Result<const json::Object*> object(const json::Value* value);
// The UTC calendar day of an RFC 3339 timestamp.
Result<std::string> utc_day(std::string_view s);
Result<json::Value> log_metadata(const json::Value& record);
Result<json::Value> log_snapshot(const json::Value* value);
Result<json::Value> payment_row(const json::Value& record);

// The rows and "meta" of a page of at most limit rows.
Result<std::pair<const json::Array*, const json::Value*>> page(const json::Value& answer, std::uint64_t limit);
// The page's verified next cursor (a string) or null.
Result<json::Value> checked_next(const json::Value& meta, std::uint64_t limit, std::size_t rows,
                                 std::int64_t last_id);
// Whether a row's "created_at" lies within the query's "from" and "until".
Status selected_day(const json::Value* created_at, const std::map<std::string, std::string>& query);
// The safe fields of a company resource kind.
Result<std::vector<std::string_view>> resource_fields(std::string_view kind);

// --- the plan ---

enum class Kind { PortalLogs, LegacyPayments, CompanyResources, ResourceCounts, PortalSettings };

struct ReadPlan {
    Kind kind = Kind::PortalSettings;
    std::string path;                          // below the account, query included
    std::optional<std::int64_t> record_id;     // a get of one log or payment
    std::uint64_t limit = 0;                   // the page size of a list
    std::map<std::string, std::string> query;  // the filters sent, without "limit"
    std::string resource;                      // the resource kind of CompanyResources
    std::int64_t company_id = 0;

    // The whole answer verified against this plan and reduced to safe fields.
    Result<json::Value> project(const json::Value& answer) const;
};

// The plan of one of the seven commands, nothing for any other path.
Result<std::optional<ReadPlan>> prepare_plan(std::string_view path, const std::vector<std::string>& arguments,
                                             const inventory::Matches& leaf);
// The registry's form of prepare_plan.
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);

// The registry's plan: one GET of the account path, then the projection.
class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(ReadPlan plan) : plan_(std::move(plan)) {}
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override;

    const ReadPlan& plan() const { return plan_; }

private:
    ReadPlan plan_;
};

}  // namespace admin_reads
