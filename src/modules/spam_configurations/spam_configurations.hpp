// Recovery of original spam filter configuration changes: the command tree,
// the checks of every command before anything is sent, and the checks of
// every answer before anything of it is printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/cli.hpp"
#include "cli/inventory.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/module.hpp"

namespace workflow {
struct Session;
}

namespace spam_configurations {

// The `configuration-changes` group (get, locate, reconcile, continue),
// grafted under `spam`.
cli::Command command();

// The one usage refusal of the module (exit code 2).
error::Error invalid();
// An answer that failed verification (exit code 6); nothing of it is shown.
error::Error unconfirmed();
// A JSON string "YYYY-MM-DD" naming a real calendar day.
bool date(const json::Value& value);

// Exactly what one command sends. The input is wiped when the plan is dropped.
class Plan {
public:
    std::string verb;                   // get, locate, reconcile, continue
    std::string path;                   // relative to the company account
    std::optional<std::string> original;  // the UUID as typed; absent for locate
    std::optional<json::Value> input;   // absent for get
    std::uint64_t account = 0;
    bool administrator = false;

    Plan() = default;
    Plan(Plan&&) = default;
    Plan& operator=(Plan&&) = delete;  // would drop the old input unwiped
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    ~Plan();

    // The answer verified against this plan and reduced to what may be shown.
    Result<json::Value> project(const json::Value& answer) const;
};

// The plan of a configuration-change command; nullopt when the command is
// not one of this module's. Reads nothing but the input document.
Result<std::optional<Plan>> prepare_plan(const modules::PrepareInput& input);
// The registry's form of prepare_plan.
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);
// Sends the plan's one request and prints the verified result.
Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, Plan& plan);

class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(spam_configurations::Plan plan) : plan_(std::move(plan)) {}
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override {
        return spam_configurations::execute(app, leaf, session, plan_);
    }

private:
    spam_configurations::Plan plan_;
};

}  // namespace spam_configurations
