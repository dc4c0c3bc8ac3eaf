// An App over in-memory streams and a private temporary directory.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "dispatch/dispatch.hpp"

namespace testing_support {

class FakeConsole final : public app::Console {
public:
    bool terminal = false;
    std::string written;
    bool stdout_is_terminal() override { return terminal; }
    Status write_error_now(std::string_view bytes) override {
        written += bytes;
        return {};
    }
    std::string output_written;
    Status write_output_now(std::string_view bytes) override {
        output_written += bytes;
        return {};
    }
};

// A fresh private directory under the system temporary directory, removed
// when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A credential store for tests that use the environment token: it holds
// nothing and stores nothing.
class NoSecrets final : public credentials::SecretStore {
public:
    Result<secret::Secret> get(std::string_view) override { return credentials::not_found(); }
    Status set(std::string_view, std::string_view) override { return credentials::unavailable(); }
    Status remove(std::string_view) override { return credentials::unavailable(); }
    Result<bool> compare_and_set(std::string_view, std::string_view, std::string_view) override { return false; }
    Result<bool> compare_and_delete(std::string_view, std::string_view) override { return false; }
    Result<bool> clear_corrupt(std::string_view) override { return false; }
};

struct TestApp {
    TempDir dir;
    FakeConsole* console = nullptr;
    std::unique_ptr<app::App> app;

    explicit TestApp(std::string stdin_text = "", bool interactive = false);
    Status run(std::vector<std::string> args) { return dispatch::execute(*app, args); }
};

}  // namespace testing_support
