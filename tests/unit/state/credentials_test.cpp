/*
 * Tests three credential layers. NativeKeyring keeps one keychain item per key, with a marker and
 * padded base64 for the data. The item primitives judge a write or delete by reading the item
 * back. SystemKeyring splits a value into chunks of a random generation and names that generation
 * in a manifest stored under the key K; each change is first recorded in a transaction item, so
 * the next operation finishes or undoes a change that was cut short, and every operation runs
 * under a per-key lock file. The in-memory fakes count calls, inject faults and record changes, so
 * tests can check exact item texts, the order of changes and the state after any interruption.
 */
#include "state/credentials.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "state/private_file.hpp"

namespace fs = std::filesystem;
using credentials::Generation;
using credentials::Keychain;
using credentials::Manifest;
using credentials::SecretStore;
using credentials::SystemKeyring;
using credentials::Transaction;

namespace {

// Messages the keyring layers return, compared verbatim by expect_error. Not-found results carry
// code 3 and the others code 2, so a wording or code change in the library has to be made here as
// well.
const std::string kUnavailable = "System credential store could not confirm the complete credential generation.";
const std::string kCorrupt =
    "System credential generation is incomplete or invalid; sign in again or revoke the connection in the portal.";
const std::string kNotFound = "Credential not found.";
const std::string kTooLarge = "Credential value exceeds bounded OS-store capacity.";
const std::string kRefused = "Private storage must be the same owned regular file, without links or shared access.";

// A well-formed key is exactly 64 lower-case hex digits; the bad keys tested further down differ
// from this one in case, length or alphabet.
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The transaction item for a key is named by the key followed by ":transaction".
const std::string kTxn = kKey + ":transaction";

// ASSERT_FALSE inside a void helper returns only from the helper. On an unexpected success the
// message and code checks are skipped, and the calling test goes on with a recorded failure.
template <class R>
void expect_error(const R& r, const std::string& message, int code = 2) {
    ASSERT_FALSE(r.ok()) << "expected: " << message;
    EXPECT_EQ(r.error().message(), message);
    EXPECT_EQ(r.error().code(), code);
}

// An independent encoder (libcrypto's) to build and check item texts.
std::string b64(std::string_view bytes) {
    // EVP_EncodeBlock writes four characters for every three input bytes, padding included, plus a
    // NUL. For 5 bytes the buffer is 4*2+1 = 9, n comes back as 8 and the resize drops the NUL.
    // Empty input gives a buffer of 1, n = 0 and an empty string.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // For SHA-256 the length comes back as 32. Encoding it with the library's own hex() keeps the
    // expected digests in the same case and format as the manifests the keyring writes.
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return credentials::hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// n bytes of printable text that differ from one position to the next.
std::string text_of(std::size_t n, std::size_t shift = 0) {
    std::string s(n, ' ');
    // Mixing in i/26 keeps the pattern from repeating every 26 characters, and shift gives a
    // different text of the same length. For shift 0: i=0 gives 'a', i=1 gives 'h', i=26 gives
    // (182+1)%26 = 1, so 'b'. Every byte is a lower-case letter, so the result is always valid
    // UTF-8.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26 + shift) % 26);
    return s;
}

// ---- A platform keychain in memory ----

struct FakeKeychain : Keychain {
    std::map<std::pair<std::string, std::string>, std::string> items;
    std::optional<Outcome> forced;  // every call answers this, touching nothing
    // Counts every call, forced ones included, so a test can prove that no request reached the
    // keychain at all.
    int calls = 0;

    Outcome read(std::string_view service, std::string_view account, secret::Secret& data) override {
        ++calls;
        if (forced) return *forced;
        auto it = items.find({std::string(service), std::string(account)});
        if (it == items.end()) return Outcome::not_found;
        // The stored text is copied into the caller's Secret only on a hit; a miss leaves data
        // untouched and reports not_found.
        data = secret::Secret(it->second);
        return Outcome::ok;
    }
    Outcome write(std::string_view service, std::string_view account, std::string_view data) override {
        ++calls;
        if (forced) return *forced;
        items[{std::string(service), std::string(account)}] = std::string(data);
        return Outcome::ok;
    }
    Outcome erase(std::string_view service, std::string_view account) override {
        ++calls;
        if (forced) return *forced;
        // std::map::erase returns the number of removed elements, so erasing an absent item
        // reports not_found rather than ok.
        return items.erase({std::string(service), std::string(account)}) ? Outcome::ok : Outcome::not_found;
    }
};

// ---- An inner store in memory that fails on command ----

enum class Op { get, set, remove };
// How the inner store answers one call. A test's fault function picks this per call, from the
// operation, the item name and the call index.
enum class Fault {
    none,
    fail,               // reports a failure, changes nothing
    fail_after_effect,  // changes the item, then reports a failure
    ignore,             // reports success, changes nothing
};

// Recorded only when an item really changes, so failed or ignored calls and reads never appear in
// the list.
struct Mutation {
    Op op;
    std::string name;
    bool operator==(const Mutation&) const = default;
};

// Lets gtest print Mutation lists readably when an EXPECT_EQ on mutations fails.
std::ostream& operator<<(std::ostream& os, const Mutation& m) {
    return os << (m.op == Op::set ? "set " : m.op == Op::remove ? "remove " : "get ") << m.name;
}

// The inner SecretStore under SystemKeyring and the item primitives. Faults, damaged items and the
// call hook let tests reach every failure path of the layers above.
struct MemoryStore : SecretStore {
    std::map<std::string, std::string> items;
    // Items whose keychain data cannot be decoded: get answers corrupt(), as
    // NativeKeyring does.
    std::set<std::string> damaged;
    // Advanced by get, set, remove and keys_with_prefix through next(). The compare operations and
    // clear_corrupt do not count.
    int calls = 0;
    // Compared against the zero-based call index, so die_at = 0 fails every call, and die_at =
    // calls + 8 lets exactly eight more calls through.
    std::optional<int> die_at;  // from this call on, every call fails
    // Asked only when die_at has not already failed the call.
    std::function<Fault(Op, const std::string&, int)> fault;
    // Runs before every counted call, including ones that then fail. Tests use it to look at the
    // items or the lock file just before each inner call.
    std::function<void()> on_call;
    std::vector<Mutation> mutations;  // every change, in order

    Fault next(Op op, const std::string& name) {
        // The index is taken before the hook runs, so a hook that itself calls the store does not
        // shift it.
        int index = calls++;
        if (on_call) on_call();
        // die_at wins over fault: once reached, every later call fails whatever the fault function
        // would say.
        if (die_at && index >= *die_at) return Fault::fail;
        return fault ? fault(op, name, index) : Fault::none;
    }
    // Code 1 marks an inner failure; the layers above are expected to report it with their own
    // unavailable message.
    static error::Error down() { return error::Error(1, "keychain daemon went away"); }

    Result<secret::Secret> get(std::string_view key) override {
        std::string name(key);
        if (next(Op::get, name) == Fault::fail) return down();
        // Damage is checked before the item map, so a damaged name reads as corrupt even if a
        // value is also stored under it.
        if (damaged.count(name)) return credentials::corrupt();
        auto it = items.find(name);
        if (it == items.end()) return credentials::not_found();
        return secret::Secret(it->second);
    }
    Status set(std::string_view key, std::string_view value) override {
        std::string name(key);
        Fault f = next(Op::set, name);
        if (f == Fault::fail) return down();
        // Fault::ignore reports success without changing anything or recording a mutation;
        // read-back verification exists to catch this.
        if (f == Fault::ignore) return ok_status();
        items[name] = std::string(value);
        // A successful write replaces undecodable data, so the name stops being damaged.
        damaged.erase(name);
        mutations.push_back({Op::set, name});
        if (f == Fault::fail_after_effect) return down();
        return ok_status();
    }
    Status remove(std::string_view key) override {
        std::string name(key);
        Fault f = next(Op::remove, name);
        if (f == Fault::fail) return down();
        if (f == Fault::ignore) return ok_status();
        // A damaged name counts as present, so it can be removed, and removing it clears the
        // damage.
        if (!items.count(name) && !damaged.count(name)) return credentials::not_found();
        items.erase(name);
        damaged.erase(name);
        mutations.push_back({Op::remove, name});
        if (f == Fault::fail_after_effect) return down();
        return ok_status();
    }
    // Always unavailable. The compare tests on SystemKeyring pass with this store only because
    // that layer builds compare operations from get, set and remove under its lock.
    Result<bool> compare_and_set(std::string_view, std::string_view, std::string_view) override {
        return credentials::unavailable();
    }
    Result<bool> compare_and_delete(std::string_view, std::string_view) override {
        return credentials::unavailable();
    }
    // Never clears anything. SystemKeyring's clear_corrupt must instead find damage through get
    // and keys_with_prefix and delete it with remove.
    Result<bool> clear_corrupt(std::string_view) override { return false; }
    // Counted and faulted as a get. The listing returns stored names in map order, then damaged
    // names that have no stored value, so no name appears twice.
    Result<std::vector<std::string>> keys_with_prefix(std::string_view prefix) override {
        if (next(Op::get, std::string(prefix)) == Fault::fail) return down();
        std::vector<std::string> out;
        for (const auto& [name, _] : items)
            if (name.starts_with(prefix)) out.push_back(name);
        for (const auto& name : damaged)
            if (name.starts_with(prefix) && !items.count(name)) out.push_back(name);
        return out;
    }
};

// Random bytes 01 01 ..., then 02 02 ..., so generation ids are predictable.
credentials::RandomSource counting_random() {
    // The counter sits behind a shared_ptr, so every copy of the returned function advances the
    // same count.
    auto n = std::make_shared<unsigned char>(0);
    return [n](unsigned char* out, std::size_t size) {
        ++*n;
        // Each draw fills its whole buffer with the next byte value: 01 for the first draw, 02 for
        // the second.
        std::memset(out, *n, size);
        return true;
    };
}

// Sixteen equal bytes as hex, 32 digits. id_of(1) is the id of the first generation a keyring
// using counting_random draws.
std::string id_of(unsigned char n) { return credentials::hex(std::string(16, static_cast<char>(n))); }

// Items of one generation of value, with its manifest, put straight into the store.
Generation put_generation(MemoryStore& store, const std::string& id, std::string_view value, bool with_manifest = true) {
    // The part count is the size divided by 1024, rounded up: 1500 bytes gives 2 parts, 1024 gives
    // 1, an empty value gives 0.
    Generation g{id, (value.size() + 1023) / 1024};
    for (std::size_t i = 0; i < g.parts; ++i)
        store.items[credentials::chunk_name(kKey, id, i)] = b64(value.substr(i * 1024, 1024));
    // With with_manifest false only the chunks are written, leaving a generation that K does not
    // name. Recovery and invalid-K tests use this.
    if (with_manifest) store.items[kKey] = credentials::encode_manifest({1, g, value.size(), sha256_hex(value)});
    return g;
}

class CredentialsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place and creates the directory, which keeps tests from
        // sharing state.
        std::string tmpl = (fs::temp_directory_path() / "orvanta-cred-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        // dir is a child path that is not created here, so a test can check whether the keyring
        // created it (it holds the lock files).
        dir = root / "config";
    }
    void TearDown() override { fs::remove_all(root); }

    SystemKeyring keyring(MemoryStore& store, credentials::RandomSource random = counting_random()) {
        // The no-op deleter leaves ownership with the test, so the store must outlive the keyring
        // built over it.
        return SystemKeyring(dir, std::shared_ptr<SecretStore>(&store, [](SecretStore*) {}), std::move(random));
    }
    // One lock file per key inside dir, so different keys never wait for each other.
    fs::path lock_file(const std::string& key = kKey) const { return dir / ("keystore-" + key + ".lock"); }

    fs::path root;
    fs::path dir;
};

// The items that a stable key holds: K naming a generation and exactly that
// generation's chunks (or a plain K, or nothing); no transaction item.
::testing::AssertionResult stable(const MemoryStore& store) {
    // A transaction item left behind means a change was neither finished nor undone.
    if (store.items.count(kTxn)) return ::testing::AssertionFailure() << "transaction item left";
    auto k = store.items.find(kKey);
    if (k == store.items.end()) {
        // No K with other items still present means stray chunks survived a delete or a rollback.
        if (!store.items.empty()) return ::testing::AssertionFailure() << "items left without K";
        return ::testing::AssertionSuccess();
    }
    auto m = credentials::manifest(k->second);
    if (!m.ok()) return ::testing::AssertionFailure() << "K invalid";
    std::set<std::string> expected{kKey};
    // For a plain value under K, manifest() succeeds with an empty optional, and only K itself is
    // expected.
    if (*m)
        for (std::size_t i = 0; i < (*m)->generation.parts; ++i)
            expected.insert(credentials::chunk_name(kKey, (*m)->generation.id, i));
    std::set<std::string> actual;
    for (const auto& [name, _] : store.items) actual.insert(name);
    // Only names are compared; the tests that need exact texts compare the item maps directly.
    if (actual != expected) return ::testing::AssertionFailure() << actual.size() << " items, expected " << expected.size();
    return ::testing::AssertionSuccess();
}

// ---- Keychain items (NativeKeyring) ----

TEST(NativeKeyringTest, WritesMarkerAndPaddedBase64UnderServiceAndAccount) {
    // Each case pairs a value with the exact keychain data it must produce: the marker, then
    // padded base64, with an empty value giving the marker alone.
    struct Case {
        std::string value;
        std::string data;
    } cases[] = {
        {"abc", "go-keyring-base64:YWJj"},
        {"hello", "go-keyring-base64:aGVsbG8="},
        {"\xc3\xa9t\xc3\xa9", "go-keyring-base64:w6l0w6k="},
        {"", "go-keyring-base64:"},
    };
    // A fresh keychain per case ensures exactly one item was written and that it is the one read
    // back.
    for (const auto& c : cases) {
        auto keychain = std::make_shared<FakeKeychain>();
        credentials::NativeKeyring native(keychain);
        ASSERT_TRUE(native.set("acct", c.value).ok());
        ASSERT_EQ(keychain->items.size(), 1u);
        // The native layer always writes under its fixed service name, with the key as the
        // account.
        EXPECT_EQ(keychain->items.begin()->first, std::make_pair(std::string("orvanta-cli"), std::string("acct")));
        EXPECT_EQ(keychain->items.begin()->second, c.data);
        auto back = native.get("acct");
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back->view(), c.value);
    }
}

TEST(NativeKeyringTest, ReadsItemData) {
    struct Case {
        std::string data;
        std::optional<std::string> value;  // nullopt: corrupt
    } cases[] = {
        {"go-keyring-base64:aGVsbG8=", "hello"},
        {"go-keyring-base64:aGVsbG8", std::nullopt},    // padding removed
        {"go-keyring-base64:aGVsbG8*", std::nullopt},   // outside the alphabet
        {"go-keyring-base64:aGVsbG8==", std::nullopt},  // not a multiple of four
        {"go-keyring-base64:aGVsbG9=", std::nullopt},   // non-zero unused bits
        {"go-keyring-base64:aGV=bG8=", std::nullopt},   // padding inside
        {"go-keyring-base64:/w==", std::nullopt},       // decodes to a byte that is not UTF-8
        {"go-keyring-base64:", ""},
        {"plain token", "plain token"},
        {"go-keyring", "go-keyring"},  // shorter than the marker
        {"GO-KEYRING-BASE64:YWJj", "GO-KEYRING-BASE64:YWJj"},
        {"", ""},
        {"\xff\xfe", std::nullopt},  // not UTF-8
    };
    // Data without the marker is returned as it stands, and the marker must match in case. Data
    // carrying the marker must be canonical padded base64 that decodes to UTF-8, or the read is
    // corrupt.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        auto keychain = std::make_shared<FakeKeychain>();
        keychain->items[{"orvanta-cli", "acct"}] = c.data;
        auto r = credentials::NativeKeyring(keychain).get("acct");
        if (c.value) {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r->view(), *c.value);
        } else {
            expect_error(r, kCorrupt);
        }
    }
}

TEST(NativeKeyringTest, MapsPlatformOutcomes) {
    using O = Keychain::Outcome;
    auto keychain = std::make_shared<FakeKeychain>();
    credentials::NativeKeyring native(keychain);

    // A missing item is not found (code 3) for both reads and removals, not an error of the
    // keychain.
    expect_error(native.get("missing"), kNotFound, 3);
    expect_error(native.remove("missing"), kNotFound, 3);
    // Any platform failure becomes the unavailable error, whatever the operation.
    keychain->forced = O::failed;
    expect_error(native.get("k"), kUnavailable);
    expect_error(native.set("k", "v"), kUnavailable);
    expect_error(native.remove("k"), kUnavailable);
    // A write the platform answers with not_found is reported as not found too.
    keychain->forced = O::not_found;
    expect_error(native.set("k", "v"), kNotFound, 3);
}

TEST(NativeKeyringTest, RefusesWhatItCannotDoWithoutTouchingTheKeychain) {
    auto keychain = std::make_shared<FakeKeychain>();
    keychain->items[{"orvanta-cli", "k"}] = "v";
    credentials::NativeKeyring native(keychain);
    // The native layer has no atomic compare operations, so it refuses them outright; the chunked
    // layer above provides them.
    expect_error(native.compare_and_set("k", "v", "w"), kUnavailable);
    expect_error(native.compare_and_delete("k", "v"), kUnavailable);
    // The Secret Service cannot take a key with a NUL byte as an attribute.
    expect_error(native.get(std::string("k\0x", 3)), kUnavailable);
    expect_error(native.set(std::string("k\0x", 3), "v"), kUnavailable);
    // Zero calls: every refusal in this test happens before any platform request.
    EXPECT_EQ(keychain->calls, 0);
}

TEST(NativeKeyringTest, ClearCorruptRemovesOnlyUndecodableData) {
    auto keychain = std::make_shared<FakeKeychain>();
    keychain->items[{"orvanta-cli", "bad"}] = "go-keyring-base64:%%%%";
    keychain->items[{"orvanta-cli", "good"}] = "go-keyring-base64:YWJj";
    credentials::NativeKeyring native(keychain);
    // True only when undecodable data was found and removed.
    auto bad = native.clear_corrupt("bad");
    ASSERT_TRUE(bad.ok());
    EXPECT_TRUE(*bad);
    // Valid data and an absent item both give false and leave the keychain as it was.
    auto good = native.clear_corrupt("good");
    ASSERT_TRUE(good.ok());
    EXPECT_FALSE(*good);
    auto missing = native.clear_corrupt("missing");
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(*missing);
    EXPECT_EQ(keychain->items.size(), 1u);
    EXPECT_TRUE(keychain->items.count({"orvanta-cli", "good"}));
}

// ---- Item primitives ----

TEST(ItemPrimitivesTest, ReadItemTellsAbsenceFromFailure) {
    MemoryStore store;
    store.items["present"] = "v";
    store.damaged.insert("damaged");
    auto present = credentials::read_item(store, "present");
    ASSERT_TRUE(present.ok());
    ASSERT_TRUE(present->has_value());
    EXPECT_EQ((*present)->view(), "v");
    auto absent = credentials::read_item(store, "absent");
    ASSERT_TRUE(absent.ok());
    EXPECT_FALSE(absent->has_value());
    // Damaged data on a read is reported here as unavailable, not corrupt, the same as a failed
    // inner call.
    expect_error(credentials::read_item(store, "damaged"), kUnavailable);
    // die_at = 0 fails every call from the first one.
    store.die_at = 0;
    expect_error(credentials::read_item(store, "present"), kUnavailable);
}

TEST(ItemPrimitivesTest, SetAndDeleteAreJudgedByReadingBack) {
    struct Case {
        const char* name;
        bool initially_present;
        Op op;
        Fault fault;
        bool ok;
    } cases[] = {
        {"set lands", false, Op::set, Fault::none, true},
        {"set fails, nothing lands", false, Op::set, Fault::fail, false},
        {"set reported failed but landed", false, Op::set, Fault::fail_after_effect, true},
        {"set reported done but nothing landed", false, Op::set, Fault::ignore, false},
        {"set reported done, old value stays", true, Op::set, Fault::ignore, false},
        {"delete removes", true, Op::remove, Fault::none, true},
        {"delete of a missing item", false, Op::remove, Fault::none, true},
        {"delete reported failed but removed", true, Op::remove, Fault::fail_after_effect, true},
        {"delete reported done but item stays", true, Op::remove, Fault::ignore, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStore store;
        if (c.initially_present) store.items["k"] = "old";
        // Only the operation under test is faulted, so the read-back get that follows answers
        // truthfully.
        store.fault = [&](Op op, const std::string&, int) { return op == c.op ? c.fault : Fault::none; };
        // The result follows what the read-back shows, not what the inner call reported. A
        // reported failure that landed counts as success, and a reported success that did not land
        // counts as failure. Deleting a missing item succeeds.
        Status r = c.op == Op::set ? credentials::set_item(store, "k", "new") : credentials::delete_item(store, "k");
        if (c.ok) {
            EXPECT_TRUE(r.ok());
        } else {
            expect_error(r, kUnavailable);
        }
    }
}

TEST(ItemPrimitivesTest, SetItemPassesOnAReadBackFailure) {
    MemoryStore store;
    store.damaged.insert("k");
    // The write is ignored, and the read-back then meets damaged data. That read error is passed
    // on as unavailable instead of a success.
    store.fault = [](Op op, const std::string&, int) { return op == Op::set ? Fault::ignore : Fault::none; };
    expect_error(credentials::set_item(store, "k", "v"), kUnavailable);
}

// ---- The chunked store: layout and exact item texts ----

TEST_F(CredentialsTest, WritesManifestChunksAndTransactionExactly) {
    MemoryStore store;
    auto kr = keyring(store);
    std::vector<std::string> txn_texts;  // each transaction item as it was written
    // Captures each distinct transaction text as it is seen before every inner call. By the time
    // the operation returns, the item itself has been removed.
    store.on_call = [&] {
        auto it = store.items.find(kTxn);
        if (it != store.items.end() && (txn_texts.empty() || txn_texts.back() != it->second))
            txn_texts.push_back(it->second);
    };

    // After a first write only K and one chunk remain: K holds the manifest with generation 01,
    // the size 3 and the value's hex digest, and the chunk suffix is two digits.
    ASSERT_TRUE(kr.set(kKey, "abc").ok());
    const std::string id1 = id_of(1);
    EXPECT_EQ(store.items,
              (std::map<std::string, std::string>{
                  {kKey, "orvanta-credentials-v1:{\"version\":1,\"generation\":{\"id\":\"" + id1 +
                             "\",\"parts\":1},\"bytes\":3,\"sha256\":"
                             "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"}"},
                  {kKey + ":" + id1 + ":00", "YWJj"},
              }));

    // The second set draws generation 02 and removes generation 01; the remove then deletes every
    // item of the key.
    ASSERT_TRUE(kr.set(kKey, "abcd").ok());
    ASSERT_TRUE(kr.remove(kKey).ok());
    EXPECT_TRUE(store.items.empty());
    const std::string id2 = id_of(2);
    // Three transactions were recorded: a set with only next (nothing stored before), a set with
    // next and previous, and a delete with only previous.
    ASSERT_EQ(txn_texts.size(), 3u);
    EXPECT_EQ(txn_texts[0], "orvanta-credentials-txn-v1:{\"version\":1,\"operation\":\"set\",\"next\":{\"id\":\"" +
                                       id1 + "\",\"parts\":1}}");
    EXPECT_EQ(txn_texts[1], "orvanta-credentials-txn-v1:{\"version\":1,\"operation\":\"set\",\"next\":{\"id\":\"" +
                                       id2 + "\",\"parts\":1},\"previous\":{\"id\":\"" + id1 + "\",\"parts\":1}}");
    EXPECT_EQ(txn_texts[2],
              "orvanta-credentials-txn-v1:{\"version\":1,\"operation\":\"delete\",\"previous\":{\"id\":\"" + id2 +
                  "\",\"parts\":1}}");
}

// Key ordering rule under test: a write is not visible until K switches, and a delete is visible
// as soon as K is gone. Every earlier state can therefore be rolled back or finished.
TEST_F(CredentialsTest, ChangesItemsInTheOrderThatMakesThemRecoverable) {
    MemoryStore store;
    auto kr = keyring(store);
    const std::string value = text_of(1500);
    ASSERT_TRUE(kr.set(kKey, value).ok());
    // The second write of the same value still draws a new generation (02 after 01), so old and
    // new chunks never share names.
    store.mutations.clear();
    ASSERT_TRUE(kr.set(kKey, value).ok());
    const std::string a = id_of(1), b = id_of(2);
    EXPECT_EQ(store.mutations, (std::vector<Mutation>{
                                   {Op::set, kTxn},
                                   {Op::set, kKey + ":" + b + ":00"},
                                   {Op::set, kKey + ":" + b + ":01"},
                                   {Op::set, kKey},  // the switch
                                   {Op::remove, kKey + ":" + a + ":00"},
                                   {Op::remove, kKey + ":" + a + ":01"},
                                   {Op::remove, kTxn},
                               }));
    store.mutations.clear();
    ASSERT_TRUE(kr.remove(kKey).ok());
    // A delete removes K right after recording the transaction, and only then the chunks, so no
    // read can find K naming missing chunks.
    EXPECT_EQ(store.mutations, (std::vector<Mutation>{
                                   {Op::set, kTxn},
                                   {Op::remove, kKey},  // absent from here on
                                   {Op::remove, kKey + ":" + b + ":00"},
                                   {Op::remove, kKey + ":" + b + ":01"},
                                   {Op::remove, kTxn},
                               }));
}

// 65536 bytes is the largest value accepted, giving 64 full chunks; the values just over each
// chunk boundary check the split.
TEST_F(CredentialsTest, SplitsValuesIntoChunksOfAtMost1024Bytes) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> chunks;
    } cases[] = {
        {1, {1}},
        {1024, {1024}},
        {1025, {1024, 1}},
        {65536, std::vector<std::size_t>(64, 1024)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        MemoryStore store;
        auto kr = keyring(store);
        const std::string value = text_of(c.size);
        ASSERT_TRUE(kr.set(kKey, value).ok());
        // K plus one item per chunk, with no transaction item left.
        ASSERT_EQ(store.items.size(), c.chunks.size() + 1);
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            auto it = store.items.find(credentials::chunk_name(kKey, id_of(1), i));
            ASSERT_NE(it, store.items.end()) << i;
            EXPECT_EQ(it->second, b64(value.substr(i * 1024, c.chunks[i])));
        }
        // Indexes are written as two decimal digits after the generation id, so the last possible
        // chunk, 63, is ":63".
        EXPECT_EQ(credentials::chunk_name(kKey, "x", 63), kKey + ":x:63");
        auto back = kr.get(kKey);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back->view(), value);
    }
}

TEST_F(CredentialsTest, RefusesBadValuesAndKeysBeforeLockingOrReading) {
    MemoryStore store;
    auto kr = keyring(store);
    // One byte over the 65536-byte capacity.
    const std::string big(65537, 'x');
    expect_error(kr.set(kKey, ""), kTooLarge);
    expect_error(kr.set(kKey, big), kTooLarge);
    expect_error(kr.compare_and_set(kKey, "old", ""), kTooLarge);
    expect_error(kr.compare_and_set(kKey, "old", big), kTooLarge);
    // The capacity check comes first.
    expect_error(kr.set("KEY", ""), kTooLarge);

    // Upper-case digits, 63 and 65 digits, empty, and a non-hex 'g' are all refused as corrupt.
    const std::string bad_keys[] = {
        "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef",
        kKey.substr(1),
        kKey + "0",
        "",
        "0123456789abcdeg0123456789abcdef0123456789abcdef0123456789abcdef",
    };
    for (const auto& key : bad_keys) {
        SCOPED_TRACE(key);
        expect_error(kr.get(key), kCorrupt);
        expect_error(kr.set(key, "v"), kCorrupt);
        expect_error(kr.remove(key), kCorrupt);
        expect_error(kr.compare_and_set(key, "v", "w"), kCorrupt);
        expect_error(kr.compare_and_delete(key, "v"), kCorrupt);
        expect_error(kr.clear_corrupt(key), kCorrupt);
    }
    // No inner call and no directory: the checks run before the lock file is created or any item
    // is read.
    EXPECT_EQ(store.calls, 0);
    EXPECT_FALSE(fs::exists(dir));
}

// A plain value under K is accepted as the value. A write replaces it with a manifest and chunks,
// and a remove deletes it without a previous generation.
TEST_F(CredentialsTest, PlainValueIsReadThenReplacedOrRemoved) {
    MemoryStore store;
    auto kr = keyring(store);
    store.items[kKey] = "legacy-token";
    auto got = kr.get(kKey);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->view(), "legacy-token");

    ASSERT_TRUE(kr.set(kKey, "new-token").ok());
    EXPECT_TRUE(credentials::manifest(store.items[kKey]).value().has_value());
    EXPECT_TRUE(stable(store));

    store.items.clear();
    store.items[kKey] = "legacy-token";
    store.mutations.clear();
    ASSERT_TRUE(kr.remove(kKey).ok());
    EXPECT_TRUE(store.items.empty());
    EXPECT_EQ(store.mutations.size(), 3u);  // transaction (without previous), K, transaction
}

// Removing an absent key succeeds without recording a transaction or changing anything; the key
// stays not found.
TEST_F(CredentialsTest, DeleteOfAnAbsentKeyWritesNothing) {
    MemoryStore store;
    auto kr = keyring(store);
    ASSERT_TRUE(kr.remove(kKey).ok());
    EXPECT_TRUE(store.mutations.empty());
    expect_error(kr.get(kKey), kNotFound, 3);
}

TEST_F(CredentialsTest, EveryWriteDrawsAFreshGeneration) {
    MemoryStore store;
    auto kr = SystemKeyring(dir, std::shared_ptr<SecretStore>(&store, [](SecretStore*) {}));  // real randomness
    ASSERT_TRUE(kr.set(kKey, "same").ok());
    auto first = credentials::manifest(store.items[kKey]).value()->generation;
    ASSERT_TRUE(kr.set(kKey, "same").ok());
    auto second = credentials::manifest(store.items[kKey]).value()->generation;
    EXPECT_NE(first.id, second.id);
    // Only the new K and its one chunk remain, so the previous generation's chunk was removed.
    EXPECT_EQ(store.items.size(), 2u);
    EXPECT_TRUE(store.items.count(credentials::chunk_name(kKey, second.id, 0)));
}

// A failed random draw stops the write before any change, and the plain value under K is kept.
TEST_F(CredentialsTest, RandomSourceFailureWritesNothing) {
    MemoryStore store;
    store.items[kKey] = "legacy";
    auto kr = keyring(store, [](unsigned char*, std::size_t) { return false; });
    expect_error(kr.set(kKey, "v"), kUnavailable);
    EXPECT_TRUE(store.mutations.empty());
}

// A value that is not UTF-8 is caught only after its chunk and transaction are written, but before
// K switches. The failed write leaves those items behind, and the next get rolls them back.
TEST_F(CredentialsTest, ValueThatIsNotUtf8FailsBeforeTheSwitchAndIsRolledBackNext) {
    MemoryStore store;
    auto kr = keyring(store);
    ASSERT_TRUE(kr.set(kKey, "old").ok());
    auto before = store.items;
    // The returned error is corrupt, not unavailable: the value was rejected, and the keychain did
    // not fail.
    expect_error(kr.set(kKey, "\xff\xfe"), kCorrupt);
    EXPECT_TRUE(store.items.count(kTxn));
    EXPECT_TRUE(store.items.count(credentials::chunk_name(kKey, id_of(2), 0)));
    auto got = kr.get(kKey);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->view(), "old");
    EXPECT_EQ(store.items, before);
}

TEST_F(CredentialsTest, CompareOperationsChangeOnlyAnEqualValue) {
    struct Case {
        const char* name;
        std::optional<std::string> plain;   // a plain value under K
        std::optional<std::string> stored;  // a generation under K
        bool equal;
    } cases[] = {
        {"absent", std::nullopt, std::nullopt, false},
        {"different generation", std::nullopt, "other", false},
        {"different plain value", "other", std::nullopt, false},
        {"equal generation", std::nullopt, "expected", true},
        {"equal plain value", "expected", std::nullopt, true},
        {"longer value", std::nullopt, "expected!", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool deleting : {false, true}) {
            MemoryStore store;
            auto kr = keyring(store);
            if (c.plain) store.items[kKey] = *c.plain;
            // A generation put straight into the store, with its own manifest under K, so the
            // comparison reads a chunked value.
            if (c.stored) put_generation(store, id_of(0xee), *c.stored);
            auto before = store.items;
            // Each case runs for both compare_and_delete and compare_and_set, against the same
            // expected value.
            auto r = deleting ? kr.compare_and_delete(kKey, "expected") : kr.compare_and_set(kKey, "expected", "next");
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(*r, c.equal);
            // A mismatch returns false and writes nothing, not even a transaction item.
            if (!c.equal) {
                EXPECT_TRUE(store.mutations.empty());
                EXPECT_EQ(store.items, before);
                continue;
            }
            EXPECT_TRUE(stable(store));
            auto got = kr.get(kKey);
            if (deleting) {
                expect_error(got, kNotFound, 3);
            } else {
                ASSERT_TRUE(got.ok());
                EXPECT_EQ(got->view(), "next");
            }
        }
    }
}

// When a chunk write fails, the operation cleans up what it had written before returning the
// error, without waiting for the next operation.
TEST_F(CredentialsTest, FailedChunkWriteIsRolledBackAtOnce) {
    MemoryStore store;
    auto kr = keyring(store);
    ASSERT_TRUE(kr.set(kKey, "old").ok());
    auto before = store.items;
    const std::string second_chunk = credentials::chunk_name(kKey, id_of(2), 1);
    store.fault = [&](Op op, const std::string& name, int) {
        return op == Op::set && name == second_chunk ? Fault::fail : Fault::none;
    };
    // 1500 bytes needs two chunks; the fault hits the second one, chunk 01 of generation 02.
    expect_error(kr.set(kKey, text_of(1500)), kUnavailable);
    // The first chunk and the transaction item are gone already.
    EXPECT_EQ(store.items, before);
}

// ---- Invalid items ----

// A valid manifest text with one change applied.
std::string edited_manifest(const std::string& from, const std::string& to) {
    const std::string value = "token";
    std::string text = credentials::encode_manifest({1, {id_of(0xaa), 1}, value.size(), sha256_hex(value)});
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// Any K text that starts like a manifest but is not exactly canonical is corrupt: member order,
// spacing, duplicated or unknown members, version form, upper-case digest, short id, zero parts,
// bytes that do not fit the part count, or a manifest text over 1024 bytes. A plain value over
// 65536 bytes is corrupt too.
TEST_F(CredentialsTest, InvalidItemUnderKeyFailsEveryOperationAndChangesNothing) {
    const std::string id = id_of(0xaa);
    const std::string sha = sha256_hex("token");
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"plain value over 65536 bytes", std::string(65537, 'x')},
        {"family prefix alone", "orvanta-credentials-"},
        {"22 bytes of the family", "orvanta-credentials-v1"},
        {"unknown version", "orvanta-credentials-v2:{}"},
        {"transaction text under K", "orvanta-credentials-txn-v1:{\"version\":1,\"operation\":\"delete\"}"},
        {"space after a colon", edited_manifest("\"version\":1", "\"version\": 1")},
        {"bytes before generation",
         "orvanta-credentials-v1:{\"version\":1,\"bytes\":5,\"generation\":{\"id\":\"" + id +
             "\",\"parts\":1},\"sha256\":\"" + sha + "\"}"},
        {"bytes 1500 with one part", edited_manifest("\"bytes\":5", "\"bytes\":1500")},
        {"upper-case digest digit", edited_manifest(sha.substr(0, 1), "F")},
        {"version 2", edited_manifest("\"version\":1", "\"version\":2")},
        {"version as 1.0", edited_manifest("\"version\":1", "\"version\":1.0")},
        {"unknown member", edited_manifest("\"sha256\"", "\"x\":1,\"sha256\"")},
        {"duplicated member", edited_manifest("\"bytes\":5", "\"bytes\":5,\"bytes\":5")},
        {"parts 0", edited_manifest("\"parts\":1", "\"parts\":0")},
        {"short id", edited_manifest(id, id.substr(1))},
        {"over 1024 bytes", edited_manifest("{\"version\"", std::string(1002, ' ') + "{\"version\"")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStore store;
        auto kr = keyring(store);
        store.items[kKey] = c.text;
        // The generation's chunks are present, so only the text under K is at fault.
        put_generation(store, id, "token", false);
        auto before = store.items;
        expect_error(kr.get(kKey), kCorrupt);
        expect_error(kr.set(kKey, "new"), kCorrupt);
        expect_error(kr.remove(kKey), kCorrupt);
        expect_error(kr.compare_and_set(kKey, "token", "new"), kCorrupt);
        expect_error(kr.compare_and_delete(kKey, "token"), kCorrupt);
        // Writes and removals fail here as well, and nothing changes, unlike the
        // damaged-generation case below where K itself is valid.
        EXPECT_EQ(store.items, before);
    }
}

// Here K is a valid manifest, but the generation it names does not hold up. Reads and compares
// fail as corrupt, while a new write or a removal still succeeds and leaves a stable set of items.
TEST_F(CredentialsTest, DamagedGenerationFailsReadsButNotReplacementOrRemoval) {
    const std::string id = id_of(0xaa);
    const std::string value = text_of(1500);  // chunks of 1024 and 476 bytes
    const std::string c0 = kKey + ":" + id + ":00", c1 = kKey + ":" + id + ":01";
    struct Case {
        const char* name;
        std::function<void(MemoryStore&)> damage;
    } cases[] = {
        {"missing chunk", [&](MemoryStore& s) { s.items.erase(c1); }},
        {"padding removed", [&](MemoryStore& s) { s.items[c1].pop_back(); }},
        {"one byte moved between chunks",
         [&](MemoryStore& s) {
             // The total size still matches but the split is 1023 and 477 bytes, so each chunk's
             // length, not only the sum, is checked.
             s.items[c0] = b64(value.substr(0, 1023));
             s.items[c1] = b64(value.substr(1023));
         }},
        {"digest mismatch", [&](MemoryStore& s) { s.items[c0] = b64(text_of(1024, 1)); }},
        {"chunk text over 1368 characters", [&](MemoryStore& s) { s.items[c1] = b64(text_of(1029)); }},
        {"chunk that cannot be read", [&](MemoryStore& s) { s.damaged.insert(c0); }},
        {"value that is not UTF-8",
         [&](MemoryStore& s) {
             // Changing byte 1499 falls in the second chunk. The manifest is rebuilt with the new
             // digest, so only the UTF-8 check can catch it.
             std::string bytes = value;
             bytes[1499] = '\xff';
             s.items[c1] = b64(bytes.substr(1024));
             s.items[kKey] = credentials::encode_manifest({1, {id, 2}, 1500, sha256_hex(bytes)});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStore store;
        auto kr = keyring(store);
        put_generation(store, id, value);
        c.damage(store);
        auto before = store.items;
        // An item whose data cannot be decoded is damage too, not an
        // unreachable keychain: it can be cleared.
        const std::string expected = kCorrupt;
        expect_error(kr.get(kKey), expected);
        expect_error(kr.compare_and_set(kKey, value, "new"), expected);
        expect_error(kr.compare_and_delete(kKey, value), expected);
        EXPECT_EQ(store.items, before);

        // The write replaces the damaged generation and removes all of its remaining items.
        ASSERT_TRUE(kr.set(kKey, "new").ok());
        EXPECT_TRUE(stable(store));
        EXPECT_EQ(kr.get(kKey)->view(), "new");

        // A fresh copy of the same damage, so removal is tested from the damaged state rather than
        // after the write above.
        MemoryStore again;
        auto kr2 = keyring(again);
        put_generation(again, id, value);
        c.damage(again);
        ASSERT_TRUE(kr2.remove(kKey).ok());
        EXPECT_TRUE(again.items.empty());
    }
}

// ---- Recovery of an interrupted change ----

TEST_F(CredentialsTest, RecoveryResolvesEachStateAsTheTableSays) {
    const Generation A{id_of(0xaa), 1}, B{id_of(0xbb), 1}, C{id_of(0xcc), 1};
    // Transactions are built with the library's encoder, so only the combination of items varies
    // between cases.
    auto txn = [](const std::string& op, std::optional<Generation> next, std::optional<Generation> previous) {
        return credentials::encode_transaction({1, op, std::move(next), std::move(previous)});
    };
    enum class K { absent, names_a, names_b, names_c, plain };
    struct Case {
        const char* name;
        std::string transaction;
        K k;
        bool chunks_a, chunks_b;
        // An empty string here means the get must find nothing, and every item of the key must be
        // gone.
        std::optional<std::string> result;  // value, "" for not found, nullopt for corrupt
    } cases[] = {
        {"delete, K names previous", txn("delete", {}, A), K::names_a, true, false, ""},
        {"delete, K names another", txn("delete", {}, A), K::names_c, true, false, std::nullopt},
        {"delete without previous, K a manifest", txn("delete", {}, {}), K::names_a, true, false, std::nullopt},
        {"delete, K plain", txn("delete", {}, {}), K::plain, false, false, ""},
        {"delete with previous, K plain", txn("delete", {}, A), K::plain, true, false, std::nullopt},
        {"delete, K already gone", txn("delete", {}, A), K::absent, true, false, ""},
        {"set, switched to next", txn("set", B, A), K::names_b, true, true, "new"},
        {"set, still on previous", txn("set", B, A), K::names_a, true, true, "old"},
        {"set, K names another", txn("set", B, A), K::names_c, true, true, std::nullopt},
        {"set without previous, K a manifest", txn("set", B, {}), K::names_a, true, true, std::nullopt},
        {"set, K plain", txn("set", B, {}), K::plain, false, true, "plain"},
        {"set, K plain with previous", txn("set", B, A), K::plain, true, true, std::nullopt},
        {"set, nothing under K", txn("set", B, {}), K::absent, false, true, ""},
        {"set, nothing under K, previous left", txn("set", B, A), K::absent, true, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStore store;
        auto kr = keyring(store);
        // Chunks alone without a manifest. Whether any generation is named depends on what the
        // switch below puts under K.
        if (c.chunks_a) put_generation(store, A.id, "old", false);
        if (c.chunks_b) put_generation(store, B.id, "new", false);
        // Generation C's chunks exist only in the cases where K names it, since C appears in no
        // transaction.
        if (c.k == K::names_c) put_generation(store, C.id, "third", false);
        switch (c.k) {
            case K::names_a: put_generation(store, A.id, "old"); break;
            case K::names_b: put_generation(store, B.id, "new"); break;
            case K::names_c: put_generation(store, C.id, "third"); break;
            case K::plain: store.items[kKey] = "plain"; break;
            case K::absent: break;
        }
        // The transaction is added last, so before holds the exact interrupted state that recovery
        // must either leave alone or resolve.
        store.items[kTxn] = c.transaction;
        auto before = store.items;
        auto got = kr.get(kKey);
        // Corrupt states are left exactly as found by the get, the write and the remove.
        if (!c.result) {
            expect_error(got, kCorrupt);
            EXPECT_EQ(store.items, before);
            expect_error(kr.set(kKey, "x"), kCorrupt);
            expect_error(kr.remove(kKey), kCorrupt);
            EXPECT_EQ(store.items, before);
        } else if (c.result->empty()) {
            expect_error(got, kNotFound, 3);
            EXPECT_TRUE(store.items.empty());
        } else {
            ASSERT_TRUE(got.ok());
            EXPECT_EQ(got->view(), *c.result);
            EXPECT_TRUE(stable(store));
        }
    }
}

// K already names next, but next's chunk no longer matches its manifest. Recovery refuses to roll
// back to previous and changes nothing.
TEST_F(CredentialsTest, SwitchedWriteWithDamagedNextGenerationIsLeftAlone) {
    MemoryStore store;
    auto kr = keyring(store);
    const Generation A{id_of(0xaa), 1}, B{id_of(0xbb), 1};
    put_generation(store, A.id, "old", false);
    put_generation(store, B.id, "new");
    // Same length as the value, different text, so the manifest's size fits and only the digest
    // fails.
    store.items[credentials::chunk_name(kKey, B.id, 0)] = b64("nex");
    store.items[kTxn] = credentials::encode_transaction({1, "set", B, A});
    auto before = store.items;
    expect_error(kr.get(kKey), kCorrupt);
    EXPECT_EQ(store.items, before);
}

// Any transaction text that is not exactly canonical blocks every operation on the key. This
// covers version, operation name, missing or extra generations, next equal to previous, spacing,
// explicit null, member order, an upper-case id, parts of 0 or 65 (above the 64 that 65536 bytes
// allow), unknown members, excess length and a wrong prefix.
TEST_F(CredentialsTest, InvalidTransactionFailsEveryOperationAndChangesNothing) {
    const std::string a = id_of(0xaa), b = id_of(0xbb);
    const std::string gen_a = "{\"id\":\"" + a + "\",\"parts\":1}", gen_b = "{\"id\":\"" + b + "\",\"parts\":1}";
    const std::string p = "orvanta-credentials-txn-v1:";
    const std::string cases[] = {
        p + "{\"version\":2,\"operation\":\"set\",\"next\":" + gen_b + ",\"previous\":" + gen_a + "}",
        p + "{\"version\":1,\"operation\":\"move\",\"previous\":" + gen_a + "}",
        p + "{\"version\":1,\"operation\":\"set\",\"previous\":" + gen_a + "}",
        p + "{\"version\":1,\"operation\":\"delete\",\"next\":" + gen_b + ",\"previous\":" + gen_a + "}",
        p + "{\"version\":1,\"operation\":\"set\",\"next\":" + gen_a + ",\"previous\":" + gen_a + "}",
        p + "{\"version\":1, \"operation\":\"delete\",\"previous\":" + gen_a + "}",
        p + "{\"version\":1,\"operation\":\"delete\",\"next\":null,\"previous\":" + gen_a + "}",
        p + "{\"operation\":\"delete\",\"version\":1,\"previous\":" + gen_a + "}",
        p + "{\"version\":1,\"operation\":\"delete\",\"previous\":{\"id\":\"" + std::string(32, 'A') +
            "\",\"parts\":1}}",
        p + "{\"version\":1,\"operation\":\"delete\",\"previous\":{\"id\":\"" + a + "\",\"parts\":0}}",
        p + "{\"version\":1,\"operation\":\"set\",\"next\":{\"id\":\"" + b + "\",\"parts\":65}}",
        p + "{\"version\":1,\"operation\":\"delete\",\"previous\":" + gen_a + ",\"extra\":1}",
        p + "{\"version\":1,\"operation\":\"delete\",\"previous\":" + gen_a + std::string(1000, ' ') + "}",
        p,
        "orvanta-credentials-txn-v2:{\"version\":1,\"operation\":\"delete\",\"previous\":" + gen_a + "}",
        "plain text",
    };
    // A valid generation sits under K, so the transaction item is the only fault.
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 120));
        MemoryStore store;
        auto kr = keyring(store);
        put_generation(store, a, "old");
        store.items[kTxn] = text;
        auto before = store.items;
        expect_error(kr.get(kKey), kCorrupt);
        expect_error(kr.set(kKey, "new"), kCorrupt);
        expect_error(kr.remove(kKey), kCorrupt);
        expect_error(kr.compare_and_set(kKey, "old", "new"), kCorrupt);
        expect_error(kr.compare_and_delete(kKey, "old"), kCorrupt);
        EXPECT_EQ(store.items, before);
    }
}

// Every operation interrupted at every inner call, either for good (the
// process stopped: nothing more reaches the keychain) or by one failed call:
// the next get sees exactly the old or exactly the new value and leaves a
// stable set of items.
TEST_F(CredentialsTest, InterruptionAtAnyPointIsFinishedOrUndoneByTheNextOperation) {
    const std::string old_value = text_of(1500), new_value = text_of(2100, 10);
    struct Scenario {
        const char* name;
        std::function<void(MemoryStore&)> seed;
        std::function<Status(SystemKeyring&)> run;
        std::optional<std::string> before, after;
    };
    // Seeds the old value either as a generation with manifest or as a plain value under K.
    auto seed_stable = [&](MemoryStore& s) { put_generation(s, id_of(0xaa), old_value); };
    auto seed_plain = [&](MemoryStore& s) { s.items[kKey] = old_value; };
    // The uninterrupted compare must succeed with true; an error result becomes the Status so
    // interrupted runs can be checked the same way.
    auto as_status = [](Result<bool> r) -> Status {
        if (!r.ok()) return std::move(r).take_error();
        EXPECT_TRUE(*r);
        return ok_status();
    };
    const Scenario scenarios[] = {
        {"set over nothing", [](MemoryStore&) {}, [&](SystemKeyring& k) { return k.set(kKey, new_value); },
         std::nullopt, new_value},
        {"set over a generation", seed_stable, [&](SystemKeyring& k) { return k.set(kKey, new_value); }, old_value,
         new_value},
        {"set over a plain value", seed_plain, [&](SystemKeyring& k) { return k.set(kKey, new_value); }, old_value,
         new_value},
        {"delete of a generation", seed_stable, [&](SystemKeyring& k) { return k.remove(kKey); }, old_value,
         std::nullopt},
        {"delete of a plain value", seed_plain, [&](SystemKeyring& k) { return k.remove(kKey); }, old_value,
         std::nullopt},
        {"compare and set", seed_stable,
         [&](SystemKeyring& k) { return as_status(k.compare_and_set(kKey, old_value, new_value)); }, old_value,
         new_value},
        {"compare and delete", seed_stable,
         [&](SystemKeyring& k) { return as_status(k.compare_and_delete(kKey, old_value)); }, old_value,
         std::nullopt},
    };
    for (const auto& sc : scenarios) {
        MemoryStore base;
        sc.seed(base);
        // The number of inner calls in an uninterrupted run sets how many interruption points
        // there are to try.
        int total = 0;
        {
            MemoryStore s;
            s.items = base.items;
            auto kr = keyring(s);
            ASSERT_TRUE(sc.run(kr).ok()) << sc.name;
            // Taken after the clean run, so it counts every counted call that run made.
            total = s.calls;
        }
        // for_good fails call n and every call after it. Otherwise only call n fails and later
        // calls work, which also exercises the operation's own cleanup.
        for (bool for_good : {true, false}) {
            for (int n = 0; n < total; ++n) {
                SCOPED_TRACE(std::string(sc.name) + (for_good ? ", stopped at call " : ", failed call ") +
                             std::to_string(n));
                MemoryStore s;
                s.items = base.items;
                auto kr = keyring(s);
                // Every interruption point, the first call included, must leave the operation
                // reporting unavailable.
                if (for_good)
                    s.die_at = n;
                else
                    s.fault = [n](Op, const std::string&, int i) { return i == n ? Fault::fail : Fault::none; };
                Status r = sc.run(kr);
                expect_error(r, kUnavailable);

                // Faults are cleared before checking, so the following get can recover fully.
                s.die_at.reset();
                s.fault = nullptr;
                auto k_now = s.items.find(kKey);
                auto k_then = base.items.find(kKey);
                // A write takes effect when K switches; a delete as soon as
                // it is recorded, since recovery only ever completes it.
                auto txn = s.items.find(kTxn);
                // Switched if K appeared, disappeared or changed text, or if a delete was
                // recorded. A recorded delete is only ever completed.
                bool switched = (k_now == s.items.end()) != (k_then == base.items.end()) ||
                                (k_now != s.items.end() && k_now->second != k_then->second) ||
                                (txn != s.items.end() && txn->second.find("\"delete\"") != std::string::npos);
                // Exactly one of the two values must be visible: the old one before the switch,
                // the new one after it, where a missing value means not found.
                const auto& expected = switched ? sc.after : sc.before;
                auto got = kr.get(kKey);
                if (expected) {
                    ASSERT_TRUE(got.ok());
                    EXPECT_EQ(got->view(), *expected);
                } else {
                    expect_error(got, kNotFound, 3);
                }
                EXPECT_TRUE(stable(s));
                // Before the switch, recovery must undo every trace, leaving the items identical
                // to the seed.
                if (!switched) {
                    EXPECT_EQ(s.items, base.items);
                }
            }
        }
    }
}

// ---- The lock ----

bool held_elsewhere(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // flock locks belong to the open file description, so this separate descriptor conflicts with
    // the keyring's lock even within one process. A missing file reads as not held.
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // also drops the lock if we just took it
    return held;
}

// Each operation holds its key's lock for every inner call and releases it before returning. The
// lock file is an empty private regular file and the only entry in the directory.
TEST_F(CredentialsTest, EveryOperationRunsWholeUnderTheKeysLockFile) {
    MemoryStore store;
    auto kr = keyring(store);
    int unlocked_calls = 0;
    // Checked before every inner call, so any call made outside the lock is counted.
    store.on_call = [&] {
        if (!held_elsewhere(lock_file())) ++unlocked_calls;
    };
    // Run in order, so each one finds the state the previous one left. Each must succeed and make
    // at least one inner call.
    const std::function<bool()> ops[] = {
        [&] { return kr.set(kKey, "v").ok(); },
        [&] { return kr.get(kKey).ok(); },
        [&] { return kr.compare_and_set(kKey, "v", "w").ok(); },
        [&] { return kr.compare_and_delete(kKey, "w").ok(); },
        [&] { return kr.remove(kKey).ok(); },
        [&] { return kr.clear_corrupt(kKey).ok(); },
    };
    for (const auto& op : ops) {
        int before = store.calls;
        EXPECT_TRUE(op());
        EXPECT_GT(store.calls, before);
        EXPECT_FALSE(held_elsewhere(lock_file()));
    }
    EXPECT_EQ(unlocked_calls, 0);

    // lstat does not follow links, so a symbolic link at the lock path would fail the S_ISREG
    // check.
    struct stat st;
    ASSERT_EQ(::lstat(lock_file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(CredentialsTest, WaitsForAnotherProcessHoldingTheLockButNotForOtherKeys) {
    MemoryStore store;
    auto kr = keyring(store);
    ASSERT_TRUE(kr.set(kKey, "v").ok());  // creates the directory and the lock file

    // A different well-formed key, which has its own lock file.
    const std::string other(64, 'e');
    {
        // This process holds kKey's lock while the other key is written.
        auto held = private_file::PrivateLock::acquire(lock_file(), std::chrono::seconds(1));
        ASSERT_TRUE(held.ok());
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(kr.set(other, "w").ok());
        // Setting the other key must not wait for kKey's lock; two seconds only allows for slow
        // machines.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }

    // The pipe lets the parent start timing only once the child reports that it holds the lock.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child takes the lock with its own descriptor, signals, holds it for 300 ms, then exits,
    // which releases it.
    if (child == 0) {
        int fd = ::open(lock_file().c_str(), O_RDWR);
        ::flock(fd, LOCK_EX);
        (void)::write(ready[1], "x", 1);
        ::usleep(300000);
        ::_exit(0);
    }
    char c;
    // Timing starts only after the child holds the lock. The get must then block for most of the
    // child's 300 ms, so 200 ms is demanded.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    auto start = std::chrono::steady_clock::now();
    auto got = kr.get(kKey);
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->view(), "v");
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(CredentialsTest, LockFileSwappedDuringTheOperationReplacesTheResult) {
    MemoryStore store;
    auto kr = keyring(store);
    bool swapped = false;
    // On the first inner call only, a new empty file is renamed over the lock path. The lock the
    // operation holds is then on a file no longer found at that path.
    store.on_call = [&] {
        if (swapped) return;
        swapped = true;
        fs::path replacement = dir / "replacement";
        int fd = ::open(replacement.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        ::close(fd);
        fs::rename(replacement, lock_file());
    };
    // The operation notices at its end that the lock path no longer names the file it locked, and
    // reports the refusal in place of its result.
    expect_error(kr.set(kKey, "v"), kRefused);
    // The keychain changes of the operation stay.
    store.on_call = nullptr;
    auto got = kr.get(kKey);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->view(), "v");
}

// ---- Clearing a damaged key ----

TEST_F(CredentialsTest, ClearCorruptRemovesDamagedItemsAndNothingElse) {
    // B has two parts, so a B value of 1500 bytes gives chunks 00 and 01.
    const Generation A{id_of(0xaa), 1}, B{id_of(0xbb), 2};
    const std::string sha = sha256_hex("token");
    struct Case {
        const char* name;
        std::function<void(MemoryStore&)> seed;
        bool cleared;
        std::set<std::string> left;  // items left behind
    } cases[] = {
        {"nothing stored", [](MemoryStore&) {}, false, {}},
        {"a good value", [&](MemoryStore& s) { put_generation(s, A.id, "token"); }, false, {}},
        {"a good plain value", [](MemoryStore& s) { s.items[kKey] = "token"; }, false, {}},
        {"manifest with an upper-case digest",
         [&](MemoryStore& s) {
             put_generation(s, A.id, "token");
             s.items[kKey] = credentials::encode_manifest({1, A, 5, "F" + sha.substr(1)});
         },
         true, {}},
        {"missing chunk",
         [&](MemoryStore& s) {
             put_generation(s, B.id, text_of(1500));
             s.items.erase(credentials::chunk_name(kKey, B.id, 1));
         },
         true, {}},
        {"transaction of version 2 naming both generations",
         [&](MemoryStore& s) {
             put_generation(s, A.id, "token");
             put_generation(s, B.id, text_of(1500), false);
             s.items[kTxn] = "orvanta-credentials-txn-v1:{\"version\":2,\"operation\":\"set\",\"next\":{\"id\":\"" +
                             B.id + "\",\"parts\":2},\"previous\":{\"id\":\"" + A.id + "\",\"parts\":1}}";
         },
         true, {}},
        {"unreadable manifest: its chunks are found by listing the key's items",
         [&](MemoryStore& s) {
             put_generation(s, A.id, "token");
             s.items[kKey] = "orvanta-credentials-v9";
         },
         true, {}},
        {"K whose keychain data cannot be decoded",
         [&](MemoryStore& s) {
             put_generation(s, A.id, "token");
             s.damaged.insert(kKey);
         },
         true, {}},
        {"an undecodable chunk of a stray generation",
         [&](MemoryStore& s) {
             s.items[kKey] = "orvanta-credentials-v9";
             s.damaged.insert(credentials::chunk_name(kKey, B.id, 0));
         },
         true, {}},
    };
    // Each case starts from a new store and keyring, seeded only with that case's items.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStore store;
        auto kr = keyring(store);
        c.seed(store);
        auto before = store.items;
        auto r = kr.clear_corrupt(kKey);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, c.cleared);
        // Nothing to clear must mean the items are exactly as seeded.
        if (!c.cleared) {
            EXPECT_EQ(store.items, before);
            continue;
        }
        // Every case that clears expects an empty set of items left behind.
        std::set<std::string> left;
        for (const auto& [name, _] : store.items) left.insert(name);
        EXPECT_EQ(left, c.left);
        expect_error(kr.get(kKey), kNotFound, 3);
        // After clearing, the key behaves as new: not found, then written and read back normally.
        ASSERT_TRUE(kr.set(kKey, "fresh").ok());
        EXPECT_EQ(kr.get(kKey)->view(), "fresh");
    }
}

// Every operation meets an item whose data cannot be decoded as damage, so
// that logout and profile removal go on to clear it.
TEST_F(CredentialsTest, UndecodableItemsAreDamagedNotUnavailable) {
    MemoryStore store;
    auto kr = keyring(store);
    // Here K itself cannot be decoded, so a write fails as corrupt, unlike a damaged chunk, which
    // a write simply replaces.
    store.damaged.insert(kKey);
    expect_error(kr.get(kKey), kCorrupt);
    expect_error(kr.remove(kKey), kCorrupt);
    expect_error(kr.set(kKey, "fresh"), kCorrupt);
    // A damaged transaction item blocks a removal as well; only clear_corrupt removes it.
    store.damaged.clear();
    store.damaged.insert(kTxn);
    expect_error(kr.remove(kKey), kCorrupt);
    // Returns true because it found and removed the damaged transaction item, after which a write
    // succeeds.
    auto cleared = kr.clear_corrupt(kKey);
    ASSERT_TRUE(cleared.ok());
    EXPECT_TRUE(*cleared);
    ASSERT_TRUE(kr.set(kKey, "fresh").ok());
}

// An unreachable inner store during clear_corrupt gives unavailable, not a false that would read
// as nothing to clear.
TEST_F(CredentialsTest, ClearCorruptPassesOnAnUnreachableKeychain) {
    MemoryStore store;
    auto kr = keyring(store);
    store.items[kKey] = "orvanta-credentials-v9";
    // The very first call fails, before anything can be judged.
    store.die_at = 0;
    expect_error(kr.clear_corrupt(kKey), kUnavailable);
    store.die_at.reset();
    // Interrupted half way, it can simply be run again.
    put_generation(store, id_of(0xaa), text_of(3000));
    // The trailing space makes K invalid, so its three chunks count as damage to be removed.
    store.items[kKey] = credentials::encode_manifest({1, {id_of(0xaa), 3}, 3000, std::string(64, '0')}) + " ";
    // Lets eight more inner calls through, then fails the rest, stopping the clearing part way.
    store.die_at = store.calls + 8;
    EXPECT_FALSE(kr.clear_corrupt(kKey).ok());
    store.die_at.reset();
    // The repeat finds what is left, still reports true, and removes everything.
    auto r = kr.clear_corrupt(kKey);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r);
    EXPECT_TRUE(store.items.empty());
}

}  // namespace
