/*
 * Tests the admin announcements module. `prepare_plan` turns command words and a stdin document
 * into a Plan for review, send or get, and any refused input fails with code 2 and one usage
 * message. `project` checks a server answer against its plan and trims it, refusing with code 6
 * and a fixed message that names no recipient or message. The `prepared` helper parses the words
 * with inventory, requires a Run result, and feeds the document through a `StringReader` with
 * account "42".
 */
#include "modules/admin_announcements/admin_announcements.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/inventory.hpp"
#include "core/io.hpp"
#include "core/json.hpp"

namespace {

using Words = std::vector<std::string>;

const std::string kInvalid =
    "Use admin announcements companies|users review|send --input FILE, or get ORIGINAL_UUID. Review the exact "
    "recipients and message before --yes; uncertain SMTP acceptance is never automatically resent.";
const std::string kUnconfirmed =
    "The original announcement response was not verified. Preserve its original UUID and request key; no private "
    "message or recipient evidence was displayed.";
// A UUID-shaped intent id and a 64-character lowercase hex review version, which the send
// documents echo back.
const std::string U = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";

// On a parse failure it records a test failure and returns a null value, so the calling test
// continues.
json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

Result<std::optional<admin_announcements::Plan>> prepared(const Words& args, const std::string& stdin_text = "") {
    inventory::Parsed parsed = inventory::parse(args);
    EXPECT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
    io::StringReader reader(stdin_text);
    modules::PrepareInput in{parsed.path, parsed.leaf, parsed.arguments, "42", "https://portal.example", reader};
    return admin_announcements::prepare_plan(in);
}

// The smallest accepted send document. `more` is spliced in just before the closing brace to add
// fields.
std::string send_doc(const std::string& more) {
    return R"({"subject":"Hi","body":"Text","intent_id":")" + U + R"(","review_version":")" + V +
           R"(","reviewed_at":5,"confirm_recipient_count":3)" + more + "}";
}

// These rows fix the limits. A subject needs 1 to 255 characters and no newline, and a body 1 to
// 100,000. "ids", when given, must be a non-empty list of positive integers, with up to 1000
// entries and duplicates allowed. A review refuses an intent_id. A send needs --yes and refuses
// --dry-run and unknown fields. It accepts the UUID in upper case but refuses a version whose
// first character is replaced by "A".
TEST(AnnouncementsPrepare, DocumentsAndFlags) {
    struct Case {
        Words args;
        std::string doc;
        bool ok;
    };
    const Words review = {"admin", "announcements", "users", "review", "--input", "-"};
    const Words send = {"admin", "announcements", "companies", "send", "--input", "-", "--yes"};
    const std::string subject255 = std::string(255, 's');
    const std::string body100k = std::string(100000, 'b');
    std::string ids1000 = "[";
    // `i % 7 + 1` gives values 1 to 7 over and over, so the list is both 1000 long and full of
    // duplicates.
    for (int i = 1; i <= 1000; ++i) ids1000 += (i > 1 ? "," : "") + std::to_string(i % 7 + 1);
    ids1000 += "]";
    const Case cases[] = {
        {review, R"({"subject":"Hi","body":"Text","ids":[1,1]})", true},
        {review, R"({"body":"Text"})", false},
        {review, R"({"subject":")" + subject255 + R"(","body":"x"})", true},
        {review, R"({"subject":")" + subject255 + R"(s","body":"x"})", false},
        {review, R"({"subject":"a\nb","body":"x"})", false},
        {review, R"({"subject":"a","body":")" + body100k + R"("})", true},
        {review, R"({"subject":"a","body":")" + body100k + R"(b"})", false},
        {review, R"({"subject":"a","body":""})", false},
        {review, R"({"subject":"a","body":"b","ids":[]})", false},
        {review, R"({"subject":"a","body":"b","ids":)" + ids1000 + "}", true},
        {review, R"({"subject":"a","body":"b","ids":[0]})", false},
        {review, R"({"subject":"a","body":"b","ids":[2.5]})", false},
        {review, R"({"subject":"a","body":"b","intent_id":")" + U + R"("})", false},
        {send, send_doc(""), true},
        {send, send_doc("").replace(send_doc("").find(U), U.size(), "0F8FAD5B-D9CB-469F-A165-70867728950E"), true},
        {send, send_doc("").replace(send_doc("").find(V), 1, "A"), false},
        {send, send_doc(R"(,"extra":1)"), false},
        {{"admin", "announcements", "companies", "send", "--input", "-"}, send_doc(""), false},
        {{"admin", "announcements", "companies", "send", "--input", "-", "--yes", "--dry-run"}, send_doc(""), false},
        {{"admin", "announcements", "users", "review", "--input", "-", "--wait"}, R"({"subject":"a","body":"b"})",
         false},
        {{"admin", "announcements", "users", "get", U, "--idempotency-key", "k"}, "", false},
        {{"admin", "announcements", "users", "get", U.substr(1)}, "", false},
        {{"admin", "announcements", "users", "get", U, U}, "", false},
        {{"admin", "announcements", "users", "get", U}, "", true},
    };
    for (const Case& c : cases) {
        auto r = prepared(c.args, c.doc);
        // Only the leaf word and the first 80 characters are printed, since some documents are
        // 100,000 characters long.
        EXPECT_EQ(r.ok(), c.ok) << c.args[3] << " " << c.doc.substr(0, 80);
        if (!r.ok()) {
            EXPECT_EQ(r.error().code(), 2);
            EXPECT_EQ(r.error().message(), kInvalid);
        }
    }
    // A send goes to the audience's collection path with no "send" suffix and keeps the intent id
    // as `original`, while a review path ends in "/review".
    auto s = prepared(send, send_doc(""));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.value()->path, "/admin/announcements/companies");
    EXPECT_EQ(*s.value()->original, U);
    EXPECT_EQ(prepared(review, R"({"subject":"a","body":"b"})").value()->path, "/admin/announcements/users/review");
}

// The three counts must add up to recipient_count (1+1+1 = 3), and the recipient count must lie
// between 1 and 1000. The state must agree with the counts: "accepted" needs every recipient
// accepted, and "requires_reconciliation" needs an unconfirmed recipient and the flag set.
// "queued" with 1+1+0 = 2 of 3 is refused by the sum.
TEST(AnnouncementsProject, CountsAndStates) {
    auto get = prepared({"admin", "announcements", "users", "get", U});
    ASSERT_TRUE(get.ok());
    const admin_announcements::Plan& plan = *get.value();
    struct Case {
        int recipients, accepted, not_started, unconfirmed;
        std::string state;
        bool reconcile, ok;
    };
    const Case cases[] = {
        {3, 3, 0, 0, "accepted", false, true},
        {3, 1, 1, 1, "requires_reconciliation", true, true},
        {3, 1, 2, 0, "queued", false, true},
        {3, 1, 2, 0, "accepted", false, false},
        {3, 1, 1, 1, "requires_reconciliation", false, false},
        {3, 1, 1, 0, "queued", false, false},
        {0, 0, 0, 0, "accepted", false, false},
        {1001, 1001, 0, 0, "accepted", false, false},
    };
    for (const Case& c : cases) {
        const std::string doc = R"({"data":{"id":")" + U + R"(","audience":"users","recipient_count":)" +
                                std::to_string(c.recipients) + R"(,"accepted_count":)" + std::to_string(c.accepted) +
                                R"(,"not_started_count":)" + std::to_string(c.not_started) +
                                R"(,"unconfirmed_count":)" + std::to_string(c.unconfirmed) + R"(,"state":")" +
                                c.state + R"(","requires_reconciliation":)" + (c.reconcile ? "true" : "false") +
                                R"(,"delivery_confirmed":false,"message":"secret"}})";
        auto r = admin_announcements::project(plan, parse(doc));
        EXPECT_EQ(r.ok(), c.ok) << doc;
        if (r.ok()) {
            // The answer's data has ten fields, and nine come back, so the projection drops one of
            // them.
            EXPECT_EQ(r.value()["data"].size(), 9u);
        } else {
            EXPECT_EQ(r.error().code(), 6);
            EXPECT_EQ(r.error().message(), kUnconfirmed);
        }
    }
    const std::string confirmed = R"({"data":{"id":")" + U + R"(","audience":"users","recipient_count":1,)"
                                  R"("accepted_count":1,"not_started_count":0,"unconfirmed_count":0,)"
                                  R"("state":"accepted","requires_reconciliation":false,"delivery_confirmed":true}})";
    // An answer claiming delivery_confirmed true is refused even with every count consistent.
    EXPECT_FALSE(admin_announcements::project(plan, parse(confirmed)).ok());

    auto review = prepared({"admin", "announcements", "users", "review", "--input", "-"}, R"({"subject":"a","body":"b"})");
    ASSERT_TRUE(review.ok());
    const auto answer = [](const std::string& count, const std::string& email) {
        return R"({"data":{"intent_id":")" + U + R"(","review_version":")" + V +
               R"(","reviewed_at":5,"recipient_count":)" + count + R"(,"recipients":[{"email":")" + email +
               R"(","target_ids":[4],"name":"Private"}]}})";
    };
    // The recipient_count must equal the number of listed recipients (2 against 1 is refused), and
    // an email without "@" is refused. An accepted recipient keeps only email and target_ids, so
    // "name" is dropped.
    auto ok = admin_announcements::project(*review.value(), parse(answer("1", "a@b")));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(json::write_compact(ok.value()["data"]["recipients"]), R"([{"email":"a@b","target_ids":[4]}])");
    EXPECT_FALSE(admin_announcements::project(*review.value(), parse(answer("2", "a@b"))).ok());
    EXPECT_FALSE(admin_announcements::project(*review.value(), parse(answer("1", "ab"))).ok());
}

}  // namespace
