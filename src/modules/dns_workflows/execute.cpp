// Carrying out a prepared DNS plan: which requests it makes, through which
// entry of the request engine, and how a record write that may have been
// saved is reported.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "app/app.hpp"
#include "state/config.hpp"
#include "modules/dns_workflows/dns_workflows.hpp"
#include "state/intents.hpp"
#include "engine/workflow.hpp"

namespace dns_workflows {

namespace {

const char* const kUncertainTitle = "DNS save not confirmed";

std::string uncertain_message(std::string_view account) {
    return "We could not confirm whether DNS was saved. Your request key is retained. Run `orvanta operations list "
           "--account " +
           std::string(account) + "` to check the request status before trying again.";
}

// Owns a decoded answer and wipes it however the step that reads it ends.
class Answer {
public:
    explicit Answer(json::Value value) : value_(std::move(value)) {}
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    ~Answer() { config::erase_json(value_); }
    const json::Value& operator*() const { return value_; }

private:
    json::Value value_;
};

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
                            const workflow::Request& request, const Plan& plan, const WriteWatch& watch,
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
    // A different change still pending under this path's key: nothing was
    // sent, and the message says how to settle the earlier one.
    if (message.starts_with("An earlier, different change to this path is unresolved")) return failure;

    const std::string scope = config::intent_scope(session.profile_name, session.profile.endpoint);
    auto held = app.config_store.has_bound_intent(scope, request.method, request.path);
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
    Answer answer(TRY(session.request(app, flags, "GET", path, nullptr, {})));
    return plan.accept_version_read(*answer);
}

Result<json::Value> read(app::App& app, const inventory::Matches& flags, const workflow::Session& session,
                         const Plan& plan, const std::string& path) {
    Answer answer(TRY(session.request(app, flags, "GET", path, nullptr, plan.headers)));
    return plan.project(*answer);
}

Result<json::Value> record_write(app::App& app, const inventory::Matches& flags, const workflow::Session& session,
                                 const Plan& plan, workflow::Request& request) {
    WriteWatch watch(app);
    auto projection = [&](const json::Value& reply) -> Result<json::Value> {
        watch.answer_reached = true;
        return plan.project(reply);
    };
    auto sent = workflow::send_protected(app, flags, session, request, projection);
    if (sent.ok()) return std::move(sent).take();
    return uncertain_save(app, flags, session, request, plan, watch, std::move(sent).take_error());
}

error::Error not_yet(std::string_view what) {
    return error::Error(1, std::string(what) + " cannot be carried out by this build yet; nothing was sent.");
}

}  // namespace

Result<json::Value> execute(app::App& app, const inventory::Matches& flags, const workflow::Session& session,
                            Plan& plan) {
    const Route route = plan.route();
    // Webhook answers and zone downloads have their own verification, which
    // this build does not have; nothing is sent rather than something shown
    // unchecked.
    if (route == Route::Original) return not_yet("Original DNS plan recovery");
    if (route == Route::Export) return not_yet("Zone exports");
    if (plan.kind == PlanKind::Webhook) return not_yet("Webhook commands");

    if (plan.needs_version_read()) TRY(read_version(app, flags, session, plan));
    const std::string path = TRY(config::account_path(session.profile.account, plan.path));
    if (route == Route::Read) return read(app, flags, session, plan, path);

    workflow::Request request(plan.method, path, plan.body, plan.headers);
    auto projection = [&plan](const json::Value& reply) { return plan.project(reply); };
    switch (route) {
        case Route::RecordWrite:
            return record_write(app, flags, session, plan, request);
        case Route::Proposal:
            return workflow::send_dns_proposal(app, flags, session, request, projection);
        case Route::Write:
            return workflow::send(app, flags, session, request, projection);
        case Route::Original:
        case Route::Export:
        case Route::Read:
            break;
    }
    return invalid();
}

}  // namespace dns_workflows
