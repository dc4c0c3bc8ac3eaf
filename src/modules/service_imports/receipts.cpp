// What the portal answers to an import commit, to a billing read or
// confirmation, and to their previews, each checked against what was
// reviewed and reduced to what is printed.
#include <map>
#include <set>
#include <string>

#include "core/rfc3339.hpp"
#include "engine/validators.hpp"
#include "modules/service_imports/service_imports.hpp"

namespace service_imports {

namespace {

// Fails with invalid() unless key names a string member equal to expected; a missing member, a
// non-string, or a string differing only in case all fail the same way.
Status expect_string(const json::Value& object, std::string_view key, std::string_view expected) {
    const json::Value* member = object.find(key);
    if (member == nullptr || !member->is_string() || member->as_string() != expected) return invalid();
    return ok_status();
}

// Builds the action name from the family word, so word w with suffix commit gives
// "admin.w.imports.commit"; both committed and project_commit check answers against this text.
std::string action_of(Family family, std::string_view suffix) {
    return "admin." + std::string(family.word()) + ".imports." + std::string(suffix);
}

// Lowers only ASCII A to Z and leaves every other byte as it is, so "Sales-01" becomes "sales-01"
// while non-ASCII letters stay unchanged.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A positive JSON integer whose decimal form is the account text exactly.
Status same_account(const json::Value* value, std::string_view account) {
    // Compares decimal text rather than numbers, so account "42" matches the JSON integer 42, but
    // "042" or "+42" never do because std::to_string gives "42".
    if (std::to_string(TRY(number(value, false))) != account) return invalid();
    return ok_status();
}

// The answer must repeat the selected domain and coverage_until exactly, with both absent also
// counting as a match. Only the two status words are accepted, and nothing else in data reaches
// the summary.
Status spam_receipt(const json::Value& data, const json::Value& selection, json::Value& summary) {
    for (std::string_view key : {"domain", "coverage_until"}) {
        if (!matches(data.find(key), selection.find(key))) return invalid();
        summary.set(key, member_or_null(data, key));
    }
    const std::string_view status = TRY(string(data.find("status")));
    if (status != "Complete" && status != "Inactive") return invalid();
    summary.set("filter_id", TRY(number(data.find("filter_id"), false)));
    summary.set("status", status);
    return ok_status();
}

// Pairs each answer mailbox with one selected mailbox by alias. Both lists must be the same
// length, every pair must be found once, and each mailbox_id may appear only once.
Status exchange_receipt(const json::Value& data, const json::Value& selection, json::Value& summary) {
    const json::Value* selected = selection.find("mailboxes");
    const json::Value* entries = data.find("mailboxes");
    if (selected == nullptr || !selected->is_array() || entries == nullptr || !entries->is_array() ||
        entries->size() != selected->size())
        return invalid();
    // Keyed by the selected alias as written, while the lookup below uses the lowered answer
    // alias. A pair is found only when lowering the answer alias gives the selection alias
    // exactly.
    std::map<std::string, const json::Value*> lookup;
    for (const json::Value& entry : selected->as_array())
        lookup.emplace(std::string(entry["alias"].as_string()), &entry);
    std::set<std::int64_t> ids;
    json::Value mailboxes = json::Value::array();
    for (const json::Value& entry : entries->as_array()) {
        const std::string_view alias = TRY(string(entry.find("alias")));
        const auto found = lookup.find(lowered(alias));
        if (found == lookup.end()) return invalid();
        const json::Value& chosen = *found->second;
        // Erasing the match makes a second answer entry with the same alias fail; with the equal
        // sizes, this makes the pairing one to one.
        lookup.erase(found);
        const std::int64_t id = TRY(number(entry.find("mailbox_id"), false));
        if (!ids.insert(id).second) return invalid();
        const std::string_view address = TRY(string(entry.find("primary_address")));
        if (!email(address)) return invalid();
        // The printed coverage comes from the selection, so the answer's value must agree with it
        // first.
        if (!matches(entry.find("coverage_until"), chosen.find("coverage_until"))) return invalid();
        TRY(expect_string(entry, "billing_review_state", "unresolved"));
        TRY(flag(entry, "password_available", false));
        // The printed row is built only from checked fields plus fixed values, so other answer
        // members never reach the output.
        json::Value shown = json::Value::object();
        shown.set("mailbox_id", id);
        shown.set("alias", alias);
        shown.set("primary_address", address);
        shown.set("coverage_until", member_or_null(chosen, "coverage_until"));
        shown.set("billing_review_state", "unresolved");
        shown.set("access_state", "unavailable");
        mailboxes.push(std::move(shown));
    }
    // Equal sizes and one erase per matched entry leave this empty; the check still refuses any
    // selection left over.
    if (!lookup.empty()) return invalid();
    summary.set("mailboxes", std::move(mailboxes));
    return ok_status();
}

// Hosting answers are checked on two sides: resource fields against the selection, and provider
// subscription fields against the review. A commit reporting another subscription therefore fails.
Status hosting_receipt(const json::Value& data, const json::Value& selection, const json::Value& review,
                       json::Value& summary) {
    for (std::string_view key : {"server_id", "product_id", "domain", "coverage_until"}) {
        if (!matches(data.find(key), selection.find(key))) return invalid();
        summary.set(key, member_or_null(data, key));
    }
    for (std::string_view key : {"provider_subscription_id", "provider_subscription_guid", "provider_owner_id"}) {
        if (!matches(data.find(key), review.find(key))) return invalid();
        summary.set(key, member_or_null(data, key));
    }
    // The answer must report the api channel and administrator_review coverage, with all three
    // provider flags false. The summary states those fixed values rather than copying them.
    TRY(expect_string(data, "channel", "api"));
    TRY(expect_string(data, "coverage_source", "administrator_review"));
    for (std::string_view key : {"provider_credentials_imported", "ftp_password_available", "applications_inspected"}) {
        TRY(flag(data, key, false));
        summary.set(key, false);
    }
    summary.set("subscription_id", TRY(number(data.find("subscription_id"), false)));
    summary.set("registration_linked", TRY(boolean(data, "registration_linked")));
    summary.set("coverage_source", "administrator_review");
    summary.set("access_state", "unavailable");
    // Uses the counts recorded at review time. Each resource array must have exactly that many
    // entries with unique integer ids, e.g. reviewed aliases 3 against an answer alias list of 2
    // fails.
    const json::Value& reviewed_counts = review["counts"];
    for (std::string_view key : {"aliases", "databases", "mailboxes", "subdomains"}) {
        const json::Value* items = data.find(key);
        if (items == nullptr || !items->is_array()) return invalid();
        const std::int64_t count = TRY(number(reviewed_counts.find(key), true));
        if (static_cast<std::uint64_t>(count) != items->size()) return invalid();
        std::set<std::int64_t> ids;
        for (const json::Value& item : items->as_array())
            if (!ids.insert(TRY(number(item.find("id"), false))).second) return invalid();
    }
    // Prints the reviewed counts, which the loop has just shown equal to the answer's list sizes.
    summary.set("counts", reviewed_counts);
    return ok_status();
}

}  // namespace

// Both absent, or both present and equal.
bool matches(const json::Value* a, const json::Value* b) {
    // A missing member on one side fails unless the other is missing too; present values are
    // compared with json::Value equality.
    if (a == nullptr || b == nullptr) return a == nullptr && b == nullptr;
    return *a == *b;
}


// Verifies a committed import answer against the review and returns only a printable summary under
// data. The first mismatch returns invalid().
Result<json::Value> committed(Family family, const json::Value& answer, const json::Value& review,
                              bool operation_check) {
    // 1.
    if (operation_check) {
        const json::Value* operation = answer.find("operation");
        if (operation == nullptr) return invalid();
        TRY(expect_string(*operation, "status", "succeeded"));
        if (!uuid(TRY(string(operation->find("id"))))) return invalid();
        TRY(same_account(operation->find("account_id"), TRY(string(review.find("context_account_id")))));
        TRY(expect_string(*operation, "action", action_of(family, "commit")));
    }
    // 2-3.
    const json::Value* data = answer.find("data");
    // review must be an object before selection is read from it with operator[].
    if (data == nullptr || !data->is_object() || !review.is_object()) return invalid();
    const json::Value& selection = review["selection"];
    // 4-7.
    if (!matches(data->find("account_id"), selection.find("account_id"))) return invalid();
    if (!matches(data->find("intent_id"), review.find("intent_id"))) return invalid();
    const std::string_view receipt = TRY(string(data->find("receipt_id")));
    if (!admin_people::uuid(receipt)) return invalid();
    TRY(expect_string(*data, "billing_review_state", "unresolved"));
    TRY(flag(*data, "supplier_changed", false));
    TRY(flag(*data, "dns_changed", false));
    TRY(flag(*data, "existing_billing_unchanged", true));
    // 8.
    json::Value summary = json::Value::object();
    summary.set("receipt_id", receipt);
    summary.set("intent_id", member_or_null(review, "intent_id"));
    summary.set("account_id", member_or_null(selection, "account_id"));
    summary.set("supplier_changed", false);
    summary.set("dns_changed", false);
    summary.set("existing_billing_unchanged", true);
    summary.set("billing_review_state", "unresolved");
    // 9.
    switch (family.value) {
        case Family::hosting:
            TRY(hosting_receipt(*data, selection, review, summary));
            break;
        case Family::exchange:
            TRY(exchange_receipt(*data, selection, summary));
            break;
        case Family::spam:
            TRY(spam_receipt(*data, selection, summary));
            break;
    }
    json::Value out = json::Value::object();
    out.set("data", std::move(summary));
    return out;
}

Result<json::Value> project_commit(const CommitContext& context, const json::Value& answer) {
    // A real commit goes through committed with the operation check. A dry run instead builds the
    // plan the portal should echo and hands it to preview.
    if (!context.dry_run) return committed(context.family, answer, context.review, true);
    json::Value plan = json::Value::object();
    plan.set("target_account_id", member_or_null(context.selection, "account_id"));
    plan.set("intent_id", context.intent_id);
    plan.set("supplier_changed", false);
    plan.set("billing_review_state", "unresolved");
    return preview(answer, action_of(context.family, "commit"), context.account, plan);
}

// Each key of expected_plan must be in the answer's plan with an equal value. Extra keys in the
// answer's plan are ignored, and the output repeats expected_plan, not the answer's plan.
Result<json::Value> preview(const json::Value& answer, std::string_view action, std::string_view account,
                            const json::Value& expected_plan) {
    const json::Value* data = answer.find("data");
    if (data == nullptr) return invalid();
    TRY(flag(*data, "dry_run", true));
    TRY(expect_string(*data, "action", action));
    TRY(same_account(data->find("account_id"), account));
    const json::Value* plan = data->find("plan");
    // expected_plan must be an object for the key walk below; an empty object would accept any
    // plan.
    if (plan == nullptr || !expected_plan.is_object()) return invalid();
    for (const auto& [key, value] : expected_plan.as_object()) {
        const json::Value* member = plan->find(key);
        if (member == nullptr || *member != value) return invalid();
    }
    json::Value inner = json::Value::object();
    inner.set("dry_run", true);
    inner.set("plan", expected_plan);
    json::Value out = json::Value::object();
    out.set("data", std::move(inner));
    return out;
}

// Verifies a billing read or confirmation answer for one resource; receipt marks a confirmation,
// which narrows the accepted states.
Result<json::Value> billing(Family family, const json::Value& answer, std::int64_t id, bool receipt) {
    // 1-3.
    const json::Value* data = answer.find("data");
    if (data == nullptr) return invalid();
    TRY(flag(*data, "supplier_billing_changed", false));
    const std::int64_t account = TRY(number(data->find("account_id"), false));
    // 4-7.
    const std::string_view billing_version = TRY(version(*data, "version"));
    const std::string_view receipt_id = TRY(string(data->find("receipt_id")));
    if (!admin_people::uuid(receipt_id)) return invalid();
    const std::string_view state = TRY(string(data->find("state")));
    // With receipt true, only reviewed_no_portal_agreement passes. A plain read also accepts
    // unresolved, plus verified_portal_agreement for the hosting family only.
    const bool allowed = state == "reviewed_no_portal_agreement" ||
                         (!receipt && (state == "unresolved" ||
                                       (state == "verified_portal_agreement" && family.value == Family::hosting)));
    if (!allowed) return invalid();
    const json::Value* reviewed_at = data->find("reviewed_at");
    if (reviewed_at == nullptr) return invalid();
    // reviewed_at may be null; otherwise it must be an RFC 3339 instant, and a leap second is
    // refused.
    if (!reviewed_at->is_null() && !rfc3339::parse_instant(TRY(string(reviewed_at)), rfc3339::LeapSecond::Refuse))
        return invalid();
    // 8.
    if (const json::Value* meta = answer.find("meta"); meta != nullptr && meta->find("etag") != nullptr) {
        std::string_view etag = TRY(string(meta->find("etag")));
        while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
        while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
        if (etag != billing_version) return invalid();
    }
    // 9-11.
    json::Value shown = json::Value::object();
    shown.set("receipt_id", receipt_id);
    shown.set("account_id", account);
    shown.set("state", state);
    shown.set("reviewed_at", *reviewed_at);
    shown.set("supplier_billing_changed", false);
    shown.set("version", billing_version);
    // Hosting billing is tied to subscription_id. Other families carry a kind equal to the family
    // word plus a resource_id, and id must match whichever applies.
    if (family.value == Family::hosting) {
        if (TRY(number(data->find("subscription_id"), false)) != id) return invalid();
        shown.set("subscription_id", id);
    } else {
        TRY(expect_string(*data, "kind", family.word()));
        if (TRY(number(data->find("resource_id"), false)) != id) return invalid();
        shown.set("id", TRY(number(data->find("id"), false)));
        shown.set("kind", family.word());
        shown.set("resource_id", id);
    }
    json::Value out = json::Value::object();
    out.set("data", std::move(shown));
    return out;
}

}  // namespace service_imports
