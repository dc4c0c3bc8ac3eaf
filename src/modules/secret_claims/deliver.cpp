// The private delivery: every step that could leave the portal and this
// machine disagreeing is journaled first, and nothing that reached the
// portal is ever sent again. After any doubt the command stops with the
// request key and, once known, the claim to inspect.
#include <chrono>
#include <optional>

#include "app/app.hpp"
#include "engine/validators.hpp"
#include "engine/workflow.hpp"
#include "modules/secret_claims/detail.hpp"
#include "state/intents.hpp"

namespace secret_claims::detail {

namespace {

using inventory::boolean_flag;
using inventory::string_flag;

constexpr std::string_view kAnyClaim = "00000000-0000-0000-0000-000000000000";

// Wipes an answer however the flow leaves.
struct Wiped {
    json::Value value;
    ~Wiped() { config::erase_json(value); }
};

// The issuer answer's checks after its claim was journaled.
Status issued(const json::Value& data, Plan& plan, std::string& webhook_id) {
    const json::Value* expires = data.find("expires_at");
    if (expires == nullptr || !expires->is_string()) return invalid();
    const auto at = rfc3339::parse(expires->as_string());
    const auto now = std::chrono::system_clock::now();
    if (!at || !(*at > now) || *at > now + std::chrono::seconds(300)) return invalid();
    const json::Value* one_time = data.find("one_time");
    if (one_time == nullptr || !one_time->is_bool() || !one_time->as_bool()) return invalid();
    if (plan.review) {
        const json::Value* server = data.find("server_id");
        if (server == nullptr || !server->is_integer() || !server->as_int64() ||
            server->number_text() != plan.resource)
            return invalid();
    }
    if (plan.value_key == "signing_secret") {
        const json::Value* id = data.find("id");
        const json::Value* enabled = data.find("enabled");
        const json::Value* key_id = data.find("key_id");
        if (id == nullptr || !id->is_string() || !dns_workflows::uuid(id->as_string())) return invalid();
        // A rotation names its webhook; a creation has no resource yet.
        if (!plan.resource.empty() && id->as_string() != plan.resource) return invalid();
        if (enabled == nullptr || !enabled->is_bool() || enabled->as_bool()) return invalid();
        if (key_id == nullptr || !key_id->is_string() || !dns_workflows::uuid(key_id->as_string())) return invalid();
        plan.expected_key_id = key_id->as_string();
        webhook_id = id->as_string();
    }
    return {};
}

}  // namespace

Result<json::Value> deliver(app::App& app, const inventory::Matches& flags, const workflow::Session& session,
                            Plan& plan) {
    const std::string& account = session.profile.account;
    const bool dry_run = boolean_flag(flags, "dry-run");

    // 1. An installer preview is the local review alone.
    if (plan.review && dry_run) {
        json::Value data = json::Value::object();
        data.set("dry_run", true);
        data.set("issuer_called", false);
        data.set("local_review_only", true);
        data.set("server_id", json::Value(plan.resource));
        data.set("write_checks_performed", false);
        json::Value doc = json::Value::object();
        doc.set("data", std::move(data));
        return doc;
    }

    // A delivery is bound to the account; one the binding will refuse sends
    // nothing at all.
    if (!dry_run) TRY(session.bindable_account());

    // 2. Capability gate, consume route first.
    std::optional<std::string> issuer_full;
    if (plan.issuer_path) issuer_full = TRY(config::account_path(account, *plan.issuer_path));
    std::vector<std::string> required{
        TRY(config::account_path(account, plan.consume_prefix + "/" + std::string(kAnyClaim) + "/consume"))};
    if (issuer_full) required.push_back(*issuer_full);
    TRY(capability(app, flags, session, required));

    // 3. The version the user read.
    Headers headers;
    if (!plan.version.empty()) headers["If-Match"] = plan.version;

    // 4. A preview: the server checks and keeps nothing; no local record.
    if (dry_run) {
        headers["X-Orvanta-Dry-Run"] = "true";
        const std::string target =
            issuer_full ? *issuer_full : TRY(config::account_path(account, plan.consume_prefix + "/" + plan.resource + "/consume"));
        Wiped sent{plan.body};
        sent.value.set("dry_run", true);
        Wiped answer{TRY(json_once(app, flags, session, "POST", target, &sent.value, headers))};
        const json::Value* data = answer.value.is_object() ? answer.value.find("data") : nullptr;
        const json::Value* flag = data != nullptr && data->is_object() ? data->find("dry_run") : nullptr;
        if (flag == nullptr || !flag->is_bool() || !flag->as_bool()) return invalid();
        json::Value out = json::Value::object();
        out.set("dry_run", true);
        out.set("one_time", true);
        json::Value doc = json::Value::object();
        doc.set("data", std::move(out));
        return doc;
    }

    // 5-7. Confirmation, the connection, the new output file.
    TRY(app.confirm(flags, account, "Export a one-time value into a new private file"));
    const workflow::BoundAccess bound = TRY(session.bound_access(app, flags));
    const std::string file_text = string_flag(flags, "file");
    download::Destination destination = TRY(download::Destination::reserve(file_text));

    // 8. The request key. A key the binding would refuse is refused here,
    // before any journal could make the refusal permanent.
    const bool consume_only = !plan.issuer_path;
    std::optional<config::IntentHandle> intent;
    std::optional<std::string> intent_principal;
    std::string key;
    const std::string given = string_flag(flags, "idempotency-key");
    if (consume_only) {
        key = "consume:" + plan.resource;
    } else if (!given.empty()) {
        if (!scalar(given) || !binding_key(given)) return invalid();
        key = given;
    } else {
        config::BoundIntent pending =
            TRY(app.config_store.bound_intent(config::intent_scope(session.profile_name, session.profile.endpoint),
                                              "POST", *issuer_full, plan.body, bound.principal_id, true));
        key = pending.handle.key();
        intent_principal = pending.principal_id;
        intent.emplace(std::move(pending.handle));
    }

    // 9-10. Fingerprint, journal lock and journal.
    const std::string fingerprint = TRY(request_fingerprint(session, issuer_full, plan, key));
    const std::filesystem::path& dir = app.config_store.dir();
    const std::string hash = journal_hash(session.profile.endpoint, account, key);
    AsTyped as_typed;
    if (const std::string typed = journal_hash_as_typed(session.profile.endpoint, account, key); typed != hash)
        as_typed = {typed, TRY(request_fingerprint(session, issuer_full, plan, key, true))};
    TRY(private_file::ensure_private_dir(dir));
    const private_file::PrivateLock lock =
        TRY(private_file::PrivateLock::acquire(dir / ("secret-delivery-" + hash + ".lock"), private_file::kLockWait));
    Journal journal = TRY(Journal::start(dir, hash, fingerprint, key, destination.file(), plan.version, as_typed));
    // Until a request of this delivery may have left, its journal records
    // nothing and its output file holds nothing: a delivery that ends before
    // leaves neither, so running it again is not refused for them. (Declared
    // after the lock, so the journal goes while the lock is still held.)
    struct Unsent {
        Journal& journal;
        download::Destination& destination;
        bool sent = false;
        // From here on the output file is the user's record, kept whatever
        // happens, and the journal stays for good.
        void sending() {
            destination.keep();
            sent = true;
        }
        ~Unsent() {
            if (!sent) journal.discard_unsent();
        }
    } unsent{journal, destination};

    // 11-12. The key's permanent binding, and the connection it belongs to.
    const std::string consume_any =
        consume_only ? TRY(config::account_path(account, plan.consume_prefix + "/" + plan.resource + "/consume"))
                     : std::string();
    const mutation_identity::MutationPin pin =
        TRY(mutation_identity::MutationPin::acquire(dir, session.profile.endpoint, account, key,
                                                    intent_principal.value_or(bound.principal_id), "POST",
                                                    consume_only ? consume_any : *issuer_full));
    if (pin.principal_id() != bound.principal_id || (intent_principal && *intent_principal != bound.principal_id))
        return error::Error(6,
                            "This private delivery is bound to its original connection. Inspect its original "
                            "operation or claim; no mutation was submitted under the new grant.");

    // 13. What each exchange checks around it.
    const Guards guards{&destination, &journal.path(), &journal.file(), &pin, &lock};

    // 14. The issuer request.
    std::string claim;
    std::string webhook_id;
    if (!consume_only) {
        headers["Idempotency-Key"] = key;
        if (!private_file::verify_same_private(destination.path(), destination.file()).ok() ||
            !private_file::verify_same_private(lock.path(), lock.file()).ok())
            return private_file::refused();
        unsent.sending();
        auto answer = json_guarded(app, flags, session, "POST", *issuer_full, &plan.body, headers, bound.principal_id,
                                   guards, kReplyLimit);
        if (!answer.ok()) return unknown(key, "");
        Wiped issuer{std::move(answer).take()};
        const json::Value* data = issuer.value.is_object() ? issuer.value.find("data") : nullptr;
        const json::Value* id = data != nullptr && data->is_object() ? data->find("credential_claim_id") : nullptr;
        if (id == nullptr || !id->is_string() || !dns_workflows::uuid(id->as_string())) return unknown(key, "");
        claim = id->as_string();
        if (!journal.append("issuer_response", claim).ok()) return unknown(key, claim);
        if (!issued(*data, plan, webhook_id).ok())
            return unknown(key, claim);
        if (!journal.append("issued", claim).ok()) return unknown(key, claim);
    } else {
        claim = plan.resource;
    }

    // 15-24. Consume once, write, record.
    const std::string consume_path = TRY(config::account_path(account, plan.consume_prefix + "/" + claim + "/consume"));
    const auto doubt = [&]() { return unknown(key, claim); };
    if (!private_file::verify_same_private(destination.path(), destination.file()).ok() ||
        !private_file::verify_same_private(lock.path(), lock.file()).ok())
        return doubt();
    if (!journal.append("consuming", claim).ok()) return doubt();
    if (!reserve_consumption(dir, session.profile, claim, key, fingerprint, destination.file()).ok()) return doubt();
    const json::Value empty = json::Value::object();
    unsent.sending();
    auto consumed = json_guarded(app, flags, session, "POST", consume_path, &empty, {}, bound.principal_id, guards,
                                 kConsumeReplyLimit);
    if (!consumed.ok()) return doubt();
    Wiped answer{std::move(consumed).take()};
    const json::Value* data = answer.value.is_object() ? answer.value.find("data") : nullptr;
    {
        auto value = payload(data, plan, std::chrono::system_clock::now());
        if (!value.ok()) return doubt();
        if (!destination.write(value->view()).ok()) return doubt();
    }
    if (!journal.append("saved", claim).ok()) return doubt();
    if (!private_file::verify_same_private(lock.path(), lock.file()).ok()) return doubt();
    if (intent && !std::move(*intent).confirmed().ok()) return doubt();

    // 25. What was saved where; never the value.
    json::Value out = json::Value::object();
    out.set("one_time", true);
    out.set("saved_to", json::Value(file_text));
    if (plan.review) {
        for (std::string_view name : {"kind", "registration_expires_at", "server_id"}) {
            const json::Value* member = data->find(name);
            if (member != nullptr) out.set(std::string(name), *member);
        }
    }
    if (plan.value_key == "signing_secret") {
        out.set("webhook_id", json::Value(webhook_id));
        const json::Value* key_id = data->find("key_id");
        if (key_id != nullptr && key_id->is_string() && dns_workflows::uuid(key_id->as_string()))
            out.set("key_id", *key_id);
    }
    json::Value doc = json::Value::object();
    doc.set("data", std::move(out));
    return doc;
}

}  // namespace secret_claims::detail
