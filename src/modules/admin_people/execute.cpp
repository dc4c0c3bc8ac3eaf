// Carrying out a users or companies plan: reads and ordinary changes through
// the shared administration runner, password and recovery-mail actions
// through the protected pipeline.
#include "app/app.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_pages.hpp"
#include "modules/admin_people/admin_people.hpp"
#include "state/config.hpp"
#include "state/intents.hpp"

namespace admin_people {

error::Error protected_failure(int code) {
    return error::Error(code,
                        "Protected identity administration was not confirmed. Inspect the original request intent or "
                        "mail deliveries before submitting another password or recovery-message action.");
}

Result<json::Value> execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                            PeoplePlan& plan) {
    workflow::Request request(plan.method, plan.path, plan.body, plan.headers);
    if (!plan.protected_action()) return workflow::read_or_send(app, leaf, session, plan, std::move(request));

    request.path = TRY(config::account_path(session.profile.account, plan.path));
    auto projection = [&plan](const json::Value& reply) { return plan.project(reply); };
    Result<json::Value> sent = workflow::send_protected(app, leaf, session, request, projection);
    if (sent.ok()) return sent;
    // The ledger's refusal names the pending key and holds nothing of an answer.
    if (config::names_pending_intent(sent.error())) return sent;
    // Whatever went wrong, the answer or problem may describe the password or
    // the recovery link: only the outcome class survives.
    error::Error failure = std::move(sent).take_error();
    const int code = failure.code();
    failure.wipe();
    return protected_failure(code);
}

Status ModulePlan::execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) {
    json::Value value = TRY(admin_people::execute(app, leaf, session, plan_));
    Status printed = app.print(leaf, value);
    config::erase_json(value);
    return printed;
}

}  // namespace admin_people
