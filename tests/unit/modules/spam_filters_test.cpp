/*
 * Tests two spam modules. Two value checks are called directly: `spam_purchases::hostname` and
 * `spam_configurations::date`, each given a JSON value and returning a bool.
 * `spam_purchases::prepare_plan` is reached through the `purchase` helper, which puts "spam
 * purchases" before the words and feeds stdin text for `--input -`. `assignment_projection` is
 * tested against a plan built by hand, with no argument parsing.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/inventory.hpp"
#include "core/io.hpp"
#include "core/json.hpp"
#include "modules/spam_configurations/spam_configurations.hpp"
#include "modules/spam_purchases/spam_purchases.hpp"

namespace {

using Words = std::vector<std::string>;

const std::string U = "0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e";
const std::string V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";

json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

json::Value text(const std::string& s) { return json::Value(s); }

TEST(SpamPurchases, Hostname) {
    // Labels are lower-case letters, digits and inner hyphens. Empty labels, dots at the edges,
    // upper case and underscores are refused.
    for (const char* good : {"example.com", "a", "a-b.c1", "x.y.z"}) EXPECT_TRUE(spam_purchases::hostname(text(good))) << good;
    for (const char* bad : {"", ".example.com", "example.com.", "a..b", "-a.com", "a-.com", "Example.com", "a_b.com"})
        EXPECT_FALSE(spam_purchases::hostname(text(bad))) << bad;
    // A label of 63 characters passes, and one of 64 is refused.
    EXPECT_TRUE(spam_purchases::hostname(text(std::string(63, 'a') + ".b")));
    EXPECT_FALSE(spam_purchases::hostname(text(std::string(64, 'a') + ".b")));
    // Nine-character groups reach 261 characters after 29 rounds. Cutting to 254 leaves 28 groups
    // plus "ab", so every label is short and only the total length is at fault.
    std::string long_name;
    while (long_name.size() < 254) long_name += "abcdefgh.";
    EXPECT_FALSE(spam_purchases::hostname(text(long_name.substr(0, 254))));
    // A number is refused outright instead of being treated as text.
    EXPECT_FALSE(spam_purchases::hostname(json::Value(5)));
}

TEST(SpamConfigurations, Date) {
    // 2000 and 2028 are leap years and 1900 is not. Out-of-range months and days, one-digit
    // fields, a year below 1000, slashes and trailing text are refused.
    for (const char* good : {"2026-01-31", "2028-02-29", "2000-02-29"}) EXPECT_TRUE(spam_configurations::date(text(good))) << good;
    for (const char* bad : {"2026-02-29", "1900-02-29", "2026-13-01", "2026-00-10", "2026-1-01", "2026-01-32",
                            "0999-01-01", "2026/01/01", "2026-01-01T"})
        EXPECT_FALSE(spam_configurations::date(text(bad))) << bad;
}

Result<std::optional<spam_purchases::Plan>> purchase(Words args, const std::string& stdin_text) {
    args.insert(args.begin(), {"spam", "purchases"});
    inventory::Parsed parsed = inventory::parse(args);
    EXPECT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
    io::StringReader reader(stdin_text);
    modules::PrepareInput in{parsed.path, parsed.leaf, parsed.arguments, "42", "https://portal.example", reader};
    return spam_purchases::prepare_plan(in);
}

// The input document confirms the original id, filter 7 and three versions. `--confirm-original`
// repeats the id from the path, and the account "42" becomes the number 42.
TEST(SpamPurchases, RenewPlanCarriesTheInput) {
    const std::string doc = R"({"confirm_original_id":")" + U + R"(","confirm_renew_original":true,)"
                            R"("confirm_filter_id":7,"version":")" + V + R"(","filter_version":")" + V +
                            R"(","company_version":")" + V + R"("})";
    auto plan = purchase({"renew", U, "--input", "-", "--confirm-original", U, "--yes"}, doc);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    ASSERT_TRUE(plan.value().has_value());
    EXPECT_EQ(plan.value()->path, "/spam/purchases/" + U + "/actions/renew");
    EXPECT_EQ(plan.value()->account, 42);
    // The confirmation key belongs to the action.
    auto other = purchase({"abandon", U, "--input", "-", "--confirm-original", U, "--yes"}, doc);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().code(), 2);
}

// Every id in the answer must equal its counterpart in the plan body. The ten data keys are the
// three ids plus the seven fields in `data`.
TEST(SpamPurchases, AssignmentProjectionNeedsTheInputIds) {
    spam_purchases::Plan plan;
    plan.verb = "assignment-review";
    plan.body = parse(R"({"filter_id":7,"source_account_id":42,"target_account_id":43})");
    const std::string data = R"("filter_version":")" + V + R"(","source_version":")" + V + R"(","target_version":")" +
                             V + R"(","supplier_changed":false,"billing_changed":false,"dns_changed":false,)"
                                 R"("domain":"example.com")";
    auto good = spam_purchases::assignment_projection(
        plan, parse(R"({"data":{"filter_id":7,"source_account_id":42,"target_account_id":43,)" + data + "}}"));
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good.value()["data"].size(), 10u);
    // 7.0 in place of 43 is refused as an unverified answer, code 6.
    auto bad = spam_purchases::assignment_projection(
        plan, parse(R"({"data":{"filter_id":7,"source_account_id":42,"target_account_id":7.0,)" + data + "}}"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().code(), 6);
}

}  // namespace
