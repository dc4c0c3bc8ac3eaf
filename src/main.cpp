// The entry point: build the App, run one command, then deliver what it
// produced: standard output, collected standard error, the failure report.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dispatch/dispatch.hpp"

namespace {
void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;  // nothing more can be delivered; the exit code still stands
        done += static_cast<std::size_t>(n);
    }
}
}  // namespace

int main(int argc, char** argv) {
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
