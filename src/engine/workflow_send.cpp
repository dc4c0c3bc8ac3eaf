// The mutation pipeline and its fixed variants.
#include "app/app.hpp"
#include "engine/auth.hpp"
#include "state/intents.hpp"
#include "state/mutation_identity.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_protected.hpp"

namespace workflow {

namespace {

using inventory::boolean_flag;
using inventory::string_flag;

// One text covers every refused acknowledgement, whichever condition failed.
const char* const kAcknowledgementRefused =
    "Original acknowledgement needs an existing automatic request, its exact succeeded operation UUID, and the "
    "original input. It never creates or submits a mutation.";
// Used when a read-only capability meets a user key or a caller's own key.
const char* const kReadOnlyKey =
    "This is a read-only inspection of an original request. Omit a new idempotency key; no replacement request is "
    "allocated.";
// Used when the principal recorded with the key differs from the one the mutation pin holds.
const char* const kDisagree =
    "The original workflow and permanent request binding disagree. Preserve both records; no mutation was submitted.";
// Used for a caller's own key, or for a principal mismatch seen before a bound send.
const char* const kChangedWorkflow =
    "The authenticated connection changed. Inspect the original workflow receipt; no mutation was submitted under a "
    "new grant.";
// Used by a direct send whose current principal differs from the expected one.
const char* const kChangedReceipt =
    "The authenticated connection changed. Inspect the original receipt; no mutation was submitted under a new grant.";
// Printed after a failed e-mail confirmation send. That request never carries a key, so it has no
// intent to reuse.
const char* const kEmailNotice =
    "One-time email verification was submitted once. If the outcome is uncertain, inspect your identity in the portal "
    "or reconnect before submitting again. A rejected code may be corrected using the same unexpired challenge.";

// An empty Guard counts as passing.
Status call(const Guard& guard) { return guard ? guard() : Status{}; }

// The operations list of a capability answer: under "data" when present.
const json::Value* operations_of(const json::Value& capabilities) {
    // Falls back to the whole answer when it is not an object or has no "data" member.
    const json::Value* root = &capabilities;
    if (capabilities.is_object()) {
        if (const json::Value* data = capabilities.find("data")) root = data;
    }
    return root->find("operations");
}

// What came back from the one send.
struct Reply {
    std::uint16_t status = 0;
    json::Value document;
};

// Wipes the reply document whatever happens to it.
struct ReplyGuard {
    json::Value& doc;
    // It holds a reference and is declared only after the document is filled. It runs on every
    // later return, receipt and projection refusals included.
    ~ReplyGuard() { config::erase_json(doc); }
};

}  // namespace

Result<json::Value> unchanged(const json::Value& reply) { return reply; }

// Runs the numbered steps in order. Every refusal before step 12 returns before the mutating
// request leaves, though step 5 already issues a GET for capabilities.
Result<json::Value> send_inner(app::App& app, const inventory::Matches& flags, const Session& session,
                               Request& request, const SendOptions& options, const Projection& projection) {
    const std::string& account = session.profile.account;
    // 1.
    const bool dry_run = boolean_flag(flags, "dry-run");
    // The e-mail confirmation is recognised by method and route alone.
    const bool email = request.method == "POST" &&
                       route_matches("/accounts/{account}/identity/actions/confirm-email-change", request.path);
    // Only a preview and the e-mail confirmation are never bound.
    if (!dry_run && !email) TRY(session.bindable_account());
    // 2. Acknowledging an original request never sends it again.
    const std::string acknowledgement = string_flag(flags, "confirm-original-operation");
    const std::string given_key = string_flag(flags, "idempotency-key");
    // Intents are looked up per profile name and endpoint.
    const config::IntentScope scope = config::intent_scope(session.profile_name, session.profile.endpoint);
    if (!acknowledgement.empty()) {
        // An acknowledgement must be a plain automatic send: no caller key, no preview, no e-mail
        // confirmation and no new key. Its value must also form a valid principal id once prefixed
        // with "user:".
        if (options.original_key || !auth::valid_principal_id("user:" + acknowledgement) || dry_run || email ||
            !given_key.empty())
            return error::Error::usage(kAcknowledgementRefused);
        // A bound intent must already be stored for this method and path; a store failure is
        // returned by TRY.
        if (!TRY(app.config_store.has_bound_intent(scope, request.method, request.path)))
            return error::Error::usage(kAcknowledgementRefused);
    }
    // 3.
    if (email && !given_key.empty())
        return error::Error::usage(
            "Email confirmation is a one-time proof. Omit --idempotency-key; it is never automatically retried.");
    // 4. One-time secrets reach the server only as a preview.
    const bool one_time = secret_request(request.method, request.path);
    // Outside a preview, a one-time secret route is refused before capabilities are fetched.
    if (one_time && !dry_run)
        return error::Error::usage(
            "One-time credentials require a protected file export. Use a typed credentials, transfer-code, panel or "
            "webhook command with --file.");
    // 5-6. The capability gate, previews included.
    std::string capabilities_path = TRY(config::account_path(account, "/capabilities"));
    // The gate runs for previews too, so a dry run of an action the account lacks ends in
    // not_enabled.
    json::Value capabilities = TRY(session.request(app, flags, "GET", capabilities_path, nullptr, {}));
    std::string target_method = request.method;
    std::string target_path = request.path;
    // An acknowledgement is checked against the original-receipt capability, not the request's own
    // route.
    if (!acknowledgement.empty()) {
        target_method = "POST";
        target_path = TRY(config::account_path(account, "/operations/original-receipt"));
    }
    const json::Value* operations = operations_of(capabilities);
    // A missing operations list and a missing entry both give not_enabled.
    const json::Value* entry = operations != nullptr ? capability_entry(*operations, target_method, target_path) : nullptr;
    if (entry == nullptr) return not_enabled();
    const json::Value* read_only_member = entry->find("read_only");
    // Only a JSON true makes an entry read-only; a string or number counts as false.
    const bool read_only = read_only_member != nullptr && read_only_member->is_bool() && read_only_member->as_bool();
    // 7.
    if (read_only && acknowledgement.empty() && (!given_key.empty() || options.original_key))
        return error::Error::usage(kReadOnlyKey);
    // A direct send skips key, intent and pin. It covers a read-only inspection, the e-mail
    // confirmation and any preview.
    const bool direct = (read_only && acknowledgement.empty()) || email || dry_run;
    // A key no binding can take would be refused only once the request is
    // about to leave; it is the user's typing, said before any question or
    // local record. A preview or a read carries no key, so there the key is
    // not looked at; a caller's own key is the caller's to check.
    if (!direct && !options.original_key && !given_key.empty() && !mutation_identity::valid_key(given_key))
        return mutation_identity::key_refused();
    // 8. A preview says so in a header and in the body.
    if (dry_run) {
        request.headers["X-Orvanta-Dry-Run"] = "true";
        // The member is added only to an object body; an array body or no body gets the header
        // alone.
        if (request.body && request.body->is_object()) request.body->set("dry_run", true);
    }
    // 9.
    if (options.prompt && acknowledgement.empty() && !(read_only && acknowledgement.empty()) && !dry_run &&
        !options.original_key)
        TRY(app.confirm(flags, account, request.method + " " + request.path));

    // The caller's check before the request leaves. A caller's own key keeps
    // no intent, so its refusal says plainly that nothing went out.
    auto before_send = [&]() -> Status {
        // On a bound send the guard runs before the key is chosen, again just before the request
        // leaves, and once more after the reply. A direct send runs only the last two.
        Status checked = call(options.guard);
        if (!checked.ok() && options.original_key)
            (void)app.progress("The check before sending failed; no request was submitted.");
        return checked;
    };

    secret::Secret token;
    std::optional<config::IntentHandle> intent;
    std::optional<std::string> key;  // the key the request carries
    std::optional<mutation_identity::MutationPin> pin;
    if (direct) {
        // 10. No key, no intent, no pin.
        if (options.expected_principal) {
            // With an expected principal, the direct send uses the bound access token so it can
            // check who is signed in.
            BoundAccess access = TRY(session.bound_access(app, flags));
            if (access.principal_id != *options.expected_principal)
                return error::Error(6, options.original_key ? kChangedWorkflow : kChangedReceipt);
            token = std::move(access.token);
        } else {
            token = TRY(app.token(session.profile_name, session.profile, *session.client, flags));
        }
    } else {
        // 11. A bound send.
        std::optional<BoundAccess> first = TRY(session.bound_access(app, flags));
        // The principal seen before any key is chosen must already match the caller's expectation.
        if (options.expected_principal && first->principal_id != *options.expected_principal)
            return error::Error(6, kChangedWorkflow);
        TRY(before_send());
        std::optional<std::string> recorded_principal;
        // A caller's key is used as it is and the caller's principal counts as the recorded one.
        // No intent is created or settled.
        if (options.original_key) {
            if (options.original_key->empty()) return error::Error::usage("Original workflow idempotency key is required.");
            key = *options.original_key;
            recorded_principal = options.expected_principal;
        } else if (!given_key.empty()) {
            // The key may be the one a pending intent holds: that intent is
            // then settled by this send.
            const json::Value empty = json::Value::object();
            // A missing body is matched as an empty object, both here and in bound_intent.
            config::IntentHandle handle = TRY(config::given_intent(
                app.config_store, scope, request.method, request.path, request.body ? *request.body : empty, given_key));
            key = given_key;
            recorded_principal = handle.principal();
            intent = std::move(handle);
        } else {
            json::Value empty = json::Value::object();
            config::BoundIntent bound = TRY(app.config_store.bound_intent(
                scope, request.method, request.path, request.body ? *request.body : empty, first->principal_id,
                acknowledgement.empty()));
            key = bound.handle.key();
            recorded_principal = bound.handle.principal();
            intent = std::move(bound.handle);
        }
        // The pin ties key, endpoint, account, principal, method and path together in the config
        // directory. When no principal is recorded, the current one is used.
        pin.emplace(TRY(mutation_identity::MutationPin::acquire(
            app.config_store.dir(), session.profile.endpoint, account, *key,
            recorded_principal ? *recorded_principal : first->principal_id, request.method, request.path)));
        if (recorded_principal && *recorded_principal != pin->principal_id()) return error::Error(6, kDisagree);
        const std::string expected = pin->principal_id();
        request.headers["Idempotency-Key"] = *key;
        // The first access is released, and the token sent comes from a fresh read made after the
        // pin exists.
        first.reset();
        BoundAccess second = TRY(session.bound_access(app, flags));
        // Only an unchanged principal and no acknowledgement lead to a real send. Otherwise the
        // intent and pin go to inspect_original.
        if (second.principal_id == expected && acknowledgement.empty()) {
            TRY(pin->verify());
            token = std::move(second.token);
        } else {
            // A caller's own key is refused here instead of being inspected.
            if (options.original_key) return error::Error(6, kChangedWorkflow);
            TRY(before_send());
            return inspect_original(app, flags, session, request, std::move(intent), *pin, second);
        }
    }
    TRY(before_send());

    // 12. Exactly one send.
    auto failed = [&](error::Error e) -> error::Error {
        // Every send failure passes through here so the user learns which intent key to reuse; the
        // error is returned unchanged.
        if (email) (void)app.progress(kEmailNotice);
        // Only a send under an intent has a key to reuse; a caller's own key
        // (a reviewed commit) has its own way on, which the caller tells.
        if (intent)
            (void)app.progress("Request intent: " + intent->key() +
                               ". Reuse it when checking or retrying an uncertain outcome.");
        return e;
    };
    const json::Value* body = request.body ? &*request.body : nullptr;
    Reply reply;
    if (options.protected_reply) {
        // The raw reply is capped at kProtectedReplyBytes, and protected_reply's refusals show
        // nothing of it.
        auto raw = session.client->request_bytes_once(request.method, request.path, body, request.headers,
                                                      token.view(), kProtectedReplyBytes);
        if (!raw.ok()) return failed(std::move(raw).take_error());
        auto checked = protected_reply(request.path, std::move(raw).take());
        if (!checked.ok()) return failed(std::move(checked).take_error());
        reply.status = checked->first;
        reply.document = std::move(checked->second);
    } else {
        auto answer = session.client->request_with_status(request.method, request.path, body, request.headers,
                                                          token.view());
        if (!answer.ok()) return failed(std::move(answer).take_error());
        reply.status = answer->status;
        reply.document = std::move(answer->value);
    }
    ReplyGuard wipe{reply.document};
    // 13.
    if (pin) TRY(pin->verify());
    TRY(call(options.guard));
    // 14. The receipt must prove the outcome.
    if (!direct) TRY(confirmable_request_receipt(reply.status, reply.document));
    // 15.
    json::Value result;
    // A one-time preview shows only the fixed object {"data":{"dry_run":true,"one_time":true}}.
    // The server's reply is never projected or returned.
    if (one_time) {
        const json::Value* data = reply.document.find("data");
        const json::Value* preview = data != nullptr ? data->find("dry_run") : nullptr;
        // Only a JSON true at data.dry_run counts as confirmation.
        if (preview == nullptr || !preview->is_bool() || !preview->as_bool())
            return error::Error(1, "Server did not confirm a metadata-only preview; no confidential response was displayed.");
        json::Value inner = json::Value::object();
        inner.set("dry_run", true);
        inner.set("one_time", true);
        result = json::Value::object();
        result.set("data", std::move(inner));
    } else {
        result = TRY(projection(reply.document));
    }
    // 16. The outcome is proven: the key is spent.
    if (intent && !options.original_key) TRY(std::move(*intent).confirmed());
    // The intent is spent only after the receipt and projection both pass; any earlier failure
    // leaves it pending for reuse.
    return result;
}

Result<json::Value> send(app::App& app, const inventory::Matches& flags, const Session& session, Request& request,
                         const Projection& projection) {
    // Default options: prompting, no protected reply, no guard and no caller key.
    return send_inner(app, flags, session, request, SendOptions{}, projection);
}

Result<json::Value> send_protected(app::App& app, const inventory::Matches& flags, const Session& session,
                                   Request& request, const Projection& projection) {
    SendOptions options;
    options.protected_reply = true;
    return send_inner(app, flags, session, request, options, projection);
}

Result<json::Value> send_dns_proposal(app::App& app, const inventory::Matches& flags, const Session& session,
                                      Request& request, const Projection& projection) {
    // The route is checked before the shared pipeline runs, so a wrong route makes no request.
    TRY(dns_proposal_route(request));
    SendOptions options;
    options.prompt = false;
    options.protected_reply = true;
    return send_inner(app, flags, session, request, options, projection);
}

Result<json::Value> send_quote_proposal(app::App& app, const inventory::Matches& flags, const Session& session,
                                        Request& request, const Projection& projection) {
    TRY(quote_proposal_route(request));
    SendOptions options;
    options.prompt = false;
    options.protected_reply = true;
    return send_inner(app, flags, session, request, options, projection);
}

Result<json::Value> send_original_bound(app::App& app, const inventory::Matches& flags, const Session& session,
                                        Request& request, std::string_view key, std::string_view principal,
                                        const Guard& guard, const Projection& projection) {
    // Both values are checked before anything is sent, since a caller's key skips the pipeline's
    // own key check.
    if (!auth::valid_principal_id(principal) || !mutation_identity::valid_key(key))
        return error::Error::usage(
            "The original authenticated identity or request key is invalid. Preserve the original metadata; no "
            "mutation was submitted.");
    SendOptions options;
    options.original_key = std::string(key);
    options.expected_principal = std::string(principal);
    options.guard = guard;
    options.prompt = false;
    return send_inner(app, flags, session, request, options, projection);
}

Result<json::Value> send_original_guarded(app::App& app, const inventory::Matches& flags, const Session& session,
                                          Request& request, std::string_view key, const Guard& guard,
                                          const Projection& projection) {
    // No expected principal is set, so no principal is recorded and the pin takes the current one.
    // The comparison with the pin is then skipped.
    SendOptions options;
    options.original_key = std::string(key);
    options.guard = guard;
    options.prompt = false;
    return send_inner(app, flags, session, request, options, projection);
}

}  // namespace workflow
