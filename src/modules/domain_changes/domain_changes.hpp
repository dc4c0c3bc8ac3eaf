// Recovery of original domain and nameserver changes: reading the same
// original change and explicitly reconciling, continuing or abandoning it.
// These requests bypass the mutation pipeline: one plain session request, no
// key, intent, binding, If-Match, dry-run, wait or prompt; --yes,
// --confirm-mutation and the confirmation document are the confirmation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/module.hpp"

namespace domain_changes {

// Variant 0 gives `changes` (under `domains`), any other `nameserver-changes`
// (under `dns`); both hold get, reconcile, continue and abandon.
cli::Command command(int variant);

// "Use the exact original UUID, --confirm-mutation UUID, --input FILE and
// --yes. ..." (exit code 2): every refusal of a command line or document.
error::Error invalid();
// "The original registrar response was not verified. ..." (exit code 6):
// every answer that fails verification.
error::Error unconfirmed();
// The text of a change state, or unconfirmed().
Result<std::string> state(const json::Value* value);

// One prepared command. The confirmation document is wiped when the plan is
// dropped.
class Plan final : public modules::Plan {
public:
    std::string original_id;  // exactly as typed
    std::string verb;         // "get", "reconcile", "continue" or "abandon"
    std::string path;         // relative to the account
    std::string operation_id;
    std::optional<json::Value> document;
    std::string resource;  // "domains" or "dns/zones"
    std::int64_t account_id = 0;
    bool administrator = false;

    Plan() = default;
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    ~Plan() override;

    // The answer verified against this plan and reduced to its 23 checked
    // fields; unconfirmed() when anything does not fit.
    Result<json::Value> project(const json::Value& answer) const;
    // Performs the plan and prints the projection; an action whose verified
    // change still needs reconciliation then ends with exit code 6.
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override;
};

// The plan of a recovery command; a null plan when the path is not one of
// this module's.
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);

}  // namespace domain_changes
