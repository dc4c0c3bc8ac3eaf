// The proof of a purchase and of an invitation resend: every member that is
// shown has been checked against the reviewed quote and the plan.
#include <set>

#include "engine/validators.hpp"
#include "modules/order_workflows/order_workflows.hpp"

namespace order_workflows {

namespace {

// A default-constructed value, used where the answer has no "plan" or the reviewed document has no
// "data".
const json::Value kNull;

// Yields null for an absent or non-object holder, so lookups can be chained, as in
// member(member(data, "plan"), "invitation_id"), without checks in between.
const json::Value* member(const json::Value* object, std::string_view key) {
    if (object == nullptr || !object->is_object()) return nullptr;
    return object->find(key);
}

bool positive_integer(const json::Value* v) {
    if (v == nullptr) return false;
    auto n = v->as_int64();
    return n && *n > 0;
}

// False when the member is absent; a non-integer yields an empty optional and so never equals
// expected.
bool equals(const json::Value* v, std::int64_t expected) { return v != nullptr && v->as_int64() == expected; }

bool is_text(const json::Value* v, std::string_view expected) {
    return v != nullptr && v->is_string() && v->as_string() == expected;
}

// Two absent members count as equal; one absent and one present never do.
bool same(const json::Value* a, const json::Value* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return *a == *b;
}

using admin_people::uuid_text;

bool reference_name(const json::Value* v) {
    if (v == nullptr || !v->is_string()) return false;
    const std::string& s = v->as_string();
    if (s.empty() || s.size() > 64) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(s.front())) return false;
    for (char c : s)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
    return true;
}

// The same rule as kind(): a lower-case letter first, then lower-case letters, digits or "_", at
// most 64 bytes.
bool module_name(const json::Value* v) {
    if (v == nullptr || !v->is_string()) return false;
    const std::string& s = v->as_string();
    if (s.empty() || s.size() > 64 || !(s.front() >= 'a' && s.front() <= 'z')) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

bool calendar_date(const json::Value* v) {
    // Exactly 10 bytes, and accepted only when appending "T00:00:00Z" gives a parseable RFC 3339
    // time.
    if (v == nullptr || !v->is_string() || v->as_string().size() != 10) return false;
    // A date is checked as the start of that day in UTC.
    return rfc3339::parse(v->as_string() + "T00:00:00Z").has_value();
}

// Names the receipt member that holds the resource id. Every kind not listed, such as
// domain_register or domain_transfer, falls to domain_id.
std::string_view id_key(std::string_view kind) {
    if (kind.starts_with("workspace_")) return "workspace_id";
    if (kind == "spam_filter" || kind == "spam_configuration") return "filter_id";
    if (kind == "exchange_mailbox") return "mailbox_id";
    if (kind == "hosting_subscription") return "subscription_id";
    return "domain_id";
}

// The action a purchase operation must name: the basket form or the single form.
std::string_view order_action(bool batch) { return batch ? "orders.batches.commit" : "orders.commit"; }

void overlay(json::Value& target, const json::Value& source) {
    // Copies every member of source into target, replacing members of the same name; source must
    // be an object.
    for (const auto& [key, value] : source.as_object()) target.set(key, value);
}

}  // namespace

Result<json::Value> resource_receipt(const json::Value& r, std::string_view k, const json::Value* identity_value,
                                     bool basket) {
    // The projection p receives only members that have just been checked, in the numbered steps
    // below.
    json::Value p = json::Value::object();
    // 1.
    if (k == "spam_filter") {
        // original_purchase_id is optional; in a basket it must also equal the item's quote_id.
        if (const json::Value* original = member(&r, "original_purchase_id")) {
            if (!uuid_text(original)) return unconfirmed();
            if (basket && !same(original, member(&r, "quote_id"))) return unconfirmed();
            p.set("original_purchase_id", *original);
        }
    }
    // 2.
    const std::string key(id_key(k));
    const json::Value* resource = member(&r, key);
    if (!positive_integer(resource)) return unconfirmed();
    // The resource id must be positive. When the identity names the same key, the two must be
    // equal.
    if (const json::Value* expected = member(identity_value, key); expected != nullptr && !(*expected == *resource))
        return unconfirmed();
    p.set(key, *resource);
    // A single spam_configuration receipt carries no task ids and no order id; its status, date
    // and price prove it instead.
    const bool single_configuration = k == "spam_configuration" && !basket;
    // 3.
    if (!single_configuration) p.set("task_ids", TRY(tasks(member(&r, "task_ids"))));
    // 4.
    if (k.starts_with("workspace_")) {
        // Workspace kinds must report portal delivery. Baskets list mailbox ids through tasks(),
        // while single answers list up to 1000 mailbox objects with distinct positive ids.
        if (!is_text(member(&r, "credential_delivery"), "portal")) return unconfirmed();
        p.set("credential_delivery", "portal");
        if (basket) {
            p.set("mailbox_ids", TRY(tasks(member(&r, "mailbox_ids"))));
        } else {
            const json::Value* mailboxes = member(&r, "mailboxes");
            if (mailboxes == nullptr || !mailboxes->is_array() || mailboxes->size() > 1000) return unconfirmed();
            std::set<std::int64_t> seen;
            json::Value kept = json::Value::array();
            for (const json::Value& m : mailboxes->as_array()) {
                const json::Value* mid = member(&m, "id");
                if (!positive_integer(mid) || !seen.insert(*mid->as_int64()).second) return unconfirmed();
                const json::Value* local = member(&m, "local_part");
                const json::Value* display = member(&m, "display_name");
                const json::Value* status = member(&m, "status");
                if (local == nullptr || !local->is_string() || status == nullptr || !status->is_string())
                    return unconfirmed();
                // display_name may be absent, null or a string; local_part and status must be
                // strings.
                if (display != nullptr && !display->is_null() && !display->is_string()) return unconfirmed();
                kept.push(pick(&m, {"id", "local_part", "display_name", "status"}));
            }
            p.set("mailboxes", std::move(kept));
        }
    } else if (single_configuration) {
        // Needs status "succeeded", a calendar effective_from, a boolean
        // dns_configuration_required and a price that minor() parses. The price is then copied as
        // text, not as the parsed number.
        const json::Value* required = member(&r, "dns_configuration_required");
        if (!is_text(member(&r, "status"), "succeeded") || !calendar_date(member(&r, "effective_from")) ||
            required == nullptr || !required->is_bool())
            return unconfirmed();
        TRY(minor(member(&r, "recurring_price_excl")));
        for (std::string_view copied : {"status", "effective_from", "recurring_price_excl", "dns_configuration_required"})
            p.set(std::string(copied), *member(&r, copied));
    } else {
        // Every other receipt must name a positive order_id.
        const json::Value* order = member(&r, "order_id");
        if (!positive_integer(order)) return unconfirmed();
        p.set("order_id", *order);
    }
    // 5.
    if (const json::Value* required = member(&r, "dns_configuration_required")) {
        if (!required->is_bool()) return unconfirmed();
        p.set("dns_configuration_required", *required);
    }
    // 6.
    const json::Value* wanted_ref = member(identity_value, "domain_ref");
    for (std::string_view name : {"quote_id", "kind", "domain_ref"}) {
        const json::Value* v = member(&r, name);
        if (v == nullptr) continue;
        if (!v->is_string()) return unconfirmed();
        if (name == "quote_id" && !admin_people::uuid(v->as_string())) return unconfirmed();
        if (name == "kind" && v->as_string() != k) return unconfirmed();
        if (name == "domain_ref" && (!reference_name(v) || (wanted_ref != nullptr && !(*wanted_ref == *v))))
            return unconfirmed();
        p.set(std::string(name), *v);
    }
    // 7.
    if (wanted_ref != nullptr && !same(wanted_ref, member(&r, "domain_ref"))) return unconfirmed();
    return p;
}

Result<json::Value> Plan::receipt(const json::Value& reviewed, const json::Value& answer, rfc3339::Time now) const {
    const json::Value* data = member(&answer, "data");
    const json::Value* operation = member(&answer, "operation");
    const json::Value* quote = member(&reviewed, "data");
    const std::string_view wanted_action = order_action(batch);

    // A dry run rewraps the answer's plan as {"data": plan}, reviews it as at commit and requires
    // the exact reviewed result. The preview then shows the reviewed quote, not the server's text.
    if (dry_run) {
        const json::Value* flag = member(data, "dry_run");
        if (flag == nullptr || !flag->is_bool() || !flag->as_bool()) return unconfirmed();
        if (!equals(member(data, "account_id"), account)) return unconfirmed();
        if (!is_text(member(data, "action"), wanted_action)) return unconfirmed();
        const json::Value* planned = member(data, "plan");
        json::Value document = json::Value::object();
        document.set("data", planned != nullptr ? *planned : kNull);
        const json::Value again = TRY(review(document, true, now));
        if (!(again == reviewed)) return unconfirmed();
        json::Value preview = json::Value::object();
        preview.set("account_id", account);
        preview.set("action", std::string(wanted_action));
        preview.set("dry_run", true);
        preview.set("plan", quote != nullptr ? *quote : kNull);
        json::Value out = json::Value::object();
        out.set("data", std::move(preview));
        return out;
    }

    // 1-4.
    if (!equals(member(operation, "account_id"), account) || !uuid_text(member(operation, "id")) ||
        !is_text(member(operation, "action"), wanted_action))
        return unconfirmed();
    const json::Value* status = member(operation, "status");
    if (status == nullptr || !status->is_string()) return unconfirmed();
    const std::string& state = status->as_string();
    // Only these four states prove a submitted purchase; any other status is refused.
    if (state != "queued" && state != "running" && state != "succeeded" && state != "awaiting_payment")
        return unconfirmed();
    json::Value out = json::Value::object();
    if (data == nullptr || !data->is_object()) return unconfirmed();

    if (!batch) {
        // 5.
        const json::Value* k = member(quote, "kind");
        if (k == nullptr || !k->is_string()) return unconfirmed();
        const std::string& kind_text = k->as_string();
        // quote_id is optional, but when present it must be the plan's id.
        if (const json::Value* q = member(data, "quote_id"); q != nullptr && !is_text(q, id)) return unconfirmed();
        const json::Value* reviewed_pricing = member(quote, "pricing");
        if (kind_text == "spam_configuration") {
            // Prices are compared in hundredths, so "12.5" and "12.50" both give 1250 and match.
            if (TRY(minor(member(data, "recurring_price_excl"))) != TRY(minor(member(reviewed_pricing, "unit_price_excl"))))
                return unconfirmed();
            if (!same(member(data, "effective_from"), member(reviewed_pricing, "effective_from"))) return unconfirmed();
        }
        if (kind_text == "spam_filter") {
            // original_purchase_id, when present, must equal the plan's id.
            if (const json::Value* o = member(data, "original_purchase_id"); o != nullptr && !is_text(o, id))
                return unconfirmed();
        }
        // The reviewed quote's input is passed as the identity, so any id it names must match the
        // receipt.
        json::Value projected = TRY(resource_receipt(*data, kind_text, member(quote, "input"), false));
        // Checkout members are added on top for every kind except spam_configuration.
        if (kind_text != "spam_configuration") overlay(projected, TRY(checkout(data)));
        out.set("data", std::move(projected));
    } else {
        // 6.
        if (!is_text(member(data, "batch_quote_id"), id)) return unconfirmed();
        if (!is_text(member(data, "billing_phase"), "confirmed")) return unconfirmed();
        const json::Value* items = member(data, "items");
        const json::Value* reviewed_items = member(quote, "items");
        if (items == nullptr || !items->is_array() || reviewed_items == nullptr || !reviewed_items->is_array() ||
            items->size() != reviewed_items->size())
            return unconfirmed();
        std::set<std::string, std::less<>> quote_ids;
        json::Value projected_items = json::Value::array();
        // Items are matched by position. Each must have the reviewed kind, a string quote_id equal
        // to the reviewed item's id, and a quote_id not used by an earlier item.
        for (std::size_t i = 0; i < items->size(); ++i) {
            const json::Value& got = items->as_array()[i];
            const json::Value& want = reviewed_items->as_array()[i];
            if (!same(member(&got, "kind"), member(&want, "kind"))) return unconfirmed();
            const json::Value* qid = member(&got, "quote_id");
            if (!same(qid, member(&want, "id")) || qid == nullptr || !qid->is_string() ||
                !quote_ids.insert(qid->as_string()).second)
                return unconfirmed();
            const json::Value* want_kind = member(&want, "kind");
            // A non-string reviewed kind becomes an empty view; same() has already proven that the
            // two kinds are equal.
            const std::string_view item_kind =
                want_kind != nullptr && want_kind->is_string() ? std::string_view(want_kind->as_string()) : "";
            projected_items.push(TRY(resource_receipt(got, item_kind, member(&want, "identity"), true)));
        }
        // The projection starts from the checkout members, and the fixed members set next replace
        // any of the same name.
        json::Value projected = TRY(checkout(data));
        projected.set("batch_quote_id", *member(data, "batch_quote_id"));
        projected.set("billing_phase", "confirmed");
        projected.set("items", std::move(projected_items));
        json::Value top = TRY(tasks(member(data, "task_ids")));
        // 7. Every task of the basket belongs to some item, and no item names
        // a task outside the basket.
        std::set<std::int64_t> expected, covered;
        // Dereferenced unchecked because tasks() copies only positive integers.
        for (const json::Value& t : top.as_array()) expected.insert(*t.as_int64());
        for (const json::Value& item : items->as_array()) {
            const json::Value* item_tasks = member(&item, "task_ids");
            if (item_tasks == nullptr || !item_tasks->is_array()) return unconfirmed();
            for (const json::Value& t : item_tasks->as_array()) {
                auto n = t.as_int64();
                if (!n) return unconfirmed();
                covered.insert(*n);
            }
        }
        // The two sets must match: top [1,2] with items [1] and [2] passes, items [1] alone fails,
        // and items [1,2,3] fail. A task named by two items counts once.
        if (covered != expected) return unconfirmed();
        projected.set("task_ids", std::move(top));
        // 8.
        const json::Value* intent = member(data, "task_intent_id");
        // task_intent_id must pass uuid_text and is the last member added.
        if (!uuid_text(intent)) return unconfirmed();
        projected.set("task_intent_id", *intent);
        out.set("data", std::move(projected));
    }
    // Only these four operation members are shown.
    out.set("operation", pick(operation, {"id", "account_id", "action", "status"}));
    return out;
}

Result<json::Value> invitation_receipt(const Plan& plan, const json::Value& answer) {
    if (!answer.is_object()) return unconfirmed();
    const json::Value* data = member(&answer, "data");
    const json::Value* operation = member(&answer, "operation");
    constexpr std::string_view kAction = "team.invitation.resend";
    // A dry run must echo the plan's account, the resend action and the invitation id. The preview
    // is then built from the plan, not from the answer.
    if (plan.dry_run) {
        const json::Value* flag = member(data, "dry_run");
        if (flag == nullptr || !flag->is_bool() || !flag->as_bool()) return unconfirmed();
        if (!equals(member(data, "account_id"), plan.account) || !is_text(member(data, "action"), kAction) ||
            !is_text(member(member(data, "plan"), "invitation_id"), plan.id))
            return unconfirmed();
        json::Value planned = json::Value::object();
        planned.set("invitation_id", plan.id);
        json::Value preview = json::Value::object();
        preview.set("account_id", plan.account);
        preview.set("action", std::string(kAction));
        preview.set("dry_run", true);
        preview.set("plan", std::move(planned));
        json::Value out = json::Value::object();
        out.set("data", std::move(preview));
        return out;
    }
    // 1-6.
    const json::Value* id = member(data, "id");
    // The id must be an integer whose decimal text equals plan.id; for example 42 matches "42".
    if (id == nullptr || !id->as_int64() || std::to_string(*id->as_int64()) != plan.id) return unconfirmed();
    if (!is_text(member(data, "status"), "pending")) return unconfirmed();
    const json::Value* email = member(data, "email");
    if (email == nullptr || !email->is_string() || !date(member(data, "expires_at"))) return unconfirmed();
    const json::Value* role = member(data, "role");
    if (!is_text(role, "owner") && !is_text(role, "member")) return unconfirmed();
    // Both members must be present, either null or boolean; absence is refused.
    for (std::string_view flag : {"require_2fa", "require_passkey"}) {
        const json::Value* v = member(data, flag);
        if (v == nullptr || !(v->is_null() || v->is_bool())) return unconfirmed();
    }
    // 7.
    const json::Value* permissions = member(data, "permissions");
    // Permissions must be null or an array of at most 30 entries with distinct module names and
    // level "read" or "write". A null leaves kept as a default value.
    if (permissions == nullptr || !(permissions->is_null() || permissions->is_array())) return unconfirmed();
    json::Value kept;
    if (permissions->is_array()) {
        if (permissions->size() > 30) return unconfirmed();
        kept = json::Value::array();
        std::set<std::string, std::less<>> modules;
        for (const json::Value& entry : permissions->as_array()) {
            const json::Value* module = member(&entry, "module");
            const json::Value* level = member(&entry, "level");
            if (!module_name(module) || !modules.insert(module->as_string()).second) return unconfirmed();
            if (!is_text(level, "read") && !is_text(level, "write")) return unconfirmed();
            kept.push(pick(&entry, {"module", "level"}));
        }
    }
    // 8.
    json::Value projected = pick(data, {"id", "email", "role", "status", "access_end_date", "require_2fa",
                                        "require_passkey", "expires_at", "accepted_at", "created_at"});
    projected.set("permissions", std::move(kept));
    // 9.
    if (!equals(member(operation, "account_id"), plan.account) || !is_text(member(operation, "action"), kAction) ||
        !is_text(member(operation, "status"), "succeeded") || !uuid_text(member(operation, "id")))
        return unconfirmed();
    json::Value out = json::Value::object();
    out.set("data", std::move(projected));
    out.set("operation", pick(operation, {"id", "account_id", "action", "status"}));
    return out;
}

}  // namespace order_workflows
