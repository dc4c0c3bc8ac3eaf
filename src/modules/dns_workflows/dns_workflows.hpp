// The dns_workflows command module: the DNS record, zone export, change-plan,
// schedule and webhook commands. Every value that goes into one of their
// requests, and every value accepted from an answer, passes the value rules
// below; a refusal is always the one module error (exit code 2) except where
// a function says otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "cli/inventory.hpp"
#include "core/io.hpp"
#include "core/json.hpp"
#include "engine/module.hpp"
#include "engine/validators.hpp"
#include "core/result.hpp"

namespace dns_workflows {

// --- command builders ---

// The commands of the `dns creation-changes` group: the publication recovery
// commands with --administrator required.
std::vector<cli::Command> additional_creation_commands();

// --- the value rules ---

// "Use the exact DNS zone, record or webhook, supported bounded input and the
// current reviewed ETag. An unverified response is not displayed." (exit
// code 2, no problem document). Bad input and unacceptable answers get the
// same words, so an answer that fails a check reveals nothing of itself.
error::Error invalid();

// Free text: at most max Unicode scalar values, none of them a C0 or C1
// control, DEL or a format character (general category Cf); empty only when
// allowed. Text that is not UTF-8 is refused.
bool text(std::string_view s, std::size_t max, bool empty_allowed);
// Free text of 1 to 80 bytes of "a"-"z", "0"-"9", "_", ".", ":", "-".
bool code_text(std::string_view s);
// Exactly 64 of "0"-"9" and "a"-"f".
bool version_text(std::string_view s);

// The text of value (null: missing) when it is a JSON string passing text().
Result<std::string> scalar(const json::Value* value, std::size_t max, bool empty_allowed);
// The integer of value (null: missing) when it is a JSON number written as a
// plain integer within the signed 64-bit range, at least 0 and, unless zero
// is allowed, not 0.
Result<std::int64_t> number(const json::Value* value, bool zero_allowed);
// A canonical decimal id: digits only, no leading zero, within the signed
// 64-bit range; greater than 0 unless zero is allowed.
Result<std::int64_t> id(std::string_view text, bool zero_allowed);
// --version without its leading and trailing double quotes: a version text,
// or "" when absent and not required.
Result<std::string> version(const inventory::Matches& flags, bool required);
// The answer's "meta"."etag" without its surrounding double quotes, which
// must be a version text.
Result<std::string> etag(const json::Value& answer);
// A copy of value (null: missing) when it is a timestamp string, or null when
// it is JSON null and null is allowed. A timestamp matches
// YYYY-MM-DDThh:mm:ss[.1-6 digits](Z|+hh:mm|-hh:mm) and is a real date-time.
Result<json::Value> timestamp(const json::Value* value, bool null_allowed);
// A timestamp strictly after now and at most 30 days (2,592,000 s) after it.
Status future(std::string_view text);
Status future(std::string_view text, std::chrono::system_clock::time_point now);
// Every key of the object is one of keys (a value that is not an object is
// refused).
Status allowed(const json::Value& object, std::span<const std::string_view> keys);
// A DNS change record; its "type" is rewritten in upper case.
Status change(json::Value& record);

// A zone argument: a positive canonical number (text kept as typed), or a
// name without its trailing dots, lower-cased with full Unicode lower-casing.
struct Zone {
    std::optional<std::int64_t> id;
    std::string text;

    // Errors of endpoint::path_segment are passed on unchanged.
    static Result<Zone> parse(std::string_view text);
    // The answer's zone id when its id value (null: missing) and optional
    // name value name this zone.
    Result<std::int64_t> matches(const json::Value* id_value, const json::Value* name_value) const;

    bool operator==(const Zone&) const = default;
};

// A change-plan document (schedule off: keys zone, changes,
// expected_version, dry_run) or a schedule document (schedule on: changes,
// execute_at, dry_run), each record checked by change(). Gives the
// change-plan's zone; errors of Zone::parse are passed on unchanged.
// execute_at is left to the caller.
Result<std::optional<Zone>> changes(json::Value& document, bool schedule);
// The input document: --from-file (a private file, or "-" for standard
// input) and --set pairs, at most 1 MiB. File-only mode wants --from-file and
// no --set; errors of config::input_body_bounded are passed on unchanged.
Result<json::Value> file_input(const inventory::Matches& flags, io::Reader& input, bool file_only);

// --- record rows ---

enum class RowKind {
    Record,  // a zone's record list
    Change,  // the changes of a scheduled change ("recordID", "TTL", "action")
};
// The verified rows of value (null: missing), each reduced to the fields its
// kind reads; at most max_rows rows. A record id that is not a single safe
// path segment gives the error of endpoint::path_segment.
Result<json::Value> records(const json::Value* value, RowKind kind, std::size_t max_rows);

// --- webhooks ---

// An https origin as the URL Standard parses it: scheme https, a host, an
// optional port, no user name or password, the path "/" and neither query nor
// fragment; at most 512 bytes of free text. Hosts beyond ASCII are refused.
bool https_origin(std::string_view s);
// One webhook record of the selected account, reduced to its ten checked
// fields.
Result<json::Value> webhook_row(const json::Value& value, std::string_view account);
// Replaces the error of a webhook request (its texts wiped) by "The webhook
// metadata request was not confirmed. Inspect the original request intent; no
// confidential response was displayed." with the same exit code and no
// problem document.
error::Error webhook_error(error::Error failure);

// --- plans ---

enum class PlanKind {
    RecordsList,
    ChangePlanCreate,
    RecordWrite,
    ChangePlanApply,
    OriginalPlan,
    Schedule,
    RecordsExport,
    Webhook,
};

// The data of an original-plan recovery command.
struct OriginalData {
    std::optional<std::int64_t> confirm_zone_id;
    bool schedule = false;
    std::int64_t zone_id = 0;
    std::string verb;  // "get", "continue", "reconcile" or "abandon"
    std::string original_id;
    std::optional<std::string> confirm_mutation_id;
    std::int64_t account_id = 0;
    bool journal = false;
    bool publication = false;
    bool removal = false;
    bool creation = false;
    bool administrator = false;
};

// How execute carries a plan out.
enum class Route {
    Original,     // original-plan recovery
    Export,       // the protected zone download
    Read,         // one GET through the session
    RecordWrite,  // the protected pipeline; without If-Match, the version read first
    Proposal,     // the change-plan proposal pipeline
    Write,        // the mutation pipeline
};

using Headers = std::map<std::string, std::string>;  // the same type as client::Headers

// Exactly what one command sends. The body is wiped when the plan is dropped.
class Plan {
public:
    PlanKind kind = PlanKind::RecordsList;
    // RecordsList, ChangePlanCreate, RecordWrite, Schedule, RecordsExport.
    std::optional<Zone> zone;
    // RecordWrite update and delete.
    std::optional<std::int64_t> record_id;
    // The last word of the command path: RecordWrite, Schedule, Webhook.
    std::string verb;
    // ChangePlanApply: the change plan's UUID.
    std::string plan_id;
    // RecordsExport: "csv", "json", "bind" or "markdown".
    std::string format;
    // Webhook: the webhook's UUID; empty for list.
    std::string webhook_id;
    // OriginalPlan only.
    OriginalData original;

    std::string method;   // "GET", "POST", "PUT", "PATCH" or "DELETE"
    std::string path;     // relative to the account, with its query
    std::string account;  // canonical, as received
    std::optional<json::Value> body;  // absent for every GET
    Headers headers;                  // only ever "If-Match"
    unsigned limit = 100;             // 1 to 100
    bool dry_run = false;

    Plan() = default;
    Plan(Plan&&) = default;
    // Not assignable: an assignment would drop the old body unwiped.
    Plan& operator=(Plan&&) = delete;
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    ~Plan();

    Route route() const;
    // A --dry-run write: the server saves nothing, keeps no key, and the
    // answer is checked as a preview. A preview whose answer is refused must
    // be reported as that refusal, never as an uncertain save.
    bool preview() const;
    // A record write without "If-Match": the zone's record list is read
    // first for its ETag.
    bool needs_version_read() const;
    // The account-relative path of that read.
    Result<std::string> version_read_path() const;
    // Checks the answer of that read against the plan's zone and sets
    // "If-Match" to its ETag in double quotes.
    Status accept_version_read(const json::Value& answer);

    // The operation name the server records for this plan ("" for reads).
    std::string_view action() const;
    // The answer verified field by field against this plan, reduced to the
    // checked fields; the module error when anything does not fit.
    Result<json::Value> project(const json::Value& answer) const;
    // A change plan (stored: the answer of a creation; otherwise the plan of
    // a preview) verified against this plan and the zone.
    Result<json::Value> draft(const json::Value& value, const Zone& zone, bool stored) const;
    // The answer's "operation" record, verified.
    Result<json::Value> operation(const json::Value& answer) const;
};

// The plan of a DNS or webhook command; nullopt when the command is not one
// of this module's. Reads nothing but the input document.
Result<std::optional<Plan>> prepare_plan(const modules::PrepareInput& input);
// The registry's form of prepare_plan.
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);
// Performs a plan and gives the value to print.
Result<json::Value> execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                            Plan& plan);

// The registry's plan: runs execute and prints its value.
class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(dns_workflows::Plan plan) : plan_(std::move(plan)) {}
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override;

    const dns_workflows::Plan& plan() const { return plan_; }
    dns_workflows::Plan& plan() { return plan_; }

private:
    dns_workflows::Plan plan_;
};

}  // namespace dns_workflows
