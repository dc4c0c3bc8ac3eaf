// Drives the request engine's sends and paged reads against a portal, so the
// end-to-end suite can check them before any command calls them.
//
//   engine_driver ENDPOINT ACCOUNT protected METHOD PATH [BODY]
//   engine_driver ENDPOINT ACCOUNT proposal METHOD PATH [BODY]
//   engine_driver ENDPOINT ACCOUNT original-bound METHOD PATH KEY PRINCIPAL [BODY]
//   engine_driver ENDPOINT ACCOUNT pages PATH [all]
//
// PATH is relative to the account. The token comes from ORVANTA_ACCESS_TOKEN;
// confirmation is given as with --yes.
#include <cstdio>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/text.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_pages.hpp"

namespace {

class Pages final : public workflow::PagedRead {
public:
    explicit Pages(std::string path) : base_(std::move(path)), path_(base_) {}
    std::string page_path() const override { return path_; }
    Result<json::Value> project(const json::Value& page) const override { return page; }
    Status next(std::string_view cursor) override {
        path_ = base_ + (base_.find('?') == std::string::npos ? "?" : "&") + "cursor=" + text::form_encode(cursor);
        return {};
    }

private:
    std::string base_;
    std::string path_;
};

Result<json::Value> run(app::App& a, const std::vector<std::string>& args) {
    if (args.size() < 4) return error::Error::usage("usage: engine_driver ENDPOINT ACCOUNT OP ARGS...");
    config::Profile profile{args[0], args[1], ""};
    client::Client client = TRY(client::Client::create(profile.endpoint));
    workflow::Session session{&client, "default", profile};
    inventory::Matches flags;
    flags.set_bool("yes", true);
    flags.set_text("timeout", "300000000000ns");
    const std::string& op = args[2];
    auto body_at = [&](std::size_t i) -> Result<std::optional<json::Value>> {
        if (args.size() <= i) return std::optional<json::Value>();
        return std::optional<json::Value>(TRY(json::parse(args[i])));
    };
    if (op == "pages") {
        Pages plan(args[3]);  // the reader puts the account in front
        return workflow::read_pages(a, flags, session, plan, args.size() > 4 && args[4] == "all");
    }
    if (args.size() < 5) return error::Error::usage("METHOD and PATH are needed.");
    std::string path = TRY(config::account_path(profile.account, args[4]));
    if (op == "protected" || op == "proposal") {
        workflow::Request request(args[3], path, TRY(body_at(5)));
        return op == "protected" ? workflow::send_protected(a, flags, session, request, workflow::unchanged)
                                 : workflow::send_dns_proposal(a, flags, session, request, workflow::unchanged);
    }
    if (op == "original-bound" && args.size() >= 7) {
        workflow::Request request(args[3], path, TRY(body_at(7)));
        return workflow::send_original_bound(a, flags, session, request, args[5], args[6], {}, workflow::unchanged);
    }
    return error::Error::usage("Unknown operation.");
}

}  // namespace

int main(int argc, char** argv) {
    auto built = app::App::system();
    if (!built.ok()) {
        std::fprintf(stderr, "%s\n", built.error().message().c_str());
        return built.error().code();
    }
    app::App a = std::move(built).take();
    a.live_errors = false;
    std::vector<std::string> args(argv + 1, argv + argc);
    auto result = run(a, args);
    std::fputs(a.errors.c_str(), stderr);
    if (!result.ok()) {
        std::fprintf(stderr, "%s\n", result.error().report().c_str());
        return result.error().code();
    }
    std::printf("%s\n", json::write_compact(result.value()).c_str());
    return 0;
}
