// The domain_ownership command module: staff move one local domain to another
// company, or migrate its WeFact-billed agreement to portal billing, against
// a signed plan they read first and send back exactly. After doubt only the
// original migration is inspected or reconciled; nothing ever creates a
// second termination under a new identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/inventory.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/rfc3339.hpp"
#include "engine/module.hpp"
#include "engine/validators.hpp"
#include "engine/workflow.hpp"

namespace domain_ownership {

// The module's one refusal, of input and of answers alike (exit code 2).
error::Error invalid();
// A migration or reconciliation whose outcome could not be confirmed (exit 4).
error::Error unconfirmed_migration();

// --- value readers: each gives invalid() on any failure ---

// A canonical positive decimal id (no sign, no leading zero, fits i64).
Result<std::int64_t> id(std::string_view text);
// A UTC instant written exactly as "%Y-%m-%dT%H:%M:%SZ"; its seconds since 1970.
Result<std::int64_t> utc(std::string_view text);
// A JSON string "YYYY-MM-DD" naming a real day; its days since 1970-01-01.
Result<std::int64_t> date(const json::Value* value);
// The text without its surrounding double quotes: 64 lower-case hex digits.
Result<std::string> version(std::string_view text);
// A JSON string of 1 to 10 digits, ".", two digits; the text.
Result<std::string> price(const json::Value* value);
// A JSON integer from 1 to the signed 64-bit maximum.
Result<std::int64_t> number(const json::Value* value);
Result<std::string> string(const json::Value* value);
Result<bool> boolean(const json::Value& object, std::string_view key);
Status flag(const json::Value& object, std::string_view key, bool expected);
// A string of 1 to maximum characters that the output filter leaves alone.
Result<json::Value> text(const json::Value& object, std::string_view key, std::size_t maximum);
using workspace_administration::pick;
// Letters, digits, "-", ".", ":" and "_" only (the length is the caller's).
bool request_key_chars(std::string_view key);

// What a prepared command does.
enum class Action { PlanRead, Write, Status, Reconcile };

// One prepared command, consumed by execute.
class OwnershipPlan final : public modules::Plan {
public:
    std::int64_t domain = 0;
    std::string account;  // the administration context as given
    std::optional<std::int64_t> target;
    Action action = Action::PlanRead;
    bool wefact = false;
    bool start_billing = false;
    std::optional<std::int64_t> paid_invoice;  // none: the zero-cost contract
    std::string intent;                        // lower-cased
    std::string version;                       // bare 64 hex
    std::string period_price;
    bool recover = false;
    std::optional<json::Value> body;  // writes only
    bool dry_run = false;

    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override;
};

// A plan for one of the six `admin domains ownership` commands, a refusal,
// or null when the command is not this module's. Sends nothing.
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);

// The full API path of the (WeFact) ownership plan read.
Result<std::string> plan_path(const OwnershipPlan& plan, bool wefact, bool start_billing,
                              std::optional<std::int64_t> paid_invoice, std::optional<std::string_view> reviewed_at);
// The full API path of one migration.
Result<std::string> status_path(const OwnershipPlan& plan, std::string_view intent);

// --- answers ---

// The signed plan verified and reduced; the full check for a plan read, the
// reduced one for the review inside a migration status.
Result<json::Value> public_plan(const json::Value& plan, std::int64_t domain, std::string_view account,
                                std::int64_t target, bool wefact, bool full, const rfc3339::Now& now = {});
// A whole plan read answer; its verified plan projection.
Result<json::Value> check_current_plan(const json::Value& response, const OwnershipPlan& plan, bool wefact,
                                       std::optional<std::int64_t> paid_invoice,
                                       std::optional<std::string_view> reviewed_at, const rfc3339::Now& now = {});
// A dry-run answer; shows the expected values, not the server's.
Result<json::Value> preview(const json::Value& response, std::string_view action, std::string_view account,
                            const json::Value& expected);

struct Expectations {
    std::string account;
    std::int64_t domain = 0;
    std::optional<std::int64_t> target;
    std::string intent;
    std::string period_price;
    std::optional<json::Value> reviewed;  // the plan or review the write was checked against
    bool wefact = false;
    bool reconciliation = false;
};
// The outcome of a transfer, migration or reconciliation, verified.
Result<json::Value> project_outcome(const json::Value& response, const Expectations& expected);
// The state of one WeFact migration, verified: {"data": ...}.
Result<json::Value> status(const json::Value& response, std::int64_t domain, std::string_view account,
                           std::string_view intent, const rfc3339::Now& now = {});

// Runs a plan and prints its verified result.
Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
               OwnershipPlan& plan);

}  // namespace domain_ownership
