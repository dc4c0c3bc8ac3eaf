// Preparation of the import commands: the path, the arguments, every
// confirmation, the protected input and, for a commit, the saved review and
// its proof are all checked before any connection is made.
#include <memory>
#include <type_traits>
#include <utility>

#include "modules/service_imports/detail.hpp"
#include "modules/service_imports/service_imports.hpp"
#include "state/config.hpp"

namespace service_imports {

namespace {

using inventory::boolean_flag;
using inventory::string_flag;

// The five command shapes prepare_plan recognises after "admin <family> imports".
enum class Action { Inspect, Commit, Inventory, BillingGet, BillingConfirm };

// Splits on single spaces, so two spaces in a row yield an empty word. For example, "admin hosting
// imports billing get" gives five words.
std::vector<std::string_view> words_of(std::string_view path) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    for (;;) {
        const std::size_t space = path.find(' ', start);
        words.push_back(path.substr(start, space == std::string_view::npos ? space : space - start));
        if (space == std::string_view::npos) return words;
        start = space + 1;
    }
}

// The selection is held in a Wiped while the file flag is checked, so a refusal erases it. A real
// inspect needs a named file, and "-" is refused.
Result<Inspect> inspect_plan(Family family, const inventory::Matches& leaf, io::Reader& reader, bool dry_run) {
    const detail::Wiped body(TRY(reviewed_import::input(leaf, reader)));
    Inspect inspect;
    inspect.selection = TRY(selection(family, *body));
    detail::Wiped kept(std::move(inspect.selection));
    inspect.file = string_flag(leaf, "file");
    if (!dry_run && (inspect.file.empty() || inspect.file == "-")) return invalid();
    inspect.selection = kept.release();
    return inspect;
}

Result<Commit> commit_plan(Family family, const inventory::Matches& leaf, io::Reader& reader,
                           std::string_view account, std::string_view endpoint,
                           std::optional<reviewed_import::ReviewProof>& proof) {
    const detail::Wiped body(TRY(reviewed_import::input(leaf, reader)));
    // The proof is captured from the raw input before the saved review is parsed, so the bytes
    // that are later rechecked are the bytes that were read.
    proof.emplace(TRY(reviewed_import::ReviewProof::capture(leaf, *body)));
    detail::Wiped review(TRY(saved(family, *body, account, endpoint)));
    // --confirm-company must equal the review's own account id written in decimal; for account
    // 1234, "1234" passes and "01234" is refused, because the strings are compared.
    const std::int64_t company = TRY(number((*review)["selection"].find("account_id"), false));
    if (string_flag(leaf, "confirm-company") != std::to_string(company)) return invalid();
    if (!boolean_flag(leaf, "acknowledge-unresolved-billing")) return invalid();
    const bool recover = boolean_flag(leaf, "recover");
    // A recovery must repeat the review's intent id. A given idempotency key must match the saved
    // one, while an omitted key is allowed.
    if (recover && string_flag(leaf, "confirm-intent") != (*review)["intent_id"].as_string()) return invalid();
    const std::string given = string_flag(leaf, "idempotency-key");
    if (!given.empty() && given != (*review)["idempotency_key"].as_string()) return invalid();
    return Commit{review.release(), recover};
}

// Requires exactly one argument and --confirm-<singular> repeating it verbatim.
Result<BillingConfirm> confirm_plan(Family family, const inventory::Matches& leaf,
                                    const std::vector<std::string>& arguments, io::Reader& reader) {
    if (arguments.size() != 1) return invalid();
    if (string_flag(leaf, "confirm-" + std::string(family.singular())) != arguments.front()) return invalid();
    const std::string raw = string_flag(leaf, "version");
    std::string_view version_text = raw;
    while (!version_text.empty() && version_text.front() == '"') version_text.remove_prefix(1);
    while (!version_text.empty() && version_text.back() == '"') version_text.remove_suffix(1);
    if (!validators::lower_hex64(version_text)) return invalid();
    detail::Wiped body(TRY(reviewed_import::input(leaf, reader)));
    // The body may hold only the investigation note and the acknowledgement, and the
    // acknowledgement must be true.
    TRY(keys(*body, {"investigation_note", "acknowledge_external_billing_unchanged"}));
    TRY(text(body->find("investigation_note"), 10, 1000));
    TRY(flag(*body, "acknowledge_external_billing_unchanged", true));
    const std::int64_t service = TRY(id(arguments.front()));
    // The service id parsed from the argument is added to the body, which is sent as the request.
    body->set("confirm_" + std::string(family.singular()) + "_id", service);
    return BillingConfirm{std::string(version_text), body.release(), service};
}

}  // namespace

// Erases whichever sensitive payload the plan's action alternative holds; Inventory and BillingGet
// hold only ids.
ServiceImportPlan::~ServiceImportPlan() {
    std::visit(
        [](auto& action) {
            using T = std::decay_t<decltype(action)>;
            if constexpr (std::is_same_v<T, Inspect>) config::erase_json(action.selection);
            if constexpr (std::is_same_v<T, Commit>) config::erase_json(action.review);
            if constexpr (std::is_same_v<T, BillingConfirm>) config::erase_json(action.body);
        },
        action);
}

ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<ServiceImportPlan>> prepare_plan(std::string_view path, const inventory::Matches& leaf,
                                                      const std::vector<std::string>& arguments,
                                                      std::string_view account, std::string_view endpoint,
                                                      io::Reader& reader) {
    // 1-2. The module's paths; the first mismatch declines.
    const std::vector<std::string_view> words = words_of(path);
    // An empty optional tells the caller this module does not handle the path; a refusal is
    // returned only once the path has matched.
    if (words.size() < 4 || words[0] != "admin" || words[2] != "imports") return std::optional<ServiceImportPlan>();
    const std::optional<Family> family = Family::from_word(words[1]);
    if (!family) return std::optional<ServiceImportPlan>();
    std::string rest(words[3]);
    for (std::size_t i = 4; i < words.size(); ++i) rest += " " + std::string(words[i]);
    Action action;
    if (rest == "inspect") {
        action = Action::Inspect;
    } else if (rest == "commit") {
        action = Action::Commit;
    } else if (rest == "inventory" && family->value == Family::exchange) {
        action = Action::Inventory;
    } else if (rest == "billing get") {
        action = Action::BillingGet;
    } else if (rest == "billing confirm") {
        action = Action::BillingConfirm;
    } else {
        return std::optional<ServiceImportPlan>();
    }

    // 3-4.
    TRY(id(account));
    ServiceImportPlan plan;
    plan.account = std::string(account);
    plan.endpoint = std::string(endpoint);
    plan.family = *family;
    plan.dry_run = boolean_flag(leaf, "dry-run");

    // 5.
    switch (action) {
        case Action::Inspect:
            if (!arguments.empty()) return invalid();
            plan.action = TRY(inspect_plan(*family, leaf, reader, plan.dry_run));
            break;
        case Action::Commit:
            if (!arguments.empty()) return invalid();
            plan.action = TRY(commit_plan(*family, leaf, reader, account, endpoint, plan.proof));
            break;
        case Action::Inventory:
            if (arguments.size() != 1) return invalid();
            plan.action = Inventory{TRY(id(arguments.front()))};
            break;
        case Action::BillingGet:
            if (arguments.size() != 1) return invalid();
            plan.action = BillingGet{TRY(id(arguments.front()))};
            break;
        case Action::BillingConfirm:
            plan.action = TRY(confirm_plan(*family, leaf, arguments, reader));
            break;
    }
    return std::optional<ServiceImportPlan>(std::move(plan));
}

ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    std::optional<ServiceImportPlan> plan =
        TRY(prepare_plan(input.path, input.leaf, input.arguments, input.account, input.endpoint, input.input));
    // An empty PlanPtr passes the path on; it is not an error.
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

Status ModulePlan::execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) {
    if (!plan_) return invalid();
    // The plan is moved out and reset, so a second execute on the same ModulePlan is refused.
    ServiceImportPlan plan = std::move(*plan_);
    plan_.reset();
    return service_imports::execute(app, leaf, session, std::move(plan));
}

}  // namespace service_imports
