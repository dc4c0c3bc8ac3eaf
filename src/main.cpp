// The entry point: build the App, run one command, then deliver what it
// produced: standard output, collected standard error, the failure report.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "dispatch/dispatch.hpp"
#include "state/private_file.hpp"

namespace {
void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;  // nothing more can be delivered; the exit code still stands
        done += static_cast<std::size_t>(n);
    }
}

const char* const kOutOfMemory = "Not enough memory to complete the command; it was stopped.\n";

// Whatever ends the process must not leave a core file: libcurl's buffers
// and ours may still hold a bearer token or a client secret.
void no_core_files() {
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    struct rlimit none {};
    (void)::setrlimit(RLIMIT_CORE, &none);
}

// An allocation that fails where no caller can catch it (a destructor, a
// noexcept path) still ends with exit code 1 and a message, not an abort.
[[noreturn]] void on_terminate() {
    bool memory = false;
    if (std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::bad_alloc&) {
            memory = true;
        } catch (...) {
        }
    }
    const char* text = memory ? kOutOfMemory : "The command stopped on an internal fault.\n";
    (void)!::write(2, text, std::char_traits<char>::length(text));
    ::_exit(1);
}

int run(int argc, char** argv) {
    auto built = app::App::system();
    if (!built.ok()) {
        write_all(2, built.error().message() + "\n");
        return built.error().code();
    }
    app::App a = std::move(built).take();

    std::vector<std::string> args;
    args.reserve(argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
    for (int i = 1; i < argc; ++i) {
        std::string arg(argv[i]);
        if (!json::valid_utf8(arg)) {
            write_all(2, "Arguments must be valid UTF-8 text.\n");
            return 2;
        }
        args.push_back(std::move(arg));
    }

    Status result = dispatch::execute(a, args);
    write_all(1, a.output);
    write_all(2, a.errors);
    if (result.ok()) return 0;
    write_all(2, result.error().report() + "\n");
    return result.error().code();
}
}  // namespace

int main(int argc, char** argv) {
    no_core_files();
    // A reader that goes away (`orvanta version | true`) must not end the
    // process: writes to it fail, are dropped, and the exit code stands.
    std::signal(SIGPIPE, SIG_IGN);
    // An interrupted command removes the output files it reserved and has
    // not written, so that running it again is not refused for them.
    private_file::remove_reservations_on_interrupt();
    std::set_terminate(on_terminate);
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        (void)!::write(2, kOutOfMemory, std::char_traits<char>::length(kOutOfMemory));
        return 1;
    }
}
