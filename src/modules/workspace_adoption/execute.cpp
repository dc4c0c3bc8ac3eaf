// Carrying out an adoption plan: the inspection with its new private review
// file, and the commit that re-inspects, leaves its durable marker and sends
// one POST under the review's own key and principal. An uncertain commit is
// only ever resolved by an explicit --recover of the same request.
#include <sys/stat.h>

#include <set>

#include "app/app.hpp"
#include "core/output.hpp"
#include "engine/validators.hpp"
#include "engine/workflow.hpp"
#include "modules/workspace_adoption/workspace_adoption.hpp"
#include "state/config.hpp"

namespace workspace_adoption {

namespace {

using service_imports::invalid;

// The inspection posts to this path plus "/inspect"; the commit posts to the path itself, under
// the account.
constexpr std::string_view kBase = "/admin/workspace/adoptions";
// The operation name that both the dry-run preview and the real receipt must carry.
constexpr std::string_view kAction = "admin.workspace.adoptions.commit";
// The only operation statuses a commit receipt may report; any other status, or none, is refused.
constexpr std::string_view kStatuses[] = {"queued",    "failed",     "running",          "succeeded",
                                          "cancelled", "cancelling", "awaiting_payment", "requires_approval",
                                          "requires_reconciliation"};

error::Error not_personal() {
    return error::Error(4, "Workspace adoption requires a personal administrator connection.");
}

// Owns an answer and wipes it however the step that reads it ends.
struct Answer {
    json::Value value;
    ~Answer() { config::erase_json(value); }
};

// Writes the review as JSON text and drops one trailing newline. It goes out as a progress line,
// so the printed result stays the summary or receipt.
Status show_review(app::App& app, const json::Value& review) {
    std::string text;
    TRY(output::write_output(text, review, "json", {}));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return app.progress(text);
}

// nullopt for a missing or non-integer value; callers add their own range checks.
std::optional<std::int64_t> integer(const json::Value* v) {
    if (v == nullptr || !v->is_integer()) return std::nullopt;
    return v->as_int64();
}

// The inspection POST under the bound token.
Result<json::Value> inspect_request(const workflow::Session& session, std::string_view account,
                                    const json::Value& body, const secret::Secret& token) {
    // The token is passed explicitly. Only the answer's value is returned; a failed request
    // returns its error unchanged.
    const std::string path = TRY(config::account_path(account, std::string(kBase) + "/inspect"));
    auto answer = session.client->request_with_status("POST", path, &body, {}, token.view());
    if (!answer.ok()) return std::move(answer).take_error();
    return std::move(answer->value);
}

// Outside a dry run, the review file is reserved before any access is obtained or any request
// sent. The connection must be personal, and the reserved file is verified as still the same
// private file just before the inspection. A dry run prints the review with write_checks_performed
// false and saves nothing. Otherwise a new intent UUID and idempotency key are generated and saved
// with the input, principal and snapshot version. The review is shown, and a summary without the
// key is printed.
Status inspect(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, AdoptionPlan& plan,
               const Inspect& mode) {
    std::optional<reviewed_import::ReviewFile> file;
    if (!plan.dry_run) file.emplace(TRY(reviewed_import::ReviewFile::reserve(mode.file)));
    const workflow::BoundAccess access = TRY(session.bound_access(app, leaf));
    if (!registrar_sync::personal(access.principal_id)) return not_personal();
    if (file) TRY(private_file::verify_same_private(file->path(), file->file()));
    Answer answer{TRY(inspect_request(session, plan.account, mode.input, access.token))};
    json::Value review = TRY(workspace_adoption::review(answer.value, mode.input, false, 0));
    if (plan.dry_run) {
        json::Value preview = json::Value::object();
        preview.set("data", std::move(review));
        preview.set("dry_run", true);
        preview.set("write_checks_performed", false);
        return app.print(leaf, preview);
    }
    // New on each inspection. The commit later reads both back from the file, so a recovery
    // repeats the same request key.
    const std::string intent = TRY(service_imports::random_uuid());
    const std::string key = TRY(config::random_hex(24));
    json::Value document = json::Value::object();
    document.set("context_account_id", json::Value(plan.account));
    document.set("endpoint", json::Value(plan.endpoint));
    document.set("expires_at", review["expires_at"]);
    document.set("idempotency_key", json::Value(key));
    document.set("input", mode.input);
    document.set("intent_id", json::Value(intent));
    document.set("original_principal_id", json::Value(access.principal_id));
    document.set("reviewed_at", review["reviewed_at"]);
    document.set("schema", json::Value(kSchemaV2));
    document.set("snapshot_version", review["snapshot_version"]);
    // The publish result is held so the document can be erased before TRY may return on a failed
    // publish.
    auto published = file->publish(document);
    config::erase_json(document);
    TRY(std::move(published));
    TRY(show_review(app, review));
    json::Value summary = json::Value::object();
    summary.set("context_account_id", json::Value(plan.account));
    summary.set("expires_at", review["expires_at"]);
    summary.set("intent_id", json::Value(intent));
    // The summary names the file and the target company but not the key or the rest of the input.
    summary.set("saved_to", json::Value(mode.file));
    summary.set("target_account_id", mode.input["account_id"]);
    return app.print(leaf, summary);
}

// The order of steps matters. The proof, the refusal of service-client flags and the marker check
// all run before confirmation. The schema and original principal are checked before any access is
// used, and re-inspection comes before the POST. The POST reuses the review's key, intent and
// snapshot version (as If-Match), so a recovery sends the same request.
Status commit(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, AdoptionPlan& plan,
              const Commit& mode) {
    const reviewed_import::ReviewProof& proof = *plan.proof;
    TRY(proof.verify());
    if (!inventory::string_flag(leaf, "service-client-id").empty() ||
        inventory::boolean_flag(leaf, "service-secret-stdin"))
        return not_personal();
    const json::Value& review = mode.review;
    const json::Value* intent = review.find("intent_id");
    if (intent == nullptr || !intent->is_string()) return invalid();
    const std::filesystem::path marker = reviewed_import::marker_path(
        app.config_store.dir(), plan.endpoint, plan.account, intent->as_string(), "workspace-adoption");
    if (!mode.recover && !plan.dry_run) {
        struct stat st {};
        // lstat counts any entry at the marker path, a symlink included, as an earlier submission.
        if (::lstat(marker.c_str(), &st) == 0)
            return error::Error(4,
                                "The original adoption has a durable submission marker. Use explicit recovery; no "
                                "supplier inspection or POST was submitted.");
    }
    if (!plan.dry_run)
        TRY(app.confirm(leaf, plan.account, "adopt the exact reviewed company, identities, quota and billing"));
    // Only the v2 schema records the original principal; an older review is refused before
    // anything is sent.
    if (review["schema"].as_string() != kSchemaV2)
        return error::Error(4,
                            "Legacy reviews cannot acquire original connection provenance by adding a principal "
                            "field; no POST was submitted.");
    const json::Value* original = review.find("original_principal_id");
    if (original == nullptr || !original->is_string() || !registrar_sync::personal(original->as_string()))
        return reviewed_import::legacy_principal();
    const workflow::BoundAccess access = TRY(session.bound_access(app, leaf));
    // The bound connection must be the same principal that made the review.
    if (access.principal_id != original->as_string())
        return error::Error(6, "The original adoption belongs to another personal connection; no POST was submitted.");

    std::optional<json::Value> reinspected;
    // Recovery skips re-inspection so that it sends only the original request. A normal commit
    // re-inspects with the reviewed input and timestamp and refuses if snapshot_version differs
    // from the review's.
    if (!mode.recover) {
        json::Value body = review["input"];
        body.set("reviewed_at", review["reviewed_at"]);
        Answer answer{TRY(inspect_request(session, plan.account, body, access.token))};
        // The request body is erased once sent; the answer is wiped by Answer when this block
        // ends.
        config::erase_json(body);
        const std::int64_t at = TRY(service_imports::number(review.find("reviewed_at"), false));
        reinspected = TRY(workspace_adoption::review(answer.value, review["input"], true, at));
        if (!((*reinspected)["snapshot_version"] == review["snapshot_version"]))
            return error::Error(6, "The reviewed identities, quota, ownership or prices changed; no adoption was "
                                   "submitted.");
        TRY(show_review(app, *reinspected));
    }

    const std::string_view key = TRY(service_imports::string(review.find("idempotency_key")));
    const std::string_view version = TRY(service_imports::string(review.find("snapshot_version")));
    json::Value body = review["input"];
    body.set("reviewed_at", review["reviewed_at"]);
    body.set("intent_id", *intent);
    client::Headers headers;
    headers["If-Match"] = std::string(version);
    workflow::Request request("POST", TRY(config::account_path(plan.account, kBase)), std::move(body),
                              std::move(headers));

    std::optional<reviewed_import::Attempt> attempt;
    // The attempt (and its marker) is reserved before the POST. A crash after sending therefore
    // leaves a marker, which blocks a plain commit and leaves recovery as the only way forward.
    if (!plan.dry_run) attempt.emplace(TRY(reviewed_import::Attempt::reserve(marker, review, mode.recover)));
    const reviewed_import::Attempt* held = attempt ? &*attempt : nullptr;
    // Rechecks the proof against the held attempt; it is handed to the send, and the same check
    // runs again after a successful send.
    auto guard = [&proof, held]() { return reviewed_import::recheck(proof, held); };
    // reinspected is null under recovery, so project_commit then skips the price comparison.
    const CommitContext context{plan.account, plan.dry_run, review, reinspected ? &*reinspected : nullptr};
    auto projection = [&context](const json::Value& answer) { return project_commit(context, answer); };
    const std::string intent_text(intent->as_string());
    // Replaces the first {} with the intent and the next with the key; both messages passed here
    // contain exactly two. A failure to show the line is ignored.
    auto notice = [&](std::string_view text) {
        std::string line(text);
        line.replace(line.find("{}"), 2, intent_text);
        line.replace(line.find("{}"), 2, key);
        (void)app.progress(line);
    };
    auto sent = workflow::send_original_bound(app, leaf, session, request, key, original->as_string(), guard,
                                              projection);
    // No retry is attempted; the marker and review stay in place for an explicit recovery.
    if (!sent.ok()) {
        notice("Original adoption {}; request key {}. Preserve the review and marker; no automatic retry was made.");
        return std::move(sent).take_error();
    }
    auto rechecked = reviewed_import::recheck(proof, held);
    if (!rechecked.ok()) {
        notice("Original intent {}; request key {}. Preserve the original private review and marker; no confirmed "
               "local result was displayed.");
        return std::move(rechecked).take_error();
    }
    json::Value result = TRY(workflow::wait_if_requested(app, leaf, session, std::move(sent).take()));
    return app.print(leaf, result);
}

}  // namespace

// True only when both prices are present and the receipt's value equals the re-inspected review's.
bool committed(const json::Value* receipt_price, const json::Value& reinspected) {
    const json::Value* reviewed = reinspected.find("monthly_price_excl");
    if (receipt_price == nullptr || reviewed == nullptr) return false;
    return *receipt_price == *reviewed;
}

// For a dry run, the answer must carry dry_run true, the commit action, the context account and a
// plan equal to the input's target, domain and billing. The preview is then rebuilt from the
// input. For a real commit, the operation and data are checked against the review input before a
// fixed-key receipt is built.
Result<json::Value> project_commit(const CommitContext& context, const json::Value& answer) {
    const json::Value& input = context.review["input"];
    if (context.dry_run) {
        const json::Value* data = answer.find("data");
        if (data == nullptr) return invalid();
        TRY(service_imports::flag(*data, "dry_run", true));
        const json::Value* action = data->find("action");
        const auto account = integer(data->find("account_id"));
        const json::Value* plan = data->find("plan");
        // The account is compared as decimal text: 42 becomes "42", so a context of "042" would
        // not match.
        if (action == nullptr || !action->is_string() || action->as_string() != kAction || !account ||
            *account < 1 || std::to_string(*account) != context.account || plan == nullptr || !plan->is_object())
            return invalid();
        for (auto [member, key] : {std::pair<std::string_view, std::string_view>{"target_account_id", "account_id"},
                                   {"domain", "domain"},
                                   {"billing", "billing"}})
            if (!(plan->operator[](member) == input[key])) return invalid();
        json::Value inner = json::Value::object();
        inner.set("billing", input["billing"]);
        inner.set("domain", input["domain"]);
        inner.set("dry_run", true);
        inner.set("target_account_id", input["account_id"]);
        json::Value out = json::Value::object();
        out.set("data", std::move(inner));
        return out;
    }

    const json::Value* operation = answer.find("operation");
    if (operation == nullptr || !operation->is_object()) return invalid();
    const json::Value* status = operation->find("status");
    bool known = false;
    if (status != nullptr && status->is_string())
        for (std::string_view s : kStatuses) known = known || status->as_string() == s;
    const json::Value* id = operation->find("id");
    const auto op_account = integer(operation->find("account_id"));
    const json::Value* action = operation->find("action");
    // The operation's account must be the review's saved context account, compared as decimal
    // text.
    if (!known || id == nullptr || !id->is_string() || !admin_people::uuid(id->as_string()) || !op_account ||
        *op_account < 1 || std::to_string(*op_account) != context.review["context_account_id"].as_string() ||
        action == nullptr || !action->is_string() || action->as_string() != kAction)
        return invalid();

    const json::Value* data = answer.find("data");
    if (data == nullptr || !data->is_object()) return invalid();
    const json::Value* mailboxes = input.find("mailboxes");
    if (mailboxes == nullptr || !mailboxes->is_array()) return invalid();
    const auto count = static_cast<std::int64_t>(mailboxes->as_array().size());
    if (!(data->operator[]("account_id") == input["account_id"])) return invalid();
    const auto mailbox_count = integer(data->find("mailbox_count"));
    // The server must report exactly the reviewed number of mailboxes, for example 3 when the
    // input lists three.
    if (!mailbox_count || *mailbox_count < 1 || *mailbox_count != count) return invalid();
    const json::Value* currency = data->find("currency");
    if (currency == nullptr || !currency->is_string() || currency->as_string() != "EUR") return invalid();
    // billing must be present in the data and equal to the reviewed input's billing.
    if (!(data->operator[]("billing") == input["billing"]) || data->find("billing") == nullptr) return invalid();
    TRY(service_imports::flag(*data, "password_reset", false));
    TRY(service_imports::flag(*data, "dns_published", false));
    const json::Value* price = data->find("monthly_price_excl");
    const std::uint64_t cents = TRY(money(price));
    const bool invoice = input["billing"].as_string() == "invoice";
    // Invoice billing requires a non-zero price, and any other billing requires zero: "invoice"
    // with 0.00 is refused, and so is another billing with 12.50.
    if (invoice ? cents == 0 : cents != 0) return invalid();
    if (context.reinspected != nullptr && !committed(price, *context.reinspected)) return invalid();

    const json::Value* tasks = data->find("task_ids");
    // One task per mailbox plus one more: 3 mailboxes need exactly 4 task ids.
    if (tasks == nullptr || !tasks->is_array() || tasks->as_array().size() != static_cast<std::size_t>(count) + 1)
        return invalid();
    std::set<std::int64_t> seen;
    for (const json::Value& task : tasks->as_array()) {
        const auto n = integer(&task);
        // A repeated id fails the insert and refuses the receipt.
        if (!n || *n < 1 || !seen.insert(*n).second) return invalid();
    }
    const auto workspace = integer(data->find("workspace_id"));
    if (!workspace || *workspace < 1) return invalid();
    const auto domain = integer(data->find("domain_id"));
    if (!domain || *domain < 1) return invalid();

    json::Value out_data = json::Value::object();
    out_data.set("account_id", input["account_id"]);
    out_data.set("billing", input["billing"]);
    out_data.set("currency", "EUR");
    out_data.set("dns_published", false);
    out_data.set("domain_id", *data->find("domain_id"));
    out_data.set("local_adoption_confirmed", true);
    out_data.set("mailbox_count", *data->find("mailbox_count"));
    out_data.set("monthly_price_excl", *price);
    out_data.set("password_reset", false);
    // Any known status still yields a receipt; only "succeeded" marks synchronization as complete.
    out_data.set("synchronization_complete", status->as_string() == "succeeded");
    out_data.set("synchronization_status", *status);
    out_data.set("task_ids", *tasks);
    // Optional, but when present it must be a UUID string.
    if (const json::Value* task_intent = data->find("task_intent_id")) {
        if (!task_intent->is_string() || !admin_people::uuid(task_intent->as_string())) return invalid();
        out_data.set("task_intent_id", *task_intent);
    }
    out_data.set("workspace_id", *data->find("workspace_id"));
    json::Value out_operation = json::Value::object();
    out_operation.set("account_id", *operation->find("account_id"));
    out_operation.set("action", *action);
    out_operation.set("id", *id);
    out_operation.set("status", *status);
    json::Value out = json::Value::object();
    out.set("data", std::move(out_data));
    out.set("operation", std::move(out_operation));
    return out;
}

// An Inspect mode runs the inspection; any other mode is read as a Commit.
Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, AdoptionPlan& plan) {
    if (const auto* mode = std::get_if<Inspect>(&plan.mode)) return inspect(app, leaf, session, plan, *mode);
    return commit(app, leaf, session, plan, std::get<Commit>(plan.mode));
}

}  // namespace workspace_adoption
