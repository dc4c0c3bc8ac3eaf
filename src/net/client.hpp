// The HTTPS client of one portal origin.
//
// Everything the program sends to the portal passes through here, so the
// safety rules live here too: paths are checked before they are joined to
// the origin, callers cannot set Host or Authorization (the client adds the
// bearer itself), redirects are never followed, only GET and HEAD are ever
// sent more than once, every response body is bounded, and the debug output
// names only method and path.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "net/transport.hpp"

namespace client {

using Clock = std::chrono::steady_clock;

// Extra request headers, by name in ascending byte order. Names that differ
// only in letter case collapse to the later one.
using Headers = std::map<std::string, std::string>;
// Form fields, sent in ascending name order.
using Fields = std::map<std::string, std::string>;

// Receives each debug line, line feed included.
using DebugSink = std::function<void(std::string_view line)>;

// The limit of every response read by request_with_status.
inline constexpr std::size_t kMaxResponseBytes = 16u * 1024u * 1024u;

// Response headers as received: in order, duplicates kept, names compared
// without regard to case. Values have surrounding blanks removed. Every
// name and value is wiped when dropped.
class HeaderMap {
public:
    HeaderMap() = default;
    HeaderMap(const HeaderMap&) = default;
    HeaderMap(HeaderMap&&) noexcept = default;
    HeaderMap& operator=(const HeaderMap& other);
    HeaderMap& operator=(HeaderMap&& other) noexcept;
    ~HeaderMap();

    // Parses raw "Name: value" lines; a line starting with a blank continues
    // the previous value, a line without ":" is skipped.
    static HeaderMap from_lines(const std::vector<std::string>& lines);

    void add(std::string name, std::string value);
    // The first value under the name, or null.
    const std::string* first(std::string_view name) const;
    // Every value under the name, in order of arrival.
    std::vector<std::string_view> all(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

struct JsonResponse {
    std::uint16_t status = 0;
    json::Value value;
};

// The raw answer of request_bytes_once; the body is wiped when dropped.
struct BytesResponse {
    std::uint16_t status = 0;
    HeaderMap headers;
    secret::Secret body;
};

// The answer of form: status and body bytes, not interpreted; the body is
// wiped when dropped.
struct FormResponse {
    std::uint16_t status = 0;
    secret::Secret body;
};

// What the outside world looks like to a client. Every member may be left
// empty; the defaults are the real ones.
struct Options {
    // Null: the libcurl plugin, loaded on the first request.
    std::shared_ptr<Transport> transport;
    // Reads an environment variable (for the proxy variables); null: the
    // process environment.
    std::function<std::optional<std::string>(std::string_view name)> env;
    // Null: the monotonic clock.
    std::function<Clock::time_point()> now;
    // Null: a sleep of the calling thread that continues after interruptions.
    std::function<void(Clock::duration)> sleep;
};

class Client {
public:
    // The endpoint is validated again; its error is returned unchanged. No
    // deadline, debug off, pauses between attempts on.
    static Result<Client> create(std::string_view endpoint, Options options = {});

    const std::string& origin() const { return origin_; }
    const std::optional<Clock::time_point>& deadline() const { return deadline_; }

    // A second handle on the same connection, same debug setting and sink,
    // whose deadline is the earlier of this client's (if any) and the given one.
    Client with_deadline(Clock::time_point deadline) const;

    void set_debug(bool on) { debug_ = on; }
    bool debug() const { return debug_; }
    // Where debug lines go; by default straight to the process's standard error.
    void set_debug_sink(DebugSink sink);

    // A JSON request to an API path of the origin (body may be null; token
    // may be empty, then no Authorization is sent). GET and HEAD are tried up
    // to three times on transport failures, 429 and 5xx; every other method
    // once. A status of 300 or more becomes an error carrying the cleaned
    // problem document. An empty 2xx body reads as {"data": null}; an ETag
    // goes into "meta"."etag" of an object body.
    Result<JsonResponse> request_with_status(std::string_view method, std::string_view path,
                                             const json::Value* body, const Headers& headers,
                                             std::string_view token) const;

    // One attempt, never repeated, no debug line, status not interpreted; the
    // body may hold at most limit bytes.
    Result<BytesResponse> request_bytes_once(std::string_view method, std::string_view path,
                                             const json::Value* body, const Headers& headers,
                                             std::string_view token, std::size_t limit) const;

    // One URL-encoded POST to an authorization endpoint of the same origin;
    // never repeated, no Authorization, no debug line.
    Result<FormResponse> form(std::string_view url, const Fields& fields, std::size_t limit) const;

private:
    struct Shared;
    struct Proxies {
        std::string all, http, https, none;
    };

    Client() = default;

    Result<Transport*> transport() const;
    Result<std::vector<std::pair<std::string, std::string>>> checked_headers(std::string_view method,
                                                                              std::string_view path,
                                                                              const Headers& headers,
                                                                              std::string_view token) const;
    void route(TransportRequest& request) const;
    Result<std::chrono::milliseconds> bounded() const;
    bool deadline_passed() const;
    error::Error transport_error(int code, std::string message) const;
    void pause(Clock::duration wanted) const;

    std::string origin_;
    std::optional<Clock::time_point> deadline_;
    std::shared_ptr<Shared> http_;
    bool debug_ = false;
    DebugSink debug_sink_;
    std::function<Clock::time_point()> now_;
    std::function<void(Clock::duration)> sleep_;
    Proxies proxies_;
    std::string user_agent_;
};

}  // namespace client
