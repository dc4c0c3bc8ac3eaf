#include "modules/dns_workflows/dns_workflows.hpp"

#include "modules/dns_workflows/original_plans.hpp"

namespace dns_workflows {

// --- shared value validators ---

bool uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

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
