// The built-in connection commands' handling of stored credentials.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TestApp;

// Serves as the profile endpoint and as the prefix of every route the Portal answers.
constexpr const char* kEndpoint = "https://portal.example";

// A keychain in memory; keys listed in `damaged` read as corrupt until cleared.
class MemoryStore final : public credentials::SecretStore {
public:
    std::map<std::string, std::string> values;
    // Only a key's presence here matters: get, set and remove refuse it as corrupt until
    // clear_corrupt erases it.
    std::map<std::string, bool> damaged;

    // Damage is checked before lookup, so a damaged key reads corrupt even with a value stored;
    // otherwise a missing key reads not_found.
    Result<secret::Secret> get(std::string_view key) override {
        if (damaged.count(std::string(key))) return credentials::corrupt();
        auto it = values.find(std::string(key));
        if (it == values.end()) return credentials::not_found();
        return secret::Secret(it->second);
    }
    Status set(std::string_view key, std::string_view value) override {
        if (damaged.count(std::string(key))) return credentials::corrupt();
        values[std::string(key)] = std::string(value);
        return {};
    }
    Status remove(std::string_view key) override {
        if (damaged.count(std::string(key))) return credentials::corrupt();
        values.erase(std::string(key));
        return {};
    }
    // Replaces the value only when the key exists and holds exactly expected, else returns false;
    // damage is not consulted here.
    Result<bool> compare_and_set(std::string_view key, std::string_view expected, std::string_view value) override {
        auto it = values.find(std::string(key));
        if (it == values.end() || it->second != expected) return false;
        it->second = std::string(value);
        return true;
    }
    // Erases only on an exact match of the stored value, else returns false with the map
    // unchanged.
    Result<bool> compare_and_delete(std::string_view key, std::string_view expected) override {
        auto it = values.find(std::string(key));
        if (it == values.end() || it->second != expected) return false;
        values.erase(it);
        return true;
    }
    // Returns true only when the key was marked damaged, and then also drops any stored value so
    // the key reads not_found afterwards.
    Result<bool> clear_corrupt(std::string_view key) override {
        if (!damaged.erase(std::string(key))) return false;
        values.erase(std::string(key));
        return true;
    }
};

// Answers by URL, in order of registration.
class Portal final : public client::Transport {
public:
    // routes maps a full URL to the status and body to answer with; urls logs each request as
    // METHOD URL in call order, answered or not.
    std::map<std::string, std::pair<std::uint16_t, std::string>> routes;
    std::vector<std::string> urls;
    client::TransportResult perform(const client::TransportRequest& r) override {
        urls.push_back(r.method + " " + r.url);
        client::TransportResult result;
        auto it = routes.find(r.url);
        if (it == routes.end()) return result;  // no connection
        result.responded = true;
        result.status = it->second.first;
        // Every answer claims a JSON body.
        result.header_lines = {"Content-Type: application/json"};
        result.body = it->second.second;
        return result;
    }
};

// Discovery document with authorize, token and revoke endpoints on portal.example and client id
// cli, which the login test finds in the shown address.
const char* const kDiscovery =
    R"({"data":{"authorization_endpoint":"https://portal.example/oauth/authorize",)"
    R"("token_endpoint":"https://portal.example/oauth/token","revocation_endpoint":"https://portal.example/oauth/revoke",)"
    R"("client_id":"cli","scopes":["account:read"],"sensitive_scopes":[],"owner_scopes":[]}})";

struct Fixture {
    // sek and a newline are the stdin that --secret-stdin reads.
    TestApp t{"sek\n"};
    // Points into the MemoryStore after the app takes ownership of it, so it is valid only while t
    // lives.
    MemoryStore* store = nullptr;
    std::shared_ptr<Portal> portal = std::make_shared<Portal>();

    // Installs the store and transport before any run, makes sleeps return at once, reports each
    // environment variable as unset, and answers discovery and the token endpoint, which issues
    // the token NEW.
    Fixture() {
        auto s = std::make_unique<MemoryStore>();
        store = s.get();
        t.app->credential_store = std::move(s);
        // Keeps messages in t.app->errors so tests can compare them.
        t.app->live_errors = false;
        t.app->client_options.transport = portal;
        t.app->client_options.sleep = [](client::Clock::duration) {};
        t.app->client_options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
        portal->routes[std::string(kEndpoint) + "/api/v1/auth/config"] = {200, kDiscovery};
        portal->routes[std::string(kEndpoint) + "/oauth/token"] = {
            200, R"({"access_token":"NEW","token_type":"Bearer","expires_in":300})"};
    }

    // Builds the store key for this profile and client id on kEndpoint, so tests can seed or
    // inspect that entry.
    std::string key(const std::string& profile, const std::string& client_id) {
        return config::credential_key(profile, config::Profile{kEndpoint, "", client_id});
    }

    // Makes every later configuration write fail: its lock is a link.
    void break_config_writes() {
        fs::path dir = t.dir.path() / "config";
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
        // The directory is owner-only and the lock path is a link to /dev/null, so the write is
        // refused with the private-storage message.
        fs::create_symlink("/dev/null", dir / "config-write.lock");
    }
};

// A stored OLD token, a token request that succeeds, then a save that fails: the store must hold
// OLD again.
TEST(ServiceLogin, FailedSavePutsThePreviousTokenBack) {
    Fixture f;
    const std::string k = f.key("default", "svc");
    f.store->values[k] = "OLD";
    f.break_config_writes();
    Status s = f.t.run({"--endpoint", kEndpoint, "auth", "login-service", "--client-id", "svc", "--secret-stdin"});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "Private storage must be the same owned regular file, without links or shared access.");
    // The last request is the token POST, so the failure came after a new token was obtained.
    EXPECT_EQ(f.portal->urls.back(), std::string("POST ") + kEndpoint + "/oauth/token");
    EXPECT_EQ(f.store->values.at(k), "OLD");
}

// With no earlier token, the failed save leaves the store empty rather than keeping NEW.
TEST(ServiceLogin, FailedSaveRemovesANewToken) {
    Fixture f;
    f.break_config_writes();
    Status s = f.t.run({"--endpoint", kEndpoint, "auth", "login-service", "--client-id", "svc", "--secret-stdin"});
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(f.store->values.empty());
}

// Where the browser does not open, the address is shown for the user to open
// elsewhere, with nothing in it that could drive the terminal.
TEST(Login, UnopenedBrowserShowsTheAddressSafely) {
    Fixture f;
    std::string opened;
    f.t.app->browser_opener = [&opened](std::string_view url) -> Status {
        opened = url;
        return error::Error(1, "Could not open a browser.");
    };
    std::string discovery = kDiscovery;
    const std::string plain = "https://portal.example/oauth/authorize";
    // Appends JSON escapes for a C1 control character followed by 31m, and for a right-to-left
    // override, to the authorize address.
    discovery.replace(discovery.find(plain), plain.size(), plain + "/\\u009b31m\\u202e");
    f.portal->routes[std::string(kEndpoint) + "/api/v1/auth/config"] = {200, discovery};
    // A 1 ms timeout ends the wait at once with the timed-out message.
    Status s = f.t.run({"--endpoint", kEndpoint, "login", "--timeout", "1ms"});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "Login timed out or was cancelled. No connection was saved.");
    // The opener is handed the raw UTF-8 bytes of those characters, just before the query.
    ASSERT_NE(opened.find("/authorize/\xC2\x9B" "31m\xE2\x80\xAE?"), std::string::npos) << opened;
    const std::string head =
        "Approve the connection in your browser. Check the company and requested permissions.\n";
    ASSERT_EQ(f.t.app->errors.substr(0, head.size()), head);
    std::string shown = f.t.app->errors.substr(head.size());
    // After the header exactly one line follows, ending in the only newline.
    ASSERT_EQ(shown.find('\n'), shown.size() - 1);
    shown.pop_back();
    // The printed copy carries them percent-encoded, followed by a query starting with
    // response_type=code and client_id=cli.
    const std::string escaped = plain + "/%C2%9B31m%E2%80%AE?response_type=code&client_id=cli&";
    EXPECT_EQ(shown.substr(0, escaped.size()), escaped);
    // Each byte must be printable ASCII other than space.
    for (char c : shown) EXPECT_TRUE(c > 0x20 && c < 0x7F) << shown;
}

// Logout on a damaged entry fails with code 1, clears the damage and sends no request at all.
TEST(Logout, ClearsDamagedCredentialsAndSaysSo) {
    Fixture f;
    const std::string k = f.key("default", "");
    f.store->damaged[k] = true;
    Status s = f.t.run({"--endpoint", kEndpoint, "logout"});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code(), 1);
    EXPECT_EQ(s.error().message(),
              "The stored credentials of this connection were damaged and have been removed; server revocation was "
              "not possible. Revoke this connection in the portal.");
    EXPECT_TRUE(f.store->damaged.empty());
    EXPECT_TRUE(f.portal->urls.empty());
}

TEST(ProfilesRemove, ClearsDamagedCredentials) {
    Fixture f;
    fs::path dir = f.t.dir.path() / "config";
    // Seeds profile work on kEndpoint with no client id, matching key("work", "").
    ASSERT_TRUE(f.t.app->config_store
                    .update([](config::Config& c) -> Status {
                        c.profiles["work"] = config::Profile{kEndpoint, "", ""};
                        return {};
                    })
                    .ok());
    f.store->damaged[f.key("work", "")] = true;
    // Removal succeeds, notes the removed credentials on the error stream, clears the damage and
    // leaves no profiles.
    Status s = f.t.run({"profiles", "remove", "work"});
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(f.t.app->errors, "The damaged stored credentials of this profile were removed.\n");
    EXPECT_TRUE(f.store->damaged.empty());
    auto config = f.t.app->config_store.load();
    ASSERT_TRUE(config.ok());
    EXPECT_TRUE(config->profiles.empty());
}

}  // namespace
