// Preparation of the `admin workspace workspaces` commands: every check of
// the command line before anything is authenticated or sent, and the money
// rule that the answers are held to as well.
#include <array>
#include <charconv>
#include <memory>

#include "app/app.hpp"
#include "engine/workflow_perform.hpp"
#include "core/text.hpp"
#include "engine/validators.hpp"
#include "modules/workspace_administration/workspace_administration.hpp"
#include "state/config.hpp"

namespace workspace_administration {

namespace {

// The trailing space is part of the prefix. The remainder after it must be exactly one of kWords.
constexpr std::string_view kPrefix = "admin workspace workspaces ";
constexpr std::string_view kBase = "/admin/workspace/workspaces";

// Only these eight words belong to this module. Any other word after the prefix returns an empty
// plan rather than an error.
constexpr std::array<std::string_view, 8> kWords = {"list",     "get",       "resume",        "suspend",
                                                    "transfer", "reapprove", "transfer-plan", "tessilon-resync"};

using validators::lower_hex64;

// --limit: a plain unsigned decimal from 1 to 100.
std::optional<unsigned> page_limit(std::string_view text) {
    // Text over 20 bytes is cut off before parsing. from_chars takes no sign, so "+5" and "-1"
    // fail, and the r.ptr check refuses trailing bytes. "100" gives 100, while "0" and "101" fail.
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || value < 1 || value > 100) return std::nullopt;
    return static_cast<unsigned>(value);
}

// --cursor: empty for the first page, else 0 or a canonical positive id.
std::optional<std::int64_t> start_cursor(std::string_view text) {
    // An empty cursor and "0" both mean the first page.
    if (text.empty() || text == "0") return 0;
    return text::canonical_positive_id(text);
}

// Only ASCII A to Z is folded; other bytes pass unchanged.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

Status list_plan(Plan& plan, const inventory::Matches& leaf) {
    const auto limit = page_limit(inventory::string_flag(leaf, "limit"));
    if (!limit) return invalid();
    const auto cursor = start_cursor(inventory::string_flag(leaf, "cursor"));
    if (!cursor) return invalid();
    // The list route takes no filter: a filter the operator asked for must
    // not silently come back as the whole, unfiltered list.
    if (!inventory::string_flag(leaf, "search").empty() || !inventory::string_flag(leaf, "status").empty())
        return invalid();
    // The starting cursor is recorded here so that Plan::next can require every later cursor to be
    // larger.
    plan.kind.value = Kind::List{*limit, *cursor};
    plan.method = "GET";
    // With limit 50 and no cursor, the path is "/admin/workspace/workspaces?limit=50&cursor=0".
    plan.path = std::string(kBase) + "?limit=" + std::to_string(*limit) + "&cursor=" + std::to_string(*cursor);
    return ok_status();
}

Status action_plan(Plan& plan, const inventory::Matches& leaf, std::string_view word, const std::string& base) {
    plan.target = TRY(id(inventory::string_flag(leaf, "target-account")));
    // The flag must be the exact decimal of the positional id, so "07" does not confirm workspace
    // 7.
    if (inventory::string_flag(leaf, "confirm-workspace") != std::to_string(plan.workspace)) return invalid();
    const std::string typed = inventory::string_flag(leaf, "version");
    // The version text is only validated here and is then sent unchanged as If-Match.
    TRY(version(typed));
    plan.headers["If-Match"] = typed;

    json::Value body = json::Value::object();
    body.set("confirm_workspace_id", json::Value(plan.workspace));
    body.set("target_account_id", json::Value(plan.target));
    if (word == "reapprove") {
        // Lower-casing before the check lets an upper-case UUID through, and it is sent in lower
        // case.
        std::string operation = ascii_lower(inventory::string_flag(leaf, "operation"));
        if (!admin_people::uuid(operation)) return invalid();
        body.set("original_operation_id", json::Value(operation));
        plan.kind.value = Kind::Reapprove{std::move(operation)};
    } else if (word == "transfer") {
        std::string plan_version = inventory::string_flag(leaf, "plan-version");
        if (!lower_hex64(plan_version)) return invalid();
        std::string price = inventory::string_flag(leaf, "monthly-price");
        // The typed price must satisfy the same money rule the answers are held to. It is then
        // sent as typed, for example "12.50".
        if (!money(json::Value(price)).ok()) return invalid();
        const bool start_billing = inventory::boolean_flag(leaf, "start-billing");
        body.set("start_billing", json::Value(start_billing));
        body.set("plan_version", json::Value(plan_version));
        body.set("monthly_price_excl", json::Value(price));
        plan.kind.value = Kind::Transfer{std::move(price), std::move(plan_version), start_billing};
    } else {
        plan.kind.value = Kind::Action{std::string(word)};
    }
    plan.body = std::move(body);
    plan.method = "POST";
    // With base "/admin/workspace/workspaces/7" and "suspend", the path is
    // "/admin/workspace/workspaces/7/actions/suspend".
    plan.path = base + "/actions/" + std::string(word);
    return ok_status();
}

}  // namespace

Result<Cents> money(const json::Value& value) {
    if (!value.is_string()) return bad();
    const std::string_view text = value.as_string();
    const std::size_t point = text.find('.');
    // The point must come after 1 to 10 digits and be followed by exactly two. So "12.5", ".50"
    // and "12" all fail.
    if (point == std::string_view::npos || point < 1 || point > 10 || text.size() - point - 1 != 2) return bad();
    Cents cents = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == point) continue;
        const char c = text[i];
        if (c < '0' || c > '9') return bad();
        // The digits are read in order with the point skipped, so "12.34" becomes 1234 cents. At
        // most 12 digits are read, so the value stays below 10^12.
        cents = cents * 10 + static_cast<unsigned>(c - '0');
    }
    return cents;
}

Plan::~Plan() {
    // The body is handed to config::erase_json before the plan goes away.
    if (body) config::erase_json(*body);
}

// Gives the action name for the three action kinds, and an empty string for the reads.
std::string Plan::action() const {
    if (const auto* a = std::get_if<Kind::Action>(&kind.value)) return "admin.workspace.workspaces." + a->name;
    if (std::holds_alternative<Kind::Reapprove>(kind.value)) return "admin.workspace.workspaces.reapprove";
    if (std::holds_alternative<Kind::Transfer>(kind.value)) return "admin.workspace.workspaces.transfer";
    return std::string();
}

ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<Plan>> prepare_plan(const modules::PrepareInput& in) {
    // A path outside this module gives an empty optional, not an error, so the command is simply
    // not this module's.
    if (in.path.size() < kPrefix.size() || in.path.substr(0, kPrefix.size()) != kPrefix)
        return std::optional<Plan>();
    const std::string_view word = in.path.substr(kPrefix.size());
    bool known = false;
    for (const std::string_view w : kWords) known = known || w == word;
    if (!known) return std::optional<Plan>();

    const bool list = word == "list";
    // list takes no positional argument. Every other word takes exactly one, the workspace id.
    if (in.arguments.size() != (list ? 0U : 1U)) return invalid();
    Plan plan;
    // All of these checks run while preparing the plan, before anything is authenticated or sent.
    plan.account = TRY(id(in.account));
    std::string base(kBase);
    if (!list) {
        plan.workspace = TRY(id(in.arguments[0]));
        base += "/" + std::to_string(plan.workspace);
    }

    if (list) {
        TRY(list_plan(plan, in.leaf));
    } else if (word == "get") {
        plan.kind.value = Kind::Get{};
        plan.method = "GET";
        plan.path = base;
    } else if (word == "transfer-plan") {
        plan.target = TRY(id(inventory::string_flag(in.leaf, "target-account")));
        const bool start_billing = inventory::boolean_flag(in.leaf, "start-billing");
        plan.kind.value = Kind::TransferPlan{start_billing};
        plan.method = "GET";
        // start_billing is sent as "1" or "0", and the plan keeps the same flag so the answer can
        // be compared against it.
        plan.path = base + "/transfer-plan?start_billing=" + (start_billing ? "1" : "0") +
                    "&target_account_id=" + std::to_string(plan.target);
    } else {
        TRY(action_plan(plan, in.leaf, word, base));
    }
    // dry_run is read for every command, including the reads.
    plan.dry_run = inventory::boolean_flag(in.leaf, "dry-run");
    return std::optional<Plan>(std::move(plan));
}

ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    std::optional<Plan> plan = TRY(prepare_plan(input));
    // An empty pointer tells the registry that this command is not this module's.
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

Status ModulePlan::execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) {
    return workflow::print_wiped(app, leaf, workspace_administration::execute(app, leaf, session, plan_));
}

}  // namespace workspace_administration
