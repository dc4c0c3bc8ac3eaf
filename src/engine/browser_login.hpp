// Interactive login through the user's browser: a one-shot loopback listener
// receives the authorization code (OAuth 2.0 code grant with PKCE S256 and a
// random state) and turns it into the token request form.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/auth.hpp"
#include "net/client.hpp"
#include "state/config.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"

namespace auth {

// 32 bytes of the system's secure randomness as 43 Base64url characters
// (no padding). Exit code 1 "Secure system randomness is unavailable." when
// the system has none.
Result<secret::Secret> random_url_secret();

// Base64url (RFC 4648 URL-safe alphabet) without padding.
std::string base64url(std::string_view bytes);

// The PKCE S256 code challenge of a verifier (43 characters).
std::string proof_key(std::string_view verifier);

// Writes one complete plain-text HTTP response with the reason phrase
// "callback" to a connected socket. A write failure is exit code 1.
Status reply(int connection, unsigned status, std::string_view message);

// Time as the callback wait sees it. The defaults are the real ones; tests
// shorten them so that stalls and time limits are met quickly.
struct CallbackTiming {
    // Monotonic clock (null: std::chrono::steady_clock).
    std::function<std::chrono::steady_clock::time_point()> now;
    // Sleeping of the calling thread (null: std::this_thread::sleep_for).
    std::function<void(std::chrono::steady_clock::duration)> sleep;
    // Pause when no connection is waiting.
    std::chrono::steady_clock::duration pause = std::chrono::milliseconds(25);
    // Bound of one connection: reading its head and writing the reply.
    std::chrono::steady_clock::duration connection_limit = std::chrono::seconds(5);
};

// One pending browser login. Move-only; dropping it closes the listener and
// wipes the state and the verifier.
class BrowserFlow {
public:
    // Opens the listener on 127.0.0.1 (a port of the system's choice), makes
    // the state and the verifier and builds the authorization URL from the
    // discovery's authorization endpoint and client id, the scopes and the
    // profile's account (only when it has one).
    static Result<BrowserFlow> create(const config::Profile& profile, const Discovery& discovery,
                                      const std::vector<std::string>& scopes);

    BrowserFlow(BrowserFlow&& other) noexcept;
    BrowserFlow& operator=(BrowserFlow&& other) noexcept;
    BrowserFlow(const BrowserFlow&) = delete;
    BrowserFlow& operator=(const BrowserFlow&) = delete;
    ~BrowserFlow();

    // The page to open in the browser.
    const std::string& url() const { return url_; }
    // "http://127.0.0.1:PORT/callback".
    const std::string& redirect_uri() const { return redirect_uri_; }

    // Consumes the flow: answers local requests until a valid callback
    // brings the code (the form grant_type, code, redirect_uri and
    // code_verifier is returned), the user refuses (exit code 3), the
    // listener fails, or the time limit passes (exit code 3 "Login timed out
    // or was cancelled. No connection was saved."). Stray, malformed or
    // stalled requests get an error page or are dropped, and the wait goes on.
    // The caller wipes the form's values after the exchange.
    Result<client::Fields> wait(std::chrono::nanoseconds limit, const CallbackTiming& timing = {}) &&;

private:
    BrowserFlow() = default;
    void close_listener();

    int listener_ = -1;
    std::string redirect_uri_;
    std::string url_;
    secret::Secret state_;
    secret::Secret verifier_;
};

}  // namespace auth
