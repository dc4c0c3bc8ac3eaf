#include "net/transport.hpp"

#include <dlfcn.h>

#include "state/plugin.hpp"

namespace client {

namespace {

error::Error init_error() { return error::Error(1, "The secure HTTP client could not be initialized."); }

orvanta_transport_create_fn plugin_factory() {
    // Loaded once and never closed: transports made by the factory carry code
    // from the plugin for the rest of the process.
    static orvanta_transport_create_fn factory = []() -> orvanta_transport_create_fn {
        void* handle = plugin::open_beside_program(kTransportPluginFile);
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
