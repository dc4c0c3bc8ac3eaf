// Preparation of the DNS record, export, change-plan, schedule and webhook
// commands: every check of the command line and of the input documents,
// before any connection is made.
#include <array>
#include <charconv>

#include "app/app.hpp"
#include "engine/workflow_perform.hpp"
#include "state/config.hpp"
#include "modules/dns_workflows/dns_workflows.hpp"
#include "modules/dns_workflows/detail.hpp"
#include "modules/dns_workflows/original_plans.hpp"
#include "state/endpoint.hpp"
#include "cli/inventory.hpp"

namespace dns_workflows {

namespace {

using detail::Document;

// Pairs a full command path with the plan kind that chooses which builder in prepare_plan fills
// the request.
struct Command {
    std::string_view path;
    PlanKind kind;
};

// Paths are matched whole, and the last word of each becomes plan.verb, so the builders below
// depend on exactly these verbs; a command missing here falls through to an empty result in
// prepare_plan.
constexpr std::array<Command, 16> kCommands = {{
    {"webhooks list", PlanKind::Webhook},
    {"webhooks update", PlanKind::Webhook},
    {"webhooks delete", PlanKind::Webhook},
    {"webhooks deliveries", PlanKind::Webhook},
    {"dns records list", PlanKind::RecordsList},
    {"dns records export", PlanKind::RecordsExport},
    {"dns records create", PlanKind::RecordWrite},
    {"dns records update", PlanKind::RecordWrite},
    {"dns records delete", PlanKind::RecordWrite},
    {"dns schedules get", PlanKind::Schedule},
    {"dns schedules set", PlanKind::Schedule},
    {"dns schedules pause", PlanKind::Schedule},
    {"dns schedules resume", PlanKind::Schedule},
    {"dns schedules cancel", PlanKind::Schedule},
    {"dns change-plans apply", PlanKind::ChangePlanApply},
    {"dns change-plans create", PlanKind::ChangePlanCreate},
}};

// A linear exact match over the table; nullptr tells prepare_plan the command belongs to another
// module, which is not an error.
const Command* find_command(std::string_view path) {
    for (const Command& c : kCommands) {
        if (c.path.size() == path.size() && c.path == path) return &c;
    }
    return nullptr;
}

// A signed decimal integer flag value (an optional sign, digits).
std::optional<std::int64_t> signed_integer(std::string_view s) {
    // std::from_chars does not take a leading "+", so it is removed first; the digit check after
    // it refuses "+" and "+-3", which would otherwise parse as -3. For example "+7" gives 7, "-1"
    // gives -1 and an empty string gives nullopt.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), value);
    // Requiring the parse to end at the end of the text refuses trailing characters such as "12x";
    // out-of-range values set ec and are refused too.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return value;
}

// --limit: an unsigned decimal with an optional "+", from 1 to 100.
std::optional<unsigned> page_limit(std::string_view s) {
    // An unsigned from_chars refuses a "-", so "+-5" fails below without its own check; more than
    // 20 characters is refused before parsing. For example "+100" gives 100, while "0" and "101"
    // give nullopt.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), value);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || value < 1 || value > 100) return std::nullopt;
    return static_cast<unsigned>(value);
}

// rfind gives npos when there is no space, and npos + 1 wraps to 0, so a one-word path comes back
// whole; "dns records create" gives "create".
std::string_view last_word(std::string_view path) { return path.substr(path.rfind(' ') + 1); }

// The parsed zone and the request path prefix that every zone-scoped request extends.
struct ZoneBase {
    Zone zone;
    std::string base;  // "/dns/zones/{encoded zone text}"
};

// The zone is the first positional argument; no arguments is refused, and a failure of Zone::parse
// or of encoding the zone text as a path segment is passed on.
Result<ZoneBase> zone_argument(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return invalid();
    Zone zone = TRY(Zone::parse(arguments[0]));
    std::string base = "/dns/zones/" + TRY(endpoint::path_segment(zone.text));
    return ZoneBase{std::move(zone), std::move(base)};
}

Result<std::string> uuid_argument(const std::vector<std::string>& arguments) {
    if (arguments.empty() || !uuid(arguments[0])) return invalid();
    return arguments[0];
}

// Export is refused under --dry-run, only four formats pass, and --file must be named and may not
// be "-"; only the format reaches the query string.
Status export_plan(Plan& plan, const inventory::Matches& flags, const std::string& base) {
    if (plan.dry_run) return invalid();
    const std::string format = inventory::string_flag(flags, "format");
    if (format != "csv" && format != "json" && format != "bind" && format != "markdown") return invalid();
    const std::string file = inventory::string_flag(flags, "file");
    if (file.empty() || file == "-") return invalid();
    plan.format = format;
    plan.method = "GET";
    plan.path = base + "/export?format=" + format;
    return ok_status();
}

// The flags are gathered into a change record with "action" set to the verb, so change() applies
// the same rules as change-plan documents; "action" and "id" are removed after validation because
// the method and the path carry them.
Status record_plan(Plan& plan, const modules::PrepareInput& in, const std::string& base) {
    const bool create = plan.verb == "create";
    json::Value record = json::Value::object();
    record.set("action", json::Value(plan.verb));
    if (!create) {
        if (in.arguments.size() < 2) return invalid();
        // The record id is the second argument and may be 0.
        record.set("id", json::Value(TRY(id(in.arguments[1], true))));
    }
    if (plan.verb != "delete") {
        bool empty = false;
        for (std::string_view key : {"name", "type", "value"}) {
            std::string value = inventory::string_flag(in.leaf, key);
            // The flag is kept as a running result, so all three keys are stored before any
            // refusal.
            empty = empty || value.empty();
            record.set(std::string(key), json::Value(std::move(value)));
        }
        if (empty) return invalid();
        // --ttl must parse as an integer even when empty; a negative value parses here and is
        // refused by change() through number().
        const auto ttl = signed_integer(inventory::string_flag(in.leaf, "ttl"));
        if (!ttl) return invalid();
        record.set("ttl", json::Value(*ttl));
        for (std::string_view key : {"priority", "weight", "port"}) {
            const auto n = signed_integer(inventory::string_flag(in.leaf, key));
            // -1 means the field is left out of the body; anything below -1 is refused, and
            // change() bounds the rest at 65535.
            if (!n || *n < -1) return invalid();
            if (*n >= 0) record.set(std::string(key), json::Value(*n));
        }
    }
    // change() may rewrite "type" to upper case in place, which is why the record is not const.
    TRY(change(record));
    // The id is read back from the validated record; for update and delete this sets record_id
    // before the path below dereferences it.
    if (!create) plan.record_id = TRY(number(record.find("id"), true));
    record.erase("action");
    record.erase("id");
    plan.method = create ? "POST" : plan.verb == "update" ? "PATCH" : "DELETE";
    plan.path = create ? base + "/records" : base + "/records/" + std::to_string(*plan.record_id);
    plan.body = std::move(record);
    // The version is optional here; any quotes typed by the user are stripped by version() and one
    // pair is added back for If-Match, while the apply, schedule and webhook builders send the
    // bare value.
    const std::string tag = TRY(version(in.leaf, false));
    if (!tag.empty()) plan.headers["If-Match"] = "\"" + tag + "\"";
    return ok_status();
}

// The document must come from --from-file alone, and changes() checks its keys, zone and change
// list; the zone it returns becomes plan.zone, and an absent one is refused.
Status change_plan_create(Plan& plan, const modules::PrepareInput& in) {
    Document document(TRY(file_input(in.leaf, in.input, true)));
    const std::optional<Zone> zone = TRY(changes(*document, false));
    if (!zone) return invalid();
    plan.zone = *zone;
    plan.method = "POST";
    plan.path = "/dns/change-plans";
    plan.body = document.release();
    return ok_status();
}

// The plan id must pass uuid(), the version is required, and the body is an empty object.
Status change_plan_apply(Plan& plan, const modules::PrepareInput& in) {
    plan.plan_id = TRY(uuid_argument(in.arguments));
    plan.headers["If-Match"] = TRY(version(in.leaf, true));
    plan.method = "POST";
    plan.path = "/dns/change-plans/" + plan.plan_id + "/apply";
    plan.body = json::Value::object();
    return ok_status();
}

// The verb chooses the method; the POST verbs get an action suffix, so "pause" becomes POST
// {base}/scheduled-change/actions/pause.
Status schedule_plan(Plan& plan, const modules::PrepareInput& in, const std::string& base) {
    const std::string& verb = plan.verb;
    if (verb == "get") {
        plan.method = "GET";
    } else if (verb == "set") {
        plan.method = "PUT";
    } else if (verb == "pause" || verb == "resume") {
        plan.method = "POST";
    } else if (verb == "cancel") {
        plan.method = "DELETE";
    } else {
        return invalid();
    }
    plan.path = base + "/scheduled-change";
    if (plan.method == "POST") plan.path += "/actions/" + verb;
    // "get" needs no version and no body, so it returns before either is read.
    if (verb == "get") return ok_status();
    plan.headers["If-Match"] = TRY(version(in.leaf, true));

    json::Value read = json::Value::object();
    // Only "set" reads a document, and only from --from-file; pause, resume and cancel start from
    // an empty object.
    if (verb == "set") read = TRY(file_input(in.leaf, in.input, true));
    Document document(std::move(read));
    // A file may hold any JSON value, so a non-object is refused before members are touched.
    if (!document->is_object()) return invalid();
    // A non-empty --at replaces any execute_at in the document; the old value is handed to
    // config::erase_json before it is overwritten.
    if (std::string at = inventory::string_flag(in.leaf, "at"); !at.empty()) {
        if (json::Value* old = document->find("execute_at")) config::erase_json(*old);
        document->set("execute_at", json::Value(std::move(at)));
    }
    const json::Value* execute_at = nullptr;
    // "set" requires execute_at after the --at merge, while the other verbs carry one only when
    // --at was given.
    if (verb == "set") {
        TRY(changes(*document, true));
        execute_at = document->find("execute_at");
        if (execute_at == nullptr) return invalid();
    } else {
        execute_at = document->find("execute_at");
    }
    // Whatever execute_at ends up in the body must be a string and pass future(): later than now
    // and at most 30 days ahead.
    if (execute_at != nullptr) {
        if (!execute_at->is_string()) return invalid();
        TRY(future(execute_at->as_string()));
    }
    plan.body = document.release();
    return ok_status();
}

// "list" needs no argument; every other verb needs a webhook uuid as its first argument.
Status webhook_plan(Plan& plan, const modules::PrepareInput& in) {
    const std::string& verb = plan.verb;
    if (verb == "list") {
        plan.method = "GET";
        plan.path = "/webhooks";
        return ok_status();
    }
    plan.webhook_id = TRY(uuid_argument(in.arguments));
    plan.path = "/webhooks/" + plan.webhook_id;
    if (verb == "deliveries") {
        plan.method = "GET";
        plan.path += "/deliveries";
        return ok_status();
    }
    // Update and delete require the version; any verb other than list, deliveries and delete ends
    // up as the PATCH below.
    plan.headers["If-Match"] = TRY(version(in.leaf, true));
    if (verb == "delete") {
        plan.method = "DELETE";
        plan.body = json::Value::object();
        return ok_status();
    }
    static constexpr std::array<std::string_view, 3> kKeys = {"name", "enabled", "dry_run"};
    // The update document may come from a file or from --set values, and only name, enabled and
    // dry_run are allowed.
    Document document(TRY(file_input(in.leaf, in.input, false)));
    TRY(allowed(*document, kKeys));
    if (const json::Value* v = document->find("name"); v != nullptr && !scalar(v, 80, false).ok()) return invalid();
    if (const json::Value* v = document->find("enabled"); v != nullptr && !v->is_bool()) return invalid();
    // A dry_run member is accepted only as false.
    if (const json::Value* v = document->find("dry_run"); v != nullptr && !(v->is_bool() && !v->as_bool()))
        return invalid();
    plan.method = "PATCH";
    plan.body = document.release();
    return ok_status();
}

}  // namespace

// original_plans is asked first and wins; after that an unknown path gives an empty optional, and
// every refusal below is the module error.
ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<Plan>> prepare_plan(const modules::PrepareInput& in) {
    if (std::optional<Plan> original = TRY(original_plans::prepare(in))) return original;
    const Command* command = find_command(in.path);
    if (command == nullptr) return std::optional<Plan>();

    // The account is checked before anything else, so a wrong account is
    // reported even when the rest of the command is wrong as well.
    TRY(id(in.account, false));
    Plan plan;
    plan.kind = command->kind;
    plan.account = std::string(in.account);
    plan.verb = std::string(last_word(in.path));
    plan.dry_run = inventory::boolean_flag(in.leaf, "dry-run");
    // page_limit refuses an empty string, so a --limit value of 1 to 100 must be present for every
    // command, including ones that do not page.
    const auto limit = page_limit(inventory::string_flag(in.leaf, "limit"));
    if (!limit) return invalid();
    // Any --cursor value is refused.
    if (!inventory::string_flag(in.leaf, "cursor").empty()) return invalid();
    // --all forces 100, but only after --limit itself has passed.
    plan.limit = inventory::boolean_flag(in.leaf, "all") ? 100 : *limit;

    switch (plan.kind) {
        case PlanKind::RecordsList:
        case PlanKind::RecordsExport:
        case PlanKind::RecordWrite:
        // The four zone-scoped kinds share the zone argument and the base path before the
        // kind-specific builder runs.
        case PlanKind::Schedule: {
            ZoneBase zone = TRY(zone_argument(in.arguments));
            plan.zone = std::move(zone.zone);
            if (plan.kind == PlanKind::RecordsList) {
                plan.method = "GET";
                plan.path = zone.base + "/records";
            } else if (plan.kind == PlanKind::RecordsExport) {
                TRY(export_plan(plan, in.leaf, zone.base));
            } else if (plan.kind == PlanKind::RecordWrite) {
                TRY(record_plan(plan, in, zone.base));
            } else {
                TRY(schedule_plan(plan, in, zone.base));
            }
            break;
        }
        case PlanKind::ChangePlanCreate:
            TRY(change_plan_create(plan, in));
            break;
        case PlanKind::ChangePlanApply:
            TRY(change_plan_apply(plan, in));
            break;
        case PlanKind::Webhook:
            TRY(webhook_plan(plan, in));
            break;
        // No table entry has this kind, since original plans come only from
        // original_plans::prepare, so reaching it is refused.
        case PlanKind::OriginalPlan:
            return invalid();
    }
    return std::optional<Plan>(std::move(plan));
}

// A null PlanPtr means the command is not this module's; a prepared plan is moved into a
// ModulePlan.
ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    std::optional<Plan> plan = TRY(prepare_plan(input));
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

// Runs the plan through dns_workflows::execute and hands its result to workflow::print_wiped for
// output.
Status ModulePlan::execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) {
    return workflow::print_wiped(app, leaf, dns_workflows::execute(app, leaf, session, plan_));
}

}  // namespace dns_workflows
