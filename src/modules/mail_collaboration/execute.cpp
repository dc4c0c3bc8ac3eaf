// Carrying out a delegate, list or room plan: reads through the paged
// reader, writes through the mutation pipeline, every answer through the
// plan's projection.
#include <memory>
#include <string>
#include <utility>

#include "app/app.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_perform.hpp"
#include "modules/mail_collaboration/mail_collaboration.hpp"
#include "state/config.hpp"

namespace mail_collaboration {

Result<json::Value> execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                            Plan& plan) {
    workflow::Request request(plan.method, plan.path, std::move(plan.body), {{"If-Match", "\"" + plan.version + "\""}});
    plan.body.reset();
    return workflow::perform(app, leaf, session, plan, std::move(request), {.follow = true});
}

Status ModulePlan::execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) {
    return workflow::print_wiped(app, leaf, mail_collaboration::execute(app, leaf, session, plan_));
}

}  // namespace mail_collaboration
