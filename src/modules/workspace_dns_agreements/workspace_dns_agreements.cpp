/*
 * Builds the command tree of the company or hub DNS agreement group, and supplies the module's
 * usage and not-verified errors, the JSON value checks used on input documents and answers, and
 * the Plan destructor that erases a held input document. command() builds every leaf from one
 * static table. Each table row gives the help text by variant. The positional count comes from the
 * variant and the action word. Every action but list gets an --input flag.
 */
#include "modules/workspace_dns_agreements/workspace_dns_agreements.hpp"

#include <cstddef>
#include <string_view>

#include "engine/validators.hpp"
#include "state/config.hpp"

namespace workspace_dns_agreements {

cli::Command command(int variant) {
    // Only 0 selects the company group; any other value, negative included, selects the hub group.
    const bool hub = variant != 0;
    cli::Command group(hub ? "dns-hub-agreements" : "dns-agreements",
                       "Review and explicitly approve finite DNS-only maintenance");
    group.require_subcommand();

    struct Action {
        const char* name;
        const char* company;  // short help of the company command
        const char* hub;      // short help of the hub command
    };
    // The hub help of repair-receipt is null; the loop skips that row for the hub, so the null
    // text never reaches a command.
    static constexpr Action actions[] = {
        {"list", "Show the agreements and tasks of WORKSPACE DOMAIN", "Show the hub agreements"},
        {"approve", "Approve a finite DNS-only agreement for WORKSPACE DOMAIN from --input",
         "Approve a finite DNS-only hub agreement from --input"},
        {"renew", "Renew agreement UUID of WORKSPACE DOMAIN until the --input expiry",
         "Renew hub agreement UUID until the --input expiry"},
        {"revoke", "Revoke agreement UUID of WORKSPACE DOMAIN", "Revoke hub agreement UUID"},
        {"repair-receipt", "Ask the server to repair the receipt of agreement UUID; sends no supplier request",
         nullptr},
    };
    // Company commands address WORKSPACE DOMAIN; renew, revoke and
    // repair-receipt add the agreement UUID.
    const std::size_t ids = hub ? 0 : 2;
    for (const Action& action : actions) {
        const std::string_view name = action.name;
        if (hub && name == "repair-receipt") continue;
        cli::Command leaf(action.name, hub ? action.hub : action.company);
        // Company renew: 2 + 1 = 3 values (WORKSPACE DOMAIN UUID); company approve: 2; hub revoke:
        // 0 + 1 = 1; hub list: 0.
        const std::size_t values = ids + (name == "list" || name == "approve" ? 0 : 1);
        // Leaves with no positional values, such as hub list and hub approve, skip this call.
        if (values > 0) leaf.set_args_unbounded(values);
        // Every action except list reads an input document, so every other leaf carries the flag.
        if (name != "list") {
            leaf.add_flag(
                cli::Flag::text("input", "Owner-only JSON document with the current versions, or - for stdin")
                    .value_name("FILE"));
        }
        group.add(std::move(leaf));
    }
    return group;
}

error::Error invalid() {
    return error::Error::usage(
        "Read the current DNS agreement review, then use the same company, Workspace/domain or operator hub and a "
        "protected --input JSON file. Receipt repair takes no new key, dry-run or supplier request.");
}

error::Error unconfirmed() {
    return error::Error(6,
                        "The finite DNS approval receipt was not verified. Preserve the original operation and "
                        "task; inspect them before another change.");
}

Result<std::int64_t> integer(const json::Value& value) {
    // A non-number and a number that as_int64 cannot give both end as nullopt, and with zero and
    // negatives they become the usage error rather than a value.
    const auto number = value.is_number() ? value.as_int64() : std::nullopt;
    if (!number || *number <= 0) return invalid();
    return *number;
}

bool digest(const json::Value& value) { return validators::lower_hex64(&value); }

bool identity(const json::Value& value) { return value.is_string() && admin_people::uuid(value.as_string()); }

bool date(const json::Value& value) {
    // A leap second is read as the second before it, so such a date is accepted and does not fail
    // the parse.
    return value.is_string() &&
           rfc3339::parse_instant(value.as_string(), rfc3339::LeapSecond::SecondBefore).has_value();
}

Plan::~Plan() {
    // Only plans that read an --input document hold one; list plans have nothing to erase.
    if (input) config::erase_json(*input);
}

}  // namespace workspace_dns_agreements
