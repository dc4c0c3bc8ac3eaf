/*
 * Builds a command tree of flags, aliases and positional rules, parses an argument vector against
 * it, renders help text and writes static shell completion scripts from the same tree. Any command
 * may carry an expander that fills it lazily, so every walk calls expand before it reads a
 * command's subcommands, flags or help. Parsing runs in order: a word walk chooses the command
 * chain and notes the flags given, fill_flags then stores defaults and given values against the
 * leaf's effective flags, and check_positionals counts the remaining words last. Completion first
 * expands the whole tree, collects one PathInfo per visible command path plus the root's global
 * flags, and each shell writer turns them into data tables and a walker that finds the command
 * path again at completion time.
 */
#include "cli/cli.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace cli {

// ---------------------------------------------------------------- building

namespace {

// Shared constructor for the four kinds; every other Flag member keeps its declared default, so
// shorthand, defaults, parser and the required, global and hidden markers are set by the caller
// afterwards.
Flag make_flag(std::string name, std::string usage, Flag::Kind kind) {
    Flag f;
    f.name = std::move(name);
    f.usage = std::move(usage);
    f.kind = kind;
    return f;
}

}  // namespace

// A switch: bare it stores true; a value attached to it is refused unless the flag has a value
// parser.
Flag Flag::boolean(std::string name, std::string usage) {
    return make_flag(std::move(name), std::move(usage), Kind::Bool);
}
// One value; because Matches::slot clears the entry, the last occurrence given wins over earlier
// ones and over the default.
Flag Flag::text(std::string name, std::string usage) {
    return make_flag(std::move(name), std::move(usage), Kind::Single);
}
// Values split at commas; every occurrence adds its pieces to one list.
Flag Flag::slice(std::string name, std::string usage) {
    return make_flag(std::move(name), std::move(usage), Kind::Slice);
}
// One list item per occurrence, commas kept inside the item.
Flag Flag::array(std::string name, std::string usage) {
    return make_flag(std::move(name), std::move(usage), Kind::Array);
}

// Returns the same command so that declarations can be chained.
Command& Command::add_flag(Flag flag) {
    flags.push_back(std::move(flag));
    return *this;
}

Command& Command::add_switch(std::string name, std::string usage) {
    return add_flag(Flag::boolean(std::move(name), std::move(usage)));
}

// Aliases are matched by find_subcommand when parsing and by the completion walkers, but are never
// listed in help or offered as candidates.
Command& Command::add_alias(std::string alias) {
    aliases.push_back(std::move(alias));
    return *this;
}

// Optional words, min to max of them; a command with no words at all passes check_positionals even
// when min is above zero.
Command& Command::set_args(std::size_t min, std::size_t max) {
    positional = Positional{"arguments", min, max, false};
    return *this;
}

// No upper bound, so usage shows "[arguments...]".
Command& Command::set_args_unbounded(std::size_t min) {
    positional = Positional{"arguments", min, std::nullopt, false};
    return *this;
}

// At least one word is demanded even when min is 0, and usage shows the name without brackets.
Command& Command::set_required_args(std::size_t min, std::size_t max) {
    positional = Positional{"arguments", min, max, true};
    return *this;
}

// The returned reference points into the subcommands vector, so it stays valid only until the next
// add on this command reallocates it.
Command& Command::add(Command sub) {
    subcommands.push_back(std::move(sub));
    return subcommands.back();
}

void Command::expand() {
    if (expander) {
        // Cleared before the call so that the expander runs exactly once.
        auto fill = std::move(expander);
        expander = nullptr;
        // The filler may add subcommands and flags or change this command's help texts; it runs on
        // the command itself, not on a copy.
        fill(*this);
    }
}

// Depth first; expanding a parent first lets subcommands added by its filler be expanded as well.
void Command::expand_all() {
    expand();
    for (auto& sub : subcommands) sub.expand_all();
}

// Expands first so that subcommands added lazily are found; subcommands are tried in declaration
// order, each by name and then by its aliases, and the first match wins.
Command* Command::find_subcommand(std::string_view word) {
    expand();
    for (auto& sub : subcommands) {
        if (sub.name == word) return &sub;
        for (const auto& alias : sub.aliases)
            if (alias == word) return &sub;
    }
    return nullptr;
}

// Searches only this command's own flags; inherited global flags come from effective_flags
// instead.
const Flag* Command::find_flag(std::string_view long_name) const {
    for (const auto& f : flags)
        if (f.name == long_name) return &f;
    return nullptr;
}

// ---------------------------------------------------------------- matches

const Matches::Entry* Matches::find(std::string_view name) const {
    // Linear search; slot keeps names unique, so the first match is the only one.
    for (const auto& e : entries_)
        if (e.name == name) return &e;
    return nullptr;
}

// Reuses an entry of the same name and resets its type, values and switch state, so each name has
// one entry and every set_* call replaces what was stored before, whatever its type.
Matches::Entry& Matches::slot(std::string name, Type type) {
    for (auto& e : entries_) {
        if (e.name == name) {
            e.type = type;
            e.values.clear();
            e.flag = false;
            return e;
        }
    }
    entries_.push_back(Entry{std::move(name), type, false, {}});
    return entries_.back();
}

// Records names the user actually typed, as opposed to names that only hold a default.
bool Matches::given(std::string_view name) const {
    return std::find(given_.begin(), given_.end(), name) != given_.end();
}

// Each name is recorded once, however often the flag was given.
void Matches::mark_given(std::string_view name) {
    if (!given(name)) given_.emplace_back(name);
}

// slot has just cleared the values, so a Text entry always holds exactly one value.
void Matches::set_text(std::string name, std::string value) {
    slot(std::move(name), Type::Text).values.push_back(std::move(value));
}

void Matches::set_bool(std::string name, bool value) {
    slot(std::move(name), Type::Bool).flag = value;
}

void Matches::set_list(std::string name, std::vector<std::string> values) {
    slot(std::move(name), Type::List).values = std::move(values);
}

// Adds to an existing List entry; when the name is absent or holds a Text or Bool entry, that is
// replaced by a one-item list.
void Matches::append(std::string_view name, std::string value) {
    for (auto& e : entries_) {
        if (e.name == name && e.type == Type::List) {
            e.values.push_back(std::move(value));
            return;
        }
    }
    set_list(std::string(name), {std::move(value)});
}

// Drops every entry of that name; the record of given names is left unchanged.
void Matches::remove(std::string_view name) {
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) { return e.name == name; }),
                   entries_.end());
}

std::optional<Matches::Type> Matches::type_of(std::string_view name) const {
    const Entry* e = find(name);
    if (!e) return std::nullopt;
    return e->type;
}

// First stored value, which also gives the first item of a List entry; absent names, Bool entries
// and empty lists yield an empty string.
std::string Matches::text(std::string_view name) const {
    const Entry* e = find(name);
    if (!e || e->type == Type::Bool || e->values.empty()) return {};
    return e->values.front();
}

// False unless a Bool entry of that name holds true; a Text entry "true" does not count.
bool Matches::boolean(std::string_view name) const {
    const Entry* e = find(name);
    return e && e->type == Type::Bool && e->flag;
}

// A Text entry comes back as a one-item list; absent names and Bool entries give an empty list.
std::vector<std::string> Matches::list(std::string_view name) const {
    const Entry* e = find(name);
    if (!e || e->type == Type::Bool) return {};
    return e->values;
}

// ---------------------------------------------------------------- text helpers

bool valid_utf8(std::string_view s) {
    // Strict UTF-8: lead bytes C0, C1 and F5 to FF are refused, each continuation byte must have
    // the form 10xxxxxx, and the decoded value must not be an overlong form, a surrogate or above
    // 0x10FFFF. For example E0 80 80 decodes to 0, below 0x800, and ED A0 80 decodes to 0xD800;
    // both are refused.
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07u;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused.
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        // Two-byte overlong forms never get here, since their lead bytes C0 and C1 were refused
        // above.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

namespace {

// Lower-case digits, so escapes read like "\x1b".
constexpr char kHex[] = "0123456789abcdef";

// Writes one byte as a backslash escape with two hex digits, high nibble first: 0x1B becomes
// "\x1b".
void append_hex_byte(std::string& out, unsigned char b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
}

// Decodes one UTF-8 sequence at s[i]; 0 length when it is not valid.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::uint32_t& cp) {
    // The lead byte alone fixes the length; a stray continuation byte or a refused lead byte gives
    // 0.
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                      : (c >= 0xF0 && c <= 0xF4)             ? 4
                                                             : 0;
    if (len == 0 || s.size() - i < len) return 0;
    // Reuses valid_utf8 on just these bytes for the continuation, overlong and surrogate checks,
    // then decodes the value from the same bytes.
    if (!valid_utf8(s.substr(i, len))) return 0;
    cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    return len;
}

// C1 controls, the soft hyphen, zero-width and bidirectional marks, the line and paragraph
// separators, embedding and override controls, the word joiner and isolate controls, and the
// byte-order mark: characters that print nothing or reorder text.
bool invisible(std::uint32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2069) || cp == 0xFEFF;
}

// Echoes user text inside an error message: quoted, with control and format
// characters and invalid bytes escaped, so that nothing typed can move the
// cursor or reorder the terminal line.
std::string quote(std::string_view s) {
    // Walks one UTF-8 sequence at a time so that multi-byte characters are either copied whole or
    // escaped whole.
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp = 0;
        const std::size_t len = utf8_sequence(s, i, cp);
        if (len == 0) {
            // An invalid byte is escaped on its own and the walk resumes at the next byte, so
            // valid text after it is still shown as typed.
            append_hex_byte(out, static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        // Escaping the quote and the backslash keeps the quoted text unambiguous inside its
        // surrounding quotes.
        if (cp == '"' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp < 0x20 || cp == 0x7F) {
            append_hex_byte(out, static_cast<unsigned char>(cp));
        } else if (invisible(cp)) {
            out += "\\u{";
            std::string digits;
            for (std::uint32_t v = cp; v; v >>= 4) digits.insert(digits.begin(), kHex[v & 0xF]);
            out += digits + "}";
        } else {
            // Printable characters are copied as their original bytes.
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out += '"';
    return out;
}

// Every command name in the chain, root included, joined by single spaces: a chain root, "user",
// "list" gives "root user list"; used in usage lines and error messages.
std::string command_line_of(const std::vector<Command*>& chain) {
    std::string out;
    for (const Command* c : chain) {
        if (!out.empty()) out += ' ';
        out += c->name;
    }
    return out;
}

// Like command_line_of without the root, so the root alone gives an empty path; this is the key
// the completion scripts look paths up by.
std::string path_of(const std::vector<Command*>& chain) {
    std::string out;
    for (std::size_t i = 1; i < chain.size(); ++i) {
        if (i > 1) out += ' ';
        out += chain[i]->name;
    }
    return out;
}

// The flags a command accepts: its own, then the global flags of its
// ancestors from the nearest up, a name declared closer taking precedence.
std::vector<const Flag*> effective_flags(const std::vector<Command*>& chain) {
    std::vector<const Flag*> out;
    auto seen = [&](std::string_view name) {
        return std::any_of(out.begin(), out.end(), [&](const Flag* f) { return f->name == name; });
    };
    // Walks from the leaf up to the root; own is true only at the leaf, so non-global flags of
    // ancestors never apply, and seen skips a name already taken from a command closer to the
    // leaf. The pointers refer into each command's flags vector and stay valid only while those
    // vectors are not changed.
    for (std::size_t d = chain.size(); d-- > 0;) {
        const bool own = d + 1 == chain.size();
        for (const auto& f : chain[d]->flags)
            if ((own || f.is_global) && !seen(f.name)) out.push_back(&f);
    }
    return out;
}

// First flag of that long name; effective_flags has already made names unique.
const Flag* find_long(const std::vector<const Flag*>& flags, std::string_view name) {
    for (const Flag* f : flags)
        if (f->name == name) return f;
    return nullptr;
}

// A shorthand of 0 means the flag has none, so a 0 letter never matches.
const Flag* find_short(const std::vector<const Flag*>& flags, char letter) {
    for (const Flag* f : flags)
        if (f->shorthand != 0 && f->shorthand == letter) return f;
    return nullptr;
}

// Expands first, since the visible subcommands may only exist after the filler runs.
bool has_visible_subcommands(Command& c) {
    c.expand();
    return std::any_of(c.subcommands.begin(), c.subcommands.end(),
                       [](const Command& s) { return !s.hidden; });
}

// Empty pieces are kept: "a,,b" gives "a", "", "b", a trailing comma gives a trailing empty piece,
// and an empty value gives one empty piece.
std::vector<std::string> split_commas(std::string_view value) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = value.find(',', start);
        out.emplace_back(value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- help

namespace {

// An explicit label wins; otherwise switches show none and each valued kind shows its type name.
std::string value_label(const Flag& f) {
    if (!f.value_label.empty()) return f.value_label;
    switch (f.kind) {
        case Flag::Kind::Bool: return {};
        case Flag::Kind::Single: return "string";
        case Flag::Kind::Slice: return "strings";
        case Flag::Kind::Array: return "stringArray";
    }
    return {};
}

// No note when the default is absent, empty, "[]" or a switch's "false". A text flag without a
// value parser shows its default quoted, e.g. (default "json"); switches, lists and parsed values
// show it bare.
std::string default_note(const Flag& f) {
    if (!f.default_text || f.default_text->empty() || *f.default_text == "[]") return {};
    const std::string& d = *f.default_text;
    if (f.kind == Flag::Kind::Bool) return d == "false" ? std::string() : " (default " + d + ")";
    if (f.kind == Flag::Kind::Single && f.value_parser == nullptr) return " (default \"" + d + "\")";
    return " (default " + d + ")";
}

// One help line: left is the name column, right the description.
struct Row {
    std::string left;
    std::string right;
};

// The left column is padded to the widest left text plus three spaces: with widths 10 and 14,
// every description starts at column 17.
void append_rows(std::string& out, const std::vector<Row>& rows) {
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.left.size());
    for (const auto& r : rows) {
        out += r.left;
        out.append(width - r.left.size() + 3, ' ');
        // Continuation lines of a long usage text stay in the right column.
        for (char ch : r.right) {
            out += ch;
            if (ch == '\n') out.append(width + 3, ' ');
        }
        out += '\n';
    }
}

// Sorted by name with a plain string comparison; the built-in -h, --help row is placed at its
// alphabetical spot when with_help is set, which only the command's own Flags section asks for.
std::vector<Row> flag_rows(std::vector<const Flag*> flags, bool with_help) {
    std::sort(flags.begin(), flags.end(),
              [](const Flag* a, const Flag* b) { return a->name < b->name; });
    std::vector<Row> rows;
    bool help_done = !with_help;
    for (const Flag* f : flags) {
        // The first flag whose name sorts after "help" gets the help row before it; when none
        // does, the row is appended after the loop.
        if (!help_done && f->name > "help") {
            rows.push_back({"  -h, --help", "Show help for this command"});
            help_done = true;
        }
        // Flags without a shorthand are indented by the width of "-x, " so their long names line
        // up with those that have one.
        std::string left = f->shorthand ? std::string("  -") + f->shorthand + ", --" : "      --";
        left += f->name;
        if (f->takes_value()) left += " " + value_label(*f);
        rows.push_back({std::move(left), f->usage + default_note(*f)});
    }
    if (!help_done) rows.push_back({"  -h, --help", "Show help for this command"});
    return rows;
}

// Optional rules are bracketed and rules allowing more than one word get "...": an unbounded
// optional rule shows "[arguments...]", a required single one shows "arguments".
std::string positional_usage(const Positional& p) {
    const bool many = !p.max || *p.max > 1;
    const std::string text = p.name + (many ? "..." : "");
    return p.required ? text : "[" + text + "]";
}

}  // namespace

// Sections in order: the long help (or the short help when there is none), Usage, Available
// Commands, Flags, Global Flags, then a pointer to per-command help when subcommands are listed.
std::string render_help(const std::vector<Command*>& chain) {
    Command& c = *chain.back();
    c.expand();
    const std::string full = command_line_of(chain);
    std::string out;
    const std::string& about = c.long_help.empty() ? c.short_help : c.long_help;
    if (!about.empty()) out += about + "\n\n";

    const bool subs = has_visible_subcommands(c);
    out += "Usage:\n";
    // A command that needs a subcommand has no "[flags]" usage line of its own, only the
    // "[command]" one.
    if (!c.requires_subcommand) {
        out += "  " + full + " [flags]";
        if (c.positional) out += " " + positional_usage(*c.positional);
        out += '\n';
    }
    if (subs || c.requires_subcommand) out += "  " + full + " [command]\n";

    if (subs) {
        std::vector<Row> rows;
        for (auto& sub : c.subcommands) {
            sub.expand();  // a graft may have changed its help
            // Hidden subcommands are left out of the list but can still be run.
            if (!sub.hidden) rows.push_back({"  " + sub.name, sub.short_help});
        }
        out += "\nAvailable Commands:\n";
        append_rows(out, rows);
    }

    std::vector<const Flag*> own, inherited;
    for (const Flag* f : effective_flags(chain)) {
        if (f->is_hidden) continue;
        // A flag counts as the command's own by its address inside this command's flags vector,
        // not by its name; any other effective flag is listed under Global Flags.
        const bool mine = std::any_of(c.flags.begin(), c.flags.end(),
                                      [&](const Flag& g) { return &g == f; });
        (mine ? own : inherited).push_back(f);
    }
    out += "\nFlags:\n";
    append_rows(out, flag_rows(own, true));
    if (!inherited.empty()) {
        out += "\nGlobal Flags:\n";
        append_rows(out, flag_rows(inherited, false));
    }
    if (subs) out += "\nUse \"" + full + " [command] --help\" for more information about a command.\n";
    return out;
}

// ---------------------------------------------------------------- parsing

namespace {

// One flag occurrence as the word walk saw it: value is absent when nothing was attached or
// consumed.
struct Given {
    std::string name;
    std::optional<std::string> value;
    // Checked in fill_flags against the flag that finally applies, since the walk may have
    // resolved the name against a shorter command chain.
    bool took_value;  // how the word walk treated it
};

// Single-use parser; it keeps a reference to the argument vector, which must outlive it.
class Parser {
public:
    // The root is expanded before the walk, as the walk looks up its subcommands and flags.
    Parser(Command& root, const std::vector<std::string>& args) : args_(args) {
        root.expand();
        result_.chain.push_back(&root);
    }

    // Each step stops at the first failure, whose message has already been placed in result_.
    ParseResult run() {
        if (!walk()) return std::move(result_);
        auto& chain = result_.chain;
        Command& leaf = *chain.back();
        result_.path = path_of(chain);
        // A help request beats every later check, including a missing subcommand or bad flag
        // values, but not an error found during the walk.
        if (help_) {
            result_.kind = ParseResult::Kind::Display;
            result_.text = render_help(chain);
            return std::move(result_);
        }
        // A command that needs a subcommand and got no further word, or the bare root with no
        // arguments at all, shows its help as a usage error, with the final newline removed.
        if ((leaf.requires_subcommand && positionals_.empty()) || (chain.size() == 1 && args_.empty())) {
            std::string help = render_help(chain);
            if (!help.empty() && help.back() == '\n') help.pop_back();
            result_.kind = ParseResult::Kind::UsageError;
            result_.text = std::move(help);
            return std::move(result_);
        }
        // A leftover word where a subcommand was expected; a leaf without subcommands and without
        // a positional rule reports "unexpected argument" in check_positionals instead.
        if (!positionals_.empty() && !leaf.positional &&
            (leaf.requires_subcommand || !leaf.subcommands.empty())) {
            return fail("unknown command " + quote(positionals_.front()) + " for " +
                        quote(command_line_of(chain)));
        }
        // Flags are checked before positional words, so flag errors are reported first.
        if (!fill_flags()) return std::move(result_);
        if (!check_positionals()) return std::move(result_);
        return std::move(result_);
    }

private:
    // The path is refreshed because the chain may have grown since the last time it was set; the
    // text is "Error: ", the message, then a line naming the full command with --help.
    void set_error(const std::string& message) {
        result_.kind = ParseResult::Kind::UsageError;
        result_.path = path_of(result_.chain);
        result_.text = "Error: " + message + "\nRun '" + command_line_of(result_.chain) +
                       " --help' for usage.";
    }
    // For callers that return the whole result directly.
    ParseResult fail(const std::string& message) {
        set_error(message);
        return std::move(result_);
    }
    // For the bool-returning steps, which report failure by returning false.
    bool failed(const std::string& message) {
        set_error(message);
        return false;
    }

    // Reads the words left to right, choosing subcommands and noting flags;
    // a flag's value is taken according to the flags known at that point.
    bool walk() {
        // Subcommands may only be chosen while no positional word has been seen yet.
        auto& chain = result_.chain;
        bool only_positionals = false;
        for (std::size_t i = 0; i < args_.size(); ++i) {
            const std::string& word = args_[i];
            if (only_positionals) {
                positionals_.push_back(word);
                continue;
            }
            // The first "--" is dropped and every later word is positional, even one naming a
            // subcommand or starting with "-".
            if (word == "--") {
                only_positionals = true;
                continue;
            }
            // A long flag needs at least one character after "--"; a bare "-" has length 1 and so
            // falls through to the positional words.
            if (word.size() > 2 && word[0] == '-' && word[1] == '-') {
                std::string_view body(word);
                body.remove_prefix(2);
                const std::size_t eq = body.find('=');
                const std::string name(body.substr(0, eq));
                std::optional<std::string> attached;
                if (eq != std::string_view::npos) attached = std::string(body.substr(eq + 1));
                // --help is recognized at any depth before the flag lookup, so no declared flag
                // can take that name; "--help=x" is refused.
                if (name == "help") {
                    if (attached) return failed("flag --help takes no value");
                    help_ = true;
                    continue;
                }
                // Only the flags known for the chain chosen so far apply, so a subcommand's own
                // flag written before the subcommand's name is an unknown flag.
                const Flag* f = find_long(effective_flags(chain), name);
                if (!f) return failed("unknown flag " + quote("--" + name));
                // For a switch, an attached "=value" is kept for store to accept or refuse.
                if (!f->takes_value()) {
                    given_.push_back({f->name, std::move(attached), false});
                } else if (attached) {
                    given_.push_back({f->name, std::move(attached), true});
                } else if (i + 1 < args_.size()) {
                    // The next word is consumed as the value even when it starts with "-": "--name
                    // -x" gives the value "-x".
                    given_.push_back({f->name, args_[++i], true});
                } else {
                    return failed("flag needs an argument: --" + f->name);
                }
                continue;
            }
            if (word.size() > 1 && word[0] == '-') {
                if (!shorthands(word, i)) return false;
                continue;
            }
            if (positionals_.empty()) {
                if (Command* sub = chain.back()->find_subcommand(word)) {
                    // Expanded before it joins the chain, so its flags and subcommands apply to
                    // the words that follow.
                    sub->expand();
                    chain.push_back(sub);
                    continue;
                }
            }
            positionals_.push_back(word);
        }
        return true;
    }

    // "-o json", "-ojson", "-o=json"; switches may be grouped ("-yh").
    bool shorthands(const std::string& word, std::size_t& i) {
        // A group such as "-yh" is read letter by letter until a valued flag takes the rest of the
        // word.
        const auto flags = effective_flags(result_.chain);
        for (std::size_t j = 1; j < word.size(); ++j) {
            const char letter = word[j];
            // "h" is always help, even inside a group, so a flag declared with shorthand "h" is
            // never reached.
            if (letter == 'h') {
                help_ = true;
                continue;
            }
            const Flag* f = find_short(flags, letter);
            if (!f)
                return failed("unknown shorthand flag " + quote(std::string_view(&word[j], 1)) + " in " +
                              quote(word));
            std::string_view rest(word);
            rest.remove_prefix(j + 1);
            if (!f->takes_value()) {
                // "-y=false" on a switch: the text after "=" is its value and ends the group.
                if (!rest.empty() && rest.front() == '=') {
                    given_.push_back({f->name, std::string(rest.substr(1)), false});
                    return true;
                }
                // A switch takes no value here, so the next letter of the group is read as another
                // shorthand.
                given_.push_back({f->name, std::nullopt, false});
                continue;
            }
            // A valued shorthand takes the rest of the word, minus one leading "=": "-ojson" and
            // "-o=json" both give "json", and "-yojson" sets the switch y and then o to "json".
            if (!rest.empty()) {
                if (rest.front() == '=') rest.remove_prefix(1);
                given_.push_back({f->name, std::string(rest), true});
            } else if (i + 1 < args_.size()) {
                // With nothing left in the word, the next argument becomes the value, whatever it
                // looks like.
                given_.push_back({f->name, args_[++i], true});
            } else {
                // The error quotes the group up to the failing letter, e.g. "-yo", and names the
                // flag's long form.
                return failed("flag needs an argument: " + quote(std::string_view(word).substr(0, j + 1)) +
                              " (--" + f->name + ")");
            }
            return true;
        }
        // Reached when the group ends with a switch or with "h".
        return true;
    }

    // Every value, defaults included, must be UTF-8; a value parser then checks it and may return
    // different text, which is what gets stored.
    Result<std::string> convert(const Flag& f, std::string_view raw) {
        if (!valid_utf8(raw)) return error::Error::usage("Invalid UTF-8.");
        if (f.value_parser) return f.value_parser(raw);
        return std::string(raw);
    }

    // raw is absent only for a switch given bare; given is false when a default is being stored,
    // which matters for switches and for starting lists.
    bool store(const Flag& f, std::optional<std::string_view> raw, bool given, bool& list_started) {
        Matches& m = result_.matches;
        const auto refuse = [&](const error::Error& e) {
            return failed("invalid value " + quote(*raw) + " for --" + f.name + ": " + e.message());
        };
        switch (f.kind) {
            case Flag::Kind::Bool: {
                // A bare switch means true.
                if (!raw) {
                    m.set_bool(f.name, true);
                    return true;
                }
                // Without a value parser, a given value is refused, so "--yes=true" is an error; a
                // default text counts as true only when it is exactly "true".
                if (!f.value_parser) {
                    if (given) return failed("flag --" + f.name + " takes no value");
                    m.set_bool(f.name, *raw == "true");
                    return true;
                }
                // With a value parser the switch is true only when the parser returns exactly
                // "true"; any other accepted result stores false.
                auto v = convert(f, *raw);
                if (!v.ok()) return refuse(v.error());
                m.set_bool(f.name, *v == "true");
                return true;
            }
            // The walk and the defaults always supply text for a valued flag, so raw is present
            // here.
            case Flag::Kind::Single: {
                auto v = convert(f, *raw);
                if (!v.ok()) return refuse(v.error());
                m.set_text(f.name, std::move(v).take());
                return true;
            }
            case Flag::Kind::Slice:
            case Flag::Kind::Array: {
                // The first given value replaces the default; later ones add to it.
                if (given && !list_started) m.set_list(f.name, {});
                if (given) list_started = true;
                if (f.kind == Flag::Kind::Slice) {
                    // An empty value selects nothing rather than one empty item.
                    if (raw->empty()) return true;
                    // Each piece is converted and added separately, so "a,,b" adds an empty middle
                    // item even though an empty value as a whole adds none.
                    for (auto& part : split_commas(*raw)) {
                        auto v = convert(f, part);
                        if (!v.ok()) return refuse(v.error());
                        m.append(f.name, std::move(v).take());
                    }
                } else {
                    auto v = convert(f, *raw);
                    if (!v.ok()) return refuse(v.error());
                    m.append(f.name, std::move(v).take());
                }
                return true;
            }
        }
        return true;
    }

    // Three passes: store every effective flag's default (a switch without one stores false, so it
    // always has an entry), apply the given occurrences in command-line order, then demand the
    // required flags.
    bool fill_flags() {
        const auto flags = effective_flags(result_.chain);
        std::vector<bool> started(flags.size(), false);
        for (const Flag* f : flags) {
            bool unused = false;
            // Defaults are stored with given false, so a list default is seeded without marking
            // the list started and the first given occurrence replaces it.
            if (f->default_text && !f->default_text->empty() && *f->default_text != "[]") {
                if (!store(*f, *f->default_text, false, unused)) return false;
            } else if (f->kind == Flag::Kind::Bool) {
                result_.matches.set_bool(f->name, false);
            }
        }
        for (const auto& g : given_) {
            const auto it = std::find_if(flags.begin(), flags.end(),
                                         [&](const Flag* f) { return f->name == g.name; });
            // Possible because the walk resolved names against the chain as it stood then; a
            // non-global flag of an ancestor is not effective for the final leaf.
            if (it == flags.end()) return failed("unknown flag " + quote("--" + g.name));
            const Flag& f = **it;
            // The walk decided whether a value followed by the flag known at that time; a closer
            // flag of the same name with another kind would misread the words, so this is refused.
            if (f.takes_value() != g.took_value)
                return failed("flag --" + f.name + " must follow the command it belongs to");
            std::optional<std::string_view> raw;
            if (g.value) raw = *g.value;
            // started is indexed in step with flags, so each flag keeps its own list state.
            bool list_started = started[static_cast<std::size_t>(it - flags.begin())];
            if (!store(f, raw, true, list_started)) return false;
            // Recorded after a successful store, so Matches::given reports only flags that were
            // typed and accepted.
            result_.matches.mark_given(f.name);
            started[static_cast<std::size_t>(it - flags.begin())] = list_started;
        }
        // Only typed occurrences count, so a default never satisfies a required flag.
        for (std::size_t k = 0; k < flags.size(); ++k) {
            const Flag& f = *flags[k];
            if (!f.is_required) continue;
            const bool given = std::any_of(given_.begin(), given_.end(),
                                           [&](const Given& g) { return g.name == f.name; });
            if (!given) return failed("required flag --" + f.name + " not set");
        }
        return true;
    }

    // Runs last; the leftover words are checked for UTF-8 before any count.
    bool check_positionals() {
        Command& leaf = *result_.chain.back();
        const std::string who = quote(command_line_of(result_.chain));
        const std::size_t n = positionals_.size();
        for (const auto& p : positionals_)
            if (!valid_utf8(p)) return failed("invalid argument " + quote(p) + " for " + who + ": Invalid UTF-8.");
        // Without a positional rule any word is an error, named by the first of them.
        if (!leaf.positional) {
            if (n > 0)
                return failed("unexpected argument " + quote(positionals_.front()) + " for " + who +
                              ": it accepts no arguments");
            return true;
        }
        const Positional& p = *leaf.positional;
        // No words and no required marker is accepted whatever min says, and then no "arguments"
        // entry is stored.
        if (n == 0 && !p.required) return true;
        const auto count = [](std::size_t k) { return std::to_string(k); };
        // A required rule with min 0 still reports "at least 1" when nothing was given.
        if (n < p.min || (n == 0 && p.required))
            return failed("too few arguments for " + who + ": at least " + count(std::max<std::size_t>(p.min, 1)) +
                          " needed, " + count(n) + " given");
        if (p.max && n > *p.max)
            return failed("too many arguments for " + who + ": at most " + count(*p.max) + " accepted, " +
                          count(n) + " given");
        // Stored both under the rule's name in matches and as the plain argument list of the
        // result.
        result_.matches.set_list(p.name, positionals_);
        result_.arguments = positionals_;
        return true;
    }

    // Borrowed from parse's caller; never copied.
    const std::vector<std::string>& args_;
    ParseResult result_;
    // Flag occurrences in command-line order, applied by fill_flags in that order.
    std::vector<Given> given_;
    std::vector<std::string> positionals_;
    // Set by --help or -h anywhere in the words; acted on only after the walk completes.
    bool help_ = false;
};

}  // namespace

// The parser is a temporary, so the arguments only need to live for this call.
ParseResult parse(Command& root, const std::vector<std::string>& args) {
    return Parser(root, args).run();
}

}  // namespace cli

// ---------------------------------------------------------------- completion
//
// The scripts are static: they carry, for every visible command path, its
// visible subcommands, the aliases of those subcommands (accepted while
// walking the typed words, never offered) and the flags it adds to the root's
// global flags. At completion time they walk the typed words, skipping flags
// and the values of flags that take one, to find the command path.

namespace cli {
namespace {

// A word that may appear unquoted in every generated script: a letter or digit first, then
// letters, digits, "-", "_" or ".". "get-all" passes, "-x", "a b" and "" do not; commands and
// flags failing it are left out of completion.
bool safe_word(std::string_view s) {
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && (i == 0 || (c != '-' && c != '_' && c != '.'))) return false;
    }
    return true;
}

// One line of description: control characters and line breaks become blanks.
std::string one_line(std::string_view s) {
    // Works byte by byte; bytes of multi-byte UTF-8 characters are 0x80 or above and pass
    // unchanged.
    std::string out;
    for (char c : s) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? ' ' : c;
    return out;
}

// One candidate word; valued means the word after it is the flag's value and must be skipped by
// the walkers.
struct FlagInfo {
    std::string word;  // "--name" or "-o"
    std::string tip;
    bool valued;
};

// Completion data of one command path; the root's path is the empty string.
struct PathInfo {
    std::string path;
    std::vector<std::pair<std::string, std::string>> subs;     // name, short help
    std::vector<std::pair<std::string, std::string>> aliases;  // alias, name
    std::vector<FlagInfo> flags;                               // beyond the root's global flags
};

// The shorthand is offered only when it is a letter or digit, so a shorthand of 0 adds nothing;
// both words share the flag's one-line usage as their tip.
void add_flag_words(std::vector<FlagInfo>& out, const Flag& f) {
    const std::string tip = one_line(f.usage);
    out.push_back({"--" + f.name, tip, f.takes_value()});
    const char c = f.shorthand;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        out.push_back({std::string("-") + c, tip, f.takes_value()});
}

// Depth first, each path before its children, starting with the root; the chain is extended and
// restored around each recursive call.
void collect(std::vector<Command*>& chain, std::vector<PathInfo>& out) {
    Command& c = *chain.back();
    c.expand();
    PathInfo info;
    info.path = path_of(chain);
    for (auto& sub : c.subcommands) {
        sub.expand();
        // Hidden subcommands and names that are not safe words are skipped, and so are their
        // aliases.
        if (sub.hidden || !safe_word(sub.name)) continue;
        info.subs.emplace_back(sub.name, one_line(sub.short_help));
        for (const auto& alias : sub.aliases)
            if (safe_word(alias)) info.aliases.emplace_back(alias, sub.name);
    }
    const Command* root = chain.front();
    for (const Flag* f : effective_flags(chain)) {
        // A root global flag is recognized by its address inside the root's flags vector; the
        // writers add those flags to every path separately, while global flags declared lower in
        // the tree stay in each path's own list.
        const bool root_global = f->is_global && !root->flags.empty() && f >= root->flags.data() &&
                                 f < root->flags.data() + root->flags.size();
        if (root_global || f->is_hidden || !safe_word(f->name)) continue;
        add_flag_words(info.flags, *f);
    }
    out.push_back(std::move(info));
    // Skipped subcommands are not descended into, so their whole subtree is absent from the
    // scripts.
    for (auto& sub : c.subcommands) {
        if (sub.hidden || !safe_word(sub.name)) continue;
        chain.push_back(&sub);
        collect(chain, out);
        chain.pop_back();
    }
}

// The root's visible global flags plus --help and -h, which the parser accepts at every depth.
std::vector<FlagInfo> global_flags(const Command& root) {
    std::vector<FlagInfo> out;
    for (const auto& f : root.flags)
        if (f.is_global && !f.is_hidden && safe_word(f.name)) add_flag_words(out, f);
    out.push_back({"--help", "Show help for this command", false});
    out.push_back({"-h", "Show help for this command", false});
    return out;
}

// Makes the program name usable in shell function and variable names: "my-app.x" becomes
// "my_app_x"; a safe word holds no other punctuation.
std::string identifier(std::string_view name) {
    std::string out;
    for (char c : name) out += (c == '-' || c == '.') ? '_' : c;
    return out;
}

// Space-separated flag words; with valued_only set, just the words whose next word is a value.
std::string join_words(const std::vector<FlagInfo>& flags, bool valued_only) {
    std::string out;
    for (const auto& f : flags) {
        if (valued_only && !f.valued) continue;
        if (!out.empty()) out += ' ';
        out += f.word;
    }
    return out;
}

// The data function resets four variables for one path and sets those that path has; the valued
// list starts as the global valued flags and is kept padded with spaces so that a " $word "
// pattern matches whole words only.
std::string bash_script(const std::string& prog, const std::vector<PathInfo>& paths,
                        const std::vector<FlagInfo>& globals) {
    const std::string fn = "__" + identifier(prog);
    const std::string subs = fn + "_subs", aliases = fn + "_aliases", flags = fn + "_flags",
                      valued = fn + "_valued";
    std::string s;
    s += "# bash completion for " + prog + "\n";
    s += "# Load with: source <(" + prog + " completion bash)\n\n";
    s += fn + "_data() {\n";
    s += "    " + subs + "=\"\"\n";
    s += "    " + aliases + "=\"\"\n";
    s += "    " + flags + "=\"\"\n";
    s += "    " + valued + "=\" " + join_words(globals, true) + " \"\n";
    s += "    case \"$1\" in\n";
    for (const auto& p : paths) {
        if (p.subs.empty() && p.flags.empty()) continue;
        s += "        \"" + p.path + "\")\n";
        if (!p.subs.empty()) {
            std::string names;
            for (const auto& [name, tip] : p.subs) names += (names.empty() ? "" : " ") + name;
            s += "            " + subs + "=\"" + names + "\"\n";
        }
        if (!p.aliases.empty()) {
            std::string pairs;
            for (const auto& [alias, name] : p.aliases) pairs += " " + alias + ":" + name;
            s += "            " + aliases + "=\"" + pairs + " \"\n";
        }
        if (!p.flags.empty()) {
            s += "            " + flags + "=\"" + join_words(p.flags, false) + "\"\n";
            const std::string v = join_words(p.flags, true);
            if (!v.empty()) s += "            " + valued + "+=\"" + v + " \"\n";
        }
        s += "            ;;\n";
    }
    s += "    esac\n";
    s += "}\n\n";
    s += fn + "() {\n";
    s += "    local cur word cmdpath=\"\" i skip=0 f list=\"\"\n";
    s += "    local " + subs + " " + aliases + " " + flags + " " + valued + "\n";
    s += "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
    s += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
    s += "        word=\"${COMP_WORDS[i]}\"\n";
    // Bash splits "--name=value" into "--name", "=" and "value", so the word after "=" is skipped
    // as the value.
    s += "        if [[ \"$word\" == \"=\" ]]; then skip=1; continue; fi\n";
    s += "        if ((skip)); then skip=0; continue; fi\n";
    s += "        " + fn + "_data \"$cmdpath\"\n";
    s += "        case \"$word\" in\n";
    // After "--" every word is an argument, so nothing is offered.
    s += "            --) return 0 ;;\n";
    s += "            --*=*) continue ;;\n";
    s += "            -*)\n";
    // A valued flag makes the walker skip the next word as its value.
    s += "                [[ \"$" + valued + "\" == *\" $word \"* ]] && skip=1\n";
    s += "                continue ;;\n";
    s += "        esac\n";
    s += "        if [[ \" $" + subs + " \" == *\" $word \"* ]]; then\n";
    s += "            cmdpath=\"${cmdpath:+$cmdpath }$word\"\n";
    // Aliases are kept as " alias:name" pairs; stripping through " $word:" and cutting at the next
    // space leaves the name: with " ls:list rm:remove " and rm, the path gets "remove".
    s += "        elif [[ \"$" + aliases + "\" == *\" $word:\"* ]]; then\n";
    s += "            word=\"${" + aliases + "#* $word:}\"\n";
    s += "            cmdpath=\"${cmdpath:+$cmdpath }${word%% *}\"\n";
    // An unknown or hidden word where a command was due: nothing fits
    // after it (a word after a leaf command is its argument).
    s += "        elif [[ -n \"$" + subs + "\" ]]; then\n";
    s += "            compopt +o default 2>/dev/null\n";
    s += "            return 0\n";
    s += "        else\n";
    // A leaf was reached: later words are its arguments and completion continues for this path.
    s += "            break\n";
    s += "        fi\n";
    s += "    done\n";
    s += "    COMPREPLY=()\n";
    // The cursor is on a flag's value; with no candidates, "-o default" lets bash complete file
    // names.
    s += "    ((skip)) && return 0\n";
    s += "    " + fn + "_data \"$cmdpath\"\n";
    s += "    if [[ \"$cur\" == -* ]]; then\n";
    // The path's own flags first, then the global ones, each word kept once.
    s += "        for f in $" + flags + " " + join_words(globals, false) + "; do\n";
    s += "            [[ \" $list \" == *\" $f \"* ]] || list+=\" $f\"\n";
    s += "        done\n";
    s += "    else\n";
    s += "        list=\"$" + subs + "\"\n";
    s += "    fi\n";
    s += "    COMPREPLY=($(compgen -W \"$list\" -- \"$cur\"))\n";
    s += "}\n\n";
    // Registered with "-o default", so bash falls back to file names when the function offers
    // nothing.
    s += "complete -o default -F " + fn + " " + prog + "\n";
    return s;
}

// Single-quoted text for zsh and fish.
std::string zsh_quote(std::string_view s) {
    // Each single quote closes the string, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string fish_quote(std::string_view s) {
    // Fish allows backslash escapes of the quote and of the backslash inside single quotes.
    std::string out = "'";
    for (char c : s) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// Same data and walker as the bash script, with zsh arrays whose entries have the form "word:tip"
// as _describe expects; aliases stay "alias:name" pairs.
std::string zsh_script(const std::string& prog, const std::vector<PathInfo>& paths,
                       const std::vector<FlagInfo>& globals) {
    const std::string fn = "_" + identifier(prog);
    const std::string subs = fn + "_subs", aliases = fn + "_aliases", flags = fn + "_flags",
                      valued = fn + "_valued";
    // Each entry is quoted whole, so a tip may hold spaces and quotes.
    auto described = [](const std::vector<FlagInfo>& list) {
        std::string out;
        for (const auto& f : list) out += " " + zsh_quote(f.word + ":" + f.tip);
        return out;
    };
    std::string s;
    s += "#compdef " + prog + "\n";
    s += "# zsh completion for " + prog + "\n";
    s += "# Load with: source <(" + prog + " completion zsh)\n\n";
    s += fn + "_data() {\n";
    s += "    " + subs + "=()\n";
    s += "    " + aliases + "=()\n";
    s += "    " + flags + "=()\n";
    s += "    " + valued + "=( " + join_words(globals, true) + " )\n";
    s += "    case \"$1\" in\n";
    for (const auto& p : paths) {
        if (p.subs.empty() && p.flags.empty()) continue;
        s += "        (\"" + p.path + "\")\n";
        if (!p.subs.empty()) {
            s += "            " + subs + "=(";
            for (const auto& [name, tip] : p.subs) s += " " + zsh_quote(name + ":" + tip);
            s += " )\n";
        }
        if (!p.aliases.empty()) {
            s += "            " + aliases + "=(";
            for (const auto& [alias, name] : p.aliases) s += " " + alias + ":" + name;
            s += " )\n";
        }
        if (!p.flags.empty()) {
            s += "            " + flags + "=(" + described(p.flags) + " )\n";
            const std::string v = join_words(p.flags, true);
            if (!v.empty()) s += "            " + valued + "+=( " + v + " )\n";
        }
        s += "            ;;\n";
    }
    s += "    esac\n";
    s += "}\n\n";
    s += fn + "() {\n";
    s += "    local -a " + subs + " " + aliases + " " + flags + " " + valued + " globals\n";
    s += "    local cmdpath=\"\" word i f skip=0\n";
    s += "    globals=(" + described(globals) + " )\n";
    // words[1] is the program itself, and words before CURRENT are the ones already typed.
    s += "    for ((i = 2; i < CURRENT; i++)); do\n";
    s += "        word=\"${words[i]}\"\n";
    s += "        if ((skip)); then skip=0; continue; fi\n";
    s += "        " + fn + "_data \"$cmdpath\"\n";
    s += "        case \"$word\" in\n";
    s += "            (--) return 1 ;;\n";
    s += "            (--*=*) continue ;;\n";
    s += "            (-*)\n";
    // (Ie) gives the index of an exact match, so a nonzero result means the word is a valued flag.
    s += "                if ((${" + valued + "[(Ie)$word]})); then skip=1; fi\n";
    s += "                continue ;;\n";
    s += "        esac\n";
    // (b) quotes pattern characters in the word, and (I) finds an entry that starts with "word:".
    s += "        if ((${" + subs + "[(I)${(b)word}:*]})); then\n";
    s += "            cmdpath=\"${cmdpath:+$cmdpath }$word\"\n";
    s += "        elif ((${" + aliases + "[(I)${(b)word}:*]})); then\n";
    // (r) returns the matching "alias:name" entry, and removing everything up to the colon leaves
    // the name.
    s += "            word=\"${${" + aliases + "[(r)${(b)word}:*]}#*:}\"\n";
    s += "            cmdpath=\"${cmdpath:+$cmdpath }$word\"\n";
    s += "        elif ((${#" + subs + "})); then\n";
    s += "            return 1\n";
    s += "        else\n";
    s += "            break\n";
    s += "        fi\n";
    s += "    done\n";
    // The cursor is on a flag's value, so file names are offered.
    s += "    if ((skip)); then _files; return; fi\n";
    s += "    " + fn + "_data \"$cmdpath\"\n";
    s += "    if [[ \"${words[CURRENT]}\" == -* ]]; then\n";
    s += "        for f in \"${globals[@]}\"; do\n";
    // A global flag is added only when the path has no own entry for the same word, so the own tip
    // is shown.
    s += "            ((${" + flags + "[(I)${(b)f%%:*}:*]})) || " + flags + "+=(\"$f\")\n";
    s += "        done\n";
    s += "        _describe -t flags 'flag' " + flags + "\n";
    s += "    elif ((${#" + subs + "})); then\n";
    s += "        _describe -t commands 'command' " + subs + "\n";
    s += "    else\n";
    s += "        _files\n";
    s += "    fi\n";
    s += "}\n\n";
    // When zsh runs the file as the autoloaded completion function, it is that function and
    // completes at once; when sourced, it registers itself with compdef.
    s += "if [[ \"${funcstack[1]}\" == \"" + fn + "\" ]]; then\n";
    s += "    " + fn + " \"$@\"\n";
    s += "else\n";
    s += "    compdef " + fn + " " + prog + "\n";
    s += "fi\n";
    return s;
}

// Emits one fish function per kind of data, each switching on the command path, and a candidates
// function that walks the typed tokens with them.
std::string fish_script(const std::string& prog, const std::vector<PathInfo>& paths,
                        const std::vector<FlagInfo>& globals) {
    const std::string fn = "__" + identifier(prog);
    // Fish reads a tab in a candidate line as the start of its description.
    auto flag_lines = [](const std::vector<FlagInfo>& list, const std::string& indent) {
        std::string out;
        for (const auto& f : list)
            out += indent + "printf '%s\\t%s\\n' " + f.word + " " + fish_quote(f.tip) + "\n";
        return out;
    };
    std::string s;
    s += "# fish completion for " + prog + "\n";
    s += "# Load with: " + prog + " completion fish | source\n\n";
    s += "function " + fn + "_subs --argument-names cmdpath\n";
    s += "    switch \"$cmdpath\"\n";
    for (const auto& p : paths) {
        if (p.subs.empty()) continue;
        s += "        case " + fish_quote(p.path) + "\n";
        for (const auto& [name, tip] : p.subs)
            s += "            printf '%s\\t%s\\n' " + name + " " + fish_quote(tip) + "\n";
    }
    s += "    end\n";
    s += "end\n\n";
    s += "function " + fn + "_aliases --argument-names cmdpath\n";
    s += "    switch \"$cmdpath\"\n";
    for (const auto& p : paths) {
        if (p.aliases.empty()) continue;
        s += "        case " + fish_quote(p.path) + "\n";
        for (const auto& [alias, name] : p.aliases) s += "            echo " + alias + " " + name + "\n";
    }
    s += "    end\n";
    s += "end\n\n";
    // Own flags first: fish keeps the first of two equal candidates, so a
    // command's own flag shows its own help rather than the global one's.
    s += "function " + fn + "_flags --argument-names cmdpath\n";
    s += "    switch \"$cmdpath\"\n";
    for (const auto& p : paths) {
        if (p.flags.empty()) continue;
        s += "        case " + fish_quote(p.path) + "\n";
        s += flag_lines(p.flags, "            ");
    }
    s += "    end\n";
    s += flag_lines(globals, "    ");
    s += "end\n\n";
    s += "function " + fn + "_valued --argument-names cmdpath\n";
    // The global valued flags are printed for every path, before any the path adds.
    s += "    printf '%s\\n' " + join_words(globals, true) + "\n";
    s += "    switch \"$cmdpath\"\n";
    for (const auto& p : paths) {
        const std::string v = join_words(p.flags, true);
        if (v.empty()) continue;
        s += "        case " + fish_quote(p.path) + "\n";
        s += "            printf '%s\\n' " + v + "\n";
    }
    s += "    end\n";
    s += "end\n\n";
    s += "function " + fn + "_candidates\n";
    // Tokens before the cursor; the first, the program name, is removed.
    s += "    set -l tokens (commandline -opc)\n";
    s += "    set -e tokens[1]\n";
    s += "    set -l cmdpath ''\n";
    s += "    set -l skip 0\n";
    s += "    for t in $tokens\n";
    s += "        if test $skip = 1\n";
    s += "            set skip 0\n";
    s += "            continue\n";
    s += "        end\n";
    s += "        switch $t\n";
    s += "            case '--'\n";
    s += "                return\n";
    s += "            case '--*=*'\n";
    s += "                continue\n";
    s += "            case '-*'\n";
    s += "                if contains -- $t (" + fn + "_valued $cmdpath)\n";
    s += "                    set skip 1\n";
    s += "                end\n";
    s += "                continue\n";
    s += "        end\n";
    s += "        set -l next ''\n";
    // Descriptions are cut off at the tab so only names are compared.
    s += "        if contains -- $t (" + fn + "_subs $cmdpath | string replace -r '\\t.*' '')\n";
    s += "            set next $t\n";
    s += "        else\n";
    s += "            for pair in (" + fn + "_aliases $cmdpath)\n";
    s += "                set -l parts (string split ' ' -- $pair)\n";
    s += "                if test \"$parts[1]\" = \"$t\"\n";
    s += "                    set next $parts[2]\n";
    s += "                end\n";
    s += "            end\n";
    s += "        end\n";
    // An unknown word where a subcommand was expected ends completion; at a leaf it is an
    // argument, so the walk stops and the path stands.
    s += "        if test -z \"$next\"\n";
    s += "            set -l known (" + fn + "_subs $cmdpath)\n";
    s += "            if set -q known[1]\n";
    s += "                return\n";
    s += "            end\n";
    s += "            break\n";
    s += "        end\n";
    s += "        set cmdpath (string trim -- \"$cmdpath $next\")\n";
    s += "    end\n";
    s += "    if test $skip = 1\n";
    // The cursor is on a flag's value, so paths are offered.
    s += "        __fish_complete_path (commandline -ct)\n";
    s += "        return\n";
    s += "    end\n";
    s += "    if string match -q -- '-*' (commandline -ct)\n";
    s += "        " + fn + "_flags $cmdpath\n";
    s += "    else\n";
    s += "        " + fn + "_subs $cmdpath\n";
    s += "    end\n";
    s += "end\n\n";
    // Any earlier completions for the program are erased first; -f turns off file names for these
    // candidates.
    s += "complete -c " + prog + " -e\n";
    s += "complete -c " + prog + " -f -a '(" + fn + "_candidates)'\n";
    return s;
}

// Single-quoted PowerShell text; PowerShell also ends such a string at the
// typographic single quotes, so those are doubled as well.
std::string ps_quote(std::string_view s) {
    // A straight quote is doubled, the usual escape inside single-quoted PowerShell text.
    std::string out = "'";
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\'') {
            out += "''";
            continue;
        }
        // U+2018..U+201B are E2 80 98..9B in UTF-8.
        if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
            static_cast<unsigned char>(s[i + 1]) == 0x80 && static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
            static_cast<unsigned char>(s[i + 2]) <= 0x9B) {
            // The three bytes are written twice to double the quote character, then the index
            // skips the two bytes left of it: it’s becomes 'it’’s'.
            out.append(s.substr(i, 3));
            out.append(s.substr(i, 3));
            i += 2;
            continue;
        }
        out += s[i];
    }
    return out + "'";
}

// A PowerShell array literal of quoted words, e.g. @('a', 'b'); no words give @().
std::string ps_list(const std::vector<std::string>& words) {
    std::string out = "@(";
    for (std::size_t i = 0; i < words.size(); ++i) out += (i ? ", " : "") + ps_quote(words[i]);
    return out + ")";
}

// All data lives in hashtables with an ordinal comparer, so keys compare case-sensitively. Tips
// are keyed "|word" for global flags, "path|word" for a path's own flags and by the child path for
// subcommands; aliases are keyed "path|alias".
std::string powershell_script(const std::string& prog, const std::vector<PathInfo>& paths,
                              const std::vector<FlagInfo>& globals) {
    std::string s;
    s += "# PowerShell completion for " + prog + "\n";
    s += "# Load with: " + prog + " completion powershell | Out-String | Invoke-Expression\n\n";
    s += "Register-ArgumentCompleter -Native -CommandName " + ps_quote(prog) + " -ScriptBlock {\n";
    s += "    param($wordToComplete, $commandAst, $cursorPosition)\n";
    s += "    $ordinal = [System.StringComparer]::Ordinal\n";
    s += "    $subs = [System.Collections.Hashtable]::new($ordinal)\n";
    s += "    $aliasOf = [System.Collections.Hashtable]::new($ordinal)\n";
    s += "    $flags = [System.Collections.Hashtable]::new($ordinal)\n";
    s += "    $valued = [System.Collections.Hashtable]::new($ordinal)\n";
    s += "    $tips = [System.Collections.Hashtable]::new($ordinal)\n";
    std::vector<std::string> gwords, gvalued;
    for (const auto& f : globals) {
        gwords.push_back(f.word);
        if (f.valued) gvalued.push_back(f.word);
        s += "    $tips[" + ps_quote("|" + f.word) + "] = " + ps_quote(f.tip) + "\n";
    }
    s += "    $globalFlags = " + ps_list(gwords) + "\n";
    s += "    $globalValued = " + ps_list(gvalued) + "\n";
    for (const auto& p : paths) {
        if (!p.subs.empty()) {
            std::vector<std::string> names;
            for (const auto& [name, tip] : p.subs) {
                names.push_back(name);
                const std::string child = p.path.empty() ? name : p.path + " " + name;
                s += "    $tips[" + ps_quote(child) + "] = " + ps_quote(tip) + "\n";
            }
            s += "    $subs[" + ps_quote(p.path) + "] = " + ps_list(names) + "\n";
        }
        for (const auto& [alias, name] : p.aliases)
            s += "    $aliasOf[" + ps_quote(p.path + "|" + alias) + "] = " + ps_quote(name) + "\n";
        if (!p.flags.empty()) {
            std::vector<std::string> words, v;
            for (const auto& f : p.flags) {
                words.push_back(f.word);
                if (f.valued) v.push_back(f.word);
                s += "    $tips[" + ps_quote(p.path + "|" + f.word) + "] = " + ps_quote(f.tip) + "\n";
            }
            s += "    $flags[" + ps_quote(p.path) + "] = " + ps_list(words) + "\n";
            if (!v.empty()) s += "    $valued[" + ps_quote(p.path) + "] = " + ps_list(v) + "\n";
        }
    }
    // Walks the elements ending before the cursor, skipping the command name, with case-sensitive
    // matches; own flags come before global ones, each word once, candidates are kept by ordinal
    // prefix, and a missing tip falls back to the word.
    s += R"PS(
    $cmdpath = ''
    $skip = $false
    $elements = @($commandAst.CommandElements | Select-Object -Skip 1 |
        Where-Object { $_.Extent.EndOffset -lt $cursorPosition })
    foreach ($element in $elements) {
        $word = $element.ToString()
        if ($skip) { $skip = $false; continue }
        if ($word -eq '--') { return }
        if ($word -like '--*=*') { continue }
        if ($word.StartsWith('-')) {
            if (($globalValued -ccontains $word) -or
                ($valued.ContainsKey($cmdpath) -and ($valued[$cmdpath] -ccontains $word))) { $skip = $true }
            continue
        }
        $next = $null
        if ($subs.ContainsKey($cmdpath) -and ($subs[$cmdpath] -ccontains $word)) {
            $next = $word
        } elseif ($aliasOf.ContainsKey($cmdpath + '|' + $word)) {
            $next = $aliasOf[$cmdpath + '|' + $word]
        }
        if ($null -eq $next) {
            if ($subs.ContainsKey($cmdpath)) { return }
            break
        }
        if ($cmdpath) { $cmdpath = "$cmdpath $next" } else { $cmdpath = $next }
    }
    if ($skip) { return }
    $seen = [System.Collections.Generic.HashSet[string]]::new($ordinal)
    $results = [System.Collections.Generic.List[object]]::new()
    if ($wordToComplete.StartsWith('-')) {
        if ($flags.ContainsKey($cmdpath)) {
            foreach ($f in $flags[$cmdpath]) {
                if ($seen.Add($f)) { $results.Add(@($f, $tips[$cmdpath + '|' + $f])) }
            }
        }
        foreach ($f in $globalFlags) {
            if ($seen.Add($f)) { $results.Add(@($f, $tips['|' + $f])) }
        }
    } elseif ($subs.ContainsKey($cmdpath)) {
        foreach ($n in $subs[$cmdpath]) {
            $child = if ($cmdpath) { "$cmdpath $n" } else { $n }
            $results.Add(@($n, $tips[$child]))
        }
    }
    foreach ($r in $results) {
        if ($r[0].StartsWith($wordToComplete, [System.StringComparison]::Ordinal)) {
            $tip = if ($r[1]) { $r[1] } else { $r[0] }
            [System.Management.Automation.CompletionResult]::new($r[0], $r[0], 'ParameterValue', $tip)
        }
    }
}
)PS";
    return s;
}

}  // namespace

// Expands the whole tree so lazily filled commands appear; a root name that is not a safe word is
// replaced by a fixed default program name.
std::string completion_script(Command& root, Shell shell) {
    root.expand_all();
    std::vector<Command*> chain{&root};
    std::vector<PathInfo> paths;
    collect(chain, paths);
    const auto globals = global_flags(root);
    const std::string prog = safe_word(root.name) ? root.name : std::string("orvanta");
    switch (shell) {
        case Shell::Bash: return bash_script(prog, paths, globals);
        case Shell::Zsh: return zsh_script(prog, paths, globals);
        case Shell::Fish: return fish_script(prog, paths, globals);
        case Shell::PowerShell: return powershell_script(prog, paths, globals);
    }
    // Reached only for a Shell value outside the four cases, which gets an empty script.
    return {};
}

}  // namespace cli
