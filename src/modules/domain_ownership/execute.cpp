// Running an ownership plan: reads as plain session requests, the three
// writes through the mutation pipeline with this module's verification, and
// a migration sent only while the signed plan still says what was reviewed.
#include "app/app.hpp"
#include "core/output.hpp"
#include "modules/domain_ownership/domain_ownership.hpp"
#include "state/config.hpp"

namespace domain_ownership {

namespace {

// The action names passed to preview for dry runs; transfers, WeFact migrations and
// reconciliations each have their own.
constexpr std::string_view kTransfer = "admin.domains.ownership.transfer";
constexpr std::string_view kMigrate = "admin.domains.ownership.wefact.migrate";
constexpr std::string_view kReconcile = "admin.domains.ownership.wefact.reconcile";

// Answers may name companies and people: wiped however the command ends.
struct Erased {
    json::Value value;
    // The destructor runs on every return path, including TRY's early returns, so a held answer or
    // projection is erased even when verification fails.
    ~Erased() { config::erase_json(value); }
};

// Builds a one-key object; for example, wrap("data", x) gives {"data": x}, the shape plan_read
// prints.
json::Value wrap(std::string_view key, json::Value value) {
    json::Value out = json::Value::object();
    out.set(key, std::move(value));
    return out;
}

// The document the operator reviewed, shown just before the write.
Status show_review(app::App& app, const json::Value& review) {
    // Renders the review as JSON and drops one trailing newline before handing it to progress.
    std::string rendered;
    TRY(output::write_output(rendered, wrap("review", review), "json", {}));
    if (!rendered.empty() && rendered.back() == '\n') rendered.pop_back();
    return app.progress(rendered);
}

// Two missing members count as equal; one missing and one present never do. Callers that need
// presence check it separately.
bool same(const json::Value* a, const json::Value* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return *a == *b;
}

Status print_verified(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                      json::Value value) {
    // wait_if_requested may replace the verified value before printing, and the printed result is
    // erased afterwards.
    Erased result{TRY(workflow::wait_if_requested(app, leaf, session, std::move(value)))};
    return app.print(leaf, result.value);
}

Result<json::Value> send_write(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                               const OwnershipPlan& plan, std::string path, json::Value body, std::string_view action,
                               const json::Value& expected, const Expectations& expectations) {
    // Every write, reconciliation included, is conditioned on the plan's version through If-Match.
    workflow::Request request("POST", std::move(path), std::move(body), {{"If-Match", plan.version}});
    // In a dry run, the reply is checked as a preview against the expected values. Otherwise
    // project_outcome verifies the real outcome against the expectations.
    auto projection = [&](const json::Value& reply) -> Result<json::Value> {
        if (plan.dry_run) return preview(reply, action, plan.account, expected);
        return project_outcome(reply, expectations);
    };
    return workflow::send(app, leaf, session, request, projection);
}

Status plan_read(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                 const OwnershipPlan& plan) {
    // No reviewed_at is passed, so a plain read asks for the current plan rather than a reviewed
    // one.
    const std::string path = TRY(plan_path(plan, plan.wefact, plan.start_billing, plan.paid_invoice, std::nullopt));
    Erased answer{TRY(session.request(app, leaf, "GET", path, nullptr, {}))};
    Erased projection{TRY(check_current_plan(answer.value, plan, plan.wefact, plan.paid_invoice, std::nullopt,
                                             app.utc_now))};
    // For a non-WeFact transfer, the projected plan must repeat the command's start_billing
    // choice; a missing or different value is invalid().
    if (!plan.wefact) {
        const json::Value* start = projection.value.find("start_billing");
        if (start == nullptr || !start->is_bool() || start->as_bool() != plan.start_billing) return invalid();
    }
    return app.print(leaf, wrap("data", projection.value));
}

Result<json::Value> read_status(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                                const OwnershipPlan& plan, std::string_view intent) {
    const std::string path = TRY(status_path(plan, intent));
    Erased answer{TRY(session.request(app, leaf, "GET", path, nullptr, {}))};
    return status(answer.value, plan.domain, plan.account, intent, app.utc_now);
}

// The values a dry-run preview must show: the domain, target, price and preserved invoices, plus
// the intent and the single termination attempt for WeFact. *plan.target is read only after write
// has checked target.
json::Value expected_write(const OwnershipPlan& plan, const json::Value& body) {
    json::Value expected = json::Value::object();
    expected.set("domain_id", json::Value(plan.domain));
    expected.set("target_account_id", json::Value(*plan.target));
    expected.set("period_price_excl", body["period_price_excl"]);
    expected.set("original_invoices_preserved", true);
    if (plan.wefact) {
        expected.set("intent_id", body["intent_id"]);
        expected.set("one_termination_attempt", true);
    }
    return expected;
}

Status write(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
             const OwnershipPlan& plan) {
    // Both a body and a target are required; either one missing is refused before any request is
    // sent.
    if (!plan.body || !plan.target) return invalid();
    const json::Value& body = *plan.body;
    const json::Value* intent = body.find("intent_id");
    const json::Value* price_value = body.find("period_price_excl");
    if (intent == nullptr || !intent->is_string() || price_value == nullptr) return invalid();
    const std::string intent_id = intent->as_string();

    Expectations expectations;
    expectations.account = plan.account;
    expectations.domain = plan.domain;
    expectations.target = plan.target;
    expectations.intent = intent_id;
    // A non-string price leaves period_price empty here. For WeFact, the key-by-key comparison
    // below still requires the body's price to equal the review's.
    expectations.period_price = price_value->is_string() ? std::string(price_value->as_string()) : std::string();
    expectations.wefact = plan.wefact;

    std::optional<json::Value> completed_status;
    // A WeFact migration first re-establishes what was reviewed. A fresh run re-reads the signed
    // plan at the body's reviewed_at. A recovery reads the existing migration status and takes its
    // review, which must name the same target and paid invoice.
    if (plan.wefact) {
        json::Value reviewed;
        if (!plan.recover) {
            const json::Value* reviewed_at = body.find("reviewed_at");
            if (reviewed_at == nullptr || !reviewed_at->is_string()) return invalid();
            const std::string at = reviewed_at->as_string();
            const std::string path = TRY(plan_path(plan, true, false, plan.paid_invoice, at));
            Erased answer{TRY(session.request(app, leaf, "GET", path, nullptr, {}))};
            reviewed = TRY(check_current_plan(answer.value, plan, true, plan.paid_invoice, at, app.utc_now));
        } else {
            json::Value verified = TRY(read_status(app, leaf, session, plan, intent_id));
            reviewed = verified["data"]["review"];
            const json::Value* target = reviewed.find("target_account_id");
            // With no paid invoice, the review must hold a default-constructed json value for
            // paid_invoice_id.
            const json::Value paid = plan.paid_invoice ? json::Value(*plan.paid_invoice) : json::Value();
            const json::Value* reviewed_paid = reviewed.find("paid_invoice_id");
            if (target == nullptr || !(*target == json::Value(*plan.target)) || reviewed_paid == nullptr ||
                !(*reviewed_paid == paid))
                return invalid();
            // A recovery whose migration is already verified complete is not resent. It still
            // passes the checks below, then prints the status instead of writing.
            if (verified["data"]["completion_verified"].as_bool()) completed_status = std::move(verified);
        }
        // The signed plan must still say exactly what the command carries.
        const json::Value* domain_version = reviewed.find("domain_version");
        if (domain_version == nullptr || !domain_version->is_string() || domain_version->as_string() != plan.version)
            return invalid();
        // Each of these must be present in the body and equal in the review; plan_version may be
        // absent from both, but not from just one.
        for (std::string_view key : {"intent_id", "period_price_excl", "reviewed_at"})
            if (!same(reviewed.find(key), body.find(key)) || body.find(key) == nullptr) return invalid();
        if (!same(reviewed.find("plan_version"), body.find("plan_version"))) return invalid();
        if (completed_status) return app.print(leaf, *completed_status);
        expectations.reviewed = reviewed;
        // The review is shown just before the write and kept in expectations, so the outcome is
        // checked against it.
        TRY(show_review(app, reviewed));
    }

    const std::string_view action = plan.wefact ? kMigrate : kTransfer;
    // For example, migrating domain 42 posts to /admin/domains/42/actions/migrate-company-billing
    // under the plan's account.
    const std::string path = TRY(config::account_path(
        plan.account, "/admin/domains/" + std::to_string(plan.domain) + "/actions/" +
                          (plan.wefact ? "migrate-company-billing" : "transfer-company")));
    auto sent = send_write(app, leaf, session, plan, path, body, action, expected_write(plan, body), expectations);
    // On failure, the intent id is reported so the same migration can be inspected; nothing is
    // retried and the original error is returned.
    if (!sent.ok()) {
        (void)app.progress("Original domain ownership intent " + intent_id +
                           ". Inspect migration-status and the original operation; reconciliation never repeats a "
                           "termination. No automatic mutation retry was made.");
        return std::move(sent).take_error();
    }
    return print_verified(app, leaf, session, std::move(sent).take());
}

Status reconcile(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                 const OwnershipPlan& plan) {
    // Reconciliation works only from the original intent's verified status. The target, domain
    // version and reviewed price must match the command, and an already completed migration is
    // printed without sending anything.
    if (!plan.target) return invalid();
    json::Value verified = TRY(read_status(app, leaf, session, plan, plan.intent));
    const json::Value& data = verified["data"];
    const json::Value& review = data["review"];
    const json::Value* domain_version = data.find("domain_version");
    if (!(data["to_account_id"] == json::Value(*plan.target)) || domain_version == nullptr ||
        !domain_version->is_string() || domain_version->as_string() != plan.version)
        return invalid();
    const json::Value* reviewed_price = review.find("period_price_excl");
    if (reviewed_price == nullptr || !reviewed_price->is_string() || reviewed_price->as_string() != plan.period_price)
        return invalid();
    if (data["completion_verified"].as_bool()) return app.print(leaf, verified);
    TRY(show_review(app, review));

    // The body repeats the domain, intent and version as confirmations. The expected values tell
    // the preview that no supplier mutation occurs and only the original intent is involved.
    json::Value body = json::Value::object();
    body.set("confirm_domain_id", json::Value(plan.domain));
    body.set("confirm_intent_id", json::Value(plan.intent));
    body.set("domain_version", json::Value(plan.version));
    json::Value expected = json::Value::object();
    expected.set("domain_id", json::Value(plan.domain));
    expected.set("intent_id", json::Value(plan.intent));
    expected.set("domain_version", json::Value(plan.version));
    expected.set("supplier_mutation", false);
    expected.set("original_intent_only", true);
    Expectations expectations;
    expectations.account = plan.account;
    expectations.domain = plan.domain;
    expectations.target = plan.target;
    expectations.intent = plan.intent;
    expectations.period_price = plan.period_price;
    expectations.reviewed = review;
    expectations.wefact = true;
    expectations.reconciliation = true;

    // For example, the status path of intent X followed by /actions/reconcile.
    const std::string path = TRY(status_path(plan, plan.intent)) + "/actions/reconcile";
    auto sent = send_write(app, leaf, session, plan, path, std::move(body), kReconcile, expected, expectations);
    if (!sent.ok()) {
        (void)app.progress("Original migration " + plan.intent +
                           "; inspect this same intent. No reconciliation path may repeat the supplier termination.");
        return std::move(sent).take_error();
    }
    return print_verified(app, leaf, session, std::move(sent).take());
}

}  // namespace

Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
               OwnershipPlan& plan) {
    // Status is a read that prints the verified migration state without sending any write.
    switch (plan.action) {
        case Action::PlanRead:
            return plan_read(app, leaf, session, plan);
        case Action::Status: {
            json::Value verified = TRY(read_status(app, leaf, session, plan, plan.intent));
            return app.print(leaf, verified);
        }
        case Action::Write:
            return write(app, leaf, session, plan);
        case Action::Reconcile:
            return reconcile(app, leaf, session, plan);
    }
    // Reached only for an Action value outside the four enumerators.
    return invalid();
}

}  // namespace domain_ownership
