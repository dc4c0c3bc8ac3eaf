#include "engine/workflow.hpp"

#include <optional>
#include <string_view>

namespace workflow {

namespace {

bool one_of(std::string_view s, std::initializer_list<std::string_view> values) {
    for (std::string_view v : values)
        if (s == v) return true;
    return false;
}

// A flag that asks for review; absent, null and false are the only quiet
// values, so a server that writes "false" as text is not taken at its word.
bool flagged(const json::Value& object) {
    const json::Value* reconciliation = object.find("requires_reconciliation");
    if (reconciliation != nullptr && !reconciliation->is_null() &&
        !(reconciliation->is_bool() && !reconciliation->as_bool()))
        return true;
    const json::Value* phase = object.find("billing_phase");
    return phase != nullptr && phase->is_string() &&
           one_of(phase->as_string(), {"held_before_billing", "requires_reconciliation"});
}

}  // namespace

error::Error receipt_review_error() {
    return error::Error(6,
                        "The original request is still running or needs review. Its pending intent is retained; "
                        "inspect the original operation before submitting another action.");
}

error::Error malformed_receipt_error() {
    return error::Error(1, "The original request receipt is malformed; its pending intent is retained.");
}

Status confirmable_request_receipt(std::uint16_t status, const json::Value& answer) {
    if (status != 200 && status != 201 && status != 204) return receipt_review_error();
    if (!answer.is_object() || answer.as_object().empty()) return {};

    const json::Value* operation = answer.find("operation");
    // The flags are read before the operation's shape, so a flagged answer
    // asks for review even when it is also malformed.
    for (const json::Value* object : {&answer, answer.find("data"), answer.find("receipt"), operation})
        if (object != nullptr && object->is_object() && flagged(*object)) return receipt_review_error();

    if (operation == nullptr) return {};
    if (!operation->is_object()) return malformed_receipt_error();

    const json::Value* operation_status = operation->find("status");
    const std::optional<std::string_view> state =
        operation_status != nullptr && operation_status->is_string()
            ? std::optional<std::string_view>(operation_status->as_string())
            : std::nullopt;

    if (const json::Value* request_status = operation->find("request_status")) {
        if (!request_status->is_string()) return malformed_receipt_error();
        const std::string& outcome = request_status->as_string();
        if (outcome == "failed" || outcome == "running") return receipt_review_error();
        if (outcome != "succeeded") return malformed_receipt_error();
        // The request itself is done; the operation may still be anywhere in
        // its life, but it must be a state the server is known to report.
        if (state && one_of(*state, {"queued", "succeeded", "awaiting_payment", "failed", "running",
                                                "cancelled", "cancelling", "requires_approval",
                                                "requires_reconciliation"}))
            return {};
        return malformed_receipt_error();
    }

    if (!state) return malformed_receipt_error();
    if (one_of(*state, {"queued", "succeeded", "awaiting_payment"})) return {};
    if (one_of(*state,
               {"failed", "running", "cancelled", "cancelling", "requires_approval", "requires_reconciliation"}))
        return receipt_review_error();
    return malformed_receipt_error();
}

}  // namespace workflow
