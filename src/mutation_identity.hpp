// Identity of a mutation across processes and retries.
#pragma once

#include <cstdint>
#include <string_view>

namespace mutation_identity {

// The input bound of the generic api command: 1 MiB normally; with
// --confirm-original-operation 3 MiB, or 7,100,000 bytes for a POST of
// /workspaces/{positive id}/signatures/images (signature images are large).
std::uint64_t input_limit(bool confirm_original, std::string_view method, std::string_view path);

}  // namespace mutation_identity
