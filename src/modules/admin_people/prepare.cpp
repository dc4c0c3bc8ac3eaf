// Preparation of the `admin users` and `admin companies` commands: every
// argument, flag and protected document is checked before anything is
// authenticated or sent.
#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

#include "app/app.hpp"
#include "core/text.hpp"
#include "modules/admin_people/admin_people.hpp"
#include "state/config.hpp"

namespace admin_people {

namespace {

// The verbs accepted after "admin users". prepare_plan returns an empty optional for any other
// word, so the command is left unclaimed. A verb added here also needs a branch in read_plan or
// change_plan; otherwise change_plan's last else treats it as a mail-sending action.
constexpr std::array<std::string_view, 13> kUserVerbs = {
    "get",         "list",  "update",          "archive",         "block",
    "unblock",     "set-password", "memberships", "unblock-reviews", "mail-deliveries",
    "send-setup-email", "send-password-reset-email", "bulk"};
// Companies have no block, password or mail verbs, and only companies accept "create". The
// confirmation step in change_plan therefore applies to companies only through "archive".
constexpr std::array<std::string_view, 6> kCompanyVerbs = {"get", "list", "create", "update", "archive", "bulk"};

// A linear search, which is enough for arrays of 13 and 6 words.
template <std::size_t N>
bool among(const std::array<std::string_view, N>& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// The limit flag must be plain decimal digits with a value from 1 to 100. For example, "50"
// passes, while "", "0", "101", "5x" and "+5" are refused, because from_chars takes no sign and
// stops at the "x". A value too large for 64 bits sets an error code and is refused as well.
Result<std::uint64_t> page_limit(std::string_view text) {
    std::uint64_t value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || value < 1 || value > 100)
        return invalid();
    return value;
}

// Counts UTF-8 code points by skipping continuation bytes (bit pattern 10xxxxxx). For example, "é"
// is two bytes but counts as 1. Malformed UTF-8 is not rejected here.
std::size_t characters(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The query of a read, its keys in byte order, form-encoded.
std::string query(const std::map<std::string, std::string>& pairs) {
    // Copying from the std::map keeps its key order, so {limit, cursor, search} is encoded as
    // cursor, limit, search. PeoplePlan::next rebuilds the query the same way.
    text::QueryPairs ordered(pairs.begin(), pairs.end());
    return text::encode_query(ordered);
}

// A get keeps the bare path /admin/<resource>/<id> with no query. Every other read always sends
// limit, and sends cursor only when one was given; prepare_plan has already checked the cursor's
// form.
Status read_plan(PeoplePlan& plan, const modules::PrepareInput& in, std::string_view verb, std::string_view cursor) {
    if (verb == "get") {
        plan.action.kind = Kind::Get;
        return ok_status();
    }
    std::map<std::string, std::string> pairs;
    pairs["limit"] = std::to_string(plan.limit);
    if (!cursor.empty()) pairs["cursor"] = std::string(cursor);
    if (verb == "list") {
        plan.action.kind = Kind::List;
        const std::string search = inventory::string_flag(in.leaf, "search");
        // The search is measured in code points, not bytes. An empty search is simply left out of
        // the query.
        if (characters(search) > 200) return invalid();
        if (!search.empty()) pairs["search"] = search;
        const std::string company = inventory::string_flag(in.leaf, "company");
        if (!company.empty()) {
            // The company flag is checked as an id, and then its text is sent unchanged as
            // company_id.
            TRY(id(company, false));
            pairs["company_id"] = company;
        }
    } else {
        // Only memberships, unblock-reviews and mail-deliveries reach this branch. Each has an id
        // from prepare_plan, giving a path such as /admin/users/7/memberships.
        plan.action.kind = verb == "memberships"       ? Kind::Memberships
                           : verb == "unblock-reviews" ? Kind::UnblockReviews
                                                       : Kind::MailDeliveries;
        plan.path += "/" + std::string(verb);
    }
    // The query is always appended last, after a single '?'. PeoplePlan::next relies on finding
    // that '?'.
    plan.path += "?" + query(pairs);
    return ok_status();
}

// The document of a change, as the protected input holds it; {} without a
// file.
Result<json::Value> document(const modules::PrepareInput& in, std::string_view verb) {
    // The from-file flag is required for create, update, bulk and set-password. Other changes fall
    // back to an empty object. The file is read as protected input with a 1 MiB bound.
    const std::string file = inventory::string_flag(in.leaf, "from-file");
    const bool required = verb == "create" || verb == "update" || verb == "bulk" || verb == "set-password";
    if (file.empty()) {
        if (required) return invalid();
        return json::Value::object();
    }
    return config::input_body_bounded(in.input, file, {}, config::kInputBound1MiB);
}

Status change_plan(PeoplePlan& plan, const modules::PrepareInput& in, std::string_view verb) {
    const bool users = plan.resource == "users";
    // update maps to PATCH and archive to DELETE. Every other change, including block,
    // set-password, the mail verbs, create and bulk, is sent as POST.
    plan.method = verb == "update" ? "PATCH" : verb == "archive" ? "DELETE" : "POST";

    // Changes to an existing record must carry the version flag, which is sent unchanged as
    // If-Match. An empty value, or one made only of quote marks, is refused. A CR or LF is also
    // refused, so the text cannot break the header into more lines.
    if (verb != "create" && verb != "bulk") {
        const std::string typed = inventory::string_flag(in.leaf, "version");
        const std::size_t first = typed.find_first_not_of('"');
        if (first == std::string::npos || typed.find_first_of("\r\n") != std::string::npos) return invalid();
        plan.headers["If-Match"] = typed;
    }

    // These verbs need the target id typed a second time, through confirm-user or confirm-company.
    // It must equal the positional id; for example, "archive 42 --confirm-company 41" is refused.
    const bool confirmed = verb == "archive" || verb == "block" || verb == "unblock" || verb == "set-password" ||
                           verb == "send-setup-email" || verb == "send-password-reset-email";
    if (confirmed) {
        const std::uint64_t again = TRY(id(inventory::string_flag(in.leaf, users ? "confirm-user" : "confirm-company"),
                                          false));
        if (again != *plan.id) return invalid();
    }

    // Held by the plan at once, so that a refused document is wiped too.
    plan.body = TRY(document(in, verb));
    // The document has to be a JSON object; arrays and scalars are refused.
    json::Value& body = *plan.body;
    if (!body.is_object()) return invalid();

    if (confirmed) {
        // The confirmation id is also written into the document. A value already there must be the
        // same number. For example, with id 42, a body {"confirm_user_id": 41} is refused, while a
        // body without the key gets 42 added.
        const std::string_view key = users ? "confirm_user_id" : "confirm_company_id";
        const std::int64_t target = static_cast<std::int64_t>(*plan.id);
        if (const json::Value* given = body.find(key)) {
            if (!given->is_number() || given->as_int64() != target) return invalid();
        }
        body.set(key, json::Value(target));
    }

    // Bulk has no positional id, so the path becomes /admin/<resource>/actions/bulk. The target
    // list that bulk returns is later matched against the answer by bulk_result.
    if (verb == "bulk") {
        plan.action.targets = TRY(bulk(body, plan.resource));
        plan.action.kind = Kind::Bulk;
        plan.path += "/actions/bulk";
    } else if (verb == "create") {
        // Only companies accept "create", so a company document is always the one checked here.
        TRY(company_input(body, true));
        plan.action.kind = Kind::Create;
    } else if (verb == "update") {
        if (users) {
            TRY(user_input(body, "update"));
        } else {
            TRY(company_input(body, false));
        }
        plan.action.kind = Kind::Update;
    } else if (verb == "archive") {
        // The archive document is checked by keys against the confirmation key alone.
        TRY(keys(body, {users ? "confirm_user_id" : "confirm_company_id"}));
        plan.action.kind = Kind::Archive;
    } else if (verb == "block" || verb == "unblock" || verb == "set-password") {
        TRY(user_input(body, verb));
        plan.path += "/actions/" + std::string(verb);
        plan.action.kind = verb == "block" ? Kind::Block : verb == "unblock" ? Kind::Unblock : Kind::SetPassword;
    } else {
        // Only send-setup-email and send-password-reset-email reach this branch. The optional
        // replace-delivery value must be a UUID. The verb is kept in action.verb so that verb_of
        // can name it in previews.
        TRY(keys(body, {"confirm_user_id"}));
        const std::string replaced = inventory::string_flag(in.leaf, "replace-delivery");
        if (!replaced.empty()) {
            if (!uuid(replaced)) return invalid();
            body.set("replace_delivery_id", json::Value(replaced));
        }
        plan.path += "/actions/" + std::string(verb);
        plan.action.kind = Kind::SendMessage;
        plan.action.verb = std::string(verb);
    }
    return ok_status();
}

}  // namespace

PeoplePlan::~PeoplePlan() {
    // The destructor wipes the held document through config::erase_json, which also covers plans
    // dropped by a failed TRY after the body was set.
    if (body) config::erase_json(*body);
}

// An empty optional means the command belongs to another module, while an error means it belongs
// here but is invalid. Only paths of exactly three words, "admin <resource> <verb>", are
// considered.
ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<PeoplePlan>> prepare_plan(const modules::PrepareInput& in) {
    const std::vector<std::string_view> words = text::split(in.path, ' ');
    if (words.size() != 3 || words[0] != "admin") return std::optional<PeoplePlan>();
    const std::string_view resource = words[1];
    const std::string_view verb = words[2];
    if (!((resource == "users" && among(kUserVerbs, verb)) || (resource == "companies" && among(kCompanyVerbs, verb))))
        return std::optional<PeoplePlan>();

    // Documents come only from protected input, never from the command line.
    if (!inventory::strings_flag(in.leaf, "set").empty()) return invalid();

    PeoplePlan plan;
    plan.resource = std::string(resource);
    plan.account = std::string(in.account);
    // create, list and bulk take no positional id. Every other verb requires the first argument to
    // be a valid id.
    if (verb != "create" && verb != "list" && verb != "bulk") {
        if (in.arguments.empty()) return invalid();
        plan.id = TRY(id(in.arguments[0], false));
    }
    // The limit is parsed for every verb, including changes.
    plan.limit = TRY(page_limit(inventory::string_flag(in.leaf, "limit")));
    const std::string cursor = inventory::string_flag(in.leaf, "cursor");
    // Mail deliveries page by UUID. Other reads page by a numeric id stored in after, which
    // project then uses as the lower bound for row ids.
    if (!cursor.empty()) {
        if (verb == "mail-deliveries") {
            if (!uuid(cursor)) return invalid();
        } else {
            plan.after = TRY(id(cursor, true));
        }
    }

    // For example, this gives /admin/users/42, or /admin/companies when there is no id.
    plan.path = "/admin/" + plan.resource;
    if (plan.id) plan.path += "/" + std::to_string(*plan.id);
    // GET is the default; change_plan overrides it for changes.
    plan.method = "GET";
    // dry_run is recorded for every verb, but project treats an answer as a preview only when the
    // method is not GET.
    plan.dry_run = inventory::boolean_flag(in.leaf, "dry-run");

    if (verb == "get" || verb == "list" || verb == "memberships" || verb == "unblock-reviews" ||
        verb == "mail-deliveries") {
        TRY(read_plan(plan, in, verb, cursor));
    } else {
        TRY(change_plan(plan, in, verb));
    }
    return std::optional<PeoplePlan>(std::move(plan));
}

// An error from prepare_plan propagates, and an empty optional becomes an empty PlanPtr so another
// module can claim the command.
ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    std::optional<PeoplePlan> plan = TRY(prepare_plan(input));
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

}  // namespace admin_people
