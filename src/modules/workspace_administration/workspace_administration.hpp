// The workspace_administration command module: the operators' commands under
// `admin workspace workspaces` (list, get, transfer-plan and the five
// actions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/inventory.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/module.hpp"
#include "engine/validators.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_pages.hpp"

namespace workspace_administration {

// Its refusals (invalid, bad) and value checks (id, version, pick, tasks,
// operation) are the shared Workspace checks, in engine/validators.hpp.

// Whole euro cents; prices are summed without rounding.
using Cents = unsigned __int128;

// A price as the portal writes it: a JSON string of 1 to 10 digits, a point
// and exactly two digits ("9.95", "0009.95"), in cents; bad() otherwise.
Result<Cents> money(const json::Value& value);

// A Workspace row with all thirteen keys in range, reduced to them; bad()
// otherwise.
Result<json::Value> row(const json::Value& value);

// A calendar date "YYYY-MM-DD" that exists, or null when null is allowed.
bool date(const json::Value& value, bool null_allowed);

// What one command does; the data each kind's checks compare against.
// (No member initializers: the variant must stay default-constructible.)
struct Kind {
    struct List {
        unsigned limit;       // 1 to 100
        std::int64_t cursor;  // the last id already read; only grows
    };
    struct Get {};
    struct Action {
        std::string name;  // suspend, resume or tessilon-resync
    };
    struct Reapprove {
        std::string operation;  // lower-case UUID of the held original
    };
    struct TransferPlan {
        bool start_billing;
    };
    struct Transfer {
        std::string monthly_price;  // as typed
        std::string plan_version;   // 64 lower-case hex digits
        bool start_billing;
    };

    std::variant<List, Get, Action, Reapprove, TransferPlan, Transfer> value;
};

// Exactly what one command sends and what its answer must confirm. The body
// is wiped when the plan is dropped.
class Plan final : public workflow::PagedRead {
public:
    std::string method;                         // "GET" or "POST"
    std::string path;                           // relative to the account, with its query
    std::optional<json::Value> body;            // the five actions only
    std::map<std::string, std::string> headers;  // "If-Match" for the actions
    Kind kind;
    std::int64_t account = 0;    // the administration grant context
    std::int64_t workspace = 0;  // 0 for list
    std::int64_t target = 0;     // the customer company; 0 for list and get
    bool dry_run = false;

    Plan() = default;
    Plan(Plan&&) = default;
    Plan& operator=(Plan&&) = delete;  // would drop the old body unwiped
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    ~Plan() override;

    // The operation name an action's preview and receipt must carry
    // ("admin.workspace.workspaces.{word}"); empty for the reads.
    std::string action() const;

    std::string page_path() const override { return path; }
    // The whole answer verified against this plan and reduced to fixed keys;
    // bad() when any rule fails.
    Result<json::Value> project(const json::Value& answer) const override;
    // A list's next page after the server's cursor, which must be a
    // canonical id above the current one; bad() otherwise.
    Status next(std::string_view cursor) override;
};

// The plan of one `admin workspace workspaces` command; nullopt when the
// command is not one of this module's. Sends nothing.
Result<std::optional<Plan>> prepare_plan(const modules::PrepareInput& input);
// The registry's form of prepare_plan.
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);
// Performs a plan and gives the verified value to print.
Result<json::Value> execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                            Plan& plan);

// The registry's plan: runs execute and prints its value.
class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(workspace_administration::Plan plan) : plan_(std::move(plan)) {}
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override;

    const workspace_administration::Plan& plan() const { return plan_; }

private:
    workspace_administration::Plan plan_;
};

}  // namespace workspace_administration
