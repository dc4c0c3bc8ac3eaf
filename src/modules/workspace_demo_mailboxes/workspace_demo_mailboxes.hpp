// Free demo mailboxes of a Workspace in its demo period: `create` one,
// read the `status` of an original creation intent, or `reconcile` an
// uncertain one. A creation counts as done only when the answer reports it
// completed; every other answer is unverified and keeps the request intent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/cli.hpp"
#include "cli/inventory.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/module.hpp"

namespace workflow {
struct Session;
}

namespace workspace_demo_mailboxes {

// The `demo-mailboxes` group (create, status, reconcile), grafted under
// `workspace`.
cli::Command command();

// The module's usage error (exit code 2).
error::Error invalid();
// The module's not-verified error (exit code 6).
error::Error bad();

// The creation document: only its five keys, each of its form.
Status validate_input(const json::Value& document);

// One prepared command. The body is wiped when the plan is dropped.
class Plan {
public:
    std::int64_t workspace = 0;
    std::int64_t account = 0;
    std::string method;     // "POST" for create and reconcile, "GET" for status
    std::string path;       // relative to the account
    std::string operation;  // empty for status
    std::string version;    // without quotes; empty for status
    std::string intent;
    std::optional<std::int64_t> domain;      // create only
    std::optional<std::string> local_part;   // create only
    std::optional<bool> shared;              // create only
    std::optional<json::Value> body;         // create: the document; reconcile: {}
    // A --dry-run change: its answer must be a preview, and only a preview.
    bool dry_run = false;

    Plan() = default;
    Plan(Plan&&) = default;
    Plan& operator=(Plan&&) = delete;
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    ~Plan();

    // The answer verified against this plan, reduced to what is shown.
    Result<json::Value> project(const json::Value& answer) const;
};

// The plan of one of this module's commands; nullopt for any other command.
Result<std::optional<Plan>> prepare_plan(const modules::PrepareInput& input);
// The registry's form of prepare_plan.
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);
// Performs a plan and gives the verified value to print.
Result<json::Value> execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                            Plan& plan);

}  // namespace workspace_demo_mailboxes
