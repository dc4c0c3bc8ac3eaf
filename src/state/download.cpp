/*
 * Checks that a downloaded body matches its format and media type, and manages the owner-only file
 * that a protected delivery is written to. Destination reserves the file before the request; until
 * keep() or write() marks it kept, dropping or reassigning it removes the empty file. write()
 * checks the file's identity before and after writing and flushing.
 */
#include "state/download.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/json.hpp"

namespace download {

// "text/csv; charset=utf-8" gives "text/csv"; with no ";", find returns npos and substr takes the
// whole text.
std::string_view media_type(std::string_view content_type) { return content_type.substr(0, content_type.find(';')); }

namespace {

// Every refusal gets this one message, so the output never says which check failed.
error::Error refused_document() {
    return error::Error(1, "The document was refused, malformed or oversized; no document contents were displayed.");
}

bool starts_with(std::string_view body, std::string_view head) { return body.substr(0, head.size()) == head; }

// A NUL byte or invalid UTF-8 refuses a body of any text format.
bool plain_text(std::string_view body) {
    return body.find('\0') == std::string_view::npos && json::valid_utf8(body);
}

// Only the leading signature bytes are checked. WEBP needs "RIFF", four more bytes, then "WEBP" at
// offset 8, so at least 12 bytes. Any other media type gives false.
bool image(std::string_view body, std::string_view media) {
    if (media == "image/png") return body.size() >= 8 && starts_with(body, "\x89PNG\r\n\x1a\n");
    if (media == "image/jpeg") return body.size() >= 3 && starts_with(body, "\xff\xd8\xff");
    if (media == "image/webp") return body.size() >= 12 && starts_with(body, "RIFF") && body.substr(8, 4) == "WEBP";
    return false;
}

}  // namespace

// fits starts false, so a format word matched by no branch ends in refusal.
Status validate(std::string_view body, std::string_view media, std::string_view format) {
    bool fits = false;
    if (format == "pdf") {
        fits = media == "application/pdf" && body.size() >= 5 && starts_with(body, "%PDF-");
    } else if (format == "image") {
        fits = image(body, media);
    } else if (format == "bind" || format == "csv" || format == "markdown") {
        const std::string_view wanted = format == "bind" ? "text/plain" : format == "csv" ? "text/csv" : "text/markdown";
        fits = media == wanted && plain_text(body);
    } else if (format == "json") {
        // Parsed only to prove it is one document; nothing of it is kept.
        if (media == "application/json" && plain_text(body)) {
            auto parsed = json::parse(body);
            fits = parsed.ok();
            if (fits) std::move(parsed).take().wipe();
        }
    }
    if (!fits) return refused_document();
    return ok_status();
}

Result<Destination> Destination::reserve(std::string_view path) {
    // Refused with exit code 2 before any file is created.
    if (path.empty() || path == "-")
        return error::Error(2, "Choose a new private filename with --file; contents are never printed.");
    std::filesystem::path p{std::string(path)};
    private_file::File file = TRY(private_file::reserve_private(p));
    Destination destination(p, std::move(file));
    // On failure the destination is dropped here, which removes the new file.
    TRY(private_file::sync_parent(p));
    return destination;
}

Destination::Destination(Destination&& other) noexcept
    : path_(std::move(other.path_)), file_(std::move(other.file_)), written_(other.written_) {}

// This object's own unwritten reservation is discarded first, as the destructor would, before
// taking the other's file.
Destination& Destination::operator=(Destination&& other) noexcept {
    if (this != &other) {
        discard_unwritten();
        path_ = std::move(other.path_);
        file_ = std::move(other.file_);
        written_ = other.written_;
    }
    return *this;
}

Destination::~Destination() { discard_unwritten(); }

void Destination::discard_unwritten() {
    // The removal's result is ignored; the descriptor is closed either way.
    if (file_.is_open() && !written_) (void)private_file::remove_if_same(path_, file_);
    file_.close();
}

Status Destination::write(std::string_view content) {
    // Checked before keep(), so a path that no longer names the reserved file fails without
    // marking it kept.
    TRY(private_file::verify_same_private(path_, file_));
    // From here on the file is the user's record of the delivery: kept
    // whatever happens.
    keep();
    while (!content.empty()) {
        ssize_t n = ::write(file_.fd(), content.data(), content.size());
        // EINTR retries the same write; any other failure or a zero-byte write stops, since
        // retrying zero would loop forever.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            return error::Error(1,
                                "The private delivery could not be written completely; preserve the file and "
                                "inspect the original operation.");
        // Partial writes advance the view, e.g. 10000 bytes written as 8192 then 1808.
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!private_file::full_flush(file_.fd()).ok())
        return error::Error(1,
                            "The private delivery could not be synchronized; preserve the file and inspect the "
                            "original operation.");
    // Checked again after the flush, then the parent directory is synced so the file's directory
    // entry is flushed too.
    TRY(private_file::verify_same_private(path_, file_));
    return private_file::sync_parent(path_);
}

}  // namespace download
