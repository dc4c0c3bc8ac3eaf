/*
 * Asks the portal what became of an earlier request sent under an idempotency key, and
 * acknowledges it only when the answer proves success. The main inspect_original builds a
 * description of the request and verifies the key binding before and after a single size-capped
 * POST. It then parses the reply strictly, checks it field by field in verify_answer and writes a
 * summary to app.errors. The wrapper turns a pipeline's intent handle and mutation pin into
 * OriginalRecords, whose two callbacks the main path uses to re-check the binding and, last of
 * all, to remove the pending intent.
 */
#include "app/app.hpp"
#include "engine/auth.hpp"
#include "state/intents.hpp"
#include "state/mutation_identity.hpp"
#include "core/text.hpp"
#include "engine/workflow.hpp"
#include "state/download.hpp"

namespace workflow {

namespace {

// The byte cap handed to request_bytes_once for the receipt reply.
constexpr std::size_t kReceiptLimit = 65536;

// Request bodies and answers may carry the user's data; they are zeroed on
// every way out, not only on success.
class WipeOnExit {
public:
    explicit WipeOnExit(json::Value& value) : value_(value) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    // The guard holds a reference, so the value must be declared before it and must outlive it;
    // the value is erased whether the function returns normally, early or through TRY.
    ~WipeOnExit() { config::erase_json(value_); }

private:
    json::Value& value_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Accepts one to 128 characters of ASCII letters, digits, '.', '_', ':' or '-'.
bool action_name(std::string_view s) {
    if (s.empty() || s.size() > 128) return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '.' || c == '_' ||
                  c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool is_text(const json::Value& v) { return v.is_string(); }
// Only a JSON boolean counts: the string "true" or the number 1 fails both tests.
bool is_true(const json::Value& v) { return v.is_bool() && v.as_bool(); }
bool is_false(const json::Value& v) { return v.is_bool() && !v.as_bool(); }

// The answer must be declared JSON, sent as it is, and nothing else: a
// reply that a proxy or a wrong route produced is not a receipt.
bool plain_json_reply(const client::HeaderMap& headers) {
    auto types = headers.all("Content-Type");
    // A missing or repeated Content-Type is refused rather than one of them being chosen.
    if (types.size() != 1) return false;
    std::string_view type = types.front();
    for (char c : type) {
        auto b = static_cast<unsigned char>(c);
        // Control characters and non-ASCII bytes anywhere in the type refuse the reply.
        if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return false;
    }
    std::string_view media = download::media_type(type);
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    if (media != "application/json") return false;
    // Every encoding field is looked at: a second one could still compress.
    for (std::string_view encoding : headers.all("Content-Encoding"))
        if (encoding != "identity") return false;
    return true;
}

// The few checked values that the report line and the acknowledged result reuse.
struct VerifiedOriginal {
    std::string id;
    std::string status;
    bool succeeded = false;
    bool reconciliation = false;
};

// The answer's fields in the order the checks are listed; the first failure
// ends the verification.
std::optional<VerifiedOriginal> verify_answer(const json::Value& answer, std::string_view account,
                                              std::string_view original_principal) {
    if (!answer.is_object()) return std::nullopt;
    const json::Value& operation = answer["operation"];
    const json::Value& receipt = answer["receipt"];

    const json::Value& id = operation["id"];
    if (!is_text(id) || !text::lower_uuid(id.as_string())) return std::nullopt;
    const json::Value& status = operation["status"];
    if (!is_text(status) || (status.as_string() != "failed" && status.as_string() != "succeeded" &&
                             status.as_string() != "running"))
        return std::nullopt;
    const json::Value& succeeded = receipt["original_request_succeeded"];
    if (!succeeded.is_bool()) return std::nullopt;
    const json::Value& reconciliation = receipt["requires_reconciliation"];
    if (!reconciliation.is_bool()) return std::nullopt;
    const json::Value* data = answer.find("data");
    // A "data" member must exist and be null, so the answer discloses no historical result.
    if (data == nullptr || !data->is_null()) return std::nullopt;
    if (!is_true(receipt["read_only"]) || !is_true(receipt["request_matched"])) return std::nullopt;
    const json::Value& principal = receipt["original_principal_id"];
    if (!is_text(principal) || principal.as_string() != original_principal) return std::nullopt;
    if (!is_false(receipt["task_completion_asserted"]) || !is_false(receipt["supplier_reads"]) ||
        !is_false(receipt["supplier_mutations"]))
        return std::nullopt;
    const json::Value& account_id = operation["account_id"];
    std::optional<std::int64_t> number = account_id.is_number() ? account_id.as_int64() : std::nullopt;
    // The account is compared as decimal text, so a profile account of "042" never equals the
    // number 42, and a number that as_int64 cannot give is refused.
    if (!number || std::to_string(*number) != account) return std::nullopt;

    // An original that did not succeed must say so and ask for
    // reconciliation; anything else contradicts itself.
    if (succeeded.as_bool() != (status.as_string() == "succeeded")) return std::nullopt;
    if (!succeeded.as_bool() && !reconciliation.as_bool()) return std::nullopt;

    const json::Value& action = operation["action"];
    if (!is_text(action) || !action_name(action.as_string())) return std::nullopt;
    for (std::string_view time : {"created_at", "updated_at"}) {
        const json::Value& value = operation[time];
        if (!is_text(value) || !auth::parse_rfc3339(value.as_string())) return std::nullopt;
    }
    return VerifiedOriginal{id.as_string(), status.as_string(), succeeded.as_bool(), reconciliation.as_bool()};
}

// Rebuilds the output from chosen fields only, so any other member of the answer is dropped. The
// receipt flags are fixed values that agree with the answer only because the caller gets here
// after an acknowledgeable verification; local_pending_resolved is added.
json::Value acknowledged_result(const json::Value& answer, const VerifiedOriginal& verified,
                                std::string_view original_principal) {
    const json::Value& operation = answer["operation"];
    json::Value op = json::Value::object();
    op.set("id", verified.id);
    op.set("account_id", operation["account_id"]);
    op.set("action", operation["action"]);
    op.set("status", verified.status);
    op.set("created_at", operation["created_at"]);
    op.set("updated_at", operation["updated_at"]);

    json::Value receipt = json::Value::object();
    receipt.set("read_only", true);
    receipt.set("original_principal_id", std::string(original_principal));
    receipt.set("request_matched", true);
    receipt.set("original_request_succeeded", true);
    receipt.set("requires_reconciliation", false);
    receipt.set("local_pending_resolved", true);
    receipt.set("task_completion_asserted", false);
    receipt.set("supplier_reads", false);
    receipt.set("supplier_mutations", false);

    json::Value result = json::Value::object();
    result.set("data", nullptr);
    result.set("operation", std::move(op));
    result.set("receipt", std::move(receipt));
    return result;
}

void error_line(app::App& app, std::string line) {
    line.push_back('\n');
    app.errors += line;
}

const char* boolean_text(bool b) { return b ? "true" : "false"; }

}  // namespace

error::Error unresolved_error() {
    return error::Error(6,
                        "The original request remains unresolved. Preserve its original key and connection; no "
                        "mutation was submitted under the new grant.");
}

Result<json::Value> inspect_original(app::App& app, const inventory::Matches& flags, const Session& session,
                                     const Request& request, OriginalRecords records, const BoundAccess& current) {
    // Only a person's grant can be inspected and acknowledged; a service
    // principal never stands in for one.
    if (!records.original_principal.starts_with("user:") || !current.principal_id.starts_with("user:") ||
        !records.key)
        return unresolved_error();

    json::Value inner = json::Value::object();
    inner.set("method", request.method);
    inner.set("path", request.path);
    // The original request is described by its method, path and body, with an absent body sent as
    // an empty object.
    inner.set("body", request.body ? *request.body : json::Value::object());
    json::Value body = json::Value::object();
    body.set("original_principal_id", records.original_principal);
    body.set("original_key", *records.key);
    body.set("request", std::move(inner));
    // The body holds the request's data and the key, so it is erased on every return below.
    WipeOnExit wipe_body(body);

    // The binding is checked again after the send, after verification and just before confirming,
    // so a binding that fails at any of these points returns its error.
    TRY(records.verify_binding());
    std::string path = TRY(config::account_path(session.profile.account, "/operations/original-receipt"));
    const client::Headers headers{{"Accept", "application/json"}, {"Accept-Encoding", "identity"}};
    // The request is sent once, with the current token and no retry; any transport failure becomes
    // the unresolved error.
    auto sent = session.client->request_bytes_once("POST", path, &body, headers, current.token.view(), kReceiptLimit);
    if (!sent.ok()) return unresolved_error();
    client::BytesResponse reply = std::move(sent).take();
    TRY(records.verify_binding());

    // Only status 200 with a plain JSON reply is read; a redirect or any other success code is not
    // a receipt.
    if (reply.status != 200 || !plain_json_reply(reply.headers)) return unresolved_error();
    // A receipt that names a member twice could be read two ways; it is not
    // a receipt.
    auto parsed = json::parse(reply.body.view(), json::ParseOptions{.reject_duplicate_keys = true});
    // The raw bytes are cleared as soon as they are parsed, whether or not parsing succeeded.
    reply.body.clear();
    if (!parsed.ok()) return unresolved_error();
    json::Value answer = std::move(parsed).take();
    WipeOnExit wipe_answer(answer);

    std::optional<VerifiedOriginal> verified =
        verify_answer(answer, session.profile.account, records.original_principal);
    if (!verified) return unresolved_error();
    TRY(records.verify_binding());

    // A fresh bound access must name the same principal as at the start, so the report reflects
    // the connection that asked the question.
    BoundAccess again = TRY(session.bound_access(app, flags));
    if (again.principal_id != current.principal_id) return unresolved_error();

    error_line(app, "Original operation " + verified->id + ": " + verified->status +
                        "; request succeeded: " + boolean_text(verified->succeeded) +
                        "; reconciliation required: " + boolean_text(verified->reconciliation) +
                        ". No historical result was disclosed and no task completion was asserted.");

    // A key given by --idempotency-key has no intent file, so its request can be inspected and
    // reported but never acknowledged.
    bool acknowledgeable = verified->succeeded && !verified->reconciliation && records.intent_file;
    std::string wanted = inventory::string_flag(flags, "confirm-original-operation");
    // Without the flag the command always ends unresolved; the hint naming the id appears only
    // when acknowledgement would be allowed.
    if (wanted.empty()) {
        if (acknowledgeable)
            error_line(app, "Review this original request before explicitly acknowledging "
                            "--confirm-original-operation " +
                                verified->id +
                                ". Acknowledgement clears only its automatic pending request and stops; it never "
                                "replays the action.");
        return unresolved_error();
    }
    // The flag must equal the verified id exactly, so an upper-case spelling of the lower-case
    // UUID is refused.
    if (wanted != verified->id || !acknowledgeable) return unresolved_error();

    TRY(records.verify_binding());
    // This is the only place confirm_intent runs, and it runs after every check has passed; after
    // it only the result is built.
    TRY(records.confirm_intent());
    error_line(app,
               "The matching pending automatic request was acknowledged and cleared. Its permanent original-key "
               "binding remains. This command stopped without submitting another mutation.");
    return acknowledged_result(answer, *verified, records.original_principal);
}

Result<json::Value> inspect_original(app::App& app, const inventory::Matches& flags, const Session& session,
                                     const Request& request, std::optional<config::IntentHandle> intent,
                                     const mutation_identity::MutationPin& pin, const BoundAccess& current) {
    OriginalRecords records;
    // Without an intent the key stays empty, and the main path returns the unresolved error at
    // once.
    if (intent) {
        records.key = intent->key();
        records.intent_file = intent->path().has_value();
    }
    records.original_principal = pin.principal_id();
    // Both callbacks capture by reference, so the pin and the local intent must live until the
    // main call returns; confirm_intent moves the handle out, so it can run only once.
    records.verify_binding = [&pin] { return pin.verify(); };
    records.confirm_intent = [&intent] { return std::move(*intent).confirmed(); };
    return inspect_original(app, flags, session, request, std::move(records), current);
}

}  // namespace workflow
