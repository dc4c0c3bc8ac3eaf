// The request intent ledger: the idempotency key of a mutation is on disk
// before the request leaves, so a request offered again after a lost answer
// carries the key it was first sent with, and an uncertain outcome can be
// inspected under that same key. One owner-only "intent-{}.json" per
// (profile, portal origin, method, path); a record that is malformed, expired or
// dated in the future is never replaced, and a file of the earlier
// generation (named after the body too) blocks the request for good.
//
// ConfigStore::bound_intent reuses a pending key only for the same change: a
// body whose digest differs is refused (exit 6, naming the pending key). A
// body with protected values can only be matched on its projection, so a
// command that would send it again under the pending key is refused too
// (exit 6, naming the key) unless --idempotency-key names that key
// (given_intent).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "state/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace config {

using IntentTime = std::chrono::sys_time<std::chrono::nanoseconds>;

inline constexpr std::uint8_t kIntentSchema = 2;
// Valid records are under 200 bytes; anything near this is not ours.
inline constexpr std::uint64_t kIntentLimit = 8192;
// A pending intent older than this is stale and needs review.
inline constexpr std::chrono::seconds kIntentMaxAge{604800};

// One intent record: "schema", "key", "created", "principal_id", and
// "body_sha256": the lower-case hex SHA-256 of the canonical JSON of the
// body the intent was created for, with every protected value (see
// intent_projection, and bank account numbers) replaced by "[sensitive]", so
// that nothing on disk is derived from a secret. Every request of a method
// and path shares one intent, so the digest is what keeps a different body
// from going out under a key the server may already hold another change
// for. Records of earlier builds stay readable: one without a digest serves
// any body, as it always did; one whose digest was taken over the whole body
// is compared with that digest, computed in memory only.
struct BoundIntentData {
    std::uint8_t schema = 0;
    std::string key;
    IntentTime created{};
    std::string principal_id;
    std::optional<std::string> body_sha256;
};

// The compact record text, members in the order above, "created" as RFC 3339
// in UTC with 0, 3, 6 or 9 fraction digits.
std::string encode_intent(const BoundIntentData& record);
// A record from its text: an object with exactly the four first members, or
// with all five, or an array of those values in order; nullopt when anything
// else (a digest that is not 64 lower-case hex digits included).
std::optional<BoundIntentData> parse_intent(std::string_view bytes);

// The pending intent of one request, owned by the caller until the outcome is
// known. Dropping it touches no file; only confirmed removes the record.
class IntentHandle {
public:
    // A record-backed key: the intent file and the principal it records.
    IntentHandle(std::string key, std::filesystem::path path, std::string principal)
        : key_(std::move(key)), path_(std::move(path)), principal_(std::move(principal)) {}
    // A key given with --idempotency-key: no file, no recorded principal.
    static IntentHandle without_file(std::string key) { return IntentHandle(std::move(key)); }

    // A moved-from handle has no key and no file.
    IntentHandle(IntentHandle&& other) noexcept;
    IntentHandle& operator=(IntentHandle&& other) noexcept;
    IntentHandle(const IntentHandle&) = delete;
    IntentHandle& operator=(const IntentHandle&) = delete;

    const std::string& key() const { return key_; }
    const std::optional<std::filesystem::path>& path() const { return path_; }
    const std::optional<std::string>& principal() const { return principal_; }

    // Removes the intent file once the outcome is confirmed, under its lock,
    // only while it still holds this key and principal. Consumes the handle
    // whatever the outcome; on a refusal the file stays.
    Status confirmed() &&;

private:
    explicit IntentHandle(std::string key) : key_(std::move(key)) {}

    std::string key_;
    std::optional<std::filesystem::path> path_;
    std::optional<std::string> principal_;
};

// What ConfigStore::bound_intent gives: the handle and the principal the
// intent records (for a new intent, the principal given).
struct BoundIntent {
    IntentHandle handle;
    std::string principal_id;
};

// The handle of a key given with --idempotency-key. When the pending intent
// of this request holds exactly that key, the handle takes the intent over,
// so that a proven outcome removes it; a body whose digest differs is refused
// as a different change. Otherwise the key stands alone, without a file, and
// no file is written.
Result<IntentHandle> given_intent(const ConfigStore& store, const IntentScope& scope, std::string_view method,
                                  std::string_view path, const json::Value& body, std::string_view key,
                                  const IntentClock& now = {});

// True for the ledger's refusals that name a pending key and sent nothing: a
// different change under that key, or a repeat of a change with protected
// values that needs the key named. Callers that reword send failures pass
// these on, as they say how to go on.
bool names_pending_intent(const error::Error& e);

// The scope of a request's intent: profile name, NUL, and the portal's
// origin key (endpoint::origin_key), so that every spelling of one portal
// shares its pending keys. Earlier builds named records after the endpoint
// as typed; as_typed is that scope, still looked up so that a record they
// left is found and honoured, never written anew.
struct IntentScope {
    std::string key;
    std::string as_typed;
};
IntentScope intent_scope(std::string_view profile_name, std::string_view endpoint);

// A copy in which every member value under a sensitive name (a secret input
// key, "url" or a name ending in "_url", with "-" as "_" and any case) is the
// string "[sensitive]".
json::Value intent_projection(const json::Value& value);

// Compact JSON, members in byte order of their names, numbers as read, then
// "<" ">" "&" U+2028 U+2029 escaped. A text that is not UTF-8 is exit 1
// "The server or file returned invalid JSON.".
Result<std::string> canonical_json(const json::Value& value);

}  // namespace config
