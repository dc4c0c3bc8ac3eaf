// Carrying out a platform administration plan: the reads through the paged
// reader, the actions through the mutation pipeline, each answer verified by
// the plan before anything is shown.
#include <utility>

#include "app/app.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_perform.hpp"
#include "modules/workspace_administration/workspace_administration.hpp"
#include "state/config.hpp"

namespace workspace_administration {

Result<json::Value> execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                            Plan& plan) {
    workflow::Request request(plan.method, plan.path, plan.body, plan.headers);
    return workflow::perform(app, leaf, session, plan, std::move(request), {.follow = true});
}

}  // namespace workspace_administration
