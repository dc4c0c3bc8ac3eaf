// The portal_admin_tools command module: the administrator mail test (review,
// status of one attempt, and one send under a once-only private marker) and
// the update of the portal's public branding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/inventory.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/rfc3339.hpp"
#include "engine/module.hpp"
#include "state/private_file.hpp"

namespace portal_admin_tools {

// Every refused input and every unverified answer that has no other error
// (exit code 2).
error::Error invalid();
// A mail test whose outcome is not proven (exit code 4); whatever went wrong
// is discarded, so no server text or local detail is shown.
error::Error uncertain(std::string_view intent_id, error::Error cause);

// --- input rules ---

// A canonical positive decimal id.
Result<std::int64_t> id(std::string_view text);
// A UUID of either case, returned in lower case.
Result<std::string> original(std::string_view text);
// 64 lower-case hex characters; surrounding double quotes are dropped.
Result<std::string> version(std::string_view text);

// --- the plan ---

struct Action {
    struct Get {};
    struct Status {
        std::string intent_id;
    };
    struct Send {
        std::string intent_id;
        std::string version;
        std::int64_t confirm_user = 0;
    };
    struct Update {};
    std::variant<Get, Status, Send, Update> value;
};

class PortalToolsPlan {
public:
    std::string method = "GET";
    std::string path = "/admin/mail-test";  // below the account
    Action action;
    std::optional<json::Value> body;
    std::map<std::string, std::string> headers;
    std::int64_t account = 0;
    bool dry_run = false;

    PortalToolsPlan() = default;
    PortalToolsPlan(PortalToolsPlan&&) = default;
    PortalToolsPlan& operator=(PortalToolsPlan&&) = delete;  // would drop the old body unwiped
    PortalToolsPlan(const PortalToolsPlan&) = delete;
    PortalToolsPlan& operator=(const PortalToolsPlan&) = delete;
    ~PortalToolsPlan();

    // The verified form of a review, a preview or a settings answer.
    Result<json::Value> project(const json::Value& answer) const;
};

// The plan of one of the four commands, nothing for any other path.
Result<std::optional<PortalToolsPlan>> prepare_plan(const modules::PrepareInput& input);
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);

// --- records ---

// A timestamp of 20 to 64 bytes, seconds below 60, at most 30 s ahead of now.
Result<rfc3339::Instant> timestamp(const json::Value* value, rfc3339::Time now);
// A present member: null, or a timestamp.
Result<std::optional<rfc3339::Instant>> optional_timestamp(const json::Value* value, rfc3339::Time now);
// One mail-test attempt, reduced to its ten members.
Result<json::Value> receipt(const json::Value& value, std::int64_t account, std::int64_t actor,
                            std::optional<std::string_view> intent_id, rfc3339::Time now);
// The mail-test review, reduced to its five members.
Result<json::Value> review(const json::Value& answer, std::int64_t account, rfc3339::Time now);
// Whether the capability answer enables exactly this POST.
bool enabled(const json::Value& capabilities, std::string_view full_path);

// --- the send marker ---

// The compact marker content, members in key order.
std::string marker_content(std::int64_t actor, std::int64_t account, std::string_view endpoint,
                           std::string_view key, std::string_view intent_id, std::string_view principal,
                           std::string_view version);
// "portal-mail-test-{sha256 of endpoint NUL account NUL intent}.json"; the
// marker of a send is named after the endpoint's origin key.
std::string marker_name(std::string_view endpoint, std::int64_t account, std::string_view intent_id);

// A held send marker: created before the POST and never removed.
class Marker {
public:
    static Result<Marker> reserve(const std::filesystem::path& dir, std::string_view endpoint,
                                  const PortalToolsPlan& plan, std::string_view key, std::string_view principal);
    // The same owner-only file, still holding exactly what was written.
    Status check() const;

    const std::filesystem::path& path() const { return path_; }
    const std::string& content() const { return content_; }

private:
    std::filesystem::path path_;
    std::string content_;
    private_file::File file_;
};

// Performs a plan and prints its verified result.
Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
               PortalToolsPlan& plan);

class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(PortalToolsPlan plan) : plan_(std::move(plan)) {}
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override;

    const PortalToolsPlan& plan() const { return plan_; }

private:
    PortalToolsPlan plan_;
};

}  // namespace portal_admin_tools
