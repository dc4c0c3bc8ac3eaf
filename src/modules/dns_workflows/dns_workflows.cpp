#include "modules/dns_workflows/dns_workflows.hpp"

#include "modules/dns_workflows/original_plans.hpp"

namespace dns_workflows {

// --- command builders ---

std::vector<cli::Command> additional_creation_commands() {
    // A creation-change exists only under real administration.
    std::vector<cli::Command> commands = original_plans::publication_commands();
    for (cli::Command& command : commands) {
        for (cli::Flag& flag : command.flags) {
            if (flag.name == "administrator") flag.required();
        }
    }
    return commands;
}

}  // namespace dns_workflows
