/*
 * Builds the command tree for administrative announcements: a group that requires a subcommand,
 * with the audiences `companies` and `users`. Each audience carries the same three leaves: review
 * and send read a document given by `--input`, and get takes positional arguments.
 */
#include "modules/admin_announcements/admin_announcements.hpp"

namespace admin_announcements {

namespace {

// Both audiences get identical leaves, so `prepare_plan` can split the path into audience and verb
// in the same way for either.
cli::Command audience(const char* name, const char* help) {
    cli::Command group(name, help);
    group.require_subcommand();

    cli::Command review("review", "Resolve the exact recipients of a prepared announcement");
    review.add_flag(cli::Flag::text("input", "Protected announcement JSON file or - for stdin").value_name("FILE"));
    group.add(std::move(review));

    cli::Command send("send", "Queue a reviewed announcement exactly once");
    send.add_flag(cli::Flag::text("input", "Reviewed announcement JSON file or - for stdin").value_name("FILE"));
    group.add(std::move(send));

    // ORIGINAL_UUID; preparation wants exactly one.
    cli::Command get("get", "Read one original announcement");
    get.set_args_unbounded(1);
    group.add(std::move(get));
    return group;
}

}  // namespace

cli::Command command() {
    cli::Command group("announcements", "Review, queue once and inspect administrative plain-text announcements");
    group.require_subcommand();
    group.add(audience("companies", "Announcements to companies"));
    group.add(audience("users", "Announcements to users"));
    return group;
}

}  // namespace admin_announcements
