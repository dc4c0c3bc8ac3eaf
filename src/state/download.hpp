// New owner-only output files for protected content, which is never printed.
#pragma once

#include <filesystem>
#include <string_view>

#include "state/private_file.hpp"
#include "core/result.hpp"

namespace download {

// The --file of a protected delivery: reserved (created empty, exclusively,
// mode 0600) before the request is sent, written once after the answer.
// Dropped before writing began, the empty file is removed again while the
// path still names it; once writing began the file is always kept.
class Destination {
public:
    // Refuses "" and "-" (exit 2) and anything that already exists at path.
    static Result<Destination> reserve(std::string_view path);

    Destination(Destination&& other) noexcept;
    Destination& operator=(Destination&& other) noexcept;
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;
    ~Destination();

    // Writes the whole content, flushes it with its directory and checks the
    // file again. Called once.
    Status write(std::string_view content);

    const std::filesystem::path& path() const { return path_; }
    // The reserved file, for identity and sameness checks.
    const private_file::File& file() const { return file_; }
    // Keeps the file from now on, even if it is never written: once a
    // request may have reached the server it is the user's record.
    void keep() { written_ = true; }

private:
    Destination(std::filesystem::path path, private_file::File file)
        : path_(std::move(path)), file_(std::move(file)) {}
    void discard_unwritten();

    std::filesystem::path path_;
    private_file::File file_;
    bool written_ = false;
};

}  // namespace download
