// Carrying out a Workspace utility plan: a read through the session, a write
// through the mutation pipeline, and nothing printed before it is verified.
#include <string>
#include <utility>

#include "app/app.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_perform.hpp"
#include "modules/workspace_utilities/workspace_utilities.hpp"
#include "state/config.hpp"

namespace workspace_utilities {

Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, UtilityPlan plan) {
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
    if (plan.write()) headers["If-Match"] = plan.version.value_or("");
    workflow::Request request(std::string(plan.method()), plan.path(), plan.body, std::move(headers));
    auto projection = [&plan](const json::Value& reply) {
        return plan.write() ? project_write(plan, reply) : project_read(plan, reply);
    };
    return workflow::print_wiped(app, leaf, workflow::perform(app, leaf, session, std::move(request), projection,
                                                              {.follow = true}));
}

Status ModulePlan::execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) {
    if (!plan_) return invalid();
    UtilityPlan plan = std::move(*plan_);
    plan_.reset();
    return workspace_utilities::execute(app, leaf, session, std::move(plan));
}

}  // namespace workspace_utilities
