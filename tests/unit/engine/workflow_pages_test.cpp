/*
 * Tests for workflow::read_pages, which returns the projection of one page or, when all is set,
 * follows each page's meta.next_cursor and joins the data arrays. The ReadPages fixture builds a
 * client over a fake transport that serves bodies by request index and records each URL and
 * method. The fixture also sets an environment token and a keychain that fails the test if
 * touched. ListPlan plays the paged read: it gives the path, returns pages unchanged or a chosen
 * error, and rebuilds the path from each cursor. The cases cover joining pages, first pages passed
 * through, refused cursors, page and item limits, and errors from the account check, projection
 * and next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/client.hpp"
#include "state/credentials.hpp"
#include "core/json.hpp"
#include "support/test_app.hpp"
#include "core/text.hpp"
#include "engine/workflow_pages.hpp"

namespace {

// Serves one answer per GET from a function of the request's index.
class FakeTransport : public client::Transport {
public:
    // The URL and method are recorded first, so the index handed to serve is urls.size() - 1: 0
    // for the first request. Every answer is a 200 with a JSON content type.
    client::TransportResult perform(const client::TransportRequest& r) override {
        urls.push_back(r.url);
        methods.push_back(r.method);
        client::TransportResult result;
        result.responded = true;
        result.status = 200;
        result.header_lines = {"Content-Type: application/json"};
        result.body = serve(urls.size() - 1);
        return result;
    }

    // This must be set before the first request, because calling an empty std::function throws.
    std::function<std::string(std::size_t index)> serve;
    std::vector<std::string> urls;
    std::vector<std::string> methods;
};

// The environment token is used; the keychain must never be asked.
class NoKeychain final : public credentials::SecretStore {
public:
    // Every override goes through unexpected(), which records a non-fatal failure and returns an
    // error, so any keychain use fails the test without stopping it.
    Result<secret::Secret> get(std::string_view) override { return unexpected(); }
    Status set(std::string_view, std::string_view) override { return unexpected(); }
    Status remove(std::string_view) override { return unexpected(); }
    Result<bool> compare_and_set(std::string_view, std::string_view, std::string_view) override {
        return unexpected();
    }
    Result<bool> compare_and_delete(std::string_view, std::string_view) override { return unexpected(); }
    Result<bool> clear_corrupt(std::string_view) override { return unexpected(); }

private:
    static error::Error unexpected() {
        ADD_FAILURE() << "keychain used";
        return error::Error(1, "keychain used");
    }
};

// cursors records, in order, every cursor handed to next. refuse_project and refuse_next make
// those steps return the given error instead.
struct ListPlan : workflow::PagedRead {
    std::string path = "/users?limit=100";
    std::vector<std::string> cursors;
    std::optional<error::Error> refuse_project, refuse_next;

    std::string page_path() const override { return path; }
    Result<json::Value> project(const json::Value& page) const override {
        if (refuse_project) return *refuse_project;
        return page;
    }
    // The cursor is recorded before any refusal, so a test can see that it arrived even when it is
    // refused.
    Status next(std::string_view cursor) override {
        cursors.emplace_back(cursor);
        if (refuse_next) return *refuse_next;
        // The whole path is replaced, so cursors never pile up. form_encode turns "c 2" into
        // "c+2", as the expected URLs show.
        path = "/users?limit=100&cursor=" + text::form_encode(cursor);
        return ok_status();
    }
};

// {"data":[first, ..., first+count-1],"meta":{"next_cursor":cursor}}; cursor
// is JSON text, empty for no "meta".
std::string page(int first, int count, std::string_view cursor) {
    std::string body = "{\"data\":[";
    for (int i = 0; i < count; ++i) {
        if (i > 0) body += ',';
        body += std::to_string(first + i);
    }
    body += ']';
    // For example, page(0, 2, "null") gives {"data":[0,1],"meta":{"next_cursor":null}}, while
    // "\"c1\"" gives a string cursor and "5" a number.
    if (!cursor.empty()) body += ",\"meta\":{\"next_cursor\":" + std::string(cursor) + "}";
    return body + "}";
}

json::Value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? std::move(v).take() : json::Value();
}

// Each URL the transport sees is this prefix plus the plan's path. The trailing 7 matches the
// profile account set in SetUp.
constexpr const char* kBase = "https://portal.example/api/v1/accounts/7";

class ReadPages : public ::testing::Test {
protected:
    void SetUp() override {
        t.app->environment_token = secret::Secret("tok");
        t.app->credential_store = std::make_unique<NoKeychain>();
        client::Options options;
        options.transport = transport;
        // The client sees no environment variables, and its sleeps return at once.
        options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
        options.sleep = [](client::Clock::duration) {};
        auto made = client::Client::create("https://portal.example", std::move(options));
        ASSERT_TRUE(made.ok());
        // The client comes from a Result-returning factory, so it lives in an optional. session
        // keeps a raw pointer to it, which is valid as long as the fixture lives.
        client.emplace(std::move(made).take());
        session.client = &*client;
        session.profile_name = "default";
        session.profile = config::Profile{"https://portal.example", "7", ""};
    }

    // Serves the bodies in order.
    void serve(std::vector<std::string> bodies) {
        // Requests past the end of the list get "{}".
        transport->serve = [bodies = std::move(bodies)](std::size_t i) {
            return i < bodies.size() ? bodies[i] : std::string("{}");
        };
    }

    Result<json::Value> read(bool all) { return workflow::read_pages(*t.app, flags, session, plan, all); }

    testing_support::TestApp t;
    // The client's options share this transport, and the fixture keeps its own reference to
    // inspect what was sent.
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::optional<client::Client> client;
    workflow::Session session;
    inventory::Matches flags;
    ListPlan plan;
};

TEST_F(ReadPages, AllJoinsThreePagesInOrderWithTheLastMeta) {
    // The third page carries its own meta, which must survive unchanged.
    std::string third = page(200, 100, "");
    // Inserted just before the page's closing brace, so the object gains a full meta with a total.
    third.insert(third.size() - 1, R"(,"meta":{"next_cursor":null,"total":300})");
    serve({page(0, 100, "\"c1\""), page(100, 100, "\"c 2\""), third});

    // Three pages of 100 must join into data 0..299 in order. The last page's meta is kept
    // unchanged, and the result holds only data and meta.
    auto result = read(true);
    ASSERT_TRUE(result.ok()) << result.error().message();
    const json::Array& data = result->find("data")->as_array();
    ASSERT_EQ(data.size(), 300u);
    for (std::size_t i = 0; i < data.size(); ++i) EXPECT_EQ(data[i].number_text(), std::to_string(i));
    EXPECT_EQ(json::write_compact(*result->find("meta")), R"({"next_cursor":null,"total":300})");
    EXPECT_EQ(result->size(), 2u);
    EXPECT_EQ(plan.cursors, (std::vector<std::string>{"c1", "c 2"}));
    EXPECT_EQ(transport->urls, (std::vector<std::string>{std::string(kBase) + "/users?limit=100",
                                                         std::string(kBase) + "/users?limit=100&cursor=c1",
                                                         std::string(kBase) + "/users?limit=100&cursor=c+2"}));
    EXPECT_EQ(transport->methods, (std::vector<std::string>{"GET", "GET", "GET"}));
}

// Without all, there is one GET and the first page comes back as projected. next is never called,
// even though the page carries a cursor.
TEST_F(ReadPages, WithoutAllOneGetAndTheProjectionUnchanged) {
    serve({page(0, 3, "\"c1\""), page(3, 3, "")});
    auto result = read(false);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value(), parsed(page(0, 3, "\"c1\"")));
    EXPECT_EQ(transport->urls.size(), 1u);
    EXPECT_TRUE(plan.cursors.empty());
}

// With --all, answers that end the run or are given back as they are.
TEST_F(ReadPages, AllEndsOrPassesThrough) {
    // A cursor of exactly kMaxCursorBytes is still followed.
    const std::string long_cursor(workflow::kMaxCursorBytes, 'k');
    struct Case {
        const char* name;
        std::vector<std::string> bodies;
        std::string expected;
        std::size_t gets;
    } cases[] = {
        {"null cursor", {page(0, 2, "null")}, page(0, 2, "null"), 1},
        {"empty cursor", {page(0, 2, "\"\"")}, page(0, 2, "\"\""), 1},
        {"no meta", {page(0, 2, "")}, page(0, 2, ""), 1},
        {"empty meta", {R"({"data":[1],"meta":{}})"}, R"({"data":[1],"meta":{}})", 1},
        {"meta not an object", {R"({"data":[1],"meta":"c1"})"}, R"({"data":[1],"meta":"c1"})", 1},
        {"no next_cursor", {R"({"data":[1],"meta":{"total":1}})"}, R"({"data":[1],"meta":{"total":1}})", 1},
        {"single resource", {R"({"data":{"id":1},"meta":{"next_cursor":"c1"}})"},
         R"({"data":{"id":1},"meta":{"next_cursor":"c1"}})", 1},
        {"first page not an object", {"[1,2]"}, "[1,2]", 1},
        {"first page empty object", {"{}"}, "{}", 1},
        {"first page without data", {R"({"meta":{"next_cursor":"c1"}})"}, R"({"meta":{"next_cursor":"c1"}})", 1},
        {"cursor of the largest size",
         {page(0, 1, json::quote(long_cursor)), page(1, 1, "null")},
         page(0, 2, "null"),
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transport->urls.clear();
        // The plan is reset for each case, so after the loop cursors holds only the last case's
        // cursor.
        plan = ListPlan{};
        serve(c.bodies);
        auto result = read(true);
        ASSERT_TRUE(result.ok()) << result.error().message();
        EXPECT_EQ(result.value(), parsed(c.expected));
        EXPECT_EQ(transport->urls.size(), c.gets);
    }
    EXPECT_EQ(plan.cursors, std::vector<std::string>{long_cursor});
}

TEST_F(ReadPages, Refusals) {
    constexpr const char* kRepeated = "Server repeated a pagination cursor.";
    constexpr const char* kInvalidCursor = "Invalid pagination cursor.";
    constexpr const char* kTooMany = "Collection exceeds safe export limit; use pagination.";
    constexpr const char* kInvalidJson = "The server or file returned invalid JSON.";
    // One byte over the cursor limit, quoted as a JSON string.
    const std::string too_long = json::quote(std::string(workflow::kMaxCursorBytes + 1, 'k'));
    struct Case {
        const char* name;
        std::string first_path;
        std::vector<std::string> bodies;
        const char* message;
        std::size_t gets;
    } cases[] = {
        {"cursor received twice", "/users?limit=100", {page(0, 1, "\"c1\""), page(1, 1, "\"c1\"")}, kRepeated, 2},
        {"cursor given with the first page", "/users?limit=100&cursor=abc", {page(0, 1, "\"abc\"")}, kRepeated, 1},
        {"encoded cursor of the first page", "/users?a=1&&cursor=a+b%21", {page(0, 1, "\"a b!\"")}, kRepeated, 1},
        {"numeric cursor", "/users", {page(0, 1, "5")}, kInvalidCursor, 1},
        {"boolean cursor", "/users", {page(0, 1, "false")}, kInvalidCursor, 1},
        {"object cursor", "/users", {page(0, 1, "{}")}, kInvalidCursor, 1},
        {"cursor one byte too long", "/users", {page(0, 1, too_long)}, kInvalidCursor, 1},
        {"one item too many", "/users", {page(0, 100000, "\"c1\""), page(0, 1, "null")}, kTooMany, 2},
        {"later page with a single resource", "/users", {page(0, 2, "\"c1\""), R"({"data":{"id":1}})"},
         kInvalidJson, 2},
        {"later page not an object", "/users", {page(0, 2, "\"c1\""), "[1]"}, kInvalidJson, 2},
        {"later page empty object", "/users", {page(0, 2, "\"c1\""), "{}"}, kInvalidJson, 2},
        {"later page without data", "/users", {page(0, 0, "\"c1\""), R"({"meta":{}})"}, kInvalidJson, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transport->urls.clear();
        plan = ListPlan{};
        plan.path = c.first_path;
        serve(c.bodies);
        auto result = read(true);
        ASSERT_FALSE(result.ok());
        // Every refusal made by read_pages itself has code 1.
        EXPECT_EQ(result.error().code(), 1);
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(transport->urls.size(), c.gets);
    }
}

TEST_F(ReadPages, ExactlyTheItemLimitIsAccepted) {
    // 99999 + 1 items is exactly kMaxPagedItems, and that count is accepted.
    serve({page(0, 99999, "\"c1\""), page(99999, 1, "null")});
    auto result = read(true);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->find("data")->size(), workflow::kMaxPagedItems);
}

TEST_F(ReadPages, TenThousandPagesAtMost) {
    // Without endless, the page at index kMaxPages - 1 has a null cursor, so exactly kMaxPages
    // GETs succeed. With endless, every page gives a new cursor, and the read stops after
    // kMaxPages GETs with no further request.
    for (bool endless : {false, true}) {
        SCOPED_TRACE(endless);
        transport->urls.clear();
        plan = ListPlan{};
        transport->serve = [endless](std::size_t i) {
            bool last = !endless && i + 1 == workflow::kMaxPages;
            return page(static_cast<int>(i), 1, last ? "null" : "\"c" + std::to_string(i) + "\"");
        };
        auto result = read(true);
        EXPECT_EQ(transport->urls.size(), workflow::kMaxPages);
        if (endless) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().code(), 1);
            EXPECT_EQ(result.error().message(), "Pagination exceeded its safety limit.");
        } else {
            ASSERT_TRUE(result.ok()) << result.error().message();
            EXPECT_EQ(result->find("data")->size(), workflow::kMaxPages);
        }
    }
}

// The errors of the account, the projection and the plan's cursor check
// come back as they were given.
TEST_F(ReadPages, ErrorsOfOthersUnchanged) {
    struct Case {
        const char* name;
        std::string account;
        std::optional<error::Error> refuse_project, refuse_next;
        int code;
        const char* message;
        std::size_t gets;
    } cases[] = {
        {"account not numeric", "acme", std::nullopt, std::nullopt, 2,
         "Select a numeric company account with --account ID or orvanta context use --account NAME.", 0},
        {"projection refused", "7", error::Error(6, "projection refused"), std::nullopt, 6, "projection refused", 1},
        {"cursor refused", "7", std::nullopt, error::Error(2, "cursor refused"), 2, "cursor refused", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transport->urls.clear();
        plan = ListPlan{};
        plan.refuse_project = c.refuse_project;
        plan.refuse_next = c.refuse_next;
        // The account is set on the session's profile directly, overriding the "7" from SetUp.
        session.profile.account = c.account;
        serve({page(0, 1, "\"c1\""), page(1, 1, "null")});
        auto result = read(true);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().code(), c.code);
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(transport->urls.size(), c.gets);
    }
}

}  // namespace
