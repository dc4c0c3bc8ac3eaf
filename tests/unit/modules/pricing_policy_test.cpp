/*
 * Tests the pricing-policy commands. Words pass through inventory::parse into prepare_plan, which
 * yields a PricingPlan for get or update of a module's policy, no plan for paths it does not
 * handle, or a refusal with code 2 and one fixed message. decimal, canonical_account and rounding
 * each check a single value, and policy checks a policy document for a named module. A plan's
 * project checks a server answer against the update it sent, then keeps only known members.
 */
#include "modules/pricing_policy/pricing_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/inventory.hpp"
#include "core/io.hpp"
#include "core/json.hpp"

namespace {

using pricing_policy::PricingPlan;
using Words = std::vector<std::string>;

// Every refusal here carries exactly this text, so the cases compare messages with it.
const std::string kInvalid =
    "Read the exact module pricing policy and version, then explicitly choose none, following or all. Unconfirmed "
    "results are not displayed.";
const std::string V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";

json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

std::string compact(const json::Value& v) { return json::write_compact(v); }

// Returns a copy of value with key replaced by the parsed replacement, or removed when replacement
// is empty; tests use it to break one member of an otherwise valid document.
json::Value with(json::Value value, const std::string& key, std::string_view replacement) {
    if (replacement.empty()) {
        value.erase(key);
    } else {
        value.set(key, parse(replacement));
    }
    return value;
}

// Parses the words, feeds input as stdin and passes the raw account string, so malformed accounts
// reach prepare_plan.
Result<std::optional<PricingPlan>> prepare(const Words& args, const std::string& input = "",
                                           const std::string& account = "42") {
    inventory::Parsed parsed = inventory::parse(args);
    EXPECT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
    io::StringReader reader(input);
    modules::PrepareInput in{parsed.path, parsed.leaf, parsed.arguments, account, "https://portal.example", reader};
    return pricing_policy::prepare_plan(in);
}

// A valid update that reads its JSON from stdin, to which cases append flags.
Words update(Words more) {
    Words out = {"admin", "hosting", "pricing-policy", "update", "--version", V, "--from-file", "-"};
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

// Unwraps a prepared plan; on a refusal, or when no plan is produced, it fails the test and
// returns an empty PricingPlan.
PricingPlan ready(const Words& args, const std::string& input = "") {
    auto r = prepare(args, input);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    if (!r.ok() || !r.value()) return PricingPlan();
    return std::move(*r.value());
}

TEST(PricingDecimal, Margins) {
    struct Case {
        std::string json;
        std::string normal;  // "": refused
    };
    // Accepted margins are JSON numbers or strings, with or without leading zeros, up to
    // 9999.9999, normalised to four decimals; for example "0020.25" becomes 20.2500. Refused: five
    // integer digits, five decimals, a bare leading or trailing dot, negatives, booleans, null,
    // exponents and any whitespace.
    const Case cases[] = {
        {"20", "20.0000"},         {"20.0", "20.0000"},         {R"("20")", "20.0000"},
        {R"("0020.0000")", "20.0000"}, {R"("0020.25")", "20.2500"}, {R"("0")", "0.0000"},
        {R"("9999.9999")", "9999.9999"}, {"12345", ""},          {R"("1.23456")", ""},
        {R"("20.")", ""},          {R"(".5")", ""},             {"-1", ""},
        {"true", ""},              {"null", ""},                {R"("20\n")", ""},
        {"2e1", ""},               {R"(" 20")", ""},
    };
    for (const Case& c : cases) {
        auto r = pricing_policy::decimal(parse(c.json));
        if (c.normal.empty()) {
            ASSERT_FALSE(r.ok()) << c.json;
            EXPECT_EQ(r.error().message(), kInvalid);
            EXPECT_EQ(r.error().code(), 2);
        } else {
            ASSERT_TRUE(r.ok()) << c.json;
            EXPECT_EQ(r.value(), c.normal) << c.json;
        }
    }
}

TEST(PricingValues, AccountsAndRounding) {
    // Accounts are plain decimal integers from 1 up to the unsigned 64-bit maximum. One past that
    // maximum, zero, signs, leading zeros, spaces and the empty string are refused.
    for (const char* good : {"42", "1", "18446744073709551615"}) EXPECT_TRUE(pricing_policy::canonical_account(good));
    for (const char* bad : {"042", "+42", "0", "", "18446744073709551616", "4 2", "-1"})
        EXPECT_FALSE(pricing_policy::canonical_account(bad)) << bad;
    // Rounding must be one of four exact lower-case names.
    for (const char* good : {"none", "cents", "whole", "charm"}) EXPECT_TRUE(pricing_policy::rounding(good));
    for (const char* bad : {"Cents", "", "half"}) EXPECT_FALSE(pricing_policy::rounding(bad));
}

TEST(PricingPrepare, Recognition) {
    {
        const inventory::Parsed parsed = inventory::parse({"admin", "ssl", "pricing-policy", "get"});
        io::StringReader reader("");
        const std::vector<std::string> none;
        // These path strings override parsed.path: a missing leaf, an extra word, another resource
        // and another area each yield success with no plan rather than a refusal.
        for (const char* path : {"admin domains pricing-policy", "admin domains pricing-policy get extra",
                                 "admin domains products get", "admin web pricing-policy get"}) {
            modules::PrepareInput in{path, parsed.leaf, none, "42", "https://portal.example", reader};
            auto r = pricing_policy::prepare_plan(in);
            ASSERT_TRUE(r.ok()) << path;
            EXPECT_FALSE(r.value().has_value()) << path;
        }
    }
    // get becomes a body-less GET with no headers on the module's policy path.
    auto get = ready({"admin", "ssl", "pricing-policy", "get"});
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.path, "/admin/ssl/pricing-policy");
    EXPECT_FALSE(get.body.has_value());
    EXPECT_TRUE(get.headers.empty());
    // The parser already refuses a positional argument; prepare refuses it too.
    inventory::Parsed parsed = inventory::parse({"admin", "ssl", "pricing-policy", "get"});
    io::StringReader reader("");
    // A positional argument injected past the parser is still refused by prepare_plan.
    const std::vector<std::string> arguments = {"x"};
    modules::PrepareInput in{parsed.path, parsed.leaf, arguments, "42", "https://portal.example", reader};
    auto extra = pricing_policy::prepare_plan(in);
    ASSERT_FALSE(extra.ok());
    EXPECT_EQ(extra.error().message(), kInvalid);
}

TEST(PricingPrepare, UpdateInput) {
    struct Case {
        Words args;
        std::string input;
        std::string account = "42";
        std::string apply_to;  // "": refused
    };
    // apply_to comes from the document or from --set and defaults to none. apply_to_all true means
    // all and false means none, but both together, a non-boolean apply_to_all or an unknown name
    // are refused. Rounding is case-sensitive, auto_create_products must be boolean, and unknown
    // members or a missing margin are refused. The account must be canonical and the version full
    // length, though quotes around it are dropped.
    const Case cases[] = {
        {update({}), R"({"margin":20})", "42", "none"},
        {update({"--set", "apply_to=following"}), R"({"margin":"20"})", "42", "following"},
        {update({}), R"({"margin":20,"apply_to_all":true})", "42", "all"},
        {update({}), R"({"margin":20,"apply_to_all":false})", "42", "none"},
        {update({}), R"({"margin":20,"apply_to":"all","apply_to_all":true})", "42", ""},
        {update({}), R"({"margin":20,"apply_to_all":"yes"})", "42", ""},
        {update({}), R"({"margin":20,"apply_to":"some"})", "42", ""},
        {update({}), R"({"margin":20,"rounding":"Cents"})", "42", ""},
        {update({}), R"({"margin":20,"rounding":"charm"})", "42", "none"},
        {update({}), R"({"margin":20,"auto_create_products":1})", "42", ""},
        {update({}), R"({"margin":20,"currency":"EUR"})", "42", ""},
        {update({}), R"({"apply_to":"all"})", "42", ""},
        {update({}), R"({"margin":20})", "042", ""},
        {update({}), R"({"margin":20})", "+42", ""},
        {{"admin", "hosting", "pricing-policy", "update", "--version", V.substr(1), "--set", "margin=1"}, "", "42", ""},
        {{"admin", "hosting", "pricing-policy", "update", "--version", "\"" + V + "\"", "--set", "margin=1"}, "", "42",
         "none"},
    };
    for (const Case& c : cases) {
        auto r = prepare(c.args, c.input, c.account);
        if (c.apply_to.empty()) {
            ASSERT_FALSE(r.ok()) << c.input;
            EXPECT_EQ(r.error().message(), kInvalid) << c.input;
        } else {
            ASSERT_TRUE(r.ok()) << c.input << (r.ok() ? "" : r.error().message());
            EXPECT_EQ(r.value()->update->apply_to, c.apply_to) << c.input;
        }
    }
    // --set margin fills in the empty document. The plan holds the normalised 20.2500 while the
    // body keeps the raw text and adds dry_run, and the headers carry If-Match plus a dry-run
    // flag.
    auto plan = ready(update({"--dry-run", "--set", "margin=0020.25"}), "{}");
    EXPECT_EQ(plan.method, "PUT");
    EXPECT_EQ(plan.update->margin, "20.2500");
    EXPECT_EQ(compact(*plan.body), R"({"dry_run":true,"margin":"0020.25"})");
    EXPECT_EQ(plan.headers, (std::map<std::string, std::string>{{"If-Match", V}, {"X-Orvanta-Dry-Run", "true"}}));
}

// A valid policy for the hosting module, with an unknown internal member that the projection
// drops.
json::Value policy_json() {
    return parse(R"({"module":"module_hosting","default_margin":"20.0000","rounding":"cents",
        "auto_update_sell_price":true,"auto_create_products":false,"auto_enable_products":false,
        "product_count":10,"version":")" + V + R"(","internal":"x"})");
}

TEST(PricingPolicy, PolicyDocument) {
    struct Case {
        std::string key;
        std::string value;
        bool accepted;
    };
    // module must be the prefixed name for the requested module, and default_margin must already
    // be in four-decimal form. product_count may reach 5000 but not 5001, and auto_enable_products
    // cannot be missing. Rounding is case-sensitive and the version must be lower case.
    const Case cases[] = {
        {"module", R"("hosting")", false},   {"default_margin", R"("20.5")", false},
        {"product_count", "5001", false},    {"product_count", "5000", true},
        {"auto_enable_products", "", false}, {"rounding", R"("Cents")", false},
        {"version", "\"" + std::string(64, 'A') + "\"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pricing_policy::policy(with(policy_json(), c.key, c.value), "hosting").ok(), c.accepted)
            << c.key << "=" << c.value;
    auto r = pricing_policy::policy(policy_json(), "hosting");
    ASSERT_TRUE(r.ok());
    // The eight policy members survive, internal does not.
    EXPECT_EQ(r.value().size(), 8u);
}

// Builds a valid update result: the policy without internal, five members about the change, the
// apply_to choice and three product counts, 17 members in all.
json::Value result_json(std::string_view apply_to, int updated, int fixed, int manual) {
    json::Value r = policy_json();
    r.erase("internal");
    const json::Value more = parse(R"({"reviewed_version":")" + V + R"(","old_default_margin":"15.0000",
            "existing_subscriptions_unchanged":true,"reseller_prices_unchanged":true,"provider_changed":false})");
    for (const auto& [k, v] : more.as_object()) r.set(k, v);
    r.set("apply_to", json::Value(std::string(apply_to)));
    r.set("updated_products", json::Value(updated));
    r.set("fixed_products_preserved", json::Value(fixed));
    r.set("manual_products_preserved", json::Value(manual));
    return r;
}

json::Value answer(json::Value data) {
    json::Value out = json::Value::object();
    out.set("data", std::move(data));
    return out;
}

TEST(PricingProject, UpdateResults) {
    struct Case {
        std::string input;
        json::Value result;
        bool accepted;
    };
    const std::string following = R"({"margin":20,"apply_to":"following"})";
    // With following, 6 updated + 3 fixed + 1 manual add up to product_count 10 and pass, while
    // totals of 11 fail; none allows no updated products, even with 5000 products. apply_to,
    // rounding, auto_update_sell_price and margin must match what was sent. provider_changed must
    // be false, reseller_prices_unchanged present, old_default_margin in four-decimal form, and
    // reviewed_version the sent version.
    const Case cases[] = {
        {following, result_json("following", 6, 3, 1), true},
        {following, result_json("following", 6, 3, 2), false},
        {following, result_json("following", 11, 0, 0), false},
        {following, result_json("all", 6, 3, 1), false},
        {R"({"margin":20})", result_json("none", 1, 0, 0), false},
        {R"({"margin":20})", with(result_json("none", 0, 0, 0), "product_count", "5000"), true},
        {R"({"margin":20,"rounding":"whole"})", result_json("none", 0, 0, 0), false},
        {R"({"margin":20,"rounding":"cents"})", result_json("none", 0, 0, 0), true},
        {R"({"margin":20,"auto_update_sell_price":false})", result_json("none", 0, 0, 0), false},
        {R"({"margin":21})", result_json("none", 0, 0, 0), false},
        {following, with(result_json("following", 6, 3, 1), "provider_changed", "true"), false},
        {following, with(result_json("following", 6, 3, 1), "reseller_prices_unchanged", ""), false},
        {following, with(result_json("following", 6, 3, 1), "old_default_margin", R"("15")"), false},
        {following, with(result_json("following", 6, 3, 1), "reviewed_version", "\"" + std::string(64, 'b') + "\""),
         false},
    };
    for (const Case& c : cases) {
        // Each case prepares a fresh update from its own input, since the answer is checked
        // against that input.
        PricingPlan plan = ready(update({}), c.input);
        auto r = plan.project(answer(c.result));
        EXPECT_EQ(r.ok(), c.accepted) << c.input << " " << compact(c.result);
        if (r.ok()) {
            // An accepted result keeps all 17 members.
            EXPECT_EQ(r.value()["data"].size(), 17u);
        }
    }
}

TEST(PricingProject, GetAndPreview) {
    PricingPlan get = ready({"admin", "hosting", "pricing-policy", "get"});
    // A get answer is filtered like policy, dropping internal, and an answer without data is
    // refused.
    auto r = get.project(answer(policy_json()));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value()["data"].find("internal"), nullptr);
    EXPECT_FALSE(get.project(parse("{}")).ok());

    PricingPlan preview = ready(update({"--dry-run"}), R"({"margin":20})");
    // A dry-run answer wraps the would-be result as plan beside dry_run, action and account_id.
    json::Value data = parse(R"({"dry_run":true,"action":"admin.hosting.pricing-policy.update","account_id":42})");
    data.set("plan", result_json("none", 0, 0, 0));
    auto shown = preview.project(answer(data));
    ASSERT_TRUE(shown.ok());
    // Two data members remain, one of them the full 17-member plan.
    EXPECT_EQ(shown.value()["data"].size(), 2u);
    EXPECT_EQ(shown.value()["data"]["plan"].size(), 17u);
    // A missing plan, a string account_id, or an action for another module is each refused.
    EXPECT_FALSE(preview.project(answer(with(data, "plan", ""))).ok());
    EXPECT_FALSE(preview.project(answer(with(data, "account_id", R"("42")"))).ok());
    EXPECT_FALSE(preview.project(answer(with(data, "action", R"("admin.ssl.pricing-policy.update")"))).ok());
}

}  // namespace
