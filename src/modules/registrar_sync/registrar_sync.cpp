// The four synchronisation commands and the plan each makes. Nothing here
// reads a file or contacts the server.
#include "modules/registrar_sync/registrar_sync.hpp"

#include <charconv>
#include <limits>

#include "core/digest.hpp"
#include "core/text.hpp"
#include "engine/validators.hpp"

namespace registrar_sync {

namespace {

// Turns a command path and its flags into a SyncPlan for one of the four sync commands, refusing
// malformed input with the usage error before anything runs. prepare_plan claims only paths under
// kPrefix and returns an empty plan for any other, which prepare turns into a null PlanPtr. The
// file also supplies the module's shared errors, the per-phase cursor limits that the progress
// checks use, and the default step key derived from a page.
constexpr std::string_view kPrefix = "admin domains registrar sync ";

using validators::lower_hex;

template <class T>
std::optional<T> decimal(std::string_view text, bool sign) {
    if (text.empty()) return std::nullopt;
    if (sign && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || (!sign && text.front() == '-') || text.front() == '+') return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Removes every leading and trailing double quote, so a version pasted with its quotes still
// passes the hex check.
std::string strip_quotes(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

// Lengths outside 16 to 128 are refused before scanning; each character must be an ASCII letter,
// digit, '-', '.', ':' or '_'.
bool key_text(std::string_view key) {
    if (key.size() < 16 || key.size() > 128) return false;
    for (char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

error::Error usage() {
    return error::Error::usage(
        "Use the original synchronization UUID, exact phase/cursor/version and bounded page size. Confirm the ENTIRE "
        "registrar portfolio with --confirm-portfolio matching --account.");
}

error::Error not_verified() {
    return error::Error(4,
                        "Synchronization progress was not confirmed. Inspect the original run and operation; no next "
                        "page was submitted.");
}

// Negative cursors fail in every phase; tokens and providers accept any other cursor,
// nameservers_start and completed only 0.
bool cursor_valid(std::string_view phase, std::int64_t cursor) {
    if (cursor < 0) return false;
    if (phase == "holders" || phase == "domains") return cursor <= 1000000;
    if (phase == "tokens" || phase == "providers") return true;
    if (phase == "nameservers_start" || phase == "completed") return cursor == 0;
    if (phase == "nameservers_collect" || phase == "nameservers_apply") return cursor <= 100000;
    return false;
}

// NUL bytes separate the run, the phase with its position, and the version: run r at domains,
// cursor 40, size 25 hashes r, NUL, "domains40:25", NUL and the version. The same page and version
// give the same key.
std::string step_key(std::string_view run, const Pending& page) {
    std::string text(run);
    text.push_back('\0');
    text += page.phase;
    text += std::to_string(page.cursor);
    text += ':';
    text += std::to_string(page.limit);
    text.push_back('\0');
    text += page.version;
    return "registrar-sync-step-" + digest::sha256_hex(text);
}

ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<SyncPlan>> prepare_plan(std::string_view path, const inventory::Matches& leaf,
                                             std::string_view account) {
    using inventory::boolean_flag;
    using inventory::string_flag;
    // Other paths belong to other modules: an empty optional, not an error.
    if (!path.starts_with(kPrefix)) return std::optional<SyncPlan>();
    const std::string_view word = path.substr(kPrefix.size());

    if (!text::canonical_positive_id(account)) return usage();
    SyncPlan plan;
    plan.account = std::string(account);
    plan.dry_run = boolean_flag(leaf, "dry-run");
    const std::vector<std::string> arguments = inventory::strings_flag(leaf, "arguments");
    const std::string given_key = string_flag(leaf, "idempotency-key");
    if (!given_key.empty() && !key_text(given_key)) return usage();

    if (word != "start" && word != "run" && word != "status" && word != "step") return usage();
    // Every command except status needs --confirm-portfolio equal to the account unless it is a
    // dry run.
    if (word != "status" && !plan.dry_run && string_flag(leaf, "confirm-portfolio") != account) return usage();

    // The server names a run in lower case and every check compares its id
    // byte for byte, so the run is spelt that way from here on: in its paths,
    // its journal and its default step key.
    std::string run;
    if (word != "start") {
        if (arguments.empty() || !admin_people::uuid(arguments.front())) return usage();
        run = text::ascii_lower(arguments.front());
    }

    if (word == "start") {
        const std::string intent = string_flag(leaf, "intent");
        if (!admin_people::uuid(intent)) return usage();
        Start start;
        start.intent = text::ascii_lower(intent);
        start.key = given_key.empty() ? "registrar-sync-start-" + start.intent : given_key;
        plan.command = std::move(start);
    } else if (word == "run") {
        const auto pages = decimal<std::uint32_t>(string_flag(leaf, "max-pages"), false);
        // A run pages 1 to 1000 times and refuses an explicit idempotency key.
        if (!pages || *pages < 1 || *pages > 1000 || !given_key.empty()) return usage();
        Run command;
        command.run = std::move(run);
        command.max_pages = *pages;
        command.recover_original = boolean_flag(leaf, "recover-original");
        const std::string failed = string_flag(leaf, "confirm-failed-operation");
        if (!failed.empty()) {
            // A failed-operation confirmation is accepted only with --recover-original outside a
            // dry run, and is lower-cased to match the server's id byte for byte.
            if (plan.dry_run || !command.recover_original || !admin_people::uuid(failed)) return usage();
            command.confirm_failed_operation = text::ascii_lower(failed);
        }
        plan.command = std::move(command);
    } else if (word == "status") {
        plan.command = StatusRead{std::move(run)};
    } else {
        Step step;
        step.run = std::move(run);
        step.page.phase = string_flag(leaf, "phase");
        const auto cursor = decimal<std::int64_t>(string_flag(leaf, "page-cursor"), true);
        const auto size = decimal<std::uint32_t>(string_flag(leaf, "page-size"), false);
        step.page.version = strip_quotes(string_flag(leaf, "version"));
        // Sizes above 255 are refused before the narrowing cast so the uint8_t limit cannot wrap;
        // the stricter range of 1 to 25 is checked next.
        if (!cursor || !size || *size > 255) return usage();
        step.page.cursor = *cursor;
        step.page.limit = static_cast<std::uint8_t>(*size);
        const std::string& phase = step.page.phase;
        // A step may not target completed, and an unknown phase fails cursor_valid here.
        if (phase == "completed" || !cursor_valid(phase, *cursor) || !lower_hex(step.page.version, 64) ||
            *size < 1 || *size > 25)
            return usage();
        // The default key is built from the lower-cased run, so differently cased spellings of one
        // run share a key.
        step.page.idempotency_key = given_key.empty() ? step_key(step.run, step.page) : given_key;
        plan.command = std::move(step);
    }
    return std::optional<SyncPlan>(std::move(plan));
}

ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    // TRY passes the usage error on; an empty plan means the path belongs to another module.
    std::optional<SyncPlan> plan = TRY(prepare_plan(input.path, input.leaf, input.account));
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

}  // namespace registrar_sync
