// The boundary between the HTTPS client and the library that moves bytes.
//
// The real transport lives in a shared object of our own that links libcurl
// (plugins/transport_curl.cpp); it is opened with dlopen on first use so that
// commands which never reach the network do not pay for loading libcurl and
// its dependencies. Both sides are built by the same project and compiler,
// so the interface is plain C++ behind one extern "C" factory. Unit tests
// give the client a fake transport instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace client {

// Bumped whenever anything in this header changes layout or meaning; the
// plugin refuses to build a transport for any other value.
inline constexpr int kTransportAbiVersion = 2;
inline constexpr const char* kTransportFactorySymbol = "orvanta_transport_create";
inline constexpr const char* kTransportPluginFile = "liborvanta-transport.so";

struct TransportRequest {
    std::string method;
    std::string url;
    // Sent as given, in this order. The transport adds only Host and the
    // framing headers; it adds no Accept when one is listed, no Expect, and
    // no Content-Type of its own.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string_view> body;
    std::chrono::milliseconds timeout{30000};          // whole exchange; at least 1 ms
    std::chrono::milliseconds connect_timeout{15000};
    // At most body_limit + 1 bytes are kept; reading stops there, so an
    // oversized body is detected without reading it to its end.
    std::size_t body_limit = 0;
    std::string proxy;     // empty: no proxy at all
    std::string no_proxy;  // hosts that bypass the proxy, as in NO_PROXY
    // Requests that must reach the server at most once go on a new
    // connection: on a reused connection that the server has closed, libcurl
    // silently sends the request again.
    bool fresh_connection = false;
    // When set, nothing is sent unless the transport's own URL parser reads
    // the same scheme, host and port from url as from this origin: a URL the
    // server announced is then fetched only where it was judged to lead.
    std::string origin;
};

enum class Failure {
    none,
    connect,    // no connection (refused, unreachable, name or proxy not resolved)
    tls,        // handshake or certificate verification failed
    timeout,    // the time limit ran out
    dropped,    // the connection closed before the exchange ended
    too_large,  // the body went past body_limit (reading stopped)
    origin,     // url leads elsewhere than the request's origin; nothing was sent
    other,
};

struct TransportResult {
    // True once the complete head of the final (non-1xx) response arrived;
    // status and header_lines are meaningful only then.
    bool responded = false;
    Failure failure = Failure::none;
    std::uint16_t status = 0;
    // The final response's header lines as received, in order, duplicates
    // kept, without the status line and line ends.
    std::vector<std::string> header_lines;
    // The body bytes read. The plugin wipes every buffer it outgrows (of the
    // body and of the line list), and the client wipes the lines and the body
    // when it is done with them.
    std::string body;
};

class Transport {
public:
    virtual ~Transport() = default;
    // One exchange. Never throws; every failure is reported in the result.
    virtual TransportResult perform(const TransportRequest& request) = 0;
};

// The libcurl transport, loaded from the program's own directory on first
// use. A missing or unusable plugin gives exit code 1 with "The secure HTTP
// client could not be initialized."
Result<std::shared_ptr<Transport>> load_curl_transport();

}  // namespace client

// The plugin's factory: a new transport, or null when abi_version differs
// or libcurl cannot be set up. The caller owns the result.
extern "C" {
using orvanta_transport_create_fn = client::Transport* (*)(int abi_version);
}
