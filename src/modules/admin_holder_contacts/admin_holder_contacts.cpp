/*
 * Builds request plans for the "admin holder-contacts" command group. command() declares the
 * subcommands and their flags, and prepare() turns a matched path, its arguments, flags and input
 * file into a Plan holding the request path, method, If-Match headers and body. Input bodies are
 * held in Protected from the moment they are read; it erases the JSON when destroyed or
 * reassigned, so input that a later check refuses is still wiped. Helper checks hold contact
 * documents to a field allowlist and required fields, and recovery documents to a confirmation
 * allowlist. Every refusal returns the same exit-2 error, and Plan::next refuses, so these plans
 * never page.
 */
#include "modules/admin_holder_contacts/admin_holder_contacts.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <memory>
#include <utility>

#include "core/text.hpp"
#include "engine/validators.hpp"
#include "state/config.hpp"

namespace admin_holder_contacts {

cli::Command command() {
    cli::Command group("holder-contacts", "Platform registrar contact administration and original-request recovery");
    // Running the group without a leaf is refused.
    group.require_subcommand();

    struct Leaf {
        const char* name;
        bool positional;  // the contact id or the change UUID
        std::initializer_list<const char*> flags;
    };
    // Each leaf gets only the text flags listed here, each with an empty default.
    const Leaf leaves[] = {
        {"list", false, {"search"}},
        {"get", true, {}},
        {"domains", true, {}},
        {"create", false, {"input", "confirm-company"}},
        {"update", true, {"input", "version"}},
        {"delete", true, {"version", "confirm-holder"}},
        {"mutation", true, {}},
        {"reconcile", true, {"input", "confirm-mutation"}},
        {"abandon", true, {"input", "confirm-mutation"}},
    };
    for (const Leaf& spec : leaves) {
        cli::Command leaf(spec.name);
        // One value per occurrence; preparation requires exactly one.
        if (spec.positional) leaf.set_args_unbounded(1);
        for (const char* flag : spec.flags) leaf.add_flag(cli::Flag::text(flag, ""));
        group.add(std::move(leaf));
    }
    return group;
}

// Every refusal in this module returns this one error with code 2, whichever check failed.
error::Error invalid() {
    return error::Error(2,
                        "Review the exact contact/company or original UUID, provide protected JSON and current ETags, "
                        "and confirm the action. Recovery never creates a new write key or repeats a supplier "
                        "mutation.");
}

// Only the canonical positive form accepted by text::canonical_positive_id passes.
Result<std::int64_t> id(std::string_view text) {
    if (auto value = text::canonical_positive_id(text)) return *value;
    return invalid();
}

Result<std::int64_t> number(const json::Value& value) {
    // Only JSON integers above zero pass; 0, negative numbers, fractions and strings are refused.
    if (!value.is_number() || !value.is_integer()) return invalid();
    const auto n = value.as_int64();
    if (!n || *n <= 0) return invalid();
    return *n;
}

// The current value is erased before being replaced, and the source is reset so that its
// destructor does not erase the moved value; the self-assignment guard keeps a value from being
// erased and then lost.
Protected& Protected::operator=(Protected&& other) noexcept {
    if (this != &other) {
        if (value_) config::erase_json(*value_);
        value_ = std::move(other.value_);
        other.value_.reset();
    }
    return *this;
}

Protected::~Protected() {
    if (value_) config::erase_json(*value_);
}

namespace {

// The text after the command prefix must equal one of these exactly.
constexpr std::array<std::string_view, 9> kVerbs = {"list",     "get",      "domains",   "create", "update",
                                                     "delete",   "mutation", "reconcile", "abandon"};
// The only keys a contact document may carry; a create may also carry the two target account keys.
constexpr std::array<std::string_view, 22> kFields = {
    "companyname", "initials", "firstname", "prefix", "lastname", "gender", "street", "number",
    "suffix",      "zipcode",  "city",      "state",  "country",  "email",  "tel1",   "tel2",
    "tel3",        "fax1",     "fax2",      "fax3",   "vat",      "coc"};
// Each of these must be present as non-blank text; other allowed fields are not checked here.
constexpr std::array<std::string_view, 12> kRequired = {"initials", "firstname", "lastname", "gender",
                                                        "street",   "number",    "zipcode",  "city",
                                                        "country",  "email",     "tel1",     "tel3"};
constexpr std::array<std::string_view, 6> kRecoveryKeys = {"version",
                                                           "confirm_intent_id",
                                                           "confirm_holder_id",
                                                           "confirm_holder_version",
                                                           "confirm_no_supplier_mutation",
                                                           "verified_provider_handle"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

Status required_text(const json::Value* value) {
    if (value == nullptr || !value->is_string()) return invalid();
    const std::string_view s = value->as_string();
    // Text is refused at 256 bytes or more, with any control character, or when it is only
    // whitespace.
    if (s.size() >= 256 || has_control(s) || text::trim_unicode_space(s).empty()) return invalid();
    return {};
}

Status check_contact(const json::Value& document, bool create) {
    for (const auto& [key, value] : document.as_object()) {
        (void)value;
        const bool target_key = key == "target_account_id" || key == "confirm_target_account_id";
        if (!one_of(kFields, key) && !(create && target_key)) return invalid();
    }
    for (std::string_view key : kRequired) TRY(required_text(document.find(key)));
    return {};
}

// Checks a reconcile or abandon document and moves its version into an If-Match header, so the
// body that is sent no longer carries it.
Status check_recovery(json::Value& document, const std::string& mutation, std::map<std::string, std::string>& headers) {
    for (const auto& [key, value] : document.as_object()) {
        (void)value;
        if (!one_of(kRecoveryKeys, key)) return invalid();
    }
    const json::Value* intent = document.find("confirm_intent_id");
    // The document must repeat the mutation UUID from the path and confirm with a literal true
    // that no supplier mutation happens.
    if (intent == nullptr || !intent->is_string() || intent->as_string() != mutation) return invalid();
    const json::Value* no_supplier = document.find("confirm_no_supplier_mutation");
    if (no_supplier == nullptr || !no_supplier->is_bool() || !no_supplier->as_bool()) return invalid();
    const json::Value* holder = document.find("confirm_holder_id");
    if (holder == nullptr) return invalid();
    // The holder confirmation key must be present, but it may be null when there is no holder.
    if (!holder->is_null()) TRY(number(*holder));
    const json::Value* version = document.find("version");
    if (!validators::lower_hex64(version)) return invalid();
    // The version is quoted as an ETag, so version v is sent as "v" within quotes.
    headers["If-Match"] = "\"" + std::string(version->as_string()) + "\"";
    const json::Value* holder_version = document.find("confirm_holder_version");
    if (holder_version != nullptr && !holder_version->is_null() && !validators::lower_hex64(holder_version))
        return invalid();
    json::Value* removed = document.find("version");
    // The value is wiped before its key is removed from the document.
    config::erase_json(*removed);
    document.erase("version");
    return {};
}

}  // namespace

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, "\xC2\x80" to
// "\xC2\x9F" in UTF-8).
bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7F) return true;
        // 0xC2 followed by any byte up to 0x9F counts, so "\xC2\x85" is a control while "\xC2\xA0"
        // is not.
        if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
    }
    return false;
}


ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& in) {
    static constexpr std::string_view kPrefix = "admin holder-contacts ";
    const std::string_view path = in.path;
    // 1.
    if (path.substr(0, kPrefix.size()) != kPrefix) return modules::PlanPtr();
    const std::string_view verb = path.substr(kPrefix.size());
    if (!one_of(kVerbs, verb)) return invalid();

    using inventory::boolean_flag;
    using inventory::string_flag;
    const inventory::Matches& leaf = in.leaf;
    // 2-3.
    if (boolean_flag(leaf, "all") || boolean_flag(leaf, "wait")) return invalid();
    auto plan = std::make_unique<Plan>();
    plan->verb = std::string(verb);
    plan->account = TRY(id(in.account));

    // 4.
    const bool by_holder = verb == "get" || verb == "domains" || verb == "update" || verb == "delete";
    const bool by_mutation = verb == "mutation" || verb == "reconcile" || verb == "abandon";
    if (by_holder || by_mutation) {
        // Holder and mutation verbs take exactly one positional value; list and create take none.
        if (in.arguments.size() != 1) return invalid();
    } else if (!in.arguments.empty()) {
        return invalid();
    }
    plan->path = "/admin/holders";
    if (by_holder) {
        plan->holder = TRY(id(in.arguments[0]));
        // For example, holder 42 with domains gives /admin/holders/42/domains.
        plan->path += "/" + std::to_string(*plan->holder);
        if (verb == "domains") plan->path += "/domains";
    }
    if (by_mutation) {
        if (!dns_workflows::uuid(in.arguments[0])) return invalid();
        plan->mutation = in.arguments[0];
        plan->path += "/mutations/" + *plan->mutation;
    }

    // 5.
    const bool dry_run = boolean_flag(leaf, "dry-run");
    const bool yes = boolean_flag(leaf, "yes");
    const bool recovery = verb == "reconcile" || verb == "abandon";
    const bool change = verb == "create" || verb == "update" || verb == "delete";
    if (recovery) {
        // Recovery always runs for real: it needs --yes, no dry run, no idempotency key, and
        // --confirm-mutation equal to the UUID argument.
        if (dry_run || !yes || !string_flag(leaf, "idempotency-key").empty() ||
            string_flag(leaf, "confirm-mutation") != *plan->mutation)
            return invalid();
    }
    // A change runs only with --yes, or as a dry run.
    if (change && !yes && !dry_run) return invalid();

    // 6.
    if (recovery || verb == "create" || verb == "update") {
        const std::string input = string_flag(leaf, "input");
        if (input.empty()) return invalid();
        // Held as protected from the moment it is read, so a refusal below
        // still wipes it.
        Protected held(TRY(config::input_body_bounded(in.input, input, {}, config::kInputBound1MiB)));
        json::Value& doc = *held.mutable_get();
        if (!doc.is_object()) return invalid();
        if (recovery) {
            TRY(check_recovery(doc, *plan->mutation, plan->headers));
            // For example, a reconcile gives /admin/holders/mutations/<uuid>/actions/reconcile.
            plan->path += "/actions/" + plan->verb;
        } else {
            TRY(check_contact(doc, verb == "create"));
            if (verb == "create") {
                const std::int64_t company = TRY(id(string_flag(leaf, "confirm-company")));
                // A create must carry both target keys, and each must equal the --confirm-company
                // id.
                for (std::string_view key : {"target_account_id", "confirm_target_account_id"}) {
                    const json::Value* value = doc.find(key);
                    if (value == nullptr) return invalid();
                    if (TRY(number(*value)) != company) return invalid();
                }
            }
        }
        // The Protected body moves into the plan, so it is erased only once the plan drops it.
        plan->body = std::move(held);
    }

    // 7.
    if (verb == "update" || verb == "delete") {
        const std::string version = string_flag(leaf, "version");
        if (!validators::lower_hex64(version)) return invalid();
        // Update and delete send the --version flag as a quoted If-Match value; the flag's value
        // must pass validators::lower_hex64.
        plan->headers["If-Match"] = "\"" + version + "\"";
    }
    // 8.
    if (verb == "delete") {
        // The delete body holds only the holder id, which --confirm-holder must repeat.
        if (TRY(id(string_flag(leaf, "confirm-holder"))) != *plan->holder) return invalid();
        json::Value body = json::Value::object();
        body.set("confirm_holder_id", json::Value(*plan->holder));
        plan->body = Protected(std::move(body));
    }
    // 9.
    if (verb == "list" || verb == "domains") {
        const std::string limit_text = string_flag(leaf, "limit");
        std::uint64_t limit = 0;
        const auto parsed = std::from_chars(limit_text.data(), limit_text.data() + limit_text.size(), limit);
        // The limit must be plain decimal digits from 1 to 100; "", "0", "101" and "10x" are
        // refused.
        if (limit_text.empty() || parsed.ec != std::errc() || parsed.ptr != limit_text.data() + limit_text.size() ||
            limit < 1 || limit > 100)
            return invalid();
        const std::string cursor_text = string_flag(leaf, "cursor");
        std::int64_t cursor = 0;
        if (!cursor_text.empty()) {
            // An empty cursor or "0" starts at 0; any other value must be a canonical positive id.
            if (cursor_text != "0") cursor = TRY(id(cursor_text));
        }
        // Search applies only to list; domains sends it empty.
        const std::string search = verb == "list" ? string_flag(leaf, "search") : std::string();
        if (search.size() > 255 || has_control(search)) return invalid();
        plan->limit = limit;
        plan->cursor = cursor;
        plan->path += "?" + text::encode_query({{"limit", std::to_string(limit)},
                                                {"cursor", std::to_string(cursor)},
                                                {"search", search}});
    }
    // 10-11.
    if (verb == "create" || recovery) {
        plan->method = "POST";
    } else if (verb == "update") {
        plan->method = "PUT";
    } else if (verb == "delete") {
        plan->method = "DELETE";
    } else {
        plan->method = "GET";
    }
    plan->recovery = recovery;
    // Only change verbs record a dry run; --dry-run on a read verb is accepted but has no effect.
    plan->dry_run_write = change && dry_run;
    return modules::PlanPtr(std::move(plan));
}

// These plans have no next page, so any cursor is refused.
Status Plan::next(std::string_view) { return invalid(); }

}  // namespace admin_holder_contacts
