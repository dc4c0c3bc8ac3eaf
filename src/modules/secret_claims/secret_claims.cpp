// The commands of the module: which paths it claims, how arguments and flags
// are checked before anything is sent, the plan of each command, the
// capability gate and the two credential reads.
#include "modules/secret_claims/secret_claims.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "engine/module.hpp"
#include "core/text.hpp"
#include "engine/validators.hpp"
#include "engine/workflow.hpp"
#include "modules/secret_claims/detail.hpp"
#include "state/endpoint.hpp"

namespace secret_claims {

using inventory::boolean_flag;
using inventory::string_flag;

namespace {

// Command paths this module takes on without any flag condition. "workspace accounts setup pdf" is
// not listed because handles accepts it only with --with-password.
constexpr std::string_view kDelivering[] = {
    "spam panel",
    "webhooks create",
    "webhooks signing-key",
    "domains transfer-code",
    "workspace accounts credentials reset",
    "workspace accounts credentials reveal",
    "workspace accounts credentials consume",
    "hosting subscriptions credentials reset",
    "hosting subscriptions credentials reveal",
    "exchange mailboxes credentials reveal",
    "admin workspace servers installer-token",
    "hosting subscriptions credentials get",
    "exchange mailboxes credentials get",
};

// True when text ends with tail; an empty tail always matches.
bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// A text member of at most max bytes with no control character.
bool bounded_text(const json::Value* value, std::size_t min, std::size_t max) {
    // Both bounds are inclusive and count bytes, so a two-byte UTF-8 character counts twice.
    return value != nullptr && value->is_string() && value->as_string().size() >= min &&
           value->as_string().size() <= max && !detail::has_control(value->as_string());
}

// Reads the webhook body from --from-file, bounded to 1 MiB. It must be an object with exactly
// three members: name, url and integration_id. A size of 3 with all three found leaves no room for
// another key.
Result<json::Value> webhook_input(app::App& app, const inventory::Matches& flags) {
    const std::string from_file = string_flag(flags, "from-file");
    if (from_file.empty()) return invalid();
    json::Value body = TRY(config::input_body_bounded(*app.input, from_file, {}, config::kInputBound1MiB));
    // Erases the parsed body before refusing, so rejected input does not linger in memory.
    const auto refuse = [&body]() {
        config::erase_json(body);
        return invalid();
    };
    if (!body.is_object() || body.size() != 3) return refuse();
    const json::Value* name = body.find("name");
    const json::Value* url = body.find("url");
    const json::Value* integration = body.find("integration_id");
    if (!bounded_text(name, 1, 80) || !bounded_text(url, 1, 2000) || !bounded_text(integration, 1, 80))
        return refuse();
    // The integration id must be a UUID and the url must pass protected_https.
    if (!dns_workflows::uuid(integration->as_string()) || !protected_https(url->as_string())) return refuse();
    return body;
}

// The two credential reads: user names and the version, never a secret.
Result<json::Value> credentials_get(app::App& app, const inventory::Matches& flags, const workflow::Session& session,
                                    std::string_view path, const std::vector<std::string>& arguments) {
    // The first argument is the resource id; it is also compared later with the id in the answer.
    if (arguments.empty()) return invalid();
    const std::string& argument = arguments.front();
    const std::string segment = TRY(endpoint::path_segment(argument));
    // A path starting with "hosting " reads a subscription and any other path reads a mailbox. The
    // field names below follow the same choice.
    const bool hosting = path.substr(0, 8) == "hosting ";
    const std::string relative = (hosting ? "/hosting/subscriptions/" : "/exchange/mailboxes/") + segment + "/credentials";
    const std::string full = TRY(config::account_path(session.profile.account, relative));
    json::Value answer = TRY(json_once(app, flags, session, "GET", full, nullptr, {}));
    // Erases the whole answer on every return, after the allowed fields have been copied out.
    struct Wipe {
        json::Value& v;
        ~Wipe() { config::erase_json(v); }
    } wipe{answer};

    const std::string_view identity_key = hosting ? "subscription_id" : "mailbox_id";
    const std::string_view user_keys[2] = {hosting ? "ftp_username" : "username",
                                           hosting ? "panel_username" : "principal_name"};
    const json::Value* data = answer.is_object() ? answer.find("data") : nullptr;
    const json::Value* meta = answer.is_object() ? answer.find("meta") : nullptr;
    if (data == nullptr || !data->is_object() || meta == nullptr || !meta->is_object()) return invalid();
    const json::Value* id = data->find(identity_key);
    // The answer's id must be an integer whose text equals the argument exactly, which ties the
    // answer to the requested resource.
    if (id == nullptr || !id->is_integer() || id->number_text() != argument) return invalid();
    const json::Value* etag = meta->find("etag");
    if (!bounded_text(etag, 1, 256)) return invalid();
    json::Value out = json::Value::object();
    out.set(std::string(identity_key), *id);
    for (std::string_view key : user_keys) {
        const json::Value* user = data->find(key);
        // Each user field must be present and be either null or text of up to 255 bytes. Nothing
        // else from data is copied into the result.
        if (user == nullptr || !(user->is_null() || bounded_text(user, 0, 255))) return invalid();
        out.set(std::string(key), *user);
    }
    json::Value meta_out = json::Value::object();
    meta_out.set("etag", *etag);
    json::Value result = json::Value::object();
    result.set("data", std::move(out));
    result.set("meta", std::move(meta_out));
    return result;
}

// The recognition and flag rules, then the plan of the command.
Result<Plan> plan_for(app::App& app, const inventory::Matches& flags, const workflow::Session& session,
                      std::string_view path, const std::vector<std::string>& arguments) {
    // A dry run needs no --file. Otherwise a file is required, and "-" is refused.
    const bool dry_run = boolean_flag(flags, "dry-run");
    if (!dry_run) {
        const std::string file = string_flag(flags, "file");
        if (file.empty() || file == "-") return invalid();
    }
    Plan plan;
    std::string segment;
    // Every command except webhooks create names a resource in its first argument. It is checked
    // as a safe segment and kept as plan.resource, which the fingerprint and the payload checks
    // use.
    if (path != "webhooks create") {
        if (arguments.empty()) return invalid();
        TRY(endpoint::safe_segment(arguments.front()));
        if (path == "webhooks signing-key" && !dns_workflows::uuid(arguments.front())) return invalid();
        segment = TRY(endpoint::path_segment(arguments.front()));
        plan.resource = arguments.front();
    }
    // Only a path ending in " reset" gives "reset", and every other path gives "reveal". The word
    // is used only in the password action routes.
    const std::string action = ends_with(path, " reset") ? "reset" : "reveal";

    if (path == "spam panel") {
        plan.issuer_path = "/spam/filters/" + segment + "/actions/panel";
        plan.consume_prefix = "/spam/credential-claims";
        plan.value_key = "url";
        plan.version = TRY(version(flags));
    } else if (path == "domains transfer-code") {
        plan.issuer_path = "/domains/" + segment + "/actions/transfer-code";
        plan.consume_prefix = "/domains/credential-claims";
        plan.value_key = "transfer_code";
        plan.version = TRY(version(flags));
    } else if (path == "webhooks signing-key") {
        plan.issuer_path = "/webhooks/" + segment + "/actions/rotate";
        plan.consume_prefix = "/webhooks/credential-claims";
        plan.value_key = "signing_secret";
        plan.version = TRY(version(flags));
    } else if (path == "exchange mailboxes credentials reveal") {
        plan.issuer_path = "/exchange/mailboxes/" + segment + "/actions/password-reveal";
        plan.consume_prefix = "/exchange/credential-claims";
        plan.value_key = "password";
        plan.version = TRY(version(flags));
    } else if (path == "webhooks create") {
        plan.body = TRY(webhook_input(app, flags));
        plan.issuer_path = "/webhooks";
        plan.consume_prefix = "/webhooks/credential-claims";
        plan.value_key = "signing_secret";
    } else if (path == "workspace accounts setup pdf" || path == "workspace accounts credentials reset" ||
               path == "workspace accounts credentials reveal") {
        // The workspace flag and the resource each become one path segment.
        const std::string workspace = TRY(endpoint::path_segment(string_flag(flags, "workspace")));
        const std::string base = "/workspaces/" + workspace + "/mailboxes/" + segment;
        plan.consume_prefix = "/credential-claims";
        if (ends_with(path, " pdf")) {
            plan.issuer_path = base + "/setup/pdf-claim";
            plan.value_key = "document_base64";
        } else {
            plan.issuer_path = base + "/actions/password-" + action;
            plan.value_key = "password";
        }
        plan.version = TRY(version(flags));
    } else if (path == "workspace accounts credentials consume") {
        // Consume has no issuer. Its argument is the claim UUID itself, and an idempotency key is
        // refused.
        if (!dns_workflows::uuid(arguments.front()) || !string_flag(flags, "idempotency-key").empty())
            return invalid();
        plan.consume_prefix = "/credential-claims";
        plan.value_key = "password";
    } else if (path == "hosting subscriptions credentials reset" || path == "hosting subscriptions credentials reveal") {
        // The kind must be ftp or panel and becomes part of the route, as in
        // "/actions/ftp-password-reset".
        const std::string kind = string_flag(flags, "kind");
        if (kind != "ftp" && kind != "panel") return invalid();
        plan.issuer_path = "/hosting/subscriptions/" + segment + "/actions/" + kind + "-password-" + action;
        plan.consume_prefix = "/hosting/credential-claims";
        plan.value_key = "password";
        plan.version = TRY(version(flags));
    } else {  // admin workspace servers installer-token
        // This last branch serves the installer-token path, whose argument must be a canonical
        // positive id.
        if (!text::canonical_positive_id(arguments.front())) return invalid();
        plan.version = TRY(version(flags));
        json::Value children = json::Value::object();
        // The book-host and meet-host flags are optional; an empty one is skipped and any other
        // must be a valid installer hostname.
        for (std::string_view child : {"book", "meet"}) {
            const std::string host = string_flag(flags, std::string(child) + "-host");
            if (host.empty()) continue;
            if (!admin_servers::installer_hostname(host)) return invalid();
            children.set(std::string(child), json::Value(host));
        }
        const std::string server = "/admin/workspace/servers/" + segment;
        const std::string full = TRY(config::account_path(session.profile.account, server));
        // The server is read first, so installer_review can check it against the resource,
        // version, account and hosts before any token is requested. The raw answer is erased right
        // after.
        json::Value answer = TRY(json_once(app, flags, session, "GET", full, nullptr, {}));
        auto review = admin_servers::installer_review(answer, plan.resource, plan.version, session.profile.account,
                                                      children);
        config::erase_json(answer);
        if (!review.ok()) return std::move(review).take_error();
        // Shown at once, so the operator sees what is approved before any
        // confirmation is asked for.
        TRY(app.progress(json::write_compact(review.value())));
        plan.review = std::move(review).take();
        // Hosts go into the request body only when at least one was given.
        if (children.size() > 0) plan.body.set("children", std::move(children));
        plan.issuer_path = server + "/actions/installer-token";
        plan.consume_prefix = "/admin/workspace/credential-claims";
        plan.value_key = "registration_token";
    }
    return plan;
}

}  // namespace

// Erases the request body when the plan goes out of scope.
Plan::~Plan() { config::erase_json(body); }

// Exit code 2, with one fixed message for every refused input, so the reply never says which check
// failed.
error::Error invalid() {
    return error::Error(2,
                        "Use the exact resource, current --version and a new private --file; one-time contents are "
                        "never printed.");
}

// Exit code 4. The claim is added only when it is a UUID, so the empty text passed when a journal
// holds no claim is left out.
error::Error unknown(std::string_view key, std::string_view claim) {
    std::string message = "Private delivery is not confirmed. Original request intent: " + std::string(key) + ".";
    if (dns_workflows::uuid(claim)) message += " Public claim UUID: " + std::string(claim) + ".";
    message +=
        " Preserve the private destination and inspect the original operation in the portal. Do not retry the "
        "issuer or consume request.";
    return error::Error(4, std::move(message));
}

// Surrounding double quotes are stripped, so a quoted ETag such as "abc" in quotes becomes abc.
// What remains must be 1 to 256 bytes with no control character.
Result<std::string> version(const inventory::Matches& flags) {
    std::string_view text = "";
    const std::string raw = string_flag(flags, "version");
    text = raw;
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    if (text.empty() || text.size() > 256 || detail::has_control(text)) return invalid();
    return std::string(text);
}

// At most 128 bytes with no control character; empty text passes.
bool scalar(std::string_view text) { return text.size() <= 128 && !detail::has_control(text); }

// 16 to 128 characters, each a letter, a digit, or one of . _ : -.
bool binding_key(std::string_view text) {
    if (text.size() < 16 || text.size() > 128) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == ':' || c == '-';
    });
}

// The pdf path is claimed only with --with-password; any other path only when it is listed in
// kDelivering.
ORVANTA_ASKED_EVERY_COMMAND bool handles(std::string_view path, const inventory::Matches& flags) {
    if (path == "workspace accounts setup pdf") return boolean_flag(flags, "with-password");
    return std::find(std::begin(kDelivering), std::end(kDelivering), path) != std::end(kDelivering);
}

// Reads the account's capabilities once. For every given path it requires an enabled POST
// operation whose route matches, and the first path without one ends with code 4.
Status capability(app::App& app, const inventory::Matches& flags, const workflow::Session& session,
                  const std::vector<std::string>& paths) {
    const std::string full = TRY(config::account_path(session.profile.account, "/capabilities"));
    json::Value answer = TRY(json_once(app, flags, session, "GET", full, nullptr, {}));
    struct Wipe {
        json::Value& v;
        ~Wipe() { config::erase_json(v); }
    } wipe{answer};
    // The operations list is read from data when the answer wraps it there, and otherwise from the
    // answer itself.
    const json::Value* list = answer.is_object() && answer.find("data") != nullptr ? answer.find("data") : &answer;
    const json::Value* operations = list->is_object() ? list->find("operations") : nullptr;
    if (operations == nullptr || !operations->is_array()) return invalid();
    for (const std::string& path : paths) {
        const bool found =
            std::any_of(operations->as_array().begin(), operations->as_array().end(), [&](const json::Value& entry) {
                if (!entry.is_object()) return false;
                const json::Value* method = entry.find("method");
                const json::Value* enabled = entry.find("enabled");
                const json::Value* route = entry.find("path");
                return method != nullptr && method->is_string() && method->as_string() == "POST" &&
                       enabled != nullptr && enabled->is_bool() && enabled->as_bool() && route != nullptr &&
                       route->is_string() && workflow::route_matches(route->as_string(), path);
            });
        if (!found)
            return error::Error(4, "This protected operation is not enabled for the selected company and connection.");
    }
    return {};
}

Result<std::optional<json::Value>> try_execute(app::App& app, const inventory::Matches& flags,
                                               const workflow::Session& session, std::string_view path,
                                               const std::vector<std::string>& arguments) {
    // An empty optional tells the caller the path is not this module's.
    if (!handles(path, flags)) return std::optional<json::Value>();
    // Credential reads return at once; every other path builds a plan and goes through
    // detail::deliver.
    if (ends_with(path, " credentials get"))
        return std::optional<json::Value>(TRY(credentials_get(app, flags, session, path, arguments)));
    Plan plan = TRY(plan_for(app, flags, session, path, arguments));
    return std::optional<json::Value>(TRY(detail::deliver(app, flags, session, plan)));
}

}  // namespace secret_claims
