/*
 * Tests for workflow::inspect_original, which asks the server for the receipt of an earlier
 * mutation under its original key and clears the pending automatic request only when that receipt
 * is fully verified and the caller passes a matching --confirm-original-operation flag.
 * FakeTransport records each outgoing request and serves queued canned replies, so each test can
 * see exactly what was sent and in what order. The Inspect fixture builds a client, session and
 * request, and hands the workflow OriginalRecords whose verify_binding and confirm_intent
 * callbacks count their calls and can be made to fail. Tests check the returned error code and
 * message, the text written to the app's errors, and how many requests and callbacks ran. TearDown
 * checks that only the receipt POST and the /me GET were ever sent.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "state/credentials.hpp"
#include "state/intents.hpp"
#include "state/mutation_identity.hpp"
#include "support/test_app.hpp"
#include "engine/workflow.hpp"

namespace {

using client::Failure;

// Expected message, with code 6, for every refused, unverified or unacknowledged inspection; the
// last test checks that workflow::unresolved_error() carries exactly this text.
constexpr const char* kUnresolved =
    "The original request remains unresolved. Preserve its original key and connection; no mutation was "
    "submitted under the new grant.";
// Returned by the fixture's verify_binding callback on its chosen failing call; the tests expect
// it to come back from inspect_original unchanged.
constexpr const char* kBindingReview =
    "The original request connection binding needs review. Preserve the original metadata; no replacement "
    "mutation was submitted.";
// TearDown accepts requests only to the receipt URL and the /me URL built on this origin.
constexpr const char* kOrigin = "https://portal.example";
// The receipt endpoint for account 42, which matches the profile account "42" set in SetUp.
constexpr const char* kReceiptUrl = "https://portal.example/api/v1/accounts/42/operations/original-receipt";
constexpr const char* kMeUrl = "https://portal.example/api/v1/me";
// kUser and kOtherUser have the "user:" form. kService has the "service:" form, and
// PersonalPrincipalsAndAKeyBeforeAnything expects it to be refused on either side before any
// request is made.
constexpr const char* kUser = "user:5d1f0c9e-8a7b-4c3d-9e2f-1a0b9c8d7e6f";
constexpr const char* kOtherUser = "user:6e2a1d0f-9b8c-4d4e-8f3a-2b1c0d9e8f7a";
constexpr const char* kService = "service:7f3b2e1a-0c9d-4e5f-9a4b-3c2d1e0f9a8b";
// Equal to the operation id in good_answer(), so passing it as the confirm flag is the one value
// that can acknowledge the operation.
constexpr const char* kOperation = "0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e";
// Sent as original_key in the receipt request body when the records carry this key.
constexpr const char* kKey = "9f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a3928";
// The path of the mutation being inspected. It is described in the receipt body, and TearDown
// asserts that no request ever goes to the origin plus this path.
constexpr const char* kMutationPath = "/api/v1/accounts/42/dns/zones";

// Builds the line written to app errors after a receipt passes verification. For example,
// summary("succeeded", true, false) gives "Original operation <id>: succeeded; request succeeded:
// true; reconciliation required: false. No historical result..." with a final newline.
std::string summary(const char* status, bool succeeded, bool reconciliation) {
    return std::string("Original operation ") + kOperation + ": " + status +
           "; request succeeded: " + (succeeded ? "true" : "false") +
           "; reconciliation required: " + (reconciliation ? "true" : "false") +
           ". No historical result was disclosed and no task completion was asserted.\n";
}

// Appended after the summary only when the outcome could be acknowledged but no matching flag was
// given (see VerifiedOutcomes).
const std::string kGuidance = std::string("Review this original request before explicitly acknowledging "
                                          "--confirm-original-operation ") +
                              kOperation +
                              ". Acknowledgement clears only its automatic pending request and stops; it never "
                              "replays the action.\n";
// Appended after the summary only when the flag matched and confirm_intent succeeded.
const std::string kAcknowledged =
    "The matching pending automatic request was acknowledged and cleared. Its permanent original-key binding "
    "remains. This command stopped without submitting another mutation.\n";

// One canned response. The defaults describe a 200 that responded with no failure, so most cases
// set only status, headers and body. responded=false with Failure::connect models a server that
// never answered.
struct Reply {
    std::uint16_t status = 200;
    std::vector<std::string> headers;
    std::string body;
    bool responded = true;
    Failure failure = Failure::none;
};

// An owned copy of one outgoing request. The body is copied into a std::string so it stays
// readable after the TransportRequest is gone.
struct Sent {
    std::string method, url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::size_t body_limit = 0;

    // Returns the value of the first header whose name matches exactly, case-sensitively. A
    // missing header gives "<absent>", so it can be compared like any value, as with the
    // Idempotency-Key check.
    std::string header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return "<absent>";
    }
};

// Stands in as the client's transport. It is shared through client::Options, so the fixture reads
// the same sent and replies the client uses.
class FakeTransport : public client::Transport {
public:
    // Records the request before looking at the replies, so a request answered with a connect
    // failure still counts in sent. Replies are used first in, first out. With an empty queue the
    // result is Failure::connect, so an unplanned extra request fails instead of reusing an
    // earlier reply.
    client::TransportResult perform(const client::TransportRequest& r) override {
        sent.push_back({r.method, r.url, r.headers,
                        r.body ? std::optional<std::string>(std::string(*r.body)) : std::nullopt, r.body_limit});
        client::TransportResult result;
        if (replies.empty()) {
            result.failure = Failure::connect;
            return result;
        }
        // Moved out and then popped, so each canned reply is served at most once.
        Reply reply = std::move(replies.front());
        replies.pop_front();
        result.responded = reply.responded;
        result.failure = reply.failure;
        result.status = reply.status;
        result.header_lines = reply.headers;
        result.body = reply.body;
        return result;
    }

    // Queued by each test before the call. A reply left over means the workflow stopped before
    // asking for it.
    std::deque<Reply> replies;
    std::vector<Sent> sent;
};

using testing_support::NoSecrets;

// On bad JSON, records a non-fatal failure showing the text and returns a default Value, so the
// test goes on and fails later on content.
json::Value parse(std::string_view text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return parsed.ok() ? std::move(parsed).take() : json::Value();
}

// The baseline answer the tests treat as fully valid: data is null, the operation has succeeded on
// account 42, and the receipt flags read-only, matched, not completed, with no supplier reads or
// mutations. The operation's "extra" member is missing from the value returned on acknowledgement.
json::Value good_answer() {
    json::Value answer = parse(R"({
      "data": null,
      "operation": {"id": "0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e", "status": "succeeded", "account_id": 42,
                    "action": "dns.zone:create_v-2", "created_at": "2026-11-09T10:04:05Z",
                    "updated_at": "2026-11-09T11:04:06.123+01:00", "extra": "ignored"},
      "receipt": {"original_request_succeeded": true, "requires_reconciliation": false, "read_only": true,
                  "request_matched": true, "task_completion_asserted": false, "supplier_reads": false,
                  "supplier_mutations": false}
    })");
    // The original principal is added after parsing, so it follows kUser. RefusedAnswerFields
    // replaces it or erases it.
    answer.as_object()["receipt"].set("original_principal_id", kUser);
    return answer;
}

// The default header list is one plain JSON Content-Type. AcceptedReplyHeaders passes its own
// lists.
Reply json_reply(const json::Value& answer, std::vector<std::string> headers = {"Content-Type: application/json"}) {
    return Reply{200, std::move(headers), json::write_compact(answer)};
}

// Builds the /me body by joining strings. The default account list "[42]" contains the session
// account; ConnectionChecksAfterTheAnswer passes "[7]" and "[42,42]" to trigger errors.
Reply me_reply(const char* principal, const char* accounts = "[42]") {
    return Reply{200,
                 {"Content-Type: application/json"},
                 std::string(R"({"data":{"principal_id":")") + principal + R"(","account_ids":)" + accounts + "}}"};
}

class Inspect : public ::testing::Test {
protected:
    // Sets up two tokens. "token-env" is the environment token that the /me request is expected to
    // carry, while the receipt request carries the current grant's "token-current".
    void SetUp() override {
        t.app->environment_token = secret::Secret("token-env");
        t.app->credential_store = std::make_unique<NoSecrets>();
        client::Options options;
        options.transport = transport;
        auto created = client::Client::create(kOrigin, options);
        // A failed client creation aborts the test here, leaving http empty.
        ASSERT_TRUE(created.ok());
        http.emplace(std::move(created).take());
        // session.client points into the optional http, so http must not be reset or re-emplaced
        // while the session is in use.
        session.client = &*http;
        session.profile_name = "default";
        // Account "42" makes the account path resolve to /api/v1/accounts/42/..., which is
        // kReceiptUrl. AccountPathErrorIsReturnedUnchanged swaps in "acme" to make it fail.
        session.profile = config::Profile{kOrigin, "42", ""};
        // This body object is expected to be echoed under request.body in the receipt POST.
        request = workflow::Request("POST", kMutationPath, parse(R"({"name":"example.com","ttl":3600})"));
    }

    void TearDown() override {
        // Inspection asks about the original; it never sends the mutation.
        for (const Sent& s : transport->sent) {
            EXPECT_NE(s.url, std::string(kOrigin) + kMutationPath);
            // Every recorded request must be one of exactly two shapes: POST to the receipt URL or
            // GET to /me.
            EXPECT_TRUE((s.method == "POST" && s.url == kReceiptUrl) || (s.method == "GET" && s.url == kMeUrl))
                << s.method << " " << s.url;
        }
    }

    // The callbacks capture this, so they read the counters live and must not be called after the
    // fixture is destroyed.
    workflow::OriginalRecords records(std::string principal = kUser, bool intent_file = true) {
        workflow::OriginalRecords r;
        r.key = kKey;
        r.intent_file = intent_file;
        r.original_principal = std::move(principal);
        // Counts every call and fails only on the call whose 1-based number equals
        // fail_verification. With the default 0 no call fails, because the count reaches 1 before
        // the first comparison.
        r.verify_binding = [this]() -> Status {
            ++verifications;
            if (verifications == fail_verification) return error::Error(6, kBindingReview);
            return {};
        };
        // Counts calls. When confirm_error is set, every call returns that error.
        r.confirm_intent = [this]() -> Status {
            ++confirmations;
            if (confirm_error) return *confirm_error;
            return {};
        };
        return r;
    }

    // An empty flag leaves the option unset rather than setting it to empty text. principal is the
    // original principal in the records, and current_principal is the principal bound to the
    // current grant. Both default to kUser.
    Result<json::Value> inspect(std::string flag = "", std::string principal = kUser, bool intent_file = true,
                                std::string current_principal = kUser) {
        inventory::Matches flags;
        if (!flag.empty()) flags.set_text("confirm-original-operation", flag);
        workflow::BoundAccess current{secret::Secret("token-current"), std::move(current_principal)};
        return workflow::inspect_original(*t.app, flags, session, request, records(std::move(principal), intent_file),
                                          current);
    }

    // An ASSERT failure returns only from this helper, so the caller's later checks still run. The
    // helper also requires that no problem detail is attached to the error.
    void expect_error(const Result<json::Value>& r, int code, const std::string& message, const std::string& where) {
        ASSERT_FALSE(r.ok()) << where;
        EXPECT_EQ(r.error().code(), code) << where;
        EXPECT_EQ(r.error().message(), message) << where;
        EXPECT_FALSE(r.error().problem().has_value()) << where;
    }

    testing_support::TestApp t;
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::optional<client::Client> http;
    workflow::Session session;
    workflow::Request request;
    int verifications = 0;
    int fail_verification = 0;  // 1-based call that fails; 0: none
    int confirmations = 0;
    // Empty by default, so confirm_intent succeeds unless a test sets it.
    std::optional<error::Error> confirm_error;
};

// A service principal on either side, or a missing key, must be refused even with the correct
// flag. No request, callback call or output is allowed, so these checks come before the first
// verify_binding call.
TEST_F(Inspect, PersonalPrincipalsAndAKeyBeforeAnything) {
    struct Case {
        const char* original;
        const char* current;
        bool key;
    };
    const Case cases[] = {
        {kService, kUser, true},
        {kUser, kService, true},
        {kService, kService, true},
        {kUser, kUser, false},
    };
    for (const auto& c : cases) {
        inventory::Matches flags;
        flags.set_text("confirm-original-operation", kOperation);
        workflow::OriginalRecords r = records(c.original);
        // Drops the key for the last case, where both principals are the same user.
        if (!c.key) r.key.reset();
        workflow::BoundAccess current{secret::Secret("token-current"), c.current};
        auto result = workflow::inspect_original(*t.app, flags, session, request, std::move(r), current);
        expect_error(result, 6, kUnresolved, std::string(c.original) + " " + c.current);
    }
    EXPECT_TRUE(transport->sent.empty());
    EXPECT_EQ(verifications, 0);
    EXPECT_EQ(confirmations, 0);
    EXPECT_EQ(t.app->errors, "");
}

// Without a flag, even a good receipt ends unresolved, yet both requests are still made: first the
// receipt POST, then the /me GET.
TEST_F(Inspect, AsksOnceForTheOriginalReceipt) {
    transport->replies = {json_reply(good_answer()), me_reply(kUser)};
    auto result = inspect();
    expect_error(result, 6, kUnresolved, "no flag");
    ASSERT_EQ(transport->sent.size(), 2u);
    const Sent& s = transport->sent[0];
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.url, kReceiptUrl);
    EXPECT_EQ(s.header("Accept"), "application/json");
    EXPECT_EQ(s.header("Accept-Encoding"), "identity");
    EXPECT_EQ(s.header("Content-Type"), "application/json");
    // The receipt request uses the current grant's token and carries no Idempotency-Key header.
    EXPECT_EQ(s.header("Authorization"), "Bearer token-current");
    EXPECT_EQ(s.header("Idempotency-Key"), "<absent>");
    // The reply limit is 65536 bytes. The "too large" case in RefusedReplies pads the body to
    // 65537.
    EXPECT_EQ(s.body_limit, 65536u);
    ASSERT_TRUE(s.body.has_value());
    // The body members are written in sorted key order: original_key, original_principal_id, then
    // request with body, method and path.
    EXPECT_EQ(*s.body, std::string(R"({"original_key":")") + kKey + R"(","original_principal_id":")" + kUser +
                           R"(","request":{"body":{"name":"example.com","ttl":3600},"method":"POST","path":")" +
                           kMutationPath + R"("}})");
    EXPECT_EQ(transport->sent[1].method, "GET");
    EXPECT_EQ(transport->sent[1].url, kMeUrl);
    // Unlike the receipt request, the identity check uses the environment token.
    EXPECT_EQ(transport->sent[1].header("Authorization"), "Bearer token-env");
    // The caller's request is left as it was.
    ASSERT_TRUE(request.body.has_value());
    EXPECT_EQ(json::write_compact(*request.body), R"({"name":"example.com","ttl":3600})");
}

// A request with no body is still described, with an empty object in place of its body.
TEST_F(Inspect, RequestWithoutBodyIsDescribedWithAnEmptyObject) {
    request = workflow::Request("DELETE", "/api/v1/accounts/42/dns/zones/7");
    transport->replies = {json_reply(good_answer()), me_reply(kUser)};
    auto result = inspect();
    expect_error(result, 6, kUnresolved, "no flag");
    ASSERT_FALSE(transport->sent.empty());
    EXPECT_EQ(*transport->sent[0].body, std::string(R"({"original_key":")") + kKey + R"(","original_principal_id":")" +
                                            kUser +
                                            R"(","request":{"body":{},"method":"DELETE","path":"/api/v1/accounts/42/dns/zones/7"}})");
}

// The account "acme" makes config::account_path fail. The workflow must return that same code and
// message without sending anything.
TEST_F(Inspect, AccountPathErrorIsReturnedUnchanged) {
    session.profile.account = "acme";
    auto expected = config::account_path("acme", "/operations/original-receipt");
    ASSERT_FALSE(expected.ok());
    auto result = inspect();
    expect_error(result, expected.error().code(), expected.error().message(), "account");
    EXPECT_TRUE(transport->sent.empty());
}

// Every case must end as kUnresolved after exactly one request, so the queued /me reply is never
// used once the receipt reply is refused. Nothing is confirmed or printed.
TEST_F(Inspect, RefusedReplies) {
    const std::string body = json::write_compact(good_answer());
    struct Case {
        const char* name;
        Reply reply;
    };
    // Taken together, these cases show what the tests refuse. Any status other than 200 is
    // refused. A missing or repeated Content-Type is refused, as is one other than lower-case
    // application/json, or one holding bytes outside the printable ASCII range. A Content-Encoding
    // other than a single lower-case "identity" is refused. So is a body that is empty,
    // incomplete, trailed by extra text, holds a duplicate member, runs past 65536 bytes, or was
    // cut off by a transport failure.
    const std::vector<Case> cases = {
        {"201", Reply{201, {"Content-Type: application/json"}, body}},
        {"204", Reply{204, {"Content-Type: application/json"}, ""}},
        {"409", Reply{409, {"Content-Type: application/json"}, body}},
        {"500", Reply{500, {"Content-Type: application/json"}, body}},
        {"no content type", Reply{200, {}, body}},
        {"two content types",
         Reply{200, {"Content-Type: application/json", "Content-Type: application/json"}, body}},
        {"content type case", Reply{200, {"Content-Type: Application/JSON"}, body}},
        {"problem json", Reply{200, {"Content-Type: application/problem+json"}, body}},
        {"text", Reply{200, {"Content-Type: text/plain"}, body}},
        {"byte above 0x7e", Reply{200, {"Content-Type: application/json; x=\xC3\xA9"}, body}},
        {"control byte", Reply{200, {"Content-Type: application/json;\x01"}, body}},
        {"gzip", Reply{200, {"Content-Type: application/json", "Content-Encoding: gzip"}, body}},
        {"Identity", Reply{200, {"Content-Type: application/json", "Content-Encoding: Identity"}, body}},
        {"second encoding",
         Reply{200, {"Content-Type: application/json", "Content-Encoding: identity", "Content-Encoding: gzip"},
               body}},
        {"empty body", Reply{200, {"Content-Type: application/json"}, ""}},
        {"not json", Reply{200, {"Content-Type: application/json"}, "{\"data\":null"}},
        {"trailing text", Reply{200, {"Content-Type: application/json"}, body + "x"}},
        {"duplicate member",
         Reply{200, {"Content-Type: application/json"}, body.substr(0, body.size() - 1) + R"(,"data":null})"}},
        {"too large", Reply{200, {"Content-Type: application/json"}, body + std::string(65537 - body.size(), ' ')}},
        {"no response", Reply{0, {}, "", false, Failure::connect}},
        {"dropped", Reply{200, {"Content-Type: application/json"}, body.substr(0, 10), true, Failure::dropped}},
    };
    for (const auto& c : cases) {
        // Cleared each time so the size check counts only this case's requests. confirmations is
        // not reset because it must stay 0 across every case.
        transport->sent.clear();
        transport->replies = {c.reply, me_reply(kUser)};
        verifications = 0;
        // Passes the correct flag, so a refusal here cannot come from a missing or wrong
        // acknowledgement.
        auto result = inspect(kOperation);
        expect_error(result, 6, kUnresolved, c.name);
        EXPECT_EQ(transport->sent.size(), 1u) << c.name << ": nothing is retried";
        EXPECT_EQ(confirmations, 0) << c.name;
        EXPECT_EQ(t.app->errors, "") << c.name;
    }
}

// Accepted forms include media-type parameters, extra spaces, a tab before a parameter, a quoted
// value with a space, a lower-case header name, and an explicit identity encoding. Acceptance
// shows as the summary plus guidance in errors. No flag is given, so the result is still
// unresolved.
TEST_F(Inspect, AcceptedReplyHeaders) {
    const std::vector<std::vector<std::string>> cases = {
        {"Content-Type: application/json; charset=utf-8"},
        {"Content-Type:  application/json ;charset=utf-8"},
        {"content-type: application/json"},
        {"Content-Type: application/json\t; q=\"a b\""},
        {"Content-Type: application/json", "Content-Encoding: identity"},
    };
    for (const auto& headers : cases) {
        transport->replies = {json_reply(good_answer(), headers), me_reply(kUser)};
        t.app->errors.clear();
        auto result = inspect();
        expect_error(result, 6, kUnresolved, headers.front());
        EXPECT_EQ(t.app->errors, summary("succeeded", true, false) + kGuidance) << headers.front();
    }
}

// Each case changes one part of good_answer(), and every case must be refused before /me is asked
// and before anything is printed. They show the tests' rules. data must be exactly null. The id
// must be the lower-case dashed form, and the status must be exact. Receipt flags must be JSON
// booleans with fixed values. The principal must match the original. account_id must be the
// integer 42, with no fraction or exponent. action must be 1 to 128 characters, with no space or
// slash. Timestamps must be full, valid date-times with an offset.
TEST_F(Inspect, RefusedAnswerFields) {
    using Change = std::function<void(json::Value&)>;
    // Both helpers return references into the answer, so set and erase change it in place.
    auto op = [](json::Value& a) -> json::Value& { return a.as_object()["operation"]; };
    auto rc = [](json::Value& a) -> json::Value& { return a.as_object()["receipt"]; };
    struct Case {
        const char* name;
        Change change;
    };
    const std::vector<Case> cases = {
        {"answer not an object", [](json::Value& a) { a = json::Value::array(); }},
        {"data missing", [](json::Value& a) { a.erase("data"); }},
        {"data empty object", [](json::Value& a) { a.set("data", json::Value::object()); }},
        {"data false", [](json::Value& a) { a.set("data", false); }},
        {"operation missing", [](json::Value& a) { a.erase("operation"); }},
        {"receipt missing", [](json::Value& a) { a.erase("receipt"); }},
        {"id upper case", [&](json::Value& a) { op(a).set("id", "0B7E6A1C-3F2D-4C5B-9A8E-1D2C3B4A5F6E"); }},
        {"id no dashes", [&](json::Value& a) { op(a).set("id", "0b7e6a1c3f2d4c5b9a8e1d2c3b4a5f6e"); }},
        {"id number", [&](json::Value& a) { op(a).set("id", 7); }},
        {"id missing", [&](json::Value& a) { op(a).erase("id"); }},
        {"status queued", [&](json::Value& a) { op(a).set("status", "queued"); }},
        {"status case", [&](json::Value& a) { op(a).set("status", "Succeeded"); }},
        {"status missing", [&](json::Value& a) { op(a).erase("status"); }},
        {"succeeded as text", [&](json::Value& a) { rc(a).set("original_request_succeeded", "true"); }},
        {"succeeded missing", [&](json::Value& a) { rc(a).erase("original_request_succeeded"); }},
        {"reconciliation null", [&](json::Value& a) { rc(a).set("requires_reconciliation", nullptr); }},
        {"read_only false", [&](json::Value& a) { rc(a).set("read_only", false); }},
        {"read_only missing", [&](json::Value& a) { rc(a).erase("read_only"); }},
        {"request_matched false", [&](json::Value& a) { rc(a).set("request_matched", false); }},
        {"request_matched 1", [&](json::Value& a) { rc(a).set("request_matched", 1); }},
        {"other principal", [&](json::Value& a) { rc(a).set("original_principal_id", kOtherUser); }},
        {"principal missing", [&](json::Value& a) { rc(a).erase("original_principal_id"); }},
        {"task completion asserted", [&](json::Value& a) { rc(a).set("task_completion_asserted", true); }},
        {"task completion null", [&](json::Value& a) { rc(a).set("task_completion_asserted", nullptr); }},
        {"supplier reads", [&](json::Value& a) { rc(a).set("supplier_reads", true); }},
        {"supplier mutations", [&](json::Value& a) { rc(a).erase("supplier_mutations"); }},
        {"account as text", [&](json::Value& a) { op(a).set("account_id", "42"); }},
        {"account other", [&](json::Value& a) { op(a).set("account_id", 43); }},
        {"account 42.0", [&](json::Value& a) { op(a).set("account_id", *json::Value::number("42.0")); }},
        {"account 4.2e1", [&](json::Value& a) { op(a).set("account_id", *json::Value::number("4.2e1")); }},
        {"account missing", [&](json::Value& a) { op(a).erase("account_id"); }},
        {"succeeded but not", [&](json::Value& a) { rc(a).set("original_request_succeeded", false); }},
        {"failed yet succeeded",
         [&](json::Value& a) {
             // Refused: a failed status is paired with original_request_succeeded still true, even
             // though reconciliation is flagged.
             op(a).set("status", "failed");
             rc(a).set("requires_reconciliation", true);
         }},
        {"failed without reconciliation",
         [&](json::Value& a) {
             // Refused: a failed operation that does not require reconciliation.
             op(a).set("status", "failed");
             rc(a).set("original_request_succeeded", false);
         }},
        {"running without reconciliation",
         [&](json::Value& a) {
             // Refused: a running operation that does not require reconciliation, which
             // VerifiedOutcomes accepts only with reconciliation set.
             op(a).set("status", "running");
             rc(a).set("original_request_succeeded", false);
         }},
        {"action empty", [&](json::Value& a) { op(a).set("action", ""); }},
        {"action 129", [&](json::Value& a) { op(a).set("action", std::string(129, 'a')); }},
        {"action space", [&](json::Value& a) { op(a).set("action", "dns zone"); }},
        {"action slash", [&](json::Value& a) { op(a).set("action", "dns/zone"); }},
        {"action missing", [&](json::Value& a) { op(a).erase("action"); }},
        {"created without offset", [&](json::Value& a) { op(a).set("created_at", "2026-11-09T10:04:05"); }},
        {"created date only", [&](json::Value& a) { op(a).set("created_at", "2026-11-09"); }},
        {"created 30 February", [&](json::Value& a) { op(a).set("created_at", "2026-02-30T10:04:05Z"); }},
        {"created number", [&](json::Value& a) { op(a).set("created_at", 1762682645); }},
        {"updated missing", [&](json::Value& a) { op(a).erase("updated_at"); }},
        {"updated blank separator", [&](json::Value& a) { op(a).set("updated_at", "2026-11-09 10:04:05Z"); }},
    };
    for (const auto& c : cases) {
        json::Value answer = good_answer();
        // The change runs on a fresh copy each time, so cases never build on one another.
        c.change(answer);
        transport->sent.clear();
        transport->replies = {json_reply(answer), me_reply(kUser)};
        auto result = inspect(kOperation);
        expect_error(result, 6, kUnresolved, c.name);
        EXPECT_EQ(transport->sent.size(), 1u) << c.name;
        EXPECT_EQ(confirmations, 0) << c.name;
        EXPECT_EQ(t.app->errors, "") << c.name;
    }
}

// These sit at the edges of the refused forms: action at exactly 128 characters (129 is refused)
// and at one character, fractional seconds with a negative offset, and lower-case "t" and "z"
// separators.
TEST_F(Inspect, AcceptedFieldForms) {
    using Change = std::function<void(json::Value&)>;
    auto op = [](json::Value& a) -> json::Value& { return a.as_object()["operation"]; };
    const std::vector<std::pair<const char*, Change>> cases = {
        {"action 128", [&](json::Value& a) { op(a).set("action", std::string(128, 'Z')); }},
        {"action one", [&](json::Value& a) { op(a).set("action", "x"); }},
        {"created negative offset", [&](json::Value& a) { op(a).set("created_at", "2026-11-09T05:04:05.5-05:00"); }},
        {"created lower-case separators", [&](json::Value& a) { op(a).set("created_at", "2026-11-09t10:04:05z"); }},
    };
    for (const auto& [name, change] : cases) {
        json::Value answer = good_answer();
        change(answer);
        transport->replies = {json_reply(answer), me_reply(kUser)};
        t.app->errors.clear();
        auto result = inspect();
        expect_error(result, 6, kUnresolved, name);
        EXPECT_EQ(t.app->errors, summary("succeeded", true, false) + kGuidance) << name;
    }
}

// Only a succeeded operation with no reconciliation, an intent file present and the exact
// lower-case id as flag is acknowledged. Guidance is printed only for that outcome when no flag is
// given. Every verified case sends both requests and prints the summary. verify_binding runs 3
// times when the result is unresolved and 4 times when acknowledged.
TEST_F(Inspect, VerifiedOutcomes) {
    struct Case {
        const char* name;
        const char* status;
        bool succeeded;
        bool reconciliation;
        std::string flag;
        bool intent_file;
        bool acknowledged;
        bool guidance;
    };
    const std::string other = "1c8f7b2d-4e3a-4d6c-8b9f-2e3d4c5b6a7f";
    // The same id in upper case counts as another id and does not acknowledge.
    const std::string upper = "0B7E6A1C-3F2D-4C5B-9A8E-1D2C3B4A5F6E";
    const Case cases[] = {
        {"acknowledgeable, no flag", "succeeded", true, false, "", true, false, true},
        {"acknowledged", "succeeded", true, false, kOperation, true, true, false},
        {"another id", "succeeded", true, false, other, true, false, false},
        {"id in upper case", "succeeded", true, false, upper, true, false, false},
        {"reconciliation, no flag", "succeeded", true, true, "", true, false, false},
        {"reconciliation, flag", "succeeded", true, true, kOperation, true, false, false},
        {"failed, no flag", "failed", false, true, "", true, false, false},
        {"failed, flag", "failed", false, true, kOperation, true, false, false},
        {"running, flag", "running", false, true, kOperation, true, false, false},
        {"key without intent file, no flag", "succeeded", true, false, "", false, false, false},
        {"key without intent file, flag", "succeeded", true, false, kOperation, false, false, false},
    };
    for (const auto& c : cases) {
        json::Value answer = good_answer();
        answer.as_object()["operation"].set("status", c.status);
        answer.as_object()["receipt"].set("original_request_succeeded", c.succeeded);
        answer.as_object()["receipt"].set("requires_reconciliation", c.reconciliation);
        transport->sent.clear();
        transport->replies = {json_reply(answer), me_reply(kUser)};
        t.app->errors.clear();
        // Cleared so each case starts without a principal cached by an earlier iteration.
        t.app->principal_cache.reset();
        verifications = 0;
        confirmations = 0;
        auto result = inspect(c.flag, kUser, c.intent_file);
        std::string expected_errors = summary(c.status, c.succeeded, c.reconciliation);
        if (c.guidance) expected_errors += kGuidance;
        if (c.acknowledged) expected_errors += kAcknowledged;
        EXPECT_EQ(t.app->errors, expected_errors) << c.name;
        EXPECT_EQ(transport->sent.size(), 2u) << c.name;
        if (!c.acknowledged) {
            expect_error(result, 6, kUnresolved, c.name);
            EXPECT_EQ(confirmations, 0) << c.name;
            EXPECT_EQ(verifications, 3) << c.name;
            continue;
        }
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message();
        EXPECT_EQ(confirmations, 1) << c.name;
        EXPECT_EQ(verifications, 4) << c.name;
        // Operation members come back sorted, with "extra" dropped. The receipt gains
        // local_pending_resolved: true, and its other fields are kept.
        EXPECT_EQ(json::write_compact(result.value()),
                  std::string(R"({"data":null,"operation":{"account_id":42,"action":"dns.zone:create_v-2",)"
                              R"("created_at":"2026-11-09T10:04:05Z","id":"0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e",)"
                              R"("status":"succeeded","updated_at":"2026-11-09T11:04:06.123+01:00"},)"
                              R"("receipt":{"local_pending_resolved":true,"original_principal_id":")") +
                      kUser +
                      R"(","original_request_succeeded":true,"read_only":true,"request_matched":true,)"
                      R"("requires_reconciliation":false,"supplier_mutations":false,"supplier_reads":false,)"
                      R"("task_completion_asserted":false}})")
            << c.name;
    }
}

// The failing call number shows where each check sits. Call 1 fails before anything is sent. Calls
// 2 and 3 fail with only the receipt POST sent, so /me comes after the third check. Call 4 fails
// with both requests sent and the summary printed, but with confirm_intent never reached.
TEST_F(Inspect, BindingVerificationFailuresAreReturnedUnchanged) {
    struct Case {
        int failing_call;
        std::size_t sent;
        const char* flag;
    };
    // Before the request, after the reply, after the answer's verification,
    // and before the intent is confirmed.
    const Case cases[] = {{1, 0, kOperation}, {2, 1, kOperation}, {3, 1, kOperation}, {4, 2, kOperation}};
    for (const auto& c : cases) {
        transport->sent.clear();
        transport->replies = {json_reply(good_answer()), me_reply(kUser)};
        t.app->errors.clear();
        t.app->principal_cache.reset();
        verifications = 0;
        confirmations = 0;
        // Set per case after verifications is reset, so the count starts again at 1 and the chosen
        // call number lines up.
        fail_verification = c.failing_call;
        auto result = inspect(c.flag);
        expect_error(result, 6, kBindingReview, std::to_string(c.failing_call));
        EXPECT_EQ(transport->sent.size(), c.sent) << c.failing_call;
        EXPECT_EQ(verifications, c.failing_call);
        EXPECT_EQ(confirmations, 0);
        EXPECT_EQ(t.app->errors, c.failing_call == 4 ? summary("succeeded", true, false) : "") << c.failing_call;
    }
}

// The confirm error comes back with its own code 2. The summary has already been printed, but
// neither guidance nor the acknowledgement text is printed.
TEST_F(Inspect, IntentConfirmationErrorIsReturnedUnchanged) {
    confirm_error = error::Error(2, "The original request intent changed; inspect it before another action.");
    transport->replies = {json_reply(good_answer()), me_reply(kUser)};
    auto result = inspect(kOperation);
    expect_error(result, 2, "The original request intent changed; inspect it before another action.", "confirm");
    EXPECT_EQ(confirmations, 1);
    EXPECT_EQ(t.app->errors, summary("succeeded", true, false));
}

// /me replies checked after a good receipt. A principal other than the current one gives 6 and
// unresolved. An account list without 42 gives 4. A 401 gives 3, and a duplicate account id gives
// 3 with the invalid-identity message. Nothing is printed in any case, so the summary comes only
// after the connection checks pass.
TEST_F(Inspect, ConnectionChecksAfterTheAnswer) {
    struct Case {
        const char* name;
        Reply me;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"another principal", me_reply(kOtherUser), 6, kUnresolved},
        {"account no longer included", me_reply(kUser, "[7]"), 4,
         "The selected company is not included in this authenticated connection; no mutation was submitted."},
        {"identity refused", Reply{401, {"Content-Type: application/json"}, R"({"title":"nope"})"}, 3,
         "The authenticated connection could not be verified; no mutation was submitted."},
        {"identity invalid", me_reply(kUser, "[42,42]"), 3,
         "The authenticated connection identity is invalid; no mutation was submitted."},
    };
    for (const auto& c : cases) {
        transport->sent.clear();
        transport->replies = {json_reply(good_answer()), c.me};
        t.app->errors.clear();
        t.app->principal_cache.reset();
        confirmations = 0;
        auto result = inspect(kOperation);
        expect_error(result, c.code, c.message, c.name);
        EXPECT_EQ(confirmations, 0) << c.name;
        EXPECT_EQ(t.app->errors, "") << c.name;
    }
}

TEST_F(Inspect, CurrentPrincipalMayDifferFromTheOriginal) {
    // The usual reason for inspection: the connection now acts for someone
    // else. The receipt names the original; the connection must stay the
    // current one throughout.
    transport->replies = {json_reply(good_answer()), me_reply(kOtherUser)};
    // The original principal is kUser while the current grant and /me both report kOtherUser, so
    // /me is checked against the current principal.
    auto result = inspect(kOperation, kUser, true, kOtherUser);
    ASSERT_TRUE(result.ok()) << result.error().message();
    // The returned receipt still names the original principal, not the current one.
    EXPECT_EQ(result.value()["receipt"]["original_principal_id"].as_string(), kUser);
    EXPECT_EQ(confirmations, 1);
}

// Uses a real ConfigStore in a temporary directory and the overload that takes an IntentHandle and
// a MutationPin. Acknowledgement deletes only the intent file. The pin's binding file stays, and
// the pin still verifies in every case.
TEST_F(Inspect, OnTheIntentLedgerAndTheBinding) {
    struct Case {
        const char* name;
        std::string flag;
        bool acknowledged;
    };
    const Case cases[] = {
        {"review only", "", false},
        {"another operation", "1c8f7b2d-4e3a-4d6c-8b9f-2e3d4c5b6a7f", false},
        {"acknowledged", kOperation, true},
    };
    for (const auto& c : cases) {
        testing_support::TempDir dir;
        config::ConfigStore store(dir.path() / "config");
        auto bound = store.bound_intent(config::intent_scope("default", kOrigin), "POST", kMutationPath,
                                        *request.body, kUser, true);
        ASSERT_TRUE(bound.ok()) << bound.error().message();
        config::IntentHandle handle = std::move(bound).take().handle;
        ASSERT_TRUE(handle.path().has_value());
        const std::filesystem::path intent_file = *handle.path();
        // The key comes from the stored handle rather than kKey, and the receipt request must send
        // this key.
        const std::string key = handle.key();
        // The pin is acquired in the same store directory for account "42", with the handle's key,
        // the same principal, method and path.
        auto acquired = mutation_identity::MutationPin::acquire(store.dir(), kOrigin, "42", key, kUser, "POST",
                                                                kMutationPath);
        ASSERT_TRUE(acquired.ok()) << acquired.error().message();
        mutation_identity::MutationPin pin = std::move(acquired).take();

        transport->sent.clear();
        transport->replies = {json_reply(good_answer()), me_reply(kUser)};
        t.app->principal_cache.reset();
        inventory::Matches flags;
        if (!c.flag.empty()) flags.set_text("confirm-original-operation", c.flag);
        workflow::BoundAccess current{secret::Secret("token-current"), kUser};
        // The handle is moved in, while the pin stays with the test and is checked again
        // afterwards.
        auto result = workflow::inspect_original(*t.app, flags, session, request, std::move(handle), pin, current);

        ASSERT_EQ(transport->sent.size(), 2u) << c.name;
        auto sent_body = json::parse(*transport->sent[0].body);
        ASSERT_TRUE(sent_body.ok());
        EXPECT_EQ(sent_body.value()["original_key"].as_string(), key) << c.name;
        EXPECT_EQ(sent_body.value()["original_principal_id"].as_string(), kUser) << c.name;
        if (c.acknowledged) {
            EXPECT_TRUE(result.ok()) << c.name;
        } else {
            expect_error(result, 6, kUnresolved, c.name);
        }
        // The intent file is gone exactly when the operation was acknowledged.
        EXPECT_EQ(std::filesystem::exists(intent_file), !c.acknowledged) << c.name;
        EXPECT_TRUE(std::filesystem::exists(pin.binding_path())) << c.name;
        EXPECT_TRUE(pin.verify().ok()) << c.name << ": the pin stays held";
    }
}

// With no intent handle, the result is unresolved and nothing is sent, even with the correct flag
// and a held pin.
TEST_F(Inspect, WithoutIntentHandle) {
    testing_support::TempDir dir;
    auto acquired = mutation_identity::MutationPin::acquire(dir.path() / "config", kOrigin, "42", kKey, kUser,
                                                            "POST", kMutationPath);
    ASSERT_TRUE(acquired.ok()) << acquired.error().message();
    inventory::Matches flags;
    flags.set_text("confirm-original-operation", kOperation);
    workflow::BoundAccess current{secret::Secret("token-current"), kUser};
    auto result = workflow::inspect_original(*t.app, flags, session, request, std::nullopt, acquired.value(), current);
    expect_error(result, 6, kUnresolved, "no handle");
    EXPECT_TRUE(transport->sent.empty());
}

// The shared unresolved error has code 6 and the kUnresolved text.
TEST(Unresolved, Error) {
    EXPECT_EQ(workflow::unresolved_error().code(), 6);
    EXPECT_EQ(workflow::unresolved_error().message(), kUnresolved);
}

}  // namespace
