// The delivery journal and the consumption markers: local records that stop
// a second issuer or consume request after any doubt. Once a request may
// have left, nothing here deletes a record; only the user does.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/digest.hpp"
#include "engine/validators.hpp"
#include "engine/workflow.hpp"
#include "modules/secret_claims/secret_claims.hpp"
#include "state/endpoint.hpp"
#include "state/intents.hpp"

namespace secret_claims {

namespace {

// Hashes the items as a compact JSON array instead of joined text, so no choice of separators can
// give two different item lists the same digest input. The first item is always a fixed label,
// which keeps the journal names and the consumption names apart.
std::string array_hash(std::initializer_list<std::string_view> items) {
    json::Value array = json::Value::array();
    for (std::string_view item : items) array.push(json::Value(item));
    return digest::sha256_hex(json::write_compact(array));
}

// Linear scan that returns the first member with the key, or null when it is absent.
// parse_delivery relies on the parser having refused duplicate keys, so the first match is the
// only one.
const json::Value* member(const json::Object& object, std::string_view key) {
    for (const auto& [k, v] : object)
        if (k == key) return &v;
    return nullptr;
}

// Both spellings of a record are built here. The schema must be an integer from 0 to 255 and the
// five text fields must be strings. A null or missing claim leaves claim_uuid empty, while a claim
// of any other non-string type rejects the whole record.
std::optional<Delivery> from_values(const json::Value& schema, const json::Value& fingerprint,
                                    const json::Value& intent, const json::Value& identity,
                                    const json::Value& version, const json::Value& state,
                                    const json::Value* claim) {
    auto number = schema.as_uint64();
    if (!schema.is_integer() || !number || *number > 255) return std::nullopt;
    for (const json::Value* text : {&fingerprint, &intent, &identity, &version, &state})
        if (!text->is_string()) return std::nullopt;
    Delivery record;
    record.schema = static_cast<std::uint8_t>(*number);
    record.fingerprint = fingerprint.as_string();
    record.intent = intent.as_string();
    record.output_identity = identity.as_string();
    record.expected_version = version.as_string();
    record.state = state.as_string();
    if (claim != nullptr && !claim->is_null()) {
        if (!claim->is_string()) return std::nullopt;
        record.claim_uuid = claim->as_string();
    }
    return record;
}

error::Error io_error() { return error::Error::io(); }

}  // namespace

// Writes the seven fields in a fixed order, with claim_uuid as null when absent. The result is one
// line that parse_delivery reads back as an object.
std::string encode_delivery(const Delivery& record) {
    std::string line = "{\"schema\":" + std::to_string(record.schema);
    line += ",\"fingerprint\":" + json::quote(record.fingerprint);
    line += ",\"intent\":" + json::quote(record.intent);
    line += ",\"output_identity\":" + json::quote(record.output_identity);
    line += ",\"expected_version\":" + json::quote(record.expected_version);
    line += ",\"state\":" + json::quote(record.state);
    line += ",\"claim_uuid\":" + (record.claim_uuid ? json::quote(*record.claim_uuid) : std::string("null"));
    line += "}";
    return line;
}

// Accepts either a seven-element array in the order encode_delivery uses, or an object. A parse
// failure, a wrong shape or a wrong type gives nullopt, never an error.
std::optional<Delivery> parse_delivery(std::string_view line) {
    auto parsed = json::parse(line, json::ParseOptions{.reject_duplicate_keys = true});
    if (!parsed.ok()) return std::nullopt;
    const json::Value& value = parsed.value();
    if (value.is_array()) {
        const json::Array& a = value.as_array();
        if (a.size() != 7) return std::nullopt;
        return from_values(a[0], a[1], a[2], a[3], a[4], a[5], &a[6]);
    }
    if (!value.is_object()) return std::nullopt;
    static constexpr std::string_view kRequired[] = {"schema", "fingerprint", "intent", "output_identity",
                                                     "expected_version", "state"};
    const json::Object& object = value.as_object();
    // An object may carry only the six required keys plus claim_uuid; a single unknown key rejects
    // the line.
    for (const auto& [key, v] : object) {
        bool known = key == "claim_uuid";
        for (std::string_view name : kRequired) known = known || key == name;
        if (!known) return std::nullopt;
    }
    // Each of the six required keys must be present; only claim_uuid may be missing.
    const json::Value* values[6];
    for (std::size_t i = 0; i < 6; ++i) {
        values[i] = member(object, kRequired[i]);
        if (values[i] == nullptr) return std::nullopt;
    }
    return from_values(*values[0], *values[1], *values[2], *values[3], *values[4], *values[5],
                       member(object, "claim_uuid"));
}

// Returns the last non-empty line and skips trailing newlines. Example: for "a\nb\n\n" the loop
// cuts at the final newline twice and returns "b". Empty input, or input made only of newlines,
// gives nullopt.
std::optional<std::string_view> last_line(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t cut = bytes.rfind('\n');
        const std::size_t start = cut == std::string_view::npos ? 0 : cut + 1;
        if (start < bytes.size()) return bytes.substr(start);
        bytes = bytes.substr(0, cut);
    }
    return std::nullopt;
}

// The as-typed variants hash the endpoint exactly as configured, while journal_hash and
// consumption_hash first pass it through endpoint::record_key. Journal::start and
// reserve_consumption check both names, so a record made under either spelling is found.
std::string journal_hash_as_typed(std::string_view endpoint, std::string_view account, std::string_view key) {
    return array_hash({"orvanta-private-delivery-intent-v1", endpoint, account, key});
}

std::string consumption_hash_as_typed(std::string_view endpoint, std::string_view account, std::string_view claim) {
    return array_hash({"orvanta-private-consumption-v1", endpoint, account, claim});
}

std::string journal_hash(std::string_view endpoint, std::string_view account, std::string_view key) {
    return journal_hash_as_typed(endpoint::record_key(endpoint), account, key);
}

std::string consumption_hash(std::string_view endpoint, std::string_view account, std::string_view claim) {
    return consumption_hash_as_typed(endpoint::record_key(endpoint), account, claim);
}

// Identifies the open destination by its device and inode, hashed. For device 2049 and inode 131
// the digest input is "2049:131". A closed file or a failing fstat gives an I/O error.
Result<std::string> identity(const private_file::File& file) {
    struct stat st {};
    if (!file.is_open() || ::fstat(file.fd(), &st) != 0) return io_error();
    const std::string text =
        std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" + std::to_string(static_cast<std::uint64_t>(st.st_ino));
    return digest::sha256_hex(text);
}

// Binds every input of the request into one digest: profile, endpoint, account, issuer path (JSON
// null for a consume-only plan), consume prefix, resource, value key, version, the intent
// projection of the body, and the key. Changing any of them gives a new fingerprint, so a journal
// record matches only the same request.
Result<std::string> request_fingerprint(const workflow::Session& session,
                                        const std::optional<std::string>& full_issuer_path, const Plan& plan,
                                        std::string_view key, bool endpoint_as_typed) {
    const std::string& typed = session.profile.endpoint;
    json::Value items = json::Value::array();
    items.push(json::Value("orvanta-private-delivery-v1"));
    items.push(json::Value(session.profile_name));
    items.push(json::Value(endpoint_as_typed ? typed : endpoint::record_key(typed)));
    items.push(json::Value(session.profile.account));
    items.push(full_issuer_path ? json::Value(*full_issuer_path) : json::Value());
    items.push(json::Value(plan.consume_prefix));
    items.push(json::Value(plan.resource));
    items.push(json::Value(plan.value_key));
    items.push(json::Value(plan.version));
    items.push(config::intent_projection(plan.body));
    items.push(json::Value(key));
    // If canonical_json fails, the error propagates and no fingerprint, and so no journal, is
    // made.
    const std::string text = TRY(config::canonical_json(items));
    return digest::sha256_hex(text);
}

Result<Journal> Journal::start(const std::filesystem::path& dir, std::string_view hash, std::string_view fingerprint,
                               std::string_view key, const private_file::File& destination,
                               std::string_view expected_version, const AsTyped& as_typed) {
    // Whatever stands there, the delivery is refused; a journal is never
    // resumed, so a request is never sent twice under one key.
    const auto refuse = [&](const std::filesystem::path& found) -> error::Error {
        // The file is read with a size bound, and a read failure is returned unchanged.
        auto read = private_file::read_private(found, kJournalReadLimit);
        if (!read.ok()) return std::move(read).take_error();
        const secret::Secret bytes = std::move(read).take();
        const auto line = last_line(bytes.view());
        if (!line) return invalid();
        const auto record = parse_delivery(*line);
        if (!record) return invalid();
        const bool same = record->fingerprint == fingerprint ||
                          (!as_typed.fingerprint.empty() && record->fingerprint == as_typed.fingerprint);
        // Only a schema 1 record for the same request and key reports the earlier delivery as
        // unconfirmed, together with its claim if one was journaled. Any other readable content is
        // invalid.
        if (record->schema == 1 && same && record->intent == key) return unknown(key, record->claim_uuid.value_or(""));
        return invalid();
    };
    // The record under the other endpoint spelling is checked first. If it exists, that earlier
    // delivery decides the outcome. An lstat failure other than ENOENT refuses instead of assuming
    // the record is absent.
    struct stat st {};
    if (!as_typed.hash.empty() && as_typed.hash != hash) {
        const std::filesystem::path earlier = dir / ("secret-delivery-" + as_typed.hash + ".json");
        if (::lstat(earlier.c_str(), &st) == 0) return refuse(earlier);
        if (errno != ENOENT) return invalid();
    }
    const std::filesystem::path path = dir / ("secret-delivery-" + std::string(hash) + ".json");
    // lstat, not stat, so a symbolic link at the path counts as present and goes to refuse instead
    // of being followed.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return invalid();
        private_file::File file = TRY(private_file::create_private(path));
        Delivery record;
        record.fingerprint = std::string(fingerprint);
        record.intent = std::string(key);
        record.expected_version = std::string(expected_version);
        // A failed identity is carried into started below. The new file is then discarded instead
        // of being left with a record that has no output identity.
        auto output = identity(destination);
        if (output.ok()) record.output_identity = std::move(output).take();
        Journal journal(path, std::move(record), std::move(file));
        // Nothing was sent under this key yet: a journal left empty or cut
        // short here would only block the key for good.
        Status started = output.ok() ? journal.append("issuing", std::nullopt) : Status(output.error());
        // Syncing the directory makes the new journal's name durable before the caller sends
        // anything.
        if (started.ok()) started = private_file::sync_parent(path);
        if (!started.ok()) {
            journal.discard_unsent();
            return std::move(started).take_error();
        }
        return journal;
    }
    return refuse(path);
}

// Each append first checks that the path still names the opened file, and refuses once the file
// exceeds kJournalAppendLimit. It then writes the whole record again, with the new state, as one
// line at the end, so the last line always holds the current state.
Status Journal::append(std::string_view state, std::optional<std::string_view> claim) {
    TRY(private_file::verify_same_private(path_, file_));
    struct stat st {};
    if (::fstat(file_.fd(), &st) != 0) return io_error();
    if (static_cast<std::uint64_t>(st.st_size) > kJournalAppendLimit) return invalid();
    record_.state = std::string(state);
    // A claim that is not a UUID is dropped. Passing no claim clears any earlier claim from the
    // record.
    if (claim && dns_workflows::uuid(*claim)) {
        record_.claim_uuid = std::string(*claim);
    } else {
        record_.claim_uuid.reset();
    }
    secret::Secret line(encode_delivery(record_) + "\n");
    // Seeking to the end before each write keeps earlier lines intact. The flush and the final
    // check make sure the line is on disk, in the same file, before the caller goes on.
    if (::lseek(file_.fd(), 0, SEEK_END) < 0) return io_error();
    if (!private_file::write_all(file_.fd(), line.view()).ok()) return io_error();
    if (!private_file::full_flush(file_.fd()).ok()) return io_error();
    return private_file::verify_same_private(path_, file_);
}

// Removes the journal only while it is still open and still the same file at the path. The result
// is ignored because the caller returns the original error.
void Journal::discard_unsent() {
    if (file_.is_open()) (void)private_file::remove_if_same(path_, file_);
}

Status reserve_consumption(const std::filesystem::path& dir, const config::Profile& profile, std::string_view claim,
                           std::string_view key, std::string_view fingerprint, const private_file::File& destination) {
    // Only a UUID claim can be reserved; anything else is refused before any file is touched.
    if (!dns_workflows::uuid(claim)) return invalid();
    const std::string hash = consumption_hash(profile.endpoint, profile.account, claim);
    // A claim consumed through an earlier build under another spelling of
    // the endpoint is consumed all the same.
    const std::string typed = consumption_hash_as_typed(profile.endpoint, profile.account, claim);
    struct stat st {};
    // For the as-typed marker, any outcome other than a clean ENOENT refuses, including a failing
    // lstat.
    if (typed != hash &&
        (::lstat((dir / ("secret-consumption-" + typed + ".json")).c_str(), &st) == 0 || errno != ENOENT))
        return private_file::refused();
    json::Value marker = json::Value::object();
    marker.set("claim_uuid", json::Value(claim));
    marker.set("fingerprint", json::Value(fingerprint));
    marker.set("intent", json::Value(key));
    // The destination identity is taken before the marker is written, so a failing fstat leaves no
    // marker behind.
    marker.set("output_identity", json::Value(TRY(identity(destination))));
    marker.set("schema", json::Value(1));
    // The exclusive creation is the lock: of two consumers of one claim only
    // the first gets here.
    return private_file::write_new_private(dir / ("secret-consumption-" + hash + ".json"),
                                           json::write_compact(marker));
}

}  // namespace secret_claims
