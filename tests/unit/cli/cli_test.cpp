/*
 * Tests the cli library against one fixture command tree. The tree has root globals, a group that
 * builds its children lazily, a command that takes many arguments, a strict command and hidden
 * entries. Each test builds a fresh tree and checks the result of cli::parse: its kind (Run,
 * Display or UsageError), the exact error text with its help hint, the help layout, how many times
 * each expander ran, the Matches getters and UTF-8 checking. Completion scripts are checked for
 * hidden and unsafe names, then run through bash, zsh or fish when that shell is installed.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace {

using Words = std::vector<std::string>;
using Kind = cli::ParseResult::Kind;

// Checks only the characters: any non-empty mix of digits and '-' passes unchanged, so "-1" is
// kept as typed. "x" fails with the exact message the Errors test expects after "for --limit: ".
Result<std::string> number(std::string_view v) {
    if (v.empty() || v.find_first_not_of("-0123456789") != std::string_view::npos)
        return error::Error::usage("Expected a number.");
    return std::string(v);
}

// Only lower-case "true" and "false" pass. This is the parser of the boolean --yes, so
// "--yes=false" parses and "--yes=maybe" gives the message the Errors test expects.
Result<std::string> truth(std::string_view v) {
    if (v == "true" || v == "false") return std::string(v);
    return error::Error::usage("Expected true or false.");
}

// Each expander adds one to its counter when it runs. ExpandsOnlyThePath reads these to tell which
// subtrees were actually built.
int g_expanded_items = 0;
int g_expanded_run = 0;

// prog
//   items (group, alias "item", global --workspace)
//     list   own --limit (default 25) shadowing the global one, --set (array)
//     get    one argument
//     secret hidden
//   run     one or more arguments, --method/-X default "GET"
//   strict  exactly two arguments, required --confirm
//   hidden-group (hidden group)
cli::Command tree() {
    // Reset here so the counts describe only the tree built now. The expanders are only stored
    // below: they run later, during parse or expand_all, not while the tree is built.
    g_expanded_items = 0;
    g_expanded_run = 0;
    cli::Command root("prog", "Test program");
    root.long_help = "A program for tests.";
    // Root globals reach every command under the root and are listed under "Global Flags". The
    // default of 100 is the limit seen by commands that declare no limit of their own, such as
    // items get.
    root.add_flag(cli::Flag::boolean("yes", "Confirm").parser(truth).default_value("false").global());
    root.add_flag(cli::Flag::text("limit", "Page size").parser(number).default_value("100").value_name("int").global());
    root.add_flag(cli::Flag::slice("fields", "Fields").global());
    root.add_flag(cli::Flag::text("output", "Output format").short_letter('o').global());
    root.add_flag(cli::Flag::boolean("quiet", "Less output").short_letter('q').global());
    // Hidden: the help and completion tests check that this name never shows up in root help or in
    // any completion script.
    root.add_flag(cli::Flag::text("secret-flag", "Not shown").hidden().global());

    cli::Command items("items", "Manage items");
    items.add_alias("item");
    items.require_subcommand();
    // Runs only when parsing or expand_all reaches items. Its --workspace is global from items
    // down only: written before "items" it is an unknown flag reported at "prog". The list
    // command's own --limit (default 25) takes the place of the root's --limit for list.
    items.expander = [](cli::Command& self) {
        ++g_expanded_items;
        self.add_flag(cli::Flag::text("workspace", "Workspace ID").global());
        cli::Command list("list", "List items");
        list.add_flag(cli::Flag::text("limit", "Items per page").parser(number).default_value("25").value_name("int"));
        // An array flag keeps each occurrence whole. "x=1,y=2" stays one element, unlike the
        // comma-split slice --fields.
        list.add_flag(cli::Flag::array("set", "Field=value"));
        self.add(std::move(list));
        cli::Command get("get", "Get one item");
        // Caps get at one argument ("1 2" gives "at most 1 accepted"). Per the paths test, a bare
        // "items get" still runs, leaving the missing argument to the command, unlike strict,
        // whose set_required_args produces "too few" errors.
        get.set_args(1, 1);
        self.add(std::move(get));
        cli::Command secret("secret", "Hidden item command");
        // Still reachable by name ("items secret" runs), but left out of the items help listing
        // and of completion.
        secret.set_hidden();
        self.add(std::move(secret));
    };
    root.add(std::move(items));

    cli::Command run("run", "Run things");
    run.expander = [](cli::Command& self) {
        ++g_expanded_run;
        self.add_flag(cli::Flag::text("method", "HTTP method").short_letter('X').default_value("GET"));
        // Because run has no subcommands, later words that look like command names ("list", "-")
        // are taken as arguments.
        self.set_args_unbounded(1);
    };
    root.add(std::move(run));

    cli::Command strict("strict", "Strict command");
    // When both arguments are present but --confirm is absent, parsing fails with "required flag
    // --confirm not set".
    strict.add_flag(cli::Flag::text("confirm", "Confirmation").required());
    strict.set_required_args(2, 2);
    root.add(std::move(strict));

    cli::Command hidden("hidden-group", "Invisible");
    // A hidden group still parses ("hidden-group inside" runs) but is absent from root help and
    // from completion scripts.
    hidden.set_hidden().require_subcommand();
    hidden.add(cli::Command("inside", "Inside"));
    root.add(std::move(hidden));
    return root;
}

// Builds a new tree on every call, so expansion done for one case never carries over to the next.
cli::ParseResult parse(const Words& args) {
    cli::Command root = tree();
    return cli::parse(root, args);
}

// The suffix every usage error ends with, naming the command where parsing stopped. For example,
// hint("prog items") gives "\nRun 'prog items --help' for usage.".
std::string hint(const std::string& command) { return "\nRun '" + command + " --help' for usage."; }

// Covers the spellings of a value: separate word, '=', attached short form, short form with '=',
// an empty value after '=', a negative number, the last of two repeats winning, a word that looks
// like a flag taken as the value, a default value, a global placed before the subcommand, and a
// group global placed on either side of the leaf.
TEST(CliParse, FlagValueForms) {
    struct Case {
        Words args;
        const char* flag;
        std::string want;
    };
    const Case cases[] = {
        {{"items", "list", "--output", "json"}, "output", "json"},
        {{"items", "list", "--output=json"}, "output", "json"},
        {{"items", "list", "-o", "json"}, "output", "json"},
        {{"items", "list", "-ojson"}, "output", "json"},
        {{"items", "list", "-o=json"}, "output", "json"},
        {{"items", "list", "--output="}, "output", ""},
        {{"items", "list", "--limit", "-1"}, "limit", "-1"},
        {{"items", "list", "--limit", "5", "--limit", "7"}, "limit", "7"},
        {{"items", "list", "--output", "--yes"}, "output", "--yes"},
        {{"run", "x", "-X", "POST"}, "method", "POST"},
        {{"run", "x"}, "method", "GET"},
        {{"-o", "yaml", "items", "list"}, "output", "yaml"},
        {{"items", "--workspace", "9", "list"}, "workspace", "9"},
        {{"items", "list", "--workspace", "9"}, "workspace", "9"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.args);
        // ASSERT stops the whole test at the first case that fails to run; the last word of the
        // case labels which one it was.
        ASSERT_EQ(r.kind, Kind::Run) << c.args.back() << ": " << r.text;
        EXPECT_EQ(r.matches.text(c.flag), c.want) << c.args.back();
    }
}

// Bool flags take an optional "=value" checked by truth. "-qo json" shows short letters combining:
// the bool -q is followed by -o, which takes the next word.
TEST(CliParse, BoolFlags) {
    struct Case {
        Words args;
        bool yes;
        bool quiet;
    };
    const Case cases[] = {
        {{"items", "list"}, false, false},
        {{"items", "list", "--yes"}, true, false},
        {{"items", "list", "--yes=false"}, false, false},
        {{"--yes", "items", "list", "--yes=true"}, true, false},
        {{"items", "list", "-q"}, false, true},
        {{"items", "list", "-qo", "json"}, false, true},
    };
    for (const auto& c : cases) {
        auto r = parse(c.args);
        ASSERT_EQ(r.kind, Kind::Run) << r.text;
        EXPECT_EQ(r.matches.boolean("yes"), c.yes);
        EXPECT_EQ(r.matches.boolean("quiet"), c.quiet);
        // The type is Bool even in the first case, where only the default "false" applies.
        EXPECT_EQ(r.matches.type_of("yes"), cli::Matches::Type::Bool);
    }
    // A bool flag never takes the next word: it becomes a positional argument.
    auto r = parse({"items", "list", "--yes", "false"});
    ASSERT_EQ(r.kind, Kind::UsageError);
    EXPECT_EQ(r.text, "Error: unexpected argument \"false\" for \"prog items list\": it accepts no arguments" +
                          hint("prog items list"));
}

// The slice --fields splits on commas and adds up across repeats. The array --set keeps each word
// whole, even one starting with '-'. text() on a list gives its first element.
TEST(CliParse, Lists) {
    auto r = parse({"items", "list", "--fields", "a,b", "--fields=c", "--set", "x=1,y=2", "--set", "-z=3"});
    ASSERT_EQ(r.kind, Kind::Run) << r.text;
    EXPECT_EQ(r.matches.list("fields"), (Words{"a", "b", "c"}));
    EXPECT_EQ(r.matches.list("set"), (Words{"x=1,y=2", "-z=3"}));
    EXPECT_EQ(r.matches.text("fields"), "a");
    EXPECT_FALSE(r.matches.has("output"));  // no default, not given

    // An empty value gives an empty list, not a list holding one empty string. An empty field
    // between commas is kept, as "a,,b" shows.
    auto empty = parse({"items", "list", "--fields", ""});
    ASSERT_EQ(empty.kind, Kind::Run) << empty.text;
    EXPECT_EQ(empty.matches.list("fields"), Words{});
    EXPECT_EQ(parse({"items", "list", "--fields", "a,,b"}).matches.list("fields"), (Words{"a", "", "b"}));
}

// list sees its own default of 25, while get sees the root's 100. A root --limit written before
// the path still sets list's own flag, and a later value overrides it.
TEST(CliParse, OwnFlagReplacesGlobal) {
    struct Case {
        Words args;
        std::string limit;
    };
    const Case cases[] = {
        {{"items", "list"}, "25"},
        {{"items", "get", "1"}, "100"},
        {{"--limit", "7", "items", "list"}, "7"},
        {{"items", "list", "--limit", "8"}, "8"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.args);
        ASSERT_EQ(r.kind, Kind::Run) << r.text;
        EXPECT_EQ(r.matches.text("limit"), c.limit);
    }
}

// An alias resolves to the real path. Hidden commands run. "--" ends flag parsing, so "--yes" and
// "-x" after it become arguments. Flags alone at the root run it with an empty path. Positionals
// are also stored under "arguments".
TEST(CliParse, PathsAliasesAndArguments) {
    struct Case {
        Words args;
        std::string path;
        Words arguments;
    };
    const Case cases[] = {
        {{"items", "list"}, "items list", {}},
        {{"item", "list"}, "items list", {}},
        {{"items", "get", "42"}, "items get", {"42"}},
        {{"items", "get"}, "items get", {}},  // absent argument: the command decides
        {{"items", "secret"}, "items secret", {}},
        {{"hidden-group", "inside"}, "hidden-group inside", {}},
        {{"run", "a", "list", "-", "c"}, "run", {"a", "list", "-", "c"}},
        {{"run", "--", "--yes", "-x"}, "run", {"--yes", "-x"}},
        {{"--quiet"}, "", {}},
        {{"--"}, "", {}},
    };
    for (const auto& c : cases) {
        auto r = parse(c.args);
        ASSERT_EQ(r.kind, Kind::Run) << c.path << ": " << r.text;
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.arguments, c.arguments);
        EXPECT_EQ(r.matches.list("arguments"), c.arguments);
    }
}

// Each case gives the message and the command named in the hint. Bytes that are invalid UTF-8 or
// control characters are shown escaped ("\\xff", "\\x1b"). For a missing value, a short flag is
// reported with both of its names.
TEST(CliParse, Errors) {
    struct Case {
        Words args;
        std::string message;
        std::string where;
    };
    const Case cases[] = {
        {{"items", "list", "--nope"}, "unknown flag \"--nope\"", "prog items list"},
        {{"items", "list", "-z"}, "unknown shorthand flag \"z\" in \"-z\"", "prog items list"},
        {{"items", "list", "--output"}, "flag needs an argument: --output", "prog items list"},
        {{"items", "list", "-o"}, "flag needs an argument: \"-o\" (--output)", "prog items list"},
        {{"items", "list", "--limit", "x"}, "invalid value \"x\" for --limit: Expected a number.", "prog items list"},
        {{"items", "list", "--yes=maybe"}, "invalid value \"maybe\" for --yes: Expected true or false.",
         "prog items list"},
        {{"items", "list", "--output", "\xff"}, "invalid value \"\\xff\" for --output: Invalid UTF-8.",
         "prog items list"},
        {{"items", "list", "--quiet=true"}, "flag --quiet takes no value", "prog items list"},
        {{"items", "nope"}, "unknown command \"nope\" for \"prog items\"", "prog items"},
        {{"nope"}, "unknown command \"nope\" for \"prog\"", "prog"},
        {{"items", "\x1b[2Jx"}, "unknown command \"\\x1b[2Jx\" for \"prog items\"", "prog items"},
        {{"items", "get", "1", "2"}, "too many arguments for \"prog items get\": at most 1 accepted, 2 given",
         "prog items get"},
        {{"strict", "a", "--confirm", "x"}, "too few arguments for \"prog strict\": at least 2 needed, 1 given",
         "prog strict"},
        {{"strict", "--confirm", "x"}, "too few arguments for \"prog strict\": at least 2 needed, 0 given",
         "prog strict"},
        {{"strict", "a", "b"}, "required flag --confirm not set", "prog strict"},
        {{"items", "--workspace"}, "flag needs an argument: --workspace", "prog items"},
        {{"--workspace", "1", "items", "list"}, "unknown flag \"--workspace\"", "prog"},
        {{"run", "\xc3"}, "invalid argument \"\\xc3\" for \"prog run\": Invalid UTF-8.", "prog run"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.args);
        ASSERT_EQ(r.kind, Kind::UsageError) << c.message;
        EXPECT_EQ(r.text, "Error: " + c.message + hint(c.where));
    }
}

// --help or -h anywhere shows the items help, even after an invalid value such as "--limit bad". A
// group reached without a subcommand is a usage error whose text is the same help.
TEST(CliParse, HelpAndGroups) {
    cli::Command root = tree();
    std::vector<cli::Command*> items_chain{&root, root.find_subcommand("items")};
    const std::string items_help = cli::render_help(items_chain);
    // The usage-error form is the help minus its final newline, which the substr calls below
    // depend on.
    ASSERT_EQ(items_help.back(), '\n');

    struct Case {
        Words args;
        Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {{"items", "--help"}, Kind::Display, items_help},
        {{"--help", "items"}, Kind::Display, items_help},
        {{"items", "-h"}, Kind::Display, items_help},
        {{"items", "--limit", "bad", "-h"}, Kind::Display, items_help},
        {{"items"}, Kind::UsageError, items_help.substr(0, items_help.size() - 1)},
        {{"items", "-o", "json"}, Kind::UsageError, items_help.substr(0, items_help.size() - 1)},
    };
    for (const auto& c : cases) {
        auto r = parse(c.args);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.path, "items");
    }
    // The bare root answers its help as a usage failure; any flag makes it run.
    auto bare = parse({});
    // The bare root fails with its own help, which starts with its long help; the paths test shows
    // that any flag alone makes it run instead.
    EXPECT_EQ(bare.kind, Kind::UsageError);
    EXPECT_EQ(bare.text.rfind("A program for tests.\n\nUsage:\n", 0), 0u) << bare.text;
}

TEST(CliHelp, Layout) {
    cli::Command root = tree();
    cli::Command* items = root.find_subcommand("items");
    std::vector<cli::Command*> chain{&root, items};
    // Exact layout: columns line up within each section, a bool with default false shows no
    // default, and the int value name shows its default unquoted. Hidden children and hidden flags
    // are left out, and the closing line appears only for a command that has children.
    EXPECT_EQ(cli::render_help(chain),
              "Manage items\n"
              "\n"
              "Usage:\n"
              "  prog items [command]\n"
              "\n"
              "Available Commands:\n"
              "  list   List items\n"
              "  get    Get one item\n"
              "\n"
              "Flags:\n"
              "  -h, --help               Show help for this command\n"
              "      --workspace string   Workspace ID\n"
              "\n"
              "Global Flags:\n"
              "      --fields strings   Fields\n"
              "      --limit int        Page size (default 100)\n"
              "  -o, --output string    Output format\n"
              "  -q, --quiet            Less output\n"
              "      --yes              Confirm\n"
              "\n"
              "Use \"prog items [command] --help\" for more information about a command.\n");
    // For list, the root --limit no longer appears under Global Flags because list's own flag
    // replaces it, and --workspace moves there from the items Flags section.
    chain.push_back(items->find_subcommand("list"));
    EXPECT_EQ(cli::render_help(chain),
              "List items\n"
              "\n"
              "Usage:\n"
              "  prog items list [flags]\n"
              "\n"
              "Flags:\n"
              "  -h, --help              Show help for this command\n"
              "      --limit int         Items per page (default 25)\n"
              "      --set stringArray   Field=value\n"
              "\n"
              "Global Flags:\n"
              "      --fields strings     Fields\n"
              "  -o, --output string      Output format\n"
              "  -q, --quiet              Less output\n"
              "      --workspace string   Workspace ID\n"
              "      --yes                Confirm\n");
    std::vector<cli::Command*> run_chain{&root, root.find_subcommand("run")};
    const std::string run_help = cli::render_help(run_chain);
    // An unbounded argument count shows as "[arguments...]", and a string default is shown quoted,
    // as in "(default \"GET\")".
    EXPECT_NE(run_help.find("  prog run [flags] [arguments...]\n"), std::string::npos) << run_help;
    EXPECT_NE(run_help.find("  -X, --method string   HTTP method (default \"GET\")\n"), std::string::npos) << run_help;
    std::vector<cli::Command*> root_chain{&root};
    const std::string root_help = cli::render_help(root_chain);
    EXPECT_EQ(root_help.find("hidden-group"), std::string::npos);
    EXPECT_EQ(root_help.find("secret-flag"), std::string::npos);
    // The root both runs and has children, so it gets two usage lines.
    EXPECT_NE(root_help.find("  prog [flags]\n  prog [command]\n"), std::string::npos) << root_help;
}

// Parsing "items list" runs only the items expander. expand_all then runs the expander for run,
// and items stays at 1, so an expander that has already run does not run again.
TEST(CliTree, ExpandsOnlyThePath) {
    cli::Command root = tree();
    auto r = cli::parse(root, {"items", "list"});
    ASSERT_EQ(r.kind, Kind::Run) << r.text;
    EXPECT_EQ(g_expanded_items, 1);
    EXPECT_EQ(g_expanded_run, 0);
    root.expand_all();
    EXPECT_EQ(g_expanded_items, 1);
    EXPECT_EQ(g_expanded_run, 1);
}

TEST(CliMatches, GettersByType) {
    // Getters never fail and convert by type. text on a bool gives "", and on a list gives its
    // first item; boolean on text gives false; list on text gives a one-item list, and on a bool
    // an empty list. A missing name gives the empty value for each getter.
    cli::Matches m;
    m.set_text("account", "42");
    m.set_bool("yes", true);
    m.set_list("fields", {"a", "b"});
    EXPECT_EQ(m.text("account"), "42");
    EXPECT_EQ(m.text("yes"), "");
    EXPECT_EQ(m.text("fields"), "a");
    EXPECT_EQ(m.text("missing"), "");
    EXPECT_TRUE(m.boolean("yes"));
    EXPECT_FALSE(m.boolean("account"));
    EXPECT_FALSE(m.boolean("missing"));
    EXPECT_EQ(m.list("account"), Words{"42"});
    EXPECT_EQ(m.list("yes"), Words{});
    EXPECT_EQ(m.list("fields"), (Words{"a", "b"}));
    m.set_text("account", "7");  // replaces
    EXPECT_EQ(m.list("account"), Words{"7"});
    m.remove("account");
    EXPECT_FALSE(m.has("account"));
}

TEST(CliText, Utf8) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Each byte string is paired with the expected verdict of valid_utf8; the empty string counts
    // as valid.
    const Case cases[] = {
        {"", true},           {"plain", true},          {"\xc2\xb5s", true},      {"\xf0\x9f\x98\x80", true},
        {"\xff", false},      {"\xc0\xaf", false},      {"\xe0\x80\xaf", false},  {"\xed\xa0\x80", false},
        {"\xf4\x90\x80\x80", false}, {"\xe2\x82", false}, {"a\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::valid_utf8(c.text), c.valid) << c.text;
}

// ---------------------------------------------------------------- completion

bool have(const char* program) {
    // Looks for an executable in /usr/bin, then in /bin; when neither holds it, the shell checks
    // that need the program are skipped.
    const std::string path = std::string("/usr/bin/") + program;
    return access(path.c_str(), X_OK) == 0 || access((std::string("/bin/") + program).c_str(), X_OK) == 0;
}

struct TempFile {
    std::string path;
    // mkstemp picks a unique name and opens the file. The descriptor is closed at once and the
    // content is written through a binary ofstream. The destructor deletes the file when the test
    // ends.
    explicit TempFile(const std::string& content) {
        char name[] = "/tmp/orvanta-cli-test-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        path = name;
        std::ofstream(path, std::ios::binary) << content;
    }
    ~TempFile() { std::remove(path.c_str()); }
};

// Runs a command line, returning its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
    // popen captures standard output only, so callers add "2>&1" when they want error text too. If
    // popen fails the result is -1 with empty output, and a child that did not exit normally also
    // gives -1.
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return {-1, out};
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

cli::Command awkward_tree() {
    cli::Command root = tree();
    // Help text with quotes, "$HOME", backticks, a backslash, multibyte bytes, a newline and a
    // shell command tests the quoting in each script. The command name "bad name;ls" must be left
    // out of every script altogether.
    cli::Command odd("odd", "It's \"quoted\" $HOME `date` \\ \xe2\x80\x98" "curly\xe2\x80\x99\nsecond line; rm -rf /");
    odd.add_flag(cli::Flag::text("note", "Don't $(break) 'this' %s"));
    root.add(std::move(odd));
    root.add(cli::Command("bad name;ls", "Unsafe names are left out"));
    return root;
}

TEST(CliCompletion, ScriptsAreValidSyntax) {
    struct Case {
        cli::Shell shell;
        const char* program;
        const char* check;
    };
    const Case cases[] = {
        {cli::Shell::Bash, "bash", "bash -n"},
        {cli::Shell::Zsh, "zsh", "zsh -n"},
        {cli::Shell::Fish, "fish", "fish --no-execute"},
    };
    // The name checks run even when the shell is absent; only the syntax check (bash -n, zsh -n,
    // fish --no-execute) needs the program.
    for (const auto& c : cases) {
        cli::Command root = awkward_tree();
        const std::string script = cli::completion_script(root, c.shell);
        EXPECT_EQ(script.find("bad name"), std::string::npos);
        EXPECT_EQ(script.find("hidden-group"), std::string::npos);
        EXPECT_EQ(script.find("secret-flag"), std::string::npos);
        if (!have(c.program)) continue;
        TempFile file(script);
        auto [status, out] = run(std::string(c.check) + " " + file.path + " 2>&1");
        EXPECT_EQ(status, 0) << c.program << ": " << out;
    }
    cli::Command root = awkward_tree();
    const std::string ps = cli::completion_script(root, cli::Shell::PowerShell);
    EXPECT_NE(ps.find("Register-ArgumentCompleter -Native -CommandName 'prog'"), std::string::npos);
    // In the PowerShell form the apostrophe is doubled, each multibyte sequence around "curly"
    // appears twice, and the newline becomes a space.
    EXPECT_NE(ps.find("It''s \"quoted\" $HOME `date` \\ \xe2\x80\x98\xe2\x80\x98" "curly\xe2\x80\x99\xe2\x80\x99 second line"),
              std::string::npos);
}

TEST(CliCompletion, BashCompletesWordsAndFlags) {
    if (!have("bash")) GTEST_SKIP() << "bash not installed";
    cli::Command root = awkward_tree();
    TempFile file(cli::completion_script(root, cli::Shell::Bash));
    struct Case {
        std::string words;
        std::string want;
    };
    // Aliases are walked ("item l" gives list), a global flag and its value are skipped, and a
    // flag waiting for its value offers nothing. A lone "-" offers list's own flags, then the
    // group globals, then the root globals, then help. The hidden secret command is never offered.
    const Case cases[] = {
        {"prog it", "items"},
        {"prog item l", "list"},
        {"prog -o json items \"\"", "list get"},
        {"prog items --workspace 5 get --work", "--workspace"},
        {"prog items list --li", "--limit"},
        {"prog run --me", "--method"},
        {"prog items list --output \"\"", ""},
        {"prog items list --output=json -\"\"", "--limit --set --workspace --yes --fields --output -o --quiet -q --help -h"},
        {"prog od", "odd"},
    };
    for (const auto& c : cases) {
        // Everything is wrapped in single quotes for bash -c. A trailing "" in a case makes an
        // empty current word, and COMP_CWORD points at the last word.
        const std::string cmd = "bash -c 'source " + file.path + "; COMP_WORDS=(" + c.words +
                                "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); __prog; echo \"${COMPREPLY[*]}\"'";
        auto [status, out] = run(cmd);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, c.want + "\n") << c.words;
    }
}

TEST(CliCompletion, FishCompletesWordsAndFlags) {
    if (!have("fish")) GTEST_SKIP() << "fish not installed";
    cli::Command root = awkward_tree();
    TempFile file(cli::completion_script(root, cli::Shell::Fish));
    struct Case {
        std::string line;
        std::string want;
    };
    // complete -C prints one candidate per line as name, tab, short help. Children come out as get
    // before list, and the alias "item" completes the same as "items".
    const Case cases[] = {
        {"prog it", "items\tManage items\n"},
        {"prog items ", "get\tGet one item\nlist\tList items\n"},
        {"prog item ", "get\tGet one item\nlist\tList items\n"},
        {"prog items list --li", "--limit\tItems per page\n"},
    };
    for (const auto& c : cases) {
        auto [status, out] = run("fish --no-config -c 'source " + file.path + "; complete -C\"" + c.line + "\"'");
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, c.want) << c.line;
    }
}

}  // namespace
