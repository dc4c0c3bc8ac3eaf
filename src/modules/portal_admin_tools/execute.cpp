// Carrying out the portal tools: the settings update through the mutation
// pipeline, and the mail test through its own once-only send.
#include <chrono>

#include "app/app.hpp"
#include "core/output.hpp"
#include "engine/workflow.hpp"
#include "modules/admin_reads/admin_reads.hpp"
#include "modules/portal_admin_tools/portal_admin_tools.hpp"
#include "state/config.hpp"

namespace portal_admin_tools {

namespace {

// Uses the app's utc_now when one is set, otherwise the system clock at nanosecond precision.
rfc3339::Time now_of(const app::App& app) {
    if (app.utc_now) return app.utc_now();
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Wraps a value as {"data": value}.
json::Value data_of(json::Value value) {
    json::Value out = json::Value::object();
    out.set("data", std::move(value));
    return out;
}

// The verified record of a status read or a send answer, or the uncertain
// outcome for the intent.
Result<json::Value> verified_record(const json::Value& answer, const PortalToolsPlan& plan, std::int64_t actor,
                                    const std::string& intent, rfc3339::Time now) {
    // A missing data member or any receipt failure becomes the uncertain outcome for the intent,
    // which directs the caller to the status command.
    const json::Value* data = answer.is_object() ? answer.find("data") : nullptr;
    if (data == nullptr) return uncertain(intent, invalid());
    auto record = receipt(*data, plan.account, actor, intent, now);
    if (!record.ok()) return uncertain(intent, std::move(record).take_error());
    return data_of(std::move(record).take());
}

// Runs one mail test send after review. The reviewed actor and version must match the
// confirmation, the intent must not appear among earlier attempts, and a dry run only previews. A
// real send checks capabilities, shows what will be sent, asks for confirmation and reserves a
// marker under an idempotency key before its single POST.
Status send(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, PortalToolsPlan& plan,
            const json::Value& reviewed, rfc3339::Time now) {
    const Action::Send& send = std::get<Action::Send>(plan.action.value);
    const json::Value& data = reviewed["data"];
    const std::int64_t actor = *data["actor_id"].as_int64();
    if (actor != send.confirm_user || data["version"].as_string() != send.version) return invalid();
    for (const json::Value& attempt : data["attempts"].as_array()) {
        // A reused intent is reported as uncertain without sending, since it may already have been
        // submitted.
        if (attempt["intent_id"].as_string() == send.intent_id) return uncertain(send.intent_id, invalid());
    }
    const std::string full = TRY(config::account_path(session.profile.account, plan.path));

    if (plan.dry_run) {
        workflow::Request request(plan.method, full, plan.body, plan.headers);
        json::Value preview = TRY(workflow::send(app, leaf, session, request,
                                                 [&plan](const json::Value& a) { return plan.project(a); }));
        return app.print(leaf, preview);
    }

    const std::string capabilities_path = TRY(config::account_path(session.profile.account, "/capabilities"));
    const json::Value capabilities = TRY(session.request(app, leaf, "GET", capabilities_path, nullptr, {}));
    if (!enabled(capabilities, full))
        return error::Error(4, "This mail test is not enabled for the current account and connection.");

    json::Value shown = json::Value::object();
    shown.set("actor_id", json::Value(actor));
    shown.set("context_account_id", json::Value(plan.account));
    shown.set("intent_id", json::Value(send.intent_id));
    shown.set("recipient", data["recipient"]);
    std::string rendered;
    TRY(output::write_output(rendered, shown, "json", {}));
    // The summary is written as JSON and its trailing newline dropped before it goes to progress.
    if (!rendered.empty() && rendered.back() == '\n') rendered.pop_back();
    TRY(app.progress(rendered));
    TRY(app.confirm(leaf, session.profile.account, "send one test to your verified administrator address"));

    // An idempotency-key flag supplies the caller's key; otherwise a random one is generated.
    std::string key = inventory::string_flag(leaf, "idempotency-key");
    if (key.empty()) key = TRY(config::random_hex(24));
    const std::string principal = TRY(session.principal_id(app, leaf));
    const Marker marker = TRY(Marker::reserve(app.config_store.dir(), session.client->origin(), plan, key, principal));
    client::Headers headers(plan.headers.begin(), plan.headers.end());
    headers["Idempotency-Key"] = key;
    const workflow::BoundAccess bound = TRY(session.bound_access(app, leaf));
    // The token used for the send must belong to the same principal the marker was reserved for.
    if (bound.principal_id != principal) return uncertain(send.intent_id, invalid());
    // The marker is checked both before and after the POST, and a failed check after reservation
    // is reported as uncertain.
    if (auto checked = marker.check(); !checked.ok()) return uncertain(send.intent_id, std::move(checked).take_error());

    // Sent exactly once: a lost answer is resolved with status, never by sending again.
    auto answer = session.client->request_with_status("POST", full, &*plan.body, headers, bound.token.view());
    if (!answer.ok()) return uncertain(send.intent_id, std::move(answer).take_error());
    if (auto checked = marker.check(); !checked.ok()) return uncertain(send.intent_id, std::move(checked).take_error());
    // The record is printed before its state is checked, so a record whose state is not accepted
    // is still shown while the command ends uncertain.
    json::Value printed = TRY(verified_record(answer->value, plan, actor, send.intent_id, now));
    TRY(app.print(leaf, printed));
    if (printed["data"]["state"].as_string() != "accepted") return uncertain(send.intent_id, invalid());
    return ok_status();
}

}  // namespace

// Ignores cause; every uncertain outcome gives code 4 and names the intent and the status command
// that resolves it.
error::Error uncertain(std::string_view intent_id, error::Error cause) {
    (void)cause;
    const std::string id(intent_id);
    return error::Error(4, "The original mail test may already have been submitted. No retry was made. Preserve "
                           "intent UUID " +
                               id + " and use admin mail-test status " + id +
                               ". Transport acceptance does not prove inbox delivery; do not replace the UUID to "
                               "recover this test.");
}

// Turns a server answer into the printed result for each action; Get goes to review with the
// system clock rather than the app's clock.
Result<json::Value> PortalToolsPlan::project(const json::Value& answer) const {
    if (std::holds_alternative<Action::Get>(action.value))
        return review(answer, account,
                      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    const json::Value* data = answer.is_object() ? answer.find("data") : nullptr;
    if (data == nullptr || !data->is_object()) {
        // Only a real Update may have an answer without a data object, and that answer is left to
        // admin_reads::settings.
        if (std::holds_alternative<Action::Update>(action.value) && !dry_run) return admin_reads::settings(answer);
        return invalid();
    }
    // A Send answer is accepted only as a dry-run preview whose plan matches the confirmation and
    // reports mail_submitted false; the output is rebuilt from the plan's own values.
    if (const auto* send = std::get_if<Action::Send>(&action.value)) {
        if (!dry_run) return invalid();
        const json::Value& preview = (*data)["plan"];
        if ((*data)["dry_run"] != json::Value(true) || (*data)["account_id"].as_int64() != account ||
            (*data)["action"] != json::Value("admin.mail-test.send") ||
            preview["actor_id"].as_int64() != send->confirm_user ||
            preview["intent_id"] != json::Value(send->intent_id) || preview["mail_submitted"] != json::Value(false))
            return invalid();
        json::Value out = json::Value::object();
        out.set("actor_id", json::Value(send->confirm_user));
        out.set("dry_run", json::Value(true));
        out.set("intent_id", json::Value(send->intent_id));
        out.set("mail_submitted", json::Value(false));
        return data_of(std::move(out));
    }
    if (!std::holds_alternative<Action::Update>(action.value) || !body) return invalid();
    const json::Value& name = (*body)["app_name"];
    const json::Value& contact = (*body)["contact_email"];
    if (dry_run) {
        const json::Value& preview = (*data)["plan"];
        // The preview must list exactly app_name then contact_email; another order or an extra
        // field fails.
        json::Value fields = json::Value::array();
        fields.push(json::Value("app_name"));
        fields.push(json::Value("contact_email"));
        if ((*data)["dry_run"] != json::Value(true) || (*data)["account_id"].as_int64() != account ||
            (*data)["action"] != json::Value("admin.portal-settings.update") ||
            preview["scope"] != json::Value("global") || preview["fields"] != fields)
            return invalid();
        json::Value out = json::Value::object();
        out.set("app_name", name);
        out.set("contact_email", contact);
        out.set("dry_run", json::Value(true));
        out.set("scope", json::Value("global"));
        return data_of(std::move(out));
    }
    // After a real update the settings read back must carry the requested name and contact.
    json::Value settings = TRY(admin_reads::settings(answer));
    if (settings["data"]["app_name"] != name || settings["data"]["contact_email"] != contact) return invalid();
    return settings;
}

// Update goes through the shared mutation pipeline. Every other action first reads and reviews the
// mail test state; Status then reads the intent's record, Send continues in send with the review,
// and any remaining action prints the review.
Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
               PortalToolsPlan& plan) {
    if (std::holds_alternative<Action::Update>(plan.action.value)) {
        const std::string full = TRY(config::account_path(session.profile.account, plan.path));
        workflow::Request request(plan.method, full, plan.body, plan.headers);
        json::Value result = TRY(workflow::send(app, leaf, session, request,
                                                [&plan](const json::Value& a) { return plan.project(a); }));
        return app.print(leaf, result);
    }

    const rfc3339::Time now = now_of(app);
    const std::string review_path = TRY(config::account_path(session.profile.account, "/admin/mail-test"));
    auto read = session.request(app, leaf, "GET", review_path, nullptr, {});
    if (!read.ok()) return invalid();  // the server's problem is not shown
    const json::Value reviewed = TRY(review(read.value(), plan.account, now));
    const std::int64_t actor = *reviewed["data"]["actor_id"].as_int64();

    if (const auto* status = std::get_if<Action::Status>(&plan.action.value)) {
        const std::string full = TRY(config::account_path(session.profile.account, plan.path));
        auto answer = session.request(app, leaf, "GET", full, nullptr, {});
        if (!answer.ok()) return uncertain(status->intent_id, std::move(answer).take_error());
        json::Value printed = TRY(verified_record(answer.value(), plan, actor, status->intent_id, now));
        return app.print(leaf, printed);
    }
    if (std::holds_alternative<Action::Send>(plan.action.value)) return send(app, leaf, session, plan, reviewed, now);
    return app.print(leaf, reviewed);
}

// Delegates to execute with the plan this module holds.
Status ModulePlan::execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) {
    return portal_admin_tools::execute(app, leaf, session, plan_);
}

}  // namespace portal_admin_tools
