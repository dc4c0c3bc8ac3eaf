// Carrying out an ordinary plan: a read, or one change through the mutation
// pipeline that --wait may follow; every answer verified by the plan before
// anything is shown, and what is shown wiped once printed.
#pragma once

#include <functional>

#include "cli/inventory.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_pages.hpp"

namespace app {
class App;
}

namespace workflow {

// The entry of the mutation pipeline a change takes.
enum class Channel {
    plain,            // send
    protected_reply,  // send_protected: the reply read once as protected bytes
    dns_proposal,     // send_dns_proposal
    quote_proposal,   // send_quote_proposal
};

// Turns a failure into the one the user is told.
using Reword = std::function<error::Error(error::Error)>;

// What sets one ordinary plan apart from another; the defaults are the plain
// mutation path, nothing followed, every failure as it is.
struct PerformOptions {
    Channel channel = Channel::plain;
    // With --wait (and without --dry-run), a change's result gives way to the
    // operation it names, followed to its end. A read is never followed.
    bool follow = false;
    // A failed read: the request of a single read, or whatever a paged read
    // refuses (its pages' projections included). A single read's projection
    // is the plan's own refusal and stays as it is.
    Reword read_failed = nullptr;
    // A failed send, the projection of its reply included.
    Reword send_failed = nullptr;
};

// Carries out a plan and gives the value to print. The request's path is
// relative to the selected account. A GET is a read: asked once through the
// session with the request's headers, its answer wiped once the projection
// has seen it. Any other method is a change, sent once through the channel and
// verified by the projection, then followed when the options ask for it.
Result<json::Value> perform(app::App& app, const inventory::Matches& flags, const Session& session, Request request,
                            const Projection& projection, const PerformOptions& options = {});

// The same for a plan that pages: a GET reads the plan's pages (every page
// with --all), and every answer goes through the plan's projection.
Result<json::Value> perform(app::App& app, const inventory::Matches& flags, const Session& session, PagedRead& plan,
                            Request request, const PerformOptions& options = {});

// Prints a result and wipes it, whether the printing succeeded or not; a
// failure passes through unprinted.
Status print_wiped(app::App& app, const inventory::Matches& flags, Result<json::Value> result);

}  // namespace workflow
