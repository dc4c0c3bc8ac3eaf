/*
 * Tests the renewal forecast module: its text and JSON validators, the per-row rules that
 * ForecastPlan::row enforces, and how a plan builds its request path and moves forward by cursor.
 * The row helper starts from one baseline row that passes for account 42 outside administration
 * mode. Each case overrides only a few members of that baseline, so the case shows which change
 * alone decides the outcome. Every refused row must carry error code 2.
 */
#include "modules/renewal_forecast/renewal_forecast.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"

namespace {

using renewal_forecast::ForecastPlan;

// Parses fixture JSON. A parse failure is recorded as a test failure, and a default Value is
// returned so the test can keep running.
json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

// Builds a forecast row from the baseline. changes is a JSON object whose members replace or add
// to the baseline members; "{}" leaves the baseline unchanged.
json::Value row(const std::string& changes = "{}") {
    json::Value r = parse(R"({"id":"renewal:domain:5","resource_type":"domain","resource_id":"5",
        "source":"service_period_forecast","pricing_source":"current_catalog_estimate","invoice_id":null,
        "payment_available":false,"binding_status":"company_verified","account_id":42,"account_name":null,
        "name":null,"period_ends_on":"2024-01-31","pricing_available":true,"estimated_price_excl":"10.00",
        "estimated_price_incl":"20.00","period_months":24,"currency":"EUR",
        "estimated_next_period_ends_on":"2026-01-31","catalog_products_active":false})");
    const json::Value parsed = parse(changes);
    // Each member of changes is set on the row, so "account_id":43 replaces 42, while
    // "pricing_reason" is added as a new member.
    for (const auto& [key, value] : parsed.as_object()) r.set(key, value);
    return r;
}

TEST(RenewalForecast, Validators) {
    // The bound itself is accepted. The rejects show that zero, values above the bound, a sign, a
    // leading zero, a leading space and empty text all fail.
    EXPECT_EQ(renewal_forecast::bounded("366", 366).value(), 366u);
    for (const char* bad : {"0", "367", "+31", "031", " 31", ""})
        EXPECT_FALSE(renewal_forecast::bounded(bad, 366).ok()) << bad;
    // Letters, digits, '-' and '_' are accepted; '.' fails, and 513 characters exceed the length
    // limit.
    EXPECT_TRUE(renewal_forecast::cursor("Ab-_9"));
    EXPECT_FALSE(renewal_forecast::cursor("a.b"));
    EXPECT_FALSE(renewal_forecast::cursor(std::string(513, 'a')));
    // A money value must be a JSON string with exactly two decimals, no leading zero and no sign.
    // A bare JSON number fails, 18 integer digits pass and 19 fail.
    const struct {
        const char* text;
        bool ok;
    } money[] = {{R"("0.00")", true}, {R"("123456789012345678.99")", true}, {R"("10.5")", false},
                 {R"("010.00")", false}, {R"("-1.00")", false}, {"10.00", false}, {R"("1234567890123456789.00")", false}};
    for (const auto& m : money) {
        const json::Value v = parse(m.text);
        EXPECT_EQ(renewal_forecast::minor(&v).ok(), m.ok) << m.text;
    }
    const json::Value big = parse(R"("123456789012345678.99")");
    // minor returns the amount in hundredths as a 128-bit integer, so the 18-digit value plus .99
    // becomes 12345678901234567899, which does not fit in 64 bits.
    EXPECT_TRUE(renewal_forecast::minor(&big).value() ==
                static_cast<unsigned __int128>(123456789012345678ULL) * 100 + 99);
    // A date must be a real calendar day in zero-padded YYYY-MM-DD form. February 30, an unpadded
    // month and a trailing 'T' all fail.
    for (const char* bad : {R"("2024-02-30")", R"("2024-2-01")", R"("2024-02-01T")"}) {
        const json::Value v = parse(bad);
        EXPECT_FALSE(renewal_forecast::date(&v).ok()) << bad;
    }
}

// In the baseline, 24 months take period_months from 2024-01-31 to 2026-01-31. The cases show that
// incl is accepted from 10.00 to 20.00 when excl is 10.00, but not at 9.99 or 20.01. A foreign
// account passes only in administration mode, and only with a printable account_name.
// Reconciliation rows need a null account and administration mode.
TEST(RenewalForecast, RowRules) {
    const struct {
        const char* changes;
        bool admin;
        bool ok;
    } cases[] = {
        {"{}", false, true},
        {R"({"period_months":6,"estimated_next_period_ends_on":"2024-07-31"})", false, false},
        {R"({"period_months":121})", false, false},
        {R"({"estimated_price_incl":"20.01"})", false, false},
        {R"({"estimated_price_incl":"9.99"})", false, false},
        {R"({"estimated_price_incl":"10.00"})", false, true},
        {R"({"account_id":43})", false, false},
        {R"({"account_id":43,"account_name":"Acme"})", true, true},
        {R"({"account_name":"\u001b[31m"})", true, false},
        {R"({"account_name":null})", true, false},
        {R"({"binding_status":"requires_reconciliation","account_id":null,"pricing_available":false,
            "pricing_reason":"company_binding_unresolved"})", true, true},
        {R"({"binding_status":"requires_reconciliation","account_id":7,"pricing_available":false,
            "pricing_reason":"company_binding_unresolved"})", true, false},
        {R"({"binding_status":"requires_reconciliation","account_id":null,"pricing_available":false,
            "pricing_reason":"company_binding_unresolved"})", false, false},
        {R"({"invoice_id":5})", false, false},
        {R"({"id":"renewal:domain:6"})", false, false},
    };
    for (const auto& c : cases) {
        // 42 is the caller's own account, and admin selects administration mode.
        auto r = ForecastPlan::row(42, c.admin, row(c.changes));
        EXPECT_EQ(r.ok(), c.ok) << c.changes;
        if (!r.ok()) {
            EXPECT_EQ(r.error().code(), 2);
        }
    }
    // A monthly hosting subscription ending 2024-01-31 moves to 2024-02-29, the last day of
    // February in a leap year. The row is accepted, while the six-month domain case above is
    // refused.
    json::Value monthly = row(R"({"resource_type":"hosting_subscription","id":"renewal:hosting_subscription:5",
        "period_months":1,"estimated_next_period_ends_on":"2024-02-29"})");
    EXPECT_TRUE(ForecastPlan::row(42, false, monthly).ok());
}

TEST(RenewalForecast, PathAndNextCursor) {
    // A default plan carries horizon_days 31 and limit 100, which update_suffix writes into the
    // query.
    ForecastPlan plan;
    plan.account = 42;
    plan.administration = true;
    // update_suffix must run after account and administration are set; administration mode gives
    // the /admin path.
    plan.update_suffix();
    EXPECT_EQ(plan.path, "/admin/billing/renewal-forecast?horizon_days=31&limit=100");
    // next puts the cursor first in the query. Passing the same cursor again is refused, and so is
    // a cursor containing '.'.
    ASSERT_TRUE(plan.next("C").ok());
    EXPECT_EQ(plan.path, "/admin/billing/renewal-forecast?cursor=C&horizon_days=31&limit=100");
    EXPECT_FALSE(plan.next("C").ok());
    EXPECT_FALSE(plan.next("a.b").ok());
}

}  // namespace
