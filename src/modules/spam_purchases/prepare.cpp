// Preparation of the purchase and assignment commands: every positional
// value, flag and input document is checked before any connection is made.
#include <array>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/validators.hpp"
#include "modules/spam_purchases/detail.hpp"
#include "modules/spam_purchases/spam_purchases.hpp"
#include "state/config.hpp"

namespace spam_purchases {

namespace {

// Command paths arrive as space-joined words, so each prefix ends in a space and the verb is what
// follows: "spam purchases renew" leaves "renew".
constexpr std::string_view kPurchases = "spam purchases ";
constexpr std::string_view kAssignments = "spam assignments ";

struct Action {
    std::string_view word;
    std::string_view confirmation;  // the input key that confirms it; empty for get
};

// These are the same five words as the purchases group in command(). A word under the purchases
// prefix that is not listed here is refused as a usage error rather than passed on.
constexpr std::array<Action, 5> kActions = {{
    {"get", ""},
    {"renew", "confirm_renew_original"},
    {"reconcile", "confirm_no_supplier_mutation"},
    {"continue", "confirm_continue_original"},
    {"abandon", "confirm_never_attempted_abandon"},
}};

// None of these commands previews, waits, pages, takes a key or edits its input.
bool refused_flags(const inventory::Matches& leaf) {
    return inventory::boolean_flag(leaf, "dry-run") || inventory::boolean_flag(leaf, "wait") ||
           inventory::boolean_flag(leaf, "all") || !inventory::string_flag(leaf, "idempotency-key").empty() ||
           !inventory::string_flag(leaf, "version").empty() || !inventory::string_flag(leaf, "from-file").empty() ||
           !inventory::strings_flag(leaf, "set").empty();
}

// True only for an object whose keys are exactly the listed ones. The equal count plus the
// presence of each listed key rules out extras when the listed keys are distinct. E.g. keys {a, b}
// accept {"a":1,"b":2} but refuse {"a":1} and {"a":1,"b":2,"c":3}.
bool has_exactly(const json::Value& document, std::initializer_list<std::string_view> keys) {
    if (!document.is_object() || document.size() != keys.size()) return false;
    for (std::string_view key : keys) {
        if (document.find(key) == nullptr) return false;
    }
    return true;
}

// Reads the document named by --input and refuses anything over the 1 MiB bound.
Result<json::Value> read_input(const modules::PrepareInput& in) {
    return config::input_body_bounded(in.input, inventory::string_flag(in.leaf, "input"), {},
                                      config::kInputBound1MiB);
}

Result<std::optional<Plan>> assignment(const modules::PrepareInput& in) {
    // The account comes first for the administrator's commands.
    const std::int64_t account = TRY(workspace_administration::id(in.account));
    const std::string_view word = in.path.substr(kAssignments.size());
    // Any other word under the assignments prefix is a usage refusal, not a foreign command.
    if (word != "review" && word != "commit") return invalid();
    if (!in.arguments.empty() || refused_flags(in.leaf)) return invalid();
    const bool commit = word == "commit";
    if (commit && !inventory::boolean_flag(in.leaf, "yes")) return invalid();

    detail::Document document(TRY(read_input(in)));
    const json::Value& d = *document;
    // Review takes the three ids alone. Commit adds confirm_assignment and the three versions,
    // seven keys in all, and nothing else.
    const bool shape = commit ? has_exactly(d, {"filter_id", "source_account_id", "target_account_id",
                                                "confirm_assignment", "filter_version", "source_version",
                                                "target_version"})
                              : has_exactly(d, {"filter_id", "source_account_id", "target_account_id"});
    if (!shape || !detail::positive(d["filter_id"]) || !detail::positive(d["source_account_id"]) ||
        !detail::positive(d["target_account_id"]))
        return invalid();
    if (commit && (!detail::is_true(d.find("confirm_assignment")) || !detail::version_text(d["filter_version"]) ||
                   !detail::version_text(d["source_version"]) || !detail::version_text(d["target_version"])))
        return invalid();

    Plan plan;
    plan.verb = "assignment-" + std::string(word);
    plan.path = commit ? "/admin/spam/assignments" : "/admin/spam/assignments/review";
    plan.account = account;
    // The body stays with the plan because assignment_projection compares the answer's three ids
    // with it.
    plan.body = document.release();
    return std::optional<Plan>(std::move(plan));
}

}  // namespace

// The checks written in this file all refuse with this same text, so the message never tells which
// check failed.
error::Error invalid() {
    return error::Error::usage(
        "Inspect the original purchase, filter and company versions. Confirm the same UUID with --confirm-original, "
        "--input and --yes. No new key, dry-run, wait or retry is supported.");
}

error::Error unconfirmed() {
    return error::Error(6,
                        "The original purchase response was not verified. Preserve its existing invoice and original "
                        "UUID; no private response was displayed.");
}

Plan::~Plan() {
    if (body) config::erase_json(*body);
}

// A path outside both prefixes gives nullopt. Once a prefix matches, a failed check is a usage
// error.
ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<Plan>> prepare_plan(const modules::PrepareInput& in) {
    // A path shorter than "spam purchases " matches neither prefix, since the assignments prefix
    // is longer still.
    if (in.path.size() < kPurchases.size()) return std::optional<Plan>();
    if (in.path.size() >= kAssignments.size() && in.path.substr(0, kAssignments.size()) == kAssignments)
        return assignment(in);
    if (in.path.substr(0, kPurchases.size()) != kPurchases) return std::optional<Plan>();

    const std::string_view word = in.path.substr(kPurchases.size());
    const Action* action = nullptr;
    for (const Action& a : kActions) {
        if (a.word == word) action = &a;
    }
    // Flags are refused before the account is resolved, whereas assignment() resolves the account
    // first.
    if (action == nullptr || refused_flags(in.leaf)) return invalid();
    const std::int64_t account = TRY(workspace_administration::id(in.account));
    // There must be exactly one positional and it must pass admin_people::uuid. It is kept as
    // typed, so the later comparisons with --confirm-original and the answer's id are byte for
    // byte.
    if (in.arguments.size() != 1 || !admin_people::uuid(in.arguments[0])) return invalid();
    const std::string& uuid = in.arguments[0];

    Plan plan;
    plan.original_id = uuid;
    plan.verb = std::string(word);
    plan.path = "/spam/purchases/" + uuid;
    plan.account = account;
    // get sends no body and needs neither --input, --yes nor --confirm-original.
    if (word == "get") return std::optional<Plan>(std::move(plan));

    if (inventory::string_flag(in.leaf, "input").empty() || !inventory::boolean_flag(in.leaf, "yes") ||
        inventory::string_flag(in.leaf, "confirm-original") != uuid)
        return invalid();
    detail::Document document(TRY(read_input(in)));
    const json::Value& d = *document;
    // original is only dereferenced after has_exactly succeeds, which guarantees an object holding
    // confirm_original_id, so it cannot be null there.
    const json::Value* original = d.is_object() ? d.find("confirm_original_id") : nullptr;
    // The document needs exactly six keys; for renew they are confirm_original_id,
    // confirm_renew_original, confirm_filter_id, version, filter_version and company_version. The
    // original id must equal the positional UUID, and the verb's confirmation key must be true.
    if (!has_exactly(d, {"confirm_original_id", action->confirmation, "confirm_filter_id", "version",
                         "filter_version", "company_version"}) ||
        !original->is_string() || original->as_string() != uuid || !detail::is_true(d.find(action->confirmation)) ||
        !detail::positive(d["confirm_filter_id"]) || !detail::version_text(d["version"]) ||
        !detail::version_text(d["filter_version"]) || !detail::version_text(d["company_version"]))
        return invalid();
    // From here the plan owns the document and its destructor wipes it. Plan::project later checks
    // the answer's filter_id against confirm_filter_id.
    plan.body = document.release();
    // E.g. "/spam/purchases/<uuid>/actions/renew"; get keeps the bare purchase path.
    plan.path += "/actions/" + plan.verb;
    return std::optional<Plan>(std::move(plan));
}

// An empty PlanPtr means the command is not this module's; errors from prepare_plan pass through
// unchanged.
ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    std::optional<Plan> plan = TRY(prepare_plan(input));
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

}  // namespace spam_purchases
