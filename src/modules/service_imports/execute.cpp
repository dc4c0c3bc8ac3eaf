// Carrying out an import plan: the inspection that publishes a review file,
// the mailbox inventory, and the commit and billing commands.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <type_traits>
#include <utility>

#include "app/app.hpp"
#include "core/output.hpp"
#include "engine/workflow.hpp"
#include "modules/service_imports/detail.hpp"
#include "modules/service_imports/service_imports.hpp"
#include "state/config.hpp"

namespace service_imports {

namespace {

using detail::Wiped;

// Fixed messages for the refusals below; several of them tell the operator that nothing was
// submitted.
const char* const kNotPersonal = "Import review requires a personal administrator connection.";
const char* const kMarkerFound =
    "The original import has a durable submission marker. Use explicit recovery with its original review; no "
    "supplier inspection or POST was submitted.";
const char* const kLegacySchema =
    "Legacy reviews cannot acquire original connection provenance by adding a principal field; no POST was "
    "submitted.";
const char* const kOtherPrincipal =
    "The original review belongs to another personal connection. Inspect its original receipt; no import was "
    "submitted.";
const char* const kChanged = "The reviewed source, ownership or entitlements changed; no import was submitted.";
const char* const kConfirmation = "import the exact existing identities; external billing remains unresolved";

// The printed value is wiped after printing, whether or not printing succeeds.
Status print(app::App& app, const inventory::Matches& leaf, json::Value value) {
    const Wiped shown(std::move(value));
    return app.print(leaf, *shown);
}

// A verified review summary as indented JSON on the standard-error buffer.
Status show_review(app::App& app, const json::Value& summary) {
    // Writes to the standard-error buffer, so standard output keeps only the short result that
    // print() produces.
    return output::write_output(app.errors, summary, "json", {});
}

Status run_inspect(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                   const ServiceImportPlan& plan, const Inspect& inspect) {
    // 1. The file exists, empty, before anything is asked.
    std::optional<reviewed_import::ReviewFile> file;
    // Reserving the review file before the network call makes a bad or taken path fail before the
    // provider is asked anything; a dry run never creates the file.
    if (!plan.dry_run) file.emplace(TRY(reviewed_import::ReviewFile::reserve(inspect.file)));
    // 2-3.
    const workflow::BoundAccess access = TRY(session.bound_access(app, leaf));
    // The review records the principal that produced it, so only a personal administrator
    // connection may inspect.
    if (!registrar_sync::personal(access.principal_id)) return error::Error(4, kNotPersonal);
    // 4.
    if (file) TRY(private_file::verify_same_private(file->path(), file->file()));
    // 5.
    const std::string path = TRY(config::account_path(plan.account, plan.family.base() + "/inspect"));
    Wiped body(json::Value::object());
    body->set("selection", inspect.selection);
    client::JsonResponse reply =
        TRY(session.client->request_with_status("POST", path, &*body, {}, access.token.view()));
    const Wiped answer(std::move(reply.value));
    // 6.
    Wiped summary(TRY(review(plan.family, *answer, inspect.selection, false, 0)));
    // 7.
    if (plan.dry_run) {
        json::Value out = json::Value::object();
        out.set("data", summary.release());
        out.set("dry_run", true);
        out.set("write_checks_performed", false);
        return print(app, leaf, std::move(out));
    }
    // 8.
    const std::string intent = TRY(random_uuid());
    const std::string key = TRY(config::random_hex(24));
    // 9-10.
    Wiped document(json::Value::object());
    // commit refuses any review whose schema is not this exact family-specific string.
    document->set("schema", "orvanta-" + std::string(plan.family.word()) + "-import/v2");
    document->set("endpoint", plan.endpoint);
    document->set("context_account_id", plan.account);
    document->set("intent_id", intent);
    document->set("idempotency_key", key);
    document->set("selection", inspect.selection);
    const std::string_view version_key = plan.family.version_key();
    // The version is stored under the family's own key; commit later sends it back, and reinspect
    // compares it.
    document->set(version_key, (*summary)[version_key]);
    document->set("reviewed_at", (*summary)["reviewed_at"]);
    document->set("expires_at", (*summary)["expires_at"]);
    document->set("original_principal_id", access.principal_id);
    // Hosting reviews also keep the provider identity and the counts, which reinspect compares
    // against a fresh answer.
    if (plan.family.value == Family::hosting) {
        for (std::string_view member :
             {"provider_subscription_id", "provider_subscription_guid", "provider_owner_id", "counts"})
            document->set(member, (*summary)[member]);
    }
    // The optional file is always engaged here, because the dry-run case returned above.
    TRY(file->publish(*document));
    // 11-12.
    TRY(show_review(app, *summary));
    json::Value out = json::Value::object();
    out.set("saved_to", inspect.file);
    out.set("account_id", inspect.selection["account_id"]);
    out.set("context_account_id", plan.account);
    out.set("intent_id", intent);
    out.set("expires_at", (*summary)["expires_at"]);
    out.set("billing_review_state", "unresolved");
    return print(app, leaf, std::move(out));
}

// A read-only inventory of one server's mailboxes; the answer is verified against the requested
// server id before it is printed.
Status run_inventory(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                     const ServiceImportPlan& plan, const Inventory& inventory_plan) {
    const std::string path = TRY(config::account_path(
        plan.account, "/admin/exchange/servers/" + std::to_string(inventory_plan.server) + "/mailbox-inventory"));
    const Wiped answer(TRY(session.request(app, leaf, "GET", path, nullptr, {})));
    return print(app, leaf, TRY(inventory(*answer, inventory_plan.server)));
}

// A line on the standard-error buffer that names the original review.
void notice(app::App& app, std::string line) {
    // Appends the line to the standard-error buffer, ending it with a newline.
    line.push_back('\n');
    app.errors += line;
}

// The hosting recovery only reads what became of the original commit.
Status recover_hosting(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                       const ServiceImportPlan& plan, const Commit& commit, std::string_view intent) {
    // Reads the original intent by its id; nothing is posted.
    const std::string path =
        TRY(config::account_path(plan.account, plan.family.base() + "/" + std::string(intent)));
    const Wiped answer(TRY(session.request(app, leaf, "GET", path, nullptr, {})));
    const json::Value* data = answer->find("data");
    if (data == nullptr) return invalid();
    // A recovered commit must report creation_confirmed true before its result is trusted.
    TRY(flag(*data, "creation_confirmed", true));
    const json::Value* result = data->find("result");
    if (result == nullptr) return invalid();
    Wiped wrapped(json::Value::object());
    // The result is wrapped under data so that committed() checks it in the same shape as a direct
    // commit answer.
    wrapped->set("data", *result);
    Wiped verified(TRY(committed(plan.family, *wrapped, commit.review, false)));
    // The saved review is proven again after the network read, so a review that changed meanwhile
    // prints nothing.
    TRY(plan.proof->verify());
    json::Value out = json::Value::object();
    out.set("data", (*verified)["data"]);
    out.set("recovery", true);
    out.set("supplier_mutations", false);
    return print(app, leaf, std::move(out));
}

// The reviewed question asked again as of the reviewed moment; the answer
// must promise the same import.
Status reinspect(app::App& app, const workflow::Session& session, const ServiceImportPlan& plan,
                 const json::Value& review, const json::Value& selection, std::string_view token) {
    // The inspection is asked again, passing the saved reviewed_at, so the provider answers as of
    // the reviewed moment.
    const std::string path = TRY(config::account_path(plan.account, plan.family.base() + "/inspect"));
    Wiped body(json::Value::object());
    body->set("selection", selection);
    body->set("reviewed_at", member_or_null(review, "reviewed_at"));
    client::JsonResponse reply = TRY(session.client->request_with_status("POST", path, &*body, {}, token));
    Wiped answer(std::move(reply.value));
    const std::int64_t reviewed_at = TRY(number(review.find("reviewed_at"), false));
    // The fresh answer is verified in its re-inspection form against the saved reviewed_at.
    const Wiped fresh(TRY(service_imports::review(plan.family, *answer, selection, true, reviewed_at)));
    std::vector<std::string_view> compared = {plan.family.version_key()};
    // For hosting, a change of owner, subscription or counts counts as a changed import (exit code
    // 6), as does a fresh answer without ownership proof.
    if (plan.family.value == Family::hosting) {
        compared.insert(compared.end(),
                        {"provider_subscription_id", "provider_subscription_guid", "provider_owner_id", "counts"});
        const json::Value* proven = fresh->find("ownership_proven");
        if (proven == nullptr || !proven->is_bool() || !proven->as_bool()) return error::Error(6, kChanged);
    }
    // member_or_null makes a key missing on both sides compare equal; a key present on only one
    // side differs.
    for (std::string_view key : compared)
        if (member_or_null(*fresh, key) != member_or_null(review, key)) return error::Error(6, kChanged);
    // Only after the comparison passes is the fresh review shown on standard error.
    TRY(show_review(app, *fresh));
    return ok_status();
}

Status run_commit(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                  const ServiceImportPlan& plan, const Commit& commit) {
    // 1-2.
    if (!plan.proof) return invalid();
    TRY(plan.proof->verify());
    const json::Value& review = commit.review;
    if (!review.is_object()) return invalid();
    const std::string intent(TRY(string(review.find("intent_id"))));
    const std::string key(TRY(string(review.find("idempotency_key"))));
    const json::Value& selection = review["selection"];
    // A hosting recovery only reads what became of the original commit. It skips the marker check,
    // the confirmation and the re-inspection, because nothing is sent.
    if (commit.recover && plan.family.value == Family::hosting)
        return recover_hosting(app, leaf, session, plan, commit, intent);

    // 3. The same review was sent before, or may have been.
    const std::filesystem::path marker = reviewed_import::marker_path(
        app.config_store.dir(), plan.endpoint, plan.account, intent, std::string(plan.family.word()) + "-import");
    if (!plan.dry_run && !commit.recover) {
        auto exists = config::metadata_exists(marker);
        // Only a check that succeeds and finds the marker refuses. A found marker means the
        // original POST may already have gone out, so only explicit recovery may continue.
        if (exists.ok() && exists.value()) return error::Error(4, kMarkerFound);
    }
    // 4-7.
    if (!plan.dry_run) TRY(app.confirm(leaf, plan.account, kConfirmation));
    if (review["schema"] != json::Value("orvanta-" + std::string(plan.family.word()) + "-import/v2"))
        return error::Error(4, kLegacySchema);
    if (!personal(review.find("original_principal_id"))) return reviewed_import::legacy_principal();
    const std::string principal(review["original_principal_id"].as_string());
    {
        const workflow::BoundAccess access = TRY(session.bound_access(app, leaf));
        // The current connection must be the exact personal principal that produced the review, or
        // the commit is refused with exit code 6.
        if (access.principal_id != principal) return error::Error(6, kOtherPrincipal);
        // 8.
        if (!commit.recover) TRY(reinspect(app, session, plan, review, selection, access.token.view()));
    }
    // 9-10.
    const std::string_view version_key = plan.family.version_key();
    // Every body member comes from the saved review or its selection, so the same review always
    // produces the same request.
    json::Value body = json::Value::object();
    body.set("selection", selection);
    body.set("intent_id", intent);
    body.set("reviewed_at", member_or_null(review, "reviewed_at"));
    body.set(version_key, member_or_null(review, version_key));
    body.set("confirm_account_id", member_or_null(selection, "account_id"));
    body.set("acknowledge_unresolved_billing", true);
    client::Headers headers;
    // Hosting sends the reviewed snapshot_version as If-Match, so the provider can refuse the
    // request if the subscription changed since the review.
    if (plan.family.value == Family::hosting)
        headers["If-Match"] = std::string(TRY(string(review.find("snapshot_version"))));
    workflow::Request request("POST", TRY(config::account_path(plan.account, plan.family.base())), std::move(body),
                              std::move(headers));
    // 11-12. From here on the marker stays, whatever follows.
    TRY(private_file::ensure_private_dir(app.config_store.dir()));
    std::optional<reviewed_import::Attempt> attempt;
    if (!plan.dry_run) attempt.emplace(TRY(reviewed_import::Attempt::reserve(marker, review, commit.recover)));
    // 13.
    const reviewed_import::Attempt* held = attempt ? &*attempt : nullptr;
    const reviewed_import::ReviewProof& proof = *plan.proof;
    // The guard proves the review again, together with the held attempt; the lambdas capture
    // locals by reference and do not outlive this call.
    auto guard = [&proof, held]() { return reviewed_import::recheck(proof, held); };
    const CommitContext context{plan.account, plan.dry_run, plan.family, selection, intent, review};
    auto projection = [&context](const json::Value& answer) { return project_commit(context, answer); };
    // The request is sent with the saved idempotency key and bound to the original principal, and
    // the answer is projected through project_commit.
    auto sent = workflow::send_original_bound(app, leaf, session, request, key, principal, guard, projection);
    // 14.
    if (!sent.ok()) {
        notice(app, "Original import " + intent + "; request key " + key +
                        ". Preserve the protected review and marker. No automatic import retry was made.");
        return std::move(sent).take_error();
    }
    Wiped receipt(std::move(sent).take());
    // 15.
    if (Status again = reviewed_import::recheck(proof, held); !again.ok()) {
        notice(app, "Original intent " + intent + "; request key " + key +
                        ". Preserve the original private review and marker; no confirmed local result was "
                        "displayed.");
        return again;
    }
    // 16.
    return print(app, leaf, receipt.release());
}

// Builds "/admin/<word>/<collection>/<id><suffix>". For example, id 42 with suffix
// "/import-billing" gives "/admin/<word>/<collection>/42/import-billing".
std::string billing_path(const ServiceImportPlan& plan, std::int64_t id, std::string_view suffix) {
    return "/admin/" + std::string(plan.family.word()) + "/" + std::string(plan.family.collection()) + "/" +
           std::to_string(id) + std::string(suffix);
}

Status run_billing_get(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                       const ServiceImportPlan& plan, const BillingGet& get) {
    const std::string path = TRY(config::account_path(plan.account, billing_path(plan, get.id, "/import-billing")));
    const Wiped answer(TRY(session.request(app, leaf, "GET", path, nullptr, {})));
    return print(app, leaf, TRY(billing(plan.family, *answer, get.id, false)));
}

// The reviewed version travels as If-Match. A dry run expects a preview naming the service id with
// supplier_billing_changed false, while a real send is verified as a confirmed billing record.
Status run_billing_confirm(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                           const ServiceImportPlan& plan, const BillingConfirm& confirm) {
    const std::string path = TRY(
        config::account_path(plan.account, billing_path(plan, confirm.id, "/actions/confirm-no-portal-billing")));
    client::Headers headers;
    headers["If-Match"] = confirm.version;
    workflow::Request request("POST", path, confirm.body, std::move(headers));
    json::Value expected = json::Value::object();
    expected.set(std::string(plan.family.singular()) + "_id", confirm.id);
    expected.set("supplier_billing_changed", false);
    const std::string action = "admin." + std::string(plan.family.word()) + ".imports.billing.confirm";
    auto projection = [&](const json::Value& answer) -> Result<json::Value> {
        if (plan.dry_run) return preview(answer, action, plan.account, expected);
        return billing(plan.family, answer, confirm.id, true);
    };
    return print(app, leaf, TRY(workflow::send(app, leaf, session, request, projection)));
}

}  // namespace

Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
               ServiceImportPlan plan) {
    // Dispatches on the plan's action alternative; each runner receives the same plan and session.
    return std::visit(
        [&](auto& action) -> Status {
            using T = std::decay_t<decltype(action)>;
            if constexpr (std::is_same_v<T, Inspect>) return run_inspect(app, leaf, session, plan, action);
            if constexpr (std::is_same_v<T, Inventory>) return run_inventory(app, leaf, session, plan, action);
            if constexpr (std::is_same_v<T, Commit>) return run_commit(app, leaf, session, plan, action);
            if constexpr (std::is_same_v<T, BillingGet>) return run_billing_get(app, leaf, session, plan, action);
            if constexpr (std::is_same_v<T, BillingConfirm>)
                return run_billing_confirm(app, leaf, session, plan, action);
        },
        plan.action);
}

}  // namespace service_imports
