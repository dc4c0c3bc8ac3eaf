// Secrets by key in the system keychain, never in a file.
//
// NativeKeyring maps one key to one keychain item. SystemKeyring, the store
// the application uses, keeps each value as a generation of chunk items plus
// a manifest that names it, records every change in flight in a transaction
// item first, and runs every operation under the key's lock file, so a
// reader sees the whole old value or the whole new value, and the next
// operation finishes or undoes whatever an interrupted process left behind.
//
// On Linux the keychain is the Secret Service, reached through libsecret in
// a plugin of our own (plugins/keychain_secret.cpp) that is opened with
// dlopen on first use: libsecret and GLib cost start-up time on every run,
// and most commands never touch a credential.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/secret.hpp"

namespace credentials {

// ---- Errors ----

// "System credential store could not confirm the complete credential
// generation." (exit code 2)
error::Error unavailable();
// "System credential generation is incomplete or invalid; sign in again or
// revoke the connection in the portal." (exit code 2)
error::Error corrupt();
// "Credential not found." (exit code 3); exit code 3 from a store means
// exactly this, and callers that treat absence as normal test for it.
error::Error not_found();
// "Credential value exceeds bounded OS-store capacity." (exit code 2)
error::Error too_large();

// True for the corrupt() error, whichever layer produced it.
bool is_corrupt(const error::Error& e);
bool is_not_found(const error::Error& e);

// ---- The store interface ----

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The value; a missing one is not_found().
    virtual Result<secret::Secret> get(std::string_view key) = 0;
    virtual Status set(std::string_view key, std::string_view value) = 0;
    // Named remove because delete is reserved.
    virtual Status remove(std::string_view key) = 0;
    // True when the stored value equalled expected byte for byte and is now
    // value; false, with nothing changed, when it was absent or different.
    virtual Result<bool> compare_and_set(std::string_view key, std::string_view expected, std::string_view value) = 0;
    // True when the stored value equalled expected and is now removed; false,
    // with nothing changed, when it was absent or different.
    virtual Result<bool> compare_and_delete(std::string_view key, std::string_view expected) = 0;

    // The way out of a damaged key. Every other operation refuses a key whose
    // items are damaged (corrupt()), and login, logout and profile removal
    // would all fail the same way for good. logout and profiles remove call
    // this when they meet corrupt(): when the key is still damaged it removes
    // the key's items and returns true; when it reads fine (a value or
    // nothing) it removes nothing and returns false, so a good value written
    // meanwhile by another process survives.
    virtual Result<bool> clear_corrupt(std::string_view key) = 0;

    // The keys stored under the given prefix, so that clearing can find
    // items that no readable record names. A store that cannot list finds
    // none.
    virtual Result<std::vector<std::string>> keys_with_prefix(std::string_view prefix) {
        (void)prefix;
        return std::vector<std::string>{};
    }
};

// ---- Item primitives over any store ----
// Success is judged by reading the item back, not by what the store said.

// The value, nothing when the store reports not_found(), and unavailable()
// for every other failure (the store's own error is dropped).
Result<std::optional<secret::Secret>> read_item(SecretStore& store, std::string_view key);
// set, its result ignored; then the item must read back as exactly value.
Status set_item(SecretStore& store, std::string_view key, std::string_view value);
// remove, its result ignored; then the item must read back as absent.
Status delete_item(SecretStore& store, std::string_view key);

// ---- The platform keychain ----

// Items addressed by a service identifier and an account name, with raw
// bytes as data, and an item-not-found answer that differs from every other
// failure. Implemented over the Secret Service plugin, and by fakes in tests.
class Keychain {
public:
    enum class Outcome { ok, not_found, failed };

    virtual ~Keychain() = default;
    // ok: data holds the item's bytes (data is replaced, the old bytes wiped).
    virtual Outcome read(std::string_view service, std::string_view account, secret::Secret& data) = 0;
    // Creates the item or replaces its data.
    virtual Outcome write(std::string_view service, std::string_view account, std::string_view data) = 0;
    virtual Outcome erase(std::string_view service, std::string_view account) = 0;
    // The account names of every item of the service (no data is read). A
    // keychain that cannot list answers failed.
    virtual Outcome accounts(std::string_view service, std::vector<std::string>& out) {
        (void)service;
        out.clear();
        return Outcome::failed;
    }
};

// The fixed service identifier of every item of this program.
inline constexpr std::string_view kService = "orvanta-cli";
// Item data written by this program: the marker, then standard padded Base64
// of the value. Data without the marker is taken as the value itself.
inline constexpr std::string_view kItemMarker = "go-keyring-base64:";

// not_found for the platform's item-not-found, unavailable for the rest; the
// platform's own description is never shown.
error::Error native_error(Keychain::Outcome outcome);

// One key, one keychain item. Keeps no state.
class NativeKeyring final : public SecretStore {
public:
    // The system keychain: the Secret Service plugin, loaded on first use. A
    // missing plugin makes every operation unavailable().
    NativeKeyring() = default;
    explicit NativeKeyring(std::shared_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {}

    Result<secret::Secret> get(std::string_view key) override;
    Status set(std::string_view key, std::string_view value) override;
    Status remove(std::string_view key) override;
    // Not supported by single items: always unavailable(), nothing touched.
    Result<bool> compare_and_set(std::string_view key, std::string_view expected, std::string_view value) override;
    Result<bool> compare_and_delete(std::string_view key, std::string_view expected) override;
    // Removes the item when its data cannot be decoded.
    Result<bool> clear_corrupt(std::string_view key) override;
    Result<std::vector<std::string>> keys_with_prefix(std::string_view prefix) override;

private:
    // The keychain to use for key; unavailable() when it cannot address it.
    Result<Keychain*> entry(std::string_view key);

    std::shared_ptr<Keychain> keychain_;
};

// ---- The chunked transactional store ----

// A generation: the chunk items of one written value.
struct Generation {
    std::string id;        // 32 lower-case hex digits from 16 random bytes
    std::uint64_t parts = 0;  // 1 to 64 chunk items

    bool operator==(const Generation&) const = default;
};

// The item under the key that names the current generation.
struct Manifest {
    std::uint64_t version = 1;
    Generation generation;
    std::uint64_t bytes = 0;  // the value's length, 1 to 65536
    std::string sha256;       // lower-case hex digest of the value
};

// The item that records a change in flight.
struct Transaction {
    std::uint64_t version = 1;
    std::string operation;  // "set" or "delete"
    std::optional<Generation> next;
    std::optional<Generation> previous;
};

inline constexpr std::size_t kChunkBytes = 1024;
inline constexpr std::size_t kMaxValueBytes = 65536;

// Fills out with n secure random bytes; false when the source fails.
using RandomSource = std::function<bool(unsigned char* out, std::size_t n)>;
// getentropy.
bool system_random(unsigned char* out, std::size_t n);

// Item names and texts of key K.
std::string transaction_name(std::string_view key);                                  // "K:transaction"
std::string chunk_name(std::string_view key, std::string_view id, std::size_t index);  // "K:ID:07"
std::string encode_manifest(const Manifest& m);        // "orvanta-credentials-v1:" + canonical JSON
std::string encode_transaction(const Transaction& t);  // "orvanta-credentials-txn-v1:" + canonical JSON
// Lower-case hex, two digits per byte.
std::string hex(std::string_view bytes);

// The classification of the item text under K (absent reads as ""):
// corrupt() when invalid, nothing for a plain value, or the manifest.
Result<std::optional<Manifest>> manifest(std::string_view text);
// The transaction item's text as recovery reads it; corrupt() when invalid.
Result<Transaction> transaction(std::string_view text);

// The routines of the store, over its inner store. Callers hold K's lock.
Result<secret::Secret> read_generation(SecretStore& inner, std::string_view key, const Manifest& m);
Status write_generation(SecretStore& inner, std::string_view key, std::string_view value, const RandomSource& random);
Status delete_current(SecretStore& inner, std::string_view key);
Status recover(SecretStore& inner, std::string_view key);
Status erase(SecretStore& inner, std::string_view key, const std::optional<Generation>& generation);

class SystemKeyring final : public SecretStore {
public:
    // config_dir holds the "keystore-{}.lock" files.
    SystemKeyring(std::filesystem::path config_dir, std::shared_ptr<SecretStore> inner,
                  RandomSource random = system_random)
        : dir_(std::move(config_dir)), inner_(std::move(inner)), random_(std::move(random)) {}

    // Keys are 64 lower-case hex digits (config::credential_key); any other
    // key is corrupt() before anything is locked or read. Values are 1 to
    // 65536 bytes, else too_large() before anything is locked or read.
    Result<secret::Secret> get(std::string_view key) override;
    Status set(std::string_view key, std::string_view value) override;
    Status remove(std::string_view key) override;
    Result<bool> compare_and_set(std::string_view key, std::string_view expected, std::string_view value) override;
    Result<bool> compare_and_delete(std::string_view key, std::string_view expected) override;
    // Under the key's lock, runs the recovery and read that get runs. Fine
    // (a value or nothing): false, nothing removed. Damaged (corrupt() from
    // them, or an item whose keychain data cannot be decoded): erases every
    // generation that the manifest or transaction item still names, then
    // every other item under "K:" that the keychain lists (chunks that no
    // readable record names still hold the value), then the transaction
    // item, then K, and returns true. Other failures (an unreachable
    // keychain) are returned; repeating the call after one is safe.
    Result<bool> clear_corrupt(std::string_view key) override;

    std::filesystem::path lock_path(std::string_view key) const;

private:
    template <class T, class Op>
    Result<T> locked(std::string_view key, Op&& op);

    std::filesystem::path dir_;
    std::shared_ptr<SecretStore> inner_;
    RandomSource random_;
};

}  // namespace credentials

// ---- The Secret Service plugin's C interface ----
// Plain C so that the plugin needs none of our C++ types; texts are
// NUL-terminated, data is bytes with a length.
extern "C" {

enum { ORVANTA_KEYCHAIN_OK = 0, ORVANTA_KEYCHAIN_NOT_FOUND = 1, ORVANTA_KEYCHAIN_FAILED = 2 };

// Receives an item's data during read; the bytes are valid only during the
// call and are wiped by the plugin afterwards where it owns them.
typedef void (*orvanta_keychain_sink)(void* context, const char* data, size_t size);

struct orvanta_keychain_v1 {
    int (*read)(const char* service, const char* account, orvanta_keychain_sink sink, void* context);
    int (*write)(const char* service, const char* account, const char* data, size_t size);
    int (*erase)(const char* service, const char* account);
    // Calls sink once with the account name of each item of the service.
    int (*accounts)(const char* service, orvanta_keychain_sink sink, void* context);
};

// The plugin's entry point: its function table, or null when abi_version
// differs from its own.
typedef const struct orvanta_keychain_v1* (*orvanta_keychain_open_fn)(int abi_version);
}

namespace credentials {
inline constexpr int kKeychainAbiVersion = 2;
inline constexpr const char* kKeychainOpenSymbol = "orvanta_keychain_open";
inline constexpr const char* kKeychainPluginFile = "liborvanta-keychain.so";
}  // namespace credentials
