// Recognising the six ownership commands and checking every flag before any
// request; the value readers the whole module shares.
#include <date/date.h>

#include <cstdio>
#include <memory>

#include "core/text.hpp"
#include "engine/validators.hpp"
#include "modules/domain_ownership/domain_ownership.hpp"
#include "state/config.hpp"

namespace domain_ownership {

// Shared failure for every rejected flag, value or server answer, with code 2 and one fixed
// message, so no check reveals which field failed.
error::Error invalid() {
    return error::Error(2,
                        "Review the exact local domain, source/target companies, original UUID, full-period price "
                        "and signed versions. Preserve the original operation after uncertainty; never create a "
                        "replacement termination.");
}

// Used only when a WeFact migration or reconciliation result cannot be verified; code 4 tells the
// caller the operation may have happened and must not be resubmitted.
error::Error unconfirmed_migration() {
    return error::Error(4,
                        "The original migration outcome was not confirmed. Keep its UUID and request key; inspect "
                        "migration-status before read-only reconciliation. No replacement termination may be "
                        "submitted.");
}

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Delegates parsing to service_imports::id but replaces its error with invalid(), so every bad
// identifier fails with the module's one message.
Result<std::int64_t> id(std::string_view text) {
    auto value = service_imports::id(text);
    if (!value.ok()) return invalid();
    return value.value();
}

// Returns seconds since the Unix epoch, and only for text already in the form YYYY-MM-DDTHH:MM:SSZ
// with a year from 0 to 9999; offsets, fractions or a lowercase z re-render differently and are
// refused by the final comparison.
Result<std::int64_t> utc(std::string_view text) {
    const auto instant = rfc3339::parse_instant(text, rfc3339::LeapSecond::Refuse);
    if (!instant) return invalid();
    // Written back in the one canonical form, the text must come out unchanged.
    const std::int64_t seconds = instant->seconds;
    // Floor division, so negative instants land on the previous day: seconds -1 gives days
    // -((1+86399)/86400) = -1 and rest 86399, which formats as 1969-12-31T23:59:59Z; seconds 90061
    // gives days 1 and rest 3661, which formats as 01:01:01 on 1970-01-02.
    const std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    const std::int64_t rest = seconds - days * 86400;
    const date::year_month_day ymd{date::sys_days{date::days{days}}};
    const int year = static_cast<int>(ymd.year());
    if (year < 0 || year > 9999) return invalid();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", year, static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                  static_cast<int>(rest % 60));
    if (std::string_view(buf) != text) return invalid();
    return seconds;
}

// Accepts only a JSON string shaped exactly YYYY-MM-DD that names a real calendar day, and returns
// its day number since 1970-01-01, so "1970-01-02" yields 1 and "2024-02-30" fails ymd.ok().
Result<std::int64_t> date(const json::Value* value) {
    if (value == nullptr || !value->is_string()) return invalid();
    const std::string_view s = value->as_string();
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return invalid();
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!digit(s[i])) return invalid();
    const int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
    const unsigned month = static_cast<unsigned>((s[5] - '0') * 10 + (s[6] - '0'));
    const unsigned day = static_cast<unsigned>((s[8] - '0') * 10 + (s[9] - '0'));
    const date::year_month_day ymd{date::year{year}, date::month{month}, date::day{day}};
    if (!ymd.ok()) return invalid();
    return static_cast<std::int64_t>(date::sys_days{ymd}.time_since_epoch().count());
}

// Strips any number of double quotes from each end independently, which lets an ETag such as
// "\"<hex>\"" reduce to its bare value; the rest must pass lower_hex64 and is returned unquoted.
Result<std::string> version(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    if (!validators::lower_hex64(text)) return invalid();
    return std::string(text);
}

// Amount text with 1 to 10 integer digits, a dot and exactly two decimals: "0.00" and "007.50"
// pass, while "12.5", ".50", "-1.00" and "1..5" fail the length or digit checks.
Result<std::string> price(const json::Value* value) {
    if (value == nullptr || !value->is_string()) return invalid();
    const std::string_view s = value->as_string();
    const std::size_t dot = s.find('.');
    if (dot == std::string_view::npos || dot < 1 || dot > 10 || s.size() != dot + 3) return invalid();
    for (std::size_t i = 0; i < s.size(); ++i)
        if (i != dot && !digit(s[i])) return invalid();
    return std::string(s);
}

// Only a JSON integer strictly above zero passes; zero, negatives and an empty as_int64 result are
// all rejected.
Result<std::int64_t> number(const json::Value* value) {
    if (value == nullptr || !value->is_number() || !value->is_integer()) return invalid();
    const auto n = value->as_int64();
    if (!n || *n <= 0) return invalid();
    return *n;
}

Result<std::string> string(const json::Value* value) {
    if (value == nullptr || !value->is_string()) return invalid();
    return std::string(value->as_string());
}

// A missing key, a non-object or a non-boolean value all fail, so callers can demand presence and
// type in one call.
Result<bool> boolean(const json::Value& object, std::string_view key) {
    const json::Value* value = object.is_object() ? object.find(key) : nullptr;
    if (value == nullptr || !value->is_bool()) return invalid();
    return value->as_bool();
}

Status flag(const json::Value& object, std::string_view key, bool expected) {
    if (!object.is_object() || !service_imports::flag(object, key, expected).ok()) return invalid();
    return {};
}

// Requires the member to be text of length 1 up to maximum through service_imports::text; a
// missing key reaches it as a null pointer and fails there.
Result<json::Value> text(const json::Value& object, std::string_view key, std::size_t maximum) {
    auto checked = service_imports::text(object.is_object() ? object.find(key) : nullptr, 1, maximum);
    if (!checked.ok()) return invalid();
    return std::move(checked).take();
}

// Checks the character set only and returns true for an empty key; the length limits are applied
// by the caller.
bool request_key_chars(std::string_view key) {
    for (char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit(c) || c == '-' || c == '.' ||
                        c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Builds the read path for a plan, for example domain 42 and target 7 without WeFact and
// start_billing false give "/admin/domains/42/ownership-plan?" plus the encoded pairs
// start_billing=0 and target_account_id=7, then scoped to the account by config::account_path.
Result<std::string> plan_path(const OwnershipPlan& plan, bool wefact, bool start_billing,
                              std::optional<std::int64_t> paid_invoice, std::optional<std::string_view> reviewed_at) {
    if (!plan.target) return invalid();
    // The pairs in sorted key order.
    text::QueryPairs query;
    if (wefact && paid_invoice) query.emplace_back("paid_invoice_id", std::to_string(*paid_invoice));
    if (reviewed_at) query.emplace_back("reviewed_at", std::string(*reviewed_at));
    if (!wefact) query.emplace_back("start_billing", start_billing ? "1" : "0");
    query.emplace_back("target_account_id", std::to_string(*plan.target));
    const std::string path = "/admin/domains/" + std::to_string(plan.domain) + "/" +
                             (wefact ? "wefact-ownership-plan" : "ownership-plan") + "?" + text::encode_query(query);
    return config::account_path(plan.account, path);
}

// The intent is appended verbatim; for migration-status prepare has already required it to be a
// UUID.
Result<std::string> status_path(const OwnershipPlan& plan, std::string_view intent) {
    return config::account_path(plan.account, "/admin/domains/" + std::to_string(plan.domain) +
                                                  "/ownership-migrations/" + std::string(intent));
}

Status OwnershipPlan::execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) {
    return domain_ownership::execute(app, leaf, session, *this);
}

// Returns an empty plan rather than an error for any path outside the six ownership verbs, so the
// command falls through to other modules; matched commands are fully validated here before any
// request is built.
ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& in) {
    static constexpr std::string_view kPrefix = "admin domains ownership ";
    const std::string_view path = in.path;
    if (path.substr(0, kPrefix.size()) != kPrefix) return modules::PlanPtr();
    const std::string_view verb = path.substr(kPrefix.size());
    if (verb != "plan" && verb != "transfer" && verb != "plan-wefact" && verb != "migrate-wefact" &&
        verb != "migration-status" && verb != "reconcile-wefact")
        return modules::PlanPtr();

    using inventory::boolean_flag;
    using inventory::string_flag;
    const inventory::Matches& leaf = in.leaf;

    // 1-4.
    if (in.arguments.size() != 1 || !inventory::strings_flag(leaf, "set").empty() ||
        !string_flag(leaf, "from-file").empty())
        return invalid();
    auto plan = std::make_unique<OwnershipPlan>();
    plan->account = std::string(in.account);
    // The account must parse as an identifier even though it is stored as text.
    TRY(id(in.account));
    plan->domain = TRY(id(in.arguments[0]));
    // Every verb except migration-status needs a target account, which later steps dereference
    // without rechecking.
    if (verb != "migration-status") plan->target = TRY(id(string_flag(leaf, "target-account")));
    // 5.
    plan->wefact = verb.find("wefact") != std::string_view::npos;
    plan->start_billing = boolean_flag(leaf, "start-billing");
    // Lowercased once here so the confirm-intent comparisons below and the status lookup match
    // regardless of input case.
    plan->intent = text::ascii_lower(string_flag(leaf, "intent-id"));
    plan->dry_run = boolean_flag(leaf, "dry-run");
    // 6.
    if (verb == "plan-wefact" || verb == "migrate-wefact") {
        const std::string paid = string_flag(leaf, "paid-invoice-id");
        // Exactly one of the two must be given: no invoice and no zero-cost flag compares true ==
        // true, and both given compares false == false, and each is rejected.
        if (paid.empty() == !boolean_flag(leaf, "zero-cost-contract")) return invalid();
        if (!paid.empty()) plan->paid_invoice = TRY(id(paid));
    }
    // 7.
    if (verb == "plan" || verb == "plan-wefact") {
        plan->action = Action::PlanRead;
        return modules::PlanPtr(std::move(plan));
    }
    // 8.
    if (verb == "migration-status") {
        if (!admin_people::uuid(plan->intent)) return invalid();
        plan->action = Action::Status;
        return modules::PlanPtr(std::move(plan));
    }
    // 9.
    if (string_flag(leaf, "confirm-domain") != std::to_string(plan->domain)) return invalid();
    if (string_flag(leaf, "confirm-target-account") != std::to_string(*plan->target)) return invalid();
    if (!admin_people::uuid(plan->intent)) return invalid();
    plan->version = TRY(version(string_flag(leaf, "version")));
    // Wrapping the flag in a JSON string lets price() apply the same amount rules used for server
    // answers.
    const json::Value price_text(string_flag(leaf, "period-price"));
    plan->period_price = TRY(price(&price_text));
    const std::string key = string_flag(leaf, "idempotency-key");
    // An idempotency key is optional but, when given, must be 16 to 128 characters from the
    // allowed set.
    if (!key.empty() && (key.size() < 16 || key.size() > 128 || !request_key_chars(key))) return invalid();
    // Reconciliation returns before reviewed-at and plan-version are read and carries no request
    // body.
    if (verb == "reconcile-wefact") {
        if (text::ascii_lower(string_flag(leaf, "confirm-intent")) != plan->intent) return invalid();
        plan->action = Action::Reconcile;
        return modules::PlanPtr(std::move(plan));
    }
    const std::string reviewed_at = string_flag(leaf, "reviewed-at");
    // Only the format is checked; the original text, not a reformatted one, goes into the body.
    TRY(utc(reviewed_at));
    const std::string plan_version = TRY(version(string_flag(leaf, "plan-version")));
    // Recovery is honoured only for migrate-wefact and, like reconciliation, needs the intent
    // repeated exactly.
    if (verb == "migrate-wefact" && boolean_flag(leaf, "recover")) {
        if (text::ascii_lower(string_flag(leaf, "confirm-intent")) != plan->intent) return invalid();
        plan->recover = true;
    }

    json::Value body = json::Value::object();
    body.set("confirm_domain_id", json::Value(plan->domain));
    body.set("confirm_target_account_id", json::Value(*plan->target));
    body.set("intent_id", json::Value(plan->intent));
    body.set("period_price_excl", json::Value(plan->period_price));
    body.set("plan_version", json::Value(plan_version));
    body.set("reviewed_at", json::Value(reviewed_at));
    body.set("target_account_id", json::Value(*plan->target));
    if (plan->wefact) {
        body.set("confirm_migrate_wefact_to_portal", true);
        // A zero-cost contract sends paid_invoice_id as JSON null rather than omitting it.
        body.set("paid_invoice_id", plan->paid_invoice ? json::Value(*plan->paid_invoice) : json::Value());
    } else {
        body.set("start_billing", plan->start_billing);
    }
    plan->body = std::move(body);
    plan->action = Action::Write;
    return modules::PlanPtr(std::move(plan));
}

}  // namespace domain_ownership
