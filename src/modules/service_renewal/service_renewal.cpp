/*
 * Turns renewal command paths such as "spam filters renewal list" into a RenewalPlan that holds
 * the method, path, headers and body of one request, refusing bad input before anything is sent.
 * prepare_plan recognises the family prefix and the verb, and prepare wraps the plan in
 * ModulePlan. ModulePlan's execute hands the plan to execute, which performs the request through
 * the workflow and turns any failed read or send into the unknown-outcome error. For list, next
 * advances the page cursor and rebuilds the path.
 */
#include "modules/service_renewal/service_renewal.hpp"

#include <array>
#include <memory>
#include <utility>

#include "app/app.hpp"
#include "engine/workflow_perform.hpp"
#include "core/text.hpp"
#include "engine/validators.hpp"
#include "state/config.hpp"

namespace service_renewal {

namespace {

// prefix is matched against the command path; the other three members are copied into the plan.
struct Family {
    std::string_view prefix;
    std::string_view service_path;
    std::string_view resource_type;
    std::string_view family;
};

// Exchange paths never get this far: the dispatcher refuses the product word.
constexpr std::array<Family, 3> kFamilies = {{
    {"hosting subscriptions renewal ", "hosting/subscriptions", "hosting", "hosting"},
    {"exchange mailboxes renewal ", "exchange/mailboxes", "exchange", "exchange"},
    {"spam filters renewal ", "spam/filters", "spamfilter", "spam"},
}};

bool digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Digits with an optional leading plus, leading zeros allowed, 1 to 100.
Result<std::uint64_t> page_limit(std::string_view text) {
    // Example: "+007" loses the plus and then the zeros, leaving "7". "0" stays "0" and fails the
    // range, and an empty text fails digits.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (!digits(text)) return invalid();
    while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
    // More than three digits left is refused before stoull, so long inputs cannot overflow.
    if (text.size() > 3) return invalid();
    const std::uint64_t n = std::stoull(std::string(text));
    if (n < 1 || n > 100) return invalid();
    return n;
}

std::string list_path(const RenewalPlan& plan) {
    text::QueryPairs query;
    // The cursor pair is left out while the cursor is empty; limit is always present.
    if (!plan.cursor.empty()) query.emplace_back("cursor", plan.cursor);
    query.emplace_back("limit", std::to_string(plan.limit));
    // For example "/hosting/subscriptions/42/cancellations?" followed by the encoded query.
    return "/" + plan.service_path + "/" + std::to_string(plan.service_id) + "/cancellations?" +
           text::encode_query(query);
}

class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(RenewalPlan plan) : plan_(std::move(plan)) {}
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override {
        return service_renewal::execute(app, leaf, session, plan_);
    }

private:
    RenewalPlan plan_;
};

}  // namespace

// The usage error for any input refused while preparing a plan.
error::Error invalid() {
    return error::Error::usage(
        "Provide the exact service ID, current version, matching confirmation and original business UUID. Read "
        "original renewal receipts before another action.");
}

error::Error unknown() {
    // Exit code 4, for a renewal request whose result could not be confirmed.
    return error::Error(4,
                        "Renewal was not confirmed. Preserve the original business UUID and HTTP key; inspect its "
                        "cancellation receipt and operation. Reconcile only the original receipt, never repeat an "
                        "uncertain accounting request.");
}

Result<std::int64_t> id(std::string_view text) {
    const auto n = text::canonical_positive_id(text);
    if (!n) return invalid();
    return *n;
}

Result<std::string> original_uuid(std::string_view text) {
    // Lower-cased before the check, so an upper-case UUID is accepted and stored lower-case.
    std::string lower = text::ascii_lower(text);
    if (!text::lower_uuid(lower)) return invalid();
    return lower;
}

// Surrounding double quotes are dropped, so the quoted and the bare forms both give the bare 64
// hex that goes into If-Match.
Result<std::string> version(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    if (!validators::lower_hex64(text)) return invalid();
    return std::string(text);
}

ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<RenewalPlan>> prepare_plan(const modules::PrepareInput& in) {
    // 1. A family prefix and exactly one verb.
    const Family* family = nullptr;
    // The prefixes start with different words, so at most one matches.
    for (const Family& f : kFamilies)
        if (in.path.starts_with(f.prefix)) family = &f;
    // Not a renewal path: no plan and no error, so the path is left to other modules.
    if (family == nullptr) return std::optional<RenewalPlan>();
    const std::string_view verb = in.path.substr(family->prefix.size());
    // The verb must be the whole remainder, so extra words after it also give no plan.
    if (verb != "get" && verb != "list" && verb != "cancel" && verb != "resume" && verb != "reconcile")
        return std::optional<RenewalPlan>();

    // 2. Inputs, all before anything is sent.
    const bool two = verb == "get" || verb == "reconcile";
    // get and reconcile take the service id and a receipt UUID; list, cancel and resume take only
    // the service id.
    if (in.arguments.size() != (two ? 2u : 1u)) return invalid();
    if (!inventory::string_flag(in.leaf, "from-file").empty() || !inventory::strings_flag(in.leaf, "set").empty())
        return invalid();
    RenewalPlan plan;
    plan.service_id = TRY(id(in.arguments[0]));
    // The account must itself be a positive id.
    plan.account = TRY(id(in.account));
    plan.service_path = std::string(family->service_path);
    plan.resource_type = std::string(family->resource_type);
    plan.family = std::string(family->family);
    plan.dry_run = inventory::boolean_flag(in.leaf, "dry-run");
    const std::string base = "/" + plan.service_path + "/" + std::to_string(plan.service_id);

    if (verb == "get") {
        plan.operation = Operation::Get;
        plan.receipt_uuid = TRY(original_uuid(in.arguments[1]));
        plan.method = "GET";
        plan.path = base + "/cancellations/" + plan.receipt_uuid;
    } else if (verb == "list") {
        plan.operation = Operation::List;
        plan.limit = TRY(page_limit(inventory::string_flag(in.leaf, "limit")));
        if (const std::string cursor = inventory::string_flag(in.leaf, "cursor"); !cursor.empty())
            plan.cursor = TRY(original_uuid(cursor));
        plan.method = "GET";
        plan.path = list_path(plan);
    } else if (verb == "cancel" || verb == "resume") {
        plan.operation = Operation::Action;
        plan.verb = std::string(verb);
        // Compared with the argument text as typed, so "042" does not confirm "42".
        if (inventory::string_flag(in.leaf, "confirm-resource") != in.arguments[0]) return invalid();
        const std::string v = TRY(version(inventory::string_flag(in.leaf, "version")));
        plan.intent = TRY(original_uuid(inventory::string_flag(in.leaf, "intent-id")));
        plan.method = "POST";
        plan.path = base + "/actions/" + plan.verb;
        plan.headers["If-Match"] = v;
        json::Value body = json::Value::object();
        body.set("intent_id", json::Value(plan.intent));
        plan.body = std::move(body);
    } else {
        plan.operation = Operation::Reconcile;
        plan.receipt_uuid = TRY(original_uuid(in.arguments[1]));
        const std::string v = inventory::string_flag(in.leaf, "version");
        const std::string intent = inventory::string_flag(in.leaf, "confirm-intent");
        const std::string resource = inventory::string_flag(in.leaf, "confirm-resource");
        json::Value body = json::Value::object();
        // Any one of the three confirmation flags requires all of them: the resource must match,
        // and the version and intent must be valid. Only then do the body and If-Match carry them.
        // Without any of them, the body is an empty object.
        if (!v.empty() || !intent.empty() || !resource.empty()) {
            if (resource != in.arguments[0]) return invalid();
            plan.headers["If-Match"] = TRY(version(v));
            plan.confirmed = TRY(original_uuid(intent));
            body.set("confirm_intent_id", json::Value(*plan.confirmed));
            body.set("confirm_resource_id", json::Value(plan.service_id));
        }
        plan.method = "POST";
        plan.path = base + "/cancellations/" + plan.receipt_uuid + "/actions/reconcile";
        plan.body = std::move(body);
    }
    return std::optional<RenewalPlan>(std::move(plan));
}

ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    std::optional<RenewalPlan> plan = TRY(prepare_plan(input));
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

Status RenewalPlan::next(std::string_view next_cursor) {
    // Only list plans can page.
    if (operation != Operation::List) return unknown();
    // Receipts come in rising identity order, so the next cursor rises too.
    if (!text::lower_uuid(next_cursor) || next_cursor <= std::string_view(cursor)) return unknown();
    cursor = std::string(next_cursor);
    path = list_path(*this);
    return ok_status();
}

Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, RenewalPlan& plan) {
    // The body moves into the request, and reset then leaves the plan without one.
    workflow::Request request(plan.method, plan.path, std::move(plan.body), plan.headers);
    plan.body.reset();
    // Any failed read or send leaves the outcome unknown. --wait does not
    // apply: the receipt is the outcome.
    auto unknown_outcome = [](error::Error) { return unknown(); };
    return workflow::print_wiped(app, leaf,
                                 workflow::perform(app, leaf, session, plan, std::move(request),
                                                   {.read_failed = unknown_outcome, .send_failed = unknown_outcome}));
}

}  // namespace service_renewal
