// The service_imports command module: imports of existing hosting, mail and
// spam services through a reviewed protocol. An inspection keeps the portal's
// verified answer in a new private review file; a commit reads that exact
// file back, asks again, leaves a durable submission marker and only then
// sends one POST under the review's own key and principal.
//
// The protocol (review file, proof, marker, re-check) is the engine's
// reviewed import; the value readers are the shared import checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/inventory.hpp"
#include "core/error.hpp"
#include "core/io.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/module.hpp"
#include "engine/reviewed_import.hpp"
#include "engine/validators.hpp"

namespace app {
class App;
}
namespace workflow {
struct Session;
}

namespace service_imports {

// ---------------------------------------------------------------- families

// An import family with its fixed words.
struct Family {
    enum Value : std::uint8_t { hosting = 0, exchange = 1, spam = 2 };
    Value value = hosting;

    // "hosting", "exchange", "spam": command word, API area, marker prefix.
    std::string_view word() const;
    // "subscriptions", "mailboxes", "filters".
    std::string_view collection() const;
    // "subscription", "mailbox", "filter".
    std::string_view singular() const;
    // "snapshot_version" (hosting) or "review_version".
    std::string_view version_key() const;
    // "/admin/{word}/imports", relative to the account path.
    std::string base() const;

    static std::optional<Family> from_word(std::string_view word);
    bool operator==(const Family&) const = default;
};

// ---------------------------------------------------------------- readers

// Both absent, or both present and equal.
bool matches(const json::Value* a, const json::Value* b);

// ---------------------------------------------------------------- selections and rows

// The normalised copy of an inspection's selection for a family: domains
// trimmed and lower-cased, references trimmed, hosting owner evidence
// completed, exchange mailboxes sorted by alias.
Result<json::Value> selection(Family family, const json::Value& input);
// A plain lower-case mail address whose domain passes domain().
bool email(std::string_view text);
// One exchange mailbox row verified and reduced to its nine members.
Result<json::Value> mailbox(const json::Value& row);
// A mailbox inventory answer for server_id, reduced to what is printed.
Result<json::Value> inventory(const json::Value& answer, std::int64_t server_id);

// ---------------------------------------------------------------- reviews

// Four counts (aliases, databases, mailboxes, subdomains) from 0 to 1000.
Result<json::Value> counts(const json::Value& value);
// An inspection answer verified against the expected selection and reduced
// to the review summary. With must_match the answer must repeat the saved
// reviewed_at.
Result<json::Value> review(Family family, const json::Value& answer, const json::Value& expected,
                           bool must_match, std::int64_t saved_reviewed_at);
// A saved review file for this family, account and endpoint, returned with
// its selection normalised. Not checked for expiry.
Result<json::Value> saved(Family family, const json::Value& document, std::string_view account,
                          std::string_view endpoint);


// ---------------------------------------------------------------- receipts

// A commit receipt (or, without the operation check, the stored result a
// hosting recovery reads) checked against the saved review: {"data": ...}.
Result<json::Value> committed(Family family, const json::Value& answer, const json::Value& review,
                              bool operation_check);

// What the commit's projection borrows from the commit.
struct CommitContext {
    std::string_view account;
    bool dry_run = false;
    Family family;
    const json::Value& selection;
    std::string_view intent_id;
    const json::Value& review;
};
// The receipt of a commit, or its preview under --dry-run.
Result<json::Value> project_commit(const CommitContext& context, const json::Value& answer);

// A dry-run answer for this action and account whose plan holds every
// member of expected_plan: {"data": {"dry_run": true, "plan": expected_plan}}.
Result<json::Value> preview(const json::Value& answer, std::string_view action, std::string_view account,
                            const json::Value& expected_plan);
// An import billing receipt of service id: what billing get may show, or
// (receipt) what a confirmation must answer.
Result<json::Value> billing(Family family, const json::Value& answer, std::int64_t id, bool receipt);

// ---------------------------------------------------------------- plans

struct Inspect {
    std::string file;  // --file; empty only with --dry-run
    json::Value selection;
};
struct Commit {
    json::Value review;  // as saved() returns it
    bool recover = false;
};
struct Inventory {
    std::int64_t server = 0;
};
struct BillingGet {
    std::int64_t id = 0;
};
struct BillingConfirm {
    std::string version;  // 64 lower-case hex, without quotes
    json::Value body;
    std::int64_t id = 0;
};

// One checked import command. Dropping it wipes its JSON values; the proof
// wipes its bytes and closes its file.
struct ServiceImportPlan {
    std::string account;
    std::string endpoint;
    std::optional<reviewed_import::ReviewProof> proof;  // commits only
    std::variant<Inspect, Commit, Inventory, BillingGet, BillingConfirm> action;
    bool dry_run = false;
    Family family;

    ServiceImportPlan() = default;
    ServiceImportPlan(ServiceImportPlan&&) = default;
    ServiceImportPlan& operator=(ServiceImportPlan&&) = delete;
    ServiceImportPlan(const ServiceImportPlan&) = delete;
    ServiceImportPlan& operator=(const ServiceImportPlan&) = delete;
    ~ServiceImportPlan();
};

// The plan of an import command, nothing for any other path, or an error.
// Reads the --from-file input (and for a commit takes its proof) before any
// request.
Result<std::optional<ServiceImportPlan>> prepare_plan(std::string_view path, const inventory::Matches& leaf,
                                                      const std::vector<std::string>& arguments,
                                                      std::string_view account, std::string_view endpoint,
                                                      io::Reader& reader);
// The registry's form of prepare_plan.
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);

// Carries out the plan and prints its verified result.
Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
               ServiceImportPlan plan);

// The registry's plan.
class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(ServiceImportPlan plan) : plan_(std::move(plan)) {}
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override;

    const ServiceImportPlan& plan() const { return *plan_; }

private:
    std::optional<ServiceImportPlan> plan_;
};

}  // namespace service_imports
