// Paid shared mailboxes of a Workspace and their members: the command tree,
// the checks of every command before anything is sent, and the checks of
// every answer before anything of it is printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.hpp"
#include "cli/inventory.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/module.hpp"
#include "engine/workflow_pages.hpp"

namespace shared_mailboxes {

// The `shared-mailboxes` group with its `members` group (under `workspace`).
cli::Command command();

// The usage refusal of every input this module checks itself (exit code 2).
error::Error invalid();
// An answer that failed verification (exit code 6); nothing of it is shown.
error::Error bad();

// One row of an answer checked and reduced to its kept keys: the full form
// (a shared mailbox) or the short form (a member). workspace and id, when
// given, must equal the row's "workspace_id" and "id".
Result<json::Value> row(const json::Value& value, std::optional<std::int64_t> workspace,
                        std::optional<std::int64_t> id, bool short_form);

// Exactly what one command sends. The body is wiped when the plan is dropped.
class Plan final : public workflow::PagedRead {
public:
    std::optional<std::int64_t> shared_mailbox;  // SHARED of get, update, delete and the members commands
    std::string account;                         // canonical, as selected
    std::string words;                           // "list", ..., "members add"
    std::string path;                            // account-relative, with the query of a list
    std::string version;                         // 64 hex digits for a write; empty for reads
    std::optional<json::Value> body;             // absent for reads
    std::string method;
    std::int64_t workspace = 0;
    bool member_rows = false;  // members list: short rows
    bool collection = false;   // list, access, members list
    bool dry_run = false;      // a write sent as a preview

    Plan() = default;
    Plan(Plan&&) = default;
    Plan& operator=(Plan&&) = delete;  // would drop the old body unwiped
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    ~Plan() override;

    // "workspace.shared-mailboxes." and the words, "members " as "members.".
    std::string operation() const;

    // workflow::PagedRead
    std::string page_path() const override { return path; }
    // The answer verified against this plan and reduced to what may be shown.
    Result<json::Value> project(const json::Value& answer) const override;
    // Points a list at the page after cursor; any other plan does not page.
    Status next(std::string_view cursor) override;
};

// The plan of a shared-mailbox command; nullopt when the command is not one
// of this module's. Reads nothing but the input document.
Result<std::optional<Plan>> prepare_plan(const modules::PrepareInput& input);
// The registry's form of prepare_plan.
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);
// Performs a plan and gives the value to print.
Result<json::Value> execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                            Plan& plan);

// The registry's plan: runs execute and prints its value.
class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(shared_mailboxes::Plan plan) : plan_(std::move(plan)) {}
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override;

    const shared_mailboxes::Plan& plan() const { return plan_; }

private:
    shared_mailboxes::Plan plan_;
};

}  // namespace shared_mailboxes
