// The command inventory compiled into the program, the command tree built from
// it, the flag value parsers and the getters every command reads flags with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "core/result.hpp"

namespace inventory {

using Matches = cli::Matches;

// --- the compiled inventory ---

struct FlagEntry {
    std::string_view name;
    std::string_view shorthand;  // empty or one letter
    std::string_view type;       // "bool", "int", "int64", "duration", "stringSlice", "stringArray", other: text
    std::string_view default_text;
    std::string_view usage;
    bool hidden;
    bool persistent;
    bool inherited;
};

struct CommandEntry {
    std::string_view path;  // trimmed: "" for the root, "dns records list"
    std::string_view short_help;
    std::string_view long_help;
    bool runnable;
    bool hidden;
    const std::string_view* aliases;
    unsigned alias_count;
    const FlagEntry* flags;
    unsigned flag_count;
    const unsigned char* arg_counts;  // accepted_arg_counts_through_8
    unsigned arg_count_count;
    const unsigned* children;  // entries whose parent path is this path, in document order
    unsigned child_count;
};

// Every entry, in document order, compiled at build time from
// data/inventory.json (cli/inventory_data.hpp) and laid out here on first
// use. Inherited copies of persistent flags are left out: the tree never uses
// them.
struct Table {
    const CommandEntry* commands;
    unsigned count;
    unsigned root;  // index of the entry with the empty path
    std::string_view source_revision;
};
const Table& table();

// --- the tree ---

// The root with the whole tree beneath it. Subcommands are materialised on
// first use (cli::Command::expand), so parsing visits only the path.
cli::Command command();
// The command for an inventory path with its subtree. Stops the program for a
// path the inventory lacks ("inventory parent").
cli::Command build(std::string_view path);

// The module subtrees grafted under some inventory paths (defined with the
// modules, not here). Called once per command while it is built.
void add_grafts(std::string_view path, cli::Command& node);

// --- flag values ---
// A refusal is a usage error (code 2) whose message is the reason alone;
// the parser puts it after the flag and the rejected value.

Result<std::string> parse_bool_flag(std::string_view raw);      // "true" / "false"
Result<std::string> parse_integer_flag(std::string_view raw);   // canonical decimal
Result<std::string> parse_duration_flag(std::string_view raw);  // "{}ns"

std::string string_flag(const Matches& matches, std::string_view name);
bool boolean_flag(const Matches& matches, std::string_view name);
std::vector<std::string> strings_flag(const Matches& matches, std::string_view name);

// --- parsing the command line ---

struct Parsed {
    enum class Kind { Run, Display, UsageError } kind = Kind::Run;
    std::string text;  // Display: help ending in a line feed; UsageError: message without one
    std::string path;  // chosen subcommand names joined by single blanks; "" for the root
    Matches leaf;      // flags of the deepest chosen command, global flags included
    std::vector<std::string> arguments;  // the positional `arguments`
};

Parsed parse(const std::vector<std::string>& args);  // args after the program name

// The `help` command: follows names or aliases from the root.
Result<std::string> help_text(const std::vector<std::string>& words);
// The `completion` command: "bash", "zsh", "fish" or "powershell".
Result<std::string> completion(std::string_view shell);

// Every inventory path in document order (the root's is "").
std::vector<std::string_view> paths();

}  // namespace inventory
