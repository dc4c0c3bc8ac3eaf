// Running one command line: parsing, the gates every command passes, the
// built-in commands, and the hand-over to the module that claims the rest.
#include "dispatch/dispatch.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include "core/output.hpp"
#include "core/text.hpp"
#include "dispatch/builtins.hpp"
#include "dispatch/registry.hpp"
#include "engine/auth.hpp"
#include "engine/resources.hpp"
#include "engine/workflow.hpp"
#include "modules/download/download.hpp"
#include "modules/secret_claims/secret_claims.hpp"
#include "state/build_info.hpp"
#include "state/endpoint.hpp"
#include "state/mutation_identity.hpp"

namespace dispatch {

using inventory::boolean_flag;
using inventory::string_flag;
using inventory::strings_flag;

namespace {

// The first positional argument, or the empty text when none was given (the
// parser accepts a missing one; the command decides what absence means).
std::string first_argument(const std::vector<std::string>& arguments) {
    return arguments.empty() ? std::string() : arguments.front();
}

const char* const kExcluded =
    "Exchange is excluded from this API and CLI release and will be rebuilt separately. No request was submitted.";

// True when some '/'-segment of the path names the product. Escaped forms
// ("%65xchange", "%2565xchange") are decoded before comparing, and the query
// is cut off, so the gate sees the segments the server will route on.
bool api_path_names(std::string_view path, std::string_view product) {
    std::string current(path);
    for (int round = 0; round < 8; ++round) {
        std::string_view p = current;
        for (std::string_view seg : text::split(p, '/')) {
            if (text::iequals_ascii(seg, product)) return true;
            // Matrix parameters (";x") are cut like a query: servers route
            // on the segment before them.
            auto cut = seg.find_first_of("?#;");
            if (cut != std::string_view::npos && text::iequals_ascii(seg.substr(0, cut), product)) return true;
        }
        std::string next = text::percent_decode(current);
        if (next == current) break;
        current = std::move(next);
    }
    return false;
}

bool is_local_only(std::string_view path) {
    static const std::string_view local[] = {"login",       "logout",          "context use",
                                             "profiles use", "profiles remove", "auth login-service"};
    for (auto p : local)
        if (path == p) return true;
    return path.size() >= 9 && path.substr(path.size() - 9) == " download";
}

bool one_time_secret_refused(std::string_view path, std::string_view method, bool dry_run) {
    if (workflow::secret_consumption(path)) return !(dry_run && method == "POST");
    return workflow::secret_request(method, path) && !dry_run;
}

Status api_checks(const inventory::Matches& leaf, std::string_view api_path, std::string_view method) {
    TRY(endpoint::valid_api_path(api_path));
    if (api_path.substr(0, 5) == "/api/" || api_path.substr(0, 10) == "/accounts/")
        return error::Error::usage("Use a path relative to the selected account, such as /dns/zones.");
    if (method != "GET" && method != "PUT" && method != "POST" && method != "PATCH" && method != "DELETE")
        return error::Error::usage("Method must be GET, POST, PATCH, PUT or DELETE.");
    if (one_time_secret_refused(api_path, method, boolean_flag(leaf, "dry-run")))
        return error::Error::usage(
            "One-time credentials require a protected file export. Use a typed credentials, transfer-code, panel or "
            "webhook command with --file.");
    return {};
}


}  // namespace

Status execute(app::App& app, const std::vector<std::string>& args) {
    // 1. Nothing of an earlier command may leak into this one.
    app.reset_command_caches();

    // 2-3. Parse.
    inventory::Parsed parsed = inventory::parse(args);
    if (parsed.kind == inventory::Parsed::Kind::Display) {
        app.output += parsed.text;
        return {};
    }
    if (parsed.kind == inventory::Parsed::Kind::UsageError) {
        std::string message = parsed.text;
        while (!message.empty() && message.back() == '\n') message.pop_back();
        return error::Error::usage(std::move(message));
    }
    const std::string& path = parsed.path;
    const inventory::Matches& leaf = parsed.leaf;
    const std::vector<std::string>& arguments = parsed.arguments;

    // 4. Excluded products.
    const auto words = text::split_ascii_space(path);
    for (const std::string& product : app.excluded_products) {
        for (auto w : words)
            if (w == product) return error::Error(4, kExcluded);
    }
    for (const std::string& product : app.excluded_products) {
        if (product != "exchange") continue;
        if (path == "orders quote" && string_flag(leaf, "kind") == "exchange_mailbox")
            return error::Error(4, kExcluded);
        if (path == "api")
            for (const auto& a : arguments)
                if (api_path_names(a, product)) return error::Error(4, kExcluded);
    }

    // 5. Acknowledging an original operation is a narrow, read-only path.
    std::string acknowledgement = string_flag(leaf, "confirm-original-operation");
    if (!acknowledgement.empty()) {
        std::string method = text::ascii_upper(string_flag(leaf, "method"));
        bool method_ok = method == "PUT" || method == "POST" || method == "PATCH" || method == "DELETE";
        if (path != "api" || !auth::valid_principal_id("user:" + acknowledgement) || !method_ok ||
            boolean_flag(leaf, "dry-run") || !string_flag(leaf, "idempotency-key").empty())
            return error::Error::usage(
                "Use original acknowledgement only with the api command, the original mutation method/path/input "
                "and an existing automatic pending request. It performs read-only inspection and stops.");
    }

    // 6. Time limits fail before anything is sent.
    if (boolean_flag(leaf, "wait") || path == "operations watch") TRY(workflow::duration(string_flag(leaf, "timeout")));
    // The parser lets a positional argument be absent; a missing operation ID
    // is no safe ID, and it is said before any credential is looked at.
    if (path == "operations watch" && arguments.empty()) return error::Error::usage("Provide a single safe resource ID.");
    if (path == "login") TRY(browser_login_wait(string_flag(leaf, "timeout")));

    // 7. The build record, always as JSON.
    if (boolean_flag(leaf, "build-info")) return output::write_output(app.output, build_info::json(), "json", {});

    // 8. Local commands.
    if (path == "help") {
        app.output += TRY(inventory::help_text(arguments));
        return {};
    }
    if (path == "version") {
        json::Value record = build_info::json();
        const json::Value* v = record.find("version");
        json::Value result = json::Value::object();
        result.set("version", v != nullptr ? *v : json::Value());
        return app.print(leaf, result);
    }
    if (path == "completion") {
        if (arguments.empty()) return error::Error::usage("Choose bash, zsh, fish or powershell.");
        app.output += TRY(inventory::completion(arguments.front()));
        return {};
    }

    // A result format the command could not print is refused before anything
    // is sent or written: a change that went out would otherwise end as a
    // failure without its receipt, and the natural rerun would send it again.
    if (const std::string format = string_flag(leaf, "output"); !format.empty()) TRY(output::check_format(format));

    // 9. Previews exist only for API changes.
    if (boolean_flag(leaf, "dry-run") && is_local_only(path))
        return error::Error::usage(
            "--dry-run is only supported for API change previews, not login, local settings or file downloads.");

    // 10. Standard input can serve one purpose only.
    if (boolean_flag(leaf, "service-secret-stdin") && string_flag(leaf, "from-file") == "-")
        return error::Error::usage(
            "Service secret and JSON body cannot both use stdin; provide the body through a protected file.");

    // 11. The connection this command runs with.
    std::optional<std::string_view> env_profile;
    if (const char* v = std::getenv("ORVANTA_PROFILE")) env_profile = v;
    config::Selection selection = TRY(app.config_store.current(string_flag(leaf, "profile"), string_flag(leaf, "endpoint"),
                                                           string_flag(leaf, "account"), env_profile));

    // 12. The command's one client; nothing is sent yet.
    client::Client client = TRY(client::Client::create(selection.profile.endpoint, app.client_options));
    client.set_debug(boolean_flag(leaf, "debug"));
    client.set_debug_sink([&app](std::string_view line) {
        std::string_view text = line;
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        (void)app.progress(text);
    });

    // 13. Built-in connection commands.
    if (path == "profiles list") return profiles_list(app, leaf, selection);
    if (path == "profiles use") return profiles_use(app, leaf, first_argument(arguments));
    if (path == "context show") return context_show(app, leaf, selection);
    if (path == "login") return login(app, leaf, selection, client);
    if (path == "auth login-service") return login_service(app, leaf, selection, client);
    if (path == "logout") return logout(app, leaf, selection, client);
    if (path == "profiles remove") return profiles_remove(app, selection, first_argument(arguments));

    // 14. A claimant takes the whole command in place of a module plan; it
    // runs after the account gate and the token, like a plan. One-time
    // deliveries are asked first.
    const bool secret_claimed = secret_claims::handles(path, leaf);
    const bool claimed = secret_claimed || download::handles(path, leaf);

    // 15. Ask every module whether the command is theirs; each checks its
    // flags and reads its input files before anything is authenticated.
    const std::string& account = selection.profile.account;
    modules::PrepareInput prepare_input{
        path, leaf, arguments, account, selection.profile.endpoint, *app.input, app.config_store.dir()};
    std::vector<std::pair<int, modules::PlanPtr>> plans;
    for (const modules::Module& m : modules::registry()) {
        if (claimed) break;
        if (m.prepare == nullptr) continue;
        modules::PlanPtr plan = TRY(m.prepare(prepare_input));
        if (plan) plans.emplace_back(m.execute_rank, std::move(plan));
    }
    std::optional<resources::Route> route;
    if (!claimed) route = TRY(resources::prepare(path, arguments, leaf));

    // 16. Nothing else is verified in this version yet.
    const bool is_api = path == "api";
    if (!claimed && plans.empty() && !route && !is_api && path != "operations watch" && path != "context use")
        return error::Error::usage(
            "This command is not yet verified in this version of orvanta. The existing tested implementation "
            "remains the reference until that verification passes.");

    // 17. Company account.
    if ((claimed || !plans.empty() || (route && route->account_scoped) || is_api || path == "operations watch") &&
        !config::numeric_account(account))
        return error::Error::usage(
            "Select a numeric company account with --account ID or orvanta context use --account NAME.");

    // 18. The api command's own checks, all before any token is read.
    std::string method = route ? route->method : text::ascii_upper(string_flag(leaf, "method"));
    std::string api_path = is_api && !arguments.empty() ? arguments.front() : std::string();
    if (is_api) TRY(api_checks(leaf, api_path, method));

    // 19-20. The request body of a change.
    std::optional<json::Value> body;
    if (!claimed && plans.empty() && (is_api || (route && route->method != "GET"))) {
        std::uint64_t limit = mutation_identity::input_limit(!acknowledgement.empty(), method,
                                                             is_api ? std::string_view(api_path) : route->path);
        body = TRY(config::input_body_bounded(*app.input, string_flag(leaf, "from-file"), strings_flag(leaf, "set"), limit));
        if (is_api && method == "GET" && body->is_object() && !body->as_object().empty())
            return error::Error::usage("GET input belongs in the query string, not a request body.");
        std::string confirm = string_flag(leaf, "confirm-resource");
        if (route && !confirm.empty() && route->method == "DELETE") {
            TRY(endpoint::safe_segment(confirm));
            body->set("confirm_resource_id", confirm);
        }
    }

    // 21. The full path, and the one-time secrets that only a protected file may take.
    std::string full_path;
    if (!claimed && route && plans.empty()) {
        if (route->account_scoped) {
            full_path = TRY(config::account_path(account, route->path));
        } else {
            TRY(endpoint::valid_api_path(route->path));
            full_path = "/api/v1" + route->path;
        }
        if (one_time_secret_refused(full_path, route->method, boolean_flag(leaf, "dry-run")))
            return error::Error::usage(
                "One-time credentials require a protected file export. Use a typed credentials, transfer-code, "
                "panel or webhook command with --file.");
    }

    // 22-23. Authenticate once, early, so a command without credentials does no work.
    { secret::Secret bearer = TRY(app.token(selection.profile_name, selection.profile, client, leaf)); }
    workflow::Session session{&client, selection.profile_name, selection.profile};

    // 24. Run exactly one thing.
    if (secret_claimed) {
        std::optional<json::Value> document = TRY(secret_claims::try_execute(app, leaf, session, path, arguments));
        if (!document) return error::Error::usage("Protected command was not handled.");
        return app.print(leaf, *document);
    }
    if (claimed) {
        std::optional<json::Value> document = TRY(download::try_execute(app, leaf, session, path, arguments));
        if (!document) return download::refused();
        return app.print(leaf, *document);
    }
    if (!plans.empty()) {
        std::stable_sort(plans.begin(), plans.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return plans.front().second->execute(app, leaf, session);
    }
    if (path == "context use") return context_use(app, leaf, selection, client);
    if (path == "operations watch") return app.watch(leaf, session, first_argument(arguments));
    if (is_api) {
        if (api_path.empty() || api_path[0] != '/' || (api_path.size() > 1 && api_path[1] == '/'))
            return error::Error::usage("API path must start with a single /.");
        full_path = TRY(config::account_path(account, api_path));
    }
    if (method == "GET") {
        if (workflow::secret_consumption(full_path))
            return error::Error::usage("One-time credentials require a protected file export.");
        return app.read(leaf, session, full_path);
    }
    // A change: the full safe path, then optionally the server operation.
    client::Headers headers;
    std::string version = string_flag(leaf, "version");
    if (!version.empty()) headers["If-Match"] = version;
    workflow::Request request(method, full_path, std::move(body), std::move(headers));
    json::Value result = TRY(workflow::send(app, leaf, session, request, workflow::unchanged));
    if (is_api && !acknowledgement.empty()) return app.print(leaf, result);
    result = TRY(workflow::wait_if_requested(app, leaf, session, std::move(result)));
    return app.print(leaf, result);
}

Status context_use(app::App& app, const inventory::Matches& leaf, const config::Selection& selection,
                        const client::Client& client) {
    std::string wanted = string_flag(leaf, "account");
    if (wanted.empty()) return error::Error::usage("Use context use --account ID_OR_EXACT_NAME.");
    secret::Secret bearer = TRY(app.token(selection.profile_name, selection.profile, client, leaf));
    auto answer = TRY(client.request_with_status("GET", "/api/v1/accounts", nullptr, {}, bearer.view()));
    const json::Value* data = answer.value.find("data");
    if (data == nullptr || !data->is_array()) return error::Error(1, "Invalid accounts response.");
    std::vector<std::string> matches;
    for (const json::Value& item : data->as_array()) {
        if (!item.is_object()) continue;
        const json::Value* id = item.find("id");
        std::string id_text = workflow::string_id(id != nullptr ? *id : json::Value());
        bool match = id_text == wanted;
        for (const char* key : {"name", "display_name", "company_name", "slug"}) {
            const json::Value* v = item.find(key);
            if (v != nullptr && v->is_string() && text::iequals_ascii(v->as_string(), wanted)) match = true;
        }
        if (match) matches.push_back(id_text);
    }
    if (matches.size() != 1 || !config::numeric_account(matches.front()))
        return error::Error::usage(
            "Company is unavailable or its name is ambiguous. Use an accessible numeric ID from accounts list.");
    config::Profile chosen = selection.profile;
    chosen.account = config::canonical_account(matches.front());
    const std::string& name = selection.profile_name;
    TRY(app.config_store.update([&](config::Config& c) -> Status {
        auto it = c.profiles.find(name);
        if (it == c.profiles.end()) {
            c.profiles[name] = chosen;
        } else {
            it->second.account = chosen.account;
        }
        return {};
    }));
    json::Value result = json::Value::object();
    result.set("profile", name);
    result.set("endpoint", chosen.endpoint);
    result.set("account", chosen.account);
    return app.print(leaf, result);
}

Status profiles_list(app::App& app, const inventory::Matches& leaf, const config::Selection& selection) {
    json::Array rows;
    for (const auto& [name, profile] : selection.config.profiles) {
        json::Value row = json::Value::object();
        row.set("name", name);
        row.set("endpoint", profile.endpoint);
        row.set("account", profile.account);
        row.set("active", name == selection.config.active);
        rows.push_back(std::move(row));
    }
    json::Value result = json::Value::object();
    result.set("data", json::Value(std::move(rows)));
    return app.print(leaf, result);
}

Status profiles_use(app::App& app, const inventory::Matches& leaf, const std::string& name) {
    // The change is applied to the file as it is now, under its write lock,
    // so a profile another process saved meanwhile survives.
    TRY(app.config_store.update([&](config::Config& c) -> Status {
        if (c.profiles.find(name) == c.profiles.end())
            return error::Error::usage("Unknown profile. Create one with login --profile NAME.");
        c.active = name;
        return {};
    }));
    json::Value result = json::Value::object();
    result.set("profile", name);
    return app.print(leaf, result);
}

Status context_show(app::App& app, const inventory::Matches& leaf, const config::Selection& selection) {
    json::Value result = json::Value::object();
    result.set("profile", selection.profile_name);
    result.set("endpoint", selection.profile.endpoint);
    result.set("account", selection.profile.account);
    return app.print(leaf, result);
}

}  // namespace dispatch
