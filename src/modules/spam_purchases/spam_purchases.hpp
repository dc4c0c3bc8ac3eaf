// Recovery of original spam filter purchases, and filter assignments: the
// command trees, the checks of every command before anything is sent, and
// the checks of every answer before anything of it is printed.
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

namespace spam_purchases {

// The `purchases` group (get, renew, reconcile, continue, abandon), grafted
// under `spam`.
cli::Command command();

// The `assignments` group (review, commit), grafted under `spam`.
cli::Command assignment_command();

// The one usage refusal of the module (exit code 2).
error::Error invalid();
// An answer that failed verification (exit code 6); nothing of it is shown.
error::Error unconfirmed();
// A JSON string of lower-case DNS labels joined by single dots, 1 to 253 bytes.
bool hostname(const json::Value& value);

// Exactly what one command sends. The body is wiped when the plan is dropped.
class Plan {
public:
    std::string original_id;          // as typed; empty for an assignment
    std::string verb;                 // get, renew, ..., assignment-review, assignment-commit
    std::string path;                 // relative to the company account
    std::optional<json::Value> body;  // the input document; absent for get
    std::int64_t account = 0;

    Plan() = default;
    Plan(Plan&&) = default;
    Plan& operator=(Plan&&) = delete;  // would drop the old body unwiped
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    ~Plan();

    // A purchase answer verified against this plan and reduced to what may be shown.
    Result<json::Value> project(const json::Value& reply) const;
};

// An assignment answer verified against the plan's input and reduced to its ten keys.
Result<json::Value> assignment_projection(const Plan& plan, const json::Value& reply);

// The plan of a purchase or assignment command; nullopt when the command is
// not one of this module's. Reads nothing but the input document.
Result<std::optional<Plan>> prepare_plan(const modules::PrepareInput& input);
// The registry's form of prepare_plan.
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);
// Sends the plan's one request and prints the verified result.
Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, Plan& plan);

class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(spam_purchases::Plan plan) : plan_(std::move(plan)) {}
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override {
        return spam_purchases::execute(app, leaf, session, plan_);
    }

private:
    spam_purchases::Plan plan_;
};

}  // namespace spam_purchases
