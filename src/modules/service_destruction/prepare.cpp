// Recognising the purge and Drive commands and checking every input before
// anything is sent.
#include <memory>
#include <utility>

#include "core/text.hpp"
#include "engine/validators.hpp"
#include "modules/service_destruction/service_destruction.hpp"

namespace service_destruction {

namespace {

// One command path and the kind it selects.
struct Kind {
    std::string_view path;
    DestructionKind kind;
};

// prepare_plan compares the typed path against every entry exactly, so each path here must be
// unique.
constexpr Kind kKinds[] = {
    {"hosting subscriptions purge", DestructionKind::HostingPurge},
    {"hosting subscriptions purge-reconcile", DestructionKind::HostingPurgeReconcile},
    {"workspace accounts drive contents", DestructionKind::DriveContents},
    {"workspace accounts drive status", DestructionKind::DriveStatus},
    {"workspace accounts drive purge", DestructionKind::DrivePurge},
    {"workspace accounts drive cancel", DestructionKind::DriveCancel},
};

// True for the four Drive kinds. Only those take --workspace and use the mailbox paths.
bool drive(DestructionKind k) {
    return k != DestructionKind::HostingPurge && k != DestructionKind::HostingPurgeReconcile;
}

// The typed count exactly: a sign, a leading zero or any other spelling would
// let the safety count differ from what the user read.
Result<std::int64_t> byte_count(std::string_view text) {
    // Exactly "0" is accepted before the positive parse. Any other spelling of zero, such as "00"
    // or "-0", goes to that parse.
    if (text == "0") return std::int64_t{0};
    const auto n = text::canonical_positive_id(text);
    if (!n) return invalid();
    return *n;
}

// Holds the checked plan until the module pipeline calls execute, which forwards it unchanged.
class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(DestructionPlan plan) : plan_(std::move(plan)) {}
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override {
        return service_destruction::execute(app, leaf, session, plan_);
    }

private:
    DestructionPlan plan_;
};

}  // namespace

error::Error invalid() {
    return error::Error::usage(
        "Read the exact company resource and current ETag. Personal Drive purge also requires its exact nonnegative "
        "byte count, plain mailbox address and --understood. Preserve the original operation after uncertainty.");
}

error::Error recovery_misused() {
    return error::Error::usage(
        "Original Drive recovery requires the reviewed intent UUID, current version and normal confirmation. Omit "
        "dry-run and an explicit request key; the sealed service intent must already exist.");
}

// Exit code 4. It tells the user that no retry happened and that the original local intent stays
// reserved.
error::Error unproven() {
    return error::Error(4,
                        "The mutation receipt is unproven. The original local intent remains reserved; inspect that "
                        "original operation and resource status before any further action. No automatic retry was "
                        "made.");
}

// Maps a failed service_imports::id parse to this module's usage error.
Result<std::int64_t> id(std::string_view text) {
    auto n = service_imports::id(text);
    if (!n) return invalid();
    return *n;
}

Status flag(const json::Value& value, std::string_view key, bool expected) {
    if (!service_imports::flag(value, key, expected)) return invalid();
    return ok_status();
}

// nullopt for a missing member or any non-string value.
std::optional<std::string> text(const json::Value* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->as_string();
}

// Strips any number of '"' from both ends and returns the 64 lower-case hex digits without quotes.
// For example, "\"<64 hex>\"" yields the inner digits, and the same text without quotes yields
// them too.
Result<std::string> version(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    if (!validators::lower_hex64(text)) return invalid();
    return std::string(text);
}

bool address(std::string_view s) {
    const std::size_t at = s.find('@');
    if (at == std::string_view::npos || at == 0 || s.size() > 254) return false;
    if (s.find('@', at + 1) != std::string_view::npos) return false;
    const std::string_view domain = s.substr(at + 1);
    // The '.' test comes first, so front() never runs on an empty domain such as in "a@".
    if (domain.find('.') == std::string_view::npos || domain.front() == '.' || s.back() == '.') return false;
    for (const unsigned char c : s) {
        if (c >= 0x80 || c < 0x20 || c == 0x7F || c == ' ') return false;
        if (std::string_view("\"(),:;<>[\\]").find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    return true;
}

// An empty optional means the path is not one of this module's commands. Each refusal below is a
// usage error and happens before any request is sent.
ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<DestructionPlan>> prepare_plan(std::string_view path, const inventory::Matches& leaf,
                                                    const std::vector<std::string>& arguments,
                                                    std::string_view account) {
    DestructionPlan plan;
    bool found = false;
    for (const Kind& k : kKinds) {
        if (k.path == path) {
            plan.command_kind = k.kind;
            found = true;
        }
    }
    if (!found) return std::optional<DestructionPlan>();
    const DestructionKind kind = plan.command_kind;

    // 1. The recovery of an original Drive intent has its own refusal.
    if (std::string original = inventory::string_flag(leaf, "continue-original-drive"); !original.empty()) {
        if ((kind != DestructionKind::DrivePurge && kind != DestructionKind::DriveCancel) ||
            !admin_people::uuid(original) || inventory::boolean_flag(leaf, "dry-run") ||
            !inventory::string_flag(leaf, "idempotency-key").empty())
            return recovery_misused();
        plan.original_drive_intent = std::move(original);
    }
    // 2-6.
    plan.account = TRY(id(account));
    plan.account_text = std::string(account);
    // Exactly one positional argument, the target id. --from-file and --set are refused, so the
    // body comes only from checked flags.
    if (arguments.size() != 1 || !inventory::string_flag(leaf, "from-file").empty() ||
        !inventory::strings_flag(leaf, "set").empty())
        return invalid();
    plan.target_id = TRY(id(arguments[0]));
    // 7-9.
    if (drive(kind)) plan.parent_workspace = TRY(id(inventory::string_flag(leaf, "workspace")));
    // Each changing kind needs the current version for If-Match. The two reads do not.
    if (kind != DestructionKind::DriveContents && kind != DestructionKind::DriveStatus)
        plan.if_match_version = TRY(version(inventory::string_flag(leaf, "version")));
    if (kind == DestructionKind::DrivePurge) {
        plan.expected_bytes = TRY(byte_count(inventory::string_flag(leaf, "expected-used-bytes")));
        const std::string confirm = inventory::string_flag(leaf, "confirm-address");
        // --understood and a plain address are both required; a missing one gives the same
        // invalid() error.
        if (!inventory::boolean_flag(leaf, "understood") || !address(confirm)) return invalid();
        plan.confirmation_address = confirm;
    }
    // 10.
    plan.preview_only = inventory::boolean_flag(leaf, "dry-run");
    return std::optional<DestructionPlan>(std::move(plan));
}

// A null PlanPtr tells the caller that another module must handle the command.
ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    std::optional<DestructionPlan> plan = TRY(prepare_plan(input.path, input.leaf, input.arguments, input.account));
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

// The two read kinds have no action and return an empty view.
std::string_view DestructionPlan::action() const {
    switch (command_kind) {
    case DestructionKind::HostingPurge: return "hosting.purge";
    case DestructionKind::HostingPurgeReconcile: return "hosting.purge.reconcile";
    case DestructionKind::DrivePurge: return "workspace.drive-purge";
    case DestructionKind::DriveCancel: return "workspace.mailboxes.drive-cancel";
    default: return {};
    }
}

// For example, target 42 in workspace 7 as DrivePurge gives
// "/workspaces/7/mailboxes/42/actions/drive-purge". The hosting kinds return before the workspace
// is read, so its 0 fallback is never used for them.
std::string DestructionPlan::relative_path() const {
    const std::string target = std::to_string(target_id);
    if (command_kind == DestructionKind::HostingPurge) return "/hosting/subscriptions/" + target + "/actions/purge";
    if (command_kind == DestructionKind::HostingPurgeReconcile)
        return "/hosting/subscriptions/" + target + "/actions/purge-reconcile";
    const std::string mailbox = "/workspaces/" + std::to_string(parent_workspace.value_or(0)) + "/mailboxes/" + target;
    // A recovery path overrides the kind: ".../drive-purge/{uuid}/actions/recover" for both
    // DrivePurge and DriveCancel.
    if (original_drive_intent) return mailbox + "/drive-purge/" + *original_drive_intent + "/actions/recover";
    switch (command_kind) {
    case DestructionKind::DriveContents: return mailbox + "/drive-contents";
    case DestructionKind::DriveStatus: return mailbox + "/drive-purge";
    case DestructionKind::DrivePurge: return mailbox + "/actions/drive-purge";
    default: return mailbox + "/actions/drive-cancel";
    }
}

// Hosting kinds send only the confirmation id. DrivePurge adds the address, byte count and
// acknowledgement, and recovery adds the intent UUID. A plain DriveCancel sends an empty object.
json::Value DestructionPlan::body() const {
    json::Value body = json::Value::object();
    if (command_kind == DestructionKind::HostingPurge || command_kind == DestructionKind::HostingPurgeReconcile) {
        // A text, not a number, as the portal's confirmation expects.
        body.set("confirm_resource_id", json::Value(std::to_string(target_id)));
        return body;
    }
    if (command_kind == DestructionKind::DrivePurge) {
        body.set("confirm_address", json::Value(confirmation_address.value_or("")));
        body.set("expected_used_bytes", json::Value(expected_bytes.value_or(0)));
        body.set("understood", json::Value(true));
    }
    if (original_drive_intent) body.set("confirm_original_intent_id", json::Value(*original_drive_intent));
    return body;
}

}  // namespace service_destruction
