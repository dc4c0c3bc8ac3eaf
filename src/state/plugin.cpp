/*
 * Opens a named shared object from the plugin directory under the running program's own directory,
 * which is found through /proc/self/exe.
 */
#include "state/plugin.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

namespace plugin {

namespace {

std::string program_dir() {
    std::string path(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    // A link that fills the whole 4096-byte buffer may be cut short, so it counts as unknown, as a
    // failed readlink does.
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
    path.resize(static_cast<std::size_t>(n));
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    // Cut at the last slash: "/opt/x/bin/tool" becomes "/opt/x/bin".
    path.resize(slash);
    return path;
}

}  // namespace

void* open_beside_program(std::string_view file_name) {
    std::string dir = program_dir();
    if (dir.empty()) return nullptr;
    std::string path = dir + "/" + ORVANTA_PLUGIN_DIR_RELATIVE + "/" + std::string(file_name);
    return ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
}

}  // namespace plugin
