// The generic resource commands: the account commands and the uniform
// get/list/create/update/delete/"actions run" verbs of the portal's plain
// collections, turned into one request route. No command module owns them;
// the dispatcher asks this module last and runs the route itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/inventory.hpp"
#include "core/result.hpp"

namespace resources {

struct Route {
    std::string method;  // "GET", "POST", "PUT", "PATCH" or "DELETE"
    // Relative to the base path: starts with "/", may end in "?" and a query.
    std::string path;
    // true: below "/api/v1/accounts/{account}"; false: below "/api/v1".
    bool account_scoped = false;

    bool operator==(const Route&) const = default;
};

// nullopt: not a generic resource command (another module's, or none).
// An error: a generic command whose input is refused (exit code 2).
// Pure: no I/O, no paging parameters; every user-supplied path segment is
// validated here, so a bad one fails before any authentication.
Result<std::optional<Route>> prepare(std::string_view command_path, const std::vector<std::string>& arguments,
                                     const inventory::Matches& leaf);

}  // namespace resources
