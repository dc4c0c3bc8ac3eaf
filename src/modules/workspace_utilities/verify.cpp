// The answer checks of the Workspace utilities. A read answer or a preview
// that fails a check is refused with the module's usage error; a real
// write's receipt that fails one is unproven, so that the request intent is
// kept for an inspection of the original.
#include <set>

#include "engine/validators.hpp"
#include "modules/workspace_utilities/detail.hpp"
#include "state/endpoint.hpp"

namespace workspace_utilities {

namespace detail {

// A null object gives null, so nested lookups such as member(member(a, "data"), "x") need no
// checks between steps.
const json::Value* member(const json::Value* object, std::string_view key) {
    return object != nullptr ? object->find(key) : nullptr;
}

bool bounded(const json::Value* value, std::size_t minimum, std::size_t maximum) {
    return service_imports::text(value, minimum, maximum).ok();
}

// The value must be a JSON number that as_int64 can represent; a fraction or an out-of-range
// number gives an empty optional and false.
bool integer(const json::Value* value, std::int64_t minimum, std::int64_t maximum) {
    if (value == nullptr || !value->is_number()) return false;
    const std::optional<std::int64_t> n = value->as_int64();
    return n && *n >= minimum && *n <= maximum;
}

bool equals(const json::Value* value, std::int64_t expected) {
    // An empty optional from as_int64 never compares equal to expected.
    return value != nullptr && value->is_number() && value->as_int64() == expected;
}

bool equals(const json::Value* value, std::string_view expected) {
    return value != nullptr && value->is_string() && value->as_string() == expected;
}

bool boolean(const json::Value* value) { return value != nullptr && value->is_bool(); }

bool is(const json::Value* value, bool expected) { return boolean(value) && value->as_bool() == expected; }

// The list must be an array of at most 10000 distinct positive integers. non_empty refuses an
// empty array, and containing, when given, must be one of its members.
bool ids(const json::Value* value, bool non_empty, std::optional<std::int64_t> containing) {
    if (value == nullptr || !value->is_array()) return false;
    const json::Array& items = value->as_array();
    if (items.size() > 10000 || (non_empty && items.empty())) return false;
    std::set<std::int64_t> seen;
    for (const json::Value& item : items) {
        if (!integer(&item, 1, INT64_MAX)) return false;
        // A duplicate id makes the insert fail and refuses the whole list.
        if (!seen.insert(*item.as_int64()).second) return false;
    }
    return !containing || seen.count(*containing) == 1;
}

}  // namespace detail

namespace {

using detail::boolean;
using detail::bounded;
using detail::equals;
using detail::ids;
using detail::is;
using detail::member;
using workspace_administration::pick;

// A missing field is refused, but an explicit null is accepted as no color.
bool color(const json::Value* value) {
    if (value == nullptr) return false;
    if (value->is_null()) return true;
    if (!value->is_string()) return false;
    const std::string& s = value->as_string();
    // A color must be "#" followed by six hex digits of either case, for example "#1a2B3c".
    if (s.size() != 7 || s[0] != '#') return false;
    for (std::size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// Operation statuses under which a Book image receipt with tasks still counts as proven.
constexpr std::string_view kStatuses[] = {"queued",           "running",           "succeeded",
                                          "failed",           "cancelled",         "cancelling",
                                          "awaiting_payment", "requires_approval", "requires_reconciliation"};

bool known_status(std::string_view status) {
    return std::find(std::begin(kStatuses), std::end(kStatuses), status) != std::end(kStatuses);
}

Result<json::Value> theme(const json::Value& answer) {
    const json::Value* data = answer.find("data");
    // A missing "data" makes member return null and color fail, so data is non-null when it is
    // dereferenced below.
    if (!color(member(data, "brandColor")) || !color(member(data, "bgColor"))) return invalid();
    if (!boolean(member(data, "logo_available")) || !boolean(member(data, "background_available"))) return invalid();
    json::Value meta = TRY(etag(answer));
    json::Value out = json::Value::object();
    // Only the four checked fields are copied out; any other field in the answer is dropped.
    out.set("data", pick(*data, {"brandColor", "bgColor", "logo_available", "background_available"}));
    out.set("meta", std::move(meta));
    return out;
}

// The public address of a free or taken Book slug: an absolute http(s) URL
// without credentials, query or fragment whose path ends in "/{slug}/".
bool book_url(std::string_view text, std::string_view slug) {
    // The URL is taken apart by endpoint::url_parts; text it cannot parse is refused.
    const std::optional<endpoint::UrlParts> url = endpoint::url_parts(text);
    if (!url || (url->scheme != "http" && url->scheme != "https")) return false;
    if (!url->username.empty() || url->has_password || !url->host || url->host->empty()) return false;
    if (url->has_query || url->has_fragment) return false;
    const std::string tail = "/" + std::string(slug) + "/";
    return url->path.size() >= tail.size() && url->path.ends_with(tail);
}

Result<json::Value> slug_availability(const CheckSlug& kind, const json::Value& answer) {
    const json::Value* data = answer.find("data");
    if (!equals(member(data, "slug"), kind.slug)) return invalid();
    const json::Value* available = member(data, "available");
    if (!boolean(available)) return invalid();
    const json::Value* reason = member(data, "reason");
    // The reason field must be present even when it is null.
    if (reason == nullptr) return invalid();
    if (!reason->is_null() && !bounded(reason, 1, 100)) return invalid();
    // A free slug must have a null reason, and a taken slug a reason string of 1 to 100
    // characters.
    if (reason->is_null() != available->as_bool()) return invalid();
    if (!bounded(member(data, "message"), 1, 1000)) return invalid();
    const json::Value* url = member(data, "url");
    // bounded proves the value is a string before as_string is called on it.
    if (!bounded(url, 1, 2048) || !book_url(url->as_string(), kind.slug)) return invalid();
    json::Value out = json::Value::object();
    out.set("data", pick(*data, {"slug", "available", "reason", "message", "url"}));
    return out;
}

Result<json::Value> cancellation(const Cancellation& kind, std::int64_t workspace, const json::Value& answer) {
    const json::Value* data = answer.find("data");
    // invoice_review takes a reference, so a missing "data" must be refused here first.
    if (data == nullptr) return invalid();
    json::Value review = TRY(invoice_review(*data, kind.invoice, workspace));
    json::Value meta = TRY(etag(answer));
    json::Value out = json::Value::object();
    out.set("data", std::move(review));
    out.set("meta", std::move(meta));
    return out;
}

// The label is derived from the plan's own flag, not from any field of the server answer.
json::Value setup_delivery(bool share_password) {
    return json::Value(share_password ? "includes_mailbox_password" : "instructions_only");
}

Result<json::Value> preview(const UtilityPlan& plan, std::int64_t account, const json::Value& answer) {
    const json::Value* data = answer.find("data");
    // The answer must call itself a dry run, name this plan's action and name the same account.
    if (!is(member(data, "dry_run"), true)) return invalid();
    if (!equals(member(data, "action"), plan.action())) return invalid();
    if (!equals(member(data, "account_id"), account)) return invalid();
    const json::Value* inner = member(data, "plan");
    json::Value projection;
    if (const auto* send = std::get_if<SetupSend>(&plan.kind)) {
        // Each echoed field must match the plan. "one_time" must be false, and a missing "plan"
        // object fails these checks before pick dereferences it.
        if (!equals(member(inner, "workspace_id"), plan.workspace) ||
            !equals(member(inner, "mailbox_id"), plan.mailbox.value_or(0)) || !equals(member(inner, "to"), send->to) ||
            !is(member(inner, "includes_password"), send->share_password) || !is(member(inner, "one_time"), false))
            return invalid();
        projection = pick(*inner, {"workspace_id", "mailbox_id", "to", "includes_password", "one_time"});
        projection.set("setup_delivery", setup_delivery(send->share_password));
    } else if (const auto* image = std::get_if<BookImage>(&plan.kind)) {
        if (!equals(member(inner, "workspace_id"), plan.workspace) || !equals(member(inner, "image"), image->name))
            return invalid();
        projection = pick(*inner, {"workspace_id", "image"});
    } else if (const auto* cancel = std::get_if<Cancel>(&plan.kind)) {
        // inner is checked for null here because invoice_review dereferences it.
        if (inner == nullptr || !is(member(inner, "whole_invoice"), true)) return invalid();
        projection = TRY(invoice_review(*inner, cancel->invoice, plan.workspace));
        projection.set("whole_invoice", true);
    } else {
        return invalid();
    }
    // The output is rebuilt from the plan's own values and the checked projection, not copied from
    // the answer.
    json::Value body = json::Value::object();
    body.set("account_id", json::Value(account));
    body.set("action", json::Value(plan.action()));
    body.set("dry_run", true);
    body.set("plan", std::move(projection));
    json::Value out = json::Value::object();
    out.set("data", std::move(body));
    return out;
}

// Every failed check here returns unproven instead of the usage error.
Result<json::Value> receipt(const UtilityPlan& plan, std::int64_t account, const json::Value& answer) {
    const json::Value* operation = answer.find("operation");
    if (operation == nullptr || !operation->is_object()) return unproven();
    const json::Value* status = operation->find("status");
    if (status == nullptr || !status->is_string()) return unproven();
    if (!equals(operation->find("action"), plan.action()) || !equals(operation->find("account_id"), account))
        return unproven();
    const json::Value* operation_id = operation->find("id");
    // The operation id must be a string that admin_people::uuid accepts.
    if (operation_id == nullptr || !operation_id->is_string() || !admin_people::uuid(operation_id->as_string()))
        return unproven();
    const bool succeeded = status->as_string() == "succeeded";

    const json::Value* data = answer.find("data");
    json::Value projection;
    if (const auto* send = std::get_if<SetupSend>(&plan.kind)) {
        // A mailbox setup mail counts only once its operation has succeeded, with the mailbox,
        // recipient and password flag all echoed.
        if (!succeeded || !equals(member(data, "mailbox_id"), plan.mailbox.value_or(0)) ||
            !equals(member(data, "sent_to"), send->to) || !is(member(data, "includes_password"), send->share_password))
            return unproven();
        projection = pick(*data, {"mailbox_id", "sent_to", "includes_password"});
        projection.set("setup_delivery", setup_delivery(send->share_password));
    } else if (const auto* image = std::get_if<BookImage>(&plan.kind)) {
        // "removed" must be the opposite of upload: true after a delete, false after an upload.
        // "task_ids" may be empty.
        if (!equals(member(data, "workspace_id"), plan.workspace) || !equals(member(data, "image"), image->name) ||
            !is(member(data, "removed"), !image->upload) || !ids(member(data, "task_ids"), false, std::nullopt))
            return unproven();
        // Without tasks nothing is left to follow: only a finished change is
        // proven. With tasks the operation tells how they go on.
        const bool tasks = !member(data, "task_ids")->as_array().empty();
        if (tasks ? !known_status(status->as_string()) : !succeeded) return unproven();
        projection = pick(*data, {"workspace_id", "image", "removed", "task_ids"});
    } else if (const auto* cancel = std::get_if<Cancel>(&plan.kind)) {
        // A cancellation must have succeeded and leave the invoice "cancelled", and the cancelled
        // workspaces must include this plan's workspace.
        if (!succeeded || !equals(member(data, "invoice_id"), cancel->invoice) ||
            !equals(member(data, "status"), "cancelled") || !ids(member(data, "workspace_ids"), true, plan.workspace) ||
            !ids(member(data, "cancelled_task_ids"), false, std::nullopt))
            return unproven();
        projection = pick(*data, {"invoice_id", "workspace_ids", "cancelled_task_ids", "status"});
    } else {
        return unproven();
    }
    json::Value out = json::Value::object();
    out.set("data", std::move(projection));
    // Only four operation fields are kept in the output.
    out.set("operation", pick(*operation, {"id", "account_id", "action", "status"}));
    return out;
}

}  // namespace

// Quotes are stripped only for the check; the tag is returned exactly as the server sent it.
Result<json::Value> etag(const json::Value& answer) {
    const json::Value* tag = member(answer.find("meta"), "etag");
    if (tag == nullptr || !tag->is_string()) return invalid();
    std::string_view text = tag->as_string();
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    // A tag that is not a valid version after stripping is refused with the usage error.
    if (!version(text).ok()) return invalid();
    json::Value out = json::Value::object();
    out.set("etag", *tag);
    return out;
}

Result<json::Value> invoice_review(const json::Value& review, std::int64_t invoice, std::int64_t workspace) {
    static constexpr std::string_view kCancellation[] = {"started", "completed", "payment_closed", "invoice_closed",
                                                         "requires_reconciliation"};
    // The review must name the requested invoice, and its workspace list must include the
    // requested workspace.
    if (!equals(review.find("invoice_id"), invoice)) return invalid();
    if (!ids(review.find("workspace_ids"), true, workspace)) return invalid();
    if (!ids(review.find("task_ids"), false, std::nullopt)) return invalid();
    // Both safety statements must be present and true; a false or missing one refuses the review.
    if (!is(review.find("stops_payment_and_deletes_only_an_unpaid_concept"), true)) return invalid();
    if (!is(review.find("provider_state_is_rechecked_before_effects"), true)) return invalid();
    const json::Value* status = review.find("cancellation_status");
    if (status == nullptr) return invalid();
    // A null status is accepted as no cancellation yet; otherwise the status must be one of the
    // five listed values.
    if (!status->is_null()) {
        if (!status->is_string()) return invalid();
        if (std::find(std::begin(kCancellation), std::end(kCancellation), status->as_string()) ==
            std::end(kCancellation))
            return invalid();
    }
    const json::Value* can_continue = review.find("can_continue");
    if (!boolean(can_continue)) return invalid();
    // A finished cancellation cannot be continued, whatever the server says.
    if (status->is_string() && status->as_string() == "completed" && can_continue->as_bool()) return invalid();
    return pick(review, {"invoice_id", "workspace_ids", "task_ids", "stops_payment_and_deletes_only_an_unpaid_concept",
                         "provider_state_is_rechecked_before_effects", "cancellation_status", "can_continue"});
}

// Each read kind has its own check. A write kind arriving here is refused.
Result<json::Value> project_read(const UtilityPlan& plan, const json::Value& answer) {
    if (std::holds_alternative<BookTheme>(plan.kind)) return theme(answer);
    if (const auto* k = std::get_if<CheckSlug>(&plan.kind)) return slug_availability(*k, answer);
    if (const auto* k = std::get_if<DnsStatus>(&plan.kind)) return detail::dns_status(*k, answer);
    if (const auto* k = std::get_if<Cancellation>(&plan.kind)) return cancellation(*k, plan.workspace, answer);
    return invalid();
}

Result<json::Value> project_write(const UtilityPlan& plan, const json::Value& answer) {
    // The account text is parsed again here; prepare_plan already refused an account that does not
    // parse.
    const auto account = service_imports::id(plan.account);
    // A failure is reported by mode: a preview gets the usage error, and a real write gets
    // unproven so that its intent is kept.
    if (!plan.write() || !account.ok()) return plan.dry_run ? invalid() : unproven();
    return plan.dry_run ? preview(plan, account.value(), answer) : receipt(plan, account.value(), answer);
}

}  // namespace workspace_utilities
