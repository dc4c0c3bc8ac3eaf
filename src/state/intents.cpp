#include "state/intents.hpp"

#include <unistd.h>

#include <utility>

#include "core/principal.hpp"
#include "core/rfc3339.hpp"
#include "core/digest.hpp"
#include "core/output.hpp"
#include "state/private_file.hpp"
#include "core/secret.hpp"
#include "state/endpoint.hpp"

namespace config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSchemaTag = "orvanta-bound-intent-v2";
constexpr std::string_view kSensitive = "[sensitive]";
constexpr std::string_view kDifferentChange =
    "An earlier, different change to this path is unresolved under request intent ";
constexpr std::string_view kProtectedPending = "A pending request with protected values already holds key ";

error::Error unverified() { return error::Error(2, "A verified original connection is required."); }

error::Error legacy_present() {
    return error::Error(6,
                        "A legacy request has no verified original connection. Preserve its key and inspect the "
                        "original operation; no mutation was submitted.");
}

error::Error needs_review() {
    return error::Error(6, "The original bound request metadata needs review; no mutation was submitted.");
}

error::Error nothing_pending() {
    return error::Error(2,
                        "No original bound automatic request is pending. Acknowledgement never creates a new "
                        "request.");
}

error::Error invalid_or_expired() {
    return error::Error(6,
                        "The original bound request metadata is invalid or expired. Inspect its original operation; "
                        "no replacement intent was allocated.");
}

error::Error binding_changed() {
    return error::Error(6, "The original request connection binding changed; its pending intent was preserved.");
}

error::Error intent_changed() {
    return error::Error(2, "The original request intent changed; inspect it before another action.");
}

IntentTime current_time(const IntentClock& now) {
    if (now) return now();
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Hash inputs may carry request data: each is built in one allocation and
// wiped as soon as it is digested.
std::string record_name(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (std::string_view p : parts) size += p.size() + 1;
    std::string input;
    input.reserve(size);
    bool first = true;
    for (std::string_view p : parts) {
        if (!first) input.push_back('\0');
        first = false;
        input.append(p);
    }
    std::string hex = digest::sha256_hex(input);
    secret::wipe(input);
    return "intent-" + hex + ".json";
}

std::string intent_name(std::string_view scope, std::string_view method, std::string_view path) {
    return record_name({kSchemaTag, scope, method, path});
}

Result<std::string> legacy_name(std::string_view scope, std::string_view method, std::string_view path,
                                 const json::Value& body) {
    json::Value projected = intent_projection(body);
    auto canonical = canonical_json(projected);
    erase_json(projected);
    std::string text = TRY(std::move(canonical));
    std::string name = record_name({scope, method, path, text});
    secret::wipe(text);
    return name;
}

// "json" becomes "json.lock": the lock lies beside its record.
fs::path lock_of(const fs::path& record) { return fs::path(record.string() + ".lock"); }

bool hex_key(std::string_view key) {
    if (key.size() != 48) return false;
    for (char c : key)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// The window is compared as created >= now - 7 days: the difference itself
// could overflow for a date clamped to the far past.
bool usable(const BoundIntentData& record, IntentTime now) {
    return record.schema == kIntentSchema && hex_key(record.key) && principal::valid_id(record.principal_id) &&
           record.created <= now && record.created >= now - kIntentMaxAge;
}

bool lower_hex_digest(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

error::Error different_change(std::string_view key) {
    return error::Error(6, std::string(kDifferentChange) + std::string(key) +
                               "; no mutation was submitted. Inspect the original operation with orvanta operations "
                               "list, then settle it by repeating the original command with its original input, or "
                               "acknowledge its succeeded operation with orvanta api --confirm-original-operation "
                               "UUID and the original method, path and input.");
}

bool sensitive_member(std::string_view name) {
    if (output::sensitive_input_key(name)) return true;
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '-') c = '_';
    }
    return folded == "url" || folded.ends_with("_url");
}

bool all_utf8(const json::Value& v) {
    switch (v.type()) {
        case json::Type::String: return json::valid_utf8(v.as_string());
        case json::Type::Array:
            for (const json::Value& e : v.as_array())
                if (!all_utf8(e)) return false;
            return true;
        case json::Type::Object:
            for (const auto& [name, member] : v.as_object())
                if (!json::valid_utf8(name) || !all_utf8(member)) return false;
            return true;
        default: return true;
    }
}

// Bank account numbers are not secrets to the output rules, yet they have so
// few possible values that a digest would give them back.
bool bank_member(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '-') c = '_';
    }
    return folded.find("bank_account") != std::string::npos || folded == "iban" || folded.ends_with("_iban");
}

// A copy in which the value of every member whose name hide() picks is
// "[sensitive]".
json::Value redacted(const json::Value& value, bool (*hide)(std::string_view)) {
    switch (value.type()) {
        case json::Type::Array: {
            json::Array out;
            out.reserve(value.size());
            for (const json::Value& e : value.as_array()) out.push_back(redacted(e, hide));
            return json::Value(std::move(out));
        }
        case json::Type::Object: {
            json::Object out;
            for (const auto& [name, member] : value.as_object())
                out.emplace(name, hide(name) ? json::Value(kSensitive) : redacted(member, hide));
            return json::Value(std::move(out));
        }
        default: return value;
    }
}

// The body as its digest sees it: every protected value is "[sensitive]".
json::Value digest_projection(const json::Value& value) {
    return redacted(value, [](std::string_view name) { return sensitive_member(name) || bank_member(name); });
}

Result<std::string> digest_of(const json::Value& value) {
    std::string text = TRY(canonical_json(value));
    std::string hex = digest::sha256_hex(text);
    secret::wipe(text);
    return hex;
}

// What is kept of a body: the digest of its projection, and whether the
// projection hid anything (then two bodies with one digest may still differ
// in a protected value).
struct BodyDigest {
    std::string hex;
    bool hides_values = false;
};

Result<BodyDigest> body_digest(const json::Value& body) {
    json::Value projected = digest_projection(body);
    BodyDigest out;
    out.hides_values = !(projected == body);
    auto hex = digest_of(projected);
    erase_json(projected);
    out.hex = TRY(std::move(hex));
    return out;
}

// How a recorded digest relates to a body.
enum class Match {
    Projection,  // the digest of this body's projection
    WholeBody,   // an earlier build's digest of this very body, secrets included
    Other,       // another body
};

// The whole-body digest is computed only here, in memory, to recognise a
// record of an earlier build; it is never written.
Result<Match> compare(std::string_view recorded, const BodyDigest& digest, const json::Value& body) {
    if (recorded == digest.hex) return Match::Projection;
    if (!digest.hides_values) return Match::Other;
    return TRY(digest_of(body)) == recorded ? Match::WholeBody : Match::Other;
}

error::Error protected_pending(std::string_view key) {
    return error::Error(6, std::string(kProtectedPending) + std::string(key) +
                               ". No request was submitted; check it, or repeat the same change with "
                               "--idempotency-key " +
                               std::string(key) + ".");
}

// The record of a request: the one named after the portal's origin, unless
// only a record that an earlier build named after the endpoint as typed
// exists; that one is honoured where it is, and never written anew.
Result<fs::path> record_of(const fs::path& dir, const IntentScope& scope, std::string_view method,
                           std::string_view path) {
    return current_or_earlier(dir / intent_name(scope.key, method, path), dir / intent_name(scope.as_typed, method, path));
}

// A record of the earliest generation (named after the body too), under
// either name of the scope.
Result<bool> legacy_exists(const fs::path& dir, const IntentScope& scope, std::string_view method,
                           std::string_view path, const json::Value& body) {
    if (TRY(metadata_exists(dir / TRY(legacy_name(scope.as_typed, method, path, body))))) return true;
    if (scope.key == scope.as_typed) return false;
    return metadata_exists(dir / TRY(legacy_name(scope.key, method, path, body)));
}

}  // namespace

std::string encode_intent(const BoundIntentData& record) {
    std::string out = "{\"schema\":";
    out += std::to_string(record.schema);
    out += ",\"key\":";
    out += json::quote(record.key);
    out += ",\"created\":";
    out += json::quote(rfc3339::format(record.created));
    out += ",\"principal_id\":";
    out += json::quote(record.principal_id);
    if (record.body_sha256) {
        out += ",\"body_sha256\":";
        out += json::quote(*record.body_sha256);
    }
    out += '}';
    return out;
}

std::optional<BoundIntentData> parse_intent(std::string_view bytes) {
    json::ParseOptions options;
    options.reject_duplicate_keys = true;
    auto parsed = json::parse(bytes, options);
    if (!parsed.ok()) return std::nullopt;
    const json::Value& doc = parsed.value();

    const json::Value* schema = nullptr;
    const json::Value* key = nullptr;
    const json::Value* created = nullptr;
    const json::Value* principal = nullptr;
    const json::Value* body = nullptr;
    if (doc.is_object()) {
        if (doc.size() != 4 && doc.size() != 5) return std::nullopt;
        schema = doc.find("schema");
        key = doc.find("key");
        created = doc.find("created");
        principal = doc.find("principal_id");
        if (doc.size() == 5 && (body = doc.find("body_sha256")) == nullptr) return std::nullopt;
    } else if (doc.is_array()) {
        const json::Array& values = doc.as_array();
        if (values.size() != 4 && values.size() != 5) return std::nullopt;
        schema = &values[0];
        key = &values[1];
        created = &values[2];
        principal = &values[3];
        if (values.size() == 5) body = &values[4];
    } else {
        return std::nullopt;
    }
    if (!schema || !key || !created || !principal) return std::nullopt;
    if (!schema->is_number() || !key->is_string() || !created->is_string() || !principal->is_string())
        return std::nullopt;
    auto schema_value = schema->as_uint64();
    if (!schema_value || *schema_value > 255) return std::nullopt;
    auto at = rfc3339::parse(created->as_string());
    if (!at) return std::nullopt;

    BoundIntentData record;
    record.schema = static_cast<std::uint8_t>(*schema_value);
    record.key = key->as_string();
    record.created = *at;
    record.principal_id = principal->as_string();
    if (body != nullptr) {
        if (!body->is_string() || !lower_hex_digest(body->as_string())) return std::nullopt;
        record.body_sha256 = body->as_string();
    }
    return record;
}

IntentScope intent_scope(std::string_view profile_name, std::string_view endpoint) {
    auto joined = [profile_name](std::string_view server) {
        std::string scope;
        scope.reserve(profile_name.size() + 1 + server.size());
        scope.append(profile_name);
        scope.push_back('\0');
        scope.append(server);
        return scope;
    };
    return IntentScope{joined(endpoint::record_key(endpoint)), joined(endpoint)};
}

json::Value intent_projection(const json::Value& value) { return redacted(value, sensitive_member); }

Result<std::string> canonical_json(const json::Value& value) {
    // The writers copy string bytes as they are; a text that is not UTF-8
    // would make a document no reader accepts.
    if (!all_utf8(value)) return error::Error::json();
    return json::write_canonical(value);
}

Result<BoundIntent> ConfigStore::bound_intent(const IntentScope& scope, std::string_view method, std::string_view path,
                                              const json::Value& body, std::string_view principal, bool create,
                                              const IntentClock& now) const {
    if (!principal::valid_id(principal)) return unverified();
    TRY(private_file::ensure_private_dir(dir_));

    if (TRY(legacy_exists(dir_, scope, method, path, body))) return legacy_present();

    fs::path file = TRY(record_of(dir_, scope, method, path));
    private_file::PrivateLock lock = TRY(private_file::PrivateLock::acquire(lock_of(file), private_file::kLockWait));
    if (const fs::path current = dir_ / intent_name(scope.key, method, path);
        file != current && !TRY(metadata_exists(file))) {
        // The earlier build's record was settled meanwhile: a new one is
        // named after the origin.
        file = current;
        lock = TRY(private_file::PrivateLock::acquire(lock_of(file), private_file::kLockWait));
    }

    const BodyDigest digest = TRY(body_digest(body));
    BoundIntentData record;
    IntentTime at;
    if (TRY(metadata_exists(file))) {
        const secret::Secret bytes = TRY(private_file::read_private(file, kIntentLimit));
        auto parsed = parse_intent(bytes.view());
        if (!parsed) return needs_review();
        record = std::move(*parsed);
        at = current_time(now);
        if (usable(record, at) && record.body_sha256) {
            const Match match = TRY(compare(*record.body_sha256, digest, body));
            if (match == Match::Other) return different_change(record.key);
            // The digest cannot tell whether the hidden values are the ones
            // first sent: only the user can say so, by naming the key. An
            // acknowledgement sends nothing and may go on.
            if (match == Match::Projection && digest.hides_values && create) return protected_pending(record.key);
        }
    } else {
        if (!create) return nothing_pending();
        record.schema = kIntentSchema;
        record.key = TRY(random_hex(24));
        at = current_time(now);
        record.created = at;
        record.principal_id = std::string(principal);
        record.body_sha256 = digest.hex;
        // Written beside the record and renamed into place under the lock, so
        // an interrupted write can leave only a hidden temporary file, never a
        // partial record that would block this request for good.
        TRY(atomic_write(file.filename().string(), encode_intent(record)));
    }
    if (!usable(record, at)) return invalid_or_expired();

    std::string recorded = record.principal_id;
    return BoundIntent{IntentHandle(std::move(record.key), file, std::move(record.principal_id)), std::move(recorded)};
}

Result<IntentHandle> given_intent(const ConfigStore& store, const IntentScope& scope, std::string_view method,
                                  std::string_view path, const json::Value& body, std::string_view key,
                                  const IntentClock& now) {
    const fs::path file = TRY(record_of(store.dir(), scope, method, path));
    if (!TRY(metadata_exists(file))) return IntentHandle::without_file(std::string(key));
    TRY(private_file::ensure_private_dir(store.dir()));
    const private_file::PrivateLock lock = TRY(private_file::PrivateLock::acquire(lock_of(file), private_file::kLockWait));
    if (!TRY(metadata_exists(file))) return IntentHandle::without_file(std::string(key));
    const secret::Secret bytes = TRY(private_file::read_private(file, kIntentLimit));
    std::optional<BoundIntentData> record = parse_intent(bytes.view());
    // Only the very key of a usable record is taken over; any other key goes
    // its own way, as a given key always did.
    if (!record || !usable(*record, current_time(now)) || record->key != key)
        return IntentHandle::without_file(std::string(key));
    if (record->body_sha256) {
        const BodyDigest digest = TRY(body_digest(body));
        if (TRY(compare(*record->body_sha256, digest, body)) == Match::Other) return different_change(record->key);
    }
    return IntentHandle(std::move(record->key), file, std::move(record->principal_id));
}

bool names_pending_intent(const error::Error& e) {
    return e.code() == 6 && (e.message().starts_with(kDifferentChange) || e.message().starts_with(kProtectedPending));
}

Result<bool> ConfigStore::has_bound_intent(const IntentScope& scope, std::string_view method,
                                           std::string_view path) const {
    return metadata_exists(TRY(record_of(dir_, scope, method, path)));
}

IntentHandle::IntentHandle(IntentHandle&& other) noexcept
    : key_(std::move(other.key_)), path_(std::move(other.path_)), principal_(std::move(other.principal_)) {
    other.key_.clear();
    other.path_.reset();
    other.principal_.reset();
}

IntentHandle& IntentHandle::operator=(IntentHandle&& other) noexcept {
    if (this != &other) {
        key_ = std::move(other.key_);
        path_ = std::move(other.path_);
        principal_ = std::move(other.principal_);
        other.key_.clear();
        other.path_.reset();
        other.principal_.reset();
    }
    return *this;
}

Status IntentHandle::confirmed() && {
    const IntentHandle self = std::move(*this);
    if (!self.path_) return ok_status();
    const fs::path& file = *self.path_;

    const private_file::PrivateLock lock = TRY(private_file::PrivateLock::acquire(lock_of(file), private_file::kLockWait));
    if (!TRY(metadata_exists(file))) return ok_status();

    const private_file::File held = TRY(private_file::open_private_read(file));
    const secret::Secret bytes = TRY(private_file::read_private(file, kIntentLimit));
    const auto record = parse_intent(bytes.view());
    if (!record) return error::Error::json();
    if (record->schema != kIntentSchema || !self.principal_ || record->principal_id != *self.principal_)
        return binding_changed();
    if (record->key != self.key_) return intent_changed();

    // Only the record just read is removed: a file put in its place since is
    // left alone.
    if (!private_file::verify_same_private(file, held).ok() || ::unlink(file.c_str()) != 0)
        return error::Error::io();
    return private_file::sync_parent(file);
}

}  // namespace config
