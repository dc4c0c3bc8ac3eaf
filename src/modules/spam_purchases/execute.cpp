// Carrying out a purchase or assignment plan: one plain request for a read,
// a purchase action or an assignment review, the mutation pipeline for an
// assignment commit; every answer through its projection before printing.
#include <string>
#include <string_view>
#include <utility>

#include "app/app.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_perform.hpp"
#include "modules/spam_purchases/spam_purchases.hpp"
#include "state/config.hpp"

namespace spam_purchases {

namespace {

// Only an enabled entry named for this action, with the method in upper
// case, on a route that matches the path, lets the action be sent.
Status capability(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                  const Plan& plan, const std::string& full_path) {
    const std::string path = TRY(config::account_path(session.profile.account, "/capabilities"));
    json::Value list = TRY(session.request(app, leaf, "GET", path, nullptr, {}));
    const std::string operation = "spam.purchases." + plan.verb;
    bool enabled = false;
    const json::Value* data = list.is_object() ? list.find("data") : nullptr;
    const json::Value* operations = data != nullptr && data->is_object() ? data->find("operations") : nullptr;
    if (operations != nullptr && operations->is_array()) {
        for (const json::Value& entry : operations->as_array()) {
            if (!entry.is_object()) continue;
            const json::Value& route = entry["path"];
            if (entry["operation_id"] == json::Value(operation) && entry["enabled"] == json::Value(true) &&
                entry["method"] == json::Value("POST") && route.is_string() &&
                workflow::route_matches(route.as_string(), full_path)) {
                enabled = true;
                break;
            }
        }
    }
    config::erase_json(list);
    if (!enabled)
        return error::Error(4,
                            "This explicit original purchase action is not enabled; no checkout or supplier mutation "
                            "was requested.");
    return ok_status();
}

}  // namespace

Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, Plan& plan) {
    if (plan.verb == "assignment-commit") {
        auto projection = [&plan](const json::Value& reply) { return assignment_projection(plan, reply); };
        workflow::Request request("POST", plan.path, *plan.body);
        return workflow::print_wiped(app, leaf, workflow::perform(app, leaf, session, std::move(request), projection));
    }
    const std::string path = TRY(config::account_path(session.profile.account, plan.path));
    if (plan.verb == "renew" || plan.verb == "continue" || plan.verb == "abandon")
        TRY(capability(app, leaf, session, plan, path));
    const char* method = plan.body ? "POST" : "GET";
    json::Value reply = TRY(session.request(app, leaf, method, path, plan.body ? &*plan.body : nullptr, {}));
    Result<json::Value> projected =
        plan.verb == "assignment-review" ? assignment_projection(plan, reply) : plan.project(reply);
    config::erase_json(reply);
    return workflow::print_wiped(app, leaf, std::move(projected));
}

}  // namespace spam_purchases
