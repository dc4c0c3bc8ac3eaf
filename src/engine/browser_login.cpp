/*
 * Runs the local half of a browser login with an authorization code and a SHA-256 proof key.
 * BrowserFlow::create opens a non-blocking listener on a free loopback port, draws a random state
 * and verifier, and builds the authorization URL around the callback address. wait, called on an
 * rvalue, accepts connections until its deadline and hands each to callback. callback reads one
 * request head and answers it with a short plain-text page. It accepts the request only as a GET
 * of "/callback" with one matching Host header, the expected state and a code, and then returns
 * the fields of the token request.
 */
#include "engine/browser_login.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>
#include <utility>

#include "core/digest.hpp"
#include "state/endpoint.hpp"
#include "core/text.hpp"

namespace auth {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A request head longer than kMaxHead bytes is refused, as is a code longer than kMaxCode.
constexpr std::size_t kMaxHead = 16384;
constexpr std::size_t kMaxCode = 8192;

constexpr std::string_view kNoListener =
    "Cannot open a local login callback; use a machine integration on a headless server.";
constexpr std::string_view kNoRandomness = "Secure system randomness is unavailable.";
constexpr std::string_view kInvalidConfiguration = "Invalid authorization configuration.";
constexpr std::string_view kTimedOut = "Login timed out or was cancelled. No connection was saved.";
constexpr std::string_view kAcceptFailed = "Local authorization callback could not be completed.";
constexpr std::string_view kNotApproved = "The connection was not approved.";
constexpr std::string_view kHeaderDeadline = "Local callback header deadline elapsed.";
constexpr std::string_view kApprovalDeadline = "Local callback approval deadline elapsed.";

// Plain-text bodies of the pages sent back to the browser.
constexpr std::string_view kInvalidCallbackPage = "Invalid callback";
constexpr std::string_view kStatePage = "Login state did not match. Return to the original terminal.";
constexpr std::string_view kRefusedPage = "Connection was not approved. You may close this window.";
constexpr std::string_view kMissingCodePage = "Missing authorization code";
constexpr std::string_view kApprovedPage = "Orvanta connection approved. Return to your terminal.";

error::Error fail(int code, std::string_view message) { return error::Error(code, std::string(message)); }

// Closes a descriptor on every path out of a scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Hands the descriptor over; afterwards the destructor closes nothing.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Decoded query parameters; they may hold the code, so they are wiped, and
// so is every block the list outgrows (a short text lives inside it).
struct QueryPairs {
    using Pair = std::pair<secret::String, secret::String>;
    std::vector<Pair, secret::WipingAllocator<Pair>> items;
    QueryPairs() = default;
    QueryPairs(const QueryPairs&) = delete;
    QueryPairs& operator=(const QueryPairs&) = delete;
    ~QueryPairs() {
        for (auto& [name, value] : items) {
            secret::wipe(name);
            secret::wipe(value);
        }
    }
};

// The bound IPv4 address as "a.b.c.d:port"; a non-IPv4 socket or a failed lookup is an I/O error.
// It serves both as the redirect URI's authority and as the Host value a callback must send.
Result<std::string> local_address(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET)
        return error::Error::io();
    char ip[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address.sin_addr, ip, sizeof ip) == nullptr) return error::Error::io();
    return std::string(ip) + ":" + std::to_string(ntohs(address.sin_port));
}

// Clears O_NONBLOCK so recv and send wait, bounded by the socket time-outs.
bool set_blocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Receive and send time-outs; zero would mean none, so at least 1 µs.
bool set_timeouts(int fd, Clock::duration left) {
    // Truncated to microseconds and split: 2.5 s gives tv_sec 2 and tv_usec 500000. A spent or
    // negative budget becomes 1 µs, so the next call times out almost at once rather than never.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left);
    if (micros < 1us) micros = 1us;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(micros.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(micros.count() % 1000000);
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// UTF-8 with every ill-formed sequence (maximal subpart) as U+FFFD.
secret::String lossy_utf8(std::string_view in) {
    secret::String out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            out += in[i++];
            continue;
        }
        // Each lead byte fixes how many continuation bytes follow and the range of the first. E0
        // needs A0–BF and F0 90–BF; ED allows 80–9F and F4 80–8F. This excludes overlong forms,
        // surrogates and values above U+10FFFF. C0, C1, F5–FF and stray continuation bytes each
        // become one U+FFFD.
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        std::size_t j = i + 1, got = 0;
        while (got < need && j < in.size()) {
            auto d = static_cast<unsigned char>(in[j]);
            if (d < lo || d > hi) break;
            // Only the first continuation byte has the narrowed range.
            lo = 0x80;
            hi = 0xBF;
            ++j;
            ++got;
        }
        // A cut-off sequence becomes one U+FFFD for the bytes matched so far, and scanning resumes
        // at the byte that broke it: "\xE2\x82A" yields U+FFFD, then "A".
        if (got == need)
            out.append(in.substr(i, j - i));
        else
            out += "\xEF\xBF\xBD";
        i = j;
    }
    return out;
}

// Length of the Unicode White_Space character at the start of valid UTF-8
// text, or 0.
std::size_t white_space(std::string_view s) {
    if (s.empty()) return 0;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (s.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (s.size() >= 3) {
        if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
        if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) return 3;
        if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
        if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    }
    return 0;
}

// Tries suffixes of 1 to 3 bytes and takes one only if it is exactly one white-space character. In
// valid UTF-8 a suffix starting inside a character never matches, since every match begins with an
// ASCII or lead byte.
std::size_t trailing_white_space(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (white_space(s.substr(s.size() - n)) == n) return n;
    return 0;
}

std::string_view trim_white_space(std::string_view s) {
    for (std::size_t n; (n = white_space(s)) > 0;) s.remove_prefix(n);
    for (std::size_t n; (n = trailing_white_space(s)) > 0;) s.remove_suffix(n);
    return s;
}

// Words between runs of white space, none of them empty; all-blank text gives no words.
std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> words;
    while (!s.empty()) {
        if (std::size_t n = white_space(s)) {
            s.remove_prefix(n);
            continue;
        }
        std::size_t end = 0;
        while (end < s.size() && white_space(s.substr(end)) == 0) ++end;
        words.push_back(s.substr(0, end));
        s.remove_prefix(end);
    }
    return words;
}

// application/x-www-form-urlencoded parsing: "&"-separated, empty pieces
// skipped, name and value split at the first "=", "+" as a blank, escapes
// decoded, ill-formed UTF-8 replaced.
void parse_query(std::string_view query, QueryPairs& pairs) {
    // For "a=1&&b&c=x=y" the pairs are ("a","1"), ("b","") and ("c","x=y"); the decoded bytes are
    // wiped once converted.
    for (std::string_view piece : text::split(query, '&')) {
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        std::string raw_name = text::form_decode(name);
        std::string raw_value = text::form_decode(value);
        pairs.items.emplace_back(lossy_utf8(raw_name), lossy_utf8(raw_value));
        secret::wipe(raw_name);
        secret::wipe(raw_value);
    }
}

// Equal lengths are compared with CRYPTO_memcmp, whose time does not depend on where the bytes
// differ; unequal lengths return false at once.
bool equal_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Case-insensitive; "file" is not among them here.
bool special_scheme(std::string_view scheme) {
    for (std::string_view s : {"ftp", "http", "https", "ws", "wss"})
        if (text::iequals_ascii(scheme, s)) return true;
    return false;
}

// The endpoint with the pairs added to its query, as a URL parser would
// serialise it: surrounding controls and blanks dropped, tabs and line
// breaks removed, "/" as the path of a special URL without one, the query
// before any fragment.
std::optional<std::string> with_query(std::string_view endpoint, std::string_view pairs) {
    // Only an endpoint that endpoint::same_origin accepts is rewritten; otherwise the result is
    // nullopt.
    if (!endpoint::same_origin(endpoint, endpoint)) return std::nullopt;
    auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!endpoint.empty() && c0_or_space(endpoint.front())) endpoint.remove_prefix(1);
    while (!endpoint.empty() && c0_or_space(endpoint.back())) endpoint.remove_suffix(1);
    std::string url;
    for (char c : endpoint)
        if (c != '\t' && c != '\n' && c != '\r') url += c;

    // The fragment is set aside and re-appended after the new pairs.
    std::string fragment;
    if (std::size_t hash = url.find('#'); hash != std::string::npos) {
        fragment = url.substr(hash);
        url.resize(hash);
    }
    std::size_t sep = url.find("://");
    if (sep != std::string::npos && special_scheme(std::string_view(url).substr(0, sep))) {
        std::size_t path = url.find_first_of("/?", sep + 3);
        if (path == std::string::npos)
            url += '/';
        else if (url[path] != '/')
            url.insert(path, "/");
    }
    std::size_t question = url.find('?');
    if (question == std::string::npos)
        url += '?';
    else if (question + 1 < url.size())
        url += '&';
    url += pairs;
    url += fragment;
    return url;
}

// Borrowed references to the flow's secrets, redirect URI and clock, all owned by wait; valid only
// for one callback call.
struct WaitContext {
    int connection;
    std::string_view host;
    const secret::Secret& state;
    const secret::Secret& verifier;
    const std::string& redirect_uri;
    Clock::time_point overall_deadline;
    Clock::time_point connection_deadline;
    const std::function<Clock::time_point()>& now;
};

// Checks one callback request and answers it. A form: the login is
// approved. nullopt: the request was refused with an error page and the
// wait goes on. An error with exit code 3 ends the wait; any other error
// ends only this connection.
Result<std::optional<client::Fields>> callback(const WaitContext& c) {
    secret::Secret head_bytes;
    secret::String& head = head_bytes.mutable_view();
    // Reserved to one byte past the limit, so the buffer is never reallocated while the head
    // fills.
    head.reserve(kMaxHead + 1);
    for (;;) {
        // Read one byte at a time, so nothing past the blank line that ends the head is consumed;
        // the loop also stops at end of stream or once the head exceeds kMaxHead.
        if (head.size() >= 4 && std::string_view(head).substr(head.size() - 4) == "\r\n\r\n") break;
        if (head.size() > kMaxHead) break;
        // Each recv gets the time left before the connection deadline as its time-out; a spent
        // deadline ends only this connection, with exit code 1.
        Clock::duration left = c.connection_deadline - c.now();
        if (left <= Clock::duration::zero()) return fail(1, kHeaderDeadline);
        if (!set_timeouts(c.connection, left)) return error::Error::io();
        char byte = 0;
        ssize_t n = ::recv(c.connection, &byte, 1, 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return error::Error::io();
        }
        head += byte;
    }
    // A head that finished only after the connection deadline is dropped as well.
    if (c.now() >= c.connection_deadline) return fail(1, kHeaderDeadline);

    auto refuse = [&](std::string_view page) -> Result<std::optional<client::Fields>> {
        TRY(reply(c.connection, 400, page));
        return std::optional<client::Fields>();
    };
    // An oversized head gets the error page with status 400, and the wait goes on.
    if (head.size() > kMaxHead) return refuse(kInvalidCallbackPage);

    // Decoded lossily, so the white-space helpers, which expect valid UTF-8, see no ill-formed
    // bytes.
    secret::Secret decoded(lossy_utf8(head));
    std::string_view whole = decoded.view();
    std::size_t line_end = whole.find("\r\n");
    std::string_view request_line = whole.substr(0, line_end);
    std::vector<std::string_view> header_lines;
    if (line_end != std::string_view::npos) {
        std::string_view rest = whole.substr(line_end + 2);
        for (;;) {
            std::size_t end = rest.find("\r\n");
            header_lines.push_back(rest.substr(0, end));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 2);
        }
    }

    std::vector<std::string_view> words = split_white_space(request_line);
    // Exactly three words are required, split on Unicode white space, with the method "GET" in
    // that case only.
    if (words.size() != 3 || words[0] != "GET") return refuse(kInvalidCallbackPage);
    int hosts = 0;
    bool host_matches = false;
    // Host headers are found by case-insensitive name. Exactly one must be present, and its
    // trimmed value must equal the listener's address, so a request naming any other host is
    // refused.
    for (std::string_view line : header_lines) {
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !text::iequals_ascii(line.substr(0, colon), "host")) continue;
        ++hosts;
        host_matches = trim_white_space(line.substr(colon + 1)) == c.host;
    }
    if (hosts != 1 || !host_matches) return refuse(kInvalidCallbackPage);
    std::string_view target = words[1];
    std::size_t question = target.find('?');
    // The path must be exactly "/callback", followed by a query: "/callback/?code=x" and a bare
    // "/callback" are refused.
    if (question == std::string_view::npos || target.substr(0, question) != "/callback")
        return refuse(kInvalidCallbackPage);

    QueryPairs query;
    parse_query(target.substr(question + 1), query);
    const auto& pairs = query.items;
    const secret::String* state = nullptr;
    const secret::String* error_value = nullptr;
    const secret::String* code = nullptr;
    // Any repeated name, not only state, error or code, refuses the request, so no parameter can
    // be read two ways.
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j)
            if (pairs[j].first == pairs[i].first) return refuse(kInvalidCallbackPage);
        const auto& [name, value] = pairs[i];
        if (name == "state") state = &value;
        if (name == "error") error_value = &value;
        if (name == "code") code = &value;
    }

    // A missing state is compared as empty text, which never equals the flow's 43-character state.
    if (!equal_secret(state ? std::string_view(*state) : std::string_view(), c.state.view()))
        return refuse(kStatePage);
    // A non-empty error, looked at only once the state matched, gets status 403 and ends the whole
    // wait with exit code 3; an empty error value is ignored.
    if (error_value && !error_value->empty()) {
        TRY(reply(c.connection, 403, kRefusedPage));
        return fail(3, kNotApproved);
    }
    // A missing, empty or over-8192-byte code is refused, and the wait continues.
    if (!code || code->empty() || code->size() > kMaxCode) return refuse(kMissingCodePage);
    // Past the overall deadline the code is not accepted. This connection ends with exit code 1,
    // and the loop in wait then reports the time-out.
    if (c.now() >= c.overall_deadline) return fail(1, kApprovalDeadline);

    // The approval page goes out before the fields are built.
    TRY(reply(c.connection, 200, kApprovedPage));
    client::Fields form;
    form.emplace("code", std::string_view(*code));
    form.emplace("code_verifier", c.verifier.view());
    form.emplace("grant_type", "authorization_code");
    form.emplace("redirect_uri", c.redirect_uri);
    return std::optional<client::Fields>(std::move(form));
}

}  // namespace

// 32 bytes from getentropy, encoded as 43 base64url characters; the raw bytes are wiped on both
// paths.
Result<secret::Secret> random_url_secret() {
    unsigned char bytes[32];
    if (::getentropy(bytes, sizeof bytes) != 0) {
        secret::wipe_bytes(bytes, sizeof bytes);
        return fail(1, kNoRandomness);
    }
    secret::Secret out(base64url(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes)));
    secret::wipe_bytes(bytes, sizeof bytes);
    return out;
}

// Unpadded base64url: every 3 bytes give 4 characters, a trailing single byte gives 2 and a
// trailing pair gives 3. The reserve (n*4+2)/3 is exactly that length, 43 for 32 bytes.
std::string base64url(std::string_view bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (bytes.size() - i == 1) {
        unsigned v = at(i) << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        unsigned v = at(i) << 16 | at(i + 1) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

// The S256 challenge: the unpadded base64url of the verifier's SHA-256, 43 characters for the
// 32-byte digest.
std::string proof_key(std::string_view verifier) {
    digest::Sha256 d = digest::sha256(verifier);
    return base64url(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// A complete HTTP/1.1 answer with the message as a plain-text body and its Content-Length in
// bytes. It forbids caching, any resources and framing, and sends Connection: close. Partial sends
// are resumed and interruptions retried; any other failure or a zero return is an I/O error.
Status reply(int connection, unsigned status, std::string_view message) {
    std::string response = "HTTP/1.1 " + std::to_string(status) +
                           " callback\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n"
                           "Cache-Control: no-store\r\n"
                           "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"
                           "Connection: close\r\n"
                           "Content-Length: " +
                           std::to_string(message.size()) + "\r\n\r\n";
    response += message;
    std::size_t sent = 0;
    while (sent < response.size()) {
        // A browser that went away must not end the program with SIGPIPE.
        ssize_t n = ::send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return error::Error::io();
        sent += static_cast<std::size_t>(n);
    }
    return ok_status();
}

// ---- BrowserFlow ----

BrowserFlow::BrowserFlow(BrowserFlow&& other) noexcept
    : listener_(std::exchange(other.listener_, -1)),
      redirect_uri_(std::move(other.redirect_uri_)),
      url_(std::move(other.url_)),
      state_(std::move(other.state_)),
      verifier_(std::move(other.verifier_)) {}

// The flow's own listener is closed before the other's is taken; the source is left with -1, so
// its destructor closes nothing. A self-move changes nothing.
BrowserFlow& BrowserFlow::operator=(BrowserFlow&& other) noexcept {
    if (this != &other) {
        close_listener();
        listener_ = std::exchange(other.listener_, -1);
        redirect_uri_ = std::move(other.redirect_uri_);
        url_ = std::move(other.url_);
        state_ = std::move(other.state_);
        verifier_ = std::move(other.verifier_);
    }
    return *this;
}

BrowserFlow::~BrowserFlow() { close_listener(); }

// Repeated calls close nothing further, as the descriptor is set to -1.
void BrowserFlow::close_listener() {
    if (listener_ >= 0) ::close(std::exchange(listener_, -1));
}

Result<BrowserFlow> BrowserFlow::create(const config::Profile& profile, const Discovery& discovery,
                                        const std::vector<std::string>& scopes) {
    // Close-on-exec, so the browser started next does not keep the port.
    Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return fail(3, kNoListener);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Loopback only, on port 0: the kernel picks a free port, which local_address reads back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 128) != 0)
        return fail(3, kNoListener);
    int flags = ::fcntl(listener.get(), F_GETFL);
    // Non-blocking, so accept4 in wait returns at once when nobody connects, and the deadline can
    // be checked between pauses.
    if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) return error::Error::io();
    std::string local = TRY(local_address(listener.get()));

    BrowserFlow flow;
    // From here the flow owns the listener; an early return below closes it through the flow's
    // destructor.
    flow.listener_ = listener.release();
    flow.redirect_uri_ = "http://" + local + "/callback";
    // State and verifier are drawn separately, each 43 characters.
    flow.state_ = TRY(random_url_secret());
    flow.verifier_ = TRY(random_url_secret());

    // Scopes are joined with single blanks, and the whole list is form-encoded as one value.
    std::string scope;
    for (std::size_t i = 0; i < scopes.size(); ++i) {
        if (i > 0) scope += ' ';
        scope += scopes[i];
    }
    std::string pairs = "response_type=code";
    pairs += "&client_id=" + text::form_encode(discovery.client_id);
    pairs += "&redirect_uri=" + text::form_encode(flow.redirect_uri_);
    pairs += "&state=" + text::form_encode(flow.state_.view());
    pairs += "&code_challenge=" + text::form_encode(proof_key(flow.verifier_.view()));
    pairs += "&code_challenge_method=S256";
    pairs += "&scope=" + text::form_encode(scope);
    // The account pair appears only when the profile names one.
    if (!profile.account.empty()) pairs += "&account=" + text::form_encode(profile.account);
    auto url = with_query(discovery.authorization_endpoint, pairs);
    if (!url) return fail(3, kInvalidConfiguration);
    flow.url_ = std::move(*url);
    return flow;
}

// Returns the token-request fields of the first approved callback, or fails with exit code 3 on
// time-out, on refusal in the browser or when accept fails.
Result<client::Fields> BrowserFlow::wait(std::chrono::nanoseconds limit, const CallbackTiming& timing) && {
    // Whatever the outcome, the listener closes and the secrets are wiped
    // when this local copy goes.
    BrowserFlow flow(std::move(*this));
    // The clock and the pause are injectable; the defaults are the steady clock and sleep_for.
    std::function<Clock::time_point()> now = timing.now ? timing.now : [] { return Clock::now(); };
    std::function<void(Clock::duration)> sleep =
        timing.sleep ? timing.sleep : [](Clock::duration d) { std::this_thread::sleep_for(d); };

    Clock::time_point start = now();
    // Guards the addition: a limit at least as long as the time left before the clock's maximum
    // sets the deadline to that maximum. So nanoseconds::max() means waiting without end rather
    // than overflowing.
    auto room = Clock::time_point::max() - start;
    Clock::time_point deadline =
        limit >= room ? Clock::time_point::max() : start + std::chrono::duration_cast<Clock::duration>(limit);
    // The Host value every callback must carry.
    std::string host = TRY(local_address(flow.listener_));

    for (;;) {
        // The overall deadline is checked before each accept, so the time-out is reported with
        // exit code 3, even after a connection ended on its approval deadline.
        if (now() >= deadline) return fail(3, kTimedOut);
        int fd = ::accept4(flow.listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // No pending connection: pause for timing.pause and try again.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                sleep(timing.pause);
                continue;
            }
            // Interrupted, or a peer that gave up before it was accepted:
            // neither is a failure of the listener.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return fail(3, kAcceptFailed);
        }
        Descriptor connection(fd);
        // The accepted socket is made blocking, with the full per-connection limit as its
        // time-out; callback narrows it before each recv.
        if (!set_blocking(fd) || !set_timeouts(fd, timing.connection_limit)) return error::Error::io();
        // A connection never outlives the overall deadline.
        Clock::time_point connection_deadline = std::min(now() + timing.connection_limit, deadline);
        WaitContext context{fd,           host, flow.state_, flow.verifier_, flow.redirect_uri_, deadline,
                            connection_deadline, now};
        auto outcome = callback(context);
        if (outcome.ok()) {
            // An approval returns its fields; a refused request lets the loop accept the next
            // connection.
            if (outcome->has_value()) return std::move(**outcome);
            continue;
        }
        // Only exit code 3 ends the wait; after any other error the connection closes as its
        // Descriptor goes out of scope, and the loop continues.
        if (outcome.error().code() == 3) return std::move(outcome).take_error();
    }
}

}  // namespace auth
