// Helpers shared by the files of the service_imports module.
#pragma once

#include <utility>

#include "core/json.hpp"
#include "state/config.hpp"

namespace service_imports::detail {

// Owns a value that may hold provider or review data and wipes it on every
// way out that does not release it.
class Wiped {
public:
    Wiped() = default;
    explicit Wiped(json::Value value) : value_(std::move(value)) {}
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { config::erase_json(value_); }
    json::Value& operator*() { return value_; }
    const json::Value& operator*() const { return value_; }
    json::Value* operator->() { return &value_; }
    const json::Value* operator->() const { return &value_; }
    json::Value release() { return std::move(value_); }

private:
    json::Value value_;
};

}  // namespace service_imports::detail
