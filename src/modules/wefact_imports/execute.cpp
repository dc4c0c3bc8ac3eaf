// Carrying out an import plan: the reviews one by one under a fresh import
// UUID, the import once through the mutation pipeline, the receipts through
// the paged reader. Nothing is printed unless every answer passed.
#include "app/app.hpp"
#include "engine/validators.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_perform.hpp"
#include "modules/wefact_imports/wefact_imports.hpp"
#include "state/config.hpp"

namespace wefact_imports {

namespace {

using validators::lower_hex64;

// Reviews each contact in plan order under one fresh UUID and bundles the checked entries. A
// failed request or entry ends the run through TRY, so no partial bundle is returned.
Result<json::Value> review(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                           ImportPlan& plan) {
    const std::string uuid = TRY(import_uuid());
    const std::string path = TRY(config::account_path(plan.account, "/admin/wefact/import-review"));
    json::Value gathered = json::Value::array();
    // Sends one POST per contact id; preparation limited these to 1 to 25 distinct ids.
    for (const std::int64_t contact : plan.contact_ids) {
        json::Value body = json::Value::object();
        body.set("remote_identifier", json::Value(contact));
        config::ErasedDocument answer(TRY(session.request(app, leaf, "POST", path, &body, {})));
        // now is read after each answer returns, so each freshness window is measured for that
        // answer.
        json::Value entry = TRY(review_entry(*answer, contact, admin_wefact::now_seconds()));
        gathered.push(std::move(entry));
    }
    // The bundle carries the account, endpoint and UUID; the import command later hands its own
    // account and endpoint to import_input together with the --from-file document.
    json::Value data = json::Value::object();
    data.set("context_account_id", json::Value(TRY(id(plan.account))));
    data.set("endpoint", json::Value(plan.endpoint));
    data.set("import_intent_id", json::Value(uuid));
    data.set("reviews", std::move(gathered));
    data.set("send_welcome", json::Value(plan.send_welcome));
    json::Value bundle = json::Value::object();
    bundle.set("data", std::move(data));
    return bundle;
}

Result<json::Value> import(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                           ImportPlan& plan) {
    // The operator needs the UUID to read the receipt; nothing is retried.
    auto unconfirmed = [&app, &plan](error::Error failure) {
        (void)app.progress("The original company import " + plan.import_intent_id +
                           " is unconfirmed. Inspect import-receipt with that UUID; no import or welcome was "
                           "automatically repeated.");
        return failure;
    };
    // workflow::perform sends the import. Only the send_failed hook is supplied, and it prints the
    // UUID and returns the same error.
    return workflow::perform(app, leaf, session, plan, workflow::Request("POST", plan.path, plan.body),
                             {.send_failed = unconfirmed});
}

}  // namespace

Result<std::string> import_uuid() { return service_imports::random_uuid(); }

// Turns one review answer into a bundle entry; every refusal is invalid().
Result<json::Value> review_entry(const json::Value& answer, std::int64_t contact_id, std::int64_t now) {
    if (!answer.is_object()) return invalid();
    const json::Value* data = answer.find("data");
    if (data == nullptr || !data->is_object()) return invalid();
    const json::Value* contact = data->find("contact");
    if (contact == nullptr || !contact->is_object()) return invalid();
    if (TRY(number(contact->find("remote_identifier"))) != contact_id) return invalid();
    const json::Value* mutations = data->find("supplier_mutations");
    // supplier_mutations must be present and false; true or a non-boolean refuses the answer.
    if (mutations == nullptr || !mutations->is_bool() || mutations->as_bool()) return invalid();
    const json::Value* proposed = data->find("proposed");
    if (proposed == nullptr || !proposed->is_object()) return invalid();
    const json::Value* can_import = proposed->find("can_import");
    if (can_import == nullptr || !can_import->is_bool() || !can_import->as_bool()) return invalid();
    const std::int64_t reviewed = TRY(number(data->find("reviewed_at")));
    const std::int64_t expires = TRY(number(data->find("expires_at")));
    // expires_at must be exactly reviewed_at + 600, and the guard keeps that addition from
    // overflowing. E.g. reviewed_at 1000 needs expires_at 1600.
    if (reviewed > INT64_MAX - 600 || expires != reviewed + 600) return invalid();
    // reviewed_at must lie after now - 600 and no more than 30 seconds ahead; with now 10000, 9401
    // through 10030 pass.
    if (!(now - 600 < reviewed && reviewed <= now + 30)) return invalid();
    const json::Value* token = data->find("review_token");
    if (!lower_hex64(token)) return invalid();
    // company_name and owner_email are kept in the forms returned by the text and email checks.
    json::Value company_name = TRY(text(proposed->find("company_name"), true));
    json::Value owner_email = TRY(email(proposed->find("owner_email")));

    // expires_at is left out, as it is fixed by reviewed_at.
    json::Value entry = json::Value::object();
    entry.set("company_name", std::move(company_name));
    entry.set("owner_email", std::move(owner_email));
    entry.set("remote_identifier", json::Value(contact_id));
    entry.set("review_token", *token);
    entry.set("reviewed_at", json::Value(reviewed));
    return entry;
}

// Receipt and List share the paged reader, which is given the --all flag.
Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, ImportPlan& plan) {
    Result<json::Value> value = json::Value();
    switch (plan.kind) {
        case ImportKind::Review:
            value = review(app, leaf, session, plan);
            break;
        case ImportKind::Import:
            value = import(app, leaf, session, plan);
            break;
        case ImportKind::Receipt:
        case ImportKind::List:
            value = workflow::read_pages(app, leaf, session, plan, inventory::boolean_flag(leaf, "all"));
            break;
    }
    // Success and failure alike go through print_wiped.
    return workflow::print_wiped(app, leaf, std::move(value));
}

Status ModulePlan::execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) {
    return wefact_imports::execute(app, leaf, session, plan_);
}

}  // namespace wefact_imports
