// The libcurl transport, built as its own shared object so that the main
// program never links libcurl (and the thirty-odd libraries it pulls in).
//
// One easy handle per transport: libcurl keeps its connection cache in the
// handle, so successive requests of one command reuse one connection.
// Options are reset before every request so nothing leaks from one request
// into the next; the reset keeps live connections.
//
// Requests carry the bearer and answers may carry one-time secrets. Every
// buffer that held either is cleared before it goes back to the allocator:
// ours by hand, libcurl's and OpenSSL's through allocation functions of our
// own whose free clears the whole block first. libcurl keeps its send and
// receive buffers, header store and connections until the handle is
// cleaned up, so the last transport to go also cleans up libcurl.

#include <curl/curl.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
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

// ---- Allocation functions for libcurl and OpenSSL ------------------------------
// Plain malloc underneath, so a block may be freed by whichever side did not
// allocate it; only free and realloc differ: they clear the block's whole
// usable size before it is released.

void release(void* block) {
    if (block == nullptr) return;
    explicit_bzero(block, malloc_usable_size(block));
    std::free(block);
}

// Always a new block: an in-place shrink or a moving realloc would hand back
// part of the old one uncleared.
void* resize(void* block, std::size_t size) {
    if (block == nullptr) return std::malloc(size);
    if (size == 0) {
        release(block);
        return nullptr;
    }
    void* bigger = std::malloc(size);
    if (bigger == nullptr) return nullptr;  // the old block stays, as with realloc
    std::memcpy(bigger, block, std::min(size, malloc_usable_size(block)));
    release(block);
    return bigger;
}

void* curl_allocate(std::size_t size) { return std::malloc(size); }
void* curl_allocate_zeroed(std::size_t count, std::size_t size) { return std::calloc(count, size); }
void* curl_resize(void* block, std::size_t size) { return resize(block, size); }
void curl_release(void* block) { release(block); }
char* curl_duplicate(const char* text) {
    const std::size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

void* crypto_allocate(std::size_t size, const char*, int) { return std::malloc(size); }
void* crypto_resize(void* block, std::size_t size, const char*, int) { return resize(block, size); }
void crypto_release(void* block, const char*, int) { release(block); }

// libcurl (with the allocation functions) for one more transport; paired with
// a curl_global_cleanup when that transport goes.
bool global_start() {
    // OpenSSL takes allocation functions only before its first allocation.
    // In the program nothing has used this libcrypto before libcurl (the
    // program's own SHA-256 comes from a separate, static copy), so this
    // holds; where the process had already used the shared libcrypto (unit
    // test programs, sanitizer builds), OpenSSL keeps its own functions and
    // frees as it always does: key material cleared by OpenSSL itself,
    // decrypted records by the option set in clear_plaintext, the rest not.
    // libcurl works either way.
    static const bool crypto_cleared [[maybe_unused]] =
        CRYPTO_set_mem_functions(&crypto_allocate, &crypto_resize, &crypto_release) == 1;
    return curl_global_init_mem(CURL_GLOBAL_DEFAULT, &curl_allocate, &curl_release, &curl_resize, &curl_duplicate,
                                &curl_allocate_zeroed) == CURLE_OK;
}

// ---- Our own buffers ----------------------------------------------------------

void wipe(std::string& s) {
    if (s.capacity() > 0) explicit_bzero(s.data(), s.capacity());
    s.clear();
}

void wipe_list(curl_slist* list) {
    for (curl_slist* item = list; item != nullptr; item = item->next)
        explicit_bzero(item->data, std::strlen(item->data));
    curl_slist_free_all(list);
}

void wipe_lines(std::vector<std::string>& lines) {
    for (std::string& line : lines) wipe(line);
    lines.clear();
}

// Appends a header line. Growth moves the lines by hand: a short line lives
// inside the vector's own block, which would be freed with it uncleared.
void add_line(std::vector<std::string>& lines, std::string_view line) {
    if (lines.size() == lines.capacity()) {
        std::vector<std::string> bigger;
        bigger.reserve(std::max<std::size_t>(16, lines.capacity() * 2));
        for (std::string& old : lines) bigger.push_back(std::move(old));
        wipe_lines(lines);
        lines.swap(bigger);
    }
    lines.emplace_back(line);
}

struct Exchange {
    explicit Exchange(TransportResult& r) : result(r) {}
    std::size_t keep = 0;  // body_limit + 1
    bool sized = false;    // the body buffer was sized from the announced length
    TransportResult& result;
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
        wipe_lines(ex->result.header_lines);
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
    add_line(ex->result.header_lines, line);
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

// Decrypted records are cleared as soon as libcurl has taken them, not left
// in OpenSSL's read buffer until the next record or the connection's end.
CURLcode clear_plaintext(CURL*, void* tls_context, void*) {
    SSL_CTX_set_options(static_cast<SSL_CTX*>(tls_context), SSL_OP_CLEANSE_PLAINTEXT);
    return CURLE_OK;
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
    // The handle's connections and buffers go through the clearing free; the
    // last transport also lets libcurl release its global state.
    ~CurlTransport() override {
        curl_easy_cleanup(handle_);
        curl_global_cleanup();
    }
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    TransportResult perform(const TransportRequest& request) override {
        // Built in place of the caller's result: a moved short body would
        // leave its bytes behind in this frame.
        TransportResult result;
        Exchange ex(result);
        ex.keep = request.body_limit < SIZE_MAX ? request.body_limit + 1 : SIZE_MAX;
        if (!request.origin.empty() && !leads_to(request.url, request.origin)) {
            result.failure = Failure::origin;
            return result;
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
        // HTTP/2 would pass headers and bodies through nghttp2's frame
        // buffers and header tables, which take no allocation functions from
        // libcurl and are freed uncleared.
        set(curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
        // Only an OpenSSL build of libcurl takes it; any other goes without.
        (void)curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &clear_plaintext);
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
            // "Name:" would remove the header; "Name;" sends it empty. One
            // block of the final size: no outgrown copy of the bearer.
            std::string line;
            line.reserve(name.size() + 2 + value.size());
            line.append(name).append(value.empty() ? ";" : ": ").append(value);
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
            result.failure = Failure::other;
            return result;
        }

        CURLcode code = curl_easy_perform(h);
        // Options point into this request and this list; drop them now.
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
        wipe_list(list);

        long status = 0;
        if (result.responded && curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0 &&
            status <= 65535)
            result.status = static_cast<std::uint16_t>(status);
        if (code == CURLE_OK) {
            if (!result.responded) result.failure = Failure::dropped;
        } else if (result.failure != Failure::too_large) {
            result.failure = classify(code);
        }
        return result;
    }

private:
    CURL* handle_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) client::Transport* orvanta_transport_create(int abi_version) {
    if (abi_version != client::kTransportAbiVersion) return nullptr;
    if (!global_start()) return nullptr;
    CURL* handle = curl_easy_init();
    auto* transport = handle != nullptr ? new (std::nothrow) CurlTransport(handle) : nullptr;
    if (transport == nullptr) {
        if (handle != nullptr) curl_easy_cleanup(handle);
        curl_global_cleanup();
    }
    return transport;
}
