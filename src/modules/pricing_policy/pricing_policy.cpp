// Pricing policies: the checks of a policy change before anything is sent,
// and of every answer before anything of it is printed.
#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

#include "app/app.hpp"
#include "core/pattern.hpp"
#include "core/text.hpp"
#include "engine/validators.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_perform.hpp"
#include "modules/pricing_policy/pricing_policy.hpp"
#include "state/config.hpp"

namespace pricing_policy {

namespace {

// Allowed second words of the command, as in "admin ssl pricing-policy get".
constexpr std::array<std::string_view, 5> kModules = {"domains", "exchange", "hosting", "spam", "ssl"};
// No other key may appear in an update document.
constexpr std::array<std::string_view, 7> kInputKeys = {"margin",
                                                        "apply_to",
                                                        "apply_to_all",
                                                        "rounding",
                                                        "auto_update_sell_price",
                                                        "auto_create_products",
                                                        "auto_enable_products"};
// Optional in the input but always booleans in a policy answer.
constexpr std::array<std::string_view, 3> kSwitches = {"auto_update_sell_price", "auto_create_products",
                                                       "auto_enable_products"};
// With apply_to other than "none", these three counts must add up to product_count.
constexpr std::array<std::string_view, 3> kCounts = {"updated_products", "fixed_products_preserved",
                                                     "manual_products_preserved"};

// Compiled on first use and kept for the process.
const pattern::Pattern& MARGIN() {
    // Input margin: 1 to 4 integer digits and optionally 1 to 4 fraction digits, with no sign,
    // exponent or spaces.
    static const pattern::Pattern code("^[0-9]{1,4}(\\.[0-9]{1,4})?$");
    return code;
}

const pattern::Pattern& MARGIN_OUTPUT() {
    // Output margin: exactly four fraction digits, the form that decimal() produces.
    static const pattern::Pattern code("^[0-9]{1,4}\\.[0-9]{4}$");
    return code;
}

using validators::lower_hex64;

bool one_of(std::string_view word, const auto& words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

bool is_bool(const json::Value* value) { return value != nullptr && value->is_bool(); }
bool is_string(const json::Value* value, std::string_view text) {
    return value != nullptr && value->is_string() && value->as_string() == text;
}

// Non-numbers give nothing; for a number, as_uint64's result is passed on unchanged.
std::optional<std::uint64_t> unsigned_integer(const json::Value* value) {
    if (value == nullptr || !value->is_number()) return std::nullopt;
    return value->as_uint64();
}

// Checks the change document and fills margin and apply_to of the update. The document itself
// stays as given and is later sent unchanged.
Status update_input(PricingPlan& plan, const json::Value& document) {
    if (!document.is_object()) return invalid();
    for (const auto& [key, value] : document.as_object()) {
        if (!one_of(key, kInputKeys)) return invalid();
    }
    const json::Value* margin = document.find("margin");
    if (margin == nullptr) return invalid();
    plan.update->margin = TRY(decimal(*margin));

    const json::Value* apply_to = document.find("apply_to");
    const json::Value* apply_to_all = document.find("apply_to_all");
    // apply_to and apply_to_all exclude each other.
    if (apply_to != nullptr && apply_to_all != nullptr) return invalid();
    if (apply_to != nullptr) {
        if (!apply_to->is_string() || !one_of(std::string_view(apply_to->as_string()),
                                              std::array<std::string_view, 3>{"all", "none", "following"}))
            return invalid();
        plan.update->apply_to = apply_to->as_string();
    } else if (apply_to_all != nullptr) {
        if (!apply_to_all->is_bool()) return invalid();
        // The legacy boolean maps true to "all" and false to "none"; it can never ask for
        // "following".
        plan.update->apply_to = apply_to_all->as_bool() ? "all" : "none";
    } else {
        // If neither is given, nothing is applied to existing products.
        plan.update->apply_to = "none";
    }
    for (const std::string_view key : kSwitches) {
        // The three switches are optional, but when present each must be a boolean.
        if (const json::Value* value = document.find(key); value != nullptr && !value->is_bool()) return invalid();
    }
    if (const json::Value* value = document.find("rounding");
        value != nullptr && !(value->is_string() && rounding(value->as_string())))
        return invalid();
    return ok_status();
}

// The update result rules, in their order, on R.
Status update_result(const PricingPlan& plan, const json::Value& result) {
    // Checks the server's answer against what this plan asked for.
    const Update& update = *plan.update;
    if (!is_string(result.find("reviewed_version"), update.version)) return invalid();
    // The margin is compared in canonical form, so an input of 5.5 must come back as "5.5000".
    if (!is_string(result.find("default_margin"), update.margin)) return invalid();
    if (!is_string(result.find("apply_to"), update.apply_to)) return invalid();
    const json::Value* old_margin = result.find("old_default_margin");
    if (old_margin == nullptr || !old_margin->is_string() ||
        !MARGIN_OUTPUT().matches(old_margin->as_string()))
        return invalid();
    for (const std::string_view key : {"existing_subscriptions_unchanged", "reseller_prices_unchanged"}) {
        const json::Value* value = result.find(key);
        if (!is_bool(value) || !value->as_bool()) return invalid();
    }
    const json::Value* provider = result.find("provider_changed");
    // A change of provider refuses the answer.
    if (!is_bool(provider) || provider->as_bool()) return invalid();
    const auto total = unsigned_integer(result.find("product_count"));
    if (!total) return invalid();
    // The sum is kept in 128 bits, so three 64-bit counts cannot wrap.
    unsigned __int128 sum = 0;
    for (const std::string_view key : kCounts) {
        const auto value = unsigned_integer(result.find(key));
        if (!value || *value > *total) return invalid();
        // With "none", every count must be zero; otherwise the counts must match the total
        // exactly, e.g. 7 + 2 + 1 for 10 products.
        if (update.apply_to == "none" && *value != 0) return invalid();
        sum += *value;
    }
    if (update.apply_to != "none" && sum != *total) return invalid();
    // What the change asked for must be what the policy now holds.
    for (const std::string_view key : {"rounding", "auto_update_sell_price", "auto_create_products",
                                       "auto_enable_products"}) {
        // Only the keys that the sent body carried are compared, by JSON equality.
        const json::Value* sent = plan.body->find(key);
        if (sent == nullptr) continue;
        const json::Value* got = result.find(key);
        if (got == nullptr || !(*got == *sent)) return invalid();
    }
    return ok_status();
}

}  // namespace

error::Error invalid() {
    // Exit code 2 and one message for every refused input or unconfirmed answer.
    return error::Error(2,
                        "Read the exact module pricing policy and version, then explicitly choose none, following or "
                        "all. Unconfirmed results are not displayed.");
}

// Canonical margin: "007.5" becomes "7.5000", "0" becomes "0.0000", and "12.3456" stays the same.
Result<std::string> decimal(const json::Value& value) {
    if (!value.is_number() && !value.is_string()) return invalid();
    const std::string_view text = value.as_string();
    if (!MARGIN().matches(text)) return invalid();
    const std::size_t point = text.find('.');
    std::string_view whole = text.substr(0, point);
    while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
    // Leading zeros are dropped, and a whole part made only of zeros becomes "0".
    std::string out = whole.empty() ? std::string("0") : std::string(whole);
    std::string fraction(point == std::string_view::npos ? std::string_view() : text.substr(point + 1));
    // The fraction is padded with zeros to four digits; the pattern already allows no more than
    // four, so nothing is cut.
    fraction.resize(4, '0');
    return out + "." + fraction;
}

bool canonical_account(std::string_view text) {
    // Refuses "0", "012" and empty text. from_chars on an unsigned type refuses a sign, and the
    // end check refuses trailing bytes.
    if (text.empty() || text.front() == '0') return false;
    std::uint64_t value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    return r.ec == std::errc() && r.ptr == text.data() + text.size() && value > 0;
}

bool rounding(std::string_view text) {
    return text == "none" || text == "cents" || text == "whole" || text == "charm";
}

// Checks one policy, e.g. module "module_ssl" for ssl, and returns only its eight members.
Result<json::Value> policy(const json::Value& value, std::string_view module) {
    if (!value.is_object()) return invalid();
    if (!is_string(value.find("module"), "module_" + std::string(module))) return invalid();
    const json::Value* margin = value.find("default_margin");
    if (margin == nullptr || !margin->is_string() || !MARGIN_OUTPUT().matches(margin->as_string()))
        return invalid();
    const json::Value* version = value.find("version");
    if (version == nullptr || !version->is_string() || !lower_hex64(version->as_string())) return invalid();
    const json::Value* round = value.find("rounding");
    if (round == nullptr || !round->is_string() || !rounding(round->as_string())) return invalid();
    const auto products = unsigned_integer(value.find("product_count"));
    // More than 5000 products refuses the policy.
    if (!products || *products > 5000) return invalid();
    for (const std::string_view key : kSwitches) {
        if (!is_bool(value.find(key))) return invalid();
    }
    json::Value out = json::Value::object();
    for (const std::string_view key : {"module", "default_margin", "rounding", "auto_update_sell_price",
                                       "auto_create_products", "auto_enable_products", "product_count", "version"})
        out.set(key, value[key]);
    return out;
}

PricingPlan::~PricingPlan() {
    if (body) config::erase_json(*body);
}

Result<json::Value> PricingPlan::project(const json::Value& answer) const {
    // A get plan returns the checked policy. An update checks it as a policy and against the
    // change as well, and a dry run first unwraps data.plan.
    const json::Value* data = answer.is_object() ? answer.find("data") : nullptr;
    if (data == nullptr) return invalid();
    json::Value out = json::Value::object();
    if (!update) {
        out.set("data", TRY(policy(*data, module)));
        return out;
    }
    const json::Value* result = data;
    if (update->dry_run) {
        if (!data->is_object()) return invalid();
        const json::Value* dry_run = data->find("dry_run");
        if (!is_bool(dry_run) || !dry_run->as_bool()) return invalid();
        // For ssl the action must be "admin.ssl.pricing-policy.update".
        if (!is_string(data->find("action"), "admin." + module + ".pricing-policy.update")) return invalid();
        const auto account = unsigned_integer(data->find("account_id"));
        // prepare_plan required a canonical account, so comparing decimal text is exact.
        if (!account || std::to_string(*account) != update->account) return invalid();
        result = data->find("plan");
        if (result == nullptr) return invalid();
    }
    json::Value projection = TRY(policy(*result, module));
    TRY(update_result(*this, *result));
    // update_result has checked every one of these nine keys.
    for (const std::string_view key : {"reviewed_version", "apply_to", "old_default_margin", "updated_products",
                                       "fixed_products_preserved", "manual_products_preserved",
                                       "existing_subscriptions_unchanged", "reseller_prices_unchanged",
                                       "provider_changed"})
        projection.set(key, (*result)[key]);
    if (update->dry_run) {
        // A dry run keeps the wrapper {dry_run: true, plan: …} in its output.
        json::Value preview = json::Value::object();
        preview.set("dry_run", json::Value(true));
        preview.set("plan", std::move(projection));
        out.set("data", std::move(preview));
    } else {
        out.set("data", std::move(projection));
    }
    return out;
}

ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<PricingPlan>> prepare_plan(const modules::PrepareInput& in) {
    // 1.
    const std::vector<std::string_view> words = text::split_ascii_space(in.path);
    // For example, "admin hosting pricing-policy update" matches; any other path yields an empty
    // optional and not an error.
    if (words.size() != 4 || words[0] != "admin" || !one_of(words[1], kModules) || words[2] != "pricing-policy" ||
        (words[3] != "get" && words[3] != "update"))
        return std::optional<PricingPlan>();
    // 2-3.
    if (!in.arguments.empty()) return invalid();
    PricingPlan plan;
    plan.module = std::string(words[1]);
    plan.path = "/admin/" + plan.module + "/pricing-policy";
    // 4.
    if (words[3] == "get") {
        plan.method = "GET";
        return std::optional<PricingPlan>(std::move(plan));
    }
    // 5.1-5.2.
    const std::string typed = inventory::string_flag(in.leaf, "version");
    // Quotes are stripped from both ends, as for the portal version, before the 64-hex check.
    std::string_view version = typed;
    while (!version.empty() && version.front() == '"') version.remove_prefix(1);
    while (!version.empty() && version.back() == '"') version.remove_suffix(1);
    if (!lower_hex64(version)) return invalid();
    // Only an update checks the account; a get does not.
    if (!canonical_account(in.account)) return invalid();
    // Margin and apply_to start empty, and update_input fills them.
    plan.update = Update{std::string(in.account), std::string(version), "", "", inventory::boolean_flag(in.leaf, "dry-run")};
    // 5.3-5.7.
    config::ErasedDocument document(TRY(config::input_body_bounded(in.input, inventory::string_flag(in.leaf, "from-file"),
                                                                   inventory::strings_flag(in.leaf, "set"),
                                                                   config::kInputBound1MiB)));
    TRY(update_input(plan, *document));
    // 5.8-5.9.
    plan.body = document.release();
    plan.headers["If-Match"] = plan.update->version;
    if (plan.update->dry_run) {
        // A dry run is marked in both the body and a header.
        plan.body->set("dry_run", json::Value(true));
        plan.headers["X-Orvanta-Dry-Run"] = "true";
    }
    plan.method = "PUT";
    return std::optional<PricingPlan>(std::move(plan));
}

ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    std::optional<PricingPlan> plan = TRY(prepare_plan(input));
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

Result<json::Value> execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session,
                            const PricingPlan& plan) {
    // A read is asked once: no capability check, no key, no confirmation.
    auto projection = [&plan](const json::Value& reply) { return plan.project(reply); };
    // workflow::perform sends the request and runs project on the reply; only a projected result
    // comes back.
    return workflow::perform(app, leaf, session, workflow::Request(plan.method, plan.path, plan.body, plan.headers),
                             projection);
}

Status ModulePlan::execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) {
    // The projected result, or its error, is passed to print_wiped.
    return workflow::print_wiped(app, leaf, pricing_policy::execute(app, leaf, session, plan_));
}

}  // namespace pricing_policy
