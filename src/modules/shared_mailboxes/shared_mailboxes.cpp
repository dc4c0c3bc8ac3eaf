/*
 * Builds the shared-mailboxes command tree with its nested members group, plus the module's two
 * errors. Each leaf takes positional values through set_args_unbounded with a per-occurrence
 * count, and prepare_plan checks the exact total later. Every write leaf gets a required --version
 * and a local --idempotency-key; create and update also get a required --input, and delete a
 * required --confirm-address. invalid is the usage refusal; bad carries exit code 6 and text that
 * shows nothing of the answer.
 */
#include "modules/shared_mailboxes/shared_mailboxes.hpp"

#include <cstddef>

namespace shared_mailboxes {

namespace {

// Values per occurrence; the list appends and preparation checks the total.
cli::Command leaf(const char* name, const char* help, const char* details, std::size_t values) {
    cli::Command c(name, help);
    // The long help is the short help, a period, a newline, then details.
    c.set_long(std::string(help) + ".\n" + details);
    c.set_args_unbounded(values);
    return c;
}

// Returns c so that flag helpers can be chained and passed straight to add.
cli::Command& text(cli::Command& c, const char* flag, const char* help, bool required = false) {
    c.add_flag(cli::Flag::text(flag, help).required(required));
    return c;
}

cli::Command& input(cli::Command& c) {
    return text(c, "input", "Protected JSON file or - for stdin", true);
}

// --version, then a local --idempotency-key in place of the global one.
cli::Command& write_flags(cli::Command& c) {
    text(c, "version", "Current ETag of the resource", true);
    return text(c, "idempotency-key", "Reuse a known mutation intent key; never change it during a retry");
}

}  // namespace

cli::Command command() {
    cli::Command group("shared-mailboxes",
                       "Manage paid shared mailboxes, aliases and colleagues with access and Send As");
    // Neither the group nor members can run alone; a subcommand is required.
    group.require_subcommand();

    group.add(leaf("list", "List the shared mailboxes of a Workspace",
                   "Arguments: WORKSPACE. Pages with --limit (at most 100) and --cursor, or reads every page with "
                   "--all.",
                   1));

    cli::Command create = leaf("create", "Create a paid shared mailbox",
                               "Arguments: WORKSPACE. --input holds domain_id, product_id, product_version and "
                               "local_part, optionally display_name, aliases and member_ids. --dry-run shows the "
                               "price without ordering.",
                               1);
    input(create);
    group.add(std::move(write_flags(create)));

    group.add(leaf("get", "Show one shared mailbox", "Arguments: WORKSPACE SHARED.", 2));

    cli::Command update = leaf("update", "Change the display name or aliases of a shared mailbox",
                               "Arguments: WORKSPACE SHARED. --input holds display_name and/or aliases.", 2);
    input(update);
    group.add(std::move(write_flags(update)));

    cli::Command remove = leaf("delete", "Delete a shared mailbox and its mail",
                               "Arguments: WORKSPACE SHARED. Needs --confirm-address with its exact address and "
                               "--yes.",
                               2);
    write_flags(remove);
    // The flag is required at parse time, but its shape and --yes are checked in preparation.
    group.add(std::move(text(remove, "confirm-address", "Confirm the exact address of the shared mailbox", true)));

    group.add(leaf("access", "List the shared mailboxes that a mailbox can use", "Arguments: WORKSPACE MAILBOX.",
                   2));

    cli::Command members("members", "Colleagues with access and Send As");
    members.require_subcommand();
    members.add(leaf("list", "List the members of a shared mailbox", "Arguments: WORKSPACE SHARED.", 2));
    cli::Command add = leaf("add", "Give a mailbox access and Send As on a shared mailbox",
                            "Arguments: WORKSPACE SHARED MAILBOX.", 3);
    members.add(std::move(write_flags(add)));
    cli::Command drop = leaf("remove", "Take a mailbox's access to a shared mailbox away",
                             "Arguments: WORKSPACE SHARED MAILBOX.", 3);
    members.add(std::move(write_flags(drop)));
    group.add(std::move(members));

    return group;
}

// One message covers every refusal, so it lists each command form and the flags that writes need.
error::Error invalid() {
    return error::Error::usage(
        "Use workspace shared-mailboxes list WORKSPACE, get|update|delete WORKSPACE SHARED, create WORKSPACE --input "
        "FILE, members list|add|remove WORKSPACE SHARED [MAILBOX], or access WORKSPACE MAILBOX. Writes require "
        "--version from the current resource; deletion also requires --confirm-address ADDRESS and --yes.");
}

error::Error bad() {
    // Exit code 6 marks an answer that failed verification, and the text keeps the server data
    // out.
    return error::Error(6,
                        "The shared mailbox response was not verified. Preserve the original operation and request "
                        "key; no private server data was displayed.");
}

}  // namespace shared_mailboxes
