// The private files of the profile CSV commands: the reserved output file and
// the import review, written in one exact layout and read back strictly.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <utility>

#include "core/digest.hpp"
#include "modules/profile_csv/detail.hpp"
#include "modules/profile_csv/profile_csv.hpp"
#include "state/config.hpp"

namespace profile_csv {

namespace {

// Upper bound on the entries in a review's changes array; validate_changes rejects a longer array,
// so 500 entries pass and 501 fail.
constexpr std::size_t kMaxChanges = 500;
// Largest preview token, in bytes, that check_review accepts before hashing it.
constexpr std::size_t kMaxToken = 900000;

using detail::lower_hex;
using detail::printable;

// Two spaces per nesting level, so level 2 appends four spaces.
void indent(secret::String& out, std::size_t level) { out.append(2 * level, ' '); }

// The pretty layout of one value; the writer's recursion is bounded by the
// parser's depth limit, since every value written was parsed first.
void put(secret::String& out, const json::Value& v, std::size_t level) {
    // Scalars are written inline. A non-empty array or object opens on the current line, puts each
    // element on its own line at level + 1, and closes at level. Example: the array [1,2] at level
    // 1 becomes "[", then "    1,", then "    2", then "  ]".
    switch (v.type()) {
        case json::Type::Null:
            out += "null";
            return;
        case json::Type::Bool:
            out += v.as_bool() ? "true" : "false";
            return;
        case json::Type::Number:
            out += v.number_text();
            return;
        case json::Type::String:
            out += json::quote(v.as_string());
            return;
        case json::Type::Array: {
            if (v.size() == 0) {
                out += "[]";
                return;
            }
            out += "[\n";
            std::size_t left = v.size();
            for (const json::Value& item : v.as_array()) {
                indent(out, level + 1);
                put(out, item, level + 1);
                // The count is decremented before the test, so only the last element is followed
                // by a bare newline instead of a comma.
                out += --left > 0 ? ",\n" : "\n";
            }
            indent(out, level);
            out += "]";
            return;
        }
        case json::Type::Object: {
            if (v.size() == 0) {
                out += "{}";
                return;
            }
            out += "{\n";
            std::size_t left = v.size();
            // Members come out in the order as_object iterates them; each key is quoted and its
            // value written one level deeper.
            for (const auto& [key, member] : v.as_object()) {
                indent(out, level + 1);
                out += json::quote(key);
                out += ": ";
                put(out, member, level + 1);
                out += --left > 0 ? ",\n" : "\n";
            }
            indent(out, level);
            out += "}";
            return;
        }
    }
}

// Writes one top-level member at indent 1; value_text must already be JSON text, such as a quoted
// string or a number. The default adds a trailing comma, which write_review relies on because
// changes is always written last by hand.
void member(secret::String& out, std::string_view name, std::string_view value_text, bool last = false) {
    indent(out, 1);
    out += json::quote(name);
    out += ": ";
    out += value_text;
    out += last ? "\n" : ",\n";
}

// The exact top-level member set of a review. parse_review requires both this count and each name,
// so a missing, extra or renamed member is rejected.
constexpr std::array<std::string_view, 8> kMembers = {"schema",  "endpoint",      "account", "workspace",
                                                      "version", "preview_token", "key",     "changes"};

}  // namespace

// Usage error listing the command forms; Reserved::create returns it for an empty path or "-".
error::Error invalid() {
    return error::Error::usage(
        "Use mailbox|shared-mailbox profile export WORKSPACE --file NEW.csv; import WORKSPACE --input PRIVATE.csv "
        "--review-file NEW.json, then import WORKSPACE --input REVIEW.json --commit --confirm-workspace WORKSPACE; "
        "bulk WORKSPACE --input JSON --version ETAG. CSV is limited to 64 KiB/500 rows. Preserve the original review "
        "and request key after an uncertain import; never automatically retry.");
}

// Every failed review parse or check in this file returns this same code 6 error, so the caller is
// not told which field failed.
error::Error rejected() {
    return error::Error(6,
                        "The profile response or protected review was not verified. No confidential response was "
                        "displayed; preserve the original review and request key.");
}

// --- the reserved output file ---

Result<Reserved> Reserved::create(std::string_view path) {
    // "-" is refused along with an empty path; the output must be a named file that can be
    // reserved, checked and removed.
    if (path.empty() || path == "-") return invalid();
    private_file::File file = TRY(private_file::reserve_private(std::filesystem::path(path)));
    return Reserved(std::filesystem::path(path), std::move(file));
}

// Carries over the path, the file and the written flag, so the destination's destructor makes the
// keep-or-remove decision.
Reserved::Reserved(Reserved&& other) noexcept
    : path_(std::move(other.path_)), file_(std::move(other.file_)), written_(other.written_) {}

// A reservation whose write never completed is removed, so a failed export does not leave a
// partial or empty file behind; the result of the removal is ignored.
Reserved::~Reserved() {
    // Best effort: the file is ours only while the path still names it.
    if (file_.is_open() && !written_) (void)private_file::remove_if_same(path_, file_);
}

// Order: check that the path still names the reserved file, write from offset zero, flush the file
// to disk, flush the parent directory, check the path again, and only then mark it written. Any
// failure returns early with written_ still false, so the destructor removes the file.
Status Reserved::write(std::string_view bytes) {
    TRY(private_file::verify_same_private(path_, file_));
    const int fd = file_.fd();
    // Each call starts writing at offset zero, so a second call writes from the start of the file.
    if (::lseek(fd, 0, SEEK_SET) != 0) return error::Error::io();
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        // An interrupted write is retried; a zero-byte write is treated as failure so the loop
        // cannot spin forever.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return error::Error::io();
        // Short writes are allowed by write(2); the loop drops what was written and sends the
        // rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    int rc;
    do {
#ifdef __APPLE__
        // On Apple platforms fsync does not force the drive to flush its cache, so F_FULLFSYNC is
        // used instead; either call is retried on EINTR.
        rc = ::fcntl(fd, F_FULLFSYNC);
#else
        rc = ::fsync(fd);
#endif
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return error::Error::io();
    // Makes the directory entry durable as well as the file contents.
    TRY(private_file::sync_parent(path_));
    // Confirms again, after the data is out, that the path was not swapped during the write.
    TRY(private_file::verify_same_private(path_, file_));
    written_ = true;
    return ok_status();
}

// --- the review ---

Review::~Review() { config::erase_json(changes); }

// Erases the bulk request body on destruction, as Review erases its changes.
Bulk::~Bulk() { config::erase_json(body); }

// Each entry must be an object holding kind, id, version, email, input and before; other members
// are not checked here. kind is "user" or "shared", id a positive 64-bit integer, version 64
// lowercase hex digits, email 1 to 254 printable characters containing "@", and input and before
// must be objects.
Status validate_changes(const json::Value& changes) {
    if (!changes.is_array() || changes.size() > kMaxChanges) return rejected();
    std::set<std::pair<std::string, std::int64_t>> seen;
    for (const json::Value& entry : changes.as_array()) {
        if (!entry.is_object()) return rejected();
        for (std::string_view name : {"kind", "id", "version", "email", "input", "before"}) {
            if (entry.find(name) == nullptr) return rejected();
        }
        const json::Value& kind = entry["kind"];
        if (!kind.is_string() || (kind.as_string() != "user" && kind.as_string() != "shared")) return rejected();
        const json::Value& id = entry["id"];
        // A non-number, or a number that as_int64 cannot represent, gives no value and is
        // rejected.
        const auto number = id.is_number() ? id.as_int64() : std::nullopt;
        if (!number || *number <= 0) return rejected();
        // Ids are unique per kind: ("user", 7) and ("shared", 7) may both appear, but a second
        // ("user", 7) is rejected.
        if (!seen.emplace(kind.as_string(), *number).second) return rejected();
        const json::Value& version = entry["version"];
        if (!version.is_string() || !lower_hex(version.as_string(), 64)) return rejected();
        const json::Value& email = entry["email"];
        if (!email.is_string()) return rejected();
        const std::string& address = email.as_string();
        if (address.empty() || address.size() > 254 || address.find('@') == std::string::npos ||
            !printable(address))
            return rejected();
        if (!entry["input"].is_object() || !entry["before"].is_object()) return rejected();
    }
    return ok_status();
}

// Writes a review in the fixed kMembers order, indented two spaces per level, into secret storage;
// parse_review reads this layout back.
secret::Secret write_review(const Review& r) {
    secret::Secret text;
    secret::String& out = text.mutable_view();
    // Leaves room for the token to grow under escaping, plus the endpoint and the smaller members,
    // so most reviews avoid reallocating.
    out.reserve(2 * r.preview_token.size() + r.endpoint.size() + 4096);
    out += "{\n";
    member(out, "schema", std::to_string(r.schema));
    member(out, "endpoint", json::quote(r.endpoint));
    member(out, "account", json::quote(r.account));
    member(out, "workspace", std::to_string(r.workspace));
    member(out, "version", json::quote(r.version));
    {
        // The quoted token is held in its own Secret, scoped to this block, rather than in an
        // ordinary string.
        secret::Secret token(json::quote(r.preview_token.view()));
        member(out, "preview_token", token.view());
    }
    member(out, "key", json::quote(r.key));
    // changes is the last member. It is written by hand with put at level 1, so its closing
    // bracket lines up at one indent and no comma follows it.
    indent(out, 1);
    out += "\"changes\": ";
    put(out, r.changes, 1);
    out += "\n}";
    return text;
}

// Checks only shape and types; check_review must follow before the review is used. Duplicate keys
// make the parse fail, and any parse failure becomes rejected().
Result<Review> parse_review(std::string_view bytes) {
    auto parsed = json::parse(bytes, json::ParseOptions{.reject_duplicate_keys = true});
    if (!parsed.ok()) return rejected();
    json::Value doc = std::move(parsed).take();
    // Erases the parsed document on every return path, including each early rejection.
    struct Wipe {
        json::Value& v;
        ~Wipe() { config::erase_json(v); }
    } wipe{doc};
    // With the count equal to kMembers and every name present, no other member can exist.
    if (!doc.is_object() || doc.size() != kMembers.size()) return rejected();
    for (std::string_view name : kMembers) {
        if (doc.find(name) == nullptr) return rejected();
    }
    const json::Value& schema = doc["schema"];
    const auto schema_number = schema.is_number() ? schema.as_uint64() : std::nullopt;
    // A schema above 255 is rejected, so the cast to std::uint8_t below never truncates.
    if (!schema_number || *schema_number > 255) return rejected();
    const json::Value& workspace = doc["workspace"];
    const auto workspace_number = workspace.is_number() ? workspace.as_int64() : std::nullopt;
    if (!workspace_number) return rejected();
    // These five must be strings; their contents are checked later, in check_review.
    for (std::string_view name : {"endpoint", "account", "version", "preview_token", "key"}) {
        if (!doc[name].is_string()) return rejected();
    }
    Review review;
    review.schema = static_cast<std::uint8_t>(*schema_number);
    review.endpoint = doc["endpoint"].as_string();
    review.account = doc["account"].as_string();
    review.workspace = *workspace_number;
    review.version = doc["version"].as_string();
    review.preview_token = secret::Secret(doc["preview_token"].as_string());
    review.key = doc["key"].as_string();
    review.changes = *doc.find("changes");
    return review;
}

// Checks in order: schema 1; the matching workspace; account equal to the decimal text of account
// (42 matches "42" but not "042"); version as 64 lowercase hex digits; token size from 1 to
// kMaxToken; version equal to the SHA-256 hex of the token, so a review whose token was altered
// fails; key as 64 lowercase hex digits; and finally the changes.
Status check_review(const Review& r, std::int64_t workspace, std::int64_t account) {
    if (r.schema != 1) return rejected();
    if (r.workspace != workspace) return rejected();
    if (r.account != std::to_string(account)) return rejected();
    if (!lower_hex(r.version, 64)) return rejected();
    if (r.preview_token.empty() || r.preview_token.size() > kMaxToken) return rejected();
    if (digest::sha256_hex(r.preview_token.view()) != r.version) return rejected();
    if (!lower_hex(r.key, 64)) return rejected();
    return validate_changes(r.changes);
}

// The lock name comes from the review file's device and inode, so every path reaching the same
// file shares one lock; device 8 and inode 1234 give "profile-review-8-1234.lock".
std::filesystem::path review_lock(const std::filesystem::path& config_dir, std::uint64_t device,
                                  std::uint64_t inode) {
    return config_dir / ("profile-review-" + std::to_string(device) + "-" + std::to_string(inode) + ".lock");
}

}  // namespace profile_csv
