// Carrying out a profile CSV plan: the export read, the import preview that
// writes the review, the one guarded commit of a review and the bulk change.
// Nothing of an answer is printed or written before it is verified.
#include <type_traits>

#include "app/app.hpp"
#include "core/digest.hpp"
#include "engine/validators.hpp"
#include "engine/workflow.hpp"
#include "modules/mail_signatures/mail_signatures.hpp"
#include "modules/profile_csv/detail.hpp"
#include "modules/profile_csv/profile_csv.hpp"
#include "state/config.hpp"

namespace profile_csv {

namespace {

// Bound on the exported CSV text taken from an answer; a missing, non-string or longer value is
// rejected before anything is written to the reserved file.
constexpr std::size_t kMaxCsv = 2097152;
// Bound on the preview token; together with the empty check, only a token of 1 to kMaxToken bytes
// is accepted.
constexpr std::size_t kMaxToken = 900000;
// The largest "updated" count a commit or bulk answer may report; a larger count rejects the whole
// answer.
constexpr std::uint64_t kMaxUpdated = 500;
// The action a dry-run import answer must echo, and the operation kind that
// workspace_administration::operation checks for a commit; kBulk plays the same part for the bulk
// change.
constexpr std::string_view kImport = "workspace.profiles.csv.import";
constexpr std::string_view kBulk = "workspace.profiles.bulk";

// Replaces the request error's message but keeps its code, so nothing of a failed export answer is
// shown.
const char* const kExportFailed = "The profile CSV export was not confirmed; no response was displayed.";
// Used for every failure of the guarded send, including a failed guard or projection, because the
// original request's outcome must then be inspected before anything is sent again.
const char* const kCommitFailed =
    "The CSV import was not confirmed. Preserve this exact private review and original request key; inspect the "
    "original operation before another submission.";

// Owns a value and wipes it however the step that holds it ends.
class Wiped {
public:
    // Ownership is taken by move; the destructor erases the value with config::erase_json on every
    // way out, including early TRY returns.
    explicit Wiped(json::Value value) : value_(std::move(value)) {}
    // Copying is deleted so the wrapper can never hand out a second copy that it would not wipe.
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { config::erase_json(value_); }
    const json::Value& operator*() const { return value_; }
    json::Value& get() { return value_; }

private:
    json::Value value_;
};

// Gives nullopt for a null pointer or a non-number, otherwise what as_int64 gives, so a comparison
// with an expected id fails whenever the member is absent or unusable.
std::optional<std::int64_t> integer(const json::Value* v) {
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->as_int64();
}

// Example: workspace 42 with suffix "/export" gives "/workspaces/42/profiles/export";
// config::account_path then places it under the account.
std::string profiles_path(std::int64_t workspace, std::string_view suffix) {
    return "/workspaces/" + std::to_string(workspace) + "/profiles" + std::string(suffix);
}

// Every printed value goes through here, so it is wiped after app.print returns, whatever status
// it returns.
Status print(app::App& app, const inventory::Matches& leaf, json::Value result) {
    Wiped shown(std::move(result));
    return app.print(leaf, *shown);
}

Status run_export(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, const Plan& plan,
                  Export& e) {
    // Under --dry-run no file was reserved and no request is sent; the printed data only says that
    // no file was created.
    if (!e.output) {
        json::Value data = json::Value::object();
        data.set("dry_run", true);
        data.set("file_created", false);
        data.set("workspace_id", plan.workspace);
        json::Value out = json::Value::object();
        out.set("data", std::move(data));
        return print(app, leaf, std::move(out));
    }
    const std::string path = TRY(config::account_path(session.profile.account, profiles_path(plan.workspace, "/export")));
    auto read = session.request(app, leaf, "GET", path, nullptr, {});
    // The request error's code is kept, its message replaced.
    if (!read.ok()) return error::Error(read.error().code(), kExportFailed);
    // Wiped when this function returns, whether or not the answer passes verification.
    const Wiped answer(std::move(read).take());
    // After base, data is an object naming this Workspace with a 64-hex string version, which is
    // why "version" can be copied below without further checks.
    const json::Value* data = TRY(base(*answer, plan.workspace));
    const json::Value* csv = data->find("csv");
    // All checks come before the write, so a rejected answer leaves the reserved file unwritten
    // for Reserved to remove.
    if (csv == nullptr || !csv->is_string() || csv->as_string().size() > kMaxCsv) return rejected();
    TRY(e.output->write(csv->as_string()));
    json::Value shown = json::Value::object();
    // Only the byte count and version are printed, never the CSV text.
    shown.set("bytes", static_cast<std::uint64_t>(csv->as_string().size()));
    shown.set("file_saved", true);
    shown.set("version", (*data)["version"]);
    shown.set("workspace_id", plan.workspace);
    json::Value out = json::Value::object();
    out.set("data", std::move(shown));
    return print(app, leaf, std::move(out));
}

// The preview's projection: the verified answer becomes the review, which is
// written unless this is a dry run, and the printed value.
Result<json::Value> preview_result(const json::Value& answer, const workflow::Session& session, const Plan& plan,
                                   Preview& p, bool dry_run) {
    const json::Value* data = TRY(base(answer, plan.workspace));
    const json::Value* token = data->find("preview_token");
    if (token == nullptr || !token->is_string() || token->as_string().empty() ||
        token->as_string().size() > kMaxToken)
        return rejected();
    // Safe to read as a string because base has already verified it.
    const std::string& version = (*data)["version"].as_string();
    // The version must be the SHA-256 hex digest of the token itself; check_review holds a review
    // to the same relation at commit time.
    if (digest::sha256_hex(token->as_string()) != version) return rejected();
    const json::Value* changes = data->find("changes");
    if (changes == nullptr) return rejected();
    // The change list is validated before it is projected, stored in the review or printed.
    TRY(validate_changes(*changes));

    Review review;
    review.endpoint = session.profile.endpoint;
    review.account = session.profile.account;
    review.workspace = plan.workspace;
    review.version = version;
    review.preview_token = secret::Secret(token->as_string());
    // A fresh key per preview; the commit later sends under exactly this key through
    // send_original_guarded.
    review.key = TRY(config::random_hex(32));
    // The review keeps the projected list, and the printed changes are projected again from that
    // stored copy, so what is shown matches what is kept.
    review.changes = TRY(mail_signatures::project_profile_changes(*changes));
    // Under --dry-run the review is built but never written; the reserved file exists only when
    // not a dry run.
    if (!dry_run && p.review_output) {
        const secret::Secret text = write_review(review);
        // A review its commit would not read is no review: nothing is kept.
        if (text.size() > kMaxReview) return rejected();
        TRY(p.review_output->write(text.view()));
    }
    json::Value shown = json::Value::object();
    shown.set("changes", TRY(mail_signatures::project_profile_changes(review.changes)));
    shown.set("dry_run", dry_run);
    // True whenever this is not a dry run, because reaching this line then means the write above
    // succeeded.
    shown.set("review_file_saved", !dry_run);
    shown.set("version", version);
    shown.set("workspace_id", plan.workspace);
    json::Value out = json::Value::object();
    out.set("data", std::move(shown));
    return out;
}

Status run_preview(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, const Plan& plan,
                   Preview& p) {
    const bool dry_run = inventory::boolean_flag(leaf, "dry-run");
    const std::string path =
        TRY(config::account_path(session.profile.account, profiles_path(plan.workspace, "/import/preview")));
    json::Value body = json::Value::object();
    body.set("csv", p.csv.view());
    workflow::Request request("POST", path, std::move(body));
    // The projection runs on the reply inside workflow::send, so the review is written only after
    // the answer has been verified.
    auto projection = [&](const json::Value& reply) { return preview_result(reply, session, plan, p, dry_run); };
    return print(app, leaf, TRY(workflow::send(app, leaf, session, request, projection)));
}

// Before each step of the send: the review is still the file read during
// preparation, with the same bytes.
Status review_guard(const Commit& c) {
    // Refuses when the path no longer names the file opened during preparation, for example after
    // a rename or replacement.
    TRY(private_file::verify_same_private(c.review_path, c.review_handle));
    const secret::Secret bytes = TRY(private_file::read_private(c.review_path, kMaxReview));
    // Compared with the digest of the bytes parsed in commit_plan; any change to the file since
    // then rejects the send.
    if (digest::sha256_hex(bytes.view()) != c.digest) return rejected();
    return ok_status();
}

Status run_commit(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, const Plan& plan,
                  const Commit& c) {
    // A review answers only for the connection it was previewed with.
    if (c.review.endpoint != session.profile.endpoint || c.review.account != session.profile.account)
        return rejected();
    const bool dry_run = inventory::boolean_flag(leaf, "dry-run");
    const std::string path =
        TRY(config::account_path(session.profile.account, profiles_path(plan.workspace, "/import")));
    json::Value body = json::Value::object();
    body.set("preview_token", c.review.preview_token.view());
    client::Headers headers;
    // The version is sent quoted as an If-Match value, e.g. version v becomes "\"v\"".
    headers["If-Match"] = "\"" + c.review.version + "\"";
    workflow::Request request("POST", path, std::move(body), std::move(headers));
    // review_guard runs before each step of the send, not just once at the start.
    auto guard = [&c]() { return review_guard(c); };
    auto projection = [&](const json::Value& reply) {
        return project_result(reply, plan.workspace, plan.account, kImport, dry_run);
    };
    // Sent under the review's own key rather than a new one, so a repeated commit of the same
    // review reuses the original request key.
    auto sent = workflow::send_original_guarded(app, leaf, session, request, c.review.key, guard, projection);
    // Whatever failed, the one thing to do is keep the review and its key.
    if (!sent.ok()) return error::Error(sent.error().code(), kCommitFailed);
    return print(app, leaf, std::move(sent).take());
}

Status run_bulk(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, const Plan& plan,
                const Bulk& b) {
    const bool dry_run = inventory::boolean_flag(leaf, "dry-run");
    const std::string path = TRY(config::account_path(session.profile.account, profiles_path(plan.workspace, "/bulk")));
    client::Headers headers;
    // bulk_plan stripped every quote from the version, so exactly one pair is added here.
    headers["If-Match"] = "\"" + b.version + "\"";
    // The body was checked by validate_bulk during preparation and is sent as it was read.
    workflow::Request request("POST", path, b.body, std::move(headers));
    auto projection = [&](const json::Value& reply) {
        return project_result(reply, plan.workspace, plan.account, kBulk, dry_run);
    };
    return print(app, leaf, TRY(workflow::send(app, leaf, session, request, projection)));
}

}  // namespace

Result<const json::Value*> base(const json::Value& answer, std::int64_t workspace) {
    const json::Value* data = answer.find("data");
    if (data == nullptr || !data->is_object()) return rejected();
    // A missing or non-integer workspace_id gives nullopt, which never equals the expected
    // workspace.
    if (integer(data->find("workspace_id")) != workspace) return rejected();
    const json::Value* version = data->find("version");
    if (version == nullptr || !version->is_string() || !detail::lower_hex(version->as_string(), 64))
        return rejected();
    return data;
}

Result<json::Value> project_result(const json::Value& answer, std::int64_t workspace, std::int64_t account,
                                   std::string_view operation, bool dry_run) {
    // A dry-run answer is verified without base: it must carry dry_run true, this account, the
    // expected action and a plan naming this Workspace.
    if (dry_run) {
        const json::Value& data = answer["data"];
        const json::Value* flag = data.find("dry_run");
        if (flag == nullptr || !flag->is_bool() || !flag->as_bool()) return rejected();
        if (integer(data.find("account_id")) != account) return rejected();
        const json::Value* action = data.find("action");
        if (action == nullptr || !action->is_string() || action->as_string() != operation) return rejected();
        if (integer(data["plan"].find("workspace_id")) != workspace) return rejected();
        json::Value shown = json::Value::object();
        shown.set("dry_run", true);
        shown.set("workspace_id", workspace);
        json::Value out = json::Value::object();
        out.set("data", std::move(shown));
        return out;
    }
    const json::Value* data = TRY(base(answer, workspace));
    const json::Value* updated = data->find("updated");
    // The count must be a number that as_uint64 accepts; anything else, or a missing member,
    // leaves it empty and rejects the answer.
    const auto count = updated != nullptr && updated->is_number() ? updated->as_uint64() : std::nullopt;
    if (!count || *count > kMaxUpdated) return rejected();
    const json::Value* free = data->find("free");
    // Only an answer reporting free as true is accepted, so the printed value can state it as a
    // constant.
    if (free == nullptr || !free->is_bool() || !free->as_bool()) return rejected();
    // The operation record is verified against the account and the kind passed in, kImport for a
    // commit and kBulk for a bulk change.
    json::Value op = TRY(workspace_administration::operation(answer["operation"], account, operation));
    json::Value shown = json::Value::object();
    shown.set("free", true);
    shown.set("updated", *count);
    shown.set("version", (*data)["version"]);
    shown.set("workspace_id", workspace);
    json::Value out = json::Value::object();
    out.set("data", std::move(shown));
    out.set("operation", std::move(op));
    return out;
}

Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, Plan& plan) {
    // Each variant alternative has its own branch, so every plan reaches exactly one run_
    // function; the plan is mutable because Export and Preview write through their Reserved
    // outputs.
    return std::visit(
        [&](auto& operation) -> Status {
            using T = std::decay_t<decltype(operation)>;
            if constexpr (std::is_same_v<T, Export>) return run_export(app, leaf, session, plan, operation);
            if constexpr (std::is_same_v<T, Preview>) return run_preview(app, leaf, session, plan, operation);
            if constexpr (std::is_same_v<T, Commit>) return run_commit(app, leaf, session, plan, operation);
            if constexpr (std::is_same_v<T, Bulk>) return run_bulk(app, leaf, session, plan, operation);
        },
        plan.operation);
}

Status ModulePlan::execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) {
    return profile_csv::execute(app, leaf, session, plan_);
}

}  // namespace profile_csv
