// Carrying out a platform administration plan: the reads through the paged
// reader, the actions through the mutation pipeline, each answer verified by
// the plan before anything is shown.
#include "app/app.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_pages.hpp"
#include "modules/workspace_administration/workspace_administration.hpp"
#include "state/config.hpp"

namespace workspace_administration {

Result<json::Value> execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                            Plan& plan) {
    if (plan.method == "GET")
        return workflow::read_pages(app, leaf, session, plan, inventory::boolean_flag(leaf, "all"));

    const std::string path = TRY(config::account_path(session.profile.account, plan.path));
    workflow::Request request(plan.method, path, plan.body, plan.headers);
    auto projection = [&plan](const json::Value& reply) { return plan.project(reply); };
    json::Value result = TRY(workflow::send(app, leaf, session, request, projection));
    return workflow::wait_if_requested(app, leaf, session, std::move(result));
}

}  // namespace workspace_administration
