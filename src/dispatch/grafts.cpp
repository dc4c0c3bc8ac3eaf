// The module subtrees and path-specific changes grafted into the command tree.
#include <string_view>
#include <utility>
#include <vector>

#include "modules/admin_announcements/admin_announcements.hpp"
#include "modules/admin_holder_contacts/admin_holder_contacts.hpp"
#include "modules/admin_wefact/admin_wefact.hpp"
#include "cli/cli.hpp"
#include "modules/dns_workflows/dns_workflows.hpp"
#include "modules/dns_workflows/original_plans.hpp"
#include "modules/domain_changes/domain_changes.hpp"
#include "cli/inventory.hpp"
#include "modules/mail_collaboration/mail_collaboration.hpp"
#include "modules/mail_signatures/mail_signatures.hpp"
#include "modules/shared_mailboxes/shared_mailboxes.hpp"
#include "modules/spam_configurations/spam_configurations.hpp"
#include "modules/spam_purchases/spam_purchases.hpp"
#include "modules/workspace_demo_mailboxes/workspace_demo_mailboxes.hpp"
#include "modules/workspace_dns_agreements/workspace_dns_agreements.hpp"
#include "modules/workspace_portal_approvals/workspace_portal_approvals.hpp"

namespace inventory {

namespace {

// Moves each command into the node in vector order. The vector is taken by value, so a builder's
// returned list is handed over without a copy being kept here.
void add_all(cli::Command& node, std::vector<cli::Command> commands) {
    for (cli::Command& command : commands) node.add(std::move(command));
}

// Groups created here exist only to hold module commands, so they cannot run.
cli::Command group(const char* name, const char* help, std::vector<cli::Command> commands) {
    cli::Command g(name, help);
    // Set before the children are added; the group stays a pure container whatever its children
    // are.
    g.require_subcommand();
    add_all(g, std::move(commands));
    return g;
}

// Builds the extra part of the dns subtree: the domain change command built with 1, and four
// recovery groups. publication-changes and removal-changes are both filled from
// plans::publication_commands(). Each call yields a fresh vector that is moved into its own group,
// so the two groups hold separate copies of the same commands.
void graft_dns(cli::Command& node) {
    namespace plans = dns_workflows::original_plans;
    // The same builder is used with 0 under the domains node in add_grafts.
    node.add(domain_changes::command(1));
    node.add(group("creation-changes",
                   "Review and explicitly recover an original DNS-only creation under real administration",
                   dns_workflows::additional_creation_commands()));
    // The original_plans builder is called with three flag pairs across this file: (false, true)
    // here for connection-changes, (false, false) under "dns change-plans" and (true, false) under
    // "dns schedules".
    node.add(group("connection-changes", "Review and explicitly recover the same original DNS provider connection",
                   plans::commands_for(false, true)));
    node.add(group("publication-changes", "Review and explicitly recover the same original stored-zone publication",
                   plans::publication_commands()));
    node.add(group("removal-changes", "Review and explicitly recover the same original DNS-only removal",
                   plans::publication_commands()));
}

// Fills the workspace node from several modules. mail_signatures contributes four commands, two of
// them from the profile builder with 0 and 1. mail_collaboration is built once for each of the
// three feature names. workspace_dns_agreements is built with 0 here and with 1 under "admin
// workspace". workspace_portal_approvals::command() is added in both places.
void graft_workspace(cli::Command& node) {
    node.add(mail_signatures::command());
    node.add(mail_signatures::profile_command(0));
    node.add(mail_signatures::profile_command(1));
    node.add(mail_signatures::settings_command());
    node.add(shared_mailboxes::command());
    node.add(workspace_demo_mailboxes::command());
    for (std::string_view feature : {"delegates", "lists", "rooms"}) node.add(mail_collaboration::command(feature));
    node.add(workspace_dns_agreements::command(0));
    node.add(workspace_portal_approvals::command());
}

// Only replaces the short and long help of a record command; no flag or child is added.
void record_change_help(cli::Command& node) {
    node.short_help = "Apply one DNS record change through the portal";
    node.set_long(
        "Apply one DNS record change in one command. If --version is omitted, read the current zone ETag "
        "automatically. --dry-run validates without a provider write. An uncertain original is retained and never "
        "automatically retried; advanced change-plans remain available separately.");
}

}  // namespace

// Called with the space-joined path of a node. It is compared by exact string equality, so at most
// one branch applies. A path that matches none leaves the node unchanged. Matching is
// case-sensitive and needs single spaces, so "dns  zones create" would receive no graft.
void add_grafts(std::string_view path, cli::Command& node) {
    if (path == "dns") {
        graft_dns(node);
    } else if (path == "dns change-plans") {
        add_all(node, dns_workflows::original_plans::commands_for(false, false));
    } else if (path == "dns schedules") {
        add_all(node, dns_workflows::original_plans::commands_for(true, false));
    } else if (path == "dns zones create") {
        // The same "administrator" switch name is added, with different help text, to "dns zones
        // create" and to the three spam filter change commands.
        node.add_switch("administrator",
                        "Create a DNS-only zone for the explicit target company under your real platform "
                        "administration context");
    } else if (path == "dns records create" || path == "dns records update" || path == "dns records delete") {
        record_change_help(node);
    } else if (path == "domains") {
        node.add(domain_changes::command(0));
    } else if (path == "spam") {
        node.add(spam_configurations::command());
        node.add(spam_purchases::command());
        node.add(spam_purchases::assignment_command());
    } else if (path == "spam filters update" || path == "spam filters delete" || path == "spam filters actions run") {
        node.add_switch("administrator",
                        "Use real platform administration for the explicit target company; keep your own company "
                        "context");
    } else if (path == "admin") {
        node.add(admin_announcements::command());
        node.add(admin_holder_contacts::command());
    } else if (path == "admin wefact") {
        add_all(node, admin_wefact::additional_commands());
    } else if (path == "admin workspace") {
        node.add(workspace_dns_agreements::command(1));
        node.add(workspace_portal_approvals::command());
    } else if (path == "workspace") {
        graft_workspace(node);
    }
}

}  // namespace inventory
