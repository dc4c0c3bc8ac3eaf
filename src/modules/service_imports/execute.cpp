// Carrying out an import plan: the inspection that publishes a review file,
// the mailbox inventory, and the commit and billing commands.
#include <string>
#include <type_traits>
#include <utility>

#include "app/app.hpp"
#include "core/output.hpp"
#include "engine/auth.hpp"
#include "engine/workflow.hpp"
#include "modules/service_imports/detail.hpp"
#include "modules/service_imports/service_imports.hpp"
#include "state/config.hpp"

namespace service_imports {

namespace {

using detail::Wiped;

const char* const kNotPersonal = "Import review requires a personal administrator connection.";

bool personal_principal(std::string_view principal) {
    return principal.size() > 4 && principal.substr(0, 5) == "user:" && auth::valid_principal_id(principal);
}

Status print(app::App& app, const inventory::Matches& leaf, json::Value value) {
    const Wiped shown(std::move(value));
    return app.print(leaf, *shown);
}

// A verified review summary as indented JSON on the standard-error buffer.
Status show_review(app::App& app, const json::Value& summary) {
    return output::write_output(app.errors, summary, "json", {});
}

Status run_inspect(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                   const ServiceImportPlan& plan, const Inspect& inspect) {
    // 1. The file exists, empty, before anything is asked.
    std::optional<ReviewFile> file;
    if (!plan.dry_run) file.emplace(TRY(ReviewFile::reserve(inspect.file)));
    // 2-3.
    const workflow::BoundAccess access = TRY(session.bound_access(app, leaf));
    if (!personal_principal(access.principal_id)) return error::Error(4, kNotPersonal);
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
    document->set("schema", "orvanta-" + std::string(plan.family.word()) + "-import/v2");
    document->set("endpoint", plan.endpoint);
    document->set("context_account_id", plan.account);
    document->set("intent_id", intent);
    document->set("idempotency_key", key);
    document->set("selection", inspect.selection);
    const std::string_view version_key = plan.family.version_key();
    document->set(version_key, (*summary)[version_key]);
    document->set("reviewed_at", (*summary)["reviewed_at"]);
    document->set("expires_at", (*summary)["expires_at"]);
    document->set("original_principal_id", access.principal_id);
    if (plan.family.value == Family::hosting) {
        for (std::string_view member :
             {"provider_subscription_id", "provider_subscription_guid", "provider_owner_id", "counts"})
            document->set(member, (*summary)[member]);
    }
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

Status run_inventory(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                     const ServiceImportPlan& plan, const Inventory& inventory_plan) {
    const std::string path = TRY(config::account_path(
        plan.account, "/admin/exchange/servers/" + std::to_string(inventory_plan.server) + "/mailbox-inventory"));
    const Wiped answer(TRY(session.request(app, leaf, "GET", path, nullptr, {})));
    return print(app, leaf, TRY(inventory(*answer, inventory_plan.server)));
}

}  // namespace

Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
               ServiceImportPlan plan) {
    return std::visit(
        [&](auto& action) -> Status {
            using T = std::decay_t<decltype(action)>;
            if constexpr (std::is_same_v<T, Inspect>) return run_inspect(app, leaf, session, plan, action);
            if constexpr (std::is_same_v<T, Inventory>) return run_inventory(app, leaf, session, plan, action);
            return error::Error(2, "Import commits and billing are not available in this version; nothing was sent.");
        },
        plan.action);
}

}  // namespace service_imports
