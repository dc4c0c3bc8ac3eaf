// Preparation of the shared-mailbox commands: every positional value, flag
// and input document is checked before any connection is made.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "core/text.hpp"
#include "engine/validators.hpp"
#include "modules/shared_mailboxes/detail.hpp"
#include "state/config.hpp"

namespace shared_mailboxes {

namespace {

// Paths that lack this prefix, trailing space included, belong to other modules; the rest of the
// path is looked up in kCommands.
constexpr std::string_view kPrefix = "workspace shared-mailboxes ";

// words is the rest of the command path, values the exact number of positional arguments, and
// method the HTTP method, which also decides read (GET) versus write.
struct Command {
    std::string_view words;
    std::size_t values;
    const char* method;
};

constexpr std::array<Command, 9> kCommands = {{
    {"list", 1, "GET"},
    {"create", 1, "POST"},
    {"get", 2, "GET"},
    {"update", 2, "PATCH"},
    {"delete", 2, "DELETE"},
    {"access", 2, "GET"},
    {"members list", 2, "GET"},
    {"members add", 3, "PUT"},
    {"members remove", 3, "DELETE"},
}};

// Exact match only, so "members" alone or a word with extra spaces finds nothing.
const Command* find_command(std::string_view words) {
    for (const Command& c : kCommands) {
        if (c.words == words) return &c;
    }
    return nullptr;
}

using Document = config::ErasedDocument;

// True when every key of document is among keys. It does not check that any key is present, so an
// empty object passes.
bool only_keys(const json::Value& document, std::initializer_list<std::string_view> keys) {
    for (const auto& [key, value] : document.as_object()) {
        bool known = false;
        for (std::string_view k : keys) known = known || key == k;
        if (!known) return false;
    }
    return true;
}

bool valid_aliases(const json::Value& aliases) {
    if (!aliases.is_array() || aliases.size() > 100) return false;
    for (const json::Value& alias : aliases.as_array()) {
        if (!detail::address(alias)) return false;
    }
    return true;
}

bool valid_member_ids(const json::Value& ids) {
    if (!ids.is_array() || ids.size() > 100) return false;
    for (const json::Value& id : ids.as_array()) {
        if (!detail::positive(id)) return false;
    }
    return true;
}

// Create needs domain_id, product_id, product_version and a local_part of 1 to 64 bytes. Update
// accepts only display_name and aliases and needs at least one of them. Beyond being an allowed
// key, display_name is not checked here.
Status check_document(const json::Value& document, bool create) {
    if (!document.is_object()) return invalid();
    if (create) {
        if (!only_keys(document, {"domain_id", "product_id", "product_version", "local_part", "display_name",
                                  "aliases", "member_ids"}))
            return invalid();
        const json::Value* local_part = document.find("local_part");
        if (!detail::positive(document["domain_id"]) || !detail::positive(document["product_id"]) ||
            !detail::version_text(document["product_version"]) || local_part == nullptr ||
            !local_part->is_string() || local_part->as_string().empty() || local_part->as_string().size() > 64)
            return invalid();
    } else {
        if (!only_keys(document, {"display_name", "aliases"})) return invalid();
        if (document.size() == 0) return invalid();
    }
    // Only create allows member_ids through only_keys, so this check applies to create documents.
    if (const json::Value* ids = document.find("member_ids"); ids != nullptr && !valid_member_ids(*ids))
        return invalid();
    if (const json::Value* aliases = document.find("aliases"); aliases != nullptr && !valid_aliases(*aliases))
        return invalid();
    return ok_status();
}

Status body_of(Plan& plan, const modules::PrepareInput& in) {
    if (plan.words == "create" || plan.words == "update") {
        // The input is read with a 1 MiB bound, and plan.body is set only after check_document has
        // passed.
        Document document(TRY(config::input_body_bounded(in.input, inventory::string_flag(in.leaf, "input"), {},
                                                         config::kInputBound1MiB)));
        TRY(check_document(*document, plan.words == "create"));
        plan.body = document.release();
    } else if (plan.words == "delete") {
        // An empty flag fails the at-sign test. Both the address and --yes are needed before a
        // delete body exists.
        const std::string address = inventory::string_flag(in.leaf, "confirm-address");
        if (address.size() > 254 || address.find('@') == std::string::npos ||
            !inventory::boolean_flag(in.leaf, "yes"))
            return invalid();
        json::Value body = json::Value::object();
        body.set("confirm_address", json::Value(address));
        plan.body = std::move(body);
    } else {
        // members add and members remove reach this branch and send an empty object.
        plan.body = json::Value::object();
    }
    return ok_status();
}

}  // namespace

// The numbered steps run in order, and the first refusal is the one reported.
ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<Plan>> prepare_plan(const modules::PrepareInput& in) {
    // 1. Only this module's commands.
    if (in.path.substr(0, kPrefix.size()) != kPrefix) return std::optional<Plan>();
    // 2. The account comes first, so that a wrong one is named whatever else is wrong.
    TRY(workspace_administration::id(in.account));
    // 3. The command and its number of values.
    const Command* command = find_command(in.path.substr(kPrefix.size()));
    if (command == nullptr || in.arguments.size() != command->values) return invalid();
    // 4. Every value is an id.
    std::array<std::int64_t, 3> ids{};
    // The array is sized for the largest command (3 values). Because each argument must pass as a
    // canonical id, the raw argument strings are then fit to put straight into the path.
    for (std::size_t i = 0; i < in.arguments.size(); ++i) ids[i] = TRY(workspace_administration::id(in.arguments[i]));

    Plan plan;
    plan.account = std::string(in.account);
    plan.words = std::string(command->words);
    plan.method = command->method;
    plan.workspace = ids[0];
    const bool read = plan.method == "GET";
    // 5. Previews and keys belong to writes, pages to reads.
    if (read) {
        // Reads refuse --dry-run and --idempotency-key, and writes refuse --all.
        if (inventory::boolean_flag(in.leaf, "dry-run") || !inventory::string_flag(in.leaf, "idempotency-key").empty())
            return invalid();
    } else {
        if (inventory::boolean_flag(in.leaf, "all")) return invalid();
        plan.dry_run = inventory::boolean_flag(in.leaf, "dry-run");
    }
    // 6. The path, from values that are canonical ids.
    const std::string collection = "/workspaces/" + in.arguments[0] + "/shared-mailboxes";
    if (plan.words == "list" || plan.words == "create") {
        plan.path = collection;
    } else if (plan.words == "access") {
        // For access the second value is a mailbox, so shared_mailbox stays unset.
        plan.path = "/workspaces/" + in.arguments[0] + "/mailboxes/" + in.arguments[1] + "/shared-mailboxes";
    } else {
        plan.shared_mailbox = ids[1];
        // Example: members add 7 12 30 gives /workspaces/7/shared-mailboxes/12/members/30, and
        // delete 7 12 gives /workspaces/7/shared-mailboxes/12.
        plan.path = collection + "/" + in.arguments[1];
        if (plan.words.starts_with("members")) plan.path += "/members";
        if (command->values == 3) plan.path += "/" + in.arguments[2];
    }
    // 8-9. The body and the version of a write.
    if (!read) {
        TRY(body_of(plan, in));
        // Every write needs --version, checked by workspace_administration::version.
        plan.version = TRY(workspace_administration::version(inventory::string_flag(in.leaf, "version")));
    }
    // 10. The page of a list.
    if (plan.words == "list") {
        std::string limit = inventory::string_flag(in.leaf, "limit");
        // The default is 100. id refuses "0" and non-canonical forms such as "050", and anything
        // over 100 is refused below.
        if (limit.empty()) limit = "100";
        if (TRY(workspace_administration::id(limit)) > 100) return invalid();
        text::QueryPairs query = {{"limit", limit}};
        if (std::string cursor = inventory::string_flag(in.leaf, "cursor"); !cursor.empty())
            query.emplace_back("cursor", std::move(cursor));
        // The cursor is added only when given, and both values are query-encoded.
        plan.path += "?" + text::encode_query(query);
    }
    // 11.
    plan.member_rows = plan.words == "members list";
    plan.collection = plan.words == "list" || plan.words == "access" || plan.words == "members list";
    return std::optional<Plan>(std::move(plan));
}

// An empty PlanPtr tells the registry the command belongs to another module.
ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    std::optional<Plan> plan = TRY(prepare_plan(input));
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

}  // namespace shared_mailboxes
