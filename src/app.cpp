/*
 * Runs one command-line command from parsed arguments to a printed result, and supplies the
 * console, browser opener and typed confirmation it uses. App::execute passes each command through
 * fixed gates in order: parsing, product exclusion, flag and timeout checks, local commands,
 * profile and client setup, module and route preparation, and body reading. One authentication
 * follows, and then exactly one action runs. Flag, input and path checks run before the token is
 * fetched. Results go through print into the output buffer, while progress lines go to standard
 * error at once or into errors, and are always recorded in progress_shown.
 */
#include "app.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>

#include "auth.hpp"
#include "endpoint.hpp"
#include "modules.hpp"
#include "mutation_identity.hpp"
#include "resources.hpp"
#include "build_info.hpp"
#include "output.hpp"
#include "text.hpp"
#include "workflow.hpp"

extern char** environ;

namespace app {

using inventory::boolean_flag;
using inventory::string_flag;
using inventory::strings_flag;

// Only descriptor 1 being a terminal counts; print combines this with interactive to choose table
// over JSON.
bool SystemConsole::stdout_is_terminal() { return ::isatty(1) == 1; }

Status SystemConsole::write_error_now(std::string_view bytes) {
    // One write per line keeps concurrent lines whole.
    std::size_t done = 0;
    // Loops because write may take fewer bytes than asked; a negative return ends with an I/O
    // error, and bytes already written stay written.
    while (done < bytes.size()) {
        ssize_t n = ::write(2, bytes.data() + done, bytes.size() - done);
        if (n < 0) return error::Error::io();
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Status open_browser(std::string_view url) {
    // argv form, no shell: the URL is one argument whatever it holds. The
    // opener's chatter is discarded and it is not waited for.
    std::string target(url);
    // The child's descriptors 0, 1 and 2 are reopened on /dev/null; the actions object is
    // destroyed right after the spawn, whether or not it succeeded.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char prog[] = "xdg-open";
    // target is a mutable copy because argv entries must be char*; both it and prog outlive the
    // spawn call.
    char* argv[] = {prog, target.data(), nullptr};
    pid_t pid = 0;
    // posix_spawnp searches PATH for xdg-open and hands on this process's whole environment.
    int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // Only a failure to start the opener is reported; pid is not kept, so the child's exit status
    // is never read.
    if (rc != 0) return error::Error(1, "Could not open a browser.");
    return {};
}

// Parses the timeout with workflow::duration and caps it at 900 seconds, so a parsed hour becomes
// 900 s; a parse error comes back unchanged through TRY.
Result<std::chrono::nanoseconds> browser_login_wait(std::string_view timeout_text) {
    auto d = TRY(workflow::duration(timeout_text));
    return std::min(d, std::chrono::nanoseconds(std::chrono::seconds(900)));
}

// Takes ownership of every injected piece; credential_store, environment_token and live_errors
// keep their defaults until system() or a test sets them.
App::App(config::ConfigStore store, std::unique_ptr<io::Reader> in, bool is_interactive,
         std::unique_ptr<Console> con, BrowserOpener opener)
    : config_store(std::move(store)),
      input(std::move(in)),
      interactive(is_interactive),
      console(std::move(con)),
      browser_opener(std::move(opener)) {}

App::~App() = default;

// Builds the real App: input from descriptor 0, interactive only if that descriptor is a terminal,
// the keyring under the configuration directory, and progress written live.
Result<App> App::system() {
    auto store = TRY(config::ConfigStore::system());
    // The directory is copied before store is moved into the App, because the keyring below still
    // needs it.
    std::filesystem::path dir = store.dir();
    App a(std::move(store), std::make_unique<io::FdReader>(0), ::isatty(0) == 1,
          std::make_unique<SystemConsole>(), open_browser);
    a.credential_store =
        std::make_unique<credentials::SystemKeyring>(dir, std::make_shared<credentials::NativeKeyring>());
    a.live_errors = true;
    // The environment token is taken only when it is valid UTF-8; otherwise it is ignored without
    // an error and environment_token is left unset.
    if (const char* tok = std::getenv("ORVANTA_ACCESS_TOKEN"); tok != nullptr && json::valid_utf8(tok))
        a.environment_token = secret::Secret(tok);
    return a;
}

void App::reset_command_caches() {
    // Secret and token of a service client wipe themselves when dropped.
    service_client.reset();
    principal_cache.reset();
}

Status App::print(const inventory::Matches& leaf, const json::Value& value) {
    std::string format = string_flag(leaf, "output");
    // Without --output the format is table only when interactive and standard output is a
    // terminal, so piped output is JSON even in an interactive session.
    if (format.empty()) format = (interactive && console->stdout_is_terminal()) ? "table" : "json";
    return output::write_output(output, value, format, strings_flag(leaf, "fields"));
}

// Each line gets its newline here and is always recorded in progress_shown. Only where it goes
// differs: standard error at once when live_errors is set, otherwise the errors buffer.
Status App::progress(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    progress_shown += text;
    if (live_errors) return console->write_error_now(text);
    errors += text;
    return {};
}

Status App::confirm(const inventory::Matches& leaf, std::string_view account, std::string_view label) {
    // --yes skips the prompt; without it, --no-input or a non-terminal standard input turns the
    // change into a usage error rather than waiting for a reply.
    if (boolean_flag(leaf, "yes")) return {};
    if (boolean_flag(leaf, "no-input") || !interactive)
        return error::Error::usage("This action needs explicit --yes; server approval and policies still apply.");
    TRY(progress("Company account " + std::string(account) + " \xE2\x80\x94 " + std::string(label) +
                 "\nType the company account ID to confirm:"));
    std::string reply;
    // Reads one byte at a time so nothing past the newline is consumed from the shared input.
    // Reading stops at a newline, at end of input, or once the reply reaches 100 bytes, leaving
    // the rest of a long line unread.
    while (reply.size() < 100) {
        char byte = 0;
        std::size_t got = TRY(input->read(&byte, 1));
        if (got == 0 || byte == '\n') break;
        unsigned char b = static_cast<unsigned char>(byte);
        if (b < 0x80) {
            reply.push_back(byte);
        } else {  // each byte stands for the character with that code
            // Example: byte 0xE9 becomes 0xC3 0xA9, since 0xE9 >> 6 is 3 and 0xE9 & 0x3F is 0x29.
            reply.push_back(static_cast<char>(0xC0 | (b >> 6)));
            reply.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    // After trimming, the reply must equal the account exactly: "  123 " confirms account 123, but
    // "0123" does not.
    if (text::trim_unicode_space(reply) != account)
        return error::Error::usage("Confirmation did not match; nothing was submitted.");
    return {};
}

namespace {

// The one message used for every exclusion refusal in execute, always with error code 4.
const char* const kExcluded =
    "Exchange is excluded from this API and CLI release and will be rebuilt separately. No request was submitted.";

// True when some '/'-segment of the path names the product. Escaped forms
// ("%65xchange", "%2565xchange") are decoded before comparing, and the query
// is cut off, so the gate sees the segments the server will route on.
bool api_path_names(std::string_view path, std::string_view product) {
    // Checks the segments, then percent-decodes the whole path once, for at most 8 rounds or until
    // decoding changes nothing. Example: "/%2565xchange" fails round 0 and decodes to
    // "/%65xchange". That fails round 1 and decodes to "/exchange", which matches in round 2. A
    // path still changing after 8 rounds is not matched.
    std::string current(path);
    for (int round = 0; round < 8; ++round) {
        std::string_view p = current;
        for (std::string_view seg : text::split(p, '/')) {
            if (text::iequals_ascii(seg, product)) return true;
            // A segment carrying a query or fragment, such as "Exchange?x=1", is compared only up
            // to its first ? or #, ignoring ASCII case.
            auto cut = seg.find_first_of("?#");
            if (cut != std::string_view::npos && text::iequals_ascii(seg.substr(0, cut), product)) return true;
        }
        std::string next = text::percent_decode(current);
        if (next == current) break;
        current = std::move(next);
    }
    return false;
}

// True for the listed paths matched whole, and for any path ending in " download" (9 characters,
// counting the space); "files download" qualifies, a bare "download" does not.
bool is_local_only(std::string_view path) {
    static const std::string_view local[] = {"login",       "logout",          "context use",
                                             "profiles use", "profiles remove", "auth login-service"};
    for (auto p : local)
        if (path == p) return true;
    return path.size() >= 9 && path.substr(path.size() - 9) == " download";
}

}  // namespace

Status App::execute(const std::vector<std::string>& args) {
    // 1. Nothing of an earlier command may leak into this one.
    reset_command_caches();

    // 2-3. Parse.
    inventory::Parsed parsed = inventory::parse(args);
    // Text the parser produced itself is appended to output, and the command ends successfully
    // before any other check.
    if (parsed.kind == inventory::Parsed::Kind::Display) {
        output += parsed.text;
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
    // Any whole word of the command path equal to an excluded product refuses the command, e.g.
    // path "exchange mailboxes" with product "exchange".
    for (const std::string& product : excluded_products) {
        for (auto w : words)
            if (w == product) return error::Error(4, kExcluded);
    }
    // Exchange can also be reached indirectly, through an exchange_mailbox quote or a raw api
    // path; these checks run only while "exchange" is in excluded_products.
    for (const std::string& product : excluded_products) {
        if (product != "exchange") continue;
        if (path == "orders quote" && string_flag(leaf, "kind") == "exchange_mailbox")
            return error::Error(4, kExcluded);
        // Every positional argument of api is checked, not only the first.
        if (path == "api")
            for (const auto& a : arguments)
                if (api_path_names(a, product)) return error::Error(4, kExcluded);
    }

    // 5. Acknowledging an original operation is a narrow, read-only path.
    std::string acknowledgement = string_flag(leaf, "confirm-original-operation");
    // An acknowledgement is accepted only for api with a mutating method, no --dry-run and no
    // --idempotency-key, and only when "user:" plus its value is a valid principal ID.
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
    if (path == "login") TRY(browser_login_wait(string_flag(leaf, "timeout")));

    // 7. The build record, always as JSON.
    if (boolean_flag(leaf, "build-info")) return output::write_output(output, build_info::json(), "json", {});

    // 8. Local commands.
    if (path == "help") {
        output += TRY(inventory::help_text(arguments));
        return {};
    }
    if (path == "version") {
        // Only the version member of the build record is printed, as null if it is missing.
        json::Value record = build_info::json();
        const json::Value* v = record.find("version");
        json::Value result = json::Value::object();
        result.set("version", v != nullptr ? *v : json::Value());
        return print(leaf, result);
    }
    if (path == "completion") {
        if (arguments.empty()) return error::Error::usage("Choose bash, zsh, fish or powershell.");
        output += TRY(inventory::completion(arguments.front()));
        return {};
    }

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
    // ORVANTA_PROFILE is passed as a view into the environment, alongside the --profile,
    // --endpoint and --account flags; config_store.current settles which applies.
    if (const char* v = std::getenv("ORVANTA_PROFILE")) env_profile = v;
    config::Selection selection = TRY(config_store.current(string_flag(leaf, "profile"), string_flag(leaf, "endpoint"),
                                                           string_flag(leaf, "account"), env_profile));

    // 12. The command's one client; nothing is sent yet.
    client::Client client = TRY(client::Client::create(selection.profile.endpoint, client_options));
    client.set_debug(boolean_flag(leaf, "debug"));
    // Debug lines go through progress, so they reach standard error live or land in errors. One
    // trailing newline is dropped because progress adds its own, and a failed progress write is
    // not reported back to the client.
    client.set_debug_sink([this](std::string_view line) {
        std::string_view text = line;
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        (void)progress(text);
    });

    // 13. Built-in connection commands.
    if (path == "profiles list") return profiles_list(leaf, selection);
    if (path == "profiles use") return profiles_use(leaf, arguments.front());
    if (path == "context show") return context_show(leaf, selection);
    if (path == "login") return login(leaf, selection, client);
    if (path == "auth login-service") return login_service(leaf, selection, client);
    if (path == "logout") return logout(leaf, selection, client);
    if (path == "profiles remove") return profiles_remove(selection, arguments.front());

    // 14-15. Ask every module whether the command is theirs; each checks its
    // flags and reads its input files before anything is authenticated.
    const std::string& account = selection.profile.account;
    modules::PrepareInput prepare_input{path, leaf, arguments, account, selection.profile.endpoint, *input};
    std::vector<std::pair<int, modules::PlanPtr>> plans;
    // Each module with a prepare function is asked in registry order. A null plan means the
    // command is not theirs. An error from any prepare ends the command, even if a later module
    // would have taken it.
    for (const modules::Module& m : modules::registry()) {
        if (m.prepare == nullptr) continue;
        modules::PlanPtr plan = TRY(m.prepare(prepare_input));
        if (plan) plans.emplace_back(m.execute_rank, std::move(plan));
    }
    // The route is prepared too; when a module plan exists it takes precedence, and the body and
    // full-path steps below are skipped.
    std::optional<resources::Route> route = TRY(resources::prepare(path, arguments, leaf));

    // 16. Nothing else is verified in this version yet.
    const bool is_api = path == "api";
    // context use and operations watch need neither a plan nor a route; every other command needs
    // one of the two, or must be api.
    if (plans.empty() && !route && !is_api && path != "operations watch" && path != "context use")
        return error::Error::usage(
            "This command is not yet verified in this version of orvanta. The existing tested implementation "
            "remains the reference until that verification passes.");

    // 17. Company account.
    if ((!plans.empty() || (route && route->account_scoped) || is_api || path == "operations watch") &&
        !config::numeric_account(account))
        return error::Error::usage(
            "Select a numeric company account with --account ID or orvanta context use --account NAME.");

    // 18. The api command's own checks, all before any token is read.
    std::string method = route ? route->method : text::ascii_upper(string_flag(leaf, "method"));
    // api without an argument gets an empty path, which api_checks then hands to valid_api_path.
    std::string api_path = is_api && !arguments.empty() ? arguments.front() : std::string();
    if (is_api) TRY(api_checks(leaf, api_path, method));

    // 19-20. The request body of a change.
    std::optional<json::Value> body;
    // Only generic requests read a body here; module plans read their own input during prepare,
    // and a GET route reads none. An api GET reads input too, so that a non-empty object body can
    // be refused.
    if (plans.empty() && (is_api || (route && route->method != "GET"))) {
        // The size limit depends on whether this is an acknowledgement, on the method, and on the
        // relative path, taken from the api argument or the route.
        std::uint64_t limit = mutation_identity::input_limit(!acknowledgement.empty(), method,
                                                             is_api ? std::string_view(api_path) : route->path);
        body = TRY(config::input_body_bounded(*input, string_flag(leaf, "from-file"), strings_flag(leaf, "set"), limit));
        if (is_api && method == "GET" && body->is_object() && !body->as_object().empty())
            return error::Error::usage("GET input belongs in the query string, not a request body.");
        std::string confirm = string_flag(leaf, "confirm-resource");
        // --confirm-resource goes into the body only for DELETE routes, and only after it passes
        // safe_segment.
        if (route && !confirm.empty() && route->method == "DELETE") {
            TRY(endpoint::safe_segment(confirm));
            body->set("confirm_resource_id", confirm);
        }
    }

    // 21. The full path, and the one-time secrets that only a protected file may take.
    std::string full_path;
    // Account-scoped routes are placed under the account by account_path; others are validated and
    // prefixed, e.g. route path "/accounts" becomes "/api/v1/accounts".
    if (route && plans.empty()) {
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
    { secret::Secret bearer = TRY(token(selection.profile_name, selection.profile, client, leaf)); }
    workflow::Session session{&client, selection.profile_name, selection.profile};

    // 24. Run exactly one thing.
    if (!plans.empty()) {
        // The lowest execute_rank wins; stable_sort keeps registry order among equal ranks, so the
        // earlier module runs and the other plans are discarded without running.
        std::stable_sort(plans.begin(), plans.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return plans.front().second->execute(*this, leaf, session);
    }
    if (path == "context use") return context_use(leaf, selection, client);
    if (path == "operations watch") return watch(leaf, session, arguments.front());
    if (is_api) {
        // The api path must start with exactly one slash: "/dns/zones" passes, while "dns/zones"
        // and "//dns" are refused.
        if (api_path.empty() || api_path[0] != '/' || (api_path.size() > 1 && api_path[1] == '/'))
            return error::Error::usage("API path must start with a single /.");
        full_path = TRY(config::account_path(account, api_path));
    }
    if (method == "GET") {
        // Reads are refused on secret-consuming paths, whatever --dry-run says.
        if (workflow::secret_consumption(full_path))
            return error::Error::usage("One-time credentials require a protected file export.");
        return read(leaf, session, full_path);
    }
    // A change: the full safe path, then optionally the server operation.
    client::Headers headers;
    std::string version = string_flag(leaf, "version");
    // --version is sent as If-Match, so the server can refuse the change if the resource no longer
    // matches that version.
    if (!version.empty()) headers["If-Match"] = version;
    workflow::Request request(method, full_path, std::move(body), std::move(headers));
    json::Value result = TRY(workflow::send(*this, leaf, session, request, workflow::unchanged));
    // An acknowledged api change prints the send result at once and is never waited on.
    if (is_api && !acknowledgement.empty()) return print(leaf, result);
    result = TRY(workflow::wait_if_requested(*this, leaf, session, std::move(result)));
    return print(leaf, result);
}

// The path must be relative to the account, so "/api/v1/x" and "/accounts/5/x" are refused; substr
// on a shorter path yields the whole path, which simply compares unequal.
Status App::api_checks(const inventory::Matches& leaf, std::string_view api_path, std::string_view method) {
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

bool App::one_time_secret_refused(std::string_view path, std::string_view method, bool dry_run) {
    // Secret-consuming paths pass only as a POST dry run, and secret-requesting paths pass only as
    // a dry run; e.g. a consuming path with GET and --dry-run is still refused.
    if (workflow::secret_consumption(path)) return !(dry_run && method == "POST");
    return workflow::secret_request(method, path) && !dry_run;
}

// Resolves --account to one account ID through the accounts list, then saves it into the current
// profile.
Status App::context_use(const inventory::Matches& leaf, const config::Selection& selection,
                        const client::Client& client) {
    std::string wanted = string_flag(leaf, "account");
    if (wanted.empty()) return error::Error::usage("Use context use --account ID_OR_EXACT_NAME.");
    secret::Secret bearer = TRY(token(selection.profile_name, selection.profile, client, leaf));
    auto answer = TRY(client.request_with_status("GET", "/api/v1/accounts", nullptr, {}, bearer.view()));
    const json::Value* data = answer.value.find("data");
    if (data == nullptr || !data->is_array()) return error::Error(1, "Invalid accounts response.");
    std::vector<std::string> matches;
    for (const json::Value& item : data->as_array()) {
        // Non-object items are skipped; an item counts once, even if its id and several of its
        // names all match.
        if (!item.is_object()) continue;
        const json::Value* id = item.find("id");
        std::string id_text = workflow::string_id(id != nullptr ? *id : json::Value());
        bool match = id_text == wanted;
        for (const char* key : {"name", "display_name", "company_name", "slug"}) {
            const json::Value* v = item.find(key);
            // The id must match exactly, but names match ignoring ASCII case, so "ACME" finds
            // "Acme".
            if (v != nullptr && v->is_string() && text::iequals_ascii(v->as_string(), wanted)) match = true;
        }
        if (match) matches.push_back(id_text);
    }
    // Zero matches are refused, and so are two items such as one with id "12" and another named
    // "12", and a single match whose id is not numeric.
    if (matches.size() != 1 || !config::numeric_account(matches.front()))
        return error::Error::usage(
            "Company is unavailable or its name is ambiguous. Use an accessible numeric ID from accounts list.");
    config::Profile chosen = selection.profile;
    chosen.account = config::canonical_account(matches.front());
    const std::string& name = selection.profile_name;
    // The update works on the stored file: a profile missing from it is added whole, while an
    // existing one changes only its account and keeps its other stored fields.
    TRY(config_store.update([&](config::Config& c) -> Status {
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
    return print(leaf, result);
}

// Lists every profile of the configuration read at selection, marking the one named as active; no
// request is sent.
Status App::profiles_list(const inventory::Matches& leaf, const config::Selection& selection) {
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
    return print(leaf, result);
}

Status App::profiles_use(const inventory::Matches& leaf, const std::string& name) {
    // The change is applied to the file as it is now, under its write lock,
    // so a profile another process saved meanwhile survives.
    TRY(config_store.update([&](config::Config& c) -> Status {
        // An unknown name returns the usage error out of update, and TRY passes it on before
        // anything is printed.
        if (c.profiles.find(name) == c.profiles.end())
            return error::Error::usage("Unknown profile. Create one with login --profile NAME.");
        c.active = name;
        return {};
    }));
    json::Value result = json::Value::object();
    result.set("profile", name);
    return print(leaf, result);
}

// Shows the resolved selection only, with no request and no token.
Status App::context_show(const inventory::Matches& leaf, const config::Selection& selection) {
    json::Value result = json::Value::object();
    result.set("profile", selection.profile_name);
    result.set("endpoint", selection.profile.endpoint);
    result.set("account", selection.profile.account);
    return print(leaf, result);
}

}  // namespace app
