// The order_workflows command module: prices a service or a basket as a quote
// on the portal, reads it back, and buys exactly the quote that was reviewed;
// also resends a team invitation. Every answer is reviewed field by field and
// only the reviewed projection is ever shown or compared.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/inventory.hpp"
#include "core/error.hpp"
#include "core/io.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/rfc3339.hpp"
#include "engine/module.hpp"

namespace order_workflows {

// Money is counted in hundredths; a basket of 25 items of 16-digit prices
// overflows 64 bits.
using Minor = unsigned __int128;

enum class Action { Create, Read, Commit, Resend };

// One command, fully checked. Its body is wiped when the plan is dropped.
struct Plan {
    std::string id;    // the positional argument as typed; empty for creates
    std::string kind;  // --kind of a single quote creation; empty otherwise
    std::optional<json::Value> body;
    std::int64_t account = 0;
    bool batch = false;
    bool dry_run = false;
    Action action = Action::Read;

    Plan() = default;
    Plan(Plan&&) = default;
    // Not assignable: an assignment would drop the old body unwiped.
    Plan& operator=(Plan&&) = delete;
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    ~Plan();

    // A quote or basket answer checked against this plan and reduced to
    // {"data": projection}. At commit, a "quoted" quote must still be valid
    // at `now`.
    Result<json::Value> review(const json::Value& response, bool commit, rfc3339::Time now) const;
    // The purchase answer proven against the reviewed quote; a preview's
    // plan is reviewed again as at commit.
    Result<json::Value> receipt(const json::Value& reviewed, const json::Value& answer, rfc3339::Time now) const;
};

// --- the module's errors ---

// Every refused input (exit 2).
error::Error invalid();
// Every answer that does not prove the purchase (exit 4).
error::Error unconfirmed();
// A quote whose validity ended before its commit (exit 6).
error::Error expired();
// The purchase sentence with the exit code of the given error.
error::Error protected_error(const error::Error& e);

// --- input rules ---

// A quote kind as --kind takes it: 1 to 64 bytes of "a"-"z", "0"-"9" and
// "_", starting with a letter.
bool kind(std::string_view text);
// The seven kinds a basket may hold.
bool batch_kind(std::string_view text);
// A basket file: {"items": [1 to 25 items]} with unique reference names and
// references that name the right kind of item.
Status validate_batch(const json::Value& value);

// The plan of one of the seven commands, nothing for any other path, or an
// error. Reads no file but the --from-file input.
Result<std::optional<Plan>> prepare_plan(std::string_view path, const inventory::Matches& leaf,
                                         const std::vector<std::string>& arguments, std::string_view account,
                                         io::Reader& input);
// The registry's form of prepare_plan.
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);

// Runs the plan and prints its verified result.
Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, Plan plan);

// --- answer checks (absent members are passed as null pointers) ---

// A copy of the listed members that are present; {} for a non-object.
json::Value pick(const json::Value* value, std::initializer_list<std::string_view> keys);
// Hundredths of a money text such as "12", "12.5" or "12.05".
Result<Minor> minor(const json::Value* value);
// An RFC 3339 date-time of 20 to 64 bytes with "T" at index 10.
bool date(const json::Value* value);
// An array of at most 10,000 distinct positive integers, copied.
Result<json::Value> tasks(const json::Value* value);
Result<json::Value> pricing(const json::Value* value, bool basket);
Status quote_input(std::string_view kind, const json::Value* input);
Result<json::Value> identity(const json::Value* input);
Status bind_identity(const json::Value* request, const json::Value* quote);
bool same_selection(std::string_view key, const json::Value& expected, const json::Value* actual);
Result<json::Value> checkout(const json::Value* value);
// A host name in its lower-case ASCII form after internationalised-name
// processing, or an IPv4 or bracketed IPv6 literal in a canonical form.
std::optional<std::string> url_host(std::string_view text);
// One purchased resource of a receipt, proven and projected.
Result<json::Value> resource_receipt(const json::Value& receipt, std::string_view kind, const json::Value* identity,
                                     bool basket);
// The answer of an invitation resend, proven and projected.
Result<json::Value> invitation_receipt(const Plan& plan, const json::Value& answer);

// The registry's plan.
class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(order_workflows::Plan plan) : plan_(std::move(plan)) {}
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override;

    const order_workflows::Plan& plan() const { return *plan_; }

private:
    std::optional<order_workflows::Plan> plan_;
};

}  // namespace order_workflows
