// The request engine: sessions, the mutation path, waiting and paged reads.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "net/client.hpp"
#include "state/config.hpp"
#include "cli/inventory.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"

namespace app {
class App;
}

namespace workflow {

// The connection of one command: its client and the selected profile.
struct Session {
    const client::Client* client = nullptr;
    std::string profile_name;
    config::Profile profile;

    // One authenticated call, no capability check, no confirmation, no key.
    Result<json::Value> request(app::App& app, const inventory::Matches& flags, std::string_view method,
                                std::string_view path, const json::Value* body,
                                const client::Headers& headers) const;
    // Proves the token belongs to a valid principal that may act for the
    // selected account; asks "/api/v1/me" once per token and origin.
    Result<struct BoundAccess> bound_access(app::App& app, const inventory::Matches& flags) const;
    Result<std::string> principal_id(app::App& app, const inventory::Matches& flags) const;
    // The binding takes only a positive signed 64-bit company id; a change
    // it will refuse is refused before its first request, with the same
    // message. Reads and previews, never bound, keep the wider range.
    Status bindable_account() const;
};

// A prepared mutation; its body is wiped when dropped.
struct Request {
    std::string method;
    std::string path;
    std::optional<json::Value> body;
    client::Headers headers;

    Request() = default;
    Request(std::string m, std::string p, std::optional<json::Value> b = std::nullopt, client::Headers h = {})
        : method(std::move(m)), path(std::move(p)), body(std::move(b)), headers(std::move(h)) {}
    Request(Request&&) = default;
    Request& operator=(Request&&) = default;
    ~Request();
};

struct BoundAccess {
    secret::Secret token;
    std::string principal_id;
};

// A time-out text ("5m0s", "1.5h", "300000000000ns", "0") as a duration of at
// most 24 hours; anything else is "Invalid --timeout duration." (exit 2).
Result<std::chrono::nanoseconds> duration(std::string_view text);

// A JSON string as it is; any other value as its compact JSON text.
std::string string_id(const json::Value& v);

// With --wait (and without --dry-run), follows the operation a mutation's
// answer names; otherwise the answer unchanged.
Result<json::Value> wait_if_requested(app::App& app, const inventory::Matches& flags, const Session& session,
                                      json::Value value);

// The refusal of an operation answer that fails verification.
error::Error operation_receipt();

}  // namespace workflow

namespace workflow {

// Whether a path (query ignored) falls under a route template such as
// "/accounts/{account}/dns/zones"; "/api/v1" is put in front of a template
// that lacks it.
bool route_matches(std::string_view route_template, std::string_view path);
// The first enabled capability entry for this method and path, or null.
const json::Value* capability_entry(const json::Value& entries, std::string_view method, std::string_view path);
error::Error not_enabled();
error::Error principal_error();

// The path as the server would route it: query cut, trailing "/" removed,
// lower-cased, percent-decoded up to 16 rounds.
std::string canonical_secret_path(std::string_view path);
// A one-time credential claim being consumed.
bool secret_consumption(std::string_view path);
// A request whose answer would carry a one-time secret.
bool secret_request(std::string_view method, std::string_view path);

}  // namespace workflow

// ---- receipts ----
namespace workflow {

// Whether a mutation's answer (status and decoded body) proves a final
// outcome, so that its pending intent may be confirmed. Reads only the
// reconciliation flags, the billing phase and the operation's state.
Status confirmable_request_receipt(std::uint16_t status, const json::Value& answer);
// Exit 6: the outcome is unfinished, unsuccessful or flagged for review.
error::Error receipt_review_error();
// Exit 1: the answer's operation cannot be read as a receipt.
error::Error malformed_receipt_error();

}  // namespace workflow
// ---- end of receipts ----

// ---- original-request inspection ----
#include <functional>

namespace workflow {

// What inspection needs of the key's pending intent and of its permanent
// binding, as plain values and the two operations it performs on them.
struct OriginalRecords {
    // The intent's key; none when the pipeline has no intent handle.
    std::optional<std::string> key;
    // True when the key comes from an intent file (not --idempotency-key):
    // only such a request can be acknowledged.
    bool intent_file = false;
    // The principal that first used the key, as its binding records it.
    std::string original_principal;
    // The binding's verification (the pin stays held); must be set.
    std::function<Status()> verify_binding;
    // Removes the intent file under its lock, consuming the handle; must be set.
    std::function<Status()> confirm_intent;
};

// Exit 6: the original request's outcome stays unknown or unacknowledged.
error::Error unresolved_error();

// Asks the portal once, under the current connection's token, what became of
// the original request, verifies the answer, reports it on the standard-error
// buffer and, only with a matching --confirm-original-operation for a
// succeeded original that needs no reconciliation, confirms the intent and
// returns the acknowledged result. Every other outcome is an error; the
// mutation itself is never sent.
Result<json::Value> inspect_original(app::App& app, const inventory::Matches& flags, const Session& session,
                                     const Request& request, OriginalRecords records, const BoundAccess& current);

}  // namespace workflow

namespace mutation_identity {
class MutationPin;
}

namespace workflow {

// The same over the pipeline's records: takes over the intent handle (none
// when the pipeline has none) and leaves the pin held for the caller to drop.
Result<json::Value> inspect_original(app::App& app, const inventory::Matches& flags, const Session& session,
                                     const Request& request, std::optional<config::IntentHandle> intent,
                                     const mutation_identity::MutationPin& pin, const BoundAccess& current);

}  // namespace workflow
// ---- end of original-request inspection ----

// ---- the mutation pipeline ----
#include <functional>

namespace workflow {

// Turns a verified reply into the result to print (or refuses it).
using Projection = std::function<Result<json::Value>(const json::Value& reply)>;
// Checks the caller's own conditions at fixed points of a send.
using Guard = std::function<Status()>;

struct SendOptions {
    std::optional<std::string> original_key;        // a caller's key: no intent file, no acknowledgement
    Guard guard;                                    // called before and after the send
    std::optional<std::string> expected_principal;  // the connection must still act for it
    bool prompt = true;                             // ask for the typed confirmation
    bool protected_reply = false;                   // read the reply once as protected bytes
};

// The projection that passes the reply on as it is.
Result<json::Value> unchanged(const json::Value& reply);

// The one path by which a change reaches the portal: capability gate,
// preview, confirmation, a key saved before sending, one send, a verified
// receipt. An uncertain outcome keeps its key for an explicit retry.
Result<json::Value> send(app::App& app, const inventory::Matches& flags, const Session& session, Request& request,
                         const Projection& projection);
Result<json::Value> send_inner(app::App& app, const inventory::Matches& flags, const Session& session,
                               Request& request, const SendOptions& options, const Projection& projection);
// A reply that may carry confidential values is accepted only through the
// protected-reply check.
Result<json::Value> send_protected(app::App& app, const inventory::Matches& flags, const Session& session,
                                   Request& request, const Projection& projection);
// A reviewed DNS change-plan proposal: its one route, no prompt, protected reply.
Result<json::Value> send_dns_proposal(app::App& app, const inventory::Matches& flags, const Session& session,
                                      Request& request, const Projection& projection);
// A quote or basket-quote creation: its two routes, no prompt, protected
// reply. Pricing places no order, so nothing needs confirming.
Result<json::Value> send_quote_proposal(app::App& app, const inventory::Matches& flags, const Session& session,
                                        Request& request, const Projection& projection);
// A pre-reviewed commit sent once under its recorded key and principal.
Result<json::Value> send_original_bound(app::App& app, const inventory::Matches& flags, const Session& session,
                                        Request& request, std::string_view key, std::string_view principal,
                                        const Guard& guard, const Projection& projection);
// A commit under a key the caller keeps, first bound to whoever sends it.
Result<json::Value> send_original_guarded(app::App& app, const inventory::Matches& flags, const Session& session,
                                          Request& request, std::string_view key, const Guard& guard,
                                          const Projection& projection);

}  // namespace workflow
// ---- end of the mutation pipeline ----
