/*
 * Creates a private temporary directory with mkdtemp that is removed recursively, and wires an App
 * to a config store inside it, in-memory stdin, a FakeConsole and a callback that always succeeds.
 */
#include "support/test_app.hpp"

#include <stdlib.h>

namespace testing_support {

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "orvanta-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TestApp::TestApp(std::string stdin_text, bool interactive) {
    auto con = std::make_unique<FakeConsole>();
    // The raw pointer stays valid after App takes ownership, so tests can read what was written.
    console = con.get();
    app = std::make_unique<app::App>(config::ConfigStore(dir.path() / "config"),
                                     std::make_unique<io::StringReader>(std::move(stdin_text)), interactive,
                                     std::move(con), [](std::string_view) -> Status { return {}; });
}

}  // namespace testing_support
