// Registrar holder contact administration: list, read, create, update and
// delete contacts, list the domains that use one, and inspect or explicitly
// resolve a contact change whose supplier outcome is uncertain.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.hpp"
#include "cli/inventory.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/module.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_pages.hpp"

namespace admin_holder_contacts {

// The `holder-contacts` group with its nine commands, grafted under `admin`.
cli::Command command();

// The module's one refusal, of input and of answers alike (exit code 2).
error::Error invalid();
// A canonical positive decimal id in text.
Result<std::int64_t> id(std::string_view text);
// A JSON integer from 1 to the signed 64-bit maximum.
Result<std::int64_t> number(const json::Value& value);
// C0 controls, DEL and the C1 controls.
bool has_control(std::string_view s);

// A contact or recovery document: never printed, wiped when dropped.
class Protected {
public:
    Protected() = default;
    explicit Protected(json::Value value) : value_(std::move(value)) {}
    Protected(Protected&& other) noexcept : value_(std::move(other.value_)) { other.value_.reset(); }
    Protected& operator=(Protected&& other) noexcept;
    Protected(const Protected&) = delete;
    Protected& operator=(const Protected&) = delete;
    ~Protected();

    bool has_value() const { return value_.has_value(); }
    const json::Value& operator*() const { return *value_; }
    const json::Value* get() const { return value_ ? &*value_ : nullptr; }
    json::Value* mutable_get() { return value_ ? &*value_ : nullptr; }

private:
    std::optional<json::Value> value_;
};

// One prepared command; the dispatcher's part of it runs in execute.
class Plan final : public modules::Plan, public workflow::PagedRead {
public:
    std::optional<std::int64_t> holder;
    std::string method;  // GET, POST, PUT or DELETE
    std::string path;    // relative to the account, query included
    std::string verb;
    std::optional<std::string> mutation;  // lower-case UUID
    Protected body;
    std::map<std::string, std::string> headers;  // only If-Match
    std::int64_t account = 0;
    std::uint64_t limit = 0;
    std::int64_t cursor = 0;
    bool recovery = false;
    bool dry_run_write = false;

    // The answer verified against this plan and reduced to fixed keys.
    Result<json::Value> project(const json::Value& answer) const override;
    std::string page_path() const override { return path; }
    // Pages are read one at a time (--all is refused), so no cursor is ever
    // followed.
    Status next(std::string_view cursor) override;
    // Reads and the two recovery actions as one plain request, changes
    // through the mutation pipeline; prints the verified answer.
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override;
};

// A plan for an `admin holder-contacts` command, a refusal, or null when the
// command is not this module's. Sends nothing.
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);

// A contact record verified and reduced to its printable fields.
Result<json::Value> public_contact(const json::Value& value, std::optional<std::int64_t> expected);

}  // namespace admin_holder_contacts
