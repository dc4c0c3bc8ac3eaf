// The admin_catalog command module: the sales catalog products of each
// product area (`admin {domains|exchange|spam} products ...`) and the
// registrar portfolio (`admin domains registrar list|get|import`). Amounts
// travel as exact decimal texts; every answer is checked against the plan
// that asked for it before anything of it is shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/inventory.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/module.hpp"
#include "engine/workflow_pages.hpp"

namespace admin_catalog {

// The module's one refusal, of input and of answers alike (exit code 2).
error::Error invalid();

// --- value readers ---

// At most maximum Unicode scalar values of well-formed UTF-8, no control
// character (below U+0020, U+007F..U+009F), no format character (\p{Cf}),
// no "<" or ">". The empty text passes.
bool text(std::string_view value, std::size_t maximum);

// The canonical decimal of a non-negative signed 64-bit integer; zero only
// when allowed.
Result<std::int64_t> id(std::string_view value, bool zero_allowed);

// The page size of --limit: optional "+", decimal digits, 1 to 100; 50 when
// the command carries no value.
Result<unsigned> count(const inventory::Matches& leaf);

// A JSON number (by its text) or string that is a canonical positive id.
// A missing value is null.
Result<std::int64_t> id_value(const json::Value* value);
// A JSON number that is a signed 64-bit integer of at least 1.
Result<std::int64_t> wire_id(const json::Value* value);
// Present; null, or a JSON integer of at least 1.
Result<json::Value> nullable_id(const json::Value* value);
// A JSON string passing text(maximum), or null when nullable; copied.
Result<json::Value> string(const json::Value* value, std::size_t maximum, bool nullable);

// Minor units of a fixed-scale amount.
using Minor = unsigned __int128;

// An exact decimal amount (a JSON number by its text, or a string) with at
// most scale fraction digits and at most maximum minor units, in its normal
// form: no leading zeros, exactly scale fraction digits.
Result<std::string> decimal(const json::Value& value, unsigned scale, Minor maximum);

// An area's product details, normalised; {} for spam and unknown areas.
Result<json::Value> details(const json::Value& value, std::string_view area);

// Checks a product document of a create (required) or an update.
Status product_input(std::string_view area, const json::Value& document, bool required);

// One registry identity of an import document.
struct Entry {
    std::int64_t provider_id = 0;
    std::optional<std::int64_t> confirm_owner_account_id;
};

// Checks an import document; its entries in document order.
Result<std::vector<Entry>> import_body(const json::Value& document);

// One portfolio row of an answer, verified and reduced to its twelve keys.
Result<json::Value> registrar(const json::Value& row);
// One catalog product of an answer, verified and reduced to its twelve keys.
Result<json::Value> product(const json::Value& row, std::string_view area);

// The answer with the projected data, and its "meta"."etag" when that names
// the data's version.
Result<json::Value> metadata(const json::Value& answer, json::Value data);

// --- the plan ---

struct Action {
    struct ProductList {
        unsigned limit;
        std::int64_t cursor;  // 0 when none; only grows
    };
    struct ProductGet {
        std::int64_t id;
    };
    struct ProductCreate {};
    struct ProductUpdate {
        std::int64_t id;
    };
    struct ProductRetire {
        std::int64_t id;
    };
    struct RegistrarList {
        unsigned limit;
        std::int64_t cursor;  // an offset; 0 when none
    };
    struct RegistrarGet {
        std::int64_t id;
    };
    struct RegistrarImport {
        std::vector<Entry> entries;
    };

    std::variant<ProductList, ProductGet, ProductCreate, ProductUpdate, ProductRetire, RegistrarList, RegistrarGet,
                 RegistrarImport>
        value;
};

// Exactly what one command sends and what its answer must confirm. The body
// is wiped when the plan is dropped.
class CatalogPlan final : public workflow::PagedRead {
public:
    std::string method;                          // GET, POST, PATCH or DELETE
    std::string path;                            // relative to the account, query included
    std::string kind;                            // the area word
    std::string account;                         // the administration context, as selected
    Action action;
    std::int64_t target_account = 0;             // registrar import only
    std::optional<json::Value> body;             // absent for GET
    std::map<std::string, std::string> headers;  // If-Match, X-Orvanta-Dry-Run
    bool dry_run = false;

    CatalogPlan() = default;
    CatalogPlan(CatalogPlan&&) = default;
    CatalogPlan& operator=(CatalogPlan&&) = delete;  // would drop the old body unwiped
    CatalogPlan(const CatalogPlan&) = delete;
    CatalogPlan& operator=(const CatalogPlan&) = delete;
    ~CatalogPlan() override;

    std::string page_path() const override { return path; }
    // The whole answer verified against this plan and reduced to fixed keys.
    Result<json::Value> project(const json::Value& answer) const override;
    // Moves a list to the page after the server's cursor.
    Status next(std::string_view cursor) override;
    // Whether the received product row P shows every member of the body.
    Status requested(const json::Value& row) const;
    // Whether a preview's "plan"."product_id" names this command's product:
    // null for a create; the id as a JSON number, or as exactly its decimal
    // text, for an update or a retirement.
    bool preview(const json::Value& product_id) const;
};

// The plan of one catalog or registrar command; nullopt when the command is
// not this module's. Reads the input document, sends nothing.
Result<std::optional<CatalogPlan>> prepare_plan(const modules::PrepareInput& input);
// The registry's form of prepare_plan.
Result<modules::PlanPtr> prepare(const modules::PrepareInput& input);
// Performs a plan and gives the verified value to print.
Result<json::Value> execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                            CatalogPlan& plan);

class ModulePlan final : public modules::Plan {
public:
    explicit ModulePlan(CatalogPlan plan) : plan_(std::move(plan)) {}
    Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) override;

    const CatalogPlan& plan() const { return plan_; }

private:
    CatalogPlan plan_;
};

}  // namespace admin_catalog
