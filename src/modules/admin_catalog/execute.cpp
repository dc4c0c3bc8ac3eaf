// Carrying out a catalog plan: reads through the paged reader, writes through
// the mutation pipeline, each answer verified by the plan before it is shown.
#include "app/app.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_perform.hpp"
#include "modules/admin_catalog/admin_catalog.hpp"
#include "state/config.hpp"

namespace admin_catalog {

Result<json::Value> execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                            CatalogPlan& plan) {
    return workflow::perform(app, leaf, session, plan,
                             workflow::Request(plan.method, plan.path, plan.body, plan.headers));
}

Status ModulePlan::execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) {
    return workflow::print_wiped(app, leaf, admin_catalog::execute(app, leaf, session, plan_));
}

}  // namespace admin_catalog
