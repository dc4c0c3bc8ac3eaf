/*
 * Unit tests for the order workflows module, checking each stage of an order command. Command
 * lines and standard input are turned into plans through the program's own parser and
 * `prepare_plan`. Standalone value checks cover money, dates, task lists, pricing, identities,
 * hosts and checkout answers. `Plan::review` is then exercised on quote and basket answers, and
 * the receipt checks on commit and resend answers. Refused input is expected to fail with exit
 * code 2 and `kUsage`. Answers that cannot be confirmed are expected to fail with code 4 and
 * `kUnconfirmed`, apart from expiry at commit, which has its own code 6.
 */
#include "modules/order_workflows/order_workflows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/inventory.hpp"
#include "core/io.hpp"
#include "core/json.hpp"

namespace {

namespace ow = order_workflows;
using Words = std::vector<std::string>;

// Exact message every usage refusal must carry; its code is 2, as `CommandLines` checks.
const std::string kUsage =
    "Provide the exact quote, protected input and matching basket confirmation; no purchase was submitted.";
// Exact message `expect_unconfirmed` requires alongside code 4 whenever a server answer cannot be
// confirmed.
const std::string kUnconfirmed =
    "Purchase outcome was not confirmed. Preserve the original quote and HTTP request intent; inspect its original "
    "operation. Never create a replacement basket or commit individual child quotes to recover an uncertain "
    "purchase.";
// Fixed ids for the tests below: `Q` is a single quote, `B` a basket, `C1` and `C2` the basket's
// two child quotes in order, and `OP` an operation id that differs from all of them.
const std::string Q = "1b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e";
const std::string B = "2c8f7b2d-4a3e-4d6c-8b9f-2e3d4c5b6a7f";
const std::string C1 = "3d9a8c3e-5b4f-4e7d-9ca0-3f4e5d6c7b80";
const std::string C2 = "4eab9d4f-6c50-4f8e-adb1-40a5f6e7d8c9";
const std::string OP = "0B7E6A1C-3f2d-4c5b-9a8e-1d2c3b4a5f6e";

// Parses test JSON with duplicate keys refused, so fixtures must not repeat a key. On failure it
// records a test failure and returns a default value, so the test carries on.
json::Value parse(std::string_view text) {
    auto r = json::parse(text, {.reject_duplicate_keys = true});
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

// Turns an RFC 3339 text into a time; `kNow` is the clock passed to every review and receipt
// check.
rfc3339::Time at(std::string_view text) { return *rfc3339::parse(text); }
const rfc3339::Time kNow = at("2026-06-01T00:00:00Z");

// The plan of a command line, parsed as the program parses it, with the
// given standard input.
Result<std::optional<ow::Plan>> prepared(const Words& args, std::string_view account = "42",
                                         std::string input = "") {
    // Classifies the words as the command line does; only a Run result carries the path, leaf and
    // arguments `prepare_plan` needs.
    inventory::Parsed parsed = inventory::parse(args);
    EXPECT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
    io::StringReader reader(std::move(input));
    // The reader supplies the standard input a `--from-file -` argument reads; the account is
    // passed as raw text, so its format is checked here.
    return ow::prepare_plan(parsed.path, parsed.leaf, parsed.arguments, account, reader);
}

// Asserts the unconfirmed refusal: not ok, code 4 and exactly `kUnconfirmed`; `what` only labels
// failures.
void expect_unconfirmed(const Status& s, std::string_view what) {
    ASSERT_FALSE(s.ok()) << what;
    EXPECT_EQ(s.error().code(), 4) << what;
    EXPECT_EQ(s.error().message(), kUnconfirmed);
}

// Unwraps a result, recording a failure with its message and returning a default-constructed `T`
// when it is not ok.
template <typename T>
T take(Result<T> r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).take() : T();
}

// Reduces a `Result` to a `Status` so the value checks can share `expect_unconfirmed`.
template <typename T>
Status status_of(const Result<T>& r) {
    if (r.ok()) return ok_status();
    return r.error();
}

// --- input rules ---

TEST(OrderInput, QuoteKinds) {
    // Accepted kinds start with a lowercase letter, continue with lowercase letters, digits or
    // underscores, and are at most 64 characters long.
    for (const std::string& good : {std::string("a"), std::string("hosting_subscription"), std::string("x9_"),
                                    std::string(64, 'k')})
        EXPECT_TRUE(ow::kind(good)) << good;
    // Refused: empty, an uppercase letter, a leading digit or underscore, a hyphen, and 65
    // characters.
    for (const std::string& bad : {std::string(), std::string("Hosting"), std::string("9x"), std::string("_x"),
                                   std::string("a-b"), std::string(65, 'k')})
        EXPECT_FALSE(ow::kind(bad)) << bad;
    // Only some valid kinds may go into a basket; `domain_renew` is a kind but not a batch kind.
    EXPECT_TRUE(ow::batch_kind("exchange_mailbox"));
    EXPECT_FALSE(ow::batch_kind("domain_renew"));
    EXPECT_FALSE(ow::batch_kind("Spam_filter"));
}

TEST(OrderInput, Baskets) {
    const std::string spam = R"({"kind":"spam_filter","input":{"domain_id":1}})";
    std::string items25, items26;
    // Joins 25 copies of `spam` with commas into `items25`, the largest basket allowed.
    for (int i = 0; i < 26; ++i) (i < 25 ? items25 : items26) += (i ? "," : "") + spam;
    // Twenty-six items, one past the limit, so the second case must be refused.
    items26 = items25 + "," + spam;
    const std::string reg = R"({"kind":"domain_register","ref":"d","input":{"product_id":1}})";
    const std::string pool = R"({"kind":"workspace_service","ref":"p","input":{"service":"drive_pool","workspace_id":5}})";
    struct Case {
        std::string text;
        bool ok;
    };
    // Each case is a whole basket body and whether `validate_batch` accepts it; every refusal must
    // carry `kUsage`.
    const Case cases[] = {
        {"{\"items\":[" + items25 + "]}", true},
        {"{\"items\":[" + items26 + "]}", false},
        {R"({"items":[]})", false},
        {"{\"items\":[" + spam + "],\"x\":1}", false},
        {R"({"items":[{"kind":"spam_filter","ref":"a"}]})", false},
        {R"({"items":[{"kind":"spam_filter","input":{}}]})", false},
        {R"({"items":[{"kind":"spam_filter","input":{"a":1},"ref":"a","x":1}]})", false},
        {R"({"items":[{"kind":"domain_renew","input":{"a":1}}]})", false},
        {"{\"items\":[{\"kind\":\"spam_filter\",\"input\":{\"a\":1},\"ref\":\"" + std::string(64, 'r') + "\"}]}", true},
        {"{\"items\":[{\"kind\":\"spam_filter\",\"input\":{\"a\":1},\"ref\":\"" + std::string(65, 'r') + "\"}]}", false},
        {R"({"items":[{"kind":"spam_filter","input":{"a":1},"ref":"a-_1"}]})", true},
        {R"({"items":[{"kind":"spam_filter","input":{"a":1},"ref":"-a"}]})", false},
        {R"({"items":[{"kind":"spam_filter","input":{"a":1},"ref":"1a"}]})", false},
        {R"({"items":[{"kind":"spam_filter","input":{"a":1},"ref":"a"},{"kind":"spam_filter","input":{"a":1},"ref":"A"}]})", true},
        {R"({"items":[{"kind":"spam_filter","input":{"a":1},"ref":"a"},{"kind":"spam_filter","input":{"a":1},"ref":"a"}]})", false},
        // A reference may name a later item.
        {R"({"items":[{"kind":"exchange_mailbox","input":{"domain_ref":"d","local_part":"x"}},)" + reg + "]}", true},
        {R"({"items":[{"kind":"exchange_mailbox","input":{"domain_ref":"d","domain":"a.nl"}},)" + reg + "]}", false},
        {R"({"items":[{"kind":"workspace_mailbox","input":{"domain_ref":"d"}},)" + reg + "]}", false},
        {R"({"items":[{"kind":"hosting_subscription","input":{"domain_ref":"s"}},{"kind":"spam_filter","ref":"s","input":{"a":1}}]})", false},
        {R"({"items":[{"kind":"hosting_subscription","input":{"domain_ref":"nobody"}},)" + reg + "]}", false},
        {R"({"items":[{"kind":"hosting_subscription","input":{"domain_ref":1}},)" + reg + "]}", false},
        {R"({"items":[{"kind":"workspace_mailbox","input":{"drive":true,"workspace_id":5,"drive_pool_ref":"p"}},)" + pool + "]}", true},
        {R"({"items":[{"kind":"workspace_mailbox","input":{"drive":"true","workspace_id":5,"drive_pool_ref":"p"}},)" + pool + "]}", false},
        {R"({"items":[{"kind":"workspace_mailbox","input":{"drive":true,"workspace_id":6,"drive_pool_ref":"p"}},)" + pool + "]}", false},
    };
    // The cases cover several rules. A basket needs between 1 and 25 items and no unknown keys.
    // Each item needs a non-empty `input` object and no unknown keys, and its kind must be a batch
    // kind. A `ref` starts with a letter, may hold letters, digits, hyphens and underscores, is at
    // most 64 characters, is case-sensitive and must be unique. A `domain_ref` must name a
    // `domain_register` item, even a later one, and may not stand beside `domain`. A drive pool
    // reference must point to a pool with the same `workspace_id`.
    for (const Case& c : cases) {
        Status s = ow::validate_batch(parse(c.text));
        EXPECT_EQ(s.ok(), c.ok) << c.text;
        if (!s.ok()) {
            EXPECT_EQ(s.error().message(), kUsage);
        }
    }
    // The workspace ids must be positive integers, not equal texts.
    const std::string texts =
        R"({"items":[{"kind":"workspace_mailbox","input":{"drive":true,"workspace_id":"5","drive_pool_ref":"p"}},)"
        R"({"kind":"workspace_service","ref":"p","input":{"service":"drive_pool","workspace_id":"5"}}]})";
    // Both ids read "5", but as JSON strings they are refused, so equality of texts does not
    // satisfy the workspace match.
    EXPECT_FALSE(ow::validate_batch(parse(texts)).ok());
}

TEST(OrderInput, CommandLines) {
    struct Case {
        Words args;
        std::string account;
        bool ok;
    };
    // Each case gives a command line, the account text and whether a plan comes back; standard
    // input is always the same small JSON object.
    const Case cases[] = {
        {{"orders", "quote", "get", Q}, "42", true},
        {{"orders", "quote", "get", "1B7E6A1C-3F2D-4C5B-9A8E-1D2C3B4A5F6E"}, "42", true},
        {{"orders", "quote", "get", Q}, "042", false},
        {{"orders", "quote", "get", Q}, "+42", false},
        {{"orders", "quote", "get", Q}, "", false},
        {{"team", "invitations", "resend", "7"}, "42", true},
        {{"team", "invitations", "resend", "07"}, "42", false},
        {{"team", "invitations", "resend", "0"}, "42", false},
        {{"team", "invitations", "resend", Q}, "42", false},
        {{"orders", "commit", Q}, "42", true},
        {{"orders", "batch", "commit", B}, "42", true},
        {{"orders", "batch", "commit", B, "--yes"}, "42", false},
        {{"orders", "batch", "commit", B, "--yes", "--confirm-quote", B}, "42", true},
        {{"orders", "batch", "commit", B, "--no-input", "--confirm-quote", B}, "42", false},
        {{"orders", "batch", "commit", B, "--dry-run", "--no-input"}, "42", true},
        {{"orders", "batch", "commit", B, "--dry-run", "--confirm-quote", C1}, "42", false},
        {{"orders", "quote", "--from-file", "-"}, "42", false},
        {{"orders", "quote", "--kind", "Hosting", "--from-file", "-"}, "42", false},
        {{"orders", "quote", "--kind", "not_in_table", "--from-file", "-"}, "42", true},
        {{"orders", "quote", "--kind", "spam_filter"}, "42", false},
    };
    // The cases fix several rules. The account must be a canonical decimal with no leading zero or
    // sign and must not be empty. Quote ids are accepted in upper case. Invitation ids are
    // positive integers without leading zeros. A batch commit with `--yes` also needs
    // `--confirm-quote`, and `--no-input` with `--confirm-quote` is refused. `--dry-run` takes
    // `--no-input` but not `--confirm-quote`. A quote needs both a well-formed `--kind` and
    // `--from-file`, though the kind need not be a known one.
    for (const Case& c : cases) {
        auto r = prepared(c.args, c.account, "{\"domain\":\"a.nl\"}");
        std::string line;
        for (const auto& w : c.args) line += w + " ";
        ASSERT_EQ(r.ok(), c.ok) << line << (r.ok() ? "" : r.error().message());
        // Refusals are usage errors with code 2 and `kUsage`; accepted command lines must yield a
        // plan.
        if (!r.ok()) {
            EXPECT_EQ(r.error().code(), 2) << line;
            EXPECT_EQ(r.error().message(), kUsage) << line;
        } else {
            EXPECT_TRUE(r.value().has_value()) << line;
        }
    }
    // A command this module does not handle succeeds with no plan rather than failing.
    EXPECT_FALSE(prepared({"orders", "list"})->has_value());
}

TEST(OrderInput, QuotePlanCarriesTheKindAndInput) {
    // The quote body wraps the standard input under `input` next to `kind`, and the account text
    // "42" becomes the number 42.
    auto r = prepared({"orders", "quote", "--kind", "spam_filter", "--from-file", "-"}, "42", R"({"domain_id":1})");
    ASSERT_TRUE(r.ok());
    const ow::Plan& plan = **r;
    // Expected texts in these tests list object keys alphabetically, so `input` precedes `kind`.
    EXPECT_EQ(json::write_compact(*plan.body), R"({"input":{"domain_id":1},"kind":"spam_filter"})");
    EXPECT_EQ(plan.account, 42);
    // Standard input that is a JSON array rather than an object is refused.
    EXPECT_FALSE(prepared({"orders", "quote", "--kind", "spam_filter", "--from-file", "-"}, "42", "[1]").ok());
    auto commit = prepared({"orders", "commit", Q});
    // A single commit sends only the quote id as its body.
    EXPECT_EQ(json::write_compact(*(*commit)->body), "{\"quote_id\":\"" + Q + "\"}");
}

// --- value checks ---

TEST(OrderValues, MoneyIsCountedInHundredths) {
    struct Case {
        const char* text;
        long long hundredths;  // -1: refused
    };
    // Money is a JSON string with digits, an optional dot and at most two fraction digits. For
    // example, "12.5" becomes 1250 and "12.05" becomes 1205. Refused are an empty side of the dot,
    // three decimals, signs, exponents, spaces, a bare number, two dots and 17 integer digits.
    const Case cases[] = {{"\"12\"", 1200},  {"\"12.5\"", 1250}, {"\"12.50\"", 1250}, {"\"12.05\"", 1205},
                          {"\"0\"", 0},      {"\"12.\"", -1},    {"\".5\"", -1},      {"\"1.234\"", -1},
                          {"\"-1\"", -1},    {"\"1e3\"", -1},    {"\" 1\"", -1},      {"\"12345678901234567\"", -1},
                          {"12", -1},        {"\"1.2.3\"", -1}};
    for (const Case& c : cases) {
        const json::Value v = parse(c.text);
        auto r = ow::minor(&v);
        if (c.hundredths < 0) {
            expect_unconfirmed(status_of(r), c.text);
        } else {
            ASSERT_TRUE(r.ok()) << c.text;
            EXPECT_EQ(static_cast<long long>(*r), c.hundredths) << c.text;
        }
    }
    // Sixteen integer digits with ".99" is the largest amount accepted, 999999999999999999
    // hundredths; `Minor` is compared after a cast from that unsigned constant.
    const json::Value largest = parse("\"9999999999999999.99\"");
    EXPECT_TRUE(take(ow::minor(&largest)) == static_cast<ow::Minor>(999999999999999999ULL));
}

TEST(OrderValues, DatesAndTasks) {
    // Timestamps need an upper-case T, seconds of at most 59 and seconds present; fractions and
    // numeric offsets are allowed, while a bare number is refused.
    for (const char* good : {"\"2026-01-02T03:04:05Z\"", "\"2026-01-02T03:04:05.123+02:00\""}) {
        const json::Value v = parse(good);
        EXPECT_TRUE(ow::date(&v)) << good;
    }
    for (const char* bad : {"\"2026-01-02t03:04:05Z\"", "\"2026-01-02T03:04:60Z\"", "\"2026-01-02T03:04Z\"", "5"}) {
        const json::Value v = parse(bad);
        EXPECT_FALSE(ow::date(&v)) << bad;
    }
    std::string many = "[";
    // Builds the ids 1 to 10001 as one comma-joined array text.
    for (int i = 1; i <= 10001; ++i) many += (i > 1 ? "," : "") + std::to_string(i);
    const json::Value ten_thousand_and_one = parse(many + "]");
    // Cutting at the last comma drops ",10001", leaving 1 to 10000, exactly the largest task list
    // accepted.
    many.resize(many.rfind(','));
    const json::Value ten_thousand = parse(many + "]");
    EXPECT_TRUE(ow::tasks(&ten_thousand).ok());
    EXPECT_FALSE(ow::tasks(&ten_thousand_and_one).ok());
    // Task ids must be unique positive integers in an array; the texts "1" and 1.0 do not count as
    // integers.
    for (const char* bad : {"[0]", "[1,1]", "[\"1\"]", "[1.0]", "{}"}) {
        const json::Value v = parse(bad);
        expect_unconfirmed(status_of(ow::tasks(&v)), bad);
    }
}

TEST(OrderValues, Pricing) {
    const json::Value eur = parse(R"({"currency":"EUR","unit_price_excl":"1","first_period_price_excl":"1"})");
    const json::Value usd = parse(R"({"currency":"USD","unit_price_excl":"1","first_period_price_excl":"1","x":1})");
    // The unknown key `x` is dropped from the checked pricing, leaving only the three known fields
    // in key order.
    EXPECT_TRUE(ow::pricing(&usd, false).ok());
    EXPECT_EQ(json::write_compact(take(ow::pricing(&usd, false))),
              R"({"currency":"USD","first_period_price_excl":"1","unit_price_excl":"1"})");
    // With the basket flag set, pricing without `spending_liability_excl` is refused whatever the
    // currency.
    EXPECT_FALSE(ow::pricing(&usd, true).ok());
    EXPECT_FALSE(ow::pricing(&eur, true).ok());  // a basket states its liability
    // Each extra field breaks one rule, and each must be refused as unconfirmed. The rules are an
    // upper-case currency, an item count from 1 to 25, a non-null billing field if present, at
    // most two decimals in the adjustment and a positive period.
    for (const char* extra : {R"("currency":"eur")", R"("item_count":0)", R"("item_count":26)",
                              R"("billing":null)", R"("upgrade_adjustment_excl":"1.001")", R"("period_months":0)"}) {
        // The default currency is left out when the extra field sets its own, because `parse`
        // refuses duplicate keys.
        const json::Value v = parse(std::string(R"({"unit_price_excl":"1","first_period_price_excl":"1",)") +
                                    (std::string(extra).starts_with("\"currency") ? "" : "\"currency\":\"EUR\",") +
                                    extra + "}");
        expect_unconfirmed(status_of(ow::pricing(&v, false)), extra);
    }
}

TEST(OrderValues, IdentityAndBinding) {
    const json::Value input = parse(
        R"({"domain":"a.nl","domain_id":null,"drive":true,"months":12,"secret":"x",)"
        R"("destinations":[{"hostname":"mx.a.nl","port":25,"prio":1}]})");
    // The identity keeps the order-defining fields in key order, keeps a null `domain_id`, and
    // drops `secret` and the destination `prio`.
    EXPECT_EQ(json::write_compact(take(ow::identity(&input))),
              R"({"destinations":[{"hostname":"mx.a.nl","port":25}],"domain":"a.nl","domain_id":null,"drive":true,"months":12})");
    // Refused identities are a zero count of months, a zero id, a non-boolean drive flag, an
    // unknown product flag and a zero port.
    for (const char* bad : {R"({"months":0})", R"({"domain_id":0})", R"({"drive":"yes"})",
                            R"({"products":{"other":true}})", R"({"destinations":[{"hostname":"a","port":0}]})"}) {
        const json::Value v = parse(bad);
        expect_unconfirmed(status_of(ow::identity(&v)), bad);
    }
    const json::Value quote = parse(R"({"domain":"A.NL","product_id":3,"other":1})");
    const json::Value same_case = parse(R"({"domain":"a.nl","product_id":3,"ignored":2})");
    const json::Value empty_domain = parse(R"({"domain":""})");
    const json::Value other_product = parse(R"({"product_id":4})");
    // Binding compares domains without regard to case and ignores keys absent from the other side,
    // such as `other` and `ignored`.
    EXPECT_TRUE(ow::bind_identity(&same_case, &quote).ok());
    // An empty domain never matches the quote's domain, and a different product id is refused.
    expect_unconfirmed(ow::bind_identity(&empty_domain, &quote), "empty domain");
    expect_unconfirmed(ow::bind_identity(&other_product, &quote), "other product");
}

TEST(OrderValues, HostsAreComparedAfterNameProcessing) {
    // Hosts are trimmed, lower-cased and turned into their ASCII form; numeric IPv4 forms become
    // dotted decimal and IPv6 addresses are shortened inside brackets.
    EXPECT_EQ(ow::url_host(" B\xC3\xBC" "cher.Example "), "xn--bcher-kva.example");
    EXPECT_EQ(ow::url_host("EXAMPLE.com"), "example.com");
    EXPECT_EQ(ow::url_host("0x7f.1"), "127.0.0.1");
    EXPECT_EQ(ow::url_host("[0:0::1]"), "[::1]");
    // Refused hosts are empty text, inner spaces, a path, user info, an unclosed bracket and an
    // IPv6 literal that does not parse.
    for (const char* bad : {"", " ", "a b.nl", "a/b", "user@a.nl", "[::1", "[zz]"}) EXPECT_FALSE(ow::url_host(bad)) << bad;
    const json::Value expected = parse(R"({"aliases":["Info.Example"],"port":25})");
    const json::Value actual = parse(R"({"aliases":["info.example"],"port":25,"x":1})");
    const json::Value swapped = parse(R"({"aliases":["info.example"],"port":"25"})");
    // Selections compare alias hosts after name processing and ignore extra keys in the answer,
    // but the number 25 and the text "25" differ; an empty expected object matches a missing
    // answer.
    EXPECT_TRUE(ow::same_selection("", expected, &actual));
    EXPECT_FALSE(ow::same_selection("", expected, &swapped));
    EXPECT_TRUE(ow::same_selection("", json::Value::object(), nullptr));
}

TEST(OrderValues, Checkout) {
    // A queued answer or an awaiting-payment answer with a null invoice, an https checkout link
    // and billing mode "none" are accepted.
    for (const char* good : {R"({"status":"queued"})", R"({"status":"awaiting_payment","invoice_id":null,)"
                                                       R"("checkout_url":"https://pay.example/x?y=1","billing_mode":"none"})"}) {
        const json::Value v = parse(good);
        EXPECT_TRUE(ow::checkout(&v).ok()) << good;
    }
    // Refused checkout answers are a status outside the allowed set, a null billing mode, a plain
    // http link, a link with user info and a link with no host.
    for (const char* bad : {R"({"status":"succeeded"})", R"({"status":"queued","billing_mode":null})",
                            R"({"status":"queued","checkout_url":"http://pay.example/"})",
                            R"({"status":"queued","checkout_url":"https://u@pay.example/"})",
                            R"({"status":"queued","checkout_url":"https:///x"})"}) {
        const json::Value v = parse(bad);
        expect_unconfirmed(status_of(ow::checkout(&v)), bad);
    }
}

// --- review ---

ow::Plan plan_for(ow::Action action, bool batch, std::string id = "") {
    // Builds a bare plan for account 42, so answers must carry account id 42 to match.
    ow::Plan plan;
    plan.action = action;
    plan.batch = batch;
    plan.account = 42;
    plan.id = std::move(id);
    return plan;
}

// Builds a basket answer from two items with fixed prices. The basket's unit price is 15.00, which
// is 10.00 plus 5.00. Its stated first-period total is `first_total`, and its spending liability
// is 17. Only the first item's kind and the approval plan's `monthly` mode vary. Expiry defaults
// to one second after `kNow`.
std::string basket(std::string_view first_kind, std::string_view monthly, std::string_view first_total,
                   std::string_view status = "quoted", std::string_view expires = "2026-06-01T00:00:01Z") {
    const std::string first_input = first_kind == "workspace_service"
                                        ? R"({"workspace_id":1,"product_id":2,"service":"drive_pool"})"
                                        : R"({"product_id":1,"holder_id":2,"domain":"a.nl"})";
    return std::string(R"({"data":{"id":")") + B + R"(","account_id":42,"kind":"basket","status":")" +
           std::string(status) + R"(","expires_at":")" + std::string(expires) +
           R"(","approval_plan":{"mode":"invoice","monthly":")" + std::string(monthly) +
           R"("},"pricing":{"currency":"EUR","unit_price_excl":"15.00","first_period_price_excl":")" +
           std::string(first_total) + R"(","spending_liability_excl":"17","item_count":2},"items":[)" +
           R"({"kind":")" + std::string(first_kind) + R"(","id":")" + C1 + R"(","ref":null,"input":)" + first_input +
           R"(,"pricing":{"currency":"EUR","unit_price_excl":"10.00","first_period_price_excl":"12.00"}},)" +
           R"({"kind":"spam_filter","id":")" + C2 + R"(","input":{"domain_id":3,"domain":"b.nl"},)" +
           R"("pricing":{"currency":"EUR","unit_price_excl":"5.00","first_period_price_excl":"5.00"}}]}})";
}

TEST(OrderReview, BasketTotals) {
    const ow::Plan plan = plan_for(ow::Action::Read, true, B);
    // With a domain first item both first periods count, 12.00 plus 5.00 makes 17.00, so a total
    // of 17.01 is refused.
    EXPECT_TRUE(plan.review(parse(basket("domain_register", "monthly", "17.00")), false, kNow).ok());
    expect_unconfirmed(status_of(plan.review(parse(basket("domain_register", "monthly", "17.01")), false, kNow)),
                       "first-period total");
    // A Workspace item pays its first period now only when the plan says so.
    EXPECT_TRUE(plan.review(parse(basket("workspace_service", "free", "5.00")), false, kNow).ok());
    EXPECT_TRUE(plan.review(parse(basket("workspace_service", "now", "17.00")), false, kNow).ok());
    expect_unconfirmed(status_of(plan.review(parse(basket("workspace_service", "free", "17.00")), false, kNow)),
                       "workspace first period");
}

TEST(OrderReview, ExpiryAtCommit) {
    const ow::Plan commit = plan_for(ow::Action::Commit, true, B);
    const std::string now_exactly = basket("domain_register", "monthly", "17.00", "quoted", "2026-06-01T00:00:00Z");
    // At commit a quote expiring exactly at `kNow` counts as expired and gets code 6 with its own
    // message.
    auto r = commit.review(parse(now_exactly), true, kNow);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), 6);
    EXPECT_EQ(r.error().message(), "The quote expired; inspect its original operation before creating another purchase.");
    // Without the commit flag the same expiry passes, so expiry is judged only when committing.
    EXPECT_TRUE(commit.review(parse(now_exactly), false, kNow).ok());
    // A basket whose status is "batched" cannot be committed and is reported as unconfirmed.
    expect_unconfirmed(
        status_of(commit.review(parse(basket("domain_register", "monthly", "17.00", "batched")), true, kNow)),
        "batched");
    // The id comparison is exact.
    const ow::Plan upper = plan_for(ow::Action::Read, true, "2C8F7B2D-4A3E-4D6C-8B9F-2E3D4C5B6A7F");
    // The plan's upper-case id does not match the answer's lower-case id, so review refuses it.
    expect_unconfirmed(status_of(upper.review(parse(basket("domain_register", "monthly", "17.00")), false, kNow)),
                       "upper-case id");
}

TEST(OrderReview, SingleQuoteAnswers) {
    ow::Plan create = plan_for(ow::Action::Create, false);
    create.kind = "hosting_subscription";
    create.body = parse(R"({"kind":"hosting_subscription","input":{"domain":"a.nl","product_id":3}})");
    const std::string good = std::string(R"({"data":{"id":")") + Q +
                             R"(","account_id":42,"kind":"hosting_subscription","status":"quoted",)"
                             R"("expires_at":"2026-06-01T00:00:01Z","pricing":{"currency":"EUR","unit_price_excl":"1",)"
                             R"("first_period_price_excl":"1"},"input":{"domain":"a.nl","product_id":3,"server_id":9}}})";
    // The answer may add fields such as `server_id` to the input, as long as the request's own
    // fields agree with it.
    EXPECT_TRUE(create.review(parse(good), false, kNow).ok());
    auto replace = [&good](std::string_view from, std::string_view to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Each edit breaks one check. The answer account id becomes text, the kind or status differs,
    // `server_id` is not positive, the domain differs from the request, or the answer carries an
    // extra `dry_run` field.
    for (const std::string& bad : {replace("\"account_id\":42", "\"account_id\":\"42\""),
                                   replace("\"kind\":\"hosting_subscription\"", "\"kind\":\"spam_filter\""),
                                   replace("\"status\":\"quoted\"", "\"status\":\"quotes\""),
                                   replace("\"server_id\":9", "\"server_id\":0"),
                                   replace("\"domain\":\"a.nl\"", "\"domain\":\"b.nl\""),
                                   replace("\"status\":\"quoted\"", "\"status\":\"quoted\",\"dry_run\":true")})
        expect_unconfirmed(status_of(create.review(parse(bad), false, kNow)), bad);
}

// --- receipts ---

TEST(OrderReceipt, BasketTaskCoverageAndOrder) {
    const ow::Plan plan = plan_for(ow::Action::Commit, true, B);
    // Receipts are checked against the basket as review returned it at commit time.
    const json::Value reviewed = take(plan.review(parse(basket("domain_register", "monthly", "17.00")), true, kNow));
    auto answer = [](std::string_view first_tasks, std::string_view second_tasks, bool swapped = false) {
        // Each child result names its child quote, and the batch lists tasks 1, 2 and 3; `swapped`
        // puts the children in the reverse of the basket's order.
        std::string one = std::string(R"({"kind":"domain_register","quote_id":")") + C1 +
                          R"(","domain_id":11,"order_id":1,"task_ids":)" + std::string(first_tasks) + "}";
        std::string two = std::string(R"({"kind":"spam_filter","quote_id":")") + C2 +
                          R"(","filter_id":12,"order_id":2,"task_ids":)" + std::string(second_tasks) + "}";
        return parse(std::string(R"({"data":{"batch_quote_id":")") + B +
                     R"(","billing_phase":"confirmed","status":"queued","task_ids":[1,2,3],)"
                     R"("task_intent_id":")" + C1 + R"(","items":[)" + (swapped ? two + "," + one : one + "," + two) +
                     R"(]},"operation":{"id":")" + OP + R"(","account_id":42,"action":"orders.batches.commit",)"
                     R"("status":"running"}})");
    };
    // The child task lists must together cover the batch's tasks exactly. Overlap such as [1,2]
    // and [2,3] is allowed, a missing 3 or an extra 4 is refused, and the children must keep the
    // basket's order.
    EXPECT_TRUE(plan.receipt(reviewed, answer("[1]", "[2,3]"), kNow).ok());
    EXPECT_TRUE(plan.receipt(reviewed, answer("[1,2]", "[2,3]"), kNow).ok());
    expect_unconfirmed(status_of(plan.receipt(reviewed, answer("[1]", "[2]"), kNow)), "3 missing");
    expect_unconfirmed(status_of(plan.receipt(reviewed, answer("[1,2,3,4]", "[]"), kNow)), "4 extra");
    expect_unconfirmed(status_of(plan.receipt(reviewed, answer("[1]", "[2,3]", true), kNow)), "reverse order");
}

TEST(OrderReceipt, SingleResources) {
    const json::Value identity = parse(R"({"domain_id":17})");
    struct Case {
        const char* receipt;
        const char* kind;
        bool ok;
    };
    // Each case is a resource receipt, its kind and whether it checks against an identity with
    // `domain_id` 17.
    const Case cases[] = {
        {R"({"domain_id":17,"order_id":1,"task_ids":[]})", "domain_renew", true},
        {R"({"domain_id":18,"order_id":1,"task_ids":[]})", "domain_renew", false},
        {R"({"domain_id":"17","order_id":1,"task_ids":[]})", "domain_renew", false},
        {R"({"domain_id":17,"task_ids":[]})", "domain_renew", false},
        {R"({"filter_id":3,"status":"succeeded","effective_from":"2026-02-01","recurring_price_excl":"1.5",)"
         R"("dns_configuration_required":false})", "spam_configuration", true},
        {R"({"filter_id":3,"status":"succeeded","effective_from":"2026-02-01T00:00:00Z","recurring_price_excl":"1.5",)"
         R"("dns_configuration_required":false})", "spam_configuration", false},
        {R"({"workspace_id":3,"credential_delivery":"portal","task_ids":[1],"mailboxes":[{"id":1,"local_part":"a",)"
         R"("display_name":null,"status":"active"}]})", "workspace_mailbox", true},
        {R"({"workspace_id":3,"credential_delivery":"email","task_ids":[1],"mailboxes":[]})", "workspace_mailbox", false},
        {R"({"workspace_id":3,"credential_delivery":"portal","task_ids":[1],"mailboxes":[{"id":1,"local_part":"a",)"
         R"("display_name":5,"status":"active"}]})", "workspace_mailbox", false},
    };
    // The cases fix several rules. The domain id must be the integer 17. A domain renewal needs an
    // order id. A spam configuration's `effective_from` is a plain date, not a timestamp. A
    // mailbox display name must be null or text. Portal delivery passes, while email delivery with
    // no mailboxes is refused.
    for (const Case& c : cases) {
        auto r = ow::resource_receipt(parse(c.receipt), c.kind, &identity, false);
        EXPECT_EQ(r.ok(), c.ok) << c.receipt;
    }
}

TEST(OrderReceipt, InvitationResend) {
    ow::Plan plan = plan_for(ow::Action::Resend, false, "7");
    // Builds a resend answer whose invitation id, raw JSON inserted as given, and operation status
    // can be varied, along with extra data fields.
    auto answer = [](std::string_view data_extra, std::string_view id = "7", std::string_view status = "succeeded") {
        return parse(std::string(R"({"data":{"id":)") + std::string(id) +
                     R"(,"status":"pending","email":"a@example.com","expires_at":"2026-01-02T03:04:05Z","role":"member",)"
                     R"("require_passkey":false)" + std::string(data_extra) + R"(},"operation":{"id":")" + OP +
                     R"(","account_id":42,"action":"team.invitation.resend","status":")" + std::string(status) + "\"}}");
    };
    std::string thirty, thirty_one;
    // Builds `thirty` as 30 permission entries with module names m0 to m29.
    for (int i = 0; i < 31; ++i) (i < 30 ? thirty : thirty_one) += std::string(i ? "," : "") + R"({"module":"m)" +
                                                                   std::to_string(i) + R"(","level":"read"})";
    // Thirty-one entries, one past the allowed number of permissions.
    thirty_one = thirty + R"(,{"module":"m30","level":"read"})";
    // Both `require_2fa` and `permissions` may be null, or may hold a flag and up to 30 lower-case
    // permissions at level "read".
    EXPECT_TRUE(ow::invitation_receipt(plan, answer(R"(,"require_2fa":null,"permissions":null)")).ok());
    EXPECT_TRUE(ow::invitation_receipt(plan, answer(",\"require_2fa\":true,\"permissions\":[" + thirty + "]")).ok());
    // Refused are 31 permissions, a missing `require_2fa`, an upper-case module and the level
    // "admin".
    for (const std::string& bad : {",\"require_2fa\":true,\"permissions\":[" + thirty_one + "]",
                                   std::string(R"(,"permissions":null)"),
                                   std::string(R"(,"require_2fa":true,"permissions":[{"module":"Dns","level":"read"}])"),
                                   std::string(R"(,"require_2fa":true,"permissions":[{"module":"dns","level":"admin"}])")})
        expect_unconfirmed(status_of(ow::invitation_receipt(plan, answer(bad))), bad);
    // The invitation id must be the plan's id 7 as a number; 8 and the text "7" are refused, as is
    // an operation still queued.
    expect_unconfirmed(status_of(ow::invitation_receipt(plan, answer(R"(,"require_2fa":null,"permissions":null)", "8"))), "8");
    expect_unconfirmed(status_of(ow::invitation_receipt(plan, answer(R"(,"require_2fa":null,"permissions":null)", "\"7\""))), "text");
    expect_unconfirmed(
        status_of(ow::invitation_receipt(plan, answer(R"(,"require_2fa":null,"permissions":null)", "7", "queued"))), "queued");
}

}  // namespace
