// The two adoption commands and the plan each makes. Every flag and the input
// document are read here, before any authentication; nothing is sent.
#include "modules/workspace_adoption/workspace_adoption.hpp"
#include "state/config.hpp"

namespace workspace_adoption {

namespace {

constexpr std::string_view kPrefix = "admin workspace adoptions ";

using service_imports::invalid;

// Wipes the input document whatever the preparation returns.
struct Wiped {
    json::Value& value;
    ~Wiped() { config::erase_json(value); }
};

}  // namespace

// Each alternative of the plan holds one document to erase: the inspection input or the saved
// commit review. The default variant is an Inspect, so a plan abandoned before its mode is set
// erases an empty input.
AdoptionPlan::~AdoptionPlan() {
    if (auto* inspect = std::get_if<Inspect>(&mode)) config::erase_json(inspect->input);
    if (auto* commit = std::get_if<Commit>(&mode)) config::erase_json(commit->review);
}

ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<AdoptionPlan>> prepare_plan(std::string_view path, const inventory::Matches& leaf,
                                                 std::string_view account, std::string_view endpoint,
                                                 io::Reader& reader) {
    // A path outside the adoption commands gives an empty optional rather than an error, so other
    // modules can handle it.
    if (!path.starts_with(kPrefix)) return std::optional<AdoptionPlan>();
    const std::string_view word = path.substr(kPrefix.size());
    // For example "admin workspace adoptions commit" leaves word as "commit". Any other word also
    // gives the empty optional.
    if (word != "inspect" && word != "commit") return std::optional<AdoptionPlan>();

    (void)TRY(service_imports::id(account));
    if (!inventory::strings_flag(leaf, "arguments").empty()) return invalid();
    json::Value body = TRY(reviewed_import::input(leaf, reader));
    // From here on, every return erases body, including the early returns inside TRY.
    Wiped wipe{body};

    // The plan is built in place and filled through a reference, because AdoptionPlan can be
    // neither copied nor move-assigned.
    std::optional<AdoptionPlan> result(std::in_place);
    AdoptionPlan& plan = *result;
    plan.account = std::string(account);
    plan.endpoint = std::string(endpoint);
    plan.dry_run = inventory::boolean_flag(leaf, "dry-run");

    if (word == "inspect") {
        Inspect inspect;
        inspect.input = TRY(input(body));
        inspect.file = inventory::string_flag(leaf, "file");
        // Without --dry-run an inspection needs a named file, and "-" is refused. inspect is not
        // yet inside the plan, so its input is erased here by hand.
        if (!plan.dry_run && (inspect.file.empty() || inspect.file == "-")) {
            config::erase_json(inspect.input);
            return invalid();
        }
        plan.mode = std::move(inspect);
        return result;
    }

    // The order is head checks, then the proof over the raw body, then the remaining checks on a
    // normalised copy.
    TRY(saved_head(body, account, endpoint));
    plan.proof = TRY(reviewed_import::ReviewProof::capture(leaf, body));
    Commit commit;
    commit.review = TRY(saved_rest(body));
    commit.recover = inventory::boolean_flag(leaf, "recover");
    plan.mode = std::move(commit);
    // commit has been moved, so the review is read back from the plan.
    const json::Value& review = std::get<Commit>(plan.mode).review;
    const json::Value& target = review["input"]["account_id"];
    // For example, a saved account_id of 42 needs --confirm-company 42.
    if (inventory::string_flag(leaf, "confirm-company") != target.number_text()) return invalid();
    if (std::get<Commit>(plan.mode).recover &&
        inventory::string_flag(leaf, "confirm-intent") != review["intent_id"].as_string())
        return invalid();
    const std::string key = inventory::string_flag(leaf, "idempotency-key");
    // An empty --idempotency-key skips this check; a given key must match the saved one exactly.
    if (!key.empty() && key != review["idempotency_key"].as_string()) return invalid();
    return result;
}

ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    std::optional<AdoptionPlan> plan =
        TRY(prepare_plan(input.path, input.leaf, input.account, input.endpoint, input.input));
    // A path that is not handled passes on as an empty PlanPtr.
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

}  // namespace workspace_adoption
