// The four portal tool commands and their input rules. Nothing here
// contacts the server; the only file read is the settings document.
#include <memory>

#include "core/output.hpp"
#include "core/text.hpp"
#include "engine/validators.hpp"
#include "modules/admin_reads/admin_reads.hpp"
#include "modules/portal_admin_tools/portal_admin_tools.hpp"
#include "state/config.hpp"

namespace portal_admin_tools {

namespace {

// Upper bound on the bytes accepted from the settings document named by --from-file; it is handed
// to config::input_body_bounded.
constexpr std::uint64_t kInputBound = 1048576;

// Request keys are sent as a header: a narrow, printable alphabet.
bool key_text(std::string_view key) {
    // The length must be 16 to 128 bytes, so a 15-byte key is refused before any of its characters
    // is looked at.
    if (key.size() < 16 || key.size() > 128) return false;
    // Only ASCII letters, digits and the four marks . : _ - pass; any other byte, including each
    // byte of a multi-byte UTF-8 character, refuses the key.
    for (const char c : key) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
              c == '_' || c == '-'))
            return false;
    }
    return true;
}

// The name must pass admin_reads::text with bounds 1 and 100, and output::safe_text must leave it
// unchanged, so a name it would alter for printing is refused rather than altered.
bool application_name(std::string_view name) {
    return admin_reads::text(name, 1, 100, true) && output::safe_text(name) == name;
}

// The Unicode White_Space characters; true as well for text that is not UTF-8.
bool has_white_space(std::string_view s) {
    // The callback returns false at the first space character, which stops each_code_point; its
    // false result therefore means a space was found or the text did not decode.
    return !text::each_code_point(s, [](char32_t c) { return !text::unicode_space(c); });
}

// A quoted local part may hold a blank; a public contact address may not.
bool contact_address(std::string_view address) { return admin_reads::email(address) && !has_white_space(address); }

// Builds the POST of one mail-test send. The intent, the version and the confirmed user are also
// kept in Action::Send, where the marker and the receipt check find them later.
Status send_plan(PortalToolsPlan& plan, const modules::PrepareInput& input) {
    const inventory::Matches& leaf = input.leaf;
    if (!input.arguments.empty()) return invalid();
    // Without --dry-run, --no-input must come with --yes; a dry run needs neither.
    if (!plan.dry_run && inventory::boolean_flag(leaf, "no-input") && !inventory::boolean_flag(leaf, "yes"))
        return invalid();
    // Each flag is checked in turn, and the first one that fails returns invalid().
    const std::int64_t user = TRY(id(inventory::string_flag(leaf, "confirm-user")));
    const std::string intent = TRY(original(inventory::string_flag(leaf, "intent-id")));
    const std::string tag = TRY(version(inventory::string_flag(leaf, "version")));
    const std::string replace = inventory::string_flag(leaf, "replace-attempt");
    std::string replaced;
    // --replace-attempt is optional, but when it is given it must be a UUID other than the intent
    // being sent.
    if (!replace.empty()) {
        replaced = TRY(original(replace));
        if (replaced == intent) return invalid();
    }
    const std::string key = inventory::string_flag(leaf, "idempotency-key");
    // An absent key is accepted here; a key that is given must pass key_text.
    if (!key.empty() && !key_text(key)) return invalid();

    json::Value body = json::Value::object();
    body.set("confirm_user_id", json::Value(user));
    body.set("intent_id", json::Value(intent));
    if (!replaced.empty()) body.set("replace_attempt_id", json::Value(replaced));
    plan.method = "POST";
    plan.path = "/admin/mail-tests";
    // version() has already stripped any quotes, so the bare 64-character tag is what goes out as
    // If-Match.
    plan.headers["If-Match"] = tag;
    plan.body = std::move(body);
    plan.action.value = Action::Send{intent, tag, user};
    return ok_status();
}

Status update_plan(PortalToolsPlan& plan, const modules::PrepareInput& input) {
    const inventory::Matches& leaf = input.leaf;
    if (!input.arguments.empty()) return invalid();
    // A global branding change needs --confirm-global; the same confirmation is repeated in the
    // body as confirm_global true.
    if (!inventory::boolean_flag(leaf, "confirm-global")) return invalid();
    const std::string tag = TRY(version(inventory::string_flag(leaf, "version")));
    const std::string file = inventory::string_flag(leaf, "from-file");
    if (file.empty()) return invalid();
    const config::ErasedDocument held(TRY(config::input_body_bounded(input.input, file, {}, kInputBound)));
    const json::Value& document = *held;
    // Exactly two members are allowed. Both names are required below, so no third key can slip
    // through.
    if (!document.is_object() || document.size() != 2) return invalid();
    const json::Value* name = document.find("app_name");
    const json::Value* contact = document.find("contact_email");
    if (name == nullptr || !name->is_string() || !application_name(name->as_string())) return invalid();
    if (contact == nullptr || !contact->is_string() || !contact_address(contact->as_string())) return invalid();
    // The name is checked untrimmed and then trimmed of Unicode space. A name made only of spaces
    // is empty after trimming and is refused. The trimmed form is what is sent.
    const std::string_view trimmed = text::trim_unicode_space(name->as_string());
    if (trimmed.empty()) return invalid();

    json::Value body = json::Value::object();
    body.set("app_name", json::Value(trimmed));
    body.set("confirm_global", json::Value(true));
    body.set("contact_email", *contact);
    plan.method = "PUT";
    plan.path = "/admin/portal-settings";
    plan.headers["If-Match"] = tag;
    plan.body = std::move(body);
    plan.action.value = Action::Update{};
    return ok_status();
}

}  // namespace

// Exit code 2 with one fixed message for every refusal, so the text never shows which check
// failed.
error::Error invalid() {
    return error::Error(2,
                        "Read the current administrator or global branding version and confirm the exact target. "
                        "Mail tests only use your verified administrator address; inspect an original mail intent "
                        "with admin mail-test status.");
}

Result<std::int64_t> id(std::string_view text) {
    // canonical_positive_id decides the accepted form; anything it rejects becomes invalid().
    if (auto value = text::canonical_positive_id(text)) return *value;
    return invalid();
}

Result<std::string> original(std::string_view text) {
    // Lower-casing first lets an upper-case UUID pass lower_uuid, and the id is returned in its
    // lower-case form.
    std::string lower = text::ascii_lower(text);
    if (!text::lower_uuid(lower)) return invalid();
    return lower;
}

Result<std::string> version(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    // Quotes have been removed from both ends in any number, balanced or not; what remains must be
    // 64 lower-case hex characters.
    if (!validators::lower_hex64(text)) return invalid();
    return std::string(text);
}

PortalToolsPlan::~PortalToolsPlan() {
    // Get and status plans carry no body and skip the erase.
    if (body) config::erase_json(*body);
}

ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<PortalToolsPlan>> prepare_plan(const modules::PrepareInput& input) {
    // A path outside the four commands yields an empty optional rather than an error, so the
    // caller can tell "not this module" apart from refused input.
    const std::string_view path = input.path;
    if (path != "admin mail-test get" && path != "admin mail-test send" && path != "admin mail-test status" &&
        path != "admin portal-settings update")
        return std::optional<PortalToolsPlan>();
    std::optional<PortalToolsPlan> plan;
    plan.emplace();
    // The account must be a canonical positive id for every command, reads included.
    plan->account = TRY(id(input.account));
    // --set is refused by all four commands; update takes its settings only through --from-file.
    if (!inventory::strings_flag(input.leaf, "set").empty()) return invalid();
    plan->dry_run = inventory::boolean_flag(input.leaf, "dry-run");

    if (path == "admin mail-test get") {
        if (!input.arguments.empty()) return invalid();
    } else if (path == "admin mail-test status") {
        if (input.arguments.size() != 1) return invalid();
        std::string intent = TRY(original(input.arguments[0]));
        // The status path ends in the lower-case form produced by original().
        plan->path = "/admin/mail-tests/" + intent;
        plan->action.value = Action::Status{std::move(intent)};
    } else if (path == "admin mail-test send") {
        TRY(send_plan(*plan, input));
    } else {
        TRY(update_plan(*plan, input));
    }
    return plan;
}

ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    auto plan = TRY(prepare_plan(input));
    // An empty plan pointer means the path belongs to another module.
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

}  // namespace portal_admin_tools
