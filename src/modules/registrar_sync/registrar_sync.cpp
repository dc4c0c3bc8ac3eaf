#include "modules/registrar_sync/registrar_sync.hpp"

#include "core/principal.hpp"
#include "core/rfc3339.hpp"

namespace registrar_sync {

bool personal(std::string_view principal_id) {
    return principal_id.starts_with("user:") && principal::valid_id(principal_id);
}

}  // namespace registrar_sync
