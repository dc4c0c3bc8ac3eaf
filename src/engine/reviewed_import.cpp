// The reviewed-import protocol: the review file an inspection leaves, the
// proof a commit takes of it, the durable submission marker and the re-check
// the request engine runs around the one send.
#include "engine/reviewed_import.hpp"

#include <string>
#include <utility>

#include "core/digest.hpp"
#include "engine/validators.hpp"
#include "state/config.hpp"
#include "state/endpoint.hpp"

namespace reviewed_import {

using service_imports::invalid;
using service_imports::member_or_null;

namespace {

namespace fs = std::filesystem;

// Messages of the exit code 4 errors that the proof and marker checks below return.
const char* const kReviewChanged =
    "The original protected review changed; no import or local result was confirmed. Preserve its original intent.";
const char* const kMarkerChanged =
    "The original import metadata changed; no local result was published. Preserve its original intent.";
const char* const kMarkerExists =
    "The original import has a durable submission marker. Keep its original review and use explicit recovery; no "
    "POST was submitted.";

// The lock sits beside the marker and is named by appending ".lock" to its full name, so "x.json"
// gives "x.json.lock".
fs::path lock_of(const fs::path& marker) {
    fs::path lock = marker;
    lock += ".lock";
    return lock;
}

}  // namespace

// The body comes only from --from-file. A missing file name, or any --set given alongside it, is
// refused. The read is bounded to the 1 MiB input limit.
Result<json::Value> input(const inventory::Matches& leaf, io::Reader& reader) {
    const std::string from = inventory::string_flag(leaf, "from-file");
    if (from.empty() || !inventory::strings_flag(leaf, "set").empty()) return invalid();
    return config::input_body_bounded(reader, from, {}, config::kInputBound1MiB);
}

// ---------------------------------------------------------------- review file

Result<ReviewFile> ReviewFile::reserve(std::string_view path) {
    // Standard input ("-") cannot hold a review, and an empty path names no file.
    if (path.empty() || path == "-") return invalid();
    fs::path target{std::string(path)};
    private_file::File file = TRY(private_file::reserve_private(target));
    return ReviewFile(std::move(target), std::move(file));
}

ReviewFile::ReviewFile(ReviewFile&& other) noexcept
    : path_(std::move(other.path_)), file_(std::move(other.file_)), published_(other.published_) {}

ReviewFile::~ReviewFile() {
    // Only the very file this reservation created goes; a file that took
    // its place meanwhile belongs to someone else.
    if (!published_ && file_.is_open()) (void)private_file::remove_if_same(path_, file_);
}

// The reserved file must still be the same private file before writing and again after the flush.
// The parent directory is synced so the name survives. Only then is the file marked published, so
// any earlier failure leaves it for the destructor to remove.
Status ReviewFile::publish(const json::Value& review) {
    TRY(private_file::verify_same_private(path_, file_));
    secret::Secret text(json::write_pretty(review));
    if (!json::valid_utf8(text.view())) return error::Error::json();
    // A commit reads at most the limit, so the line feed counts: a review
    // that could never be read back is not written.
    if (text.size() + 1 > kReviewLimit) return invalid();
    text.mutable_view().push_back('\n');
    if (!private_file::write_all(file_.fd(), text.view()).ok()) return error::Error::io();
    if (!private_file::full_flush(file_.fd()).ok()) return error::Error::io();
    TRY(private_file::verify_same_private(path_, file_));
    TRY(private_file::sync_parent(path_));
    published_ = true;
    return ok_status();
}

// ---------------------------------------------------------------- proof

Result<ReviewProof> ReviewProof::capture(const inventory::Matches& leaf, const json::Value& body) {
    return capture(inventory::string_flag(leaf, "from-file"), body);
}

Result<ReviewProof> ReviewProof::capture(std::string_view from_file, const json::Value& body) {
    ReviewProof proof;
    // A body read from standard input has no file to re-check, so the proof stays empty and its
    // verify always succeeds.
    if (from_file == "-") return proof;
    const fs::path path{std::string(from_file)};
    // The raw bytes are kept so that each later verify can compare a fresh read byte for byte.
    proof.bytes_ = TRY(private_file::read_private(path, kReviewLimit));
    {
        // The file is read a second time; it must still mean the same document.
        auto parsed = json::parse(proof.bytes_.view(), json::ParseOptions{.reject_duplicate_keys = true});
        if (!parsed.ok()) return invalid();
        json::Value again = std::move(parsed).take();
        const bool same = again == body;
        // The parsed copy is wiped before the result is used, whether or not it matched.
        config::erase_json(again);
        if (!same) return invalid();
    }
    // The open handle lets verify_same_private notice if the path is later replaced by another
    // file.
    auto opened = private_file::open_private(path, false);
    if (!opened.ok()) return error::Error::io();
    proof.source_.emplace(path, std::move(opened).take());
    // This first verify covers the gap between the read and the open: a file that changed in
    // between makes capture fail.
    TRY(proof.verify());
    return proof;
}

// Identity checks before and after the re-read bracket it, so a replacement during the read is
// noticed too; changed bytes give exit code 4.
Status ReviewProof::verify() const {
    if (!source_) return ok_status();
    const auto& [path, file] = *source_;
    TRY(private_file::verify_same_private(path, file));
    const secret::Secret now_bytes = TRY(private_file::read_private(path, kReviewLimit));
    if (now_bytes.view() != bytes_.view()) return error::Error(4, kReviewChanged);
    TRY(private_file::verify_same_private(path, file));
    return ok_status();
}

// ---------------------------------------------------------------- marker

namespace {

// The NUL separators keep the fields apart, so server "ab" with account "c" and server "a" with
// account "bc" hash differently. The name is the prefix, a dash, the hex SHA-256 and ".json".
fs::path marker_named(const fs::path& dir, std::string_view server, std::string_view account,
                      std::string_view intent_id, std::string_view prefix) {
    std::string joined;
    joined.reserve(server.size() + account.size() + intent_id.size() + 2);
    joined.append(server);
    joined.push_back('\0');
    joined.append(account);
    joined.push_back('\0');
    joined.append(intent_id);
    const digest::Sha256 sum = digest::sha256(joined);
    const std::string hex =
        config::hex(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
    return dir / (std::string(prefix) + "-" + hex + ".json");
}

}  // namespace

fs::path marker_path(const fs::path& dir, std::string_view endpoint, std::string_view account,
                     std::string_view intent_id, std::string_view prefix) {
    // A marker an earlier build named after the endpoint as typed still says
    // that the review may have been sent. Where the folder cannot be read,
    // the current name is given: reading the marker there says so.
    const fs::path current = marker_named(dir, endpoint::record_key(endpoint), account, intent_id, prefix);
    auto found = config::current_or_earlier(current, marker_named(dir, endpoint, account, intent_id, prefix));
    return found.ok() ? std::move(found).take() : current;
}

// Only the review's identifying members go into the marker, and a missing member becomes null
// rather than an error. A selection member, when present, wins over input for the server and
// account ids, and snapshot_version wins over review_version. These compact bytes are what Attempt
// compares later reads against.
Result<secret::Secret> marker_bytes(const json::Value& review) {
    const json::Value* selection = review.find("selection");
    const json::Value& identity = selection != nullptr ? *selection : review["input"];
    json::Value reviewed = json::Value::object();
    reviewed.set("review_schema", member_or_null(review, "schema"));
    reviewed.set("review_version", review.find("snapshot_version") != nullptr
                                       ? member_or_null(review, "snapshot_version")
                                       : member_or_null(review, "review_version"));
    reviewed.set("source_server_id", member_or_null(identity, "server_id"));
    reviewed.set("target_account_id", member_or_null(identity, "account_id"));

    json::Value marker = json::Value::object();
    for (std::string_view key :
         {"context_account_id", "endpoint", "idempotency_key", "intent_id", "original_principal_id"})
        marker.set(key, member_or_null(review, key));
    marker.set("review_identity", std::move(reviewed));
    marker.set("schema", "orvanta-service-import-attempt/v2");
    secret::Secret bytes(json::write_compact(marker));
    config::erase_json(marker);
    if (!json::valid_utf8(bytes.view())) return error::Error::json();
    return bytes;
}

// The lock is taken first and held for the Attempt's life, so commits of the same marker run one
// at a time. A new marker is written, flushed, identity-checked and its directory synced. An
// existing one is accepted only with recover, and only when it holds exactly the bytes this review
// would write.
Result<Attempt> Attempt::reserve(const fs::path& marker, const json::Value& review, bool recover) {
    private_file::PrivateLock lock = TRY(private_file::PrivateLock::acquire(lock_of(marker), kMarkerLockWait));
    secret::Secret bytes = TRY(marker_bytes(review));
    if (auto created = private_file::create_private(marker); created.ok()) {
        private_file::File file = std::move(created).take();
        // A marker whose writing failed stays as it is: it still says that a
        // POST of this review may have been sent.
        if (!private_file::write_all(file.fd(), bytes.view()).ok()) return error::Error::io();
        if (!private_file::full_flush(file.fd()).ok()) return error::Error::io();
        TRY(private_file::verify_same_private(marker, file));
        TRY(private_file::sync_parent(marker));
    } else {
        const secret::Secret found = TRY(private_file::read_private(marker, kReviewLimit));
        // For example, an existing marker written with another idempotency key differs in its
        // bytes and is refused even under recovery.
        if (!recover || found.view() != bytes.view()) return error::Error(4, kMarkerExists);
    }
    Attempt attempt(std::move(lock), marker, std::move(bytes));
    TRY(attempt.verify());
    return attempt;
}

// The held lock file must still be the same file before and after the marker is re-read, and the
// marker must still hold exactly the reserved bytes.
Status Attempt::verify() const {
    TRY(private_file::verify_same_private(lock_.path(), lock_.file()));
    const secret::Secret found = TRY(private_file::read_private(marker_, kReviewLimit));
    if (found.view() != bytes_.view()) return error::Error(4, kMarkerChanged);
    TRY(private_file::verify_same_private(lock_.path(), lock_.file()));
    return ok_status();
}

// The review proof is checked first, then the marker when there is one; a null attempt checks the
// proof alone.
Status recheck(const ReviewProof& proof, const Attempt* attempt) {
    TRY(proof.verify());
    if (attempt != nullptr) TRY(attempt->verify());
    return ok_status();
}

// Builds an exit code 4 error only; it makes no check itself.
error::Error legacy_principal() {
    return error::Error(4,
                        "This legacy review has no captured original personal connection. Preserve it for "
                        "inspection; no original-key POST was submitted.");
}

}  // namespace reviewed_import
