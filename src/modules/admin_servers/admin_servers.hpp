// The admin_servers command module: the provider configurations of hosting
// (and Exchange) servers and the read-only Workspace server metadata under
// `admin {kind} servers`, with the value checks that keep a credential out of
// every command line and every printed answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cli/inventory.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/module.hpp"
#include "engine/validators.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_pages.hpp"

namespace admin_servers {

// Its refusal (invalid), ids (exact_id, nullable_id), installer host names
// and the installer review of the protected deliveries are shared checks, in
// engine/validators.hpp.

// --- value checks ------------------------------------------------------------------

// Printable text of at most maximum characters (Unicode scalar values): valid
// UTF-8 without C0 or C1 controls, DEL, format characters (general category
// Cf), "<" or ">". The empty text passes.
bool text(std::string_view value, std::size_t maximum);
// A credential: 16 to maximum characters, none below U+0020 and no DEL.
bool protected_text(std::string_view value, std::size_t maximum);
// A JSON integer (no fraction or exponent) within the signed 64-bit range,
// not negative, and not zero when positive is set. value is nullptr when
// absent, which is refused.
Result<std::int64_t> number(const json::Value* value, bool positive);
// An absolute http or https URL of at most 255 characters with a host and
// nothing else that could carry or hide a second meaning: no user name or
// password, query, fragment, white space or backslash.
bool safe_url(std::string_view value);
// The normalised https origin of a server address ("https://host" for the
// port 443, else "https://host:port"). With bare_host a text without "://"
// is taken as a host name, and the default port is 8443 instead of 443.
Result<std::string> origin(std::string_view value, bool bare_host);
// The server document of a create (create set) or an update for the server
// kind. A refused document is wiped before the error returns.
Status input(std::string_view kind, json::Value& document, bool create);

// --- list paths --------------------------------------------------------------------

// --limit: an optional "+" and digits (leading zeros allowed), 1 to 100; 50
// when the flag has no value at all.
Result<std::uint64_t> limit(std::string_view value);
// --cursor: nothing when empty, else the canonical decimal of a number from 0
// to 9223372036854775807.
Result<std::optional<std::int64_t>> cursor(std::string_view value);
// The list query: cursor (when given), limit, search and status (each when
// not empty), form-encoded in that key order.
std::string query(std::uint64_t page_size, std::optional<std::int64_t> after, std::string_view search,
                  std::string_view status);

// --- plans -------------------------------------------------------------------------

// Which command a plan is, with the numbers its answer is held to.
struct ServerAction {
    enum class Kind { List, Get, Create, Update, Delete, RefreshDatabases };
    Kind kind = Kind::Get;
    std::uint64_t limit = 0;  // List: the page size
    std::int64_t after = 0;   // List: the id a page starts after; only grows
    std::int64_t id = 0;      // Get, Update, Delete, RefreshDatabases
};

// Exactly what one command sends and what its answer must show. The body is
// wiped when the plan is dropped.
class ServerPlan final : public workflow::PagedRead {
public:
    ServerAction action;
    std::string method;                          // "GET", "POST", "PATCH" or "DELETE"
    std::string path;                            // relative to the account, with a list's query
    std::string kind;                            // "hosting", "exchange" or "workspace"
    std::string account;                         // as handed to prepare
    std::optional<json::Value> body;             // absent for reads
    std::map<std::string, std::string> headers;  // "If-Match", "X-Orvanta-Dry-Run"
    bool dry_run = false;

    ServerPlan() = default;
    ServerPlan(ServerPlan&&) = default;
    ServerPlan& operator=(ServerPlan&&) = delete;  // would drop the old body unwiped
    ServerPlan(const ServerPlan&) = delete;
    ServerPlan& operator=(const ServerPlan&) = delete;
    ~ServerPlan() override;

    std::string page_path() const override { return path; }
    // The answer verified against this plan and rebuilt from fixed keys.
    Result<json::Value> project(const json::Value& answer) const override;
    // A list's next page after the server's cursor, which must be a
    // canonical id above the current one.
    Status next(std::string_view cursor) override;
};

// One server row checked for its kind and reduced to the keys of that kind.
Result<json::Value> row(const json::Value& value, std::string_view kind);
// {"data": data}, with "meta"."etag" when the answer carried an ETag that
// names the row's version.
Result<json::Value> metadata(const json::Value& answer, const json::Value& data);
// A present string of at most maximum characters (text), or null when
// nullable.
Result<json::Value> scalar(const json::Value* value, std::size_t maximum, bool nullable);
// A present JSON boolean.
Result<bool> boolean(const json::Value* value);

// The plan of one `admin {kind} servers` command; nullopt when the command is
// not one of this module's. Reads nothing but the input document.
Result<std::optional<ServerPlan>> prepare_plan(const modules::PrepareInput& input);
// The registry's form of prepare_plan.
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);

// The registry's plan: the shared administration runner, then the print.
class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(ServerPlan plan) : plan_(std::move(plan)) {}
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override;

    const ServerPlan& plan() const { return plan_; }

private:
    ServerPlan plan_;
};

}  // namespace admin_servers
