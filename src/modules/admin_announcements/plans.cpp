// Preparing, sending and verifying announcements. Documents are checked key
// by key before anything is authenticated; answers before anything is shown.
#include <memory>

#include "app/app.hpp"
#include "engine/validators.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_perform.hpp"
#include "modules/admin_announcements/admin_announcements.hpp"
#include "state/config.hpp"

namespace admin_announcements {

namespace {

// 1 MiB cap passed to `config::input_body_bounded` when the document is read.
constexpr std::uint64_t kInputBound = 1048576;
// The trailing space matters: for "admin announcements users send", what remains after the prefix
// is "users send".
constexpr std::string_view kPrefix = "admin announcements ";

using validators::lower_hex64;

// The bounds are inclusive, and a value that `as_int64` cannot give fails. Calling it with `count,
// count` demands exactly that number.
bool integer_in(const json::Value* v, std::int64_t minimum, std::int64_t maximum) {
    if (v == nullptr) return false;
    const auto n = v->as_int64();
    return n && *n >= minimum && *n <= maximum;
}

// An array of 1 to 1,000 integers of at least 1 (repeats allowed).
bool ids(const json::Value* v) {
    if (v == nullptr || !v->is_array() || v->as_array().empty() || v->as_array().size() > 1000) return false;
    for (const json::Value& id : v->as_array())
        if (!integer_in(&id, 1, INT64_MAX)) return false;
    return true;
}

// Refuses C0 controls, DEL and the UTF-8 forms of C1 controls, which are 0xC2 followed by 0x80 to
// 0x9F. For example, "\xC2\x85" is refused.
bool control_free(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7F) return false;
        if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return false;  // C1
    }
    return true;
}

// First refuses any key outside the verb's allowlist, then checks each field. `ids` may be absent.
// Send adds an intent UUID, a `review_version` that passes `lower_hex64`, a positive `reviewed_at`
// and a `confirm_recipient_count` from 1 to 1000.
Status document(const json::Value& doc, bool send) {
    static constexpr std::string_view kReview[] = {"subject", "body", "ids"};
    static constexpr std::string_view kSend[] = {"subject",     "body",           "ids",        "intent_id",
                                                 "review_version", "reviewed_at", "confirm_recipient_count"};
    if (!doc.is_object()) return invalid();
    for (const auto& [key, value] : doc.as_object()) {
        (void)value;
        bool known = false;
        const std::string_view* first = send ? std::begin(kSend) : std::begin(kReview);
        const std::string_view* last = send ? std::end(kSend) : std::end(kReview);
        for (const std::string_view* k = first; k != last; ++k) known = known || *k == key;
        if (!known) return invalid();
    }
    const json::Value* subject = doc.find("subject");
    // The delimiter set is built with an explicit length of 3 so that the NUL byte is part of it;
    // a plain C string would end before it.
    if (subject == nullptr || !subject->is_string() || subject->as_string().empty() ||
        subject->as_string().size() > 255 || subject->as_string().find_first_of(std::string_view("\r\n\0", 3)) !=
                                                  std::string_view::npos)
        return invalid();
    const json::Value* text = doc.find("body");
    if (text == nullptr || !text->is_string() || text->as_string().empty() || text->as_string().size() > 100000)
        return invalid();
    if (doc.find("ids") != nullptr && !ids(doc.find("ids"))) return invalid();
    if (!send) return ok_status();
    const json::Value* intent = doc.find("intent_id");
    if (intent == nullptr || !intent->is_string() || !admin_people::uuid(intent->as_string())) return invalid();
    if (!lower_hex64(doc.find("review_version"))) return invalid();
    if (!integer_in(doc.find("reviewed_at"), 1, INT64_MAX)) return invalid();
    if (!integer_in(doc.find("confirm_recipient_count"), 1, 1000)) return invalid();
    return ok_status();
}

// Wraps a verified projection as {"data": ...}, the shape that gets printed.
json::Value data_of(json::Value value) {
    json::Value out = json::Value::object();
    out.set("data", std::move(value));
    return out;
}

// Verifies a review answer and keeps only its fixed keys. `recipient_count` must equal the number
// of recipients, so 3 entries with a count of 3 pass and a count of 4 fails. Each recipient keeps
// only an email and its `target_ids`; any other field is dropped.
Result<json::Value> verified_review(const json::Value& data) {
    const json::Value* intent = data.find("intent_id");
    if (intent == nullptr || !intent->is_string() || !admin_people::uuid(intent->as_string())) return unconfirmed();
    if (!lower_hex64(data.find("review_version")) || !integer_in(data.find("reviewed_at"), 1, INT64_MAX))
        return unconfirmed();
    const json::Value* recipients = data.find("recipients");
    if (recipients == nullptr || !recipients->is_array() || recipients->as_array().empty() ||
        recipients->as_array().size() > 1000)
        return unconfirmed();
    const auto count = static_cast<std::int64_t>(recipients->as_array().size());
    if (!integer_in(data.find("recipient_count"), count, count)) return unconfirmed();
    json::Value reduced = json::Value::array();
    for (const json::Value& recipient : recipients->as_array()) {
        if (!recipient.is_object()) return unconfirmed();
        const json::Value* email = recipient.find("email");
        if (email == nullptr || !email->is_string() || email->as_string().size() > 255 ||
            email->as_string().find('@') == std::string_view::npos || !control_free(email->as_string()))
            return unconfirmed();
        if (!ids(recipient.find("target_ids"))) return unconfirmed();
        json::Value kept = json::Value::object();
        kept.set("email", *email);
        kept.set("target_ids", *recipient.find("target_ids"));
        reduced.push(std::move(kept));
    }
    json::Value out = json::Value::object();
    out.set("intent_id", *intent);
    out.set("recipient_count", json::Value(count));
    out.set("recipients", std::move(reduced));
    out.set("review_version", *data.find("review_version"));
    out.set("reviewed_at", *data.find("reviewed_at"));
    return data_of(std::move(out));
}

// Verifies a sent or fetched announcement. Its `id` must equal `plan.original`: the UUID that was
// typed for get, or the document's `intent_id` for send. `delivery_confirmed` must be the boolean
// false.
Result<json::Value> verified_announcement(const Plan& plan, const json::Value& data) {
    const json::Value* id = data.find("id");
    if (id == nullptr || !id->is_string() || !plan.original || id->as_string() != *plan.original) return unconfirmed();
    const json::Value* audience = data.find("audience");
    if (audience == nullptr || !audience->is_string() || audience->as_string() != plan.audience) return unconfirmed();
    const json::Value* confirmed = data.find("delivery_confirmed");
    if (confirmed == nullptr || !confirmed->is_bool() || confirmed->as_bool()) return unconfirmed();
    std::int64_t counts[4] = {0, 0, 0, 0};
    const std::string_view kCounts[4] = {"recipient_count", "accepted_count", "not_started_count",
                                         "unconfirmed_count"};
    for (int i = 0; i < 4; ++i) {
        const json::Value* v = data.find(kCounts[i]);
        if (!integer_in(v, 0, 1000)) return unconfirmed();
        counts[i] = *v->as_int64();
    }
    // The four counts must add up. For recipient 5, accepted 3, not started 2 and unconfirmed 0,
    // the sum holds.
    if (counts[0] < 1 || counts[0] != counts[1] + counts[2] + counts[3]) return unconfirmed();
    const json::Value* reconciliation = data.find("requires_reconciliation");
    // `requires_reconciliation` must be true exactly when some count is unconfirmed.
    if (reconciliation == nullptr || !reconciliation->is_bool() || reconciliation->as_bool() != (counts[3] != 0))
        return unconfirmed();
    // The expected state is derived from the counts. With 5, 3, 2, 0 it is "queued"; with 5, 2, 1,
    // 2 it is "requires_reconciliation"; when all 5 are accepted it is "accepted".
    const std::string_view expected = counts[1] == counts[0] ? "accepted"
                                      : counts[3] != 0        ? "requires_reconciliation"
                                                              : "queued";
    const json::Value* state = data.find("state");
    if (state == nullptr || !state->is_string() || state->as_string() != expected) return unconfirmed();
    json::Value out = json::Value::object();
    // Each of these keys was checked above, so every `find` succeeds, and only these nine keys
    // reach the output.
    for (const std::string_view key : {"id", "audience", "recipient_count", "accepted_count", "not_started_count",
                                       "unconfirmed_count", "state", "requires_reconciliation", "delivery_confirmed"})
        out.set(key, *data.find(key));
    return data_of(std::move(out));
}

}  // namespace

error::Error invalid() {
    return error::Error(2,
                        "Use admin announcements companies|users review|send --input FILE, or get ORIGINAL_UUID. "
                        "Review the exact recipients and message before --yes; uncertain SMTP acceptance is never "
                        "automatically resent.");
}

error::Error unconfirmed() {
    return error::Error(6,
                        "The original announcement response was not verified. Preserve its original UUID and request "
                        "key; no private message or recipient evidence was displayed.");
}

// Erases the read document when a plan is destroyed, which is also why move assignment is deleted
// in the header.
Plan::~Plan() {
    if (body) config::erase_json(*body);
}

ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<Plan>> prepare_plan(const modules::PrepareInput& input) {
    // An empty plan tells the caller that this path belongs to another module; it is not an error.
    if (!input.path.starts_with(kPrefix)) return std::optional<Plan>();
    const std::string_view rest = input.path.substr(kPrefix.size());
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return invalid();
    const std::string_view audience = rest.substr(0, space);
    const std::string_view verb = rest.substr(space + 1);
    // The account must pass `workspace_administration::id` before any flag or input is looked at.
    TRY(workspace_administration::id(input.account));
    if ((audience != "users" && audience != "companies") || (verb != "review" && verb != "send" && verb != "get"))
        return invalid();
    const inventory::Matches& leaf = input.leaf;
    // Generic mutation flags do not apply to announcements, so any of them makes the command line
    // invalid.
    if (inventory::boolean_flag(leaf, "dry-run") || inventory::boolean_flag(leaf, "wait") ||
        inventory::boolean_flag(leaf, "all") || !inventory::string_flag(leaf, "idempotency-key").empty() ||
        !inventory::string_flag(leaf, "version").empty() || !inventory::string_flag(leaf, "from-file").empty() ||
        !inventory::strings_flag(leaf, "set").empty())
        return invalid();

    std::optional<Plan> plan;
    plan.emplace();
    plan->audience = std::string(audience);
    plan->verb = std::string(verb);
    plan->path = "/admin/announcements/" + plan->audience;
    if (verb == "get") {
        // Get needs exactly one argument, and it must be a UUID; that UUID both completes the path
        // and becomes the id the answer must echo.
        if (input.arguments.size() != 1 || !admin_people::uuid(input.arguments[0])) return invalid();
        plan->path += "/" + input.arguments[0];
        plan->original = input.arguments[0];
        return plan;
    }
    if (!input.arguments.empty()) return invalid();
    const bool send = verb == "send";
    // Send is refused without `--yes`, before the input is even read.
    if (send && !inventory::boolean_flag(leaf, "yes")) return invalid();
    // The document stays in `held` until `document()` accepts it, and only then moves into
    // `plan->body`.
    config::ErasedDocument held(
        TRY(config::input_body_bounded(input.input, inventory::string_flag(leaf, "input"), {}, kInputBound)));
    TRY(document(*held, send));
    if (send) {
        // The intent id becomes `original`, so the send answer's `id` has to equal it.
        plan->original = std::string((*held)["intent_id"].as_string());
    } else {
        // Review posts to ".../review"; send keeps the bare audience path.
        plan->path += "/review";
    }
    plan->body = held.release();
    return plan;
}

ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    auto plan = TRY(prepare_plan(input));
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

// Review answers go to `verified_review`; both send and get go to `verified_announcement`.
Result<json::Value> project(const Plan& plan, const json::Value& answer) {
    const json::Value* data = answer.is_object() ? answer.find("data") : nullptr;
    if (data == nullptr || !data->is_object()) return unconfirmed();
    if (plan.verb == "review") return verified_review(*data);
    return verified_announcement(plan, *data);
}

Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, Plan& plan) {
    auto projection = [&plan](const json::Value& answer) { return project(plan, answer); };
    // Send goes through the mutation pipeline in `workflow::perform`, with the projection as its
    // verifier.
    if (plan.verb == "send") {
        workflow::Request request("POST", plan.path, plan.body);
        return workflow::print_wiped(app, leaf, workflow::perform(app, leaf, session, std::move(request), projection));
    }
    // A review is asked like a read: sent once, no key, no confirmation.
    const std::string full = TRY(config::account_path(session.profile.account, plan.path));
    // Review always holds a body from `prepare_plan`; get sends none.
    const json::Value* body = plan.verb == "review" ? &*plan.body : nullptr;
    json::Value answer = TRY(session.request(app, leaf, plan.verb == "review" ? "POST" : "GET", full, body, {}));
    auto verified = projection(answer);
    // The raw answer is erased right after projection; only the verified projection goes on to be
    // printed.
    config::erase_json(answer);
    return workflow::print_wiped(app, leaf, std::move(verified));
}

Status ModulePlan::execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) {
    return admin_announcements::execute(app, leaf, session, plan_);
}

}  // namespace admin_announcements
