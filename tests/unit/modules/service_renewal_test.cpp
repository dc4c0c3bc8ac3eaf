/*
 * Tests the service renewal module's validators, request building, receipt checks and list paging.
 * The `prepared` helper puts "spam filters renewal" in front of the test words, parses them with
 * `inventory` and passes them to `prepare_plan` with an empty stdin reader. `receipt` builds one
 * valid completed cancel receipt, and `list_plan` builds a List plan by hand, so the receipt and
 * paging tests do not depend on argument parsing. Every case changes one thing in a valid fixture,
 * so the rule that refuses it is known.
 */
#include "modules/service_renewal/service_renewal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/inventory.hpp"
#include "core/io.hpp"
#include "core/json.hpp"

namespace {

using service_renewal::Operation;
using service_renewal::RenewalPlan;

// Passed as `--version` and expected back as the If-Match header. `kR1` sorts just below `kR2`,
// which the paging test needs for its rising order.
const std::string V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";
const std::string kIntent = "6f1d2c3b-4a5e-4f60-8718-293a4b5c6d7e";
const std::string kR1 = "1a2b3c4d-0000-4000-8000-000000000001";
const std::string kR2 = "1a2b3c4d-0000-4000-8000-000000000002";

// A failed parse records a test failure but still returns an empty value, so the test goes on and
// reports its own checks.
json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

Result<std::optional<RenewalPlan>> prepared(std::vector<std::string> args, std::string account = "42") {
    args.insert(args.begin(), {"spam", "filters", "renewal"});
    // Static storage keeps the parsed words alive after return, in case the input or the plan
    // refers into them. Each call overwrites the last result.
    static inventory::Parsed parsed;
    parsed = inventory::parse(args);
    EXPECT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
    io::StringReader reader("");
    // The account is passed as text and goes through the same id rules: "042" is refused.
    modules::PrepareInput in{parsed.path, parsed.leaf, parsed.arguments, account, "https://portal.example", reader};
    return service_renewal::prepare_plan(in);
}

// Gives a valid completed cancel receipt for account 42 and resource 7. Only
// `cancellation_intent_id` varies, so pages can hold distinct ids.
json::Value receipt(const std::string& id = kR1) {
    json::Value r = parse(R"({"intent_id":")" + kIntent +
                          R"(","action":"cancel","state":"completed","account_id":42,"resource_id":7,
        "resource_type":"spamfilter","billing_confirmed":true,"requires_reconciliation":false,
        "billing_counter_reset_possible":false,"paid_until":null,"operation_id":null})");
    r.set("cancellation_intent_id", json::Value(id));
    return r;
}

// Resource 7 of account 42 under "spam/filters". The limit is the only field that changes, and it
// caps how many rows `project` accepts on one page.
RenewalPlan list_plan(std::uint64_t limit) {
    RenewalPlan plan;
    plan.operation = Operation::List;
    plan.method = "GET";
    plan.account = 42;
    plan.service_id = 7;
    plan.resource_type = "spamfilter";
    plan.service_path = "spam/filters";
    plan.limit = limit;
    return plan;
}

// `id` takes only a plain positive decimal with no sign, leading zero or space.
// 9223372036854775808 is one above the largest signed 64-bit value.
TEST(ServiceRenewal, Validators) {
    for (const char* bad : {"042", "+42", "0", "-1", " 42", "9223372036854775808", ""})
        EXPECT_FALSE(service_renewal::id(bad).ok()) << bad;
    EXPECT_EQ(service_renewal::id("42").value(), 42);
    // Upper-case UUID input comes back lower-cased. A string one character short is refused.
    EXPECT_EQ(service_renewal::original_uuid("6F1D2C3B-4A5E-4F60-8718-293A4B5C6D7E").value(), kIntent);
    EXPECT_FALSE(service_renewal::original_uuid(kIntent.substr(1)).ok());
    // The quoted form is accepted and returned unquoted. A value one character short is refused,
    // and so is one of full length ending in an upper-case letter.
    EXPECT_EQ(service_renewal::version("\"" + V + "\"").value(), V);
    EXPECT_FALSE(service_renewal::version(V.substr(1)).ok());
    EXPECT_FALSE(service_renewal::version(V.substr(1) + "A").ok());
    // JSON null counts as valid. February 29 is valid only in a leap year, second 60 and a
    // lower-case 't' are refused, and fractional seconds and offsets are accepted.
    const struct {
        const char* value;
        bool ok;
    } dates[] = {
        {"null", true},
        {R"("2025-02-28")", true},
        {R"("2024-02-29")", true},
        {R"("2025-02-30")", false},
        {R"("2025-02-28 23:59:59")", true},
        {R"("2025-02-28 23:59:60")", false},
        {R"("2025-02-28T23:59:59Z")", true},
        {R"("2025-02-28T23:59:59.5+02:00")", true},
        {R"("2025-02-28T23:59:60Z")", false},
        {R"("2025-02-28t23:59:59Z")", false},
        {"20250228", false},
    };
    // `paid_date` gives a plain bool, so it is compared directly with the expected flag.
    for (const auto& d : dates) EXPECT_EQ(service_renewal::paid_date(parse(d.value)), d.ok) << d.value;
}

TEST(ServiceRenewal, BuildsEachRequest) {
    auto cancel = prepared({"cancel", "7", "--confirm-resource", "7", "--version", V, "--intent-id", kIntent});
    ASSERT_TRUE(cancel.ok() && cancel.value());
    EXPECT_EQ(cancel.value()->path, "/spam/filters/7/actions/cancel");
    EXPECT_EQ(cancel.value()->headers.at("If-Match"), V);
    // The cancel body carries only the intent id. The resource and version go in the path and the
    // If-Match header.
    EXPECT_EQ(json::write_compact(*cancel.value()->body), R"({"intent_id":")" + kIntent + "\"}");

    auto reconcile = prepared({"reconcile", "7", kR1, "--confirm-resource", "7", "--version", V, "--confirm-intent",
                               kIntent});
    ASSERT_TRUE(reconcile.ok() && reconcile.value());
    // The receipt id given as a word becomes a path segment under cancellations.
    EXPECT_EQ(reconcile.value()->path, "/spam/filters/7/cancellations/" + kR1 + "/actions/reconcile");
    EXPECT_EQ(json::write_compact(*reconcile.value()->body),
              R"({"confirm_intent_id":")" + kIntent + R"(","confirm_resource_id":7})");

    auto list = prepared({"list", "7", "--limit", "100", "--cursor", kR1});
    ASSERT_TRUE(list.ok() && list.value());
    // The cursor is written before the limit, even though `--limit` came first on the command
    // line.
    EXPECT_EQ(list.value()->path, "/spam/filters/7/cancellations?cursor=" + kR1 + "&limit=100");

    // The first case is refused for "042" as the confirmed resource. The second lacks `--version`
    // and `--confirm-resource`.
    for (auto args : std::vector<std::vector<std::string>>{
             {"cancel", "7", "--confirm-resource", "042", "--version", V, "--intent-id", kIntent},
             {"reconcile", "7", kR1, "--confirm-intent", kIntent}}) {
        auto r = prepared(args);
        EXPECT_FALSE(r.ok()) << args[0];
    }
    // A bad account fails preparation even for a read-only get.
    EXPECT_FALSE(prepared({"get", "7", kR1}, "042").ok());
}

// When the expected receipt id, intent and action are all given and match, the receipt passes.
TEST(ServiceRenewal, ReceiptRules) {
    RenewalPlan plan = list_plan(25);
    EXPECT_TRUE(plan.receipt(receipt(), kR1, kIntent, "cancel").ok());
    const struct {
        const char* key;
        const char* value;
        bool ok;
    } cases[] = {
        {"resource_type", R"("spam_filter")", false},
        {"state", R"("Completed")", false},
        {"billing_confirmed", "false", false},
        {"billing_counter_reset_possible", "true", false},
        {"confirmation_email_sent", "true", false},
        {"confirmation_email_sent", "false", true},
        {"account_id", "42.0", false},
        {"operation_id", R"("6F1D2C3B-4A5E-4F60-8718-293A4B5C6D7E")", false},
        {"paid_until", R"("2025-02-28 10:00:00")", true},
    };
    // Each case changes one key of a valid receipt. Passing `nullopt` skips the id, intent and
    // action comparisons, so only the field rules decide. For example, `account_id` 42.0 is
    // refused where 42 passes, and `confirmation_email_sent` may be present only as false.
    for (const auto& c : cases) {
        json::Value r = receipt();
        r.set(c.key, parse(c.value));
        EXPECT_EQ(plan.receipt(r, std::nullopt, std::nullopt, std::nullopt).ok(), c.ok) << c.key << c.value;
    }
    json::Value no_paid = receipt();
    no_paid.erase("paid_until");
    // `paid_until` may be null but must not be missing.
    EXPECT_FALSE(plan.receipt(no_paid, std::nullopt, std::nullopt, std::nullopt).ok());
    EXPECT_FALSE(plan.receipt(receipt(), kR2, std::nullopt, std::nullopt).ok());
    // An action mismatch is refused with error code 4, apart from the other refusals.
    EXPECT_EQ(plan.receipt(receipt(), std::nullopt, std::nullopt, "resume").error().code(), 4);
}

// With limit 2, ids must rise strictly with no duplicates. A non-null `next_cursor` is refused on
// a page shorter than the limit, and when it does not name the page's last receipt.
TEST(ServiceRenewal, ListPagesRiseAndNameTheirLastReceipt) {
    auto page = [](std::vector<std::string> ids, const std::string& next) {
        json::Value data = json::Value::array();
        for (const auto& id : ids) data.push(receipt(id));
        json::Value doc = json::Value::object();
        doc.set("data", std::move(data));
        doc.set("meta", parse(R"({"next_cursor":)" + next + "}"));
        return doc;
    };
    RenewalPlan two = list_plan(2);
    EXPECT_TRUE(two.project(page({kR1, kR2}, "\"" + kR2 + "\"")).ok());
    EXPECT_TRUE(two.project(page({kR1}, "null")).ok());
    EXPECT_FALSE(two.project(page({kR2, kR1}, "null")).ok());
    EXPECT_FALSE(two.project(page({kR1, kR1}, "null")).ok());
    EXPECT_FALSE(two.project(page({kR1}, "\"" + kR1 + "\"")).ok());
    EXPECT_FALSE(two.project(page({kR1, kR2}, "\"" + kR1 + "\"")).ok());
    EXPECT_FALSE(two.project(page({kR1, kR2, kR2}, "null")).ok());

    // `next` rewrites the path with the new cursor and keeps the limit. After that, rows must lie
    // above `kR2`, and a cursor that does not move forward is refused.
    ASSERT_TRUE(two.next(kR2).ok());
    EXPECT_EQ(two.path, "/spam/filters/7/cancellations?cursor=" + kR2 + "&limit=2");
    EXPECT_FALSE(two.project(page({kR1}, "null")).ok());  // not above the cursor
    EXPECT_FALSE(two.next(kR1).ok());
}

}  // namespace
