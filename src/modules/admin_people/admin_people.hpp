// The admin_people command module: staff administration of the portal's
// users and companies (`admin users`, `admin companies`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/inventory.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/module.hpp"
#include "engine/validators.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_pages.hpp"

namespace admin_people {

// --- the module's one refusal and its value checks --------------------------

// Every refusal of input or of an answer: exit code 2, and a message that
// repeats nothing of a protected document.
error::Error invalid();

// A canonical decimal id (no sign, no leading zero, within the signed 64-bit
// range); zero only when allowed.
Result<std::uint64_t> id(std::string_view text, bool zero_allowed);

// A JSON object whose keys all appear in allowed (keys may be missing).
Status keys(const json::Value& value, std::initializer_list<std::string_view> allowed);

// A present string of at most max Unicode scalar values, returned cleaned of
// terminal escapes and format characters; null when nullable. value is null
// for an absent key.
Result<json::Value> text(const json::Value* value, std::size_t max, bool nullable);

// A JSON integer within the signed 64-bit range, at least 1 (or 0 when
// zero_allowed).
Result<std::int64_t> number(const json::Value* value, bool zero_allowed);

// A JSON string of exactly 64 characters of 0-9 and a-f.
Result<std::string> version(const json::Value* value);

// --- protected input documents --------------------------------------------

// A reviewed-memberships list: at most 250 entries of a distinct id and a
// version.
Status reviewed(const json::Value& value);
// The users document of a verb: "block" and "archive", "unblock",
// "set-password", and any other verb the profile update.
Status user_input(const json::Value& document, std::string_view verb);
// A company document in its create form or its update form.
Status company_input(const json::Value& document, bool create);
// A bulk document of a resource ("users" or "companies"): the items' ids in
// document order.
Result<std::vector<std::int64_t>> bulk(const json::Value& document, std::string_view resource);

// --- records of answers ---------------------------------------------------

// The company record rebuilt from its fixed keys; a bank account number is
// never read.
Result<json::Value> company(const json::Value& value);
// A membership in its short form, or with permissions and version (full).
Result<json::Value> membership(const json::Value& value, bool full);
// A permission set in its array or object form.
Result<json::Value> permissions(const json::Value* value);
// An ETag in "meta"."etag" of the response must name the record's version.
Status exact_version(const json::Value& response, const json::Value& data);
// The archive receipt of a user or company.
Result<json::Value> archived(const json::Value& value, std::string_view resource, std::int64_t id);

// --- the plan ---------------------------------------------------------------

enum class Kind {
    List,
    Get,
    Memberships,
    UnblockReviews,
    MailDeliveries,
    Create,
    Update,
    Archive,
    Block,
    Unblock,
    SetPassword,
    SendMessage,
    Bulk,
};

struct PeopleAction {
    Kind kind = Kind::Get;
    std::string verb;                  // SendMessage: the command word
    std::vector<std::int64_t> targets;  // Bulk: the ids of the document, in order
};

// What one command sends and what its answer must show. The body is wiped
// when the plan is dropped.
class PeoplePlan final : public workflow::PagedRead {
public:
    std::optional<std::uint64_t> id;  // the target; none for list, create and bulk
    PeopleAction action;
    std::string method;    // GET, POST, PATCH or DELETE
    std::string path;      // below the account scope; reads carry their query
    std::string resource;  // "users" or "companies"
    std::string account;   // the context account, as handed to prepare
    std::optional<json::Value> body;
    std::map<std::string, std::string> headers;  // "If-Match" for targeted changes
    std::uint64_t limit = 100;
    std::uint64_t after = 0;  // ids of the next page must lie above it
    bool dry_run = false;

    PeoplePlan() = default;
    PeoplePlan(PeoplePlan&&) = default;
    PeoplePlan& operator=(PeoplePlan&&) = delete;  // would drop the old body unwiped
    PeoplePlan(const PeoplePlan&) = delete;
    PeoplePlan& operator=(const PeoplePlan&) = delete;
    ~PeoplePlan() override;

    // The user record for "users", the company record otherwise.
    static Result<json::Value> row(std::string_view resource, const json::Value& value);

    std::string page_path() const override { return path; }
    // A page, receipt or preview verified against this plan and rebuilt
    // from fixed keys.
    Result<json::Value> project(const json::Value& answer) const override;
    // Points the path at the page after the server's cursor.
    Status next(std::string_view cursor) override;
    // The verified result of a bulk action, item by item.
    Result<json::Value> bulk_result(const json::Value& data, const std::vector<std::int64_t>& ids) const;

    // Password and recovery-mail actions, sent through the protected pipeline.
    bool protected_action() const { return action.kind == Kind::SetPassword || action.kind == Kind::SendMessage; }
};

// The plan of one `admin users` or `admin companies` command; nullopt when
// the command is not this module's. Reads its document but sends nothing.
Result<std::optional<PeoplePlan>> prepare_plan(const modules::PrepareInput& input);
// The registry's form of prepare_plan.
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);
// The one message of every failed password or recovery-mail action.
error::Error protected_failure(int code);
// Carries out a plan and gives the verified value to print.
Result<json::Value> execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                            PeoplePlan& plan);

// The registry's plan: runs execute and prints its value.
class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(PeoplePlan plan) : plan_(std::move(plan)) {}
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override;

    const PeoplePlan& plan() const { return plan_; }

private:
    PeoplePlan plan_;
};

}  // namespace admin_people
