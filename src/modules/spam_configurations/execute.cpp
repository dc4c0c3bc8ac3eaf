// Carrying out a configuration-change plan: one plain request, read after
// the capability list for a continuation, its answer through the projection.
#include <string>
#include <utility>

#include "app/app.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_perform.hpp"
#include "modules/spam_configurations/spam_configurations.hpp"
#include "state/config.hpp"

namespace spam_configurations {

namespace {

// Asks the account's capability list whether the continue operation, the administrative one when
// plan.administrator is set, is enabled as a POST on a route that matches full_path. A missing or
// malformed data, operations or entry level just leaves it disabled.
Status continuation_enabled(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                            const Plan& plan, const std::string& full_path) {
    const std::string path = TRY(config::account_path(session.profile.account, "/capabilities"));
    json::Value list = TRY(session.request(app, leaf, "GET", path, nullptr, {}));
    const json::Value operation(plan.administrator ? "admin.spam.configuration-changes.continue"
                                                   : "spam.configuration-changes.continue");
    bool enabled = false;
    const json::Value* data = list.is_object() ? list.find("data") : nullptr;
    const json::Value* operations = data != nullptr && data->is_object() ? data->find("operations") : nullptr;
    if (operations != nullptr && operations->is_array()) {
        for (const json::Value& entry : operations->as_array()) {
            if (!entry.is_object()) continue;
            const json::Value& route = entry["path"];
            if (entry["operation_id"] == operation && entry["enabled"] == json::Value(true) &&
                entry["method"] == json::Value("POST") && route.is_string() &&
                workflow::route_matches(route.as_string(), full_path)) {
                enabled = true;
                break;
            }
        }
    }
    // The capability list is wiped whether or not a match was found, before the outcome is
    // decided.
    config::erase_json(list);
    // The refusal (code 4) comes before the continue request, so nothing is posted when the
    // capability is absent.
    if (!enabled)
        return error::Error(4, "Original filtering continuation is not enabled; no supplier mutation was requested.");
    return ok_status();
}

}  // namespace

Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, Plan& plan) {
    const std::string path = TRY(config::account_path(session.profile.account, plan.path));
    // Only continue consults the capability list; locate and reconcile post straight away.
    if (plan.verb == "continue") TRY(continuation_enabled(app, leaf, session, plan, path));
    // get is the only verb sent as GET and without a body; the other three post plan.input.
    const char* method = plan.verb == "get" ? "GET" : "POST";
    json::Value answer = TRY(session.request(app, leaf, method, path, plan.input ? &*plan.input : nullptr, {}));
    // Projection runs while the raw answer is still intact. The raw answer is then erased whether
    // projection succeeded or failed, so only the projected value or its error reaches
    // print_wiped.
    Result<json::Value> projected = plan.project(answer);
    config::erase_json(answer);
    return workflow::print_wiped(app, leaf, std::move(projected));
}

}  // namespace spam_configurations
