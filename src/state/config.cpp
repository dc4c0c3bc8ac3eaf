/*
 * Loads, validates, selects and saves the CLI's credential-free profile configuration, and reads
 * bounded JSON request bodies while keeping secret fields out of command-line flags. ConfigStore
 * locates a per-user directory. load() reads config.json through decode(), and save() and update()
 * take a lock file before write_config() replaces the file atomically with encode()'s output.
 * select() layers the profile, endpoint and account flags and the ORVANTA_PROFILE value over the
 * loaded configuration to produce a Selection. input_body_bounded() builds a request object from a
 * file or stdin plus --set pairs, erasing partial bodies on every failure path.
 */
#include "core/text.hpp"
#include "state/config.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "core/digest.hpp"
#include "state/endpoint.hpp"
#include "core/output.hpp"
#include "state/private_file.hpp"
#include "core/secret.hpp"

namespace config {

namespace fs = std::filesystem;

namespace {

// Upper bound, 1 MiB, on the bytes load() and atomic_write() will read from an existing
// configuration file.
constexpr std::uint64_t kConfigLimit = 1048576;
const char* const kConfigName = "config.json";
// Lock file inside the configuration directory that serializes save() and update() writers.
const char* const kLockName = "config-write.lock";

error::Error invalid_config() { return error::Error(2, "Invalid credential-free CLI configuration."); }
error::Error unsafe_local() { return error::Error(1, "The local file operation could not be completed safely."); }

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ---- Reading "config.json" ----

// The parser keeps the last of repeated keys, which is what the profiles map
// wants; in every other object a repeated key is refused. The text is
// already known to be valid JSON, so this walk only tracks structure.
bool repeated_key_outside_profiles(std::string_view text) {
    // One frame per open object or array; keys collects names already seen so a repeat can be
    // detected, and allow_repeats is set only for the profiles map.
    struct Frame {
        bool object;
        bool allow_repeats;
        bool expect_key;
        std::size_t index;
        std::string key;
        std::set<std::string> keys;
    };
    std::vector<Frame> stack;
    // A container opened while only the root is on the stack is a direct child of the root; it is
    // the profiles map when the root object's current key is profiles, or when the root array is
    // at index 1, the positional [active, profiles] form.
    auto open = [&](bool object) {
        bool profiles = false;
        if (stack.size() == 1) {
            const Frame& top = stack.back();
            profiles = top.object ? top.key == "profiles" : top.index == 1;
        }
        // Objects start expecting a key; arrays start at index 0.
        stack.push_back(Frame{object, profiles, object, 0, {}, {}});
    };
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c == '{' || c == '[') {
            open(c == '{');
            ++i;
        } else if (c == '}' || c == ']') {
            stack.pop_back();
            ++i;
        } else if (c == ',') {
            // A comma in an object means a key follows; in an array it moves to the next index,
            // which open() uses for the positional form.
            if (stack.back().object)
                stack.back().expect_key = true;
            else
                ++stack.back().index;
            ++i;
        } else if (c == ':') {
            // After a colon the next string is a value, so it is not recorded as a key.
            stack.back().expect_key = false;
            ++i;
        } else if (c == '"') {
            // Finds the closing quote, stepping over each backslash escape so an escaped quote
            // does not end the string.
            std::size_t end = i + 1;
            while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
            ++end;
            // Only strings in key position are decoded; the whole quoted slice is parsed so that
            // an escaped spelling of a name compares equal to the plain one.
            if (!stack.empty() && stack.back().object && stack.back().expect_key) {
                auto key = json::parse(text.substr(i, end - i));
                if (!key.ok()) return true;
                Frame& top = stack.back();
                // For example {"active":"x","active":"y"} fails here at the second key, while two
                // entries of the same name directly inside profiles pass.
                if (!top.keys.insert(key->as_string()).second && !top.allow_repeats) return true;
                top.key = key->as_string();
            }
            i = end;
        } else {
            ++i;
        }
    }
    return false;
}

// Accepts a profile as an object whose members are all strings, with endpoint required and only
// endpoint, account and client_id allowed, or as a positional array; any other type is invalid.
Result<Profile> read_profile(const json::Value& v) {
    Profile p;
    if (v.is_object()) {
        bool endpoint = false;
        for (const auto& [key, field] : v.as_object()) {
            if (!field.is_string()) return invalid_config();
            if (key == "endpoint") {
                p.endpoint = field.as_string();
                endpoint = true;
            } else if (key == "account") {
                p.account = field.as_string();
            } else if (key == "client_id") {
                p.client_id = field.as_string();
            } else {
                return invalid_config();
            }
        }
        if (!endpoint) return invalid_config();
        return p;
    }
    // The positional form: [endpoint, account, client_id], trailing ones optional.
    if (v.is_array()) {
        const auto& items = v.as_array();
        // One to three strings; for example a two-item array sets endpoint and account and leaves
        // client_id at its default.
        if (items.empty() || items.size() > 3) return invalid_config();
        std::string* fields[] = {&p.endpoint, &p.account, &p.client_id};
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!items[i].is_string()) return invalid_config();
            *fields[i] = items[i].as_string();
        }
        return p;
    }
    return invalid_config();
}

// Parses the document, refuses repeated keys outside profiles, then accepts either an object with
// only active and profiles or an array of at most two items; absent parts keep Config's defaults.
Result<Config> read_config(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed.ok() || repeated_key_outside_profiles(text)) return invalid_config();
    const json::Value& doc = parsed.value();
    Config config;
    const json::Value* active = nullptr;
    const json::Value* profiles = nullptr;
    if (doc.is_object()) {
        for (const auto& [key, value] : doc.as_object()) {
            if (key == "active")
                active = &value;
            else if (key == "profiles")
                profiles = &value;
            else
                return invalid_config();
        }
    } else if (doc.is_array()) {
        // The positional form: [active, profiles].
        const auto& items = doc.as_array();
        if (items.size() > 2) return invalid_config();
        if (!items.empty()) active = &items[0];
        if (items.size() > 1) profiles = &items[1];
    } else {
        return invalid_config();
    }
    if (active) {
        if (!active->is_string()) return invalid_config();
        config.active = active->as_string();
    }
    if (profiles) {
        if (!profiles->is_object()) return invalid_config();
        // Any single invalid profile fails the whole configuration through TRY.
        for (const auto& [name, value] : profiles->as_object()) config.profiles[name] = TRY(read_profile(value));
    }
    return config;
}

// ---- The configuration directory ----

bool usable_dir(const char* value) { return value != nullptr && value[0] == '/'; }

// Chooses the profile name by precedence: the --profile flag, then a non-empty environment value,
// then the stored active name; the chosen name must still pass valid_profile_name.
Result<Selection> select(const ConfigStore& store, std::string_view profile_flag, std::string_view endpoint_flag,
                         std::string_view account_flag, std::optional<std::string_view> env_profile) {
    Selection s;
    s.config = TRY(store.load());
    const error::Error bad_name(2, "Profile names may contain letters, digits, dots, underscores and dashes.");
    if (!profile_flag.empty()) {
        s.profile_name = std::string(profile_flag);
    } else if (env_profile && !env_profile->empty()) {
        // A name that is not even text names no profile; going on with the
        // active one would act on a connection the user did not choose.
        if (!json::valid_utf8(*env_profile)) return bad_name;
        s.profile_name = std::string(*env_profile);
    } else {
        s.profile_name = s.config.active;
    }
    if (!valid_profile_name(s.profile_name)) return bad_name;

    // A name with no stored profile still yields a selection, built on kDefaultEndpoint.
    auto known = s.config.profiles.find(s.profile_name);
    Profile base;
    if (known != s.config.profiles.end())
        base = known->second;
    else
        base.endpoint = std::string(kDefaultEndpoint);

    std::string endpoint = base.endpoint;
    // An endpoint flag may only restate a stored profile's endpoint after validation; for an
    // unknown profile name it supplies the endpoint.
    if (!endpoint_flag.empty()) {
        std::string flag = TRY(endpoint::validate_endpoint(endpoint_flag));
        if (known != s.config.profiles.end() && flag != base.endpoint)
            return error::Error(2,
                                "This profile is pinned to another server. Create a separately named profile for "
                                "the new endpoint.");
        endpoint = std::move(flag);
    }
    // The final endpoint is validated again, covering stored and default endpoints that came
    // without a flag.
    s.profile.endpoint = TRY(endpoint::validate_endpoint(endpoint));
    // One company has one text everywhere: paths, prompts, local records.
    // A number the user types in another spelling is refused rather than
    // rewritten, as the commands that check the account themselves refuse it;
    // a stored profile's account is read in its canonical form, so profiles
    // saved by earlier builds keep working.
    if (account_flag.empty()) {
        s.profile.account = canonical_account(base.account);
    } else {
        // For example --account +0042 canonicalizes to 42, differs from the flag and is refused
        // with a message naming 42.
        std::string canonical = canonical_account(account_flag);
        if (canonical != account_flag)
            return error::Error(2, "Account must be a canonical decimal id such as " + canonical + " (not " +
                                       std::string(account_flag) + "). No request was submitted.");
        s.profile.account = std::move(canonical);
    }
    s.profile.client_id = base.client_id;
    return s;
}

// A text as valid UTF-8, each invalid byte replaced by U+FFFD. An account
// flag can carry any bytes; written as they are they would leave a file that
// no later load accepts.
std::string utf8_text(std::string_view s) {
    // Valid text is returned unchanged; otherwise each byte is examined with a sequence length
    // taken from its lead byte.
    if (json::valid_utf8(s)) return std::string(s);
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        // Length from the lead byte: 0xF0 and up four, 0xE0 three, 0xC0 two, else one; a stray
        // continuation byte gets length one and fails the check below.
        std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        // A truncated or rejected sequence replaces only its first byte and resumes at the next,
        // so a followed by a lone 0xC3 becomes a followed by U+FFFD.
        if (b >= 0x80 && (i + len > s.size() || !json::valid_utf8(s.substr(i, len)))) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

}  // namespace

// Names are 1 to 64 ASCII bytes starting with a letter or digit, then letters, digits, dots,
// underscores or dashes; for example .hidden and a/b fail.
bool valid_profile_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || !ascii_alnum(name[0])) return false;
    for (char c : name)
        if (!ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

// Writes the object form by hand with fixed indentation; every string goes through utf8_text so
// decode() can parse the result, and account and client_id appear only when non-empty.
std::string encode(const Config& config) {
    std::string out = "{\n  \"active\": " + json::quote(utf8_text(config.active)) + ",\n  \"profiles\": {";
    if (config.profiles.empty()) return out + "}\n}";
    out += '\n';
    // left counts the profiles still to write so the last entry gets no trailing comma.
    std::size_t left = config.profiles.size();
    for (const auto& [name, p] : config.profiles) {
        out += "    " + json::quote(utf8_text(name)) + ": {\n";
        out += "      \"endpoint\": " + json::quote(utf8_text(p.endpoint));
        if (!p.account.empty()) out += ",\n      \"account\": " + json::quote(utf8_text(p.account));
        if (!p.client_id.empty()) out += ",\n      \"client_id\": " + json::quote(utf8_text(p.client_id));
        out += "\n    }";
        out += --left ? ",\n" : "\n";
    }
    return out + "  }\n}";
}

// Adds to read_config the checks that the active name and every profile name are valid and every
// stored endpoint validates.
Result<Config> decode(std::string_view text) {
    Config config = TRY(read_config(text));
    if (!valid_profile_name(config.active)) return error::Error(2, "Invalid profile name.");
    for (const auto& [name, p] : config.profiles)
        if (!valid_profile_name(name)) return error::Error(2, "Invalid profile name.");
    for (const auto& [name, p] : config.profiles) TRY(endpoint::validate_endpoint(p.endpoint));
    return config;
}

// Picks the directory from absolute paths only: on macOS HOME, then pw_home, under
// Library/Application Support; elsewhere XDG_CONFIG_HOME, then HOME or pw_home under .config. For
// example XDG_CONFIG_HOME=conf is relative and falls through to HOME.
Result<fs::path> ConfigStore::locate(const char* xdg_config_home, const char* home, const char* pw_home) {
#ifdef __APPLE__
    (void)xdg_config_home;
    const char* base = usable_dir(home) ? home : usable_dir(pw_home) ? pw_home : nullptr;
    if (!base) return error::Error(1, "Cannot locate the user configuration directory.");
    return fs::path(base) / "Library/Application Support" / "orvanta";
#else
    if (usable_dir(xdg_config_home)) return fs::path(xdg_config_home) / "orvanta";
    // A relative home would make the directory depend on the working
    // directory, so it counts as no home.
    const char* base = usable_dir(home) ? home : usable_dir(pw_home) ? pw_home : nullptr;
    if (!base) return error::Error(1, "Cannot locate the user configuration directory.");
    return fs::path(base) / ".config" / "orvanta";
#endif
}

Result<ConfigStore> ConfigStore::system() {
    // Only the environment names the home: a session without HOME (a cron job,
    // a stripped service) must not silently write into another directory.
    return ConfigStore(TRY(locate(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"), nullptr)));
}

// A missing config.json loads as a default Config; an existing one is read with the 1 MiB limit
// into secret storage and decoded, so a malformed file is an error rather than defaults.
Result<Config> ConfigStore::load() const {
    fs::path path = dir_ / kConfigName;
    if (!TRY(metadata_exists(path))) return Config{};
    secret::Secret bytes = TRY(private_file::read_metadata(path, kConfigLimit));
    return decode(bytes.view());
}

Status ConfigStore::write_config(const Config& config) const { return atomic_write(kConfigName, encode(config)); }

// The lock is held in a named local for the rest of the call so the write happens while it is
// alive.
Status ConfigStore::save(const Config& config) const {
    TRY(private_file::ensure_private_dir(dir_));
    auto lock = TRY(private_file::PrivateLock::acquire(dir_ / kLockName, private_file::kLockWait));
    return write_config(config);
}

// Read-modify-write under the same lock as save(), so concurrent updates each see the previous
// result; if change fails nothing is written.
Status ConfigStore::update(const std::function<Status(Config&)>& change) const {
    TRY(private_file::ensure_private_dir(dir_));
    auto lock = TRY(private_file::PrivateLock::acquire(dir_ / kLockName, private_file::kLockWait));
    Config config = TRY(load());
    TRY(change(config));
    return write_config(config);
}

Status ConfigStore::atomic_write(std::string_view name, std::string_view bytes) const {
    // Rejects names that could leave the directory, such as a/b, .. or any name with a backslash.
    if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
        name == "." || name == "..")
        return error::Error(2, "Invalid configuration filename.");
    TRY(private_file::ensure_private_dir(dir_));
    fs::path target = dir_ / std::string(name);
    if (TRY(metadata_exists(target))) {
        secret::Secret old = TRY(private_file::read_metadata(target, kConfigLimit));
    }
    // 16 random bytes give a 32-character hex suffix, making the hidden temporary name unlikely to
    // collide with another writer's.
    std::string suffix = TRY(random_hex(16));
    fs::path temporary = dir_ / ("." + std::string(name) + "." + suffix);
    // The temporary sits in the same directory so rename() replaces the target in one step;
    // readers see the old file or the new one, not a partial write.
    TRY(private_file::write_new_private(temporary, bytes));
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        (void)::unlink(temporary.c_str());
        return unsafe_local();
    }
    // Syncing the parent directory makes the rename itself durable.
    return private_file::sync_parent(target);
}

// Reads ORVANTA_PROFILE from the environment; the other overload takes that value from the caller
// instead.
Result<Selection> ConfigStore::current(std::string_view profile_flag, std::string_view endpoint_flag,
                                       std::string_view account_flag) const {
    const char* env = std::getenv("ORVANTA_PROFILE");
    return select(*this, profile_flag, endpoint_flag, account_flag,
                  env ? std::optional<std::string_view>(env) : std::nullopt);
}

Result<Selection> ConfigStore::current(std::string_view profile_flag, std::string_view endpoint_flag,
                                       std::string_view account_flag,
                                       std::optional<std::string_view> env_profile) const {
    return select(*this, profile_flag, endpoint_flag, account_flag, env_profile);
}

// Accepts an optional leading plus and then only decimal digits whose value is non-zero and fits
// in 64 bits; the check before each step keeps value*10+digit from wrapping. For example +007
// passes, 000 fails as zero, and 18446744073709551616 fails as overflow.
bool numeric_account(std::string_view account) {
    if (!account.empty() && account.front() == '+') account.remove_prefix(1);
    if (account.empty()) return false;
    std::uint64_t value = 0;
    for (char c : account) {
        if (c < '0' || c > '9') return false;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return value != 0;
}

// Non-numeric accounts pass through unchanged; numeric ones lose the plus and leading zeros, and
// since the value is non-zero a non-zero digit always remains, so +0042 becomes 42.
std::string canonical_account(std::string_view account) {
    if (!numeric_account(account)) return std::string(account);
    if (account.front() == '+') account.remove_prefix(1);
    return std::string(account.substr(account.find_first_not_of('0')));
}

// Requires a numeric account but inserts it as given, not canonicalized, once the path passes
// valid_api_path.
Result<std::string> account_path(std::string_view account, std::string_view path) {
    if (!numeric_account(account))
        return error::Error(2, "Select a numeric company account with --account ID or orvanta context use --account NAME.");
    TRY(endpoint::valid_api_path(path));
    return "/api/v1/accounts/" + std::string(account) + std::string(path);
}

// NUL separators keep different field splits apart, so name ab with endpoint c and name a with
// endpoint bc hash differently; the account is not part of the key.
std::string credential_key(std::string_view profile_name, const Profile& profile) {
    std::string material;
    material.append(profile_name).push_back('\0');
    material.append(profile.endpoint).push_back('\0');
    material.append(profile.client_id);
    return digest::sha256_hex(material);
}

// lstat reports a symbolic link itself as present; any error other than ENOENT, such as permission
// denied, is reported as a failure rather than absence.
Result<bool> metadata_exists(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return unsafe_local();
}

// Prefers the current path when it exists, falls back to an existing earlier path, and otherwise
// returns current as the place to create the file.
Result<fs::path> current_or_earlier(const fs::path& current, const fs::path& earlier) {
    if (current == earlier || TRY(metadata_exists(current))) return current;
    if (TRY(metadata_exists(earlier))) return earlier;
    return current;
}

// ---- Protected JSON input ----

namespace {

error::Error not_object_or_trailing() {
    return error::Error(2, "Input must be a JSON object without trailing JSON or text.");
}

error::Error secret_in_flags() {
    return error::Error(2,
                        "Secret fields cannot be supplied through command-line flags, including nested JSON; use a "
                        "protected JSON file or stdin.");
}

// Depth cap passed to the parser for bounded input and for every --set value.
constexpr std::size_t kMaxDepth = 127;

bool blank(std::string_view bytes) {
    for (char c : bytes)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
    return true;
}

Result<json::Value> parse_bounded(std::string_view bytes, std::uint64_t limit) {
    if (bytes.size() > limit) return error::Error(2, "Input exceeds the bounded API JSON limit.");
    // Input that is empty or only whitespace is taken as an empty object.
    if (blank(bytes)) return json::Value::object();
    // A member named twice would let the last one win silently, so what is
    // sent could differ from what the user reviewed in the document.
    auto parsed = json::parse(bytes, json::ParseOptions{.reject_duplicate_keys = true, .max_depth = kMaxDepth});
    // Every parse failure returns the same message, whatever the cause.
    if (!parsed.ok()) return not_object_or_trailing();
    json::Value value = std::move(parsed).take();
    // A valid non-object is erased before the error so its strings do not linger.
    if (!value.is_object()) {
        erase_json(value);
        return error::Error(2, "Input must be a JSON object.");
    }
    return value;
}

// Field names for --set must start with an ASCII letter and continue with letters, digits or
// underscores; for example user_id passes while 2fa and a.b fail.
bool ordinary_field(std::string_view field) {
    if (field.empty()) return false;
    char first = field[0];
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
    for (char c : field)
        if (!ascii_alnum(c) && c != '_') return false;
    return true;
}

// The body being built, wiped on every path that does not hand it out.
struct WipedOnDrop {
    json::Value value;
    bool released = false;
    // Runs on every early return, so a body or value abandoned by TRY or an error return is
    // erased.
    ~WipedOnDrop() {
        if (!released) erase_json(value);
    }
    // After release() the destructor leaves the moved-out value alone.
    json::Value release() {
        released = true;
        return std::move(value);
    }
};

}  // namespace

// Reads at most limit+1 bytes into secret storage; the extra byte lets parse_bounded tell an
// oversized input from one exactly at the limit. With limit 1048576 the loop stops after 1048577
// bytes or end of input.
Result<json::Value> read_json_bounded(io::Reader& reader, std::uint64_t limit) {
    secret::Secret buffer;
    secret::String& bytes = buffer.mutable_view();
    bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, 65536)));
    char chunk[16384];
    bool failed = false;
    while (bytes.size() <= limit) {
        // Each read is capped by the chunk size and by what remains to reach limit+1.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, limit + 1 - bytes.size()));
        auto got = reader.read(chunk, want);
        if (!got.ok()) {
            failed = true;
            break;
        }
        if (*got == 0) break;
        bytes.append(chunk, *got);
    }
    // The stack chunk is wiped whether reading ended normally or failed.
    secret::wipe_bytes(chunk, sizeof chunk);
    if (failed) return unsafe_local();
    return parse_bounded(bytes, limit);
}

Result<json::Value> input_body_bounded(io::Reader& stdin_reader, std::string_view from_file,
                                       const std::vector<std::string>& sets, std::uint64_t bound) {
    // Only the three named bounds are accepted.
    if (bound != kInputBound1MiB && bound != kInputBound3MiB && bound != kInputBoundImages)
        return error::Error(2, "Unsupported API JSON input bound.");
    constexpr std::string_view kSetForm = "--set must be field=value with an ordinary field name.";
    WipedOnDrop body{json::Value::object()};
    // A dash reads from stdin, another non-empty name reads a private file, and an empty name
    // starts from an empty object.
    if (from_file == "-") {
        body.value = TRY(read_json_bounded(stdin_reader, bound));
    } else if (!from_file.empty()) {
        secret::Secret bytes = TRY(private_file::read_private(fs::path(std::string(from_file)), bound));
        body.value = TRY(parse_bounded(bytes.view(), bound));
    }
    for (const std::string& pair : sets) {
        // Splits at the first equals sign, so the value may itself contain one; a=b=c sets a to
        // the text b=c.
        std::size_t eq = pair.find('=');
        if (eq == std::string::npos || !ordinary_field(std::string_view(pair).substr(0, eq)))
            return error::Error(2, std::string(kSetForm));
        std::string field = pair.substr(0, eq);
        std::string_view text = std::string_view(pair).substr(eq + 1);
        auto parsed = json::parse(text, json::ParseOptions{.reject_duplicate_keys = true, .max_depth = kMaxDepth});
        // A value that does not parse strictly is checked once more with duplicates allowed: if it
        // parses that way it held a repeated member and is refused, with the secret message when
        // the field or any nested key is sensitive.
        if (!parsed.ok()) {
            // JSON that only reads by merging a repeated member is refused,
            // neither merged nor sent as the text it was.
            auto merged = json::parse(text, json::ParseOptions{.reject_duplicate_keys = false, .max_depth = kMaxDepth});
            if (merged.ok()) {
                WipedOnDrop dropped{std::move(merged).take()};
                if (output::sensitive_input_key(field) || has_secret_fields(dropped.value)) return secret_in_flags();
                return error::Error(2, std::string(kSetForm));
            }
        }
        // Text that is not JSON at all is kept as a string: name=Alice sets the string Alice,
        // while count=3 sets the number 3.
        WipedOnDrop value{parsed.ok() ? std::move(parsed).take() : json::Value(text)};
        if (output::sensitive_input_key(field) || has_secret_fields(value.value)) return secret_in_flags();
        // A field already present, from the file or an earlier --set, is erased before being
        // replaced, so later pairs win.
        if (json::Value* old = body.value.find(field)) erase_json(*old);
        body.value.set(field, value.release());
    }
    return body.release();
}

// Walks objects and arrays recursively and is true when any key at any depth is a sensitive input
// key.
bool has_secret_fields(const json::Value& value) {
    if (value.is_object()) {
        for (const auto& [key, member] : value.as_object())
            if (output::sensitive_input_key(key) || has_secret_fields(member)) return true;
    } else if (value.is_array()) {
        for (const auto& item : value.as_array())
            if (has_secret_fields(item)) return true;
    }
    return false;
}

// Strings are wiped and emptied, containers are erased recursively then cleared; numbers, booleans
// and null are left as they are.
void erase_json(json::Value& value) {
    switch (value.type()) {
        case json::Type::String:
            value.wipe();
            value = json::Value(std::string());
            break;
        case json::Type::Array:
            for (auto& item : value.as_array()) erase_json(item);
            value.as_array().clear();
            break;
        case json::Type::Object:
            for (auto&& [key, member] : value.as_object()) erase_json(member);
            value.as_object().clear();
            break;
        default:
            break;
    }
}

// getentropy is called in chunks of at most 256 bytes; n bytes give 2n hex characters, and the raw
// bytes are wiped on success and on failure.
Result<std::string> random_hex(std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t done = 0; done < n;) {
        std::size_t take = std::min<std::size_t>(256, n - done);
        if (::getentropy(bytes.data() + done, take) != 0) {
            secret::wipe(bytes);
            return error::Error(1, "Secure system randomness is unavailable.");
        }
        done += take;
    }
    std::string out = hex(bytes);
    secret::wipe(bytes);
    return out;
}

std::string hex(std::string_view bytes) { return text::hex(bytes); }

}  // namespace config
