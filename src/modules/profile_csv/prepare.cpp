// Preparation of the profile CSV commands: every flag checked, every local
// input read and every output file reserved before any connection is made.
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <set>
#include <utility>

#include "core/digest.hpp"
#include "core/io.hpp"
#include "engine/validators.hpp"
#include "modules/profile_csv/detail.hpp"
#include "modules/profile_csv/profile_csv.hpp"
#include "state/config.hpp"

namespace profile_csv {

namespace {

using inventory::boolean_flag;
using inventory::string_flag;

// Bound on the CSV a preview reads from standard input or a private file; the export bound in
// execute.cpp is a separate constant.
constexpr std::size_t kMaxCsv = 65536;
// The most owners a bulk body may list.
constexpr std::size_t kMaxOwners = 500;
// The longest location or department string, in bytes.
constexpr std::size_t kMaxField = 100;
// A second commit of the same review waits briefly: the first one may still
// be sending, and a long wait would only hide that.
constexpr std::chrono::seconds kReviewLockWait{1};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Result<Export> export_plan(const modules::PrepareInput& in, bool dry_run) {
    Export e;
    // Reserved::create refuses an empty or "-" --file, so a real export must name a file, which is
    // created now, before any connection.
    if (!dry_run) e.output.emplace(TRY(Reserved::create(string_flag(in.leaf, "file"))));
    return e;
}

Result<Bulk> bulk_plan(const modules::PrepareInput& in) {
    Bulk bulk;
    bulk.body = TRY(config::input_body_bounded(in.input, string_flag(in.leaf, "input"), {}, config::kInputBound1MiB));
    TRY(validate_bulk(bulk.body));
    const std::string raw = string_flag(in.leaf, "version");
    std::string_view v = raw;
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    // What remains must be exactly 64 lower-case hex digits.
    if (!detail::lower_hex(v, 64)) return invalid();
    bulk.version = std::string(v);
    return bulk;
}

Result<Preview> preview_plan(const modules::PrepareInput& in, bool dry_run) {
    // --confirm-workspace belongs to a commit; given with a preview it is a usage error.
    if (!string_flag(in.leaf, "confirm-workspace").empty()) return invalid();
    const std::string source = string_flag(in.leaf, "input");
    Preview preview;
    if (source == "-") {
        // At most kMaxCsv bytes are read; over_limit marks input that went beyond that, and it is
        // refused after being moved into the Secret.
        auto read = io::read_all(in.input, kMaxCsv);
        if (!read.ok()) return error::Error::io();
        io::ReadAll all = std::move(read).take();
        preview.csv = secret::Secret(std::move(all.data));
        if (all.over_limit) return invalid();
    } else {
        preview.csv = TRY(private_file::read_private(source, kMaxCsv));
    }
    // An empty CSV, or one that is not valid UTF-8, is a usage error wherever it came from.
    if (preview.csv.empty() || !json::valid_utf8(preview.csv.view())) return invalid();
    if (!dry_run) preview.review_output.emplace(TRY(Reserved::create(string_flag(in.leaf, "review-file"))));
    return preview;
}

// The folder that holds a review is the user's, often shared with others:
// its lock lies in the program's own configuration directory instead.
Result<private_file::PrivateLock> lock_review(const std::filesystem::path& config_dir, const struct stat& review) {
    // Without a configuration directory there is nowhere to put the lock, so the commit is
    // refused.
    if (config_dir.empty()) return private_file::refused();
    // The lock name comes from device and inode, so every path or hard link to the same review
    // shares one lock; the wait is at most kReviewLockWait.
    return private_file::PrivateLock::acquire(review_lock(config_dir, review.st_dev, review.st_ino), kReviewLockWait);
}

Result<Commit> commit_plan(const modules::PrepareInput& in, std::int64_t workspace, std::int64_t account) {
    // A commit writes no review, so --review-file with --commit is a usage error.
    if (!string_flag(in.leaf, "review-file").empty()) return invalid();
    // The workspace must be confirmed by exactly its decimal text: workspace 42 needs "42", and
    // "042" is refused.
    if (string_flag(in.leaf, "confirm-workspace") != std::to_string(workspace)) return invalid();
    const std::string source = string_flag(in.leaf, "input");
    std::string_view as_path = source;
    while (as_path.size() > 1 && as_path.back() == '/') as_path.remove_suffix(1);
    if (as_path == "-") return invalid();

    const std::filesystem::path path(source);
    // A review that is not there (or not private) is refused before its
    // lock could create anything.
    private_file::File handle = TRY(private_file::open_private_read(path));
    struct stat st;
    if (::fstat(handle.fd(), &st) != 0) return private_file::refused();
    private_file::PrivateLock lock = TRY(lock_review(in.config_dir, st));
    // Another file may have taken the name while the lock was awaited.
    TRY(private_file::verify_same_private(path, handle));
    // Said as it is: a review too large to read is no fault of its storage.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxReview)
        return error::Error::usage(
            "The review file is larger than the 2097152 bytes a commit reads; no request was submitted.");
    // The read is bounded by kMaxReview as well, so a file that grew after fstat is still not read
    // past that limit.
    const secret::Secret bytes = TRY(private_file::read_private(path, kMaxReview));
    Review review = TRY(parse_review(bytes.view()));
    TRY(check_review(review, workspace, account));
    // Checked again after reading, so the parsed bytes are known to come from the file that is
    // locked and held open.
    TRY(private_file::verify_same_private(path, handle));
    // review_guard compares the file against this digest before each step of the send.
    std::string digest = digest::sha256_hex(bytes.view());
    // The handle and lock move into the plan, so the lock is held for as long as the plan exists.
    return Commit{std::move(review), path, std::move(handle), std::move(lock), std::move(digest)};
}

}  // namespace

Status validate_bulk(const json::Value& body) {
    // Exactly two members; once both are found below, no other key can be present.
    if (!body.is_object() || body.size() != 2) return invalid();
    const json::Value* owners = body.find("owners");
    const json::Value* fields = body.find("fields");
    if (owners == nullptr || fields == nullptr) return invalid();
    if (!owners->is_array() || owners->size() == 0 || owners->size() > kMaxOwners) return invalid();
    // Duplicates are keyed by kind and id together: user 7 and shared 7 may both appear, two user
    // 7 entries may not.
    std::set<std::pair<std::string, std::int64_t>> seen;
    for (const json::Value& owner : owners->as_array()) {
        if (!owner.is_object() || owner.size() != 3) return invalid();
        const json::Value* kind = owner.find("kind");
        const json::Value* id = owner.find("id");
        const json::Value* version = owner.find("version");
        if (kind == nullptr || id == nullptr || version == nullptr) return invalid();
        if (!kind->is_string() || (kind->as_string() != "user" && kind->as_string() != "shared")) return invalid();
        const auto number = id->is_number() ? id->as_int64() : std::nullopt;
        if (!number || *number <= 0) return invalid();
        if (!version->is_string() || !detail::lower_hex(version->as_string(), 64)) return invalid();
        if (!seen.emplace(kind->as_string(), *number).second) return invalid();
    }
    if (!fields->is_object() || fields->size() == 0 || fields->size() > 2) return invalid();
    for (const auto& [name, value] : fields->as_object()) {
        if (name != "location" && name != "department") return invalid();
        // A null value passes without further checks; a string must be printable and at most
        // kMaxField bytes.
        if (value.is_null()) continue;
        if (!value.is_string() || value.as_string().size() > kMaxField || !detail::printable(value.as_string()))
            return invalid();
    }
    return ok_status();
}

ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<Plan>> prepare_plan(const modules::PrepareInput& in) {
    // 1. Only the beginning and the final word are compared.
    const std::string_view path = in.path;
    if (!starts_with(path, "workspace mailbox profile ") && !starts_with(path, "workspace shared-mailbox profile "))
        return std::optional<Plan>();
    enum class Verb { Import, Export, Bulk } verb;
    if (ends_with(path, " import")) {
        verb = Verb::Import;
    } else if (ends_with(path, " export")) {
        verb = Verb::Export;
    } else if (ends_with(path, " bulk")) {
        verb = Verb::Bulk;
    } else {
        return std::optional<Plan>();
    }

    // 2. Nothing here pages or waits, and every key comes from the engine
    // or from the review.
    if (boolean_flag(in.leaf, "wait") || boolean_flag(in.leaf, "all") ||
        !inventory::strings_flag(in.leaf, "set").empty() || !string_flag(in.leaf, "idempotency-key").empty())
        return invalid();
    // 3-5.
    if (in.arguments.size() != 1) return invalid();
    Plan plan;
    // The single argument names the Workspace, and the account comes from the input; a failure of
    // either returns before any file is touched.
    plan.workspace = TRY(workspace_administration::id(in.arguments[0]));
    plan.account = TRY(workspace_administration::id(in.account));
    // 6.
    const bool dry_run = boolean_flag(in.leaf, "dry-run");
    // 7. Output files are reserved last, so that no refusal leaves one behind.
    switch (verb) {
        case Verb::Export:
            plan.operation.emplace<Export>(TRY(export_plan(in, dry_run)));
            break;
        case Verb::Bulk:
            plan.operation.emplace<Bulk>(TRY(bulk_plan(in)));
            break;
        case Verb::Import:
            // --commit turns an import into the commit of an existing review; without it the
            // import is a preview.
            if (boolean_flag(in.leaf, "commit")) {
                plan.operation.emplace<Commit>(TRY(commit_plan(in, plan.workspace, plan.account)));
            } else {
                plan.operation.emplace<Preview>(TRY(preview_plan(in, dry_run)));
            }
            break;
    }
    return std::optional<Plan>(std::move(plan));
}

ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    std::optional<Plan> plan = TRY(prepare_plan(input));
    // An empty PlanPtr tells the registry that the command is not this module's.
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

}  // namespace profile_csv
