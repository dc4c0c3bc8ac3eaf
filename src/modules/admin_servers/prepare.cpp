// Preparation of the `admin {kind} servers` commands: every check of the
// command line and of the server document before anything is authenticated
// or sent, and the run of a plan through the shared administration runner.
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "engine/workflow_perform.hpp"
#include "core/text.hpp"
#include "modules/admin_servers/admin_servers.hpp"
#include "state/config.hpp"

namespace admin_servers {

namespace {

using Kind = ServerAction::Kind;

// The verbs each server kind has; Workspace servers are read-only here.
std::optional<Kind> verb(std::string_view kind, std::string_view word) {
    // Every kind has list and get; workspace stops here, and refresh-databases exists only for
    // exchange.
    if (word == "list") return Kind::List;
    if (word == "get") return Kind::Get;
    if (kind == "workspace") return std::nullopt;
    if (word == "create") return Kind::Create;
    if (word == "update") return Kind::Update;
    if (word == "delete") return Kind::Delete;
    if (word == "refresh-databases" && kind == "exchange") return Kind::RefreshDatabases;
    return std::nullopt;
}

// The document of create and update: protected input, then the rules of the
// server kind.
Result<json::Value> document(const modules::PrepareInput& in, std::string_view kind, bool create) {
    // The body comes from the input, --from-file and --set, bounded to 1 MiB, before the kind's
    // rules in input are applied.
    json::Value doc = TRY(config::input_body_bounded(in.input, inventory::string_flag(in.leaf, "from-file"),
                                                     inventory::strings_flag(in.leaf, "set"), config::kInputBound1MiB));
    TRY(input(kind, doc, create));
    return doc;
}

// A list takes no positional arguments; with no flags the path is base + "?limit=50".
Status list_plan(ServerPlan& plan, const modules::PrepareInput& in, const std::string& base) {
    if (!in.arguments.empty()) return invalid();
    const std::uint64_t size = TRY(limit(inventory::string_flag(in.leaf, "limit")));
    const std::optional<std::int64_t> after = TRY(cursor(inventory::string_flag(in.leaf, "cursor")));
    const std::string status = inventory::string_flag(in.leaf, "status");
    const std::string search = inventory::string_flag(in.leaf, "search");
    // status and search may each be up to 200 code points, and neither may hold controls, format
    // characters or angle brackets.
    if (!text(status, 200) || !text(search, 200)) return invalid();
    plan.action.kind = Kind::List;
    plan.action.limit = size;
    // Without a cursor the page starts after 0.
    plan.action.after = after.value_or(0);
    plan.method = "GET";
    plan.path = base + "?" + query(size, after, search, status);
    return ok_status();
}

}  // namespace

Result<std::uint64_t> limit(std::string_view value) {
    if (value.empty()) return std::uint64_t{50};
    std::string_view digits = value;
    // One leading "+" is allowed; "+" alone is then empty and refused.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return invalid();
    std::uint64_t n = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return invalid();
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Refused as soon as the running value passes 100, so a long digit string cannot overflow;
        // "+0050" gives 50.
        if (n > 100) return invalid();
    }
    // "0" and "000" end at zero and are refused.
    if (n < 1) return invalid();
    return n;
}

Result<std::optional<std::int64_t>> cursor(std::string_view value) {
    if (value.empty()) return std::optional<std::int64_t>();
    // exact_id refuses zero, so "0" is taken here; "00" still goes to exact_id and is refused.
    if (value == "0") return std::optional<std::int64_t>(0);
    return std::optional<std::int64_t>(TRY(exact_id(value)));
}

std::string query(std::uint64_t page_size, std::optional<std::int64_t> after, std::string_view search,
                  std::string_view status) {
    text::QueryPairs pairs;
    // Keys are added in a fixed order, cursor, limit, search, status; encode_query does the form
    // encoding.
    if (after) pairs.emplace_back("cursor", std::to_string(*after));
    pairs.emplace_back("limit", std::to_string(page_size));
    if (!search.empty()) pairs.emplace_back("search", std::string(search));
    if (!status.empty()) pairs.emplace_back("status", std::string(status));
    return text::encode_query(pairs);
}

ServerPlan::~ServerPlan() {
    // The body may hold credentials from the document, so it is erased before the plan goes away.
    if (body) config::erase_json(*body);
}

ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<ServerPlan>> prepare_plan(const modules::PrepareInput& in) {
    const std::vector<std::string_view> words = text::split_ascii_space(in.path);
    // Anything other than "admin <kind> servers <verb>" yields an empty optional, meaning another
    // module's command, not an error.
    if (words.size() != 4 || words[0] != "admin" || words[2] != "servers") return std::optional<ServerPlan>();
    const std::string_view kind = words[1];
    if (kind != "hosting" && kind != "exchange" && kind != "workspace") return std::optional<ServerPlan>();
    const std::optional<Kind> action = verb(kind, words[3]);
    if (!action) return std::optional<ServerPlan>();

    ServerPlan plan;
    plan.kind = std::string(kind);
    plan.account = std::string(in.account);
    plan.dry_run = inventory::boolean_flag(in.leaf, "dry-run");
    const std::string base = "/admin/" + plan.kind + "/servers";

    if (*action == Kind::List) {
        TRY(list_plan(plan, in, base));
        return std::optional<ServerPlan>(std::move(plan));
    }
    if (*action == Kind::Create) {
        if (!in.arguments.empty()) return invalid();
        plan.body = TRY(document(in, kind, true));
        plan.action.kind = Kind::Create;
        plan.method = "POST";
        plan.path = base;
    } else {
        if (in.arguments.size() != 1) return invalid();
        const std::string& id = in.arguments.front();
        // The path uses the id as typed; exact_id has already shown it is the canonical spelling.
        plan.action.id = TRY(exact_id(id));
        plan.action.kind = *action;
        plan.path = base + "/" + id;
        if (*action == Kind::Get) {
            plan.method = "GET";
            return std::optional<ServerPlan>(std::move(plan));
        }
        // The ETag goes back exactly as the user typed it, quotes included.
        const std::string version = inventory::string_flag(in.leaf, "version");
        // The version needs at least one character besides quotes, so "\"\"" is refused, and it
        // must pass text within 1024 code points.
        if (version.find_first_not_of('"') == std::string::npos || !text(version, 1024)) return invalid();
        plan.headers["If-Match"] = version;
        if (*action == Kind::Delete) {
            // --confirm-server must equal the typed id byte for byte.
            if (inventory::string_flag(in.leaf, "confirm-server") != id) return invalid();
            json::Value body = json::Value::object();
            body.set("confirm_server_id", json::Value(plan.action.id));
            plan.body = std::move(body);
            plan.method = "DELETE";
        } else if (*action == Kind::RefreshDatabases) {
            // refresh-databases sends an empty JSON object.
            plan.body = json::Value::object();
            plan.method = "POST";
            plan.path += "/actions/refresh-databases";
        } else {
            plan.body = TRY(document(in, kind, false));
            plan.method = "PATCH";
        }
    }
    // Only Create, Update, Delete and RefreshDatabases reach here, and each has set body; a dry
    // run is marked both in the body and in a header.
    if (plan.dry_run) {
        plan.body->set("dry_run", true);
        plan.headers["X-Orvanta-Dry-Run"] = "true";
    }
    return std::optional<ServerPlan>(std::move(plan));
}

ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    std::optional<ServerPlan> plan = TRY(prepare_plan(input));
    // A command that is not this module's gives an empty PlanPtr; errors from prepare_plan are
    // passed on.
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

Status ModulePlan::execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) {
    // No server operation is followed: --wait has no effect here.
    workflow::Request request(plan_.method, plan_.path, plan_.body, plan_.headers);
    // plan_ goes to perform together with the request, and as the PagedRead it supplies the
    // projection of the answer and the paging; the result is then printed through print_wiped.
    return workflow::print_wiped(app, leaf, workflow::perform(app, leaf, session, plan_, std::move(request)));
}

}  // namespace admin_servers
