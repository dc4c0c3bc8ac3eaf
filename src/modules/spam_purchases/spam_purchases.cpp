/*
 * Builds the two command trees under spam: a purchases group with five verb leaves and an
 * assignments group with review and commit. The parser requires a subcommand in each group and
 * --input on both assignment leaves. The purchase leaves make nothing required, so the positional
 * count and the use of --input, --confirm-original and --yes are all judged by prepare_plan.
 */
#include "modules/spam_purchases/spam_purchases.hpp"

#include <string_view>

namespace spam_purchases {

cli::Command command() {
    cli::Command group("purchases", "Inspect, explicitly renew or recover one original filtering purchase");
    group.require_subcommand();

    struct Verb {
        const char* name;
        const char* help;
    };
    // These names must match the words in prepare.cpp's action table, because a leaf word missing
    // there is refused.
    static constexpr Verb verbs[] = {
        {"get", "Read one original filtering purchase"},
        {"renew", "Explicitly renew the original purchase"},
        {"reconcile", "Explicitly reconcile the original purchase using supplier reads only"},
        {"continue", "Explicitly continue the original purchase"},
        {"abandon", "Explicitly abandon a never-attempted original purchase"},
    };
    for (const Verb& verb : verbs) {
        cli::Command leaf(verb.name, verb.help);
        // ORIGINAL-UUID. Nothing is required by the parser: preparation
        // answers every omission with the module's one usage message.
        leaf.set_args_unbounded(1);
        // get takes no --input or --confirm-original, since its plan sends no body.
        if (std::string_view(verb.name) != "get") {
            leaf.add_flag(cli::Flag::text("input", "Reviewed confirmation JSON or - for stdin").value_name("FILE"));
            leaf.add_flag(cli::Flag::text("confirm-original", "Confirm the exact original purchase UUID"));
        }
        group.add(std::move(leaf));
    }
    return group;
}

cli::Command assignment_command() {
    cli::Command group("assignments", "Review and assign unbound filter metadata as an actual platform administrator");
    group.require_subcommand();

    cli::Command review("review", "Review a proposed filter assignment");
    review.add_flag(cli::Flag::text("input", "Assignment JSON file or - for stdin").required());
    group.add(std::move(review));

    cli::Command commit("commit", "Commit a reviewed filter assignment");
    commit.add_flag(cli::Flag::text("input", "Reviewed assignment JSON file or - for stdin").required());
    group.add(std::move(commit));
    return group;
}

}  // namespace spam_purchases
