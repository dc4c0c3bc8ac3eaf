// Carrying out an order plan: quotes are created and read through the
// request engine, a purchase reads its quote again, shows what is bought and
// sends one protected POST whose receipt must prove that exact quote.
#include <chrono>
#include <string>
#include <utility>

#include "app/app.hpp"
#include "core/output.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_perform.hpp"
#include "modules/order_workflows/order_workflows.hpp"
#include "state/config.hpp"

namespace order_workflows {

namespace {

// An app.utc_now set on the app is used in place of the clock; otherwise the system clock is
// truncated to nanoseconds.
rfc3339::Time now(const app::App& app) {
    if (app.utc_now) return app.utc_now();
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// For example, id "q1" gives "/order-batches/quotes/q1" for a batch and "/order-quotes/q1"
// otherwise.
std::string quote_path(const Plan& plan) {
    return "/" + std::string(plan.batch ? "order-batches/quotes" : "order-quotes") + "/" + plan.id;
}

// The price and what it buys, shown before the confirmation prompt so that
// nobody confirms a purchase without having seen it.
Status announce(app::App& app, const Plan& plan, const json::Value& reviewed) {
    std::string quote;
    // The reviewed quote is rendered as JSON, and trailing newlines are stripped before it reaches
    // progress.
    if (!output::write_output(quote, reviewed, "json", {}).ok()) return error::Error::io();
    while (!quote.empty() && quote.back() == '\n') quote.pop_back();
    const std::string warning = std::string(plan.batch ? "Company basket" : "Quote") + " for account " +
                                std::to_string(plan.account) +
                                ": initial cost and spending liability are separate; approve only this original quote.";
    // The warning comes first, then the quote; if either write fails the commit stops with an io
    // error before anything is bought.
    if (!app.progress(warning).ok() || !app.progress(quote).ok()) return error::Error::io();
    return ok_status();
}

}  // namespace

Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, Plan plan) {
    // Whatever fails between the client and the portal is told as the
    // protected exchange's failure.
    const workflow::PerformOptions read{.read_failed = protected_error};
    switch (plan.action) {
        case Action::Create: {
            workflow::Request request("POST", plan.batch ? "/order-batches/quotes" : "/order-quotes", plan.body);
            // Create fixes the review time before sending, while Read and Commit call now() when
            // each answer is reviewed.
            const rfc3339::Time at = now(app);
            auto projection = [&plan, at](const json::Value& reply) { return plan.review(reply, false, at); };
            return workflow::print_wiped(
                app, leaf,
                workflow::perform(app, leaf, session, std::move(request), projection,
                                  {.channel = workflow::Channel::quote_proposal, .send_failed = protected_error}));
        }
        case Action::Read: {
            auto projection = [&plan, &app](const json::Value& answer) { return plan.review(answer, false, now(app)); };
            workflow::Request request("GET", quote_path(plan));
            return workflow::print_wiped(
                app, leaf, workflow::perform(app, leaf, session, std::move(request), projection, read));
        }
        case Action::Commit: {
            // Review is called with true only here, for the quote that is about to be bought.
            auto review = [&plan, &app](const json::Value& answer) { return plan.review(answer, true, now(app)); };
            // The reviewed quote is kept in an ErasedDocument for the whole commit because the
            // receipt projection compares against it.
            const config::ErasedDocument reviewed(
                TRY(workflow::perform(app, leaf, session, workflow::Request("GET", quote_path(plan)), review, read)));
            // Announcing comes after the re-read and before the POST; if it fails, TRY returns and
            // no order is sent.
            TRY(announce(app, plan, *reviewed));
            workflow::Request request("POST", plan.batch ? "/order-batches" : "/orders", std::move(plan.body));
            // The body was moved into the request, and the reset leaves the plan holding no body
            // afterwards.
            plan.body.reset();
            auto projection = [&plan, &reviewed, &app](const json::Value& reply) {
                return plan.receipt(*reviewed, reply, now(app));
            };
            return workflow::print_wiped(
                app, leaf,
                workflow::perform(app, leaf, session, std::move(request), projection,
                                  {.channel = workflow::Channel::protected_reply, .follow = true,
                                   .send_failed = protected_error}));
        }
        case Action::Resend: {
            workflow::Request request("POST", "/team/invitations/" + plan.id + "/resend", std::move(plan.body));
            plan.body.reset();
            auto projection = [&plan](const json::Value& reply) { return invitation_receipt(plan, reply); };
            return workflow::print_wiped(
                app, leaf,
                workflow::perform(app, leaf, session, std::move(request), projection,
                                  {.channel = workflow::Channel::protected_reply, .follow = true,
                                   .send_failed = protected_error}));
        }
    }
    // Reached only for an action value outside the four cases.
    return invalid();
}

Status ModulePlan::execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) {
    // plan_ is moved out and reset, so a second execute on the same module plan returns invalid.
    if (!plan_) return invalid();
    order_workflows::Plan plan = std::move(*plan_);
    plan_.reset();
    return order_workflows::execute(app, leaf, session, std::move(plan));
}

}  // namespace order_workflows
