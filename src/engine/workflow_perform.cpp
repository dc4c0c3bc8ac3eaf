/*
 * Routes an ordinary plan either to a read or to one change through the mutation pipeline, and
 * prints results so they are wiped afterwards. A GET goes through session.request and the
 * projection, or through read_pages for a paged plan. Any other method goes to change, which makes
 * the path account-absolute, picks the send variant by Channel and may follow the result with
 * wait_if_requested. Failures pass through the options' Reword callbacks, except in change, where
 * a refusal naming a pending intent is returned untouched. Raw answers sit in Erased, so their
 * JSON is wiped on every exit path.
 */
#include "engine/workflow_perform.hpp"

#include <utility>

#include "app/app.hpp"
#include "state/config.hpp"
#include "state/intents.hpp"

namespace workflow {

namespace {

// A read's answer may carry personal data: it is wiped however the read ends.
struct Erased {
    json::Value value;
    // The destructor runs on every return, including those taken by TRY, so the raw answer is
    // wiped whether the projection succeeds or fails.
    ~Erased() { config::erase_json(value); }
};

// A success passes untouched, as does any failure when no Reword is set. Otherwise the error is
// moved out and the callback's error replaces it.
Result<json::Value> reworded(Result<json::Value> result, const Reword& reword) {
    if (result.ok() || !reword) return result;
    return reword(std::move(result).take_error());
}

Result<json::Value> send_through(Channel channel, app::App& app, const inventory::Matches& flags,
                                 const Session& session, Request& request, const Projection& projection) {
    // Each Channel value maps to one send variant. The plain value leaves the switch and reaches
    // the final send call, which also takes any value outside the listed cases.
    switch (channel) {
        case Channel::protected_reply:
            return send_protected(app, flags, session, request, projection);
        case Channel::dns_proposal:
            return send_dns_proposal(app, flags, session, request, projection);
        case Channel::quote_proposal:
            return send_quote_proposal(app, flags, session, request, projection);
        case Channel::plain:
            break;
    }
    return send(app, flags, session, request, projection);
}

Result<json::Value> change(app::App& app, const inventory::Matches& flags, const Session& session, Request request,
                           const Projection& projection, const PerformOptions& options) {
    // The path is made absolute for the selected account before any variant sees it, so their
    // route and intent checks work on the full API path.
    request.path = TRY(config::account_path(session.profile.account, request.path));
    Result<json::Value> sent = send_through(options.channel, app, flags, session, request, projection);
    // The ledger's refusal names the pending key and holds nothing of an
    // answer: no module's rewording may hide how to go on with it.
    if (!sent.ok() && config::names_pending_intent(sent.error())) return sent;
    // The reworded failure is returned by TRY; on success the projected value goes on.
    json::Value result = TRY(reworded(std::move(sent), options.send_failed));
    if (!options.follow) return result;
    // The verified result is moved into wait_if_requested, which decides the value returned.
    return wait_if_requested(app, flags, session, std::move(result));
}

}  // namespace

Result<json::Value> perform(app::App& app, const inventory::Matches& flags, const Session& session, Request request,
                            const Projection& projection, const PerformOptions& options) {
    // Only the exact method string "GET" is a read; every other method takes the change path.
    if (request.method != "GET") return change(app, flags, session, std::move(request), projection, options);
    const std::string path = TRY(config::account_path(session.profile.account, request.path));
    // The request's own headers go with the read, but no body is sent.
    auto answered = session.request(app, flags, "GET", path, nullptr, request.headers);
    // Only the request failure is reworded; the projection's refusal on the next line is returned
    // as it is.
    Erased answer{TRY(reworded(std::move(answered), options.read_failed))};
    return projection(answer.value);
}

Result<json::Value> perform(app::App& app, const inventory::Matches& flags, const Session& session, PagedRead& plan,
                            Request request, const PerformOptions& options) {
    // The --all flag decides whether read_pages follows cursors. Any refusal from it, page
    // projections included, goes through read_failed.
    if (request.method == "GET")
        return reworded(read_pages(app, flags, session, plan, inventory::boolean_flag(flags, "all")),
                        options.read_failed);
    // The lambda captures plan by reference. It is used only inside the change call below, while
    // plan is still alive.
    auto projection = [&plan](const json::Value& reply) { return plan.project(reply); };
    return change(app, flags, session, std::move(request), projection, options);
}

Status print_wiped(app::App& app, const inventory::Matches& flags, Result<json::Value> result) {
    // A failed result returns here before anything is printed.
    json::Value value = TRY(std::move(result));
    Status printed = app.print(flags, value);
    // The value is wiped after print returns, even when print itself failed. print's own status is
    // then returned.
    config::erase_json(value);
    return printed;
}

}  // namespace workflow
