// A text that is overwritten with zeros when dropped. Copies are explicit.
#pragma once

#include <string>
#include <string_view>

namespace secret {

// Overwrites the whole allocation of s (capacity, not only size) with zeros.
void wipe(std::string& s);
void wipe_bytes(void* data, std::size_t size);

class Secret {
public:
    Secret() = default;
    explicit Secret(std::string value) : value_(std::move(value)) {}
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    Secret(Secret&& other) noexcept : value_(std::move(other.value_)) { wipe(other.value_); }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            wipe(value_);
            value_ = std::move(other.value_);
            wipe(other.value_);
        }
        return *this;
    }
    ~Secret() { wipe(value_); }

    Secret clone() const { return Secret(value_); }
    const std::string& view() const { return value_; }
    std::string& mutable_view() { return value_; }
    bool empty() const { return value_.empty(); }
    std::size_t size() const { return value_.size(); }
    void clear() { wipe(value_); }

private:
    std::string value_;
};

}  // namespace secret
