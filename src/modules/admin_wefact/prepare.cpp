// Preparation of the `admin wefact` commands of this module: every flag,
// argument and review document is checked before anything is authenticated
// or sent, and the request of each command is built.
#include <cstdint>
#include <memory>

#include "core/json.hpp"
#include "modules/admin_wefact/admin_wefact.hpp"
#include "state/config.hpp"

namespace admin_wefact {

namespace {

// The trailing space means a word must follow: "admin wefact" alone is not claimed.
constexpr std::string_view kPrefix = "admin wefact ";

// Verbs in this list go to contact_ensure::prepare, and those in the next list go to
// inventory_plan.
constexpr std::string_view kContactVerbs[] = {"overview",           "review-contact",    "ensure-contact",
                                              "contact-status",     "contact-resolution", "reconcile-contact",
                                              "resume-contact"};
constexpr std::string_view kInventoryVerbs[] = {"link",        "contact",     "contacts",
                                                "suggestions", "review-link", "reject-suggestion"};

// Compares the word with each entry in turn. The template size lets both verb lists use the same
// function.
template <std::size_t N>
bool one_of(std::string_view word, const std::string_view (&words)[N]) {
    for (const std::string_view w : words)
        if (w == word) return true;
    return false;
}

// --offset as a signed 64-bit decimal with an optional sign.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
    // One leading sign is allowed. A lone "+" or "-" leaves empty text, which is refused below.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        // The check before multiplying keeps value * 10 + digit within 64 unsigned bits: the bound
        // is 922337203685477580, and ten times that plus nine cannot wrap.
        if (c < '0' || c > '9' || value > (std::uint64_t{1} << 63) / 10) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Values up to 2^63 are kept because "-9223372036854775808" needs exactly 2^63 to reach
        // INT64_MIN. The positive branch refuses 2^63 itself.
        if (value > (std::uint64_t{1} << 63)) return std::nullopt;
    }
    if (negative) return value == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(value);
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// At most 200 characters and no control character (general category Cc:
// U+0000 to U+001F and U+007F to U+009F); text that is not UTF-8 is refused.
bool search_text(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    std::size_t characters = 0;
    while (p < end) {
        // utf8_sequence gives the byte length of the next character, or 0 for bytes that are not
        // valid UTF-8. Each character counts once toward the 200 limit, however many bytes it
        // uses.
        const std::size_t n = json::utf8_sequence(p, end);
        if (n == 0) return false;
        if (n == 1 && (p[0] < 0x20 || p[0] == 0x7F)) return false;
        // U+0080 to U+009F are encoded as C2 80 to C2 9F, so a two-byte sequence starting with C2
        // and a second byte of at most 9F is one of the upper control characters.
        if (n == 2 && p[0] == 0xC2 && p[1] <= 0x9F) return false;
        p += n;
        if (++characters > 200) return false;
    }
    return true;
}

// The optional --cursor of the reads: 0 or a canonical id.
Status cursor_pair(const inventory::Matches& leaf, std::map<std::string, std::string>& pairs,
                   std::int64_t* after = nullptr) {
    const std::string cursor = inventory::string_flag(leaf, "cursor");
    // An absent cursor adds no pair, so the first page is requested without one.
    if (cursor.empty()) return ok_status();
    const std::int64_t value = TRY(id(cursor, true));
    // Only suggestions pass after. It keeps the cursor value so that the returned rows can be
    // checked to rise above it.
    if (after != nullptr) *after = value;
    // The text is sent as typed, once id() has accepted it.
    pairs["cursor"] = cursor;
    return ok_status();
}

Status inventory_plan(std::string_view verb, const modules::PrepareInput& in, WeFactPlan& plan) {
    const inventory::Matches& leaf = in.leaf;
    const std::vector<std::string>& args = in.arguments;
    WeFactAction& action = plan.action;
    std::map<std::string, std::string> pairs;

    if (verb == "contacts") {
        // contacts takes no argument and refuses --all.
        if (!args.empty() || inventory::boolean_flag(leaf, "all")) return invalid();
        const auto offset = signed_decimal(inventory::string_flag(leaf, "offset"));
        if (!offset) return invalid();
        action.limit = TRY(limit(inventory::string_flag(leaf, "limit")));
        // The range is checked after the limit. A negative offset or one above 10,000,000 is
        // refused, and this also bounds the sum contacts_page computes.
        if (*offset < 0 || *offset > 10000000) return invalid();
        const std::string search = inventory::string_flag(leaf, "search");
        if (!search_text(search)) return invalid();
        TRY(cursor_pair(leaf, pairs));
        // search is always placed in the query, even when empty.
        pairs["offset"] = std::to_string(*offset);
        pairs["search"] = search;
        pairs["limit"] = std::to_string(action.limit);
        action.kind = Kind::Contacts;
        // The offset is kept so contacts_page can check total and next_offset against it.
        action.offset = *offset;
        plan.method = "GET";
        plan.path = query("/admin/wefact/contacts", pairs);
    } else if (verb == "contact") {
        if (args.size() != 1) return invalid();
        action.contact_id = TRY(id(args[0], false));
        action.limit = TRY(limit(inventory::string_flag(leaf, "limit")));
        TRY(cursor_pair(leaf, pairs));
        pairs["limit"] = std::to_string(action.limit);
        action.kind = Kind::Contact;
        plan.method = "GET";
        plan.path = query("/admin/wefact/contacts/" + std::to_string(action.contact_id), pairs);
    } else if (verb == "suggestions") {
        if (!args.empty()) return invalid();
        action.limit = TRY(limit(inventory::string_flag(leaf, "limit")));
        // For suggestions, action.after takes the cursor value; without a cursor it keeps its
        // initial value.
        TRY(cursor_pair(leaf, pairs, &action.after));
        pairs["limit"] = std::to_string(action.limit);
        action.kind = Kind::Suggestions;
        plan.method = "GET";
        plan.path = query("/admin/wefact/suggestions", pairs);
    } else if (verb == "review-link") {
        if (args.size() != 2) return invalid();
        action.company_id = TRY(id(args[0], false));
        action.remote_identifier = TRY(id(args[1], false));
        json::Value body = json::Value::object();
        body.set("company_id", json::Value(action.company_id));
        body.set("remote_identifier", json::Value(action.remote_identifier));
        action.kind = Kind::ReviewLink;
        plan.body = std::move(body);
        plan.method = "POST";
        plan.path = "/admin/wefact/link-review";
        // direct sends the review as one request, and it also keeps dry_run off below.
        plan.direct = true;
    } else if (verb == "reject-suggestion") {
        if (args.size() != 1) return invalid();
        // The confirmation is compared as text before parsing, so it must be spelled exactly like
        // the argument.
        if (inventory::string_flag(leaf, "confirm-suggestion") != args[0]) return invalid();
        action.suggestion_id = TRY(id(args[0], false));
        std::string typed = inventory::string_flag(leaf, "version");
        std::string_view bare = typed;
        while (!bare.empty() && bare.front() == '"') bare.remove_prefix(1);
        while (!bare.empty() && bare.back() == '"') bare.remove_suffix(1);
        // The stripped text is wrapped in a json::Value so version() can check it like a version
        // read from a document. Both "\"abc\"" and abc give the same header.
        const json::Value typed_version{bare};
        std::string checked = TRY(version(&typed_version));
        plan.headers["If-Match"] = std::move(checked);
        action.kind = Kind::RejectSuggestion;
        // The reject request sends an empty object as its body.
        plan.body = json::Value::object();
        plan.method = "POST";
        plan.path = "/admin/wefact/suggestions/" + std::to_string(action.suggestion_id) + "/actions/reject";
    } else {  // link
        // link names its company only through --confirm-company and takes no positional arguments.
        action.company_id = TRY(id(inventory::string_flag(leaf, "confirm-company"), false));
        if (!args.empty()) return invalid();
        const std::string from_file = inventory::string_flag(leaf, "from-file");
        // --from-file is required and --set is refused.
        if (from_file.empty() || !inventory::strings_flag(leaf, "set").empty()) return invalid();
        config::ErasedDocument document(
            TRY(config::input_body_bounded(in.input, from_file, {}, config::kInputBound1MiB)));
        // link_body verifies the kept review and returns the body, remote identifier and version
        // used below.
        LinkRequest link = TRY(link_body(*document, action.company_id));
        action.kind = Kind::Link;
        action.remote_identifier = link.remote_identifier;
        plan.headers["If-Match"] = std::move(link.company_version);
        plan.body = std::move(link.body);
        plan.method = "POST";
        plan.path = "/admin/wefact/link";
    }
    // A direct plan is never marked dry-run, even when --dry-run is given, because it is sent as
    // one plain request.
    plan.dry_run = inventory::boolean_flag(leaf, "dry-run") && !plan.direct;
    return ok_status();
}

}  // namespace

// The body can hold review tokens and other request data, so it is erased when the plan is
// destroyed.
WeFactPlan::~WeFactPlan() {
    if (body) config::erase_json(*body);
}

Result<LinkRequest> link_body(const json::Value& document, std::int64_t company_id) {
    if (!document.is_object()) return invalid();
    const json::Value* data = document.find("data");
    if (data == nullptr) return invalid();
    // The verified review is held in an ErasedDocument, so it is wiped once the body has been
    // built from it.
    config::ErasedDocument verified(TRY(review(*data, company_id, false, 0, false)));

    const json::Value& contact = (*verified)["contact"];
    const std::int64_t remote = TRY(number(contact.find("remote_identifier"), false));
    const json::Value& company = (*verified)["company"];
    const json::Value* linked = company.find("linked_remote_identifier");
    // A company already linked to a different remote identifier is refused: linked 7 with contact
    // remote 9 fails. An absent or null linked identifier passes.
    if (linked != nullptr && !linked->is_null() && linked->as_int64() != remote) return invalid();
    std::string company_version = TRY(version(company.find("version")));

    // A missing review member becomes a default json::Value here instead of failing.
    auto copied = [&](std::string_view key) {
        const json::Value* member = (*verified).find(key);
        return member != nullptr ? *member : json::Value();
    };
    json::Value body = json::Value::object();
    body.set("company_id", json::Value(company_id));
    body.set("confirm_company_id", json::Value(company_id));
    body.set("remote_identifier", json::Value(remote));
    body.set("company_version", json::Value(company_version));
    body.set("review_token", copied("review_token"));
    body.set("reviewed_at", copied("reviewed_at"));
    // The company version is also returned on its own, for the If-Match header.
    return LinkRequest{std::move(body), remote, std::move(company_version)};
}

ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<WeFactPlan>> prepare_plan(const modules::PrepareInput& in) {
    // A path that does not start with "admin wefact " gives an empty optional, which leaves the
    // command for other modules.
    if (in.path.size() <= kPrefix.size() || in.path.substr(0, kPrefix.size()) != kPrefix)
        return std::optional<WeFactPlan>();
    const std::string_view verb = in.path.substr(kPrefix.size());
    const bool contact_verb = one_of(verb, kContactVerbs);
    // An unknown verb under the prefix is also left unclaimed, not refused.
    if (!contact_verb && !one_of(verb, kInventoryVerbs)) return std::optional<WeFactPlan>();

    WeFactPlan plan;
    // The account must pass id() before any verb is prepared; its text is kept as given.
    TRY(id(in.account, false));
    plan.account = std::string(in.account);
    if (contact_verb) {
        // --all and --set are refused for every contact verb.
        if (inventory::boolean_flag(in.leaf, "all") || !inventory::strings_flag(in.leaf, "set").empty())
            return invalid();
        TRY(contact_ensure::prepare(verb, in, plan));
    } else {
        TRY(inventory_plan(verb, in, plan));
    }
    return std::optional<WeFactPlan>(std::move(plan));
}

ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    std::optional<WeFactPlan> plan = TRY(prepare_plan(input));
    // An unclaimed command gives an empty PlanPtr, not an error.
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

}  // namespace admin_wefact
