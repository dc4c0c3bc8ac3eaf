// The wefact_imports command module: companies and their owners created
// from WeFact contacts in two explicit steps, a reviewed bundle the operator
// keeps and one verified import under its UUID, with the receipts read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/inventory.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/module.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_pages.hpp"

namespace wefact_imports {

// --- value checks and the module error ---

// The one error of the module (exit code 2).
error::Error invalid();
// A canonical positive id: no sign, no leading zero, within the signed
// 64-bit range.
Result<std::int64_t> id(std::string_view text);
// A present JSON integer (no fraction or exponent) from 1 to the signed
// 64-bit maximum.
Result<std::int64_t> number(const json::Value* value);
// A string of at most 255 characters without controls (C0, DEL, C1),
// terminal escapes or format characters; null only when nullable.
Result<json::Value> text(const json::Value* value, bool nullable);
// A non-empty text without surrounding white space that holds "@".
Result<json::Value> email(const json::Value* value);
// An RFC 3339 date and time with offset, seconds below 60, "T" at byte 10;
// the text as received.
Result<std::string> timestamp(const json::Value* value);

// What a kept bundle becomes: the import request body, the reviewed contacts
// in order and the welcome flag.
struct ImportInput {
    json::Value body;
    std::vector<std::int64_t> remote_identifiers;
    bool send_welcome = false;
};
// The bundle checked against the confirmed import UUID and the current
// account and endpoint.
Result<ImportInput> import_input(const json::Value& document, std::string_view confirm_import,
                                 std::string_view account, std::string_view endpoint);

// One receipt checked against what is expected of it (each optional) and
// rebuilt from its fixed keys.
Result<json::Value> receipt(const json::Value& value, const std::optional<std::string>& import_intent_id,
                            const std::optional<std::vector<std::int64_t>>& remote_identifiers,
                            std::optional<bool> send_welcome);

// --- the plan ---

enum class ImportKind { Review, Import, Receipt, List };

class ImportPlan final : public workflow::PagedRead {
public:
    std::string path;      // relative to the account; empty for a review
    std::string account;   // canonical decimal
    std::string endpoint;  // the current connection's portal
    ImportKind kind = ImportKind::Review;
    std::optional<json::Value> body;  // the import only
    bool dry_run = false;

    std::vector<std::int64_t> contact_ids;         // Review
    bool send_welcome = false;                     // Review, Import
    std::string import_intent_id;                  // Import, Receipt (lower case)
    std::vector<std::int64_t> remote_identifiers;  // Import
    std::int64_t limit = 0;                        // Receipt, List

    ImportPlan() = default;
    ImportPlan(ImportPlan&&) = default;
    ImportPlan& operator=(ImportPlan&&) = delete;  // would drop the old body unwiped
    ImportPlan(const ImportPlan&) = delete;
    ImportPlan& operator=(const ImportPlan&) = delete;
    ~ImportPlan() override;

    std::string page_path() const override { return path; }
    Result<json::Value> project(const json::Value& answer) const override;
    Status next(std::string_view cursor) override;
};

// The plan of one of the four import commands; nullopt when the command is
// not this module's. Sends nothing.
Result<std::optional<ImportPlan>> prepare_plan(const modules::PrepareInput& input);
// The registry's form of prepare_plan.
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);

// A version-4 UUID from 16 secure random bytes, in lower case.
Result<std::string> import_uuid();
// One import review answer checked for this contact against the clock, as
// the object the bundle keeps of it.
Result<json::Value> review_entry(const json::Value& answer, std::int64_t contact_id, std::int64_t now);

// Performs a plan and prints its result.
Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, ImportPlan& plan);

class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(ImportPlan plan) : plan_(std::move(plan)) {}
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override;

    const ImportPlan& plan() const { return plan_; }

private:
    ImportPlan plan_;
};

}  // namespace wefact_imports
