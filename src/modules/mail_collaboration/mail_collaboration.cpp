#include "modules/mail_collaboration/mail_collaboration.hpp"

#include <cstddef>
#include <string>

namespace mail_collaboration {

namespace {

// Values per occurrence; the list appends and preparation checks the total.
cli::Command leaf(const char* name, std::string help, std::size_t values) {
    cli::Command c(name, std::move(help));
    c.set_args_unbounded(values);
    return c;
}

cli::Command delegates() {
    cli::Command feature("delegates", "Access of delegate mailboxes to owner mailboxes");
    feature.require_subcommand();
    feature.add(leaf("list", "List the delegates of a mailbox", 2));
    feature.add(leaf("access", "List the mailboxes that a mailbox can access as a delegate", 2));
    feature.add(write_flags(leaf("set", "Set the access of a delegate", 3), true, false));
    feature.add(write_flags(leaf("remove", "Remove a delegate", 3), false, false));
    return feature;
}

}  // namespace

cli::Command write_flags(cli::Command command, bool input, bool confirm) {
    command.add_flag(cli::Flag::text("version", "Current ETag of the resource").required());
    command.add_flag(
        cli::Flag::text("idempotency-key", "Reuse a known mutation intent key; never change it during a retry"));
    if (input) command.add_flag(cli::Flag::text("input", "Protected JSON file or - for stdin").required());
    if (confirm) {
        command.add_flag(cli::Flag::text("confirm-address", "Confirm the exact address to delete").required());
    }
    return command;
}

cli::Command command(std::string_view group) {
    if (group == "delegates") return delegates();

    // Lists hold typed members (KIND ID); rooms hold managing mailboxes.
    const bool rooms = group == "rooms";
    const std::string one = rooms ? "room" : "mailing list";
    const std::string many = rooms ? "rooms" : "mailing lists";

    cli::Command feature(std::string(group), rooms ? "Room and equipment resources" : "Mailing lists");
    feature.require_subcommand();
    feature.add(leaf("list", "List the " + many, 1));
    feature.add(leaf("get", "Read one " + one, 2));
    feature.add(write_flags(leaf("create", "Create a " + one, 1), true, false));
    feature.add(write_flags(leaf("update", "Update one " + one, 2), true, false));
    feature.add(write_flags(leaf("delete", "Delete one " + one, 2), false, true));

    const std::size_t target_values = rooms ? 3 : 4;
    const std::string target = rooms ? "managing mailbox" : "member";
    cli::Command targets(rooms ? "managers" : "members", rooms ? "Mailboxes that manage a room" : "Typed list members");
    targets.require_subcommand();
    targets.add(leaf("list", "List the " + target + "s of a " + one, 2));
    targets.add(write_flags(leaf("add", "Add a " + target, target_values), false, false));
    targets.add(write_flags(leaf("remove", "Remove a " + target, target_values), false, false));
    feature.add(std::move(targets));
    return feature;
}

}  // namespace mail_collaboration
