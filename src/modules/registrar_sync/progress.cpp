// Verification of the server's progress documents, step receipts, previews
// and original step receipts. Every refusal is the module's not-verified
// error; nothing of a refused answer is passed on.
#include "app/app.hpp"
#include "core/rfc3339.hpp"
#include "core/text.hpp"
#include "engine/validators.hpp"
#include "engine/workflow.hpp"
#include "modules/registrar_sync/registrar_sync.hpp"
#include "state/config.hpp"

namespace registrar_sync {

namespace {

// Checks each server answer about a synchronisation run member by member and rebuilds a fresh
// document from only the checked members, so nothing unchecked reaches the caller; kBase is the
// path under which every run is addressed. progress is the core check: receipt and step_receipt
// call it and add operation checks, and preview calls it for page previews. read and
// recover_receipt send the requests, pass each answer through these checks and then call
// config::erase_json on the raw answer. recover_receipt also compares the journal with its
// snapshot before and after its request, and turns the verified status into a resolved marker or
// an error.
constexpr std::string_view kBase = "/admin/domains/registrar/synchronizations";
// The phases in the order a run passes through them; moved_on depends on this order, taking the
// entry after a page's phase as the only phase it may advance to.
constexpr std::string_view kPhases[] = {"holders",           "domains",           "tokens",    "nameservers_start",
                                        "nameservers_collect", "nameservers_apply", "providers", "completed"};
// The only counter names allowed inside each phase entry of a progress document's counts.
constexpr std::string_view kCounts[] = {"cached",    "created",   "updated",    "skipped",
                                        "observed", "preserved", "unavailable"};
// The values a full progress read accepts for blocked_reason besides null.
constexpr std::string_view kBlocked[] = {"expired", "source_changed", "nameserver_collection_expired",
                                         "nameserver_collection_unavailable"};

template <std::size_t N>
bool one_of(std::string_view text, const std::string_view (&names)[N]) {
    for (std::string_view name : names)
        if (text == name) return true;
    return false;
}

// The index of a phase among the eight, or N when unknown.
std::size_t phase_index(std::string_view phase) {
    std::size_t i = 0;
    for (; i < std::size(kPhases); ++i)
        if (kPhases[i] == phase) break;
    return i;
}

bool is_bool(const json::Value* v) { return v != nullptr && v->is_bool(); }
bool is(const json::Value* v, bool expected) { return is_bool(v) && v->as_bool() == expected; }
bool is_text(const json::Value* v, std::string_view expected) {
    return v != nullptr && v->is_string() && v->as_string() == expected;
}

// Only a JSON integer counts; a fractional number or a numeric string gives nothing, and every
// caller treats that as a refusal.
std::optional<std::int64_t> integer(const json::Value* v) {
    if (v == nullptr || !v->is_integer()) return std::nullopt;
    return v->as_int64();
}

// An integer greater than 0 whose decimal text is the account id.
bool account_number(const json::Value* v, std::string_view account) {
    // Comparing the re-rendered decimal with the account text refuses other spellings: integer 42
    // matches account "42", but never "042".
    const auto n = integer(v);
    return n && *n > 0 && std::to_string(*n) == account;
}

using validators::lower_hex;

// counts may name any phase except completed, and each phase maps to an object of known counters
// with integer values from 0 to 10000000; an empty counts object passes.
bool counts(const json::Value* v) {
    if (v == nullptr || !v->is_object()) return false;
    for (const auto& [phase, entry] : v->as_object()) {
        if (phase == "completed" || !one_of(phase, kPhases) || !entry.is_object()) return false;
        for (const auto& [name, count] : entry.as_object()) {
            const auto n = integer(&count);
            if (!one_of(name, kCounts) || !n || *n < 0 || *n > 10000000) return false;
        }
    }
    return true;
}

// Strips every leading and trailing double quote, so an entity tag sent with its quotes compares
// equal to the bare version.
std::string unquoted(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return std::string(text);
}

// Builds an object holding exactly the given members in the given order; the verifiers use it to
// pass on only members they have checked.
json::Value object_of(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
    json::Value out = json::Value::object();
    for (const auto& [k, v] : members) out.set(k, v);
    return out;
}

// A step's page moved on exactly once: further in its phase, or to the start
// of the next phase.
bool moved_on(const Pending& page, std::string_view phase, std::int64_t cursor) {
    const std::size_t at = phase_index(page.phase);
    // at is 7 for completed and 8 for an unknown phase, and both refuse because nothing follows.
    // Example: a page at domains cursor 40 accepts domains 65 or tokens 0, but not domains 40,
    // tokens 5 or nameservers_start 0.
    if (at >= std::size(kPhases) - 1) return false;
    if (phase == page.phase) return cursor > page.cursor;
    return phase == kPhases[at + 1] && cursor == 0;
}

}  // namespace

bool timestamp(const json::Value* value) {
    if (value == nullptr || !value->is_string()) return false;
    const std::string_view text = value->as_string();
    // Index 10 is the date/time separator and indices 17 and 18 hold the seconds, so seconds of 60
    // or more are refused before the full parse, which refuses leap seconds too.
    if (text.size() < 20 || text[10] != 'T' || text.substr(17, 2) >= "60") return false;
    return rfc3339::parse_instant(text, rfc3339::LeapSecond::Refuse).has_value();
}

// Each member check returns the not-verified error at its first failure, and a Progress is built
// only after all have passed; run, when given, pins the id, and account pins context_account_id.
Result<Progress> progress(const json::Value& answer, std::optional<std::string_view> run, std::string_view account,
                          bool full) {
    const json::Value* data = answer.find("data");
    if (data == nullptr || !data->is_object()) return not_verified();
    const json::Value* id = data->find("id");
    // The id is compared with run byte for byte, so a run spelt in another letter case is refused.
    if (id == nullptr || !id->is_string() || !admin_people::uuid(id->as_string()) || (run && id->as_string() != *run))
        return not_verified();
    const json::Value* account_id = data->find("context_account_id");
    if (!account_number(account_id, account)) return not_verified();
    const json::Value* phase = data->find("phase");
    if (phase == nullptr || !phase->is_string() || !one_of(phase->as_string(), kPhases)) return not_verified();
    const json::Value* cursor = data->find("cursor");
    const auto cursor_value = integer(cursor);
    // The allowed cursor range depends on the phase, which is why the phase is checked first.
    if (!cursor_value || !cursor_valid(phase->as_string(), *cursor_value)) return not_verified();
    const json::Value* done = data->find("done");
    // done must be true exactly when the phase is completed: a completed run reporting false, or
    // any other phase reporting true, is refused.
    if (!is_bool(done) || done->as_bool() != (phase->as_string() == "completed")) return not_verified();
    const json::Value* supplier = data->find("supplier_mutations");
    // Only an explicit false passes; a missing member or any other value is refused.
    if (!is(supplier, false)) return not_verified();
    const json::Value* expires = data->find("expires_at");
    if (!timestamp(expires)) return not_verified();
    const json::Value* completed = data->find("completed_at");
    // completed_at must be present; null is allowed, otherwise it must pass timestamp.
    if (completed == nullptr || (!completed->is_null() && !timestamp(completed))) return not_verified();
    const json::Value* count = data->find("counts");
    if (!counts(count)) return not_verified();

    Progress out;
    out.phase = std::string(phase->as_string());
    out.cursor = *cursor_value;
    out.done = done->as_bool();
    // The projection holds only the members checked above; any other member of data, and
    // everything outside data, is left out.
    json::Value projected = object_of({{"id", *id},
                                       {"context_account_id", *account_id},
                                       {"phase", *phase},
                                       {"cursor", *cursor},
                                       {"counts", *count},
                                       {"done", *done},
                                       {"supplier_mutations", *supplier},
                                       {"expires_at", *expires},
                                       {"completed_at", *completed}});
    // receipt and preview pass full false, so their Progress keeps an empty version and resumable
    // false.
    if (full) {
        const json::Value* version = data->find("version");
        const json::Value* expired = data->find("expired");
        const json::Value* current = data->find("source_current");
        const json::Value* resumable = data->find("resumable");
        const json::Value* blocked = data->find("blocked_reason");
        if (version == nullptr || !version->is_string() || !lower_hex(version->as_string(), 64)) return not_verified();
        if (!is_bool(expired) || !is_bool(current) || !is_bool(resumable)) return not_verified();
        if (blocked == nullptr || (!blocked->is_null() && !(blocked->is_string() && one_of(blocked->as_string(), kBlocked))))
            return not_verified();
        // A run may claim to be resumable only when it is not done, not expired, its source is
        // current and nothing blocks it; any contradiction refuses the whole answer.
        if (resumable->as_bool() &&
            (done->as_bool() || expired->as_bool() || !current->as_bool() || !blocked->is_null()))
            return not_verified();
        // meta and its etag are optional, but an etag that is present must equal the version once
        // its surrounding quotes are removed.
        if (const json::Value* meta = answer.find("meta")) {
            if (const json::Value* etag = meta->find("etag")) {
                if (!etag->is_string() || unquoted(etag->as_string()) != version->as_string()) return not_verified();
            }
        }
        out.version = std::string(version->as_string());
        out.resumable = resumable->as_bool();
        projected.set("version", *version);
        projected.set("source_current", *current);
        projected.set("resumable", *resumable);
        projected.set("expired", *expired);
        projected.set("blocked_reason", *blocked);
    }
    // The projection keeps the answer's data wrapper, so it has the same shape as the answer it
    // came from.
    out.projection = json::Value::object();
    out.projection.set("data", std::move(projected));
    return out;
}

Result<json::Value> receipt(const json::Value& answer, std::optional<std::string_view> run, std::string_view account,
                            const Pending* page) {
    const json::Value* operation = answer.find("operation");
    if (operation == nullptr || !is_text(operation->find("status"), "succeeded")) return not_verified();
    const json::Value* id = operation->find("id");
    if (id == nullptr || !id->is_string() || !admin_people::uuid(id->as_string())) return not_verified();
    // Receipts use the basic progress rules only, with the same run and account pinning.
    Progress found = TRY(progress(answer, run, account, false));
    // With a page, the receipt must show the run moved exactly one step past it; a receipt
    // repeating the page's own position is refused.
    if (page != nullptr && !moved_on(*page, found.phase, found.cursor)) return not_verified();
    return std::move(found.projection);
}

Result<json::Value> preview(const json::Value& answer, std::optional<std::string_view> run, std::string_view account,
                            const Pending* page) {
    const json::Value* data = answer.find("data");
    if (data == nullptr || !is(data->find("dry_run"), true)) return not_verified();
    // Without a run the answer previews a start: it must name the start action and this account,
    // and its plan must begin at holders with no supplier mutations.
    if (!run) {
        const json::Value* plan = data->find("plan");
        if (!is_text(data->find("action"), "admin.domains.registrar.sync.start") ||
            !account_number(data->find("account_id"), account) || plan == nullptr ||
            !is(plan->find("supplier_mutations"), false) || !is_text(plan->find("phase"), "holders"))
            return not_verified();
    } else {
        if (page == nullptr) return not_verified();
        const Progress found = TRY(progress(answer, run, account, false));
        // A dry run leaves the run where it was, so phase and cursor must equal the page's, unlike
        // receipt, which requires movement.
        if (found.phase != page->phase || found.cursor != page->cursor) return not_verified();
        const json::Value* step = data->find("step");
        // step must echo the page's run, phase, cursor and limit exactly; the optional comparisons
        // also refuse missing or non-integer members.
        if (step == nullptr || !is_text(step->find("run_id"), *run) || !is_text(step->find("phase"), page->phase) ||
            integer(step->find("cursor")) != std::optional<std::int64_t>(page->cursor) ||
            integer(step->find("limit")) != std::optional<std::int64_t>(page->limit) ||
            !is(step->find("supplier_mutations"), false))
            return not_verified();
    }
    // The printed result is built from constants and the caller's run, so no member of the answer
    // itself is passed on.
    json::Value inner = json::Value::object();
    inner.set("dry_run", true);
    inner.set("run_id", json::Value(std::string(run.value_or(""))));
    inner.set("supplier_mutations", false);
    json::Value out = json::Value::object();
    out.set("data", std::move(inner));
    return out;
}

Result<json::Value> step_receipt(const json::Value& answer, std::string_view run, std::string_view account,
                                 const Pending& page) {
    // Without the principal that sent the original page there is nothing to match the receipt
    // against.
    if (!page.original_principal_id) return not_verified();
    const json::Value* receipt_doc = answer.find("receipt");
    // The receipt must confirm a read-only lookup matched to the original request, with no
    // supplier reads or mutations.
    if (receipt_doc == nullptr || !is(receipt_doc->find("read_only"), true) ||
        !is_text(receipt_doc->find("original_principal_id"), *page.original_principal_id) ||
        !is(receipt_doc->find("request_matched"), true) || !is(receipt_doc->find("supplier_reads"), false) ||
        !is(receipt_doc->find("supplier_mutations"), false))
        return not_verified();
    const json::Value* operation = answer.find("operation");
    if (operation == nullptr) return not_verified();
    const json::Value* id = operation->find("id");
    const json::Value* status = operation->find("status");
    const json::Value* account_id = operation->find("account_id");
    const json::Value* action = operation->find("action");
    if (id == nullptr || !id->is_string() || !text::lower_uuid(id->as_string())) return not_verified();
    // failed, succeeded and running are the only statuses accepted.
    if (status == nullptr || !status->is_string() ||
        !(status->as_string() == "failed" || status->as_string() == "succeeded" || status->as_string() == "running"))
        return not_verified();
    const auto number = integer(account_id);
    if (!number || std::to_string(*number) != account) return not_verified();
    if (!is_text(action, "admin.domains.registrar.sync.step")) return not_verified();
    const json::Value* data = answer.find("data");
    json::Value verified;
    // Only a succeeded operation carries progress, and it goes through receipt with the page, so
    // the run must have moved on from exactly that page.
    if (status->as_string() == "succeeded") {
        json::Value projected = TRY(receipt(answer, run, account, &page));
        verified = projected["data"];
    } else if (data == nullptr || !data->is_null()) {
        return not_verified();
    }
    // The output is rebuilt from checked values and constants; local_pending_resolved starts false
    // here and is set true only by recover_receipt.
    json::Value out = json::Value::object();
    out.set("data", std::move(verified));
    out.set("operation", object_of({{"account_id", *account_id}, {"action", *action}, {"id", *id}, {"status", *status}}));
    out.set("receipt", object_of({{"read_only", true},
                                  {"original_principal_id", json::Value(*page.original_principal_id)},
                                  {"request_matched", true},
                                  {"supplier_reads", false},
                                  {"supplier_mutations", false},
                                  {"local_pending_resolved", false}}));
    return out;
}

Result<Progress> read(app::App& app, const inventory::Matches& flags, const workflow::Session& session,
                      std::string_view run) {
    const std::string path = TRY(config::account_path(session.profile.account, std::string(kBase) + "/" + std::string(run)));
    json::Value answer = TRY(session.request(app, flags, "GET", path, nullptr, {}));
    // Verification runs before erase_json clears the raw answer, and the result of progress,
    // whether success or refusal, is what is returned.
    auto verified = progress(answer, run, session.profile.account, true);
    config::erase_json(answer);
    return verified;
}

Result<json::Value> recover_receipt(app::App& app, const inventory::Matches& flags, const workflow::Session& session,
                                    std::string_view run, const Pending& pending,
                                    const std::optional<std::string>& confirmed_failed,
                                    const private_file::PrivateLock& lock, const std::filesystem::path& path,
                                    std::string_view snapshot) {
    // Recovery needs the original page's principal, and it must pass personal.
    if (!pending.original_principal_id || !personal(*pending.original_principal_id)) return not_verified();
    const std::string& account = session.profile.account;
    workflow::BoundAccess access = TRY(session.bound_access(app, flags));
    if (!personal(access.principal_id))
        return error::Error(4, "Original registrar receipt inspection requires a personal connection.");
    // The journal must still hold the snapshot's bytes before the request leaves.
    TRY(journal_unchanged(lock, path, snapshot));

    // The body repeats the committed page's phase, cursor and limit together with its original
    // principal and key.
    json::Value request = object_of({{"phase", json::Value(pending.phase)},
                                     {"cursor", json::Value(pending.cursor)},
                                     {"limit", json::Value(static_cast<std::int64_t>(pending.limit))}});
    json::Value body = object_of({{"original_principal_id", json::Value(*pending.original_principal_id)},
                                  {"original_key", json::Value(pending.idempotency_key)},
                                  {"request", std::move(request)}});
    const std::string target =
        TRY(config::account_path(account, std::string(kBase) + "/" + std::string(run) + "/original-step-receipt"));
    auto answer = session.client->request_with_status("POST", target, &body, {}, access.token.view());
    // A failed request is returned as is, before any verification.
    if (!answer.ok()) return std::move(answer).take_error();
    auto verified = step_receipt(answer->value, run, account, pending);
    config::erase_json(answer->value);
    // TRY is applied only after erase_json, so the raw answer is erased on success and on refusal
    // alike.
    json::Value result = TRY(std::move(verified));
    // Checked again after the request, so a journal changed meanwhile stops the resolution.
    TRY(journal_unchanged(lock, path, snapshot));

    const std::string status(result["operation"]["status"].as_string());
    const std::string id(result["operation"]["id"].as_string());
    // A confirmation given for a succeeded or running operation, or for another id, is refused
    // after the verified result is printed.
    if (confirmed_failed && (status != "failed" || id != *confirmed_failed)) {
        TRY(app.print(flags, result));
        return error::Error(4,
                            "The confirmation does not match this exact original failed operation. Pending metadata "
                            "was preserved.");
    }
    // An unconfirmed failed operation is printed, and the error names its id for the repeated
    // command.
    if (status == "failed" && !confirmed_failed) {
        TRY(app.print(flags, result));
        return error::Error(4, "Original operation " + id +
                                   " failed. Inspect it, then repeat --recover-original with --confirm-failed-operation " +
                                   id + " to resolve only this local pending marker. No page was submitted.");
    }
    if (status == "running") {
        TRY(app.print(flags, result));
        return error::Error(
            4, "The original operation is still running. Pending metadata was preserved; inspect it again before "
               "continuing.");
    }
    // Reached for a succeeded operation or a failed one matching the confirmation: status failed,
    // id X and confirmation X skip all three refusals and mark the pending entry resolved.
    json::Value& receipt_doc = result.as_object().at("receipt");
    receipt_doc.set("local_pending_resolved", true);
    return result;
}

}  // namespace registrar_sync
