/*
 * Runs workflow::confirmable_request_receipt over tables of HTTP status and JSON answer pairs, and
 * sorts each pair as confirmable, needing review, or malformed. Every Case goes through check,
 * which parses the answer, calls the function, confirms the answer was not modified, and compares
 * the outcome with the expected code and message. The tables fix which statuses pass, which flags
 * and billing phases in the inspected objects force a review, and how the operation's
 * request_status and status are judged. The flags take precedence over a malformed operation. The
 * last test ties the two error builders to the codes and messages the tables expect.
 */
#include <gtest/gtest.h>

#include "engine/workflow.hpp"

namespace {

// Expected text whenever the expected code is 6; check compares the full message, so any change in
// wording must be made here as well.
constexpr const char* kReview =
    "The original request is still running or needs review. Its pending intent is retained; inspect the original "
    "operation before submitting another action.";
// Expected text for any other non-zero code, which in these tables is always 1.
constexpr const char* kMalformed = "The original request receipt is malformed; its pending intent is retained.";

// One table row: the status passed in, the answer body as JSON text, and the expected error code.
struct Case {
    std::uint16_t status;
    const char* answer;  // JSON text; empty for a 204 without body (null)
    int code;            // 0: confirmable
};

void check(const Case& c) {
    json::Value answer;
    // An empty text leaves answer default-constructed, standing for a missing body; any other text
    // must parse, or the row stops here with the text printed.
    if (*c.answer != '\0') {
        auto parsed = json::parse(c.answer);
        ASSERT_TRUE(parsed.ok()) << c.answer;
        answer = std::move(parsed).take();
    }
    // Copied before the call, so the comparison afterwards shows that the check only reads the
    // answer.
    const json::Value before = answer;
    Status s = workflow::confirmable_request_receipt(c.status, answer);
    EXPECT_EQ(answer, before) << "the check must not change the answer";
    if (c.code == 0) {
        EXPECT_TRUE(s.ok()) << c.status << " " << c.answer << ": " << s.error().message();
        return;
    }
    ASSERT_FALSE(s.ok()) << c.status << " " << c.answer;
    EXPECT_EQ(s.error().code(), c.code) << c.status << " " << c.answer;
    EXPECT_EQ(s.error().message(), c.code == 6 ? kReview : kMalformed) << c.status << " " << c.answer;
    // Neither refusal carries a structured problem, only a code and a message.
    EXPECT_FALSE(s.error().problem().has_value());
}

// Only 200, 201 and 204 pass, with or without a body. 202 needs review even when the operation
// reports succeeded, and so do 203, 299, 300, client and server errors, and a 0 status with no
// body.
TEST(Receipt, Statuses) {
    const Case cases[] = {
        {204, "", 0},
        {200, R"({"data":{"id":1}})", 0},
        {201, R"({"data":{"id":1}})", 0},
        {204, "{}", 0},
        {202, R"({"data":{"id":1},"operation":{"status":"succeeded"}})", 6},
        {203, "{}", 6},
        {299, "{}", 6},
        {300, "{}", 6},
        {0, "", 6},
        {409, "{}", 6},
        {500, "{}", 6},
    };
    for (const auto& c : cases) check(c);
}

// A 200 whose answer is not an object is accepted without being inspected, so a flag inside a
// top-level array is ignored.
TEST(Receipt, NotAnObjectOrEmptyIsAccepted) {
    const Case cases[] = {
        {200, "null", 0}, {200, "[]", 0}, {200, R"([{"requires_reconciliation":true}])", 0},
        {200, R"("x")", 0}, {200, "7", 0}, {200, "{}", 0},
    };
    for (const auto& c : cases) check(c);
}

// The top level, data, receipt and operation are searched for requires_reconciliation. Only a
// missing member, false or null passes; any other value, even the string "false", 0, [] or {},
// asks for review.
TEST(Receipt, ReconciliationFlags) {
    const Case cases[] = {
        {200, R"({"requires_reconciliation":false})", 0},
        {200, R"({"requires_reconciliation":null})", 0},
        {200, R"({"data":{"requires_reconciliation":false},"receipt":{"requires_reconciliation":null}})", 0},
        {200, R"({"operation":{"status":"queued","requires_reconciliation":false}})", 0},
        {200, R"({"requires_reconciliation":true})", 6},
        {200, R"({"data":{"requires_reconciliation":true}})", 6},
        {200, R"({"receipt":{"requires_reconciliation":"false"}})", 6},
        {200, R"({"receipt":{"requires_reconciliation":0}})", 6},
        {200, R"({"receipt":{"requires_reconciliation":[]}})", 6},
        {200, R"({"receipt":{"requires_reconciliation":{}}})", 6},
        {200, R"({"operation":{"status":"succeeded","requires_reconciliation":true}})", 6},
        // Only the four objects are looked at.
        {200, R"({"data":{"operation":{"requires_reconciliation":true}}})", 0},
        {200, R"({"data":{"receipt":{"billing_phase":"held_before_billing"}}})", 0},
        {200, R"({"meta":{"requires_reconciliation":true}})", 0},
        // A member that is not an object is not inspected for flags.
        {200, R"({"data":[{"requires_reconciliation":true}],"receipt":"requires_reconciliation"})", 0},
    };
    for (const auto& c : cases) check(c);
}

// billing_phase asks for review only when it is exactly held_before_billing or
// requires_reconciliation in one of the four objects; other words, a change of case and non-string
// values all pass.
TEST(Receipt, BillingPhase) {
    const Case cases[] = {
        {200, R"({"data":{"billing_phase":"held_before_billing"}})", 6},
        {200, R"({"billing_phase":"requires_reconciliation"})", 6},
        {200, R"({"receipt":{"billing_phase":"held_before_billing"}})", 6},
        {200, R"({"operation":{"status":"succeeded","billing_phase":"requires_reconciliation"}})", 6},
        {200, R"({"data":{"billing_phase":"billed"}})", 0},
        {200, R"({"data":{"billing_phase":"Held_before_billing"}})", 0},
        {200, R"({"data":{"billing_phase":null}})", 0},
        {200, R"({"data":{"billing_phase":true}})", 0},
        {200, R"({"data":{"billing_phase":["held_before_billing"]}})", 0},
    };
    for (const auto& c : cases) check(c);
}

// Without request_status the operation's status decides. Queued, succeeded and awaiting_payment
// pass and the six listed states ask for review. An unknown word, a change of case, a non-string,
// a missing status or an operation that is not an object counts as malformed.
TEST(Receipt, OperationStatusWithoutRequestStatus) {
    const Case cases[] = {
        {200, R"({"data":{"id":1}})", 0},
        {200, R"({"operation":{"status":"queued"}})", 0},
        {200, R"({"operation":{"status":"succeeded"}})", 0},
        {201, R"({"operation":{"status":"awaiting_payment"}})", 0},
        {200, R"({"operation":{"status":"failed"}})", 6},
        {200, R"({"operation":{"status":"running"}})", 6},
        {200, R"({"operation":{"status":"cancelled"}})", 6},
        {200, R"({"operation":{"status":"cancelling"}})", 6},
        {200, R"({"operation":{"status":"requires_approval"}})", 6},
        {200, R"({"operation":{"status":"requires_reconciliation"}})", 6},
        {200, R"({"operation":{"status":"done"}})", 1},
        {200, R"({"operation":{"status":"Succeeded"}})", 1},
        {200, R"({"operation":{"status":"QUEUED"}})", 1},
        {200, R"({"operation":{"status":""}})", 1},
        {200, R"({"operation":{"status":1}})", 1},
        {200, R"({"operation":{"status":null}})", 1},
        {200, R"({"operation":{}})", 1},
        {200, R"({"operation":"x"})", 1},
        {200, R"({"operation":null})", 1},
        {200, R"({"operation":[]})", 1},
        // The flags come first: flagged and malformed is a review.
        {200, R"({"operation":"x","data":{"requires_reconciliation":true}})", 6},
        {200, R"({"operation":{},"receipt":{"billing_phase":"held_before_billing"}})", 6},
    };
    for (const auto& c : cases) check(c);
}

// A request_status of exactly succeeded lets every known status pass, even failed, but the status
// must still be a known string. failed or running ask for review even without a status, and any
// other request_status is malformed.
TEST(Receipt, RequestStatus) {
    const Case cases[] = {
        {200, R"({"operation":{"request_status":"succeeded","status":"failed"}})", 0},
        {200, R"({"operation":{"request_status":"succeeded","status":"running"}})", 0},
        {200, R"({"operation":{"request_status":"succeeded","status":"requires_reconciliation"}})", 0},
        {200, R"({"operation":{"request_status":"succeeded","status":"queued"}})", 0},
        {200, R"({"operation":{"request_status":"succeeded","status":"cancelling"}})", 0},
        {200, R"({"operation":{"request_status":"succeeded"}})", 1},
        {200, R"({"operation":{"request_status":"succeeded","status":"done"}})", 1},
        {200, R"({"operation":{"request_status":"succeeded","status":"Failed"}})", 1},
        {200, R"({"operation":{"request_status":"succeeded","status":null}})", 1},
        {200, R"({"operation":{"request_status":"failed","status":"succeeded"}})", 6},
        {200, R"({"operation":{"request_status":"running","status":"queued"}})", 6},
        {200, R"({"operation":{"request_status":"running"}})", 6},
        {200, R"({"operation":{"request_status":"pending","status":"succeeded"}})", 1},
        {200, R"({"operation":{"request_status":"Succeeded","status":"succeeded"}})", 1},
        {200, R"({"operation":{"request_status":true,"status":"succeeded"}})", 1},
        {200, R"({"operation":{"request_status":null,"status":"succeeded"}})", 1},
    };
    for (const auto& c : cases) check(c);
}

// Each builder must produce the code and message pair the tables expect: 6 with the review text, 1
// with the malformed text.
TEST(Receipt, ErrorBuilders) {
    EXPECT_EQ(workflow::receipt_review_error().code(), 6);
    EXPECT_EQ(workflow::receipt_review_error().message(), kReview);
    EXPECT_EQ(workflow::malformed_receipt_error().code(), 1);
    EXPECT_EQ(workflow::malformed_receipt_error().message(), kMalformed);
}

}  // namespace
