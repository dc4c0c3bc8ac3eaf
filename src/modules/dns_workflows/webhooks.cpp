// Webhook answers outside previews.
#include "modules/dns_workflows/detail.hpp"

namespace dns_workflows::detail {

// Until webhook records and deliveries are verified here, no webhook answer
// is shown at all: refusing is the only safe answer to an unchecked one.
Result<json::Value> webhook_projection(const Plan&, const json::Value&) { return invalid(); }

}  // namespace dns_workflows::detail
