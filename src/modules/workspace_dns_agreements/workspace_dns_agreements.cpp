#include "modules/workspace_dns_agreements/workspace_dns_agreements.hpp"

#include <cstddef>
#include <string_view>

namespace workspace_dns_agreements {

cli::Command command(int variant) {
    const bool hub = variant != 0;
    cli::Command group(hub ? "dns-hub-agreements" : "dns-agreements",
                       "Review and explicitly approve finite DNS-only maintenance");
    group.require_subcommand();

    struct Action {
        const char* name;
        const char* help;
    };
    static constexpr Action actions[] = {
        {"list", "List the DNS-only maintenance agreements"},
        {"approve", "Approve a new DNS-only maintenance agreement"},
        {"renew", "Renew one agreement"},
        {"revoke", "Revoke one agreement"},
        {"repair-receipt", "Ask the server to repair the receipt of one agreement"},
    };
    // Company commands address WORKSPACE DOMAIN; renew, revoke and
    // repair-receipt add the agreement UUID.
    const std::size_t ids = hub ? 0 : 2;
    for (const Action& action : actions) {
        const std::string_view name = action.name;
        if (hub && name == "repair-receipt") continue;
        cli::Command leaf(action.name, action.help);
        const std::size_t values = ids + (name == "list" || name == "approve" ? 0 : 1);
        if (values > 0) leaf.set_args_unbounded(values);
        if (name != "list") {
            leaf.add_flag(cli::Flag::text("input", "Protected JSON file or - for stdin").value_name("FILE"));
        }
        group.add(std::move(leaf));
    }
    return group;
}

}  // namespace workspace_dns_agreements
