/*
 * Sends a session's authenticated requests and ties each mutation to one verified account.
 * `Session::request` fetches the profile's token through the App on every call and forwards the
 * request. `bound_access` first parses the profile's account. It then reuses `app.principal_cache`
 * only when the origin and the token's digest both match. Otherwise it re-verifies the identity
 * through `/api/v1/me` before checking that the account is listed. `wait_if_requested` passes an
 * answer that carries an operation id on to `app.watch_result` when waiting was asked for.
 */
#include <algorithm>

#include "app/app.hpp"
#include "engine/auth.hpp"
#include "core/digest.hpp"
#include "engine/workflow.hpp"

namespace workflow {

// Wipes the held body through `config::erase_json` when the request ends, so the submitted
// document does not linger in memory; a request without a body is skipped.
Request::~Request() {
    if (body) config::erase_json(*body);
}

Result<json::Value> Session::request(app::App& app, const inventory::Matches& flags, std::string_view method,
                                     std::string_view path, const json::Value* body,
                                     const client::Headers& headers) const {
    // The token is fetched anew for each call, and a failure returns through TRY before anything
    // is sent.
    secret::Secret token = TRY(app.token(profile_name, profile, *client, flags));
    // Only the answer's value is kept; its status is not looked at here.
    auto answer = TRY(client->request_with_status(method, path, body, headers, token.view()));
    return std::move(answer.value);
}

namespace {

// An optional sign, digits only, within the signed 64-bit range, above 0.
std::optional<std::int64_t> bindable_account(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Checks that value * 10 + digit still fits before computing it. For
        // "9223372036854775808", the last step has value 922337203685477580 against
        // (9223372036854775807 - 8) / 10 = 922337203685477579, so it is refused. With a final 7
        // the bound is 922337203685477580, so it passes.
        if (value > (9223372036854775807ULL - static_cast<unsigned>(c - '0')) / 10) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // The sign is parsed only to be refused: "-5", "0" and "-0" all give nothing, while "+12"
    // gives 12.
    if (negative || value == 0) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

error::Error unbindable() { return error::Error::usage("Select a valid numeric company before binding a request."); }

// Accepts `/me` data only when `principal_id` passes `auth::valid_principal_id` and `account_ids`
// holds 1 to 10000 positive integers with no repeats. The cache keeps the ids in the server's
// order.
Result<auth::PrincipalCache> verify_identity(const json::Value& answer) {
    const json::Value* data = answer.find("data");
    if (data == nullptr || !data->is_object()) return principal_error();
    const json::Value* principal = data->find("principal_id");
    if (principal == nullptr || !principal->is_string() || !auth::valid_principal_id(principal->as_string()))
        return principal_error();
    const json::Value* ids = data->find("account_ids");
    if (ids == nullptr || !ids->is_array() || ids->as_array().empty() || ids->as_array().size() > 10000)
        return principal_error();
    auth::PrincipalCache cache;
    cache.principal_id = principal->as_string();
    std::vector<std::int64_t> sorted;
    for (const json::Value& id : ids->as_array()) {
        // A non-number, or a number that `as_int64` cannot give, counts the same as a non-positive
        // id.
        std::optional<std::int64_t> n = id.is_number() ? id.as_int64() : std::nullopt;
        if (!n || *n <= 0) return principal_error();
        cache.account_ids.push_back(*n);
    }
    // Repeats are found on a sorted copy, so the cache keeps the answer's order. For example,
    // [3,1,3] sorts to [1,3,3], where `adjacent_find` hits the pair of 3s.
    sorted = cache.account_ids;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return principal_error();
    return cache;
}

}  // namespace

// Checks only the profile's account text, without any token or request.
Status Session::bindable_account() const {
    if (!workflow::bindable_account(profile.account)) return unbindable();
    return ok_status();
}

Result<BoundAccess> Session::bound_access(app::App& app, const inventory::Matches& flags) const {
    const std::optional<std::int64_t> account = workflow::bindable_account(profile.account);
    if (!account) return unbindable();
    secret::Secret token = TRY(app.token(profile_name, profile, *client, flags));
    // The cache is keyed by a SHA-256 of the token, so it can tell a changed token without keeping
    // a second copy of it.
    digest::Sha256 token_digest = digest::sha256(token.view());

    auto& slot = app.principal_cache;
    // A missing cache, another server origin or another token each force a fresh `/me` check;
    // otherwise no request is made.
    if (!slot || slot->origin != client->origin() || slot->token_digest != token_digest) {
        // A failed verification must leave no identity behind.
        slot.reset();
        auto answer = client->request_with_status("GET", "/api/v1/me", nullptr, {}, token.view());
        // The server's error code is kept, but its message is replaced by a fixed one.
        if (!answer.ok())
            return error::Error(answer.error().code(),
                                "The authenticated connection could not be verified; no mutation was submitted.");
        json::Value value = std::move(answer).take().value;
        auto verified = verify_identity(value);
        // The raw answer is erased whether or not it verified, before the early return below.
        config::erase_json(value);
        if (!verified.ok()) return std::move(verified).take_error();
        auth::PrincipalCache cache = std::move(verified).take();
        // Origin and digest are stamped on only after verification, so they describe the identity
        // that was checked.
        cache.origin = client->origin();
        cache.token_digest = token_digest;
        slot = std::move(cache);
    }
    // The account must be among the verified ids. If it is not, the error has code 4 and the cache
    // stays in place for later commands.
    if (std::find(slot->account_ids.begin(), slot->account_ids.end(), *account) == slot->account_ids.end())
        return error::Error(
            4, "The selected company is not included in this authenticated connection; no mutation was submitted.");
    // The token is moved into the result, so the caller can send the mutation under the same
    // credentials that were verified.
    return BoundAccess{std::move(token), slot->principal_id};
}

// Runs the whole binding check and returns only the principal; the token in `access` is dropped on
// return.
Result<std::string> Session::principal_id(app::App& app, const inventory::Matches& flags) const {
    BoundAccess access = TRY(bound_access(app, flags));
    return access.principal_id;
}

Result<json::Value> wait_if_requested(app::App& app, const inventory::Matches& flags, const Session& session,
                                      json::Value value) {
    // Waiting is skipped under `--dry-run`; in that case, and whenever the answer names no
    // operation, the value is returned unchanged.
    if (!inventory::boolean_flag(flags, "wait") || inventory::boolean_flag(flags, "dry-run")) return value;
    const json::Value* operation = value.find("operation");
    if (operation == nullptr || !operation->is_object() || operation->as_object().empty()) return value;
    const json::Value* id = operation->find("id");
    if (id == nullptr || !id->is_string()) return value;
    std::string operation_id = id->as_string();
    // The watched operation's result replaces the original answer.
    return app.watch_result(flags, session, operation_id);
}

error::Error operation_receipt() {
    return error::Error::usage(
        "The original operation returned unverified metadata. No other operation or private task data was "
        "displayed.");
}

}  // namespace workflow
