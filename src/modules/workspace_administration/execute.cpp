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
    json::Value result = TRY(workflow::read_or_send(app, leaf, session, plan,
                                                    workflow::Request(plan.method, plan.path, plan.body, plan.headers)));
    if (plan.method == "GET") return result;
    return workflow::wait_if_requested(app, leaf, session, std::move(result));
}

}  // namespace workspace_administration
