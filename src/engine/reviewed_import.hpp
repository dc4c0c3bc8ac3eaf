// The reviewed-import protocol that service imports and workspace adoptions
// follow. An inspection keeps the portal's verified answer in a new private
// review file; a commit reads that exact file back (its proof), asks again,
// leaves a durable submission marker and only then sends one POST under the
// review's own key and principal, re-checking proof and marker around the
// send. Refusals of input use the import refusal, service_imports::invalid().
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "cli/inventory.hpp"
#include "core/error.hpp"
#include "core/io.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "state/private_file.hpp"

namespace reviewed_import {

// The protected JSON input of --from-file (required; "-" is standard input),
// at most 1 MiB; any --set value is refused.
Result<json::Value> input(const inventory::Matches& leaf, io::Reader& reader);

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

// "{prefix}-{sha256(origin NUL account NUL intent)}.json" in dir, origin
// being the endpoint's origin key (endpoint::origin_key), or the marker an
// earlier build named after the endpoint as typed when only that one exists.
// Imports use the prefix "{family}-import", adoptions "workspace-adoption".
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

// "This legacy review has no captured original personal connection. ..."
// (exit code 4).
error::Error legacy_principal();

}  // namespace reviewed_import
