// Carrying out a prepared DNS plan: which requests it makes, through which
// entry of the request engine, and how a record write that may have been
// saved is reported.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "app/app.hpp"
#include "core/text.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_perform.hpp"
#include "modules/dns_workflows/dns_workflows.hpp"
#include "modules/dns_workflows/original_plans.hpp"
#include "state/config.hpp"
#include "state/download.hpp"
#include "state/intents.hpp"

namespace dns_workflows {

namespace {

const char* const kUncertainTitle = "DNS save not confirmed";

std::string uncertain_message(std::string_view account) {
    return "We could not confirm whether DNS was saved. Your request key is retained. Run `orvanta operations list "
           "--account " +
           std::string(account) + "` to check the request status before trying again.";
}

// What a record write looks at when its send fails: everything the user was
// told on standard error since the send began, and whether an answer got as
// far as the verification.
class WriteWatch {
public:
    explicit WriteWatch(app::App& app) : app_(app), shown_from_(app.progress_shown.size()) {}

    bool told(std::string_view text) const {
        const std::string_view shown =
            std::string_view(app_.progress_shown).substr(std::min(shown_from_, app_.progress_shown.size()));
        return shown.find(text) != std::string_view::npos;
    }

    bool answer_reached = false;

private:
    app::App& app_;
    std::size_t shown_from_;
};

// A failed record write is reworded when the change may have reached the
// server: its key is kept on disk, the user was given the key, or an answer
// came back that could not be accepted. The rewording only changes the
// words; what can be recovered with the key stays as the pipeline left it.
error::Error uncertain_save(app::App& app, const inventory::Matches& flags, const workflow::Session& session,
                            std::string_view method, std::string_view path, const Plan& plan, const WriteWatch& watch,
                            error::Error failure) {
    // A preview saves nothing and keeps no key: its failure is exactly what
    // it says, never an uncertain save.
    if (plan.preview()) return failure;
    const int code = failure.code();
    if (code == 3 || code == 4 || code == 5 || code == 7) return failure;
    const std::string& message = failure.message();
    if (message.find("explicit --yes") != std::string::npos ||
        message.find("Confirmation did not match") != std::string::npos)
        return failure;
    // A different change still pending under this path's key, or the same
    // change with protected values: nothing was sent, and the message says
    // how to go on with the earlier one.
    if (config::names_pending_intent(failure)) return failure;

    const config::IntentScope scope = config::intent_scope(session.profile_name, session.profile.endpoint);
    auto held = app.config_store.has_bound_intent(scope, method, path);
    const bool intent = held.ok() && held.value();
    const std::string key = inventory::string_flag(flags, "idempotency-key");
    const bool key_told = !key.empty() && watch.told("Request intent: " + key + ".");
    if (!intent && !key_told && !watch.answer_reached) return failure;

    const std::string text = uncertain_message(plan.account);
    error::Error reworded(code, text);
    if (failure.problem()) {
        error::Problem problem = *failure.problem();
        problem.detail = text;
        problem.title = kUncertainTitle;
        reworded.set_problem(std::move(problem));
    }
    return reworded;
}

Status read_version(app::App& app, const inventory::Matches& flags, const workflow::Session& session, Plan& plan) {
    const std::string relative = TRY(plan.version_read_path());
    const std::string path = TRY(config::account_path(session.profile.account, relative));
    const config::ErasedDocument answer(TRY(session.request(app, flags, "GET", path, nullptr, {})));
    return plan.accept_version_read(*answer);
}

constexpr std::size_t kExportLimit = 16u * 1024u * 1024u;

std::string_view export_media(std::string_view format) {
    if (format == "json") return "application/json";
    if (format == "bind") return "text/plain";
    if (format == "csv") return "text/csv";
    if (format == "markdown") return "text/markdown";
    return "";
}

error::Error export_not_confirmed() {
    return error::Error(1, "The private DNS export was not confirmed; no contents were displayed.");
}

// The answer must be the export itself, declared as the format's media type
// and sent without any encoding that would make the file differ from it.
Status export_answer(const client::BytesResponse& answer, std::string_view media) {
    if (answer.status != 200) return invalid();
    const auto types = answer.headers.all("Content-Type");
    if (types.size() != 1) return invalid();
    for (char c : types.front()) {
        const auto b = static_cast<unsigned char>(c);
        if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return invalid();
    }
    if (text::trim_ascii(download::media_type(types.front())) != media) return invalid();
    const std::string* encoding = answer.headers.first("Content-Encoding");
    if (encoding != nullptr && *encoding != "identity") return invalid();
    return ok_status();
}

// The file is reserved before anything is asked, so a name that cannot be
// used costs no request; until the write begins, any failure removes it.
Result<json::Value> export_zone(app::App& app, const inventory::Matches& flags, const workflow::Session& session,
                                const Plan& plan, const std::string& path) {
    download::Destination destination = TRY(download::Destination::reserve(inventory::string_flag(flags, "file")));
    const std::string_view media = export_media(plan.format);
    if (media.empty() || !plan.zone) return invalid();
    const secret::Secret token = TRY(app.token(session.profile_name, session.profile, *session.client, flags));
    TRY(destination.verify());
    const client::Headers headers = {{"Accept", std::string(media)}, {"Accept-Encoding", "identity"}};
    auto got = session.client->request_bytes_once("GET", path, nullptr, headers, token.view(), kExportLimit);
    if (!got.ok()) return export_not_confirmed();
    const client::BytesResponse answer = std::move(got).take();
    TRY(export_answer(answer, media));
    TRY(download::validate(answer.body.view(), media, plan.format));
    TRY(destination.write(answer.body.view()));

    json::Value receipt = json::Value::object();
    receipt.set("format", json::Value(plan.format));
    receipt.set("saved_to", json::Value(destination.path().string()));
    receipt.set("zone", json::Value(plan.zone->text));
    json::Value out = json::Value::object();
    out.set("data", std::move(receipt));
    return out;
}

Result<json::Value> record_write(app::App& app, const inventory::Matches& flags, const workflow::Session& session,
                                 const Plan& plan, workflow::Request request) {
    // The path under which the pipeline keeps the write's key.
    const std::string path = TRY(config::account_path(session.profile.account, request.path));
    const std::string method = request.method;
    WriteWatch watch(app);
    auto projection = [&](const json::Value& reply) -> Result<json::Value> {
        watch.answer_reached = true;
        return plan.project(reply);
    };
    auto uncertain = [&](error::Error failure) {
        return uncertain_save(app, flags, session, method, path, plan, watch, std::move(failure));
    };
    return workflow::perform(app, flags, session, std::move(request), projection,
                             {.channel = workflow::Channel::protected_reply, .send_failed = uncertain});
}

}  // namespace

Result<json::Value> execute(app::App& app, const inventory::Matches& flags, const workflow::Session& session,
                            Plan& plan) {
    const Route route = plan.route();
    if (route == Route::Original) return original_plans::execute(app, flags, session, plan);

    if (plan.method != "GET" && !plan.preview()) TRY(session.bindable_account());
    if (plan.needs_version_read()) TRY(read_version(app, flags, session, plan));
    if (route == Route::Export) {
        const std::string path = TRY(config::account_path(session.profile.account, plan.path));
        return export_zone(app, flags, session, plan, path);
    }

    workflow::Request request(plan.method, plan.path, plan.body, plan.headers);
    if (route == Route::RecordWrite) return record_write(app, flags, session, plan, std::move(request));
    auto projection = [&plan](const json::Value& reply) { return plan.project(reply); };
    workflow::PerformOptions options;
    if (route == Route::Proposal) options.channel = workflow::Channel::dns_proposal;
    // A webhook whose request failed says so; an answer refused by its checks
    // stays the module error.
    if (plan.kind == PlanKind::Webhook) options.read_failed = options.send_failed = webhook_error;
    return workflow::perform(app, flags, session, std::move(request), projection, options);
}

}  // namespace dns_workflows
