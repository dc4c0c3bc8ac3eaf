// Identity of a mutation across processes and retries: an idempotency key,
// once used, belongs for ever to one request. A permanent owner-only
// "mutation-binding-{}.json" per (portal origin, account, key) ties the key to one
// method, one path and the principal that first used it; the file is never
// rewritten or removed, so a key cannot serve another request even after its
// intent is gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "state/private_file.hpp"
#include "core/result.hpp"

namespace mutation_identity {

// The input bound of the generic api command: 1 MiB normally; with
// --confirm-original-operation 3 MiB, or 7,100,000 bytes for a POST of
// /workspaces/{positive id}/signatures/images (signature images are large).
std::uint64_t input_limit(bool confirm_original, std::string_view method, std::string_view path);

inline constexpr std::uint8_t kBindingSchema = 1;
inline constexpr std::uint64_t kBindingLimit = 16384;

// One binding record, in the order of its members in the file.
struct Binding {
    std::uint8_t schema = 0;
    std::string endpoint;
    std::int64_t account_id = 0;
    std::string key;
    std::string method;
    std::string path;
    std::string principal_id;
};

// The compact record text, members in the order of Binding.
std::string encode_binding(const Binding& binding);
// A record from its text: an object with exactly the seven members; nullopt
// when anything else.
std::optional<Binding> parse_binding(std::string_view bytes);

// The binding-review error (exit code 6): every refusal of a pin, whatever
// the underlying failure was.
error::Error held();

// A key a binding can take: 16 to 128 characters, each an ASCII letter or
// digit, ".", "_", ":" or "-".
bool valid_key(std::string_view key);
// The usage error (exit code 2) for an --idempotency-key that is not such a
// key, given before anything is sent or written.
error::Error key_refused();

// The held binding of one key for one request in flight: its lock stays taken
// and its file open until the pin is dropped (file closed first, then the
// lock released). Nothing is ever deleted.
class MutationPin {
public:
    // Binds the key under the endpoint's origin key (endpoint::origin_key)
    // and account to method and path, or finds it already bound to exactly
    // them; a binding an earlier build made under the endpoint as typed must
    // agree too, and its principal is the first user's. The recorded principal
    // is not compared with principal_id: the caller decides from
    // principal_id().
    static Result<MutationPin> acquire(const std::filesystem::path& dir, std::string_view endpoint,
                                       std::string_view account, std::string_view key, std::string_view principal_id,
                                       std::string_view method, std::string_view path);

    MutationPin(MutationPin&&) noexcept = default;
    // Closes this pin's file before its lock is released, as dropping does.
    MutationPin& operator=(MutationPin&& other) noexcept;
    MutationPin(const MutationPin&) = delete;
    MutationPin& operator=(const MutationPin&) = delete;

    // The lock file and the binding file are still the ones held, and the
    // binding still holds exactly the bytes seen at acquisition.
    Status verify() const;

    // The principal that first used the key.
    const std::string& principal_id() const { return principal_id_; }
    const std::filesystem::path& binding_path() const { return binding_path_; }
    const std::string& expected_bytes() const { return expected_; }

private:
    MutationPin(std::filesystem::path binding_path, std::string expected, std::string principal_id,
                private_file::PrivateLock lock, private_file::File file)
        : binding_path_(std::move(binding_path)),
          expected_(std::move(expected)),
          principal_id_(std::move(principal_id)),
          lock_(std::move(lock)),
          file_(std::move(file)) {}

    std::filesystem::path binding_path_;
    std::string expected_;
    std::string principal_id_;
    // Declared before file_ so that the file is closed before the lock is
    // released.
    private_file::PrivateLock lock_;
    private_file::File file_;
};

}  // namespace mutation_identity
