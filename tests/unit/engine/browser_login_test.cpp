/*
 * Tests the browser login flow: the secret helpers, the authorization URL a BrowserFlow builds,
 * and how its loopback listener answers callbacks while wait runs. Each test creates a flow, reads
 * the redirect port and the state from its URL, and drives the listener from a ScriptedBrowser
 * thread that writes raw HTTP bytes over loopback TCP. Meanwhile the main thread calls wait,
 * usually with a short poll pause. The browser must be started before wait, which consumes the
 * flow, and finished after it. The tests then check both the returned form or error and the exact
 * bytes each request got back.
 */
#include "engine/browser_login.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/text.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Authorization endpoint used unless a test passes another to discovery; the URL test expects
// every built URL to begin with it.
constexpr const char* kEndpoint = "https://portal.example/oauth/authorize";
// Error messages that create and wait are expected to return; the tests check each with error code
// 3.
constexpr const char* kInvalidConfiguration = "Invalid authorization configuration.";
constexpr const char* kTimedOut = "Login timed out or was cancelled. No connection was saved.";
constexpr const char* kNotApproved = "The connection was not approved.";

// Bodies of the pages the listener writes back; page wraps each into the full response the tests
// expect.
constexpr const char* kInvalidPage = "Invalid callback";
constexpr const char* kStatePage = "Login state did not match. Return to the original terminal.";
constexpr const char* kRefusedPage = "Connection was not approved. You may close this window.";
constexpr const char* kMissingCodePage = "Missing authorization code";
constexpr const char* kApprovedPage = "Orvanta connection approved. Return to your terminal.";

// Rebuilds the response byte for byte, because answers are compared with operator==, so any change
// to a header, its order or the reason phrase "callback" fails the tests. Content-Length is the
// body size, e.g. 16 for "Invalid callback".
std::string page(int status, std::string_view message) {
    return "HTTP/1.1 " + std::to_string(status) +
           " callback\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n"
           "Cache-Control: no-store\r\n"
           "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"
           "Connection: close\r\n"
           "Content-Length: " +
           std::to_string(message.size()) + "\r\n\r\n" + std::string(message);
}

// The client_id holds a blank so the URL test can see it form-encoded with a plus sign.
auth::Discovery discovery(std::string endpoint = kEndpoint) {
    auth::Discovery d;
    d.authorization_endpoint = std::move(endpoint);
    d.token_endpoint = "https://portal.example/oauth/token";
    d.revocation_endpoint = "https://portal.example/oauth/revoke";
    d.client_id = "orvanta cli";
    return d;
}

// Each call opens a new listener on its own port; a failed create is recorded as a test failure
// with its message.
auth::BrowserFlow make_flow(std::string account = "", std::vector<std::string> scopes = {"account:read"}) {
    config::Profile profile{"https://portal.example", std::move(account), ""};
    auto flow = auth::BrowserFlow::create(profile, discovery(), scopes);
    EXPECT_TRUE(flow.ok()) << (flow.ok() ? "" : flow.error().message());
    return std::move(flow).take();
}

// The value of one query parameter of a URL this flow built (its values
// are Base64url or form-encoded texts without "&").
std::string param(const std::string& url, std::string_view name) {
    // With no '?' in url, find gives npos and npos + 1 wraps to 0, so the whole URL is scanned as
    // the query.
    std::string_view query = std::string_view(url).substr(url.find('?') + 1);
    for (std::string_view pair : text::split(query, '&')) {
        // For a pair without '=', eq is npos, so the whole pair is compared with name.
        std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) return text::form_decode(pair.substr(eq + 1));
    }
    // Marker for a missing parameter; it cannot equal a Base64url value because it contains '<'.
    return "<absent>";
}

std::string host_of(const auth::BrowserFlow& flow) {
    const std::string& uri = flow.redirect_uri();
    std::string_view rest = std::string_view(uri).substr(std::string_view("http://").size());
    return std::string(rest.substr(0, rest.find('/')));
}

// Parses the digits after the first ':'; std::stoi throws if there are none.
std::uint16_t port_of(const std::string& host) {
    return static_cast<std::uint16_t>(std::stoi(host.substr(host.find(':') + 1)));
}

// Opens a loopback TCP connection. The 5-second send and receive time-outs keep a test from
// hanging on a listener that never answers. Returns -1 on failure and closes the socket it made.
int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One browser request: sends the bytes, closes its sending side and reads
// the whole answer (bounded by the socket time-outs).
std::string round_trip(std::uint16_t port, std::string_view bytes) {
    // Marker answer, so a failed connect shows up as a mismatched page rather than a crash.
    int fd = connect_to(port);
    if (fd < 0) return "<no connection>";
    // Loops over partial sends. MSG_NOSIGNAL turns a write to a closed peer into an error instead
    // of SIGPIPE. On any error it stops sending but still reads what the listener answered.
    for (std::size_t sent = 0; sent < bytes.size();) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[4096];
    // Reads until the peer closes (0) or an error or receive time-out (-1) ends the loop.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

// A browser on its own thread that sends its requests one after another.
class ScriptedBrowser {
public:
    using Step = std::function<std::string(std::uint16_t port)>;

    // The thread starts here, so the requests may connect before wait is called; the listener
    // already exists once the flow is created.
    ScriptedBrowser(std::uint16_t port, std::vector<Step> steps) { start(port, std::move(steps)); }
    ScriptedBrowser(std::uint16_t port, std::initializer_list<std::string> requests) {
        std::vector<Step> steps;
        // Each request string is captured by copy, so the steps do not depend on the initializer
        // list.
        for (const auto& r : requests) steps.push_back([r](std::uint16_t p) { return round_trip(p, r); });
        start(port, std::move(steps));
    }
    // Joins so the thread never outlives answers_, which it writes through this.
    ~ScriptedBrowser() { finish(); }

    // The answers, in the order of the requests.
    const std::vector<std::string>& finish() {
        // Joining first is needed because only the thread writes answers_; a second call finds the
        // thread no longer joinable and just returns them.
        if (thread_.joinable()) thread_.join();
        return answers_;
    }

private:
    void start(std::uint16_t port, std::vector<Step> steps) {
        // Steps run strictly one after another, so a later request connects only after the earlier
        // answer has been read in full.
        thread_ = std::thread([this, port, steps = std::move(steps)] {
            for (const auto& step : steps) answers_.push_back(step(port));
        });
    }

    std::vector<std::string> answers_;
    std::thread thread_;
};

// Builds a request head with Host and a fixed User-Agent; extra_headers must end in CRLF, and the
// last CRLF closes the head.
std::string get(std::string_view target, std::string_view host, std::string_view extra_headers = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
           "\r\nUser-Agent: test\r\n" + std::string(extra_headers) + "\r\n";
}

// A 2 ms pause between polls and a 2 s limit per connection keep the wait tests fast; the other
// fields keep their defaults.
auth::CallbackTiming fast_timing() {
    auth::CallbackTiming t;
    t.pause = 2ms;
    t.connection_limit = 2s;
    return t;
}

// A successful connect shows the listener socket is still open.
bool listening(std::uint16_t port) {
    int fd = connect_to(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// ---- Secrets and the proof key ----

TEST(BrowserLoginSecrets, Base64urlWithoutPadding) {
    // Covers inputs of 0 to 3 bytes and bytes that map to '-' and '_'. Without '=' padding, 1 byte
    // gives 2 characters, 2 give 3 and 3 give 4.
    struct Case {
        std::string in, out;
    } cases[] = {{"", ""},       {"f", "Zg"},           {"fo", "Zm8"},
                 {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"\xfb\xff\xfe", "-__-"}};
    for (const auto& c : cases) EXPECT_EQ(auth::base64url(c.in), c.out) << c.out;
}

TEST(BrowserLoginSecrets, ProofKeyIsBase64urlOfSha256) {
    // Known input and output pair. A 32-byte digest always encodes to 43 characters (256 bits / 6,
    // rounded up), even for an empty input.
    EXPECT_EQ(auth::proof_key("dBjftJeZ4CVP-mJ92K9qDTrW9ftx2o8Q3wP3rqZv5Tw"),
              "TKHxarUvxL9hIrR16TRLrn-tXAFjZ7oEIuJ96Llf6Ho");
    EXPECT_EQ(auth::proof_key("").size(), 43u);
}

// Two secrets must differ, and each must hold 43 characters from the Base64url alphabet only.
TEST(BrowserLoginSecrets, RandomUrlSecretIs43FreshBase64urlCharacters) {
    auto a = auth::random_url_secret();
    auto b = auth::random_url_secret();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), 43u);
    EXPECT_EQ(a->view().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(a->view(), b->view());
}

// ---- The authorization URL ----

TEST(BrowserLoginUrl, ParametersInTheirOrder) {
    // The tail shows that account is appended only when it is non-empty. Scopes are joined by a
    // blank and form-encoded (':' as %3A, blank as '+'), and an empty list still gives "scope=".
    struct Case {
        std::string account;
        std::vector<std::string> scopes;
        std::string tail;  // after code_challenge_method
    } cases[] = {
        {"4711", {"account:read", "dns.records:read"}, "&scope=account%3Aread+dns.records%3Aread&account=4711"},
        {"", {"account:read", "dns.records:read"}, "&scope=account%3Aread+dns.records%3Aread"},
        {"", {}, "&scope="},
        {"acme co", {"a b"}, "&scope=a+b&account=acme+co"},
    };
    for (const auto& c : cases) {
        auth::BrowserFlow flow = make_flow(c.account, c.scopes);
        std::string host = host_of(flow);
        EXPECT_EQ(flow.redirect_uri(), "http://127.0.0.1:" + std::to_string(port_of(host)) + "/callback");
        EXPECT_NE(port_of(host), 0);
        std::string state = param(flow.url(), "state");
        std::string challenge = param(flow.url(), "code_challenge");
        EXPECT_EQ(state.size(), 43u);
        EXPECT_EQ(challenge.size(), 43u);
        EXPECT_NE(state, challenge);
        // Checks the full URL, so the parameter order and encoding are fixed: redirect_uri is
        // percent-encoded and the method is S256.
        EXPECT_EQ(flow.url(), std::string(kEndpoint) + "?response_type=code&client_id=orvanta+cli" +
                                  "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(port_of(host)) +
                                  "%2Fcallback&state=" + state + "&code_challenge=" + challenge +
                                  "&code_challenge_method=S256" + c.tail);
    }
}

TEST(BrowserLoginUrl, EachFlowHasItsOwnPortAndSecrets) {
    auth::BrowserFlow a = make_flow();
    auth::BrowserFlow b = make_flow();
    EXPECT_NE(a.redirect_uri(), b.redirect_uri());
    EXPECT_NE(param(a.url(), "state"), param(b.url(), "state"));
    EXPECT_NE(param(a.url(), "code_challenge"), param(b.url(), "code_challenge"));
}

// An endpoint with no path gets "/" before the query.
TEST(BrowserLoginUrl, EndpointWithoutPathGetsOne) {
    config::Profile profile{"https://portal.example", "", ""};
    auto flow = auth::BrowserFlow::create(profile, discovery("https://portal.example"), {});
    ASSERT_TRUE(flow.ok());
    EXPECT_EQ(flow->url().rfind("https://portal.example/?response_type=code&client_id=", 0), 0u) << flow->url();
}

TEST(BrowserLoginUrl, EndpointThatDoesNotParseIsRefused) {
    // Empty text, a bare path, a scheme without a host and a URL with user info are each refused
    // as invalid configuration.
    for (std::string endpoint :
         {"", "not a url", "/oauth/authorize", "https://", "https://user@portal.example/oauth/a"}) {
        config::Profile profile{"https://portal.example", "", ""};
        auto flow = auth::BrowserFlow::create(profile, discovery(endpoint), {"account:read"});
        ASSERT_FALSE(flow.ok()) << endpoint;
        EXPECT_EQ(flow.error().code(), 3);
        EXPECT_EQ(flow.error().message(), kInvalidConfiguration);
    }
}

// The listener lives exactly as long as the flow; leaving the block destroys it and the port stops
// accepting.
TEST(BrowserLoginUrl, DroppingTheFlowClosesTheListener) {
    std::uint16_t port;
    {
        auth::BrowserFlow flow = make_flow();
        port = port_of(host_of(flow));
        EXPECT_TRUE(listening(port));
    }
    EXPECT_FALSE(listening(port));
}

// ---- The callback ----

TEST(BrowserLoginWait, ApprovedCallbackGivesTheTokenRequestForm) {
    // The account is set but is absent from the form, which must hold exactly four fields.
    auth::BrowserFlow flow = make_flow("4711");
    std::string host = host_of(flow);
    std::uint16_t port = port_of(host);
    std::string state = param(flow.url(), "state");
    std::string challenge = param(flow.url(), "code_challenge");
    std::string redirect_uri = flow.redirect_uri();

    ScriptedBrowser browser(port, {get("/callback?code=the-code&state=" + state, host)});
    // wait takes the flow as an rvalue, so the flow cannot be used after this line.
    auto form = std::move(flow).wait(10s, fast_timing());
    const auto& answers = browser.finish();

    ASSERT_TRUE(form.ok()) << form.error().message();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], page(200, kApprovedPage));
    ASSERT_EQ(form->size(), 4u);
    const std::string& verifier = form->at("code_verifier");
    EXPECT_EQ(verifier.size(), 43u);
    // The verifier hashes to the challenge in the URL, which ties the form to this flow's proof
    // key.
    EXPECT_EQ(auth::proof_key(verifier), challenge);
    EXPECT_EQ(*form, (client::Fields{{"code", "the-code"},
                                     {"code_verifier", verifier},
                                     {"grant_type", "authorization_code"},
                                     {"redirect_uri", redirect_uri}}));
    // A successful wait closes the listener.
    EXPECT_FALSE(listening(port));
}

// Requests that a browser following the redirect may send, and the code each
// one carries.
TEST(BrowserLoginWait, AcceptedCallbacks) {
    // Shows how the callback is decoded. %2B becomes '+' and '+' a blank, and an invalid UTF-8
    // byte becomes EF BF BD. The Host name matches in any case with blanks and tabs trimmed, and
    // empty pairs, unknown names and an empty error are ignored. HTTP/1.0 and runs of blanks are
    // accepted, a code of 8192 bytes is the largest kept, and a half-close may end the head.
    struct Case {
        const char* name;
        std::function<std::string(const std::string& state, const std::string& host)> request;
        std::string code;
    } cases[] = {
        {"escapes and plus signs",
         [](auto& s, auto& h) { return get("/callback?state=" + s + "&code=a%2Bb+c%C3%A9", h); }, "a+b c\xC3\xA9"},
        {"invalid UTF-8 replaced", [](auto& s, auto& h) { return get("/callback?state=" + s + "&code=x%FFy", h); },
         "x\xEF\xBF\xBDy"},
        {"host name in any case, value trimmed",
         [](auto& s, auto& h) {
             return "GET /callback?state=" + s + "&code=c HTTP/1.1\r\nhOsT: \t " + h + " \t\r\n\r\n";
         },
         "c"},
        {"empty error, other parameters and another protocol version",
         [](auto& s, auto& h) {
             return "GET /callback?error=&code=c&&state=" + s + "&iss=x HTTP/1.0\r\nHost: " + h + "\r\n\r\n";
         },
         "c"},
        {"runs of blanks in the request line",
         [](auto& s, auto& h) {
             return "GET   /callback?code=c&state=" + s + " \t HTTP/1.1\r\nHost: " + h + "\r\n\r\n";
         },
         "c"},
        {"code of 8192 bytes",
         [](auto& s, auto& h) { return get("/callback?state=" + s + "&code=" + std::string(8192, 'k'), h); },
         std::string(8192, 'k')},
        {"head ended by the peer instead of a blank line",
         [](auto& s, auto& h) { return "GET /callback?code=c&state=" + s + " HTTP/1.1\r\nHost: " + h; }, "c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auth::BrowserFlow flow = make_flow();
        std::string host = host_of(flow);
        ScriptedBrowser browser(port_of(host), {c.request(param(flow.url(), "state"), host)});
        auto form = std::move(flow).wait(10s, fast_timing());
        const auto& answers = browser.finish();
        ASSERT_TRUE(form.ok()) << form.error().message();
        EXPECT_EQ(form->at("code"), c.code);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], page(200, kApprovedPage));
    }
}

// Each refused request gets its page and the wait goes on: the valid
// callback that follows it is still approved.
TEST(BrowserLoginWait, RefusedRequestsKeepTheWaitGoing) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string& state, const std::string& host)> request;
        int status;
        const char* page;
    } cases[] = {
        {"no query", [](auto&, auto& h) { return get("/callback", h); }, 400, kInvalidPage},
        {"lone question mark", [](auto&, auto& h) { return get("/callback?", h); }, 400, kStatePage},
        {"no code",
         [](auto& s, auto& h) { return get("/callback?state=" + s, h); }, 400, kMissingCodePage},
        {"path with a final slash", [](auto& s, auto& h) { return get("/callback/?code=c&state=" + s, h); }, 400,
         kInvalidPage},
        {"wrong path", [](auto& s, auto& h) { return get("/other?code=c&state=" + s, h); }, 400, kInvalidPage},
        {"absolute target", [](auto& s, auto& h) { return get("http://" + h + "/callback?code=c&state=" + s, h); },
         400, kInvalidPage},
        {"POST",
         [](auto& s, auto& h) { return "POST /callback?code=c&state=" + s + " HTTP/1.1\r\nHost: " + h + "\r\n\r\n"; },
         400, kInvalidPage},
        {"HEAD",
         [](auto& s, auto& h) { return "HEAD /callback?code=c&state=" + s + " HTTP/1.1\r\nHost: " + h + "\r\n\r\n"; },
         400, kInvalidPage},
        {"lower-case method",
         [](auto& s, auto& h) { return "get /callback?code=c&state=" + s + " HTTP/1.1\r\nHost: " + h + "\r\n\r\n"; },
         400, kInvalidPage},
        {"no protocol version",
         [](auto& s, auto& h) { return "GET /callback?code=c&state=" + s + "\r\nHost: " + h + "\r\n\r\n"; }, 400,
         kInvalidPage},
        {"two Host lines",
         [](auto& s, auto& h) { return get("/callback?code=c&state=" + s, h, "host: " + h + "\r\n"); }, 400,
         kInvalidPage},
        {"no Host line",
         [](auto& s, auto&) { return "GET /callback?code=c&state=" + s + " HTTP/1.1\r\n\r\n"; }, 400, kInvalidPage},
        {"Host localhost with the right port",
         [](auto& s, auto& h) { return get("/callback?code=c&state=" + s, "localhost" + h.substr(h.find(':'))); },
         400, kInvalidPage},
        {"Host without the port", [](auto& s, auto&) { return get("/callback?code=c&state=" + s, "127.0.0.1"); }, 400,
         kInvalidPage},
        {"code repeated", [](auto& s, auto& h) { return get("/callback?code=c&state=" + s + "&code=d", h); }, 400,
         kInvalidPage},
        {"state repeated",
         [](auto& s, auto& h) { return get("/callback?code=c&state=" + s + "&state=" + s, h); }, 400, kInvalidPage},
        {"name repeated through an escape",
         [](auto& s, auto& h) { return get("/callback?code=c&state=" + s + "&%63ode=d", h); }, 400, kInvalidPage},
        {"head over 16384 bytes without a blank line", [](auto&, auto&) { return std::string(16385, 'a'); }, 400,
         kInvalidPage},
        {"wrong state", [](auto& s, auto& h) { return get("/callback?code=c&state=" + s + "x", h); }, 400,
         kStatePage},
        {"state in another case",
         [](auto& s, auto& h) { return get("/callback?code=c&state=" + text::ascii_upper(s), h); }, 400, kStatePage},
        {"no state", [](auto&, auto& h) { return get("/callback?code=c", h); }, 400, kStatePage},
        {"refusal with a wrong state",
         [](auto&, auto& h) { return get("/callback?error=access_denied&code=c&state=wrong", h); }, 400, kStatePage},
        {"empty code", [](auto& s, auto& h) { return get("/callback?code=&state=" + s, h); }, 400, kMissingCodePage},
        {"code of 8193 bytes",
         [](auto& s, auto& h) { return get("/callback?state=" + s + "&code=" + std::string(8193, 'k'), h); }, 400,
         kMissingCodePage},
    };
    // The good request is sent only after the refused one is answered, so its approval shows the
    // listener kept serving.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auth::BrowserFlow flow = make_flow();
        std::string host = host_of(flow);
        std::string state = param(flow.url(), "state");
        ScriptedBrowser browser(port_of(host),
                                {c.request(state, host), get("/callback?code=good&state=" + state, host)});
        auto form = std::move(flow).wait(10s, fast_timing());
        const auto& answers = browser.finish();
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0], page(c.status, c.page));
        EXPECT_EQ(answers[1], page(200, kApprovedPage));
        ASSERT_TRUE(form.ok()) << form.error().message();
        EXPECT_EQ(form->at("code"), "good");
    }
}

TEST(BrowserLoginWait, RefusalWithTheRightStateEndsTheWait) {
    // A refusal with the right state ends the wait with a 403 page, even when a code is also
    // present.
    for (std::string query : {"error=access_denied&state=", "code=c&error=access_denied&state="}) {
        auth::BrowserFlow flow = make_flow();
        std::string host = host_of(flow);
        std::uint16_t port = port_of(host);
        ScriptedBrowser browser(port, {get("/callback?" + query + param(flow.url(), "state"), host)});
        auto form = std::move(flow).wait(10s, fast_timing());
        const auto& answers = browser.finish();
        ASSERT_FALSE(form.ok()) << query;
        EXPECT_EQ(form.error().code(), 3);
        EXPECT_EQ(form.error().message(), kNotApproved);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], page(403, kRefusedPage));
        EXPECT_FALSE(listening(port));
    }
}

// The silent client connects and sends nothing; the listener must close it after connection_limit
// without writing, so recv sees 0.
TEST(BrowserLoginWait, SilentClientIsDroppedWithoutReply) {
    auth::BrowserFlow flow = make_flow();
    std::string host = host_of(flow);
    std::string state = param(flow.url(), "state");
    auto silent = [](std::uint16_t port) {
        int fd = connect_to(port);
        if (fd < 0) return std::string("<no connection>");
        char buffer[64];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        ::close(fd);
        return n == 0 ? std::string("<closed>") : std::string("<unexpected>");
    };
    // The good request runs only after the silent connection is closed, so the elapsed time must
    // reach connection_limit.
    auto good = [&](std::uint16_t port) { return round_trip(port, get("/callback?code=c&state=" + state, host)); };
    ScriptedBrowser browser(port_of(host), std::vector<ScriptedBrowser::Step>{silent, good});
    // Default timing except the per-connection limit.
    auth::CallbackTiming timing;
    timing.connection_limit = 200ms;
    auto started = Clock::now();
    auto form = std::move(flow).wait(10s, timing);
    const auto& answers = browser.finish();
    ASSERT_TRUE(form.ok()) << form.error().message();
    EXPECT_EQ(form->at("code"), "c");
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], "<closed>");
    EXPECT_EQ(answers[1], page(200, kApprovedPage));
    EXPECT_GE(Clock::now() - started, 200ms);
}

TEST(BrowserLoginWait, NoCallbackTimesOut) {
    auth::BrowserFlow flow = make_flow();
    std::uint16_t port = port_of(host_of(flow));
    auto started = Clock::now();
    // Default timing with a 100 ms limit: the time-out must come no sooner than the limit and well
    // within 2 s, and the listener must be closed.
    auto form = std::move(flow).wait(100ms);
    auto took = Clock::now() - started;
    ASSERT_FALSE(form.ok());
    EXPECT_EQ(form.error().code(), 3);
    EXPECT_EQ(form.error().message(), kTimedOut);
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 2s);
    EXPECT_FALSE(listening(port));
}

// now reads a fake clock that moves only through the injected sleep, so 900 s pass without real
// waiting; the real-time bound shows wait never slept for real.
TEST(BrowserLoginWait, TimeLimitFollowsTheInjectedClock) {
    auth::BrowserFlow flow = make_flow();
    Clock::time_point fake = Clock::now();
    Clock::duration slept{};
    int pauses = 0;
    auth::CallbackTiming timing;
    timing.now = [&] { return fake; };
    timing.sleep = [&](Clock::duration d) {
        slept += d;
        fake += d;
        ++pauses;
    };
    auto started = Clock::now();
    auto form = std::move(flow).wait(std::chrono::seconds(900), timing);
    ASSERT_FALSE(form.ok());
    EXPECT_EQ(form.error().code(), 3);
    EXPECT_EQ(form.error().message(), kTimedOut);
    // All the waiting goes through sleep: 900 s split into pauses of 25 ms is 36000 pauses.
    EXPECT_EQ(slept, std::chrono::seconds(900));
    EXPECT_EQ(pauses, 900 * 40);  // one pause of 25 ms per empty poll
    EXPECT_LT(Clock::now() - started, 30s);
}

TEST(BrowserLoginWait, ElapsedTimeLimitAnswersNobody) {
    auth::BrowserFlow flow = make_flow();
    std::string host = host_of(flow);
    // A request already queued when the wait starts is not served once the
    // limit has passed.
    int fd = connect_to(port_of(host));
    // The connection and its whole request are in place before wait starts.
    ASSERT_GE(fd, 0);
    std::string request = get("/callback?code=c&state=" + param(flow.url(), "state"), host);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // A zero limit has already passed when wait begins.
    auto form = std::move(flow).wait(0ns);
    ASSERT_FALSE(form.ok());
    EXPECT_EQ(form.error().message(), kTimedOut);
    char buffer[64];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // The socket is closed (0) or the receive times out (-1); in both cases no page was written.
    EXPECT_LE(n, 0);
    ::close(fd);
}

}  // namespace
