// Carrying out a WeFact plan: reads through the paged reader, ordinary
// changes through the mutation pipeline, reviews and explicit recoveries as
// one direct request, and the resumption of a never-dispatched original only
// once the capability list enables exactly that route.
#include "app/app.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_perform.hpp"
#include "modules/admin_wefact/admin_wefact.hpp"
#include "state/config.hpp"

namespace admin_wefact {

namespace {

constexpr std::string_view kResumeOperation = "admin.wefact.contacts.resolutions.resume";

error::Error first_dispatch_disabled() {
    return error::Error(4,
                        "The explicitly reviewed original first dispatch is not enabled for this connection. Inspect "
                        "capabilities; no contact was submitted.");
}

// The resumption is the one send that may reach the supplier for the first
// time, so it needs its own named operation, not just any POST on the path.
Status resume_enabled(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                      const WeFactPlan& plan, std::string_view full_path) {
    const std::string capabilities = TRY(config::account_path(plan.account, "/capabilities"));
    json::Value list = TRY(session.request(app, leaf, "GET", capabilities, nullptr, {}));
    const json::Value* operations = list["data"].find("operations");
    if (operations == nullptr || !operations->is_array()) return first_dispatch_disabled();
    for (const json::Value& entry : operations->as_array()) {
        if (!entry.is_object()) continue;
        const json::Value* enabled = entry.find("enabled");
        const json::Value* operation = entry.find("operation_id");
        const json::Value* method = entry.find("method");
        const json::Value* route = entry.find("path");
        if (enabled == nullptr || !enabled->is_bool() || !enabled->as_bool()) continue;
        if (operation == nullptr || !operation->is_string() || operation->as_string() != kResumeOperation) continue;
        if (method == nullptr || !method->is_string() || method->as_string() != "POST") continue;
        if (route == nullptr || !route->is_string() || !workflow::route_matches(route->as_string(), full_path))
            continue;
        return ok_status();
    }
    return first_dispatch_disabled();
}

}  // namespace

Result<json::Value> execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                            WeFactPlan& plan) {
    if (!plan.direct && !plan.first_dispatch)
        return workflow::perform(app, leaf, session, plan,
                                 workflow::Request(plan.method, plan.path, plan.body, plan.headers));

    const std::string full_path = TRY(config::account_path(plan.account, plan.path));
    if (plan.first_dispatch) TRY(resume_enabled(app, leaf, session, plan, full_path));
    // Sent once as it stands: no key, no intent and no retry for a POST.
    config::ErasedDocument answer(TRY(session.request(app, leaf, plan.method, full_path,
                                                      plan.body ? &*plan.body : nullptr, plan.headers)));
    return plan.project(*answer);
}

Status ModulePlan::execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) {
    return workflow::print_wiped(app, leaf, admin_wefact::execute(app, leaf, session, plan_));
}

}  // namespace admin_wefact
