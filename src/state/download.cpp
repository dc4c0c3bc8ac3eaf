#include "state/download.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace download {

Result<Destination> Destination::reserve(std::string_view path) {
    if (path.empty() || path == "-")
        return error::Error(2, "Choose a new private filename with --file; contents are never printed.");
    std::filesystem::path p{std::string(path)};
    private_file::File file = TRY(private_file::create_private(p));
    Destination destination(p, std::move(file));
    // On failure the destination is dropped here, which removes the new file.
    TRY(private_file::sync_parent(p));
    return destination;
}

Destination::Destination(Destination&& other) noexcept
    : path_(std::move(other.path_)), file_(std::move(other.file_)), written_(other.written_) {}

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
    if (file_.is_open() && !written_) (void)private_file::remove_if_same(path_, file_);
    file_.close();
}

Status Destination::write(std::string_view content) {
    TRY(private_file::verify_same_private(path_, file_));
    // From here on the file is the user's record of the delivery: kept
    // whatever happens.
    written_ = true;
    while (!content.empty()) {
        ssize_t n = ::write(file_.fd(), content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            return error::Error(1,
                                "The private delivery could not be written completely; preserve the file and "
                                "inspect the original operation.");
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!private_file::full_flush(file_.fd()).ok())
        return error::Error(1,
                            "The private delivery could not be synchronized; preserve the file and inspect the "
                            "original operation.");
    TRY(private_file::verify_same_private(path_, file_));
    return private_file::sync_parent(path_);
}

}  // namespace download
