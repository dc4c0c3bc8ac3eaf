// Verification of demo mailbox answers: previews and intent records, and the
// operation of a change.
#include <string_view>

#include "core/text.hpp"
#include "engine/validators.hpp"
#include "modules/workspace_demo_mailboxes/workspace_demo_mailboxes.hpp"

namespace workspace_demo_mailboxes {

namespace {

bool is_text(const json::Value& value, std::string_view text) {
    return value.is_string() && value.as_string() == text;
}

bool is_true(const json::Value& value) { return value.is_bool() && value.as_bool(); }

// A non-number becomes nullopt, so comparing it with a plan's expected value fails unless that
// value is also absent.
std::optional<std::int64_t> integer(const json::Value& value) {
    return value.is_number() ? value.as_int64() : std::nullopt;
}

// At most 254 bytes, something on both sides of the first at sign, no C0
// control, DEL or C1 control (0xC2 0x80-0x9F in UTF-8), and lower case.
bool address_form(const std::string& s) {
    const std::size_t at = s.find('@');
    // Both "@b" and "a@" are refused, since at least one byte is needed on each side of the first
    // "@".
    if (s.size() > 254 || at == std::string::npos || at == 0 || at + 1 == s.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7F) return false;
        if (b == 0xC2 && i + 1 < s.size()) {
            const auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return text::ascii_lower(s) == s;
}

bool version_form(const json::Value& v) { return validators::lower_hex64(&v); }

}  // namespace

// A POST under dry run is checked as a preview. Every other answer is checked as an intent record,
// and a POST must also carry a succeeded operation.
Result<json::Value> Plan::project(const json::Value& answer) const {
    const json::Value& data = answer["data"];
    json::Value result = json::Value::object();
    // Preview: chosen by the command, so that a real change answered with a
    // preview is never taken for a settled creation.
    if (dry_run && method == "POST") {
        const json::Value& plan = data["plan"];
        if (!is_true(data["dry_run"]) || !is_text(data["action"], operation) || integer(data["account_id"]) != account ||
            integer(plan["workspace_id"]) != workspace || !is_text(plan["intent_id"], intent) ||
            !is_true(plan["free"]))
            return bad();
        json::Value shown = json::Value::object();
        shown.set("dry_run", true);
        shown.set("action", operation);
        shown.set("account_id", json::Value(account));
        json::Value inner = json::Value::object();
        // Only these three plan members are copied, so anything else in the preview is dropped.
        for (std::string_view key : {"workspace_id", "intent_id", "free"}) inner.set(std::string(key), plan[key]);
        shown.set("plan", std::move(inner));
        result.set("data", std::move(shown));
        return result;
    }

    // The intent record. 1-3.
    const json::Value& kind = data["kind"];
    if (!is_text(kind, "shared") && !is_text(kind, "user")) return bad();
    const bool shared_box = kind.as_string() == "shared";
    const json::Value& address = data["address"];
    if (!address.is_string() || address.as_string().find('@') == std::string::npos) return bad();
    const json::Value& phase = data["phase"];
    if (!phase.is_string()) return bad();
    // 4-9.
    if (integer(data["workspace_id"]) != workspace || !is_text(data["intent_id"], intent)) return bad();
    const auto mailbox = integer(data["mailbox_id"]);
    const auto domain_id = integer(data["domain_id"]);
    // Ids must be at least 1. The domain, shared kind and local part are compared only when the
    // plan sets them.
    if (!mailbox || *mailbox < 1 || !domain_id || *domain_id < 1 || (domain && *domain_id != *domain)) return bad();
    if (shared && *shared != shared_box) return bad();
    const std::string& text = address.as_string();
    // The local part is the text before the first "@".
    if (local_part && text.substr(0, text.find('@')) != *local_part) return bad();
    // 10-11.
    if (!address_form(text)) return bad();
    static constexpr std::string_view kPhases[] = {"prepared", "dispatching", "acknowledged", "services_pending",
                                                   "completed"};
    bool known = false;
    for (std::string_view p : kPhases) known = known || phase.as_string() == p;
    if (!known) return bad();
    const bool completed = phase.as_string() == "completed";
    // 12-18.
    const json::Value& reconciliation = data["requires_reconciliation"];
    const json::Value& ready = data["services_ready"];
    // These fields must agree with the phase and kind. For a user mailbox in "acknowledged",
    // requires_reconciliation must be true, services_ready false and status "pending". For a
    // shared one, services_ready is true in every phase.
    if (!reconciliation.is_bool() || reconciliation.as_bool() == completed) return bad();
    if (!ready.is_bool() || ready.as_bool() != (completed || shared_box)) return bad();
    if (!is_text(data["status"], completed ? "active" : "pending")) return bad();
    // A shared mailbox must show 1000000000 quota bytes and drive disabled; a user mailbox must
    // show 2000000000 and drive enabled.
    if (integer(data["quota_bytes"]) != (shared_box ? 1000000000 : 2000000000)) return bad();
    const json::Value& drive = data["drive_enabled"];
    if (!drive.is_bool() || drive.as_bool() == shared_box) return bad();
    if (!is_true(data["free"]) || !version_form(data["version"])) return bad();
    // 19. A change is done only when it is completed.
    const bool change = method == "POST";
    if (change && !completed) return bad();
    // 20.
    json::Object shown;
    for (std::string_view key : {"workspace_id", "intent_id", "kind", "mailbox_id", "domain_id", "address", "status",
                                 "phase", "requires_reconciliation", "services_ready", "free", "quota_bytes",
                                 "drive_enabled", "version"}) {
        // Listed members missing from the answer are left out rather than set to null.
        if (const json::Value* member = data.find(key)) shown.emplace(std::string(key), *member);
    }
    result.set("data", json::Value(std::move(shown)));
    // 21.
    if (change) {
        const json::Value& op = answer["operation"];
        if (!is_text(op["status"], "succeeded")) return bad();
        // request_status is optional, but when present it must also be "succeeded".
        if (const json::Value* request_status = op.find("request_status");
            request_status != nullptr && !is_text(*request_status, "succeeded"))
            return bad();
        result.set("operation", TRY(workspace_administration::operation(op, account, operation)));
    }
    return result;
}

}  // namespace workspace_demo_mailboxes
