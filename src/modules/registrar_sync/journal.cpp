// The synchronisation journal: one small private record per run whose pending
// entry is written before a page request leaves and cleared only once the
// page's outcome is proven. It holds metadata only, never registrar data.
#include <sys/stat.h>

#include <cerrno>

#include "core/digest.hpp"
#include "engine/validators.hpp"
#include "modules/registrar_sync/registrar_sync.hpp"
#include "state/config.hpp"

namespace registrar_sync {

namespace {

// Largest journal, in bytes, read back for a snapshot or a byte comparison.
constexpr std::uint64_t kJournalLimit = 16384;

// Phase names that pending_valid accepts; any other string fails it.
constexpr std::string_view kPhases[] = {"holders",           "domains",           "tokens", "nameservers_start",
                                        "nameservers_collect", "nameservers_apply", "providers"};

using validators::lower_hex;

// Error for a journal whose bytes differ from the snapshot taken before a send.
error::Error changed() {
    return error::Error(4,
                        "The original synchronization journal changed. Preserve its original metadata and inspect the "
                        "original receipt before recovery; local progress was not published.");
}

// A non-string gives nothing, and every caller rejects that.
std::optional<std::string> text_of(const json::Value& value) {
    if (!value.is_string()) return std::nullopt;
    return std::string(value.as_string());
}

// The members of an object in the given order; nothing when a key is
// unknown or a required one is missing. Optional members may be null here.
bool members(const json::Value& value, std::initializer_list<std::string_view> required,
             std::initializer_list<std::string_view> optional, std::vector<const json::Value*>& out) {
    const json::Object& object = value.as_object();
    for (const auto& member : object) {
        bool known = false;
        for (std::string_view k : required) known = known || member.first == k;
        for (std::string_view k : optional) known = known || member.first == k;
        if (!known) return false;
    }
    for (std::string_view k : required) {
        const json::Value* v = value.find(k);
        if (v == nullptr) return false;
        out.push_back(v);
    }
    for (std::string_view k : optional) out.push_back(value.find(k));
    return true;
}

// Accepts the array [phase, cursor, limit, version, key] with an optional sixth item for the
// principal, or the object form. Both fill v in that order, with v[5] null when no principal is
// given.
std::optional<Pending> parse_pending(const json::Value& value) {
    std::vector<const json::Value*> v;
    if (value.is_array()) {
        const json::Array& a = value.as_array();
        if (a.size() != 5 && a.size() != 6) return std::nullopt;
        for (const json::Value& item : a) v.push_back(&item);
        if (v.size() == 5) v.push_back(nullptr);
    } else if (value.is_object()) {
        if (!members(value, {"phase", "cursor", "limit", "version", "idempotency_key"}, {"original_principal_id"}, v))
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    Pending p;
    auto phase = text_of(*v[0]);
    // cursor and limit must be integers; a cursor outside 64 bits gives no value and is rejected
    // below.
    if (!v[1]->is_integer() || !v[2]->is_integer()) return std::nullopt;
    const auto cursor = v[1]->as_int64();
    // A negative or oversized limit has no uint64 value and becomes 256, which the range test
    // below rejects; the test also keeps the uint8_t cast exact.
    const std::uint64_t limit = v[2]->as_uint64().value_or(256);
    auto version = text_of(*v[3]);
    auto key = text_of(*v[4]);
    if (!phase || !cursor || limit > 255 || !version || !key) return std::nullopt;
    p.phase = std::move(*phase);
    p.cursor = *cursor;
    p.limit = static_cast<std::uint8_t>(limit);
    p.version = std::move(*version);
    p.idempotency_key = std::move(*key);
    // A principal given as null or any other non-string fails; only an absent one leaves the field
    // empty.
    if (v[5] != nullptr) {
        auto principal = text_of(*v[5]);
        if (!principal) return std::nullopt;
        p.original_principal_id = std::move(*principal);
    }
    return p;
}

}  // namespace

// NUL separators keep the fields from running together, so ("ab","c") and ("a","bc") hash
// differently. The SHA-256 hex gives a fixed-length name that shows none of the inputs.
std::filesystem::path journal_path(const std::filesystem::path& dir, std::string_view profile,
                                   std::string_view endpoint, std::string_view account, std::string_view run) {
    std::string text(profile);
    for (std::string_view part : {endpoint, account, run}) {
        text.push_back('\0');
        text += part;
    }
    return dir / ("registrar-sync-" + digest::sha256_hex(text) + ".json");
}

// Appends to the whole file name, giving "registrar-sync-<hex>.json.lock".
std::filesystem::path lock_path(const std::filesystem::path& journal) {
    std::filesystem::path p = journal;
    p += ".lock";
    return p;
}

// Always writes the compact object form in a fixed member order, with pending as null when absent
// and original_principal_id only when set, even for a journal read from the array form. Any string
// that is not valid UTF-8 makes the whole encoding fail.
std::optional<std::string> encode_journal(const Journal& journal) {
    std::string out = "{\"schema\":";
    auto add = [&out](std::string_view text) {
        if (!json::valid_utf8(text)) return false;
        json::append_quoted(out, text);
        return true;
    };
    if (!add(journal.schema)) return std::nullopt;
    out += ",\"endpoint\":";
    if (!add(journal.endpoint)) return std::nullopt;
    out += ",\"context_account_id\":";
    if (!add(journal.context_account_id)) return std::nullopt;
    out += ",\"run_id\":";
    if (!add(journal.run_id)) return std::nullopt;
    out += ",\"pending\":";
    if (!journal.pending) {
        out += "null}";
        return out;
    }
    const Pending& p = *journal.pending;
    out += "{\"phase\":";
    if (!add(p.phase)) return std::nullopt;
    out += ",\"cursor\":" + std::to_string(p.cursor);
    out += ",\"limit\":" + std::to_string(p.limit);
    out += ",\"version\":";
    if (!add(p.version)) return std::nullopt;
    out += ",\"idempotency_key\":";
    if (!add(p.idempotency_key)) return std::nullopt;
    if (p.original_principal_id) {
        out += ",\"original_principal_id\":";
        if (!add(*p.original_principal_id)) return std::nullopt;
    }
    out += "}}";
    return out;
}

// Reads the object form or a five-item array [schema, endpoint, context_account_id, run_id,
// pending]. A null or absent pending leaves none. Duplicate keys, or nesting past depth 4, fail
// the parse.
std::optional<Journal> parse_journal(std::string_view bytes) {
    auto parsed = json::parse(bytes, json::ParseOptions{.reject_duplicate_keys = true, .max_depth = 4});
    if (!parsed.ok()) return std::nullopt;
    const json::Value& value = parsed.value();
    std::vector<const json::Value*> v;
    if (value.is_array()) {
        if (value.as_array().size() != 5) return std::nullopt;
        for (const json::Value& item : value.as_array()) v.push_back(&item);
    } else if (value.is_object()) {
        if (!members(value, {"schema", "endpoint", "context_account_id", "run_id"}, {"pending"}, v))
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    Journal j;
    auto schema = text_of(*v[0]);
    auto endpoint = text_of(*v[1]);
    auto account = text_of(*v[2]);
    auto run = text_of(*v[3]);
    if (!schema || !endpoint || !account || !run) return std::nullopt;
    j.schema = std::move(*schema);
    j.endpoint = std::move(*endpoint);
    j.context_account_id = std::move(*account);
    j.run_id = std::move(*run);
    if (v[4] != nullptr && !v[4]->is_null()) {
        auto pending = parse_pending(*v[4]);
        if (!pending) return std::nullopt;
        j.pending = std::move(*pending);
    }
    return j;
}

// Requires a known phase, a cursor that cursor_valid accepts for that phase, a limit from 1 to 25,
// a version of 64 and a key of 48 lowercase hex digits, and a personal principal if one is set.
bool pending_valid(const Pending& p) {
    bool phase = false;
    for (std::string_view name : kPhases) phase = phase || p.phase == name;
    return phase && cursor_valid(p.phase, p.cursor) && p.limit >= 1 && p.limit <= 25 && lower_hex(p.version, 64) &&
           lower_hex(p.idempotency_key, 48) && (!p.original_principal_id || personal(*p.original_principal_id));
}

// Returns the file's exact bytes, but only when they parse to a journal equal to expected.
// journal_unchanged later compares against these bytes, not against the parsed value.
Result<std::string> journal_snapshot(const std::filesystem::path& path, const Journal& expected) {
    auto bytes = private_file::read_metadata(path, kJournalLimit);
    if (!bytes.ok()) return not_verified();
    std::string snapshot(bytes->view());
    const auto found = parse_journal(snapshot);
    if (!found || *found != expected) return not_verified();
    return snapshot;
}

// The lock is checked before and after. The file is replaced through the config store's atomic
// write using only the path's file name, so path must lie in dir.
Status write_journal(const private_file::PrivateLock& lock, const std::filesystem::path& dir,
                     const std::filesystem::path& path, const Journal& journal) {
    TRY(private_file::verify_same_private(lock.path(), lock.file()));
    const auto bytes = encode_journal(journal);
    if (!bytes) return error::Error::json();
    const config::ConfigStore store(dir);
    TRY(store.atomic_write(path.filename().string(), *bytes));
    return private_file::verify_same_private(lock.path(), lock.file());
}

// Compares raw bytes, so even a reformatted file with the same content counts as changed.
Status journal_unchanged(const private_file::PrivateLock& lock, const std::filesystem::path& path,
                         std::string_view snapshot) {
    TRY(private_file::verify_same_private(lock.path(), lock.file()));
    auto bytes = private_file::read_metadata(path, kJournalLimit);
    if (!bytes.ok()) return not_verified();
    if (bytes->view() != snapshot) return changed();
    return private_file::verify_same_private(lock.path(), lock.file());
}

}  // namespace registrar_sync
