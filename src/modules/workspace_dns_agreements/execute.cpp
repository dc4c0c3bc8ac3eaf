// Carrying out an agreement plan: the two plain calls and the three changes
// through the mutation pipeline.
#include <utility>

#include "app/app.hpp"
#include "engine/workflow.hpp"
#include "modules/workspace_dns_agreements/workspace_dns_agreements.hpp"
#include "state/config.hpp"

namespace workspace_dns_agreements {

namespace {

// The plan's document is wiped once the call is over, whatever its outcome.
struct PlanWipe {
    Plan& plan;
    ~PlanWipe() {
        if (plan.input) config::erase_json(*plan.input);
    }
};

}  // namespace

Result<json::Value> execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                            Plan& plan) {
    const std::string path = TRY(config::account_path(session.profile.account, plan.path));
    const bool read = plan.action == "list" || plan.action == "repair-receipt";
    if (read) {
        // Neither a list nor a receipt repair changes anything: no key, no
        // confirmation, no intent.
        const std::string method = plan.action == "list" ? "GET" : "POST";
        std::optional<config::ErasedDocument> body;
        if (plan.input) body.emplace(*plan.input);
        auto answered = session.request(app, leaf, method, path, body ? &**body : nullptr, {});
        body.reset();
        PlanWipe wipe{plan};
        if (!answered.ok()) return std::move(answered).take_error();
        const config::ErasedDocument answer(std::move(answered).take());
        return plan.project(*answer);
    }
    // Versions travel in the document: no If-Match.
    workflow::Request request("POST", path, plan.input, {});
    auto projection = [&plan](const json::Value& reply) { return plan.project(reply); };
    auto result = workflow::send(app, leaf, session, request, projection);
    PlanWipe wipe{plan};
    return result;
}

}  // namespace workspace_dns_agreements
