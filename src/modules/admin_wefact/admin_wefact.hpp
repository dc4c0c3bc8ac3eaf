// The admin_wefact command module: staff read WeFact contacts and link
// suggestions through the portal, link one company to one reviewed contact,
// and create or recover a company's WeFact contact through its journal.
// Every answer is verified and rebuilt from fixed keys before it is shown.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "cli/inventory.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/module.hpp"
#include "engine/validators.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_pages.hpp"

namespace admin_wefact {

// --- value checks and the module error ---

// The one error of the module (exit code 2), for refused input and for
// answers that fail verification alike.
error::Error invalid();

// A canonical decimal id: no sign, no leading zero, within the signed 64-bit
// range; zero only when allowed.
Result<std::int64_t> id(std::string_view text, bool zero_allowed);
// The raw --limit text: an unsigned decimal (optional "+", leading zeros
// allowed) from 1 to 100.
Result<std::int64_t> limit(std::string_view text);
// A present JSON integer (no fraction or exponent) within the signed 64-bit
// range, not negative, zero only when allowed.
Result<std::int64_t> number(const json::Value* value, bool zero_allowed);
// A JSON object.
Result<json::Value> object(const json::Value& value);
// A present JSON string of exactly 64 characters 0-9 or a-f.
Result<std::string> version(const json::Value* value);
// A request path with its query (query) and the clock (now_seconds) are
// shared helpers, in engine/validators.hpp.

// --- contact records and link reviews ---

// An accounting text: a string of at most maximum characters without C0
// controls other than tab, line feed and carriage return, and without DEL;
// returned made safe for a terminal. Null only when allowed; absent never.
Result<json::Value> label(const json::Value* value, std::size_t maximum, bool allow_null);
// A WeFact contact record rebuilt from its fifteen keys; with check, its
// remote identifier must be the expected one.
Result<json::Value> contact(const json::Value& value, bool check, std::int64_t expected);
// A link review rebuilt from its fixed keys, for this company; with
// check_contact, for this contact too; with fresh, younger than 600 seconds.
Result<json::Value> review(const json::Value& value, std::int64_t company_id, bool check_contact,
                           std::int64_t expected, bool fresh, std::int64_t now);
Result<json::Value> review(const json::Value& value, std::int64_t company_id, bool check_contact,
                           std::int64_t expected, bool fresh);

// --- commands and plans ---

// The seven contact commands added directly under `admin wefact`: overview,
// review-contact, ensure-contact, contact-status, contact-resolution,
// reconcile-contact, resume-contact.
std::vector<cli::Command> additional_commands();

enum class Kind {
    Overview,
    ReviewContact,
    EnsureContact,
    ContactResolution,
    ReconcileContact,
    ResumeContact,
    Contacts,
    Contact,
    Suggestions,
    ReviewLink,
    Link,
    RejectSuggestion,
};

// Which command a plan is for and the values its answer is checked against.
struct WeFactAction {
    Kind kind = Kind::Overview;
    std::int64_t company_id = 0;
    std::optional<std::string> resolution_id;  // lower-case UUID
    std::int64_t contact_id = 0;
    std::int64_t remote_identifier = 0;
    std::int64_t suggestion_id = 0;
    std::int64_t offset = 0;
    std::int64_t after = 0;  // suggestions: the last id already shown
    std::int64_t limit = 0;
};

// One command's request and what its answer must confirm. The body is wiped
// when the plan is dropped.
class WeFactPlan final : public workflow::PagedRead {
public:
    WeFactAction action;
    std::string method;                          // "GET" or "POST"
    std::string path;                            // relative to the account, query included
    std::string account;                         // the context account, canonical decimal
    std::optional<json::Value> body;             // POST only
    std::map<std::string, std::string> headers;  // only "If-Match"
    bool direct = false;          // sent once as it stands, outside the pipeline
    bool first_dispatch = false;  // direct, once the capability list enables the route
    bool dry_run = false;

    WeFactPlan() = default;
    WeFactPlan(WeFactPlan&&) = default;
    WeFactPlan& operator=(WeFactPlan&&) = delete;  // would drop the old body unwiped
    WeFactPlan(const WeFactPlan&) = delete;
    WeFactPlan& operator=(const WeFactPlan&) = delete;
    ~WeFactPlan() override;

    std::string page_path() const override { return path; }
    // The answer verified against this plan and rebuilt from fixed keys.
    Result<json::Value> project(const json::Value& answer) const override;
    Result<json::Value> project(const json::Value& answer, std::int64_t now) const;
    // A suggestions listing moved to the page after the server's cursor.
    Status next(std::string_view cursor) override;
};

// The plan of one `admin wefact` command of this module; nullopt when the
// command is not this module's. Sends nothing.
Result<std::optional<WeFactPlan>> prepare_plan(const modules::PrepareInput& input);
// The registry's form of prepare_plan.
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);

// The link request built from a kept link review document: the body, the
// contact's remote identifier and the company version.
struct LinkRequest {
    json::Value body;
    std::int64_t remote_identifier = 0;
    std::string company_version;
};
Result<LinkRequest> link_body(const json::Value& document, std::int64_t company_id);

// Performs a plan and gives the verified value to print.
Result<json::Value> execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                            WeFactPlan& plan);

// The registry's plan: runs execute and prints its value.
class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(WeFactPlan plan) : plan_(std::move(plan)) {}
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override;

    const WeFactPlan& plan() const { return plan_; }

private:
    WeFactPlan plan_;
};

namespace contact_ensure {

// A canonical lower-case UUID, copied.
Result<std::string> uuid(std::string_view text);
// A contact review rebuilt from its fixed keys for this company; with fresh,
// younger than 600 seconds.
Result<json::Value> contact_review(const json::Value& value, std::int64_t company_id, bool fresh, std::int64_t now);
Result<json::Value> contact_review(const json::Value& value, std::int64_t company_id, bool fresh);
// A contact resolution record of this company (and resolution, when named)
// with the expected supplier flags, consistent in itself, rebuilt from its
// twelve keys.
Result<json::Value> status(const json::Value& value, std::int64_t company_id,
                           const std::optional<std::string>& resolution, bool supplier_reads,
                           bool supplier_mutations);
// The plan of one of the seven contact commands, after the shared checks.
Status prepare(std::string_view verb, const modules::PrepareInput& input, WeFactPlan& plan);

}  // namespace contact_ensure

}  // namespace admin_wefact
