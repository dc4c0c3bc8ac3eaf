// Preparation of the catalog and registrar portfolio commands: every flag and
// input document is checked before anything is authenticated or sent.
#include <array>
#include <memory>
#include <utility>

#include "core/text.hpp"
#include "engine/validators.hpp"
#include "modules/admin_catalog/admin_catalog.hpp"
#include "state/config.hpp"

namespace admin_catalog {

namespace {

// Registrar list offsets above one million are refused while the plan is prepared, before anything
// is sent.
constexpr std::int64_t kMaxOffset = 1000000;

using Document = config::ErasedDocument;

// List, get and update exist in every area, while create and retire exist outside spam only. A
// false answer makes prepare_plan give nullopt rather than an error, so `admin spam products
// retire` is left unclaimed by this module.
bool product_verb(std::string_view area, std::string_view verb) {
    if (verb == "list" || verb == "get" || verb == "update") return true;
    // The spam catalog is kept by the portal itself: nothing is created or
    // retired there by hand.
    return area != "spam" && (verb == "create" || verb == "retire");
}

// --version: sent exactly as typed, so it must at least be a safe header
// text with something between its quotes.
Result<std::string> version(const inventory::Matches& leaf) {
    // The surrounding quotes are stripped only to see that something lies between them. The text
    // that is checked and returned is the typed one, quotes included: `""` is refused, while
    // `"abc"` passes and becomes the If-Match value unchanged.
    std::string typed = inventory::string_flag(leaf, "version");
    std::string_view bare = typed;
    while (!bare.empty() && bare.front() == '"') bare.remove_prefix(1);
    while (!bare.empty() && bare.back() == '"') bare.remove_suffix(1);
    if (bare.empty() || !text(typed, 1024)) return invalid();
    return typed;
}

// Exactly one positional argument, which must be a canonical positive id. Zero and extra arguments
// are refused.
Result<std::int64_t> one_id(const modules::PrepareInput& in) {
    if (in.arguments.size() != 1) return invalid();
    return id(in.arguments[0], false);
}

Status no_arguments(const modules::PrepareInput& in) {
    if (!in.arguments.empty()) return invalid();
    return ok_status();
}

// Fills method, path, action and, for writes, body and headers. Paths reuse the argument and
// cursor texts as typed, which id() has already shown to be canonical decimals, so the text sent
// and the number remembered in the action agree.
Status product_plan(CatalogPlan& plan, const modules::PrepareInput& in, std::string_view verb) {
    const std::string base = "/admin/" + plan.kind + "/products";
    if (verb == "list") {
        TRY(no_arguments(in));
        const unsigned limit = TRY(count(in.leaf));
        const std::string cursor = inventory::string_flag(in.leaf, "cursor");
        std::int64_t start = 0;
        // The cursor may be "0". It is kept as the starting point of the list action and is sent
        // in the query exactly as typed.
        if (!cursor.empty()) start = TRY(id(cursor, true));
        std::map<std::string, std::string> pairs = {{"limit", std::to_string(limit)}};
        if (!cursor.empty()) pairs["cursor"] = cursor;
        // Each optional filter is at most 200 characters of plain text. An empty value is left out
        // of the query rather than sent as an empty pair.
        for (const char* name : {"search", "status"}) {
            std::string value = inventory::string_flag(in.leaf, name);
            if (!text(value, 200)) return invalid();
            if (!value.empty()) pairs[name] = std::move(value);
        }
        plan.method = "GET";
        plan.path = admin_wefact::query(base, pairs);
        plan.action.value = Action::ProductList{limit, start};
        return ok_status();
    }
    if (verb == "create") {
        TRY(no_arguments(in));
        // The body comes from --from-file and --set within a 1 MiB bound, is checked as a complete
        // product (required), and is then moved into the plan, whose destructor erases it.
        Document document(TRY(config::input_body_bounded(in.input, inventory::string_flag(in.leaf, "from-file"),
                                                         inventory::strings_flag(in.leaf, "set"),
                                                         config::kInputBound1MiB)));
        TRY(product_input(plan.kind, *document, true));
        plan.method = "POST";
        plan.path = base;
        plan.body = document.release();
        plan.action.value = Action::ProductCreate{};
        return ok_status();
    }
    // Get, update and retire all name one product, so the argument is checked once here and the
    // path is built from its text.
    const std::int64_t product_id = TRY(one_id(in));
    plan.path = base + "/" + in.arguments[0];
    if (verb == "get") {
        plan.method = "GET";
        plan.action.value = Action::ProductGet{product_id};
        return ok_status();
    }
    // Read before the branch, so both update and retire fail without a well-formed --version,
    // which ends up as their If-Match header.
    const std::string typed = TRY(version(in.leaf));
    if (verb == "update") {
        Document document(TRY(config::input_body_bounded(in.input, inventory::string_flag(in.leaf, "from-file"),
                                                         inventory::strings_flag(in.leaf, "set"),
                                                         config::kInputBound1MiB)));
        TRY(product_input(plan.kind, *document, false));
        plan.method = "PATCH";
        plan.body = document.release();
        plan.action.value = Action::ProductUpdate{product_id};
    } else {
        // The confirmation must equal the argument byte for byte. For example, the argument 42
        // with --confirm-product 042 is refused.
        if (inventory::string_flag(in.leaf, "confirm-product") != in.arguments[0]) return invalid();
        json::Value body = json::Value::object();
        // The retirement body repeats the id as a JSON number, taken from the parsed argument.
        body.set("confirm_product_id", json::Value(product_id));
        plan.method = "DELETE";
        plan.body = std::move(body);
        plan.action.value = Action::ProductRetire{product_id};
    }
    plan.headers["If-Match"] = typed;
    return ok_status();
}

// Builds the portfolio list, the portfolio get, or the import. Only these three verbs reach this
// function, because prepare_plan filters them first.
Status registrar_plan(CatalogPlan& plan, const modules::PrepareInput& in, std::string_view verb) {
    constexpr std::string_view kBase = "/admin/domains/registrar";
    if (verb == "list") {
        TRY(no_arguments(in));
        const unsigned limit = TRY(count(in.leaf));
        const std::string cursor = inventory::string_flag(in.leaf, "cursor");
        std::int64_t offset = 0;
        if (!cursor.empty()) offset = TRY(id(cursor, true));
        // Zero is allowed here (the first page), but no offset beyond kMaxOffset is allowed.
        if (offset > kMaxOffset) return invalid();
        std::map<std::string, std::string> pairs = {{"limit", std::to_string(limit)}};
        if (!cursor.empty()) pairs["cursor"] = cursor;
        plan.method = "GET";
        plan.path = admin_wefact::query(std::string(kBase) + "/portfolio", pairs);
        plan.action.value = Action::RegistrarList{limit, offset};
        return ok_status();
    }
    if (verb == "get") {
        const std::int64_t provider = TRY(one_id(in));
        plan.method = "GET";
        plan.path = std::string(kBase) + "/portfolio/" + in.arguments[0];
        plan.action.value = Action::RegistrarGet{provider};
        return ok_status();
    }
    // The target account must be a nonzero canonical id, and --confirm-target-account must repeat
    // it as the identical text.
    TRY(no_arguments(in));
    const std::string target = inventory::string_flag(in.leaf, "target-account");
    plan.target_account = TRY(id(target, false));
    if (inventory::string_flag(in.leaf, "confirm-target-account") != target) return invalid();
    // The reviewed document is the only source of the import: no --set.
    Document document(TRY(config::input_body_bounded(in.input, inventory::string_flag(in.leaf, "from-file"), {},
                                                     config::kInputBound1MiB)));
    // The document is checked before the target keys are added. import_body requires exactly one
    // key, "domains", so adding the target keys first would make every import fail that check.
    std::vector<Entry> entries = TRY(import_body(*document));
    json::Value body = document.release();
    // Both members carry the same parsed target account as JSON numbers.
    body.set("target_account_id", json::Value(plan.target_account));
    body.set("confirm_target_account_id", json::Value(plan.target_account));
    plan.method = "POST";
    plan.path = std::string(kBase) + "/import";
    plan.body = std::move(body);
    plan.action.value = Action::RegistrarImport{std::move(entries)};
    return ok_status();
}

}  // namespace

// The body is erased only when one exists, so GET plans wipe nothing.
CatalogPlan::~CatalogPlan() {
    if (body) config::erase_json(*body);
}

// The command path must be exactly four ASCII-space-separated words starting with "admin". Any
// other shape gives nullopt, meaning "not this module's", rather than an error.
ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<CatalogPlan>> prepare_plan(const modules::PrepareInput& in) {
    const std::vector<std::string_view> words = text::split_ascii_space(in.path);
    if (words.size() != 4 || words[0] != "admin") return std::optional<CatalogPlan>();
    const std::string_view area = words[1];
    const std::string_view family = words[2];
    const std::string_view verb = words[3];
    const bool products =
        family == "products" && (area == "domains" || area == "exchange" || area == "spam") && product_verb(area, verb);
    const bool portfolio =
        family == "registrar" && area == "domains" && (verb == "list" || verb == "get" || verb == "import");
    if (!products && !portfolio) return std::optional<CatalogPlan>();

    CatalogPlan plan;
    plan.kind = std::string(area);
    plan.account = std::string(in.account);
    // A dry run changes only writes; a GET keeps the same request.
    plan.dry_run = inventory::boolean_flag(in.leaf, "dry-run");
    if (products) {
        TRY(product_plan(plan, in, verb));
    } else {
        TRY(registrar_plan(plan, in, verb));
    }
    // A dry-run write is marked twice: by "dry_run": true inside the object body and by the
    // X-Orvanta-Dry-Run header. A write without an object body is refused.
    if (plan.dry_run && plan.method != "GET") {
        if (!plan.body || !plan.body->is_object()) return invalid();
        plan.body->set("dry_run", json::Value(true));
        plan.headers["X-Orvanta-Dry-Run"] = "true";
    }
    return std::optional<CatalogPlan>(std::move(plan));
}

// An empty PlanPtr tells the registry the command belongs elsewhere, while errors from preparation
// pass through unchanged.
ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    std::optional<CatalogPlan> plan = TRY(prepare_plan(input));
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

}  // namespace admin_catalog
