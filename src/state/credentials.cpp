/*
 * Stores credential values in the Secret Service through a plugin loaded beside the program, with
 * a chunked, transactional layout on top. NativeKeyring maps each key to one keychain item and
 * stores the value as kItemMarker followed by Base64. SystemKeyring takes a per-key lock file,
 * then splits a value into Base64 chunks named "key:id:NN" and commits it by writing a manifest at
 * the key itself. A "key:transaction" item names the new and old generations, so recover, which
 * every operation runs first, can roll an interrupted write or delete forward or back. Records are
 * accepted only in the exact text the writer produces.
 */
#include "core/text.hpp"
#include "state/credentials.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "state/plugin.hpp"
#include "state/private_file.hpp"

namespace credentials {

namespace {

// Unavailable and corrupt share exit code 2; only this text and kCorrupt tell them apart in
// is_corrupt.
constexpr std::string_view kUnavailable = "System credential store could not confirm the complete credential generation.";
constexpr std::string_view kCorrupt =
    "System credential generation is incomplete or invalid; sign in again or revoke the connection in the portal.";
constexpr std::string_view kNotFound = "Credential not found.";

// Item data that begins with this family prefix is never taken as a plain value: manifest reports
// it as corrupt unless it is a valid v1 manifest.
constexpr std::string_view kFamily = "orvanta-credentials-";
constexpr std::string_view kManifestPrefix = "orvanta-credentials-v1:";
constexpr std::string_view kTransactionPrefix = "orvanta-credentials-txn-v1:";
// Manifest and transaction items longer than this, prefix included, are refused as corrupt.
constexpr std::size_t kMaxRecordBytes = 1024;
// (1024 + 2) / 3 * 4 = 342 * 4 = 1368; read_generation refuses any chunk item longer than this
// before decoding it.
constexpr std::size_t kMaxChunkText = 1368;  // Base64 of 1024 bytes
// chunk_name writes the index as two decimal digits, so the indexes 0 to 63 of this bound all get
// distinct names.
constexpr std::uint64_t kMaxParts = 64;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Exact length and lower-case digits only, so "ABCD" and "abc" both fail a check of length 4.
bool lower_hex(std::string_view s, std::size_t length) {
    if (s.size() != length) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool valid_key(std::string_view key) { return lower_hex(key, 64); }

// The id is 32 digits because write_generation draws it from 16 random bytes; a part count of 0 or
// above 64 makes the generation invalid.
bool valid_generation(const Generation& g) { return lower_hex(g.id, 32) && g.parts >= 1 && g.parts <= kMaxParts; }

// Ceiling division: a value one byte longer than two chunks takes three parts, and 0 bytes gives 0
// parts, which valid_generation refuses.
std::uint64_t parts_for(std::uint64_t bytes) { return (bytes + kChunkBytes - 1) / kChunkBytes; }

// ---- Base64 (RFC 4648, standard alphabet, "=" padding) ----
// Written here rather than taken from libcrypto so that every buffer that
// holds a secret is ours to size up front (no reallocation leaves an
// unwiped copy behind) and to wipe.

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Four characters for each started group of three bytes; for example, 5 bytes give (5 + 2) / 3 * 4
// = 8.
std::size_t encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

// Appends the encoding of in to out; the caller reserves the room.
void base64_append(std::string_view in, secret::String& out) {
    std::size_t i = 0;
    // Full three-byte groups first; each becomes four 6-bit digits taken from a 24-bit number.
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t n = (std::uint32_t(static_cast<unsigned char>(in[i])) << 16) |
                          (std::uint32_t(static_cast<unsigned char>(in[i + 1])) << 8) |
                          std::uint32_t(static_cast<unsigned char>(in[i + 2]));
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    // One or two bytes are left over. For example, the single byte 0x4D gives n = 0x4D0000, which
    // encodes as "TQ==".
    std::size_t rest = in.size() - i;
    if (rest > 0) {
        std::uint32_t n = std::uint32_t(static_cast<unsigned char>(in[i])) << 16;
        if (rest == 2) n |= std::uint32_t(static_cast<unsigned char>(in[i + 1])) << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
}

// The reserve sizes the buffer exactly, so the appends in base64_append never reallocate it.
secret::Secret base64_encode(std::string_view in) {
    secret::Secret out;
    out.mutable_view().reserve(encoded_size(in.size()));
    base64_append(in, out.mutable_view());
    return out;
}

// Returns -1 for any character outside the alphabet; callers handle "=" before they get here.
int base64_digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict: whole quads, padding only at the very end, zero unused bits.
bool base64_decode(std::string_view in, secret::Secret& out) {
    out.clear();
    // A length that is not a multiple of 4 is refused, so every quad is whole.
    if (in.size() % 4 != 0) return false;
    secret::String& bytes = out.mutable_view();
    bytes.reserve(in.size() / 4 * 3);
    for (std::size_t i = 0; i < in.size(); i += 4) {
        int digits[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            char c = in[i + j];
            if (c == '=') {
                // "=" may appear only in the last quad and only at positions 2 and 3.
                if (i + 4 != in.size() || j < 2) return false;
                digits[j] = 0;
                ++padding;
            } else {
                // A data digit after a "=" in the same quad is refused.
                if (padding > 0) return false;
                digits[j] = base64_digit(c);
                if (digits[j] < 0) return false;
            }
        }
        // The bits the padding drops must be zero. "TR==" would also yield 0x4D, but R (17) has
        // its low bit set, so only "TQ==" is accepted and each value has one spelling.
        if (padding == 1 && (digits[2] & 3) != 0) return false;
        if (padding == 2 && (digits[1] & 15) != 0) return false;
        std::uint32_t n = (std::uint32_t(digits[0]) << 18) | (std::uint32_t(digits[1]) << 12) |
                          (std::uint32_t(digits[2]) << 6) | std::uint32_t(digits[3]);
        bytes += static_cast<char>((n >> 16) & 0xFF);
        // Two "=" leave one byte and one "=" leaves two.
        if (padding < 2) bytes += static_cast<char>((n >> 8) & 0xFF);
        if (padding < 1) bytes += static_cast<char>(n & 0xFF);
    }
    return true;
}

std::string sha256_hex(std::string_view bytes) { return digest::sha256_hex(bytes); }

// ---- The Secret Service plugin ----

const orvanta_keychain_v1* plugin_api() {
    // Loaded once and never closed: GLib, under libsecret, cannot be unloaded.
    static const orvanta_keychain_v1* api = []() -> const orvanta_keychain_v1* {
        // Without the plugin the lambda yields null, and every later call returns that cached
        // null, so every NativeKeyring operation reports unavailable.
        void* handle = plugin::open_beside_program(kKeychainPluginFile);
        if (handle == nullptr) return nullptr;
        // The plugin's open function is given the ABI version and returns its function table, or
        // null when it refuses.
        auto open = reinterpret_cast<orvanta_keychain_open_fn>(::dlsym(handle, kKeychainOpenSymbol));
        return open != nullptr ? open(kKeychainAbiVersion) : nullptr;
    }();
    return api;
}

// Every status other than OK and NOT_FOUND counts as a failure.
Keychain::Outcome outcome_of(int status) {
    switch (status) {
        case ORVANTA_KEYCHAIN_OK: return Keychain::Outcome::ok;
        case ORVANTA_KEYCHAIN_NOT_FOUND: return Keychain::Outcome::not_found;
        default: return Keychain::Outcome::failed;
    }
}

// Adapts the plugin's C function table: each call copies service and account into NUL-terminated
// strings, and results come back through the static callbacks.
class SecretServiceKeychain final : public Keychain {
public:
    explicit SecretServiceKeychain(const orvanta_keychain_v1* api) : api_(api) {}

    Outcome read(std::string_view service, std::string_view account, secret::Secret& data) override {
        data.clear();
        // The plugin hands the item bytes to receive with data as its context.
        return outcome_of(api_->read(std::string(service).c_str(), std::string(account).c_str(), &receive, &data));
    }
    Outcome write(std::string_view service, std::string_view account, std::string_view data) override {
        return outcome_of(
            api_->write(std::string(service).c_str(), std::string(account).c_str(), data.data(), data.size()));
    }
    Outcome erase(std::string_view service, std::string_view account) override {
        return outcome_of(api_->erase(std::string(service).c_str(), std::string(account).c_str()));
    }
    Outcome accounts(std::string_view service, std::vector<std::string>& out) override {
        out.clear();
        return outcome_of(api_->accounts(std::string(service).c_str(), &collect, &out));
    }

private:
    // It clears first, so repeated callbacks leave only the last item. The reserve is made before
    // the append, so the secret buffer is sized once.
    static void receive(void* context, const char* bytes, size_t size) {
        auto& data = *static_cast<secret::Secret*>(context);
        data.clear();
        data.mutable_view().reserve(size);
        data.mutable_view().append(bytes, size);
    }

    // One account name per callback, appended to the caller's vector.
    static void collect(void* context, const char* bytes, size_t size) {
        static_cast<std::vector<std::string>*>(context)->emplace_back(bytes, size);
    }

    const orvanta_keychain_v1* api_;
};

// Built once on first use and never deleted; it is null when the plugin could not be opened.
Keychain* system_keychain() {
    static SecretServiceKeychain* keychain = []() -> SecretServiceKeychain* {
        const orvanta_keychain_v1* api = plugin_api();
        return api != nullptr ? new SecretServiceKeychain(api) : nullptr;
    }();
    return keychain;
}

// The value that item data stands for (see kItemMarker).
Result<secret::Secret> decode_item(std::string_view data) {
    // Item data without kItemMarker is returned as it stands. Data with the marker must decode
    // strictly and re-encode to the same text.
    if (!json::valid_utf8(data)) return corrupt();
    if (!starts_with(data, kItemMarker)) return secret::Secret(std::string(data));
    std::string_view encoded = data.substr(kItemMarker.size());
    secret::Secret decoded;
    if (!base64_decode(encoded, decoded)) return corrupt();
    // Only the exact text that the encoder produces is accepted.
    secret::Secret again = base64_encode(decoded.view());
    if (again.view() != encoded) return corrupt();
    if (!json::valid_utf8(decoded.view())) return corrupt();
    return decoded;
}

// ---- Canonical record texts ----

std::string generation_json(const Generation& g) {
    // Members in a fixed order with no whitespace; the parsers compare their input against exactly
    // this text.
    return "{\"id\":" + json::quote(g.id) + ",\"parts\":" + std::to_string(g.parts) + "}";
}

std::string manifest_json(const Manifest& m) {
    return "{\"version\":" + std::to_string(m.version) + ",\"generation\":" + generation_json(m.generation) +
           ",\"bytes\":" + std::to_string(m.bytes) + ",\"sha256\":" + json::quote(m.sha256) + "}";
}

std::string transaction_json(const Transaction& t) {
    // next and previous are written only when present, so a delete transaction has no "next"
    // member.
    std::string out = "{\"version\":" + std::to_string(t.version) + ",\"operation\":" + json::quote(t.operation);
    if (t.next) out += ",\"next\":" + generation_json(*t.next);
    if (t.previous) out += ",\"previous\":" + generation_json(*t.previous);
    return out + "}";
}

// Duplicate keys are refused by the parser; text that is not a JSON object also yields nullopt.
std::optional<json::Value> parse_object(std::string_view text) {
    json::ParseOptions options;
    options.reject_duplicate_keys = true;
    auto parsed = json::parse(text, options);
    if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
    return std::move(parsed).take();
}

std::optional<std::uint64_t> unsigned_member(const json::Value& object, std::string_view name) {
    const json::Value* v = object.find(name);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->as_uint64();
}

std::optional<std::string> text_member(const json::Value& object, std::string_view name) {
    const json::Value* v = object.find(name);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
}

std::optional<Generation> generation_from(const json::Value* v) {
    if (v == nullptr || !v->is_object()) return std::nullopt;
    auto id = text_member(*v, "id");
    auto parts = unsigned_member(*v, "parts");
    if (!id || !parts) return std::nullopt;
    return Generation{*id, *parts};
}

// The record only when text is exactly what the writer produces for it, so
// whitespace, member order, unknown members, explicit nulls and other number
// spellings are all refused by the final comparison.
std::optional<Manifest> parse_manifest(std::string_view text) {
    auto object = parse_object(text);
    if (!object) return std::nullopt;
    auto version = unsigned_member(*object, "version");
    auto generation = generation_from(object->find("generation"));
    auto bytes = unsigned_member(*object, "bytes");
    auto sha256 = text_member(*object, "sha256");
    // Versions above 255 are refused here, and all four members must be present with the right
    // types.
    if (!version || *version > 255 || !generation || !bytes || !sha256) return std::nullopt;
    Manifest m{*version, *generation, *bytes, *sha256};
    // Re-encoding catches every spelling other than the writer's own, such as a space after a
    // colon or members in another order.
    if (manifest_json(m) != text) return std::nullopt;
    return m;
}

std::optional<Transaction> parse_transaction(std::string_view text) {
    auto object = parse_object(text);
    if (!object) return std::nullopt;
    auto version = unsigned_member(*object, "version");
    auto operation = text_member(*object, "operation");
    if (!version || *version > 255 || !operation) return std::nullopt;
    Transaction t{*version, *operation, std::nullopt, std::nullopt};
    // An absent member leaves the field empty, but a present member that is not a well-formed
    // generation refuses the whole record.
    if (const json::Value* next = object->find("next")) {
        t.next = generation_from(next);
        if (!t.next) return std::nullopt;
    }
    if (const json::Value* previous = object->find("previous")) {
        t.previous = generation_from(previous);
        if (!t.previous) return std::nullopt;
    }
    if (transaction_json(t) != text) return std::nullopt;
    return t;
}

// The transaction item, checked as far as it can be without looking at K.
Result<Transaction> checked_transaction_record(std::string_view text) {
    // The prefix and the size bound are checked before any parsing.
    if (text.size() < kTransactionPrefix.size() || text.size() > kMaxRecordBytes || !starts_with(text, kTransactionPrefix))
        return corrupt();
    auto t = parse_transaction(text.substr(kTransactionPrefix.size()));
    if (!t || t->version != 1) return corrupt();
    if (t->previous && !valid_generation(*t->previous)) return corrupt();
    // A delete must carry no next generation; a set must carry a valid next generation that
    // differs from previous; any other operation is corrupt.
    if (t->operation == "delete") {
        if (t->next) return corrupt();
    } else if (t->operation == "set") {
        if (!t->next || !valid_generation(*t->next) || t->next == t->previous) return corrupt();
    } else {
        return corrupt();
    }
    return std::move(*t);
}

// K's value inside the lock, after recovery: nothing, a plain value, or the
// generation its manifest names.
Result<std::optional<secret::Secret>> read_current(SecretStore& inner, std::string_view key) {
    // A missing item means no value. Item data that is not a manifest is a plain value, returned
    // as it stands.
    auto item = TRY(read_item(inner, key));
    if (!item) return std::optional<secret::Secret>();
    auto m = TRY(manifest(item->view()));
    if (!m) return item;
    return std::optional<secret::Secret>(TRY(read_generation(inner, key, *m)));
}

// Passes everything through to the inner store and notes whether any read
// met an item whose data cannot be decoded, which read_item reports only as
// unavailable().
class DamageWitness final : public SecretStore {
public:
    // It wraps the keyring's inner store for one locked operation; see SystemKeyring::locked.
    explicit DamageWitness(SecretStore& inner) : inner_(inner) {}

    bool saw_damage = false;

    Result<secret::Secret> get(std::string_view key) override {
        auto r = inner_.get(key);
        // Only corrupt errors from a get are noted; every other call passes straight through.
        if (!r.ok() && is_corrupt(r.error())) saw_damage = true;
        return r;
    }
    Status set(std::string_view key, std::string_view value) override { return inner_.set(key, value); }
    Status remove(std::string_view key) override { return inner_.remove(key); }
    Result<bool> compare_and_set(std::string_view key, std::string_view expected, std::string_view value) override {
        return inner_.compare_and_set(key, expected, value);
    }
    Result<bool> compare_and_delete(std::string_view key, std::string_view expected) override {
        return inner_.compare_and_delete(key, expected);
    }
    Result<bool> clear_corrupt(std::string_view key) override { return inner_.clear_corrupt(key); }

private:
    SecretStore& inner_;
};

}  // namespace

// ---- Errors ----

error::Error unavailable() { return error::Error(2, std::string(kUnavailable)); }
error::Error corrupt() { return error::Error(2, std::string(kCorrupt)); }
error::Error not_found() { return error::Error(3, std::string(kNotFound)); }
error::Error too_large() { return error::Error(2, "Credential value exceeds bounded OS-store capacity."); }

// Recognizes corrupt() by code and exact text, since unavailable() shares code 2.
bool is_corrupt(const error::Error& e) { return e.code() == 2 && e.message() == kCorrupt; }
bool is_not_found(const error::Error& e) { return e.code() == 3 && e.message() == kNotFound; }

// NOT_FOUND maps to the code-3 error that read_item treats as a missing item; every other outcome
// maps to unavailable.
error::Error native_error(Keychain::Outcome outcome) {
    return outcome == Keychain::Outcome::not_found ? not_found() : unavailable();
}

// ---- Item primitives ----

Result<std::optional<secret::Secret>> read_item(SecretStore& store, std::string_view key) {
    auto r = store.get(key);
    if (r.ok()) return std::optional<secret::Secret>(std::move(r).take());
    // Exit code 3 means only that the item is missing.
    if (r.error().code() == 3) return std::optional<secret::Secret>();
    // Every other error becomes unavailable here, corrupt included, which is why SystemKeyring
    // wraps its store in DamageWitness.
    return unavailable();
}

Status set_item(SecretStore& store, std::string_view key, std::string_view value) {
    // What the store reports is not trusted either way: a write reported as
    // failed may have landed, one reported as done may not have.
    (void)store.set(key, value);
    // The read-back decides success: an item that is missing or differs reports unavailable,
    // whatever set returned.
    auto back = TRY(read_item(store, key));
    if (!back || back->view() != value) return unavailable();
    return ok_status();
}

Status delete_item(SecretStore& store, std::string_view key) {
    (void)store.remove(key);
    // Success only when the item reads back as missing, whatever remove reported.
    auto back = TRY(read_item(store, key));
    if (back) return unavailable();
    return ok_status();
}

// ---- NativeKeyring ----

Result<Keychain*> NativeKeyring::entry(std::string_view key) {
    // The Secret Service takes attribute values as C strings.
    if (key.find('\0') != std::string_view::npos) return unavailable();
    // A keychain given to this keyring is used before the system one.
    Keychain* keychain = keychain_ ? keychain_.get() : system_keychain();
    if (keychain == nullptr) return unavailable();
    return keychain;
}

Result<secret::Secret> NativeKeyring::get(std::string_view key) {
    Keychain* keychain = TRY(entry(key));
    secret::Secret data;
    auto outcome = keychain->read(kService, key, data);
    if (outcome != Keychain::Outcome::ok) return native_error(outcome);
    return decode_item(data.view());
}

Status NativeKeyring::set(std::string_view key, std::string_view value) {
    Keychain* keychain = TRY(entry(key));
    secret::Secret stored;
    // Room for the marker and the whole encoding is reserved first, so the buffer holding the
    // secret is never reallocated.
    stored.mutable_view().reserve(kItemMarker.size() + encoded_size(value.size()));
    stored.mutable_view().append(kItemMarker);
    base64_append(value, stored.mutable_view());
    auto outcome = keychain->write(kService, key, stored.view());
    if (outcome != Keychain::Outcome::ok) return native_error(outcome);
    return ok_status();
}

Status NativeKeyring::remove(std::string_view key) {
    Keychain* keychain = TRY(entry(key));
    auto outcome = keychain->erase(kService, key);
    if (outcome != Keychain::Outcome::ok) return native_error(outcome);
    return ok_status();
}

// This keyring does not offer the compare operations: both always report unavailable.
// SystemKeyring performs them under its own lock instead.
Result<bool> NativeKeyring::compare_and_set(std::string_view, std::string_view, std::string_view) {
    return unavailable();
}

Result<bool> NativeKeyring::compare_and_delete(std::string_view, std::string_view) { return unavailable(); }

// Returns false when the value reads or is missing, passes on any error other than corrupt, and
// deletes a corrupt item and returns true.
Result<bool> NativeKeyring::clear_corrupt(std::string_view key) {
    auto current = get(key);
    if (current.ok() || is_not_found(current.error())) return false;
    if (!is_corrupt(current.error())) return std::move(current).take_error();
    TRY(delete_item(*this, key));
    return true;
}

// entry only checks the prefix for NUL and picks the keychain; matching account names are then
// filtered here.
Result<std::vector<std::string>> NativeKeyring::keys_with_prefix(std::string_view prefix) {
    Keychain* keychain = TRY(entry(prefix));
    std::vector<std::string> all;
    if (keychain->accounts(kService, all) != Keychain::Outcome::ok) return unavailable();
    std::vector<std::string> out;
    for (std::string& name : all)
        if (starts_with(name, prefix)) out.push_back(std::move(name));
    return out;
}

// ---- Records and routines of the chunked store ----

bool system_random(unsigned char* out, std::size_t n) { return ::getentropy(out, n) == 0; }

// For example "<key>:transaction"; it shares the "key:" prefix with the chunk names, which
// clear_corrupt keeps in mind.
std::string transaction_name(std::string_view key) { return std::string(key) + ":transaction"; }

// Index 7 gives "key:id:07". The two digits are enough for indexes below 100.
std::string chunk_name(std::string_view key, std::string_view id, std::size_t index) {
    std::string name = std::string(key) + ":" + std::string(id) + ":";
    name += static_cast<char>('0' + index / 10 % 10);
    name += static_cast<char>('0' + index % 10);
    return name;
}

std::string encode_manifest(const Manifest& m) { return std::string(kManifestPrefix) + manifest_json(m); }

std::string encode_transaction(const Transaction& t) { return std::string(kTransactionPrefix) + transaction_json(t); }

std::string hex(std::string_view bytes) { return text::hex(bytes); }

Result<Transaction> transaction(std::string_view text) { return checked_transaction_record(text); }

// Returns an empty optional for a plain value, a manifest for a valid v1 record, and corrupt
// otherwise. Empty text is also plain.
Result<std::optional<Manifest>> manifest(std::string_view text) {
    const std::optional<Manifest> plain;
    // Text shorter than the family prefix cannot belong to the family, so it is a plain value.
    if (text.size() < kFamily.size()) return plain;
    if (text.size() < kManifestPrefix.size()) {
        // Text that starts with the family prefix but is too short to hold the v1 prefix is a
        // damaged record.
        if (starts_with(text, kFamily)) return corrupt();
        return plain;
    }
    if (starts_with(text, kManifestPrefix)) {
        if (text.size() > kMaxRecordBytes) return corrupt();
        auto m = parse_manifest(text.substr(kManifestPrefix.size()));
        // Beyond parsing, the part count must match the byte count and the digest must be 64
        // lower-case hex digits.
        if (!m || m->version != 1 || !valid_generation(m->generation) || m->bytes < 1 || m->bytes > kMaxValueBytes ||
            m->generation.parts != parts_for(m->bytes) || !lower_hex(m->sha256, 64))
            return corrupt();
        return std::optional<Manifest>(std::move(*m));
    }
    // Longer than any value this store accepts, or a record of another version.
    if (text.size() > kMaxValueBytes || starts_with(text, kFamily)) return corrupt();
    return plain;
}

Result<secret::Secret> read_generation(SecretStore& inner, std::string_view key, const Manifest& m) {
    const Generation& g = m.generation;
    // The manifest is checked again here, so a caller-built manifest is held to the same rules.
    if (!valid_generation(g) || m.bytes < 1 || m.bytes > kMaxValueBytes || g.parts != parts_for(m.bytes))
        return corrupt();
    secret::Secret value;
    value.mutable_view().reserve(m.bytes);
    for (std::size_t i = 0; i < g.parts; ++i) {
        auto chunk = TRY(read_item(inner, chunk_name(key, g.id, i)));
        if (!chunk || chunk->size() > kMaxChunkText) return corrupt();
        secret::Secret decoded;
        if (!base64_decode(chunk->view(), decoded)) return corrupt();
        // Every chunk but the last is full. For example, with 3 parts the last chunk must hold
        // m.bytes minus 2 * kChunkBytes.
        std::size_t expected = i + 1 < g.parts ? kChunkBytes : m.bytes - kChunkBytes * (g.parts - 1);
        if (decoded.size() != expected) return corrupt();
        secret::Secret again = base64_encode(decoded.view());
        // A chunk must be in the canonical encoding, just like the marked items.
        if (again.view() != chunk->view()) return corrupt();
        value.mutable_view().append(decoded.view());
    }
    if (value.size() != m.bytes) return corrupt();
    // The joined value must match both the recorded length and the digest, and must be UTF-8.
    if (sha256_hex(value.view()) != m.sha256) return corrupt();
    if (!json::valid_utf8(value.view())) return corrupt();
    return value;
}

Status write_generation(SecretStore& inner, std::string_view key, std::string_view value, const RandomSource& random) {
    // Any earlier interrupted operation is resolved first, so at most one transaction is ever
    // pending for the key.
    TRY(recover(inner, key));
    std::optional<Generation> previous;
    {
        auto item = TRY(read_item(inner, key));
        // Only a manifest names a previous generation; a plain value or a missing item leaves
        // previous empty.
        auto current = TRY(manifest(item ? item->view() : std::string_view()));
        if (current) previous = current->generation;
    }

    unsigned char id_bytes[16];
    // A missing source or a failed draw stops the write before anything is stored.
    if (!random || !random(id_bytes, sizeof id_bytes)) return unavailable();
    Manifest next;
    next.version = 1;
    next.generation.id = hex(std::string_view(reinterpret_cast<const char*>(id_bytes), sizeof id_bytes));
    next.generation.parts = parts_for(value.size());
    next.bytes = value.size();
    next.sha256 = sha256_hex(value);

    // Both generations are on record before any chunk exists, so an
    // interruption from here on can be rolled back or forward.
    TRY(set_item(inner, transaction_name(key), encode_transaction({1, "set", next.generation, previous})));

    for (std::size_t i = 0; i < next.generation.parts; ++i) {
        secret::Secret text = base64_encode(value.substr(i * kChunkBytes, kChunkBytes));
        Status written = set_item(inner, chunk_name(key, next.generation.id, i), text.view());
        if (!written.ok()) {
            (void)recover(inner, key);
            return written;
        }
    }

    {
        // The whole new generation is read back and compared before the commit.
        auto back = TRY(read_generation(inner, key, next));
        if (back.view() != value) {
            (void)recover(inner, key);
            return unavailable();
        }
    }

    // The commit point: before this write readers get the old value (or
    // none), after it the new one.
    TRY(set_item(inner, key, encode_manifest(next)));
    // After the commit, recover finds the key naming next, checks that generation again, then
    // erases the previous chunks and the transaction.
    return recover(inner, key);
}

// A missing key returns success without writing a transaction.
Status delete_current(SecretStore& inner, std::string_view key) {
    TRY(recover(inner, key));
    auto item = TRY(read_item(inner, key));
    if (!item) return ok_status();
    auto current = TRY(manifest(item->view()));
    std::optional<Generation> previous;
    if (current) previous = current->generation;
    TRY(set_item(inner, transaction_name(key), encode_transaction({1, "delete", std::nullopt, previous})));
    return recover(inner, key);
}

Status recover(SecretStore& inner, std::string_view key) {
    const std::string txn_name = transaction_name(key);
    Transaction t;
    {
        auto item = TRY(read_item(inner, txn_name));
        // No transaction item means nothing is left to resolve.
        if (!item) return ok_status();
        t = TRY(transaction(item->view()));
    }

    std::optional<Manifest> current;
    bool plain = false;
    {
        auto item = TRY(read_item(inner, key));
        current = TRY(manifest(item ? item->view() : std::string_view()));
        plain = item && !current;
    }
    // A plain value at the key cannot coexist with a transaction that names a previous generation.
    if (plain && t.previous) return corrupt();

    // Each step may fail; the transaction item then stays and the next
    // operation on K repeats the whole resolution, which is safe because
    // every step only removes what the transaction names.
    if (t.operation == "delete") {
        // A delete may proceed only when the key holds the previous generation, a plain value, or
        // nothing at all.
        if (current && (!t.previous || current->generation != *t.previous)) return corrupt();
        TRY(delete_item(inner, key));
        // A plain value had no chunks, so only the key item is removed.
        if (!plain) TRY(erase(inner, key, t.previous));
        return delete_item(inner, txn_name);
    }

    // The key already names next, so the set is rolled forward.
    if (current && current->generation == *t.next) {
        // Switched: the new generation must be whole before the old one goes.
        (void)TRY(read_generation(inner, key, *current));
        TRY(erase(inner, key, t.previous));
        return delete_item(inner, txn_name);
    }
    // Otherwise the key must still name previous, hold a plain value, or be missing; a key naming
    // any other generation is corrupt.
    if (current && !(t.previous && current->generation == *t.previous)) return corrupt();
    // Rolls back: the chunks of the uncommitted generation go, and the key is left unchanged.
    TRY(erase(inner, key, t.next));
    // When the key item is gone entirely, the previous generation's chunks are also erased.
    if (!current && !plain) TRY(erase(inner, key, t.previous));
    return delete_item(inner, txn_name);
}

Status erase(SecretStore& inner, std::string_view key, const std::optional<Generation>& generation) {
    // No generation means nothing to erase; an invalid one is corrupt rather than a pattern for
    // deleting arbitrary names.
    if (!generation) return ok_status();
    if (!valid_generation(*generation)) return corrupt();
    for (std::size_t i = 0; i < generation->parts; ++i) TRY(delete_item(inner, chunk_name(key, generation->id, i)));
    return ok_status();
}

// ---- SystemKeyring ----

std::filesystem::path SystemKeyring::lock_path(std::string_view key) const {
    // One lock file per key in the configuration directory. Callers validate the key as 64 hex
    // digits first, so it is a plain file name.
    return dir_ / ("keystore-" + std::string(key) + ".lock");
}

template <class T, class Op>
Result<T> SystemKeyring::locked(std::string_view key, Op&& op) {
    auto lock = TRY(private_file::PrivateLock::acquire(lock_path(key), private_file::kLockWait));
    // read_item reports an item whose data cannot be decoded as unavailable;
    // the witness tells that damage apart, so that the caller can clear it
    // (logout, profile removal) instead of failing on it for good.
    DamageWitness witness(*inner_);
    Result<T> result = op(static_cast<SecretStore&>(witness));
    // A failure that passed through read_item as unavailable is reported as corrupt when the
    // witness saw damage.
    if (!result.ok() && !is_corrupt(result.error()) && witness.saw_damage) result = corrupt();
    // A lock file swapped meanwhile means the exclusion may not have held;
    // the keychain changes already made stay, but the result is not trusted.
    Status same = private_file::verify_same_private(lock.path(), lock.file());
    // A failed check of the lock file replaces even a successful result.
    if (!same.ok()) return std::move(same).take_error();
    return result;
}

Result<secret::Secret> SystemKeyring::get(std::string_view key) {
    // The key is checked before locking, so only hex names reach the lock path.
    if (!valid_key(key)) return corrupt();
    return locked<secret::Secret>(key, [&](SecretStore& inner) -> Result<secret::Secret> {
        TRY(recover(inner, key));
        auto current = TRY(read_current(inner, key));
        if (!current) return not_found();
        return std::move(*current);
    });
}

Status SystemKeyring::set(std::string_view key, std::string_view value) {
    // Empty values and values over kMaxValueBytes are refused before the key is even checked.
    if (value.empty() || value.size() > kMaxValueBytes) return too_large();
    if (!valid_key(key)) return corrupt();
    return locked<void>(key, [&](SecretStore& inner) -> Status { return write_generation(inner, key, value, random_); });
}

Status SystemKeyring::remove(std::string_view key) {
    if (!valid_key(key)) return corrupt();
    return locked<void>(key, [&](SecretStore& inner) -> Status { return delete_current(inner, key); });
}

Result<bool> SystemKeyring::compare_and_set(std::string_view key, std::string_view expected, std::string_view value) {
    if (value.empty() || value.size() > kMaxValueBytes) return too_large();
    if (!valid_key(key)) return corrupt();
    return locked<bool>(key, [&](SecretStore& inner) -> Result<bool> {
        TRY(recover(inner, key));
        auto current = TRY(read_current(inner, key));
        // An absent value or a mismatch returns false, and nothing is written.
        if (!current || current->view() != expected) return false;
        TRY(write_generation(inner, key, value, random_));
        return true;
    });
}

Result<bool> SystemKeyring::compare_and_delete(std::string_view key, std::string_view expected) {
    if (!valid_key(key)) return corrupt();
    return locked<bool>(key, [&](SecretStore& inner) -> Result<bool> {
        TRY(recover(inner, key));
        auto current = TRY(read_current(inner, key));
        // Compares against the current value after recovery, under the same lock as the delete.
        if (!current || current->view() != expected) return false;
        TRY(delete_current(inner, key));
        return true;
    });
}

Result<bool> SystemKeyring::clear_corrupt(std::string_view key) {
    if (!valid_key(key)) return corrupt();
    return locked<bool>(key, [&](SecretStore& store) -> Result<bool> {
        // This cast holds because locked always passes its DamageWitness.
        auto& witness = static_cast<DamageWitness&>(store);
        Status probe = [&]() -> Status {
            TRY(recover(witness, key));
            (void)TRY(read_current(witness, key));
            return ok_status();
        }();
        // If recovery and reading both succeed there is no damage, so nothing is cleared.
        if (probe.ok()) return false;
        if (!is_corrupt(probe.error()) && !witness.saw_damage) return std::move(probe).take_error();

        // Chunks first, then the records that name them, so an interrupted
        // clear can be repeated and still finds what is left.
        std::vector<Generation> named;
        auto collect = [&](const std::string& name, std::string_view prefix,
                           std::initializer_list<std::string_view> members) {
            // Reads the unwrapped store directly, and any failure or foreign prefix just skips the
            // record, so damaged records cannot stop the clear.
            auto item = inner_->get(name);
            if (!item.ok() || !starts_with(item->view(), prefix)) return;
            auto object = parse_object(std::string_view(item->view()).substr(prefix.size()));
            if (!object) return;
            for (std::string_view member : members) {
                auto g = generation_from(object->find(member));
                // Only valid, distinct generations are kept, so each is erased once.
                if (g && valid_generation(*g) && std::find(named.begin(), named.end(), *g) == named.end())
                    named.push_back(std::move(*g));
            }
        };
        collect(transaction_name(key), kTransactionPrefix, {"next", "previous"});
        collect(std::string(key), kManifestPrefix, {"generation"});
        for (const Generation& g : named) TRY(erase(*inner_, key, g));
        // Chunks that no readable record names still hold the value.
        const std::string transaction = transaction_name(key);
        // Deletes every remaining "key:" item except the transaction, which still names chunks and
        // goes only after them.
        for (const std::string& name : TRY(inner_->keys_with_prefix(std::string(key) + ":")))
            if (name != transaction) TRY(delete_item(*inner_, name));
        // The transaction and then the key go last, so a repeated clear still finds the records.
        TRY(delete_item(*inner_, transaction_name(key)));
        TRY(delete_item(*inner_, key));
        return true;
    });
}

}  // namespace credentials
