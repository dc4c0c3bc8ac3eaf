/*
 * Tests resources::prepare, which takes a command path, its positional arguments and its parsed
 * flags. It either leaves the command unclaimed, refuses it with a message, or returns a route
 * made of method, path and an account-scoped flag. matches turns each Case's flags into
 * inventory::Matches, and check judges the result against one of three outcomes. The tables cover
 * the account commands, every collection row with every verb, placeholder and identifier encoding,
 * the administrator variants and list queries. The last two tests walk inventory::table and
 * inventory::parse, so the command tree must declare exactly the flags prepare reads, and full
 * command lines must route the same way.
 */
#include "engine/resources.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "cli/inventory.hpp"

namespace {

using Words = std::vector<std::string>;
using Texts = std::vector<std::pair<std::string, std::string>>;

// Refusal text when an id, an action or a placeholder is missing, empty or dots only, or holds a
// slash, question mark or hash, whether raw or percent-encoded.
const std::string kSegment = "Provide a single safe resource ID.";
// Refusal text when a percent sign is not followed by two hex digits, as in a%zz.
const std::string kEncoding = "Invalid URL encoding.";
// Refusal text when a value is still encoded beyond the depth ResourceIdAndAction allows: seven
// layers route, eight are refused.
const std::string kNested = "Excessively nested URL encoding is refused.";
// Refusal text for an administrator actions run whose action is missing or is not exactly
// restore-dns or delete.
const std::string kAdministrative =
    "Administrative filter actions support only explicit restore-dns and delete. Review the original customer "
    "filter and keep your own operator context.";

// None: prepare returns ok with no route. Refused: it returns an error. Routed: it returns a
// route.
enum class Outcome { None, Refused, Routed };

struct Case {
    std::string path;
    Words arguments;
    Texts flags;
    bool administrator;
    Outcome outcome;
    std::string method;  // Routed
    std::string target;  // Routed: the route's path; Refused: the message
    // Expected account_scoped value of the route; only accounts list and whoami expect false.
    bool scoped = true;
};

// Builds matches the way the parser would: each pair becomes a text flag, and administrator is set
// as a boolean only when asked for, so false leaves it absent.
inventory::Matches matches(const Texts& texts, bool administrator) {
    inventory::Matches m;
    for (const auto& [name, value] : texts) m.set_text(name, value);
    if (administrator) m.set_bool("administrator", true);
    return m;
}

// Judges one Case. An unclaimed command is ok with no value. A refusal must have code 2, the exact
// message and no problem. A route must equal the expected method, path and scope together.
void check(const Case& c) {
    SCOPED_TRACE("command: " + c.path);
    auto result = resources::prepare(c.path, c.arguments, matches(c.flags, c.administrator));
    switch (c.outcome) {
        case Outcome::None:
            ASSERT_TRUE(result.ok()) << result.error().message();
            EXPECT_FALSE(result.value().has_value()) << result.value()->path;
            break;
        case Outcome::Refused:
            // Prints the route path when one came back, so an unexpected success shows where it
            // went.
            ASSERT_FALSE(result.ok()) << (result.value() ? result.value()->path : "nothing");
            EXPECT_EQ(result.error().message(), c.target);
            EXPECT_EQ(result.error().code(), 2);
            EXPECT_FALSE(result.error().problem().has_value());
            break;
        case Outcome::Routed:
            ASSERT_TRUE(result.ok()) << result.error().message();
            ASSERT_TRUE(result.value().has_value());
            // The whole Route is compared as one value, so a wrong account_scoped fails even when
            // method and path are right.
            EXPECT_EQ(*result.value(), (resources::Route{c.method, c.target, c.scoped}))
                << result.value()->method << " " << result.value()->path << " scoped "
                << result.value()->account_scoped;
            break;
    }
}

void check_all(const std::vector<Case>& cases) {
    for (const auto& c : cases) check(c);
}

// ---------------------------------------------------------------- account commands and claiming

TEST(ResourcesPrepare, AccountCommands) {
    // Account commands take fixed paths, and capabilities is the only one of them that is
    // account-scoped. The status and search flags leave accounts list unchanged.
    check_all({
        {"accounts list", {}, {}, false, Outcome::Routed, "GET", "/accounts", false},
        {"capabilities", {}, {}, false, Outcome::Routed, "GET", "/capabilities", true},
        {"whoami", {}, {}, false, Outcome::Routed, "GET", "/me", false},
        // Query flags belong to the collection lists only.
        {"accounts list", {}, {{"status", "x"}, {"search", "y"}}, false, Outcome::Routed, "GET", "/accounts", false},
    });
}

// Every path here must stay unclaimed: a change of case, an extra or missing space, a partial or
// extended path, or a verb the collection table does not offer. Claiming therefore needs an exact
// match of the whole path.
TEST(ResourcesPrepare, CommandsNotClaimed) {
    const std::vector<std::string> paths = {
        "",
        "api",
        "accounts",
        "Accounts list",
        "whoami ",
        " whoami",
        "WHOAMI",
        "capabilities list",
        "dns",
        "dns zones",
        "dns zones actions",
        "dns zones frobnicate",
        "dns zones List",
        "dns zones  list",
        "dns zones list ",
        "dns zones list extra",
        "dns zoneslist",
        "dns zones actions run now",
        "dns records list",
        "dns records delete",
        "dns schedules get",
        "workspace orders cancel",
        "workspace book delete",
        "workspace accounts drive purge",
        "workspace accounts credentials reveal",
        "hosting databases users create",
        "hosting subscriptions purge",
        "hosting subscriptions renewal list",
        "spam filters renewal cancel",
        "spam panel",
        "orders quote",
        "orders commit",
        "orders batch get",
        "operations watch",
        "operations reapprove",
        "team invitations resend",
        "domains transfer-code",
        "billing invoices download",
        "billing renewal-forecast list",
        "admin hosting servers list",
        "admin servers",
        "webhooks list",
        "context use",
        "login",
    };
    // Each path gets two arguments and no flags, and must come back ok with no route.
    for (const auto& path : paths) check({path, {"1", "2"}, {}, false, Outcome::None, "", ""});
}

// ---------------------------------------------------------------- the collection table

struct Row {
    // Words typed before the verb, such as "dns zones".
    std::string prefix;
    std::string path;  // with workspace 7, subscription 9 and mailbox m filled in
    bool all_verbs;
};

// Built once on first use and read by EveryRowAndVerb; its 31 rows match the count used in the
// inventory arithmetic.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"dns zones", "/dns/zones", true},
        {"dns templates", "/dns/templates", true},
        {"dns nameserver-groups", "/dns/nameserver-groups", true},
        {"dns versions", "/dns/versions", false},
        {"workspace accounts", "/workspaces/7/mailboxes", true},
        {"workspace domains", "/workspaces/7/domains", true},
        {"workspace aliases", "/workspaces/7/aliases", true},
        {"workspace", "/workspaces", true},
        {"domains", "/domains", true},
        {"holders", "/holders", true},
        {"products", "/products", false},
        {"orders", "/orders", true},
        {"audit-events", "/audit-events", false},
        {"hosting subscriptions", "/hosting/subscriptions", true},
        {"hosting aliases", "/hosting/subscriptions/9/aliases", true},
        {"hosting subdomains", "/hosting/subscriptions/9/subdomains", true},
        {"hosting databases", "/hosting/subscriptions/9/databases", true},
        {"hosting email-addresses", "/hosting/subscriptions/9/email-addresses", true},
        {"exchange mailboxes", "/exchange/mailboxes", true},
        {"exchange addresses", "/exchange/mailboxes/m/addresses", true},
        {"spam filters", "/spam/filters", true},
        {"billing invoices", "/billing/invoices", false},
        {"billing transactions", "/billing/transactions", false},
        {"billing upcoming-transactions", "/billing/upcoming-transactions", false},
        {"billing items", "/billing/items", false},
        {"team members", "/team/members", true},
        {"team invitations", "/team/invitations", true},
        {"admin servers", "/admin/servers", true},
        {"admin products", "/admin/products", true},
        {"admin operations", "/admin/operations", true},
        {"operations", "/operations", false},
    };
    return table;
}

TEST(ResourcesPrepare, EveryRowAndVerb) {
    // Keeps the table in step with the 31 that GenericCommandsCarryTheirFlags multiplies by.
    ASSERT_EQ(rows().size(), 31u);
    // Passed to every row. Rows whose path has no placeholder ignore these flags, as
    // RowOrderAndPrefixes also checks.
    const Texts placeholders = {{"workspace", "7"}, {"subscription", "9"}, {"mailbox", "m"}};
    for (const auto& row : rows()) {
        // holders is the only collection whose update is PUT; all others use PATCH.
        const std::string update = row.prefix == "holders" ? "PUT" : "PATCH";
        // All six verbs are checked on every row. get, update and delete append the id, while list
        // and create use the bare collection path. actions run appends the id, /actions/ and the
        // action, so 42 and sync give ".../42/actions/sync".
        check_all({
            {row.prefix + " get", {"42"}, placeholders, false, Outcome::Routed, "GET", row.path + "/42"},
            {row.prefix + " list", {}, placeholders, false, Outcome::Routed, "GET", row.path},
            {row.prefix + " create", {}, placeholders, false, Outcome::Routed, "POST", row.path},
            {row.prefix + " update", {"42"}, placeholders, false, Outcome::Routed, update, row.path + "/42"},
            {row.prefix + " delete", {"42"}, placeholders, false, Outcome::Routed, "DELETE", row.path + "/42"},
            {row.prefix + " actions run", {"42", "sync"}, placeholders, false, Outcome::Routed, "POST",
             row.path + "/42/actions/sync"},
        });
    }
}

// The longer prefix must win: "workspace accounts" over "workspace" and "admin operations" over
// "operations". Plain workspace commands take the first argument as the id, so 5 and suspend give
// /workspaces/5/actions/suspend.
TEST(ResourcesPrepare, RowOrderAndPrefixes) {
    check_all({
        {"workspace list", {}, {}, false, Outcome::Routed, "GET", "/workspaces"},
        {"workspace accounts list", {}, {{"workspace", "7"}}, false, Outcome::Routed, "GET",
         "/workspaces/7/mailboxes"},
        {"workspace actions run", {"5", "suspend"}, {}, false, Outcome::Routed, "POST",
         "/workspaces/5/actions/suspend"},
        {"operations list", {}, {}, false, Outcome::Routed, "GET", "/operations"},
        {"admin operations list", {}, {}, false, Outcome::Routed, "GET", "/admin/operations"},
        {"products get", {"3"}, {}, false, Outcome::Routed, "GET", "/products/3"},
        {"admin products get", {"3"}, {}, false, Outcome::Routed, "GET", "/admin/products/3"},
        // A placeholder flag on a collection without placeholders is not read.
        {"dns zones list", {}, {{"workspace", "a/b"}}, false, Outcome::Routed, "GET", "/dns/zones"},
    });
}

// Spot checks that the method follows the verb, with holders update as the one PUT.
TEST(ResourcesPrepare, Methods) {
    check_all({
        {"orders update", {"3"}, {}, false, Outcome::Routed, "PATCH", "/orders/3"},
        {"holders update", {"3"}, {}, false, Outcome::Routed, "PUT", "/holders/3"},
        {"holders delete", {"3"}, {}, false, Outcome::Routed, "DELETE", "/holders/3"},
        {"holders actions run", {"3", "verify"}, {}, false, Outcome::Routed, "POST", "/holders/3/actions/verify"},
        {"dns zones get", {"42"}, {}, false, Outcome::Routed, "GET", "/dns/zones/42"},
    });
}

// ---------------------------------------------------------------- placeholders and segments

TEST(ResourcesPrepare, Placeholders) {
    // Placeholders come from flags and are refused with kSegment when missing, empty, dots or
    // slashes, even percent-encoded ones. A broken escape gives kEncoding. Any other character is
    // percent-encoded, % itself included, so %41 is sent as %2541. Braces and @ are encoded too.
    check_all({
        {"workspace accounts list", {}, {}, false, Outcome::Refused, "", kSegment},
        {"workspace accounts list", {}, {{"workspace", ""}}, false, Outcome::Refused, "", kSegment},
        {"workspace domains get", {"1"}, {{"workspace", "a/b"}}, false, Outcome::Refused, "", kSegment},
        {"workspace aliases list", {}, {{"workspace", ".."}}, false, Outcome::Refused, "", kSegment},
        {"workspace aliases list", {}, {{"workspace", "%2e%2E"}}, false, Outcome::Refused, "", kSegment},
        {"workspace aliases list", {}, {{"workspace", "a%2Fb"}}, false, Outcome::Refused, "", kSegment},
        {"workspace aliases list", {}, {{"workspace", "a%zz"}}, false, Outcome::Refused, "", kEncoding},
        {"workspace aliases list", {}, {{"workspace", "a b"}}, false, Outcome::Routed, "GET",
         "/workspaces/a%20b/aliases"},
        {"workspace aliases list", {}, {{"workspace", "a+b~%41"}}, false, Outcome::Routed, "GET",
         "/workspaces/a%2Bb%7E%2541/aliases"},
        {"workspace aliases list", {}, {{"workspace", "{workspace}"}}, false, Outcome::Routed, "GET",
         "/workspaces/%7Bworkspace%7D/aliases"},
        {"hosting aliases get", {"1"}, {}, false, Outcome::Refused, "", kSegment},
        {"hosting subdomains create", {}, {{"subscription", "x?y"}}, false, Outcome::Refused, "", kSegment},
        {"hosting databases actions run", {"5", "reset"}, {{"subscription", "9"}}, false, Outcome::Routed, "POST",
         "/hosting/subscriptions/9/databases/5/actions/reset"},
        {"hosting email-addresses delete", {"e"}, {{"subscription", "sub-1"}}, false, Outcome::Routed, "DELETE",
         "/hosting/subscriptions/sub-1/email-addresses/e"},
        {"exchange addresses list", {}, {}, false, Outcome::Refused, "", kSegment},
        {"exchange addresses list", {}, {{"mailbox", "m@x"}}, false, Outcome::Routed, "GET",
         "/exchange/mailboxes/m%40x/addresses"},
        // The placeholder is checked before the resource id and the action.
        {"workspace accounts get", {"a/b"}, {{"workspace", "%zz"}}, false, Outcome::Refused, "", kEncoding},
    });
}

// Ids and actions follow the same rules as placeholders. A space becomes %20 and each byte of a
// UTF-8 character is escaped, while letters, digits and . - _ * are kept. create and list never
// read an id, so a bad one does not matter.
TEST(ResourcesPrepare, ResourceIdAndAction) {
    const std::string seven = "%25252525252541";  // "A" encoded seven times over
    const std::string eight = "%2525252525252541";
    // Encoding adds one more layer, since the percent sign becomes %25. Seven layers are therefore
    // sent with eight, and eight layers are refused with kNested.
    check_all({
        {"dns zones get", {"a b"}, {}, false, Outcome::Routed, "GET", "/dns/zones/a%20b"},
        {"dns zones get", {"zone.example-1_*"}, {}, false, Outcome::Routed, "GET", "/dns/zones/zone.example-1_*"},
        {"dns zones get", {"\xC3\xA9"}, {}, false, Outcome::Routed, "GET", "/dns/zones/%C3%A9"},
        {"dns zones get", {seven}, {}, false, Outcome::Routed, "GET", "/dns/zones/%2525252525252541"},
        {"dns zones get", {eight}, {}, false, Outcome::Refused, "", kNested},
        {"dns zones get", {""}, {}, false, Outcome::Refused, "", kSegment},
        {"dns zones get", {}, {}, false, Outcome::Refused, "", kSegment},
        {"dns zones get", {"."}, {}, false, Outcome::Refused, "", kSegment},
        {"dns zones update", {"a/b"}, {}, false, Outcome::Refused, "", kSegment},
        {"dns zones delete", {"a#b"}, {}, false, Outcome::Refused, "", kSegment},
        {"dns zones actions run", {"1", "a/b"}, {}, false, Outcome::Refused, "", kSegment},
        {"dns zones actions run", {"1"}, {}, false, Outcome::Refused, "", kSegment},
        {"dns zones actions run", {"%zz", "a/b"}, {}, false, Outcome::Refused, "", kEncoding},
        {"dns zones actions run", {"1", "re set"}, {}, false, Outcome::Routed, "POST",
         "/dns/zones/1/actions/re%20set"},
        // Create and list take no identifier, so none is checked.
        {"dns zones create", {"a/b"}, {}, false, Outcome::Routed, "POST", "/dns/zones"},
        {"dns zones list", {"a/b"}, {}, false, Outcome::Routed, "GET", "/dns/zones"},
    });
}

// ---------------------------------------------------------------- administrator variants

TEST(ResourcesPrepare, AdministratorVariants) {
    // With the administrator switch, spam filters delete becomes a POST to /actions/delete, update
    // becomes a PUT to /configuration, and actions run accepts only exactly restore-dns or delete.
    // That check comes before the id is checked. dns zones create only moves under /admin, and
    // every other command here ignores the switch.
    check_all({
        {"spam filters delete", {"12"}, {}, true, Outcome::Routed, "POST", "/admin/spam/filters/12/actions/delete"},
        {"spam filters update", {"12"}, {}, true, Outcome::Routed, "PUT", "/admin/spam/filters/12/configuration"},
        {"spam filters actions run", {"12", "restore-dns"}, {}, true, Outcome::Routed, "POST",
         "/admin/spam/filters/12/actions/restore-dns"},
        {"spam filters actions run", {"12", "delete"}, {}, true, Outcome::Routed, "POST",
         "/admin/spam/filters/12/actions/delete"},
        {"spam filters actions run", {"12", "purge"}, {}, true, Outcome::Refused, "", kAdministrative},
        {"spam filters actions run", {"12", "Restore-dns"}, {}, true, Outcome::Refused, "", kAdministrative},
        {"spam filters actions run", {"12", "delete "}, {}, true, Outcome::Refused, "", kAdministrative},
        {"spam filters actions run", {"12"}, {}, true, Outcome::Refused, "", kAdministrative},
        // Refused before any path is built, so a bad id does not win.
        {"spam filters actions run", {"a/b", "purge"}, {}, true, Outcome::Refused, "", kAdministrative},
        {"spam filters delete", {"a/b"}, {}, true, Outcome::Refused, "", kSegment},
        // Without the switch the ordinary routes apply.
        {"spam filters actions run", {"12", "purge"}, {}, false, Outcome::Routed, "POST",
         "/spam/filters/12/actions/purge"},
        {"spam filters update", {"12"}, {}, false, Outcome::Routed, "PATCH", "/spam/filters/12"},
        {"spam filters delete", {"12"}, {}, false, Outcome::Routed, "DELETE", "/spam/filters/12"},
        // These commands have no administrator switch.
        {"spam filters list", {}, {}, true, Outcome::Routed, "GET", "/spam/filters"},
        {"spam filters get", {"12"}, {}, true, Outcome::Routed, "GET", "/spam/filters/12"},
        {"spam filters create", {}, {}, true, Outcome::Routed, "POST", "/spam/filters"},
        {"dns zones update", {"1"}, {}, true, Outcome::Routed, "PATCH", "/dns/zones/1"},
        {"dns zones delete", {"1"}, {}, true, Outcome::Routed, "DELETE", "/dns/zones/1"},
        {"dns templates create", {}, {}, true, Outcome::Routed, "POST", "/dns/templates"},
        {"holders update", {"3"}, {}, true, Outcome::Routed, "PUT", "/holders/3"},
        {"orders delete", {"3"}, {}, true, Outcome::Routed, "DELETE", "/orders/3"},
        // The zone variant changes the path only.
        {"dns zones create", {}, {}, true, Outcome::Routed, "POST", "/admin/dns/zones"},
        {"dns zones create", {}, {}, false, Outcome::Routed, "POST", "/dns/zones"},
    });
}

// ---------------------------------------------------------------- list queries

TEST(ResourcesPrepare, ListQuery) {
    // Only list adds a query. status always comes before search whatever the flag order, and empty
    // values are dropped. Spaces become +, letters, digits and * - . _ stay as they are, and every
    // other byte is escaped, including ~ and NUL. limit and cursor are never added.
    check_all({
        {"dns zones list", {}, {}, false, Outcome::Routed, "GET", "/dns/zones"},
        {"dns zones list", {}, {{"status", ""}, {"search", ""}}, false, Outcome::Routed, "GET", "/dns/zones"},
        {"dns zones list", {}, {{"status", ""}, {"search", "two words"}}, false, Outcome::Routed, "GET",
         "/dns/zones?search=two+words"},
        {"dns zones list", {}, {{"status", "active"}}, false, Outcome::Routed, "GET", "/dns/zones?status=active"},
        {"dns zones list", {}, {{"search", "x"}, {"status", "active"}}, false, Outcome::Routed, "GET",
         "/dns/zones?status=active&search=x"},
        {"workspace aliases list", {}, {{"workspace", "7"}, {"status", "active"}}, false, Outcome::Routed, "GET",
         "/workspaces/7/aliases?status=active"},
        {"domains list", {}, {{"search", "a&b=c/d?e#f"}}, false, Outcome::Routed, "GET",
         "/domains?search=a%26b%3Dc%2Fd%3Fe%23f"},
        {"domains list", {}, {{"search", "AZaz09*-._"}}, false, Outcome::Routed, "GET", "/domains?search=AZaz09*-._"},
        {"domains list", {}, {{"search", "+%~!'()"}}, false, Outcome::Routed, "GET",
         "/domains?search=%2B%25%7E%21%27%28%29"},
        {"domains list", {}, {{"search", " \t\n"}}, false, Outcome::Routed, "GET", "/domains?search=+%09%0A"},
        {"domains list", {}, {{"search", "caf\xC3\xA9 \xE2\x82\xAC"}}, false, Outcome::Routed, "GET",
         "/domains?search=caf%C3%A9+%E2%82%AC"},
        {"domains list", {}, {{"search", std::string("a\0b", 3)}}, false, Outcome::Routed, "GET",
         "/domains?search=a%00b"},
        // Only list carries the query.
        {"dns zones get", {"1"}, {{"status", "active"}}, false, Outcome::Routed, "GET", "/dns/zones/1"},
        {"dns zones create", {}, {{"search", "x"}}, false, Outcome::Routed, "POST", "/dns/zones"},
        {"dns zones delete", {"1"}, {{"status", "x"}}, false, Outcome::Routed, "DELETE", "/dns/zones/1"},
        // Paging belongs to the paged reader.
        {"dns zones list", {}, {{"limit", "5"}, {"cursor", "c"}}, false, Outcome::Routed, "GET", "/dns/zones"},
    });
}

// ---------------------------------------------------------------- the command tree offers what is read

bool has_own_flag(const inventory::CommandEntry& e, std::string_view name, std::string_view type) {
    // Looks up the first flag with this name. It passes only when the type matches, the flag is
    // not persistent, and the default text is "[]" for a stringArray or empty otherwise. A missing
    // flag gives false.
    for (unsigned k = 0; k < e.flag_count; ++k)
        if (e.flags[k].name == name)
            return e.flags[k].type == type && !e.flags[k].persistent && e.flags[k].default_text ==
                   (type == "stringArray" ? "[]" : "");
    return false;
}

// For every command that prepare claims, the inventory must mark it runnable and give it exactly
// the flags that match its verb, no more and no fewer.
TEST(ResourcesInventory, GenericCommandsCarryTheirFlags) {
    const auto& t = inventory::table();
    unsigned generic = 0, lists = 0, changes = 0, deletes = 0;
    for (unsigned i = 0; i < t.count; ++i) {
        const auto& e = t.commands[i];
        // Called with no arguments or flags. A claimed command either routes or is refused for a
        // missing id, and both count; only ok with no route means unclaimed.
        auto claimed = resources::prepare(e.path, {}, inventory::Matches());
        if (claimed.ok() && !claimed.value().has_value()) continue;
        SCOPED_TRACE(std::string(e.path));
        EXPECT_TRUE(e.runnable);
        ++generic;
        const std::string_view path = e.path;
        // accounts list is left out because it reads no query flags, as AccountCommands shows.
        const bool list = path.ends_with(" list") && path != "accounts list";
        const bool change = path.ends_with(" create") || path.ends_with(" update") || path.ends_with(" delete") ||
                            path.ends_with(" actions run");
        // --version belongs to update, delete and actions run but not create.
        const bool versioned = change && !path.ends_with(" create");
        const bool deletion = path.ends_with(" delete");
        lists += list;
        changes += change;
        deletes += deletion;
        EXPECT_EQ(has_own_flag(e, "status", "string"), list);
        EXPECT_EQ(has_own_flag(e, "search", "string"), list);
        EXPECT_EQ(has_own_flag(e, "from-file", "string"), change);
        EXPECT_EQ(has_own_flag(e, "set", "stringArray"), change);
        EXPECT_EQ(has_own_flag(e, "version", "string"), versioned);
        EXPECT_EQ(has_own_flag(e, "confirm-resource", "string"), deletion);
    }
    // Three account commands, get and list for each of the 31 rows, and create, update, delete and
    // actions run for the 23 rows whose all_verbs is true: 3 + 62 + 92 = 157.
    EXPECT_EQ(generic, 3u + 31u * 2u + 23u * 4u);
    EXPECT_EQ(lists, 31u);
    EXPECT_EQ(changes, 23u * 4u);
    EXPECT_EQ(deletes, 23u);
}

// Full argument vectors go through inventory::parse, then prepare. Flags that prepare does not
// read, such as --version, --set, --from-file and --confirm-resource, must not change the route,
// and each route is account-scoped.
TEST(ResourcesInventory, ParsedCommandLines) {
    struct Line {
        Words args;
        std::string method;
        std::string path;
    };
    const std::vector<Line> lines = {
        {{"dns", "zones", "list", "--status", "active", "--search", "two words"}, "GET",
         "/dns/zones?status=active&search=two+words"},
        {{"workspace", "aliases", "list", "--workspace", "7", "--search", "x"}, "GET",
         "/workspaces/7/aliases?search=x"},
        {{"hosting", "databases", "actions", "run", "5", "reset", "--subscription", "9", "--version", "v"}, "POST",
         "/hosting/subscriptions/9/databases/5/actions/reset"},
        {{"holders", "update", "3", "--set", "a=b", "--set", "c=d", "--from-file", "-"}, "PUT", "/holders/3"},
        {{"spam", "filters", "delete", "12", "--administrator", "--confirm-resource", "12"}, "POST",
         "/admin/spam/filters/12/actions/delete"},
        {{"dns", "zones", "create", "--administrator"}, "POST", "/admin/dns/zones"},
    };
    for (const auto& line : lines) {
        auto parsed = inventory::parse(line.args);
        ASSERT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
        // The parsed leaf already holds the matches, so no helper builds them here.
        auto route = resources::prepare(parsed.path, parsed.arguments, parsed.leaf);
        ASSERT_TRUE(route.ok()) << route.error().message();
        ASSERT_TRUE(route.value().has_value()) << parsed.path;
        EXPECT_EQ(*route.value(), (resources::Route{line.method, line.path, true}));
    }
}

}  // namespace
