/*
 * Implements the portal client. create validates the origin and reads the proxy variables. Each
 * request method checks the caller's headers, builds an OutgoingRequest with fixed headers, routes
 * it through a proxy, bounds it by the deadline and hands it to a lazily loaded transport.
 * request_with_status retries GET and HEAD and turns the final answer into JSON or a problem
 * error; request_bytes_once and form make one attempt and return raw bytes. Header lists, request
 * bodies and received bytes are wiped by guard objects however a call returns, and copies made by
 * with_deadline share one transport through Shared.
 */
#include "net/client.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "state/build_info.hpp"
#include "state/endpoint.hpp"
#include "core/error.hpp"
#include "core/output.hpp"
#include "core/text.hpp"

namespace client {

using namespace std::chrono_literals;

// Held through a shared_ptr, so every copy made by with_deadline sees the one transport that
// transport() loads or receives.
struct Client::Shared {
    std::shared_ptr<Transport> transport;  // null until the first request when not injected
};

namespace {

// Total timeout of one attempt, used as is when no deadline is set; bounded() lowers it to the
// time left.
constexpr auto kAttemptLimit = std::chrono::milliseconds(30000);
constexpr auto kConnectLimit = std::chrono::milliseconds(15000);
// Largest Retry-After wait honoured between retries; larger or overflowing values are cut to this.
constexpr auto kRetryAfterCap = std::chrono::seconds(30);

// Returned instead of the transport's own message once the deadline has passed, so an expiry is
// always reported as one.
error::Error deadline_error() { return error::Error(8, "Operation wait deadline expired."); }

// RFC 9110 tchar: the characters of a method or a header name.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// A header value may carry tabs and bytes from 0x80 up, never other controls.
bool valid_header_value(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

// True for the empty text too, which is how final_success recognises an empty 2xx body.
bool ascii_blank_only(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
    return true;
}

// Visible ASCII and tab (the empty text included).
bool visible_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
    return true;
}

// Trims only spaces and tabs; used on header values and on continuation lines.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A Retry-After of delay seconds: "+"? digits, within 64 bits. HTTP dates
// and anything else give nothing.
std::optional<std::uint64_t> retry_after_seconds(const std::string* value) {
    // A missing header, or one with control or non-ASCII bytes, gives nothing, and so does a lone
    // "+".
    if (value == nullptr || !visible_ascii(*value)) return std::nullopt;
    std::string_view s = *value;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so n * 10 + digit never wraps; "18446744073709551616" gives
        // nothing instead of a small number.
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Names and values are wiped before clear frees their use; the vector keeps its capacity.
void wipe_headers(HeaderList& list) {
    for (auto& [name, value] : list) {
        secret::wipe(name);
        secret::wipe(value);
    }
    list.clear();
}

// Makes room for one more header. A short name or value lives inside the
// vector's own block, so growth moves them by hand and wipes what it leaves.
void room_for_one(HeaderList& list) {
    // With spare capacity the coming emplace_back cannot reallocate. Otherwise capacity doubles,
    // with at least 8: a full list of 4 grows to 8, one of 8 to 16.
    if (list.size() < list.capacity()) return;
    HeaderList bigger;
    bigger.reserve(std::max<std::size_t>(8, list.capacity() * 2));
    for (auto& entry : list) bigger.emplace_back(std::move(entry.first), std::move(entry.second));
    // The moved-from strings may still hold short contents inline, so the old list is wiped before
    // the swap hands it to bigger's destructor.
    wipe_headers(list);
    list.swap(bigger);
}

// Sets or replaces (by name, regardless of case) a header in an ordered list.
void put_header(HeaderList& list, std::string name, std::string value) {
    // A case-insensitive match is replaced in place at its first position. Each name therefore
    // appears once, and the replacing spelling is kept.
    for (auto& entry : list) {
        if (text::iequals_ascii(entry.first, name)) {
            secret::wipe(entry.first);
            secret::wipe(entry.second);
            entry.first = std::move(name);
            entry.second = std::move(value);
            return;
        }
    }
    // Growing first means the emplace never reallocates by itself and leaves no unwiped copies
    // behind.
    room_for_one(list);
    list.emplace_back(std::move(name), std::move(value));
}

// Header lists (the bearer among them) wiped when they go out of scope,
// whichever way the call ends.
struct WipedHeaders {
    // A reference, not a copy: the guarded list must outlive the guard, so it is declared right
    // after the list.
    HeaderList& list;
    ~WipedHeaders() { wipe_headers(list); }
};

// Copying is refused so the headers, the bearer among them, exist in one place, and the destructor
// wipes that place.
struct OutgoingRequest : TransportRequest {
    OutgoingRequest() = default;
    OutgoingRequest(const OutgoingRequest&) = delete;
    OutgoingRequest& operator=(const OutgoingRequest&) = delete;
    ~OutgoingRequest() { wipe_headers(headers); }
};

// What the transport received, wiped however the call ends.
struct Received {
    // Body and raw header lines are wiped in place. A body already moved into a Secret is wiped by
    // that Secret instead.
    TransportResult& result;
    ~Received() {
        secret::wipe(result.body);
        for (std::string& line : result.header_lines) secret::wipe(line);
    }
};

// Gives the text before "://", or empty when there is none; route() lowercases it, so any scheme
// but https takes the http proxy.
std::string_view scheme_of(std::string_view url) {
    auto sep = url.find("://");
    return sep == std::string_view::npos ? std::string_view() : url.substr(0, sep);
}

// The status comes from the transport, never from the body. A missing code becomes
// "http_<status>", for example "http_404".
error::Error problem_error(std::uint16_t status, std::string_view body) {
    error::Problem problem = error::Problem::parse(body);
    problem.status = status;
    if (problem.code.empty()) problem.code = "http_" + std::to_string(status);
    // A 3xx reaches here unfollowed; its body's detail is replaced by this fixed text.
    if (status >= 300 && status <= 399) problem.detail = "Unexpected redirect refused; no credentials were forwarded.";
    // Every text of the server is cleaned before it can reach a terminal,
    // type and code included: they are printed in the report as well.
    problem.type = output::safe_text(problem.type);
    problem.title = output::safe_text(problem.title);
    problem.code = output::safe_text(problem.code);
    problem.detail = output::safe_text(problem.detail);
    problem.request_id = output::safe_text(problem.request_id);
    return std::move(problem).into_error();
}

// body is given up: it is released as it is parsed.
Result<JsonResponse> final_success(std::uint16_t status, const HeaderMap& headers, std::string& body) {
    // An empty or blank-only body, such as that of a 204, reads as {"data": null}, so callers
    // always get an object.
    if (ascii_blank_only(body)) {
        json::Value value = json::Value::object();
        value.set("data", json::Value());
        return JsonResponse{status, std::move(value)};
    }
    // An answer with a repeated member has no single meaning; it is refused.
    auto parsed = json::parse_releasing(body, json::ParseOptions{.reject_duplicate_keys = true});
    if (!parsed.ok()) return error::Error(1, "Server returned invalid JSON.");
    json::Value value = std::move(parsed).take();
    // Only the first ETag is used, and only when it is visible ASCII and the body is an object. A
    // missing or non-object "meta" is replaced by an empty object first.
    const std::string* etag = headers.first("etag");
    if (etag != nullptr && visible_ascii(*etag) && value.is_object()) {
        json::Value* meta = value.find("meta");
        if (meta == nullptr || !meta->is_object()) {
            value.set("meta", json::Value::object());
            meta = value.find("meta");
        }
        // Stored exactly as received, surrounding quotes included.
        meta->set("etag", json::Value(*etag));
    }
    return JsonResponse{status, std::move(value)};
}

}  // namespace

// ---- HeaderMap -------------------------------------------------------------

HeaderMap& HeaderMap::operator=(const HeaderMap& other) {
    // A self-assignment would wipe the entries it is about to copy; otherwise the old entries are
    // wiped before being replaced.
    if (this != &other) {
        wipe_headers(entries_);
        entries_ = other.entries_;
    }
    return *this;
}

HeaderMap& HeaderMap::operator=(HeaderMap&& other) noexcept {
    if (this != &other) {
        wipe_headers(entries_);
        // The other map is left holding this map's wiped, cleared list.
        entries_.swap(other.entries_);
    }
    return *this;
}

HeaderMap::~HeaderMap() { wipe_headers(entries_); }

HeaderMap HeaderMap::from_lines(const std::vector<std::string>& lines) {
    HeaderMap map;
    map.entries_.reserve(lines.size());  // built in place: no outgrown copies
    for (const std::string& raw : lines) {
        std::string_view line = raw;
        // A line starting with a space or tab folds into the last value, joined by one space: "X:
        // a" then "  b" gives "a b". A fold before any header is dropped.
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            if (!map.entries_.empty()) {
                std::string_view more = trim_blanks(line);
                std::string& value = map.entries_.back().second;
                if (!more.empty()) {
                    std::string longer;
                    longer.reserve(value.size() + 1 + more.size());
                    longer.append(value);
                    // No separator after an empty value: "X:" then " b" gives "b".
                    if (!value.empty()) longer.push_back(' ');
                    longer.append(more);
                    // The old, shorter value is wiped before the swap lets it be freed.
                    secret::wipe(value);
                    value.swap(longer);
                }
            }
            continue;
        }
        auto colon = line.find(':');
        // Lines without a colon or with an empty name, such as a status line "HTTP/1.1 200 OK",
        // are skipped.
        if (colon == std::string_view::npos || colon == 0) continue;
        // The name is kept as received, untrimmed; only the value loses its surrounding blanks.
        map.entries_.emplace_back(line.substr(0, colon), trim_blanks(line.substr(colon + 1)));
    }
    return map;
}

void HeaderMap::add(std::string name, std::string value) {
    room_for_one(entries_);
    entries_.emplace_back(std::move(name), std::move(value));
}

// A linear scan where the first match in arrival order wins; later repeats are reachable only
// through all().
const std::string* HeaderMap::first(std::string_view name) const {
    for (const auto& entry : entries_)
        if (text::iequals_ascii(entry.first, name)) return &entry.second;
    return nullptr;
}

// The views point into this map and become invalid once it changes or is dropped.
std::vector<std::string_view> HeaderMap::all(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& entry : entries_)
        if (text::iequals_ascii(entry.first, name)) values.emplace_back(entry.second);
    return values;
}

// ---- Client ----------------------------------------------------------------

Result<Client> Client::create(std::string_view endpoint, Options options) {
    std::string origin = TRY(endpoint::validate_endpoint(endpoint));

    Client c;
    c.origin_ = std::move(origin);
    c.http_ = std::make_shared<Shared>();
    c.http_->transport = std::move(options.transport);
    c.user_agent_ = "orvanta-cli/" + build_info::version();
    // The version comes from the build. A control character in it would make the header invalid,
    // so creation fails instead.
    if (!valid_header_value(c.user_agent_)) return error::Error(1, "The secure HTTP client could not be initialized.");

    c.now_ = options.now ? std::move(options.now) : [] { return Clock::now(); };
    c.sleep_ = options.sleep ? std::move(options.sleep) : [](Clock::duration d) { std::this_thread::sleep_for(d); };
    // The default sink flushes after every line, so debug lines appear before any later error
    // output.
    c.debug_sink_ = [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    };

    // libcurl reads only the lower-case http_proxy (upper case is what a CGI
    // environment makes of a request's Proxy header); this program is no CGI
    // script, and users expect either spelling to work, so both are read here,
    // the lower-case one first as libcurl does for the others.
    auto env = options.env ? std::move(options.env) : [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
    // The lower-case name is tried first. An empty value counts as unset: http_proxy="" with
    // HTTP_PROXY set uses HTTP_PROXY.
    auto variable = [&env](const char* lower, const char* upper) {
        for (const char* name : {lower, upper}) {
            std::optional<std::string> value = env(name);
            if (value && !value->empty()) return *value;
        }
        return std::string();
    };
    // Plain HTTP is allowed only because a loopback address keeps the
    // traffic on this host; a proxy, which may be anywhere, would see the
    // token and every secret in clear. Every request of a client goes to its
    // origin, and with no proxy set libcurl is told to use none.
    if (endpoint::loopback_origin(c.origin_)) return c;
    c.proxies_.all = variable("all_proxy", "ALL_PROXY");
    c.proxies_.http = variable("http_proxy", "HTTP_PROXY");
    c.proxies_.https = variable("https_proxy", "HTTPS_PROXY");
    c.proxies_.none = variable("no_proxy", "NO_PROXY");
    return c;
}

Client Client::with_deadline(Clock::time_point deadline) const {
    Client copy = *this;
    // A deadline can only tighten. With 10 s left, a deadline 20 s away keeps the 10 s, while one
    // 5 s away replaces it.
    if (!copy.deadline_ || deadline < *copy.deadline_) copy.deadline_ = deadline;
    return copy;
}

void Client::set_debug_sink(DebugSink sink) {
    // An empty sink is ignored and the previous one kept.
    if (sink) debug_sink_ = std::move(sink);
}

Result<Transport*> Client::transport() const {
    // Loads on first use and caches the result in the shared state. A load failure leaves the
    // transport null, so the next call tries again.
    if (!http_->transport) http_->transport = TRY(load_curl_transport());
    return http_->transport.get();
}

void Client::route(TransportRequest& request) const {
    std::string scheme = text::ascii_lower(scheme_of(request.url));
    // The scheme is compared in lower case. An empty scheme-specific proxy falls back to
    // all_proxy, and the no-proxy list is passed through unchanged.
    const std::string& specific = scheme == "https" ? proxies_.https : proxies_.http;
    request.proxy = specific.empty() ? proxies_.all : specific;
    request.no_proxy = proxies_.none;
}

Result<std::chrono::milliseconds> Client::bounded() const {
    if (!deadline_) return kAttemptLimit;
    Clock::duration left = *deadline_ - now_();
    if (left <= Clock::duration::zero()) return deadline_error();
    // Rounded up: a limit of zero would mean no limit at all to the transport.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
    return std::min<std::chrono::milliseconds>(ms, kAttemptLimit);
}

// A deadline equal to now already counts as passed.
bool Client::deadline_passed() const { return deadline_ && now_() >= *deadline_; }

error::Error Client::transport_error(int code, std::string message) const {
    if (deadline_passed()) return deadline_error();
    return error::Error(code, std::move(message));
}

void Client::pause(Clock::duration wanted) const {
    // A wait is cut to the time left, so it never outlasts the deadline. With none left it returns
    // at once, and the next bounded() reports the expiry.
    if (deadline_) {
        Clock::duration left = *deadline_ - now_();
        if (left <= Clock::duration::zero()) return;
        wanted = std::min(wanted, left);
    }
    sleep_(wanted);
}

Result<std::vector<std::pair<std::string, std::string>>> Client::checked_headers(std::string_view method,
                                                                                  std::string_view path,
                                                                                  const Headers& headers,
                                                                                  std::string_view token) const {
    // The path is checked before the method and headers, and its error is returned unchanged.
    TRY(endpoint::valid_api_path(path));
    if (!is_token(method)) return error::Error::usage("Invalid HTTP method.");

    HeaderList map;
    // One slot is reserved for the bearer, so its final emplace_back does not reallocate.
    map.reserve(headers.size() + 1);
    for (const auto& [name, value] : headers) {
        std::string lower = text::ascii_lower(name);
        // The name is compared in lower case, so "HOST" and "authorization" are refused too. The
        // partial list is wiped before returning.
        if (lower == "host" || lower == "authorization") {
            wipe_headers(map);
            return error::Error::usage("Overriding authentication or host headers is forbidden.");
        }
        if (!is_token(name) || !valid_header_value(value)) {
            wipe_headers(map);
            return error::Error::usage("Invalid HTTP header.");
        }
        // put_header copies the name and value, so the caller's map is left as it was.
        put_header(map, name, value);
    }
    // With an empty token no Authorization header is added.
    if (!token.empty()) {
        std::string bearer;
        bearer.reserve(7 + token.size());
        bearer.append("Bearer ").append(token);
        // A token with control characters cannot form a header. The joined text is wiped and the
        // call refused with code 3.
        if (!valid_header_value(bearer)) {
            secret::wipe(bearer);
            wipe_headers(map);
            return error::Error(3, "Invalid authentication token.");
        }
        map.emplace_back("Authorization", std::move(bearer));
    }
    return map;
}

Result<JsonResponse> Client::request_with_status(std::string_view method, std::string_view path,
                                                 const json::Value* body, const Headers& headers,
                                                 std::string_view token) const {
    HeaderList extra = TRY(checked_headers(method, path, headers, token));
    WipedHeaders wiped_extra{extra};
    // Only "GET" and "HEAD" in exact upper case get three attempts; "get" is sent once.
    const int attempts = (method == "GET" || method == "HEAD") ? 3 : 1;

    secret::Secret body_text;
    OutgoingRequest request;
    request.method = std::string(method);
    request.url = origin_ + std::string(path);
    // The three extra slots are for User-Agent, Accept and Content-Type.
    request.headers.reserve(extra.size() + 3);
    put_header(request.headers, "User-Agent", user_agent_);
    put_header(request.headers, "Accept", "application/json");
    if (body != nullptr) {
        // The body is serialised into a Secret so it is wiped later. request.body only views it,
        // so body_text must live until perform returns.
        body_text = secret::Secret(json::write_compact(*body));
        request.body = std::string_view(body_text.view());
        put_header(request.headers, "Content-Type", "application/json");
    }
    // Caller headers go after the defaults, so a caller's Accept or Content-Type replaces the
    // default in place.
    for (auto& [name, value] : extra) put_header(request.headers, std::move(name), std::move(value));
    request.connect_timeout = kConnectLimit;
    request.body_limit = kMaxResponseBytes;
    // A request that may go only once must not meet libcurl's silent resend
    // on a stale reused connection.
    request.fresh_connection = attempts == 1;
    route(request);

    Transport* http = TRY(transport());

    std::string debug_line;
    if (debug_) {
        // The query is dropped from the debug line, and both method and path pass through
        // safe_text.
        std::string_view shown = path.substr(0, path.find('?'));
        debug_line = output::safe_text(method) + " " + output::safe_text(shown) + " [credentials and body redacted]\n";
    }

    for (int n = 1; n <= attempts; ++n) {
        if (debug_) debug_sink_(debug_line);
        // Recomputed on every attempt, so each retry gets only what remains of the deadline.
        request.timeout = TRY(bounded());

        TransportResult result = http->perform(request);
        // The guard wipes this attempt's bytes at the end of the iteration, on continue as well as
        // on return.
        Received received{result};

        if (!result.responded) {
            // A GET or HEAD with no response waits 200 ms, then 400 ms, before its next attempt.
            // The third failure is returned.
            if (n < attempts) {
                pause(n * 200ms);
                continue;
            }
            return transport_error(1,
                                   "Request did not complete; mutations are not retried automatically. Network or "
                                   "TLS error contacting the configured server.");
        }
        if (result.failure != Failure::none && result.failure != Failure::too_large)
            return transport_error(1, "Could not read the API response.");
        // Checked after a response arrives, so an answer that comes past the deadline is refused
        // rather than used.
        if (deadline_passed()) return deadline_error();
        if (result.failure == Failure::too_large || result.body.size() > kMaxResponseBytes)
            return error::Error(1, "API response exceeds the 16 MiB limit.");

        HeaderMap response_headers = HeaderMap::from_lines(result.header_lines);
        // 429 and 5xx are retried only while attempts remain; on the last attempt they fall
        // through to problem_error. The wait is n × 200 ms unless Retry-After gives seconds,
        // capped at 30: "120" waits 30 s and "2" waits 2 s.
        if ((result.status == 429 || result.status >= 500) && n < attempts) {
            Clock::duration wait = n * 200ms;
            if (auto seconds = retry_after_seconds(response_headers.first("retry-after")))
                wait = *seconds >= static_cast<std::uint64_t>(kRetryAfterCap.count())
                           ? Clock::duration(kRetryAfterCap)
                           : Clock::duration(std::chrono::seconds(*seconds));
            pause(wait);
            continue;
        }
        // Any status below 300 is a success, and its body is released as it is parsed.
        if (result.status < 300) return final_success(result.status, response_headers, result.body);
        return problem_error(result.status, result.body);
    }
    // Not reached: the last attempt always returns.
    return transport_error(1,
                           "Request did not complete; mutations are not retried automatically. Network or TLS "
                           "error contacting the configured server.");
}

Result<BytesResponse> Client::request_bytes_once(std::string_view method, std::string_view path,
                                                 const json::Value* body, const Headers& headers,
                                                 std::string_view token, std::size_t limit) const {
    // No Accept header is set here, unlike request_with_status.
    HeaderList extra = TRY(checked_headers(method, path, headers, token));
    WipedHeaders wiped_extra{extra};

    secret::Secret body_text;
    OutgoingRequest request;
    request.method = std::string(method);
    request.url = origin_ + std::string(path);
    request.headers.reserve(extra.size() + 3);
    put_header(request.headers, "User-Agent", user_agent_);
    if (body != nullptr) {
        body_text = secret::Secret(json::write_compact(*body));
        request.body = std::string_view(body_text.view());
        put_header(request.headers, "Content-Type", "application/json");
    }
    for (auto& [name, value] : extra) put_header(request.headers, std::move(name), std::move(value));
    request.connect_timeout = kConnectLimit;
    request.body_limit = limit;
    // A single attempt always gets a fresh connection, so libcurl cannot resend it silently.
    request.fresh_connection = true;
    route(request);

    Transport* http = TRY(transport());
    // Computed after the transport is loaded, so loading time counts against the deadline.
    request.timeout = TRY(bounded());

    TransportResult result = http->perform(request);
    Received received{result};

    if (!result.responded) return transport_error(1, "The private request did not complete; it was not retried.");
    if (result.failure != Failure::none && result.failure != Failure::too_large)
        return transport_error(1, "The private response could not be read; it was not retried.");
    if (deadline_passed()) return deadline_error();
    if (result.failure == Failure::too_large || result.body.size() > limit)
        return error::Error(1, "The private response exceeds its size limit.");

    BytesResponse response;
    response.status = result.status;
    response.headers = HeaderMap::from_lines(result.header_lines);
    // The body moves into a Secret owned by the caller. Any status, 4xx and 5xx included, is
    // returned without becoming an error.
    response.body = secret::Secret(std::move(result.body));
    return response;
}

Result<FormResponse> Client::form(std::string_view url, const Fields& fields, std::size_t limit) const {
    // Checked before any body is built, so field values are never encoded for a foreign origin.
    if (!endpoint::same_origin(origin_, url))
        return error::Error::usage("Authorization endpoint is outside the trusted server origin.");

    secret::Secret body_text;
    for (const auto& [name, value] : fields) {
        // Fields come in ascending name order, each name and value form-encoded and joined with
        // "=" and "&", for example a=1&b=2.
        if (!body_text.empty()) body_text.mutable_view().push_back('&');
        text::form_encode_into(body_text.mutable_view(), name);
        body_text.mutable_view().push_back('=');
        text::form_encode_into(body_text.mutable_view(), value);
    }

    OutgoingRequest request;
    request.method = "POST";
    request.url = std::string(url);
    put_header(request.headers, "User-Agent", user_agent_);
    put_header(request.headers, "Accept", "application/json");
    put_header(request.headers, "Content-Type", "application/x-www-form-urlencoded");
    request.body = std::string_view(body_text.view());
    request.connect_timeout = kConnectLimit;
    request.body_limit = limit;
    request.fresh_connection = true;
    // With the origin set, a Failure::origin from the transport becomes the same usage error as
    // the check above.
    request.origin = origin_;
    route(request);

    Transport* http = TRY(transport());
    request.timeout = TRY(bounded());

    TransportResult result = http->perform(request);
    Received received{result};

    if (result.failure == Failure::origin)
        return error::Error::usage("Authorization endpoint is outside the trusted server origin.");
    // Authorization failures use code 3, as the token check does.
    if (!result.responded)
        return transport_error(3, "Authorization request failed; verify the server and try login again.");
    if (result.failure != Failure::none && result.failure != Failure::too_large)
        return transport_error(3, "Cannot read the authorization response.");
    if (deadline_passed()) return deadline_error();
    if (result.failure == Failure::too_large || result.body.size() > limit)
        return error::Error(3, "Authorization response exceeds its safe limit.");

    FormResponse response;
    response.status = result.status;
    // The response headers are not kept; only status and body are returned.
    response.body = secret::Secret(std::move(result.body));
    return response;
}

}  // namespace client
