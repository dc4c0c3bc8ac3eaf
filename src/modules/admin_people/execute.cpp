// Carrying out a users or companies plan: reads and ordinary changes through
// the shared administration runner, password and recovery-mail actions
// through the protected pipeline.
#include "app/app.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_perform.hpp"
#include "modules/admin_people/admin_people.hpp"
#include "state/config.hpp"

namespace admin_people {

error::Error protected_failure(int code) {
    return error::Error(code,
                        "Protected identity administration was not confirmed. Inspect the original request intent or "
                        "mail deliveries before submitting another password or recovery-message action.");
}

Result<json::Value> execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                            PeoplePlan& plan) {
    workflow::Request request(plan.method, plan.path, plan.body, plan.headers);
    if (!plan.protected_action()) return workflow::perform(app, leaf, session, plan, std::move(request));

    // Whatever went wrong, the answer or problem may describe the password or
    // the recovery link: only the outcome class survives.
    auto outcome_class = [](error::Error failure) {
        const int code = failure.code();
        failure.wipe();
        return protected_failure(code);
    };
    return workflow::perform(app, leaf, session, plan, std::move(request),
                             {.channel = workflow::Channel::protected_reply, .send_failed = outcome_class});
}

Status ModulePlan::execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) {
    return workflow::print_wiped(app, leaf, admin_people::execute(app, leaf, session, plan_));
}

}  // namespace admin_people
