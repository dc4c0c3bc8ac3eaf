// The mail_signatures command module: e-mail signatures (settings,
// templates, rules, campaigns, company data, variants, images, the gallery,
// variables, previews, validation and test mails), the signature profile of
// each mailbox and shared mailbox, and the profile settings. Every input is
// checked before any request; every answer is verified and copied through
// one bounded allow-list (safe) before anything of it is printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/cli.hpp"
#include "cli/inventory.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/module.hpp"

namespace mail_signatures {

// --- command builders ---

// The `signatures` group and its whole subtree (under `workspace`).
cli::Command command();

// Kind 0 gives `mailbox`, any other kind `shared-mailbox`; each holds the
// `profile` group with get, put, export, import and bulk.
cli::Command profile_command(int kind);

// The `profile-settings` group (get, put).
cli::Command settings_command();

// Adds the flags every signature and profile write carries: --version
// (required) and a local --idempotency-key, after the existing arguments.
cli::Command write(cli::Command command);

// --- input rules (refusals are invalid(), exit code 2) ---

// The module's one usage error for its own input checks (exit code 2).
error::Error invalid();
// The answer could not be verified (exit code 6); nothing of it is shown.
error::Error bad();

// The value is an object whose every key is one of keys ({} passes).
Status object(const json::Value& value, std::span<const std::string_view> keys);
// 1 to 64 ASCII letters, digits, "-" or "_".
bool signature_id(std::string_view text);
// A company body: non-empty; "useAccountIban" a boolean; every other key a
// company field mapped to {"source": "custom"|"account", "value": ...}, with
// "value" required for "custom" and checked by company_value when present.
Status company_input(const json::Value& body);
// One company field's value (answers use it too).
Status company_value(std::string_view field, const json::Value& value);
// A list of signature variants: at most 100, unique ids, at most one default
// (answers use it too).
Status variants(const json::Value& list);

// The company fields in their fixed order (the order of a reset body).
std::span<const std::string_view> company_fields();

// --- plans ---

// One command ready to send. The body is wiped when the plan is dropped.
struct Plan {
    std::string resource;   // "settings", "templates", "profile", "profile_settings"...
    std::string path;       // below the account prefix, starting "/workspaces/"
    std::string operation;  // "workspace.signatures.{resource}.{verb}" or "workspace.profiles.{kind}.{verb}"
    std::string version;    // without quotes; empty for reads and previews
    std::optional<std::string> image_id;  // an image delete only
    std::optional<json::Value> body;      // absent for reads
    std::string method;                   // "GET", "PUT", "POST" or "DELETE"
    std::int64_t account = 0;
    std::int64_t workspace = 0;
    std::int64_t owner_id = 0;                // profiles of a mailbox or shared mailbox only
    std::optional<std::string> owner_kind;    // "mailbox" or "shared_mailbox"
    // The command's --dry-run. Only this makes an answer a preview: a real
    // send answered with a preview was not carried out as asked.
    bool dry_run = false;

    Plan() = default;
    Plan(Plan&&) = default;
    // Not assignable: an assignment would drop the old body unwiped.
    Plan& operator=(Plan&&) = delete;
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    ~Plan();

    // Reads and previews: no write flags, no operation, no "free".
    bool read_like() const { return method == "GET" || resource == "preview"; }

    // The answer verified against this plan and reduced to fixed keys, the
    // resource document through safe(); bad() (or the operation check's exit
    // code 4 error) otherwise.
    Result<json::Value> project(const json::Value& answer) const;
};

// The plan of a signature, profile or profile settings command; nullopt when
// the path is not this module's (the profile CSV paths included). Reads
// nothing but --input and an upload's --file.
Result<std::optional<Plan>> prepare_plan(const modules::PrepareInput& input);
// The registry's form of prepare_plan.
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);

// Sends the plan (reads through the session, everything else through the
// protected send), verifies the answer and prints the projection.
Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, const Plan& plan);

// --- answers ---

// A copy of a signature or profile answer document that keeps only known
// keys (every key inside an open object: "skippedToday", "hostnames",
// "custom"), within fixed bounds of depth, size and characters; bad() when
// anything exceeds them. depth is 0 at the top.
Result<json::Value> safe(const json::Value& value, std::size_t depth, bool open);
// A profile import's change list: each entry reduced to kind, id, email and
// version (null where absent) and its "input" and "before" copied through
// safe(); bad() for a value that is not an array.
Result<json::Value> project_profile_changes(const json::Value& changes);
// An answer's company document: all 13 fields, each with a known source and
// a value that passes company_value.
Status company_result(const json::Value& company);

// The registry's plan: runs execute.
class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(mail_signatures::Plan plan) : plan_(std::move(plan)) {}
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override;

    const mail_signatures::Plan& plan() const { return plan_; }

private:
    mail_signatures::Plan plan_;
};

}  // namespace mail_signatures
