/*
 * Tests domain_ownership: prepare for the admin domains ownership verbs, the query paths and
 * request bodies it derives, and the scalar readers at their edges. It also covers public_plan
 * reducing and refusing signed plans, check_current_plan comparing etag and agreement, preview,
 * project_outcome exit codes and status. own and write build command lines from one baseline write
 * line, and at builds fixed clocks relative to T. signed_plan and with build plan documents that
 * differ from a known-good plan in only the members a case names. expectations feeds an already
 * checked plan into outcome checks, so several tests build on public_plan's accepted result.
 */
#include "modules/domain_ownership/domain_ownership.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/inventory.hpp"
#include "core/io.hpp"
#include "core/json.hpp"

namespace {

using domain_ownership::Action;
using domain_ownership::OwnershipPlan;
using Words = std::vector<std::string>;

// Expected text for prepare refusals and plan refusals, which carry code 2, and for an
// unverifiable transfer outcome.
const std::string kInvalid =
    "Review the exact local domain, source/target companies, original UUID, full-period price and signed versions. "
    "Preserve the original operation after uncertainty; never create a replacement termination.";
// Expected text, with code 4, when a migration outcome cannot be confirmed.
const std::string kUnconfirmed =
    "The original migration outcome was not confirmed. Keep its UUID and request key; inspect migration-status "
    "before read-only reconciliation. No replacement termination may be submitted.";
// DV is the domain version. It is passed quoted to --version, and is also the policy version and
// the matching etag value.
const std::string DV = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";
// PV is the plan version. As an etag it is the mismatching value.
const std::string PV = "a1b2c3d4e5f60718293a4b5c6d7e8f903f2c7e1a9b8d4c6e5f0a1b2c3d4e5f6b";
const std::string I = "0f8fad5b-d9cb-469f-a165-70867728950e";
// T is the review time and the base of every fixed clock.
const std::string T = "2026-01-02T03:04:05Z";
// OP is the operation id echoed in outcome answers.
const std::string OP = "0B7E6A1C-3F2D-4C5B-9A8E-1D2C3B4A5F6E";

// A failed parse is recorded and an empty value is returned so the test can continue.
json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

// The text must parse, because the result is dereferenced directly. The returned clock always
// reports the same instant, base plus plus_seconds, so time checks are deterministic.
rfc3339::Now at(std::string_view text, int plus_seconds = 0) {
    const rfc3339::Time base = *rfc3339::parse(text);
    return [base, plus_seconds] { return base + std::chrono::seconds(plus_seconds); };
}

// A command line as prepare sees it, with --account 42.
struct Prepared {
    inventory::Parsed parsed;
    Result<modules::PlanPtr> plan;
    // A non-empty path replaces the parsed command path while keeping its arguments, so the same
    // words can be presented as another command. parsed must stay declared before plan, since
    // plan's initializer reads it.
    Prepared(const Words& args, const std::string& account = "42", const std::string& path = "")
        : parsed(inventory::parse(args)), plan(run(account, path)) {}
    // static_cast takes any non-null plan to be an OwnershipPlan. The result is null when prepare
    // failed or claimed nothing.
    OwnershipPlan* get() { return plan.ok() ? static_cast<OwnershipPlan*>(plan.value().get()) : nullptr; }

private:
    Result<modules::PlanPtr> run(const std::string& account, const std::string& path) {
        EXPECT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
        // These commands read nothing from stdin, so the reader is empty.
        io::StringReader reader("");
        modules::PrepareInput in{path.empty() ? parsed.path : path, parsed.leaf, parsed.arguments, account,
                                 "https://portal.example", reader};
        return domain_ownership::prepare(in);
    }
};

Words own(Words rest) {
    Words out = {"admin", "domains", "ownership"};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// A write command line; a flag of more that the line already holds replaces
// its value, any other word is appended.
Words write(const std::string& verb, Words more = {}) {
    // Baseline: domain 7 to target account 9, with matching confirmations, intent I, DV wrapped in
    // quotes as an etag would be, and a two-decimal price.
    Words out = own({verb, "7", "--target-account", "9", "--confirm-domain", "7", "--confirm-target-account", "9",
                     "--intent-id", I, "--version", "\"" + DV + "\"", "--period-price", "14.95"});
    // reconcile-wefact is built without --reviewed-at and --plan-version.
    if (verb != "reconcile-wefact") {
        for (const std::string& w : {std::string("--reviewed-at"), T, std::string("--plan-version"), PV})
            out.push_back(w);
    }
    // A word already on the line that has a following element in more is treated as a flag, and
    // the element after it in more replaces its value. For example, {"--period-price","14.9"}
    // turns 14.95 into 14.9, while a bare flag such as --zero-cost-contract is appended.
    for (std::size_t i = 0; i < more.size(); ++i) {
        auto at = std::find(out.begin(), out.end(), more[i]);
        if (at != out.end() && i + 1 < more.size()) {
            *(at + 1) = more[++i];
        } else {
            out.push_back(more[i]);
        }
    }
    return out;
}

// --- prepare ----------------------------------------------------------------

TEST(DomainOwnershipPrepare, OtherPathsAreNotClaimed) {
    // Neither the ownership group paths nor an unrelated path produce a plan, even with otherwise
    // valid arguments.
    for (const std::string path : {"admin domains ownership", "admin domains ownership plans", "domains list"}) {
        Prepared p(own({"plan", "7", "--target-account", "9"}), "42", path);
        ASSERT_TRUE(p.plan.ok());
        EXPECT_EQ(p.plan.value(), nullptr) << path;
    }
}

TEST(DomainOwnershipPrepare, RefusesBadInputWithTheModuleMessage) {
    // Refusals cover a missing target; zero-padded or signed numbers; plan-wefact with no invoice,
    // with both invoice and zero-cost, or with invoice 0; a short intent; confirmations that do
    // not match; a version of the wrong length or in uppercase; a price without exactly two
    // decimals, too long, or negative; reviewed-at with an offset, a fraction or lowercase
    // letters; a key of 15 or 129 characters or containing a slash; and recovery intents that do
    // not match.
    const std::vector<Words> cases = {
        own({"plan", "7"}),
        own({"plan", "7", "--target-account", "007"}),
        own({"plan", "7", "--target-account", "+7"}),
        own({"plan", "07", "--target-account", "9"}),
        own({"plan-wefact", "7", "--target-account", "9"}),
        own({"plan-wefact", "7", "--target-account", "9", "--paid-invoice-id", "12", "--zero-cost-contract"}),
        own({"plan-wefact", "7", "--target-account", "9", "--paid-invoice-id", "0"}),
        own({"migration-status", "7", "--intent-id", I.substr(1)}),
        write("transfer", {"--confirm-domain", "07"}),
        write("transfer", {"--confirm-target-account", "09"}),
        write("transfer", {"--intent-id", "x"}),
        write("transfer", {"--version", DV.substr(1)}),
        write("transfer", {"--version", std::string(64, 'A')}),
        write("transfer", {"--period-price", "14.9"}),
        write("transfer", {"--period-price", "14"}),
        write("transfer", {"--period-price", ".95"}),
        write("transfer", {"--period-price", "12345678901.00"}),
        write("transfer", {"--period-price", "-1.00"}),
        write("transfer", {"--reviewed-at", "2026-01-02T04:04:05+01:00"}),
        write("transfer", {"--reviewed-at", "2026-01-02T03:04:05.5Z"}),
        write("transfer", {"--reviewed-at", "2026-01-02t03:04:05z"}),
        write("transfer", {"--plan-version", "x"}),
        write("transfer", {"--idempotency-key", std::string(15, 'k')}),
        write("transfer", {"--idempotency-key", std::string(129, 'k')}),
        write("transfer", {"--idempotency-key", "abcdefgh/ijklmnopq"}),
        write("migrate-wefact", {"--zero-cost-contract", "--paid-invoice-id", "12"}),
        write("migrate-wefact", {"--zero-cost-contract", "--recover", "--confirm-intent", I.substr(1) + "f"}),
        write("reconcile-wefact", {"--confirm-intent", "other"}),
    };
    for (const Words& args : cases) {
        Prepared p(args);
        // args[3] is the verb, which identifies the case in a failure message.
        ASSERT_FALSE(p.plan.ok()) << args[3] << " " << args.back();
        EXPECT_EQ(p.plan.error().message(), kInvalid);
        EXPECT_EQ(p.plan.error().code(), 2);
    }
    // A zero-padded account is refused as well.
    Prepared account(own({"plan", "7", "--target-account", "9"}), "042");
    EXPECT_FALSE(account.plan.ok());
}

// An uppercase intent is stored as the lowercase I, and the quoted --version is stored as DV
// without quotes. --start-billing becomes start_billing true in the body. A key containing dot,
// colon and underscore characters is accepted.
TEST(DomainOwnershipPrepare, TransferBodyCarriesTheReviewedValues) {
    Prepared p(write("transfer", {"--intent-id", "0F8FAD5B-D9CB-469F-A165-70867728950E", "--start-billing",
                                  "--idempotency-key", "abcdefgh.ijk:lm_n"}));
    ASSERT_NE(p.get(), nullptr) << p.plan.error().message();
    const OwnershipPlan& plan = *p.get();
    EXPECT_EQ(plan.action, Action::Write);
    EXPECT_EQ(plan.version, DV);
    EXPECT_EQ(plan.intent, I);
    EXPECT_EQ(json::write_compact(*plan.body),
              R"({"confirm_domain_id":7,"confirm_target_account_id":9,"intent_id":")" + I +
                  R"(","period_price_excl":"14.95","plan_version":")" + PV + R"(","reviewed_at":")" + T +
                  R"(","start_billing":true,"target_account_id":9})");
}

TEST(DomainOwnershipPrepare, MigrationBodyAndRecovery) {
    // A zero-cost recovery sends paid_invoice_id as an explicit null, sets the migration
    // confirmation, omits start_billing, and has nine members.
    Prepared zero(write("migrate-wefact", {"--zero-cost-contract", "--recover", "--confirm-intent", I}));
    ASSERT_NE(zero.get(), nullptr);
    EXPECT_TRUE(zero.get()->recover);
    const json::Value& body = *zero.get()->body;
    EXPECT_TRUE(body["paid_invoice_id"].is_null());
    EXPECT_TRUE(body["confirm_migrate_wefact_to_portal"].as_bool());
    EXPECT_EQ(body.find("start_billing"), nullptr);
    EXPECT_EQ(body.size(), 9u);

    // Without --recover, recover is false, and the invoice number is sent as the integer 12.
    Prepared paid(write("migrate-wefact", {"--paid-invoice-id", "12"}));
    ASSERT_NE(paid.get(), nullptr);
    EXPECT_FALSE(paid.get()->recover);
    EXPECT_EQ(json::write_compact((*paid.get()->body)["paid_invoice_id"]), "12");
}

TEST(DomainOwnershipPrepare, ReadsAndPaths) {
    Prepared plan(own({"plan", "7", "--target-account", "9"}));
    ASSERT_NE(plan.get(), nullptr);
    // The plain plan path carries start_billing=0 and the target account, with the query keys in
    // alphabetical order.
    EXPECT_EQ(domain_ownership::plan_path(*plan.get(), false, false, std::nullopt, std::nullopt).value(),
              "/api/v1/accounts/42/admin/domains/7/ownership-plan?start_billing=0&target_account_id=9");
    // The wefact plan path uses its own endpoint and adds the invoice and reviewed_at, with each
    // colon encoded as %3A.
    EXPECT_EQ(domain_ownership::plan_path(*plan.get(), true, false, 12, T).value(),
              "/api/v1/accounts/42/admin/domains/7/wefact-ownership-plan?paid_invoice_id=12&reviewed_at=2026-01-"
              "02T03%3A04%3A05Z&target_account_id=9");

    // migration-status takes no target. Its path ends with the lowercase intent even though
    // uppercase was typed, and plan_path refuses a status plan.
    Prepared status(own({"migration-status", "7", "--intent-id", "0F8FAD5B-D9CB-469F-A165-70867728950E"}));
    ASSERT_NE(status.get(), nullptr);
    EXPECT_EQ(status.get()->action, Action::Status);
    EXPECT_FALSE(status.get()->target);
    EXPECT_EQ(domain_ownership::status_path(*status.get(), status.get()->intent).value(),
              "/api/v1/accounts/42/admin/domains/7/ownership-migrations/" + I);
    EXPECT_FALSE(domain_ownership::plan_path(*status.get(), false, false, std::nullopt, std::nullopt).ok());

    // reconcile-wefact still keeps the reviewed period price from the baseline line.
    Prepared reconcile(write("reconcile-wefact", {"--confirm-intent", I}));
    ASSERT_NE(reconcile.get(), nullptr);
    EXPECT_EQ(reconcile.get()->action, Action::Reconcile);
    EXPECT_EQ(reconcile.get()->period_price, "14.95");
}

TEST(DomainOwnershipReaders, ValuesAtTheirEdges) {
    EXPECT_TRUE(domain_ownership::utc(T).ok());
    // Refused: a day the month lacks, hour 24, second 60, and a date without a time.
    for (const char* bad : {"2026-02-30T00:00:00Z", "2026-01-02T24:00:00Z", "2026-01-02T03:04:60Z", "2026-01-02"})
        EXPECT_FALSE(domain_ownership::utc(bad).ok()) << bad;
    // price accepts zero and leading zeros. date accepts a leap day only in a leap year.
    const json::Value zero("0.00"), padded("0014.95"), leap_day("2028-02-29"), no_day("2027-02-29");
    EXPECT_TRUE(domain_ownership::price(&zero).ok());
    EXPECT_TRUE(domain_ownership::price(&padded).ok());
    EXPECT_TRUE(domain_ownership::date(&leap_day).ok());
    EXPECT_FALSE(domain_ownership::date(&no_day).ok());
    // The first value is one past the largest int64, and 7.0 is a real number, so number refuses
    // both.
    const json::Value big = parse("9223372036854775808"), real = parse("7.0");
    EXPECT_FALSE(domain_ownership::number(&big).ok());
    EXPECT_FALSE(domain_ownership::number(&real).ok());
}

// --- answers ------------------------------------------------------------------

json::Value signed_plan(bool wefact) {
    // The signed plan moves domain 7 from source 5 to target 9 at 14.95 and expires ten minutes
    // after T. Its target period starts the day after the source period ends. "unlisted" and the
    // policy's "secret" are members that public_plan must drop.
    json::Value plan = parse(R"({
        "domain_id": 7, "context_account_id": 42, "domain": "example.nl", "target_account_id": 9,
        "source_account_id": 5, "intent_id": ")" + I + R"(", "domain_version": ")" + DV + R"(",
        "plan_version": ")" + PV + R"(", "currency": "EUR", "period_price_excl": "14.95",
        "free_after_transfer": false, "reviewed_at": ")" + T + R"(", "expires_at": "2026-01-02T03:14:05Z",
        "target_payment_policy": {"version": ")" + DV + R"(", "monthly": true, "internal": false,
                                  "payment_method": null, "secret": "x"},
        "period": {"period_months": 12, "source_ends_on": "2026-03-31", "target_started_on": "2026-04-01",
                   "target_billed_until": "2026-03-31"},
        "target_company_name": "Target BV", "source_company_name": "Source BV",
        "original_invoices_preserved": true, "registrant_changed": false, "dns_provider_changed": false,
        "unlisted": "never shown"})");
    // The wefact variant adds its billing mode and invoice 12. The plain variant adds three
    // preservation flags, portal billing and start_billing false.
    if (wefact) {
        plan.set("billing_mode", "wefact_to_portal");
        plan.set("paid_invoice_id", json::Value(std::int64_t{12}));
    } else {
        for (const char* key :
             {"original_unbilled_periods_preserved", "external_billing_unchanged", "private_contact_pointers_removed"})
            plan.set(key, true);
        plan.set("billing_mode", "portal");
        plan.set("start_billing", false);
    }
    return plan;
}

json::Value with(json::Value value, const std::string& key, std::string_view replacement) {
    // An empty replacement removes the key; otherwise the parsed JSON replaces the key's value.
    if (replacement.empty()) {
        value.erase(key);
    } else {
        value.set(key, parse(replacement));
    }
    return value;
}

// Checks a plan against domain 7, account "42" and target 9, using a clock set
// seconds_after_review seconds after T.
Result<json::Value> check(const json::Value& plan, bool wefact, int seconds_after_review = 10, bool full = true) {
    return domain_ownership::public_plan(plan, 7, "42", 9, wefact, full, at(T, seconds_after_review));
}

TEST(DomainOwnershipPlan, AcceptedPlanIsReducedToItsListedKeys) {
    auto plan = check(signed_plan(false), false);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    EXPECT_EQ(plan.value().find("unlisted"), nullptr);
    EXPECT_EQ(plan.value()["target_payment_policy"].find("secret"), nullptr);
    EXPECT_EQ(plan.value()["billing_mode"].as_string(), "portal");
    EXPECT_EQ(plan.value().find("paid_invoice_id"), nullptr);
    // With full false, the accepted plan has no expires_at, but it does keep the invoice number.
    auto wefact = check(signed_plan(true), true, 10, false);
    ASSERT_TRUE(wefact.ok());
    EXPECT_EQ(wefact.value().find("expires_at"), nullptr);
    EXPECT_EQ(json::write_compact(wefact.value()["paid_invoice_id"]), "12");
}

TEST(DomainOwnershipPlan, RefusedPlans) {
    const json::Value plain = signed_plan(false);
    const json::Value wefact = signed_plan(true);
    struct Case {
        json::Value plan;
        bool wefact;
        int now = 10;
    };
    // Both neighbours of the ten-minute expiry are refused, as are clocks 600 seconds after review
    // and 31 seconds before it. Also refused: a month count that disagrees with the dates, a
    // target that starts on the day the source ends, an external non-monthly policy,
    // free_after_transfer, a wefact plan without a source or period, a source equal to the target,
    // uppercase in the domain, a foreign context account, a changed registrant, and a wefact
    // billing mode on a plain plan.
    const std::vector<Case> cases = {
        {with(plain, "expires_at", R"("2026-01-02T03:14:04Z")"), false},
        {with(plain, "expires_at", R"("2026-01-02T03:14:06Z")"), false},
        {plain, false, 600},
        {plain, false, -31},
        {with(plain, "period", R"({"period_months":6,"source_ends_on":"2026-03-31","target_started_on":"2026-04-01","target_billed_until":"2026-03-31"})"), false},
        {with(plain, "period", R"({"period_months":132,"source_ends_on":"2026-03-31","target_started_on":"2026-04-01","target_billed_until":"2026-03-31"})"), false},
        {with(plain, "period", R"({"period_months":12,"source_ends_on":"2026-03-31","target_started_on":"2026-03-31","target_billed_until":"2026-03-31"})"), false},
        {with(plain, "target_payment_policy", R"({"version":")" + DV + R"(","monthly":false,"internal":false,"payment_method":null})"), false},
        {with(plain, "free_after_transfer", "true"), false},
        {with(wefact, "source_account_id", "null"), true},
        {with(plain, "source_account_id", "9"), false},
        {with(plain, "domain", R"("Example.nl")"), false},
        {with(plain, "context_account_id", "43"), false},
        {with(wefact, "period", "null"), true},
        {with(plain, "registrant_changed", "true"), false},
        {with(plain, "billing_mode", R"("wefact_to_portal")"), false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto result = check(cases[i].plan, cases[i].wefact, cases[i].now);
        ASSERT_FALSE(result.ok()) << i;
        EXPECT_EQ(result.error().message(), kInvalid);
    }
    // The accepted neighbours of those edges.
    EXPECT_TRUE(check(plain, false, 599).ok());
    // The clock may run up to 30 seconds behind the review time but not 31.
    EXPECT_TRUE(check(plain, false, -30).ok());
    // A plain plan without a source account is accepted even after source_company_name is removed.
    EXPECT_TRUE(check(with(with(plain, "source_account_id", "null"), "source_company_name", ""), false).ok());
    // A zero price is accepted with an internal, non-monthly policy that names a payment method.
    EXPECT_TRUE(check(with(with(plain, "period_price_excl", R"("0.00")"), "target_payment_policy",
                           R"({"version":")" + DV + R"(","monthly":false,"internal":true,"payment_method":"sepa"})"),
                      false)
                    .ok());
}

TEST(DomainOwnershipPlan, PlanReadChecksEtagAndAgreement) {
    // The plan was requested with invoice 12, so the agreement must match it.
    Prepared paid(own({"plan-wefact", "7", "--target-account", "9", "--paid-invoice-id", "12"}));
    ASSERT_NE(paid.get(), nullptr);
    json::Value data = signed_plan(true);
    data.set("wefact_agreement", parse(R"({"invoice_id":12,"price_excl":"14.95","coverage_kind":"paid_invoice_period"})"));
    // Wraps d as the response's data, and adds meta only when text is given.
    auto read = [&](const json::Value& d, std::string_view meta, std::optional<std::int64_t> invoice) {
        json::Value response = json::Value::object();
        response.set("data", d);
        if (!meta.empty()) response.set("meta", parse(meta));
        return domain_ownership::check_current_plan(response, *paid.get(), true, invoice, std::nullopt, at(T, 10));
    };
    EXPECT_TRUE(read(data, "", 12).ok());
    // An etag is optional, but when present it must equal the quoted DV.
    EXPECT_TRUE(read(data, R"({"etag":"\")" + DV + R"(\""})", 12).ok());
    EXPECT_FALSE(read(data, R"({"etag":"\")" + PV + R"(\""})", 12).ok());
    // Agreement price 0.00 against a period price of 14.95 is refused.
    EXPECT_FALSE(read(with(data, "wefact_agreement", R"({"invoice_id":12,"price_excl":"0.00","coverage_kind":"paid_invoice_period"})"), "", 12).ok());
    json::Value zero = with(with(data, "paid_invoice_id", "null"), "wefact_agreement",
                            R"({"invoice_id":null,"price_excl":"1.00","coverage_kind":"zero_cost_contract"})");
    // A zero-cost agreement is refused at price 1.00 and accepted at 0.00.
    EXPECT_FALSE(read(zero, "", std::nullopt).ok());
    EXPECT_TRUE(read(with(zero, "wefact_agreement", R"({"invoice_id":null,"price_excl":"0.00","coverage_kind":"zero_cost_contract"})"), "", std::nullopt).ok());
}

TEST(DomainOwnershipPreview, ShowsTheExpectedValues) {
    const json::Value expected = parse(R"({"domain_id":7,"period_price_excl":"14.95"})");
    const json::Value answer = parse(R"({"data":{"dry_run":true,"action":"admin.domains.ownership.transfer",
        "account_id":42,"plan":{"domain_id":7,"period_price_excl":"14.95","extra":1}}})");
    // preview keeps action, dry_run, and only the plan members named in expected. Here it drops
    // account_id and extra.
    auto shown = domain_ownership::preview(answer, "admin.domains.ownership.transfer", "42", expected);
    ASSERT_TRUE(shown.ok());
    EXPECT_EQ(json::write_compact(shown.value()),
              R"({"data":{"action":"admin.domains.ownership.transfer","dry_run":true,"plan":{"domain_id":7,"period_price_excl":"14.95"}}})");
    const json::Value missing = parse(R"({"data":{"dry_run":true,"action":"admin.domains.ownership.transfer",
        "account_id":42,"plan":{"domain_id":7}}})");
    // A plan missing an expected member, here period_price_excl, is refused.
    EXPECT_FALSE(domain_ownership::preview(missing, "admin.domains.ownership.transfer", "42", expected).ok());
}

json::Value outcome_answer(std::string_view action, bool migration) {
    json::Value data = parse(R"({"id":7,"account_id":9,"transfer_id":")" + I + R"(","period_price_excl":"14.95",
        "version":")" + DV + R"(","original_invoices_preserved":true,"registrant_changed":false,
        "dns_provider_changed":false,"future_billing_starts_on":"2026-04-01","replayed":false,"other":1})");
    // external_billing_unchanged is true for a transfer and false for a migration. Only a
    // migration carries the termination date.
    data.set("external_billing_unchanged", !migration);
    if (migration) data.set("original_wefact_terminated_on", "2026-03-31");
    data.set("operation", parse(R"({"id":")" + OP + R"(","status":"succeeded","account_id":42,"action":")" +
                                std::string(action) + R"("})"));
    json::Value out = json::Value::object();
    out.set("data", std::move(data));
    return out;
}

domain_ownership::Expectations expectations(bool migration, bool reviewed) {
    domain_ownership::Expectations e;
    e.account = "42";
    e.domain = 7;
    e.target = 9;
    e.intent = I;
    e.period_price = "14.95";
    e.wefact = migration;
    // reviewed holds the reduced plan that public_plan accepted, just as a reviewed run would have
    // it.
    if (reviewed) e.reviewed = check(signed_plan(migration), migration).value();
    return e;
}

TEST(DomainOwnershipOutcome, VerifiedOutcomes) {
    // The projection drops "other", and shows the operation with its four members.
    auto transfer = domain_ownership::project_outcome(outcome_answer("admin.domains.ownership.transfer", false),
                                                      expectations(false, false));
    ASSERT_TRUE(transfer.ok()) << transfer.error().message();
    EXPECT_EQ(transfer.value()["data"].find("other"), nullptr);
    EXPECT_EQ(json::write_compact(transfer.value()["operation"]),
              R"({"account_id":42,"action":"admin.domains.ownership.transfer","id":")" + OP + R"(","status":"succeeded"})");
    auto migration = domain_ownership::project_outcome(
        outcome_answer("admin.domains.ownership.wefact.migrate", true), expectations(true, true));
    EXPECT_TRUE(migration.ok());
}

TEST(DomainOwnershipOutcome, MigrationDoubtIsExitFourTransferDoubtExitTwo) {
    json::Value migration = outcome_answer("admin.domains.ownership.wefact.migrate", true);
    // Three ways to doubt a migration: the termination date is missing, external billing is
    // claimed unchanged, or data is null. Each must give code 4 whether or not a reviewed plan is
    // supplied.
    json::Value no_date = migration;
    no_date.as_object()["data"].erase("original_wefact_terminated_on");
    json::Value unchanged = migration;
    unchanged.as_object()["data"].set("external_billing_unchanged", true);
    for (const json::Value& answer : {no_date, unchanged, parse(R"({"data":null})")}) {
        for (bool reviewed : {false, true}) {
            auto result = domain_ownership::project_outcome(answer, expectations(true, reviewed));
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().code(), 4);
            EXPECT_EQ(result.error().message(), kUnconfirmed);
        }
    }
    // A transfer without future_billing_starts_on is refused with the input error, code 2, not the
    // migration code.
    json::Value transfer = outcome_answer("admin.domains.ownership.transfer", false);
    transfer.as_object()["data"].erase("future_billing_starts_on");
    auto result = domain_ownership::project_outcome(transfer, expectations(false, false));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code(), 2);
    EXPECT_EQ(result.error().message(), kInvalid);
}

json::Value status_answer(std::string_view state, bool completed, bool reconcile) {
    json::Value review = signed_plan(true);
    json::Value data = json::Value::object();
    data.set("id", json::Value(I));
    data.set("domain_id", json::Value(std::int64_t{7}));
    data.set("from_account_id", json::Value(std::int64_t{5}));
    data.set("to_account_id", json::Value(std::int64_t{9}));
    data.set("state", json::Value(state));
    data.set("billing_mode", "wefact_to_portal");
    data.set("completion_verified", completed);
    data.set("requires_reconciliation", reconcile);
    data.set("domain_version", json::Value(DV));
    data.set("review", std::move(review));
    json::Value out = json::Value::object();
    out.set("data", std::move(data));
    return out;
}

TEST(DomainOwnershipStatus, StatesAndFlagsMustAgree) {
    auto status = [](const json::Value& answer) {
        // The clock is months after the review time, and these answers are still accepted.
        return domain_ownership::status(answer, 7, "42", I, at("2026-06-01T00:00:00Z"));
    };
    // The review comes back without expires_at.
    auto prepared = status(status_answer("prepared", false, true));
    ASSERT_TRUE(prepared.ok()) << prepared.error().message();
    EXPECT_EQ(prepared.value()["data"]["review"].find("expires_at"), nullptr);
    // prepared needs requires_reconciliation true, completed needs completion verified with no
    // reconciliation, and an unknown state is refused.
    EXPECT_TRUE(status(status_answer("completed", true, false)).ok());
    EXPECT_FALSE(status(status_answer("prepared", false, false)).ok());
    EXPECT_FALSE(status(status_answer("completed", false, true)).ok());
    EXPECT_FALSE(status(status_answer("paused", false, true)).ok());
    json::Value tagged = status_answer("prepared", false, true);
    // A DV etag matches domain_version. Once domain_version is null, the same etag no longer
    // matches.
    tagged.set("meta", parse(R"({"etag":"\")" + DV + R"(\""})"));
    EXPECT_TRUE(status(tagged).ok());
    tagged.as_object()["data"].set("domain_version", json::Value());
    EXPECT_FALSE(status(tagged).ok());
}

}  // namespace
