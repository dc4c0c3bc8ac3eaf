/*
 * Builds the configuration-changes command tree with four subcommands: get, locate, reconcile and
 * continue. get and the two decision commands accept positional arguments and the administrator
 * switch. locate and the decision commands take --input, and the decisions also take
 * --confirm-change. Argument counts are left open here and are enforced during preparation.
 */
#include "modules/spam_configurations/spam_configurations.hpp"

namespace spam_configurations {

namespace {

constexpr const char* administrator_help =
    "Use the real operator context for an original administrative filtering change";

// Adds the --input flag and returns the same command so it can be passed straight to group.add.
cli::Command& input(cli::Command& c) {
    c.add_flag(cli::Flag::text("input", "Protected JSON file or - for stdin").value_name("FILE"));
    return c;
}

// Reconcile and continue name the original twice: as the argument and here.
cli::Command decision(const char* name, const char* help) {
    cli::Command c(name, help);
    // Accepts any number of positional arguments; preparation rejects any count other than one.
    c.set_args_unbounded(1);
    input(c);
    c.add_flag(cli::Flag::text("confirm-change", "Confirm the exact original change UUID"));
    c.add_switch("administrator", administrator_help);
    return c;
}

}  // namespace

cli::Command command() {
    cli::Command group("configuration-changes", "Read and explicitly recover original filtering configuration");
    group.require_subcommand();

    // ORIGINAL-UUID; preparation wants exactly one.
    cli::Command get("get", "Read one original filtering configuration change");
    get.set_args_unbounded(1);
    get.add_switch("administrator", administrator_help);
    group.add(std::move(get));

    cli::Command locate("locate", "Find an original filtering configuration change from its original request");
    group.add(std::move(input(locate)));

    group.add(decision("reconcile", "Explicitly reconcile the original change using supplier reads only"));
    group.add(decision("continue", "Explicitly continue the same original change"));
    return group;
}

}  // namespace spam_configurations
