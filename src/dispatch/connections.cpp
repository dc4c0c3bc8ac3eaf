// The built-in commands that create, remove and sign out of connections.
#include "core/text.hpp"
#include "dispatch/builtins.hpp"
#include "engine/auth.hpp"
#include "engine/browser_login.hpp"
#include "engine/workflow.hpp"

namespace dispatch {

using inventory::boolean_flag;
using inventory::string_flag;
using inventory::strings_flag;

namespace {

// Exit code 3, used when compare_and_delete finds another value, or when a damaged entry turns
// readable before it could be cleared.
const char* const kChangedDuringLogout =
    "The connection changed during logout. The newer local connection was preserved; inspect it before logging out "
    "again.";

// Exit code 1 after clear_corrupt removed a damaged entry: no token could be read, so none was
// sent for revocation.
const char* const kClearedDamaged =
    "The stored credentials of this connection were damaged and have been removed; server revocation was not "
    "possible. Revoke this connection in the portal.";

// Writes the profile and makes it active; on failure the token just stored is
// put back as it was (or removed when there was none), so the keychain never
// holds a token for a connection the configuration does not know.
Status save_connection(app::App& app, const std::string& name, const config::Profile& profile, std::string_view key,
                       const std::optional<secret::Secret>& previous) {
    Status saved = app.config_store.update([&](config::Config& c) -> Status {
        c.profiles[name] = profile;
        c.active = name;
        return {};
    });
    // On a failed write the keychain is put back; the results of set and remove are ignored and
    // the write's own error is returned.
    if (saved.ok()) return saved;
    if (previous)
        (void)app.credential_store->set(key, previous->view());
    else
        (void)app.credential_store->remove(key);
    return saved;
}

// What the keychain holds for key before a login overwrites it.
std::optional<secret::Secret> current_value(app::App& app, std::string_view key) {
    auto got = app.credential_store->get(key);
    // Any read failure, missing or damaged, counts as no previous value, so a failed save then
    // removes the key.
    if (!got.ok()) return std::nullopt;
    return std::move(got).take();
}

// The approval address as a terminal may show it: every byte outside
// printable ASCII percent-encoded, which a browser reads as the same address,
// so text from the portal's discovery answer cannot drive the terminal.
std::string terminal_url(std::string_view url) {
    // Bytes 0x21 to 0x7E are kept; space, control bytes, DEL and every non-ASCII byte become %XX,
    // so "a b\x1b" becomes "a%20b%1B".
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (char c : url) {
        const auto b = static_cast<unsigned char>(c);
        if (b > 0x20 && b < 0x7F) {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

}  // namespace

Result<std::chrono::nanoseconds> browser_login_wait(std::string_view timeout_text) {
    auto d = TRY(workflow::duration(timeout_text));
    // Errors of workflow::duration pass up through TRY; "1h" gives 900 s, "30s" stays 30 s.
    return std::min(d, std::chrono::nanoseconds(std::chrono::seconds(900)));
}

Status login(app::App& app, const inventory::Matches& leaf, const config::Selection& selection, const client::Client& client) {
    if (boolean_flag(leaf, "no-input"))
        return error::Error::usage(
            "Interactive login needs browser approval. For unattended use choose auth login-service --client-id ID "
            "--secret-stdin.");
    // Every step up to the flow can fail through TRY before the user is asked for anything; the
    // client id comes from the discovery answer, not from the profile.
    auto limit = TRY(browser_login_wait(string_flag(leaf, "timeout")));
    auth::Discovery discovery = TRY(auth::Discovery::read(client));
    config::Profile profile = selection.profile;
    profile.client_id = discovery.client_id;
    std::vector<std::string> scopes = TRY(discovery.selected_scopes(strings_flag(leaf, "scope")));
    auth::BrowserFlow flow = TRY(auth::BrowserFlow::create(profile, discovery, scopes));

    TRY(app.progress("Approve the connection in your browser. Check the company and requested permissions."));
    // Where no browser opens (none installed, no display) the user opens the
    // address elsewhere. It holds the state and the proof key's challenge,
    // never the verifier.
    bool opened = !boolean_flag(leaf, "no-browser") && app.browser_opener && app.browser_opener(flow.url()).ok();
    if (!opened) TRY(app.progress(terminal_url(flow.url())));

    auth::CallbackTiming timing;
    timing.now = app.now;
    timing.sleep = app.sleep;
    // The flow is consumed; the fields it returns come from the browser callback.
    client::Fields form = TRY(std::move(flow).wait(limit, timing));
    form["client_id"] = discovery.client_id;
    auto exchanged = auth::Token::exchange(client, discovery.token_endpoint, form, app.utc_now);
    // The fields are wiped before the exchange result is even checked, so they are wiped on
    // failure too.
    for (auto& [k, v] : form) secret::wipe(v);
    auth::Token token = TRY(std::move(exchanged));

    std::string key = config::credential_key(selection.profile_name, profile);
    // Read before the token is stored, so save_connection can restore it.
    std::optional<secret::Secret> previous = current_value(app, key);
    TRY(token.store(*app.credential_store, selection.profile_name, profile));
    TRY(save_connection(app, selection.profile_name, profile, key, previous));

    // A user with exactly one company gets it selected; any failure here
    // leaves the login as it is.
    auto accounts = client.request_with_status("GET", "/api/v1/accounts", nullptr, {}, token.access_token.view());
    if (accounts.ok()) {
        const json::Value* data = accounts->value.find("data");
        if (data != nullptr && data->is_array() && data->as_array().size() == 1) {
            const json::Value* id = data->as_array().front().find("id");
            std::string text = workflow::string_id(id != nullptr ? *id : json::Value());
            if (config::numeric_account(text)) {
                profile.account = config::canonical_account(text);
                (void)app.config_store.update([&](config::Config& c) -> Status {
                    c.profiles[selection.profile_name] = profile;
                    return {};
                });
            }
        }
    }

    json::Value result = json::Value::object();
    result.set("connected", true);
    result.set("profile", selection.profile_name);
    result.set("endpoint", profile.endpoint);
    result.set("account", profile.account);
    result.set("expires_at", auth::format_time(token.expires_at));
    return app.print(leaf, result);
}

Status login_service(app::App& app, const inventory::Matches& leaf, const config::Selection& selection,
                          const client::Client& client) {
    std::string client_id = string_flag(leaf, "client-id");
    // Both checks come before the secret is read from input.
    if (client_id.empty() || !boolean_flag(leaf, "secret-stdin"))
        return error::Error::usage(
            "Use --client-id ID --secret-stdin; secrets are never accepted as command-line arguments.");
    secret::Secret secret = TRY(app.service_secret(*app.input));
    auth::Discovery discovery = TRY(auth::Discovery::read(client));
    config::Profile profile = selection.profile;
    profile.client_id = client_id;

    // The form holds a plain std::string copy of the secret; it is wiped on the scope-error path
    // and after the exchange.
    client::Fields form{{"grant_type", "client_credentials"},
                        {"client_id", client_id},
                        {"client_secret", std::string(secret.view())}};
    std::vector<std::string> requested = strings_flag(leaf, "scope");
    auto scopes = discovery.selected_scopes(requested);
    if (!scopes.ok()) {
        for (auto& [k, v] : form) secret::wipe(v);
        return std::move(scopes).take_error();
    }
    // scope is sent only when --scope was given, joined by single spaces: "a" and "b" give "a b".
    if (!requested.empty()) {
        std::string joined;
        for (const auto& s : scopes.value()) joined += (joined.empty() ? "" : " ") + s;
        form["scope"] = joined;
    }
    auto exchanged = auth::Token::exchange(client, discovery.token_endpoint, form, app.utc_now);
    for (auto& [k, v] : form) secret::wipe(v);
    auth::Token token = TRY(std::move(exchanged));
    // Refused before anything is stored, so the keychain and configuration stay as they were.
    if (!token.refresh_token.empty())
        return error::Error(3, "Machine authentication returned an unexpected refresh token.");

    std::string key = config::credential_key(selection.profile_name, profile);
    std::optional<secret::Secret> previous = current_value(app, key);
    TRY(token.store(*app.credential_store, selection.profile_name, profile));
    TRY(save_connection(app, selection.profile_name, profile, key, previous));

    json::Value result = json::Value::object();
    result.set("connected", true);
    result.set("profile", selection.profile_name);
    result.set("account", profile.account);
    result.set("expires_at", auth::format_time(token.expires_at));
    result.set("authentication", "service_account");
    return app.print(leaf, result);
}

Status logout(app::App& app, const inventory::Matches& leaf, const config::Selection& selection, const client::Client& client) {
    std::string key = config::credential_key(selection.profile_name, selection.profile);
    auto stored = app.credential_store->get(key);
    if (!stored.ok()) {
        // A damaged entry would otherwise block logout for good.
        if (!credentials::is_corrupt(stored.error())) return std::move(stored).take_error();
        // clear_corrupt answers true when it removed the damaged entry and false when the entry
        // reads as good again.
        if (TRY(app.credential_store->clear_corrupt(key))) return error::Error(1, kClearedDamaged);
        // Readable again: another process wrote a good value meanwhile.
        return error::Error(3, kChangedDuringLogout);
    }
    secret::Secret value = std::move(stored).take();
    // A token that fails to parse stops logout before any revocation or deletion.
    auth::Token token = TRY(auth::Token::parse(value.view()));

    bool revoked = false;
    // A failed discovery does not stop logout; revoked stays false and the result is exit code 1.
    auto discovery = auth::Discovery::read(client);
    if (discovery.ok()) {
        client::Fields form{
            {"token", std::string(token.refresh_token.empty() ? token.access_token.view() : token.refresh_token.view())},
            {"client_id", selection.profile.client_id}};
        auto answer = client.form(discovery->revocation_endpoint, form, 1048576);
        for (auto& [k, v] : form) secret::wipe(v);
        // Any status below 300 counts as revoked.
        revoked = answer.ok() && answer->status < 300;
    }
    // Deletes only if the entry still equals the value read; otherwise another process changed it
    // and that newer value is kept.
    bool removed = TRY(app.credential_store->compare_and_delete(key, value.view()));
    if (!removed) return error::Error(3, kChangedDuringLogout);
    if (!revoked)
        return error::Error(
            1, "Local credentials removed; server revocation was not confirmed. Revoke this connection in the portal.");
    json::Value result = json::Value::object();
    result.set("disconnected", true);
    result.set("profile", selection.profile_name);
    result.set("revoked", true);
    return app.print(leaf, result);
}

Status profiles_remove(app::App& app, const config::Selection& selection, const std::string& name) {
    auto found = selection.config.profiles.find(name);
    if (found == selection.config.profiles.end()) return error::Error::usage("Unknown profile.");
    std::string key = config::credential_key(name, found->second);
    Status removed = app.credential_store->remove(key);
    // A damaged entry is cleared; if it reads as good again meanwhile, it is removed normally
    // instead.
    if (!removed.ok()) {
        if (!credentials::is_corrupt(removed.error())) return removed;
        if (TRY(app.credential_store->clear_corrupt(key)))
            TRY(app.progress("The damaged stored credentials of this profile were removed."));
        else
            TRY(app.credential_store->remove(key));  // readable again: remove it normally
    }
    // Runs on the configuration as the update reads it; removing the active profile makes
    // "default" active.
    return app.config_store.update([&](config::Config& c) -> Status {
        c.profiles.erase(name);
        if (c.active == name) c.active = "default";
        return {};
    });
}

}  // namespace dispatch
