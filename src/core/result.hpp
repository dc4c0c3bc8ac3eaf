// Result<T>: a value or an error::Error, with an early-return helper.
#pragma once

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "core/error.hpp"

template <class T>
class [[nodiscard]] Result {
public:
    // Index-based construction picks the variant slot explicitly, so a T that could also convert
    // to or from error::Error still lands in slot 0.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(error::Error err) : v_(std::in_place_index<1>, std::move(err)) {}
    // Converting constructor for values that only build a T, such as a string literal for
    // Result<std::string>. It excludes error::Error and T itself so that it never competes with
    // the two constructors above.
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                !std::is_same_v<std::decay_t<U>, error::Error> &&
                                                !std::is_same_v<std::decay_t<U>, T>>>
    Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // value asserts ok(); in builds without assertions, std::get on the error slot throws
    // std::bad_variant_access instead.
    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    // Moves the value out. The Result is left holding a moved-from T, so call it once, on an
    // rvalue, as TRY does.
    T take() && { assert(ok()); return std::move(std::get<0>(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }

    const error::Error& error() const { assert(!ok()); return std::get<1>(v_); }
    error::Error take_error() && { assert(!ok()); return std::move(std::get<1>(v_)); }

private:
    std::variant<T, error::Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    // A default-constructed Status is success; ok_status returns exactly this.
    Result() = default;
    Result(error::Error err) : err_(std::move(err)) {}

    bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }
    void take() && {}
    const error::Error& error() const { assert(!ok()); return *err_; }
    // Moves the error out for passing up; TRY relies on this to return the caller's error
    // unchanged.
    error::Error take_error() && { assert(!ok()); return std::move(*err_); }

private:
    std::optional<error::Error> err_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

// TRY(expr): evaluates a Result; on error returns it from the enclosing
// function, otherwise yields the value (GNU statement expression).
#define TRY(...)                                                  \
    ({                                                            \
        auto try_result_ = (__VA_ARGS__);                         \
        if (!try_result_.ok()) return std::move(try_result_).take_error(); \
        std::move(try_result_).take();                            \
    })
