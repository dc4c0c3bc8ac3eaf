// Preparation of the agreement commands: every check of the command line and
// of the input document, before any connection is made.
#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "app/app.hpp"
#include "engine/validators.hpp"
#include "engine/workflow_perform.hpp"
#include "modules/workspace_dns_agreements/workspace_dns_agreements.hpp"
#include "state/config.hpp"

namespace workspace_dns_agreements {

namespace {

// Hub commands live under admin and take no workspace or domain positional arguments. kHubPrefix
// is the longer of the two prefixes.
constexpr std::string_view kCompanyPrefix = "workspace dns-agreements ";
constexpr std::string_view kHubPrefix = "admin workspace dns-hub-agreements ";
// The latest expiry, after the current second: 366 days.
constexpr std::int64_t kMaxLifetimeSeconds = 31622400;

using Keys = std::vector<std::string_view>;

// Hub commands use one set for every action. Otherwise approve and repair-receipt each have their
// own set, and renew and revoke fall to kChange. list never reaches here, because it reads no
// input.
const Keys& allowed_keys(std::string_view action, bool hub) {
    static const Keys kHub = {"intent_id", "expires_at", "target_account_id", "zone_id", "zone_version", "version",
                              "confirm_dns_only"};
    static const Keys kApprove = {"intent_id",     "expires_at",       "workspace_version", "domain_version",
                                  "zone_version",  "original_task_id", "confirm_dns_only"};
    static const Keys kChange = {"version", "intent_id", "expires_at", "original_task_id", "confirm_dns_only"};
    static const Keys kRepair = {"version", "confirm_no_supplier_request"};
    if (hub) return kHub;
    if (action == "approve") return kApprove;
    if (action == "repair-receipt") return kRepair;
    return kChange;
}

// Only a JSON true passes; the string "true" and the number 1 both fail.
bool is_true(const json::Value& value) { return value.is_bool() && value.as_bool(); }

bool null_or_absent(const json::Value* value) { return value == nullptr || value->is_null(); }

// An expiry after the current second and at most 366 days after it; a
// fraction, when written, must be zero, so whole seconds decide.
Status expiry(const json::Value& value, rfc3339::Instant now) {
    if (!value.is_string()) return invalid();
    const auto at = rfc3339::parse_instant(value.as_string(), rfc3339::LeapSecond::SecondBefore);
    if (!at || at->nanos != 0) return invalid();
    if (at->seconds <= now.seconds || at->seconds > now.seconds + kMaxLifetimeSeconds) return invalid();
    return ok_status();
}

rfc3339::Instant current_instant() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // Flooring to whole seconds with zero nanos means expiry compares only the seconds.
    return rfc3339::Instant{std::chrono::floor<std::chrono::seconds>(since).count(), 0};
}

using Document = config::ErasedDocument;

}  // namespace

// Uses the system clock. The other overload takes now as a parameter, so a fixed instant can be
// supplied.
Status validate_input(std::string_view action, bool hub, const json::Value& document) {
    return validate_input(action, hub, document, current_instant());
}

// repair-receipt returns before the confirm_dns_only check, so its own two keys are all it needs.
// Every other action requires confirm_dns_only to be true.
Status validate_input(std::string_view action, bool hub, const json::Value& document, rfc3339::Instant now) {
    // 1-2.
    if (!document.is_object()) return invalid();
    const Keys& keys = allowed_keys(action, hub);
    for (const auto& [key, member] : document.as_object()) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) return invalid();
    }
    const json::Value& d = document;
    // 3.
    if (action == "repair-receipt") {
        if (!digest(d["version"]) || !is_true(d["confirm_no_supplier_request"])) return invalid();
        return ok_status();
    }
    // 4.
    if (!is_true(d["confirm_dns_only"])) return invalid();
    // 5.
    if (action == "approve" || action == "renew") {
        TRY(expiry(d["expires_at"], now));
        if (!identity(d["intent_id"])) return invalid();
    } else {
        // A revocation names no new intent, expiry or task, not even as null.
        for (std::string_view key : {"intent_id", "expires_at", "original_task_id"}) {
            // Reached only for revoke. Because find sees keys with null values, an "intent_id":
            // null is rejected as well.
            if (d.find(key) != nullptr) return invalid();
        }
    }
    // 6-7.
    if (hub) {
        TRY(integer(d["target_account_id"]));
        TRY(integer(d["zone_id"]));
        if (!digest(d["zone_version"])) return invalid();
        // A hub approve carries no version; hub renew and revoke must carry one.
        if (action != "approve" && !digest(d["version"])) return invalid();
    } else if (action == "approve") {
        if (!digest(d["workspace_version"]) || !digest(d["domain_version"])) return invalid();
        // For a domain approve, zone_version is optional and may be null. When given as anything
        // else, it must pass digest.
        if (!null_or_absent(d.find("zone_version")) && !digest(d["zone_version"])) return invalid();
    } else if (!digest(d["version"])) {
        return invalid();
    }
    // 8.
    if (const json::Value* task = d.find("original_task_id"); !null_or_absent(task)) TRY(integer(*task));
    return ok_status();
}

ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<Plan>> prepare_plan(const modules::PrepareInput& in) {
    // 1. Claim.
    const std::string_view path = in.path;
    bool hub = false;
    std::string_view action;
    // kHubPrefix is longer, so a path too short for kCompanyPrefix cannot match either prefix.
    if (path.size() < kCompanyPrefix.size()) return std::optional<Plan>();
    if (path.substr(0, kCompanyPrefix.size()) == kCompanyPrefix) {
        action = path.substr(kCompanyPrefix.size());
    } else if (path.size() >= kHubPrefix.size() && path.substr(0, kHubPrefix.size()) == kHubPrefix) {
        hub = true;
        action = path.substr(kHubPrefix.size());
    } else {
        return std::optional<Plan>();
    }
    // 2. Action.
    const bool read = action == "list" || action == "repair-receipt";
    // A receipt repair exists only for the domain form; under the hub prefix it is a usage error.
    if (!(read || action == "approve" || action == "renew" || action == "revoke") ||
        (hub && action == "repair-receipt"))
        return invalid();
    // 3. Flags that have no meaning here.
    const inventory::Matches& flags = in.leaf;
    // Global flags that this command does not use are rejected when set, not ignored.
    if (inventory::boolean_flag(flags, "all") || inventory::boolean_flag(flags, "wait") ||
        !inventory::string_flag(flags, "version").empty() || !inventory::string_flag(flags, "from-file").empty() ||
        !inventory::strings_flag(flags, "set").empty())
        return invalid();
    const bool dry_run = inventory::boolean_flag(flags, "dry-run");
    // list and repair-receipt change nothing, so a preview or an idempotency key has no meaning
    // for them.
    if (read && (dry_run || !inventory::string_flag(flags, "idempotency-key").empty())) return invalid();
    // 4. Positional count.
    const std::vector<std::string>& values = in.arguments;
    const bool with_uuid = action != "list" && action != "approve";
    // Worked counts: a domain list or approve takes 2 values, a domain renew, revoke or
    // repair-receipt takes 3, a hub list or approve takes 0, and a hub renew or revoke takes 1.
    if (values.size() != (hub ? 0u : 2u) + (with_uuid ? 1u : 0u)) return invalid();

    Plan plan;
    plan.action = std::string(action);
    plan.hub = hub;
    plan.dry_run = dry_run;
    // 5. Ids.
    if (!hub) {
        plan.workspace = TRY(workspace_administration::id(values[0]));
        plan.domain = TRY(workspace_administration::id(values[1]));
    }
    // 6. The agreement, exactly as typed.
    if (with_uuid) {
        // The agreement id is validated but not normalized, so the path uses the text exactly as
        // typed.
        if (!admin_people::uuid(values.back())) return invalid();
        plan.uuid = values.back();
    }
    // 7. Input.
    if (action != "list") {
        const std::string source = inventory::string_flag(flags, "input");
        // Every action except list needs --input.
        if (source.empty()) return invalid();
        // The document is moved into plan.input only after validation passes. A rejected document
        // stays in the wrapper until the wrapper leaves scope.
        Document document(TRY(config::input_body_bounded(in.input, source, {}, config::kInputBound1MiB)));
        TRY(validate_input(action, hub, *document));
        plan.input = document.release();
    }
    // 8. Path.
    const std::string pieces = with_uuid ? "/" + *plan.uuid + "/" + plan.action : std::string();
    if (hub) {
        plan.path = "/admin/workspace/dns-hub-agreements" + pieces;
    } else {
        // For example, workspace 7, domain 9 and revoke of U give
        // "/workspaces/7/domains/9/dns-service-agreements/U/revoke".
        plan.path = "/workspaces/" + std::to_string(*plan.workspace) + "/domains/" + std::to_string(*plan.domain) +
                    "/dns-service-agreements" + pieces;
    }
    // 9. Account.
    plan.account = TRY(workspace_administration::id(in.account));
    return std::optional<Plan>(std::move(plan));
}

namespace {

class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(workspace_dns_agreements::Plan plan) : plan_(std::move(plan)) {}
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override {
        return workflow::print_wiped(app, leaf, workspace_dns_agreements::execute(app, leaf, session, plan_));
    }

private:
    workspace_dns_agreements::Plan plan_;
};

}  // namespace

ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    std::optional<Plan> plan = TRY(prepare_plan(input));
    // An empty PlanPtr means the path belongs to another module.
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

}  // namespace workspace_dns_agreements
