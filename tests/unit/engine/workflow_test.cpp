/*
 * Tests the small helpers in workflow. `duration` parses --timeout text into nanoseconds and
 * refuses bad text with one message. `string_id` renders any JSON value as text. `route_matches`
 * compares a route template with a full API path, and `secret_request` and `secret_consumption`
 * flag routes whose answers carry one-time secrets. `capability_entry` picks the capability record
 * that governs a method and path.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "engine/workflow.hpp"

namespace {

// Units are ns, us (or µs), ms, s, m and h. Parts may come in any order and are summed: "30m1h" is
// 90 minutes, 5,400,000,000,000 ns. Outer blanks are trimmed, and a bare "0" is allowed. Fractions
// round half up to whole nanoseconds: 0.4ns gives 0, 0.5ns gives 1, 1.7ns gives 2 and 2.5ns gives
// 3.
TEST(Duration, AcceptedTexts) {
    const std::pair<const char*, long long> table[] = {
        {"0", 0},
        {" 5m0s ", 300'000'000'000LL},
        {"300000000000ns", 300'000'000'000LL},
        {"1h30m", 5'400'000'000'000LL},
        {"90m", 5'400'000'000'000LL},
        {"1.5h", 5'400'000'000'000LL},
        {"30m1h", 5'400'000'000'000LL},
        {"1ms", 1'000'000LL},
        {"2us", 2'000LL},
        {"2\xC2\xB5s", 2'000LL},
        {"24h", 86'400'000'000'000LL},
        {"0s", 0},
        {"0.4ns", 0},
        {"0.5ns", 1},
        {"1.7ns", 2},
        {"2.5ns", 3},
    };
    for (auto [text, ns] : table) {
        auto d = workflow::duration(text);
        ASSERT_TRUE(d.ok()) << text;
        EXPECT_EQ(d.value().count(), ns) << text;
    }
}

// "24h" is accepted but "24h1ns" is not, so 24 hours is the upper bound. Also refused: a bare
// nonzero number, unknown or upper-case units, any sign, exponents, inner blanks, and a fraction
// missing digits on either side.
TEST(Duration, RefusedTexts) {
    for (const char* text : {"", "5", "1d", "-1s", "1 s", "1S", "1e3s", "24h1ns", "1.s", ".5s", "1h 30m", "+1s"}) {
        auto d = workflow::duration(text);
        ASSERT_FALSE(d.ok()) << text;
        EXPECT_EQ(d.error().code(), 2);
        EXPECT_EQ(d.error().message(), "Invalid --timeout duration.");
    }
}

TEST(StringId, TextOfAnyValue) {
    EXPECT_EQ(workflow::string_id(json::Value("42")), "42");
    EXPECT_EQ(workflow::string_id(json::Value(42)), "42");
    EXPECT_EQ(workflow::string_id(json::Value()), "null");
}

}  // namespace

namespace {

// A {name} segment matches any one segment, and "{}" does too, while an unclosed "{" is literal.
// The template gains the /api/v1 prefix, though one already starting with it also matches. A query
// or trailing slash on the path is ignored, matching is case-sensitive, and an empty segment
// matches nothing.
TEST(RouteGuards, RouteMatches) {
    const char* const t = "/accounts/{account}/identity/actions/confirm-email-change";
    const std::tuple<const char*, const char*, bool> table[] = {
        {t, "/api/v1/accounts/42/identity/actions/confirm-email-change", true},
        {t, "/api/v1/accounts/42/identity/actions/confirm-email-change?x=1", true},
        {t, "/api/v1/accounts/42/identity/actions/confirm-email-change/", true},
        {t, "/API/v1/accounts/42/identity/actions/confirm-email-change", false},
        {t, "/api/v1/accounts/42/identity/actions", false},
        {"/a/{}/c", "/api/v1/a/x/c", true},
        {"/a/{/c", "/api/v1/a/x/c", false},
        {"/a/b", "/api/v1/a//b", false},
        {"/api/v1/a/{id}", "/api/v1/a/7", true},
    };
    for (auto [tmpl, path, expected] : table) EXPECT_EQ(workflow::route_matches(tmpl, path), expected) << path;
}

// The path is matched regardless of case and after percent-decoding. An escaped "/" counts as a
// separator, and the twice-escaped "%2541" is still caught. A path with an undecodable escape such
// as "%zz" is not flagged. The method must be upper case. Creating or rotating a webhook is
// flagged, but a POST to a single webhook is not.
TEST(RouteGuards, OneTimeSecretRoutes) {
    const std::tuple<const char*, const char*, bool> table[] = {
        {"POST", "/api/v1/accounts/1/hosting/subscriptions/3/ACTIONS/Password-Reset/", true},
        {"POST", "/api/v1/accounts/1/x/3%2Factions%2Fpassword-reset", true},
        // An escaped capital is decoded after lower-casing and must not slip past.
        {"POST", "/api/v1/accounts/1/x/3/%41ctions/password-reset", true},
        {"POST", "/api/v1/accounts/1/x/3/%2541ctions/password-reset", true},
        {"post", "/api/v1/accounts/1/x/3/actions/password-reset", false},
        {"GET", "/api/v1/accounts/1/workspace/credential-claims/5/consume", true},
        {"POST", "/api/v1/accounts/1/webhooks", true},
        {"POST", "/api/v1/accounts/1/webhooks/3", false},
        {"POST", "/api/v1/accounts/1/webhooks/3/actions/rotate", true},
        {"POST", "/api/v1/accounts/1/spam/filters/2/actions/panel", true},
        {"POST", "/api/v1/accounts/1/workspace/setup/pdf-claim", true},
        {"POST", "/api/v1/accounts/1/dns/zones", false},
        {"POST", "/api/v1/accounts/1/x/%zzactions/password-reset", false},
    };
    for (auto [method, path, expected] : table) EXPECT_EQ(workflow::secret_request(method, path), expected) << path;
    // Case and a trailing slash are ignored, but the final "consume" segment is required.
    EXPECT_TRUE(workflow::secret_consumption("/api/v1/accounts/1/a/credential-claims/5/Consume/"));
    EXPECT_FALSE(workflow::secret_consumption("/api/v1/accounts/1/a/credential-claims/5"));
}

// Skipped entries: a non-object, an "enabled" that is not boolean true, a method that differs in
// more than case ("POS"), and a path that is not a string. "post" matches "POST", so the first
// usable entry (n 1) wins over the later exact one (n 2). No match, as for DELETE, gives null.
TEST(RouteGuards, CapabilityEntries) {
    auto entries = json::parse(R"([
        1,
        {"enabled": "true", "method": "POST", "path": "/accounts/{account}/x"},
        {"enabled": true, "method": "POS", "path": "/accounts/{account}/x"},
        {"enabled": true, "method": "post", "path": 5},
        {"enabled": true, "method": "post", "path": "/accounts/{account}/x", "n": 1},
        {"enabled": true, "method": "POST", "path": "/accounts/{account}/x", "n": 2}
    ])");
    ASSERT_TRUE(entries.ok());
    const json::Value* e = workflow::capability_entry(entries.value(), "POST", "/api/v1/accounts/4/x");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->find("n")->number_text(), "1");
    EXPECT_EQ(workflow::capability_entry(entries.value(), "DELETE", "/api/v1/accounts/4/x"), nullptr);
}

}  // namespace
