#include "transport.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

namespace client {

namespace {

error::Error init_error() { return error::Error(1, "The secure HTTP client could not be initialized."); }

// The directory of the running program, from the kernel rather than argv[0]
// or the environment, so the plugin cannot be swapped by changing either.
std::string program_dir() {
    std::string path(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
    path.resize(static_cast<std::size_t>(n));
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    path.resize(slash);
    return path;
}

orvanta_transport_create_fn plugin_factory() {
    // Loaded once and never closed: transports made by the factory carry code
    // from the plugin for the rest of the process.
    static orvanta_transport_create_fn factory = []() -> orvanta_transport_create_fn {
        std::string dir = program_dir();
        if (dir.empty()) return nullptr;
        std::string path = dir + "/" + ORVANTA_PLUGIN_DIR_RELATIVE + "/" + kTransportPluginFile;
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return nullptr;
        return reinterpret_cast<orvanta_transport_create_fn>(::dlsym(handle, kTransportFactorySymbol));
    }();
    return factory;
}

}  // namespace

Result<std::shared_ptr<Transport>> load_curl_transport() {
    orvanta_transport_create_fn factory = plugin_factory();
    if (factory == nullptr) return init_error();
    Transport* transport = factory(kTransportAbiVersion);
    if (transport == nullptr) return init_error();
    return std::shared_ptr<Transport>(transport);
}

}  // namespace client
