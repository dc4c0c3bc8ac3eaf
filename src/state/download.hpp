// New owner-only output files for protected content, which is never printed.
#pragma once

#include <filesystem>
#include <string_view>

#include "state/private_file.hpp"
#include "core/result.hpp"

namespace download {

// The media type of a Content-Type value: the text before its first ";"
// (all of it without one). White space is left for the caller to trim, so
// every reader of a protected answer cuts the value the same way.
std::string_view media_type(std::string_view content_type);

// Whether a downloaded body is what its format promises: the media type must
// be the format's own ("csv" text/csv, "bind" text/plain, "json"
// application/json, "markdown" text/markdown, "pdf" application/pdf, "image"
// image/png, image/jpeg or image/webp) and the body must fit it. Any refusal,
// and any other format word, is exit code 1 "The document was refused,
// malformed or oversized; no document contents were displayed."
Status validate(std::string_view body, std::string_view media, std::string_view format);

// The --file of a protected delivery: reserved (created empty, exclusively,
// mode 0600, private_file::reserve_private) before the request is sent,
// written once after the answer. Dropped or interrupted before writing
// began, the empty file is removed again while the path still names it;
// once writing began, or once kept, the file is always kept.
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
    void keep() {
        written_ = true;
        private_file::keep_reserved(file_);
    }
    // The path still names the reserved file, owner-only and unlinked.
    Status verify() const { return private_file::verify_same_private(path_, file_); }

private:
    Destination(std::filesystem::path path, private_file::File file)
        : path_(std::move(path)), file_(std::move(file)) {}
    void discard_unwritten();

    std::filesystem::path path_;
    private_file::File file_;
    bool written_ = false;
};

}  // namespace download
