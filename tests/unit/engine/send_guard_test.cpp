// The guarded original send: the caller's guard runs before the key is
// used, before the one send and after it; a guard error ends the send as it
// is, and a reply that arrived is not shown.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "engine/workflow.hpp"
#include "support/test_app.hpp"

namespace {

constexpr const char* kOrigin = "https://portal.example";
constexpr const char* kUser = "user:5d1f0c9e-8a7b-4c3d-9e2f-1a0b9c8d7e6f";
constexpr const char* kKey = "original-key-0123456789abcdef";
constexpr const char* kPath = "/api/v1/accounts/42/things";

class Transport : public client::Transport {
public:
    client::TransportResult perform(const client::TransportRequest& r) override {
        sent.push_back(r.method + " " + r.url.substr(std::string(kOrigin).size()));
        client::TransportResult result;
        if (replies.empty()) {
            result.failure = client::Failure::connect;
            return result;
        }
        result.responded = true;
        result.status = 200;
        result.header_lines = {"Content-Type: application/json"};
        result.body = replies.front();
        replies.pop_front();
        return result;
    }
    std::deque<std::string> replies;
    std::vector<std::string> sent;
};

const std::string kCapabilities =
    R"({"data":{"account_id":42,"operations":[{"enabled":true,"method":"POST","path":"/accounts/{account}/things","read_only":false}]}})";
const std::string kMe = std::string(R"({"data":{"principal_id":")") + kUser + R"(","account_ids":[42]}})";
const std::string kAnswer = R"({"data":{"id":7}})";

struct Outcome {
    Result<json::Value> result = json::Value();
    int guard_calls = 0;
    int projections = 0;
    std::vector<std::string> sent;
    std::string errors;  // what the user was told on standard error
};

// Runs one guarded send whose guard fails on call fail_at (0: never); the
// portal answers with replies until they run out, then drops the connection.
Outcome guarded(int fail_at, std::deque<std::string> replies = {kCapabilities, kMe, kAnswer}) {
    testing_support::TestApp t;
    t.app->environment_token = secret::Secret("tok");
    t.app->credential_store = std::make_unique<testing_support::NoSecrets>();
    auto transport = std::make_shared<Transport>();
    transport->replies = std::move(replies);
    client::Options options;
    options.transport = transport;
    client::Client http = std::move(client::Client::create(kOrigin, options)).take();
    workflow::Session session;
    session.client = &http;
    session.profile_name = "default";
    session.profile = config::Profile{kOrigin, "42", ""};
    workflow::Request request("POST", kPath, json::Value::object());

    Outcome run;
    const error::Error refusal(6, "The reviewed original changed; nothing more was done.");
    auto guard = [&]() -> Status {
        ++run.guard_calls;
        if (run.guard_calls == fail_at) return refusal;
        return {};
    };
    auto projection = [&](const json::Value& reply) -> Result<json::Value> {
        ++run.projections;
        return reply;
    };
    run.result = workflow::send_original_guarded(*t.app, inventory::Matches(), session, request, kKey, guard,
                                                 projection);
    run.sent = transport->sent;
    run.errors = t.app->errors;
    return run;
}

TEST(SendOriginalGuarded, TheGuardRunsBeforeTheKeyBeforeAndAfterTheSend) {
    Outcome ok = guarded(0);
    ASSERT_TRUE(ok.result.ok()) << ok.result.error().message();
    EXPECT_EQ(json::write_compact(*ok.result), kAnswer);
    EXPECT_EQ(ok.guard_calls, 3);
    EXPECT_EQ(ok.projections, 1);
    EXPECT_EQ(ok.sent, (std::vector<std::string>{"GET /api/v1/accounts/42/capabilities", "GET /api/v1/me",
                                                 std::string("POST ") + kPath}));
}

TEST(SendOriginalGuarded, AGuardErrorEndsTheSendUnchanged) {
    for (int fail_at = 1; fail_at <= 3; ++fail_at) {
        SCOPED_TRACE(fail_at);
        Outcome run = guarded(fail_at);
        ASSERT_FALSE(run.result.ok());
        EXPECT_EQ(run.result.error().code(), 6);
        EXPECT_EQ(run.result.error().message(), "The reviewed original changed; nothing more was done.");
        EXPECT_EQ(run.guard_calls, fail_at);
        // Only the last guard comes after the send, and its reply is not shown.
        EXPECT_EQ(run.sent.back() == std::string("POST ") + kPath, fail_at == 3);
        EXPECT_EQ(run.projections, 0);
        // A refusal before the send says that nothing went out; the caller's
        // key is no intent to reuse, so no intent line is written.
        EXPECT_EQ(run.errors, fail_at < 3 ? "The check before sending failed; no request was submitted.\n" : "");
    }
}

TEST(SendOriginalGuarded, ALostAnswerLeavesTheNoticeToTheCaller) {
    Outcome run = guarded(0, {kCapabilities, kMe});
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error().code(), 1);
    EXPECT_EQ(run.sent.back(), std::string("POST ") + kPath);
    EXPECT_EQ(run.errors, "");
}

}  // namespace
