// Verification of every answer before anything of it is shown: lists,
// receipt repairs, previews and the receipts of approvals, renewals and
// revocations.
#include <set>
#include <string>

#include "engine/validators.hpp"
#include "modules/workspace_dns_agreements/workspace_dns_agreements.hpp"

namespace workspace_dns_agreements {

namespace {

// An answer with more rows than these caps is rejected as unconfirmed, never truncated.
constexpr std::size_t kMaxAgreements = 100;
constexpr std::size_t kMaxTasks = 1000;

bool is_true(const json::Value& value) { return value.is_bool() && value.as_bool(); }

bool is_text(const json::Value& value, std::string_view text) {
    return value.is_string() && value.as_string() == text;
}

bool null_or_absent(const json::Value* value) { return value == nullptr || value->is_null(); }

// A JSON number that reads as exactly this integer.
bool number_equal(const json::Value& value, std::int64_t expected) {
    return value.is_number() && value.as_int64() == expected;
}

bool is_integer(const json::Value& value) { return integer(value).ok(); }

// A plan's id must be echoed as that number; a row without a numeric value
// fits only a plan without that id.
bool matches_id(const json::Value& value, std::optional<std::int64_t> expected) {
    if (value.is_number()) return expected && number_equal(value, *expected);
    return !expected;
}

// Gives nullopt for a non-string or for text that does not parse.
std::optional<rfc3339::Instant> instant(const json::Value& value) {
    if (!value.is_string()) return std::nullopt;
    return rfc3339::parse_instant(value.as_string(), rfc3339::LeapSecond::SecondBefore);
}

// 1 to 253 bytes, no C0 control, DEL or C1 control. The parser has already
// proven the text to be UTF-8, where a C1 control is 0xC2 0x80-0x9F.
bool hub_domain(const json::Value& value) {
    if (!value.is_string()) return false;
    const std::string& s = value.as_string();
    if (s.empty() || s.size() > 253) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7F) return false;
        if (b == 0xC2 && i + 1 < s.size()) {
            const auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return true;
}

// pick keeps only these keys from each row, so any other member of a row is not shown.
constexpr std::string_view kRowKeys[] = {"id",         "kind",    "account_id", "workspace_id",
                                                "domain_id",  "zone_id", "version",    "expires_at",
                                                "renewal_id", "state",   "dns_only"};

}  // namespace

// For example, a domain approve gives "workspace.dns-agreements.create", and a hub renew gives
// "workspace.dns-hub-agreements.renew".
std::string Plan::api_action() const {
    return std::string("workspace.dns") + (hub ? "-hub" : "") + "-agreements." +
           (action == "approve" ? std::string("create") : action);
}

// Checks one agreement row in a fixed order and returns unconfirmed at the first mismatch. If
// every check passes, it returns only the kRowKeys members.
Result<json::Value> Plan::agreement(const json::Value& row, std::int64_t expected_account,
                                    std::optional<std::int64_t> zone) const {
    if (!row.is_object() || !identity(row["id"])) return unconfirmed();
    if (!number_equal(row["account_id"], expected_account)) return unconfirmed();
    if (!is_text(row["kind"], hub ? "hub" : "domain")) return unconfirmed();
    if (!is_true(row["dns_only"]) || !digest(row["version"]) || !date(row["expires_at"])) return unconfirmed();
    const json::Value& state = row["state"];
    if (!is_text(state, "within_lifetime") && !is_text(state, "expired") && !is_text(state, "revoked"))
        return unconfirmed();
    if (const json::Value* renewal = row.find("renewal_id"); !null_or_absent(renewal) && !identity(*renewal))
        return unconfirmed();
    const json::Value& zone_id = row["zone_id"];
    if (!zone_id.is_null() && !is_integer(zone_id)) return unconfirmed();
    // A hub row must carry the expected zone as a number. A domain row may carry any integer or
    // null.
    if (hub && !matches_id(zone_id, zone)) return unconfirmed();
    // Domain plans require these ids to echo the plan's numbers. Hub plans have neither id, so any
    // number there fails, and the next line also rules out every non-null value.
    if (!matches_id(row["workspace_id"], workspace) || !matches_id(row["domain_id"], domain)) return unconfirmed();
    // A hub row belongs to no Workspace: any value there, even a string, is foreign.
    if (hub && (!row["workspace_id"].is_null() || !row["domain_id"].is_null())) return unconfirmed();
    return pick(row, kRowKeys);
}

// A list is checked as a read. Any other action must have sent an input, and then one of three
// kinds of answer applies: a repair result, a preview chosen by the plan, or a succeeded operation
// receipt. Each is checked before its fields are picked.
Result<json::Value> Plan::project(const json::Value& answer) const {
    const json::Value& data = answer["data"];
    // 1. A list is a plain read: an operation in it proves nothing.
    if (action == "list") {
        if (answer.find("operation") != nullptr) return unconfirmed();
        json::Value view;
        std::int64_t expected_account = account;
        std::optional<std::int64_t> expected_zone;
        if (hub) {
            // On a hub list, the expected account comes from the answer's target_account_id, not
            // from plan.account, so the rows are checked against that target.
            const auto target = integer(data["target_account_id"]);
            const auto zone = integer(data["zone_id"]);
            if (!target.ok() || !zone.ok() || !digest(data["zone_version"]) || !hub_domain(data["domain"]))
                return unconfirmed();
            expected_account = target.value();
            expected_zone = zone.value();
            view = pick(data, {"target_account_id", "zone_id", "domain", "zone_version"});
        } else {
            const json::Value& versions = data["versions"];
            if (!matches_id(data["workspace_id"], workspace) || !matches_id(data["domain_id"], domain) ||
                !number_equal(data["account_id"], account) || !digest(versions["workspace"]) ||
                !digest(versions["domain"]))
                return unconfirmed();
            const json::Value* zone_version = versions.find("zone");
            if (!null_or_absent(zone_version) && !digest(*zone_version)) return unconfirmed();
            view = json::Value::object();
            // The view is rebuilt from the plan's own values rather than copied from the answer,
            // and ids the plan lacks are shown as null.
            view.set("workspace_id", workspace ? json::Value(*workspace) : json::Value());
            view.set("domain_id", domain ? json::Value(*domain) : json::Value());
            view.set("account_id", json::Value(account));
            json::Value shown = json::Value::object();
            shown.set("workspace", versions["workspace"]);
            shown.set("domain", versions["domain"]);
            // An absent zone version is shown as null.
            shown.set("zone", zone_version != nullptr ? *zone_version : json::Value());
            view.set("versions", std::move(shown));
        }
        const json::Value& rows = data["agreements"];
        if (!rows.is_array() || rows.size() > kMaxAgreements) return unconfirmed();
        std::set<std::string, std::less<>> ids;
        json::Value agreements = json::Value::array();
        for (const json::Value& row : rows.as_array()) {
            const json::Value& id = row["id"];
            // Duplicate agreement ids are rejected. The collected ids are used below to check
            // which agreement each task names.
            if (!id.is_string() || !ids.insert(id.as_string()).second) return unconfirmed();
            agreements.push(TRY(agreement(row, expected_account, expected_zone)));
        }
        view.set("agreements", std::move(agreements));
        if (!hub) {
            static constexpr std::string_view kStatuses[] = {"held",    "failed",    "pending",  "running",
                                                             "waiting", "completed", "cancelled"};
            const json::Value& items = data["tasks"];
            if (!items.is_array() || items.size() > kMaxTasks) return unconfirmed();
            std::set<std::int64_t> task_ids;
            json::Value tasks = json::Value::array();
            for (const json::Value& task : items.as_array()) {
                const auto id = integer(task["id"]);
                if (!id.ok() || !task_ids.insert(id.value()).second) return unconfirmed();
                const json::Value& status = task["status"];
                bool known = false;
                for (std::string_view s : kStatuses) known = known || is_text(status, s);
                const json::Value& approval = task["approval_required"];
                if (!known || !approval.is_bool()) return unconfirmed();
                const json::Value* named = task.find("agreement_id");
                // A task that still needs approval names no agreement. Any other task must name an
                // agreement listed in this same answer.
                if (approval.as_bool()) {
                    if (!null_or_absent(named)) return unconfirmed();
                } else if (named == nullptr || !named->is_string() || ids.find(named->as_string()) == ids.end()) {
                    return unconfirmed();
                }
                tasks.push(pick(task, {"id", "status", "agreement_id", "approval_required"}));
            }
            view.set("tasks", std::move(tasks));
        }
        json::Value result = json::Value::object();
        result.set("data", std::move(view));
        return result;
    }

    // 2.
    if (!input) return unconfirmed();
    const json::Value& sent = *input;
    json::Value result = json::Value::object();
    // 3. A receipt repair is a plain call: it carries no operation of its own.
    if (action == "repair-receipt") {
        // The id must equal the plan's uuid, the receipt must be verified as true, and
        // supplier_requests must be exactly 0.
        if (answer.find("operation") != nullptr || !uuid || !is_text(data["id"], *uuid) ||
            !is_true(data["operation_receipt_verified"]) || !number_equal(data["supplier_requests"], 0))
            return unconfirmed();
        result.set("data", pick(data, {"id", "operation_receipt_verified", "supplier_requests"}));
        return result;
    }
    const std::string name = api_action();
    // 4. A preview is chosen by the command, never by the answer.
    if (dry_run) {
        const json::Value& previewed = data["account_id"];
        if (!is_true(data["dry_run"]) || !number_equal(previewed, account) || !is_text(data["action"], name))
            return unconfirmed();
        json::Value shown = json::Value::object();
        shown.set("account_id", previewed);
        shown.set("action", name);
        shown.set("dry_run", true);
        result.set("data", std::move(shown));
        return result;
    }
    // 5.1.
    if (action == "approve" || action == "renew") {
        const auto echoed = instant(data["expires_at"]);
        const auto asked = instant(sent["expires_at"]);
        // Both sides are compared as parsed instants, so two spellings of the same moment match.
        if (!echoed || !asked || *echoed != *asked) return unconfirmed();
    }
    // 5.2-5.3.
    const json::Value& operation = answer["operation"];
    // request_status must be "succeeded" before workspace_administration::operation checks the
    // operation against the account and the action name.
    if (!operation.is_object() || !is_text(operation["request_status"], "succeeded")) return unconfirmed();
    json::Value checked = TRY(workspace_administration::operation(operation, account, name));
    // 5.4-5.5.
    const json::Value& expected_id = action == "approve" ? sent["intent_id"] : json::Value(uuid.value_or(""));
    if (!data["id"].is_string() || !expected_id.is_string() || data["id"].as_string() != expected_id.as_string() ||
        !is_true(data["dns_only"]))
        return unconfirmed();
    json::Value shown;
    if (hub) {
        // 5.6.
        if (!is_text(data["kind"], "hub") || data.find("account_id") == nullptr || data.find("zone_id") == nullptr ||
            !(data["account_id"] == sent["target_account_id"]) || !(data["zone_id"] == sent["zone_id"]) ||
            !is_text(data["state"], action == "revoke" ? "revoked" : "approved"))
            return unconfirmed();
        if (action != "revoke" && !date(data["expires_at"])) return unconfirmed();
        // For a renewal, renewal_id must equal the intent_id that was sent.
        if (action == "renew" && (data.find("renewal_id") == nullptr || !(data["renewal_id"] == sent["intent_id"])))
            return unconfirmed();
        shown = pick(data, {"id", "kind", "account_id", "zone_id", "dns_only", "state", "expires_at", "renewal_id"});
    } else if (action == "approve") {
        // 5.7.
        shown = TRY(agreement(data, account, std::nullopt));
        const json::Value& task_ids = data["task_ids"];
        if (!task_ids.is_array() || task_ids.size() != 1 || !is_integer(task_ids.as_array().front()) ||
            !is_text(data["delivery_status"], "queued") || !is_text(data["state"], "within_lifetime") ||
            !null_or_absent(data.find("renewal_id")))
            return unconfirmed();
        shown.set("task_ids", task_ids);
        shown.set("delivery_status", "queued");
    } else {
        // 5.8.
        if (action == "renew") {
            // A renewal must report "renewed", a date expiry, the sent intent_id as renewal_id and
            // the sent original_task_id as resumed_original_task_id.
            if (!is_text(data["state"], "renewed") || !date(data["expires_at"]) ||
                data.find("renewal_id") == nullptr || !(data["renewal_id"] == sent["intent_id"]) ||
                !(data["resumed_original_task_id"] == sent["original_task_id"]))
                return unconfirmed();
        } else if (!is_text(data["state"], "revoked")) {
            return unconfirmed();
        }
        shown = pick(data, {"id", "state", "dns_only", "renewal_id", "expires_at", "resumed_original_task_id"});
    }
    // 5.9.
    result.set("data", std::move(shown));
    // The result holds both the picked data and the operation checked above.
    result.set("operation", std::move(checked));
    return result;
}

}  // namespace workspace_dns_agreements
