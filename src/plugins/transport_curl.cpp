// The libcurl transport, built as its own shared object so that the main
// program never links libcurl (and the thirty-odd libraries it pulls in).
//
// One easy handle per transport: libcurl keeps its connection cache in the
// handle, so successive requests of one command reuse one connection.
// Options are reset before every request so nothing leaks from one request
// into the next; the reset keeps live connections.

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/huge_pages.hpp"
#include "net/transport.hpp"

namespace {

using client::Failure;
using client::TransportRequest;
using client::TransportResult;

void wipe(std::string& s) {
    if (s.capacity() > 0) {
        volatile char* p = s.data();
        for (std::size_t i = 0; i < s.capacity(); ++i) p[i] = 0;
    }
    s.clear();
}

void wipe_list(curl_slist* list) {
    for (curl_slist* item = list; item != nullptr; item = item->next) {
        volatile char* p = item->data;
        for (std::size_t i = 0, n = std::strlen(item->data); i < n; ++i) p[i] = 0;
    }
    curl_slist_free_all(list);
}

struct Exchange {
    std::size_t keep = 0;  // body_limit + 1
    bool sized = false;    // the body buffer was sized from the announced length
    TransportResult result;
    bool block_started = false;  // a status line of the current head was seen
    unsigned block_status = 0;
};

std::string_view trim_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

unsigned parse_status_line(std::string_view line) {
    // "HTTP/1.1 200 OK", "HTTP/2 204"
    auto space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return 0;
    unsigned status = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        char c = line[i];
        if (c < '0' || c > '9') return 0;
        status = status * 10 + static_cast<unsigned>(c - '0');
    }
    return status;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::size_t n = size * count;
    if (ex->result.responded) return n;  // trailers after the body are not response headers
    std::string_view line = trim_line_end(std::string_view(data, n));
    if (!ex->block_started) {
        if (line.substr(0, 5) != "HTTP/") return n;
        ex->block_started = true;
        ex->block_status = parse_status_line(line);
        ex->result.header_lines.clear();
        return n;
    }
    if (line.empty()) {
        ex->block_started = false;
        if (ex->block_status >= 200 || ex->block_status < 100) {
            ex->result.responded = true;
            ex->result.status = static_cast<std::uint16_t>(std::min(ex->block_status, 65535u));
        }
        return n;
    }
    ex->result.header_lines.emplace_back(line);
    return n;
}

// The Content-Length of the response, when it announces a plain decimal one.
std::size_t announced_length(const std::vector<std::string>& lines) {
    constexpr std::string_view kName = "content-length:";
    for (const std::string& line : lines) {
        if (line.size() <= kName.size()) continue;
        bool match = true;
        for (std::size_t i = 0; i < kName.size() && match; ++i) {
            char c = line[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            match = c == kName[i];
        }
        if (!match) continue;
        std::size_t i = kName.size();
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t value = 0;
        std::size_t digits = 0;
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 18; ++i, ++digits)
            value = value * 10 + static_cast<std::size_t>(line[i] - '0');
        return digits > 0 ? value : 0;
    }
    return 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::size_t n = size * count;
    std::string& body = ex->result.body;
    if (!ex->sized && body.empty()) {
        // One buffer of the announced size (never beyond the limit) instead
        // of a doubling series of copies.
        ex->sized = true;
        const std::size_t announced = std::min(announced_length(ex->result.header_lines), ex->keep);
        if (announced > body.capacity()) {
            body.reserve(announced);
            huge_pages::advise(body.data(), body.capacity());
        }
    }
    std::size_t room = ex->keep - body.size();
    std::size_t take = std::min(n, room);
    if (body.size() + take > body.capacity()) {
        // Grow by hand so that the outgrown buffer is wiped, not just freed.
        std::size_t cap = std::max<std::size_t>(body.capacity() * 2, 16384);
        cap = std::max(cap, body.size() + take);
        cap = std::min(cap, ex->keep);
        std::string bigger;
        bigger.reserve(cap);
        bigger.append(body);
        wipe(body);
        body.swap(bigger);
    }
    body.append(data, take);
    if (body.size() >= ex->keep) {
        ex->result.failure = Failure::too_large;
        return 0;  // stop reading: the body is already known to be over the limit
    }
    return n;
}

// Connections are opened close-on-exec, so a program started meanwhile (the
// browser opener) never inherits one.
curl_socket_t open_socket(void*, curlsocktype, struct curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

Failure classify(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            return Failure::connect;
        case CURLE_OPERATION_TIMEDOUT:
            return Failure::timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
            return Failure::tls;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            return Failure::dropped;
        default:
            return Failure::other;
    }
}

// Scheme, host and port as libcurl reads them from a URL given to
// CURLOPT_URL (its flags for that parse), host compared without letter case.
struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

bool origin_part(CURLU* url, CURLUPart which, unsigned flags, std::string& out) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) return false;
    out = text;
    curl_free(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return true;
}

bool curl_origin(const std::string& text, Origin& out) {
    CURLU* url = curl_url();
    if (url == nullptr) return false;
    bool ok = curl_url_set(url, CURLUPART_URL, text.c_str(),
                           CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) == CURLUE_OK &&
              origin_part(url, CURLUPART_SCHEME, 0, out.scheme) && origin_part(url, CURLUPART_HOST, 0, out.host) &&
              origin_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT, out.port);
    curl_url_cleanup(url);
    return ok;
}

bool leads_to(const std::string& url, const std::string& origin) {
    Origin a, b;
    return curl_origin(url, a) && curl_origin(origin, b) && a == b;
}

class CurlTransport final : public client::Transport {
public:
    explicit CurlTransport(CURL* handle) : handle_(handle) {}
    ~CurlTransport() override { curl_easy_cleanup(handle_); }
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    TransportResult perform(const TransportRequest& request) override {
        Exchange ex;
        ex.keep = request.body_limit < SIZE_MAX ? request.body_limit + 1 : SIZE_MAX;
        if (!request.origin.empty() && !leads_to(request.url, request.origin)) {
            ex.result.failure = Failure::origin;
            return std::move(ex.result);
        }

        curl_easy_reset(handle_);
        CURL* h = handle_;
        bool ok = true;
        auto set = [&ok](CURLcode c) { ok = ok && c == CURLE_OK; };

        set(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
        set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
        set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
        set(curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L));  // the origin followed by the checked path, unaltered
        set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
        set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
        set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(request.timeout.count()))));
        set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                             std::max<long>(1, static_cast<long>(request.connect_timeout.count()))));
        // Set both explicitly so libcurl never consults the environment on
        // its own (it ignores upper-case HTTP_PROXY; the client has already
        // read both spellings).
        set(curl_easy_setopt(h, CURLOPT_PROXY, request.proxy.c_str()));
        set(curl_easy_setopt(h, CURLOPT_NOPROXY, request.no_proxy.c_str()));
        set(curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
        set(curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, request.fresh_connection ? 1L : 0L));
        set(curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket));
        set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header));
        set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex));
        set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body));
        set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex));

        if (request.method == "HEAD") {
            set(curl_easy_setopt(h, CURLOPT_NOBODY, 1L));
        } else if (request.body) {
            set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size())));
            set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->empty() ? "" : request.body->data()));
            if (request.method != "POST") set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
        } else if (request.method == "POST") {
            set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0)));
            set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, ""));
        } else {
            set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
            if (request.method != "GET") set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
        }

        curl_slist* list = nullptr;
        bool has_content_type = false;
        for (const auto& [name, value] : request.headers) {
            if (curl_strequal(name.c_str(), "content-type")) has_content_type = true;
            // "Name:" would remove the header; "Name;" sends it empty.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            curl_slist* next = curl_slist_append(list, line.c_str());
            wipe(line);
            if (next == nullptr) {
                ok = false;
                break;
            }
            list = next;
        }
        // libcurl's own additions that the client does not want: the
        // 100-continue handshake and a form content type on bodiless POSTs.
        for (const char* extra : {"Expect:", "Content-Type:"}) {
            if (!ok) break;
            if (std::strcmp(extra, "Content-Type:") == 0 && has_content_type) continue;
            curl_slist* next = curl_slist_append(list, extra);
            if (next == nullptr) {
                ok = false;
                break;
            }
            list = next;
        }
        set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, list));

        if (!ok) {
            wipe_list(list);
            ex.result.failure = Failure::other;
            return std::move(ex.result);
        }

        CURLcode code = curl_easy_perform(h);
        // Options point into this request and this list; drop them now.
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
        wipe_list(list);

        long status = 0;
        if (ex.result.responded && curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
            status > 0 && status <= 65535)
            ex.result.status = static_cast<std::uint16_t>(status);
        if (code == CURLE_OK) {
            if (!ex.result.responded) ex.result.failure = Failure::dropped;
        } else if (ex.result.failure != Failure::too_large) {
            ex.result.failure = classify(code);
        }
        return std::move(ex.result);
    }

private:
    CURL* handle_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) client::Transport* orvanta_transport_create(int abi_version) {
    if (abi_version != client::kTransportAbiVersion) return nullptr;
    static const bool global_ok = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    if (!global_ok) return nullptr;
    CURL* handle = curl_easy_init();
    if (handle == nullptr) return nullptr;
    auto* transport = new (std::nothrow) CurlTransport(handle);
    if (transport == nullptr) curl_easy_cleanup(handle);
    return transport;
}
