// Carrying out an order plan: quotes are created and read through the
// request engine, a purchase reads its quote again, shows what is bought and
// sends one protected POST whose receipt must prove that exact quote.
#include <chrono>
#include <string>
#include <utility>

#include "app/app.hpp"
#include "core/output.hpp"
#include "engine/workflow.hpp"
#include "modules/order_workflows/order_workflows.hpp"
#include "state/config.hpp"

namespace order_workflows {

namespace {

// Owns a decoded answer and wipes it however the step that reads it ends.
class Answer {
public:
    explicit Answer(json::Value value) : value_(std::move(value)) {}
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    ~Answer() { config::erase_json(value_); }
    const json::Value& operator*() const { return value_; }

private:
    json::Value value_;
};

rfc3339::Time now(const app::App& app) {
    if (app.utc_now) return app.utc_now();
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

Status print(app::App& app, const inventory::Matches& leaf, json::Value value) {
    Status printed = app.print(leaf, value);
    config::erase_json(value);
    return printed;
}

template <typename T>
Result<T> guarded(Result<T> result) {
    if (result.ok()) return result;
    return protected_error(result.error());
}

std::string quote_path(const Plan& plan) {
    return "/" + std::string(plan.batch ? "order-batches/quotes" : "order-quotes") + "/" + plan.id;
}

// The price and what it buys, shown before the confirmation prompt so that
// nobody confirms a purchase without having seen it.
Status announce(app::App& app, const Plan& plan, const json::Value& reviewed) {
    std::string quote;
    if (!output::write_output(quote, reviewed, "json", {}).ok()) return error::Error::io();
    while (!quote.empty() && quote.back() == '\n') quote.pop_back();
    const std::string warning = std::string(plan.batch ? "Company basket" : "Quote") + " for account " +
                                std::to_string(plan.account) +
                                ": initial cost and spending liability are separate; approve only this original quote.";
    if (!app.progress(warning).ok() || !app.progress(quote).ok()) return error::Error::io();
    return ok_status();
}

}  // namespace

Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, Plan plan) {
    const std::string account = std::to_string(plan.account);
    switch (plan.action) {
        case Action::Create: {
            const std::string path =
                TRY(config::account_path(account, plan.batch ? "/order-batches/quotes" : "/order-quotes"));
            workflow::Request request("POST", path, plan.body);
            const rfc3339::Time at = now(app);
            auto projection = [&plan, at](const json::Value& reply) { return plan.review(reply, false, at); };
            json::Value reviewed =
                TRY(guarded(workflow::send_quote_proposal(app, leaf, session, request, projection)));
            return print(app, leaf, std::move(reviewed));
        }
        case Action::Read: {
            const std::string path = TRY(config::account_path(account, quote_path(plan)));
            const Answer answer(TRY(guarded(session.request(app, leaf, "GET", path, nullptr, {}))));
            return print(app, leaf, TRY(plan.review(*answer, false, now(app))));
        }
        case Action::Commit: {
            const std::string read_path = TRY(config::account_path(account, quote_path(plan)));
            const std::string buy_path = TRY(config::account_path(account, plan.batch ? "/order-batches" : "/orders"));
            json::Value reviewed;
            {
                const Answer answer(TRY(guarded(session.request(app, leaf, "GET", read_path, nullptr, {}))));
                reviewed = TRY(plan.review(*answer, true, now(app)));
            }
            TRY(announce(app, plan, reviewed));
            workflow::Request request("POST", buy_path, std::move(plan.body));
            plan.body.reset();
            auto projection = [&plan, &reviewed, &app](const json::Value& reply) {
                return plan.receipt(reviewed, reply, now(app));
            };
            json::Value receipt = TRY(guarded(workflow::send_protected(app, leaf, session, request, projection)));
            config::erase_json(reviewed);
            json::Value result = TRY(workflow::wait_if_requested(app, leaf, session, std::move(receipt)));
            return print(app, leaf, std::move(result));
        }
        case Action::Resend: {
            const std::string path = TRY(config::account_path(account, "/team/invitations/" + plan.id + "/resend"));
            workflow::Request request("POST", path, std::move(plan.body));
            plan.body.reset();
            auto projection = [&plan](const json::Value& reply) { return invitation_receipt(plan, reply); };
            json::Value receipt = TRY(guarded(workflow::send_protected(app, leaf, session, request, projection)));
            json::Value result = TRY(workflow::wait_if_requested(app, leaf, session, std::move(receipt)));
            return print(app, leaf, std::move(result));
        }
    }
    return invalid();
}

Status ModulePlan::execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) {
    if (!plan_) return invalid();
    order_workflows::Plan plan = std::move(*plan_);
    plan_.reset();
    return order_workflows::execute(app, leaf, session, std::move(plan));
}

}  // namespace order_workflows
