/*
 * Pins an idempotency key to one mutation: the first use of a key under an endpoint and account
 * leaves an owner-only binding file recording the method, path and principal, and every later use
 * must find that same request there. MutationPin::acquire validates its inputs and consults a
 * binding left under the endpoint as typed. Then, under the binding's lock, it reads or
 * exclusively creates the file that binding_name names, parses it back, and keeps the lock, the
 * open file and the bytes in the pin. verify re-checks that lock and file are still the ones their
 * paths name and that the bytes are unchanged. Nearly every failure becomes held(), exit 6, so no
 * replacement request goes out.
 */
#include "state/mutation_identity.hpp"

#include <charconv>

#include "core/principal.hpp"
#include "core/rfc3339.hpp"
#include "state/config.hpp"
#include "state/endpoint.hpp"
#include "core/digest.hpp"
#include "core/json.hpp"

namespace mutation_identity {

namespace fs = std::filesystem;

namespace {

// Leads every binding digest input, so changing this tag renames every binding file and existing
// bindings would no longer be found.
constexpr std::string_view kHashTag = "orvanta-mutation-binding-v1";
constexpr std::size_t kMaxPath = 4096;

// The canonical decimal form of a positive signed 64-bit integer.
bool canonical_positive_id(std::string_view s) {
    // Length 1 to 19 with no leading '0', so "0" and "007" fail. For 19 digits, comparing strings
    // of equal length is numeric: "9223372036854775808" fails and the maximum itself passes.
    if (s.empty() || s.size() > 19 || s[0] == '0') return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return s.size() < 19 || s <= "9223372036854775807";
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Only ASCII letters are folded; every other byte must match exactly.
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool valid_method(std::string_view method) {
    return method == "PUT" || method == "POST" || method == "PATCH" || method == "DELETE";
}

// For account 7, "/api/v1/accounts/7/invoices" passes. "/api/v1/accounts/7/" fails on its trailing
// slash, and "/api/v1/accounts/70/x" fails the prefix, so a path always names this very account.
bool valid_path(std::string_view path, std::string_view account) {
    std::string prefix = "/api/v1/accounts/";
    prefix.append(account);
    prefix.push_back('/');
    return path.size() <= kMaxPath && path.starts_with(prefix) && path.find('?') == std::string_view::npos &&
           !path.ends_with('/');
}

// The digest covers endpoint, account and key only, so one key has one
// binding file whatever request it is later offered with.
std::string binding_name(std::string_view endpoint, std::string_view account, std::string_view key) {
    json::Array input;
    input.emplace_back(kHashTag);
    input.emplace_back(endpoint);
    // The account goes in as a JSON number, not a string; acquire checks that it is a canonical
    // positive id before any name is built.
    input.push_back(*json::Value::number(account));
    input.emplace_back(key);
    return "mutation-binding-" + digest::sha256_hex(json::write_compact(json::Value(std::move(input)))) + ".json";
}

// The bytes of a binding that already exists, read through the file held
// open and checked to be the one the path still names.
Result<std::string> read_existing(const fs::path& path, private_file::File& file) {
    // Any failure to open, read or match the file becomes held() rather than the underlying error,
    // so an unreadable binding blocks its key instead of being recreated.
    auto opened = private_file::open_private_read(path);
    if (!opened.ok()) return held();
    file = std::move(opened).take();
    auto bytes = private_file::read_private(path, kBindingLimit);
    if (!bytes.ok()) return held();
    // read_private reads by path, so identity is checked after the read: a file swapped in between
    // is refused.
    if (!private_file::verify_same_private(path, file).ok()) return held();
    return std::string(bytes->view());
}

// A new binding: created exclusively and kept open. Whatever was created
// stays on disk after a failure, so the key can never be bound anew.
Result<std::string> create_new(const fs::path& path, const Binding& binding, private_file::File& file) {
    // A binding that appeared meanwhile makes creation fail, and the request is held rather than
    // overwriting it.
    auto created = private_file::create_private(path);
    if (!created.ok()) return held();
    file = std::move(created).take();
    std::string bytes = encode_binding(binding);
    if (!private_file::write_all(file.fd(), bytes).ok() || !private_file::full_flush(file.fd()).ok()) return held();
    // A failed parent sync passes on its own error, not held(); the file already written stays.
    TRY(private_file::sync_parent(path));
    return bytes;
}

// The recorded binding is the one wanted, but for the principal, which the
// caller weighs.
bool same_request(const Binding& recorded, const Binding& wanted) {
    // Any schema other than kBindingSchema holds the key. The principal is only required to be a
    // valid id here.
    return recorded.schema == kBindingSchema && recorded.endpoint == wanted.endpoint &&
           recorded.account_id == wanted.account_id && recorded.key == wanted.key &&
           recorded.method == wanted.method && recorded.path == wanted.path &&
           principal::valid_id(recorded.principal_id);
}

}  // namespace

std::uint64_t input_limit(bool confirm_original, std::string_view method, std::string_view path) {
    // Without confirm_original the limit is always 1 MiB.
    if (!confirm_original) return config::kInputBound1MiB;
    constexpr std::string_view kPrefix = "/workspaces/";
    constexpr std::string_view kSuffix = "/signatures/images";
    // The method matches in any case: POST "/workspaces/42/signatures/images" gets the image
    // bound. "/workspaces/042/signatures/images" and "/workspaces//signatures/images" (not longer
    // than prefix plus suffix) fall to 3 MiB.
    if (iequals(method, "post") && path.size() > kPrefix.size() + kSuffix.size() &&
        path.substr(0, kPrefix.size()) == kPrefix && path.substr(path.size() - kSuffix.size()) == kSuffix &&
        canonical_positive_id(path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size())))
        return config::kInputBoundImages;
    return config::kInputBound3MiB;
}

error::Error held() {
    // Exit 6 for every refusal of the binding, including those where the file exists but does not
    // match.
    return error::Error(6,
                        "The original request connection binding needs review. Preserve the original metadata; no "
                        "replacement mutation was submitted.");
}

bool valid_key(std::string_view key) {
    // For example, a 15-character key or one containing a space fails.
    if (key.size() < 16 || key.size() > 128) return false;
    for (char c : key) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && c != '.' && c != '_' && c != ':' && c != '-') return false;
    }
    return true;
}

error::Error key_refused() {
    return error::Error::usage(
        "--idempotency-key must be 16 to 128 characters of ASCII letters, digits, \".\", \"_\", \":\" and \"-\"; no "
        "request was submitted.");
}

std::string encode_binding(const Binding& binding) {
    // Members are written in a fixed order with integers bare. std::to_string promotes the uint8_t
    // schema, so it is written as decimal digits, not a character.
    std::string out = "{\"schema\":";
    out += std::to_string(binding.schema);
    out += ",\"endpoint\":";
    out += json::quote(binding.endpoint);
    out += ",\"account_id\":";
    out += std::to_string(binding.account_id);
    out += ",\"key\":";
    out += json::quote(binding.key);
    out += ",\"method\":";
    out += json::quote(binding.method);
    out += ",\"path\":";
    out += json::quote(binding.path);
    out += ",\"principal_id\":";
    out += json::quote(binding.principal_id);
    out += '}';
    return out;
}

std::optional<Binding> parse_binding(std::string_view bytes) {
    json::ParseOptions options;
    options.reject_duplicate_keys = true;
    auto parsed = json::parse(bytes, options);
    if (!parsed.ok()) return std::nullopt;
    const json::Value& doc = parsed.value();
    // Duplicates are refused and all seven names are looked up below, so an object with any
    // unknown member fails.
    if (!doc.is_object() || doc.size() != 7) return std::nullopt;

    const json::Value* schema = doc.find("schema");
    const json::Value* account = doc.find("account_id");
    if (!schema || !schema->is_number() || !account || !account->is_number()) return std::nullopt;
    auto schema_value = schema->as_uint64();
    auto account_value = account->as_int64();
    // A schema above 255 or an account outside int64 is refused. A negative account parses but
    // cannot match a wanted binding built from a positive id.
    if (!schema_value || *schema_value > 255 || !account_value) return std::nullopt;

    Binding binding;
    binding.schema = static_cast<std::uint8_t>(*schema_value);
    binding.account_id = *account_value;
    const std::pair<std::string_view, std::string*> texts[] = {{"endpoint", &binding.endpoint},
                                                               {"key", &binding.key},
                                                               {"method", &binding.method},
                                                               {"path", &binding.path},
                                                               {"principal_id", &binding.principal_id}};
    for (const auto& [name, out] : texts) {
        const json::Value* v = doc.find(name);
        if (!v || !v->is_string()) return std::nullopt;
        *out = v->as_string();
    }
    return binding;
}

Result<MutationPin> MutationPin::acquire(const fs::path& dir, std::string_view endpoint, std::string_view account,
                                         std::string_view key, std::string_view principal_id,
                                         std::string_view method, std::string_view path) {
    // Invalid input is held() as well, before any file or directory is touched.
    if (!canonical_positive_id(account) || !principal::valid_id(principal_id) || !valid_key(key) ||
        !valid_method(method) || !valid_path(path, account))
        return held();
    std::int64_t account_id = 0;
    // The conversion cannot fail here, since account already passed canonical_positive_id.
    std::from_chars(account.data(), account.data() + account.size(), account_id);

    Binding wanted;
    wanted.schema = kBindingSchema;
    wanted.account_id = account_id;
    wanted.key = std::string(key);
    wanted.method = std::string(method);
    wanted.path = std::string(path);
    wanted.principal_id = std::string(principal_id);

    TRY(private_file::ensure_private_dir(dir));
    // Every spelling of one portal shares its bindings. A binding an earlier
    // build made under the endpoint as typed still holds its key: it must
    // name this very request, and the principal that first used the key is
    // the one it records.
    wanted.endpoint = endpoint::record_key(endpoint);
    std::optional<std::string> first_principal;
    // Only when record_key changed the endpoint is there a separate as-typed binding to consult.
    if (wanted.endpoint != endpoint) {
        const fs::path typed = dir / binding_name(endpoint, account, key);
        auto exists = config::metadata_exists(typed);
        if (!exists.ok()) return held();
        if (*exists) {
            // This lock covers only the read of the as-typed binding and is released at the end of
            // the block.
            const private_file::PrivateLock typed_lock =
                TRY(private_file::PrivateLock::acquire(fs::path(typed.string() + ".lock"), private_file::kLockWait));
            private_file::File file;
            const std::string bytes = TRY(read_existing(typed, file));
            Binding earlier = wanted;
            earlier.endpoint = std::string(endpoint);
            auto recorded = parse_binding(bytes);
            // The earlier binding must name this request under the endpoint as typed. Its
            // principal then replaces the given one, so the normalized binding records the key's
            // first user.
            if (!recorded || !same_request(*recorded, earlier)) return held();
            first_principal = std::move(recorded->principal_id);
            wanted.principal_id = *first_principal;
        }
    }

    const fs::path binding_path = dir / binding_name(wanted.endpoint, account, key);
    const fs::path lock_path = fs::path(binding_path.string() + ".lock");
    // The lock is moved into the pin and stays held for as long as the pin lives.
    private_file::PrivateLock lock = TRY(private_file::PrivateLock::acquire(lock_path, private_file::kLockWait));

    auto exists = config::metadata_exists(binding_path);
    if (!exists.ok()) return held();
    private_file::File file;
    std::string bytes;
    if (*exists)
        bytes = TRY(read_existing(binding_path, file));
    else
        bytes = TRY(create_new(binding_path, wanted, file));

    // A binding just written is parsed back too: what counts is what the
    // file holds.
    auto recorded = parse_binding(bytes);
    // When an as-typed binding supplied the principal, an existing normalized binding must record
    // that same principal.
    if (!recorded || !same_request(*recorded, wanted) ||
        (first_principal && recorded->principal_id != *first_principal))
        return held();

    MutationPin pin(binding_path, std::move(bytes), std::move(recorded->principal_id), std::move(lock),
                    std::move(file));
    // The pin is verified once before it is returned, so a binding replaced during acquire is
    // refused.
    TRY(pin.verify());
    return pin;
}

MutationPin& MutationPin::operator=(MutationPin&& other) noexcept {
    if (this != &other) {
        // This pin's file is closed before the other pin's lock and file are moved in;
        // self-assignment is skipped.
        file_.close();
        lock_ = std::move(other.lock_);
        file_ = std::move(other.file_);
        binding_path_ = std::move(other.binding_path_);
        expected_ = std::move(other.expected_);
        principal_id_ = std::move(other.principal_id_);
    }
    return *this;
}

Status MutationPin::verify() const {
    // The lock file, then the binding file, must still be the ones their paths name.
    if (!private_file::verify_same_private(lock_.path(), lock_.file()).ok()) return held();
    if (!private_file::verify_same_private(binding_path_, file_).ok()) return held();
    auto bytes = private_file::read_private(binding_path_, kBindingLimit);
    if (!bytes.ok() || bytes->view() != expected_) return held();
    // Checked again after the read, because read_private opens by path and the file could be
    // replaced in between.
    if (!private_file::verify_same_private(binding_path_, file_).ok()) return held();
    return ok_status();
}

}  // namespace mutation_identity
