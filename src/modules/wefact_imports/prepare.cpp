// Preparation of the four import commands: every argument, flag and the
// kept bundle are checked against the current connection before anything is
// authenticated or sent.
#include <algorithm>
#include <memory>

#include "core/text.hpp"
#include "engine/validators.hpp"
#include "modules/wefact_imports/wefact_imports.hpp"
#include "state/config.hpp"

namespace wefact_imports {

namespace {

// This base path serves the import POST and the receipt and list reads.
constexpr std::string_view kImports = "/admin/wefact/imports";

// --limit: an unsigned decimal (optional "+", leading zeros allowed), 1 to 100.
Result<std::int64_t> page_limit(std::string_view text) {
    // E.g. "+007" gives 7, while "", "+", "0", "101" and "-5" are refused. The check after each
    // digit keeps value at most 100, so it never overflows however long the text is.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return invalid();
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return invalid();
        value = value * 10 + (c - '0');
        if (value > 100) return invalid();
    }
    if (value < 1) return invalid();
    return value;
}

}  // namespace

ImportPlan::~ImportPlan() {
    if (body) config::erase_json(*body);
}

// Only these four exact paths are claimed; any other path gives nullopt.
ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<ImportPlan>> prepare_plan(const modules::PrepareInput& in) {
    ImportPlan plan;
    if (in.path == "admin wefact review-import") {
        plan.kind = ImportKind::Review;
    } else if (in.path == "admin wefact import") {
        plan.kind = ImportKind::Import;
    } else if (in.path == "admin wefact import-receipt") {
        plan.kind = ImportKind::Receipt;
    } else if (in.path == "admin wefact imports") {
        plan.kind = ImportKind::List;
    } else {
        return std::optional<ImportPlan>();
    }
    // The account must parse as an id but is kept as text, and preview later compares it with the
    // answer's account_id written in decimal.
    TRY(id(in.account));
    plan.account = std::string(in.account);
    plan.endpoint = std::string(in.endpoint);
    // Read for every kind, but only ImportPlan::project consults it, and only for an import.
    plan.dry_run = inventory::boolean_flag(in.leaf, "dry-run");
    const std::vector<std::string>& args = in.arguments;

    switch (plan.kind) {
        case ImportKind::Import: {
            const std::string from_file = inventory::string_flag(in.leaf, "from-file");
            // An import takes no positional and needs --from-file, which is read under the 1 MiB
            // bound.
            if (!args.empty() || from_file.empty()) return invalid();
            config::ErasedDocument document(
                TRY(config::input_body_bounded(in.input, from_file, {}, config::kInputBound1MiB)));
            const std::string confirm = inventory::string_flag(in.leaf, "confirm-import");
            // import_input checks the kept bundle against --confirm-import, the account and the
            // endpoint, and yields the identifiers, the welcome flag and the body.
            ImportInput checked = TRY(import_input(*document, confirm, plan.account, plan.endpoint));
            // Kept as typed from --confirm-import, whereas receipt and cursor UUIDs are
            // lower-cased.
            plan.import_intent_id = confirm;
            plan.remote_identifiers = std::move(checked.remote_identifiers);
            plan.send_welcome = checked.send_welcome;
            plan.body = std::move(checked.body);
            plan.path = std::string(kImports);
            break;
        }
        case ImportKind::Review:
            // Takes 1 to 25 contact ids, each parsed by id(); a repeat such as "5 7 5" is refused
            // at the third.
            if (args.empty() || args.size() > 25) return invalid();
            for (const std::string& arg : args) {
                const std::int64_t contact = TRY(id(arg));
                if (std::find(plan.contact_ids.begin(), plan.contact_ids.end(), contact) != plan.contact_ids.end())
                    return invalid();
                plan.contact_ids.push_back(contact);
            }
            plan.send_welcome = inventory::boolean_flag(in.leaf, "send-welcome");
            break;
        case ImportKind::Receipt:
            // Takes one UUID, lower-cased so the path and the receipt check use one form.
            if (args.size() != 1 || !admin_people::uuid(args[0])) return invalid();
            plan.import_intent_id = text::ascii_lower(args[0]);
            plan.limit = TRY(page_limit(inventory::string_flag(in.leaf, "limit")));
            plan.path = admin_wefact::query(std::string(kImports) + "/" + plan.import_intent_id,
                                            {{"limit", std::to_string(plan.limit)}});
            break;
        case ImportKind::List: {
            if (!args.empty()) return invalid();
            plan.limit = TRY(page_limit(inventory::string_flag(in.leaf, "limit")));
            std::map<std::string, std::string> pairs{{"limit", std::to_string(plan.limit)}};
            const std::string cursor = inventory::string_flag(in.leaf, "cursor");
            // An optional cursor must be a UUID and is lower-cased like receipt UUIDs.
            if (!cursor.empty()) {
                if (!admin_people::uuid(cursor)) return invalid();
                pairs["cursor"] = text::ascii_lower(cursor);
            }
            plan.path = admin_wefact::query(kImports, pairs);
            break;
        }
    }
    return std::optional<ImportPlan>(std::move(plan));
}

// Gives an empty PlanPtr for commands that are not this module's.
ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    std::optional<ImportPlan> plan = TRY(prepare_plan(input));
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

}  // namespace wefact_imports
