// The entry point: build the App, run one command, then deliver what it
// produced: standard output, collected standard error, the failure report.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Kept out of main, so that every frame of the command lies below main's and
// is overwritten by clear_stack.
[[gnu::noinline]] int run(int argc, char** argv) {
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

#if defined(__x86_64__)
#define ORVANTA_XMM_0_15 \
    "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", \
        "xmm13", "xmm14", "xmm15"

// VZEROALL clears the whole of registers 0 to 15, not only their lower halves.
[[gnu::target("avx512f"), gnu::noinline]] void clear_avx512_registers() {
    asm volatile(
        ".irp r,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31\n\t"
        "vpxord %%zmm\\r, %%zmm\\r, %%zmm\\r\n\t"
        ".endr\n\t"
        "vzeroall" ::
            : ORVANTA_XMM_0_15, "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24",
              "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}

[[gnu::target("avx"), gnu::noinline]] void clear_avx_registers() { asm volatile("vzeroall" ::: ORVANTA_XMM_0_15); }

[[gnu::noinline]] void clear_sse_registers() {
    asm volatile(
        ".irp r,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15\n\t"
        "pxor %%xmm\\r, %%xmm\\r\n\t"
        ".endr" ::
            : ORVANTA_XMM_0_15);
}
#undef ORVANTA_XMM_0_15
#endif

// Vector registers keep the last bytes that were copied, compared or
// encrypted, a token or a request among them; the dynamic linker stores all
// of them on the stack when it binds a function on its first call, as
// clear_stack's own calls and the exit handlers may do.
void clear_vector_registers() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f"))
        clear_avx512_registers();
    else if (__builtin_cpu_supports("avx"))
        clear_avx_registers();
    else
        clear_sse_registers();
#endif
}

// The frames the command used may still hold a request body, a bearer
// header or a token answer: libcurl and OpenSSL pass them through buffers on
// the stack, and nothing clears those. What lies below main's frame is
// overwritten before the process ends (a command goes far less deep). Only
// pages that are in memory can hold anything; the others are left alone, so
// a short command does not pay for bringing them in.
[[gnu::noinline]] void clear_stack() {
    clear_vector_registers();  // before any call below can store them
    constexpr std::size_t kBytes = 256 * 1024;
    unsigned char used[kBytes];
    unsigned char resident[kBytes / 4096 + 1];
    const auto page = static_cast<std::uintptr_t>(::getpagesize());
    const auto begin = reinterpret_cast<std::uintptr_t>(used);
    const std::uintptr_t end = begin + kBytes;
    const std::uintptr_t first = begin & ~(page - 1);
    const std::size_t pages = (end - first + page - 1) / page;
    // Unknown residence: every page is cleared.
    const bool known = pages <= sizeof resident && ::mincore(reinterpret_cast<void*>(first), pages * page, resident) == 0;
    for (std::size_t i = 0; i < pages; ++i) {
        if (known && (resident[i] & 1) == 0) continue;
        const std::uintptr_t from = std::max(begin, first + i * page);
        const std::uintptr_t to = std::min(end, first + (i + 1) * page);
        explicit_bzero(reinterpret_cast<void*>(from), to - from);
    }
    // The buffer counts as read, so no zeroing is dropped.
    asm volatile("" : : "r"(used) : "memory");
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
    int code = 1;
    try {
        code = run(argc, argv);
    } catch (const std::bad_alloc&) {
        (void)!::write(2, kOutOfMemory, std::char_traits<char>::length(kOutOfMemory));
    }
    clear_stack();
    return code;
}
