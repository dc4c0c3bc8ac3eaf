// Verification of every catalog and registrar answer against the plan that
// asked for it: list pages and their cursors, single reads, write receipts
// and previews. Only the listed keys of an answer are ever shown.
#include <set>
#include <string>

#include "core/text.hpp"
#include "engine/validators.hpp"
#include "modules/admin_catalog/admin_catalog.hpp"

namespace admin_catalog {

namespace {

// Registrar list cursors are row offsets, and next() refuses any registrar cursor above this cap.
constexpr std::int64_t kMaxOffset = 1000000;
// Caps passed to decimal() in requested(): prices are normalised to 2 decimal places, margins
// (kMarginMax) to 4.
constexpr Minor kPriceMax = 100000000;
constexpr Minor kMarginMax = 99999999;

// An absent or non-boolean field counts as neither true nor false, so both is_true and is_false
// fail on it; a check passes only on a literal JSON boolean.
bool is_true(const json::Value* value) { return value != nullptr && value->is_bool() && value->as_bool(); }
bool is_false(const json::Value* value) { return value != nullptr && value->is_bool() && !value->as_bool(); }

// A list page: its rows in order, then its cursor.
Result<json::Value> list_page(const CatalogPlan& plan, const json::Value& answer, unsigned limit,
                              std::int64_t cursor, bool registrar_rows) {
    // A page with more rows than the requested limit is refused outright.
    const json::Value& data = answer["data"];
    if (!data.is_array() || data.size() > limit) return invalid();
    const json::Value* meta = answer.find("meta");
    if (meta == nullptr || !meta->is_object()) return invalid();
    // Registrar pages must echo the requested limit in meta; a missing or non-integer limit yields
    // an empty optional and fails the comparison.
    if (registrar_rows && (*meta)["limit"].as_uint64() != std::optional<std::uint64_t>(limit)) return invalid();
    const json::Value* next = meta->find("next_cursor");
    // The next_cursor key must be present even on the last page, where it is null.
    if (next == nullptr) return invalid();

    json::Value rows = json::Value::array();
    // Starting at the cursor makes the first product id exceed it: with cursor 40, ids 41 then 57
    // pass, but 40 or a repeated 57 is refused.
    std::int64_t last = cursor;
    // Registrar rows carry no ordering rule, only that no provider_id repeats within one page.
    std::set<std::int64_t> providers;
    for (const json::Value& item : data.as_array()) {
        if (registrar_rows) {
            json::Value row = TRY(registrar(item));
            if (!providers.insert(*row["provider_id"].as_int64()).second) return invalid();
            rows.push(std::move(row));
        } else {
            json::Value row = TRY(product(item, plan.kind));
            const std::int64_t row_id = *row["id"].as_int64();
            // Keyset pages: rising ids, all after the cursor.
            if (row_id <= last) return invalid();
            last = row_id;
            rows.push(std::move(row));
        }
    }

    // The output meta is rebuilt from checked values, so unlisted meta keys in the answer are
    // dropped.
    json::Value out_meta = json::Value::object();
    if (registrar_rows) out_meta.set("limit", json::Value(static_cast<std::int64_t>(limit)));
    if (next->is_null()) {
        out_meta.set("next_cursor", json::Value());
    } else {
        // A non-null cursor is accepted only on a full page; a short page must end the listing
        // with null.
        if (!next->is_string() || data.size() != limit) return invalid();
        const std::int64_t named = TRY(id(next->as_string(), true));
        // Registrar cursors are offsets, so cursor 20 with limit 10 must name 30; product cursors
        // name the last id shown, so a page ending at id 57 must name 57.
        const std::int64_t expected = registrar_rows ? cursor + static_cast<std::int64_t>(limit) : last;
        if (named != expected) return invalid();
        out_meta.set("next_cursor", *next);
    }
    json::Value out = json::Value::object();
    out.set("data", std::move(rows));
    out.set("meta", std::move(out_meta));
    return out;
}

// The product a write preview names: none for a create.
json::Value expected_product_id(const CatalogPlan& plan) {
    // Only update and retire name an existing product; create, import and every other action give
    // null.
    if (const auto* update = std::get_if<Action::ProductUpdate>(&plan.action.value)) return json::Value(update->id);
    if (const auto* retire = std::get_if<Action::ProductRetire>(&plan.action.value)) return json::Value(retire->id);
    return json::Value();
}

// Builds the action name a dry run must echo, for example kind "hosting" with an update gives
// "admin.hosting.products.update"; any action other than import, create or update maps to
// "retire".
std::string preview_action(const CatalogPlan& plan) {
    const auto& a = plan.action.value;
    if (std::holds_alternative<Action::RegistrarImport>(a)) return "admin.domains.registrar.import";
    std::string word = std::holds_alternative<Action::ProductCreate>(a)   ? "create"
                       : std::holds_alternative<Action::ProductUpdate>(a) ? "update"
                                                                          : "retire";
    return "admin." + plan.kind + ".products." + word;
}

Result<json::Value> preview_answer(const CatalogPlan& plan, const json::Value& answer) {
    const json::Value& data = answer["data"];
    // The answer must confirm it was a dry run with a literal true.
    if (!data.is_object() || !is_true(data.find("dry_run"))) return invalid();
    const std::string action = preview_action(plan);
    const json::Value& named = data["action"];
    if (!named.is_string() || named.as_string() != action) return invalid();
    const json::Value& account = data["account_id"];
    // The account is compared as decimal text against plan.account; a non-number gives an empty
    // optional and is refused.
    const auto account_id = account.is_number() ? account.as_int64() : std::nullopt;
    if (!account_id || std::to_string(*account_id) != plan.account) return invalid();
    const json::Value* shown = data.find("plan");
    if (shown == nullptr) return invalid();

    json::Value out_plan = json::Value::object();
    // An import preview must name the target account, report exactly as many domains as the plan
    // has entries, and promise to preserve existing owners.
    if (const auto* import = std::get_if<Action::RegistrarImport>(&plan.action.value)) {
        const json::Value target(plan.target_account);
        if ((*shown)["target_account_id"] != target ||
            (*shown)["domain_count"].as_uint64() != std::optional<std::uint64_t>(import->entries.size()) ||
            !is_true(shown->find("preserve_existing_owner")))
            return invalid();
        out_plan.set("domain_count", json::Value(static_cast<std::uint64_t>(import->entries.size())));
        out_plan.set("preserve_existing_owner", json::Value(true));
        out_plan.set("target_account_id", target);
    } else {
        // plan.preview() also accepts the product id written as a string; the output always
        // carries the plan's own id, so a create shows null.
        const json::Value* given = shown->find("product_id");
        if (given == nullptr || !plan.preview(*given) || !is_true(shown->find("existing_subscriptions_unchanged")))
            return invalid();
        out_plan.set("existing_subscriptions_unchanged", json::Value(true));
        out_plan.set("product_id", expected_product_id(plan));
    }
    json::Value out_data = json::Value::object();
    // The account value is passed through as received, since it was just checked against
    // plan.account.
    out_data.set("account_id", account);
    out_data.set("action", json::Value(action));
    out_data.set("dry_run", json::Value(true));
    out_data.set("plan", std::move(out_plan));
    json::Value out = json::Value::object();
    out.set("data", std::move(out_data));
    return out;
}

// portfolio selects a registrar row keyed by provider_id, otherwise a product row keyed by id; the
// key must equal the id the plan asked for.
Result<json::Value> single(const CatalogPlan& plan, const json::Value& answer, std::int64_t wanted, bool portfolio) {
    const json::Value& data = answer["data"];
    json::Value row = portfolio ? TRY(registrar(data)) : TRY(product(data, plan.kind));
    if (row[portfolio ? "provider_id" : "id"].as_int64() != std::optional<std::int64_t>(wanted)) return invalid();
    return metadata(answer, std::move(row));
}

Result<json::Value> product_write(const CatalogPlan& plan, const json::Value& answer) {
    const json::Value& data = answer["data"];
    json::Value row = TRY(product(data, plan.kind));
    if (!is_true(data.find("existing_subscriptions_unchanged"))) return invalid();
    const auto& a = plan.action.value;
    std::optional<std::int64_t> wanted;
    if (const auto* update = std::get_if<Action::ProductUpdate>(&a)) wanted = update->id;
    if (const auto* retire = std::get_if<Action::ProductRetire>(&a)) wanted = retire->id;
    // Only update and retire fix the id in advance; a create accepts whatever id the server
    // assigned.
    if (wanted && row["id"].as_int64() != wanted) return invalid();
    if (std::holds_alternative<Action::ProductRetire>(a)) {
        // A retire receipt must say retired true and show the product inactive; the retired flag
        // is re-added because it was checked on the raw data, not on the projected row.
        if (!is_true(data.find("retired")) || !is_false(row.find("active"))) return invalid();
        row.set("retired", json::Value(true));
    } else {
        // Create and update receipts must reflect every field that was sent, as checked by
        // requested().
        TRY(plan.requested(row));
    }
    row.set("existing_subscriptions_unchanged", json::Value(true));
    return metadata(answer, std::move(row));
}

Result<json::Value> import_receipt(const CatalogPlan& plan, const Action::RegistrarImport& import,
                                   const json::Value& answer) {
    const json::Value& data = answer["data"];
    if (!data.is_object()) return invalid();
    // The receipt must name the same target account as the plan and must not be a dry run.
    if (TRY(wire_id(data.find("target_account_id"))) != plan.target_account) return invalid();
    if (!is_false(data.find("dry_run"))) return invalid();
    const json::Value& domains = data["domains"];
    // Results are paired with plan entries by position, so the count must match exactly and each
    // element must carry its entry's provider_id.
    if (!domains.is_array() || domains.size() != import.entries.size()) return invalid();

    json::Value results = json::Value::array();
    for (std::size_t i = 0; i < import.entries.size(); ++i) {
        const Entry& entry = import.entries[i];
        const json::Value& element = domains.as_array()[i];
        if (!element.is_object()) return invalid();
        if (TRY(wire_id(element.find("provider_id"))) != entry.provider_id) return invalid();
        const json::Value& action = element["action"];
        if (!action.is_string() ||
            (action.as_string() != "linked" && action.as_string() != "skipped" && action.as_string() != "imported"))
            return invalid();
        const bool skipped = action.as_string() == "skipped";
        json::Value owner = TRY(nullable_id(element.find("owner_account_id")));
        // A confirmed owner must come back unchanged; otherwise the owner must be the target
        // account, except that a skipped domain may report no owner.
        if (entry.confirm_owner_account_id) {
            if (owner.as_int64() != entry.confirm_owner_account_id) return invalid();
        } else if (!(skipped && owner.is_null()) && owner.as_int64() != std::optional(plan.target_account)) {
            return invalid();
        }
        json::Value local = TRY(nullable_id(element.find("local_id")));
        // Only a skipped domain may lack a local id.
        if (local.is_null() && !skipped) return invalid();
        // The domain name is checked by string() with 253 as its bound, and the result is copied
        // into the output.
        json::Value domain = TRY(string(element.find("domain"), 253, false));
        json::Value legacy = TRY(nullable_id(element.find("owner_legacy_id")));

        json::Value result = json::Value::object();
        result.set("action", action);
        result.set("domain", std::move(domain));
        result.set("local_id", std::move(local));
        result.set("owner_account_id", std::move(owner));
        result.set("owner_legacy_id", std::move(legacy));
        // The provider id is written from the plan entry, which equals the answer's value after
        // the check above.
        result.set("provider_id", json::Value(entry.provider_id));
        results.push(std::move(result));
    }
    json::Value out_data = json::Value::object();
    out_data.set("domains", std::move(results));
    out_data.set("dry_run", json::Value(false));
    out_data.set("target_account_id", json::Value(plan.target_account));
    json::Value out = json::Value::object();
    out.set("data", std::move(out_data));
    return out;
}

// The name a domains product is stored under: trimmed, without leading
// dots, ASCII lower-cased.
std::string stored_name(std::string_view area, std::string_view name) {
    std::string_view trimmed = text::trim_unicode_space(name);
    // For example, " ..Shop.NL " under domains is stored as "shop.nl", while other kinds are only
    // trimmed.
    if (area != "domains") return std::string(trimmed);
    while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
    return text::ascii_lower(trimmed);
}

}  // namespace

bool CatalogPlan::preview(const json::Value& product_id) const {
    const json::Value expected = expected_product_id(*this);
    // Exact JSON equality covers the usual case, including null for a create compared with a null
    // product_id.
    if (product_id == expected) return true;
    return !expected.is_null() && product_id.is_string() && product_id.as_string() == expected.as_string();
}

// Each key of the sent body must be reflected in the answer row; keys the body did not send are
// not checked.
Status CatalogPlan::requested(const json::Value& row) const {
    if (!body || !body->is_object()) return invalid();
    for (const auto& [key, sent] : body->as_object()) {
        // dry_run is a request option, not a stored field, so it has no counterpart in the row.
        if (key == "dry_run") continue;
        if (key == "name") {
            if (!sent.is_string()) return invalid();
            const json::Value& name = row["name"];
            // Names are compared after the same normalisation the server applies, so a domains
            // name sent as ".Example.com" matches a stored "example.com".
            if (!name.is_string() || stored_name(kind, sent.as_string()) != name.as_string()) return invalid();
        } else if (key == "sell_price" || key == "purchase_price" || key == "margin") {
            const bool margin = key == "margin";
            // Sent amounts are normalised first, so "10.5" is expected back as "10.50", and a
            // margin is expected with 4 places.
            const std::string normal = TRY(decimal(sent, margin ? 4 : 2, margin ? kMarginMax : kPriceMax));
            const json::Value& got = row[key];
            if (!got.is_string() || got.as_string() != normal) return invalid();
        } else if (key == "details") {
            const json::Value wanted = TRY(details(sent, kind));
            const json::Value& got = row["details"];
            // Every normalised detail must appear with an equal value; extra details in the row
            // are tolerated.
            for (const auto& [name, value] : wanted.as_object()) {
                const json::Value* have = got.find(name);
                if (have == nullptr || !(*have == value)) return invalid();
            }
        } else {
            const json::Value* got = row.find(key);
            if (got == nullptr || !(*got == sent)) return invalid();
        }
    }
    return ok_status();
}

// Dispatches on the action: a dry-run write is always checked as a preview before any other
// branch, and actions not matched by the later branches fall through to product_write.
Result<json::Value> CatalogPlan::project(const json::Value& answer) const {
    if (!answer.is_object() || answer.find("data") == nullptr) return invalid();
    const auto& a = action.value;
    const bool write = std::holds_alternative<Action::ProductCreate>(a) ||
                       std::holds_alternative<Action::ProductUpdate>(a) ||
                       std::holds_alternative<Action::ProductRetire>(a) ||
                       std::holds_alternative<Action::RegistrarImport>(a);
    if (write && dry_run) return preview_answer(*this, answer);
    if (const auto* list = std::get_if<Action::ProductList>(&a))
        return list_page(*this, answer, list->limit, list->cursor, false);
    if (const auto* list = std::get_if<Action::RegistrarList>(&a))
        return list_page(*this, answer, list->limit, list->cursor, true);
    if (const auto* get = std::get_if<Action::ProductGet>(&a)) return single(*this, answer, get->id, false);
    if (const auto* get = std::get_if<Action::RegistrarGet>(&a)) return single(*this, answer, get->id, true);
    if (const auto* import = std::get_if<Action::RegistrarImport>(&a)) return import_receipt(*this, *import, answer);
    return product_write(*this, answer);
}

// Advances a list plan to the cursor from the previous page and rewrites the request path to
// match; any action other than the two list actions is refused.
Status CatalogPlan::next(std::string_view cursor) {
    const std::int64_t value = TRY(id(cursor, true));
    if (auto* list = std::get_if<Action::ProductList>(&action.value)) {
        // Product cursors are ids and must strictly rise, which prevents a page loop.
        if (value <= list->cursor) return invalid();
        list->cursor = value;
    } else if (auto* list = std::get_if<Action::RegistrarList>(&action.value)) {
        // A registrar cursor must be exactly one page further: from cursor 0 with limit 50 only 50
        // is accepted.
        if (value != list->cursor + static_cast<std::int64_t>(list->limit) || value > kMaxOffset) return invalid();
        list->cursor = value;
    } else {
        return invalid();
    }
    const std::size_t question = path.find('?');
    if (question == std::string::npos) return invalid();
    std::map<std::string, std::string> pairs;
    // Existing query pairs are kept, and a repeated name keeps its last value before the cursor is
    // replaced.
    for (auto& [name, pair_value] : text::query_pairs(std::string_view(path).substr(question + 1)))
        pairs[std::move(name)] = std::move(pair_value);
    pairs["cursor"] = std::string(cursor);
    path = admin_wefact::query(path.substr(0, question), pairs);
    return ok_status();
}

}  // namespace admin_catalog
