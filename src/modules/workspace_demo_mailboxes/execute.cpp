// Carrying out a demo mailbox plan: status is a plain read; create and
// reconcile are protected changes at the Workspace's current version.
#include <utility>

#include "app/app.hpp"
#include "engine/workflow.hpp"
#include "modules/workspace_demo_mailboxes/workspace_demo_mailboxes.hpp"
#include "state/config.hpp"

namespace workspace_demo_mailboxes {

Result<json::Value> execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                            Plan& plan) {
    const std::string path = TRY(config::account_path(session.profile.account, plan.path));
    if (plan.method == "GET") {
        json::Value answer = TRY(session.request(app, leaf, "GET", path, nullptr, {}));
        auto projected = plan.project(answer);
        config::erase_json(answer);
        return projected;
    }
    std::optional<json::Value> body = std::move(plan.body);
    plan.body.reset();
    workflow::Request request("POST", path, std::move(body), {{"If-Match", "\"" + plan.version + "\""}});
    auto projection = [&plan](const json::Value& reply) { return plan.project(reply); };
    return workflow::send_protected(app, leaf, session, request, projection);
}

}  // namespace workspace_demo_mailboxes
