/*
 * Exercises the authorization engine against a scripted transport and an in-memory keychain.
 * FakePortal answers from per-URL routes or a queue and records every request, so tests can assert
 * exact methods, URLs and form bodies. MemoryStore wraps a shared Keychain whose failure switches
 * inject store errors. Table tests cover discovery validation, scope selection, and token time
 * formatting, parsing and exchange limits. The AccessToken fixture runs access_token in a fresh
 * temporary config directory and checks reuse, rotation, the refresh lock, compare-and-set against
 * concurrent logins and single renewal under concurrency.
 */
#include "engine/auth.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/client.hpp"
#include "state/config.hpp"
#include "state/credentials.hpp"
#include "core/json.hpp"
#include "state/private_file.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Base given to every client; the discovery and token URLs below sit on the same origin.
constexpr const char* kEndpoint = "https://portal.example";
// Expected messages are compared verbatim with error().message(), so any wording change in the
// engine must be mirrored here.
constexpr const char* kInvalidConfiguration = "Invalid authorization configuration.";
constexpr const char* kOutside = "Authorization endpoint is outside the trusted server origin.";
constexpr const char* kNoClient = "This server has no public CLI client configured.";
constexpr const char* kWildcard = "Wildcard access is not requested by the CLI.";
constexpr const char* kRefused = "Authorization was refused or expired. Sign in again; no credentials were printed.";
constexpr const char* kInvalidToken = "Server returned an invalid token.";
constexpr const char* kLongLived = "Server returned an invalid or excessively long-lived token.";
constexpr const char* kUnavailable = "System credential store is unavailable; no token was saved to a plaintext file.";
constexpr const char* kNoCredentials =
    "No credentials in the system keychain for this profile and server. Run orvanta login.";
constexpr const char* kStoredInvalid = "Stored credentials are invalid; sign in again.";
constexpr const char* kServiceExpired =
    "Service token expired. Obtain a new token with auth login-service using your secret manager.";
constexpr const char* kClientChanged = "The server's CLI client changed. Sign in again.";
constexpr const char* kNotRotated = "The server did not rotate the refresh token. Sign in again.";
constexpr const char* kChanged =
    "The connection changed while refreshing. Reconnect or inspect the current profile; the older credentials "
    "were not restored.";

// 2026-12-11T11:45:55.500Z
const auth::Time kNow = auth::Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 11).time_since_epoch() +
                                   11h + 45min + 55s + 500ms);
// A clock fixed at kNow makes computed expiries exact, e.g. expires_in 300 gives kNow plus 300 s.
const auth::Now kClock = [] { return kNow; };

// ---- A portal on a fake transport ----

struct Reply {
    // Defaults to 200 so tables only spell out the other statuses.
    std::uint16_t status = 200;
    std::string body;
};

// Snapshot of one request; body is empty text when the request carried none.
struct Sent {
    std::string method, url, body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Header names are matched without regard to case, as HTTP header names are, so a header sent
    // in any casing is found.
    bool has_header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (text_equal(n, name)) return true;
        return false;
    }
    // Lengths must match first. Each byte is cast to unsigned char before std::tolower, because
    // tolower on a negative char value is undefined.
    static bool text_equal(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        return true;
    }
};

// Answers from a queue, or from a fixed answer per URL; safe to share
// between threads.
class FakePortal : public client::Transport {
public:
    // Every request is recorded first, answered or not. A route takes precedence over the queue
    // and is never consumed, so a routed URL answers the same way every time, while each queued
    // reply is used once, in order. With neither, an empty result is returned, which the client
    // sees as no connection.
    client::TransportResult perform(const client::TransportRequest& r) override {
        Reply reply;
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> guard(mutex);
            sent.push_back(Sent{r.method, r.url, r.body ? std::string(*r.body) : "", r.headers});
            if (auto it = routes.find(r.url); it != routes.end()) {
                reply = it->second;
            } else if (!replies.empty()) {
                reply = replies.front();
                replies.pop_front();
            } else {
                return {};  // no connection
            }
            if (auto it = hooks.find(r.url); it != hooks.end()) hook = it->second;
        }
        // The hook runs after the mutex is released, so it may sleep or take the keychain mutex
        // without blocking other threads' requests. It runs before the reply is returned, while
        // the caller is still inside its request.
        if (hook) hook();
        client::TransportResult result;
        result.responded = true;
        result.status = reply.status;
        result.body = reply.body;
        return result;
    }

    // Counts requests to exactly this URL, under the mutex so it can be called while other threads
    // are still sending.
    std::size_t count(std::string_view url) {
        std::lock_guard<std::mutex> guard(mutex);
        std::size_t n = 0;
        for (const auto& s : sent) n += s.url == url;
        return n;
    }

    std::mutex mutex;
    std::deque<Reply> replies;
    std::map<std::string, Reply> routes;
    std::map<std::string, std::function<void()>> hooks;  // run while answering, outside the mutex
    std::vector<Sent> sent;
};

// The no-op sleep makes any retry delay instant, and an environment with no variables keeps the
// host's settings out of the client. A failed create is reported through EXPECT_TRUE.
client::Client make_client(const std::shared_ptr<FakePortal>& portal) {
    client::Options options;
    options.transport = portal;
    options.sleep = [](client::Clock::duration) {};
    options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    auto c = client::Client::create(kEndpoint, options);
    EXPECT_TRUE(c.ok());
    return std::move(c).take();
}

// The minimal accepted discovery document: three endpoints under /oauth/ on the client's origin,
// client id cli and one advertised scope. Tests change copies of it.
json::Value good_config() {
    json::Value v = json::Value::object();
    v.set("authorization_endpoint", "https://portal.example/oauth/authorize");
    v.set("token_endpoint", "https://portal.example/oauth/token");
    v.set("revocation_endpoint", "https://portal.example/oauth/revoke");
    v.set("client_id", "cli");
    json::Value scopes = json::Value::array();
    scopes.push("account:read");
    v.set("scopes", scopes);
    v.set("sensitive_scopes", json::Value::array());
    v.set("owner_scopes", json::Value::array());
    return v;
}

// The configuration with one member replaced by the given JSON text, or
// removed when the text is empty.
std::string config_with(std::string_view key, std::string_view member_json) {
    json::Value v = good_config();
    // Erasing is how the missing-member cases are built.
    if (member_json.empty()) {
        v.erase(key);
    } else {
        auto member = json::parse(member_json);
        EXPECT_TRUE(member.ok()) << member_json;
        v.set(std::string(key), std::move(member).take());
    }
    return json::write_compact(v);
}

// Puts a document under a data member, the envelope discovery also accepts; doc must already be
// JSON text.
std::string wrapped(const std::string& doc) { return "{\"data\":" + doc + "}"; }

// Checks both the numeric code and the exact message, without ending the test on a mismatch.
void expect_error(const error::Error& e, int code, std::string_view message) {
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.message(), message);
}

// ---- Discovery::read ----

struct DiscoveryCase {
    const char* name;
    std::string body;
    int code;  // 0: accepted
    const char* message;
};

// Each case gets a fresh portal with one queued reply. The final check of exactly one sent request
// therefore also shows that discovery makes no second request after an invalid body.
TEST(DiscoveryRead, AcceptsOnlyEndpointsUnderOauthOnTheSameOrigin) {
    // JSON-quotes a URL so it can be passed as member text to config_with.
    auto q = [](const char* url) { return json::quote(url); };
    const DiscoveryCase cases[] = {
        {"wrapped in data", wrapped(config_with("client_id", "\"cli\"")), 0, ""},
        {"bare document", json::write_compact(good_config()), 0, ""},
        {"extra members ignored", config_with("extra", "{\"x\":[1,2]}"), 0, ""},
        {"dot segments resolved into /oauth/", config_with("token_endpoint", q("https://portal.example/x/../oauth/token")), 0, ""},
        {"empty answer", "", 3, kInvalidConfiguration},
        {"data is text", "{\"data\":\"x\"}", 3, kInvalidConfiguration},
        {"array document", "[1]", 3, kInvalidConfiguration},
        {"scopes as text", config_with("scopes", "\"account:read\""), 3, kInvalidConfiguration},
        {"scope list with a number", config_with("scopes", "[\"a:read\",1]"), 3, kInvalidConfiguration},
        {"owner scopes as object", config_with("owner_scopes", "{}"), 3, kInvalidConfiguration},
        {"client id as number", config_with("client_id", "5"), 3, kInvalidConfiguration},
        {"endpoint null", config_with("token_endpoint", "null"), 3, kInvalidConfiguration},
        {"revocation missing", config_with("revocation_endpoint", ""), 3, kInvalidConfiguration},
        {"relative endpoint", config_with("token_endpoint", q("/oauth/token")), 3, kInvalidConfiguration},
        {"unparsable host", config_with("token_endpoint", q("https://por tal.example/oauth/token")), 3,
         kInvalidConfiguration},
        {"other host", config_with("token_endpoint", q("https://other.example/oauth/token")), 3, kOutside},
        {"other port", config_with("token_endpoint", q("https://portal.example:8443/oauth/token")), 3, kOutside},
        {"other scheme", config_with("token_endpoint", q("http://portal.example/oauth/token")), 3, kOutside},
        {"user part", config_with("token_endpoint", q("https://u@portal.example/oauth/token")), 3, kOutside},
        {"lone question mark", config_with("token_endpoint", q("https://portal.example/oauth/token?")), 3, kOutside},
        {"final hash", config_with("revocation_endpoint", q("https://portal.example/oauth/revoke#")), 3, kOutside},
        {"path case", config_with("token_endpoint", q("https://portal.example/OAuth/token")), 3, kOutside},
        {"no final slash", config_with("token_endpoint", q("https://portal.example/oauth")), 3, kOutside},
        {"escapes /oauth/", config_with("token_endpoint", q("https://portal.example/oauth/../admin/token")), 3,
         kOutside},
        {"encoded dot segments", config_with("token_endpoint", q("https://portal.example/oauth/%2E%2e/x")), 3,
         kOutside},
        {"opaque URL", config_with("authorization_endpoint", q("mailto:oauth@portal.example")), 3, kOutside},
        // Endpoints are judged in order, each completely before the next.
        {"first endpoint decides",
         [&] {
             // Two faults at once, an off-origin first endpoint and an empty second one. The
             // expected kOutside shows that the first endpoint is judged before the second is
             // looked at.
             json::Value v = good_config();
             v.set("authorization_endpoint", "https://evil.example/oauth/authorize");
             v.set("token_endpoint", "");
             return json::write_compact(v);
         }(),
         3, kOutside},
        {"endpoints before client id",
         [&] {
             // An empty token endpoint together with an empty client id gives
             // kInvalidConfiguration, not kNoClient, so endpoints are checked before the client
             // id.
             json::Value v = good_config();
             v.set("token_endpoint", "");
             v.set("client_id", "");
             return json::write_compact(v);
         }(),
         3, kInvalidConfiguration},
        {"empty client id", config_with("client_id", "\"\""), 3, kNoClient},
        {"missing client id", config_with("client_id", ""), 3, kNoClient},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto portal = std::make_shared<FakePortal>();
        portal->replies.push_back({200, c.body});
        auto d = auth::Discovery::read(make_client(portal));
        if (c.code == 0) {
            ASSERT_TRUE(d.ok()) << d.error().message();
            // Whichever envelope carried it, an accepted document must yield good_config's client
            // id and scopes.
            EXPECT_EQ(d->client_id, "cli");
            EXPECT_EQ(d->scopes, std::vector<std::string>{"account:read"});
        } else {
            ASSERT_FALSE(d.ok());
            expect_error(d.error(), c.code, c.message);
            // Validation failures carry no problem document, unlike errors taken from a server
            // response.
            EXPECT_FALSE(d.error().problem().has_value());
        }
        ASSERT_EQ(portal->sent.size(), 1u);
    }
}

TEST(DiscoveryRead, SendsOneAnonymousGetAndKeepsTextsAsSent) {
    auto portal = std::make_shared<FakePortal>();
    json::Value v = good_config();
    // An upper-case host and a dot segment still pass the origin check, yet the field keeps the
    // text exactly as received.
    v.set("token_endpoint", "https://PORTAL.example/x/../oauth/token");
    v.set("sensitive_scopes", json::Value(json::Array{"s:read"}));
    portal->replies.push_back({200, wrapped(json::write_compact(v))});
    auto d = auth::Discovery::read(make_client(portal));
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->authorization_endpoint, "https://portal.example/oauth/authorize");
    EXPECT_EQ(d->token_endpoint, "https://PORTAL.example/x/../oauth/token");
    EXPECT_EQ(d->revocation_endpoint, "https://portal.example/oauth/revoke");
    EXPECT_EQ(d->sensitive_scopes, std::vector<std::string>{"s:read"});
    EXPECT_TRUE(d->owner_scopes.empty());
    ASSERT_EQ(portal->sent.size(), 1u);
    EXPECT_EQ(portal->sent[0].method, "GET");
    EXPECT_EQ(portal->sent[0].url, "https://portal.example/api/v1/auth/config");
    // Discovery is requested without credentials; the header lookup ignores case.
    EXPECT_FALSE(portal->sent[0].has_header("Authorization"));
}

TEST(DiscoveryRead, RequestErrorsPassUnchanged) {
    auto portal = std::make_shared<FakePortal>();
    // A problem JSON body on a 404. Code 5 with the detail as the message is expected, and the
    // problem is kept.
    portal->replies.push_back({404, R"({"title":"Not Found","status":404,"detail":"No auth here."})"});
    auto d = auth::Discovery::read(make_client(portal));
    ASSERT_FALSE(d.ok());
    expect_error(d.error(), 5, "No auth here.");
    EXPECT_TRUE(d.error().problem().has_value());
}

// ---- Discovery::selected_scopes ----

struct ScopeCase {
    const char* name;
    std::vector<std::string> advertised, sensitive, owner, requested;
    std::vector<std::string> expected;  // empty: the wildcard refusal
};

TEST(SelectedScopes, Table) {
    const std::vector<std::string> mixed = {"account:read",         "admin.users:read", "secrets:read",
                                            "dns.connections:read", "dns.records:read", "webhooks:read",
                                            "billing:write"};
    // Requested values are split on commas and white space and deduplicated case-sensitively,
    // keeping the first position; explicit requests bypass the advertised lists. With no request,
    // or only separators, the default comes from the advertised scopes. For mixed, only
    // account:read and dns.records:read survive: write scopes, names starting admin or secrets,
    // exact dns.connections and webhooks names, key-like names and sensitive or owner entries are
    // dropped. Advertised duplicates are kept, and account:read is the fallback when nothing
    // remains.
    const ScopeCase cases[] = {
        {"comma and blank in one value", mixed, {}, {}, {"a:read, b:write"}, {"a:read", "b:write"}},
        {"two values", mixed, {}, {}, {"a:read", "b:write"}, {"a:read", "b:write"}},
        {"duplicates keep the first place", {}, {}, {}, {"x x,x", "y", "x"}, {"x", "y"}},
        {"unicode white space splits", {}, {}, {}, {"a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\xAF" "d\xC2\x85" "e"},
         {"a", "b", "c", "d", "e"}},
        {"vertical tab and form feed split", {}, {}, {}, {"a\vb\fc"}, {"a", "b", "c"}},
        {"information separators do not split", {}, {}, {}, {"a\x1F" "b"}, {"a\x1F" "b"}},
        {"case-sensitive duplicates", {}, {}, {}, {"a:read A:read"}, {"a:read", "A:read"}},
        {"explicit scopes ignore the advertised lists", mixed, {"z:write"}, {}, {"z:write"}, {"z:write"}},
        {"only separators select the default", mixed, {}, {}, {" , ,\t"}, {"account:read", "dns.records:read"}},
        {"default filter", mixed, {}, {}, {}, {"account:read", "dns.records:read"}},
        {"prefix rules are exact",
         {"dns.connectionsx:read", "webhooksx:read", "administrators:read", "secretsauce:read"},
         {},
         {},
         {},
         {"dns.connectionsx:read", "webhooksx:read"}},
        {"sensitive key names skipped", {"vault.Credentials:read", "team.api-key:read", "team:read"}, {}, {}, {},
         {"team:read"}},
        {"sensitive and owner lists", {"a:read", "b:read", "c:read"}, {"a:read"}, {"c:read"}, {}, {"b:read"}},
        {"advertised duplicates kept", {"a:read", "a:read"}, {}, {}, {}, {"a:read", "a:read"}},
        {"suffix is case-sensitive", {"a:READ", ":read"}, {}, {}, {}, {":read"}},
        {"nothing passes", {"billing:write", "admin:read"}, {}, {}, {}, {"account:read"}},
        {"nothing advertised", {}, {}, {}, {}, {"account:read"}},
        {"lone asterisk", mixed, {}, {}, {"*"}, {}},
        {"asterisk among others", mixed, {}, {}, {"a:read *"}, {}},
        {"asterisk scope name", {}, {}, {}, {"*:read"}, {"*:read"}},
    };
    // Each case builds a Discovery with only the three scope lists set. An asterisk standing as a
    // whole word is refused, while *:read passes as an ordinary name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auth::Discovery d;
        d.scopes = c.advertised;
        d.sensitive_scopes = c.sensitive;
        d.owner_scopes = c.owner;
        auto selected = d.selected_scopes(c.requested);
        if (c.expected.empty()) {
            ASSERT_FALSE(selected.ok());
            // Code 2 marks the wildcard refusal, distinct from the code 3 used for configuration
            // errors.
            expect_error(selected.error(), 2, kWildcard);
        } else {
            ASSERT_TRUE(selected.ok());
            EXPECT_EQ(*selected, c.expected);
        }
    }
}

// ---- Token reading, writing and exchange ----

TEST(TokenTime, FormatsWithAsFewFractionDigitsAsNeeded) {
    // Fractions are written in groups of three digits, using the shortest group that is exact: 500
    // ms gives .500, 234560 us gives .234560, 1 ns gives .000000001, and a zero fraction is
    // omitted. One millisecond before the epoch formats as .999 of the previous second, so
    // negative times round down rather than toward zero.
    const std::pair<auth::Time, const char*> cases[] = {
        {kNow, "2026-12-11T11:45:55.500Z"},
        {kNow - 500ms, "2026-12-11T11:45:55Z"},
        {kNow + 1us - 500ms, "2026-12-11T11:45:55.000001Z"},
        {kNow + 1ns - 500ms, "2026-12-11T11:45:55.000000001Z"},
        {kNow - 265440us, "2026-12-11T11:45:55.234560Z"},
        {auth::Time{}, "1970-01-01T00:00:00Z"},
        {auth::Time{} - 1ms, "1969-12-31T23:59:59.999Z"},
        {auth::Time::min(), "1677-09-22T00:00:00Z"},
        {auth::Time::max(), "2262-04-11T23:47:16.854775807Z"},
    };
    for (const auto& [t, text] : cases) EXPECT_EQ(auth::format_time(t), text);
}

struct ParseCase {
    std::string json;
    std::optional<auth::Time> expires_at;  // nullopt: refused
};

TEST(TokenParse, ReadsMembersByTheRules) {
    // Accepted cases show that offsets are converted to UTC, lower-case t and z are allowed, and
    // digits past nanoseconds are cut (…5000000009 gives exactly .5). Too-late years clamp to
    // Time::max, too-early ones to the first whole day in range, and a missing expires_at gives
    // the epoch. Refused: impossible dates, hour 24, a space separator, no offset, an empty
    // fraction, a colonless offset, wrong member types, expires_in as text, a float or past the
    // 64-bit range, duplicate members, trailing text and non-objects.
    const ParseCase cases[] = {
        {R"({"access_token":"a"})", auth::Time{}},
        {R"({"expires_at":"2026-12-11T11:45:55.5Z"})", kNow},
        {R"({"expires_at":"2026-12-11T12:45:55.500+01:00"})", kNow},
        {R"({"expires_at":"2026-12-11T08:15:55.5-03:30"})", kNow},
        {R"({"expires_at":"2026-12-11t11:45:55.5z"})", kNow},
        {R"({"expires_at":"2026-12-11T11:45:55.5000000009Z"})", kNow},
        {R"({"expires_at":"9999-12-31T23:59:59Z"})", auth::Time::max()},
        {R"({"expires_at":"0001-01-01T00:00:00Z"})", std::chrono::ceil<std::chrono::days>(auth::Time::min())},
        {R"({"expires_at":"2026-02-29T00:00:00Z"})", std::nullopt},
        {R"({"expires_at":"2026-12-11T24:00:00Z"})", std::nullopt},
        {R"({"expires_at":"2026-12-11 11:45:55Z"})", std::nullopt},
        {R"({"expires_at":"2026-12-11T11:45:55"})", std::nullopt},
        {R"({"expires_at":"2026-12-11T11:45:55.Z"})", std::nullopt},
        {R"({"expires_at":"2026-12-11T11:45:55+0100"})", std::nullopt},
        {R"({"expires_at":"soon"})", std::nullopt},
        {R"({"expires_at":1})", std::nullopt},
        {R"({"expires_in":"300"})", std::nullopt},
        {R"({"expires_in":300.0})", std::nullopt},
        {R"({"expires_in":9223372036854775808})", std::nullopt},
        {R"({"access_token":null})", std::nullopt},
        {R"({"scope":["a"]})", std::nullopt},
        {R"({"access_token":"a","access_token":"b"})", std::nullopt},
        {R"({"access_token":"a"} x)", std::nullopt},
        {R"(["access_token"])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto token = auth::Token::parse(c.json);
        if (!c.expires_at) {
            ASSERT_FALSE(token.ok());
            // Every refusal uses the same code and message, whichever member was wrong.
            expect_error(token.error(), 1, "The server or file returned invalid JSON.");
        } else {
            ASSERT_TRUE(token.ok());
            EXPECT_EQ(token->expires_at, *c.expires_at);
        }
    }
}

TEST(TokenJson, StoredFormRoundTrips) {
    auth::Token t;
    t.access_token = secret::Secret("a\"\\\n\x01\xC3\xA9");
    t.refresh_token = secret::Secret("r");
    t.token_type = "Bearer";
    t.expires_in = 300;
    t.expires_at = kNow;
    auto text = t.to_json();
    ASSERT_TRUE(text.ok());
    // Member order is fixed, and scope is always written, as empty text when unset. expires_at
    // uses format_time's form.
    EXPECT_EQ(text->view(),
              "{\"access_token\":\"a\\\"\\\\\\n\\u0001\xC3\xA9\",\"refresh_token\":\"r\",\"token_type\":\"Bearer\","
              "\"expires_in\":300,\"expires_at\":\"2026-12-11T11:45:55.500Z\",\"scope\":\"\"}");
    auto back = auth::Token::parse(text->view());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->access_token.view(), t.access_token.view());
    EXPECT_EQ(back->refresh_token.view(), "r");
    EXPECT_EQ(back->token_type, "Bearer");
    EXPECT_EQ(back->expires_in, 300);
    EXPECT_EQ(back->expires_at, kNow);

    // A lone 0xFF byte is not valid UTF-8, so to_json refuses it with the same code-1 message that
    // parse uses.
    t.scope = "\xFF";
    auto bad = t.to_json();
    ASSERT_FALSE(bad.ok());
    expect_error(bad.error(), 1, "The server or file returned invalid JSON.");
}

struct ExchangeCase {
    const char* name;
    Reply reply;
    int code;  // 0: accepted
    const char* message;
};

// Every case sends the same refresh form and must produce exactly one POST. The body is
// form-encoded with keys in alphabetical order and the blank in the refresh token encoded as a
// plus sign.
TEST(TokenExchange, AcceptsOnlyShortLivedBearerTokens) {
    // Accepted: a bearer type in any case, expires_in from 1 to 300 and a non-empty access token.
    // Lifetimes outside that range or missing, other types (including a trailing blank) and an
    // empty token give kLongLived. Malformed JSON or members give kInvalidToken, and any status
    // but 200, even 201 with a token, gives kRefused. A body of 1048577 bytes, one past 1 MiB,
    // hits the size limit.
    const ExchangeCase cases[] = {
        {"lower-case bearer, 300 s",
         {200, R"({"access_token":"at","token_type":"bearer","expires_in":300,"refresh_token":"rt","scope":"a b"})"},
         0, ""},
        {"one second", {200, R"({"access_token":"at","token_type":"BEARER","expires_in":1})"}, 0, ""},
        {"server expiry replaced",
         {200, R"({"access_token":"at","token_type":"Bearer","expires_in":300,"expires_at":"2999-01-01T00:00:00Z"})"},
         0, ""},
        {"301 s", {200, R"({"access_token":"at","token_type":"Bearer","expires_in":301})"}, 3, kLongLived},
        {"0 s", {200, R"({"access_token":"at","token_type":"Bearer","expires_in":0})"}, 3, kLongLived},
        {"no lifetime", {200, R"({"access_token":"at","token_type":"Bearer"})"}, 3, kLongLived},
        {"-5 s", {200, R"({"access_token":"at","token_type":"Bearer","expires_in":-5})"}, 3, kLongLived},
        {"Bearer and a blank", {200, R"({"access_token":"at","token_type":"Bearer ","expires_in":60})"}, 3, kLongLived},
        {"other type", {200, R"({"access_token":"at","token_type":"mac","expires_in":60})"}, 3, kLongLived},
        {"empty access token", {200, R"({"access_token":"","token_type":"Bearer","expires_in":60})"}, 3, kLongLived},
        {"lifetime as text", {200, R"({"access_token":"at","token_type":"Bearer","expires_in":"300"})"}, 3,
         kInvalidToken},
        {"member twice",
         {200, R"({"access_token":"at","access_token":"at","token_type":"Bearer","expires_in":60})"}, 3,
         kInvalidToken},
        {"bad expires_at",
         {200, R"({"access_token":"at","token_type":"Bearer","expires_in":60,"expires_at":"later"})"}, 3,
         kInvalidToken},
        {"not an object", {200, "[]"}, 3, kInvalidToken},
        {"empty body", {200, ""}, 3, kInvalidToken},
        {"OAuth error", {400, R"({"error":"invalid_grant","error_description":"grant xyz is gone"})"}, 3, kRefused},
        {"201 with a token", {201, R"({"access_token":"at","token_type":"Bearer","expires_in":60})"}, 3, kRefused},
        {"over 1 MiB", {200, std::string(1048577, ' ')}, 3, "Authorization response exceeds its safe limit."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto portal = std::make_shared<FakePortal>();
        portal->replies.push_back(c.reply);
        client::Fields form{{"grant_type", "refresh_token"}, {"client_id", "cli"}, {"refresh_token", "r t"}};
        auto t = auth::Token::exchange(make_client(portal), "https://portal.example/oauth/token", form, kClock);
        ASSERT_EQ(portal->sent.size(), 1u);
        EXPECT_EQ(portal->sent[0].method, "POST");
        EXPECT_EQ(portal->sent[0].url, "https://portal.example/oauth/token");
        EXPECT_EQ(portal->sent[0].body, "client_id=cli&grant_type=refresh_token&refresh_token=r+t");
        if (c.code != 0) {
            ASSERT_FALSE(t.ok());
            expect_error(t.error(), c.code, c.message);
            continue;
        }
        ASSERT_TRUE(t.ok()) << t.error().message();
        EXPECT_EQ(t->access_token.view(), "at");
        // Expiry comes from the fixed clock, now plus expires_in, and replaces any expires_at the
        // server sent (the 2999 value in one case).
        EXPECT_EQ(t->expires_at, kNow + std::chrono::seconds(t->expires_in));
    }
}

TEST(TokenExchange, StoredFormOfAFreshToken) {
    auto portal = std::make_shared<FakePortal>();
    // The members arrive in a different order. The stored form reorders them, adds an empty
    // refresh token, keeps token_type in the case sent and sets expires_at 300 s after kNow.
    portal->replies.push_back({200, R"({"scope":"a b","expires_in":300,"token_type":"bearer","access_token":"at"})"});
    // An empty form is passed because only the stored form of the answer matters here.
    auto t = auth::Token::exchange(make_client(portal), "https://portal.example/oauth/token", {}, kClock);
    ASSERT_TRUE(t.ok());
    auto text = t->to_json();
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->view(),
              R"({"access_token":"at","refresh_token":"","token_type":"bearer","expires_in":300,)"
              R"("expires_at":"2026-12-11T11:50:55.500Z","scope":"a b"})");
}

// ---- An in-memory credential store ----

// What the keychain holds, shared by every store object of a test (as the
// system keychain is shared by processes).
struct Keychain {
    std::mutex mutex;
    std::map<std::string, std::string> values;
    // When set, the matching operation returns this error without touching values. remove and
    // compare_and_delete have no such switch.
    std::optional<error::Error> fail_get, fail_set, fail_cas;
    // Counts every get, including failing ones, so a test can show the keychain was never read.
    int gets = 0;
};

class MemoryStore : public credentials::SecretStore {
public:
    explicit MemoryStore(Keychain& k) : k_(k) {}

    Result<secret::Secret> get(std::string_view key) override {
        std::lock_guard<std::mutex> guard(k_.mutex);
        ++k_.gets;
        if (k_.fail_get) return *k_.fail_get;
        auto it = k_.values.find(std::string(key));
        // A missing key returns the store's not-found error, distinct from an injected failure.
        if (it == k_.values.end()) return credentials::not_found();
        return secret::Secret(it->second);
    }
    Status set(std::string_view key, std::string_view value) override {
        std::lock_guard<std::mutex> guard(k_.mutex);
        if (k_.fail_set) return *k_.fail_set;
        k_.values[std::string(key)] = std::string(value);
        return ok_status();
    }
    Status remove(std::string_view key) override {
        std::lock_guard<std::mutex> guard(k_.mutex);
        k_.values.erase(std::string(key));
        return ok_status();
    }
    // Succeeds only when the key exists and holds exactly expected. A missing key is a mismatch
    // that returns false, not an error.
    Result<bool> compare_and_set(std::string_view key, std::string_view expected, std::string_view value) override {
        std::lock_guard<std::mutex> guard(k_.mutex);
        if (k_.fail_cas) return *k_.fail_cas;
        auto it = k_.values.find(std::string(key));
        if (it == k_.values.end() || it->second != expected) return false;
        it->second = std::string(value);
        return true;
    }
    Result<bool> compare_and_delete(std::string_view key, std::string_view expected) override {
        std::lock_guard<std::mutex> guard(k_.mutex);
        auto it = k_.values.find(std::string(key));
        if (it == k_.values.end() || it->second != expected) return false;
        k_.values.erase(it);
        return true;
    }
    // Always reports that nothing was cleared.
    Result<bool> clear_corrupt(std::string_view) override { return false; }

private:
    // Borrowed reference: the Keychain must outlive every store built on it.
    Keychain& k_;
};

TEST(TokenStore, SavesTheStoredFormUnderTheCredentialKey) {
    Keychain keychain;
    MemoryStore store(keychain);
    config::Profile profile{kEndpoint, "", "cli"};
    auth::Token t;
    t.access_token = secret::Secret("at");
    t.token_type = "Bearer";
    t.expires_in = 60;
    t.expires_at = kNow;
    // The keychain value under the profile's credential key must be exactly the text of to_json.
    ASSERT_TRUE(t.store(store, "work", profile).ok());
    EXPECT_EQ(keychain.values.at(config::credential_key("work", profile)), t.to_json()->view());

    // Whatever error set reports, a lock timeout, an unavailable store or a size error, store maps
    // it to code 3 with kUnavailable.
    for (const auto& e : {error::Error(2, "Cannot lock private CLI storage; retry after the other process completes."),
                          error::Error(3, "System credential store is unavailable."), error::Error(1, "too big")}) {
        keychain.fail_set = e;
        auto st = t.store(store, "work", profile);
        ASSERT_FALSE(st.ok());
        expect_error(st.error(), 3, kUnavailable);
    }
}

// ---- access_token ----

std::string stored_token(std::string_view access, std::string_view refresh, auth::Time expires_at) {
    // Builds the text that store writes (to_json), so tests can seed the keychain and compare its
    // later contents byte for byte.
    auth::Token t;
    t.access_token = secret::Secret(std::string(access));
    t.refresh_token = secret::Secret(std::string(refresh));
    t.token_type = "Bearer";
    t.expires_in = 300;
    t.expires_at = expires_at;
    return std::string(t.to_json()->view());
}

// Discovery is always fetched from this fixed path on the endpoint's origin.
constexpr const char* kConfigUrl = "https://portal.example/api/v1/auth/config";
constexpr const char* kTokenUrl = "https://portal.example/oauth/token";

class AccessToken : public ::testing::Test {
protected:
    // mkdtemp gives each test its own root. dir is a subdirectory that does not exist yet, so
    // tests can check whether access_token created it. Discovery is routed to good_config for
    // every test unless a test replaces the portal.
    void SetUp() override {
        char tmpl[] = "/tmp/orvanta-auth-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        dir = root / "orvanta";
        key = config::credential_key("work", profile);
        portal->routes[kConfigUrl] = {200, wrapped(json::write_compact(good_config()))};
    }
    // Removes the whole temporary tree, lock files included.
    void TearDown() override { fs::remove_all(root); }

    // Each call gets a new MemoryStore and client, so state carries over between calls only
    // through the shared keychain, portal and directory. The default empty secret stands for no
    // environment token.
    Result<secret::Secret> call(const secret::Secret& env = secret::Secret(), auth::Now now = kClock) {
        MemoryStore store(keychain);
        return auth::access_token(config::ConfigStore(dir), store, "work", profile, make_client(portal), env, now);
    }
    void store_token(std::string_view access, std::string_view refresh, auth::Time expires_at) {
        keychain.values[key] = stored_token(access, refresh, expires_at);
    }

    fs::path root, dir;
    config::Profile profile{kEndpoint, "", "cli"};
    std::string key;
    Keychain keychain;
    // Shared by every call in a test, so routes and hooks set here apply to all of them.
    std::shared_ptr<FakePortal> portal = std::make_shared<FakePortal>();
};

TEST_F(AccessToken, EnvironmentTokenWinsWithoutTouchingAnything) {
    keychain.fail_get = error::Error(3, "must not be read");
    auto t = call(secret::Secret("env-token"));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->view(), "env-token");
    // No config directory, no keychain read and no request: the environment token short-circuits
    // everything.
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(keychain.gets, 0);
    EXPECT_TRUE(portal->sent.empty());
}

TEST_F(AccessToken, UnreadableStoredTokens) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;  // nullopt: nothing stored
        std::optional<error::Error> get_error;
        const char* message;
    };
    const Case cases[] = {
        {"nothing stored", std::nullopt, std::nullopt, kNoCredentials},
        {"keychain unavailable", "x", error::Error(1, "System credential store is unavailable."), kNoCredentials},
        {"store lock timed out", "x",
         error::Error(2, "Cannot lock private CLI storage; retry after the other process completes."), kNoCredentials},
        {"not JSON", "not json", std::nullopt, kStoredInvalid},
        {"no access token", R"({"refresh_token":"r"})", std::nullopt, kStoredInvalid},
        {"empty access token", stored_token("", "r", kNow + 1h), std::nullopt, kStoredInvalid},
        {"bad expiry", R"({"access_token":"a","expires_at":"x"})", std::nullopt, kStoredInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keychain.values.clear();
        if (c.stored) keychain.values[key] = *c.stored;
        // A get error reads as no credentials even when a value is stored.
        keychain.fail_get = c.get_error;
        auto t = call();
        ASSERT_FALSE(t.ok());
        expect_error(t.error(), 3, c.message);
        EXPECT_TRUE(portal->sent.empty());
    }
    // The refresh lock file exists after the loop, so it is created even when every read fails.
    EXPECT_TRUE(fs::exists(dir / ("refresh-" + key + ".lock")));
}

TEST_F(AccessToken, ReusesATokenWithMoreThanThirtySecondsLeft) {
    // 31 s left is more than the 30 s margin, so the stored access token is returned without any
    // request.
    store_token("old-at", "old-rt", kNow + 31s);
    auto t = call();
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->view(), "old-at");
    EXPECT_TRUE(portal->sent.empty());
    // Never expires on its own: a token without expires_at is due at once.
    keychain.values[key] = R"({"access_token":"a"})";
    auto due = call();
    ASSERT_FALSE(due.ok());
    expect_error(due.error(), 3, kServiceExpired);
}

TEST_F(AccessToken, RenewsWithRotationWhenThirtySecondsOrLessRemain) {
    // Exactly 30 s left falls within the margin, so renewal runs: discovery first, then the
    // refresh grant with the stored refresh token.
    store_token("old-at", "old-rt", kNow + 30s);
    portal->routes[kTokenUrl] = {
        200, R"({"access_token":"new-at","refresh_token":"new-rt","token_type":"Bearer","expires_in":300})"};
    auto t = call();
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->view(), "new-at");

    ASSERT_EQ(portal->sent.size(), 2u);
    EXPECT_EQ(portal->sent[0].url, kConfigUrl);
    EXPECT_EQ(portal->sent[1].url, kTokenUrl);
    EXPECT_EQ(portal->sent[1].body, "client_id=cli&grant_type=refresh_token&refresh_token=old-rt");
    // The keychain now holds the rotated pair, with expiry kNow plus 300 s.
    EXPECT_EQ(keychain.values.at(key), stored_token("new-at", "new-rt", kNow + 300s));
}

TEST_F(AccessToken, FailedRenewalsLeaveTheStoredTokenAlone) {
    // A valid discovery whose client id differs from the profile's cli.
    const std::string discovery_other_client = [] {
        json::Value v = good_config();
        v.set("client_id", "other");
        return json::write_compact(v);
    }();
    struct Case {
        const char* name;
        std::string refresh;  // stored refresh token
        std::optional<Reply> config;
        std::optional<Reply> token;
        std::optional<error::Error> cas_error;
        int code;
        const char* message;
        std::size_t requests;
    };
    // requests shows how far each failure got: 0 stops before discovery, 1 after discovery, 2
    // after the token call.
    const Case cases[] = {
        {"no refresh token", "", std::nullopt, std::nullopt, std::nullopt, 3, kServiceExpired, 0},
        {"discovery fails", "old-rt", Reply{200, "[]"}, std::nullopt, std::nullopt, 3, kInvalidConfiguration, 1},
        {"client id changed", "old-rt", Reply{200, discovery_other_client}, std::nullopt, std::nullopt, 3,
         kClientChanged, 1},
        {"refresh refused", "old-rt", std::nullopt, Reply{400, R"({"error":"invalid_grant"})"}, std::nullopt, 3,
         kRefused, 2},
        {"long-lived answer", "old-rt", std::nullopt,
         Reply{200, R"({"access_token":"n","refresh_token":"n-rt","token_type":"Bearer","expires_in":3600})"},
         std::nullopt, 3, kLongLived, 2},
        {"refresh token repeated", "old-rt", std::nullopt,
         Reply{200, R"({"access_token":"n","refresh_token":"old-rt","token_type":"Bearer","expires_in":60})"},
         std::nullopt, 3, kNotRotated, 2},
        {"refresh token missing", "old-rt", std::nullopt,
         Reply{200, R"({"access_token":"n","token_type":"Bearer","expires_in":60})"}, std::nullopt, 3, kNotRotated, 2},
        {"store fails during compare-and-set", "old-rt", std::nullopt,
         Reply{200, R"({"access_token":"n","refresh_token":"n-rt","token_type":"Bearer","expires_in":60})"},
         error::Error(2, "Cannot lock private CLI storage; retry after the other process completes."), 2,
         "Cannot lock private CLI storage; retry after the other process completes.", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        portal = std::make_shared<FakePortal>();
        // portal is replaced per case, which drops the fixture's route, so discovery is routed
        // again here.
        portal->routes[kConfigUrl] = c.config.value_or(Reply{200, wrapped(json::write_compact(good_config()))});
        if (c.token) portal->routes[kTokenUrl] = *c.token;
        keychain.fail_cas = c.cas_error;
        // One second past expiry forces a renewal attempt.
        store_token("old-at", c.refresh, kNow - 1s);
        const std::string before = keychain.values.at(key);
        auto t = call();
        ASSERT_FALSE(t.ok());
        expect_error(t.error(), c.code, c.message);
        EXPECT_EQ(portal->sent.size(), c.requests);
        // The stored text is unchanged after every failure. A compare-and-set error passes through
        // with its own code and message.
        EXPECT_EQ(keychain.values.at(key), before);
    }
}

TEST_F(AccessToken, ALoginDuringTheRefreshWins) {
    store_token("old-at", "old-rt", kNow);
    const std::string other = stored_token("login-at", "login-rt", kNow + 300s);
    portal->routes[kTokenUrl] = {
        200, R"({"access_token":"new-at","refresh_token":"new-rt","token_type":"Bearer","expires_in":300})"};
    // Another process's login writes without the refresh lock.
    portal->hooks[kTokenUrl] = [&] {
        std::lock_guard<std::mutex> guard(keychain.mutex);
        keychain.values[key] = other;
    };
    auto t = call();
    ASSERT_FALSE(t.ok());
    expect_error(t.error(), 3, kChanged);
    // The login's token survives, and the freshly obtained token is discarded and reported as
    // kChanged.
    EXPECT_EQ(keychain.values.at(key), other);
}

TEST_F(AccessToken, WaitsForTheRefreshLock) {
    // Creates the config directory and holds the same lock file access_token uses, acquired with
    // zero wait.
    ASSERT_TRUE(private_file::ensure_private_dir(dir).ok());
    auto held = private_file::PrivateLock::acquire(dir / ("refresh-" + key + ".lock"), 0s);
    ASSERT_TRUE(held.ok());
    store_token("old-at", "old-rt", kNow + 1h);
    std::thread release([&] {
        std::this_thread::sleep_for(200ms);
        // The lock moves into a local that goes out of scope at once, releasing it after about 200
        // ms.
        auto gone = std::move(held).take();
    });
    auto started = std::chrono::steady_clock::now();
    auto t = call();
    release.join();
    ASSERT_TRUE(t.ok());
    // The bound is 150 ms rather than 200 to allow for timer slack. With an hour left no renewal
    // happens, so the wait comes from the lock alone.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
}

TEST_F(AccessToken, ConcurrentRefreshersRenewOnce) {
    // 10 s left is within the 30 s margin, so both threads want to renew.
    store_token("old-at", "old-rt", kNow + 10s);
    portal->routes[kTokenUrl] = {
        200, R"({"access_token":"new-at","refresh_token":"new-rt","token_type":"Bearer","expires_in":300})"};
    // Keeps the first refresher inside its lock long enough for the second
    // to be waiting on it.
    portal->hooks[kTokenUrl] = [] { std::this_thread::sleep_for(300ms); };
    std::vector<std::string> results(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            MemoryStore store(keychain);  // each with its own store object
            auto t = auth::access_token(config::ConfigStore(dir), store, "work", profile, make_client(portal),
                                        secret::Secret(), kClock);
            // A failure is recorded as text so the comparison below shows its message.
            results[i] = t.ok() ? t->view() : "error: " + t.error().message();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(results[0], "new-at");
    EXPECT_EQ(results[1], "new-at");
    // Only one discovery and one token request in total, so the second thread must have taken the
    // renewed token from the keychain instead of renewing again.
    EXPECT_EQ(portal->count(kConfigUrl), 1u);
    EXPECT_EQ(portal->count(kTokenUrl), 1u);
    EXPECT_EQ(keychain.values.at(key), stored_token("new-at", "new-rt", kNow + 300s));
}

TEST(PrincipalId, Table) {
    // Valid ids are user: or service: followed by a lower-case 8-4-4-4-12 hex id. Upper-case hex
    // or prefix, a group one digit short or long, other prefixes, a colon in place of a hyphen and
    // truncated text are refused.
    const std::pair<const char*, bool> cases[] = {
        {"user:123e4567-e89b-12d3-a456-426614174000", true},
        {"service:123e4567-e89b-12d3-a456-426614174000", true},
        {"user:123E4567-e89b-12d3-a456-426614174000", false},
        {"user:123e4567-e89b-12d3-a456-42661417400", false},
        {"user:123e4567-e89b-12d3-a456-4266141740000", false},
        {"User:123e4567-e89b-12d3-a456-426614174000", false},
        {"svc:123e4567-e89b-12d3-a456-426614174000", false},
        {"user:123e4567:e89b-12d3-a456-426614174000", false},
        {"", false},
        {"user", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(auth::valid_principal_id(text), ok) << text;
}

}  // namespace
