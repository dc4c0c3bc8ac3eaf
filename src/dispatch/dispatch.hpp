// The dispatcher: runs one command line in an application context.
#pragma once

#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/result.hpp"

namespace dispatch {

// Runs one command line (the arguments after the program name); what it
// prints is left in the context's output and error buffers.
Status execute(app::App& app, const std::vector<std::string>& args);

}  // namespace dispatch
