// Carrying out a purge or Drive plan: reads with one plain GET, changes
// through the mutation pipeline, and the explicit recovery of an original
// Drive intent with its own capability check and three bindings.
#include <utility>

#include "app/app.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_perform.hpp"
#include "modules/service_destruction/service_destruction.hpp"
#include "state/config.hpp"

namespace service_destruction {

namespace {

// True only for a present integer whose int64 value exists and is at least zero; a missing member
// (null pointer) or a fraction fails.
bool nonnegative(const json::Value* v) {
    if (v == nullptr || !v->is_number() || !v->is_integer()) return false;
    const auto n = v->as_int64();
    return n && *n >= 0;
}

// A null "data" passes through as JSON null. Otherwise the object needs all six counts,
// "drive_enabled" present as null or a bool, and "purge_state" absent, null, or at most 64 ASCII
// letters, digits and '_'. Only these eight members are kept, so "queued_2" passes while
// "in-progress" is refused for its '-'.
Result<json::Value> contents(const json::Value& data) {
    if (data.is_null()) return json::Value();
    if (!data.is_object()) return invalid();
    for (const char* key : {"used_bytes", "current_bytes", "version_bytes", "trash_bytes", "file_count",
                            "folder_count"})
        if (!nonnegative(data.find(key))) return invalid();
    const json::Value* enabled = data.find("drive_enabled");
    if (enabled == nullptr || !(enabled->is_null() || enabled->is_bool())) return invalid();
    if (const json::Value* purge = data.find("purge_state"); purge != nullptr && !purge->is_null()) {
        if (!purge->is_string() || purge->as_string().size() > 64) return invalid();
        for (char c : purge->as_string())
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
                return invalid();
    }
    return pick(data, {"used_bytes", "current_bytes", "version_bytes", "trash_bytes", "file_count", "folder_count",
                       "drive_enabled", "purge_state"});
}

// A Drive read's answer, verified and reduced to what is shown.
Result<json::Value> project_read(const DestructionPlan& plan, const json::Value& response) {
    if (!response.is_object()) return invalid();
    // A missing "data" is checked as JSON null below, so it is treated exactly like an explicit
    // null.
    const json::Value* data = response.find("data");
    const json::Value null;
    // DriveContents answers are checked by contents(); the only other kind sent here is
    // DriveStatus, checked by status().
    json::Value projected = plan.command_kind == DestructionKind::DriveContents
                                ? TRY(contents(data != nullptr ? *data : null))
                                : TRY(status(data != nullptr ? *data : null));
    const json::Value* meta = response.find("meta");
    const json::Value* etag = meta != nullptr ? meta->find("etag") : nullptr;
    if (etag == nullptr || !etag->is_string()) return invalid();
    // Only a check that the ETag, once its quotes are stripped, is 64 lower-case hex digits; the
    // value returned is dropped.
    TRY(version(etag->as_string()));
    // The ETag exactly as received, quotes kept, for the next --version.
    json::Value out_meta = json::Value::object();
    out_meta.set("etag", *etag);
    json::Value out = json::Value::object();
    out.set("data", std::move(projected));
    out.set("meta", std::move(out_meta));
    return out;
}

// The order matters. The principal is recorded first, then the capability is checked and the user
// confirms, then the principal is compared before and after the single POST. A change at either
// point ends the command with exit code 6 and does not return the receipt.
Result<json::Value> recover(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                            const DestructionPlan& plan) {
    const std::string path = TRY(config::account_path(plan.account_text, plan.relative_path()));
    const workflow::BoundAccess first = TRY(session.bound_access(app, leaf));
    const std::string capabilities_path = TRY(config::account_path(plan.account_text, "/capabilities"));
    const json::Value capabilities = TRY(session.request(app, leaf, "GET", capabilities_path, nullptr, {}));
    const json::Value* data = capabilities.is_object() ? capabilities.find("data") : nullptr;
    const json::Value* operations = data != nullptr ? data->find("operations") : nullptr;
    if (operations == nullptr || !recovery_capability(path, *operations))
        return error::Error(4, "Original Drive recovery is not currently enabled for this connection and company.");
    TRY(app.confirm(leaf, plan.account_text, "explicit recovery of the same original Drive intent"));
    // Confirmation can wait on the user, so the connection is bound again before anything is sent.
    const workflow::BoundAccess second = TRY(session.bound_access(app, leaf));
    if (second.principal_id != first.principal_id)
        return error::Error(6, "The current connection changed; the original Drive request was preserved.");
    json::Value body = plan.body();
    // No key, no intent, no retry: the server's original intent is the record.
    auto response = session.request(app, leaf, "POST", path, &body, {{"If-Match", *plan.if_match_version}});
    // The body is wiped before the result is inspected, so it is erased on failure as well as on
    // success.
    config::erase_json(body);
    if (!response) return std::move(response).take_error();
    auto receipt = plan.receipt(response.value());
    if (!receipt) return invalid();
    const workflow::BoundAccess third = TRY(session.bound_access(app, leaf));
    if (third.principal_id != first.principal_id)
        return error::Error(6, "The connection changed during original recovery; inspect the first receipt.");
    return std::move(receipt.value());
}

}  // namespace

// Drive reads go out as a plain GET whose answer is reduced by project_read. An original-intent
// recovery takes its own path. Every other kind is a POST with If-Match sent through the mutation
// pipeline with follow enabled. Every result is printed through print_wiped.
Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
               const DestructionPlan& plan) {
    if (plan.command_kind == DestructionKind::DriveContents || plan.command_kind == DestructionKind::DriveStatus) {
        auto projection = [&plan](const json::Value& response) { return project_read(plan, response); };
        workflow::Request request("GET", plan.relative_path());
        return workflow::print_wiped(app, leaf, workflow::perform(app, leaf, session, std::move(request), projection));
    }
    if (plan.original_drive_intent) return workflow::print_wiped(app, leaf, recover(app, leaf, session, plan));
    // Every non-read kind reaches this point with if_match_version set by prepare_plan.
    workflow::Request request("POST", plan.relative_path(), plan.body(), {{"If-Match", *plan.if_match_version}});
    auto projection = [&plan](const json::Value& reply) { return project_response(plan, reply); };
    return workflow::print_wiped(
        app, leaf, workflow::perform(app, leaf, session, std::move(request), projection, {.follow = true}));
}

}  // namespace service_destruction
