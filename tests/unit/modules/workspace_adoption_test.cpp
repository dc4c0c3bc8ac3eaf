/*
 * Tests the workspace adoption checks: single values, the normalised input, the review of an
 * inspection answer, saved review files and the projection of a commit receipt. Each test builds
 * JSON text inline, parses it with the local helper and asserts only whether the call succeeds.
 * Some tests also check the returned value. The helpers answer and saved_file add caller-supplied
 * text at the end of their object, so one template covers both the accepted case and each refused
 * variant. Apart from the constants V and USER, the tests share no state.
 */
#include "modules/workspace_adoption/workspace_adoption.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/rfc3339.hpp"

namespace {

using namespace workspace_adoption;

// Sixty-four lower-case characters, used as the snapshot_version in both the inspection answer and
// the saved file.
const std::string V(64, 'a');
// Principal written as original_principal_id in saved files; a later case shows that the same
// identifier with a service: prefix is refused.
const std::string USER = "user:3f2c8a51-6d4e-4b7a-9c10-2e5f7a8b9c0d";

// A parse failure is recorded against the offending text, and a null Value is returned so that the
// test can go on to report the assertions that follow.
json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

// Turns whole seconds since the epoch into RFC 3339 text; used to place expires_at a fixed
// distance after reviewed_at.
std::string stamp(std::int64_t seconds) {
    return rfc3339::format(rfc3339::Time(std::chrono::seconds(seconds)));
}

TEST(WorkspaceAdoptionValues, LocalParts) {
    // Lower-case letters, digits, dot, underscore and hyphen are accepted; upper case, a hyphen at
    // either end, two dots in a row, the empty string and anything over 64 characters are refused.
    for (const char* good : {"a", "a.b_c-d", "0"}) EXPECT_TRUE(local(good)) << good;
    for (const std::string& bad : {std::string("A"), std::string("-a"), std::string("a-"), std::string("a..b"),
                                   std::string(65, 'a'), std::string("")})
        EXPECT_FALSE(local(bad)) << bad;
}

TEST(WorkspaceAdoptionValues, Money) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> cents;
    };
    // Only a JSON string with exactly two decimals is accepted, and leading zeros are allowed, so
    // "007.50" gives 7*100+50 = 750. Ten integer digits are the most allowed, so eleven are
    // refused. A bare number, a sign, a missing integer part and one or three decimals are all
    // refused.
    for (const Case& c : std::vector<Case>{{"\"0.00\"", 0},
                                           {"\"12.34\"", 1234},
                                           {"\"007.50\"", 750},
                                           {"\"9999999999.99\"", 999999999999ull},
                                           {"\"1.5\"", std::nullopt},
                                           {"\"1.500\"", std::nullopt},
                                           {"\".50\"", std::nullopt},
                                           {"\"-1.00\"", std::nullopt},
                                           {"\"10000000000.00\"", std::nullopt},
                                           {"1.50", std::nullopt}}) {
        const json::Value v = parse(c.text);
        auto r = money(&v);
        EXPECT_EQ(r.ok() ? std::optional<std::uint64_t>(*r) : std::nullopt, c.cents) << c.text;
    }
    // A missing value is an error rather than zero.
    EXPECT_FALSE(money(nullptr).ok());
}

TEST(WorkspaceAdoptionValues, Expiry) {
    const std::int64_t at = 1767261600;  // 2026-01-01T10:00:00Z
    for (const char* good : {"2026-01-01T10:10:00Z", "2026-01-01T10:10:00.9Z", "2026-01-01T11:10:00+01:00"}) {
        const json::Value v(good);
        // With the flag false, only the distance from at is checked, so these past instants still
        // pass. The result is the text exactly as given, offset and fraction included.
        auto r = expiry(&v, at, false);
        ASSERT_TRUE(r.ok()) << good;
        EXPECT_EQ(*r, good);
    }
    const json::Value late("2026-01-01T10:10:01Z");
    // One second beyond at plus 600 is refused, whereas a .9 fraction within that same last second
    // was accepted above.
    EXPECT_FALSE(expiry(&late, at, false).ok());
    // Demanded in the future, a past expiry is refused.
    const json::Value past("2026-01-01T10:10:00Z");
    EXPECT_FALSE(expiry(&past, at, true).ok());
}

TEST(WorkspaceAdoptionValues, InputNormalisation) {
    // The name has its surrounding spaces and tab trimmed, and the mailboxes are sorted. The
    // expected text lists the keys alphabetically.
    auto normal = input(parse(R"({"account_id":7,"server_id":3,"domain":"example.co","name":"  Sales team\t",
                                  "mailboxes":["b","a"],"billing":"none"})"));
    ASSERT_TRUE(normal.ok());
    EXPECT_EQ(json::write_compact(*normal),
              R"({"account_id":7,"billing":"none","domain":"example.co","mailboxes":["a","b"],"name":"Sales team","server_id":3})");
    // Normalising is idempotent: feeding the normalised output back in returns an equal value.
    EXPECT_EQ(input(*normal).value(), *normal);
    // A name that is not a string is replaced by the domain.
    auto nameless = input(parse(R"({"account_id":7,"server_id":3,"domain":"example.com","name":5,
                                    "mailboxes":["a"],"billing":"invoice"})"));
    ASSERT_TRUE(nameless.ok());
    EXPECT_EQ((*nameless)["name"], json::Value("example.com"));

    // Builds a document with n distinct mailboxes m0 to m(n-1); 1000 are accepted and 1001 are
    // refused.
    auto many = [](int n) {
        std::string list = "[";
        for (int i = 0; i < n; ++i) list += (i ? ",\"m" : "\"m") + std::to_string(i) + "\"";
        return R"({"account_id":7,"server_id":3,"domain":"example.com","mailboxes":)" + list +
               R"(],"billing":"none"})";
    };
    EXPECT_TRUE(input(parse(many(1000))).ok());
    // head leaves out account_id so that each case can supply its own value for that key.
    const std::string head = R"({"server_id":3,"domain":"example.com","mailboxes":["a"],"billing":"none",)";
    // Each case is refused for one reason: an unknown key, a zero, negative, fractional or string
    // account_id, a 121-character name, a digit in the top-level label, an upper-case domain, a
    // repeated mailbox, an empty list, billing in the wrong case, no billing, or too many
    // mailboxes.
    for (const std::string& bad : {
             head + R"("account_id":7,"note":"x"})",
             head + R"("account_id":0})",
             head + R"("account_id":-1})",
             head + R"("account_id":1.5})",
             head + R"("account_id":"42"})",
             head + R"("account_id":7,"name":")" + std::string(121, 'n') + R"("})",
             std::string(R"({"account_id":7,"server_id":3,"domain":"example.c0","mailboxes":["a"],"billing":"none"})"),
             std::string(R"({"account_id":7,"server_id":3,"domain":"Example.com","mailboxes":["a"],"billing":"none"})"),
             std::string(R"({"account_id":7,"server_id":3,"domain":"example.com","mailboxes":["a","a"],"billing":"none"})"),
             std::string(R"({"account_id":7,"server_id":3,"domain":"example.com","mailboxes":[],"billing":"none"})"),
             std::string(R"({"account_id":7,"server_id":3,"domain":"example.com","mailboxes":["a"],"billing":"Invoice"})"),
             std::string(R"({"account_id":7,"server_id":3,"domain":"example.com","mailboxes":["a"]})"),
             many(1001),
         }) {
        auto r = input(parse(bad));
        ASSERT_FALSE(r.ok()) << bad;
        // Every refusal carries the same message as service_imports::invalid, so a caller cannot
        // tell the causes apart.
        EXPECT_EQ(r.error().message(), service_imports::invalid().message()) << bad;
    }
}

// An inspection answer for the input {a, b} with billing invoice.
json::Value answer(std::int64_t at, std::string_view members = "", std::string_view price_b = "2.20",
                   std::string_view total = "3.30") {
    // The total of 3.30 equals 1.10 plus 2.20, and expires_at is at plus 600. Mailbox b has no
    // used_bytes. members is placed after mailboxes inside data, so it either adds a key or
    // repeats one already there.
    return parse(R"({"data":{"input":{"account_id":7,"server_id":3,"domain":"example.com","mailboxes":["b","a"],
        "billing":"invoice"},"reviewed_at":)" +
                 std::to_string(at) + R"(,"expires_at":")" + stamp(at + 600) + R"(","snapshot_version":")" + V +
                 R"(","currency":"EUR","account_name":"","server_hostname":"mail.example","monthly_price_excl":")" +
                 std::string(total) + R"(","system_mailbox":"a","mailboxes":[
        {"local_part":"a","id":"m-1","address":"a@example.com","adoptable":true,"quota_bytes":10,
         "adopted_quota_bytes":20,"used_bytes":5,"monthly_price_excl":"1.10","product_id":9},
        {"local_part":"b","id":"m-2","address":"b@example.com","adoptable":true,"quota_bytes":10,
         "adopted_quota_bytes":10,"monthly_price_excl":")" +
                 std::string(price_b) + R"(","product_id":9,"product_name":"Mailbox"}])" + std::string(members) +
                 "}}");
}

TEST(WorkspaceAdoptionReview, VerifiesTheInspectionAnswer) {
    // The sent input is normalised to [a, b], while the answer lists [b, a]; the review must still
    // match them.
    const json::Value sent = input(parse(R"({"account_id":7,"server_id":3,"domain":"example.com",
                                            "mailboxes":["a","b"],"billing":"invoice"})"))
                                 .value();
    const std::int64_t now = service_imports::now();
    auto ok = review(answer(now), sent, false, 0);
    ASSERT_TRUE(ok.ok());
    // The reviewed result has ten top-level members. The used_bytes that mailbox b left out reads
    // as null.
    EXPECT_EQ(ok->size(), 10u);
    EXPECT_EQ((*ok)["mailboxes"].as_array()[1]["used_bytes"], json::Value());
    // A reviewed_at 60 seconds ahead of the clock passes, and 61 seconds ahead is refused below.
    EXPECT_TRUE(review(answer(now + 60), sent, false, 0).ok());
    EXPECT_TRUE(review(answer(now, R"(,"password_reset":false)"), sent, false, 0).ok());
    // With the flag true, the last argument is compared against the answer: now passes and now - 1
    // is refused at the end.
    EXPECT_TRUE(review(answer(now), sent, true, now).ok());
    // Each answer is refused for one reason: reviewed_at too far ahead, a total that differs from
    // the sum of the prices, a lower-case currency, a null password_reset, an extra dns_published,
    // an empty hostname, or an expiry already past (now - 601 + 600).
    for (const json::Value& bad : {answer(now + 61), answer(now, "", "2.20", "3.31"), answer(now, R"(,"currency":"eur")"),
                                   answer(now, R"(,"password_reset":null)"), answer(now, R"(,"dns_published":true)"),
                                   answer(now, R"(,"server_hostname":"")"), answer(now - 601)})
        EXPECT_FALSE(review(bad, sent, false, 0).ok()) << json::write_compact(bad);
    EXPECT_FALSE(review(answer(now), sent, true, now - 1).ok());
}

}  // namespace

namespace {

// A saved review file of the input {a} for account 42 at endpoint E.
json::Value saved_file(std::string_view changes = "") {
    // Reviewed ten seconds ago with a 600-second expiry, so the file is still live. changes is
    // placed after snapshot_version.
    const std::int64_t at = service_imports::now() - 10;
    return parse(R"({"context_account_id":"42","endpoint":"https://portal.example","expires_at":")" + stamp(at + 600) +
                 R"(","idempotency_key":")" + std::string(48, 'c') +
                 R"(","input":{"account_id":7,"server_id":3,"domain":"example.com","mailboxes":["b","a"],
                 "billing":"none"},"intent_id":"0f8e1c2a-aaaa-4bbb-8ccc-ddddeeeeffff","original_principal_id":")" +
                 USER + R"(","reviewed_at":)" + std::to_string(at) +
                 R"(,"schema":"orvanta-workspace-adoption/v2","snapshot_version":")" + V + "\"" +
                 std::string(changes) + "}");
}

TEST(WorkspaceAdoptionReview, ReadsASavedReview) {
    const std::string E = "https://portal.example";
    json::Value good = saved_file();
    // saved_head compares context_account_id and endpoint with the arguments. The refusals that
    // follow show that a mismatch in either, an extra key, or the account given as a number fails.
    ASSERT_TRUE(saved_head(good, "42", E).ok());
    auto copy = saved_rest(good);
    ASSERT_TRUE(copy.ok());
    // saved_rest returns the input with its mailboxes sorted.
    EXPECT_EQ(json::write_compact((*copy)["input"]["mailboxes"]), R"(["a","b"])");
    EXPECT_FALSE(saved_head(good, "43", E).ok());
    EXPECT_FALSE(saved_head(good, "42", "https://other.example").ok());
    EXPECT_FALSE(saved_head(saved_file(R"(,"extra":1)"), "42", E).ok());
    EXPECT_FALSE(saved_head(saved_file(R"(,"context_account_id":42)"), "42", E).ok());
    // saved_rest accepts an upper-case intent_id.
    EXPECT_TRUE(saved_rest(saved_file(R"(,"intent_id":"0F8E1C2A-AAAA-4BBB-8CCC-DDDDEEEEFFFF")")).ok());

    json::Value without = saved_file();
    without.erase("original_principal_id");
    // Under the v2 schema original_principal_id is required. After switching to v1 below, its
    // absence is accepted by both calls.
    EXPECT_FALSE(saved_rest(without).ok());
    without.set("schema", "orvanta-workspace-adoption/v1");
    EXPECT_TRUE(saved_head(without, "42", E).ok());
    EXPECT_TRUE(saved_rest(without).ok());
    // Each value is refused by saved_rest: a null or non-user principal, a malformed idempotency
    // key, a zero reviewed_at, or an unparseable expiry.
    for (std::string_view bad : {R"(,"original_principal_id":null)",
                                 R"(,"original_principal_id":"service:3f2c8a51-6d4e-4b7a-9c10-2e5f7a8b9c0d")",
                                 R"(,"idempotency_key":"ABC")", R"(,"reviewed_at":0)", R"(,"expires_at":"x")"})
        EXPECT_FALSE(saved_rest(saved_file(bad)).ok()) << bad;
}

TEST(WorkspaceAdoptionReceipt, CommitProjection) {
    const json::Value review = saved_rest(saved_file()).value();
    // The operation id equals the saved intent_id. The data reports two mailboxes and three task
    // ids at a 0.00 total, matching billing none.
    auto receipt = [](std::string_view data_members, std::string_view status = "succeeded") {
        return parse(R"({"operation":{"id":"0f8e1c2a-aaaa-4bbb-8ccc-ddddeeeeffff","status":")" + std::string(status) +
                     R"(","account_id":42,"action":"admin.workspace.adoptions.commit"},"data":{"account_id":7,
                     "mailbox_count":2,"currency":"EUR","billing":"none","password_reset":false,"dns_published":false,
                     "monthly_price_excl":"0.00","task_ids":[1,2,3],"workspace_id":5,"domain_id":6)" +
                     std::string(data_members) + "}}");
    };
    // No reinspected value is given, so the receipt is checked only against the saved review.
    const CommitContext recovery{"42", false, review, nullptr};
    auto ok = project_commit(recovery, receipt(""));
    ASSERT_TRUE(ok.ok());
    // A succeeded operation marks synchronisation complete, a queued one does not, and
    // task_intent_id is never added.
    EXPECT_EQ((*ok)["data"]["synchronization_complete"], json::Value(true));
    EXPECT_EQ((*ok)["data"].find("task_intent_id"), nullptr);
    auto queued = project_commit(recovery, receipt("", "queued"));
    ASSERT_TRUE(queued.ok());
    EXPECT_EQ((*queued)["data"]["synchronization_complete"], json::Value(false));
    // Each receipt is refused for one reason: two task ids where three are expected, a repeated
    // task id, a price differing from 0.00, a null password_reset, or an unexpected
    // task_intent_id.
    for (std::string_view bad : {R"(,"task_ids":[1,2])", R"(,"task_ids":[1,1,3])", R"(,"monthly_price_excl":"0.01")",
                                 R"(,"password_reset":null)", R"(,"task_intent_id":"x")"})
        EXPECT_FALSE(project_commit(recovery, receipt(bad)).ok()) << bad;
    // When a reinspected value is given, its price must equal the receipt's text: "0.00" passes
    // and "0.0" is refused.
    const json::Value reinspected = parse(R"({"monthly_price_excl":"0.00"})");
    const CommitContext fresh{"42", false, review, &reinspected};
    EXPECT_TRUE(project_commit(fresh, receipt("")).ok());
    const json::Value other = parse(R"({"monthly_price_excl":"0.0"})");
    EXPECT_FALSE(project_commit(CommitContext{"42", false, review, &other}, receipt("")).ok());
}

}  // namespace
