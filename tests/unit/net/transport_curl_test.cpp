// The real libcurl transport, loaded from its plugin next to this test, against
// small HTTP servers on the loopback interface run inside the test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/client.hpp"
#include "core/json.hpp"
#include "net/transport.hpp"

namespace {

using namespace std::chrono_literals;

// One request as the server parsed it, kept so the test can inspect it after the client call
// returns.
struct Received {
    int connection = 0;  // 1 for the first accepted connection, and so on
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Returns the value of the first header whose name matches without regard to case, so a
    // repeated header yields only its first value; nullopt when no header matches.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
        return std::nullopt;
    }
};

// Tells the server what to do with one request; a non-empty raw is sent exactly as given, so it
// must already be a whole HTTP response.
struct Reply {
    std::string raw;     // bytes written back; empty writes nothing
    bool close = false;  // close the connection afterwards
};

// Builds a full response with reason phrase "X" and a Content-Length equal to the body size. Each
// extra header must end in CRLF, because the blank line that ends the head is added after them:
// respond(200, "{}") gives "HTTP/1.1 200 X\r\nContent-Length: 2\r\n\r\n{}".
Reply respond(int status, const std::string& body, const std::string& extra_headers = "") {
    return {"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
            extra_headers + "\r\n" + body};
}

// Writes nothing and closes, so the client's request is read but the connection ends with no
// response at all.
const Reply kDrop{"", true};
// Writes nothing and keeps the connection open, so the client waits until its own timeout or
// deadline ends the request.
const Reply kHang{"", false};

// An HTTP/1.1 server on 127.0.0.1 with an ephemeral port, one thread, any
// number of keep-alive connections; each complete request goes to the handler.
class LoopbackServer {
public:
    // A greeting, when given, is written to every new connection at once,
    // which is then closed: a server that does not speak the client's protocol.
    explicit LoopbackServer(std::function<Reply(const Received&)> handler, std::string greeting = "")
        : handler_(std::move(handler)), greeting_(std::move(greeting)) {
        // The port in the zero-initialised address is 0, so the kernel picks a free port;
        // getsockname below reads back which one.
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // A failure here only marks the test failed; the thread still starts, and requests to the
        // port then fail to connect.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
            ADD_FAILURE() << "cannot listen on the loopback interface";
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The thread starts only after the listener is listening and port_ is set, so port() and
        // origin() are usable as soon as the constructor returns.
        thread_ = std::thread([this] { run(); });
    }
    // The loop checks stop_ on each pass and poll waits at most 10 ms, so join returns quickly;
    // connections are closed only after join because the server thread alone touches conns_ while
    // it runs.
    ~LoopbackServer() {
        stop_ = true;
        thread_.join();
        for (auto& c : conns_) ::close(c.fd);
        ::close(listener_);
    }

    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Counts every accepted connection, including those closed right after a greeting.
    int connections() const { return accepted_.load(); }
    // Returns a copy taken under the lock, because the server thread appends while the test reads.
    std::vector<Received> requests() const {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

private:
    // index is the accept count when the connection arrived and becomes Received::connection;
    // buffer holds bytes read but not yet part of a complete request.
    struct Conn {
        int fd;
        int index;
        std::string buffer;
    };

    void run() {
        while (!stop_) {
            // The poll set is rebuilt on each pass: slot 0 is the listener and slot i is conns_[i
            // - 1].
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (const auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
            // The 10 ms timeout sends the loop back to the stop_ check even when nothing arrives.
            if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int fd = ::accept(listener_, nullptr, nullptr);
                ++accepted_;
                if (fd >= 0 && !greeting_.empty()) {
                    (void)::send(fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
                    ::close(fd);
                } else if (fd >= 0) {
                    // The new connection is appended after the poll set was built, so it lies past
                    // the slots read below and is first polled on the next pass; the
                    // slot-to-connection mapping stays intact.
                    conns_.push_back({fd, accepted_.load(), {}});
                }
            }
            std::vector<int> closed;
            for (std::size_t i = 1; i < fds.size(); ++i) {
                // POLLHUP and POLLERR also lead to a read, whose zero or negative result marks the
                // connection for closing.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                Conn& c = conns_[i - 1];
                char chunk[65536];
                ssize_t n = ::read(c.fd, chunk, sizeof chunk);
                if (n <= 0) {
                    closed.push_back(c.fd);
                    continue;
                }
                c.buffer.append(chunk, static_cast<std::size_t>(n));
                if (!serve(c)) closed.push_back(c.fd);
            }
            // Closing and erasing wait until after the loop so conns_ does not shift while its
            // indexes still match the poll slots.
            for (int fd : closed) {
                ::close(fd);
                std::erase_if(conns_, [fd](const Conn& c) { return c.fd == fd; });
            }
        }
    }

    // Handles every complete request in the buffer; false closes the connection.
    bool serve(Conn& c) {
        // Loops so that several pipelined requests in one buffer are served in turn; returns true
        // whenever the buffer ends partway through a request, to wait for more bytes.
        for (;;) {
            auto end = c.buffer.find("\r\n\r\n");
            if (end == std::string::npos) return true;
            Received r;
            r.connection = c.index;
            std::string head = c.buffer.substr(0, end);
            std::size_t pos = head.find("\r\n");
            std::string line = head.substr(0, pos);
            // The target is the text between the first and the last space of the request line:
            // "GET /a?b=1 HTTP/1.1" gives "/a?b=1".
            auto sp1 = line.find(' '), sp2 = line.rfind(' ');
            r.method = line.substr(0, sp1);
            r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            // pos points at the CRLF before each header line; the last line runs to the end of
            // head, which stops before the blank line.
            while (pos != std::string::npos) {
                std::size_t next = head.find("\r\n", pos + 2);
                std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
                auto colon = h.find(':');
                std::string value = h.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                r.headers.emplace_back(h.substr(0, colon), value);
                pos = next;
            }
            // With no Content-Length the body is empty; with one, serving waits for the whole
            // body. If the head ends at offset 40 and the length is 2, the buffer must hold 46
            // bytes.
            std::size_t length = std::stoul(r.header("Content-Length").value_or("0"));
            if (c.buffer.size() < end + 4 + length) return true;
            r.body = c.buffer.substr(end + 4, length);
            // Only the served request leaves the buffer; any pipelined bytes after it stay for the
            // next pass of the loop.
            c.buffer.erase(0, end + 4 + length);
            // The request is recorded before any reply bytes go out, so a request answered with
            // kDrop or kHang still appears in requests().
            Reply reply = handler_(r);
            {
                std::lock_guard<std::mutex> lock(mu_);
                requests_.push_back(r);
            }
            for (std::size_t off = 0; off < reply.raw.size();) {
                // send may write less than asked, so the loop resumes at off; MSG_NOSIGNAL turns a
                // write to a closed peer into an error instead of SIGPIPE.
                ssize_t n = ::send(c.fd, reply.raw.data() + off, reply.raw.size() - off, MSG_NOSIGNAL);
                if (n <= 0) return false;
                off += static_cast<std::size_t>(n);
            }
            // A failed send or a closing reply ends the connection, and any later pipelined
            // requests in the buffer are not served.
            if (reply.close) return false;
        }
    }

    std::function<Reply(const Received&)> handler_;
    std::string greeting_;
    int listener_ = -1;
    int port_ = 0;
    // Set by the destructor on the test thread and read by the server loop.
    std::atomic<bool> stop_{false};
    // Raised by the server thread and read through connections() on the test thread.
    std::atomic<int> accepted_{0};
    std::vector<Conn> conns_;
    // Guards requests_ only; conns_ is touched by the server thread alone until join.
    mutable std::mutex mu_;
    std::vector<Received> requests_;
    std::thread thread_;
};

// Builds a client whose environment lookups see only the given map, so variables of the real
// process environment, such as proxy settings, cannot reach the test.
client::Client client_for(const std::string& origin, std::map<std::string, std::string> env = {}) {
    client::Options options;
    options.env = [env](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    auto made = client::Client::create(origin, std::move(options));
    // Fails the test with the client's own message when creation is refused.
    EXPECT_TRUE(made.ok()) << made.error().message();
    return std::move(made).take();
}

// Loads the libcurl transport plugin; returns null after recording a failure, which callers turn
// into a fatal ASSERT_TRUE.
std::shared_ptr<client::Transport> plugin() {
    auto loaded = client::load_curl_transport();
    EXPECT_TRUE(loaded.ok()) << loaded.error().message();
    return loaded.ok() ? std::move(loaded).take() : nullptr;
}

// A plain GET with a 1 MiB default body limit and a 5 s timeout, for tests that call the transport
// directly.
client::TransportRequest get(const std::string& url, std::size_t limit = 1 << 20) {
    client::TransportRequest r;
    r.method = "GET";
    r.url = url;
    r.body_limit = limit;
    r.timeout = 5000ms;
    return r;
}

// One hundred paged reads each reuse the kept-alive connection, so the server accepts exactly one.
TEST(CurlTransport, PagedReadsShareOneConnection) {
    LoopbackServer server([](const Received&) { return respond(200, R"({"data":[]})"); });
    client::Client c = client_for(server.origin());
    for (int page = 0; page < 100; ++page)
        ASSERT_TRUE(c.request_with_status("GET", "/api/v1/items?cursor=" + std::to_string(page), nullptr, {}, "t").ok());
    EXPECT_EQ(server.requests().size(), 100u);
    EXPECT_EQ(server.connections(), 1);

    // A request that may be sent only once goes on a new connection.
    ASSERT_TRUE(c.request_with_status("POST", "/api/v1/items", nullptr, {}, "t").ok());
    // The POST is not sent on the reused connection, so the server accepts a second one.
    EXPECT_EQ(server.connections(), 2);
}

TEST(CurlTransport, WhatGoesOnTheWire) {
    LoopbackServer server([](const Received&) { return respond(200, "{}"); });
    client::Client c = client_for(server.origin());
    // The body is serialised compactly, as the expected patch.body shows.
    json::Value body = json::Value::object();
    body.set("name", "x");
    ASSERT_TRUE(c.request_with_status("PATCH", "/api/v1/a?b=1", &body, {{"If-Match", ""}}, "tok").ok());
    // A null body and an empty token: checked below for a zero length, no Content-Type and no
    // Authorization header.
    ASSERT_TRUE(c.request_with_status("POST", "/api/v1/empty", nullptr, {}, "").ok());
    ASSERT_TRUE(c.request_bytes_once("GET", "/api/v1/raw", nullptr, {}, "", 100).ok());

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    const Received& patch = seen[0];
    EXPECT_EQ(patch.method, "PATCH");
    EXPECT_EQ(patch.target, "/api/v1/a?b=1");
    EXPECT_EQ(patch.body, R"({"name":"x"})");
    EXPECT_EQ(patch.header("Content-Type"), "application/json");
    EXPECT_EQ(patch.header("Accept"), "application/json");
    EXPECT_EQ(patch.header("Authorization"), "Bearer tok");
    EXPECT_EQ(patch.header("If-Match"), "");  // sent, though empty
    EXPECT_EQ(patch.header("User-Agent").value_or("").rfind("orvanta-cli/", 0), 0u);
    // No Expect header is sent, so the transport never waits for a 100 Continue before sending the
    // body.
    EXPECT_EQ(patch.header("Expect"), std::nullopt);

    const Received& post = seen[1];
    EXPECT_EQ(post.header("Content-Length"), "0");
    EXPECT_EQ(post.header("Content-Type"), std::nullopt);
    EXPECT_EQ(post.header("Authorization"), std::nullopt);

    EXPECT_EQ(seen[2].header("Accept"), "*/*");
}

// A request bound to an origin goes out only where libcurl itself reads that
// origin from its URL; the form client binds every form to its endpoint.
TEST(CurlTransport, RequestBoundToAnOriginGoesNowhereElse) {
    LoopbackServer server([](const Received&) { return respond(200, "{}"); });
    auto transport = plugin();
    ASSERT_TRUE(transport);
    const std::string port = server.origin().substr(server.origin().rfind(':') + 1);
    // Each URL names, or can be read as naming, a host other than the bound origin: a scheme with
    // one slash, another loopback address, and a backslash before an @. Each must fail as
    // Failure::origin with no response.
    for (const std::string& url : {"http:/127.0.0.2://127.0.0.1:" + port + "/../../oauth/token",
                                  "http://127.0.0.2:" + port + "/oauth/token",
                                  "http://127.0.0.1:" + port + "\\@127.0.0.2:" + port + "/oauth/token"}) {
        auto request = get(url);
        request.origin = server.origin();
        auto result = transport->perform(request);
        EXPECT_EQ(result.failure, client::Failure::origin) << url;
        EXPECT_FALSE(result.responded) << url;
    }
    // The same request to the bound origin succeeds, and it is the only one the server records.
    auto request = get(server.origin() + "/oauth/token");
    request.origin = server.origin();
    EXPECT_TRUE(transport->perform(request).responded);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(CurlTransport, RedirectIsNotFollowed) {
    LoopbackServer server([](const Received& r) {
        // Only the start path redirects; a request that reached /api/v1/elsewhere would fail the
        // target check below.
        if (r.target == "/api/v1/start") return respond(302, "", "Location: /api/v1/elsewhere\r\n");
        return respond(200, "{}");
    });
    client::Client c = client_for(server.origin());
    auto r = c.request_with_status("GET", "/api/v1/start", nullptr, {}, "tok");
    ASSERT_FALSE(r.ok());
    // The JSON request treats a 302 as an error with code 1, while the byte-level call below
    // returns it as an ordinary status.
    EXPECT_EQ(r.error().code(), 1);
    EXPECT_EQ(r.error().message(), "Unexpected redirect refused; no credentials were forwarded.");
    auto raw = c.request_bytes_once("GET", "/api/v1/start", nullptr, {}, "tok", 100);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw->status, 302);
    // Exactly two requests arrive, both for the start path, so neither call followed the Location
    // header.
    ASSERT_EQ(server.requests().size(), 2u);
    for (const auto& seen : server.requests()) EXPECT_EQ(seen.target, "/api/v1/start");
}

TEST(CurlTransport, DroppedConnectionsAreClassified) {
    LoopbackServer server([](const Received& r) {
        // The head promises 100 bytes but only 10 follow before the close, so the response starts
        // and never completes.
        if (r.target == "/head-only") return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true};
        if (r.target == "/keep") return respond(200, "{}");
        return kDrop;
    });
    auto transport = plugin();
    ASSERT_TRUE(transport);

    // The server reads the request and closes without a byte: not responded, classified as
    // dropped.
    auto nothing = transport->perform(get(server.origin() + "/drop"));
    EXPECT_FALSE(nothing.responded);
    EXPECT_EQ(nothing.failure, client::Failure::dropped);

    // A status line arrived, so responded is true, but the body was cut short, so the failure is
    // still dropped.
    auto partial = transport->perform(get(server.origin() + "/head-only"));
    EXPECT_TRUE(partial.responded);
    EXPECT_EQ(partial.status, 200);
    EXPECT_EQ(partial.failure, client::Failure::dropped);

    // Through the client: a mutation dropped after the server read it is not
    // sent again, not even by libcurl's resend on a stale reused connection.
    client::Client c = client_for(server.origin());
    // A successful GET first leaves a kept-alive connection that the POST below could reuse.
    ASSERT_TRUE(c.request_with_status("GET", "/keep", nullptr, {}, "").ok());
    auto before = server.requests().size();
    auto post = c.request_with_status("POST", "/drop", nullptr, {}, "");
    ASSERT_FALSE(post.ok());
    EXPECT_EQ(post.error().code(), 1);
    EXPECT_EQ(post.error().message(),
              "Request did not complete; mutations are not retried automatically. Network or TLS error contacting "
              "the configured server.");
    // The dropped POST reached the server exactly once; requests are recorded before the reply.
    EXPECT_EQ(server.requests().size(), before + 1);

    // A read cut off partway through its body is reported as an unreadable response, not as a
    // network error.
    auto read = c.request_with_status("GET", "/head-only", nullptr, {}, "");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), "Could not read the API response.");
}

TEST(CurlTransport, ConnectAndTlsFailuresAreClassified) {
    int port;
    {
        // The server goes out of scope at once, closing its port, so a later connection to it is
        // refused.
        LoopbackServer closed([](const Received&) { return kDrop; });
        port = closed.port();
    }
    auto transport = plugin();
    ASSERT_TRUE(transport);
    auto refused = transport->perform(get("http://127.0.0.1:" + std::to_string(port) + "/x"));
    EXPECT_FALSE(refused.responded);
    EXPECT_EQ(refused.failure, client::Failure::connect);

    // A plain-text server where TLS is expected: the handshake fails.
    LoopbackServer plain([](const Received&) { return kDrop; }, "HTTP/1.1 400 Bad Request\r\n\r\n");
    auto tls = transport->perform(get("https://127.0.0.1:" + std::to_string(plain.port()) + "/x"));
    EXPECT_FALSE(tls.responded);
    EXPECT_EQ(tls.failure, client::Failure::tls);
}

TEST(CurlTransport, BodyLimitStopsReading) {
    // A 1 MiB body, far above the limits used below.
    const std::string big(1 << 20, 'b');
    LoopbackServer server([&big](const Received& r) {
        if (r.target == "/ten") return respond(200, "0123456789");
        return respond(200, big);
    });
    auto transport = plugin();
    ASSERT_TRUE(transport);

    auto exact = transport->perform(get(server.origin() + "/ten", 10));
    EXPECT_EQ(exact.failure, client::Failure::none);
    EXPECT_EQ(exact.body, "0123456789");

    // With a limit of 9 the 10-byte body is too large, and the result keeps the 10 bytes read, one
    // more than the limit.
    auto over = transport->perform(get(server.origin() + "/ten", 9));
    EXPECT_TRUE(over.responded);
    EXPECT_EQ(over.failure, client::Failure::too_large);
    EXPECT_EQ(over.body.size(), 10u);

    // Reading stops one byte past the limit: with a limit of 1000 the body holds 1001 bytes, not
    // the whole 1 MiB.
    auto huge = transport->perform(get(server.origin() + "/big", 1000));
    EXPECT_EQ(huge.failure, client::Failure::too_large);
    EXPECT_EQ(huge.body.size(), 1001u);

    client::Client c = client_for(server.origin());
    ASSERT_TRUE(c.request_bytes_once("GET", "/ten", nullptr, {}, "", 10).ok());
    // Through the client the same over-limit response becomes an error message, not a partial
    // body.
    auto refused = c.request_bytes_once("GET", "/ten", nullptr, {}, "", 9);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "The private response exceeds its size limit.");
}

TEST(CurlTransport, RawHeadersKeepOrderAndDuplicates) {
    LoopbackServer server([](const Received&) {
        // The repeat differs in case from the first header, and Content-Type sits between them to
        // test that order is kept across names.
        return respond(200, "{}", "X-Multi: one\r\nContent-Type: application/json\r\nx-multi: two\r\n");
    });
    client::Client c = client_for(server.origin());
    auto r = c.request_bytes_once("GET", "/h", nullptr, {}, "", 100);
    ASSERT_TRUE(r.ok());
    // all() matches names without regard to case and returns values in arrival order, duplicates
    // included.
    EXPECT_EQ(r->headers.all("X-MULTI"), (std::vector<std::string_view>{"one", "two"}));
    EXPECT_EQ(r->headers.all("content-type"), std::vector<std::string_view>{"application/json"});
    EXPECT_EQ(r->body.view(), "{}");
}

TEST(CurlTransport, ManyHeaderLinesKeepTheirOrder) {
    // Past every growth step of the line list, short and long lines alike.
    std::string extra;
    std::vector<std::string_view> expected;
    std::vector<std::string> values;
    // Even indexes give short numeric values such as "0" and "2"; odd ones give 40 copies of one
    // letter, so i = 1 gives forty 'b's.
    for (int i = 0; i < 70; ++i) values.push_back(i % 2 == 0 ? std::to_string(i) : std::string(40, 'a' + i % 26));
    for (const std::string& v : values) {
        extra += "X-Many: " + v + "\r\n";
        expected.emplace_back(v);
    }
    LoopbackServer server([&extra](const Received&) { return respond(200, "{}", extra); });
    client::Client c = client_for(server.origin());
    auto r = c.request_bytes_once("GET", "/h", nullptr, {}, "", 100);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->headers.all("x-many"), expected);
}

TEST(CurlTransport, DeadlineEndsAHangingRequest) {
    LoopbackServer server([](const Received&) { return kHang; });
    // The deadline, 300 ms ahead, ends a request the server never answers; code 8 marks that
    // expiry.
    client::Client c = client_for(server.origin()).with_deadline(client::Clock::now() + 300ms);
    auto start = client::Clock::now();
    auto r = c.request_with_status("GET", "/slow", nullptr, {}, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), 8);
    EXPECT_EQ(r.error().message(), "Operation wait deadline expired.");
    // Elapsed time stays well under 5 s, showing the deadline, not a longer timeout, ended the
    // request.
    EXPECT_LT(client::Clock::now() - start, 5s);
}

TEST(CurlTransport, TheProxyGivenIsTheOneUsed) {
    LoopbackServer proxy([](const Received&) { return respond(200, R"({"via":"proxy"})"); });
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    auto transport = plugin();
    ASSERT_TRUE(transport);

    // A name that never resolves: only the proxy can answer for it.
    client::TransportRequest request = get("http://portal.invalid/api/v1/x");
    // With a proxy set, the request goes to the proxy with the absolute URL as its target, as the
    // check below confirms.
    request.proxy = proxy_url;
    const client::TransportResult via = transport->perform(request);
    EXPECT_TRUE(via.responded);
    EXPECT_EQ(via.body, R"({"via":"proxy"})");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, "http://portal.invalid/api/v1/x");

    // A no_proxy entry naming the host makes the transport go direct; the name never resolves, so
    // nothing responds and the proxy still holds one request.
    request.no_proxy = "portal.invalid";
    EXPECT_FALSE(transport->perform(request).responded);
    EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(CurlTransport, ALoopbackPortalIsReachedWithoutAProxy) {
    LoopbackServer target([](const Received&) { return respond(200, R"({"via":"direct"})"); });
    LoopbackServer proxy([](const Received&) { return respond(200, R"({"via":"proxy"})"); });
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    // Each variable points at the proxy, in upper or lower case, yet the loopback target must be
    // reached directly, so the proxy records no request at all.
    for (const char* variable : {"HTTP_PROXY", "http_proxy", "ALL_PROXY"}) {
        client::Client c = client_for(target.origin(), {{variable, proxy_url}});
        auto r = c.request_with_status("GET", "/api/v1/x", nullptr, {}, "");
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(json::write_compact(r->value), R"({"via":"direct"})") << variable;
    }
    EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
