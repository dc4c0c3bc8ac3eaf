/*
 * Builds the `changes` and `nameserver-changes` command groups and turns a parsed recovery command
 * into a Plan that reads or acts on one original change. prepare matches the command path and
 * refuses the mutation pipeline's flags. It checks the single UUID and, for the three actions,
 * --yes, --confirm-mutation and the confirmation document, then stores that document in the plan.
 * execute first requires an enabled POST capability for each action, then sends one request and
 * hands the answer to project, which checks each field against the plan and keeps only the checked
 * ones. Refused input gives exit code 2; an answer that fails verification gives exit code 6.
 */
#include "modules/domain_changes/domain_changes.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include "app/app.hpp"
#include "core/text.hpp"
#include "engine/validators.hpp"
#include "engine/workflow.hpp"
#include "state/config.hpp"

namespace domain_changes {

// Variant 0 names the group `changes` and any other value names it `nameserver-changes`. The four
// leaves are identical under both, so prepare tells them apart by the command path, not by this
// variant.
cli::Command command(int variant) {
    cli::Command group(variant == 0 ? "changes" : "nameserver-changes",
                       "Inspect or explicitly recover the same original domain change");
    // The group has no action of its own; one of the four verbs must follow it.
    group.require_subcommand();

    struct Verb {
        const char* name;
        const char* help;
    };
    // get is the only read, and the only leaf without --input and --confirm-mutation.
    static constexpr Verb verbs[] = {
        {"get", "Read the original change and its journal"},
        {"reconcile", "Explicitly reconcile the original change using supplier reads only"},
        {"continue", "Explicitly continue only the never-attempted steps of the original change"},
        {"abandon", "Explicitly abandon only a never-attempted original change"},
    };
    for (const Verb& verb : verbs) {
        cli::Command leaf(verb.name, verb.help);
        // Preparation demands exactly one UUID, so that a second value is
        // refused with the module's own message rather than the parser's.
        leaf.set_args_unbounded(0);
        // Every leaf, get included, takes --administrator. prepare turns it into the
        // admin/domains/changes path and the admin.domains.changes operation prefix.
        leaf.add_switch("administrator", "Use your real platform administration context");
        if (std::string_view(verb.name) != "get") {
            leaf.add_flag(cli::Flag::text("input", "Protected confirmation JSON or - for stdin"));
            leaf.add_flag(cli::Flag::text("confirm-mutation", "Confirm the exact original change UUID"));
        }
        group.add(std::move(leaf));
    }
    return group;
}

// One message serves every refusal, so it lists the whole contract instead of naming the check
// that failed.
error::Error invalid() {
    return error::Error(2,
                        "Use the exact original UUID, --confirm-mutation UUID, --input FILE and --yes. Preserve the "
                        "original zone/version; no new request key, dry-run, wait or If-Match is supported. "
                        "--administrator retains your real operator context.");
}

// Used for any answer that fails state parsing or a check in project; the text repeats nothing
// from the rejected answer.
error::Error unconfirmed() {
    return error::Error(6,
                        "The original registrar response was not verified. Preserve its original UUID and first "
                        "operation; no private provider, billing or authority evidence was displayed.");
}

namespace {

// The seven states that state() accepts; both state and dns_state must be one of them.
constexpr std::array<std::string_view, 7> kStates = {
    "planned", "prepared", "executing", "confirmed", "completed", "abandoned", "requires_reconciliation",
};
// Only these action names pass project, and a dns/zones resource further requires nameservers.
constexpr std::array<std::string_view, 4> kActions = {"cancel", "resume", "contacts", "nameservers"};

const json::Value* member(const json::Value& object, std::string_view key) { return object.find(key); }

using validators::lower_hex64;

// The second overload also demands the boolean equal expected; a missing key or a non-boolean
// fails both forms.
bool is_bool(const json::Value* v) { return v != nullptr && v->is_bool(); }
bool is_bool(const json::Value* v, bool expected) { return is_bool(v) && v->as_bool() == expected; }

// A JSON integer written as a plain integer within the signed 64-bit range.
std::optional<std::int64_t> integer(const json::Value* v) {
    // Null, non-numbers and non-integral numbers all give nullopt, so callers treat absence and a
    // wrong type alike.
    if (v == nullptr || !v->is_number() || !v->is_integer()) return std::nullopt;
    return v->as_int64();
}

using Document = config::ErasedDocument;

// continue and abandon each confirm with their own key. Any other verb falls to
// confirm_no_supplier_mutation, and of those only reconcile ever reaches check_document.
std::string_view verb_key(std::string_view verb) {
    if (verb == "continue") return "confirm_continue_original";
    if (verb == "abandon") return "confirm_abandon_original";
    return "confirm_no_supplier_mutation";
}

// Runs only for the three action verbs. The document must name the command's UUID and set the
// verb's confirmation key to true. It must also give a positive integer zone id, so 0 or -3 is
// refused, and carry version and confirm_zone_version that pass lower_hex64. project later
// compares this zone id with the answer's zone_id.
Status check_document(const json::Value& document, const Plan& plan) {
    if (!document.is_object()) return invalid();
    const json::Value* mutation = member(document, "confirm_mutation_id");
    // Exact string equality, so the UUID in the document must match the typed argument character
    // for character.
    if (mutation == nullptr || !mutation->is_string() || mutation->as_string() != plan.original_id) return invalid();
    if (!is_bool(member(document, verb_key(plan.verb)), true)) return invalid();
    const auto zone = integer(member(document, "confirm_zone_id"));
    if (!zone || *zone <= 0) return invalid();
    if (!lower_hex64(member(document, "version")) || !lower_hex64(member(document, "confirm_zone_version")))
        return invalid();
    return ok_status();
}

// The closure of the counters and ids: a JSON integer of at least 1, or of
// at least 0 for the effect counters.
Result<std::int64_t> counter(const json::Value& record, std::string_view key) {
    // The effect counters may be 0, for example when nothing was attempted, while ids must be at
    // least 1. So attempted_effects 0 passes, but zone_id 0 gives unconfirmed().
    const bool effects = key == "effects" || key == "attempted_effects" || key == "confirmed_effects";
    const auto value = integer(member(record, key));
    if (!value || *value < (effects ? 0 : 1)) return unconfirmed();
    return *value;
}

// Whether the DNS state may stand beside the change's state.
bool paired(std::string_view state, std::string_view dns, std::int64_t effects, std::int64_t attempted,
            std::int64_t confirmed) {
    // A completed change needs a completed DNS side with every effect confirmed. An abandoned one
    // needs an abandoned DNS side with nothing attempted or confirmed. For example, completed and
    // completed with effects 3 but confirmed 2 fails.
    if (state == "completed") return dns == "completed" && confirmed == effects;
    if (state == "abandoned") return dns == "abandoned" && attempted == 0 && confirmed == 0;
    // A change awaiting reconciliation may sit beside any DNS state, but a finished DNS state must
    // still carry the counters that finishing implies.
    if (state == "requires_reconciliation") {
        if (dns == "completed") return confirmed == effects;
        if (dns == "abandoned") return attempted == 0 && confirmed == 0;
        return true;
    }
    // The remaining states, planned through confirmed, rule out a finished DNS state.
    return dns != "completed" && dns != "abandoned";
}

}  // namespace

// Returns a copy of the matching table entry. The comparison is exact, so a differently cased
// state gives unconfirmed().
Result<std::string> state(const json::Value* value) {
    if (value == nullptr || !value->is_string()) return unconfirmed();
    for (std::string_view s : kStates)
        if (value->as_string() == s) return std::string(s);
    return unconfirmed();
}

// The destructor covers every way the plan ends: executed, failed, or dropped unused.
Plan::~Plan() {
    if (document) config::erase_json(*document);
}

// Returns an empty PlanPtr for a path outside both prefixes. A path under either prefix whose verb
// is not one of the four gives invalid() instead.
ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& in) {
    static constexpr std::string_view kDomains = "domains changes ";
    static constexpr std::string_view kNameservers = "dns nameserver-changes ";
    const std::string_view path = in.path;
    if (path.size() <= 15) return modules::PlanPtr();
    const bool nameservers = path.substr(0, kNameservers.size()) == kNameservers;
    if (!nameservers && path.substr(0, kDomains.size()) != kDomains) return modules::PlanPtr();
    // The verb is everything after the prefix, so `domains changes get extra` matches no verb and
    // gives invalid().
    const std::string_view verb = path.substr(nameservers ? kNameservers.size() : kDomains.size());
    if (verb != "get" && verb != "abandon" && verb != "continue" && verb != "reconcile") return invalid();

    const inventory::Matches& leaf = in.leaf;
    // The pipeline's flags are refused here even when the parser holds them, keeping recovery to
    // one plain request.
    if (inventory::boolean_flag(leaf, "dry-run") || inventory::boolean_flag(leaf, "wait") ||
        inventory::boolean_flag(leaf, "all") || !inventory::string_flag(leaf, "idempotency-key").empty() ||
        !inventory::string_flag(leaf, "version").empty() || !inventory::string_flag(leaf, "from-file").empty() ||
        !inventory::strings_flag(leaf, "set").empty())
        return invalid();
    // in.account must be a canonical positive id; it becomes account_id, which project compares
    // with the answer's context and target accounts.
    const auto account = text::canonical_positive_id(in.account);
    if (!account) return invalid();
    // Exactly one argument, which must pass admin_people::uuid; zero or two arguments both give
    // invalid().
    if (in.arguments.size() != 1 || !admin_people::uuid(in.arguments[0])) return invalid();

    auto plan = std::make_unique<Plan>();
    plan->original_id = in.arguments[0];
    plan->verb = std::string(verb);
    plan->administrator = inventory::boolean_flag(leaf, "administrator");
    plan->resource = nameservers ? "dns/zones" : "domains";
    plan->account_id = *account;
    std::string_view path_prefix = nameservers ? "dns/nameserver-changes" : "domains/changes";
    std::string_view operation_prefix = nameservers ? "dns.nameserver-changes" : "domains.changes";
    // Administration moves both domain and nameserver changes onto one admin path and operation
    // prefix, while resource keeps its domains or dns/zones value.
    if (plan->administrator) {
        path_prefix = "admin/domains/changes";
        operation_prefix = "admin.domains.changes";
    }
    // For example, a nameserver continue without administration gives
    // /dns/nameserver-changes/<uuid> with /actions/continue appended later, and operation
    // dns.nameserver-changes.continue.
    plan->path = "/" + std::string(path_prefix) + "/" + plan->original_id;
    plan->operation_id = std::string(operation_prefix) + "." + plan->verb;
    // get needs neither --input nor --yes and carries no document.
    if (plan->verb == "get") return modules::PlanPtr(std::move(plan));

    const std::string input = inventory::string_flag(leaf, "input");
    if (input.empty() || !inventory::boolean_flag(leaf, "yes")) return invalid();
    // The flag must equal the argument exactly, so the UUID is given twice.
    if (inventory::string_flag(leaf, "confirm-mutation") != plan->original_id) return invalid();
    // The body comes from the named file or stdin, bounded by kInputBound1MiB.
    Document document(TRY(config::input_body_bounded(in.input, input, {}, config::kInputBound1MiB)));
    TRY(check_document(*document, *plan));
    // The action suffix is added only after the document passes its checks.
    plan->path += "/actions/" + plan->verb;
    // release hands the parsed value to the plan, whose destructor erases it.
    plan->document = document.release();
    return modules::PlanPtr(std::move(plan));
}

// Checks run in this order: shape, the two states, the five counters and the action. Then identity
// against the plan, formats, counter ordering, the verified flags, DNS pairing and the zone. The
// first failure returns unconfirmed(), and only a fully checked record is copied.
Result<json::Value> Plan::project(const json::Value& answer) const {
    const json::Value* record = answer.is_object() ? member(answer, "data") : nullptr;
    if (record == nullptr || !record->is_object()) return unconfirmed();
    const json::Value& r = *record;
    const std::string change_state = TRY(state(member(r, "state")));
    const std::string dns_state = TRY(state(member(r, "dns_state")));
    const std::int64_t zone_id = TRY(counter(r, "zone_id"));
    const std::int64_t target = TRY(counter(r, "target_account_id"));
    const std::int64_t effects = TRY(counter(r, "effects"));
    const std::int64_t attempted = TRY(counter(r, "attempted_effects"));
    const std::int64_t confirmed = TRY(counter(r, "confirmed_effects"));
    const json::Value* action = member(r, "action");
    if (action == nullptr || !action->is_string() ||
        std::find(kActions.begin(), kActions.end(), action->as_string()) == kActions.end())
        return unconfirmed();

    const json::Value* id = member(r, "id");
    if (id == nullptr || !id->is_string() || id->as_string() != original_id) return unconfirmed();
    // Comparing the optional with account_id fails for a missing or non-integer value as well as
    // for a different account.
    if (integer(member(r, "context_account_id")) != account_id) return unconfirmed();
    // The answer must report the same administration mode the plan was prepared with.
    if (!is_bool(member(r, "administrator"), administrator)) return unconfirmed();
    const json::Value* resource_value = member(r, "resource");
    if (resource_value == nullptr || !resource_value->is_string() || resource_value->as_string() != resource)
        return unconfirmed();
    // Without administration the change must belong to the selected account.
    if (!administrator && target != account_id) return unconfirmed();
    // A nameserver plan accepts only the nameservers action; a domain plan accepts any of the
    // four.
    if (resource == "dns/zones" && action->as_string() != "nameservers") return unconfirmed();

    const json::Value* operation = member(r, "operation_id");
    if (operation == nullptr || !operation->is_string() || !admin_people::uuid(operation->as_string()))
        return unconfirmed();
    for (std::string_view key : {"version", "zone_version", "approved_version"})
        if (!lower_hex64(member(r, key))) return unconfirmed();
    const json::Value* name = member(r, "canonical_name");
    if (name == nullptr || !name->is_string() || !service_imports::domain(name->as_string())) return unconfirmed();
    if (!is_bool(member(r, "local_records_only"))) return unconfirmed();

    // The counters must nest as confirmed ≤ attempted ≤ effects ≤ 10000. For example, effects 5,
    // attempted 3, confirmed 4 fails.
    if (confirmed > attempted || effects > 10000 || attempted > effects || confirmed > effects) return unconfirmed();

    const bool completed = change_state == "completed";
    const bool abandoned = change_state == "abandoned";
    // Each flag must be present and equal what the states imply. For example, abandoned requires
    // completion_verified false, abandonment_verified true, parent_receipt_verified true and
    // requires_reconciliation false. Any state other than completed or abandoned requires
    // requires_reconciliation true.
    if (!is_bool(member(r, "completion_verified"), completed) ||
        !is_bool(member(r, "abandonment_verified"), abandoned) ||
        !is_bool(member(r, "parent_receipt_verified"), completed || abandoned) ||
        !is_bool(member(r, "dns_completion_verified"), dns_state == "completed") ||
        !is_bool(member(r, "requires_reconciliation"), !completed && !abandoned))
        return unconfirmed();
    if (!paired(change_state, dns_state, effects, attempted, confirmed)) return unconfirmed();
    // Only action plans hold a document, and their answer must concern the zone the operator
    // confirmed.
    if (document) {
        const auto expected = integer(member(*document, "confirm_zone_id"));
        if (!expected || zone_id != *expected) return unconfirmed();
    }

    // Every key copied below passed a check above, so member never returns null here.
    json::Value out = json::Value::object();
    for (std::string_view key :
         {"id", "state", "dns_state", "zone_id", "target_account_id", "context_account_id", "effects",
          "attempted_effects", "confirmed_effects", "action", "administrator", "resource", "operation_id", "version",
          "zone_version", "approved_version", "canonical_name", "local_records_only", "completion_verified",
          "abandonment_verified", "parent_receipt_verified", "dns_completion_verified", "requires_reconciliation"})
        out.set(std::string(key), *member(r, key));
    json::Value projection = json::Value::object();
    projection.set("data", std::move(out));
    return projection;
}

// For actions, a capability read comes first; get skips it. Then one request is sent, and its
// answer is projected, printed and erased.
Status Plan::execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) {
    // account_path places the plan's relative path under the session profile's account.
    const std::string full = TRY(config::account_path(session.profile.account, path));
    if (verb != "get") {
        const std::string capabilities = TRY(config::account_path(session.profile.account, "/capabilities"));
        Document list(TRY(session.request(app, leaf, "GET", capabilities, nullptr, {})));
        const json::Value* data = member(*list, "data");
        const json::Value* operations = data != nullptr ? member(*data, "operations") : nullptr;
        bool enabled = false;
        if (operations != nullptr && operations->is_array()) {
            for (const json::Value& entry : operations->as_array()) {
                const json::Value* id = member(entry, "operation_id");
                const json::Value* method = member(entry, "method");
                const json::Value* route = member(entry, "path");
                if (id != nullptr && id->is_string() && id->as_string() == operation_id &&
                    is_bool(member(entry, "enabled"), true) && method != nullptr && method->is_string() &&
                    method->as_string() == "POST" && route != nullptr && route->is_string() &&
                    workflow::route_matches(route->as_string(), full)) {
                    enabled = true;
                    break;
                }
            }
        }
        // Exit code 4 before anything is posted. The loop above needs id, enabled, method and
        // route to match on the same entry.
        if (!enabled)
            return error::Error(4,
                                "This original registrar action is not currently enabled; no supplier request was "
                                "submitted.");
    }
    // get sends no body; the actions send the confirmation document as it was read.
    const json::Value* body = document ? &*document : nullptr;
    Document answer(TRY(session.request(app, leaf, verb == "get" ? "GET" : "POST", full, body, {})));
    json::Value projection = TRY(project(*answer));
    Status printed = app.print(leaf, projection);
    // project already required requires_reconciliation to be a boolean, so as_bool reads a checked
    // value.
    const bool unresolved = projection["data"]["requires_reconciliation"].as_bool();
    // The projection is erased before the print status is examined, so a failed print still wipes
    // it.
    config::erase_json(projection);
    if (!printed.ok()) return printed;
    // Only actions end with exit code 6 on an unresolved change; get prints and succeeds whatever
    // the state.
    if (verb != "get" && unresolved)
        return error::Error(6,
                            "The same original change remains unresolved. Preserve its UUID and first operation; no "
                            "replacement request or automatic retry was created.");
    return ok_status();
}

}  // namespace domain_changes
