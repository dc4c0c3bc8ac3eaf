// Administrative plain-text announcements: review the exact recipients,
// queue one announcement once through the mutation pipeline, and read it back.
#pragma once

#include <optional>
#include <string>

#include "cli/cli.hpp"
#include "cli/inventory.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/module.hpp"

namespace admin_announcements {

// The `announcements` group with the audiences `companies` and `users`, each
// holding review, send and get; grafted under `admin`.
cli::Command command();

// Every refused command line or input document (exit code 2).
error::Error invalid();
// An answer that fails verification (exit code 6); nothing of it is shown.
error::Error unconfirmed();

struct Plan {
    std::string audience;               // "companies" or "users"
    std::string verb;                   // "review", "send" or "get"
    std::string path;                   // below the account
    std::optional<std::string> original;  // get: the UUID as typed; send: the document's intent
    std::optional<json::Value> body;    // review and send: the document as read

    Plan() = default;
    Plan(Plan&&) = default;
    Plan& operator=(Plan&&) = delete;  // would drop the old body unwiped
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    ~Plan();
};

// The plan of one announcement command, nothing for any other path.
Result<std::optional<Plan>> prepare_plan(const modules::PrepareInput& input);
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);
// The verified review or announcement, reduced to its fixed keys.
Result<json::Value> project(const Plan& plan, const json::Value& answer);
// Sends the plan's request, verifies and prints the result.
Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, Plan& plan);

class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(admin_announcements::Plan plan) : plan_(std::move(plan)) {}
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override;

    const admin_announcements::Plan& plan() const { return plan_; }

private:
    admin_announcements::Plan plan_;
};

}  // namespace admin_announcements
