// The one error type of the program and the server's problem documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace error {

class Error;

// An HTTP problem document; every text is empty when absent, status 0.
struct Problem {
    std::string type;
    std::string title;
    std::uint16_t status = 0;
    std::string code;
    std::string detail;
    std::string request_id;

    // Never fails: a body that is not a valid problem document gives the default.
    static Problem parse(std::string_view body);
    // Exit code from the status, message from detail or title (cleaned).
    Error into_error() &&;
    // Compact JSON with the six keys in declared order.
    std::string to_compact_json() const;

    bool operator==(const Problem&) const = default;
};

class Error {
public:
    Error(int code, std::string message) : message_(std::move(message)), code_(code) {}

    static Error usage(std::string message) { return Error(2, std::move(message)); }
    static Error io();    // local file or stream failure
    static Error json();  // invalid JSON from the server, a file or encoding

    const std::string& message() const { return message_; }
    int code() const { return code_; }
    const std::optional<Problem>& problem() const { return problem_; }
    void set_problem(Problem p) { problem_ = std::move(p); }
    // Overwrites the message and the problem's texts with zeros before they
    // are released: an error that replaces this one may not let them linger.
    void wipe();

    // What the entry point prints on standard error (without the line feed).
    std::string report() const;

private:
    std::string message_;
    std::optional<Problem> problem_;
    int code_;
};

// Exit code for an HTTP status (400..429 table; every other status 1).
int exit_code_for_status(unsigned status);

}  // namespace error
