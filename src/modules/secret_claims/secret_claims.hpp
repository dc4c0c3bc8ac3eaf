// The secret_claims command module: values the portal releases only once
// (passwords, transfer codes, panel links, webhook signing keys, installer
// tokens, setup documents with a password) go into a new owner-only file and
// are never shown. Each value is issued at most once per request key and
// consumed at most once per claim; a local journal and a consumption marker
// in the configuration directory make that hold across processes and crashes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/inventory.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/rfc3339.hpp"
#include "core/secret.hpp"
#include "state/config.hpp"
#include "state/download.hpp"
#include "state/mutation_identity.hpp"
#include "state/private_file.hpp"

namespace app {
class App;
}
namespace workflow {
struct Session;
}

namespace secret_claims {

// --- plan and errors ---

// The request plan of one delivering command. The body is wiped when the plan
// is dropped.
struct Plan {
    std::string consume_prefix;                  // the claim collection, e.g. "/credential-claims"
    std::string version;                         // --version without surrounding quotes, or ""
    std::string resource;                        // the argument as typed; the claim for consume
    std::optional<std::string> issuer_path;      // account-relative; absent for consume
    std::optional<std::string> expected_key_id;  // set from a webhook issuer answer
    json::Value body = json::Value::object();
    std::optional<json::Value> review;  // an installer token's server review
    std::string value_key;

    Plan() = default;
    Plan(Plan&&) = default;
    Plan& operator=(Plan&&) = delete;
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    ~Plan();
};

// "Use the exact resource, current --version and a new private --file;
// one-time contents are never printed." (exit code 2)
error::Error invalid();
// The not-confirmed error (exit code 4) naming the request key and, when the
// claim is a canonical lower-case UUID, the claim.
error::Error unknown(std::string_view key, std::string_view claim);
// --version without leading and trailing '"': 1 to 256 bytes, no control.
Result<std::string> version(const inventory::Matches& flags);
// At most 128 bytes and no control character.
bool scalar(std::string_view text);
// What a mutation binding accepts as a key: 16 to 128 of letters, digits,
// ".", "_", ":" and "-".
bool binding_key(std::string_view text);

// --- commands ---

// True for the one-time delivery commands and the two credential reads.
bool handles(std::string_view path, const inventory::Matches& flags);
// nullopt when the command is not this module's; otherwise the document to
// print, or the error that ends the command.
Result<std::optional<json::Value>> try_execute(app::App& app, const inventory::Matches& flags,
                                               const workflow::Session& session, std::string_view path,
                                               const std::vector<std::string>& arguments);
// Every full path must have an enabled POST in the account's capability list.
Status capability(app::App& app, const inventory::Matches& flags, const workflow::Session& session,
                  const std::vector<std::string>& paths);

// --- requests and values ---

using Headers = std::map<std::string, std::string>;

// What a delivery request checks around its one exchange.
struct Guards {
    const download::Destination* destination = nullptr;
    const std::filesystem::path* journal_path = nullptr;
    const private_file::File* journal_file = nullptr;
    const mutation_identity::MutationPin* pin = nullptr;
    const private_file::PrivateLock* lock = nullptr;
};

inline constexpr std::size_t kReplyLimit = 16u * 1024u * 1024u;
// A consume answer holds up to 16 MiB of Base64 text plus its envelope.
inline constexpr std::size_t kConsumeReplyLimit = 32u * 1024u * 1024u;

// One request before any local record exists: one attempt, no guard.
Result<json::Value> json_once(app::App& app, const inventory::Matches& flags, const workflow::Session& session,
                              std::string_view method, std::string_view path, const json::Value* body,
                              const Headers& headers);
// One delivery request bound to the expected principal, with the guards
// checked immediately before and after the exchange.
Result<json::Value> json_guarded(app::App& app, const inventory::Matches& flags, const workflow::Session& session,
                                 std::string_view method, std::string_view path, const json::Value* body,
                                 const Headers& headers, std::string_view expected_principal, const Guards& guards,
                                 std::size_t limit);
// An absolute https URL with a host, no user name or password, no control.
bool protected_https(std::string_view text);
// The bytes to write for the consume answer's "data" (null: missing).
Result<secret::Secret> payload(const json::Value* data, const Plan& plan, rfc3339::Time now);

// --- journal and consumption markers ---

// One journal line, members in this order.
struct Delivery {
    std::uint8_t schema = 1;
    std::string fingerprint;
    std::string intent;
    std::string output_identity;
    std::string expected_version;
    std::string state;
    std::optional<std::string> claim_uuid;

    bool operator==(const Delivery&) const = default;
};

// The compact line (without its line feed).
std::string encode_delivery(const Delivery& record);
// A record from one line: an object with exactly these members in any order
// ("claim_uuid" may be missing or null), or the seven values as an array in
// field order; surrounding blanks allowed. nullopt when anything else.
std::optional<Delivery> parse_delivery(std::string_view line);
// The last line of a journal that is not empty, or nullopt when none.
std::optional<std::string_view> last_line(std::string_view bytes);

inline constexpr std::uint64_t kJournalReadLimit = 16384;
inline constexpr std::uint64_t kJournalAppendLimit = 12000;

// The hashes that name a journal (by request key) and a marker (by claim).
// The endpoint counts by its origin key (endpoint::origin_key): every
// spelling of one server names the same records, so that none of them can
// issue or consume a second time.
std::string journal_hash(std::string_view endpoint, std::string_view account, std::string_view key);
std::string consumption_hash(std::string_view endpoint, std::string_view account, std::string_view claim);
// The same hashes of the endpoint text as typed, which is how earlier
// builds named the records; equal to the above for a text already in the
// origin key's spelling.
std::string journal_hash_as_typed(std::string_view endpoint, std::string_view account, std::string_view key);
std::string consumption_hash_as_typed(std::string_view endpoint, std::string_view account, std::string_view claim);
// SHA-256 of "device:inode" of the open file.
Result<std::string> identity(const private_file::File& file);
// Binds the journal and marker to the whole request, the endpoint by its
// origin key (or as typed, for records of earlier builds); full_issuer_path
// is absent for the consume command.
Result<std::string> request_fingerprint(const workflow::Session& session,
                                        const std::optional<std::string>& full_issuer_path, const Plan& plan,
                                        std::string_view key, bool endpoint_as_typed = false);

// How an earlier build named and bound the same request: the journal hash
// and the fingerprint of the endpoint as typed. Empty when they are the
// current ones.
struct AsTyped {
    std::string hash;
    std::string fingerprint;
};

// The open journal of one delivery.
class Journal {
public:
    // Creates "secret-delivery-{hash}.json" with its "issuing" line; an
    // existing journal refuses the delivery, and so does one that an earlier
    // build kept under as_typed.hash. A journal that this start created but
    // could not complete (a full disk) is removed again.
    static Result<Journal> start(const std::filesystem::path& dir, std::string_view hash, std::string_view fingerprint,
                                 std::string_view key, const private_file::File& destination,
                                 std::string_view expected_version, const AsTyped& as_typed = {});
    Status append(std::string_view state, std::optional<std::string_view> claim);
    // Removes the journal while its path still names this file. Only for a
    // delivery that ends before any request of it may have left: its journal
    // would refuse the rerun for good while recording nothing.
    void discard_unsent();

    const std::filesystem::path& path() const { return path_; }
    const private_file::File& file() const { return file_; }
    const Delivery& record() const { return record_; }

private:
    Journal(std::filesystem::path path, Delivery record, private_file::File file)
        : path_(std::move(path)), record_(std::move(record)), file_(std::move(file)) {}
    std::filesystem::path path_;
    Delivery record_;
    private_file::File file_;
};

// Creates the claim's "secret-consumption-{hash}.json" exclusively; an
// existing marker refuses, and so does one that an earlier build wrote under
// the endpoint as typed.
Status reserve_consumption(const std::filesystem::path& dir, const config::Profile& profile, std::string_view claim,
                           std::string_view key, std::string_view fingerprint, const private_file::File& destination);

}  // namespace secret_claims
