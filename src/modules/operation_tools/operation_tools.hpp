// The operation_tools command module: the re-approval of an operation's held
// tasks and the creation of a hosting database user from protected input.
// Both are sent once through the protected mutation path; their answers are
// read once, verified field by field, and the password never leaves the
// request body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/inventory.hpp"
#include "core/error.hpp"
#include "core/io.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/module.hpp"
#include "net/client.hpp"

namespace operation_tools {

// Every failure of the send or of the answer check, under its own exit code.
error::Error not_confirmed(int code);

// A user name: 1 to 32 ASCII letters, digits or "_", beginning with a letter.
bool username(std::string_view text);
// A password: 16 to 128 code points of valid UTF-8, none below 32 and no 127.
bool password(std::string_view text);

struct Reapprove {
    std::string operation;  // lower case
};
struct DatabaseUser {
    std::string username;
    std::int64_t subscription = 0;
    std::int64_t database = 0;
};
using Target = std::variant<Reapprove, DatabaseUser>;

// One command, fully checked. The body (which may hold a password) is wiped
// when the plan is dropped.
struct Plan {
    std::string path;  // relative to the company account
    Target target;
    json::Value body = json::Value::object();
    client::Headers headers;
    std::int64_t account_id = 0;
    bool dry_run = false;

    Plan() = default;
    Plan(Plan&& other) noexcept = default;
    // Not assignable: an assignment would drop the old body unwiped.
    Plan& operator=(Plan&&) = delete;
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    ~Plan();

    std::string_view action() const;
    // The verified result to print, or the module's answer refusal (exit 4).
    Result<json::Value> project(const json::Value& answer) const;
};

// The plan of "operations reapprove" or "hosting databases users create",
// nothing for any other path, or the input's refusal. Reads the input file
// (or standard input) but sends nothing.
Result<std::optional<Plan>> prepare_plan(std::string_view path, const inventory::Matches& leaf,
                                         std::string_view account, io::Reader& input);
// The registry's form of prepare_plan.
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);

// Sends the plan, verifies the answer and prints it.
Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, const Plan& plan);

class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(operation_tools::Plan plan) : plan_(std::move(plan)) {}
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override;

    const operation_tools::Plan& plan() const { return plan_; }

private:
    operation_tools::Plan plan_;
};

}  // namespace operation_tools
