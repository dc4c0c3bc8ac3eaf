// Recovery commands of original DNS plans and journals: reading an original
// change that stopped half-way and explicitly continuing, reconciling or
// abandoning that same change. They bypass the mutation pipeline: one plain
// session request, no key, intent, binding, If-Match or prompt; --yes,
// --confirm-mutation and the confirmation document are the confirmation.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "modules/dns_workflows/dns_workflows.hpp"

namespace dns_workflows::original_plans {

// get (review when schedule is set, since `dns schedules get` exists),
// reconcile, abandon, continue. The connection kind and the journal kinds
// built from it carry no --confirm-plan on the actions.
std::vector<cli::Command> commands_for(bool schedule, bool connection);

// commands_for(false, true), each with the --administrator switch.
std::vector<cli::Command> publication_commands();

// The OriginalPlan of one of the 24 recovery commands, or nullopt for any
// other path. Every refusal is the module error, except the errors of
// reading the confirmation document, which are passed on.
Result<std::optional<Plan>> prepare(const modules::PrepareInput& in);

// Whether the capability list offers the continuation of this plan's kind
// for exactly this full path.
bool continue_enabled(const Plan& plan, std::string_view full_path, const json::Value& operations);

// Reads or posts once and gives the verified projection.
Result<json::Value> execute(app::App& app, const inventory::Matches& flags, const workflow::Session& session,
                            const Plan& plan);

// The answer verified against the plan: a schedule status, a draft or a
// journal, reduced to its checked fields; the module error otherwise.
Result<json::Value> project(const Plan& plan, const json::Value& answer);

}  // namespace dns_workflows::original_plans
