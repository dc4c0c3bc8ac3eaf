// Shared objects of our own that keep heavy libraries (libcurl, libsecret)
// out of the program: they sit next to the binary and are opened on first use.
#pragma once

#include <string_view>

namespace plugin {

// dlopen of the named file in the program's own directory (found through
// /proc/self/exe, never argv[0] or the environment, so the plugin cannot be
// swapped by changing either). Null when it cannot be located or loaded.
// Handles are never closed: objects made by a plugin carry its code for the
// rest of the process.
void* open_beside_program(std::string_view file_name);

}  // namespace plugin
