/*
 * Maps a generic resource command path and its positional arguments to one HTTP route. prepare
 * tries the three fixed account commands first, then looks for the first collection whose prefix,
 * one space and a known verb make up the whole path. The administrator flag can swap in an
 * administrative path for spam filters and zone creation. Placeholders are filled from same-named
 * flags, item identifiers come from positional arguments, and list queries come from the status
 * and search flags, each validated or form-encoded before joining. The verb and the administrative
 * switch together pick the HTTP method.
 */
#include "engine/resources.hpp"

#include <array>
#include <utility>

#include "state/endpoint.hpp"
#include "core/text.hpp"

namespace resources {

namespace {

// A fixed command answered by a GET of api_path; account_scoped says whether that path lies below
// the account.
struct AccountCommand {
    std::string_view path;
    std::string_view api_path;
    bool account_scoped;
};

constexpr std::array<AccountCommand, 3> kAccountCommands{{
    {"accounts list", "/accounts", false},
    {"capabilities", "/capabilities", true},
    {"whoami", "/me", false},
}};

struct Collection {
    std::string_view prefix;
    std::string_view path;
};

// Order matters: "workspace accounts" must be tried before "workspace".
constexpr std::array<Collection, 31> kCollections{{
    {"dns zones", "/dns/zones"},
    {"dns templates", "/dns/templates"},
    {"dns nameserver-groups", "/dns/nameserver-groups"},
    {"dns versions", "/dns/versions"},
    {"workspace accounts", "/workspaces/{workspace}/mailboxes"},
    {"workspace domains", "/workspaces/{workspace}/domains"},
    {"workspace aliases", "/workspaces/{workspace}/aliases"},
    {"workspace", "/workspaces"},
    {"domains", "/domains"},
    {"holders", "/holders"},
    {"products", "/products"},
    {"orders", "/orders"},
    {"audit-events", "/audit-events"},
    {"hosting subscriptions", "/hosting/subscriptions"},
    {"hosting aliases", "/hosting/subscriptions/{subscription}/aliases"},
    {"hosting subdomains", "/hosting/subscriptions/{subscription}/subdomains"},
    {"hosting databases", "/hosting/subscriptions/{subscription}/databases"},
    {"hosting email-addresses", "/hosting/subscriptions/{subscription}/email-addresses"},
    {"exchange mailboxes", "/exchange/mailboxes"},
    {"exchange addresses", "/exchange/mailboxes/{mailbox}/addresses"},
    {"spam filters", "/spam/filters"},
    {"billing invoices", "/billing/invoices"},
    {"billing transactions", "/billing/transactions"},
    {"billing upcoming-transactions", "/billing/upcoming-transactions"},
    {"billing items", "/billing/items"},
    {"team members", "/team/members"},
    {"team invitations", "/team/invitations"},
    {"admin servers", "/admin/servers"},
    {"admin products", "/admin/products"},
    {"admin operations", "/admin/operations"},
    {"operations", "/operations"},
}};

enum class Verb { Get, List, Create, Update, Delete, ActionsRun };

// Compared with the whole rest of the path after a prefix and one space, so "actions run" matches
// only as both words, and a verb followed by any further word matches nothing.
constexpr std::array<std::pair<std::string_view, Verb>, 6> kVerbs{{
    {"get", Verb::Get},
    {"list", Verb::List},
    {"create", Verb::Create},
    {"update", Verb::Update},
    {"delete", Verb::Delete},
    {"actions run", Verb::ActionsRun},
}};

// Each name is both the flag that supplies a value and, in braces, the placeholder that value
// replaces in a collection path.
constexpr std::array<std::string_view, 3> kPlaceholders{"workspace", "subscription", "mailbox"};

constexpr const char* kAdministrativeAction =
    "Administrative filter actions support only explicit restore-dns and delete. Review the original customer "
    "filter and keep your own operator context.";

std::optional<Verb> verb_named(std::string_view word) {
    for (const auto& [name, verb] : kVerbs)
        if (name == word) return verb;
    return std::nullopt;
}

// A positional argument the tree did not deliver reads as empty text, which
// path_segment refuses like any other unsafe identifier.
std::string_view argument(const std::vector<std::string>& arguments, std::size_t index) {
    return index < arguments.size() ? std::string_view(arguments[index]) : std::string_view();
}

// Searching resumes after the inserted text, so a replacement that itself contains the placeholder
// is not expanded again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Flags are taken in the order status, then search, and empty ones are skipped, so neither set
// gives an empty query; both set give "status=...&search=..." with each name and value
// form-encoded.
std::string query(const inventory::Matches& leaf) {
    std::string out;
    for (std::string_view name : {std::string_view("status"), std::string_view("search")}) {
        std::string value = inventory::string_flag(leaf, name);
        if (value.empty()) continue;
        if (!out.empty()) out += '&';
        out += text::form_encode(name);
        out += '=';
        out += text::form_encode(value);
    }
    return out;
}

}  // namespace

Result<std::optional<Route>> prepare(std::string_view command_path, const std::vector<std::string>& arguments,
                                     const inventory::Matches& leaf) {
    // Account commands need an exact match and carry no verb, so they are tried before any
    // collection.
    for (const auto& account : kAccountCommands)
        if (command_path == account.path)
            return Route{"GET", std::string(account.api_path), account.account_scoped};

    const Collection* row = nullptr;
    Verb verb = Verb::Get;
    // The first match wins and requires a space after the prefix. For "workspace accounts list"
    // the "workspace accounts" row matches with verb list; the later "workspace" row would leave
    // "accounts list", which is no verb.
    for (const auto& candidate : kCollections) {
        std::string_view rest = command_path;
        if (!rest.starts_with(candidate.prefix)) continue;
        rest.remove_prefix(candidate.prefix.size());
        if (!rest.starts_with(' ')) continue;
        rest.remove_prefix(1);
        if (auto found = verb_named(rest)) {
            row = &candidate;
            verb = *found;
            break;
        }
    }
    // No match is not an error: an empty optional tells the dispatcher this is not a generic
    // command.
    if (row == nullptr) return std::optional<Route>();

    // The switch exists only where the tree grafts it; reading it on any
    // other verb would let a stray value redirect an ordinary command.
    const bool administrative_spam =
        row->prefix == "spam filters" &&
        (verb == Verb::Update || verb == Verb::Delete || verb == Verb::ActionsRun) &&
        inventory::boolean_flag(leaf, "administrator");
    const bool administrative_zone =
        command_path == "dns zones create" && inventory::boolean_flag(leaf, "administrator");

    // Only the spam switch sets this; it changes the suffixes and methods below, while the zone
    // switch only swaps the base path.
    bool administrator = false;
    std::string path;
    if (administrative_spam) {
        if (verb == Verb::ActionsRun) {
            std::string_view action = argument(arguments, 1);
            // Any other action, including a missing one, is a usage error raised before any path
            // is built.
            if (action != "delete" && action != "restore-dns") return error::Error::usage(kAdministrativeAction);
        }
        path = "/admin/spam/filters";
        administrator = true;
    } else if (administrative_zone) {
        path = "/admin/dns/zones";
    } else {
        path = std::string(row->path);
    }

    // A placeholder's flag is read only when the chosen path contains it; an empty or unsafe value
    // fails in path_segment.
    for (std::string_view flag : kPlaceholders) {
        std::string placeholder = "{" + std::string(flag) + "}";
        if (path.find(placeholder) == std::string::npos) continue;
        std::string segment = TRY(endpoint::path_segment(inventory::string_flag(leaf, flag)));
        replace_all(path, placeholder, segment);
    }

    // Every verb except list and create addresses one item by the first positional argument.
    if (verb == Verb::Get || verb == Verb::Update || verb == Verb::Delete || verb == Verb::ActionsRun) {
        path += '/';
        path += TRY(endpoint::path_segment(argument(arguments, 0)));
    }
    // For example, "spam filters actions run 7 restore-dns" with the administrator flag gives
    // "/admin/spam/filters/7/actions/restore-dns" and, below, the method POST.
    if (verb == Verb::ActionsRun) {
        path += "/actions/";
        path += TRY(endpoint::path_segment(argument(arguments, 1)));
    }
    // Administrative delete and update do not act on the item path itself: delete becomes a POST
    // to "/actions/delete", and update a PUT to "/configuration".
    if (administrator && verb == Verb::Delete) path += "/actions/delete";
    if (administrator && verb == Verb::Update) path += "/configuration";

    if (verb == Verb::List) {
        std::string q = query(leaf);
        if (!q.empty()) {
            path += '?';
            path += q;
        }
    }

    std::string method;
    switch (verb) {
        case Verb::Get:
        case Verb::List:
            method = "GET";
            break;
        case Verb::Create:
        case Verb::ActionsRun:
            method = "POST";
            break;
        case Verb::Update:
            // Holders always update with PUT; every other plain collection uses PATCH.
            method = (row->prefix == "holders" || administrator) ? "PUT" : "PATCH";
            break;
        case Verb::Delete:
            method = administrator ? "POST" : "DELETE";
            break;
    }
    // Every collection route, the administrative ones included, is account-scoped, unlike some
    // account commands.
    return Route{std::move(method), std::move(path), true};
}

}  // namespace resources
