// The registrar_sync command module.
#pragma once

#include <string_view>

namespace registrar_sync {

// A personal principal: "user:" and a lower-case canonical UUID. Service
// principals are not personal.
bool personal(std::string_view principal_id);

}  // namespace registrar_sync
