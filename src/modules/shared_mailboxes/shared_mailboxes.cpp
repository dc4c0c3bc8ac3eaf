#include "modules/shared_mailboxes/shared_mailboxes.hpp"

#include <cstddef>

namespace shared_mailboxes {

namespace {

// Values per occurrence; the list appends and preparation checks the total.
cli::Command leaf(const char* name, const char* help, std::size_t values) {
    cli::Command c(name, help);
    c.set_args_unbounded(values);
    return c;
}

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
    group.require_subcommand();

    group.add(leaf("list", "List the shared mailboxes", 1));

    cli::Command create = leaf("create", "Create a shared mailbox", 1);
    input(create);
    group.add(std::move(write_flags(create)));

    group.add(leaf("get", "Read one shared mailbox", 2));

    cli::Command update = leaf("update", "Update one shared mailbox", 2);
    input(update);
    group.add(std::move(write_flags(update)));

    cli::Command remove = leaf("delete", "Delete one shared mailbox", 2);
    write_flags(remove);
    group.add(std::move(text(remove, "confirm-address", "Confirm the exact address of the shared mailbox", true)));

    group.add(leaf("access", "List the shared mailboxes that one mailbox can access", 2));

    cli::Command members("members", "Colleagues with access and Send As");
    members.require_subcommand();
    members.add(leaf("list", "List the members of a shared mailbox", 2));
    cli::Command add = leaf("add", "Add a member to a shared mailbox", 3);
    members.add(std::move(write_flags(add)));
    cli::Command drop = leaf("remove", "Remove a member from a shared mailbox", 3);
    members.add(std::move(write_flags(drop)));
    group.add(std::move(members));

    return group;
}

}  // namespace shared_mailboxes
