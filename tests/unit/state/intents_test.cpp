/*
 * Tests the store that gives each mutating request one idempotency key per connection, method and
 * path, kept as a small private JSON record beside an empty lock file. Each fixture test works in
 * a fresh temporary directory and calls bound_intent to create or reuse a record, has_bound_intent
 * to only look, given_intent when the caller names a key, and IntentHandle::confirmed to settle
 * and remove the record. The record remembers a digest of the body after sensitive members are
 * masked, so a different change to the same path is refused until the first one is settled. Free
 * tests cover record encoding, the masking projection, canonical JSON and which refusals name a
 * pending key.
 */
#include "state/intents.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.hpp"

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/auth.hpp"
#include "core/digest.hpp"
#include "core/text.hpp"
#include "state/private_file.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;
using config::IntentTime;

namespace {

// Principals are a prefix and a lowercase UUID; kKey has the 48 lowercase hex digits that a
// generated key has.
const std::string kUser = "user:123e4567-e89b-12d3-a456-426614174000";
const std::string kService = "service:00000000-0000-4000-8000-00000000000a";
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kPath = "/api/v1/accounts/42/domains";

// Expected refusal texts, compared whole, so any change to the wording in the store must be made
// here too.
const std::string kUnverified = "A verified original connection is required.";
const std::string kLegacy =
    "A legacy request has no verified original connection. Preserve its key and inspect the original operation; "
    "no mutation was submitted.";
const std::string kReview = "The original bound request metadata needs review; no mutation was submitted.";
const std::string kNothingPending =
    "No original bound automatic request is pending. Acknowledgement never creates a new request.";
const std::string kInvalid =
    "The original bound request metadata is invalid or expired. Inspect its original operation; no replacement "
    "intent was allocated.";
const std::string kBindingChanged =
    "The original request connection binding changed; its pending intent was preserved.";
const std::string kIntentChanged = "The original request intent changed; inspect it before another action.";
const std::string kInvalidJson = "The server or file returned invalid JSON.";
const std::string kPrivate = "Private storage must be the same owned regular file, without links or shared access.";

// Parses an RFC 3339 time for a test; a bad literal fails the current test and yields a default
// IntentTime rather than throwing.
IntentTime at(std::string_view text) {
    auto t = auth::parse_rfc3339(text);
    EXPECT_TRUE(t.has_value()) << text;
    return t.value_or(IntentTime{});
}

// Fixed clock value with a microsecond fraction, so the written created time shows how fractions
// are kept.
const IntentTime kNow = at("2026-11-09T10:04:05.123456Z");

// Builds an IntentClock that always returns t, making created times and age checks reproducible.
config::IntentClock fixed(IntentTime t) {
    return [t] { return t; };
}

using testing_support::slurp;

using testing_support::put;

using testing_support::mode_of;

// ASSERT_FALSE inside a void helper returns only from this helper, so the caller goes on after a
// success it expected to be an error.
template <class R>
void expect_error(const R& r, int code, const std::string& message) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), code);
    EXPECT_EQ(r.error().message(), message);
}

// Builds a schema-2 record without a body digest, the form earlier builds wrote, in the exact
// member order the store emits.
std::string record(std::string_view key, std::string_view created, std::string_view principal = kUser) {
    return "{\"schema\":2,\"key\":\"" + std::string(key) + "\",\"created\":\"" + std::string(created) +
           "\",\"principal_id\":\"" + std::string(principal) + "\"}";
}

// SHA-256 of "{}", the canonical empty body.
const std::string kEmptyBody = "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";

// A record as this build writes it: with the digest of the body.
std::string record_with(std::string_view key, std::string_view created, std::string_view digest = kEmptyBody) {
    // Dropping the closing brace lets the digest member be appended as the last member, matching
    // the store's byte layout.
    std::string text = record(key, created);
    text.pop_back();
    return text + ",\"body_sha256\":\"" + std::string(digest) + "\"}";
}

// Fixture giving every test its own temporary root; the intent directory beneath it is not
// created, so tests can check that a call never made it.
class Intents : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, which is why the buffer is a mutable
        // string passed through data().
        std::string tmpl = (fs::temp_directory_path() / "orvanta-intents-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        dir = root / "orvanta";
        // The store is rebuilt on the per-test directory; the member initialiser only exists
        // because ConfigStore needs a path.
        store = config::ConfigStore(dir);
    }
    void TearDown() override { fs::remove_all(root); }

    // The record name, computed here from the documented hash input.
    fs::path intent_file(std::string_view method = "POST", std::string_view path = kPath) const {
        // The NUL separators keep fields apart, so a profile ending in a path cannot collide with
        // another split; scope.key is already normalised, so every spelling of one origin maps to
        // one file name.
        std::string input = "orvanta-bound-intent-v2"s + '\0' + scope.key + '\0' + std::string(method) + '\0' +
                            std::string(path);
        return dir / ("intent-" + digest::sha256_hex(input) + ".json");
    }
    fs::path legacy_file(std::string_view canonical_body, std::string_view method = "POST") const {
        // The legacy name had no version tag and included the canonical body, so each body of a
        // request had its own file.
        std::string input = scope.key + '\0' + std::string(method) + '\0' + kPath + '\0' + std::string(canonical_body);
        return dir / ("intent-" + digest::sha256_hex(input) + ".json");
    }

    // Defaults describe a new POST send by kUser at kNow with an empty body; create=false turns
    // the call into an acknowledgement that may only reuse a pending intent.
    Result<config::BoundIntent> bind(const json::Value& body = json::Value::object(), bool create = true,
                                     const std::string& principal = kUser, IntentTime now = kNow,
                                     std::string_view method = "POST") const {
        return store.bound_intent(scope, method, kPath, body, principal, create, fixed(now));
    }

    fs::path root;
    fs::path dir;
    config::ConfigStore store{fs::path()};
    // Scope key is the profile, a NUL and the normalised origin; as_typed keeps the endpoint as
    // the user spelled it.
    const config::IntentScope scope = config::intent_scope("default", "https://portal.example");
};

// Scheme and host are lowercased and the default port 443 dropped in key, while as_typed keeps the
// original spelling byte for byte.
TEST_F(Intents, ScopeIsProfileNulOrigin) {
    EXPECT_EQ(scope.key, "default\0https://portal.example"s);
    EXPECT_EQ(scope.as_typed, scope.key);
    const config::IntentScope typed = config::intent_scope("default", "HTTPS://Portal.Example:443");
    EXPECT_EQ(typed.key, scope.key);
    EXPECT_EQ(typed.as_typed, "default\0HTTPS://Portal.Example:443"s);
}

// Two other spellings of the same origin must reuse the first record, so exactly one record and
// one lock exist afterwards.
TEST_F(Intents, EverySpellingOfOnePortalSharesOneIntent) {
    json::Value body = json::Value::object();
    body.set("name", "a");
    auto first = bind(body);
    ASSERT_TRUE(first.ok()) << first.error().message();
    for (const char* spelling : {"HTTPS://portal.EXAMPLE", "https://portal.example:443"}) {
        const config::IntentScope other = config::intent_scope("default", spelling);
        auto again = store.bound_intent(other, "POST", kPath, body, kUser, true, fixed(kNow));
        ASSERT_TRUE(again.ok()) << spelling;
        EXPECT_EQ(again->handle.key(), first->handle.key()) << spelling;
        EXPECT_EQ(again->handle.path(), intent_file()) << spelling;
        EXPECT_TRUE(store.has_bound_intent(other, "POST", kPath).value());
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);  // record and lock
}

// A record named from the typed spelling is still found and reused in place; nothing is written
// under the normalised name until that record is settled.
TEST_F(Intents, AnEarlierBuildsRecordUnderTheTypedEndpointIsHonoured) {
    // Earlier builds named the record after the endpoint as typed.
    const config::IntentScope typed = config::intent_scope("default", "HTTPS://Portal.Example");
    const fs::path earlier =
        dir / ("intent-" + digest::sha256_hex("orvanta-bound-intent-v2"s + '\0' + typed.as_typed + '\0' + "POST" +
                                             '\0' + kPath) +
               ".json");
    // 48 lowercase 'c' characters form a valid key, distinct from any generated one.
    const std::string key(48, 'c');
    fs::create_directories(dir);
    // The directory is given owner-only access, as the store creates it, so the private storage
    // checks accept the planted record.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    put(earlier, record(key, "2026-11-09T10:04:05Z"));

    EXPECT_TRUE(store.has_bound_intent(typed, "POST", kPath).value());
    auto bound = store.bound_intent(typed, "POST", kPath, json::Value::object(), kUser, true, fixed(kNow));
    ASSERT_TRUE(bound.ok()) << bound.error().message();
    EXPECT_EQ(bound->handle.key(), key);
    EXPECT_EQ(bound->handle.path(), earlier);
    EXPECT_FALSE(fs::exists(intent_file()));
    auto named = config::given_intent(store, typed, "POST", kPath, json::Value::object(), key, fixed(kNow));
    ASSERT_TRUE(named.ok());
    EXPECT_EQ(named->path(), earlier);

    // Once it is settled, the next change is recorded under the origin only.
    ASSERT_TRUE(std::move(bound->handle).confirmed().ok());
    EXPECT_FALSE(fs::exists(earlier));
    auto next = store.bound_intent(typed, "POST", kPath, json::Value::object(), kUser, true, fixed(kNow));
    ASSERT_TRUE(next.ok());
    EXPECT_NE(next->handle.key(), key);
    EXPECT_EQ(next->handle.path(), intent_file());
}

// A newly created intent gets a 48-digit lowercase hex key and a compact record that carries the
// creator principal and the digest of the empty body.
TEST_F(Intents, NewIntentIsWrittenOnceAsCompactRecord) {
    auto bound = bind();
    ASSERT_TRUE(bound.ok()) << bound.error().message();
    const std::string key = bound->handle.key();
    ASSERT_EQ(key.size(), 48u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(bound->principal_id, kUser);
    EXPECT_EQ(bound->handle.principal(), kUser);
    EXPECT_EQ(bound->handle.path(), intent_file());

    EXPECT_EQ(slurp(intent_file()), record_with(key, "2026-11-09T10:04:05.123456Z"));
    // Private storage: directory 0700, record and lock 0600; the lock is named after the record
    // with a .lock suffix and never holds data.
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(intent_file()), 0600u);
    fs::path lock = intent_file().string() + ".lock";
    EXPECT_EQ(mode_of(lock), 0600u);
    EXPECT_EQ(fs::file_size(lock), 0u);
    EXPECT_EQ(store.has_bound_intent(scope, "POST", kPath).value(), true);
}

// The fraction is written in groups of three digits, trimmed only to whole groups: .120 stays
// .120, .100200 keeps six digits, a single nanosecond keeps nine, and 12:04:05+02:00 is stored in
// UTC as 10:04:05Z.
TEST_F(Intents, CreationTimeUsesTheShortestExactFraction) {
    const std::pair<const char*, const char*> cases[] = {
        {"2026-11-09T10:04:05Z", "2026-11-09T10:04:05Z"},
        {"2026-11-09T10:04:05.120Z", "2026-11-09T10:04:05.120Z"},
        {"2026-11-09T10:04:05.100200Z", "2026-11-09T10:04:05.100200Z"},
        {"2026-11-09T10:04:05.000000001Z", "2026-11-09T10:04:05.000000001Z"},
        {"2026-11-09T12:04:05+02:00", "2026-11-09T10:04:05Z"},
    };
    for (const auto& [now, written] : cases) {
        // Each case starts without a record, so bind creates one with that case's clock instead of
        // reusing the previous record.
        fs::remove_all(dir);
        auto bound = bind(json::Value::object(), true, kUser, at(now));
        ASSERT_TRUE(bound.ok()) << now;
        EXPECT_EQ(slurp(intent_file()), record_with(bound->handle.key(), written)) << now;
    }
}

TEST_F(Intents, TheSameRequestGetsTheSameKeyOnlyForTheSameBody) {
    json::Value first = json::Value::object();
    first.set("name", "a");
    json::Value second = json::Value::object();
    second.set("name", "b");
    second.set("ttl", 300);
    auto a = bind(first);
    ASSERT_TRUE(a.ok());
    const std::string bytes = slurp(intent_file());
    // A later run with another principal is told who created the intent.
    json::Value again = json::Value::object();
    again.set("name", "a");
    // Same body an hour later by another principal: the stored key and creator come back and the
    // record bytes stay unchanged.
    auto b = bind(again, true, kService, kNow + std::chrono::hours(1));
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(b->handle.key(), a->handle.key());
    EXPECT_EQ(b->principal_id, kUser);
    EXPECT_EQ(b->handle.principal(), kUser);
    EXPECT_EQ(slurp(intent_file()), bytes);

    // A different change to the same path never goes out under that key,
    // acknowledged or not, while the first is unresolved.
    const std::string refused =
        "An earlier, different change to this path is unresolved under request intent " + a->handle.key() +
        "; no mutation was submitted. Inspect the original operation with orvanta operations list, then settle it "
        "by repeating the original command with its original input, or acknowledge its succeeded operation with "
        "orvanta api --confirm-original-operation UUID and the original method, path and input.";
    // Both a send with another body and an acknowledgement with a third body get code 6 naming the
    // pending key; the record is not rewritten.
    expect_error(bind(second), 6, refused);
    expect_error(bind(json::Value::object(), false), 6, refused);
    EXPECT_EQ(slurp(intent_file()), bytes);

    // Acknowledgement uses the pending intent too.
    auto c = bind(first, false);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->handle.key(), a->handle.key());

    // A record of an earlier build has no digest and serves any body.
    put(intent_file(), record(a->handle.key(), "2026-11-09T10:04:05Z"));
    auto d = bind(second);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->handle.key(), a->handle.key());

    // Another method, path or connection is another request.
    auto other_method = store.bound_intent(scope, "PUT", kPath, first, kUser, true, fixed(kNow));
    auto other_path = store.bound_intent(scope, "POST", kPath + "/x", first, kUser, true, fixed(kNow));
    auto other_scope = store.bound_intent(config::intent_scope("work", "https://portal.example"), "POST", kPath,
                                          first, kUser, true, fixed(kNow));
    std::set<std::string> keys{a->handle.key()};
    for (const auto* r : {&other_method, &other_path, &other_scope}) {
        ASSERT_TRUE(r->ok());
        keys.insert((*r)->handle.key());
    }
    EXPECT_EQ(keys.size(), 4u);
    EXPECT_TRUE(fs::exists(intent_file("PUT")));
    EXPECT_TRUE(fs::exists(intent_file("POST", kPath + "/x")));
}

TEST_F(Intents, AnUnverifiedPrincipalTouchesNothing) {
    // Rejected principals: empty, a bare prefix, an upper-case UUID and an unknown prefix; the
    // check happens before any directory is made.
    for (const std::string& principal : {""s, "user:"s, "user:123E4567-E89B-12D3-A456-426614174000"s, "admin:x"s}) {
        expect_error(bind(json::Value::object(), true, principal), 2, kUnverified);
    }
    EXPECT_FALSE(fs::exists(dir));
}

// With create=false and no record, code 2 is returned and neither record nor directory appears.
TEST_F(Intents, AcknowledgementNeverCreatesAnIntent) {
    expect_error(bind(json::Value::object(), false), 2, kNothingPending);
    EXPECT_FALSE(fs::exists(intent_file()));
    EXPECT_FALSE(store.has_bound_intent(scope, "POST", kPath).value());
}

// Each case plants one record and checks how bind judges it: accepted, invalid (code 6, kInvalid),
// needing review (code 6, kReview) or refused by private storage (code 2).
TEST_F(Intents, StoredRecordsAreJudgedExactly) {
    struct Case {
        const char* name;
        std::string content;
        // 0 marks an accepted record, compared by key and principal instead of by error.
        int code;  // 0: accepted
        std::string message;
    };
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    // Accepted forms include a four-element array, free whitespace and member order, and an
    // upper-case key. The age window is inclusive: exactly seven days old passes, one nanosecond
    // older or any time after kNow fails. Values out of range give kInvalid, while wrong types,
    // extra, missing or repeated members and unparsable text give kReview.
    const Case cases[] = {
        {"object", record(kKey, "2026-11-09T10:04:05.123456Z"), 0, ""},
        {"array", "[2,\"" + kKey + "\",\"2026-11-09T10:04:05Z\",\"" + kUser + "\"]", 0, ""},
        {"spaced", " { \"principal_id\" : \"" + kUser + "\", \"created\":\"2026-11-09T10:04:05Z\", \"key\":\"" +
                       kKey + "\", \"schema\":2 }\n",
         0, ""},
        {"upper-case key", record(upper, "2026-11-09T10:04:05Z"), 0, ""},
        {"exactly 7 days", record(kKey, "2026-11-02T10:04:05.123456Z"), 0, ""},
        {"offset time", record(kKey, "2026-11-09T12:04:05.123456+02:00"), 0, ""},
        {"7 days and 1 ns", record(kKey, "2026-11-02T10:04:05.123455999Z"), 6, kInvalid},
        {"7 days and 1 s", record(kKey, "2026-11-02T10:04:04.123456Z"), 6, kInvalid},
        {"1 ns ahead", record(kKey, "2026-11-09T10:04:05.123456001Z"), 6, kInvalid},
        {"1 s ahead", record(kKey, "2026-11-09T10:04:06.123456Z"), 6, kInvalid},
        {"far past", record(kKey, "0001-01-01T00:00:00Z"), 6, kInvalid},
        {"far future", record(kKey, "9999-12-31T23:59:59Z"), 6, kInvalid},
        {"47 hex digits", record(kKey.substr(1), "2026-11-09T10:04:05Z"), 6, kInvalid},
        {"letter g", record("g" + kKey.substr(1), "2026-11-09T10:04:05Z"), 6, kInvalid},
        {"invalid principal", record(kKey, "2026-11-09T10:04:05Z", "user:nobody"), 6, kInvalid},
        {"schema 3", "{\"schema\":3,\"key\":\"" + kKey + "\",\"created\":\"2026-11-09T10:04:05Z\",\"principal_id\":\"" +
                         kUser + "\"}",
         6, kInvalid},
        {"schema 256", "{\"schema\":256,\"key\":\"" + kKey +
                           "\",\"created\":\"2026-11-09T10:04:05Z\",\"principal_id\":\"" + kUser + "\"}",
         6, kReview},
        {"schema 2.0", "{\"schema\":2.0,\"key\":\"" + kKey +
                           "\",\"created\":\"2026-11-09T10:04:05Z\",\"principal_id\":\"" + kUser + "\"}",
         6, kReview},
        {"schema as text", "{\"schema\":\"2\",\"key\":\"" + kKey +
                               "\",\"created\":\"2026-11-09T10:04:05Z\",\"principal_id\":\"" + kUser + "\"}",
         6, kReview},
        {"extra member", record(kKey, "2026-11-09T10:04:05Z").insert(1, "\"note\":1,"), 6, kReview},
        {"missing member", "{\"schema\":2,\"key\":\"" + kKey + "\",\"created\":\"2026-11-09T10:04:05Z\"}", 6, kReview},
        {"repeated member", record(kKey, "2026-11-09T10:04:05Z").insert(1, "\"schema\":2,"), 6, kReview},
        {"key as number", "{\"schema\":2,\"key\":1,\"created\":\"2026-11-09T10:04:05Z\",\"principal_id\":\"" + kUser +
                              "\"}",
         6, kReview},
        {"created not a date", record(kKey, "2026-11-09 10:04:05"), 6, kReview},
        {"array of three", "[2,\"" + kKey + "\",\"2026-11-09T10:04:05Z\"]", 6, kReview},
        {"malformed", "{\"schema\":2,\"ke", 6, kReview},
        {"empty", "", 6, kReview},
        {"oversized", record(kKey, "2026-11-09T10:04:05Z") + std::string(8192, ' '), 2, kPrivate},
    };
    // The directory is recreated each time because put writes into an existing directory.
    for (const auto& c : cases) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        put(intent_file(), c.content);
        auto bound = bind();
        if (c.code == 0) {
            ASSERT_TRUE(bound.ok()) << c.name << ": " << bound.error().message();
            // An upper-case key is returned as stored, not lowercased.
            EXPECT_EQ(bound->handle.key(), c.content.find(upper) != std::string::npos ? upper : kKey) << c.name;
            EXPECT_EQ(bound->principal_id, kUser);
        } else {
            ASSERT_FALSE(bound.ok()) << c.name;
            EXPECT_EQ(bound.error().code(), c.code) << c.name;
            EXPECT_EQ(bound.error().message(), c.message) << c.name;
            // An acknowledgement must meet the same refusal as a send for the same stored record.
            expect_error(bind(json::Value::object(), false), c.code, c.message);
        }
        // A refused record is never replaced or removed.
        EXPECT_EQ(slurp(intent_file()), c.content) << c.name;
    }
}

// A world-readable record or a symlink at the record name yields the private storage message and
// code 2 exactly as the storage layer reports them.
TEST_F(Intents, PrivateStorageRefusalsComeThroughUnchanged) {
    fs::create_directories(dir);
    put(intent_file(), record(kKey, "2026-11-09T10:04:05Z"), 0644);
    expect_error(bind(), 2, kPrivate);
    fs::remove(intent_file());
    fs::create_symlink(root / "elsewhere", intent_file());
    put(root / "elsewhere", record(kKey, "2026-11-09T10:04:05Z"));
    expect_error(bind(), 2, kPrivate);
}

// A legacy entry named from the masked canonical body blocks a send of that request; only the
// name's existence matters, so a file, a directory or a dangling link all block.
TEST_F(Intents, ALegacyFileBlocksTheSameRequestAndBody) {
    json::Value body = json::Value::object();
    body.set("name", "www");
    body.set("password", "hunter2");
    auto current = bind(body);
    ASSERT_TRUE(current.ok());

    struct Case {
        // The password appears masked because the legacy name was derived from the projected body.
        const char* canonical;  // of the body the legacy file was named after
        const char* kind;
    };
    const Case cases[] = {
        {"{\"name\":\"www\",\"password\":\"[sensitive]\"}", "file"},
        {"{\"name\":\"www\",\"password\":\"[sensitive]\"}", "directory"},
        {"{\"name\":\"www\",\"password\":\"[sensitive]\"}", "dangling link"},
    };
    for (const auto& c : cases) {
        fs::path legacy = legacy_file(c.canonical);
        if (c.kind == "file"s) put(legacy, "anything at all");
        if (c.kind == "directory"s) fs::create_directory(legacy);
        if (c.kind == "dangling link"s) fs::create_symlink(root / "missing", legacy);
        expect_error(bind(body), 6, kLegacy);
        // The secret is projected away: another password is the same request.
        json::Value other = body;
        other.set("password", "other");
        expect_error(bind(other), 6, kLegacy);
        // Removing it before the next case ensures each kind of entry is tested alone.
        fs::remove_all(legacy);
    }
    // Another body, or no legacy file at all, is not blocked (an
    // acknowledgement: a send would need the pending key named).
    put(legacy_file("{\"name\":\"mail\",\"password\":\"[sensitive]\"}"), "x");
    // A legacy file for a different body does not block, so this acknowledgement reuses the
    // pending POST intent.
    EXPECT_TRUE(bind(body, false).ok());

    // A request without a body is named with the empty object.
    put(legacy_file("{}", "DELETE"), "x");
    expect_error(store.bound_intent(scope, "DELETE", kPath, json::Value::object(), kUser, true, fixed(kNow)), 6,
                 kLegacy);
    EXPECT_FALSE(fs::exists(intent_file("DELETE")));
    // The POST record is untouched by all these refusals and its digest is of the masked body, not
    // of the real password.
    EXPECT_EQ(slurp(intent_file()),
              record_with(current->handle.key(), "2026-11-09T10:04:05.123456Z",
                          digest::sha256_hex(R"({"name":"www","password":"[sensitive]"})")));
}

// Parse helper for literals; on failure it flags the test and returns a default Value so the
// caller can continue.
json::Value parse(std::string_view text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return parsed.ok() ? std::move(parsed).take() : json::Value();
}

// Expected refusal when a pending intent's masked digest matches but the body held sensitive
// values that the digest cannot compare.
std::string protected_pending(std::string_view key) {
    return "A pending request with protected values already holds key " + std::string(key) +
           ". No request was submitted; check it, or repeat the same change with --idempotency-key " +
           std::string(key) + ".";
}

// Expected refusal when the masked digest differs from the pending intent's.
std::string different_change(std::string_view key) {
    return "An earlier, different change to this path is unresolved under request intent " + std::string(key) +
           "; no mutation was submitted. Inspect the original operation with orvanta operations list, then settle "
           "it by repeating the original command with its original input, or acknowledge its succeeded operation "
           "with orvanta api --confirm-original-operation UUID and the original method, path and input.";
}

// For each body, the recorded digest must equal the SHA-256 of its masked canonical text, and no
// file name or content in the directory may contain the secret, its hash or the hash of the raw
// body.
TEST_F(Intents, TheRecordedDigestIsTakenWithoutProtectedValues) {
    struct Case {
        const char* body;
        const char* digested;  // the canonical text whose SHA-256 is recorded
        const char* secret;    // a value no file may hold, nor its digest
    };
    // Masking matches key names regardless of case and at any depth, inside nested objects and
    // array elements.
    const Case cases[] = {
        {R"({"hostname":"h","password":"Canary-Pass-1","username":"root"})",
         R"({"hostname":"h","password":"[sensitive]","username":"root"})", "Canary-Pass-1"},
        {R"({"bank_account_number":"NL91ABNA0417164300","city":"Delft"})",
         R"({"bank_account_number":"[sensitive]","city":"Delft"})", "NL91ABNA0417164300"},
        {R"({"company":{"IBAN":"NL02RABO0123456789"},"name":"x"})", R"({"company":{"IBAN":"[sensitive]"},"name":"x"})",
         "NL02RABO0123456789"},
        {R"({"items":[{"Callback-URL":"https://h.example/t0k3n"}]})", R"({"items":[{"Callback-URL":"[sensitive]"}]})",
         "https://h.example/t0k3n"},
        {R"({"name":"plain"})", R"({"name":"plain"})", nullptr},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir);
        const json::Value body = parse(c.body);
        auto bound = bind(body);
        ASSERT_TRUE(bound.ok()) << c.body;
        const std::string bytes = slurp(intent_file());
        EXPECT_EQ(bytes,
                  record_with(bound->handle.key(), "2026-11-09T10:04:05.123456Z", digest::sha256_hex(c.digested)))
            << c.body;
        // The plain body has no secret to search for.
        if (c.secret == nullptr) continue;
        // The lock file is searched too, as every entry in the directory is read.
        const std::string traces[] = {c.secret, digest::sha256_hex(c.secret), digest::sha256_hex(c.body)};
        for (const std::string& derived : traces)
            for (const auto& e : fs::directory_iterator(dir)) {
                EXPECT_EQ(e.path().filename().string().find(derived), std::string::npos) << c.body;
                EXPECT_EQ(slurp(e.path()).find(derived), std::string::npos) << c.body;
            }
    }
}

// With masked values the stored digest cannot prove that a resend is identical, so a plain resend
// is refused in favour of naming the key explicitly.
TEST_F(Intents, AChangeWithProtectedValuesIsRepeatedOnlyUnderItsNamedKey) {
    const json::Value body = parse(R"({"confirm_user_id":5,"password":"first password"})");
    auto first = bind(body);
    ASSERT_TRUE(first.ok());
    const std::string key = first->handle.key();
    const std::string bytes = slurp(intent_file());

    // The digest cannot tell one password from another: a send is refused,
    // whichever password it holds; another visible change stays another
    // change; an acknowledgement sends nothing and may go on.
    expect_error(bind(body), 6, protected_pending(key));
    expect_error(bind(parse(R"({"confirm_user_id":5,"password":"second password"})")), 6, protected_pending(key));
    // Changing a visible member changes the digest, so this is a different change rather than a
    // protected repeat.
    expect_error(bind(parse(R"({"confirm_user_id":6,"password":"first password"})")), 6, different_change(key));
    auto acknowledged = bind(body, false);
    ASSERT_TRUE(acknowledged.ok());
    EXPECT_EQ(acknowledged->handle.key(), key);

    // Naming the key takes the pending intent over, so that the outcome
    // settles it; another key, or another change, does not.
    auto named = config::given_intent(store, scope, "POST", kPath, body, key, fixed(kNow));
    ASSERT_TRUE(named.ok()) << named.error().message();
    EXPECT_EQ(named->key(), key);
    EXPECT_EQ(named->path(), intent_file());
    EXPECT_EQ(named->principal(), kUser);
    // A key that matches no record yields a handle without path or principal; confirming it
    // touches no file.
    const std::string other_key = "given-key:0123456789.abc_DEF";
    auto other = config::given_intent(store, scope, "POST", kPath, body, other_key, fixed(kNow));
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->key(), other_key);
    EXPECT_FALSE(other->path().has_value());
    EXPECT_FALSE(other->principal().has_value());
    // Key comparison is exact: the upper-case spelling of the pending key does not attach to the
    // record.
    auto upper = config::given_intent(store, scope, "POST", kPath, body, text::ascii_upper(key), fixed(kNow));
    ASSERT_TRUE(upper.ok());
    EXPECT_FALSE(upper->path().has_value());
    // Naming the pending key with a different visible change is refused, and the record bytes stay
    // as first written.
    expect_error(config::given_intent(store, scope, "POST", kPath, parse(R"({"confirm_user_id":6})"), key, fixed(kNow)),
                 6, different_change(key));
    EXPECT_EQ(slurp(intent_file()), bytes);
    ASSERT_TRUE(std::move(*named).confirmed().ok());
    EXPECT_FALSE(fs::exists(intent_file()));

    // Without a pending intent a given key touches no file.
    fs::remove_all(dir);
    auto alone = config::given_intent(store, scope, "POST", kPath, body, key, fixed(kNow));
    ASSERT_TRUE(alone.ok());
    EXPECT_FALSE(alone->path().has_value());
    EXPECT_FALSE(fs::exists(dir));
}

// Records from earlier builds keep working: a digest over the whole raw body, password included,
// is still compared as it stands, and a record without digest accepts any body.
TEST_F(Intents, RecordsOfEarlierBuildsAreReadAsBefore) {
    const json::Value body = parse(R"({"name":"www","password":"hunter2"})");
    const json::Value other = parse(R"({"name":"www","password":"hunter3"})");
    const std::string whole = digest::sha256_hex(R"({"name":"www","password":"hunter2"})");
    struct Case {
        const char* name;
        std::string content;
        const json::Value* body;
        // An empty message means the case must succeed with kKey.
        std::string message;  // empty: the pending key is used
    };
    const Case cases[] = {
        // A digest of the whole body still recognises the same change...
        {"whole-body digest, same body", record_with(kKey, "2026-11-09T10:04:05Z", whole), &body, ""},
        // ...and still refuses another.
        {"whole-body digest, other password", record_with(kKey, "2026-11-09T10:04:05Z", whole), &other,
         different_change(kKey)},
        // A record without a digest serves any body.
        {"no digest", record(kKey, "2026-11-09T10:04:05Z"), &other, ""},
    };
    for (const auto& c : cases) {
        fs::create_directories(dir);
        put(intent_file(), c.content);
        auto bound = bind(*c.body);
        if (c.message.empty()) {
            ASSERT_TRUE(bound.ok()) << c.name << ": " << bound.error().message();
            EXPECT_EQ(bound->handle.key(), kKey) << c.name;
            // given_intent must attach to the same record whenever bind reuses it.
            auto named = config::given_intent(store, scope, "POST", kPath, *c.body, kKey, fixed(kNow));
            ASSERT_TRUE(named.ok()) << c.name;
            EXPECT_EQ(named->path(), intent_file()) << c.name;
        } else {
            expect_error(bound, 6, c.message);
            expect_error(config::given_intent(store, scope, "POST", kPath, *c.body, kKey, fixed(kNow)), 6, c.message);
        }
        // No case rewrites the old record into the current format.
        EXPECT_EQ(slurp(intent_file()), c.content) << c.name;
    }
}

// Only the two refusals that name a pending key, with code 6, report true; the same text with code
// 1, or another code-6 message, reports false.
TEST(IntentRefusals, OnlyTheLedgerRefusalsNameAPendingKey) {
    EXPECT_TRUE(config::names_pending_intent(error::Error(6, protected_pending(kKey))));
    EXPECT_TRUE(config::names_pending_intent(error::Error(6, different_change(kKey))));
    EXPECT_FALSE(config::names_pending_intent(error::Error(1, different_change(kKey))));
    EXPECT_FALSE(config::names_pending_intent(error::Error(6, kInvalid)));
}

// has_bound_intent reports whether a record name exists: no directory is created when absent,
// unreadable content still counts, and no lock file is made.
TEST_F(Intents, HasBoundIntentOnlyLooks) {
    EXPECT_FALSE(store.has_bound_intent(scope, "POST", kPath).value());
    EXPECT_FALSE(fs::exists(dir));
    fs::create_directories(dir);
    put(intent_file(), "not even JSON");
    EXPECT_TRUE(store.has_bound_intent(scope, "POST", kPath).value());
    EXPECT_FALSE(fs::exists(intent_file().string() + ".lock"));
}

// Confirmation removes the record only if it still holds the handle's key and principal in a
// schema-2 record. Age is not checked, so an expired record is removed, and a missing record
// counts as settled.
TEST_F(Intents, ConfirmationRemovesOnlyTheSameRecord) {
    struct Case {
        const char* name;
        // Empty content means the record file is not created for that case.
        std::string content;      // empty: no file
        std::string handle_key;   // of the handle confirmed
        std::string principal;
        int code;
        std::string message;
    };
    // Far older than seven days, yet confirmation still removes it.
    const std::string expired = record(kKey, "2020-01-01T00:00:00Z");
    const Case cases[] = {
        {"same record", record(kKey, "2026-11-09T10:04:05Z"), kKey, kUser, 0, ""},
        {"expired record", expired, kKey, kUser, 0, ""},
        {"already gone", "", kKey, kUser, 0, ""},
        {"another key", record(kKey, "2026-11-09T10:04:05Z"), std::string(48, 'a'), kUser, 2, kIntentChanged},
        {"upper-case key", record(kKey, "2026-11-09T10:04:05Z"),
         "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", kUser, 2, kIntentChanged},
        {"another principal", record(kKey, "2026-11-09T10:04:05Z"), kKey, kService, 6, kBindingChanged},
        {"schema 3",
         "{\"schema\":3,\"key\":\"" + kKey + "\",\"created\":\"2026-11-09T10:04:05Z\",\"principal_id\":\"" + kUser +
             "\"}",
         kKey, kUser, 6, kBindingChanged},
        {"extra member", record(kKey, "2026-11-09T10:04:05Z").insert(1, "\"note\":1,"), kKey, kUser, 1, kInvalidJson},
        {"missing member", "{\"schema\":2,\"key\":\"" + kKey + "\"}", kKey, kUser, 1, kInvalidJson},
        {"malformed", "{", kKey, kUser, 1, kInvalidJson},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (!c.content.empty()) put(intent_file(), c.content);
        // Built directly so each case controls the key and principal the handle believes it holds.
        config::IntentHandle handle(c.handle_key, intent_file(), c.principal);
        Status done = std::move(handle).confirmed();
        // confirmed() consumes the handle: afterwards its key is empty and its path gone, whatever
        // the outcome.
        EXPECT_TRUE(handle.key().empty()) << c.name;
        EXPECT_FALSE(handle.path().has_value()) << c.name;
        if (c.code == 0) {
            EXPECT_TRUE(done.ok()) << c.name << ": " << done.error().message();
            EXPECT_FALSE(fs::exists(intent_file())) << c.name;
        } else {
            ASSERT_FALSE(done.ok()) << c.name;
            EXPECT_EQ(done.error().code(), c.code) << c.name;
            EXPECT_EQ(done.error().message(), c.message) << c.name;
            EXPECT_EQ(slurp(intent_file()), c.content) << c.name;
        }
        // The lock exists after every case, including an absent record, so confirmation takes the
        // lock before reading.
        EXPECT_TRUE(fs::exists(intent_file().string() + ".lock")) << c.name;
    }
}

// A handle without a file has only a key; confirming it succeeds without creating the directory.
TEST_F(Intents, AHandleWithoutFileConfirmsWithoutTouchingAnything) {
    config::IntentHandle handle = config::IntentHandle::without_file(kKey);
    EXPECT_EQ(handle.key(), kKey);
    EXPECT_FALSE(handle.path().has_value());
    EXPECT_FALSE(handle.principal().has_value());
    EXPECT_TRUE(std::move(handle).confirmed().ok());
    EXPECT_FALSE(fs::exists(dir));
}

// Settling a record lets the next send of the same request allocate a fresh key rather than reuse
// the settled one.
TEST_F(Intents, ARoundTripEndsWithANewKey) {
    auto first = bind();
    ASSERT_TRUE(first.ok());
    const std::string key = first->handle.key();
    {
        // Dropping a handle leaves the record.
        auto again = bind();
        ASSERT_TRUE(again.ok());
    }
    EXPECT_TRUE(fs::exists(intent_file()));
    ASSERT_TRUE(std::move(first->handle).confirmed().ok());
    EXPECT_FALSE(fs::exists(intent_file()));
    auto next = bind();
    ASSERT_TRUE(next.ok());
    EXPECT_NE(next->handle.key(), key);
}

// The record is only ever read under its own name, so a partial temporary file is neither counted
// as pending nor cleaned up.
TEST_F(Intents, AnInterruptedWriteLeavesNoRecordBehind) {
    // What a writer that died between writing and renaming leaves: a hidden
    // temporary beside the record name, never the record itself.
    fs::create_directories(dir);
    // The leftover is a dot, the record file name, a dot and 32 characters, the shape a temporary
    // written beside the record takes.
    const fs::path leftover = dir / ("." + intent_file().filename().string() + "." + std::string(32, '7'));
    put(leftover, "{\"schema\":2,\"key\":\"" + kKey.substr(0, 10));
    EXPECT_FALSE(store.has_bound_intent(scope, "POST", kPath).value());
    expect_error(bind(json::Value::object(), false), 2, kNothingPending);
    // A new record is written normally although the leftover holds a truncated record.
    auto bound = bind();
    ASSERT_TRUE(bound.ok()) << bound.error().message();
    EXPECT_EQ(slurp(intent_file()), record_with(bound->handle.key(), "2026-11-09T10:04:05.123456Z"));
    // Every file in the directory is either the record, its lock or the
    // untouched leftover.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{intent_file().filename().string(),
                                            intent_file().filename().string() + ".lock",
                                            leftover.filename().string()}));
}

// Runs fn in a child process; its text result comes back through a pipe.
pid_t spawn(int& read_end, const std::function<std::string()>& fn) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out = fn();
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    read_end = fds[0];
    return pid;
}

// Reads the child's whole output until end of file, then reaps it and requires a normal exit with
// status 0.
std::string collect(pid_t pid, int read_end) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(read_end, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(read_end);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
}

// Six processes race to create the same intent with the real clock; every one must report the same
// key, proving creation is serialised by the lock and a loser reads the winner's record.
TEST_F(Intents, ConcurrentProcessesShareOneIntent) {
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < 6; ++i) {
        int fd = -1;
        pid_t pid = spawn(fd, [&] {
            auto r = store.bound_intent(scope, "POST", kPath, json::Value::object(), kUser, true);
            return r.ok() ? r->handle.key() : "error: " + r.error().message();
        });
        children.emplace_back(pid, fd);
    }
    std::set<std::string> keys;
    // Errors are returned as text, so any failure shows up as a second member of the set.
    for (auto [pid, fd] : children) keys.insert(collect(pid, fd));
    ASSERT_EQ(keys.size(), 1u) << *keys.begin();
    EXPECT_EQ(keys.begin()->size(), 48u);
    // The key starts at offset 19, right after the 19 bytes of {"schema":2,"key":".
    EXPECT_EQ(slurp(intent_file()).find(*keys.begin()), 19u);
}

// A child holds the record's lock for 400 ms; bind in the parent must block at least 250 ms,
// leaving margin for scheduling, and then succeed.
TEST_F(Intents, AHeldIntentLockMakesOthersWait) {
    fs::create_directories(dir);
    const fs::path lock = intent_file().string() + ".lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    int fd = -1;
    pid_t pid = spawn(fd, [&] {
        auto held = private_file::PrivateLock::acquire(lock, private_file::kLockWait);
        (void)!::write(ready[1], "x", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return std::string(held.ok() ? "held" : "failed");
    });
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);

    auto start = std::chrono::steady_clock::now();
    auto bound = bind();
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(collect(pid, fd), "held");
    ASSERT_TRUE(bound.ok()) << bound.error().message();
    EXPECT_GE(waited, std::chrono::milliseconds(250));
}

// encode_intent writes body_sha256 last and only when present; parse_intent reads both forms back
// and rejects a record whose digest is "ABC".
TEST(IntentRecord, EncodesAndParsesTheDocumentedForm) {
    config::BoundIntentData data{2, kKey, at("2026-11-09T10:04:05.123456Z"), kUser, std::nullopt};
    const std::string text = config::encode_intent(data);
    EXPECT_EQ(text, record(kKey, "2026-11-09T10:04:05.123456Z"));
    data.body_sha256 = kEmptyBody;
    EXPECT_EQ(config::encode_intent(data), record_with(kKey, "2026-11-09T10:04:05.123456Z"));
    auto with_digest = config::parse_intent(config::encode_intent(data));
    ASSERT_TRUE(with_digest.has_value());
    EXPECT_EQ(with_digest->body_sha256, kEmptyBody);
    EXPECT_FALSE(config::parse_intent(record_with(kKey, "2026-11-09T10:04:05Z", "ABC")).has_value());
    auto back = config::parse_intent(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->schema, 2);
    EXPECT_EQ(back->key, kKey);
    EXPECT_EQ(back->created, data.created);
    EXPECT_EQ(back->principal_id, kUser);
}

// A name is masked when it is or ends in url after an underscore or hyphen, in any case, or is one
// of the listed secret words; urls, curl and url_prefix are not. A literal key such as
// items[0].code is judged by its own text.
TEST(IntentProjection, SensitiveNamesAreHidden) {
    const std::pair<const char*, bool> names[] = {
        {"url", true},          {"URL", true},         {"callback_url", true}, {"Callback-URL", true},
        {"_url", true},         {"-url", true},        {"password", true},     {"api_key", true},
        {"otp", true},          {"code", true},        {"items[0].code", true}, {"name", false},
        {"urls", false},        {"curl", false},       {"url_prefix", false},  {"", false},
    };
    for (const auto& [name, sensitive] : names) {
        json::Value body = json::Value::object();
        body.set(name, "v");
        json::Value projected = config::intent_projection(body);
        // The masked value is the string [sensitive]; other values are left as they were.
        EXPECT_EQ(projected[name].as_string(), sensitive ? "[sensitive]" : "v") << name;
    }
}

TEST(IntentProjection, CanonicalTextOfTheDocumentedExample) {
    auto body = json::parse(
        R"({"password":"p","url":"https://x/a?b","Callback-URL":"https://y","name":"a<b&c>d","nested":[{"secret":{"k":1}},null,true,1.50]})");
    ASSERT_TRUE(body.ok());
    auto canonical = config::canonical_json(config::intent_projection(body.value()));
    ASSERT_TRUE(canonical.ok());
    EXPECT_EQ(canonical.value(),
              R"({"Callback-URL":"[sensitive]","name":"a\u003cb\u0026c\u003ed","nested":[{"secret":"[sensitive]"},null,true,1.50],"password":"[sensitive]","url":"[sensitive]"})");
}

TEST(CanonicalJson, WritesTheDocumentedBytes) {
    struct Case {
        const char* input;
        std::string expected;
    };
    const Case cases[] = {
        {R"({ "b" : 1, "a" : [ 1.0, 2e3, -0, 123456789012345678901234567890 ] })",
         R"({"a":[1.0,2e3,-0,123456789012345678901234567890],"b":1})"},
        {R"({"a":1,"B":2,"é":3,"_":4})", "{\"B\":2,\"_\":4,\"a\":1,\"\xC3\xA9\":3}"},
        {R"(["\b\f\n\r\t\u0001\u001f\u007f"])", "[\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\"]"},
        {R"(["/\"\\"])", R"(["/\"\\"])"},
        {R"(["<>&", "\u2028\u2029", "\u00e9\u20ac"])",
         "[\"\\u003c\\u003e\\u0026\",\"\\u2028\\u2029\",\"\xC3\xA9\xE2\x82\xAC\"]"},
        {R"({"<k>":"&"})", R"({"\u003ck\u003e":"\u0026"})"},
        {"{}", "{}"},
        {"null", "null"},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.input);
        ASSERT_TRUE(v.ok()) << c.input;
        auto text = config::canonical_json(v.value());
        ASSERT_TRUE(text.ok()) << c.input;
        EXPECT_EQ(text.value(), c.expected) << c.input;
    }
}

// Invalid UTF-8 in a string, in an array element or in an object key is refused with code 1 and
// the invalid JSON message.
TEST(CanonicalJson, RefusesTextThatIsNotUtf8) {
    for (const json::Value& v : {json::Value("\xff"s), json::Value(json::Array{json::Value("ok"), json::Value("\xc3")}),
                                 json::Value(json::Object{{"\xfe", json::Value(1)}})}) {
        expect_error(config::canonical_json(v), 1, kInvalidJson);
    }
}

}  // namespace
