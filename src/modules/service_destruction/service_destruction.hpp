// The irreversible ends of a service: purging a hosting subscription (and
// reconciling such a purge), and winding down a mailbox's personal Drive,
// including the explicit recovery of an original Drive intent.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "cli/inventory.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/module.hpp"
#include "engine/validators.hpp"

namespace workflow {
struct Session;
}

namespace service_destruction {

enum class DestructionKind { HostingPurge, HostingPurgeReconcile, DriveContents, DriveStatus, DrivePurge, DriveCancel };

// The module's usage refusal (exit code 2).
error::Error invalid();
// The refusal of --continue-original-drive used where it does not belong.
error::Error recovery_misused();
// A sent change whose receipt could not be verified (exit code 4).
error::Error unproven();

Result<std::int64_t> id(std::string_view text);
Status flag(const json::Value& value, std::string_view key, bool expected);
std::optional<std::string> text(const json::Value* value);
// An ETag without surrounding quotes: 64 lower-case hex digits.
Result<std::string> version(std::string_view text);
using workspace_administration::pick;
// Purged bytes (at most expected, when given), purged files and the backup
// retention, picked.
Result<json::Value> purge_result(const json::Value& value, std::optional<std::int64_t> expected);
// A plain mailbox address (syntax only).
bool address(std::string_view text);

// The Drive record rules.
Result<json::Value> status(const json::Value& value);
bool state(std::string_view text);
Result<std::int64_t> number(const json::Value* value);
Status timestamp(const json::Value* value);
bool recovery_capability(std::string_view recovery_path, const json::Value& entries);

struct DestructionPlan {
    DestructionKind command_kind = DestructionKind::HostingPurge;
    std::string account_text;
    std::int64_t account = 0;
    std::int64_t target_id = 0;
    std::optional<std::int64_t> parent_workspace;
    std::optional<std::string> if_match_version;
    std::optional<std::int64_t> expected_bytes;
    std::optional<std::string> confirmation_address;
    std::optional<std::string> original_drive_intent;
    bool preview_only = false;

    // The action name of a mutating kind; empty for the reads.
    std::string_view action() const;
    // The path below the company account.
    std::string relative_path() const;
    json::Value body() const;
    Result<json::Value> receipt(const json::Value& response) const;
};

Result<json::Value> project_response(const DestructionPlan& plan, const json::Value& response);

Result<std::optional<DestructionPlan>> prepare_plan(std::string_view path, const inventory::Matches& leaf,
                                                    const std::vector<std::string>& arguments,
                                                    std::string_view account);
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);
Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
               const DestructionPlan& plan);

}  // namespace service_destruction
