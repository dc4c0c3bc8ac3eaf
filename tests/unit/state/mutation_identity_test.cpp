/*
 * Tests MutationPin::acquire, which binds an idempotency key, per normalized endpoint and account,
 * to the method, path and principal of its first request in a JSON record. The record's file name
 * is a SHA-256 of endpoint, account and key, and a sibling ".lock" file stays locked while the pin
 * lives. The Bindings fixture gives each test a fresh temporary root. pin() calls acquire with
 * defaults that together form one valid request, and record() builds by hand the bytes expected on
 * disk. Every refusal these tests expect is code 6 with one fixed message, and invalid input must
 * leave the directory uncreated. The later tests exercise the encoding, input-limit and
 * key-validation helpers on their own.
 */
#include "state/mutation_identity.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.hpp"

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "state/config.hpp"
#include "core/digest.hpp"

namespace fs = std::filesystem;
using mutation_identity::MutationPin;
using namespace std::string_literals;

namespace {

// A valid default request. Account 42 is also the segment in kPath, so the path lies under the
// account, and kKey has 20 characters.
const std::string kUser = "user:123e4567-e89b-12d3-a456-426614174000";
const std::string kService = "service:00000000-0000-4000-8000-00000000000a";
const std::string kEndpoint = "https://portal.example";
const std::string kAccount = "42";
const std::string kKey = "0123456789abcdef0123";
const std::string kPath = "/api/v1/accounts/42/domains";

// One message is used for every refusal, whatever the cause, so tests tell cases apart only by
// their inputs.
const std::string kHeld =
    "The original request connection binding needs review. Preserve the original metadata; no replacement mutation "
    "was submitted.";

using testing_support::slurp;

using testing_support::put;

using testing_support::mode_of;

// Asserts failure before reading error(). The context string names the case in any failure output.
template <class R>
void expect_held(const R& r, const std::string& context = "") {
    ASSERT_FALSE(r.ok()) << context;
    EXPECT_EQ(r.error().code(), 6) << context;
    EXPECT_EQ(r.error().message(), kHeld) << context;
}

// Builds the exact bytes acquire is expected to write: compact JSON with seven keys in a fixed
// order and the account as a bare number. Strings are pasted in without escaping, so callers must
// pass text that is already escaped.
std::string record(const std::string& endpoint = kEndpoint, const std::string& account = kAccount,
                   const std::string& key = kKey, const std::string& method = "POST",
                   const std::string& path = kPath, const std::string& principal = kUser) {
    return "{\"schema\":1,\"endpoint\":\"" + endpoint + "\",\"account_id\":" + account + ",\"key\":\"" + key +
           "\",\"method\":\"" + method + "\",\"path\":\"" + path + "\",\"principal_id\":\"" + principal + "\"}";
}

class Bindings : public ::testing::Test {
protected:
    // dir is a not-yet-created child of the temporary root, so tests can observe whether acquire
    // created it. TearDown removes the whole root.
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "orvanta-bindings-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        dir = root / "orvanta";
    }
    void TearDown() override { fs::remove_all(root); }

    // The binding name, computed here from the documented hash input.
    fs::path binding_file(const std::string& endpoint = kEndpoint, const std::string& account = kAccount,
                          const std::string& key = kKey) const {
        std::string input = "[\"orvanta-mutation-binding-v1\",\"" + endpoint + "\"," + account + ",\"" + key + "\"]";
        return dir / ("mutation-binding-" + digest::sha256_hex(input) + ".json");
    }

    // Parameters come in a different order from acquire's, with principal first. Any argument left
    // out takes the matching default of the valid request.
    Result<MutationPin> pin(const std::string& principal = kUser, const std::string& method = "POST",
                            const std::string& path = kPath, const std::string& key = kKey,
                            const std::string& account = kAccount, const std::string& endpoint = kEndpoint) const {
        return MutationPin::acquire(dir, endpoint, account, key, principal, method, path);
    }

    fs::path root;
    fs::path dir;
};

TEST_F(Bindings, AFirstUseWritesThePermanentRecord) {
    auto held = pin();
    ASSERT_TRUE(held.ok()) << held.error().message();
    EXPECT_EQ(held->binding_path(), binding_file());
    EXPECT_EQ(held->principal_id(), kUser);
    EXPECT_EQ(slurp(binding_file()), record());
    EXPECT_EQ(held->expected_bytes(), record());
    // The directory is created owner-only, and both the record and the empty lock file are owner
    // read/write.
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(binding_file()), 0600u);
    const fs::path lock = binding_file().string() + ".lock";
    EXPECT_EQ(mode_of(lock), 0600u);
    EXPECT_EQ(fs::file_size(lock), 0u);
    EXPECT_TRUE(held->verify().ok());
    // verify can be called again on the same pin and still succeeds.
    EXPECT_TRUE(held->verify().ok());
}

TEST_F(Bindings, TheRecordKeepsTextAsAJsonWriterEscapesIt) {
    // The path carries a quote, a backslash and a two-byte UTF-8 character. The record escapes the
    // first two and keeps the UTF-8 bytes raw, and the file name stays the same because the path
    // is not hashed.
    auto held = pin(kUser, "PUT", kPath + "/a\"b\\c\xC3\xA9");
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(held->binding_path(), binding_file());
    EXPECT_EQ(slurp(held->binding_path()),
              record(kEndpoint, kAccount, kKey, "PUT", kPath + "/a\\\"b\\\\c\xC3\xA9"));
}

TEST_F(Bindings, EverySpellingOfOnePortalSharesOneBinding) {
    ASSERT_TRUE(pin().ok());
    const std::string bytes = slurp(binding_file());
    // Upper-case scheme and host, and an explicit port 443, both normalize to the default
    // endpoint, so each spelling reaches the record written by the first pin.
    for (const std::string spelling : {"HTTPS://Portal.Example", "https://portal.example:443"}) {
        {
            // The enclosing block drops this pin, releasing its lock before the next acquire on
            // the same binding.
            auto same = pin(kService, "POST", kPath, kKey, kAccount, spelling);
            ASSERT_TRUE(same.ok()) << spelling;
            EXPECT_EQ(same->binding_path(), binding_file()) << spelling;
            EXPECT_EQ(same->principal_id(), kUser) << spelling;
        }
        expect_held(pin(kUser, "PUT", kPath, kKey, kAccount, spelling), spelling.c_str());
    }
    // The record is never rewritten. Only the binding and its lock exist, so no spelling produced
    // a file of its own.
    EXPECT_EQ(slurp(binding_file()), bytes);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);  // binding and lock
}

TEST_F(Bindings, AnEarlierBuildsBindingUnderTheTypedEndpointStillHolds) {
    // Earlier builds named and filled the binding after the endpoint as typed.
    const std::string typed = "HTTPS://Portal.Example";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    // The earlier record is named by hashing the endpoint as typed, stores that endpoint
    // unnormalized, and holds kService as principal.
    put(binding_file(typed), record(typed, kAccount, kKey, "POST", kPath, kService));

    // A mismatching request is refused before any record is written under the normalized name.
    expect_held(pin(kUser, "PUT", kPath, kKey, kAccount, typed), "another method");
    EXPECT_FALSE(fs::exists(binding_file()));
    // The same request goes on under the principal that first used the key,
    // now recorded under the origin too.
    auto same = pin(kUser, "POST", kPath, kKey, kAccount, typed);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same->principal_id(), kService);
    EXPECT_EQ(same->binding_path(), binding_file());
    EXPECT_EQ(slurp(binding_file()), record(kEndpoint, kAccount, kKey, "POST", kPath, kService));
    // The file under the typed endpoint is left exactly as it was.
    EXPECT_EQ(slurp(binding_file(typed)), record(typed, kAccount, kKey, "POST", kPath, kService));
}

TEST_F(Bindings, InputsAreCheckedBeforeAnyFileIsTouched) {
    struct Case {
        const char* name;
        std::string account, key, principal, method, path;
    };
    // The account stays valid here, but the path names account 43 instead of 42.
    const std::string path43 = "/api/v1/accounts/43/domains";
    // Each bad account also appears in its path, so only the intended field is wrong.
    // 9223372036854775808 is one above the largest signed 64-bit value, and "path of 4097" is
    // kPath, a slash and 4096 - kPath.size() characters, 4097 in all.
    const Case cases[] = {
        {"leading zero", "042", kKey, kUser, "POST", "/api/v1/accounts/042/domains"},
        {"plus sign", "+42", kKey, kUser, "POST", "/api/v1/accounts/+42/domains"},
        {"zero", "0", kKey, kUser, "POST", "/api/v1/accounts/0/domains"},
        {"negative", "-1", kKey, kUser, "POST", "/api/v1/accounts/-1/domains"},
        {"empty account", "", kKey, kUser, "POST", "/api/v1/accounts//domains"},
        {"beyond 64 bits", "9223372036854775808", kKey, kUser, "POST",
         "/api/v1/accounts/9223372036854775808/domains"},
        {"not digits", "4a", kKey, kUser, "POST", "/api/v1/accounts/4a/domains"},
        {"principal", kAccount, kKey, "user:nobody", "POST", kPath},
        {"empty principal", kAccount, kKey, "", "POST", kPath},
        {"key of 15", kAccount, std::string(15, 'k'), kUser, "POST", kPath},
        {"key of 129", kAccount, std::string(129, 'k'), kUser, "POST", kPath},
        {"key with a slash", kAccount, "0123456789/abcdef", kUser, "POST", kPath},
        {"key with a space", kAccount, "0123456789 abcdef", kUser, "POST", kPath},
        {"key with non-ASCII", kAccount, "0123456789abcdef\xC3\xA9", kUser, "POST", kPath},
        {"lower-case method", kAccount, kKey, kUser, "post", kPath},
        {"GET", kAccount, kKey, kUser, "GET", kPath},
        {"mixed-case method", kAccount, kKey, kUser, "Patch", kPath},
        {"trailing slash", kAccount, kKey, kUser, "POST", kPath + "/"},
        {"query", kAccount, kKey, kUser, "POST", kPath + "?x=1"},
        {"account root", kAccount, kKey, kUser, "POST", "/api/v1/accounts/42/"},
        {"other account", kAccount, kKey, kUser, "POST", path43},
        {"outside accounts", kAccount, kKey, kUser, "POST", "/api/v1/domains"},
        {"path of 4097", kAccount, kKey, kUser, "POST", kPath + "/" + std::string(4096 - kPath.size(), 'x')},
    };
    for (const auto& c : cases) {
        expect_held(pin(c.principal, c.method, c.path, c.key, c.account), c.name);
        // dir still not existing shows that validation runs before any directory or file is
        // created.
        EXPECT_FALSE(fs::exists(dir)) << c.name;
    }
}

TEST_F(Bindings, InputsAtTheirLimitsAreAccepted) {
    struct Case {
        const char* name;
        std::string account, key, method, path;
    };
    // The largest signed 64-bit value. "path of 4096" is one 'x' shorter than the refused case,
    // and the 128-character key uses each of ".", "_", ":" and "-".
    const std::string big = "9223372036854775807";
    const Case cases[] = {
        {"key of 16", kAccount, "0123456789abcdef", "POST", kPath},
        {"key of 128 with every symbol", kAccount, "a.b_c:d-" + std::string(120, 'Z'), "DELETE", kPath},
        {"largest account", big, kKey, "PATCH", "/api/v1/accounts/" + big + "/x"},
        {"path of 4096", kAccount, kKey, "PUT", kPath + "/" + std::string(4096 - kPath.size() - 1, 'x')},
    };
    for (const auto& c : cases) {
        auto held = pin(kService, c.method, c.path, c.key, c.account);
        ASSERT_TRUE(held.ok()) << c.name;
        // Account and key are part of the name, so each case reads its own file.
        EXPECT_EQ(slurp(binding_file(kEndpoint, c.account, c.key)),
                  record(kEndpoint, c.account, c.key, c.method, c.path, kService))
            << c.name;
    }
}

TEST_F(Bindings, AKeyBelongsToItsFirstRequestForEver) {
    ASSERT_TRUE(pin().ok());
    const std::string bytes = slurp(binding_file());

    // The same request again, as after its intent was confirmed and deleted.
    {
        auto again = pin();
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again->expected_bytes(), bytes);
    }
    {
        auto other_principal = pin(kService);
        ASSERT_TRUE(other_principal.ok());
        EXPECT_EQ(other_principal->principal_id(), kUser) << "the principal that first used the key";
    }

    struct Case {
        const char* name;
        std::string method, path;
    };
    const Case refused[] = {
        {"another path", "POST", kPath + "/other"},
        {"another method", "PUT", kPath},
        {"another method and path", "DELETE", kPath + "/x"},
    };
    // Each refusal leaves the record bytes unchanged.
    for (const auto& c : refused) {
        expect_held(pin(kUser, c.method, c.path), c.name);
        EXPECT_EQ(slurp(binding_file()), bytes) << c.name;
    }
}

TEST_F(Bindings, OtherAccountsAndEndpointsHaveTheirOwnBinding) {
    ASSERT_TRUE(pin().ok());
    // Account and endpoint are both in the hash input, so changing either gives a separate file
    // with its own first principal. The pins here lock different files, so holding one does not
    // block the next.
    auto other_account = pin(kUser, "PUT", "/api/v1/accounts/43/x", kKey, "43");
    ASSERT_TRUE(other_account.ok());
    EXPECT_EQ(other_account->binding_path(), binding_file(kEndpoint, "43"));
    auto other_endpoint = pin(kService, "DELETE", kPath + "/y", kKey, kAccount, "https://other.example");
    ASSERT_TRUE(other_endpoint.ok());
    EXPECT_EQ(other_endpoint->binding_path(), binding_file("https://other.example"));
    EXPECT_EQ(other_endpoint->principal_id(), kService);
    EXPECT_EQ(slurp(binding_file()), record());
}

TEST_F(Bindings, StoredBindingsAreJudgedExactly) {
    struct Case {
        const char* name;
        std::string content;
        bool accepted;
        mode_t mode = 0600;
    };
    const std::string good = record();
    // Uses a different principal and is still accepted, as the field matching that
    // StoredBindingsAreJudgedExactly relies on.
    const std::string spaced = "{\n  \"path\": \"" + kPath + "\",\n  \"schema\": 1,\n  \"endpoint\": \"" + kEndpoint +
                               "\", \"account_id\": 42, \"key\": \"" + kKey +
                               "\", \"method\": \"POST\", \"principal_id\": \"" + kService + "\"\n}\n";
    // Files up to 16384 bytes are read, and trailing spaces are allowed. good.substr(11) drops the
    // 11 characters of {"schema":1, so only the schema value changes. An accepted record must
    // verify and report the stored bytes, not a re-encoding.
    const Case cases[] = {
        {"as written", good, true},
        {"with whitespace and another order", spaced, true},
        {"exactly 16384 bytes", good + std::string(16384 - good.size(), ' '), true},
        {"16385 bytes", good + std::string(16385 - good.size(), ' '), false},
        {"an eighth key", std::string(good).insert(1, "\"note\":\"x\","), false},
        {"a repeated key", std::string(good).insert(1, "\"schema\":1,"), false},
        {"a missing key", "{\"schema\":1,\"endpoint\":\"" + kEndpoint + "\",\"account_id\":42,\"key\":\"" + kKey +
                              "\",\"method\":\"POST\",\"path\":\"" + kPath + "\"}",
         false},
        {"schema 2", "{\"schema\":2" + good.substr(11), false},
        {"schema 256", "{\"schema\":256" + good.substr(11), false},
        {"account as text", record(kEndpoint, "\"42\""), false},
        {"account as 42.0", record(kEndpoint, "42.0"), false},
        {"another account", record(kEndpoint, "43"), false},
        {"another endpoint", record("https://other.example"), false},
        {"another key", record(kEndpoint, kAccount, kKey + "x"), false},
        {"another method", record(kEndpoint, kAccount, kKey, "PUT"), false},
        {"another path", record(kEndpoint, kAccount, kKey, "POST", kPath + "/x"), false},
        {"invalid principal", record(kEndpoint, kAccount, kKey, "POST", kPath, "user:x"), false},
        {"an array", "[1,\"" + kEndpoint + "\",42,\"" + kKey + "\",\"POST\",\"" + kPath + "\",\"" + kUser + "\"]",
         false},
        {"a partial write", good.substr(0, 40), false},
        {"an empty file", "", false},
        {"shared with the group", good, false, 0640},
    };
    // Each case starts from a fresh directory. Accepted or refused, the file must end
    // byte-identical, so a refusal never rewrites or deletes a damaged record.
    for (const auto& c : cases) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        put(binding_file(), c.content, c.mode);
        {
            auto held = pin();
            if (c.accepted) {
                ASSERT_TRUE(held.ok()) << c.name;
                EXPECT_EQ(held->expected_bytes(), c.content) << c.name;
                EXPECT_TRUE(held->verify().ok()) << c.name;
            } else {
                expect_held(held, c.name);
            }
        }
        EXPECT_EQ(slurp(binding_file()), c.content) << c.name;
    }
}

TEST_F(Bindings, OtherEntriesAtTheBindingNameAreRefused) {
    fs::create_directories(dir);
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    // A symlink is refused even when it points to a valid record, as are a directory and a file
    // with a second hard link.
    const Case cases[] = {
        {"link to a good record",
         [&] {
             put(root / "target", record());
             fs::create_symlink(root / "target", binding_file());
         }},
        {"dangling link", [&] { fs::create_symlink(root / "missing", binding_file()); }},
        {"directory", [&] { fs::create_directory(binding_file()); }},
        {"second hard link",
         [&] {
             put(root / "target", record());
             fs::create_hard_link(root / "target", binding_file());
         }},
    };
    for (const auto& c : cases) {
        fs::remove_all(binding_file());
        fs::remove_all(root / "target");
        c.make();
        expect_held(pin(), c.name);
        // symlink_status counts the dangling link as present, showing the entry is left in place.
        EXPECT_TRUE(fs::exists(fs::symlink_status(binding_file()))) << c.name;
    }
}

TEST_F(Bindings, VerifyNoticesAnyChangeToTheHeldFiles) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& binding, const fs::path& lock)> change;
    };
    const Case cases[] = {
        {"rewritten in place", [](const fs::path& b, const fs::path&) { put(b, record(kEndpoint, kAccount, kKey, "PUT")); }},
        {"whitespace appended", [](const fs::path& b, const fs::path&) { std::ofstream(b, std::ios::app) << ' '; }},
        {"replaced by an identical copy",
         [](const fs::path& b, const fs::path&) {
             const fs::path copy = b.string() + ".copy";
             put(copy, slurp(b));
             fs::rename(copy, b);
         }},
        {"removed", [](const fs::path& b, const fs::path&) { fs::remove(b); }},
        {"made group-readable", [](const fs::path& b, const fs::path&) { ::chmod(b.c_str(), 0640); }},
        {"lock file replaced",
         [](const fs::path&, const fs::path& l) {
             fs::remove(l);
             put(l, "");
         }},
        {"lock file removed", [](const fs::path&, const fs::path& l) { fs::remove(l); }},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir);
        auto held = pin();
        ASSERT_TRUE(held.ok()) << c.name;
        // The lock sits beside the record, at the binding path plus ".lock".
        c.change(held->binding_path(), held->binding_path().string() + ".lock");
        expect_held(held->verify(), c.name);
    }
}

TEST_F(Bindings, DroppingAPinReleasesItsLockAndKeepsTheFile) {
    const fs::path lock = binding_file().string() + ".lock";
    {
        auto held = pin();
        ASSERT_TRUE(held.ok());
        int fd = ::open(lock.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // A second descriptor cannot take the flock while the pin holds it, because flock locks
        // belong to each open file description.
        EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "held while the pin lives";
        ::close(fd);
    }
    int fd = ::open(lock.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Once the pin goes out of scope the lock is free, while the record stays on disk.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
    EXPECT_EQ(slurp(binding_file()), record());
}

TEST_F(Bindings, ASecondProcessWaitsForTheHeldPin) {
    // ready tells the parent that the child holds its pin, and done carries the child's release
    // time.
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        ::close(done[0]);
        // The child takes the key first as kService. The parent, asking as kUser, then reports
        // kService, which shows it read the record the child wrote.
        auto held = pin(kService);
        (void)!::write(ready[1], held.ok() ? "y" : "n", 1);
        // The child holds the pin for 400 ms, so the parent's acquire has to wait for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        // The time at which the pin is released, just before it is dropped.
        auto released = std::chrono::steady_clock::now().time_since_epoch().count();
        (void)!::write(done[1], &released, sizeof released);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    auto held = pin(kUser);
    auto acquired = std::chrono::steady_clock::now().time_since_epoch().count();
    decltype(acquired) released = 0;
    // Blocks until the child has written its release time.
    ASSERT_EQ(::read(done[0], &released, sizeof released), static_cast<ssize_t>(sizeof released));
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(ready[0]);
    ::close(done[0]);

    ASSERT_TRUE(held.ok()) << held.error().message();
    EXPECT_GE(acquired, released) << "acquired only after the first process let go";
    EXPECT_EQ(held->principal_id(), kService);
}

TEST(BindingRecord, EncodesAndParsesTheDocumentedForm) {
    // Aggregate order: schema, endpoint, account_id, key, method, path, principal_id.
    // encode_binding must produce the same bytes as record().
    mutation_identity::Binding b{1, kEndpoint, 42, kKey, "POST", kPath, kUser};
    EXPECT_EQ(mutation_identity::encode_binding(b), record());
    auto back = mutation_identity::parse_binding(record());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->schema, 1);
    EXPECT_EQ(back->endpoint, kEndpoint);
    EXPECT_EQ(back->account_id, 42);
    EXPECT_EQ(back->key, kKey);
    EXPECT_EQ(back->method, "POST");
    EXPECT_EQ(back->path, kPath);
    EXPECT_EQ(back->principal_id, kUser);
}

TEST(InputLimit, FollowsTheAcknowledgementAndSignatureImageRoutes) {
    struct Case {
        bool confirm;
        const char* method;
        const char* path;
        std::uint64_t limit;
    };
    // Only a confirmed POST (in any case) to a workspace signature-images path with a positive,
    // unpadded workspace id gets the largest limit. Other confirmed requests get the middle value,
    // and unconfirmed ones the smallest.
    const Case cases[] = {
        {false, "POST", "/workspaces/7/signatures/images", 1048576},
        {true, "POST", "/workspaces/7/signatures/images", 7100000},
        {true, "post", "/workspaces/7/signatures/images", 7100000},
        {true, "PUT", "/workspaces/7/signatures/images", 3145728},
        {true, "POST", "/workspaces/07/signatures/images", 3145728},
        {true, "POST", "/workspaces/0/signatures/images", 3145728},
        {true, "POST", "/workspaces//signatures/images", 3145728},
        {true, "POST", "/domains", 3145728},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mutation_identity::input_limit(c.confirm, c.method, c.path), c.limit) << c.method << c.path;
}

TEST(BindingKey, AGivenKeyIsCheckedByTheBindingRuleAsAUsageError) {
    // The same 16 to 128 character rule as acquire. "my-key-123" fails on length alone, since it
    // has only 10 characters.
    const std::pair<std::string, bool> cases[] = {
        {"0123456789abcdef", true},
        {"a.b_c:d-" + std::string(120, 'Z'), true},
        {"my-key-123", false},
        {std::string(15, 'k'), false},
        {std::string(129, 'k'), false},
        {"0123456789/abcdef", false},
        {"0123456789 abcdef", false},
        {"0123456789abcdef\xC3\xA9", false},
    };
    for (const auto& [key, valid] : cases) EXPECT_EQ(mutation_identity::valid_key(key), valid) << key;
    // A rejected key is reported as code 2, not as the binding refusal code 6.
    const error::Error refused = mutation_identity::key_refused();
    EXPECT_EQ(refused.code(), 2);
    EXPECT_EQ(refused.message(),
              "--idempotency-key must be 16 to 128 characters of ASCII letters, digits, \".\", \"_\", \":\" and \"-\"; "
              "no request was submitted.");
}

}  // namespace
