// Carrying out an ordinary plan: a GET is one read (or the plan's pages),
// any other method one send through its channel, --wait follows only a
// change, and each rewording applies only to the step it names.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "engine/workflow_perform.hpp"
#include "net/client.hpp"
#include "support/test_app.hpp"

namespace {

// Every sent URL begins with this origin; Transport::perform cuts that many characters off the
// front, so `sent` holds only method and path, such as "GET /api/v1/accounts/42/things/7".
constexpr const char* kOrigin = "https://portal.example";
constexpr const char* kJson = "application/json";
// The refusal a protected-reply send is expected to give when its answer is not declared as JSON.
constexpr const char* kProtectedType =
    "The protected response had an unexpected content type; inspect the original intent.";

// One canned answer. The type defaults to JSON, so most cases list only a body.
struct Reply {
    std::string body;
    std::string type = kJson;
};

// Serves the replies in order; once they run out, nothing answers.
class Transport : public client::Transport {
public:
    // Logs the method, path and headers of each request before it answers. With the queue empty it
    // reports a connect failure and no response. Otherwise it always answers status 200 with one
    // Content-Type line, so refusals in these tests come from the content type, the projection or
    // an empty queue, never from the status.
    client::TransportResult perform(const client::TransportRequest& r) override {
        sent.push_back(r.method + " " + r.url.substr(std::string(kOrigin).size()));
        headers.push_back(r.headers);
        client::TransportResult result;
        if (replies.empty()) {
            result.failure = client::Failure::connect;
            return result;
        }
        result.responded = true;
        result.status = 200;
        result.header_lines = {"Content-Type: " + replies.front().type};
        result.body = replies.front().body;
        replies.pop_front();
        return result;
    }

    // Needs an exact, case-sensitive match of both name and value on the request at `index`. `at`
    // throws if fewer requests were sent.
    bool had_header(std::size_t index, std::string_view name, std::string_view value) const {
        for (const auto& [n, v] : headers.at(index)) {
            if (n == name && v == value) return true;
        }
        return false;
    }

    // Consumed from the front, one per request, in the order the engine sends them.
    std::deque<Reply> replies;
    std::vector<std::string> sent;
    // Kept parallel to `sent`: entry i holds the headers of request i.
    std::vector<std::vector<std::pair<std::string, std::string>>> headers;
};

// Read-only entries: the send goes straight out, without a prompt or a key.
const std::string kCapabilities =
    R"({"data":{"operations":[)"
    R"({"enabled":true,"method":"POST","path":"/accounts/{account}/things","read_only":true},)"
    R"({"enabled":true,"method":"POST","path":"/accounts/{account}/dns/change-plans","read_only":true}]}})";
// Carries an operation id, so following this answer reads "/operations/op-1".
const std::string kAnswer = R"({"data":{"id":7},"operation":{"id":"op-1"}})";
// The test projection's value for kAnswer.
const std::string kShown = R"({"operation":{"id":"op-1"},"shown":{"id":7}})";
// The operation's own record, returned as the third reply when a send is followed.
const std::string kOperation = R"({"data":{"id":"op-1","account_id":42,"status":"succeeded"}})";

// Pages "/things?cursor=N" until the cursor says otherwise.
struct Things : workflow::PagedRead {
    std::string path = "/things";
    std::string page_path() const override { return path; }
    Result<json::Value> project(const json::Value& page) const override {
        if (page.find("refuse") != nullptr) return error::Error(6, "page refused");
        return page;
    }
    Status next(std::string_view cursor) override {
        // Replaces the whole path rather than appending, so the second page is "/things?cursor=c2"
        // and not a chain of cursors.
        path = "/things?cursor=" + text::form_encode(cursor);
        return ok_status();
    }
};

class Perform : public ::testing::Test {
protected:
    // The env hook answers nullopt for every name, so no environment variable reaches the client.
    // The sleep hook returns at once, so waiting costs no time. Profile account "42" is why each
    // sent path carries "/accounts/42".
    void SetUp() override {
        t.app->environment_token = secret::Secret("tok");
        t.app->credential_store = std::make_unique<testing_support::NoSecrets>();
        client::Options options;
        options.transport = transport;
        options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
        options.sleep = [](client::Clock::duration) {};
        client.emplace(std::move(client::Client::create(kOrigin, options)).take());
        session.client = &*client;
        session.profile_name = "default";
        session.profile = config::Profile{kOrigin, "42", ""};
    }

    // The projection counts its calls, so tests can check it ran once on success and not at all
    // when a reply was refused before it. It refuses any answer with a "refuse" key (code 6). It
    // moves "data" to "shown" and copies "operation" when present, which yields kShown for
    // kAnswer.
    Result<json::Value> run(workflow::Request request, const workflow::PerformOptions& options = {}) {
        auto projection = [this](const json::Value& answer) -> Result<json::Value> {
            ++projections;
            if (answer.find("refuse") != nullptr) return error::Error(6, "answer refused");
            json::Value shown = json::Value::object();
            shown.set("shown", answer["data"]);
            if (const json::Value* operation = answer.find("operation")) shown.set("operation", *operation);
            return shown;
        };
        return workflow::perform(*t.app, flags, session, std::move(request), projection, options);
    }

    // Sets only the --wait and --timeout flags. The POST test shows this alone does not follow:
    // `PerformOptions::follow` must also be true.
    void wait() {
        flags.set_bool("wait", true);
        flags.set_text("timeout", "1m");
    }

    testing_support::TestApp t;
    std::shared_ptr<Transport> transport = std::make_shared<Transport>();
    std::optional<client::Client> client;
    workflow::Session session;
    inventory::Matches flags;
    int projections = 0;
};

const workflow::Reword kReadReworded = [](error::Error e) { return error::Error(e.code(), "read reworded"); };
const workflow::Reword kSendReworded = [](error::Error e) { return error::Error(e.code(), "send reworded"); };

// Both --wait and follow are set, yet only one request goes out and no capabilities read comes
// first. The relative "/things/7" gains the "/api/v1/accounts/42" prefix.
TEST_F(Perform, AGetIsOneReadWithItsHeadersAndIsNeverFollowed) {
    wait();
    transport->replies = {{kAnswer}};
    auto result = run(workflow::Request("GET", "/things/7", json::Value::object(), {{"X-Trace", "a"}}),
                      {.follow = true});
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(json::write_compact(*result), kShown);
    EXPECT_EQ(transport->sent, std::vector<std::string>{"GET /api/v1/accounts/42/things/7"});
    EXPECT_TRUE(transport->had_header(0, "X-Trace", "a"));
    EXPECT_EQ(projections, 1);
}

// The request's "/elsewhere" is never read, because the plan's `page_path` decides what is
// fetched. The first page's next_cursor "c2" leads to a second read, and that page has no meta, so
// reading stops. The data arrays [1] and [2] are joined into one.
TEST_F(Perform, AGetOfAPagedPlanReadsEveryPageWithAll) {
    flags.set_bool("all", true);
    transport->replies = {{R"({"data":[1],"meta":{"next_cursor":"c2"}})"}, {R"({"data":[2]})"}};
    Things plan;
    auto result = workflow::perform(*t.app, flags, session, plan, workflow::Request("GET", "/elsewhere"));
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(json::write_compact(*result), R"({"data":[1,2]})");
    EXPECT_EQ(transport->sent, (std::vector<std::string>{"GET /api/v1/accounts/42/things",
                                                         "GET /api/v1/accounts/42/things?cursor=c2"}));
}

// Each case reads capabilities first and then sends once. The plain channel accepts a text/plain
// answer. The protected channel refuses it before the projection runs, which is why `projections`
// stays 0.
TEST_F(Perform, AChangeIsSentOnceThroughItsChannel) {
    struct Case {
        workflow::Channel channel;
        const char* reply_type;
        const char* refusal;  // null: accepted
    } cases[] = {
        {workflow::Channel::plain, kJson, nullptr},
        // Only the protected reply insists on its declared type.
        {workflow::Channel::plain, "text/plain", nullptr},
        {workflow::Channel::protected_reply, kJson, nullptr},
        {workflow::Channel::protected_reply, "text/plain", kProtectedType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.reply_type) + (c.channel == workflow::Channel::plain ? " plain" : " protected"));
        // The fixture lives across all cases, so the log and the counter are reset for each one.
        transport->sent.clear();
        projections = 0;
        // The first reply answers the capabilities read. Its entry is marked read_only, so the
        // POST goes out with no prompt.
        transport->replies = {{kCapabilities}, {kAnswer, c.reply_type}};
        auto result = run(workflow::Request("POST", "/things", json::Value::object()), {.channel = c.channel});
        EXPECT_EQ(transport->sent, (std::vector<std::string>{"GET /api/v1/accounts/42/capabilities",
                                                             "POST /api/v1/accounts/42/things"}));
        if (c.refusal == nullptr) {
            ASSERT_TRUE(result.ok()) << result.error().message();
            EXPECT_EQ(json::write_compact(*result), kShown);
            EXPECT_EQ(projections, 1);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().message(), c.refusal);
            EXPECT_EQ(projections, 0);
        }
    }
}

// A quote proposal on a non-quote path is refused before anything is sent, not even the
// capabilities read.
TEST_F(Perform, AProposalChannelKeepsItsOneRoute) {
    transport->replies = {{kCapabilities}, {kAnswer}};
    auto proposal = run(workflow::Request("POST", "/dns/change-plans", json::Value::object()),
                        {.channel = workflow::Channel::dns_proposal});
    ASSERT_TRUE(proposal.ok()) << proposal.error().message();
    EXPECT_EQ(transport->sent.back(), "POST /api/v1/accounts/42/dns/change-plans");

    transport->sent.clear();
    auto quote = run(workflow::Request("POST", "/things", json::Value::object()),
                     {.channel = workflow::Channel::quote_proposal});
    ASSERT_FALSE(quote.ok());
    EXPECT_EQ(quote.error().message(), "Only a canonical priced quote may use the local review workflow.");
    EXPECT_TRUE(transport->sent.empty());
}

// Without follow, two requests go out and the result is the projection. With follow, a third read
// of the named operation is made and its raw record becomes the result, so "data.status" is
// checked instead of kShown.
TEST_F(Perform, WaitFollowsTheNamedOperationOnlyWhenAsked) {
    wait();
    for (const bool follow : {false, true}) {
        SCOPED_TRACE(follow);
        transport->sent.clear();
        transport->replies = {{kCapabilities}, {kAnswer}, {kOperation}};
        auto result = run(workflow::Request("POST", "/things", json::Value::object()), {.follow = follow});
        ASSERT_TRUE(result.ok()) << result.error().message();
        if (follow) {
            EXPECT_EQ((*result)["data"]["status"], json::Value("succeeded"));
            EXPECT_EQ(transport->sent.back(), "GET /api/v1/accounts/42/operations/op-1");
        } else {
            EXPECT_EQ(json::write_compact(*result), kShown);
            EXPECT_EQ(transport->sent.size(), 2u);
        }
    }
}

// An unanswered read takes the read rewording. A plan's refusal of an answer it did read keeps its
// own message. On a send, both a missing answer and a refused answer take the send rewording.
TEST_F(Perform, EachRewordingAppliesOnlyToItsOwnStep) {
    const workflow::PerformOptions both{.read_failed = kReadReworded, .send_failed = kSendReworded};
    struct Case {
        const char* name;
        const char* method;
        std::deque<Reply> replies;
        const char* message;
    } cases[] = {
        {"read not answered", "GET", {}, "read reworded"},
        // The plan's own refusal of an answer it read stays its own.
        {"read answer refused", "GET", {{R"({"refuse":true})"}}, "answer refused"},
        {"send not answered", "POST", {{kCapabilities}}, "send reworded"},
        {"send answer refused", "POST", {{kCapabilities}, {R"({"refuse":true})"}}, "send reworded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A "not answered" case leaves the queue empty at its request, so that request gets a
        // connect failure: the GET at once, the POST after the capabilities reply.
        transport->replies = c.replies;
        auto result = run(workflow::Request(c.method, "/things", json::Value::object()), both);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), c.message);
    }

    // A paged read is reworded whatever it refuses, its pages included.
    transport->replies = {{R"({"refuse":true})"}};
    // Things refuses the first page with its own "page refused". Unlike the unpaged read above,
    // that refusal still comes back reworded.
    Things plan;
    auto paged = workflow::perform(*t.app, flags, session, plan, workflow::Request("GET", "/things"), both);
    ASSERT_FALSE(paged.ok());
    EXPECT_EQ(paged.error().message(), "read reworded");
}

// A value is written as two-space-indented JSON plus a newline. A failure is returned unchanged
// and leaves the output empty.
TEST_F(Perform, PrintWipedPrintsAValueAndPassesAFailureUnprinted) {
    json::Value value = json::Value::object();
    value.set("id", 7);
    ASSERT_TRUE(workflow::print_wiped(*t.app, flags, std::move(value)).ok());
    EXPECT_EQ(t.app->output, "{\n  \"id\": 7\n}\n");

    t.app->output.clear();
    Status failed = workflow::print_wiped(*t.app, flags, error::Error(6, "refused"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "refused");
    EXPECT_TRUE(t.app->output.empty());
}

}  // namespace
