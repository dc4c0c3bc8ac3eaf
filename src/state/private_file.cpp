#include "state/private_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

namespace private_file {

namespace fs = std::filesystem;

error::Error refused() {
    return error::Error(2, "Private storage must be the same owned regular file, without links or shared access.");
}

error::Error lock_timeout() {
    return error::Error(2, "Cannot lock private CLI storage; retry after the other process completes.");
}

namespace {

// The reservations, where a signal handler can read them: fixed slots
// allocated with the program, each published by its state only once it is
// filled in. Only the handler and the main thread touch them.
constexpr int kFree = 0;
constexpr int kFilling = 1;
constexpr int kArmed = 2;

struct Reservation {
    std::atomic<int> state{kFree};
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    char path[PATH_MAX] = {};
};

Reservation g_reservations[16];
// Armed slots: closing a file costs nothing while there are none.
std::atomic<int> g_armed{0};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");

// A path too long for a slot, or more reservations than slots, only means
// that this one file stays when the process is interrupted.
void arm(int fd, const std::filesystem::path& path) {
    const std::string& text = path.native();
    struct stat st;
    if (text.empty() || text.size() >= PATH_MAX || ::fstat(fd, &st) != 0) return;
    for (Reservation& r : g_reservations) {
        int expected = kFree;
        if (!r.state.compare_exchange_strong(expected, kFilling)) continue;
        r.fd = fd;
        r.dev = st.st_dev;
        r.ino = st.st_ino;
        std::memcpy(r.path, text.c_str(), text.size() + 1);
        g_armed.fetch_add(1);
        r.state.store(kArmed);
        return;
    }
}

void disarm(int fd) {
    if (fd < 0 || g_armed.load() == 0) return;
    for (Reservation& r : g_reservations) {
        if (r.state.load() != kArmed || r.fd != fd) continue;
        r.state.store(kFree);
        g_armed.fetch_sub(1);
    }
}

// Only async-signal-safe calls: lstat, unlink, sigaction, raise.
extern "C" void remove_reservations(int signo) {
    const int saved = errno;
    for (Reservation& r : g_reservations) {
        if (r.state.load() != kArmed) continue;
        struct stat st;
        if (::lstat(r.path, &st) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_dev != r.dev || st.st_ino != r.ino || st.st_size != 0) continue;
        if (r.state.load() == kArmed) (void)::unlink(r.path);
    }
    // Ended as the signal would have: with its default action, delivered
    // as soon as the handler returns and the signal is unblocked again.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    (void)::sigaction(signo, &dfl, nullptr);
    (void)::raise(signo);
    errno = saved;
}

}  // namespace

void keep_reserved(const File& file) { disarm(file.fd()); }

void remove_reservations_on_interrupt() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        // A signal ignored by whoever started us (nohup, a background job)
        // must stay ignored.
        if (::sigaction(signo, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction on {};
        on.sa_handler = remove_reservations;
        sigemptyset(&on.sa_mask);
        for (int other : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&on.sa_mask, other);
        on.sa_flags = SA_RESTART;
        (void)::sigaction(signo, &on, nullptr);
    }
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

File::~File() { close(); }

void File::close() {
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    if (fd_ >= 0) {
        disarm(fd_);
        ::close(fd_);
    }
    fd_ = -1;
}

int File::release() {
    disarm(fd_);
    int fd = fd_;
    fd_ = -1;
    return fd;
}

namespace {

int open_retry(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The directory that holds path: "." for a bare name.
fs::path parent_of(const fs::path& path) {
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// A trailing "/" would make the kernel follow a final symbolic link even
// with O_NOFOLLOW, so directory paths are checked without it.
std::string without_trailing_slashes(const fs::path& path) {
    std::string s = path.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

bool lower_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool metadata_name(std::string_view name) {
    if (name == "config.json") return true;
    auto hashed = [&](std::string_view prefix) {
        return name.size() == prefix.size() + 64 + 5 && name.substr(0, prefix.size()) == prefix &&
               name.substr(name.size() - 5) == ".json" && lower_hex(name.substr(prefix.size(), 64));
    };
    return hashed("intent-") || hashed("registrar-sync-");
}

}  // namespace

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A full disk or a failing device: the file is ours, the write is
        // what failed.
        if (n <= 0) return error::Error::io();
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok_status();
}

Status full_flush(int fd) {
    int rc;
    do {
#ifdef __APPLE__
        rc = ::fcntl(fd, F_FULLFSYNC);
#else
        rc = ::fsync(fd);
#endif
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return error::Error::io();
    return ok_status();
}

namespace {
bool private_stat(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & 077) == 0 && st.st_uid == ::geteuid();
}
}  // namespace

Status private_metadata(const File& file) {
    struct stat st;
    if (::fstat(file.fd(), &st) != 0) return refused();
    if (!private_stat(st)) return refused();
    return ok_status();
}

Result<File> open_private(const fs::path& path, bool writable) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refused();
    int flags = (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    File file(open_retry(path.c_str(), flags));
    if (!file.is_open()) return refused();
    TRY(private_metadata(file));
    return file;
}

Status verify_same_private(const fs::path& path, const File& file) {
    TRY(private_metadata(file));
    File second = TRY(open_private(path, false));
    struct stat a, b;
    if (::fstat(file.fd(), &a) != 0 || ::fstat(second.fd(), &b) != 0) return refused();
    if (!same_inode(a, b)) return refused();
    return ok_status();
}

Result<File> create_private(const fs::path& path) {
    File file(open_retry(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.is_open()) return refused();
    TRY(private_metadata(file));
    TRY(verify_same_private(path, file));
    return file;
}

Result<File> reserve_private(const fs::path& path) {
    File file = TRY(create_private(path));
    arm(file.fd(), path);
    return file;
}

Result<File> open_private_read(const fs::path& path) {
    File file = TRY(open_private(path, false));
    TRY(verify_same_private(path, file));
    return file;
}

namespace {

// One look at a private file: its bytes, or nothing when a saver renamed a
// new version over it meanwhile (the opened file lost its name, or the path
// names another regular file by the end).
Result<std::optional<secret::Secret>> read_once(const fs::path& path, std::uint64_t limit) {
    struct stat named;
    if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return refused();
    File file(open_retry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.is_open()) return refused();
    // The opened file itself is judged, not whatever the path names by now.
    struct stat st;
    if (::fstat(file.fd(), &st) != 0) return refused();
    if (st.st_nlink == 0) return std::optional<secret::Secret>();
    if (!private_stat(st)) return refused();
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > limit) return refused();

    secret::Secret out;
    secret::String& buffer = out.mutable_view();
    buffer.reserve(static_cast<std::size_t>(size) + 1);
    char chunk[16384];
    std::uint64_t total = 0;
    bool failed = false;
    while (total <= limit) {
        std::uint64_t want = std::min<std::uint64_t>(sizeof chunk, limit + 1 - total);
        ssize_t n = ::read(file.fd(), chunk, static_cast<std::size_t>(want));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        total += static_cast<std::uint64_t>(n);
    }
    secret::wipe_bytes(chunk, sizeof chunk);
    // A failure drops out, whose destructor wipes the whole allocation.
    if (failed) return error::Error::io();
    if (total > limit) return refused();

    struct stat after;
    if (::lstat(path.c_str(), &after) != 0) return refused();
    if (same_inode(after, st)) {
        // The name may be looked up just before a rename takes it away.
        if (after.st_nlink == 0) return std::optional<secret::Secret>();
        if (!private_stat(after)) return refused();
        return std::optional<secret::Secret>(std::move(out));
    }
    if (S_ISREG(after.st_mode)) return std::optional<secret::Secret>();
    return refused();
}

}  // namespace

Result<secret::Secret> read_private(const fs::path& path, std::uint64_t limit) {
    if (limit == std::numeric_limits<std::uint64_t>::max()) return refused();
    // Savers rename a complete new version into place, so a reader may find
    // the file it opened replaced; it reads again and gets the old or the new
    // content, never a refusal. Only a path that keeps changing under it is
    // refused in the end.
    for (int attempt = 0; attempt < 64; ++attempt) {
        auto read = TRY(read_once(path, limit));
        if (read) return std::move(*read);
    }
    return refused();
}

Result<secret::Secret> read_metadata(const fs::path& path, std::uint64_t limit) {
    if (!metadata_name(path.filename().string())) return refused();
    return read_private(path, limit);
}

Status write_new_private(const fs::path& path, std::string_view bytes) {
    File file = TRY(create_private(path));
    auto steps = [&]() -> Status {
        TRY(verify_same_private(path, file));
        TRY(write_all(file.fd(), bytes));
        TRY(full_flush(file.fd()));
        TRY(verify_same_private(path, file));
        return sync_parent(path);
    };
    Status done = steps();
    if (!done.ok()) (void)remove_if_same(path, file);
    return done;
}

Result<bool> remove_if_same(const fs::path& path, const File& file) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!verify_same_private(path, file).ok()) return false;
    if (::unlink(path.c_str()) != 0) return refused();
    TRY(sync_parent(path));
    return true;
}

Status sync_parent(const fs::path& path) {
    File dir(open_retry(parent_of(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!dir.is_open()) return refused();
    return full_flush(dir.fd());
}

Status ensure_private_dir(const fs::path& dir_path) {
    std::string dir = without_trailing_slashes(dir_path);
    if (dir.empty()) return refused();
    fs::path prefix;
    for (const auto& part : fs::path(dir)) {
        prefix /= part;
        if (part.empty() || part == "/") continue;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return refused();
    }
    File fd(open_retry(dir.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!fd.is_open()) return refused();
    struct stat st;
    if (::fstat(fd.fd(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return refused();
    int rc;
    do {
        rc = ::fchmod(fd.fd(), 0700);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return refused();
    struct stat again;
    if (::lstat(dir.c_str(), &again) != 0 || S_ISLNK(again.st_mode) || (again.st_mode & 077) != 0 ||
        !same_inode(st, again))
        return refused();
    return ok_status();
}

Result<PrivateLock> PrivateLock::acquire(const fs::path& path, std::chrono::nanoseconds wait) {
    // A bare lock name has an empty directory part, which is refused here
    // rather than turning the current directory into a private one.
    if (path.parent_path() != path) TRY(ensure_private_dir(path.parent_path()));
    if (auto created = create_private(path); created.ok()) {
        File fresh = std::move(created).take();
        TRY(full_flush(fresh.fd()));
    } else {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return refused();
    }
    File file = TRY(open_private(path, true));
    struct stat st;
    if (::fstat(file.fd(), &st) != 0 || st.st_size != 0) return refused();

    auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (::flock(file.fd(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK) return lock_timeout();
        if (std::chrono::steady_clock::now() - start >= wait) return lock_timeout();
        // sleep_for resumes after a signal for the remaining time.
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // On a failed check the descriptor closes, which releases the lock.
    TRY(verify_same_private(path, file));
    return PrivateLock(path, std::move(file));
}

void PrivateLock::unlock() {
    if (file_.is_open()) {
        (void)::flock(file_.fd(), LOCK_UN);
        file_.close();
    }
}

PrivateLock& PrivateLock::operator=(PrivateLock&& other) noexcept {
    if (this != &other) {
        unlock();
        path_ = std::move(other.path_);
        file_ = std::move(other.file_);
    }
    return *this;
}

PrivateLock::~PrivateLock() { unlock(); }

}  // namespace private_file
