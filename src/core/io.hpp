// Byte readers for standard input: the process's descriptor 0, read without
// buffering so that bytes after a reply stay unread, or an in-memory text.
#pragma once

#include <cstddef>
#include <string>

#include "core/result.hpp"
#include "core/secret.hpp"

namespace io {

class Reader {
public:
    virtual ~Reader() = default;
    // Reads at most n bytes; 0 means end of input.
    virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

class FdReader final : public Reader {
public:
    explicit FdReader(int fd) : fd_(fd) {}
    Result<std::size_t> read(char* buf, std::size_t n) override;

private:
    int fd_;
};

class StringReader final : public Reader {
public:
    explicit StringReader(std::string data) : data_(std::move(data)) {}
    ~StringReader() override;
    Result<std::size_t> read(char* buf, std::size_t n) override;
    // What has not been read yet.
    std::string remaining() const { return data_.substr(pos_); }

private:
    std::string data_;
    std::size_t pos_ = 0;
};

// Reads until end of input or until more than limit bytes have arrived;
// returns the bytes and whether the limit was exceeded. The bytes may be a
// secret: what the text outgrows on the way is wiped.
struct ReadAll {
    secret::String data;
    bool over_limit = false;
};
Result<ReadAll> read_all(Reader& reader, std::size_t limit);

}  // namespace io
