// Every answer about an ownership change, checked field by field; only a
// fixed projection of it is ever shown.
#include <chrono>

#include "engine/validators.hpp"
#include "modules/domain_ownership/domain_ownership.hpp"

namespace domain_ownership {

namespace {

// Uses the injected clock when one is set, otherwise the system clock at nanosecond precision, so
// every time check in this file can run against a fixed instant.
rfc3339::Time current(const rfc3339::Now& now) {
    if (now) return now();
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::int64_t current_seconds(const rfc3339::Now& now) {
    return std::chrono::floor<std::chrono::seconds>(current(now)).time_since_epoch().count();
}

// Yields null for non-objects, letting checks chain lookups and rely on the null tests that
// follow.
const json::Value* member(const json::Value& object, std::string_view key) {
    return object.is_object() ? object.find(key) : nullptr;
}

using validators::lower_hex64;

bool equal_text(const json::Value* value, std::string_view expected) {
    return value != nullptr && value->is_string() && value->as_string() == expected;
}

// A positive integer whose decimal text is exactly the given text.
Status account_of(const json::Value* value, std::string_view account) {
    const std::int64_t n = TRY(number(value));
    if (std::to_string(n) != account) return invalid();
    return {};
}

// A present member that is null or a positive integer.
Status null_or_number(const json::Value* value) {
    if (value == nullptr) return invalid();
    if (!value->is_null()) TRY(number(value));
    return {};
}

// Two optional members that hold the same value (both absent is equal).
bool same(const json::Value* a, const json::Value* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return *a == *b;
}

// A non-monthly policy is allowed only when the period price is zero; internal must be a boolean
// but its value is not used, and payment_method must be present as null or text of 1 to 100
// characters.
Status payment_policy(const json::Value* policy, bool zero_price) {
    if (policy == nullptr || !policy->is_object()) return invalid();
    if (!lower_hex64(member(*policy, "version"))) return invalid();
    const bool monthly = TRY(boolean(*policy, "monthly"));
    TRY(boolean(*policy, "internal"));
    if (!monthly && !zero_price) return invalid();
    const json::Value* method = member(*policy, "payment_method");
    if (method == nullptr) return invalid();
    if (!method->is_null()) TRY(text(*policy, "payment_method", 100));
    return {};
}

// A null period is allowed only for plain transfers; otherwise the length must be whole years from
// 12 to 120 months (24 passes, 18 and 132 fail), and the target must start the day after the
// source ends, e.g. ending 2024-12-31 and starting 2025-01-01.
Status period(const json::Value* value, bool wefact) {
    if (value == nullptr) return invalid();
    if (value->is_null()) return wefact ? Status(invalid()) : Status();
    if (!value->is_object()) return invalid();
    const std::int64_t months = TRY(number(member(*value, "period_months")));
    if (months % 12 != 0 || months < 12 || months > 120) return invalid();
    const std::int64_t ends = TRY(date(member(*value, "source_ends_on")));
    const std::int64_t starts = TRY(date(member(*value, "target_started_on")));
    if (starts != ends + 1) return invalid();
    if (!same(member(*value, "target_billed_until"), member(*value, "source_ends_on"))) return invalid();
    return {};
}

// Stops at the first key whose value differs from the expected boolean.
Status flags(const json::Value& plan, std::initializer_list<std::pair<std::string_view, bool>> expected) {
    for (const auto& [key, value] : expected) TRY(flag(plan, key, value));
    return {};
}

}  // namespace

// Validates a plan object and returns a projection of fixed keys; full adds the expiry, company
// names and billing checks, while the shorter form is applied to the stored review read back by
// status.
Result<json::Value> public_plan(const json::Value& plan, std::int64_t domain, std::string_view account,
                                std::int64_t target, bool wefact, bool full, const rfc3339::Now& now) {
    if (!plan.is_object()) return invalid();
    if (TRY(number(member(plan, "domain_id"))) != domain) return invalid();
    TRY(account_of(member(plan, "context_account_id"), account));
    const json::Value* name = member(plan, "domain");
    if (name == nullptr || !name->is_string() || !service_imports::domain(name->as_string())) return invalid();
    if (TRY(number(member(plan, "target_account_id"))) != target) return invalid();
    const json::Value* source = member(plan, "source_account_id");
    if (source == nullptr) return invalid();
    // A missing source owner is accepted only for plain transfers, and a present owner may not
    // equal the target.
    if (source->is_null()) {
        if (wefact) return invalid();
    } else if (TRY(number(source)) == target) {
        return invalid();
    }
    const json::Value* intent = member(plan, "intent_id");
    if (intent == nullptr || !intent->is_string() || !admin_people::uuid(intent->as_string())) return invalid();
    if (!lower_hex64(member(plan, "domain_version")) || !lower_hex64(member(plan, "plan_version"))) return invalid();
    if (!equal_text(member(plan, "currency"), "EUR")) return invalid();
    // Zero price is decided by exact text, and free_after_transfer may be true only then.
    const bool zero_price = TRY(price(member(plan, "period_price_excl"))) == "0.00";
    if (TRY(boolean(plan, "free_after_transfer")) && !zero_price) return invalid();
    const json::Value* reviewed = member(plan, "reviewed_at");
    if (reviewed == nullptr || !reviewed->is_string()) return invalid();
    const std::int64_t reviewed_at = TRY(utc(reviewed->as_string()));
    // reviewed_at may lie at most 30 seconds past the current time.
    if (reviewed_at > current_seconds(now) + 30) return invalid();
    TRY(payment_policy(member(plan, "target_payment_policy"), zero_price));
    TRY(period(member(plan, "period"), wefact));
    if (wefact) TRY(null_or_number(member(plan, "paid_invoice_id")));

    if (full) {
        const json::Value* expires = member(plan, "expires_at");
        if (expires == nullptr || !expires->is_string()) return invalid();
        const auto instant = rfc3339::parse_instant(expires->as_string(), rfc3339::LeapSecond::Refuse);
        // The expiry must be exactly ten minutes after review, e.g. reviewed 10:00:00Z requires
        // 10:10:00Z, and the current time must still be before it at full precision.
        if (!instant || instant->seconds != reviewed_at + 600) return invalid();
        const auto at = rfc3339::parse(expires->as_string());
        if (!at || !(current(now) < *at)) return invalid();
        TRY(text(plan, "target_company_name", 1000));
        if (!source->is_null()) TRY(text(plan, "source_company_name", 1000));
        TRY(flags(plan, {{"original_invoices_preserved", true}, {"registrant_changed", false},
                         {"dns_provider_changed", false}}));
        const json::Value* mode = member(plan, "billing_mode");
        if (wefact) {
            if (!equal_text(mode, "wefact_to_portal")) return invalid();
        } else {
            TRY(flags(plan, {{"original_unbilled_periods_preserved", true}, {"external_billing_unchanged", true},
                             {"private_contact_pointers_removed", true}}));
            if (!equal_text(mode, "portal") && !equal_text(mode, "free") && !equal_text(mode, "none"))
                return invalid();
            TRY(boolean(plan, "start_billing"));
        }
    }

    // Only listed keys are copied, so any extra server fields never reach the output.
    json::Value out = pick(plan, {"domain_id", "domain", "source_account_id", "target_account_id",
                                  "context_account_id", "intent_id", "reviewed_at", "domain_version", "plan_version",
                                  "period_price_excl", "currency", "free_after_transfer"});
    out.set("target_payment_policy",
            pick(plan["target_payment_policy"], {"version", "monthly", "internal", "payment_method"}));
    const json::Value& reviewed_period = plan["period"];
    out.set("period", reviewed_period.is_null() ? json::Value()
                                                : pick(reviewed_period, {"period_months", "source_ends_on",
                                                                         "target_started_on", "target_billed_until"}));
    if (full) {
        for (std::string_view key : {"expires_at", "source_company_name", "target_company_name"}) {
            const json::Value* value = member(plan, key);
            out.set(key, value != nullptr ? *value : json::Value());
        }
        if (!wefact) {
            // Written as literal true because the full checks above have already required these
            // values.
            for (std::string_view key :
                 {"original_unbilled_periods_preserved", "external_billing_unchanged", "private_contact_pointers_removed"})
                out.set(key, true);
            out.set("billing_mode", plan["billing_mode"]);
            out.set("start_billing", plan["start_billing"]);
        }
    }
    if (wefact) out.set("paid_invoice_id", plan["paid_invoice_id"]);
    return out;
}

// Runs the full plan check against the response data, then ties it to what the caller asked for:
// the same reviewed_at if one was given, an optional ETag that must equal domain_version once
// unquoted, and for WeFact the agreement terms.
Result<json::Value> check_current_plan(const json::Value& response, const OwnershipPlan& plan, bool wefact,
                                       std::optional<std::int64_t> paid_invoice,
                                       std::optional<std::string_view> reviewed_at, const rfc3339::Now& now) {
    const json::Value* data = member(response, "data");
    if (data == nullptr || !plan.target) return invalid();
    json::Value projection = TRY(public_plan(*data, plan.domain, plan.account, *plan.target, wefact, true, now));
    if (reviewed_at && !equal_text(member(*data, "reviewed_at"), *reviewed_at)) return invalid();
    const json::Value* meta = member(response, "meta");
    if (const json::Value* etag = meta != nullptr ? member(*meta, "etag") : nullptr) {
        if (!etag->is_string()) return invalid();
        const std::string bare = TRY(version(etag->as_string()));
        if (!equal_text(member(*data, "domain_version"), bare)) return invalid();
    }
    if (wefact) {
        const json::Value* agreement = member(*data, "wefact_agreement");
        if (agreement == nullptr || !agreement->is_object()) return invalid();
        // Without a paid invoice the expectation is JSON null, so both data and agreement must
        // carry null rather than omit the member.
        const json::Value expected = paid_invoice ? json::Value(*paid_invoice) : json::Value();
        const json::Value* paid = member(*data, "paid_invoice_id");
        const json::Value* invoice = member(*agreement, "invoice_id");
        if (paid == nullptr || !(*paid == expected) || invoice == nullptr || !(*invoice == expected))
            return invalid();
        const bool zero = TRY(price(member(*agreement, "price_excl"))) == "0.00";
        const json::Value* coverage = member(*agreement, "coverage_kind");
        // A paid invoice must come with coverage paid_invoice_period and a non-zero price; a
        // zero-cost contract needs coverage zero_cost_contract and price "0.00".
        if (paid_invoice ? (!equal_text(coverage, "paid_invoice_period") || zero)
                         : (!equal_text(coverage, "zero_cost_contract") || !zero))
            return invalid();
    }
    return projection;
}

// Accepts a dry-run answer only if its plan contains every expected key with an equal value; extra
// keys in the server plan are ignored, and the output is rebuilt from expected so none of them are
// shown.
Result<json::Value> preview(const json::Value& response, std::string_view action, std::string_view account,
                            const json::Value& expected) {
    const json::Value* data = member(response, "data");
    if (data == nullptr || !data->is_object()) return invalid();
    TRY(flag(*data, "dry_run", true));
    if (!equal_text(member(*data, "action"), action)) return invalid();
    TRY(account_of(member(*data, "account_id"), account));
    const json::Value* plan = member(*data, "plan");
    if (plan == nullptr || !expected.is_object()) return invalid();
    for (const auto& [key, value] : expected.as_object()) {
        const json::Value* got = member(*plan, key);
        if (got == nullptr || !(*got == value)) return invalid();
    }
    json::Value inner = json::Value::object();
    inner.set("dry_run", true);
    inner.set("action", json::Value(action));
    inner.set("plan", expected);
    json::Value out = json::Value::object();
    out.set("data", std::move(inner));
    return out;
}

namespace {

// Reconciliation takes precedence when both reconciliation and wefact are set.
std::string_view action_name(const Expectations& expected) {
    if (expected.reconciliation) return "admin.domains.ownership.wefact.reconcile";
    if (expected.wefact) return "admin.domains.ownership.wefact.migrate";
    return "admin.domains.ownership.transfer";
}

// Verifies a completed write: a succeeded operation with the expected action and account, the
// domain now owned by the target, the agreed price and unchanged registrant and DNS, then returns
// only fixed fields.
Result<json::Value> outcome(const json::Value& response, const Expectations& expected) {
    const bool migration = expected.wefact || expected.reconciliation;
    const json::Value* data = member(response, "data");
    if (data == nullptr || !data->is_object()) return invalid();
    const json::Value* operation = member(*data, "operation");
    if (operation == nullptr || !operation->is_object()) return invalid();
    const json::Value* operation_id = member(*operation, "id");
    if (operation_id == nullptr || !operation_id->is_string() || !admin_people::uuid(operation_id->as_string()))
        return invalid();
    if (!equal_text(member(*operation, "status"), "succeeded")) return invalid();
    if (!equal_text(member(*operation, "action"), action_name(expected))) return invalid();
    TRY(account_of(member(*operation, "account_id"), expected.account));
    if (TRY(number(member(*data, "id"))) != expected.domain) return invalid();
    if (TRY(number(member(*data, "account_id"))) != *expected.target) return invalid();
    const json::Value* transfer = member(*data, "transfer_id");
    if (transfer == nullptr || !transfer->is_string() || !admin_people::uuid(transfer->as_string())) return invalid();
    // For migrations the transfer identifier must be the intent UUID sent with the request.
    if (migration && transfer->as_string() != expected.intent) return invalid();
    if (!equal_text(member(*data, "period_price_excl"), expected.period_price)) return invalid();
    if (!lower_hex64(member(*data, "version"))) return invalid();
    TRY(flags(*data, {{"original_invoices_preserved", true}, {"registrant_changed", false},
                      {"dns_provider_changed", false}, {"external_billing_unchanged", !migration}}));

    const json::Value* starts = member(*data, "future_billing_starts_on");
    const json::Value* terminated = member(*data, "original_wefact_terminated_on");
    // With a reviewed plan the billing start must equal its target_started_on, and both are absent
    // when the reviewed period was null; without one the start must be present and may be null
    // only at price "0.00".
    if (expected.reviewed) {
        const json::Value& reviewed_period = (*expected.reviewed)["period"];
        if (!same(starts, member(reviewed_period, "target_started_on"))) return invalid();
        if (migration && !same(terminated, member(reviewed_period, "source_ends_on"))) return invalid();
    } else {
        if (starts == nullptr) return invalid();
        if (!(starts->is_null() && expected.period_price == "0.00")) TRY(date(starts));
    }
    if (migration) TRY(date(terminated));
    if (const json::Value* replayed = member(*data, "replayed"))
        if (!replayed->is_bool()) return invalid();

    json::Value projected_data =
        pick(*data, {"id", "account_id", "transfer_id", "original_invoices_preserved", "registrant_changed",
                     "dns_provider_changed", "external_billing_unchanged", "period_price_excl",
                     "future_billing_starts_on", "original_wefact_terminated_on", "version", "replayed"});
    json::Value projected_operation = json::Value::object();
    projected_operation.set("id", *operation_id);
    const json::Value* operation_account = member(*operation, "account_id");
    projected_operation.set("account_id", operation_account != nullptr ? *operation_account : json::Value());
    // Action and status are written from constants that the checks above already matched.
    projected_operation.set("action", json::Value(action_name(expected)));
    projected_operation.set("status", json::Value("succeeded"));
    json::Value out = json::Value::object();
    out.set("data", std::move(projected_data));
    out.set("operation", std::move(projected_operation));
    return out;
}

}  // namespace

// For WeFact migrations and reconciliations any verification failure becomes
// unconfirmed_migration, so the caller keeps the original operation; plain transfers return the
// underlying error.
Result<json::Value> project_outcome(const json::Value& response, const Expectations& expected) {
    if (!expected.target) return invalid();
    auto result = outcome(response, expected);
    if (!result.ok() && (expected.wefact || expected.reconciliation)) return unconfirmed_migration();
    return result;
}

// Checks a migration record against the requested domain and intent, validating its stored review
// with the short plan check and the target taken from to_account_id.
Result<json::Value> status(const json::Value& response, std::int64_t domain, std::string_view account,
                           std::string_view intent, const rfc3339::Now& now) {
    const json::Value* data = member(response, "data");
    if (data == nullptr || !data->is_object()) return invalid();
    if (!equal_text(member(*data, "id"), intent)) return invalid();
    if (TRY(number(member(*data, "domain_id"))) != domain) return invalid();
    if (!equal_text(member(*data, "billing_mode"), "wefact_to_portal")) return invalid();
    const std::int64_t to_account = TRY(number(member(*data, "to_account_id")));
    const json::Value* review = member(*data, "review");
    if (review == nullptr) return invalid();
    json::Value reviewed = TRY(public_plan(*review, domain, account, to_account, true, false, now));
    if (!equal_text(member(*review, "intent_id"), intent)) return invalid();
    if (!same(member(*review, "source_account_id"), member(*data, "from_account_id"))) return invalid();
    const bool completed = TRY(boolean(*data, "completion_verified"));
    const bool reconcile = TRY(boolean(*data, "requires_reconciliation"));
    // Exactly one of completion_verified and requires_reconciliation must be true.
    if (completed == reconcile) return invalid();
    const json::Value* state = member(*data, "state");
    bool known = false;
    for (std::string_view s : {"prepared", "completed", "billing_attempted", "billing_confirmed",
                               "requires_reconciliation"})
        known = known || equal_text(state, s);
    // The state must be one of the five known names and is "completed" exactly when completion is
    // verified.
    if (!known || completed != equal_text(state, "completed")) return invalid();
    const json::Value* domain_version = member(*data, "domain_version");
    if (domain_version == nullptr) return invalid();
    if (!domain_version->is_null()) {
        if (!domain_version->is_string()) return invalid();
        TRY(version(domain_version->as_string()));
    }
    const json::Value* meta = member(response, "meta");
    // An ETag is optional, but when sent it needs a non-null domain_version equal to its unquoted
    // value.
    if (const json::Value* etag = meta != nullptr ? member(*meta, "etag") : nullptr) {
        if (domain_version->is_null() || !etag->is_string()) return invalid();
        if (TRY(version(etag->as_string())) != domain_version->as_string()) return invalid();
    }

    json::Value out = json::Value::object();
    // Absent keys are emitted as null so the output always has the same nine fields plus review.
    for (std::string_view key : {"id", "domain_id", "from_account_id", "to_account_id", "state", "billing_mode",
                                 "completion_verified", "requires_reconciliation", "domain_version"}) {
        const json::Value* value = member(*data, key);
        out.set(key, value != nullptr ? *value : json::Value());
    }
    out.set("review", std::move(reviewed));
    json::Value projection = json::Value::object();
    projection.set("data", std::move(out));
    return projection;
}

}  // namespace domain_ownership
