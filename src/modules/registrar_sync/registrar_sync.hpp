// The registrar_sync command module: synchronisation of the whole registrar
// portfolio page by page. Before a page request of `run` leaves the machine
// its exact metadata is committed to a private journal, so a lost reply is
// never followed by a fresh page: only an explicit replay of that request or
// a read of its original receipt moves the run on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/inventory.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/module.hpp"
#include "engine/validators.hpp"
#include "state/private_file.hpp"

namespace registrar_sync {

// A request key as given with --key: 16 to 128 letters, digits and "-.:_".
bool key_text(std::string_view key);

// --- the module's errors ---

// Every refused input (exit code 2).
error::Error usage();
// Every answer or journal that fails verification (exit code 4).
error::Error not_verified();

// --- commands and plans ---

// Whether a cursor is valid for the phase; an unknown phase is false.
bool cursor_valid(std::string_view phase, std::int64_t cursor);

// One committed page request. `limit` is the page size.
struct Pending {
    std::string phase;
    std::int64_t cursor = 0;
    std::uint8_t limit = 0;
    std::string version;
    std::string idempotency_key;
    std::optional<std::string> original_principal_id;

    bool operator==(const Pending&) const = default;
};

struct Start {
    std::string intent;  // lower-case
    std::string key;
};
struct StatusRead {
    std::string run;
};
struct Step {
    std::string run;
    Pending page;  // no principal
};
struct Run {
    std::string run;
    std::uint32_t max_pages = 0;
    bool recover_original = false;
    std::optional<std::string> confirm_failed_operation;  // lower-case
};

struct SyncPlan {
    std::string account;
    bool dry_run = false;
    std::variant<Start, StatusRead, Step, Run> command;
};

// The default key of a step: "registrar-sync-step-" and the SHA-256 of the
// run, the phase with its cursor and size, and the version.
std::string step_key(std::string_view run, const Pending& page);

// The plan of one of the four commands, nothing for any other path, or the
// usage error. Reads nothing from disk or network.
Result<std::optional<SyncPlan>> prepare_plan(std::string_view path, const inventory::Matches& leaf,
                                             std::string_view account);
// The registry's form of prepare_plan.
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);

// --- the journal ---

inline constexpr std::string_view kSchemaV1 = "orvanta-registrar-sync/v1";
inline constexpr std::string_view kSchemaV2 = "orvanta-registrar-sync/v2";

struct Journal {
    std::string schema{kSchemaV2};
    std::string endpoint;
    std::string context_account_id;
    std::string run_id;
    std::optional<Pending> pending;

    bool operator==(const Journal&) const = default;
};

// "registrar-sync-{SHA-256 of profile, endpoint, account and run}.json" in dir.
std::filesystem::path journal_path(const std::filesystem::path& dir, std::string_view profile,
                                   std::string_view endpoint, std::string_view account, std::string_view run);
// The journal path with ".lock" appended.
std::filesystem::path lock_path(const std::filesystem::path& journal);

// Compact, keys in declared order; nothing for text that is not UTF-8.
std::optional<std::string> encode_journal(const Journal& journal);
// A journal in object or array form; nothing for anything malformed
// (pending entries are not yet judged by pending_valid).
std::optional<Journal> parse_journal(std::string_view bytes);
// A pending entry read from disk is well formed.
bool pending_valid(const Pending& pending);

// The bytes of the file when it holds exactly the expected journal.
Result<std::string> journal_snapshot(const std::filesystem::path& path, const Journal& expected);
// Replaces the journal file under the held lock.
Status write_journal(const private_file::PrivateLock& lock, const std::filesystem::path& dir,
                     const std::filesystem::path& path, const Journal& journal);
// The journal still holds exactly the snapshot's bytes.
Status journal_unchanged(const private_file::PrivateLock& lock, const std::filesystem::path& path,
                         std::string_view snapshot);

// --- progress and receipts ---

// Text of at least 20 characters, "T" at index 10, seconds below 60, and a
// valid RFC 3339 date-time.
bool timestamp(const json::Value* value);

struct Progress {
    std::string phase;
    std::string version;  // empty unless the full rules ran
    json::Value projection;
    std::int64_t cursor = 0;
    bool done = false;
    bool resumable = false;
};

// A progress answer verified and projected; `full` adds the version and the
// readiness members.
Result<Progress> progress(const json::Value& answer, std::optional<std::string_view> run, std::string_view account,
                          bool full);
// A start or step receipt (a succeeded operation and a progress document that
// moved on from the page, when one is given), projected.
Result<json::Value> receipt(const json::Value& answer, std::optional<std::string_view> run, std::string_view account,
                            const Pending* page);
// A preview answer of a start (no run) or a page, reduced to what is printed.
Result<json::Value> preview(const json::Value& answer, std::optional<std::string_view> run, std::string_view account,
                            const Pending* page);
// A run's original step receipt answer verified into the recovery result
// (local_pending_resolved false).
Result<json::Value> step_receipt(const json::Value& answer, std::string_view run, std::string_view account,
                                 const Pending& page);

}  // namespace registrar_sync

namespace workflow {
struct Session;
}

namespace registrar_sync {

// The progress of a run, read and verified with the full rules.
Result<Progress> read(app::App& app, const inventory::Matches& flags, const workflow::Session& session,
                      std::string_view run);

// Resolves a committed page through its original step receipt; the recovery
// result with local_pending_resolved true, or an error (the page stays).
Result<json::Value> recover_receipt(app::App& app, const inventory::Matches& flags, const workflow::Session& session,
                                    std::string_view run, const Pending& pending,
                                    const std::optional<std::string>& confirmed_failed,
                                    const private_file::PrivateLock& lock, const std::filesystem::path& path,
                                    std::string_view snapshot);

// A start (no run) or a step sent once under its explicit key.
struct MutateRequest {
    std::optional<std::string> intent;  // a start
    std::string key;                    // a start's key
    std::string run;                    // a step
    Pending page;                       // a step
};
Result<json::Value> mutate(app::App& app, const inventory::Matches& flags, const workflow::Session& session,
                           std::string_view account, const MutateRequest& request,
                           const std::function<Status()>& hook);

Status execute(app::App& app, const inventory::Matches& flags, const workflow::Session& session,
               const SyncPlan& plan);

class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(SyncPlan plan) : plan_(std::move(plan)) {}
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override {
        return registrar_sync::execute(app, leaf, session, plan_);
    }
    const SyncPlan& plan() const { return plan_; }

private:
    SyncPlan plan_;
};

}  // namespace registrar_sync
