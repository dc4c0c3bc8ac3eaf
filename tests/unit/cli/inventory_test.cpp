/*
 * Tests the generated command inventory: a compiled table of every command path with its help,
 * flags, accepted argument counts and aliases, and the parser, help, value parsers and completion
 * built on it. The table tests pin exact totals. A walk over every path checks that each one
 * parses and shows help. Further tests cover flag values, argument counts, exact error text, the
 * bool, integer and duration parsers, and the bash, zsh, fish and powershell scripts. The last
 * test runs the Python generator (scripts/gen_inventory.py) on broken JSON documents and expects
 * its error messages.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/inventory.hpp"

namespace {

using Words = std::vector<std::string>;
using Kind = inventory::Parsed::Kind;

// The long help that both the excluded group and its leaf commands start with, followed by a blank
// line in their help output.
const std::string kExcludedLong =
    "Exchange is excluded from this API and CLI release. No profile, token or general API permission enables "
    "these archived commands.";

inventory::Parsed parse(const Words& args) { return inventory::parse(args); }

// Records a failure when help_text fails and returns "", so the find checks that follow fail
// instead of reading a missing value.
std::string help(const Words& words) {
    auto r = inventory::help_text(words);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::string();
}

// The empty root path adds no extra word before " --help"; "dns" adds " dns" after the program
// name.
std::string hint(const std::string& path) {
    return "\nRun 'orvanta" + (path.empty() ? "" : " " + path) + " --help' for usage.";
}

// Linear search by exact path over the compiled table; gives nullptr when no entry matches.
const inventory::CommandEntry* entry(std::string_view path) {
    const auto& t = inventory::table();
    for (unsigned i = 0; i < t.count; ++i)
        if (t.commands[i].path == path) return &t.commands[i];
    return nullptr;
}

std::vector<unsigned> counts(const inventory::CommandEntry& e) {
    // Copies the entry's arg_count_count accepted counts into a vector so whole lists can be
    // compared.
    return std::vector<unsigned>(e.arg_counts, e.arg_counts + e.arg_count_count);
}

// ---------------------------------------------------------------- the compiled inventory

TEST(InventoryTable, Counts) {
    // These totals pin the generated table, so adding or removing a command means updating them.
    // Every path must be unique, no entry hidden, each group must accept any count from 0 to 8,
    // and no stored flag may be marked inherited.
    const auto& t = inventory::table();
    ASSERT_EQ(t.count, 476u);
    EXPECT_EQ(t.commands[t.root].path, "");
    EXPECT_FALSE(t.source_revision.empty());
    const std::vector<unsigned> any{0, 1, 2, 3, 4, 5, 6, 7, 8};
    unsigned groups = 0, runnable = 0, none = 0, one = 0, two = 0, excluded = 0, aliased = 0;
    std::set<std::string_view> seen;
    for (unsigned i = 0; i < t.count; ++i) {
        const auto& e = t.commands[i];
        EXPECT_TRUE(seen.insert(e.path).second) << e.path;
        EXPECT_FALSE(e.hidden) << e.path;
        if (e.runnable) {
            ++runnable;
            const auto c = counts(e);
            none += c == std::vector<unsigned>{0};
            one += c == std::vector<unsigned>{1};
            two += c == std::vector<unsigned>{2};
        } else {
            ++groups;
            EXPECT_EQ(counts(e), any) << e.path;
        }
        // Padding with spaces makes the search match whole words only, so a path that starts, ends
        // or consists of the excluded word is counted, while a longer word containing it is not.
        if (std::string(" ").append(e.path).append(" ").find(" exchange ") != std::string::npos) ++excluded;
        aliased += e.alias_count > 0;
        for (unsigned k = 0; k < e.flag_count; ++k) EXPECT_FALSE(e.flags[k].inherited) << e.path;
    }
    EXPECT_EQ(groups, 121u);
    EXPECT_EQ(runnable, 355u);
    EXPECT_EQ(none, 120u);
    EXPECT_EQ(one, 200u);
    EXPECT_EQ(two, 33u);
    EXPECT_EQ(excluded, 50u);
    EXPECT_EQ(aliased, 2u);
    // PositionalCounts accepts ten arguments for this command, so a list ending at 8 does not cap
    // the count at 8.
    EXPECT_EQ(counts(*entry("admin wefact review-import")), (std::vector<unsigned>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(counts(*entry("help")), any);
    EXPECT_TRUE(entry("help")->runnable);
    ASSERT_EQ(entry("profiles")->alias_count, 1u);
    EXPECT_EQ(entry("profiles")->aliases[0], "profile");
    ASSERT_EQ(entry("admin companies")->alias_count, 1u);
    EXPECT_EQ(entry("admin companies")->aliases[0], "accounts");
    EXPECT_EQ(inventory::paths().size(), 476u);
    EXPECT_EQ(inventory::paths().front(), "");
}

TEST(InventoryTable, RootAndBuiltInTexts) {
    const auto* root = entry("");
    EXPECT_EQ(root->short_help, "Manage your Orvanta services and integrations");
    EXPECT_EQ(root->long_help,
              "Orvanta CLI uses the same account permissions, billing and services as the portal.\n"
              "Start with orvanta login, then orvanta accounts list. Use --output json in scripts.");
    // All 18 root flags are persistent, so every command below the root accepts them.
    EXPECT_EQ(root->flag_count, 18u);
    for (unsigned k = 0; k < root->flag_count; ++k) EXPECT_TRUE(root->flags[k].persistent);
    struct Case {
        const char* path;
        const char* short_help;
    };
    const Case cases[] = {
        {"login", "Connect this CLI through your browser and system keychain"},
        {"api", "Call an account-scoped API path; writes still require a published capability"},
        {"completion", "Generate shell completion without contacting the API"},
        {"version", "Print CLI version"},
        {"help", "Help about any command"},
    };
    for (const auto& c : cases) EXPECT_EQ(entry(c.path)->short_help, c.short_help);
}

// Every bool default must pass the bool parser, so an empty bool default would fail. For other
// types, an empty or "[]" default is skipped, integers and durations are checked, and other types
// are not checked.
TEST(InventoryTable, EveryDefaultPassesItsParser) {
    const auto& t = inventory::table();
    for (unsigned i = 0; i < t.count; ++i) {
        const auto& e = t.commands[i];
        for (unsigned k = 0; k < e.flag_count; ++k) {
            const auto& f = e.flags[k];
            const std::string where = std::string(e.path) + " --" + std::string(f.name);
            if (f.type == "bool") {
                EXPECT_TRUE(inventory::parse_bool_flag(f.default_text).ok()) << where;
            } else if (f.default_text.empty() || f.default_text == "[]") {
                continue;
            } else if (f.type == "int" || f.type == "int64") {
                EXPECT_TRUE(inventory::parse_integer_flag(f.default_text).ok()) << where;
            } else if (f.type == "duration") {
                EXPECT_TRUE(inventory::parse_duration_flag(f.default_text).ok()) << where;
            }
        }
    }
}

// ---------------------------------------------------------------- every path

TEST(InventoryTree, EveryPathParses) {
    // Each path must show help at the same path. A group given bare must fail with its help text,
    // which lacks only the final newline. A runnable command given its smallest accepted count of
    // placeholder arguments must run with exactly that many.
    const auto& t = inventory::table();
    for (unsigned i = 0; i < t.count; ++i) {
        const auto& e = t.commands[i];
        const std::string path(e.path);
        Words words;
        // Splits on single spaces: "dns records list" gives three words, and the empty root path
        // gives none.
        for (std::size_t start = 0; !path.empty();) {
            const std::size_t space = path.find(' ', start);
            words.push_back(path.substr(start, space - start));
            if (space == std::string::npos) break;
            start = space + 1;
        }
        Words help_args = words;
        help_args.push_back("--help");
        auto help = parse(help_args);
        EXPECT_EQ(help.kind, Kind::Display) << path << ": " << help.text;
        EXPECT_EQ(help.path, path);
        if (!e.runnable) {
            auto bare = parse(words);
            EXPECT_EQ(bare.kind, Kind::UsageError) << path;
            EXPECT_EQ(bare.text + "\n", help.text) << path;
            continue;
        }
        Words args = words;
        // The counts come in ascending order (the generator refuses any other order), so the first
        // one is the smallest.
        const unsigned need = e.arg_counts[0];
        for (unsigned k = 0; k < need; ++k) args.push_back("v" + std::to_string(k));
        auto run = parse(args);
        EXPECT_EQ(run.kind, Kind::Run) << path << ": " << run.text;
        EXPECT_EQ(run.path, path);
        EXPECT_EQ(run.arguments.size(), need) << path;
    }
}

// ---------------------------------------------------------------- command line behaviour

TEST(InventoryParse, RootAndGroups) {
    // A bare root fails with help that starts with its long help, while --build-info alone runs
    // the root with an empty path.
    auto bare = parse({});
    EXPECT_EQ(bare.kind, Kind::UsageError);
    EXPECT_EQ(bare.text.rfind(std::string(entry("")->long_help) + "\n\nUsage:\n", 0), 0u) << bare.text;

    auto build_info = parse({"--build-info"});
    ASSERT_EQ(build_info.kind, Kind::Run) << build_info.text;
    EXPECT_EQ(build_info.path, "");
    EXPECT_TRUE(inventory::boolean_flag(build_info.leaf, "build-info"));

    auto dns = parse({"dns"});
    EXPECT_EQ(dns.kind, Kind::UsageError);
    EXPECT_EQ(dns.path, "dns");
    EXPECT_EQ(dns.text + "\n", help({"dns"}));

    auto unknown = parse({"dns", "nope"});
    EXPECT_EQ(unknown.kind, Kind::UsageError);
    EXPECT_EQ(unknown.text, "Error: unknown command \"nope\" for \"orvanta dns\"" + hint("dns"));
}

// Alias words resolve to the real path, and excluded commands still parse and run. Help lists only
// real names, and the excluded group is left out of it. The leading and trailing spaces make the
// match a listing row: "  profile " does not match inside "  profiles ".
TEST(InventoryParse, AliasesAndExclusion) {
    struct Case {
        Words args;
        std::string path;
    };
    const Case cases[] = {
        {{"profile", "list"}, "profiles list"},
        {{"admin", "accounts", "list"}, "admin companies list"},
        {{"exchange", "mailboxes", "list"}, "exchange mailboxes list"},
        {{"admin", "exchange", "servers", "get", "1"}, "admin exchange servers get"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.args);
        EXPECT_EQ(r.kind, Kind::Run) << r.text;
        EXPECT_EQ(r.path, c.path);
    }
    auto root_help = help({});
    auto admin_help = help({"admin"});
    EXPECT_EQ(root_help.find("  profile "), std::string::npos);
    EXPECT_NE(root_help.find("  profiles "), std::string::npos);
    EXPECT_EQ(root_help.find("  exchange "), std::string::npos);
    EXPECT_EQ(admin_help.find("  accounts "), std::string::npos);
    EXPECT_NE(admin_help.find("  companies "), std::string::npos);
    EXPECT_EQ(admin_help.find("  exchange "), std::string::npos);

    auto excluded = parse({"exchange", "mailboxes", "list", "--help"});
    EXPECT_EQ(excluded.kind, Kind::Display);
    EXPECT_EQ(excluded.text.rfind(kExcludedLong + "\n\n", 0), 0u) << excluded.text;
    auto group = help({"exchange"});
    EXPECT_EQ(group.rfind(kExcludedLong + "\n\n", 0), 0u);
    // Every child of the excluded group is hidden, so its help has no command section.
    EXPECT_EQ(group.find("Available Commands:"), std::string::npos) << "every child is hidden";
    // The shown path has its short help replaced by the exclusion notice.
    EXPECT_EQ(inventory::build("exchange mailboxes").short_help,
              "Exchange is excluded from this release; its integration will be rebuilt separately.");
}

TEST(InventoryParse, FlagValues) {
    struct Case {
        Words args;
        const char* flag;
        std::string text;
    };
    // string_flag returns text in one normal form: durations become whole nanoseconds ("1m30s"
    // gives 90000000000ns) and integers become decimal ("0x1F" gives 31). An undeclared name, or a
    // bool read as text, gives "".
    const Case cases[] = {
        {{"whoami"}, "limit", "100"},
        {{"whoami"}, "timeout", "300000000000ns"},
        {{"whoami", "--timeout", "1m30s"}, "timeout", "90000000000ns"},
        {{"whoami", "--limit", "5", "--limit", "7"}, "limit", "7"},
        {{"whoami", "--limit", "-5"}, "limit", "-5"},
        {{"whoami", "--limit=0x1F"}, "limit", "31"},
        {{"whoami"}, "output", ""},
        {{"whoami", "-o", "json"}, "output", "json"},
        {{"--output", "yaml", "whoami"}, "output", "yaml"},
        {{"api", "/x"}, "method", "GET"},
        {{"api", "-X", "POST", "/x"}, "method", "POST"},
        {{"api", "/x", "--confirm-original-operation", "0f8fad5b-d9cb-469f-a165-70867728950e"},
         "confirm-original-operation", "0f8fad5b-d9cb-469f-a165-70867728950e"},
        {{"dns", "records", "create", "zone"}, "ttl", "3600"},
        {{"dns", "records", "create", "zone"}, "priority", "-1"},
        {{"dns", "records", "create", "zone", "--priority", "-2"}, "priority", "-2"},
        {{"dns", "records", "export", "zone"}, "format", "bind"},
        {{"hosting", "subscriptions", "credentials", "reset", "1"}, "kind", "ftp"},
        {{"workspace", "accounts", "drive", "purge", "1"}, "expected-used-bytes", "-1"},
        {{"admin", "domains", "registrar", "sync", "step", "r"}, "page-cursor", "0"},
        {{"admin", "wefact", "contacts"}, "offset", "0"},
        {{"hosting", "aliases", "list", "--subscription", "9"}, "subscription", "9"},
        {{"workspace", "book", "--workspace", "3", "theme"}, "workspace", "3"},
        {{"whoami"}, "version", ""},  // not declared
        {{"whoami"}, "yes", ""},      // a bool read as text
    };
    for (const auto& c : cases) {
        auto r = parse(c.args);
        ASSERT_EQ(r.kind, Kind::Run) << c.flag << ": " << r.text;
        EXPECT_EQ(inventory::string_flag(r.leaf, c.flag), c.text) << c.flag;
    }
}

TEST(InventoryParse, BoolsAndLists) {
    struct Case {
        Words args;
        bool yes;
    };
    // "T" is accepted because the bool parser takes it. A bool never takes the next word, so
    // "false" becomes an unexpected argument. "wait" is undeclared and "limit" is not a bool, so
    // both read as false.
    const Case cases[] = {
        {{"whoami"}, false},
        {{"whoami", "--yes"}, true},
        {{"whoami", "--yes=false"}, false},
        {{"whoami", "--yes=T"}, true},
        {{"--yes", "whoami"}, true},
    };
    for (const auto& c : cases) {
        auto r = parse(c.args);
        ASSERT_EQ(r.kind, Kind::Run) << r.text;
        EXPECT_EQ(inventory::boolean_flag(r.leaf, "yes"), c.yes);
        EXPECT_FALSE(inventory::boolean_flag(r.leaf, "wait"));
        EXPECT_FALSE(inventory::boolean_flag(r.leaf, "limit"));  // not a bool
    }
    auto separate = parse({"whoami", "--yes", "false"});
    EXPECT_EQ(separate.kind, Kind::UsageError);
    EXPECT_EQ(separate.text,
              "Error: unexpected argument \"false\" for \"orvanta whoami\": it accepts no arguments" + hint("whoami"));

    // --fields splits on commas and adds up across repeats; --set keeps each word whole, even
    // "-x=1". Positionals also appear under "arguments".
    auto lists = parse({"api", "/x", "--fields", "a,b", "--fields", "c", "--set", "a=1,b=2", "--set", "-x=1"});
    ASSERT_EQ(lists.kind, Kind::Run) << lists.text;
    EXPECT_EQ(inventory::strings_flag(lists.leaf, "fields"), (Words{"a", "b", "c"}));
    EXPECT_EQ(inventory::strings_flag(lists.leaf, "set"), (Words{"a=1,b=2", "-x=1"}));
    EXPECT_EQ(inventory::strings_flag(lists.leaf, "arguments"), Words{"/x"});
    EXPECT_EQ(inventory::strings_flag(lists.leaf, "yes"), Words{});
    EXPECT_EQ(inventory::strings_flag(lists.leaf, "scope"), Words{});  // not declared on api
    EXPECT_EQ(lists.arguments, Words{"/x"});
}

TEST(InventoryParse, PositionalCounts) {
    struct Case {
        Words args;
        bool ok;
        std::string error;
    };
    // Counts are checked against each command's accepted list. Too few or too many give the exact
    // messages here, while help and review-import take many words, and "operations watch" runs
    // without its argument.
    const std::string import = "admin wefact review-import";
    const Case cases[] = {
        {{"whoami", "extra"}, false,
         "Error: unexpected argument \"extra\" for \"orvanta whoami\": it accepts no arguments" + hint("whoami")},
        {{"admin", "wefact", "review-import", "1"}, true, ""},
        {{"admin", "wefact", "review-import", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, true, ""},
        {{"dns", "records", "delete", "zone", "record"}, true, ""},
        {{"dns", "records", "delete", "zone"}, false,
         "Error: too few arguments for \"orvanta dns records delete\": at least 2 needed, 1 given" +
             hint("dns records delete")},
        {{"dns", "records", "list", "a", "b"}, false,
         "Error: too many arguments for \"orvanta dns records list\": at most 1 accepted, 2 given" +
             hint("dns records list")},
        {{"help", "a", "b", "c", "d", "e", "f", "g", "h", "i"}, true, ""},
        {{"operations", "watch"}, true, ""},  // absent: the command decides
    };
    for (const auto& c : cases) {
        auto r = parse(c.args);
        EXPECT_EQ(r.kind, c.ok ? Kind::Run : Kind::UsageError) << r.text;
        if (!c.ok) {
            EXPECT_EQ(r.text, c.error);
        }
    }
}

TEST(InventoryParse, OwnLimitReplacesGlobal) {
    struct Case {
        Words args;
        std::string limit;
    };
    // Only these leaves declare their own limit (25 or 50); the others see the root's 100. A root
    // --limit written before the path sets the leaf's own flag as well.
    const Case cases[] = {
        {{"admin", "companies", "resources", "1", "workspaces"}, "25"},
        {{"admin", "legacy-payments", "list"}, "50"},
        {{"admin", "portal-logs", "list"}, "50"},
        {{"hosting", "subscriptions", "renewal", "list", "1"}, "25"},
        {{"spam", "filters", "renewal", "list", "1"}, "25"},
        {{"exchange", "mailboxes", "renewal", "list", "1"}, "25"},
        {{"admin", "companies", "list"}, "100"},
        {{"admin", "portal-logs", "get", "1"}, "100"},
        {{"--limit", "9", "admin", "portal-logs", "list"}, "9"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.args);
        ASSERT_EQ(r.kind, Kind::Run) << r.text;
        EXPECT_EQ(inventory::string_flag(r.leaf, "limit"), c.limit) << r.path;
    }
}

TEST(InventoryParse, PathSpecificFlags) {
    struct Case {
        Words args;
        bool ok;
    };
    // Some flags exist only on certain leaves: the drive flag on purge and cancel but not status,
    // the registrar flag on run but not step. --build-info is a plain switch, so "=true" is
    // refused.
    const Case cases[] = {
        {{"workspace", "accounts", "drive", "purge", "1", "--continue-original-drive", "u"}, true},
        {{"workspace", "accounts", "drive", "cancel", "1", "--continue-original-drive", "u"}, true},
        {{"workspace", "accounts", "drive", "status", "1", "--continue-original-drive", "u"}, false},
        {{"admin", "domains", "registrar", "sync", "run", "r", "--confirm-failed-operation", "u"}, true},
        {{"admin", "domains", "registrar", "sync", "step", "r", "--confirm-failed-operation", "u"}, false},
        {{"whoami", "--confirm-original-operation", "u"}, true},
        {{"whoami", "--build-info"}, true},
        {{"whoami", "--build-info=true"}, false},  // a plain switch
    };
    for (const auto& c : cases) {
        auto r = parse(c.args);
        // Every case has at least four words; the fourth only labels the failure message.
        EXPECT_EQ(r.kind, c.ok ? Kind::Run : Kind::UsageError) << c.args[3] << ": " << r.text;
    }
    auto purge = help({"workspace", "accounts", "drive", "purge"});
    // A declared value name such as INTENT_UUID takes the place of the type after the flag name.
    EXPECT_NE(purge.find("      --continue-original-drive INTENT_UUID   Explicitly resume"), std::string::npos)
        << purge;
}

TEST(InventoryParse, ValueErrors) {
    struct Case {
        Words args;
        std::string message;
    };
    // The messages come straight from the value parsers, with the hint of the leaf where parsing
    // stopped. --ttl exists on records create (see FlagValues) but not on list.
    const Case cases[] = {
        {{"dns", "records", "list", "zone", "--limit", "1__0"},
         "invalid value \"1__0\" for --limit: Expected a signed 64-bit integer."},
        {{"dns", "records", "list", "zone", "--timeout", "1d"},
         "invalid value \"1d\" for --timeout: Expected a valid signed duration in ns, us, \xC2\xB5s, \xCE\xBCs, ms, s, m "
         "or h."},
        {{"dns", "records", "list", "zone", "--yes=yes"}, "invalid value \"yes\" for --yes: Expected a boolean value."},
        {{"dns", "records", "list", "zone", "--limit"}, "flag needs an argument: --limit"},
        {{"dns", "records", "list", "zone", "--ttl", "5"}, "unknown flag \"--ttl\""},
    };
    // A group's global flag is known only from that group down.
    auto early = parse({"workspace", "--workspace", "3", "book", "theme"});
    // At the workspace group the flag is still unknown, so the hint names that group; FlagValues
    // shows it accepted after "book".
    EXPECT_EQ(early.kind, Kind::UsageError);
    EXPECT_EQ(early.text, "Error: unknown flag \"--workspace\"" + hint("workspace"));
    for (const auto& c : cases) {
        auto r = parse(c.args);
        EXPECT_EQ(r.kind, Kind::UsageError);
        EXPECT_EQ(r.text, "Error: " + c.message + hint("dns records list"));
    }
}

TEST(InventoryParse, GraftedCommands) {
    struct Case {
        Words args;
        std::string path;
    };
    // Grafted commands have paths of their own and show their help.
    const Case cases[] = {
        {{"dns", "schedules", "review", "--help"}, "dns schedules review"},
        {{"dns", "change-plans", "get", "--help"}, "dns change-plans get"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.args);
        EXPECT_EQ(r.kind, Kind::Display) << r.text;
        EXPECT_EQ(r.path, c.path);
    }
    // A graft may change a command's own help; its parent's list shows that.
    auto records = help({"dns", "records"});
    // The parent's command listing shows the short help as the graft changed it.
    EXPECT_NE(records.find("  create   Apply one DNS record change through the portal\n"), std::string::npos) << records;
}

// ---------------------------------------------------------------- value parsers

TEST(InventoryValues, Bool) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: refused
    };
    // Only these twelve spellings are accepted, normalised to "true" or "false". Mixed case like
    // "tRUE", words like "yes" or "on", the empty string and a leading space all fail with code 2.
    const Case cases[] = {
        {"1", "true"},     {"t", "true"},     {"T", "true"},      {"TRUE", "true"},   {"true", "true"},
        {"True", "true"},  {"0", "false"},    {"f", "false"},     {"F", "false"},     {"FALSE", "false"},
        {"false", "false"}, {"False", "false"}, {"tRUE", nullptr}, {"yes", nullptr},   {"on", nullptr},
        {"", nullptr},     {" true", nullptr}, {"2", nullptr},
    };
    for (const auto& c : cases) {
        auto r = inventory::parse_bool_flag(c.in);
        if (c.out) {
            ASSERT_TRUE(r.ok()) << c.in;
            EXPECT_EQ(*r, c.out);
        } else {
            ASSERT_FALSE(r.ok()) << c.in;
            EXPECT_EQ(r.error().message(), "Expected a boolean value.");
            EXPECT_EQ(r.error().code(), 2);
        }
    }
}

TEST(InventoryValues, Integer) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Takes a sign, 0b, 0o or 0x in either case, and single underscores between digits or right
    // after a prefix ("0x_1f" passes, "0x__1" and "1__0" fail). A leading zero still means decimal
    // ("017" gives 17, "08" gives 8). The range is exactly int64, so one past either end fails.
    // The output is canonical decimal, and "-0" gives "0".
    const Case cases[] = {
        {"7", "7"},
        {"+7", "7"},
        {"-0", "0"},
        {"0", "0"},
        {"-12", "-12"},
        {"0b101", "5"},
        {"0B101", "5"},
        {"0o17", "15"},
        {"0O17", "15"},
        {"017", "17"},
        {"0600", "600"},
        {"-010", "-10"},
        {"08", "8"},
        {"0x1F", "31"},
        {"0X1f", "31"},
        {"0x_1f", "31"},
        {"1_000", "1000"},
        {"0_7", "7"},
        {"007", "7"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854775807", "9223372036854775807"},
        {"0x7fffffffffffffff", "9223372036854775807"},
        {"-0x8000000000000000", "-9223372036854775808"},
        {"1__0", nullptr},
        {"_1", nullptr},
        {"1_", nullptr},
        {"0x", nullptr},
        {"0x_", nullptr},
        {"0x__1", nullptr},
        {"09a", nullptr},
        {"0b2", nullptr},
        {"1.5", nullptr},
        {" 1", nullptr},
        {"1 ", nullptr},
        {"", nullptr},
        {"+", nullptr},
        {"-", nullptr},
        {"+-1", nullptr},
        {"1e3", nullptr},
        {"9223372036854775808", nullptr},
        {"-9223372036854775809", nullptr},
        {"99999999999999999999", nullptr},
    };
    for (const auto& c : cases) {
        auto r = inventory::parse_integer_flag(c.in);
        if (c.out) {
            ASSERT_TRUE(r.ok()) << c.in;
            EXPECT_EQ(*r, c.out) << c.in;
        } else {
            ASSERT_FALSE(r.ok()) << c.in << " gave " << *r;
            EXPECT_EQ(r.error().message(), "Expected a signed 64-bit integer.");
        }
    }
}

TEST(InventoryValues, Duration) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A unit is needed unless the value is a bare zero, and "00" is refused. Digits may be on
    // either side of the point ("1.s", ".5s") but not both missing. Digits finer than a nanosecond
    // are dropped. The total must fit in int64 nanoseconds: 2562048h is 9223372800 s, which is
    // past the limit. Units are case-sensitive ("1S" fails).
    const Case cases[] = {
        {"5m0s", "300000000000ns"},
        {"1h30m", "5400000000000ns"},
        {".5s", "500000000ns"},
        {"1.s", "1000000000ns"},
        {"1.5h", "5400000000000ns"},
        {"-1.5h", "-5400000000000ns"},
        {"+2s", "2000000000ns"},
        {"0", "0ns"},
        {"-0", "0ns"},
        {"+0", "0ns"},
        {"-0s", "0ns"},
        {"1ns", "1ns"},
        {"1us", "1000ns"},
        {"1\xC2\xB5s", "1000ns"},
        {"1\xCE\xBCs", "1000ns"},
        {"1ms", "1000000ns"},
        {"2h45m30.5s", "9930500000000ns"},
        {"1.0000000000000000000000001s", "1000000000ns"},
        {"9223372036854775807ns", "9223372036854775807ns"},
        {"-9223372036854775808ns", "-9223372036854775808ns"},
        {"9223372036854775808ns", nullptr},
        {"9223372036854775809ns", nullptr},
        {"2562048h", nullptr},
        {"1", nullptr},
        {"1.5", nullptr},
        {"1 s", nullptr},
        {"1d", nullptr},
        {"", nullptr},
        {"-", nullptr},
        {"s", nullptr},
        {".s", nullptr},
        {"00", nullptr},
        {"1s ", nullptr},
        {"1S", nullptr},
    };
    for (const auto& c : cases) {
        auto r = inventory::parse_duration_flag(c.in);
        if (c.out) {
            ASSERT_TRUE(r.ok()) << c.in;
            EXPECT_EQ(*r, c.out) << c.in;
        } else {
            ASSERT_FALSE(r.ok()) << c.in << " gave " << *r;
            EXPECT_EQ(r.error().message(),
                      "Expected a valid signed duration in ns, us, \xC2\xB5s, \xCE\xBCs, ms, s, m or h.");
        }
    }
}

TEST(InventoryValues, GettersNeverFail) {
    // The getters read by type and never fail: text from a list gives its first item, from a bool
    // "", and a missing name gives the empty value for each type.
    inventory::Matches m;
    m.set_text("account", "42");
    m.set_bool("yes", true);
    m.set_list("fields", {"a", "b"});
    EXPECT_EQ(inventory::string_flag(m, "account"), "42");
    EXPECT_EQ(inventory::string_flag(m, "fields"), "a");
    EXPECT_EQ(inventory::string_flag(m, "yes"), "");
    EXPECT_EQ(inventory::string_flag(m, "version"), "");
    EXPECT_TRUE(inventory::boolean_flag(m, "yes"));
    EXPECT_FALSE(inventory::boolean_flag(m, "account"));
    EXPECT_FALSE(inventory::boolean_flag(m, "missing"));
    EXPECT_EQ(inventory::strings_flag(m, "fields"), (Words{"a", "b"}));
    EXPECT_EQ(inventory::strings_flag(m, "account"), Words{"42"});
    EXPECT_EQ(inventory::strings_flag(m, "yes"), Words{});
    EXPECT_EQ(inventory::strings_flag(m, "missing"), Words{});
}

// ---------------------------------------------------------------- help and completion

TEST(InventoryHelp, FollowsNamesAndAliases) {
    struct Case {
        Words words;
        const char* starts;  // nullptr: "Unknown command."
    };
    // Help follows alias words too. "admin accounts" has the empty prefix, so only its usage line
    // is checked. An unknown word, or a word after a runnable leaf, fails with "Unknown command."
    // and code 2.
    const Case cases[] = {
        {{}, "Orvanta CLI uses the same account permissions"},
        {{"dns", "records", "export"}, "Export DNS records"},
        {{"profile", "list"}, "List profiles without credentials"},
        {{"admin", "accounts"}, ""},
        {{"exchange"}, "Exchange is excluded from this API and CLI release."},
        {{"api"}, "PATH is relative to the selected account"},
        {{"dns", "nope"}, nullptr},
        {{"nope"}, nullptr},
        {{"whoami", "extra"}, nullptr},
    };
    for (const auto& c : cases) {
        auto r = inventory::help_text(c.words);
        if (!c.starts) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), "Unknown command.");
            EXPECT_EQ(r.error().code(), 2);
            continue;
        }
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->rfind(c.starts, 0), 0u) << *r;
        EXPECT_NE(r->find("\nUsage:\n  orvanta"), std::string::npos) << *r;
    }
    auto records = help({"dns", "records"});
    EXPECT_NE(records.find("\nFlags:\n"), std::string::npos);
    EXPECT_NE(records.find("\nGlobal Flags:\n"), std::string::npos);
    // Help shows a default duration in its short form, "5m0s", while string_flag gives
    // nanoseconds.
    EXPECT_NE(records.find("timeout does not cancel server work (default 5m0s)\n"), std::string::npos) << records;
    EXPECT_NE(records.find("Results per page (1\u2013100) (default 100)\n"), std::string::npos) << records;
}

// Looks only in /usr/bin; if the program is not there, its check is skipped.
bool have(const char* program) { return access((std::string("/usr/bin/") + program).c_str(), X_OK) == 0; }

// Captures standard output only. If popen fails, or the child does not exit normally, the status
// is -1.
std::pair<int, std::string> run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return {-1, out};
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

struct TempFile {
    std::string path;
    // mkstemp makes the unique file, its descriptor is closed, the content is written in binary
    // mode, and the destructor deletes the file.
    explicit TempFile(const std::string& content) {
        char name[] = "/tmp/orvanta-inventory-test-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        path = name;
        std::ofstream(path, std::ios::binary) << content;
    }
    ~TempFile() { std::remove(path.c_str()); }
};

TEST(InventoryCompletion, Shells) {
    // Shell names must match exactly in case, and other shell names are refused with code 2 and
    // this message.
    for (const char* bad : {"", "tcsh", "Bash", "pwsh"}) {
        auto r = inventory::completion(bad);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Choose bash, zsh, fish or powershell.");
        EXPECT_EQ(r.error().code(), 2);
    }
    struct Case {
        const char* shell;
        const char* check;
    };
    const Case cases[] = {
        {"bash", "bash -n"},
        {"zsh", "zsh -n"},
        {"fish", "fish --no-execute"},
        {"powershell", nullptr},
    };
    // No script contains the excluded word at all, and each one includes a known command.
    // PowerShell has no syntax check; the others are checked only when the shell is installed.
    for (const auto& c : cases) {
        auto script = inventory::completion(c.shell);
        ASSERT_TRUE(script.ok()) << c.shell;
        EXPECT_EQ(script->find("exchange"), std::string::npos) << c.shell;
        EXPECT_EQ(script->find("Exchange is excluded"), std::string::npos) << c.shell;
        EXPECT_NE(script->find("renewal-forecast"), std::string::npos) << c.shell;
        if (!c.check || !have(c.shell)) continue;
        TempFile file(*script);
        auto [status, out] = run(std::string(c.check) + " " + file.path + " 2>&1");
        EXPECT_EQ(status, 0) << c.shell << ": " << out;
    }
}

TEST(InventoryCompletion, BashWalksTheTree) {
    if (!have("bash")) GTEST_SKIP() << "bash not installed";
    auto script = inventory::completion("bash");
    ASSERT_TRUE(script.ok());
    TempFile file(script.value());
    struct Case {
        std::string words;
        std::string want;
    };
    // Aliases are walked but never offered ("admin acc" offers nothing, "admin accounts res"
    // offers that command's children), and the excluded group is never offered. Flags are
    // completed on the leaf where they are declared.
    const Case cases[] = {
        {"orvanta dns rec", "records"},
        {"orvanta --output json dns records l", "list"},
        {"orvanta profile l", "list"},
        {"orvanta ex", ""},
        {"orvanta admin acc", ""},
        {"orvanta admin accounts res", "resource-counts resources"},
        {"orvanta dns records create --tt", "--ttl"},
        {"orvanta login --no-b", "--no-browser"},
        {"orvanta hosting aliases list --sub", "--subscription"},
    };
    for (const auto& c : cases) {
        auto [status, out] = run("bash -c 'source " + file.path + "; COMP_WORDS=(" + c.words +
                                 "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); __orvanta; echo \"${COMPREPLY[*]}\"'");
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, c.want + "\n") << c.words;
    }
}

// ---------------------------------------------------------------- the build-time generator

// One command object; `changes` replaces fields by key (value text as JSON)
// or adds them, so that every case differs from a valid entry in one place.
std::string command_json(const std::string& path, const std::vector<std::pair<std::string, std::string>>& changes = {}) {
    // The defaults make a valid runnable leaf with no flags that accepts exactly zero arguments.
    // Each change replaces the value of an existing key or adds a new key, so {"runnable",
    // "false"} turns the entry into a group.
    std::vector<std::pair<std::string, std::string>> fields = {
        {"command", "\"" + path + "\""}, {"short", "\"s\""},      {"long", "\"\""},
        {"runnable", "true"},            {"hidden", "false"},     {"flags", "[]"},
        {"accepted_arg_counts_through_8", "[0]"},
    };
    for (const auto& [key, value] : changes) {
        bool replaced = false;
        for (auto& f : fields)
            if (f.first == key) f.second = value, replaced = true;
        if (!replaced) fields.emplace_back(key, value);
    }
    std::string out = "{";
    // Only the first key has no comma before it, because at that point the output holds only "{".
    for (const auto& [key, value] : fields) out += (out.size() > 1 ? ", \"" : "\"") + key + "\": " + value;
    return out + "}";
}

std::string document(const std::string& commands) {
    // Wraps the command objects in the top-level object with a source revision.
    return R"({"source_revision": "r", "commands": [)" + commands + "]}";
}

TEST(InventoryGenerator, RefusesBrokenDocuments) {
    // Skipped unless ORVANTA_SOURCE_DIR names the source tree and python3 is in /usr/bin.
    const char* source = std::getenv("ORVANTA_SOURCE_DIR");
    if (!source || !have("python3")) GTEST_SKIP() << "needs ORVANTA_SOURCE_DIR and python3";
    // The root path is " " and it is marked not runnable. The trailing comma lets a child object
    // follow directly.
    const std::string root = command_json(" ", {{"runnable", "false"}}) + ",";
    // The flag object is left open so each case can add "inherited" and close it, or close it
    // without that key.
    const std::string flag = R"({"name": "x", "short": "", "type": "int", "default": "1", "usage": "u", )"
                             R"("hidden": false, "persistent": false)";
    struct Case {
        std::string doc;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {document(root + command_json(" a")), nullptr},
        {document(root + command_json(" a", {{"aliases", "null"}, {"extra", R"([1, {"k": 2}])"}})), nullptr},
        {document(root + command_json(" a", {{"flags", "[" + flag + R"(, "inherited": false}])"}})), nullptr},
        {document(root + R"({"command": " a", "command": " b"})"), "key 'command' given twice"},
        {R"({"source_revision": "r", "source_revision": "s", "commands": []})", "key 'source_revision' given twice"},
        {R"({"commands": []})", "missing 'source_revision'"},
        {R"({"source_revision": "r", "commands": {}})", "commands: expected list"},
        {document(R"({"command": " ", "long": "", "runnable": false, "hidden": false, "flags": [], )"
                  R"("accepted_arg_counts_through_8": []})"),
         "missing 'short'"},
        {document(root + command_json(" a", {{"runnable", "\"yes\""}})), "runnable: expected bool"},
        {document(root + command_json(" a", {{"accepted_arg_counts_through_8", "[true]"}})), "expected int"},
        {document(root + command_json(" a", {{"accepted_arg_counts_through_8", "[9]"}})), "outside 0..8"},
        {document(root + command_json(" a", {{"accepted_arg_counts_through_8", "[1, 0]"}})), "not ascending"},
        {document(root + command_json(" a", {{"aliases", "\"b\""}})), "aliases: expected list"},
        {document(root + command_json(" a", {{"flags", "[" + flag + "}]"}})), "missing 'inherited'"},
        {document(command_json(" a")), "no root command"},
        {document(root + command_json("")), "command '' listed twice"},
        {document(root + command_json(" a") + "," + command_json("a ")), "command 'a' listed twice"},
        {document(root + command_json(" a b")), "command 'a b' has no parent entry"},
        {document(root + command_json(" a  b")), "bad command path"},
        {document(root + command_json(" a", {{"short", "NaN"}})), "not JSON"},
        {document(root + command_json(" a", {{"short", R"("\ud800")"}})), "lone surrogate"},
        {document(root + command_json(" a", {{"short", "\"\xff\""}})), "not UTF-8"},
        {"[", "not JSON"},
    };
    // One interpreter for all cases: each document is checked as the build does.
    std::vector<std::unique_ptr<TempFile>> files;
    // A single python3 process loads gen_inventory from the scripts directory without writing
    // bytecode there. For each path it runs load and validate, then prints "accepted" or the
    // g.Invalid message, one line per document in case order.
    std::string command = std::string("python3 -c '\nimport sys\nsys.dont_write_bytecode = True\nsys.path.insert(0, sys.argv[1])\n"
                                      "import gen_inventory as g\n"
                                      "for path in sys.argv[2:]:\n"
                                      "    try:\n"
                                      "        g.validate(g.load(path))\n"
                                      "        print(\"accepted\")\n"
                                      "    except g.Invalid as e:\n"
                                      "        print(e)\n' ") +
                          source + "/scripts";
    for (const auto& c : cases) {
        files.push_back(std::make_unique<TempFile>(c.doc));
        command += " " + files.back()->path;
    }
    // Exit status 0 means only g.Invalid was raised; any other exception would end Python with a
    // nonzero status and a traceback in the output.
    auto [status, out] = run(command + " 2>&1");
    ASSERT_EQ(status, 0) << out;
    std::size_t pos = 0;
    for (const auto& c : cases) {
        // Lines are read in case order. A missing line stops the test, because output matched
        // against the wrong case would be meaningless.
        const std::size_t end = out.find('\n', pos);
        ASSERT_NE(end, std::string::npos) << out;
        const std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        if (!c.error) EXPECT_EQ(line, "accepted") << c.doc;
        else EXPECT_NE(line.find(c.error), std::string::npos) << c.doc << "\n" << line;
    }

    // The build step itself: exit status 1 and the reason on standard error.
    TempFile broken(document(command_json(" a")));
    TempFile output("");
    // Runs the build script with an input path and an output path. For a document with no root it
    // must exit with 1 and print the path and reason on standard error.
    auto [code, report] = run(std::string("python3 ") + source + "/scripts/gen_inventory.py " + broken.path + " " +
                              output.path + " 2>&1");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(report, broken.path + ": invalid command inventory: no root command (empty path)\n");
}

}  // namespace
