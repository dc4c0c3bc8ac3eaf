#include "app/app.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/output.hpp"
#include "core/text.hpp"

extern char** environ;

namespace app {

using inventory::boolean_flag;
using inventory::string_flag;
using inventory::strings_flag;

bool SystemConsole::stdout_is_terminal() { return ::isatty(1) == 1; }

namespace {

Status write_now(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return error::Error::io();
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

// One write per line keeps concurrent lines whole.
Status SystemConsole::write_error_now(std::string_view bytes) { return write_now(2, bytes); }

Status SystemConsole::write_output_now(std::string_view bytes) { return write_now(1, bytes); }

Status open_browser(std::string_view url) {
    // argv form, no shell: the URL is one argument whatever it holds. The
    // opener's chatter is discarded and it is not waited for.
    std::string target(url);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The opener gets nothing of this process: no descriptor beyond the
    // three (the portal connection, libcurl's own sockets) and none of the
    // program's variables, ORVANTA_ACCESS_TOKEN among them.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (std::strncmp(*e, "ORVANTA_", 8) != 0) env.push_back(*e);
    env.push_back(nullptr);
    char prog[] = "xdg-open";
    char* argv[] = {prog, target.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    const error::Error not_opened(1, "Could not open a browser.");
    if (rc != 0) return not_opened;
    // On a machine without a display the opener starts and then fails at
    // once; its status says so, and the user is then shown the address. An
    // opener still running after a short while is taken as having opened
    // the page (some run the browser in the foreground), and is not waited
    // for any longer.
    for (int waited_ms = 0; waited_ms < 2000; waited_ms += 10) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return {};
        if (done == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
            return not_opened;
        }
        const timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    return {};
}

App::App(config::ConfigStore store, std::unique_ptr<io::Reader> in, bool is_interactive,
         std::unique_ptr<Console> con, BrowserOpener opener)
    : config_store(std::move(store)),
      input(std::move(in)),
      interactive(is_interactive),
      console(std::move(con)),
      browser_opener(std::move(opener)) {}

App::~App() = default;

Result<App> App::system() {
    auto store = TRY(config::ConfigStore::system());
    std::filesystem::path dir = store.dir();
    App a(std::move(store), std::make_unique<io::FdReader>(0), ::isatty(0) == 1,
          std::make_unique<SystemConsole>(), open_browser);
    a.credential_store =
        std::make_unique<credentials::SystemKeyring>(dir, std::make_shared<credentials::NativeKeyring>());
    a.live_errors = true;
    a.live_output = true;
    if (const char* tok = std::getenv("ORVANTA_ACCESS_TOKEN"); tok != nullptr && json::valid_utf8(tok))
        a.environment_token = secret::Secret(tok);
    return a;
}

void App::reset_command_caches() {
    // Secret and token of a service client wipe themselves when dropped.
    service_client.reset();
    principal_cache.reset();
}

Status App::print(const inventory::Matches& leaf, const json::Value& value) {
    std::string format = string_flag(leaf, "output");
    if (format.empty()) format = (interactive && console->stdout_is_terminal()) ? "table" : "json";
    if (!live_output) return output::write_output(output, value, format, strings_flag(leaf, "fields"));
    // A reader that has gone away loses the rest, as at the end of the
    // command; the exit code still stands.
    bool delivered = true;
    const output::Spill spill = [&](std::string_view bytes) {
        if (delivered) delivered = console->write_output_now(bytes).ok();
    };
    if (!output.empty()) {
        spill(output);
        secret::wipe(output);
    }
    return output::write_output(spill, value, format, strings_flag(leaf, "fields"));
}

Status App::progress(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    progress_shown += text;
    if (live_errors) return console->write_error_now(text);
    errors += text;
    return {};
}

Status App::confirm(const inventory::Matches& leaf, std::string_view account, std::string_view label) {
    if (boolean_flag(leaf, "yes")) return {};
    if (boolean_flag(leaf, "no-input") || !interactive)
        return error::Error::usage("This action needs explicit --yes; server approval and policies still apply.");
    TRY(progress("Company account " + std::string(account) + " \xE2\x80\x94 " + std::string(label) +
                 "\nType the company account ID to confirm:"));
    std::string reply;
    while (reply.size() < 100) {
        char byte = 0;
        std::size_t got = TRY(input->read(&byte, 1));
        if (got == 0 || byte == '\n') break;
        unsigned char b = static_cast<unsigned char>(byte);
        if (b < 0x80) {
            reply.push_back(byte);
        } else {  // each byte stands for the character with that code
            reply.push_back(static_cast<char>(0xC0 | (b >> 6)));
            reply.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    if (text::trim_unicode_space(reply) != account)
        return error::Error::usage("Confirmation did not match; nothing was submitted.");
    return {};
}

}  // namespace app
