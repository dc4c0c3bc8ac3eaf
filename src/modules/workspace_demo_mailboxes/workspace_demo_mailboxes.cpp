/*
 * Builds the demo-mailboxes command group and turns one of its command lines into a Plan before
 * any request is made. prepare_plan claims only paths that start with the module prefix and checks
 * the positional count for each action. It resolves the workspace and account ids, and for create
 * it reads the bounded input document, validates it and copies its key fields into the plan. The
 * document sits in a wrapper that erases it on every early return, and only the copy in plan.body
 * survives, which Plan's destructor erases in turn. prepare wraps the plan in a ModulePlan whose
 * execute passes the module's result to print_wiped.
 */
#include "modules/workspace_demo_mailboxes/workspace_demo_mailboxes.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "app/app.hpp"
#include "engine/workflow_perform.hpp"
#include "core/text.hpp"
#include "engine/validators.hpp"
#include "state/config.hpp"

namespace workspace_demo_mailboxes {

namespace {

// The trailing space matters: a path of the bare group, or of a longer group name with the same
// start, does not match. Whatever follows the prefix is taken whole as the action name.
constexpr std::string_view kPrefix = "workspace demo-mailboxes ";

// Values per occurrence; the list appends, and preparation wants the exact
// total, so a second occurrence meets the module's own message.
cli::Command leaf(const char* name, const char* help, std::size_t values) {
    cli::Command c(name, help);
    c.set_args_unbounded(values);
    return c;
}

// The local --idempotency-key takes the place of the global one.
void add_write_flags(cli::Command& c) {
    // --version is required on create and reconcile alike, and prepare_plan hands its text to
    // workspace_administration::version. Status never gets this flag.
    c.add_flag(cli::Flag::text("version", "Current Workspace ETag (64 hex digits, quotes optional)").required());
    c.add_flag(cli::Flag::text("idempotency-key", "Reuse a known mutation intent key; never change it during a retry"));
}


// Accepts 1 to 64 bytes of lower-case ASCII letters and digits, with '.', '-' and '_' allowed only
// after the first byte. For example "a.b_1" passes, while ".ab", "Ab" and "" fail, as does any
// non-string.
bool local_part(const json::Value& value) {
    if (!value.is_string()) return false;
    const std::string& s = value.as_string();
    if (s.empty() || s.size() > 64) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        // The first byte must be plain, and later bytes may also be one of the three separators.
        if (!plain && (i == 0 || (c != '.' && c != '-' && c != '_'))) return false;
    }
    return true;
}

// At most 120 Unicode scalar values, none a C0 control, DEL or C1 control.
// The parser has proven the text to be UTF-8, so a scalar value starts at
// every byte that is not a continuation byte and a C1 control is 0xC2
// 0x80-0x9F.
bool display_name(const json::Value& value) {
    if (!value.is_string()) return false;
    const std::string& s = value.as_string();
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7F) return false;
        if (b == 0xC2 && i + 1 < s.size()) {
            const auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
        // Only lead bytes are counted, so "é" (0xC3 0xA9) counts once. A name of 120 accented
        // letters is 240 bytes and still passes, and an empty string passes with a count of 0.
        if ((b & 0xC0) != 0x80) ++count;
    }
    return count <= 120;
}

// Only checks that the value is an object whose keys are all among the six listed. The member
// values are not inspected here, and an empty object passes.
bool profile(const json::Value& value) {
    static constexpr std::string_view kKeys[] = {"firstName", "lastName", "jobTitle", "department", "phone", "mobile"};
    if (!value.is_object()) return false;
    for (const auto& [key, member] : value.as_object()) {
        if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) return false;
    }
    return true;
}

// Wipes an input document on every path that does not hand it to the plan.
class Document {
public:
    // Takes the parsed document by move. prepare_plan reads it through operator* and copies it
    // into plan.body, so this instance is still erased when the wrapper leaves scope.
    explicit Document(json::Value value) : value_(std::move(value)) {}
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    ~Document() { config::erase_json(value_); }
    const json::Value& operator*() const { return value_; }

private:
    json::Value value_;
};

class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(workspace_demo_mailboxes::Plan plan) : plan_(std::move(plan)) {}
    // The plan lives as long as this object, and print_wiped receives the outcome of execute,
    // whether a value or an error.
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override {
        return workflow::print_wiped(app, leaf, workspace_demo_mailboxes::execute(app, leaf, session, plan_));
    }

private:
    workspace_demo_mailboxes::Plan plan_;
};

}  // namespace

cli::Command command() {
    cli::Command group("demo-mailboxes", "Create free demo mailboxes and inspect or settle their original intents");
    // The group alone is not runnable; one of create, status or reconcile must follow it.
    group.require_subcommand();

    cli::Command create =
        leaf("create", "Create one free demo mailbox in WORKSPACE from an owner-only --input document", 1);
    create.set_long(
        "Create one free demo mailbox in WORKSPACE while its demo is active. The --input JSON object holds "
        "\"intent_id\" (a lower-case UUID you choose), \"domain_id\", \"local_part\" and optionally "
        "\"display_name\" and \"profile\". Only a completed creation is shown; after an uncertain outcome keep the "
        "intent id and request key and use status or reconcile.");
    create.add_flag(cli::Flag::text("input", "Owner-only creation JSON file, or - for stdin").required());
    add_write_flags(create);
    create.add_switch("shared", "Create a shared mailbox instead of a user mailbox");
    group.add(std::move(create));

    // Status takes WORKSPACE and ORIGINAL_INTENT and gets no write flags, so it accepts no
    // --version or --idempotency-key.
    group.add(leaf("status", "Read the original creation intent ORIGINAL_INTENT of WORKSPACE", 2));

    cli::Command reconcile =
        leaf("reconcile", "Settle the uncertain creation ORIGINAL_INTENT of WORKSPACE at the current --version", 2);
    add_write_flags(reconcile);
    group.add(std::move(reconcile));
    return group;
}

// Every rejected command line or input document returns this same message, so the output never
// tells which check failed.
error::Error invalid() {
    return error::Error::usage(
        "Use workspace demo-mailboxes create WORKSPACE --input FILE --version ETAG [--shared], status WORKSPACE "
        "ORIGINAL_INTENT, or reconcile WORKSPACE ORIGINAL_INTENT --version ETAG. Creation is only for active demos; "
        "retain the original intent and request key after uncertainty.");
}

error::Error bad() {
    // Exit code 6, with a message that repeats nothing from the answer.
    return error::Error(6,
                        "The original demo mailbox receipt was not verified. Keep its original intent and request "
                        "key; no confidential response was displayed.");
}

// Unknown keys are rejected first. intent_id must be a string that passes text::lower_uuid,
// domain_id must be a number that reads as an int64 of at least 1, and local_part must pass
// local_part. For example, a domain_id of 0 fails. display_name and profile are checked only when
// present.
Status validate_input(const json::Value& document) {
    static constexpr std::string_view kKeys[] = {"intent_id", "domain_id", "local_part", "display_name", "profile"};
    if (!document.is_object()) return invalid();
    for (const auto& [key, member] : document.as_object()) {
        if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) return invalid();
    }
    const json::Value& intent = document["intent_id"];
    if (!intent.is_string() || !text::lower_uuid(intent.as_string())) return invalid();
    const json::Value& domain = document["domain_id"];
    const auto domain_id = domain.is_number() ? domain.as_int64() : std::nullopt;
    if (!domain_id || *domain_id < 1) return invalid();
    if (!local_part(document["local_part"])) return invalid();
    // find gives nullptr only for an absent key, so an absent display_name is accepted. An
    // explicit null fails, because display_name requires a string.
    if (const json::Value* name = document.find("display_name"); name != nullptr && !display_name(*name))
        return invalid();
    if (const json::Value* shown = document.find("profile"); shown != nullptr && !profile(*shown)) return invalid();
    return ok_status();
}

Plan::~Plan() {
    if (body) config::erase_json(*body);
}

// Returns an empty optional for another module's path, an error for a malformed command of this
// module, and otherwise a filled plan. The input document is read only after the ids and the
// version have passed, so a bad id or ETag never causes the input to be read.
ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<Plan>> prepare_plan(const modules::PrepareInput& in) {
    // 1.
    if (in.path.size() < kPrefix.size() || in.path.substr(0, kPrefix.size()) != kPrefix)
        return std::optional<Plan>();
    // 2.
    const std::string_view action = in.path.substr(kPrefix.size());
    const std::vector<std::string>& values = in.arguments;
    // create takes only WORKSPACE, while status and reconcile also take ORIGINAL_INTENT. Any other
    // action name falls through to invalid().
    const bool create = action == "create";
    if (!((create && values.size() == 1) ||
          ((action == "status" || action == "reconcile") && values.size() == 2)))
        return invalid();
    const inventory::Matches& flags = in.leaf;
    Plan plan;
    // 3-5.
    plan.workspace = TRY(workspace_administration::id(values[0]));
    // Read only for create, so plan.shared stays empty for status and reconcile.
    if (create) plan.shared = inventory::boolean_flag(flags, "shared");
    plan.account = TRY(workspace_administration::id(in.account));
    // 6.
    plan.method = action == "status" ? "GET" : "POST";
    if (plan.method == "POST") {
        // Both POST actions need a valid version. dry-run is read only here, so status never
        // becomes a preview.
        plan.version = TRY(workspace_administration::version(inventory::string_flag(flags, "version")));
        // The answer to a preview is checked as a preview and nothing else.
        plan.dry_run = inventory::boolean_flag(flags, "dry-run");
    }
    const std::string workspace = std::to_string(plan.workspace);
    if (!create) {
        // 7.
        if (!text::lower_uuid(values[1])) return invalid();
        plan.intent = values[1];
        // For example, workspace 42 and intent u give "/workspaces/42/demo-mailbox-intents/u", and
        // reconcile adds "/actions/reconcile". Status leaves operation and body empty.
        plan.path = "/workspaces/" + workspace + "/demo-mailbox-intents/" + plan.intent;
        if (action == "reconcile") {
            plan.path += "/actions/reconcile";
            plan.operation = "workspace.demo-mailboxes.reconcile";
            plan.body = json::Value::object();
        }
        return std::optional<Plan>(std::move(plan));
    }
    // 8.
    Document document(
        TRY(config::input_body_bounded(in.input, inventory::string_flag(flags, "input"), {}, config::kInputBound1MiB)));
    TRY(validate_input(*document));
    // validate_input has already proven the form of these three fields, so these reads take values
    // whose type is known.
    plan.intent = (*document)["intent_id"].as_string();
    plan.domain = (*document)["domain_id"].as_int64();
    plan.local_part = (*document)["local_part"].as_string();
    // The shared switch picks both the endpoint and the operation name, for example
    // "workspace.demo-shared-mailboxes.create" instead of "workspace.demo-mailboxes.create".
    const char* kind = *plan.shared ? "demo-shared-mailboxes" : "demo-mailboxes";
    plan.path = "/workspaces/" + workspace + "/" + kind;
    plan.operation = std::string("workspace.") + kind + ".create";
    // The plan keeps a copy, and the wrapped original is erased when document goes out of scope on
    // return.
    plan.body = *document;
    return std::optional<Plan>(std::move(plan));
}

ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    std::optional<Plan> plan = TRY(prepare_plan(input));
    // An empty PlanPtr tells the caller that the command is not this module's.
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

}  // namespace workspace_demo_mailboxes
