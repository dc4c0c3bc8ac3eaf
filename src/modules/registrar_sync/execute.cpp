// Carrying out a synchronisation plan. Every change goes through the request
// engine once under an explicit key; `run` commits each page to the journal
// before it is sent and clears it only after a proven outcome.
#include <sys/stat.h>

#include <cerrno>

#include "app/app.hpp"
#include "core/principal.hpp"
#include "engine/workflow.hpp"
#include "modules/registrar_sync/registrar_sync.hpp"
#include "state/config.hpp"
#include "state/endpoint.hpp"

namespace registrar_sync {

namespace {

// Start posts to this path, and each page posts to kBase/RUN/actions/step; both sit under the
// account's path.
constexpr std::string_view kBase = "/admin/domains/registrar/synchronizations";
// Description that app.confirm shows before any command other than a status read or a dry run.
constexpr std::string_view kAction =
    "synchronize local records for the ENTIRE connected registrar portfolio; no supplier registrations, DNS records "
    "or invoices are changed";

// Printed before an error is returned whenever a page's outcome may be uncertain, so the run id
// and request key stay visible for recovery.
std::string metadata_notice(std::string_view run, std::string_view key) {
    return "Original synchronization " + std::string(run) + "; request key " + std::string(key) +
           ". Preserve this metadata while inspecting the original receipt.";
}

// The state of one `run` command.
class Runner {
public:
    // Holds references to the app, flags, session, plan and command, which must outlive it. It
    // owns the journal lock, the journal path and the in-memory journal.
    Runner(app::App& app, const inventory::Matches& flags, const workflow::Session& session, const SyncPlan& plan,
           const Run& command, private_file::PrivateLock lock, std::filesystem::path path, Journal journal)
        : app_(app), flags_(flags), session_(session), plan_(plan), command_(command), lock_(std::move(lock)),
          path_(std::move(path)), journal_(std::move(journal)) {}

    // Each pass handles one page: it either resolves the journal's pending page, or reads
    // progress, journals a new page and sends it. The lock file is checked at the start of every
    // pass, and the in-memory journal is written through after each change so it mirrors the file.
    Status run() {
        // A replay needs --recover-original, which the caller checked; a page
        // committed in this command is always sent by the principal just
        // recorded, so it never needs the recovery path.
        std::uint32_t budget = command_.max_pages;
        // A max_pages of 0 skips the loop and prints the page-limit note at once.
        while (budget > 0) {
            TRY(private_file::verify_same_private(lock_.path(), lock_.file()));
            // A dry run never recovers; even with a pending page it previews the next step from
            // current progress.
            if (journal_.pending && !plan_.dry_run) {
                const bool stop = TRY(recover());
                // A true result ends the command here; a false one falls through and spends one
                // page of the budget.
                if (stop) return {};
            } else {
                const Progress current = TRY(read(app_, flags_, session_, command_.run));
                if (current.done) return app_.print(flags_, current.projection);
                if (!current.resumable) {
                    TRY(app_.print(flags_, current.projection));
                    return error::Error(4,
                                        "This original synchronization cannot resume. Inspect its blocked_reason; do "
                                        "not replace an uncertain pending request.");
                }
                Pending page;
                page.phase = current.phase;
                page.cursor = current.cursor;
                // 25 is the largest limit that pending_valid accepts.
                page.limit = 25;
                page.version = current.version;
                // A dry run sends one preview with no journal entry and no request key. Its guard
                // only checks the lock, and it returns after that page.
                if (plan_.dry_run) {
                    MutateRequest request;
                    request.run = command_.run;
                    request.page = page;
                    auto lock_only = [this]() { return private_file::verify_same_private(lock_.path(), lock_.file()); };
                    json::Value shown = TRY(mutate(app_, flags_, session_, plan_.account, request, lock_only));
                    return app_.print(flags_, shown);
                }
                // A fresh key for each page, recorded in the journal before sending, so this page
                // can later be retried under the same key.
                page.idempotency_key = TRY(config::random_hex(24));
                const std::string principal = TRY(session_.principal_id(app_, flags_));
                if (!personal(principal))
                    return error::Error(4, "Registrar synchronization requires a personal connection.");
                page.original_principal_id = principal;
                // Schema V2, the page and its principal are written together before the request
                // leaves, so after a crash the next command finds the pending page and who sent
                // it.
                journal_.schema = std::string(kSchemaV2);
                journal_.pending = page;
                TRY(write_journal(lock_, app_.config_store.dir(), path_, journal_));
                // The exact bytes just written; the send guard and send itself compare the file
                // against them to detect any other writer.
                auto snapshot = journal_snapshot(path_, journal_);
                if (!snapshot.ok()) {
                    (void)app_.progress(metadata_notice(command_.run, page.idempotency_key));
                    return std::move(snapshot).take_error();
                }
                const bool done = TRY(send(*snapshot));
                if (done) return {};
            }
            // Only a page that did not finish the run uses up budget.
            --budget;
        }
        return app_.progress(
            "Page limit reached. Completed progress is retained; run the same synchronization UUID to continue.");
    }

private:
    // Sends the journal's pending page; true when the run reports done.
    Result<bool> send(const std::string& snapshot) {
        // The page is copied out because the journal's pending entry is reset below.
        const Pending page = *journal_.pending;
        MutateRequest request;
        request.run = command_.run;
        request.page = page;
        // Guard handed to mutate: it passes only while the journal file still matches the snapshot
        // byte for byte.
        auto unchanged = [this, &snapshot]() { return journal_unchanged(lock_, path_, snapshot); };
        auto sent = mutate(app_, flags_, session_, plan_.account, request, unchanged);
        if (!sent.ok()) {
            error::Error failure = std::move(sent).take_error();
            (void)app_.progress(metadata_notice(command_.run, page.idempotency_key));
            const auto& problem = failure.problem();
            // A 409 with code operation_failed is the only failure treated as a proven outcome.
            // The journal is checked unchanged, the pending page is cleared and written back, and
            // the command still fails with code 4 without sending the next page.
            if (problem && problem->status == 409 && problem->code == "operation_failed") {
                TRY(journal_unchanged(lock_, path_, snapshot));
                journal_.pending.reset();
                TRY(write_journal(lock_, app_.config_store.dir(), path_, journal_));
                return error::Error(4,
                                    "The server confirmed that the original operation failed. No next page was "
                                    "submitted. Inspect current status and resolve its refusal before explicitly "
                                    "running this same synchronization again.");
            }
            (void)app_.progress(
                "The original page outcome is unconfirmed. Preserve the original run and request key shown above. "
                "Inspect the run and original operation; --recover-original requires its unchanged original "
                "metadata.");
            // Any other failure leaves the pending page in the journal, so a later command must
            // recover it.
            return failure;
        }
        // On success the journal must still match the snapshot before the pending page is cleared
        // and written back.
        TRY(journal_unchanged(lock_, path_, snapshot));
        journal_.pending.reset();
        TRY(write_journal(lock_, app_.config_store.dir(), path_, journal_));
        TRY(app_.print(flags_, *sent));
        const json::Value* data = sent->find("data");
        const json::Value* done = data != nullptr ? data->find("done") : nullptr;
        // A reply without a boolean data.done counts as not done, so the loop continues while
        // budget remains.
        return done != nullptr && done->is_bool() && done->as_bool();
    }

    // The pending page of an earlier command, replayed by its own principal or
    // resolved through its original receipt; true when the command ends.
    Result<bool> recover() {
        // Copied for the same reason as in send.
        const Pending page = *journal_.pending;
        // The file on disk must parse to the in-memory journal; its bytes become the snapshot
        // compared before clearing.
        auto snapshot = journal_snapshot(path_, journal_);
        if (!snapshot.ok()) {
            (void)app_.progress(metadata_notice(command_.run, page.idempotency_key));
            return std::move(snapshot).take_error();
        }
        auto principal = session_.principal_id(app_, flags_);
        if (!principal.ok()) {
            (void)app_.progress(metadata_notice(command_.run, page.idempotency_key));
            return std::move(principal).take_error();
        }
        if (!personal(*principal)) {
            (void)app_.progress(metadata_notice(command_.run, page.idempotency_key));
            return error::Error(4, "Registrar recovery requires a personal connection.");
        }
        // The same principal without --confirm-failed-operation replays the page under its
        // original key. Example: pending principal "p1" with current "p1" resends; current "p2",
        // or the confirm flag, takes the receipt path.
        if (page.original_principal_id == *principal && !command_.confirm_failed_operation) return send(*snapshot);

        // Resolves the page through its original receipt; the confirm flag, lock, path and
        // snapshot are passed along.
        auto resolved = recover_receipt(app_, flags_, session_, command_.run, page, command_.confirm_failed_operation,
                                        lock_, path_, *snapshot);
        if (!resolved.ok()) {
            (void)app_.progress(metadata_notice(command_.run, page.idempotency_key));
            return std::move(resolved).take_error();
        }
        // After resolution the pending page is cleared only if the journal still matches the
        // snapshot.
        TRY(journal_unchanged(lock_, path_, *snapshot));
        journal_.pending.reset();
        TRY(write_journal(lock_, app_.config_store.dir(), path_, journal_));
        TRY(app_.print(flags_, *resolved));
        TRY(app_.progress(
            "Original pending receipt resolved. Run this same synchronization explicitly to inspect current source, "
            "status and version before another page."));
        // The command ends after a resolved receipt even if pages remain; the user runs it again
        // to continue.
        return true;
    }

    app::App& app_;
    const inventory::Matches& flags_;
    const workflow::Session& session_;
    const SyncPlan& plan_;
    const Run& command_;
    // Held for the Runner's lifetime; every journal write and comparison checks it first.
    private_file::PrivateLock lock_;
    std::filesystem::path path_;
    // In-memory journal, written to disk after each change to its pending page.
    Journal journal_;
};

// The journal of this run as the directory holds it, or a fresh one.
Result<Journal> open_journal(const std::filesystem::path& path, const Journal& expected) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return expected;
        return not_verified();
    }
    auto bytes = private_file::read_metadata(path, 16384);
    if (!bytes.ok()) return not_verified();
    auto found = parse_journal(bytes->view());
    if (!found || (found->schema != kSchemaV1 && found->schema != kSchemaV2) || found->endpoint != expected.endpoint ||
        found->context_account_id != expected.context_account_id || found->run_id != expected.run_id ||
        (found->pending && !pending_valid(*found->pending)))
        return not_verified();
    return std::move(*found);
}

// Order: ensure the private directory, pick the journal path, take its lock, open the journal,
// apply the pending-page rules, then hand everything to a Runner.
Status run_pages(app::App& app, const inventory::Matches& flags, const workflow::Session& session,
                 const SyncPlan& plan, const Run& command) {
    const std::filesystem::path& dir = app.config_store.dir();
    TRY(private_file::ensure_private_dir(dir));
    // Every spelling of one portal shares its journal; one that an earlier
    // build named after the endpoint as typed is still the run's journal.
    const std::string& typed = session.client->origin();
    // current is named from the normalised record key of the origin; earlier is named from the
    // origin exactly as typed.
    const std::string key = endpoint::record_key(typed);
    const std::filesystem::path current = journal_path(dir, session.profile_name, key, plan.account, command.run);
    const std::filesystem::path earlier = journal_path(dir, session.profile_name, typed, plan.account, command.run);
    // Where the folder cannot be read, opening the current journal says so.
    auto found = config::current_or_earlier(current, earlier);
    // Whichever path current_or_earlier returns is used; if it fails, the current path is used.
    std::filesystem::path path = found.ok() ? std::move(found).take() : current;
    // A journal found at the earlier path records the typed endpoint, so the expected endpoint
    // must use that spelling to pass open_journal's check.
    const std::string& endpoint = path == earlier ? typed : key;
    // The lock file sits beside the chosen journal with ".lock" appended; if it cannot be taken
    // within kLockWait, the command fails with code 6.
    auto lock = private_file::PrivateLock::acquire(lock_path(path), private_file::kLockWait);
    if (!lock.ok())
        return error::Error(6, "Another process owns this original synchronization journal; inspect it before continuing.");

    Journal expected;
    expected.endpoint = endpoint;
    expected.context_account_id = plan.account;
    expected.run_id = command.run;
    Journal journal = TRY(open_journal(path, expected));

    // A pending page blocks a normal run; only --recover-original or a dry run goes on.
    if (journal.pending && !command.recover_original && !plan.dry_run)
        return error::Error(4,
                            "An original page outcome is unresolved. Inspect status and its operation, then explicitly "
                            "use --recover-original with this same run; no page was submitted.");
    // --confirm-failed-operation is refused unless a page is pending.
    if (command.confirm_failed_operation && !journal.pending) return not_verified();
    // A pending page needs schema V2 and a recorded personal principal. This refusal also applies
    // to a dry run, and it prints the run and key first.
    if (journal.pending && (journal.schema != kSchemaV2 || !journal.pending->original_principal_id ||
                            !personal(*journal.pending->original_principal_id))) {
        TRY(app.progress("Original synchronization " + command.run + "; request key " +
                         journal.pending->idempotency_key + ". Preserve this metadata for operator inspection."));
        return error::Error(4,
                            "This legacy pending page has no captured original personal principal. It cannot be "
                            "adopted by the current connection; no page was submitted.");
    }
    // The lock, path and journal move into the Runner, which keeps the lock for the rest of the
    // command.
    Runner runner(app, flags, session, plan, command, std::move(lock).take(), std::move(path), std::move(journal));
    return runner.run();
}

}  // namespace

// A request with an intent is a start: it posts intent_id to kBase under request.key. Otherwise it
// posts the page's phase, cursor and limit to the run's step path under the page key, with
// If-Match set to the page version. The reply goes through preview when the --dry-run flag is set,
// and through receipt otherwise.
Result<json::Value> mutate(app::App& app, const inventory::Matches& flags, const workflow::Session& session,
                           std::string_view account, const MutateRequest& request,
                           const std::function<Status()>& hook) {
    const bool start = request.intent.has_value();
    const std::string key = start ? request.key : request.page.idempotency_key;
    const std::optional<std::string>& principal = request.page.original_principal_id;
    // Only a step carrying a recorded principal has that principal and its key checked before
    // anything is sent.
    if (!start && principal && (!principal::valid_id(*principal) || !key_text(key)))
        return error::Error::usage(
            "The original authenticated identity or request key is invalid. Preserve the original metadata; no "
            "mutation was submitted.");

    workflow::Request sent;
    sent.method = "POST";
    json::Value body = json::Value::object();
    if (start) {
        sent.path = TRY(config::account_path(account, kBase));
        body.set("intent_id", json::Value(*request.intent));
    } else {
        sent.path = TRY(config::account_path(account, std::string(kBase) + "/" + request.run + "/actions/step"));
        body.set("phase", json::Value(request.page.phase));
        body.set("cursor", json::Value(request.page.cursor));
        body.set("limit", json::Value(static_cast<std::int64_t>(request.page.limit)));
        // The If-Match version makes the step conditional, so the server can refuse a page if the
        // run has moved on.
        sent.headers["If-Match"] = request.page.version;
    }
    sent.body = std::move(body);

    workflow::SendOptions options;
    options.original_key = key;
    options.prompt = false;
    // The caller's hook becomes the send guard. Without one, a step with a principal still gets a
    // guard that always passes.
    if (hook) {
        options.guard = hook;
    } else if (!start && principal) {
        options.guard = []() -> Status { return {}; };
    }
    // A step passes its recorded principal, or none, as the expected principal; a start never sets
    // one.
    if (!start) options.expected_principal = principal;

    // Read from the --dry-run flag here, not from plan.dry_run.
    const bool dry_run = inventory::boolean_flag(flags, "dry-run");
    const std::optional<std::string_view> run =
        start ? std::nullopt : std::optional<std::string_view>(request.run);
    const Pending* page = start ? nullptr : &request.page;
    const std::string account_text(account);
    // Captures run, page and account_text by reference; all of them live until send_inner returns.
    auto projection = [&](const json::Value& reply) -> Result<json::Value> {
        if (dry_run) return preview(reply, run, account_text, page);
        return receipt(reply, run, account_text, page);
    };
    return workflow::send_inner(app, flags, session, sent, options, projection);
}

// Asks for confirmation first for every command except a status read or a dry run. It then handles
// a status read, a start, or a single explicit step, and sends anything else to run_pages as a
// journaled run.
Status execute(app::App& app, const inventory::Matches& flags, const workflow::Session& session,
               const SyncPlan& plan) {
    if (!std::holds_alternative<StatusRead>(plan.command) && !plan.dry_run)
        TRY(app.confirm(flags, plan.account, kAction));

    if (const auto* status = std::get_if<StatusRead>(&plan.command)) {
        const Progress current = TRY(read(app, flags, session, status->run));
        return app.print(flags, current.projection);
    }
    if (const auto* start = std::get_if<Start>(&plan.command)) {
        MutateRequest request;
        request.intent = start->intent;
        request.key = start->key;
        // A start is not journaled. Its key comes from the command, and on failure the user is
        // reminded to keep the intent and key.
        auto result = mutate(app, flags, session, plan.account, request, nullptr);
        if (!result.ok()) {
            (void)app.progress(
                "Preserve the original --intent UUID and request key; inspect its operation before preparing another "
                "synchronization.");
            return std::move(result).take_error();
        }
        return app.print(flags, *result);
    }
    if (const auto* step = std::get_if<Step>(&plan.command)) {
        MutateRequest request;
        request.run = step->run;
        request.page = step->page;
        // An explicit step sends the given page once, with no journal and no guard hook.
        const json::Value result = TRY(mutate(app, flags, session, plan.account, request, nullptr));
        return app.print(flags, result);
    }
    return run_pages(app, flags, session, plan, std::get<Run>(plan.command));
}

}  // namespace registrar_sync
