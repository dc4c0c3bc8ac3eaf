// Checks of every renewal answer before anything of it is printed.
#include <chrono>
#include <set>

#include "core/rfc3339.hpp"
#include "core/text.hpp"
#include "engine/validators.hpp"
#include "modules/service_renewal/service_renewal.hpp"

namespace service_renewal {

namespace {

// The keys a checked receipt may carry out. Any other key of the record is dropped, and a listed
// key that the record lacks, such as an absent confirmation_email_sent, stays absent rather than
// being filled in.
constexpr std::array<std::string_view, 13> kReceiptKeys = {
    "cancellation_intent_id", "intent_id", "action", "state", "account_id", "resource_id", "resource_type",
    "billing_confirmed", "requires_reconciliation", "billing_counter_reset_possible", "confirmation_email_sent",
    "paid_until", "operation_id"};

// True only for a present JSON string equal to expected. A missing key (nullptr from find) or a
// value of another type fails, so callers need no separate presence check.
bool text_is(const json::Value* v, std::string_view expected) {
    return v != nullptr && v->is_string() && v->as_string() == expected;
}

using dns_workflows::uuid_text;

// Needs a JSON number that as_int64 can give as an integer; a number it refuses fails here.
bool integer_is(const json::Value* v, std::int64_t expected) {
    if (v == nullptr || !v->is_number()) return false;
    const auto n = v->as_int64();
    return n && *n == expected;
}

// Needs a real JSON bool, so the string "true" or the number 1 fails.
bool boolean_is(const json::Value* v, bool expected) {
    return v != nullptr && v->is_bool() && v->as_bool() == expected;
}

// Reads the digits at at and at+1 without bounds checks, so callers must have checked the length
// first. For "07:45:09" at 3 it sets out to 45.
bool two_digits(std::string_view s, std::size_t at, int& out) {
    if (s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
    out = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return true;
}

// "YYYY-MM-DD" naming a real day.
bool calendar_date(std::string_view s) {
    // The shape is checked first (length 10, hyphens at 4 and 7, digits everywhere else), so stoi
    // below only ever sees digits and cannot throw.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (s[i] < '0' || s[i] > '9') return false;
    const int year = std::stoi(std::string(s.substr(0, 4)));
    const unsigned month = static_cast<unsigned>(std::stoi(std::string(s.substr(5, 2))));
    const unsigned day = static_cast<unsigned>(std::stoi(std::string(s.substr(8, 2))));
    // ok() refuses days that do not exist, such as month 02 with day 30 or month 13.
    return std::chrono::year_month_day(std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)).ok();
}

}  // namespace

// The length picks the form: null, 10 characters as a calendar date, 19 as date, space and time,
// and 20 or more as an RFC 3339 instant. More than 64 characters is refused before any parsing.
bool paid_date(const json::Value& value) {
    if (value.is_null()) return true;
    if (!value.is_string()) return false;
    const std::string_view s = value.as_string();
    if (s.size() > 64) return false;
    if (s.size() == 10) return calendar_date(s);
    int hour = 0, minute = 0, second = 0;
    // Separators go at 10, 13 and 16, with hours below 24 and minutes and seconds below 60, so a
    // time of 24:00:00 or a seconds value of 60 fails.
    if (s.size() == 19) {
        return calendar_date(s.substr(0, 10)) && s[10] == ' ' && s[13] == ':' && s[16] == ':' &&
               two_digits(s, 11, hour) && two_digits(s, 14, minute) && two_digits(s, 17, second) && hour < 24 &&
               minute < 60 && second < 60;
    }
    // The shortest instant, date, T, time and Z, is 20 characters. Only an upper-case T passes.
    // The seconds at 17 and 18 must be below 60 before parse_instant, refusing leap seconds,
    // checks the rest, including the offset.
    if (s.size() < 20 || s[10] != 'T' || !two_digits(s, 17, second) || second >= 60) return false;
    return rfc3339::parse_instant(s, rfc3339::LeapSecond::Refuse).has_value();
}

// Any failed check returns unknown(), so a receipt is shown only when all of it agrees. The checks
// run in order: its own shape, then this plan's account, service and resource type, then the
// caller's optional expectations (each checked only when given), then the flags that must agree
// with the state.
Result<json::Value> RenewalPlan::receipt(const json::Value& record, std::optional<std::string_view> cancellation_intent,
                                         std::optional<std::string_view> intent_id,
                                         std::optional<std::string_view> action) const {
    if (!record.is_object()) return unknown();
    if (!uuid_text(record.find("cancellation_intent_id")) || !uuid_text(record.find("intent_id")))
        return unknown();
    const json::Value* act = record.find("action");
    // From here act is known to be a string, which lets the reset check read act->as_string()
    // without another test.
    if (!text_is(act, "cancel") && !text_is(act, "resume")) return unknown();
    const json::Value* state = record.find("state");
    // Only these four states pass; this also makes the state->as_string() calls below valid.
    if (!text_is(state, "not_submitted") && !text_is(state, "prepared") && !text_is(state, "completed") &&
        !text_is(state, "requires_reconciliation"))
        return unknown();
    // Binds the receipt to this plan, so a well-formed receipt for another account, service or
    // resource type is still refused.
    if (!integer_is(record.find("account_id"), account) || !integer_is(record.find("resource_id"), service_id) ||
        !text_is(record.find("resource_type"), resource_type))
        return unknown();
    if ((cancellation_intent && !text_is(record.find("cancellation_intent_id"), *cancellation_intent)) ||
        (intent_id && !text_is(record.find("intent_id"), *intent_id)) || (action && !text_is(act, *action)))
        return unknown();
    // The two flags must mirror the state exactly: billing_confirmed is true only for "completed"
    // and requires_reconciliation only for "requires_reconciliation". A "prepared" receipt needs
    // both false.
    if (!boolean_is(record.find("billing_confirmed"), state->as_string() == "completed") ||
        !boolean_is(record.find("requires_reconciliation"), state->as_string() == "requires_reconciliation"))
        return unknown();
    const json::Value* reset = record.find("billing_counter_reset_possible");
    // Every receipt must carry this bool, and a cancel may never report true. A resume may report
    // either value.
    if (reset == nullptr || !reset->is_bool() || (act->as_string() == "cancel" && reset->as_bool())) return unknown();
    // The email flag may be absent, but when present it must be false.
    if (const json::Value* email = record.find("confirmation_email_sent"); email != nullptr && !boolean_is(email, false))
        return unknown();
    const json::Value* paid = record.find("paid_until");
    if (paid == nullptr || !paid_date(*paid)) return unknown();
    const json::Value* operation_id = record.find("operation_id");
    // operation_id must be present: either null or a value that uuid_text accepts.
    if (operation_id == nullptr || (!operation_id->is_null() && !uuid_text(operation_id))) return unknown();

    // The output is rebuilt from the allow-list, never copied whole.
    json::Value out = json::Value::object();
    for (std::string_view key : kReceiptKeys)
        if (const json::Value* v = record.find(key)) out.set(std::string(key), *v);
    return out;
}

Result<json::Value> RenewalPlan::project(const json::Value& answer) const {
    const json::Value* data = answer.is_object() ? answer.find("data") : nullptr;
    if (data == nullptr) return unknown();
    json::Value out = json::Value::object();

    // A preview is expected only for a POST sent as a dry run. The printed preview is built from
    // the plan's own values and constants, so nothing of the answer's plan is passed through.
    if (dry_run && method == "POST") {
        const json::Value* plan = data->find("plan");
        if (!data->is_object() || plan == nullptr || !plan->is_object()) return unknown();
        if (!boolean_is(data->find("dry_run"), true) || !integer_is(data->find("account_id"), account)) return unknown();
        json::Value preview = json::Value::object();
        preview.set("resource_id", json::Value(service_id));
        preview.set("dry_run", json::Value(true));
        preview.set("supplier_checks_performed", json::Value(false));
        preview.set("supplier_mutations", json::Value(false));
        // For an action, the preview must name verb, perform no supplier checks, and report a
        // possible counter reset exactly when verb is "resume". Its data.action must be family, a
        // dot and verb, and it must name this service.
        if (operation == Operation::Action) {
            if (!text_is(plan->find("action"), verb) || !boolean_is(plan->find("supplier_checks_performed"), false) ||
                !boolean_is(plan->find("billing_counter_reset_possible"), verb == "resume") ||
                !text_is(data->find("action"), family + "." + verb) ||
                !integer_is(plan->find("resource_id"), service_id))
                return unknown();
            preview.set("action", json::Value(verb));
        } else {
            // Any other previewed operation is checked as a reconciliation of receipt_uuid that
            // promises no supplier mutations.
            if (!boolean_is(plan->find("supplier_mutations"), false) ||
                !text_is(data->find("action"), family + ".cancellations.reconcile") ||
                !text_is(plan->find("cancellation_intent_id"), receipt_uuid))
                return unknown();
        }
        out.set("data", std::move(preview));
        return out;
    }

    switch (operation) {
    case Operation::Get:
        // A Get only pins the receipt's own id to receipt_uuid.
        out.set("data", TRY(receipt(*data, receipt_uuid, std::nullopt, std::nullopt)));
        return out;
    case Operation::Reconcile:
        // A Reconcile also pins intent_id, but only when a renewed approval was given in
        // confirmed.
        out.set("data", TRY(receipt(*data, receipt_uuid,
                                    confirmed ? std::optional<std::string_view>(*confirmed) : std::nullopt,
                                    std::nullopt)));
        return out;
    case Operation::Action: {
        // An action's receipt is nested under data.cancellation. Its own id is not known
        // beforehand, so it is pinned by intent and verb instead.
        const json::Value* cancellation = data->is_object() ? data->find("cancellation") : nullptr;
        if (cancellation == nullptr) return unknown();
        out.set("data", TRY(receipt(*cancellation, std::nullopt, intent, verb)));
        return out;
    }
    case Operation::List:
        break;
    }

    const json::Value* meta = answer.find("meta");
    const json::Value* next_cursor = meta != nullptr && meta->is_object() ? meta->find("next_cursor") : nullptr;
    // A page may hold at most limit rows, and meta.next_cursor must be present even when null.
    if (!data->is_array() || data->size() > limit || next_cursor == nullptr) return unknown();
    json::Value rows = json::Value::array();
    // previous starts at the request cursor, so every row must sort above the cursor that was
    // sent, not only above the row before it. An empty cursor leaves the first row unconstrained.
    std::string previous = cursor;
    for (const json::Value& item : data->as_array()) {
        json::Value row = TRY(receipt(item, std::nullopt, std::nullopt, std::nullopt));
        const std::string& identity = row["cancellation_intent_id"].as_string();
        // Strictly rising, which also rules out repeats.
        if (!previous.empty() && identity <= previous) return unknown();
        previous = identity;
        rows.push(std::move(row));
    }
    // A non-null cursor is accepted only on a full page and must equal the last row's id. With
    // limit 25, a page of 25 rows ending at id X needs next_cursor X, while a page of 24 rows
    // needs null.
    if (!next_cursor->is_null()) {
        if (data->size() != limit || !next_cursor->is_string() || !dns_workflows::uuid(next_cursor->as_string()) ||
            next_cursor->as_string() != previous)
            return unknown();
    }
    json::Value page_meta = json::Value::object();
    page_meta.set("next_cursor", *next_cursor);
    out.set("data", std::move(rows));
    out.set("meta", std::move(page_meta));
    return out;
}

}  // namespace service_renewal
