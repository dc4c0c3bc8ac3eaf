/*
 * Tests the private-file layer by creating files in a fresh temporary directory for each test and
 * checking which reads, creations, writes, locks and removals succeed and which are refused.
 * Refusals are checked through expect_refused, which requires error code 2 and, by default, the
 * shared refusal text, while a failed write is expected to carry code 1. The concurrency cases use
 * threads for repeated saves and for a lock handover. The signal cases run in a forked child so
 * that installed handlers and reservations never reach the test process.
 */
#include "state/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "support/files.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace private_file;

namespace {

// Exact text that every refusal must carry unless a case passes another message; it is compared
// verbatim, so any change to the wording breaks every expect_refused call.
const std::string kRefused = "Private storage must be the same owned regular file, without links or shared access.";
// Message for a lock that is still held when the wait ends; an unsafe lock file gets kRefused
// instead.
const std::string kLock = "Cannot lock private CLI storage; retry after the other process completes.";

class PrivateFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place and creates the directory with mode 0700,
        // so the string must be writable, which is why data() is passed.
        std::string tmpl = (fs::temp_directory_path() / "orvanta-pf-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    // remove_all also deletes the links, nested directories and hard links that a case leaves
    // behind.
    void TearDown() override { fs::remove_all(dir); }

    fs::path make(const std::string& name, const std::string& content, mode_t mode = 0600) {
        fs::path p = dir / name;
        // The temporary stream is flushed and closed at the end of this statement, before chmod
        // sets the exact mode; an existing file of that name is truncated.
        std::ofstream(p, std::ios::binary) << content;
        ::chmod(p.c_str(), mode);
        return p;
    }

    fs::path dir;
};

using testing_support::slurp;

using testing_support::mode_of;

// Accepts any result type with ok() and error(); ASSERT_FALSE returns only from this helper, so
// the calling test goes on after a failure.
template <class R>
void expect_refused(const R& r, const std::string& message = kRefused) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), message);
    EXPECT_EQ(r.error().code(), 2);
}

TEST_F(PrivateFileTest, ModesLinksAndOwnerDecideWhatIsPrivate) {
    struct Case {
        mode_t mode;
        bool accepted;
    };
    // Only owner bits may be set: any group or other bit means refusal, while owner execute or a
    // missing owner write bit is still accepted.
    const Case cases[] = {{0600, true}, {0400, true}, {0700, true}, {0640, false}, {0604, false}, {0660, false}};
    for (const auto& c : cases) {
        fs::path p = make("f", "data", c.mode);
        auto read = read_private(p, 100);
        EXPECT_EQ(read.ok(), c.accepted) << std::oct << c.mode;
        if (c.accepted) {
            EXPECT_EQ(read->view(), "data");
        } else {
            expect_refused(read);
        }
        // Opening without reading follows the same mode rule.
        EXPECT_EQ(open_private_read(p).ok(), c.accepted) << std::oct << c.mode;
        fs::remove(p);
    }

    fs::path linked = make("linked", "data");
    // A second hard link raises the link count to two, which is refused even though the mode and
    // owner are fine.
    ASSERT_EQ(::link(linked.c_str(), (dir / "second").c_str()), 0);
    expect_refused(read_private(linked, 100));
    expect_refused(open_private_read(linked));
}

TEST_F(PrivateFileTest, AnotherOwnerIsRefused) {
    // Only root can give a file to another uid, so an unprivileged run skips this case.
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    fs::path p = make("theirs", "data");
    // The file keeps mode 0600, so the other owner alone causes the refusal.
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    expect_refused(read_private(p, 100));
    fs::path d = dir / "theirs.d";
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
    expect_refused(ensure_private_dir(d));
}

TEST_F(PrivateFileTest, SymbolicLinksAreRefusedEverywhere) {
    fs::path target = make("target", "secret");
    fs::path link = dir / "link";
    fs::create_symlink(target, link);
    fs::path config_link = dir / "config.json";
    // config.json is a record name that read_metadata accepts, so its refusal comes from the link
    // and not from the name.
    fs::create_symlink(target, config_link);

    expect_refused(read_private(link, 100));
    expect_refused(read_metadata(config_link, 100));
    expect_refused(open_private_read(link));
    expect_refused(open_private(link, true));
    expect_refused(create_private(link));
    expect_refused(write_new_private(link, "x"));
    // take() moves the File out of the Result; it is opened on the real target, so the symlink
    // path is the only difference verify_same_private can see.
    File opened = std::move(open_private_read(target)).take();
    expect_refused(verify_same_private(link, opened));
    // No refused call may write through the link or replace it.
    EXPECT_EQ(slurp(target), "secret");
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(PrivateFileTest, ReadIsBoundedByTheLimit) {
    fs::path p = make("f", "12345");
    auto exact = read_private(p, 5);
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact->view(), "12345");
    // The limit is inclusive: a 5-byte file passes with limit 5 and is refused with limit 4.
    expect_refused(read_private(p, 4));
    // The test requires that the largest uint64 limit is refused and not treated as unbounded.
    expect_refused(read_private(p, std::numeric_limits<std::uint64_t>::max()));
    auto empty = read_private(make("empty", ""), 0);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->view(), "");
    // A missing path and a directory are both refusals with code 2.
    expect_refused(read_private(dir / "missing", 10));
    expect_refused(read_private(dir, 10));
}

TEST_F(PrivateFileTest, ReadMetadataAcceptsOnlyTheRecordNames) {
    const std::string hex64(64, 'a');
    struct Case {
        std::string name;
        bool accepted;
    };
    // Accepted names are config.json and intent- or registrar-sync- followed by exactly 64
    // lowercase hex digits and .json; an uppercase digit, 63 or 65 digits, an uppercase extension,
    // another prefix or an extra suffix is refused.
    const Case cases[] = {
        {"config.json", true},
        {"intent-" + hex64 + ".json", true},
        {"registrar-sync-" + std::string(32, '0') + std::string(32, 'f') + ".json", true},
        {"intent-" + std::string(63, 'a') + "A.json", false},
        {"intent-" + std::string(63, 'a') + ".json", false},
        {"intent-" + hex64 + "0.json", false},
        {"intent-" + hex64 + ".JSON", false},
        {"journal-" + hex64 + ".json", false},
        {"config.json.bak", false},
        {"other.json", false},
    };
    for (const auto& c : cases) {
        fs::path p = make(c.name, "{}");
        auto r = read_metadata(p, 100);
        EXPECT_EQ(r.ok(), c.accepted) << c.name;
        if (!c.accepted) expect_refused(r);
        fs::remove(p);
    }
}

TEST_F(PrivateFileTest, CreateIsExclusiveWithMode0600) {
    fs::path fresh = dir / "fresh";
    auto created = create_private(fresh);
    ASSERT_TRUE(created.ok());
    EXPECT_EQ(mode_of(fresh), 0600u);

    fs::path existing = make("existing", "");
    // A refused create must leave the existing file as it was, mode included.
    expect_refused(create_private(existing));
    EXPECT_EQ(mode_of(existing), 0600u);
    // A missing parent directory is refused, not created.
    expect_refused(create_private(dir / "missing-dir" / "f"));
}

TEST_F(PrivateFileTest, WriteNewPrivate) {
    fs::path p = dir / "out";
    // Three bytes with a NUL in the middle, so the whole length must be written and not cut at the
    // NUL.
    ASSERT_TRUE(write_new_private(p, std::string("a\0b", 3)).ok());
    EXPECT_EQ(slurp(p), std::string("a\0b", 3));
    EXPECT_EQ(mode_of(p), 0600u);

    // An existing name is refused and its content stays unchanged.
    expect_refused(write_new_private(p, "other"));
    EXPECT_EQ(slurp(p), std::string("a\0b", 3));

    expect_refused(write_new_private(dir / "nowhere" / "out", "x"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST_F(PrivateFileTest, SyncParent) {
    // Only the parent has to exist; "anything" is never created.
    EXPECT_TRUE(sync_parent(dir / "anything").ok());
    fs::path cwd = fs::current_path();
    // A bare name has no parent part, so the current directory is the parent; the old working
    // directory is restored because all tests share the process.
    fs::current_path(dir);
    EXPECT_TRUE(sync_parent("bare-name").ok());
    fs::current_path(cwd);
    expect_refused(sync_parent(dir / "missing" / "file"));
}

TEST_F(PrivateFileTest, RemoveIfSameLeavesAReplacementAlone) {
    fs::path p = dir / "record";
    File ours = std::move(create_private(p)).take();
    fs::path other = make("other", "theirs");
    // The rename puts another file under the name, while ours still refers to the original that is
    // now unlinked.
    fs::rename(other, p);
    auto removed = remove_if_same(p, ours);
    ASSERT_TRUE(removed.ok());
    // false with ok() means the name was left alone because it now refers to a different file.
    EXPECT_FALSE(*removed);
    EXPECT_EQ(slurp(p), "theirs");

    fs::path q = dir / "mine";
    File mine = std::move(create_private(q)).take();
    auto gone = remove_if_same(q, mine);
    ASSERT_TRUE(gone.ok());
    EXPECT_TRUE(*gone);
    EXPECT_FALSE(fs::exists(q));
    // Once the name is gone, a second call returns false rather than an error.
    auto again = remove_if_same(q, mine);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
}

TEST_F(PrivateFileTest, EnsurePrivateDir) {
    // Every missing intermediate directory is created, and each gets mode 0700.
    fs::path nested = dir / "a" / "b" / "c";
    ASSERT_TRUE(ensure_private_dir(nested).ok());
    EXPECT_EQ(mode_of(dir / "a"), 0700u);
    EXPECT_EQ(mode_of(nested), 0700u);

    fs::path open_dir = dir / "open";
    ASSERT_EQ(::mkdir(open_dir.c_str(), 0755), 0);
    // mkdir applies the umask, so chmod sets 0755 exactly.
    ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
    // An existing directory that is too open is tightened to 0700, not refused.
    ASSERT_TRUE(ensure_private_dir(open_dir).ok());
    EXPECT_EQ(mode_of(open_dir), 0700u);

    fs::path link = dir / "link";
    fs::create_directory_symlink(open_dir, link);
    expect_refused(ensure_private_dir(link));
    // A trailing slash makes path resolution follow the link, yet this is still refused.
    expect_refused(ensure_private_dir(fs::path(link.string() + "/")));

    expect_refused(ensure_private_dir(make("plain", "")));
    expect_refused(ensure_private_dir(""));
}

TEST_F(PrivateFileTest, LockCreatesAnEmptyPrivateFileAndIsReusable) {
    fs::path lock_path = dir / "state" / "x.lock";
    {
        // acquire creates the missing state directory as well as the lock file.
        auto lock = PrivateLock::acquire(lock_path, std::chrono::seconds(1));
        ASSERT_TRUE(lock.ok());
        EXPECT_EQ(lock->path(), lock_path);
        EXPECT_EQ(mode_of(lock_path), 0600u);
        EXPECT_EQ(mode_of(dir / "state"), 0700u);
        EXPECT_EQ(fs::file_size(lock_path), 0u);
    }
    // The first lock was released when its scope ended, so this acquire must finish in under one
    // second although it may wait five.
    auto start = std::chrono::steady_clock::now();
    auto again = PrivateLock::acquire(lock_path, std::chrono::seconds(5));
    ASSERT_TRUE(again.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // Releasing a lock leaves the lock file on disk.
    EXPECT_TRUE(fs::exists(lock_path));
}

TEST_F(PrivateFileTest, UnsafeLockFilesAreRefusedNotWaitedFor) {
    fs::path one_byte = make("full.lock", "x");
    // A lock file that is non-empty, shared, a symlink or given by a bare relative name is refused
    // at once with kRefused instead of being waited for until the timeout.
    expect_refused(PrivateLock::acquire(one_byte, std::chrono::seconds(1)));
    fs::path shared = make("shared.lock", "", 0644);
    expect_refused(PrivateLock::acquire(shared, std::chrono::seconds(1)));
    fs::path link = dir / "link.lock";
    fs::create_symlink(dir / "shared.lock", link);
    expect_refused(PrivateLock::acquire(link, std::chrono::seconds(1)));
    expect_refused(PrivateLock::acquire("bare.lock", std::chrono::seconds(1)));
}

TEST_F(PrivateFileTest, HeldLockTimesOutWithTheLockMessage) {
    fs::path lock_path = dir / "held.lock";
    // The holder is in this same process, yet the second acquire must still wait.
    auto holder = PrivateLock::acquire(lock_path, std::chrono::seconds(1));
    ASSERT_TRUE(holder.ok());
    auto start = std::chrono::steady_clock::now();
    auto second = PrivateLock::acquire(lock_path, std::chrono::milliseconds(300));
    auto waited = std::chrono::steady_clock::now() - start;
    expect_refused(second, kLock);
    // The wait lasts at least the full timeout, and the lock message comes within a second.
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
}

TEST_F(PrivateFileTest, LockReleasedDuringTheWaitIsTaken) {
    fs::path lock_path = dir / "handover.lock";
    // The Result is held through unique_ptr so that the other thread can destroy it and release
    // the lock while the main thread is waiting.
    auto holder = std::make_unique<Result<PrivateLock>>(PrivateLock::acquire(lock_path, std::chrono::seconds(1)));
    ASSERT_TRUE(holder->ok());
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        holder.reset();
    });
    auto start = std::chrono::steady_clock::now();
    auto second = PrivateLock::acquire(lock_path, std::chrono::seconds(5));
    auto waited = std::chrono::steady_clock::now() - start;
    release.join();
    ASSERT_TRUE(second.ok());
    // At least 100 ms shows the release was waited for (it comes at about 150 ms); under 2 s shows
    // the wait did not run to the 5 s timeout.
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    EXPECT_LT(waited, std::chrono::seconds(2));
}

}  // namespace

namespace {

// Savers rename complete new versions over the file; a reader in between
// gets one of the versions, never a refusal.
TEST_F(PrivateFileTest, ReadersSeeAVersionWhileSaversRenameNewOnesInPlace) {
    // Every version text is 18 bytes ("version ", one digit, a space, eight dots), so any complete
    // version read back has size 18.
    const fs::path target = make("config.json", "version 0 ........");
    std::atomic<bool> stop{false};
    std::vector<std::thread> savers;
    for (int w = 0; w < 4; ++w) {
        savers.emplace_back([&, w] {
            for (int i = 0; !stop; ++i) {
                // Each saver has its own temporary name, and removes it first because
                // write_new_private refuses an existing name.
                const fs::path next = dir / (".next-" + std::to_string(w));
                fs::remove(next);
                // If the write fails, the rename is skipped so that no partial file is moved over
                // the target.
                if (!write_new_private(next, "version " + std::to_string(w) + " ........").ok()) continue;
                ::rename(next.c_str(), target.c_str());
            }
        });
    }
    int refusals = 0;
    for (int i = 0; i < 3000; ++i) {
        auto read = read_private(target, 1024);
        if (!read.ok()) {
            ++refusals;
            continue;
        }
        EXPECT_EQ(read->view().substr(0, 8), "version ");
        EXPECT_EQ(read->size(), 18u);
    }
    // All savers stop and are joined before the refusal count is checked.
    stop = true;
    for (auto& t : savers) t.join();
    EXPECT_EQ(refusals, 0);
}

// A write that fails (a full disk here) is a failed local file operation,
// not a file that is not private.
TEST(PrivateFileWrites, AFullDiskIsAFailedFileOperation) {
    // Writes to /dev/full fail with ENOSPC; the File takes ownership of the descriptor.
    File full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.is_open());
    Status written = write_all(full.fd(), "settings");
    ASSERT_FALSE(written.ok());
    // Code 1 marks a failed operation, as opposed to code 2 for a refusal.
    EXPECT_EQ(written.error().code(), 1);
    EXPECT_EQ(written.error().message(), "The local file operation could not be completed safely.");
}

// Runs body in a child process and returns its wait status: the handlers
// and reservations of one case never reach the test process.
template <class Body>
int in_child(Body body) {
    // The child calls _exit after body so that it runs no atexit or gtest handlers and never
    // returns into the test.
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return status;
}

// Any failed step ends the child with exit code 3 instead of the signal.
#define CHILD_TRY(expr)                          \
    ({                                           \
        auto r_ = (expr);                        \
        if (!r_.ok()) ::_exit(3);                \
        std::move(r_).take();                    \
    })

TEST_F(PrivateFileTest, AnInterruptionRemovesOnlyTheReservationsStillEmpty) {
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signo);
        // The directory is emptied between signals so that files from the previous run cannot
        // satisfy the checks.
        for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
        const fs::path empty = dir / "empty", moved = dir / "moved", written = dir / "written", kept = dir / "kept",
                       replaced = dir / "replaced", closed = dir / "closed", plain = dir / "plain";
        const int status = in_child([&] {
            // The handlers are installed before any reservation is made.
            remove_reservations_on_interrupt();
            File a = CHILD_TRY(reserve_private(empty));
            File b;
            // A reservation moved into b by assignment is still removed on interrupt.
            b = CHILD_TRY(reserve_private(moved));
            File c = CHILD_TRY(reserve_private(written));
            // Once it is written, the reservation is no longer empty and must survive.
            if (!write_all(c.fd(), "x").ok()) ::_exit(3);
            File d = CHILD_TRY(reserve_private(kept));
            keep_reserved(d);
            File e = CHILD_TRY(reserve_private(replaced));
            // Another empty file now has the name.
            if (::unlink(replaced.c_str()) != 0) ::_exit(3);
            File f = CHILD_TRY(create_private(replaced));
            // A reservation whose File is closed before the signal is kept.
            CHILD_TRY(reserve_private(closed)).close();
            File g = CHILD_TRY(create_private(plain));
            ::raise(signo);
            ::_exit(4);
        });
        // The child must die from the same signal after cleanup, not exit with 3 (a failed step)
        // or 4 (the signal returned).
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), signo);
        EXPECT_FALSE(fs::exists(empty));
        EXPECT_FALSE(fs::exists(moved));
        EXPECT_EQ(slurp(written), "x");
        for (const fs::path& p : {kept, replaced, closed, plain}) EXPECT_TRUE(fs::exists(p)) << p;
    }
}

TEST_F(PrivateFileTest, AnIgnoredSignalStaysIgnoredAndRemovesNothing) {
    const fs::path reserved = dir / "reserved";
    const int status = in_child([&] {
        // SIGHUP is ignored before the handlers are installed, so installing them must not replace
        // the ignore.
        std::signal(SIGHUP, SIG_IGN);
        remove_reservations_on_interrupt();
        File a = CHILD_TRY(reserve_private(reserved));
        ::raise(SIGHUP);
    });
    // A normal exit 0 means raise had no effect and body returned to in_child's _exit(0).
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(reserved));
}

}  // namespace
