// The private configuration directory and the credential-free "config.json"
// in it (named profiles and the active one), profile selection, account
// paths, credential keys, and protected JSON input with its wiping helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "core/io.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace config {

// The request intent ledger's types (intents.hpp).
class IntentHandle;
struct BoundIntent;
struct IntentScope;
// The UTC clock of the intent ledger; a null function is the system clock.
using IntentClock = std::function<std::chrono::sys_time<std::chrono::nanoseconds>()>;

// The portal of a profile name that "config.json" does not contain.
inline constexpr std::string_view kDefaultEndpoint = "https://portal.orvanta.com";

// One named connection. Empty account and client id mean none: they are not
// written and read back as empty.
struct Profile {
    std::string endpoint;
    std::string account;
    std::string client_id;

    bool operator==(const Profile&) const = default;
};

// The content of "config.json".
struct Config {
    std::string active = "default";
    std::map<std::string, Profile> profiles;  // byte order of the names

    bool operator==(const Config&) const = default;
};

// What one command runs with: the loaded configuration, the selected profile
// name and the effective profile (flags applied, endpoint validated, a
// numeric account in canonical form).
struct Selection {
    Config config;
    std::string profile_name;
    Profile profile;
};

// 1 to 64 bytes: an ASCII letter or digit, then letters, digits, ".", "_", "-".
bool valid_profile_name(std::string_view name);

// The exact text that save writes (two-space layout, no final newline).
std::string encode(const Config& config);
// The configuration a "config.json" text holds, checked as load checks it.
Result<Config> decode(std::string_view text);

class ConfigStore {
public:
    explicit ConfigStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

    // The store of the current user; creates nothing.
    static Result<ConfigStore> system();
    // The configuration directory from the given environment values (null
    // when unset) and the user database's home directory (null when none);
    // exit 1 "Cannot locate the user configuration directory." without one.
    static Result<std::filesystem::path> locate(const char* xdg_config_home, const char* home,
                                                const char* passwd_home);

    const std::filesystem::path& dir() const { return dir_; }

    // Absent "config.json": active "default" and no profiles. Takes no lock.
    Result<Config> load() const;
    // Replaces "config.json" with exactly this configuration, under
    // "config-write.lock". Prefer update for read-change-write sequences.
    Status save(const Config& config) const;
    // Under "config-write.lock": reads "config.json" afresh, applies change,
    // and writes the result, so concurrent changes of different profiles all
    // survive. When change fails nothing is written and its error returned.
    Status update(const std::function<Status(Config&)>& change) const;
    // Atomically replaces the plain file name in the directory (temporary
    // file, full flush, rename, directory flush).
    Status atomic_write(std::string_view name, std::string_view bytes) const;

    // Selects the profile of one command. Flags are empty when not given;
    // this form reads ORVANTA_PROFILE from the process environment. A name
    // from the environment that is not UTF-8 is refused like an invalid
    // name, and so, with exit code 2, is an account flag that is a number
    // written another way than canonically (042, +42); a stored account is
    // taken in its canonical form.
    Result<Selection> current(std::string_view profile_flag, std::string_view endpoint_flag,
                              std::string_view account_flag) const;
    // The same with the value of ORVANTA_PROFILE passed in (nullopt: unset).
    Result<Selection> current(std::string_view profile_flag, std::string_view endpoint_flag,
                              std::string_view account_flag, std::optional<std::string_view> env_profile) const;

    // The request intent ledger in this directory (defined in intents.cpp).
    Result<BoundIntent> bound_intent(const IntentScope& scope, std::string_view method, std::string_view path,
                                     const json::Value& body, std::string_view principal, bool create,
                                     const IntentClock& now = {}) const;
    Result<bool> has_bound_intent(const IntentScope& scope, std::string_view method, std::string_view path) const;

private:
    Status write_config(const Config& config) const;

    std::filesystem::path dir_;
};

// True for an optional "+" and ASCII digits of a non-zero unsigned 64-bit
// number (leading zeros allowed).
bool numeric_account(std::string_view account);
// A numeric account without its sign and leading zeros; any other text as it is.
std::string canonical_account(std::string_view account);
// "/api/v1/accounts/" + account + path, once the account is numeric and the
// path a valid API path.
Result<std::string> account_path(std::string_view account, std::string_view path);
// SHA-256 of name NUL endpoint NUL client id, as 64 lower-case hex digits.
std::string credential_key(std::string_view profile_name, const Profile& profile);
// Whether any directory entry is at path (links not followed).
Result<bool> metadata_exists(const std::filesystem::path& path);
// A record keyed by a portal's origin lies at current, unless only the one an
// earlier build named after the endpoint as typed exists, at earlier: that
// one is still the record, honoured where it lies.
Result<std::filesystem::path> current_or_earlier(const std::filesystem::path& current,
                                                 const std::filesystem::path& earlier);

// ---- Protected JSON input ----

inline constexpr std::uint64_t kInputBound1MiB = 1048576;
inline constexpr std::uint64_t kInputBound3MiB = 3145728;
inline constexpr std::uint64_t kInputBoundImages = 7100000;

// The JSON object of a command's input: from_file "-" reads stdin, another
// non-empty text a private file; each "field=value" of sets then replaces a
// top-level field. bound must be one of the three bounds above.
Result<json::Value> input_body_bounded(io::Reader& stdin_reader, std::string_view from_file,
                                       const std::vector<std::string>& sets, std::uint64_t bound);
// One JSON object read from reader, at most limit bytes; blank input is {}.
Result<json::Value> read_json_bounded(io::Reader& reader, std::uint64_t limit);
// True when an object key at any depth names a secret.
bool has_secret_fields(const json::Value& value);
// Overwrites every string with zeros and empties strings, arrays and objects.
void erase_json(json::Value& value);

// Holds an input document and erases it on every path that does not release
// it, so confidential members never outlive the command that read them.
class ErasedDocument {
public:
    explicit ErasedDocument(json::Value value) : value_(std::move(value)) {}
    ErasedDocument(const ErasedDocument&) = delete;
    ErasedDocument& operator=(const ErasedDocument&) = delete;
    ~ErasedDocument() {
        if (value_) erase_json(*value_);
    }
    const json::Value& operator*() const { return *value_; }
    json::Value release() {
        json::Value out = std::move(*value_);
        value_.reset();
        return out;
    }

private:
    std::optional<json::Value> value_;
};
// 2n lower-case hex digits from n bytes of the system's secure randomness.
Result<std::string> random_hex(std::size_t n);
// Two lower-case hex digits per byte.
std::string hex(std::string_view bytes);

}  // namespace config
