/*
 * Prepares, sends and checks the "original" DNS recovery commands: reading a change plan, schedule
 * or change journal, and reconciling, abandoning or continuing it. prepare matches the command
 * path against the six groups, records the group's kind flags in an OriginalData, and builds a
 * Plan. The Plan's path comes from base_path, and any verb other than get becomes a POST to that
 * path plus /actions/verb, carrying a confirmation document checked against the read's values.
 * execute sends that single request; for continue it first needs the capabilities list to enable
 * the matching operation. project accepts the answer only if it matches the plan, and rebuilds the
 * output from the checked fields alone.
 */
#include "modules/dns_workflows/original_plans.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/app.hpp"
#include "engine/workflow.hpp"
#include "modules/dns_workflows/detail.hpp"
#include "state/config.hpp"

namespace dns_workflows::original_plans {

// schedule renames the read leaf to review and gives it confirm-plan; connection drops
// confirm-plan from the action leaves, because prepare does not compare confirm-plan for journal
// kinds and identifies them through confirm-mutation instead.
std::vector<cli::Command> commands_for(bool schedule, bool connection) {
    struct Verb {
        const char* name;
        const char* help;
    };
    static constexpr Verb verbs[] = {
        {"get", "Read safe original DNS plan and journal metadata"},
        {"reconcile", "Explicitly reconcile the original DNS request using supplier reads only"},
        {"abandon", "Explicitly abandon only a never-attempted original DNS request without supplier I/O"},
        {"continue", "Explicitly execute only never-attempted remaining original DNS steps"},
    };
    std::vector<cli::Command> out;
    // One leaf per entry of verbs, four in all.
    out.reserve(4);
    for (const Verb& verb : verbs) {
        const bool read = std::string_view(verb.name) == "get";
        // For example, with schedule set, "get" becomes "review", which is the read word that
        // kGroups holds for "dns schedules".
        cli::Command leaf(read && schedule ? "review" : verb.name, verb.help);
        // Any count passes the parser; preparation wants exactly one value.
        leaf.set_args_unbounded(0);
        if (read && schedule) {
            leaf.add_flag(cli::Flag::text("confirm-plan", "Confirm the exact original scheduled plan UUID"));
        }
        if (!read) {
            leaf.add_flag(cli::Flag::text("input", "Protected original confirmation JSON or - for stdin"));
            if (!connection) {
                leaf.add_flag(cli::Flag::text("confirm-plan", "Confirm the exact original plan UUID"));
            }
            leaf.add_flag(cli::Flag::text("confirm-mutation", "Confirm the exact original DNS journal UUID"));
        }
        out.push_back(std::move(leaf));
    }
    return out;
}

// Every leaf gets the administrator switch; prepare rejects it outside publication, removal and
// creation changes, and demands it for creation changes.
std::vector<cli::Command> publication_commands() {
    std::vector<cli::Command> out = commands_for(false, true);
    for (cli::Command& leaf : out) {
        leaf.add_switch("administrator",
                        "Use your real platform administration context; the customer remains a separate "
                        "explicit target");
    }
    return out;
}

namespace {

using detail::member;

// Field order matters for the aggregate initialisers in kGroups: for example {"dns
// removal-changes", "get", false, true, false, true} sets journal and removal.
struct Group {
    std::string_view path;  // "dns change-plans" ...
    std::string_view read;  // the word of the read: get, or review
    bool schedule = false;
    bool journal = false;
    bool publication = false;
    bool removal = false;
    bool creation = false;
};

// prepare takes the first group whose path is followed by a space in the command path; every group
// except schedules and change-plans is a journal kind.
constexpr std::array<Group, 6> kGroups = {{
    {"dns change-plans", "get"},
    {"dns schedules", "review", true},
    {"dns connection-changes", "get", false, true},
    {"dns publication-changes", "get", false, true, true},
    {"dns removal-changes", "get", false, true, false, true},
    {"dns creation-changes", "get", false, true, false, false, true},
}};

// A journal state must be one of these; only completed and abandoned end the need for
// reconciliation in journal().
constexpr std::array<std::string_view, 7> kStates = {
    "planned", "prepared", "executing", "confirmed", "completed", "abandoned", "requires_reconciliation",
};

// The only schedule statuses that schedule_status accepts.
constexpr std::array<std::string_view, 5> kScheduleStatuses = {"paused", "failed", "applied", "scheduled",
                                                                "cancelled"};

// True for the connection-changes group only, whose journal records a direction rather than an
// action.
bool connection_kind(const OriginalData& o) { return o.journal && !o.publication && !o.removal && !o.creation; }

// False for null, for non-strings and for any string that version_text refuses.
bool hex64(const json::Value* v) { return v != nullptr && v->is_string() && version_text(v->as_string()); }

bool is_string(const json::Value* v, std::string_view expected) {
    return v != nullptr && v->is_string() && v->as_string() == expected;
}

bool is_bool(const json::Value* v) { return v != nullptr && v->is_bool(); }

bool is_bool(const json::Value* v, bool expected) { return is_bool(v) && v->as_bool() == expected; }

// A null value, a non-string value or an empty word list all give false.
bool one_of(const json::Value* v, std::span<const std::string_view> words) {
    if (v == nullptr || !v->is_string()) return false;
    for (std::string_view w : words)
        if (v->as_string() == w) return true;
    return false;
}

// Names the document key that must be true; reconcile, and any other verb, falls to
// confirm_no_supplier_mutation.
std::string_view verb_key(std::string_view verb) {
    if (verb == "continue") return "confirm_continue_original";
    if (verb == "abandon") return "confirm_abandon_original";
    return "confirm_no_supplier_mutation";
}

// Order matters, because the specific kinds also set journal: creation first, the administrator
// forms before the plain ones, then plain journal, then schedule. For example, a removal without
// administrator gives dns.removal-changes.continue.
std::string_view continue_operation(const OriginalData& o) {
    if (o.creation) return "admin.dns.creation-changes.continue";
    if (o.publication && o.administrator) return "admin.dns.publication-changes.continue";
    if (o.removal && o.administrator) return "admin.dns.removal-changes.continue";
    if (o.publication) return "dns.publication-changes.continue";
    if (o.removal) return "dns.removal-changes.continue";
    if (o.journal) return "dns.connection-changes.continue";
    if (o.schedule) return "dns.schedules.continue";
    return "dns.change-plans.continue";
}

// Schedules are addressed by zone id instead of original_id. Creation is always under /admin,
// since prepare refuses creation without administrator. For example, an administrator publication
// with id X gives /admin/dns/publication-changes/X.
std::string base_path(const OriginalData& o) {
    if (o.schedule) return "/dns/zones/" + std::to_string(o.zone_id) + "/scheduled-change";
    const std::string admin = o.administrator ? "/admin" : "";
    if (o.creation) return "/admin/dns/creation-changes/" + o.original_id;
    if (o.publication) return admin + "/dns/publication-changes/" + o.original_id;
    if (o.removal) return admin + "/dns/removal-changes/" + o.original_id;
    if (o.journal) return "/dns/connection-changes/" + o.original_id;
    return "/dns/change-plans/" + o.original_id;
}

// The confirmation document repeats exactly what the read showed.
Status check_document(const json::Value& document, const OriginalData& o, std::string_view confirm_mutation) {
    // Any answer that is not an object is refused before its keys are looked at.
    if (!document.is_object()) return invalid();
    const std::string_view key = verb_key(o.verb);
    std::array<std::string_view, 6> keys = {"confirm_mutation_id", "confirm_zone_id", "confirm_zone_version",
                                            "version", key, "confirm_plan_id"};
    // Journal kinds pass only the first five keys to allowed, leaving confirm_plan_id out; other
    // kinds pass all six.
    TRY(allowed(document, std::span<const std::string_view>(keys.data(), o.journal ? 5 : 6)));
    if (o.journal) {
        // Journal kinds have no plan id; instead the --confirm-mutation value must be the journal
        // id named on the command line.
        if (confirm_mutation != o.original_id) return invalid();
    } else if (!is_string(member(document, "confirm_plan_id"), o.original_id)) {
        return invalid();
    }
    if (!is_string(member(document, "confirm_mutation_id"), confirm_mutation)) return invalid();
    if (!is_bool(member(document, key), true)) return invalid();
    if (!hex64(member(document, "version")) || !hex64(member(document, "confirm_zone_version"))) return invalid();
    // Only schedules compare the zone id here; for other kinds prepare keeps it, and journal()
    // later requires the answer to show the same zone.
    const std::int64_t zone = TRY(number(member(document, "confirm_zone_id"), false));
    if (o.schedule && zone != o.zone_id) return invalid();
    return ok_status();
}

}  // namespace

// Returns an empty optional, not an error, when the path belongs to none of the groups.
ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<Plan>> prepare(const modules::PrepareInput& in) {
    const Group* group = nullptr;
    std::string_view word;
    for (const Group& g : kGroups) {
        // The size check makes sure at least one character follows the space, so word is never
        // empty.
        if (in.path.size() <= g.path.size() + 1 || in.path.substr(0, g.path.size()) != g.path ||
            in.path[g.path.size()] != ' ')
            continue;
        word = in.path.substr(g.path.size() + 1);
        if (word == g.read || word == "continue" || word == "reconcile" || word == "abandon") group = &g;
        // The loop stops at the first matching prefix even when the word is unknown, leaving group
        // null; for example "dns schedules get" gives an empty optional.
        break;
    }
    if (group == nullptr) return std::optional<Plan>();

    OriginalData o;
    o.account_id = TRY(id(in.account, false));
    o.schedule = group->schedule;
    o.journal = group->journal;
    o.publication = group->publication;
    o.removal = group->removal;
    o.creation = group->creation;
    // The read word is normalised, so "review" is handled as "get" from here on.
    o.verb = word == group->read ? "get" : std::string(word);
    o.administrator = inventory::boolean_flag(in.leaf, "administrator");
    const bool may_administer = o.publication || o.removal || o.creation;
    // Administrator is allowed only for publication, removal and creation changes, and creation
    // requires it.
    if ((o.administrator && !may_administer) || (o.creation && !o.administrator)) return invalid();

    if (in.arguments.empty()) return invalid();
    // A schedule is named by its zone id argument, and its plan UUID comes from the confirm-plan
    // flag; every other kind takes the UUID as its argument.
    if (o.schedule) {
        o.zone_id = TRY(id(in.arguments[0], false));
        o.original_id = inventory::string_flag(in.leaf, "confirm-plan");
    } else {
        o.original_id = in.arguments[0];
    }
    // The count is checked after arguments[0] is read; the empty case was refused above.
    if (!uuid(o.original_id) || in.arguments.size() != 1) return invalid();
    // Recovery is one explicit request: nothing of the pipeline applies.
    if (inventory::boolean_flag(in.leaf, "dry-run") || inventory::boolean_flag(in.leaf, "wait") ||
        inventory::boolean_flag(in.leaf, "all") || !inventory::string_flag(in.leaf, "idempotency-key").empty() ||
        !inventory::strings_flag(in.leaf, "set").empty())
        return invalid();

    Plan plan;
    plan.kind = PlanKind::OriginalPlan;
    plan.account = std::string(in.account);
    plan.verb = o.verb;
    plan.path = base_path(o);
    // A read needs no --yes and no document, and its plan has no body.
    if (o.verb == "get") {
        plan.method = "GET";
        plan.original = std::move(o);
        return std::optional<Plan>(std::move(plan));
    }

    // Actions need --yes; non-journal kinds must also repeat the plan UUID in --confirm-plan.
    if (!inventory::boolean_flag(in.leaf, "yes")) return invalid();
    if (!o.journal && inventory::string_flag(in.leaf, "confirm-plan") != o.original_id) return invalid();
    const std::string confirm_mutation = inventory::string_flag(in.leaf, "confirm-mutation");
    const std::string input = inventory::string_flag(in.leaf, "input");
    if (!uuid(confirm_mutation) || input.empty()) return invalid();
    // The document is read from --input under the 1 MiB bound, then checked against the flags
    // before anything is kept.
    detail::Document document(TRY(config::input_body_bounded(in.input, input, {}, config::kInputBound1MiB)));
    TRY(check_document(*document, o, confirm_mutation));

    // Both values stay on the plan, so journal() can require the answer to name the same journal
    // and zone.
    o.confirm_mutation_id = confirm_mutation;
    o.confirm_zone_id = TRY(number(member(*document, "confirm_zone_id"), false));
    plan.method = "POST";
    // For example, abandoning change plan X posts to /dns/change-plans/X/actions/abandon.
    plan.path += "/actions/" + o.verb;
    plan.body = document.release();
    plan.original = std::move(o);
    return std::optional<Plan>(std::move(plan));
}

// Needs one entry with enabled true, the kind's operation_id, method POST and a path that
// route_matches the full account path; a list that is not an array enables nothing.
bool continue_enabled(const Plan& plan, std::string_view full_path, const json::Value& operations) {
    if (!operations.is_array()) return false;
    const std::string_view operation = continue_operation(plan.original);
    for (const json::Value& entry : operations.as_array()) {
        if (!is_bool(member(entry, "enabled"), true) || !is_string(member(entry, "operation_id"), operation) ||
            !is_string(member(entry, "method"), "POST"))
            continue;
        const json::Value* route = member(entry, "path");
        if (route != nullptr && route->is_string() && workflow::route_matches(route->as_string(), full_path))
            return true;
    }
    return false;
}

Result<json::Value> execute(app::App& app, const inventory::Matches& flags, const workflow::Session& session,
                            const Plan& plan) {
    // The account path is built first because continue_enabled compares capability routes against
    // this full path.
    const std::string path = TRY(config::account_path(session.profile.account, plan.path));
    if (plan.original.verb == "continue") {
        const std::string capabilities = TRY(config::account_path(session.profile.account, "/capabilities"));
        detail::Document list(TRY(session.request(app, flags, "GET", capabilities, nullptr, {})));
        const json::Value* data = member(*list, "data");
        const json::Value* operations = data != nullptr ? member(*data, "operations") : nullptr;
        // Without an enabled continuation nothing is posted, and the command fails with code 4.
        if (operations == nullptr || !continue_enabled(plan, path, *operations))
            return error::Error(4,
                                "The explicitly reviewed original DNS continuation is not enabled; no provider "
                                "request was submitted.");
    }
    // Reads carry no body; actions send the confirmation document that prepare checked.
    const json::Value* body = plan.body ? &*plan.body : nullptr;
    detail::Document answer(TRY(session.request(app, flags, plan.method, path, body, {})));
    return project(plan, *answer);
}

namespace {

// The zone id and version are read once by project and copied into whichever output shape it
// builds.
struct Shape {
    std::int64_t zone_id = 0;
    std::string zone_version;
};

// Every output is wrapped as {"data": inner}.
json::Value object_of(json::Value inner) {
    json::Value out = json::Value::object();
    out.set("data", std::move(inner));
    return out;
}

// Only a read can yield a status. Approval_verified and requires_review must both be booleans, and
// at least one must be true: both false is refused.
Result<json::Value> schedule_status(const Plan& plan, const json::Value& record, const Shape& shape) {
    const OriginalData& o = plan.original;
    const json::Value* status = member(record, "status");
    if (!one_of(status, kScheduleStatuses) || o.verb != "get") return invalid();
    if (!is_string(member(record, "plan_id"), o.original_id)) return invalid();
    if (!is_bool(member(record, "requires_reconciliation"), false)) return invalid();
    const json::Value* approval = member(record, "approval_verified");
    const json::Value* review = member(record, "requires_review");
    if (!is_bool(approval) || !is_bool(review) || (!approval->as_bool() && !review->as_bool())) return invalid();

    json::Value out = json::Value::object();
    out.set("approval_verified", *approval);
    out.set("plan_id", json::Value(o.original_id));
    // Fixed false, because the check above already required it.
    out.set("requires_reconciliation", json::Value(false));
    out.set("requires_review", *review);
    out.set("status", *status);
    out.set("zone_id", json::Value(shape.zone_id));
    out.set("zone_version", json::Value(shape.zone_version));
    return object_of(std::move(out));
}

// Used for a non-journal record without plan_id; only a read of a draft that names the planned id
// is accepted.
Result<json::Value> draft(const Plan& plan, const json::Value& record, const Shape& shape) {
    const OriginalData& o = plan.original;
    if (o.verb != "get" || !is_string(member(record, "id"), o.original_id)) return invalid();
    if (!is_string(member(record, "status"), "draft")) return invalid();
    if (!is_bool(member(record, "requires_reconciliation"), false)) return invalid();
    const json::Value* approved = member(record, "approved_version");
    if (!hex64(approved)) return invalid();
    json::Value expires_at = TRY(timestamp(member(record, "expires_at"), false));

    json::Value out = json::Value::object();
    out.set("approved_version", *approved);
    out.set("expires_at", std::move(expires_at));
    out.set("id", json::Value(o.original_id));
    out.set("requires_reconciliation", json::Value(false));
    out.set("status", json::Value("draft"));
    out.set("zone_id", json::Value(shape.zone_id));
    out.set("zone_version", json::Value(shape.zone_version));
    return object_of(std::move(out));
}

// What a journal kind says it did: its direction or action.
std::pair<std::string_view, bool> journal_motion(const OriginalData& o, const json::Value& record) {
    // Returns the field to copy and whether its value is allowed; publication changes fall to the
    // last line and accept restore or rewrite.
    if (connection_kind(o)) {
        static constexpr std::array<std::string_view, 4> kDirections = {"none", "push", "pull", "detach"};
        return {"direction", one_of(member(record, "direction"), kDirections)};
    }
    const json::Value* action = member(record, "action");
    if (o.creation) return {"action", is_string(action, "create")};
    if (o.removal) return {"action", is_string(action, "deactivate") || is_string(action, "delete")};
    return {"action", is_string(action, "restore") || is_string(action, "rewrite")};
}

// Each count must satisfy number; the checks below then tie the record to the plan before any
// output is built.
Result<json::Value> journal(const Plan& plan, const json::Value& record, const Shape& shape) {
    const OriginalData& o = plan.original;
    const json::Value* id_value = member(record, "id");
    if (id_value == nullptr || !id_value->is_string() || !uuid(id_value->as_string())) return invalid();
    const std::string& journal_id = id_value->as_string();
    const json::Value* state_value = member(record, "state");
    if (!one_of(state_value, kStates)) return invalid();
    const std::string& state = state_value->as_string();
    const bool completed = state == "completed";
    const bool abandoned = state == "abandoned";
    const std::int64_t effects = TRY(number(member(record, "effects"), true));
    const std::int64_t attempted = TRY(number(member(record, "attempted_effects"), true));
    const std::int64_t confirmed = TRY(number(member(record, "confirmed_effects"), true));
    // For schedules, abandonment_verified must equal whether the state is abandoned.
    if (o.schedule && !is_bool(member(record, "abandonment_verified"), abandoned)) return invalid();
    // Set only for action verbs, so that a read accepts the journal without this comparison.
    if (o.confirm_mutation_id && journal_id != *o.confirm_mutation_id) return invalid();
    // Caps the effect count; attempted and confirmed may not exceed it, and completion needs all
    // effects confirmed.
    if (effects > 10000) return invalid();
    if (o.confirm_zone_id && shape.zone_id != *o.confirm_zone_id) return invalid();
    if (completed && confirmed != effects) return invalid();
    if (o.journal && journal_id != o.original_id) return invalid();
    if (!o.journal && !is_string(member(record, "plan_id"), o.original_id)) return invalid();
    if (attempted > effects || confirmed > effects) return invalid();
    if (!is_bool(member(record, "completion_verified"), completed)) return invalid();
    // Must be true exactly when the state is neither completed nor abandoned; for example
    // "executing" must report true.
    if (!is_bool(member(record, "requires_reconciliation"), !completed && !abandoned)) return invalid();
    // An abandon is accepted only if the journal shows abandoned with no effect attempted or
    // confirmed.
    if (o.verb == "abandon" && !(abandoned && attempted == 0 && confirmed == 0)) return invalid();
    const json::Value* version_value = member(record, "version");
    const json::Value* approved = member(record, "approved_version");
    if (!hex64(version_value) || !hex64(approved)) return invalid();
    const json::Value* local = member(record, "local_records_only");
    if (!is_bool(local)) return invalid();

    json::Value out = json::Value::object();
    out.set("approved_version", *approved);
    out.set("attempted_effects", json::Value(attempted));
    out.set("completion_verified", json::Value(completed));
    out.set("confirmed_effects", json::Value(confirmed));
    out.set("effects", json::Value(effects));
    out.set("id", json::Value(journal_id));
    out.set("local_records_only", *local);
    out.set("requires_reconciliation", json::Value(!completed && !abandoned));
    out.set("state", *state_value);
    out.set("version", *version_value);
    out.set("zone_id", json::Value(shape.zone_id));
    out.set("zone_version", json::Value(shape.zone_version));
    // Plan-based journals end here with plan_id; the journal kinds go on to their motion and
    // receipt fields.
    if (!o.journal) {
        out.set("plan_id", json::Value(o.original_id));
        return object_of(std::move(out));
    }

    const auto [motion, allowed_motion] = journal_motion(o, record);
    if (!allowed_motion) return invalid();
    const json::Value* operation = member(record, "operation_id");
    if (operation == nullptr || !operation->is_string() || !uuid(operation->as_string())) return invalid();
    if (!is_bool(member(record, "abandonment_verified"), abandoned)) return invalid();
    if (!is_bool(member(record, "parent_receipt_verified"), completed || abandoned)) return invalid();
    // The motion value is copied as sent, after journal_motion has checked it.
    out.set(std::string(motion), *member(record, motion));
    out.set("operation_id", *operation);
    out.set("abandonment_verified", json::Value(abandoned));
    out.set("parent_receipt_verified", json::Value(completed || abandoned));
    if (o.removal) {
        const json::Value* deleted = member(record, "zone_deleted");
        const json::Value* dns_completed = member(record, "dns_completion_verified");
        if (!is_bool(deleted) || !is_bool(dns_completed)) return invalid();
        // A delete must report zone_deleted equal to dns_completion_verified; a deactivate must
        // report zone_deleted false.
        if (is_string(member(record, "action"), "delete") ? deleted->as_bool() != dns_completed->as_bool()
                                                           : deleted->as_bool())
            return invalid();
        out.set("zone_deleted", *deleted);
        out.set("dns_completion_verified", *dns_completed);
    }
    if (o.administrator) {
        const std::int64_t context = TRY(number(member(record, "context_account_id"), false));
        const std::int64_t target = TRY(number(member(record, "target_account_id"), false));
        // The context account must be the profile's own; the target is copied without comparison.
        if (context != o.account_id) return invalid();
        out.set("context_account_id", json::Value(context));
        out.set("target_account_id", json::Value(target));
    }
    return object_of(std::move(out));
}

}  // namespace

Result<json::Value> project(const Plan& plan, const json::Value& answer) {
    const OriginalData& o = plan.original;
    const json::Value* data = answer.is_object() ? member(answer, "data") : nullptr;
    // An answer that is not an object, or lacks an object "data", is refused.
    if (data == nullptr || !data->is_object()) return invalid();
    const json::Value* record = data;
    // Reviewing a schedule checks its id and zone, then reads the inner delivery record.
    if (o.schedule && o.verb == "get") {
        // A review of a scheduled change names the change, then delivers it.
        if (!is_string(member(*data, "id"), o.original_id)) return invalid();
        if (TRY(number(member(*data, "zone_id"), false)) != o.zone_id) return invalid();
        record = member(*data, "delivery");
        if (record == nullptr || !record->is_object()) return invalid();
    }
    Shape shape;
    shape.zone_id = TRY(number(member(*record, "zone_id"), false));
    const json::Value* zone_version = member(*record, "zone_version");
    // The zone version must pass both text and version_text before it is copied into the output.
    if (zone_version == nullptr || !zone_version->is_string() || !text(zone_version->as_string(), 64, false) ||
        !version_text(zone_version->as_string()))
        return invalid();
    shape.zone_version = zone_version->as_string();
    if (o.schedule && shape.zone_id != o.zone_id) return invalid();

    // A schedule record without id is a status, a non-journal record without plan_id is a draft,
    // and every other record is checked as a journal.
    if (o.schedule && member(*record, "id") == nullptr) return schedule_status(plan, *record, shape);
    if (!o.journal && member(*record, "plan_id") == nullptr) return draft(plan, *record, shape);
    return journal(plan, *record, shape);
}

}  // namespace dns_workflows::original_plans
