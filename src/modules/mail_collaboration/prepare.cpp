// Preparation of the delegate, mailing list and room commands: every
// positional value, flag and input document is checked before any
// connection is made.
#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/text.hpp"
#include "engine/validators.hpp"
#include "modules/mail_collaboration/detail.hpp"
#include "state/config.hpp"

namespace mail_collaboration {

namespace {

// One row per accepted command: the feature, the verb words after the group, the exact number of
// positional values, and the HTTP method.
struct Verb {
    std::string_view feature;  // "" for lists and rooms alike
    std::string_view verb;
    std::size_t values;
    const char* method;
};

// The declared size, 15, must equal the number of rows below. Shared rows cannot shadow delegate
// rows because find_verb never lets delegates match them.
constexpr std::array<Verb, 15> kVerbs = {{
    {"delegates", "list", 2, "GET"},
    {"delegates", "access", 2, "GET"},
    {"delegates", "set", 3, "PUT"},
    {"delegates", "remove", 3, "DELETE"},
    {"", "list", 1, "GET"},
    {"", "create", 1, "POST"},
    {"", "get", 2, "GET"},
    {"", "update", 2, "PATCH"},
    {"", "delete", 2, "DELETE"},
    {"lists", "members list", 2, "GET"},
    {"lists", "members add", 4, "PUT"},
    {"lists", "members remove", 4, "DELETE"},
    {"rooms", "managers list", 2, "GET"},
    {"rooms", "managers add", 3, "PUT"},
    {"rooms", "managers remove", 3, "DELETE"},
}};

// Shared rows match only for lists and rooms, so "delegates get" finds nothing while "lists get"
// and "rooms get" find the same row. Members rows match only lists and managers rows only rooms.
// The pointer returned points into kVerbs, which lasts for the whole program.
const Verb* find_verb(std::string_view feature, std::string_view verb) {
    for (const Verb& v : kVerbs) {
        const bool shared = v.feature.empty() && feature != "delegates";
        if ((shared || v.feature == feature) && v.verb == verb) return &v;
    }
    return nullptr;
}

using Document = config::ErasedDocument;

// A value that is not a string never matches, so a number or a missing key fails instead of being
// converted.
bool one_of(const json::Value& v, std::initializer_list<std::string_view> texts) {
    if (!v.is_string()) return false;
    for (std::string_view t : texts) {
        if (v.as_string() == t) return true;
    }
    return false;
}

// Only the key names are checked here, not their values. An empty object always passes.
bool only_keys(const json::Value& document, std::initializer_list<std::string_view> keys) {
    for (const auto& [key, value] : document.as_object()) {
        bool known = false;
        for (std::string_view k : keys) known = known || key == k;
        if (!known) return false;
    }
    return true;
}

// Verbs without a body, such as delete, add and remove, must arrive with an empty object. The key
// lists name the only fields check_body looks at.
bool keys_allowed(const json::Value& body, std::string_view feature, std::string_view verb) {
    if (feature == "delegates" && verb == "set") return only_keys(body, {"level", "send_as", "calendar_level"});
    if (feature == "lists" && verb == "create")
        return only_keys(body, {"display_name", "aliases", "members", "domain_id", "local_part"});
    if (feature == "lists" && verb == "update") return only_keys(body, {"display_name", "aliases", "members"});
    if (feature == "rooms" && verb == "create")
        return only_keys(body,
                         {"display_name", "kind", "capacity", "location", "manager_ids", "domain_id", "local_part"});
    if (feature == "rooms" && verb == "update")
        return only_keys(body, {"display_name", "kind", "capacity", "location", "manager_ids"});
    return body.size() == 0;
}

// The input rules of a write's body; every failure is the usage error.
Status check_body(const json::Value& body, std::string_view feature, std::string_view verb) {
    // Unknown keys are refused before any value is examined.
    if (!body.is_object() || !keys_allowed(body, feature, verb)) return invalid();
    if (feature == "delegates" && verb == "set") {
        const json::Value& level = body["level"];
        const json::Value& send_as = body["send_as"];
        // send_as true is allowed only with level full. Level read with send_as true is refused,
        // while level full with send_as false passes. All three keys are required.
        if (!one_of(level, {"none", "read", "full"}) || !send_as.is_bool() ||
            (send_as.as_bool() && level.as_string() != "full") ||
            !one_of(body["calendar_level"], {"none", "read", "write", "freebusy"}))
            return invalid();
    }
    // Applies to list and room create alike: domain_id must be a positive integer and local_part 1
    // to 64 bytes.
    if (verb == "create") {
        const json::Value& local_part = body["local_part"];
        if (!detail::integer(body["domain_id"]) || !local_part.is_string() || local_part.as_string().empty() ||
            local_part.as_string().size() > 64)
            return invalid();
    }
    // An update must change something. An empty object passes keys_allowed but is refused here.
    if (verb == "update" && body.size() == 0) return invalid();
    if (const json::Value* members = body.find("members")) {
        // At most 100 members, each an object of exactly kind and id; an empty array passes.
        if (!members->is_array() || members->size() > 100) return invalid();
        for (const json::Value& member : members->as_array()) {
            if (!member.is_object() || member.size() != 2 || !detail::member_kind(member["kind"]) ||
                !detail::integer(member["id"]))
                return invalid();
        }
    }
    if (const json::Value* ids = body.find("manager_ids")) {
        // At most 100 manager ids, each a positive integer.
        if (!ids->is_array() || ids->size() > 100) return invalid();
        for (const json::Value& id : ids->as_array()) {
            if (!detail::integer(id)) return invalid();
        }
    }
    // kind is required on rooms create and checked on rooms update only when it is present.
    if (feature == "rooms" && (verb == "create" || body.find("kind") != nullptr) &&
        !one_of(body["kind"], {"room", "equipment"}))
        return invalid();
    return ok_status();
}

// The values were checked earlier and are inserted as given. "lists members add 7 12 alias 40"
// gives /workspaces/7/mailing-lists/12/members/alias-40, and "delegates set 7 3 9" gives
// /workspaces/7/mailboxes/3/delegates/9.
std::string path_of(const Plan& plan, const std::vector<std::string>& values) {
    if (plan.feature == "delegates") {
        std::string path = "/workspaces/" + values[0] + "/mailboxes/" + values[1] +
                           (plan.verb == "access" ? "/delegations" : "/delegates");
        if (values.size() == 3) path += "/" + values[2];
        return path;
    }
    std::string path = "/workspaces/" + values[0] + (plan.feature == "lists" ? "/mailing-lists" : "/rooms");
    // resource is set whenever there are at least two values, so only list and create stay at the
    // collection path.
    if (plan.resource) path += "/" + values[1];
    if (plan.verb.starts_with("members")) path += "/members";
    if (plan.verb.starts_with("managers")) path += "/managers";
    if (plan.verb == "members add" || plan.verb == "members remove") path += "/" + values[2] + "-" + values[3];
    if (plan.verb == "managers add" || plan.verb == "managers remove") path += "/" + values[2];
    return path;
}

}  // namespace

ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<Plan>> prepare_plan(const modules::PrepareInput& in) {
    // 1. Claim "workspace GROUP ..." for the three groups.
    constexpr std::string_view kPrefix = "workspace ";
    // An empty optional means the command belongs to another module. Once the group word matches,
    // every failure is an error instead.
    if (!in.path.starts_with(kPrefix)) return std::optional<Plan>();
    const std::string_view rest = in.path.substr(kPrefix.size());
    const auto space = rest.find(' ');
    // "workspace delegates" with no verb is not claimed, rather than refused.
    if (space == std::string_view::npos) return std::optional<Plan>();
    const std::string_view feature = rest.substr(0, space);
    if (feature != "delegates" && feature != "lists" && feature != "rooms") return std::optional<Plan>();

    // 2-4. The verb and the number of values it needs.
    const std::vector<std::string>& values = in.arguments;
    const Verb* verb = find_verb(feature, rest.substr(space + 1));
    // An unknown verb and a wrong number of values get the same usage error.
    if (verb == nullptr || values.size() != verb->values) return invalid();

    // 5. Ids, all but the KIND of a list member.
    Plan plan;
    plan.feature = std::string(feature);
    plan.verb = std::string(verb->verb);
    plan.method = verb->method;
    plan.workspace = TRY(workspace_administration::id(values[0]));
    if (values.size() >= 2) plan.resource = TRY(workspace_administration::id(values[1]));
    // These results are discarded: the values are only checked, and their raw text goes into the
    // path. With four values the third is KIND, so only the fourth is checked as an id.
    if (values.size() == 3) TRY(workspace_administration::id(values[2]));
    if (values.size() == 4) TRY(workspace_administration::id(values[3]));
    // 6.
    if (values.size() == 4 && !detail::member_kind(json::Value(values[2]))) return invalid();
    // 7-8.
    plan.path = path_of(plan, values);

    // 9. Previews and keys belong to writes, pages to reads.
    const bool read = plan.method == "GET";
    if (read) {
        // A read refuses --dry-run and --idempotency-key.
        if (inventory::boolean_flag(in.leaf, "dry-run") || !inventory::string_flag(in.leaf, "idempotency-key").empty())
            return invalid();
    } else {
        // Every write must carry a valid --version and must not use --all.
        plan.version = TRY(workspace_administration::version(inventory::string_flag(in.leaf, "version")));
        if (inventory::boolean_flag(in.leaf, "all")) return invalid();
        plan.dry_run = inventory::boolean_flag(in.leaf, "dry-run");
    }

    // 10-11. The body of a write.
    if (!read) {
        json::Value read_body = json::Value::object();
        // Only create, update and set read --input, bounded to 1 MiB. Every other write checks an
        // empty object.
        if (plan.verb == "create" || plan.verb == "update" || plan.verb == "set") {
            read_body = TRY(config::input_body_bounded(in.input, inventory::string_flag(in.leaf, "input"), {},
                                                       config::kInputBound1MiB));
        }
        // The body stays inside the Document until check_body passes, and only then is released
        // into the plan.
        Document document(std::move(read_body));
        TRY(check_body(*document, plan.feature, plan.verb));
        // List and room deletes need --yes and an address of at most 254 bytes holding an at sign.
        // They send only confirm_address in place of the empty document, while delegates remove
        // sends the empty object.
        if (plan.feature != "delegates" && plan.verb == "delete") {
            const std::string address = inventory::string_flag(in.leaf, "confirm-address");
            if (!inventory::boolean_flag(in.leaf, "yes") || !detail::address(json::Value(address))) return invalid();
            json::Value confirmation = json::Value::object();
            confirmation.set("confirm_address", json::Value(address));
            plan.body = std::move(confirmation);
        } else {
            plan.body = document.release();
        }
    }

    // 12. The page of lists list and rooms list.
    if (plan.feature != "delegates" && plan.verb == "list") {
        std::string limit = inventory::string_flag(in.leaf, "limit");
        // The limit defaults to 100 and must parse as an id no greater than 100, so --limit 250 is
        // refused. With no flags the query is limit=100, and a cursor, when given, follows the
        // limit.
        if (limit.empty()) limit = "100";
        if (TRY(workspace_administration::id(limit)) > 100) return invalid();
        text::QueryPairs query = {{"limit", limit}};
        if (std::string cursor = inventory::string_flag(in.leaf, "cursor"); !cursor.empty())
            query.emplace_back("cursor", std::move(cursor));
        plan.path += "?" + text::encode_query(query);
    }

    // 13. The account comes last: a well-formed command without one says so.
    plan.account = TRY(workspace_administration::id(in.account));
    // 14.
    plan.collection = read && plan.verb != "get";
    plan.targets = plan.verb.starts_with("members") || plan.verb.starts_with("managers");
    return std::optional<Plan>(std::move(plan));
}

ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    std::optional<Plan> plan = TRY(prepare_plan(input));
    // An empty PlanPtr tells the registry that the command is another module's.
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

}  // namespace mail_collaboration
