// Carrying out a delegate, list or room plan: reads through the paged
// reader, writes through the mutation pipeline, every answer through the
// plan's projection.
#include <memory>
#include <string>
#include <utility>

#include "app/app.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_pages.hpp"
#include "modules/mail_collaboration/mail_collaboration.hpp"
#include "state/config.hpp"

namespace mail_collaboration {

Result<json::Value> execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                            Plan& plan) {
    json::Value result;
    if (plan.method == "GET") {
        result = TRY(workflow::read_pages(app, leaf, session, plan, inventory::boolean_flag(leaf, "all")));
    } else {
        const std::string path = TRY(config::account_path(session.profile.account, plan.path));
        workflow::Request request(plan.method, path, std::move(plan.body), {{"If-Match", "\"" + plan.version + "\""}});
        plan.body.reset();
        auto projection = [&plan](const json::Value& reply) { return plan.project(reply); };
        result = TRY(workflow::send(app, leaf, session, request, projection));
    }
    return workflow::wait_if_requested(app, leaf, session, std::move(result));
}

Status ModulePlan::execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) {
    json::Value value = TRY(mail_collaboration::execute(app, leaf, session, plan_));
    Status printed = app.print(leaf, value);
    config::erase_json(value);
    return printed;
}

}  // namespace mail_collaboration
