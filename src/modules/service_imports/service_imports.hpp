// The service_imports command module: imports of existing hosting, mail and
// spam services through a reviewed protocol. An inspection keeps the portal's
// verified answer in a new private review file; a commit reads that exact
// file back, asks again, leaves a durable submission marker and only then
// sends one POST under the review's own key and principal.
//
// The protocol (review file, proof, marker, re-check) and the value readers
// are shared with the workspace adoptions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/inventory.hpp"
#include "core/error.hpp"
#include "core/io.hpp"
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

namespace service_imports {

// ---------------------------------------------------------------- families

// An import family with its fixed words.
struct Family {
    enum Value : std::uint8_t { hosting = 0, exchange = 1, spam = 2 };
    Value value = hosting;

    // "hosting", "exchange", "spam": command word, API area, marker prefix.
    std::string_view word() const;
    // "subscriptions", "mailboxes", "filters".
    std::string_view collection() const;
    // "subscription", "mailbox", "filter".
    std::string_view singular() const;
    // "snapshot_version" (hosting) or "review_version".
    std::string_view version_key() const;
    // "/admin/{word}/imports", relative to the account path.
    std::string base() const;

    static std::optional<Family> from_word(std::string_view word);
    bool operator==(const Family&) const = default;
};

// ---------------------------------------------------------------- readers

// The usage error shared by imports and adoptions (exit code 2).
error::Error invalid();
// The member's value, or null when it is absent.
json::Value member_or_null(const json::Value& object, std::string_view key);
// Both absent, or both present and equal.
bool matches(const json::Value* a, const json::Value* b);

// The protected JSON input of --from-file (required; "-" is standard input),
// at most 1 MiB; any --set value is refused.
Result<json::Value> input(const inventory::Matches& leaf, io::Reader& reader);
// value is an object whose every key is listed (missing keys are allowed).
Status keys(const json::Value& value, std::initializer_list<std::string_view> allowed);
// A present JSON integer (no fraction, no exponent) within 64 bits, at least
// 1, or at least 0 when zero_allowed. value is nullptr when absent.
Result<std::int64_t> number(const json::Value* value, bool zero_allowed);
// A present JSON string, borrowed from value.
Result<std::string_view> string(const json::Value* value);
// The member key of object, which must be true or false.
Result<bool> boolean(const json::Value& object, std::string_view key);
// The member key of object: 64 lower-case hexadecimal characters, borrowed.
Result<std::string_view> version(const json::Value& object, std::string_view key);
// 36 characters, "-" at 8, 13, 18 and 23, hex digits of either case elsewhere.
bool uuid(std::string_view text);
// The current UTC time in whole seconds since the epoch.
std::int64_t now();
// A personal original principal: a string "user:" plus a valid id.
bool personal(const json::Value* value);

// A canonical positive id: 1 to 19 digits, no sign, no leading zero, at most
// 9223372036854775807.
Result<std::int64_t> id(std::string_view text);

// Succeeds when value is an object whose member `name` is the boolean
// `expected`.
Status flag(const json::Value& value, std::string_view name, bool expected);

// A reply text of minimum to maximum characters without control, escape or
// format characters, copied. value is nullptr when the member is absent.
Result<json::Value> text(const json::Value* value, std::size_t minimum, std::size_t maximum);

// A plain lower-case DNS host name of at least two labels.
bool domain(std::string_view text);

// ---------------------------------------------------------------- protocol

// The bound of review files and markers, when read and when written (the
// written review counts its final line feed).
inline constexpr std::uint64_t kReviewLimit = 1048576;
// The wait for a marker's lock.
inline constexpr std::chrono::seconds kMarkerLockWait{15};

// A new owner-only review file named by --file, created before any request
// and written once, completely, after the inspection was verified. Dropped
// unpublished, it is removed again while its path still names it.
class ReviewFile {
public:
    // "" and "-" are refused (usage); an existing path is never reused.
    static Result<ReviewFile> reserve(std::string_view path);
    // Two-space indented JSON and one line feed, flushed with its directory.
    Status publish(const json::Value& review);

    ReviewFile(ReviewFile&& other) noexcept;
    ReviewFile& operator=(ReviewFile&&) = delete;
    ReviewFile(const ReviewFile&) = delete;
    ReviewFile& operator=(const ReviewFile&) = delete;
    ~ReviewFile();

    const std::filesystem::path& path() const { return path_; }
    const private_file::File& file() const { return file_; }
    bool published() const { return published_; }

private:
    ReviewFile(std::filesystem::path path, private_file::File file) : path_(std::move(path)), file_(std::move(file)) {}

    std::filesystem::path path_;
    private_file::File file_;
    bool published_ = false;
};

// The exact bytes of a saved review and the file they came from, held from
// preparation to the end of the command. A review from standard input has
// no source and never fails verification.
class ReviewProof {
public:
    // From the leaf's --from-file; body is the document already read from it.
    static Result<ReviewProof> capture(const inventory::Matches& leaf, const json::Value& body);
    static Result<ReviewProof> capture(std::string_view from_file, const json::Value& body);
    // The same file, with the same bytes, still at its path.
    Status verify() const;

    ReviewProof() = default;
    ReviewProof(ReviewProof&&) noexcept = default;
    ReviewProof& operator=(ReviewProof&&) noexcept = default;

    bool has_source() const { return source_.has_value(); }

private:
    secret::Secret bytes_;
    std::optional<std::pair<std::filesystem::path, private_file::File>> source_;
};

// "{prefix}-{sha256(endpoint NUL account NUL intent)}.json" in dir. Imports
// use the prefix "{family}-import", adoptions "workspace-adoption".
std::filesystem::path marker_path(const std::filesystem::path& dir, std::string_view endpoint,
                                  std::string_view account, std::string_view intent_id, std::string_view prefix);
// The marker's exact contents for a review: one line of compact JSON that
// depends on the review alone.
Result<secret::Secret> marker_bytes(const json::Value& review);

// A reserved submission marker: written (or, when recovering, found with
// the same bytes) under its lock, which is held until the value is dropped.
// The marker and its lock file are never deleted.
class Attempt {
public:
    static Result<Attempt> reserve(const std::filesystem::path& marker, const json::Value& review, bool recover);
    // The lock file is still ours and the marker holds the same bytes.
    Status verify() const;

    Attempt(Attempt&&) noexcept = default;
    Attempt& operator=(Attempt&&) noexcept = default;

    const std::filesystem::path& marker() const { return marker_; }

private:
    Attempt(private_file::PrivateLock lock, std::filesystem::path marker, secret::Secret bytes)
        : lock_(std::move(lock)), marker_(std::move(marker)), bytes_(std::move(bytes)) {}

    private_file::PrivateLock lock_;
    std::filesystem::path marker_;
    secret::Secret bytes_;
};

// The re-check around the single send: the proof, then the marker if any.
Status recheck(const ReviewProof& proof, const Attempt* attempt);
// A new lower-case version-4 UUID.
Result<std::string> random_uuid();

// "This legacy review has no captured original personal connection. ..."
// (exit code 4).
error::Error legacy_principal();

// ---------------------------------------------------------------- selections and rows

// The normalised copy of an inspection's selection for a family: domains
// trimmed and lower-cased, references trimmed, hosting owner evidence
// completed, exchange mailboxes sorted by alias.
Result<json::Value> selection(Family family, const json::Value& input);
// A plain lower-case mail address whose domain passes domain().
bool email(std::string_view text);
// One exchange mailbox row verified and reduced to its nine members.
Result<json::Value> mailbox(const json::Value& row);
// A mailbox inventory answer for server_id, reduced to what is printed.
Result<json::Value> inventory(const json::Value& answer, std::int64_t server_id);

// ---------------------------------------------------------------- reviews

// Four counts (aliases, databases, mailboxes, subdomains) from 0 to 1000.
Result<json::Value> counts(const json::Value& value);
// An inspection answer verified against the expected selection and reduced
// to the review summary. With must_match the answer must repeat the saved
// reviewed_at.
Result<json::Value> review(Family family, const json::Value& answer, const json::Value& expected,
                           bool must_match, std::int64_t saved_reviewed_at);
// A saved review file for this family, account and endpoint, returned with
// its selection normalised. Not checked for expiry.
Result<json::Value> saved(Family family, const json::Value& document, std::string_view account,
                          std::string_view endpoint);


// ---------------------------------------------------------------- receipts

// A commit receipt (or, without the operation check, the stored result a
// hosting recovery reads) checked against the saved review: {"data": ...}.
Result<json::Value> committed(Family family, const json::Value& answer, const json::Value& review,
                              bool operation_check);

// What the commit's projection borrows from the commit.
struct CommitContext {
    std::string_view account;
    bool dry_run = false;
    Family family;
    const json::Value& selection;
    std::string_view intent_id;
    const json::Value& review;
};
// The receipt of a commit, or its preview under --dry-run.
Result<json::Value> project_commit(const CommitContext& context, const json::Value& answer);

// A dry-run answer for this action and account whose plan holds every
// member of expected_plan: {"data": {"dry_run": true, "plan": expected_plan}}.
Result<json::Value> preview(const json::Value& answer, std::string_view action, std::string_view account,
                            const json::Value& expected_plan);
// An import billing receipt of service id: what billing get may show, or
// (receipt) what a confirmation must answer.
Result<json::Value> billing(Family family, const json::Value& answer, std::int64_t id, bool receipt);

// ---------------------------------------------------------------- plans

struct Inspect {
    std::string file;  // --file; empty only with --dry-run
    json::Value selection;
};
struct Commit {
    json::Value review;  // as saved() returns it
    bool recover = false;
};
struct Inventory {
    std::int64_t server = 0;
};
struct BillingGet {
    std::int64_t id = 0;
};
struct BillingConfirm {
    std::string version;  // 64 lower-case hex, without quotes
    json::Value body;
    std::int64_t id = 0;
};

// One checked import command. Dropping it wipes its JSON values; the proof
// wipes its bytes and closes its file.
struct ServiceImportPlan {
    std::string account;
    std::string endpoint;
    std::optional<ReviewProof> proof;  // commits only
    std::variant<Inspect, Commit, Inventory, BillingGet, BillingConfirm> action;
    bool dry_run = false;
    Family family;

    ServiceImportPlan() = default;
    ServiceImportPlan(ServiceImportPlan&&) = default;
    ServiceImportPlan& operator=(ServiceImportPlan&&) = delete;
    ServiceImportPlan(const ServiceImportPlan&) = delete;
    ServiceImportPlan& operator=(const ServiceImportPlan&) = delete;
    ~ServiceImportPlan();
};

// The plan of an import command, nothing for any other path, or an error.
// Reads the --from-file input (and for a commit takes its proof) before any
// request.
Result<std::optional<ServiceImportPlan>> prepare_plan(std::string_view path, const inventory::Matches& leaf,
                                                      const std::vector<std::string>& arguments,
                                                      std::string_view account, std::string_view endpoint,
                                                      io::Reader& reader);
// The registry's form of prepare_plan.
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);

// Carries out the plan and prints its verified result.
Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
               ServiceImportPlan plan);

// The registry's plan.
class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(ServiceImportPlan plan) : plan_(std::move(plan)) {}
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override;

    const ServiceImportPlan& plan() const { return *plan_; }

private:
    std::optional<ServiceImportPlan> plan_;
};

}  // namespace service_imports
