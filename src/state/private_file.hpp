// Owner-only files and directories that no link, second name or other user
// can redirect or share, and the cross-process lock that serialises the
// processes working on the same local records.
//
// Every refusal is exit code 2 with one message (refused()); the system's
// own error text is deliberately discarded. A lock still held when its wait
// ends is exit code 2 with lock_timeout().
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "core/secret.hpp"

namespace private_file {

// "Private storage must be the same owned regular file, without links or
// shared access." (exit code 2)
error::Error refused();
// "Cannot lock private CLI storage; retry after the other process
// completes." (exit code 2)
error::Error lock_timeout();

// An owned file descriptor, closed when dropped.
class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    // A move keeps a reservation (reserve_private) with the descriptor.
    File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    // The descriptor, no longer closed here and no longer a reservation.
    int release();
    void close();

private:
    int fd_ = -1;
};

// Creates the directory and its missing ancestors (mode 0700), then requires
// a real directory (not a link) owned by the effective user and forces its
// mode to exactly 0700.
Status ensure_private_dir(const std::filesystem::path& dir);

// Succeeds when the open file is a regular file of the effective user with
// one link and no group or other permission bits.
Status private_metadata(const File& file);

// Opens an existing private file without following a link (never creates).
Result<File> open_private(const std::filesystem::path& path, bool writable);

// A new file created exclusively with mode 0600, open read-write. A file
// created but then refused by the checks is left on disk.
Result<File> create_private(const std::filesystem::path& path);

// A command that creates its output file before it asks the portal must not
// leave that file behind, empty, when it is interrupted: the rerun would be
// refused for the existing name. Such a file is a reservation: when SIGINT,
// SIGTERM or SIGHUP ends the process, each reservation whose path still
// names the very file created, still empty, is removed first. A file with
// content, a kept one or one that took the name meanwhile is left alone.

// create_private for a reservation. The file stays one until keep_reserved,
// or until its descriptor is closed or released.
Result<File> reserve_private(const std::filesystem::path& path);

// The reserved file stays from now on, even when an interruption finds it
// empty (once a request may have reached the server it is the user's record).
void keep_reserved(const File& file);

// Installs the handlers of SIGINT, SIGTERM and SIGHUP once; a signal that
// was ignored when the process started stays ignored. A handler removes the
// reservations, then ends the process as the signal would have.
void remove_reservations_on_interrupt();

// An existing private file opened read-only and checked to be the one the
// path names.
Result<File> open_private_read(const std::filesystem::path& path);

// The bytes of a private file of at most limit bytes; never reads more than
// limit + 1. The buffer is wiped whenever it is dropped.
Result<secret::Secret> read_private(const std::filesystem::path& path, std::uint64_t limit);

// read_private for the three names of local records only: "config.json",
// "intent-{64 hex}.json" and "registrar-sync-{64 hex}.json".
Result<secret::Secret> read_metadata(const std::filesystem::path& path, std::uint64_t limit);

// A new private file holding exactly bytes, flushed with its directory; on a
// failure after creation it is removed again while the path still names it.
Status write_new_private(const std::filesystem::path& path, std::string_view bytes);

// The open file is private and the path (not following a link) names it.
Status verify_same_private(const std::filesystem::path& path, const File& file);

// Removes the path only while it names the open file; false when there was
// nothing of ours to remove.
Result<bool> remove_if_same(const std::filesystem::path& path, const File& file);

// Flushes the directory holding path ("." for a bare file name).
Status sync_parent(const std::filesystem::path& path);

// Flushes a file's content to stable storage, retrying on interruption.
Status full_flush(int fd);

// Writes all bytes to an open file, retrying short and interrupted writes.
Status write_all(int fd, std::string_view bytes);

// A held exclusive advisory lock on an empty private lock file. Dropping it
// unlocks and closes; lock files are never deleted.
class PrivateLock {
public:
    // Polls every 25 ms until wait has passed.
    static Result<PrivateLock> acquire(const std::filesystem::path& path, std::chrono::nanoseconds wait);

    PrivateLock(PrivateLock&&) noexcept = default;
    PrivateLock& operator=(PrivateLock&&) noexcept;
    PrivateLock(const PrivateLock&) = delete;
    PrivateLock& operator=(const PrivateLock&) = delete;
    ~PrivateLock();

    const std::filesystem::path& path() const { return path_; }
    // The open lock file, for verify_same_private before release.
    const File& file() const { return file_; }

private:
    PrivateLock(std::filesystem::path path, File file) : path_(std::move(path)), file_(std::move(file)) {}
    void unlock();

    std::filesystem::path path_;
    File file_;
};

// The wait of every lock in the configuration directory.
inline constexpr std::chrono::seconds kLockWait{15};

}  // namespace private_file
