// What a command module offers the dispatcher: a prepare that turns flags
// and input files into a plan without contacting the server, and the plan,
// carried out after authentication.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/inventory.hpp"
#include "core/io.hpp"
#include "core/result.hpp"

namespace app {
class App;
}
namespace workflow {
struct Session;
}

namespace modules {

// What a prepare may look at. It never contacts the server.
struct PrepareInput {
    std::string_view path;
    const inventory::Matches& leaf;
    const std::vector<std::string>& arguments;
    std::string_view account;
    std::string_view endpoint;
    io::Reader& input;
    // The program's own private configuration directory, where a module may
    // keep the locks of its local records; empty where there is none.
    std::filesystem::path config_dir = {};
};

// A module's plan: built by prepare, carried out after authentication.
class Plan {
public:
    virtual ~Plan() = default;
    virtual Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) = 0;
};

using PlanPtr = std::unique_ptr<Plan>;
// A null plan means "not this module's command".
using PrepareFn = Result<PlanPtr> (*)(const PrepareInput& input);

// Every module's prepare, and the check it makes before it knows a command is
// its own, runs on every command. Marked hot, they land in one section that
// the linker keeps together, so a command faults in a few pages of them
// instead of a page of every module.
#define ORVANTA_ASKED_EVERY_COMMAND [[gnu::hot]]

}  // namespace modules
