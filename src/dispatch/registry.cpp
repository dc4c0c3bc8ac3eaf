/*
 * Lists every command module once, with two ranks and its prepare function. The dispatcher walks
 * this vector in order and calls each non-null prepare with the same input. Every plan that is
 * returned is kept with its execute_rank. When the command is claimed by none of the special
 * handlers and at least one plan exists, the dispatcher stable-sorts the plans by execute_rank and
 * runs only the first one. The line order therefore decides which prepare is asked first, and the
 * execute rank decides which claimant wins.
 */
#include "dispatch/registry.hpp"

#include "modules/admin_announcements/admin_announcements.hpp"
#include "modules/admin_catalog/admin_catalog.hpp"
#include "modules/admin_holder_contacts/admin_holder_contacts.hpp"
#include "modules/admin_people/admin_people.hpp"
#include "modules/admin_reads/admin_reads.hpp"
#include "modules/admin_servers/admin_servers.hpp"
#include "modules/admin_wefact/admin_wefact.hpp"
#include "modules/dns_workflows/dns_workflows.hpp"
#include "modules/domain_changes/domain_changes.hpp"
#include "modules/domain_ownership/domain_ownership.hpp"
#include "modules/mail_collaboration/mail_collaboration.hpp"
#include "modules/mail_signatures/mail_signatures.hpp"
#include "modules/operation_tools/operation_tools.hpp"
#include "modules/order_workflows/order_workflows.hpp"
#include "modules/portal_admin_tools/portal_admin_tools.hpp"
#include "modules/pricing_policy/pricing_policy.hpp"
#include "modules/profile_csv/profile_csv.hpp"
#include "modules/registrar_sync/registrar_sync.hpp"
#include "modules/renewal_forecast/renewal_forecast.hpp"
#include "modules/service_destruction/service_destruction.hpp"
#include "modules/service_imports/service_imports.hpp"
#include "modules/service_renewal/service_renewal.hpp"
#include "modules/shared_mailboxes/shared_mailboxes.hpp"
#include "modules/spam_configurations/spam_configurations.hpp"
#include "modules/spam_purchases/spam_purchases.hpp"
#include "modules/wefact_imports/wefact_imports.hpp"
#include "modules/workspace_adoption/workspace_adoption.hpp"
#include "modules/workspace_administration/workspace_administration.hpp"
#include "modules/workspace_demo_mailboxes/workspace_demo_mailboxes.hpp"
#include "modules/workspace_dns_agreements/workspace_dns_agreements.hpp"
#include "modules/workspace_portal_approvals/workspace_portal_approvals.hpp"
#include "modules/workspace_utilities/workspace_utilities.hpp"

namespace modules {

// The static local is built once, on first call, and lives until the program exits, so callers may
// keep the returned reference. The dispatcher iterates the vector itself rather than sorting by
// prepare_rank, so the line order must stay equal to the prepare_rank column (1 to 32 here). The
// execute ranks 1 to 32 are each used once, so no tie reaches the stable sort. For example, if
// wefact_imports (execute 6) and dns_workflows (execute 4) both return plans, dns_workflows runs.
// portal_admin_tools, asked 28th, runs at rank 2, ahead of every module but registrar_sync. Every
// entry has a prepare function; a null one would be skipped by the dispatcher.
const std::vector<Module>& registry() {
    // Prepare order first; the execution order differs for a few modules
    // (the administration tools and the imports run before the rest).
    static const std::vector<Module> kModules = {
        {"registrar_sync", 1, 1, registrar_sync::prepare},
        {"service_renewal", 2, 3, service_renewal::prepare},
        {"dns_workflows", 3, 4, dns_workflows::prepare},
        {"renewal_forecast", 4, 5, renewal_forecast::prepare},
        {"service_destruction", 5, 7, service_destruction::prepare},
        {"workspace_utilities", 6, 8, workspace_utilities::prepare},
        {"profile_csv", 7, 9, profile_csv::prepare},
        {"mail_signatures", 8, 10, mail_signatures::prepare},
        {"mail_collaboration", 9, 11, mail_collaboration::prepare},
        {"workspace_demo_mailboxes", 10, 12, workspace_demo_mailboxes::prepare},
        {"shared_mailboxes", 11, 13, shared_mailboxes::prepare},
        {"domain_changes", 12, 14, domain_changes::prepare},
        {"domain_ownership", 13, 15, domain_ownership::prepare},
        {"workspace_portal_approvals", 14, 20, workspace_portal_approvals::prepare},
        {"workspace_dns_agreements", 15, 19, workspace_dns_agreements::prepare},
        {"spam_configurations", 16, 18, spam_configurations::prepare},
        {"admin_announcements", 17, 16, admin_announcements::prepare},
        {"spam_purchases", 18, 17, spam_purchases::prepare},
        {"workspace_administration", 19, 21, workspace_administration::prepare},
        {"operation_tools", 20, 22, operation_tools::prepare},
        {"workspace_adoption", 21, 23, workspace_adoption::prepare},
        {"service_imports", 22, 24, service_imports::prepare},
        {"order_workflows", 23, 25, order_workflows::prepare},
        {"admin_people", 24, 26, admin_people::prepare},
        {"wefact_imports", 25, 6, wefact_imports::prepare},
        {"admin_wefact", 26, 28, admin_wefact::prepare},
        {"admin_holder_contacts", 27, 27, admin_holder_contacts::prepare},
        {"portal_admin_tools", 28, 2, portal_admin_tools::prepare},
        {"admin_reads", 29, 32, admin_reads::prepare},
        {"pricing_policy", 30, 31, pricing_policy::prepare},
        {"admin_catalog", 31, 29, admin_catalog::prepare},
        {"admin_servers", 32, 30, admin_servers::prepare},
    };
    return kModules;
}

}  // namespace modules
