// Verification of delegate, mailing list and room answers: every item,
// receipt and preview is checked field by field and reduced to fixed keys,
// so that no private mail-server field reaches the output.
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "engine/validators.hpp"
#include "modules/mail_collaboration/detail.hpp"
#include "state/config.hpp"

namespace mail_collaboration {

namespace {

// Checks each mail-server answer for delegates, mailing lists and rooms against the Plan that sent
// the request, and rebuilds the output from fixed key lists, so members outside those lists are
// dropped. Plan::project is the entry point. A dry run goes to preview. A GET goes item by item
// through delegation, target or resource_row. A write goes through completion, which adds the
// checked operation, task IDs and delivery status. Any failed check returns bad() at once, and the
// whole answer is discarded. kMaxItems caps the collections and member lists read here.
constexpr std::size_t kMaxItems = 10000;

using workspace_administration::pick;

// Only a value that detail::integer accepts and that equals expected passes; a string "5" or a
// missing member fails.
bool equals(const json::Value& v, std::int64_t expected) { return detail::integer(v) && v.as_int64() == expected; }

// Only the boolean true passes; 1 or "true" fail.
bool is_true(const json::Value& v) { return v.is_bool() && v.as_bool(); }

// A level of the fixed set, or "custom" when the user set it in the mail client.
bool level(const json::Value& v, std::initializer_list<std::string_view> fixed, bool custom_allowed) {
    if (!v.is_string()) return false;
    for (std::string_view f : fixed) {
        if (v.as_string() == f) return true;
    }
    // With custom_allowed false, "custom" is refused like any unknown word.
    return custom_allowed && v.as_string() == "custom";
}

Result<json::Value> delegation(const Plan& plan, const json::Value& item) {
    if (!detail::integer(item["mailbox_id"]) || !detail::integer(item["delegate_mailbox_id"])) return bad();
    const json::Value& source = item["source"];
    // Only a delegation whose source is exactly "user" may carry "custom" as its level or calendar
    // level.
    const bool by_user = source.is_string() && source.as_string() == "user";
    if (!level(item["level"], {"none", "read", "full"}, by_user) || !item["send_as"].is_bool() ||
        !level(item["calendar_level"], {"none", "read", "write", "freebusy"}, by_user))
        return bad();
    // For the access verb the planned mailbox is the one given access, so it must appear as
    // delegate_mailbox_id; for any other verb it must be mailbox_id. A plan without a resource
    // refuses every item.
    const char* own = plan.verb == "access" ? "delegate_mailbox_id" : "mailbox_id";
    if (!plan.resource || !equals(item[own], *plan.resource)) return bad();
    return pick(item, {"id", "mailbox_id", "delegate_mailbox_id", "mailbox_address", "delegate_address", "level",
                       "send_as", "calendar_level", "status", "revision", "source", "observed_at", "version"});
}

// The preview of a write: what the server would do, never a saved change.
Result<json::Value> preview(const Plan& plan, const json::Value& data) {
    // dry_run must be the boolean true and account_id must equal the plan's account before
    // anything is copied.
    if (!is_true(data["dry_run"]) || !equals(data["account_id"], plan.account)) return bad();
    const json::Value& action = data["action"];
    const std::string name = plan.operation();
    // The action must match the name Plan::operation builds, e.g. workspace.lists.create for
    // feature lists and verb create.
    if (!action.is_string() || action.as_string() != name) return bad();
    // account_id, action and dry_run are written from the plan's own values; only the inner plan
    // object comes from the answer, cut down to five keys.
    json::Value reduced = json::Value::object();
    reduced.set("account_id", json::Value(plan.account));
    reduced.set("action", json::Value(name));
    reduced.set("dry_run", json::Value(true));
    reduced.set("plan", pick(data["plan"], {"workspace_id", "resource_id", "mailbox_id", "delegate_mailbox_id", "free"}));
    json::Value result = json::Value::object();
    result.set("data", std::move(reduced));
    return result;
}

// The operation, the tasks and the delivery of a write's receipt.
Result<json::Value> completion(const Plan& plan, const json::Value& answer, json::Value projected) {
    const json::Value& data = answer["data"];
    // TRY returns the error at once, so a failed operation, task list or delivery status yields no
    // partial result.
    json::Value operation = TRY(workspace_administration::operation(answer["operation"], plan.account,
                                                                    plan.operation()));
    projected.set("task_ids", TRY(workspace_administration::tasks(data["task_ids"], 100)));
    const json::Value& delivery = data["delivery_status"];
    // Only a delivery_status of exactly "queued" is accepted, and it is copied as received.
    if (!delivery.is_string() || delivery.as_string() != "queued") return bad();
    projected.set("delivery_status", delivery);
    json::Value result = json::Value::object();
    result.set("data", std::move(projected));
    result.set("operation", std::move(operation));
    return result;
}

}  // namespace

// Hands the request body, when there is one, to config::erase_json as the plan is destroyed.
Plan::~Plan() {
    if (body) config::erase_json(*body);
}

std::string Plan::operation() const {
    // Spaces in feature or verb become dots: feature "lists" and verb "add member" give
    // "workspace.lists.add.member".
    std::string name = "workspace." + feature + "." + verb;
    for (char& c : name) {
        if (c == ' ') c = '.';
    }
    return name;
}

Result<json::Value> target(const json::Value& value) {
    const json::Value& id = value["id"];
    const json::Value& kind = value["kind"];
    if (!detail::integer(id) || !detail::member_kind(kind)) return bad();
    const json::Value& key = value["key"];
    // The key must be the kind, a dash and the decimal id: a kind K with id 42 needs the key
    // "K-42", so a key that names another member fails.
    if (!key.is_string() || key.as_string() != std::string(kind.as_string()) + "-" + std::to_string(*id.as_int64())) return bad();
    if (!detail::address(value["address"])) return bad();
    return pick(value, {"key", "kind", "id", "address"});
}

Result<json::Value> Plan::resource_row(const json::Value& value) const {
    const json::Value& id = value["id"];
    if (!detail::integer(id)) return bad();
    // For a single get, the row must be the planned resource; rows in a collection may carry any
    // id.
    if (verb == "get" && (!resource || !equals(id, *resource))) return bad();
    // Every row must belong to the planned workspace, be marked free, and carry valid version text
    // and a valid address.
    if (!equals(value["workspace_id"], workspace) || !is_true(value["free"]) ||
        !detail::version_text(value["version"]) || !detail::address(value["address"]))
        return bad();
    const bool lists = feature == "lists";
    // Lists carry members and rooms carry managers; each entry is checked by target, and the
    // checked copies are added under the same key.
    const char* held = lists ? "members" : "managers";
    std::vector<std::string_view> keys = {"id", "workspace_id", "domain_id", "local_part", "display_name", "address",
                                          "status", "revision", "version", "free", "kind", "capacity", "location"};
    json::Value projected = pick(value, keys);

    const json::Value& targets_of = value[held];
    if (!targets_of.is_array() || targets_of.size() > kMaxItems) return bad();
    json::Value checked = json::Value::array();
    for (const json::Value& item : targets_of.as_array()) checked.push(TRY(target(item)));
    projected.set(held, std::move(checked));

    if (lists) {
        const json::Value& aliases = value["aliases"];
        // At most 100 aliases, each a valid address; the array is copied as received once every
        // alias has passed.
        if (!aliases.is_array() || aliases.size() > 100) return bad();
        for (const json::Value& alias : aliases.as_array()) {
            if (!detail::address(alias)) return bad();
        }
        projected.set("aliases", aliases);
    }
    return projected;
}

Result<json::Value> Plan::project(const json::Value& answer) const {
    const json::Value& data = answer["data"];
    // 1. A preview is what was asked for with --dry-run, and only then: a
    // preview-shaped answer to a real send proves nothing about the change.
    if (dry_run) return preview(*this, data);
    // A real request whose answer claims to be a dry run is refused.
    if (is_true(data["dry_run"])) return bad();

    if (method == "GET") {
        json::Value result = json::Value::object();
        if (collection) {
            // 2.
            if (!data.is_array() || data.size() > kMaxItems) return bad();
            // One bad item refuses the whole collection. Items are checked by delegation for
            // delegates, by target when the plan lists targets, and by resource_row otherwise.
            json::Value items = json::Value::array();
            for (const json::Value& item : data.as_array()) {
                if (feature == "delegates") {
                    items.push(TRY(delegation(*this, item)));
                } else if (targets) {
                    items.push(TRY(target(item)));
                } else {
                    items.push(TRY(resource_row(item)));
                }
            }
            result.set("data", std::move(items));
        } else {
            // 3.
            result.set("data", TRY(resource_row(data)));
        }
        // 4.
        if (const json::Value* meta = answer.find("meta")) {
            // meta is optional; when present only these five keys pass, so next_cursor stays
            // available for paging.
            result.set("meta", pick(*meta, {"next_cursor", "mailbox_id", "mailbox_version", "observed_at", "etag"}));
        }
        return result;
    }

    // 5. A created list or room is shown as such.
    if (verb == "create") return completion(*this, answer, TRY(resource_row(data)));
    // 6. Any other write names the resource it changed.
    if (!resource || !equals(data["workspace_id"], workspace) || !equals(data["resource_id"], *resource) ||
        !detail::version_text(data["version"]) || !is_true(data["free"]))
        return bad();
    // Any other write must name the planned workspace and resource and carry valid version text
    // and free true; only those four keys reach completion.
    return completion(*this, answer, pick(data, {"resource_id", "workspace_id", "version", "free"}));
}

Status Plan::next(std::string_view cursor) {
    // Paging applies only to the list verb outside delegates. text::with_cursor rewrites the
    // request path with the cursor; a path it cannot rewrite refuses the step and leaves path
    // unchanged.
    if (feature == "delegates" || verb != "list") return bad();
    std::optional<std::string> rewritten = text::with_cursor(path, cursor);
    if (!rewritten) return bad();
    path = std::move(*rewritten);
    return ok_status();
}

}  // namespace mail_collaboration
