/*
 * Builds the command trees of the delegates, lists and rooms groups, and the two errors the module
 * returns. Each leaf takes a fixed number of positional values and names them in its long help.
 * Write leaves get their flags through write_flags: --version and --idempotency-key always, plus
 * --input or --confirm-address as the leaf needs. Lists and rooms share one builder that differs
 * only in wording and in its child group, members or managers. The value counts here match the
 * rows preparation checks, so changing one means changing the other.
 */
#include "modules/mail_collaboration/mail_collaboration.hpp"

#include <cstddef>
#include <string>

namespace mail_collaboration {

namespace {

// Values per occurrence; the list appends and preparation checks the total.
// The long help names the values, which the usage line cannot.
cli::Command leaf(const char* name, std::string help, std::string arguments, std::size_t values) {
    // The long help is the short help as a sentence followed by the argument names, for example
    // "List who has delegate access to a mailbox.\nArguments: WORKSPACE MAILBOX."
    cli::Command c(name, help);
    c.set_long(help + ".\nArguments: " + arguments + ".");
    c.set_args_unbounded(values);
    return c;
}

cli::Command delegates() {
    cli::Command feature("delegates", "Let one mailbox read, send as or manage another");
    feature.require_subcommand();
    feature.add(leaf("list", "List who has delegate access to a mailbox", "WORKSPACE MAILBOX", 2));
    feature.add(leaf("access", "List the mailboxes that a mailbox can use as a delegate", "WORKSPACE MAILBOX", 2));
    // set.long_help already holds the text leaf built, so the --input description is appended to
    // it instead of replacing it.
    cli::Command set = leaf("set", "Give a delegate access to an owner mailbox", "WORKSPACE OWNER DELEGATE", 3);
    set.set_long(set.long_help +
                 " --input holds level (none, read or full), send_as (true only with level full) and calendar_level "
                 "(none, read, write or freebusy).");
    // set takes a required --input and no address confirmation; remove takes neither.
    feature.add(write_flags(std::move(set), true, false));
    feature.add(write_flags(leaf("remove", "Take a delegate's access away", "WORKSPACE OWNER DELEGATE", 3), false,
                            false));
    return feature;
}

}  // namespace

// Flags are added in a fixed order: version, idempotency-key, input, confirm-address. --version is
// required on every write, while --input and --confirm-address are required only on the leaves
// that get them.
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
    // delegates has its own tree. Any other group word takes the shared path below, where only
    // "rooms" changes the wording.
    if (group == "delegates") return delegates();

    // Lists hold typed members (KIND ID); rooms hold managing mailboxes.
    const bool rooms = group == "rooms";
    const std::string one = rooms ? "room" : "mailing list";
    const std::string many = rooms ? "rooms and equipment" : "mailing lists";

    cli::Command feature(std::string(group),
                         rooms ? "Bookable rooms and equipment with their managers" : "Mailing lists and their members");
    feature.require_subcommand();
    // list takes one value. The paging flags are only named in this help; preparation reads them
    // and refuses a --limit above 100.
    feature.add(leaf("list", "List the " + many + " of a Workspace",
                     "WORKSPACE; pages with --limit (at most 100) and --cursor, or every page with --all", 1));
    feature.add(leaf("get", "Show one " + one, "WORKSPACE " + std::string(rooms ? "ROOM" : "LIST"), 2));
    cli::Command create = leaf("create", "Create a " + one, "WORKSPACE", 1);
    // The two --input descriptions differ: rooms need kind, lists may carry typed members.
    create.set_long(create.long_help + (rooms ? " --input holds kind (room or equipment), domain_id and local_part, "
                                                "optionally display_name, capacity, location and manager_ids."
                                              : " --input holds domain_id and local_part, optionally display_name, "
                                                "aliases and members ({\"kind\": KIND, \"id\": ID})."));
    feature.add(write_flags(std::move(create), true, false));
    cli::Command update =
        leaf("update", "Change a " + one, "WORKSPACE " + std::string(rooms ? "ROOM" : "LIST"), 2);
    update.set_long(update.long_help + (rooms ? " --input holds any of display_name, kind, capacity, location and "
                                                "manager_ids."
                                              : " --input holds any of display_name, aliases and members."));
    feature.add(write_flags(std::move(update), true, false));
    // delete gets a required --confirm-address through write_flags. --yes is named in the help and
    // checked during preparation.
    feature.add(write_flags(leaf("delete", "Delete a " + one + "; needs --confirm-address with its address and --yes",
                                 "WORKSPACE " + std::string(rooms ? "ROOM" : "LIST"), 2),
                            false, true));

    // The child group is managers for rooms and members for lists. Its add and remove take three
    // values for rooms and four for lists, because a list member is given as KIND and ID.
    cli::Command targets(rooms ? "managers" : "members",
                         rooms ? "Mailboxes that manage a room" : "Mailboxes and aliases that receive a list's mail");
    targets.require_subcommand();
    if (rooms) {
        targets.add(leaf("list", "List the managers of a room", "WORKSPACE ROOM", 2));
        targets.add(write_flags(leaf("add", "Make a mailbox a manager of a room", "WORKSPACE ROOM MAILBOX", 3), false,
                                false));
        targets.add(write_flags(leaf("remove", "Remove a manager from a room", "WORKSPACE ROOM MAILBOX", 3), false,
                                false));
    } else {
        // One argument text serves the help of both add and remove.
        const std::string kinds = "WORKSPACE LIST KIND ID; KIND is mailbox, alias, shared_mailbox or shared_alias";
        targets.add(leaf("list", "List the members of a mailing list", "WORKSPACE LIST", 2));
        targets.add(write_flags(leaf("add", "Add a member to a mailing list", kinds, 4), false, false));
        targets.add(write_flags(leaf("remove", "Remove a member from a mailing list", kinds, 4), false, false));
    }
    feature.add(std::move(targets));
    return feature;
}

// One message covers every input refusal of the module, whatever rule failed.
error::Error invalid() {
    return error::Error::usage(
        "Use workspace delegates list|access WORKSPACE MAILBOX or set|remove WORKSPACE OWNER DELEGATE; workspace "
        "lists|rooms list|create WORKSPACE or get|update|delete WORKSPACE RESOURCE. Typed list members use WORKSPACE "
        "LIST KIND ID; room managers use WORKSPACE ROOM MAILBOX. Writes need --version; create/update/delegate set use "
        "--input FILE. Delete confirms --confirm-address ADDRESS --yes. All four features are free; no product, order "
        "or billing fields are accepted.");
}

// The message is fixed and includes nothing taken from the answer.
error::Error bad() {
    return error::Error(6,
                        "The mail collaboration response was not verified. Preserve its original operation and "
                        "request key; no private mail-server fields were displayed.");
}

}  // namespace mail_collaboration
