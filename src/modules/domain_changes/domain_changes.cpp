#include "modules/domain_changes/domain_changes.hpp"

#include <string_view>

namespace domain_changes {

cli::Command command(int variant) {
    cli::Command group(variant == 0 ? "changes" : "nameserver-changes",
                       "Inspect or explicitly recover the same original domain change");
    group.require_subcommand();

    struct Verb {
        const char* name;
        const char* help;
    };
    static constexpr Verb verbs[] = {
        {"get", "Read the original change and its journal"},
        {"reconcile", "Explicitly reconcile the original change using supplier reads only"},
        {"continue", "Explicitly continue only the never-attempted steps of the original change"},
        {"abandon", "Explicitly abandon only a never-attempted original change"},
    };
    for (const Verb& verb : verbs) {
        cli::Command leaf(verb.name, verb.help);
        // Preparation demands exactly one UUID, so that a second value is
        // refused with the module's own message rather than the parser's.
        leaf.set_args_unbounded(0);
        leaf.add_switch("administrator", "Use your real platform administration context");
        if (std::string_view(verb.name) != "get") {
            leaf.add_flag(cli::Flag::text("input", "Protected confirmation JSON or - for stdin"));
            leaf.add_flag(cli::Flag::text("confirm-mutation", "Confirm the exact original change UUID"));
        }
        group.add(std::move(leaf));
    }
    return group;
}

}  // namespace domain_changes
