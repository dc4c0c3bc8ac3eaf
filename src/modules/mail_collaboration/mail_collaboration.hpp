// Delegates, mailing lists and rooms of a Workspace: the three command
// groups, the checks of every command before anything is sent, and the
// checks of every answer before anything of it is printed. All three
// features are free: no product, order or billing field is accepted.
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

namespace mail_collaboration {

// The group of that name: "delegates", "lists" or "rooms" (under `workspace`).
cli::Command command(std::string_view group);

// Adds --version and a local --idempotency-key, then --input when asked for,
// then --confirm-address when asked for.
cli::Command write_flags(cli::Command command, bool input, bool confirm);

// The usage refusal of every input this module checks itself (exit code 2).
error::Error invalid();
// An answer that failed verification (exit code 6); nothing of it is shown.
error::Error bad();

// One list member or room manager checked and reduced to key, kind, id and
// address.
Result<json::Value> target(const json::Value& value);

// Exactly what one command sends. The body is wiped when the plan is dropped.
class Plan final : public workflow::PagedRead {
public:
    std::string feature;  // "delegates", "lists" or "rooms"
    std::string verb;     // "list", "set", "members add", ...
    std::string method;
    std::string path;                  // account-relative, with the query of a paged list
    std::optional<json::Value> body;   // absent for reads
    std::string version;               // 64 hex digits for a write; empty for reads
    std::int64_t account = 0;
    std::int64_t workspace = 0;
    std::optional<std::int64_t> resource;  // MAILBOX, OWNER, RESOURCE, LIST or ROOM
    bool collection = false;               // a GET of anything but one resource
    bool targets = false;                  // members and managers
    bool dry_run = false;                  // a write sent as a preview

    Plan() = default;
    Plan(Plan&&) = default;
    Plan& operator=(Plan&&) = delete;  // would drop the old body unwiped
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    ~Plan() override;

    // "workspace.{feature}.{verb}" with the verb's spaces as dots.
    std::string operation() const;
    // One mailing list or room checked against this plan and reduced.
    Result<json::Value> resource_row(const json::Value& value) const;

    // workflow::PagedRead
    std::string page_path() const override { return path; }
    // The answer verified against this plan and reduced to what may be shown.
    Result<json::Value> project(const json::Value& answer) const override;
    // Points lists list or rooms list at the page after cursor; any other
    // plan does not page.
    Status next(std::string_view cursor) override;
};

// The plan of a delegate, list or room command; nullopt when the command is
// not one of this module's. Reads nothing but the input document.
Result<std::optional<Plan>> prepare_plan(const modules::PrepareInput& input);
// The registry's form of prepare_plan.
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);
// Performs a plan and gives the value to print.
Result<json::Value> execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                            Plan& plan);

// The registry's plan: runs execute and prints its value.
class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(mail_collaboration::Plan plan) : plan_(std::move(plan)) {}
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override;

    const mail_collaboration::Plan& plan() const { return plan_; }

private:
    mail_collaboration::Plan plan_;
};

}  // namespace mail_collaboration
