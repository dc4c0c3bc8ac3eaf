// Stopping or restarting the automatic renewal of one hosting subscription or
// spam filter under the company's own business UUID, and reading back and
// reconciling the cancellation receipts the portal kept of such requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/inventory.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/module.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_pages.hpp"

namespace service_renewal {

// Every input refusal (exit code 2).
error::Error invalid();
// Every failure once the command has started (exit code 4): the cause is never
// shown, so that an uncertain accounting request is reconciled, not repeated.
error::Error unknown();

// A canonical positive decimal id.
Result<std::int64_t> id(std::string_view text);
// A UUID of either case, lower-cased.
Result<std::string> original_uuid(std::string_view text);
// An ETag without its surrounding quotes: 64 lower-case hex digits.
Result<std::string> version(std::string_view text);
// Null, a calendar date, "YYYY-MM-DD HH:MM:SS" or an RFC 3339 date-time.
bool paid_date(const json::Value& value);

enum class Operation { Action, Get, Reconcile, List };

class RenewalPlan final : public workflow::PagedRead {
public:
    Operation operation = Operation::Get;
    std::string verb;                       // Action: "cancel" or "resume"
    std::string intent;                     // Action: the business UUID
    std::string receipt_uuid;               // Get, Reconcile
    std::optional<std::string> confirmed;   // Reconcile with a renewed approval
    std::uint64_t limit = 25;               // List
    std::string cursor;                     // List; empty for the first page
    std::string method;
    std::string path;  // below the company account
    std::optional<json::Value> body;
    std::string resource_type;
    std::string service_path;
    std::string family;  // first word of the action names of previews
    client::Headers headers;
    std::int64_t account = 0;
    std::int64_t service_id = 0;
    bool dry_run = false;

    // workflow::PagedRead
    std::string page_path() const override { return path; }
    Result<json::Value> project(const json::Value& answer) const override;
    Status next(std::string_view cursor) override;

    // One cancellation receipt checked against the plan and the caller's
    // expectations, reduced to its known keys.
    Result<json::Value> receipt(const json::Value& record, std::optional<std::string_view> cancellation_intent,
                                std::optional<std::string_view> intent_id,
                                std::optional<std::string_view> action) const;
};

// The plan of a renewal command; nullopt when the command is not one of this
// module's. Sends nothing.
Result<std::optional<RenewalPlan>> prepare_plan(const modules::PrepareInput& input);
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);
// Performs a plan and prints the verified result.
Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, RenewalPlan& plan);

}  // namespace service_renewal
