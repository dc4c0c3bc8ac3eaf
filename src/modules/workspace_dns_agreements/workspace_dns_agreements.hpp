// DNS-only maintenance agreements of Workspace domains: the company group
// `workspace dns-agreements` and the operators' `admin workspace
// dns-hub-agreements`. Every input document is checked key by key before any
// request, and an answer is shown only once it fits every rule below; all
// other answers get the one not-verified error (exit code 6).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "cli/inventory.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/rfc3339.hpp"
#include "engine/module.hpp"
#include "engine/validators.hpp"

namespace workflow {
struct Session;
}

namespace workspace_dns_agreements {

// Variant 0 gives the company group `dns-agreements` (under `workspace`), any
// other the operators' `dns-hub-agreements` (under `admin workspace`).
cli::Command command(int variant);

// The module's usage error (exit code 2).
error::Error invalid();
// The module's not-verified error (exit code 6).
error::Error unconfirmed();

// A JSON number written as a plain integer from 1 to 9223372036854775807.
Result<std::int64_t> integer(const json::Value& value);
// A JSON string of exactly 64 of "0"-"9" and "a"-"f".
bool digest(const json::Value& value);
// A JSON string in UUID form, hexadecimal digits of either case.
bool identity(const json::Value& value);
// A JSON string that is an RFC 3339 date-time.
bool date(const json::Value& value);

// The input document of an action: only its allowed keys, each of its form;
// "expires_at" after now and at most 366 days after it, in whole seconds.
Status validate_input(std::string_view action, bool hub, const json::Value& document);
Status validate_input(std::string_view action, bool hub, const json::Value& document, rfc3339::Instant now);

using workspace_administration::pick;

// Exactly what one command sends. The input document is wiped when the plan
// is dropped.
class Plan {
public:
    std::optional<std::int64_t> workspace;  // company group only
    std::optional<std::int64_t> domain;     // company group only
    std::string action;                     // list, approve, renew, revoke, repair-receipt
    std::string path;                       // relative to the account
    std::optional<std::string> uuid;        // renew, revoke, repair-receipt: as typed
    std::optional<json::Value> input;       // every action but list
    std::int64_t account = 0;
    bool hub = false;
    bool dry_run = false;

    Plan() = default;
    Plan(Plan&&) = default;
    // Not assignable: an assignment would drop the old document unwiped.
    Plan& operator=(Plan&&) = delete;
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    ~Plan();

    // The operation name the server records: "workspace.dns[-hub]-agreements."
    // and "create" for approve, else the action word.
    std::string api_action() const;
    // The answer verified against this plan and its input, reduced to the
    // keys that are shown.
    Result<json::Value> project(const json::Value& answer) const;
    // One agreement row of an answer, verified against the expected company
    // and, for the hub, the expected zone.
    Result<json::Value> agreement(const json::Value& row, std::int64_t account,
                                  std::optional<std::int64_t> zone) const;
};

// The plan of one of this module's commands; nullopt for any other command.
// Sends nothing; reads only the --input document.
Result<std::optional<Plan>> prepare_plan(const modules::PrepareInput& input);
// The registry's form of prepare_plan.
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);
// Performs a plan and gives the verified value to print.
Result<json::Value> execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                            Plan& plan);

}  // namespace workspace_dns_agreements
