// A small command-line parser of our own: a tree of commands with flags and
// one optional positional argument, help text and shell completion scripts.
//
// Building a command:
//   cli::Command cmd("purge", "Purge a drive");
//   cmd.add_flag(cli::Flag::text("file", "Write the receipt here").value_name("PATH"));
//   cmd.add_switch("administrator", "Use real platform administration");
//   cmd.set_args(1, 1);
//   parent.add(std::move(cmd));
//
// Flag rules shared by every command:
// - a bool flag takes a value only when attached with "=" (--yes=false); alone
//   it means true and it never takes the next word;
// - every other flag takes "--name=value" or "--name value", and a value that
//   begins with a dash is still its value (--limit -1);
// - a single-value flag given twice keeps its last value; list flags collect
//   every value ("slice" flags also split each value at commas);
// - a global flag is accepted on its command and every command beneath it,
//   anywhere after its command's word (so before or after the words of the
//   subcommands); a command's own flag with the same name takes its place;
// - "--help"/"-h" is accepted everywhere; "--" ends the flags.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace cli {

// Turns a raw value into the text to keep, or fails with the reason shown to
// the user ("Expected a signed 64-bit integer."). Stateless.
using ValueParser = Result<std::string> (*)(std::string_view raw);

struct Flag {
    enum class Kind {
        Bool,    // alone = true; "=value" only through its parser
        Single,  // one value; last wins
        Slice,   // one value per occurrence, split at commas, all collected
        Array,   // one value per occurrence, never split, all collected
    };

    std::string name;           // long name without dashes; key in Matches
    char shorthand = 0;         // one-letter form, 0 for none
    std::string usage;          // help line
    std::string value_label;    // shown in help after the flag ("PATH")
    Kind kind = Kind::Single;
    std::optional<std::string> default_text;  // passes through value_parser
    ValueParser value_parser = nullptr;       // null: plain UTF-8 text
    bool is_global = false;
    bool is_hidden = false;
    bool is_required = false;  // the parser refuses the command without it

    // A switch: present = true. Without a parser no value may be attached;
    // with one, "--name=VALUE" goes through it ("true"/"false" expected back).
    static Flag boolean(std::string name, std::string usage);
    static Flag text(std::string name, std::string usage);
    static Flag slice(std::string name, std::string usage);
    static Flag array(std::string name, std::string usage);

    Flag& short_letter(char c) { shorthand = c; return *this; }
    Flag& value_name(std::string label) { value_label = std::move(label); return *this; }
    Flag& default_value(std::string text) { default_text = std::move(text); return *this; }
    Flag& parser(ValueParser p) { value_parser = p; return *this; }
    Flag& global(bool on = true) { is_global = on; return *this; }
    Flag& hidden(bool on = true) { is_hidden = on; return *this; }
    Flag& required(bool on = true) { is_required = on; return *this; }

    bool takes_value() const { return kind != Kind::Bool; }
};

// The positional argument. Unless required, it may be absent and then holds
// no values (the command decides what that means); given, it needs between
// min and max values.
struct Positional {
    std::string name = "arguments";
    std::size_t min = 0;
    std::optional<std::size_t> max;  // nullopt: no upper bound
    bool required = false;
};

class Command {
public:
    Command() = default;
    explicit Command(std::string name, std::string short_help = {})
        : name(std::move(name)), short_help(std::move(short_help)) {}

    std::string name;
    std::vector<std::string> aliases;  // always hidden
    std::string short_help;
    std::string long_help;             // empty: help shows short_help
    bool hidden = false;
    bool requires_subcommand = false;  // bare invocation answers help as a usage failure
    std::vector<Flag> flags;           // own flags, in declaration order
    std::optional<Positional> positional;
    std::vector<Command> subcommands;  // insertion order

    // Fills flags, positional and subcommands on first need, so that a large
    // tree costs only the commands actually visited. Run by expand().
    std::function<void(Command&)> expander;

    Command& add_flag(Flag flag);
    Command& add_switch(std::string name, std::string usage);
    Command& add_alias(std::string alias);
    Command& set_args(std::size_t min, std::size_t max);
    Command& set_args_unbounded(std::size_t min);
    Command& set_required_args(std::size_t min, std::size_t max);  // absence refused too
    Command& add(Command sub);  // returns the added subcommand
    Command& set_long(std::string text) { long_help = std::move(text); return *this; }
    Command& set_hidden(bool on = true) { hidden = on; return *this; }
    Command& require_subcommand(bool on = true) { requires_subcommand = on; return *this; }

    void expand();      // runs the expander once
    void expand_all();  // the whole subtree

    // Subcommand by name or alias (visible or hidden); expands this command.
    Command* find_subcommand(std::string_view word);
    // Own flag by long name; does not look at ancestors.
    const Flag* find_flag(std::string_view long_name) const;
};

// Flag values of one parsed command: every flag declared on it or inherited
// from an ancestor's global flags that was given or has a default.
class Matches {
public:
    enum class Type { Text, Bool, List };

    void set_text(std::string name, std::string value);
    void set_bool(std::string name, bool value);
    void set_list(std::string name, std::vector<std::string> values);
    void append(std::string_view name, std::string value);  // to a List
    void remove(std::string_view name);

    bool has(std::string_view name) const { return find(name) != nullptr; }
    // Whether the flag was typed on the command line (not only defaulted).
    bool given(std::string_view name) const;
    void mark_given(std::string_view name);
    std::optional<Type> type_of(std::string_view name) const;
    // The text, or a list's first value; empty when absent or a boolean.
    std::string text(std::string_view name) const;
    // The boolean; false when absent or not a boolean.
    bool boolean(std::string_view name) const;
    // Every value (a text gives one); empty when absent or a boolean.
    std::vector<std::string> list(std::string_view name) const;

private:
    struct Entry {
        std::string name;
        Type type = Type::Text;
        bool flag = false;
        std::vector<std::string> values;  // Text: exactly one value
    };
    const Entry* find(std::string_view name) const;
    Entry& slot(std::string name, Type type);
    std::vector<Entry> entries_;
    std::vector<std::string> given_;
};

struct ParseResult {
    enum class Kind {
        Run,         // a command to run
        Display,     // help asked for: print text, succeed
        UsageError,  // text is the message (no final line feed); exit 2
    };
    Kind kind = Kind::Run;
    std::string text;
    std::vector<Command*> chain;         // root .. deepest chosen command (points into root)
    std::string path;                    // chosen names below the root, joined by blanks
    Matches matches;                     // of the deepest chosen command
    std::vector<std::string> arguments;  // positional values
};

// Parses args (without the program name). The root's name is the program
// name shown in help and messages. A command that requires a subcommand and
// gets none answers its help as a usage failure; so does the root when there
// are no arguments at all. "--help" or "-h" anywhere gives the help of the
// deepest command reached, unless the words could not be read (unknown
// flag, missing value).
ParseResult parse(Command& root, const std::vector<std::string>& args);

// Help of chain.back(); chain runs from the root. Ends with a line feed.
std::string render_help(const std::vector<Command*>& chain);

enum class Shell { Bash, Zsh, Fish, PowerShell };
// A static completion script for the whole visible tree of root.
std::string completion_script(Command& root, Shell shell);

bool valid_utf8(std::string_view text);

}  // namespace cli
