// The workspace_utilities command module: the public Book page's theme,
// address check and images, the DNS readiness of a Workspace domain, a
// mailbox's setup mail, and the review and cancellation of a held Workspace
// order. Every input is checked before anything is sent; every answer is
// checked field by field and only the checked fields are printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/inventory.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/module.hpp"

namespace workspace_utilities {

// --- the module's errors ---

// Every refused input, and every refused read answer or preview (exit 2).
error::Error invalid();
// A real write whose answer cannot be proven (exit 4); the request intent
// stays reserved for inspection.
error::Error unproven();

// --- input rules ---

// A canonical positive decimal id.
Result<std::int64_t> id(std::string_view text);
// A Book address: 1 to 60 of "a"-"z", "0"-"9" and "-", no "-" at either end
// and no "--".
bool slug(std::string_view text);
// A recipient: at most 190 bytes, no white space, control or address
// punctuation, one "@" after a non-empty local part, and a plain DNS domain
// (letter case ignored).
bool email(std::string_view text);
// The bytes of a Book image file: a regular file (no link, no standard
// input) of at most 512 KiB for "logo" and 2 MiB otherwise, that begins like
// a PNG, JPEG or WebP image.
Result<std::string> image_bytes(const std::string& path, std::string_view name);
// An ETag as --version takes it: 64 lower-case hexadecimal characters,
// surrounding double quotes dropped.
Result<std::string> version(std::string_view text);

// --- the plan ---

struct SetupSend {
    std::string to;  // as typed
    bool share_password = false;
};
struct BookTheme {};
struct CheckSlug {
    std::string slug;
};
struct BookImage {
    std::string name;  // "logo" or "background"
    bool upload = false;
};
struct DnsStatus {
    std::int64_t domain = 0;
};
struct Cancellation {
    std::int64_t invoice = 0;
};
struct Cancel {
    std::int64_t invoice = 0;
};
using Kind = std::variant<SetupSend, BookTheme, CheckSlug, BookImage, DnsStatus, Cancellation, Cancel>;

// One command, fully checked. The body is wiped when the plan is dropped.
struct UtilityPlan {
    std::string account;  // as the command line selected it
    std::int64_t workspace = 0;
    std::optional<std::int64_t> mailbox;  // SetupSend only
    Kind kind;
    std::optional<std::string> version;  // the writes only, without quotes
    json::Value body = json::Value::object();
    bool dry_run = false;

    UtilityPlan() = default;
    UtilityPlan(UtilityPlan&&) = default;
    // Not assignable: an assignment would drop the old body unwiped.
    UtilityPlan& operator=(UtilityPlan&&) = delete;
    UtilityPlan(const UtilityPlan&) = delete;
    UtilityPlan& operator=(const UtilityPlan&) = delete;
    ~UtilityPlan();

    bool write() const;
    std::string_view method() const;
    // Relative to the company account, with its query.
    std::string path() const;
    // The operation a write's answer must name ("" for reads).
    std::string_view action() const;
};

// The plan of one of the eight commands, nothing for any other path, or the
// module error. Reads no file but the --from-file image.
Result<std::optional<UtilityPlan>> prepare_plan(std::string_view path, const inventory::Matches& leaf,
                                                std::string_view account);
// The registry's form of prepare_plan.
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);

// Runs the plan and prints its verified result.
Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, UtilityPlan plan);

// --- answer checks ---

// A read's whole answer, verified against the plan and reduced to what is
// printed; the module error otherwise.
Result<json::Value> project_read(const UtilityPlan& plan, const json::Value& answer);
// A write's whole answer: a preview when the plan is a dry run (refusal:
// invalid), otherwise a receipt (refusal: unproven).
Result<json::Value> project_write(const UtilityPlan& plan, const json::Value& answer);
// {"etag": "meta"."etag" as received} when, without its quotes, it is 64
// lower-case hexadecimal characters.
Result<json::Value> etag(const json::Value& answer);
// A held order's cancellation review, for the review read and the cancel
// preview alike.
Result<json::Value> invoice_review(const json::Value& review, std::int64_t invoice, std::int64_t workspace);
// The readiness part of a DNS status answer's "data": "records_complete",
// "records" and the optional "managed_by_orvanta", "can_apply_all", "policy".
Result<json::Value> dns_matrix(const json::Value& data);

// The registry's plan.
class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(UtilityPlan plan) : plan_(std::move(plan)) {}
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override;

    const UtilityPlan& plan() const { return *plan_; }

private:
    std::optional<UtilityPlan> plan_;
};

}  // namespace workspace_utilities
