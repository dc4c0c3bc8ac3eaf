/*
 * Tests `protected_reply`, which checks a protected answer before any of it is shown, and the two
 * review-route guards `dns_proposal_route` and `quote_proposal_route`. The `answer` helper builds
 * a `BytesResponse` from a status, ordered headers and a body held as a secret. The status table
 * pairs each answer and request path with the expected exit code and one fixed message. Accepted
 * answers come back as the status paired with the parsed body, and every refusal is checked to
 * carry no problem detail and to report only its fixed message. The route tables pin down exactly
 * which method and path pairs each guard lets through, refusing the rest with code 2.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "net/client.hpp"
#include "core/json.hpp"
#include "engine/workflow_protected.hpp"

namespace {

constexpr const char* kContentType =
    "The protected response had an unexpected content type; inspect the original intent.";
constexpr const char* kMalformed = "The protected response was malformed; inspect the original intent.";
constexpr const char* kNotConfirmed =
    "The protected request was not confirmed. Inspect the original intent; no confidential response was displayed.";

using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kJson = {{"Content-Type", "application/json"}};
constexpr const char* kPath = "/api/v1/accounts/7/users/5/actions/set-password";
constexpr const char* kBatches = "/api/v1/accounts/7/order-batches";
constexpr const char* kHeld = R"({"code":"batch_requires_reconciliation","detail":"secret"})";

// Headers are added in the order given, so the duplicate-header and "first encoding" cases keep
// their order.
client::BytesResponse answer(std::uint16_t status, const Headers& headers, std::string body) {
    client::BytesResponse r;
    r.status = status;
    for (const auto& [name, value] : headers) r.headers.add(name, value);
    r.body = secret::Secret(std::move(body));
    return r;
}

// The code column reads as follows. A status outside 2xx maps 400 and 422 to 2, 401 to 3, 403 to
// 4, 404 to 5, 409 and 412 to 6, 429 to 7, and anything else to 1. Outside 2xx, the headers and
// body are never inspected: "held batch, query ignored" has no Content-Type and still gets code 4.
// Within 2xx, the content type is checked before the body, which is why the empty 204 gets the
// content-type refusal rather than the malformed one.
TEST(ProtectedReply, StatusTable) {
    struct Case {
        const char* name;
        std::uint16_t status;
        Headers headers;
        std::string body;
        std::string path;
        int code;             // 0: accepted
        const char* message;  // refusals only
    } cases[] = {
        // Accepted answers.
        {"plain json", 200, kJson, R"({"data":{"id":1}})", kPath, 0, nullptr},
        {"charset parameter", 200, {{"Content-Type", "application/json; charset=utf-8"}}, "{}", kPath, 0, nullptr},
        {"blanks around the media type", 201, {{"Content-Type", " \tapplication/json ;charset=utf-8"}}, "{}",
         kPath, 0, nullptr},
        {"name in other case", 299, {{"content-type", "application/json"}}, "{}", kPath, 0, nullptr},
        {"identity encoding", 200, {{"Content-Type", "application/json"}, {"Content-Encoding", "identity"}}, "{}",
         kPath, 0, nullptr},
        {"only the first encoding counts",
         200,
         {{"Content-Type", "application/json"}, {"Content-Encoding", "identity"}, {"Content-Encoding", "gzip"}},
         "{}",
         kPath,
         0,
         nullptr},
        {"white space around the document", 200, kJson, " \n[1, 2]\r\n", kPath, 0, nullptr},
        {"scalar document", 202, kJson, "null", kPath, 0, nullptr},
        // Content type refusals.
        {"no content type", 200, {}, "{}", kPath, 1, kContentType},
        {"no content type on 204", 204, {}, "", kPath, 1, kContentType},
        {"two content types", 200, {{"Content-Type", "application/json"}, {"CONTENT-TYPE", "application/json"}},
         "{}", kPath, 1, kContentType},
        {"media type in other case", 200, {{"Content-Type", "Application/JSON"}}, "{}", kPath, 1, kContentType},
        {"problem media type", 200, {{"Content-Type", "application/problem+json"}}, "{}", kPath, 1, kContentType},
        {"text media type", 200, {{"Content-Type", "text/json"}}, "{}", kPath, 1, kContentType},
        {"empty content type", 200, {{"Content-Type", ""}}, "{}", kPath, 1, kContentType},
        {"byte above 0x7E", 200, {{"Content-Type", "application/json; charset=\xC3\xA9"}}, "{}", kPath, 1,
         kContentType},
        {"control byte", 200, {{"Content-Type", "application/json\x01"}}, "{}", kPath, 1, kContentType},
        {"gzip encoding", 200, {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}, "{}", kPath, 1,
         kContentType},
        {"Identity with a capital", 200, {{"Content-Type", "application/json"}, {"Content-Encoding", "Identity"}},
         "{}", kPath, 1, kContentType},
        // Malformed bodies.
        {"empty body", 200, kJson, "", kPath, 1, kMalformed},
        {"blank body", 200, kJson, "  ", kPath, 1, kMalformed},
        {"truncated", 200, kJson, R"({"data":)", kPath, 1, kMalformed},
        {"two documents", 200, kJson, "{} {}", kPath, 1, kMalformed},
        {"invalid UTF-8", 200, kJson, "\"\xFF\"", kPath, 1, kMalformed},
        // Statuses outside 2xx, whatever their headers and bodies.
        {"100", 100, kJson, "{}", kPath, 1, kNotConfirmed},
        {"199", 199, kJson, "{}", kPath, 1, kNotConfirmed},
        {"300", 300, kJson, "{}", kPath, 1, kNotConfirmed},
        {"301", 301, kJson, "{}", kPath, 1, kNotConfirmed},
        {"400", 400, kJson, R"({"detail":"secret"})", kPath, 2, kNotConfirmed},
        {"401", 401, kJson, "{}", kPath, 3, kNotConfirmed},
        {"403", 403, kJson, "{}", kPath, 4, kNotConfirmed},
        {"404", 404, kJson, "{}", kPath, 5, kNotConfirmed},
        {"409", 409, kJson, R"({"title":"Conflict","status":409})", kPath, 6, kNotConfirmed},
        {"410", 410, kJson, "{}", kPath, 1, kNotConfirmed},
        {"412", 412, kJson, "{}", kPath, 6, kNotConfirmed},
        {"422", 422, kJson, "{}", kPath, 2, kNotConfirmed},
        {"429", 429, kJson, "{}", kPath, 7, kNotConfirmed},
        {"500", 500, kJson, "{}", kPath, 1, kNotConfirmed},
        {"503", 503, kJson, "{}", kPath, 1, kNotConfirmed},
        {"held batch", 502, kJson, kHeld, kBatches, 4, kNotConfirmed},
        {"held batch, query ignored", 502, {}, kHeld, std::string(kBatches) + "?dry=1", 4, kNotConfirmed},
        {"held batch on another path", 502, kJson, kHeld, kPath, 1, kNotConfirmed},
        {"held code on one batch", 502, kJson, kHeld, std::string(kBatches) + "/5", 1, kNotConfirmed},
        {"batch 502 not JSON", 502, kJson, "batch_requires_reconciliation", kBatches, 1, kNotConfirmed},
        {"batch 502 other code", 502, kJson, R"({"code":"batch_failed"})", kBatches, 1, kNotConfirmed},
        {"batch 502 code in other case", 502, kJson, R"({"code":"Batch_requires_reconciliation"})", kBatches, 1,
         kNotConfirmed},
        {"batch 502 code not text", 502, kJson, R"({"code":["batch_requires_reconciliation"]})", kBatches, 1,
         kNotConfirmed},
        {"batch 502 code nested", 502, kJson, R"({"error":{"code":"batch_requires_reconciliation"}})", kBatches, 1,
         kNotConfirmed},
        {"batch 409", 409, kJson, kHeld, kBatches, 6, kNotConfirmed},
    };
    // The accepted rows also show the content-type rules. Exactly one Content-Type is allowed, its
    // name matched in any case. The media type must be lowercase application/json, with blanks and
    // parameters allowed around it, and only printable ASCII. The first Content-Encoding must be
    // absent or exactly "identity".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The "held batch" rows show the one 502 mapped to 4: a POST answer on the order-batches
        // collection path, with any query dropped, whose top-level "code" is exactly the string
        // "batch_requires_reconciliation". Another path, a nested or array code, or a change of
        // case leaves it at 1.
        auto result = workflow::protected_reply(c.path, answer(c.status, c.headers, c.body));
        if (c.code == 0) {
            ASSERT_TRUE(result.ok()) << result.error().message();
            EXPECT_EQ(result->first, c.status);
            // Each accepted body must parse on its own, since the expected value comes from it. A
            // body of blanks around one document, or a scalar such as null, counts as accepted.
            auto expected = json::parse(c.body);
            ASSERT_TRUE(expected.ok());
            EXPECT_EQ(result->second, expected.value());
            continue;
        }
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().code(), c.code);
        EXPECT_EQ(result.error().message(), c.message);
        // Nothing of the server's answer travels with the refusal.
        EXPECT_FALSE(result.error().problem().has_value());
        EXPECT_EQ(result.error().report(), c.message);
    }
}

// The method must be exactly "POST": lower case or a trailing blank is refused. The path must be
// the account's change-plans collection under /api/v1, with any account id and an optional query.
// Item paths, item actions, other collections, a missing account segment, another version or a
// missing /api/v1 prefix are all refused.
TEST(DnsProposalRoute, OnlyPostToTheCollection) {
    constexpr const char* kRefused = "Only the canonical local DNS proposal route may use this review workflow.";
    struct Case {
        const char* method;
        const char* path;
        bool accepted;
    } cases[] = {
        {"POST", "/api/v1/accounts/7/dns/change-plans", true},
        {"POST", "/api/v1/accounts/12/dns/change-plans?validate=1", true},
        {"PUT", "/api/v1/accounts/7/dns/change-plans", false},
        {"GET", "/api/v1/accounts/7/dns/change-plans", false},
        {"post", "/api/v1/accounts/7/dns/change-plans", false},
        {"POST ", "/api/v1/accounts/7/dns/change-plans", false},
        {"POST", "/api/v1/accounts/7/dns/change-plans/3f1c", false},
        {"POST", "/api/v1/accounts/7/dns/change-plans/3f1c/actions/apply", false},
        {"POST", "/api/v1/accounts/7/dns/schedules", false},
        {"POST", "/api/v1/accounts/dns/change-plans", false},
        {"POST", "/api/v2/accounts/7/dns/change-plans", false},
        {"POST", "/accounts/7/dns/change-plans", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        workflow::Request request(c.method, c.path, json::Value::object());
        Status status = workflow::dns_proposal_route(request);
        if (c.accepted) {
            EXPECT_TRUE(status.ok());
            continue;
        }
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().code(), 2);
        EXPECT_EQ(status.error().message(), kRefused);
    }
}

// Only POST to the account's order-quotes collection or the order-batches quotes collection is
// accepted. A GET of the same path, a single quote's path and the batches collection itself are
// refused.
TEST(QuoteProposalRoute, OnlyTheTwoQuoteCollectionsMayCreateAQuote) {
    const std::string kRefused = "Only a canonical priced quote may use the local review workflow.";
    struct Case {
        const char* method;
        const char* path;
        bool accepted;
    } cases[] = {
        {"POST", "/api/v1/accounts/42/order-quotes", true},
        {"POST", "/api/v1/accounts/42/order-batches/quotes", true},
        {"GET", "/api/v1/accounts/42/order-quotes", false},
        {"POST", "/api/v1/accounts/42/orders", false},
        {"POST", "/api/v1/accounts/42/order-batches", false},
        {"POST", "/api/v1/accounts/42/order-quotes/1b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e", false},
        {"POST", "/api/v1/accounts/42/dns/change-plans", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        workflow::Request request(c.method, c.path, json::Value::object());
        Status status = workflow::quote_proposal_route(request);
        if (c.accepted) {
            EXPECT_TRUE(status.ok());
            continue;
        }
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().code(), 2);
        EXPECT_EQ(status.error().message(), kRefused);
    }
}

}  // namespace
