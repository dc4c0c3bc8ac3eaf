// Carrying out a demo mailbox plan: status is a plain read; create and
// reconcile are protected changes at the Workspace's current version.
#include <utility>

#include "app/app.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_perform.hpp"
#include "modules/workspace_demo_mailboxes/workspace_demo_mailboxes.hpp"
#include "state/config.hpp"

namespace workspace_demo_mailboxes {

Result<json::Value> execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                            Plan& plan) {
    client::Headers headers;
    if (plan.method != "GET") headers["If-Match"] = "\"" + plan.version + "\"";
    workflow::Request request(plan.method, plan.path, std::move(plan.body), std::move(headers));
    plan.body.reset();
    auto projection = [&plan](const json::Value& reply) { return plan.project(reply); };
    return workflow::perform(app, leaf, session, std::move(request), projection,
                             {.channel = workflow::Channel::protected_reply});
}

}  // namespace workspace_demo_mailboxes
