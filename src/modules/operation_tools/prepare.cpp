// The input rules of the operation tools and the plan each command makes.
// Nothing here contacts the server; the only input read is the protected
// JSON of a database user.
#include <memory>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "engine/validators.hpp"
#include "modules/operation_tools/operation_tools.hpp"
#include "state/config.hpp"

namespace operation_tools {

namespace {

// Upper bound on the protected input, 1 MiB, handed to config::input_body_bounded.
constexpr std::uint64_t kInputLimit = 1048576;

// The only two command paths prepare_plan takes; every other path gets an empty optional.
constexpr std::string_view kReapprove = "operations reapprove";
constexpr std::string_view kDatabaseUser = "hosting databases users create";

// Wipes the parsed input however the checks end; only a plan takes it over.
class Input {
public:
    explicit Input(json::Value value) : value_(std::move(value)) {}
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    // Erasing in the destructor covers every early return in database_user; once the plan has
    // moved the value out, the wipe runs on what is left behind.
    ~Input() { config::erase_json(value_); }
    json::Value& operator*() { return value_; }

private:
    json::Value value_;
};

error::Error bad_username() {
    return error::Error::usage(
        "The protected input requires an ASCII username of 1 to 32 letters/digits/underscores beginning with a "
        "letter.");
}

error::Error bad_password() {
    return error::Error::usage(
        "The protected password requires 16 to 128 characters without ASCII control bytes; its bytes are never "
        "normalized.");
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

Status database_user(Plan& plan, const inventory::Matches& leaf, const std::string& argument, io::Reader& input) {
    using inventory::string_flag;
    // The subscription, database and version are checked before any input is read, so a wrong id
    // or version is refused without opening the protected file or standard input.
    const std::int64_t subscription = TRY(workspace_administration::id(string_flag(leaf, "subscription")));
    const std::int64_t database = TRY(workspace_administration::id(argument));
    const std::string version = string_flag(leaf, "version");
    (void)TRY(workspace_administration::version(version));
    const std::string from = string_flag(leaf, "from-file");
    // An empty from-file value is refused before anything is read.
    if (from.empty())
        return error::Error::usage(
            "Provide a protected JSON file or stdin with username/password, plus the exact subscription, database "
            "and current database version.");

    Input body(TRY(config::input_body_bounded(input, from, {}, kInputLimit)));
    const json::Value* name = (*body).find("username");
    const json::Value* secret = (*body).find("password");
    // The body must be an object with exactly these two members; for example, an extra "host" key
    // makes the size 3 and the input is refused as invalid, as is a missing password.
    if (!(*body).is_object() || (*body).size() != 2 || name == nullptr || secret == nullptr)
        return workspace_administration::invalid();
    // A non-string or malformed username gets the specific message, while a non-string password
    // gets the generic refusal and a malformed one the password rules.
    if (!name->is_string() || !username(name->as_string())) return bad_username();
    if (!secret->is_string()) return workspace_administration::invalid();
    if (!password(secret->as_string())) return bad_password();

    plan.path = "/hosting/subscriptions/" + std::to_string(subscription) + "/databases/" + std::to_string(database) +
                "/users";
    // The target copies the name before the body is moved into the plan, because name and secret
    // point into the Input's value.
    plan.target = DatabaseUser{name->as_string(), subscription, database};
    plan.body = std::move(*body);
    // As given: the server compares the ETag with its quotes.
    plan.headers["If-Match"] = version;
    return ok_status();
}

}  // namespace

error::Error not_confirmed(int code) {
    return error::Error(code,
                        "The original operation was not confirmed. Preserve its request intent and inspect the "
                        "original service; no protected provider response was displayed.");
}

// For example, "db_user1" passes, while "1user", an empty name, a 33-character name or any
// non-ASCII byte fails.
bool username(std::string_view text) {
    if (text.empty() || text.size() > 32 || !ascii_letter(text.front())) return false;
    for (const char c : text) {
        if (!ascii_letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
    }
    return true;
}

bool password(std::string_view text) {
    // Validity is checked first so that counting lead bytes below yields code points.
    if (!json::valid_utf8(text)) return false;
    std::size_t characters = 0;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // Multibyte sequences use only bytes from 0x80 upward, so this test rejects only ASCII
        // control bytes and DEL.
        if (b < 0x20 || b == 0x7F) return false;
        // Every code point has exactly one byte that is not a continuation.
        if ((b & 0xC0) != 0x80) ++characters;
    }
    // For example, sixteen "é" (C3 A9 each) are 32 bytes but count 16 and pass, while fifteen
    // ASCII letters fail.
    return characters >= 16 && characters <= 128;
}

// Runs for every Plan, moved-from ones included, so the password-bearing body is erased however
// the plan ends.
Plan::~Plan() { config::erase_json(body); }

std::string_view Plan::action() const {
    // The variant alternative alone chooses the action name that the answers must echo.
    return std::holds_alternative<Reapprove>(target) ? "operations.reapprove" : "hosting.databases.users.create";
}

ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<Plan>> prepare_plan(std::string_view path, const inventory::Matches& leaf,
                                         std::string_view account, io::Reader& input) {
    // An unknown path is not an error: the empty optional tells the caller that this module has no
    // plan for it.
    if (path != kReapprove && path != kDatabaseUser) return std::optional<Plan>();
    const std::vector<std::string> arguments = inventory::strings_flag(leaf, "arguments");
    // Both commands take exactly one positional argument and refuse any "set" value.
    if (arguments.size() != 1 || !inventory::strings_flag(leaf, "set").empty())
        return workspace_administration::invalid();

    // The plan is built in place inside the optional; if database_user fails, returning its error
    // drops the optional and the Plan destructor wipes any body already taken.
    std::optional<Plan> result(std::in_place);
    Plan& plan = *result;
    plan.account_id = TRY(workspace_administration::id(account));
    plan.dry_run = inventory::boolean_flag(leaf, "dry-run");
    if (path == kReapprove) {
        if (!admin_people::uuid(arguments.front()) || !inventory::string_flag(leaf, "from-file").empty())
            return workspace_administration::invalid();
        // Lower-casing once makes the path and the id that receipt compares agree, whatever case
        // the user typed.
        const std::string operation = text::ascii_lower(arguments.front());
        plan.path = "/operations/" + operation + "/reapprove";
        plan.target = Reapprove{operation};
        return result;
    }
    TRY(database_user(plan, leaf, arguments.front(), input));
    return result;
}

ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    std::optional<Plan> plan = TRY(prepare_plan(input.path, input.leaf, input.account, input.input));
    // An empty PlanPtr passes a path this module does not handle back to the registry.
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

}  // namespace operation_tools
