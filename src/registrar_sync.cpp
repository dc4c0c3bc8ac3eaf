/*
 * Reports whether a principal id is a valid one carrying the user: prefix.
 */
#include "registrar_sync.hpp"

#include "auth.hpp"

namespace registrar_sync {

bool personal(std::string_view principal_id) {
    return principal_id.starts_with("user:") && auth::valid_principal_id(principal_id);
}

}  // namespace registrar_sync
