// The one registry of command modules: each module is listed once, with the
// rank at which its prepare is asked and the rank at which its plan runs.
#pragma once

#include <string_view>
#include <vector>

#include "engine/module.hpp"

namespace modules {

struct Module {
    std::string_view name;
    int prepare_rank;  // order in which prepare is asked
    int execute_rank;  // order in which a plan runs when several claimed
    PrepareFn prepare;  // null while the module is not built
};

// Every module, in prepare order.
const std::vector<Module>& registry();

}  // namespace modules
