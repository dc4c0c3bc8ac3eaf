#include "modules/dns_workflows/original_plans.hpp"

#include <string_view>

namespace dns_workflows::original_plans {

std::vector<cli::Command> commands_for(bool schedule, bool connection) {
    struct Verb {
        const char* name;
        const char* help;
    };
    static constexpr Verb verbs[] = {
        {"get", "Read safe original DNS plan and journal metadata"},
        {"reconcile", "Explicitly reconcile the original DNS request using supplier reads only"},
        {"abandon", "Explicitly abandon only a never-attempted original DNS request without supplier I/O"},
        {"continue", "Explicitly execute only never-attempted remaining original DNS steps"},
    };
    std::vector<cli::Command> out;
    out.reserve(4);
    for (const Verb& verb : verbs) {
        const bool read = std::string_view(verb.name) == "get";
        cli::Command leaf(read && schedule ? "review" : verb.name, verb.help);
        // Any count passes the parser; preparation wants exactly one value.
        leaf.set_args_unbounded(0);
        if (read && schedule) {
            leaf.add_flag(cli::Flag::text("confirm-plan", "Confirm the exact original scheduled plan UUID"));
        }
        if (!read) {
            leaf.add_flag(cli::Flag::text("input", "Protected original confirmation JSON or - for stdin"));
            if (!connection) {
                leaf.add_flag(cli::Flag::text("confirm-plan", "Confirm the exact original plan UUID"));
            }
            leaf.add_flag(cli::Flag::text("confirm-mutation", "Confirm the exact original DNS journal UUID"));
        }
        out.push_back(std::move(leaf));
    }
    return out;
}

std::vector<cli::Command> publication_commands() {
    std::vector<cli::Command> out = commands_for(false, true);
    for (cli::Command& leaf : out) {
        leaf.add_switch("administrator",
                        "Use your real platform administration context; the customer remains a separate "
                        "explicit target");
    }
    return out;
}

}  // namespace dns_workflows::original_plans
