// Preparation of the configuration-change commands: every positional value,
// flag and input document is checked before any connection is made.
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/validators.hpp"
#include "modules/spam_configurations/spam_configurations.hpp"
#include "state/config.hpp"

namespace spam_configurations {

namespace {

// A command path starting with this text belongs to this module, and the remainder is the verb:
// "spam configuration-changes reconcile" gives "reconcile".
constexpr std::string_view kPrefix = "spam configuration-changes ";

// True only for a JSON number that fits a signed 64-bit integer and is above zero; 0 and negatives
// fail.
bool positive(const json::Value& v) {
    const auto n = v.as_int64();
    return v.is_number() && n && *n > 0;
}

bool version_text(const json::Value& v) { return validators::lower_hex64(&v); }

// The member count must equal the key count and each key must be present, so no extra member is
// tolerated: {"method","path","body"} accepts an object with exactly those three.
bool has_exactly(const json::Value& document, std::initializer_list<std::string_view> keys) {
    if (!document.is_object() || document.size() != keys.size()) return false;
    for (std::string_view key : keys) {
        if (document.find(key) == nullptr) return false;
    }
    return true;
}

// Accepts "user:" or "service:" followed by a value that admin_people::uuid accepts; a bare UUID
// or any other prefix fails.
bool principal(const json::Value& v) {
    if (!v.is_string()) return false;
    const std::string_view text = v.as_string();
    for (std::string_view kind : {"user:", "service:"}) {
        if (text.substr(0, kind.size()) == kind) return admin_people::uuid(text.substr(kind.size()));
    }
    return false;
}

// 16 to 128 characters, each an ASCII letter, a digit, or one of - . : _
bool request_key(const json::Value& v) {
    if (!v.is_string() || v.as_string().size() < 16 || v.as_string().size() > 128) return false;
    for (const char c : v.as_string()) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '.' || c == ':' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

// One of the four original routes under the selected account, as typed.
Status original_route(const json::Value& request, std::string_view account) {
    // The request must have exactly method, path and body, where method and path are strings and
    // body is an object.
    if (!has_exactly(request, {"method", "path", "body"}) || !request["method"].is_string() ||
        !request["path"].is_string() || !request["body"].is_object())
        return invalid();
    const std::string& method = request["method"].as_string();
    const std::string base = "/api/v1/accounts/" + std::string(account) + "/";
    const std::string_view path = request["path"].as_string();
    // The path must start with the prefix for the account given on the command line; for account
    // 42 that is "/api/v1/accounts/42/". A path under any other account is refused.
    if (path.substr(0, base.size()) != base) return invalid();
    const std::string_view rest = path.substr(base.size());
    // The orders route accepts only POST.
    if (rest == "orders") return method == "POST" ? ok_status() : Status(invalid());
    constexpr std::string_view kFilters = "spam/filters/";
    if (rest.substr(0, kFilters.size()) != kFilters) return invalid();
    const std::string_view tail = rest.substr(kFilters.size());
    // tail is "<filter>" or "<filter>/<rest>". For "7/actions/restore-dns", filter is "7" and
    // suffix is "/actions/restore-dns". Without a slash the suffix is empty, which only DELETE
    // accepts.
    const std::size_t slash = tail.find('/');
    const std::string_view filter = tail.substr(0, slash);
    const std::string_view suffix = slash == std::string_view::npos ? std::string_view() : tail.substr(slash);
    const bool known = (method == "PUT" && suffix == "/configuration") ||
                       (method == "POST" && suffix == "/actions/restore-dns") || (method == "DELETE" && suffix.empty());
    if (!known) return invalid();
    // The filter segment must pass workspace_administration::id, and its error is returned as is.
    TRY(workspace_administration::id(filter));
    return ok_status();
}

// A locate document holds exactly these three members, checked before the embedded request route.
Status locate_input(const json::Value& d, std::string_view account) {
    if (!has_exactly(d, {"original_principal_id", "original_key", "original_request"}) ||
        !principal(d["original_principal_id"]) || !request_key(d["original_key"]))
        return invalid();
    return original_route(d["original_request"], account);
}

// confirmation is the verb-specific key that must be literally true. confirm_change_id must equal
// the UUID from the command line, and both versions must be 64 lower-case hex characters.
// has_exactly runs first, so change is non-null when it is dereferenced.
bool decision_input(const json::Value& d, const std::string& uuid, std::string_view confirmation) {
    const json::Value* change = d.is_object() ? d.find("confirm_change_id") : nullptr;
    return has_exactly(d, {"confirm_change_id", confirmation, "confirm_filter_id", "version",
                           "confirm_filter_version"}) &&
           change->is_string() && change->as_string() == uuid && d[confirmation] == json::Value(true) &&
           positive(d["confirm_filter_id"]) && version_text(d["version"]) && version_text(d["confirm_filter_version"]);
}

using Document = config::ErasedDocument;

}  // namespace

// Every refusal during preparation returns this one usage error, so each failing check gives the
// same text.
error::Error invalid() {
    return error::Error::usage(
        "Read the original filtering change and current filter version, then confirm that same UUID with "
        "--confirm-change and --input. Recovery takes no new request key, dry-run or automatic retry.");
}

error::Error unconfirmed() {
    return error::Error(6,
                        "The original filtering metadata was not verified. Preserve the same request and inspect its "
                        "original receipt; no private response was displayed.");
}

// Wipes the parsed input document when the plan is destroyed; move assignment is deleted so that
// no input can be replaced without this step.
Plan::~Plan() {
    if (input) config::erase_json(*input);
}

ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<Plan>> prepare_plan(const modules::PrepareInput& in) {
    // A path outside the prefix yields an empty optional, meaning the command belongs to another
    // module, not an error.
    if (in.path.substr(0, kPrefix.size()) != kPrefix) return std::optional<Plan>();
    const std::string_view verb = in.path.substr(kPrefix.size());
    if (verb != "get" && verb != "locate" && verb != "reconcile" && verb != "continue") return invalid();
    // These generic flags are refused for every verb, and so is an idempotency key of any value.
    if (inventory::boolean_flag(in.leaf, "dry-run") || inventory::boolean_flag(in.leaf, "wait") ||
        inventory::boolean_flag(in.leaf, "all") || !inventory::string_flag(in.leaf, "idempotency-key").empty())
        return invalid();
    // The account is checked before the arguments, so a bad account is the error reported.
    const std::int64_t account = TRY(workspace_administration::id(in.account));
    const bool locate = verb == "locate";
    // locate takes no positional arguments; get, reconcile and continue take exactly one UUID.
    if (locate ? !in.arguments.empty() : (in.arguments.size() != 1 || !admin_people::uuid(in.arguments[0])))
        return invalid();

    Plan plan;
    plan.verb = std::string(verb);
    plan.account = static_cast<std::uint64_t>(account);
    // administrator is always false for locate, so locate always uses the non-administrative
    // prefix.
    plan.administrator = !locate && inventory::boolean_flag(in.leaf, "administrator");
    const std::string prefix = plan.administrator ? "/admin/spam/configuration-changes" : "/spam/configuration-changes";
    if (!locate) plan.original = in.arguments[0];
    // get needs no input document and returns here with the path prefix/UUID.
    if (verb == "get") {
        plan.path = prefix + "/" + *plan.original;
        return std::optional<Plan>(std::move(plan));
    }

    const std::string file = inventory::string_flag(in.leaf, "input");
    if (file.empty()) return invalid();
    // The file or stdin is read with a 1 MiB bound into an ErasedDocument, which owns the parsed
    // value until it is released.
    Document document(TRY(config::input_body_bounded(in.input, file, {}, config::kInputBound1MiB)));
    if (!(*document).is_object()) return invalid();
    if (locate) {
        TRY(locate_input(*document, in.account));
        plan.path = prefix + "/actions/locate";
    } else {
        // reconcile must confirm confirm_no_supplier_mutation, and continue must confirm
        // confirm_continue_original.
        const std::string_view confirmation =
            verb == "reconcile" ? "confirm_no_supplier_mutation" : "confirm_continue_original";
        // A decision needs --yes, a --confirm-change equal to the argument UUID, and a matching
        // document.
        if (!inventory::boolean_flag(in.leaf, "yes") ||
            inventory::string_flag(in.leaf, "confirm-change") != *plan.original ||
            !decision_input(*document, *plan.original, confirmation))
            return invalid();
        // With prefix "/spam/configuration-changes", UUID U and verb continue, this gives
        // "/spam/configuration-changes/U/actions/continue".
        plan.path = prefix + "/" + *plan.original + "/actions/" + plan.verb;
    }
    // Ownership of the document passes to the plan only after every check has passed; from here on
    // the plan's destructor wipes it.
    plan.input = document.release();
    return std::optional<Plan>(std::move(plan));
}

ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    std::optional<Plan> plan = TRY(prepare_plan(input));
    // An empty PlanPtr tells the registry that the command is not this module's.
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

}  // namespace spam_configurations
