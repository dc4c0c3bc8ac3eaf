// Portal approvals of Workspace maintenance actions: reading one, and
// renewing it explicitly, for a customer under `workspace` and for an
// operator under `admin workspace`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "cli/cli.hpp"
#include "cli/inventory.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/module.hpp"
#include "engine/workflow.hpp"

namespace workspace_portal_approvals {

// The `portal-approvals` group (get, reapprove); grafted under `workspace`
// and under `admin workspace`.
cli::Command command();

// The module's usage refusal (exit code 2).
error::Error invalid();
// An answer that does not confirm the original approval (exit code 6).
error::Error unverified();

// One prepared command.
struct Plan {
    std::int64_t workspace = 0;
    std::int64_t account = 0;  // the selected company context
    std::string intent;        // the original intent id, exactly as typed
    std::string method;        // "GET" or "POST"
    std::string path;          // relative to the account
    std::string operation;     // "[admin.]workspace.portal-approvals.reapprove"
    std::optional<std::int64_t> target_account;  // reapprove only
    std::map<std::string, std::string> headers;  // "If-Match" for reapprove
    bool dry_run = false;

    // The answer verified against this plan and reduced to fixed keys.
    Result<json::Value> project(const json::Value& answer) const;
};

// The plan of a portal-approvals command; nullopt when the command is not
// one of this module's. Sends nothing.
Result<std::optional<Plan>> prepare_plan(const modules::PrepareInput& input);
// The registry's form of prepare_plan.
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);
// Performs a plan and gives the verified value to print.
Result<json::Value> execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                            const Plan& plan);

}  // namespace workspace_portal_approvals
