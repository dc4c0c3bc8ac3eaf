// The commands of the order module and their input rules. Nothing here
// contacts the server; the only input read is the --from-file document.
#include <memory>
#include <set>

#include "core/text.hpp"
#include "engine/validators.hpp"
#include "modules/order_workflows/order_workflows.hpp"
#include "state/config.hpp"

namespace order_workflows {

namespace {

using inventory::boolean_flag;
using inventory::string_flag;
using inventory::strings_flag;

// Maps one command path to its action and to whether it works on a basket; prepare_plan looks up
// the typed path in kCommands.
struct Command {
    std::string_view path;
    Action action;
    bool batch;
};

// The seven paths prepare_plan accepts. Quote, get and commit each come in a single and a basket
// form, and resend has only the single form.
constexpr Command kCommands[] = {
    {"orders quote", Action::Create, false},      {"orders batch quote", Action::Create, true},
    {"orders quote get", Action::Read, false},    {"orders batch get", Action::Read, true},
    {"orders commit", Action::Commit, false},     {"orders batch commit", Action::Commit, true},
    {"team invitations resend", Action::Resend, false},
};

// A "ref" name is 1 to 64 bytes: an ASCII letter first, then letters, digits, "-" or "_". For
// example "Dom-1" passes and "1dom" fails on its first byte.
bool reference_name(const json::Value* v) {
    if (v == nullptr || !v->is_string()) return false;
    const std::string& s = v->as_string();
    if (s.empty() || s.size() > 64) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(s.front())) return false;
    for (char c : s)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
    return true;
}

// True only when the value reads as a 64-bit integer above zero; a null pointer, standing for an
// absent member, is false.
bool positive_integer(const json::Value* v) {
    if (v == nullptr) return false;
    auto n = v->as_int64();
    return n && *n > 0;
}

// Wipes a value that prepare read, unless it is handed on.
struct Wiped {
    json::Value value;
    // Runs on every return of prepare_plan, including an early invalid() or a TRY error, so a read
    // document is erased whenever it is not handed on.
    ~Wiped() { config::erase_json(value); }
};

}  // namespace

// Every refused input gets this one usage error, so the message never says which rule failed.
error::Error invalid() {
    return error::Error::usage(
        "Provide the exact quote, protected input and matching basket confirmation; no purchase was submitted.");
}

Plan::~Plan() {
    // Erases the request body, which may hold the --from-file document, whenever a plan is
    // destroyed.
    if (body) config::erase_json(*body);
}

// For example "spam_filter" passes, "Spam" fails on its first byte and "a-b" fails on the "-".
bool kind(std::string_view text) {
    if (text.empty() || text.size() > 64 || !(text.front() >= 'a' && text.front() <= 'z')) return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// An exact, case-sensitive match against the listed names; no prefix or folded case is accepted.
bool batch_kind(std::string_view text) {
    for (std::string_view k : {"spam_filter", "domain_register", "domain_transfer", "exchange_mailbox",
                               "hosting_subscription", "workspace_mailbox", "workspace_service"})
        if (text == k) return true;
    return false;
}

Status validate_batch(const json::Value& value) {
    // The top level must be an object whose only member is "items".
    if (!value.is_object() || value.size() != 1) return invalid();
    const json::Value* items = value.find("items");
    if (items == nullptr || !items->is_array() || items->size() < 1 || items->size() > 25) return invalid();

    // Pass one: the shape of every item and the set of reference names, so
    // that a reference may name a later item.
    std::map<std::string, const json::Value*, std::less<>> named;
    for (const json::Value& item : items->as_array()) {
        // Each item has 2 or 3 members: "kind" and "input" are required, "ref" is optional, and
        // any other key refuses the basket.
        if (!item.is_object() || item.size() < 2 || item.size() > 3) return invalid();
        for (const auto& [key, member] : item.as_object())
            if (key != "kind" && key != "input" && key != "ref") return invalid();
        const json::Value* k = item.find("kind");
        const json::Value* input = item.find("input");
        if (k == nullptr || !k->is_string() || !batch_kind(k->as_string())) return invalid();
        if (input == nullptr || !input->is_object() || input->size() == 0) return invalid();
        if (const json::Value* ref = item.find("ref")) {
            if (!reference_name(ref)) return invalid();
            // A repeated ref name refuses the whole basket. The map keeps pointers into items,
            // which stay valid because value is not changed here.
            if (!named.emplace(ref->as_string(), &item).second) return invalid();
        }
    }

    // Resolves a reference value to the item that declared that ref name, or null for a non-string
    // or unknown name.
    auto target = [&named](const json::Value* ref) -> const json::Value* {
        if (ref == nullptr || !ref->is_string()) return nullptr;
        auto it = named.find(ref->as_string());
        return it == named.end() ? nullptr : it->second;
    };
    // Pass two: every reference names an item of the kind it needs.
    for (const json::Value& item : items->as_array()) {
        // These lookups are dereferenced unchecked because pass one proved that every item has a
        // string kind and an object input.
        const std::string& own = item.find("kind")->as_string();
        const json::Value& input = *item.find("input");
        // Only an exchange_mailbox or hosting_subscription item may point at a domain_register or
        // domain_transfer item, and then it must name neither domain_id nor domain.
        if (const json::Value* ref = input.find("domain_ref")) {
            const json::Value* named_item = target(ref);
            if (named_item == nullptr) return invalid();
            if (own != "exchange_mailbox" && own != "hosting_subscription") return invalid();
            const std::string& other = named_item->find("kind")->as_string();
            if (other != "domain_register" && other != "domain_transfer") return invalid();
            if (input.find("domain_id") != nullptr || input.find("domain") != nullptr) return invalid();
        }
        // Only a workspace_mailbox with drive set to true may point at a drive pool. The target
        // must be a workspace_service whose service is "drive_pool", and both must carry equal
        // workspace_id values, for example 7 and 7.
        if (const json::Value* ref = input.find("drive_pool_ref")) {
            const json::Value* named_item = target(ref);
            if (named_item == nullptr) return invalid();
            const json::Value* drive = input.find("drive");
            if (own != "workspace_mailbox" || drive == nullptr || !drive->is_bool() || !drive->as_bool())
                return invalid();
            const json::Value& pool = *named_item->find("input");
            const json::Value* service = pool.find("service");
            if (named_item->find("kind")->as_string() != "workspace_service" || service == nullptr ||
                !service->is_string() || service->as_string() != "drive_pool")
                return invalid();
            const json::Value* workspace = input.find("workspace_id");
            const json::Value* pool_workspace = pool.find("workspace_id");
            if (workspace == nullptr || pool_workspace == nullptr || !(*workspace == *pool_workspace))
                return invalid();
            // Checked after the equality test, so the pool's workspace_id is proven positive too.
            if (!positive_integer(workspace)) return invalid();
        }
    }
    return ok_status();
}

ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<Plan>> prepare_plan(std::string_view path, const inventory::Matches& leaf,
                                         const std::vector<std::string>& arguments, std::string_view account,
                                         io::Reader& input) {
    // 1.
    const Command* command = nullptr;
    // There is no break, so the last match would win; the paths are distinct, so at most one
    // matches.
    for (const Command& c : kCommands)
        if (c.path == path) command = &c;
    // An unknown path is not an error: an empty optional tells the caller that this module has no
    // plan for it.
    if (command == nullptr) return std::optional<Plan>();

    Plan plan;
    plan.action = command->action;
    plan.batch = command->batch;
    // 2.
    plan.dry_run = boolean_flag(leaf, "dry-run");
    // Any --set value is refused; these commands take their input only from --from-file.
    if (!strings_flag(leaf, "set").empty()) return invalid();
    // 3.
    const bool create = plan.action == Action::Create;
    // Creates take no positional argument; read, commit and resend take exactly one.
    if (arguments.size() != (create ? 0u : 1u)) return invalid();
    // 4.
    const auto number = text::canonical_positive_id(account);
    if (!number) return invalid();
    plan.account = *number;
    // 5.
    if (!create) {
        plan.id = arguments.front();
        // A resend id must pass text::canonical_positive_id, and a quote id must pass
        // admin_people::uuid.
        if (plan.action == Action::Resend ? !text::canonical_positive_id(plan.id) : !admin_people::uuid(plan.id))
            return invalid();
    }
    // 6.
    const std::string from_file = string_flag(leaf, "from-file");
    // --from-file is required exactly for creates: a create without it, or any other command with
    // it, is refused.
    if (create == from_file.empty()) return invalid();
    // 7.
    if (create) {
        // The document is read within a 1 MiB bound. If a check below fails, Wiped erases it on
        // return.
        Wiped read{TRY(config::input_body_bounded(input, from_file, {}, config::kInputBound1MiB))};
        if (plan.batch) {
            TRY(validate_batch(read.value));
            plan.body = std::move(read.value);
            // Resetting the moved-from value leaves Wiped only an empty value to erase, so the
            // body handed to the plan is untouched.
            read.value = json::Value();
        } else {
            // A single quote's body becomes {"kind": --kind, "input": file object}; a file that is
            // not an object is refused.
            plan.kind = string_flag(leaf, "kind");
            if (!kind(plan.kind) || !read.value.is_object()) return invalid();
            json::Value body = json::Value::object();
            body.set("kind", plan.kind);
            body.set("input", std::move(read.value));
            read.value = json::Value();
            plan.body = std::move(body);
        }
    }
    // 8.
    if (plan.action == Action::Commit) {
        // A commit sends only the positional quote id, and a resend sends an empty object. A read
        // keeps no body at all.
        json::Value body = json::Value::object();
        body.set("quote_id", plan.id);
        plan.body = std::move(body);
    } else if (plan.action == Action::Resend) {
        plan.body = json::Value::object();
    }
    // 9. Automation must name the exact basket it buys.
    if (plan.action == Action::Commit && plan.batch) {
        // A given --confirm-quote must equal the id. Outside a dry run, --yes or --no-input also
        // demand that match, and --no-input without --yes is refused. For example, "--yes
        // --confirm-quote Q" for id Q passes, while "--no-input --confirm-quote Q" fails.
        const std::string confirm = string_flag(leaf, "confirm-quote");
        if (!confirm.empty() && confirm != plan.id) return invalid();
        const bool yes = boolean_flag(leaf, "yes");
        const bool no_input = boolean_flag(leaf, "no-input");
        if (!plan.dry_run && (yes || no_input)) {
            if (confirm != plan.id) return invalid();
            if (no_input && !yes) return invalid();
        }
    }
    return std::optional<Plan>(std::move(plan));
}

ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    // Errors pass straight through. A path with no plan becomes an empty PlanPtr rather than an
    // error.
    auto plan = TRY(prepare_plan(input.path, input.leaf, input.arguments, input.account, input.input));
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

}  // namespace order_workflows
