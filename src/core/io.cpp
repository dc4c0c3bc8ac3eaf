#include "core/io.hpp"

#include <unistd.h>

#include <algorithm>

#include "core/secret.hpp"

namespace io {

Result<std::size_t> FdReader::read(char* buf, std::size_t n) {
    ssize_t got = ::read(fd_, buf, n);
    // An interrupted read is not retried: the caller reports a local failure.
    if (got < 0) return error::Error::io();
    return static_cast<std::size_t>(got);
}

StringReader::~StringReader() { secret::wipe(data_); }

Result<std::size_t> StringReader::read(char* buf, std::size_t n) {
    std::size_t take = std::min(n, data_.size() - pos_);
    data_.copy(buf, take, pos_);
    pos_ += take;
    return take;
}

Result<ReadAll> read_all(Reader& reader, std::size_t limit) {
    ReadAll out;
    char chunk[8192];
    for (;;) {
        // Never take more than one byte past the limit from the stream.
        std::size_t want = std::min(sizeof chunk, limit + 1 - out.data.size());
        std::size_t got = TRY(reader.read(chunk, want));
        if (got == 0) break;
        out.data.append(chunk, got);
        if (out.data.size() > limit) {
            out.over_limit = true;
            break;
        }
    }
    secret::wipe_bytes(chunk, sizeof chunk);
    return out;
}

}  // namespace io
