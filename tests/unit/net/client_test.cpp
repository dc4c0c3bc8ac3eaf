/*
 * Tests for client::Client, run against a scripted fake transport and a fake clock. They check
 * which requests are retried, how long the client pauses, what it sends, how replies become values
 * or errors, and how deadlines, size limits, debug lines and proxy settings apply. Every client
 * built by the fixture gets its transport, clock, sleep and environment lookup from fixture
 * fields. A test scripts replies, calls one client method, then inspects the recorded Sent
 * entries, pauses and debug lines. Time moves only when the client sleeps or when the transport
 * consumes a reply whose takes is non-zero.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "state/build_info.hpp"
#include "net/client.hpp"
#include "core/json.hpp"

namespace {

using namespace std::chrono_literals;
using client::Clock;
using client::Failure;

// One scripted outcome for one transport call. The defaults describe a responded 200 with an empty
// body, no headers, no failure and no time passing.
struct Reply {
    std::uint16_t status = 200;
    std::vector<std::string> headers;
    std::string body;
    // False, paired with a failure, models an exchange that produced no response. The fake
    // transport still copies status, headers and body into the result, so tests decide what the
    // client may look at.
    bool responded = true;
    Failure failure = Failure::none;
    Clock::duration takes{};  // how far the fake clock moves during the exchange
};

// Builds a responded reply with no failure. Headers are raw "Name: value" lines, in the form the
// transport hands them to the client.
Reply answer(std::uint16_t status, std::string body = "", std::vector<std::string> headers = {}) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

// Defaults to a connect failure. Cases pass tls, timeout or dropped to show that each kind of
// missing response is handled the same way.
Reply no_response(Failure why = Failure::connect) {
    Reply r;
    r.responded = false;
    r.failure = why;
    return r;
}

// A 200 whose JSON is cut short and flagged as dropped, modelling a body read that failed partway.
// Tests expect a read error from it, never a parse attempt or a retry.
Reply broken_body() {
    Reply r = answer(200, "{\"da");
    r.failure = Failure::dropped;
    return r;
}

// Record of each TransportRequest, kept in call order. Tests use it to count attempts and to check
// the URL, headers, body, per-attempt timeout, body limit, proxy settings and connection reuse.
struct Sent {
    std::string method, url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::chrono::milliseconds timeout{};
    std::size_t body_limit = 0;
    std::string proxy, no_proxy;
    // Mirrors fresh_connection. Tests expect it true on every request of a method that is sent
    // only once.
    bool fresh = false;

    // Every value sent under the name, regardless of case.
    std::vector<std::string> header(std::string_view name) const {
        // Compares lengths first, then each byte through tolower. The cast to unsigned char keeps
        // bytes above 0x7f from reaching tolower as negative values. Values come back in send
        // order, and an empty vector means the header was not sent.
        std::vector<std::string> out;
        for (const auto& [n, v] : headers) {
            if (n.size() != name.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < n.size(); ++i)
                same = same && std::tolower(static_cast<unsigned char>(n[i])) ==
                                   std::tolower(static_cast<unsigned char>(name[i]));
            if (same) out.push_back(v);
        }
        return out;
    }
};

class FakeTransport : public client::Transport {
public:
    // Keeps a reference to the fixture's clock, so advancing it here moves the time the client
    // reads. The fixture declares now before transport, so the referenced value is initialised
    // first.
    explicit FakeTransport(Clock::time_point& now) : now_(now) {}

    // The request is recorded before the queue is checked, so every call counts as an attempt,
    // even one with no scripted reply.
    client::TransportResult perform(const client::TransportRequest& r) override {
        Sent s{r.method, r.url, r.headers, std::nullopt, r.timeout, r.body_limit, r.proxy, r.no_proxy,
               r.fresh_connection};
        // The body is converted into a std::string so the record owns its text.
        if (r.body) s.body = std::string(*r.body);
        sent.push_back(std::move(s));
        client::TransportResult result;
        // An unscripted call answers with a connect failure. A client that sends more often than a
        // case expects then fails on a count check rather than reading past the queue.
        if (replies.empty()) {
            result.failure = Failure::connect;
            return result;
        }
        Reply reply = replies.front();
        replies.pop_front();
        // Advancing the shared clock by takes lets time pass during the exchange itself. For
        // example, a 5 s reply under a 5 s deadline ends exactly at the deadline.
        now_ += reply.takes;
        result.responded = reply.responded;
        result.failure = reply.failure;
        result.status = reply.status;
        result.header_lines = reply.headers;
        result.body = reply.body;
        return result;
    }

    // Replies are consumed front to back, one per call and set through ClientTest::script; sent
    // only grows and is cleared by each test case.
    std::deque<Reply> replies;
    std::vector<Sent> sent;

private:
    Clock::time_point& now_;
};

// Expected for any request that ended without a response, whether a GET after its last retry or a
// method sent once.
constexpr const char* kNoResponse =
    "Request did not complete; mutations are not retried automatically. Network or TLS error contacting the "
    "configured server.";
// Paired with error code 8 wherever a deadline test expects expiry.
constexpr const char* kDeadline = "Operation wait deadline expired.";

// Fixture that owns the fake clock, transport, recorded pauses, environment map and debug lines
// shared by every client a test makes.
class ClientTest : public ::testing::Test {
protected:
    // Builds a client on the fixture's fakes. Sleep both records the pause and advances now, so
    // pauses use up deadline time just as waiting would. EXPECT_TRUE is used because ASSERT_*
    // macros cannot appear in a function that returns a value.
    client::Client make(std::string_view endpoint = "https://portal.example") {
        client::Options options;
        options.transport = transport;
        options.now = [this] { return now; };
        options.sleep = [this](Clock::duration d) {
            pauses.push_back(d);
            now += d;
        };
        // Environment lookups read the env map only, so proxy cases control every variable the
        // client can see.
        options.env = [this](std::string_view name) -> std::optional<std::string> {
            auto it = env.find(std::string(name));
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        auto made = client::Client::create(endpoint, std::move(options));
        EXPECT_TRUE(made.ok());
        client::Client c = std::move(made).take();
        // Each line is copied into an owned string, so tests can compare lines after the call
        // returns.
        c.set_debug_sink([this](std::string_view line) { debug_lines.emplace_back(line); });
        return c;
    }

    // Replaces any replies left from an earlier case, so leftovers never answer the next case.
    void script(std::vector<Reply> replies) { transport->replies.assign(replies.begin(), replies.end()); }

    // Starting 1000 h after the clock's epoch lets cases form deadlines in the past, such as now
    // minus one hour, without going before the epoch.
    Clock::time_point now = Clock::time_point{} + 1000h;
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>(now);
    std::vector<Clock::duration> pauses;
    std::map<std::string, std::string> env;
    std::vector<std::string> debug_lines;
};

// Compact serialisation used to compare values. The expected texts show object keys sorted by
// name.
std::string compact(const json::Value& v) { return json::write_compact(v); }

// ---- attempts and pauses ---------------------------------------------------

struct RetryCase {
    const char* name;
    const char* method;
    std::vector<Reply> replies;
    // Number of transport calls expected for the case.
    std::size_t attempts;
    // Sleeps expected between attempts, in order.
    std::vector<Clock::duration> pauses;
    // Nonzero values are the expected error code, compared together with message.
    int code;  // 0: success
    std::string message;
};

TEST_F(ClientTest, OnlyGetAndHeadAreRetriedWithTheirPauses) {
    // GET and HEAD get up to three attempts after no response, a 500 or a 503, with 200 ms and
    // then 400 ms between them. Every other method, lower-case get included, goes once. A
    // whole-second Retry-After replaces the pause and is capped at 30 s, so 120, 31 and the 64-bit
    // maximum all give 30 s and +1 gives 1 s. A date, an empty value, 1.5, and one past the 64-bit
    // maximum fall back to the default pause. Only the first Retry-After counts.
    const std::vector<RetryCase> cases = {
        {"get recovers", "GET", {no_response(), no_response(Failure::tls), answer(200, "{}")}, 3, {200ms, 400ms}, 0, ""},
        {"head recovers", "HEAD", {answer(500), answer(200)}, 2, {200ms}, 0, ""},
        {"get gives up", "GET", {no_response(), no_response(), no_response(Failure::timeout)}, 3, {200ms, 400ms}, 1,
         kNoResponse},
        {"post once", "POST", {no_response(), answer(200)}, 1, {}, 1, kNoResponse},
        {"put once", "PUT", {no_response(Failure::dropped), answer(200)}, 1, {}, 1, kNoResponse},
        {"patch 503 final", "PATCH", {answer(503, R"({"title":"Down"})"), answer(200)}, 1, {}, 1, "Down"},
        {"delete once", "DELETE", {no_response(), answer(200)}, 1, {}, 1, kNoResponse},
        {"lower-case get is another method", "get", {no_response(), answer(200)}, 1, {}, 1, kNoResponse},
        {"put 429 final", "PUT", {answer(429, "", {"Retry-After: 1"}), answer(200)}, 1, {}, 7, ""},
        {"retry-after seconds", "GET",
         {answer(503, "", {"Retry-After: 2"}), answer(503, "", {"Retry-After: 2"}),
          answer(503, R"({"detail":"still down"})", {"Retry-After: 2"})},
         3, {2s, 2s}, 1, "still down"},
        {"retry-after capped", "GET", {answer(503, "", {"Retry-After: 120"}), answer(429, "", {"retry-after: 31"}),
                                       answer(429)},
         3, {30s, 30s}, 7, ""},
        {"retry-after date", "GET",
         {answer(503, "", {"Retry-After: Wed, 21 Oct 2015 07:28:00 GMT"}), answer(503, "", {"Retry-After:"}),
          answer(200)},
         3, {200ms, 400ms}, 0, ""},
        {"retry-after forms", "GET",
         {answer(429, "", {"Retry-After: +1"}), answer(429, "", {"Retry-After: 18446744073709551616"}), answer(200)},
         3, {1s, 400ms}, 0, ""},
        {"retry-after 64-bit max, fractions, first header only", "GET",
         {answer(429, "", {"Retry-After: 18446744073709551615"}), answer(429, "", {"Retry-After: 1.5"}),
          answer(200)},
         3, {30s, 400ms}, 0, ""},
        {"first retry-after wins", "GET", {answer(503, "", {"Retry-After: 3", "Retry-After: 9"}), answer(200)}, 2, {3s},
         0, ""},
        {"read failure not retried", "GET", {broken_body(), answer(200)}, 1, {}, 1, "Could not read the API response."},
        {"4xx not retried", "GET", {answer(404), answer(200)}, 1, {}, 5, ""},
    };
    // Each case gets a new client, with recorded sends and pauses cleared, so counts cover that
    // case alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transport->sent.clear();
        pauses.clear();
        script(c.replies);
        client::Client cl = make();
        // The arguments are method, path, optional JSON body (null for none), extra headers and
        // bearer token.
        auto r = cl.request_with_status(c.method, "/api/v1/things", nullptr, {}, "tok");
        EXPECT_EQ(transport->sent.size(), c.attempts);
        EXPECT_EQ(pauses, c.pauses);
        if (c.code == 0) {
            ASSERT_TRUE(r.ok()) << r.error().message();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().code(), c.code);
            EXPECT_EQ(r.error().message(), c.message);
        }
        // A request that may go only once is never put on a reused connection.
        bool repeatable = std::string_view(c.method) == "GET" || std::string_view(c.method) == "HEAD";
        for (const auto& s : transport->sent) EXPECT_EQ(s.fresh, !repeatable);
    }
}

// ---- final responses -------------------------------------------------------

TEST_F(ClientTest, SuccessBodies) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::vector<std::string> headers;
        std::string expected;
    };
    // Empty or whitespace-only bodies, form feed included, become a data null object. The first
    // ETag is stored as meta.etag on an object body. It replaces a non-object meta, but inside an
    // object meta only the etag key changes. An empty ETag is kept as an empty string. An array
    // body, or an ETag with non-ASCII bytes, gets no etag. 7.0 is written back as 7.0.
    const std::vector<Case> cases = {
        {204, "", {}, R"({"data":null})"},
        {200, " \t\r\n\f\n", {}, R"({"data":null})"},
        {201, R"({"data":{"n":7.0}})", {}, R"({"data":{"n":7.0}})"},
        {200, R"({"data":[]})", {"ETag: W/\"abc\""}, R"({"data":[],"meta":{"etag":"W/\"abc\""}})"},
        {200, R"({"meta":"x"})", {"etag: \"v1\""}, R"({"meta":{"etag":"\"v1\""}})"},
        {200, R"({"meta":{"etag":"old","next_cursor":"c"}})", {"ETag: \"new\""},
         R"({"meta":{"etag":"\"new\"","next_cursor":"c"}})"},
        {200, R"({"a":1})", {"ETag:"}, R"({"a":1,"meta":{"etag":""}})"},
        {200, R"([1,2])", {"ETag: \"v\""}, R"([1,2])"},
        {200, R"({"a":1})", {"ETag: \"caf\xc3\xa9\""}, R"({"a":1})"},
        {200, R"({"a":1})", {"ETag: \"first\"", "ETag: \"second\""}, R"({"a":1,"meta":{"etag":"\"first\""}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        script({answer(c.status, c.body, c.headers)});
        auto r = make().request_with_status("GET", "/api/v1/x", nullptr, {}, "");
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(compact(r->value), c.expected);
    }
}

// Unlike an error status, a 2xx whose body is not JSON yields code 1 with no problem document
// attached.
TEST_F(ClientTest, SuccessBodyThatIsNotJson) {
    script({answer(200, "<html>")});
    auto r = make().request_with_status("GET", "/api/v1/x", nullptr, {}, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), 1);
    EXPECT_EQ(r.error().message(), "Server returned invalid JSON.");
    EXPECT_FALSE(r.error().problem().has_value());
}

TEST_F(ClientTest, ProblemDocumentsAreCompletedAndCleaned) {
    struct Case {
        const char* name;
        std::uint16_t status;
        std::string body;
        int code;
        std::string message;
        std::string report;
    };
    // Each error status yields a six-field problem document, with missing fields filled as empty
    // strings. The status always comes from the response, and the code stays as given or becomes
    // http_ plus the status. A status that is not a number discards the whole body, so title T is
    // lost. The message is the detail, else the title. Every text field drops control, escape,
    // bidirectional and zero-width sequences. Statuses map to codes: 400 and 422 give 2, 401 gives
    // 3, 403 gives 4, 404 gives 5, 409 gives 6, and 302 and 418 give 1.
    const std::vector<Case> cases = {
        {"404 not json", 404, "<html>nope</html>", 5, "",
         R"({"type":"","title":"","status":404,"code":"http_404","detail":"","request_id":""})"},
        {"409 title only", 409, R"({"title":"Conflict","detail":"","status":409})", 6, "Conflict",
         R"({"type":"","title":"Conflict","status":409,"code":"http_409","detail":"","request_id":""})"},
        {"status from the response, code kept", 422, R"({"status":200,"code":"bad_name","detail":"Name taken."})", 2,
         "Name taken.",
         R"({"type":"","title":"","status":422,"code":"bad_name","detail":"Name taken.","request_id":""})"},
        {"invalid status keeps http status", 400, R"({"status":"400","title":"T"})", 2, "",
         R"({"type":"","title":"","status":400,"code":"http_400","detail":"","request_id":""})"},
        {"redirect", 302, R"({"detail":"Go elsewhere","title":"Found"})", 1,
         "Unexpected redirect refused; no credentials were forwarded.",
         R"({"type":"","title":"Found","status":302,"code":"http_302","detail":"Unexpected redirect refused; no credentials were forwarded.","request_id":""})"},
        {"escape-only detail falls back to title", 403, R"({"title":"Forbidden","detail":"\u001b[2J"})", 4,
         "Forbidden",
         R"({"type":"","title":"Forbidden","status":403,"code":"http_403","detail":"","request_id":""})"},
        {"every text cleaned, type and code too", 401,
         R"({"type":"urn:\u001b]0;pwned\u0007p","title":"A\u202eB","code":"bad\u001b[31m_token\r","detail":"Sign\u0000 in\u200b again.","request_id":"r\u00851"})",
         3, "Sign in again.",
         R"({"type":"urn:p","title":"AB","status":401,"code":"bad_token","detail":"Sign in again.","request_id":"r1"})"},
        {"418", 418, R"({"title":"Teapot"})", 1, "Teapot",
         R"({"type":"","title":"Teapot","status":418,"code":"http_418","detail":"","request_id":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transport->sent.clear();
        // Every case carries a Location header, so the single-send check also shows that no status
        // causes it to be followed.
        script({answer(c.status, c.body, {"Location: https://elsewhere.example/steal"})});
        auto r = make().request_with_status("POST", "/api/v1/x", nullptr, {}, "tok");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code(), c.code);
        EXPECT_EQ(r.error().message(), c.message);
        ASSERT_TRUE(r.error().problem().has_value());
        EXPECT_EQ(r.error().report(), c.report);
        // The Location is never visited.
        ASSERT_EQ(transport->sent.size(), 1u);
        EXPECT_EQ(transport->sent[0].url, "https://portal.example/api/v1/x");
    }
}

TEST_F(ClientTest, RedirectOnGetIsFinalAndNotFollowed) {
    // The 307 is final even for GET, so the scripted 200 behind it stays unused and only one send
    // is counted.
    script({answer(307, "", {"Location: https://evil.example/"}), answer(200, "{}")});
    auto r = make().request_with_status("GET", "/api/v1/x", nullptr, {}, "tok");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), 1);
    EXPECT_EQ(r.error().message(), "Unexpected redirect refused; no credentials were forwarded.");
    EXPECT_EQ(transport->sent.size(), 1u);
}

// ---- what is sent ----------------------------------------------------------

TEST_F(ClientTest, RequestShape) {
    script({answer(200, "{}")});
    // Keys b and a are given out of order to show the client writes them sorted.
    auto body = json::parse(R"({"b":1,"a":"x"})").take();
    // The query string is kept in the sent URL, and the caller's Idempotency-Key goes out next to
    // the default headers.
    auto r = make().request_with_status("POST", "/api/v1/accounts/7/things?x=1", &body, {{"Idempotency-Key", "k1"}},
                                        "tok");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(transport->sent.size(), 1u);
    const Sent& s = transport->sent[0];
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.url, "https://portal.example/api/v1/accounts/7/things?x=1");
    EXPECT_EQ(s.body, std::optional<std::string>(R"({"a":"x","b":1})"));
    EXPECT_EQ(s.header("User-Agent"), std::vector<std::string>{"orvanta-cli/" + build_info::version()});
    EXPECT_EQ(s.header("Accept"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(s.header("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(s.header("Authorization"), std::vector<std::string>{"Bearer tok"});
    EXPECT_EQ(s.header("Idempotency-Key"), std::vector<std::string>{"k1"});
    // With no deadline, each attempt gets the 30 s limit, and with an empty environment no proxy
    // is set.
    EXPECT_EQ(s.timeout, 30000ms);
    EXPECT_EQ(s.body_limit, client::kMaxResponseBytes);
    EXPECT_EQ(s.proxy, "");
}

TEST_F(ClientTest, HeaderRules) {
    struct Case {
        const char* name;
        client::Headers headers;
        std::string token;
        int code;  // 0: sent
        std::string message;
        std::vector<std::pair<std::string, std::vector<std::string>>> sent;  // expected values by name
    };
    const std::string forbidden = "Overriding authentication or host headers is forbidden.";
    const std::string invalid = "Invalid HTTP header.";
    const std::string bad_token = "Invalid authentication token.";
    // Caller headers are checked in order, and the first failure is reported with nothing sent.
    // Host or Authorization in any case gives code 2. A name with a space, an empty name, or a
    // value with CR, LF, DEL or other control bytes is invalid, though tab is allowed. A token
    // with such bytes gives code 3, but header errors are checked first. Proxy-Authorization,
    // bytes above 0x7f and empty values go through. A later name differing only in case replaces
    // the earlier one, and caller Accept or User-Agent replace the defaults.
    const std::vector<Case> cases = {
        {"host", {{"Host", "evil"}}, "", 2, forbidden, {}},
        {"authorization any case", {{"aUtHoRiZaTiOn", "Bearer x"}}, "", 2, forbidden, {}},
        {"forbidden before valid", {{"AUTHORIZATION", "x"}, {"X-Ok", "1"}}, "t", 2, forbidden, {}},
        {"invalid name first in order", {{"Bad Name", "v"}, {"Host", "x"}}, "", 2, invalid, {}},
        {"empty name", {{"", "v"}}, "", 2, invalid, {}},
        {"line feed in value", {{"X-A", "a\r\nInjected: 1"}}, "", 2, invalid, {}},
        {"delete in value", {{"X-A", "a\x7f"}}, "", 2, invalid, {}},
        {"token with line feed", {}, "abc\ndef", 3, bad_token, {}},
        {"token with delete", {}, "abc\x7f", 3, bad_token, {}},
        {"header error wins over token", {{"X-A", "\x01"}}, "a\n", 2, invalid, {}},
        {"proxy-authorization allowed", {{"Proxy-Authorization", "Basic x"}}, "", 0, "",
         {{"Proxy-Authorization", {"Basic x"}}, {"Authorization", {}}}},
        {"tab and high bytes allowed", {{"X-A", "a\tcaf\xc3\xa9"}}, "t\tok", 0, "",
         {{"X-A", {"a\tcaf\xc3\xa9"}}, {"Authorization", {"Bearer t\tok"}}}},
        {"case-insensitive names collapse to the later", {{"X-Dup", "1"}, {"x-dup", "2"}}, "", 0, "",
         {{"X-Dup", {"2"}}}},
        {"defaults replaced", {{"accept", "text/csv"}, {"user-agent", "other"}}, "", 0, "",
         {{"Accept", {"text/csv"}}, {"User-Agent", {"other"}}}},
        {"empty value kept", {{"If-Match", ""}}, "", 0, "", {{"If-Match", {""}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transport->sent.clear();
        script({answer(200, "{}")});
        auto r = make().request_with_status("GET", "/api/v1/x", nullptr, c.headers, c.token);
        // A refused request must leave the transport untouched.
        if (c.code != 0) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().code(), c.code);
            EXPECT_EQ(r.error().message(), c.message);
            EXPECT_TRUE(transport->sent.empty());
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().message();
        ASSERT_EQ(transport->sent.size(), 1u);
        for (const auto& [name, values] : c.sent) EXPECT_EQ(transport->sent[0].header(name), values) << name;
    }
}

TEST_F(ClientTest, RefusedBeforeSending) {
    struct Case {
        const char* method;
        const char* path;
        int code;
        std::string message;
    };
    // Both request_with_status and request_bytes_once refuse these before sending, with code 2.
    // The method may not be empty or contain a space. The path must begin with exactly one slash,
    // so relative and //host forms fail. A code argument in the login path's query is refused.
    const std::vector<Case> cases = {
        {"GE T", "/api/v1/x", 2, "Invalid HTTP method."},
        {"", "/api/v1/x", 2, "Invalid HTTP method."},
        {"GET", "api/v1/x", 2, "API path must be an absolute path on the configured Orvanta server."},
        {"GET", "//evil.example/x", 2, "API path must be an absolute path on the configured Orvanta server."},
        {"GET", "/api/v1/login?code=123456", 2,
         "Secrets and verification codes cannot be supplied in URL arguments; use a protected JSON file or stdin."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        client::Client cl = make();
        for (int op = 0; op < 2; ++op) {
            auto err = op == 0 ? cl.request_with_status(c.method, c.path, nullptr, {}, "").error()
                               : cl.request_bytes_once(c.method, c.path, nullptr, {}, "", 10).error();
            EXPECT_EQ(err.code(), c.code);
            EXPECT_EQ(err.message(), c.message);
        }
    }
    EXPECT_TRUE(transport->sent.empty());
}

TEST_F(ClientTest, EndpointIsValidatedAgain) {
    // Created with default options, plain HTTP to a named host is refused with code 2.
    auto r = client::Client::create("http://portal.example");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), 2);
    EXPECT_EQ(r.error().message(),
              "HTTPS is required; HTTP is allowed only on a numeric loopback address for local development.");
    // Trailing slashes are dropped, while the host's case and the explicit port stay in the
    // origin.
    auto ok = client::Client::create("https://Portal.example:443///");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->origin(), "https://Portal.example:443");
}

// ---- deadline --------------------------------------------------------------

TEST_F(ClientTest, DeadlineBoundsEveryOperation) {
    // Expiry means exactly code 8 with the deadline message, never the no-response or read-failure
    // message.
    const auto expired = [](const error::Error& e) { return e.code() == 8 && e.message() == kDeadline; };
    struct Case {
        const char* name;
        Clock::duration left;  // deadline minus now at the call
        std::vector<Reply> replies;
        std::size_t sends;
    };
    Reply slow_ok = answer(200, "{}");
    slow_ok.takes = 5s;
    Reply slow_none = no_response(Failure::timeout);
    slow_none.takes = 5s;
    Reply slow_broken = broken_body();
    slow_broken.takes = 5s;
    // A deadline at or before now sends nothing. When a 5 s exchange uses up a 5 s budget, the
    // deadline is reached just as the exchange ends, and the result is expiry even for a 200 or a
    // failed read. POST is used so retries play no part.
    const std::vector<Case> cases = {
        {"already passed", 0s, {answer(200, "{}")}, 0},
        {"passed long ago", -1h, {answer(200, "{}")}, 0},
        {"passes while the answer is read, even a 200", 5s, {slow_ok}, 1},
        {"passes before any response", 5s, {slow_none}, 1},
        {"passes during a failed read", 5s, {slow_broken}, 1},
    };
    for (const auto& c : cases) {
        for (int op = 0; op < 3; ++op) {
            SCOPED_TRACE(std::string(c.name) + " op " + std::to_string(op));
            transport->sent.clear();
            script(c.replies);
            // A new client has no deadline, so with_deadline takes the given time as is.
            client::Client cl = make().with_deadline(now + c.left);
            error::Error err(0, "");
            if (op == 0) err = cl.request_with_status("POST", "/api/v1/x", nullptr, {}, "t").error();
            if (op == 1) err = cl.request_bytes_once("POST", "/api/v1/x", nullptr, {}, "t", 100).error();
            if (op == 2) err = cl.form("https://portal.example/oauth/token", {{"a", "b"}}, 100).error();
            EXPECT_TRUE(expired(err)) << err.code() << " " << err.message();
            EXPECT_EQ(transport->sent.size(), c.sends);
        }
    }
}

TEST_F(ClientTest, PausesAndTimeLimitsShrinkToTheDeadline) {
    // With a 300 ms budget, the first attempt gets a 300 ms limit and no response. After a 200 ms
    // pause, 100 ms remain for the second attempt. The 400 ms pause is cut to 100 ms, leaving
    // none, so the result is expiry rather than the no-response message.
    script({no_response(), no_response(), answer(200, "{}")});
    client::Client cl = make().with_deadline(now + 300ms);
    auto r = cl.request_with_status("GET", "/api/v1/x", nullptr, {}, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), 8);
    EXPECT_EQ(r.error().message(), kDeadline);
    // 200 ms as asked, then 400 ms cut to the 100 ms left; the third attempt
    // finds no time and sends nothing.
    EXPECT_EQ(pauses, (std::vector<Clock::duration>{200ms, 100ms}));
    ASSERT_EQ(transport->sent.size(), 2u);
    EXPECT_EQ(transport->sent[0].timeout, 300ms);
    EXPECT_EQ(transport->sent[1].timeout, 100ms);
}

TEST_F(ClientTest, DeadlineCopies) {
    client::Client base = make();
    EXPECT_FALSE(base.deadline().has_value());
    // with_deadline returns a copy. A later time never extends an existing deadline, an earlier
    // one shortens it, and the source keeps none.
    client::Client first = base.with_deadline(now + 10s);
    EXPECT_EQ(first.with_deadline(now + 20s).deadline(), now + 10s);
    EXPECT_EQ(first.with_deadline(now + 5s).deadline(), now + 5s);
    EXPECT_FALSE(base.deadline().has_value());

    // A far deadline keeps the 30 s limit of each attempt; a near one, rounded
    // up to whole milliseconds, replaces it.
    script({answer(200, "{}"), answer(200, "{}")});
    // One hour is far beyond 30 s, so the first send keeps 30000 ms. 1500 us becomes 2 ms.
    ASSERT_TRUE(base.with_deadline(now + 1h).request_with_status("GET", "/x", nullptr, {}, "").ok());
    ASSERT_TRUE(base.with_deadline(now + 1500us).request_with_status("GET", "/x", nullptr, {}, "").ok());
    ASSERT_EQ(transport->sent.size(), 2u);
    EXPECT_EQ(transport->sent[0].timeout, 30000ms);
    EXPECT_EQ(transport->sent[1].timeout, 2ms);
}

// ---- body limits -----------------------------------------------------------

TEST_F(ClientTest, SixteenMebibyteLimit) {
    // Two quote characters around limit minus two letters make a body of exactly kMaxResponseBytes
    // bytes.
    std::string exact = "\"" + std::string(client::kMaxResponseBytes - 2, 'a') + "\"";
    Reply over = answer(200, exact + " ");
    over.failure = Failure::too_large;
    // The second reply is one byte over with no transport failure, showing the client checks the
    // length itself. The third reports too_large from the transport. Both give the same error.
    script({answer(200, exact), answer(200, exact + " "), over});
    client::Client cl = make();
    auto r = cl.request_with_status("GET", "/x", nullptr, {}, "");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->value.as_string().size(), client::kMaxResponseBytes - 2);
    for (int i = 0; i < 2; ++i) {
        auto big = cl.request_with_status("GET", "/x", nullptr, {}, "");
        ASSERT_FALSE(big.ok());
        EXPECT_EQ(big.error().code(), 1);
        EXPECT_EQ(big.error().message(), "API response exceeds the 16 MiB limit.");
    }
    EXPECT_EQ(transport->sent.size(), 3u);  // an oversized answer is not retried
}

TEST_F(ClientTest, CallerLimits) {
    // The same pattern with a caller limit of 10: 10 bytes pass and 11 fail, whether or not the
    // transport flags it. Each of the six calls consumes one reply.
    Reply over = answer(200, std::string(11, 'x'));
    over.failure = Failure::too_large;
    script({answer(200, std::string(10, 'x')), answer(200, std::string(11, 'x')), over,
            answer(200, std::string(10, 'x')), answer(200, std::string(11, 'x')), over});
    client::Client cl = make();
    auto ok = cl.request_bytes_once("GET", "/x", nullptr, {}, "", 10);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->body.view(), std::string(10, 'x'));
    for (int i = 0; i < 2; ++i) {
        auto e = cl.request_bytes_once("GET", "/x", nullptr, {}, "", 10);
        ASSERT_FALSE(e.ok());
        EXPECT_EQ(e.error().code(), 1);
        // request_bytes_once reports an oversized body as code 1, while form below uses code 3
        // with its own message.
        EXPECT_EQ(e.error().message(), "The private response exceeds its size limit.");
    }
    const std::string url = "https://portal.example/token";
    auto form_ok = cl.form(url, {}, 10);
    ASSERT_TRUE(form_ok.ok());
    EXPECT_EQ(form_ok->body.view(), std::string(10, 'x'));
    for (int i = 0; i < 2; ++i) {
        auto e = cl.form(url, {}, 10);
        ASSERT_FALSE(e.ok());
        EXPECT_EQ(e.error().code(), 3);
        EXPECT_EQ(e.error().message(), "Authorization response exceeds its safe limit.");
    }
    for (const auto& s : transport->sent) EXPECT_EQ(s.body_limit, 10u);
}

// ---- debug lines -----------------------------------------------------------

TEST_F(ClientTest, DebugLinesNameMethodAndPathOnly) {
    // All three GET attempts log one line each. The line holds the method and path only: the query
    // is dropped, percent-escapes stay as written, and body, headers and token never appear.
    script({no_response(), answer(503), answer(200, "{}")});
    client::Client cl = make();
    cl.set_debug(true);
    auto body = json::parse(R"({"password":"hunter2"})").take();
    ASSERT_TRUE(cl.request_with_status("GET", "/api/v1/x%20y?token=abc&q=1", &body, {{"X-Secret", "s"}}, "tok").ok());
    const std::string line = "GET /api/v1/x%20y [credentials and body redacted]\n";
    EXPECT_EQ(debug_lines, (std::vector<std::string>{line, line, line}));

    debug_lines.clear();
    script({answer(200, "{}"), answer(200, "{}")});
    // Even with debug on, request_bytes_once and form write no debug lines.
    ASSERT_TRUE(cl.request_bytes_once("POST", "/api/v1/x", &body, {}, "tok", 100).ok());
    ASSERT_TRUE(cl.form("https://portal.example/token", {{"a", "b"}}, 100).ok());
    EXPECT_TRUE(debug_lines.empty());

    cl.set_debug(false);
    script({answer(200, "{}")});
    ASSERT_TRUE(cl.request_with_status("GET", "/api/v1/x", nullptr, {}, "").ok());
    EXPECT_TRUE(debug_lines.empty());
}

TEST_F(ClientTest, DebugSettingIsKeptByDeadlineCopies) {
    client::Client cl = make();
    cl.set_debug(true);
    script({answer(200, "{}")});
    // The debug flag set on the source client survives with_deadline.
    ASSERT_TRUE(cl.with_deadline(now + 1min).request_with_status("HEAD", "/api/v1/h", nullptr, {}, "").ok());
    EXPECT_EQ(debug_lines, std::vector<std::string>{"HEAD /api/v1/h [credentials and body redacted]\n"});
}

// ---- raw requests ----------------------------------------------------------

TEST_F(ClientTest, RawRequestsAreSentOnceAndNotInterpreted) {
    struct Case {
        const char* name;
        Reply reply;
        int code;  // 0: returned
        std::string message;
    };
    // request_bytes_once sends once on a fresh connection and never pauses. A missing or
    // unreadable response gives code 1 with its own message. Any status, 503 with Retry-After and
    // 302 with Location included, is returned with its body and nothing is followed.
    const std::vector<Case> cases = {
        {"no response", no_response(), 1, "The private request did not complete; it was not retried."},
        {"unreadable", broken_body(), 1, "The private response could not be read; it was not retried."},
        {"503 returned", answer(503, "busy", {"Retry-After: 1"}), 0, ""},
        {"302 returned", answer(302, "", {"Location: https://evil.example/"}), 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transport->sent.clear();
        script({c.reply, answer(200, "{}")});
        auto r = make().request_bytes_once("GET", "/api/v1/export", nullptr, {}, "tok", 100);
        EXPECT_EQ(transport->sent.size(), 1u);
        EXPECT_TRUE(pauses.empty());
        EXPECT_TRUE(transport->sent[0].fresh);
        if (c.code != 0) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().code(), c.code);
            EXPECT_EQ(r.error().message(), c.message);
            continue;
        }
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->status, c.reply.status);
        EXPECT_EQ(r->body.view(), c.reply.body);
    }
}

TEST_F(ClientTest, RawRequestShapeAndHeaders) {
    // The reply mixes a repeated name in two cases, a padded value, and a tab-led line that
    // continues the header before it.
    script({answer(200, R"({"ok":true})",
                   {"Content-Type: application/json", "X-Multi: a", "x-multi:  b ", "Set-Cookie: c=1",
                    "Folded: one", "\ttwo"})});
    auto body = json::parse(R"({"secret":"s"})").take();
    // The caller's Accept replaces the default, and the JSON body brings a Content-Type.
    auto r = make().request_bytes_once("PUT", "/api/v1/p", &body, {{"Accept", "application/pdf"}}, "tok", 1000);
    ASSERT_TRUE(r.ok());
    const Sent& s = transport->sent[0];
    EXPECT_EQ(s.header("Accept"), std::vector<std::string>{"application/pdf"});
    EXPECT_EQ(s.header("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(s.header("Authorization"), std::vector<std::string>{"Bearer tok"});
    EXPECT_EQ(s.body, std::optional<std::string>(R"({"secret":"s"})"));

    // Without a caller's Accept none is added (the transport's */* goes out).
    script({answer(200)});
    ASSERT_TRUE(make().request_bytes_once("GET", "/api/v1/p", nullptr, {}, "", 10).ok());
    // sent[1] is the second record, because sent was not cleared between the two calls.
    EXPECT_TRUE(transport->sent[1].header("Accept").empty());
    EXPECT_TRUE(transport->sent[1].header("Content-Type").empty());

    const client::HeaderMap& h = r->headers;
    // Lookups ignore case and keep response order, and surrounding whitespace is trimmed from each
    // value.
    EXPECT_EQ(h.all("X-MULTI"), (std::vector<std::string_view>{"a", "b"}));
    ASSERT_NE(h.first("content-type"), nullptr);
    EXPECT_EQ(*h.first("content-type"), "application/json");
    // The continuation line is joined to the previous value with one space and adds no entry. The
    // five entries are Content-Type, X-Multi, x-multi, Set-Cookie and Folded.
    EXPECT_EQ(h.all("folded"), std::vector<std::string_view>{"one two"});
    EXPECT_EQ(h.first("missing"), nullptr);
    EXPECT_EQ(h.entries().size(), 5u);
}

TEST(HeaderMap, GrowsCopiesAndMovesWhole) {
    client::HeaderMap map;
    // Forty entries with two alternating names and values of length 0 to 39 make the map grow well
    // past a handful of entries.
    for (int i = 0; i < 40; ++i) map.add(i % 2 == 0 ? "Short" : "A-Longer-Header-Name", std::string(i, 'v'));
    client::HeaderMap copy = map;
    client::HeaderMap assigned;
    assigned.add("Gone", "x");
    // Copy and move assignment must replace the target's earlier Gone entry, not merge with it.
    // The source map must still hold all its entries after being copied.
    assigned = copy;
    client::HeaderMap moved;
    moved.add("Gone", "x");
    moved = std::move(copy);
    for (const client::HeaderMap* m : {&map, &assigned, &moved}) {
        ASSERT_EQ(m->entries().size(), 40u);
        EXPECT_EQ(m->first("gone"), nullptr);
        for (int i = 0; i < 40; ++i) EXPECT_EQ(m->entries()[static_cast<std::size_t>(i)].second, std::string(i, 'v'));
    }
}

// ---- forms -----------------------------------------------------------------

TEST_F(ClientTest, FormTargetsMustShareTheOrigin) {
    // A form target must match the endpoint's scheme, host (ignoring case) and port, with no user
    // info. An explicit 8443 differs from the default port. A mismatch gives code 2 and sends
    // nothing, and an allowed URL is sent exactly as given.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://portal.example/oauth/token", true},
        {"https://PORTAL.example/oauth/token", true},
        {"https://portal.example:8443/oauth/token", false},
        {"https://other.example/oauth/token", false},
        {"https://user@portal.example/oauth/token", false},
        {"http://portal.example/oauth/token", false},
    };
    for (const auto& [url, allowed] : cases) {
        SCOPED_TRACE(url);
        transport->sent.clear();
        script({answer(200, "{}")});
        auto r = make().form(url, {{"grant_type", "refresh_token"}}, 100);
        if (allowed) {
            ASSERT_TRUE(r.ok());
            ASSERT_EQ(transport->sent.size(), 1u);
            EXPECT_EQ(transport->sent[0].url, url);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().code(), 2);
            EXPECT_EQ(r.error().message(), "Authorization endpoint is outside the trusted server origin.");
            EXPECT_TRUE(transport->sent.empty());
        }
    }
}

TEST_F(ClientTest, FormShapeAndFailures) {
    // form returns the raw status and body, so a 400 OAuth error still counts as success here.
    script({answer(400, R"({"error":"invalid_grant"})")});
    client::Client cl = make();
    auto r = cl.form("https://portal.example/oauth/token",
                     {{"refresh_token", "a b+c/\xc3\xa9~*-._"}, {"grant_type", "refresh_token"}}, 100);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 400);  // not interpreted here
    EXPECT_EQ(r->body.view(), R"({"error":"invalid_grant"})");
    const Sent& s = transport->sent[0];
    EXPECT_EQ(s.method, "POST");
    // Fields are sorted by name. A space becomes +, while +, /, ~ and bytes above 0x7f become
    // uppercase percent escapes, and * - . _ stay literal.
    EXPECT_EQ(s.body, std::optional<std::string>("grant_type=refresh_token&refresh_token=a+b%2Bc%2F%C3%A9%7E*-._"));
    EXPECT_EQ(s.header("Accept"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(s.header("Content-Type"), std::vector<std::string>{"application/x-www-form-urlencoded"});
    EXPECT_TRUE(s.header("Authorization").empty());
    EXPECT_TRUE(s.fresh);

    struct Case {
        Reply reply;
        std::string message;
    };
    // Both failures give code 3 after one send. The scripted 200 behind them stays unused, which
    // shows that form never retries.
    const std::vector<Case> failures = {
        {no_response(), "Authorization request failed; verify the server and try login again."},
        {broken_body(), "Cannot read the authorization response."},
    };
    for (const auto& c : failures) {
        transport->sent.clear();
        script({c.reply, answer(200, "{}")});
        auto e = cl.form("https://portal.example/oauth/token", {}, 100);
        ASSERT_FALSE(e.ok());
        EXPECT_EQ(e.error().code(), 3);
        EXPECT_EQ(e.error().message(), c.message);
        EXPECT_EQ(transport->sent.size(), 1u);
    }
}

// ---- proxies ---------------------------------------------------------------

TEST_F(ClientTest, ProxyVariablesInBothSpellings) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string https_proxy, no_proxy;
    };
    // For HTTPS, a lower-case variable wins over its upper-case twin. HTTP_PROXY is never used.
    // ALL_PROXY applies when no HTTPS proxy is set and beats HTTP_PROXY. NO_PROXY is passed
    // through with the same case precedence.
    const std::vector<Case> cases = {
        {{}, "", ""},
        {{{"HTTPS_PROXY", "http://up:1"}}, "http://up:1", ""},
        {{{"https_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://up:1"}}, "http://low:1", ""},
        {{{"HTTP_PROXY", "http://h:1"}}, "", ""},
        {{{"http_proxy", ""}, {"HTTP_PROXY", "http://h:1"}}, "", ""},
        {{{"ALL_PROXY", "socks5://a:1"}}, "socks5://a:1", ""},
        {{{"all_proxy", "socks5://a:1"}, {"HTTP_PROXY", "http://h:1"}}, "socks5://a:1", ""},
        {{{"HTTPS_PROXY", "http://up:1"}, {"NO_PROXY", "portal.example,127.0.0.1"}}, "http://up:1",
         "portal.example,127.0.0.1"},
        {{{"no_proxy", "*"}, {"NO_PROXY", "x"}}, "", "*"},
    };
    // A loopback endpoint, plain or not, never goes through a proxy: the
    // proxy would see its token in clear.
    const char* const loopback[] = {"http://127.0.0.1:8080", "http://[::1]:8080", "http://[::ffff:127.0.0.1]:8080",
                                    "https://127.0.0.2:8443"};
    // Each case makes six requests: a request and a form on the HTTPS endpoint, then one request
    // to each of the four loopback endpoints. The loopback ones include an IPv4-mapped IPv6
    // address and HTTPS on 127.0.0.2.
    for (const auto& c : cases) {
        env = c.env;
        transport->sent.clear();
        script({answer(200, "{}"), answer(200, "{}"), answer(200, "{}"), answer(200, "{}"), answer(200, "{}"),
                answer(200, "{}")});
        ASSERT_TRUE(make("https://portal.example").request_with_status("GET", "/x", nullptr, {}, "").ok());
        ASSERT_TRUE(make("https://portal.example").form("https://portal.example/t", {}, 10).ok());
        for (const char* endpoint : loopback)
            ASSERT_TRUE(make(endpoint).request_with_status("GET", "/x", nullptr, {}, "").ok()) << endpoint;
        ASSERT_EQ(transport->sent.size(), 6u);
        EXPECT_EQ(transport->sent[0].proxy, c.https_proxy);
        EXPECT_EQ(transport->sent[1].proxy, c.https_proxy);
        for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(transport->sent[i].no_proxy, c.no_proxy);
        // Even with HTTPS_PROXY or ALL_PROXY set, loopback sends carry neither a proxy nor a
        // no_proxy list.
        for (std::size_t i = 2; i < 6; ++i) {
            EXPECT_EQ(transport->sent[i].proxy, "") << transport->sent[i].url;
            EXPECT_EQ(transport->sent[i].no_proxy, "") << transport->sent[i].url;
        }
    }
}

}  // namespace
