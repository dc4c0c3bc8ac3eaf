// Pure text checks that keep every request on the one configured portal
// origin: endpoints, origin comparison, path segments and API paths.
// Nothing here touches the network, the file system or any state; every
// failure has exit code 2.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace endpoint {

// The stored form of a portal endpoint: the text with every trailing "/"
// removed (letter case and an explicit port stay as written; a host that is
// not ASCII is turned into its ASCII form as browsers do). Only HTTPS
// origins, and plain HTTP on a numeric loopback address, are accepted.
Result<std::string> validate_endpoint(std::string_view text);

// True when both URLs have an origin and the two are equal; trusted is the
// configured endpoint. A text has an origin only when "://" follows its
// scheme at once and it holds no white space, control or backslash, so that
// every URL parser (the WHATWG one here, libcurl in the transport) reads the
// same authority; the origin is then the parsed scheme, the host without
// regard to ASCII case and the port as written. A user part never matches.
bool same_origin(std::string_view trusted, std::string_view candidate);

// The one spelling of the server an endpoint reaches, for local records
// keyed by it: the scheme and host in lower case, an IPv4 address in dotted
// decimal, an IPv6 address in its shortest form, an IPv4-mapped IPv6
// address as the IPv4 address a connection to it reaches, the default port
// of the scheme (https 443, http 80) left out and any other port in plain
// decimal. Nothing when the text is not an absolute URL with a host.
std::optional<std::string> origin_key(std::string_view endpoint);
// What local records that decide whether a change may be sent again are
// keyed by: the origin key, or the text itself when it has none.
std::string record_key(std::string_view endpoint);

// True when the URL names a numeric loopback address (127.0.0.0/8, ::1 or
// an IPv4-mapped 127.x.y.z) in any spelling origin_key reads: traffic to it
// stays on this host.
bool loopback_origin(std::string_view url);

// A single resource identifier that stays one path segment however often it
// is percent-decoded (up to seven decodings; an eighth is refused).
Status safe_segment(std::string_view text);

// The identifier percent-encoded as one URL path segment.
Result<std::string> path_segment(std::string_view text);

// An absolute API path on the configured server whose segments are safe and
// whose query carries no secret or verification code.
Status valid_api_path(std::string_view text);

// What an absolute URL holds, as the WHATWG URL parser reads it (no base):
// the lower-cased scheme, the user name, whether a password was given, the
// host (none for a URL without an authority), the path as written, and
// whether a query ("?", even empty) or a fragment follows.
struct UrlParts {
    std::string scheme;
    std::string username;
    bool has_password = false;
    std::optional<std::string> host;
    std::string path;
    bool has_query = false;
    bool has_fragment = false;
};
// Nothing when the text is not an absolute URL.
std::optional<UrlParts> url_parts(std::string_view text);

// One pass of percent-decoding; "+" stays "+"; the result must be UTF-8.
Result<std::string> decode_component(std::string_view text);

}  // namespace endpoint
