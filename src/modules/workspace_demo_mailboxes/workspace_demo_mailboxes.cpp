#include "modules/workspace_demo_mailboxes/workspace_demo_mailboxes.hpp"

#include <cstddef>

namespace workspace_demo_mailboxes {

namespace {

// Values per occurrence; the list appends, and preparation wants the exact
// total, so a second occurrence meets the module's own message.
cli::Command leaf(const char* name, const char* help, std::size_t values) {
    cli::Command c(name, help);
    c.set_args_unbounded(values);
    return c;
}

// The local --idempotency-key takes the place of the global one.
void add_write_flags(cli::Command& c) {
    c.add_flag(cli::Flag::text("version", "Current Workspace ETag").required());
    c.add_flag(cli::Flag::text("idempotency-key", "Reuse a known mutation intent key; never change it during a retry"));
}

}  // namespace

cli::Command command() {
    cli::Command group("demo-mailboxes", "Create free demo mailboxes and inspect or settle their original intents");
    group.require_subcommand();

    cli::Command create = leaf("create", "Create one free demo mailbox", 1);
    create.add_flag(cli::Flag::text("input", "Protected creation JSON or - for stdin").required());
    add_write_flags(create);
    create.add_switch("shared", "Create a shared mailbox instead of a user mailbox");
    group.add(std::move(create));

    group.add(leaf("status", "Read the original demo mailbox intent", 2));

    cli::Command reconcile = leaf("reconcile", "Explicitly settle an uncertain original demo mailbox creation", 2);
    add_write_flags(reconcile);
    group.add(std::move(reconcile));
    return group;
}

}  // namespace workspace_demo_mailboxes
