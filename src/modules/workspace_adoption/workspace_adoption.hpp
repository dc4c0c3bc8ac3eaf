// The workspace_adoption command module: mail identities that already exist
// on a provider's mail server are brought under a company's workspace. An
// inspection saves the portal's exact review in a new private file; a commit
// re-checks that same review with the portal and adopts it once, behind a
// durable submission marker, under the review's own key and principal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/inventory.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/module.hpp"
#include "engine/reviewed_import.hpp"
#include "engine/validators.hpp"

namespace workspace_adoption {

inline constexpr std::string_view kSchemaV1 = "orvanta-workspace-adoption/v1";
inline constexpr std::string_view kSchemaV2 = "orvanta-workspace-adoption/v2";

// --- value rules ---

// A mailbox local part: 1 to 64 of a-z, 0-9, ".", "_", "-", beginning and
// ending with a letter or digit, without "..".
bool local(std::string_view text);
// The portal's money text ("12.34") in cents.
Result<std::uint64_t> money(const json::Value* value);
// An RFC 3339 text naming exactly reviewed_at + 600 s (and, when asked, still
// in the future), returned as written.
Result<std::string> expiry(const json::Value* value, std::int64_t reviewed_at, bool future);
// The adoption input checked and normalised: name trimmed (or the domain),
// mailboxes sorted.
Result<json::Value> input(const json::Value& value);

// --- review documents ---

// An inspection answer verified against the input that was sent and reduced
// to the adoption review. A re-inspection must repeat the saved reviewed_at.
Result<json::Value> review(const json::Value& answer, const json::Value& sent, bool reinspection,
                           std::int64_t saved_reviewed_at);
// The saved review file's members before the proof is taken: keys, schema,
// endpoint and company.
Status saved_head(const json::Value& body, std::string_view account, std::string_view endpoint);
// The rest of a saved review: a copy with its input normalised.
Result<json::Value> saved_rest(const json::Value& body);

// --- commit receipts ---

// What a commit's projection needs of the commit.
struct CommitContext {
    std::string_view account;
    bool dry_run = false;
    const json::Value& review;                 // the saved review
    const json::Value* reinspected = nullptr;  // absent for recovery
};
// The receipt's price equals the re-inspected review's.
bool committed(const json::Value* receipt_price, const json::Value& reinspected);
// A commit receipt (or its preview under --dry-run) reduced to the result.
Result<json::Value> project_commit(const CommitContext& context, const json::Value& answer);

// --- the plan ---

struct Inspect {
    std::string file;  // --file; unused with --dry-run
    json::Value input;
};
struct Commit {
    json::Value review;  // input normalised
    bool recover = false;
};

struct AdoptionPlan {
    std::string account;
    std::string endpoint;
    std::optional<reviewed_import::ReviewProof> proof;  // commits only
    std::variant<Inspect, Commit> mode;
    bool dry_run = false;

    AdoptionPlan() = default;
    AdoptionPlan(AdoptionPlan&&) = default;
    AdoptionPlan& operator=(AdoptionPlan&&) = delete;  // would drop a document unwiped
    AdoptionPlan(const AdoptionPlan&) = delete;
    AdoptionPlan& operator=(const AdoptionPlan&) = delete;
    ~AdoptionPlan();
};

// The plan of inspect or commit, nothing for any other path, or an error.
// Reads --from-file (and for a commit takes its proof) before any request.
Result<std::optional<AdoptionPlan>> prepare_plan(std::string_view path, const inventory::Matches& leaf,
                                                 std::string_view account, std::string_view endpoint,
                                                 io::Reader& reader);
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);

Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, AdoptionPlan& plan);

class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(AdoptionPlan plan) : plan_(std::move(plan)) {}
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override {
        return workspace_adoption::execute(app, leaf, session, plan_);
    }
    const AdoptionPlan& plan() const { return plan_; }

private:
    AdoptionPlan plan_;
};

}  // namespace workspace_adoption
