// A text that is overwritten with zeros when dropped. Copies are explicit.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace secret {

void wipe_bytes(void* data, std::size_t size);

// Hands out memory as std::allocator does, and overwrites every block with
// zeros before it is given back: a text that grows leaves no copy of itself
// in the block it outgrew.
template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* block, std::size_t n) noexcept {
        wipe_bytes(block, n * sizeof(T));
        std::allocator<T>().deallocate(block, n);
    }

    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

// The storage of secret text, and of text being built from a secret.
using String = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Overwrites the whole allocation of s (capacity, not only size) with zeros.
void wipe(std::string& s);
void wipe(String& s);

class Secret {
public:
    Secret() = default;
    // The text is copied into wiping storage, and the given one is wiped.
    explicit Secret(std::string value);
    explicit Secret(String value) : value_(std::move(value)) {}
    explicit Secret(const char* value) : value_(value) {}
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

    Secret clone() const { return Secret(String(value_)); }
    std::string_view view() const { return value_; }
    // Growing it through this reference is safe: what it outgrows is wiped.
    String& mutable_view() { return value_; }
    bool empty() const { return value_.empty(); }
    std::size_t size() const { return value_.size(); }
    void clear() { wipe(value_); }

private:
    String value_;
};

}  // namespace secret
