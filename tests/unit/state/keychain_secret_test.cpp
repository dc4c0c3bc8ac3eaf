// The credential store against a real Secret Service, through the keychain
// plugin. It needs a private, throw-away service (with-secret-service.sh,
// which CMake uses to register this test) and skips without one rather than
// write into the user's own keyring.
#include <libsecret/secret.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "state/credentials.hpp"

namespace fs = std::filesystem;
using credentials::Generation;

namespace {

// Exact texts the store reports; expect_error compares them byte for byte, so any change to the
// store's wording fails these tests.
const std::string kUnavailable = "System credential store could not confirm the complete credential generation.";
const std::string kCorrupt =
    "System credential generation is incomplete or invalid; sign in again or revoke the connection in the portal.";
const std::string kNotFound = "Credential not found.";

// Asserts failure first, so error() is read only on a failed result. The code defaults to 2, which
// the unavailable and corrupt cases use, while the not-found cases pass 3.
template <class R>
void expect_error(const R& r, const std::string& message, int code = 2) {
    ASSERT_FALSE(r.ok()) << "expected: " << message;
    EXPECT_EQ(r.error().message(), message);
    EXPECT_EQ(r.error().code(), code);
}

// Looks at items by the two attributes only, under a schema name of its own,
// as any other Secret Service client would.
const SecretSchema* probe_schema() {
    // Built once as a function-local static, so the pointer handed to every libsecret call stays
    // valid. SECRET_SCHEMA_DONT_MATCH_NAME lets lookups find items that were stored under another
    // schema name.
    static const SecretSchema value = [] {
        SecretSchema s{};
        s.name = "orvanta.test.Probe";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &value;
}

// Reads an item's bytes as stored, without the plugin's decoding, so tests can check the encoding
// kept in the keyring. A missing item gives nullopt; any error is recorded as a test failure and
// then freed.
std::optional<std::string> raw_item(const std::string& account) {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(probe_schema(), nullptr, &error, "service", "orvanta-cli",
                                                            "account", account.c_str(), nullptr);
    EXPECT_EQ(error, nullptr);
    if (error != nullptr) g_error_free(error);
    if (value == nullptr) return std::nullopt;
    // Reading with an explicit length keeps any embedded NUL bytes in the returned string.
    gsize size = 0;
    const gchar* data = secret_value_get(value, &size);
    std::string out(data, size);
    secret_value_unref(value);
    return out;
}

// Writes the bytes exactly as given, with no prefix, the way another client would. libsecret
// replaces an existing item with the same attributes, so repeated calls overwrite the earlier
// value.
void put_raw(const std::string& account, const std::string& data) {
    SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
    GError* error = nullptr;
    EXPECT_TRUE(secret_password_store_binary_sync(probe_schema(), SECRET_COLLECTION_DEFAULT, "probe", value, nullptr,
                                                  &error, "service", "orvanta-cli", "account", account.c_str(),
                                                  nullptr));
    EXPECT_EQ(error, nullptr);
    if (error != nullptr) g_error_free(error);
    secret_value_unref(value);
}

// Gives 32 random bytes as hex, so each test works under a key that no other test or earlier run
// has used, and leftover items cannot affect the result.
std::string fresh_key() {
    unsigned char bytes[32];
    EXPECT_EQ(::getentropy(bytes, sizeof bytes), 0);
    return credentials::hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Fixed, repeatable lowercase text. For example i=0 gives 'a', i=1 gives (7+0)%26=7, 'h', and i=26
// gives (182+1)%26=1, 'b'.
std::string text_of(std::size_t n) {
    std::string s(n, ' ');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

// The generation that the manifest item under key names.
credentials::Generation current_generation(const std::string& key) {
    auto text = credentials::NativeKeyring().get(key);
    EXPECT_TRUE(text.ok());
    // An empty generation is returned after a failed expectation so that callers keep running
    // instead of reading an error value.
    if (!text.ok()) return {};
    auto m = credentials::manifest(text->view());
    // Parsing can succeed and still yield no manifest, so both layers are checked before
    // generation is read.
    EXPECT_TRUE(m.ok() && m->has_value());
    if (!m.ok() || !m->has_value()) return {};
    return (*m)->generation;
}

// Every chunk item of g is present (or absent), as Base64 text in the item
// encoding.
void expect_items(const std::string& key, const credentials::Generation& g, bool present) {
    // Checks indices 0 through parts-1 under the names chunk_name derives from key, generation id
    // and index. rfind at position 0 tests that the stored text starts with the prefix.
    for (std::size_t i = 0; i < g.parts; ++i) {
        auto raw = raw_item(credentials::chunk_name(key, g.id, i));
        EXPECT_EQ(raw.has_value(), present) << i;
        if (raw) {
            EXPECT_EQ(raw->rfind("go-keyring-base64:", 0), 0u);
        }
    }
}

class KeychainSecretTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the exact value "1" enables the suite. Skipping in SetUp keeps the test body from
        // running, so nothing is written to a keyring that is not the private one.
        const char* marker = std::getenv("ORVANTA_PRIVATE_SECRET_SERVICE");
        if (marker == nullptr || std::string(marker) != "1")
            GTEST_SKIP() << "needs a private Secret Service; run through tests/unit/with-secret-service.sh";
        key = fresh_key();
    }
    std::string key;
};

TEST_F(KeychainSecretTest, NativeItemsRoundTripAndTellNotFoundApart) {
    credentials::NativeKeyring native;
    const std::string value = "token \xc3\xa9";
    // The raw item holds the prefix followed by the Base64 of the value's UTF-8 bytes, so the
    // value is encoded and not stored as-is.
    ASSERT_TRUE(native.set(key, value).ok());
    EXPECT_EQ(raw_item(key), "go-keyring-base64:dG9rZW4gw6k=");
    ASSERT_TRUE(native.set(key, "second").ok());  // replaces the data
    EXPECT_EQ(raw_item(key), "go-keyring-base64:c2Vjb25k");
    auto got = native.get(key);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->view(), "second");

    // After removal, both get and a second remove report not-found with code 3.
    ASSERT_TRUE(native.remove(key).ok());
    EXPECT_EQ(raw_item(key), std::nullopt);
    expect_error(native.get(key), kNotFound, 3);
    expect_error(native.remove(key), kNotFound, 3);
}

TEST_F(KeychainSecretTest, ReadsItemsWrittenByOtherClients) {
    credentials::NativeKeyring native;
    // An item without the prefix is returned verbatim.
    put_raw(key, "plain value");
    auto plain = native.get(key);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->view(), "plain value");

    // The prefix followed by invalid Base64 is reported as corrupt instead of being returned.
    // clear_corrupt then reports true, and the item is gone.
    put_raw(key, "go-keyring-base64:not base64");
    expect_error(native.get(key), kCorrupt);
    auto cleared = native.clear_corrupt(key);
    ASSERT_TRUE(cleared.ok());
    EXPECT_TRUE(*cleared);
    EXPECT_EQ(raw_item(key), std::nullopt);
}

TEST_F(KeychainSecretTest, ChunkedValuesOverTheRealKeychain) {
    std::string tmpl = (fs::temp_directory_path() / "orvanta-kc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    credentials::SystemKeyring store(dir / "config", std::make_shared<credentials::NativeKeyring>());

    // As the parts checks below show, 5000 letters are stored as 5 chunk items and 1500 letters as
    // 2. The manifest under key names the current generation.
    const std::string big = text_of(5000), small = text_of(1500);
    ASSERT_TRUE(store.set(key, big).ok());
    auto got = store.get(key);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->view(), big);
    const Generation first = current_generation(key);
    EXPECT_EQ(first.parts, 5u);
    expect_items(key, first, true);
    // No item under key plus ":transaction" is left behind once set returns.
    EXPECT_EQ(raw_item(key + ":transaction"), std::nullopt);

    // Swapping writes a new generation and removes every chunk of the old one, as the two
    // expect_items calls check.
    auto swapped = store.compare_and_set(key, big, small);
    ASSERT_TRUE(swapped.ok());
    EXPECT_TRUE(*swapped);
    const Generation second = current_generation(key);
    EXPECT_EQ(second.parts, 2u);
    expect_items(key, second, true);
    expect_items(key, first, false);
    EXPECT_EQ(store.get(key)->view(), small);

    // A stale expected value returns ok with false and changes nothing. The matching value then
    // removes the manifest and all chunks.
    auto stale = store.compare_and_delete(key, big);
    ASSERT_TRUE(stale.ok());
    EXPECT_FALSE(*stale);
    auto removed = store.compare_and_delete(key, small);
    ASSERT_TRUE(removed.ok());
    EXPECT_TRUE(*removed);
    EXPECT_EQ(raw_item(key), std::nullopt);
    expect_items(key, second, false);
    EXPECT_EQ(raw_item(key + ":transaction"), std::nullopt);
    expect_error(store.get(key), kNotFound, 3);
    fs::remove_all(dir);
}

// Items of another client that cannot be decoded (Base64 of text that is not
// UTF-8, Base64 without padding) are damage that removal meets and clearing
// removes, chunks that only they named included.
TEST_F(KeychainSecretTest, UndecodableItemsAreClearedWithEveryItemOfTheKey) {
    std::string tmpl = (fs::temp_directory_path() / "orvanta-kc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    credentials::SystemKeyring store(dir / "config", std::make_shared<credentials::NativeKeyring>());
    // A chunk name under a made-up generation id of 32 'a' characters, placed beside each damaged
    // manifest item.
    const std::string stray = credentials::chunk_name(key, std::string(32, 'a'), 0);
    // After the clearing, set and remove show the key is usable again and leave it empty for the
    // next form.
    for (const std::string data : {"go-keyring-base64:/w==", "go-keyring-base64:dG9rZW4"}) {
        SCOPED_TRACE(data);
        put_raw(key, data);
        put_raw(stray, "go-keyring-base64:eyJhY2Nlc3NfdG9rZW4iOiJ4In0=");
        // remove refuses with the corrupt error instead of deleting only part of the key.
        expect_error(store.remove(key), kCorrupt);
        auto cleared = store.clear_corrupt(key);
        ASSERT_TRUE(cleared.ok()) << cleared.error().message();
        EXPECT_TRUE(*cleared);
        EXPECT_EQ(raw_item(key), std::nullopt);
        EXPECT_EQ(raw_item(stray), std::nullopt);
        ASSERT_TRUE(store.set(key, "fresh").ok());
        ASSERT_TRUE(store.remove(key).ok());
    }
    fs::remove_all(dir);
}

TEST_F(KeychainSecretTest, NoReachableServiceMakesTheStoreUnavailable) {
    // The threadsafe style re-executes the test binary for the child process instead of forking
    // the current one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a fresh process, so that no connection to the real bus exists yet.
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvanta-test-bus", 1);
            auto r = credentials::NativeKeyring().get(key);
            bool ok = !r.ok() && r.error().code() == 2 && r.error().message() == kUnavailable;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
