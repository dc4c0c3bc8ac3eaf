/*
 * Reads the answer of a protected send so that nothing of its content reaches the user on refusal,
 * and limits the proposal workflows to fixed routes. protected_reply first turns a non-2xx status
 * into an exit code through refusal_code. It then requires exactly one printable application/json
 * content type, no encoding other than identity, and a body that parses as JSON without duplicate
 * keys. Every refusal carries a fixed message. dns_proposal_route and quote_proposal_route check
 * method and route before any request is made.
 */
#include "engine/workflow_protected.hpp"

#include "state/config.hpp"
#include "core/text.hpp"
#include "state/download.hpp"

namespace workflow {

namespace {

error::Error content_type_error() {
    // One fixed text covers every header mismatch, so no value from the server's headers appears
    // in the error.
    return error::Error(1, "The protected response had an unexpected content type; inspect the original intent.");
}

error::Error not_confirmed(int code) {
    // The exit code comes from refusal_code; the message is the same for every status.
    return error::Error(
        code, "The protected request was not confirmed. Inspect the original intent; no confidential response was "
              "displayed.");
}

// Accepts only tab and printable ASCII from 0x20 to 0x7E. An empty value passes here and is left
// to the media-type comparison.
bool header_text(std::string_view value) {
    for (char c : value) {
        auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
    }
    return true;
}

// Only an order batch that the server holds for reconciliation earns the
// refusal code of a held order; its body is read for that one member and
// wiped at once.
bool batch_needs_reconciliation(std::string_view path, std::string_view body) {
    // Only a path on the order-batches route is examined; any other 502 keeps code 1.
    if (!route_matches("/accounts/{account}/order-batches", path)) return false;
    auto parsed = json::parse(body);
    // A body that is not JSON counts as not held, so the 502 falls back to code 1.
    if (!parsed.ok()) return false;
    json::Value document = std::move(parsed).take();
    const json::Value* code = document.find("code");
    bool held = code != nullptr && code->is_string() && code->as_string() == "batch_requires_reconciliation";
    // The parsed document is wiped before returning, so only the boolean leaves this function.
    config::erase_json(document);
    return held;
}

int refusal_code(std::uint16_t status, std::string_view path, std::string_view body) {
    // Example: 422 gives 2, 429 gives 7, and 503 gives 1. A 502 on the order-batches route whose
    // body has code "batch_requires_reconciliation" gives 4.
    switch (status) {
        case 400:
        case 422:
            return 2;
        case 401:
            return 3;
        case 403:
            return 4;
        case 404:
            return 5;
        case 409:
        case 412:
            return 6;
        case 429:
            return 7;
        case 502:
            return batch_needs_reconciliation(path, body) ? 4 : 1;
        default:
            return 1;
    }
}

}  // namespace

Result<std::pair<std::uint16_t, json::Value>> protected_reply(std::string_view path, client::BytesResponse answer) {
    const std::uint16_t status = answer.status;
    // A status outside 200 to 299 is refused before any header or body check. For example, a 409
    // becomes not_confirmed(6).
    if (status < 200 || status > 299) return not_confirmed(refusal_code(status, path, answer.body.view()));

    auto types = answer.headers.all("Content-Type");
    // Zero or several Content-Type headers are refused, as is a single one with control or
    // non-ASCII bytes.
    if (types.size() != 1 || !header_text(types.front())) return content_type_error();
    std::string_view media = types.front();
    // Only the media type, trimmed of ASCII spaces, is compared. The comparison is exact and
    // case-sensitive.
    media = text::trim_ascii(download::media_type(media));
    if (media != "application/json") return content_type_error();
    // An absent Content-Encoding is accepted. Only the first such header is looked at, and any
    // value other than exactly "identity" is refused.
    const std::string* encoding = answer.headers.first("Content-Encoding");
    if (encoding != nullptr && *encoding != "identity") return content_type_error();

    // Duplicate keys are refused, so one member cannot be read with two different values.
    auto parsed = json::parse(answer.body.view(), json::ParseOptions{.reject_duplicate_keys = true});
    if (!parsed.ok())
        return error::Error(1, "The protected response was malformed; inspect the original intent.");
    // The 2xx status is kept with the document so the receipt check can tell 200, 201 and 204
    // apart.
    return std::pair<std::uint16_t, json::Value>(status, std::move(parsed).take());
}

Status dns_proposal_route(const Request& request) {
    // Both method and route must match; even a GET to the right route is refused.
    if (request.method != "POST" || !route_matches("/accounts/{account}/dns/change-plans", request.path))
        return error::Error::usage("Only the canonical local DNS proposal route may use this review workflow.");
    return ok_status();
}

Status quote_proposal_route(const Request& request) {
    // A POST to the single-quote or the batch-quote collection passes; any other method or path is
    // a usage error.
    if (request.method != "POST" || (!route_matches("/accounts/{account}/order-quotes", request.path) &&
                                     !route_matches("/accounts/{account}/order-batches/quotes", request.path)))
        return error::Error::usage("Only a canonical priced quote may use the local review workflow.");
    return ok_status();
}

}  // namespace workflow
