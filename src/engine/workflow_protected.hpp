// The checks of protected sends that stand apart from the pipeline: reading
// a raw answer without ever showing it, and the one route of DNS proposals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "net/client.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/workflow.hpp"

namespace workflow {

// The byte limit of one protected answer.
inline constexpr std::size_t kProtectedReplyBytes = 16u * 1024u * 1024u;

// Accepts a 2xx answer with one "application/json" content type, no
// encoding but "identity" and one JSON document as its body; every other
// answer is refused with a fixed message that shows nothing of it. path is
// the request's full API path. The answer is consumed: its body is wiped
// whatever the outcome.
Result<std::pair<std::uint16_t, json::Value>> protected_reply(std::string_view path, client::BytesResponse answer);

// Only a POST to the account's DNS change-plan collection may go through
// the proposal workflow; anything else is refused before any request.
Status dns_proposal_route(const Request& request);
// Only a POST to the account's quote or basket-quote collection may go
// through the quote review workflow; anything else is refused before any
// request.
Status quote_proposal_route(const Request& request);

}  // namespace workflow
