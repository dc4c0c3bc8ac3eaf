#include "modules/workspace_adoption/workspace_adoption.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/rfc3339.hpp"

namespace {

using namespace workspace_adoption;

const std::string V(64, 'a');
const std::string USER = "user:3f2c8a51-6d4e-4b7a-9c10-2e5f7a8b9c0d";

json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

std::string stamp(std::int64_t seconds) {
    return rfc3339::format(rfc3339::Time(std::chrono::seconds(seconds)));
}

TEST(WorkspaceAdoptionValues, LocalParts) {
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
    EXPECT_FALSE(money(nullptr).ok());
}

TEST(WorkspaceAdoptionValues, Expiry) {
    const std::int64_t at = 1767261600;  // 2026-01-01T10:00:00Z
    for (const char* good : {"2026-01-01T10:10:00Z", "2026-01-01T10:10:00.9Z", "2026-01-01T11:10:00+01:00"}) {
        const json::Value v(good);
        auto r = expiry(&v, at, false);
        ASSERT_TRUE(r.ok()) << good;
        EXPECT_EQ(*r, good);
    }
    const json::Value late("2026-01-01T10:10:01Z");
    EXPECT_FALSE(expiry(&late, at, false).ok());
    // Demanded in the future, a past expiry is refused.
    const json::Value past("2026-01-01T10:10:00Z");
    EXPECT_FALSE(expiry(&past, at, true).ok());
}

TEST(WorkspaceAdoptionValues, InputNormalisation) {
    auto normal = input(parse(R"({"account_id":7,"server_id":3,"domain":"example.co","name":"  Sales team\t",
                                  "mailboxes":["b","a"],"billing":"none"})"));
    ASSERT_TRUE(normal.ok());
    EXPECT_EQ(json::write_compact(*normal),
              R"({"account_id":7,"billing":"none","domain":"example.co","mailboxes":["a","b"],"name":"Sales team","server_id":3})");
    EXPECT_EQ(input(*normal).value(), *normal);
    auto nameless = input(parse(R"({"account_id":7,"server_id":3,"domain":"example.com","name":5,
                                    "mailboxes":["a"],"billing":"invoice"})"));
    ASSERT_TRUE(nameless.ok());
    EXPECT_EQ((*nameless)["name"], json::Value("example.com"));

    auto many = [](int n) {
        std::string list = "[";
        for (int i = 0; i < n; ++i) list += (i ? ",\"m" : "\"m") + std::to_string(i) + "\"";
        return R"({"account_id":7,"server_id":3,"domain":"example.com","mailboxes":)" + list +
               R"(],"billing":"none"})";
    };
    EXPECT_TRUE(input(parse(many(1000))).ok());
    const std::string head = R"({"server_id":3,"domain":"example.com","mailboxes":["a"],"billing":"none",)";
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
        EXPECT_EQ(r.error().message(), service_imports::invalid().message()) << bad;
    }
}

// An inspection answer for the input {a, b} with billing invoice.
json::Value answer(std::int64_t at, std::string_view members = "", std::string_view price_b = "2.20",
                   std::string_view total = "3.30") {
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
    const json::Value sent = input(parse(R"({"account_id":7,"server_id":3,"domain":"example.com",
                                            "mailboxes":["a","b"],"billing":"invoice"})"))
                                 .value();
    const std::int64_t now = service_imports::now();
    auto ok = review(answer(now), sent, false, 0);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->size(), 10u);
    EXPECT_EQ((*ok)["mailboxes"].as_array()[1]["used_bytes"], json::Value());
    EXPECT_TRUE(review(answer(now + 60), sent, false, 0).ok());
    EXPECT_TRUE(review(answer(now, R"(,"password_reset":false)"), sent, false, 0).ok());
    EXPECT_TRUE(review(answer(now), sent, true, now).ok());
    for (const json::Value& bad : {answer(now + 61), answer(now, "", "2.20", "3.31"), answer(now, R"(,"currency":"eur")"),
                                   answer(now, R"(,"password_reset":null)"), answer(now, R"(,"dns_published":true)"),
                                   answer(now, R"(,"server_hostname":"")"), answer(now - 601)})
        EXPECT_FALSE(review(bad, sent, false, 0).ok()) << json::write_compact(bad);
    EXPECT_FALSE(review(answer(now), sent, true, now - 1).ok());
}

}  // namespace
