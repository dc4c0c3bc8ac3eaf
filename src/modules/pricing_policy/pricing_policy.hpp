// The pricing_policy command module: `admin MODULE pricing-policy get|update`
// for the catalog modules' pricing policies. An update names the exact
// version it replaces and which existing prices follow the new margin.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cli/inventory.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/module.hpp"

namespace pricing_policy {

// The module's one refusal, of input and of answers alike (exit code 2).
error::Error invalid();

// A margin (a JSON number by its text, or a string) of 1 to 4 integer and
// at most 4 fraction digits, as integer part without leading zeros, a point
// and exactly 4 fraction digits.
Result<std::string> decimal(const json::Value& value);
// The canonical decimal of an unsigned 64-bit integer above 0.
bool canonical_account(std::string_view text);
// none, cents, whole or charm.
bool rounding(std::string_view text);
// A policy document verified for the module word and reduced to its eight keys.
Result<json::Value> policy(const json::Value& value, std::string_view module);

// What an update sends, and so what its answer must show.
struct Update {
    std::string account;   // the administration context, canonical
    std::string version;   // 64 lower-case hex digits, without quotes
    std::string margin;    // normalised
    std::string apply_to;  // none, following or all
    bool dry_run = false;
};

class PricingPlan {
public:
    std::string method;  // GET or PUT
    std::string path;    // relative to the account
    std::string module;  // the module word
    std::optional<Update> update;
    std::optional<json::Value> body;
    std::map<std::string, std::string> headers;

    PricingPlan() = default;
    PricingPlan(PricingPlan&&) = default;
    PricingPlan& operator=(PricingPlan&&) = delete;  // would drop the old body unwiped
    PricingPlan(const PricingPlan&) = delete;
    PricingPlan& operator=(const PricingPlan&) = delete;
    ~PricingPlan();

    // The answer verified against this plan and reduced to what is printed.
    Result<json::Value> project(const json::Value& answer) const;
};

// The plan of one pricing-policy command; nullopt when the command is not
// this module's. Reads the input document, sends nothing.
Result<std::optional<PricingPlan>> prepare_plan(const modules::PrepareInput& input);
// The registry's form of prepare_plan.
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);
// Performs a plan and gives the verified value to print.
Result<json::Value> execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                            const PricingPlan& plan);

class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(PricingPlan plan) : plan_(std::move(plan)) {}
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override;

    const PricingPlan& plan() const { return plan_; }

private:
    PricingPlan plan_;
};

}  // namespace pricing_policy
