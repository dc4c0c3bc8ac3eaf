// Carrying out a Workspace utility plan: a read through the session, a write
// through the mutation pipeline, and nothing printed before it is verified.
#include <string>
#include <utility>

#include "app/app.hpp"
#include "engine/workflow.hpp"
#include "modules/workspace_utilities/workspace_utilities.hpp"
#include "state/config.hpp"

namespace workspace_utilities {

namespace {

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

Status print(app::App& app, const inventory::Matches& leaf, json::Value value) {
    Status printed = app.print(leaf, value);
    config::erase_json(value);
    return printed;
}

}  // namespace

Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, UtilityPlan plan) {
    const std::string path = TRY(config::account_path(plan.account, plan.path()));
    if (!plan.write()) {
        const Answer answer(TRY(session.request(app, leaf, "GET", path, nullptr, {})));
        return print(app, leaf, TRY(project_read(plan, *answer)));
    }

    if (const auto* send = std::get_if<SetupSend>(&plan.kind)) {
        // Who receives the mail, and whether it carries the password, is said
        // before anything is sent, also for a preview.
        const std::string line = "Setup instructions recipient " + send->to +
                                 "; include mailbox password: " + (send->share_password ? "true" : "false") +
                                 "; company " + plan.account + ", Workspace " + std::to_string(plan.workspace) +
                                 ", mailbox " + std::to_string(plan.mailbox.value_or(0)) + ".";
        if (!app.progress(line).ok()) return error::Error::io();
    }

    client::Headers headers;
    headers["If-Match"] = plan.version.value_or("");
    workflow::Request request(std::string(plan.method()), path, plan.body, std::move(headers));
    auto projection = [&plan](const json::Value& reply) { return project_write(plan, reply); };
    json::Value result = TRY(workflow::send(app, leaf, session, request, projection));
    json::Value final_state = TRY(workflow::wait_if_requested(app, leaf, session, std::move(result)));
    return print(app, leaf, std::move(final_state));
}

Status ModulePlan::execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) {
    if (!plan_) return invalid();
    UtilityPlan plan = std::move(*plan_);
    plan_.reset();
    return workspace_utilities::execute(app, leaf, session, std::move(plan));
}

}  // namespace workspace_utilities
