// The one registry of command modules: each module is listed once, with the
// rank at which its prepare is asked and the rank at which its plan runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "inventory.hpp"
#include "io.hpp"
#include "result.hpp"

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

struct Module {
    std::string_view name;
    int prepare_rank;  // order in which prepare is asked
    int execute_rank;  // order in which a plan runs when several claimed
    PrepareFn prepare;  // null while the module is not built
};

// Every module, in prepare order.
const std::vector<Module>& registry();

}  // namespace modules
