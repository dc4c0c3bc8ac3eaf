// The profile_csv command module: the signature profiles of a Workspace as
// CSV. An export goes into a new owner-only file; an import is previewed
// first, the server's verified change list kept in a private review file, and
// that exact review committed once, later, under its own key and version; a
// bulk change sets location and department for up to 500 owners.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/inventory.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "engine/module.hpp"
#include "state/private_file.hpp"

namespace app {
class App;
}
namespace workflow {
struct Session;
}

namespace profile_csv {

// The module's usage error (exit code 2).
error::Error invalid();
// An answer or a review that failed verification (exit code 6).
error::Error rejected();

// A new owner-only output file, held open from preparation on. Dropped or
// interrupted unwritten, it is removed again while its path still names it.
class Reserved {
public:
    // Refuses "" and "-" (usage); otherwise the file is created exclusively.
    static Result<Reserved> create(std::string_view path);

    Reserved(Reserved&& other) noexcept;
    Reserved& operator=(Reserved&&) = delete;
    Reserved(const Reserved&) = delete;
    Reserved& operator=(const Reserved&) = delete;
    ~Reserved();

    // Writes the whole content once and flushes it with its directory; the
    // same file must still be at the path before and after.
    Status write(std::string_view bytes);

    const std::filesystem::path& path() const { return path_; }
    bool written() const { return written_; }

private:
    Reserved(std::filesystem::path path, private_file::File file) : path_(std::move(path)), file_(std::move(file)) {}

    std::filesystem::path path_;
    private_file::File file_;
    bool written_ = false;
};

// The private review of an import preview, members in file order.
struct Review {
    std::uint8_t schema = 1;
    std::string endpoint;
    std::string account;
    std::int64_t workspace = 0;
    std::string version;
    secret::Secret preview_token;
    std::string key;
    json::Value changes;

    Review() = default;
    Review(Review&&) = default;
    Review& operator=(Review&&) = default;
    Review(const Review&) = delete;
    Review& operator=(const Review&) = delete;
    ~Review();
};

// A change list as the server sends it and as a review keeps it: at most 500
// objects with kind "user"/"shared", a positive id unique per kind, a
// 64-hex version, an e-mail address, and "input" and "before" objects.
Status validate_changes(const json::Value& changes);

// The review in its exact file layout (pretty, members in order, no final
// line break). The text is wiped when dropped.
secret::Secret write_review(const Review& review);
// The review file's bytes as a record: one object with exactly the eight
// members, each once and of its type; rejected() otherwise. Checks nothing
// about the values.
Result<Review> parse_review(std::string_view bytes);
// The values of a parsed review against the command: schema, Workspace,
// account, the version as the token's digest, the key and the change list.
Status check_review(const Review& review, std::int64_t workspace, std::int64_t account);

// The most a commit reads of a review file; a preview writes no larger one.
inline constexpr std::uint64_t kMaxReview = 2097152;

// Where commits of one review file take turns: a lock in the program's own
// configuration directory, named by the review's device and inode, so that
// nothing is created or changed in the folder that holds the review.
std::filesystem::path review_lock(const std::filesystem::path& config_dir, std::uint64_t device,
                                  std::uint64_t inode);

// A bulk change body: exactly "owners" (1 to 500 distinct owners, each
// exactly kind, id and version) and "fields" (location and/or department,
// null or at most 100 bytes of printable text); invalid() otherwise.
Status validate_bulk(const json::Value& body);

// --- plans ---

struct Export {
    std::optional<Reserved> output;  // none under --dry-run
};

struct Preview {
    secret::Secret csv;
    std::optional<Reserved> review_output;  // none under --dry-run
};

struct Commit {
    Review review;
    std::filesystem::path review_path;
    private_file::File review_handle;
    private_file::PrivateLock lock;
    std::string digest;  // of the exact bytes read
};

struct Bulk {
    std::string version;  // without quotes
    json::Value body;

    Bulk() = default;
    Bulk(Bulk&&) = default;
    Bulk& operator=(Bulk&&) = default;
    ~Bulk();
};

struct Plan {
    std::int64_t workspace = 0;
    std::int64_t account = 0;
    std::variant<Export, Preview, Commit, Bulk> operation;
};

// The plan of an export, import or bulk command under a mailbox or
// shared-mailbox profile group; nullopt for any other command. Every local
// input is read and every output file reserved here, before any request.
Result<std::optional<Plan>> prepare_plan(const modules::PrepareInput& input);
// The registry's form of prepare_plan.
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);

Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, Plan& plan);

// --- answers ---

// The answer's "data" when it names this Workspace and a 64-hex version.
Result<const json::Value*> base(const json::Value& answer, std::int64_t workspace);
// A commit or bulk answer reduced to what is printed.
Result<json::Value> project_result(const json::Value& answer, std::int64_t workspace, std::int64_t account,
                                   std::string_view operation, bool dry_run);

// The registry's plan: runs execute.
class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(profile_csv::Plan plan) : plan_(std::move(plan)) {}
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override;

    const profile_csv::Plan& plan() const { return plan_; }

private:
    profile_csv::Plan plan_;
};

}  // namespace profile_csv
