// Recovery commands of original DNS plans and journals.
#pragma once

#include <vector>

#include "cli/cli.hpp"

namespace dns_workflows::original_plans {

// get (review when schedule is set, since `dns schedules get` exists),
// reconcile, abandon, continue. The connection kind and the journal kinds
// built from it carry no --confirm-plan on the actions.
std::vector<cli::Command> commands_for(bool schedule, bool connection);

// commands_for(false, true), each with the --administrator switch.
std::vector<cli::Command> publication_commands();

}  // namespace dns_workflows::original_plans
