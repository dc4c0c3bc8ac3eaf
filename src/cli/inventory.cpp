/*
 * Turns the compiled command inventory into the parser's command tree and validates typed flag
 * values. shell() gives each command only its name, help, aliases and visibility, and leaves
 * fill() behind an expander, so the tree is only fleshed out along the path the parser enters.
 * fill() reads the command's range of flag, argument-count and child records, adds a few fixed
 * flags, and recurses into shell() for the children. table() builds a second, pointer-based view
 * of the same records once, and parse(), help_text() and completion() each build a fresh root with
 * command() before handing it to the generic parser.
 */
#include "cli/inventory.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "cli/inventory_data.hpp"

namespace inventory {

// ---------------------------------------------------------------- value parsers

namespace {

// 2^63 is the largest magnitude a signed 64-bit value can take, reached only when negative;
// positive results must stay one below it.
constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;

error::Error refusal(const char* reason) { return error::Error::usage(reason); }

// Returns -1 for any character that is not a hex digit, so the caller's single comparison against
// the base rejects both strangers and digits too large for the base.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Only these twelve spellings pass, and each is normalised to "true" or "false", so "yes" or
// "TrUe" is refused.
Result<std::string> parse_bool_flag(std::string_view raw) {
    static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (auto v : yes)
        if (raw == v) return std::string("true");
    for (auto v : no)
        if (raw == v) return std::string("false");
    return refusal("Expected a boolean value.");
}

// Accepts an optional sign, an optional 0x/0b/0o prefix and single underscores between digits, and
// returns the value in plain decimal, e.g. "-0x_7f" gives "-127".
Result<std::string> parse_integer_flag(std::string_view raw) {
    const char* reason = "Expected a signed 64-bit integer.";
    std::string_view s = raw;
    if (s.empty()) return refusal(reason);
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
        if (s.empty()) return refusal(reason);
    }
    unsigned base = 10;
    // Only a zero followed by a letter makes a prefix, so "0" and "07" stay decimal.
    if (s.size() >= 2 && s[0] == '0') {
        const char p = s[1];
        if (p == 'x' || p == 'X') base = 16;
        else if (p == 'b' || p == 'B') base = 2;
        else if (p == 'o' || p == 'O') base = 8;
        // A leading zero alone is no prefix: "0600" is six hundred. Read as
        // octal, a DNS TTL or a page size would change without a word.
        if (base != 10) {
            s.remove_prefix(2);
            if (s.empty()) return refusal(reason);
            if (s.front() == '_') s.remove_prefix(1);  // "0x_1f"
        }
    }
    // A negative number may reach 2^63 exactly: "-9223372036854775808" passes, while the same
    // digits without a sign are refused.
    const std::uint64_t limit = negative ? kTwo63 : kTwo63 - 1;
    std::uint64_t value = 0;
    bool any_digit = false;
    bool after_underscore = false;
    for (char c : s) {
        if (c == '_') {
            // An underscore must follow a digit and may not follow another underscore, so "_1",
            // "1__0" and, by the check after the loop, "1_" are all refused.
            if (!any_digit || after_underscore) return refusal(reason);
            after_underscore = true;
            continue;
        }
        const int d = digit_value(c);
        if (d < 0 || static_cast<unsigned>(d) >= base) return refusal(reason);
        // Checks before multiplying so the value never wraps: for a positive decimal ending in 8
        // at 922337203685477580, (limit - 8) / 10 is 922337203685477579, which is smaller, so the
        // input is refused.
        if (value > (limit - static_cast<std::uint64_t>(d)) / base) return refusal(reason);
        value = value * base + static_cast<std::uint64_t>(d);
        any_digit = true;
        after_underscore = false;
    }
    if (!any_digit || after_underscore) return refusal(reason);
    // Keeps "-0" and "+0" from printing as "-0".
    if (value == 0) return std::string("0");
    return (negative ? "-" : "") + std::to_string(value);
}

// Sums a chain of terms such as "1h30m" or "1.5s", each a number with a unit, into a whole count
// of nanoseconds; the sign applies to the whole chain.
Result<std::string> parse_duration_flag(std::string_view raw) {
    const char* reason = "Expected a valid signed duration in ns, us, \xC2\xB5s, \xCE\xBCs, ms, s, m or h.";
    struct Unit {
        std::string_view name;
        std::uint64_t nanos;
    };
    static constexpr Unit units[] = {
        {"ns", 1},
        {"us", 1000},
        {"\xC2\xB5s", 1000},  // micro sign
        {"\xCE\xBCs", 1000},  // Greek mu
        {"ms", 1000000},
        {"s", 1000000000},
        {"m", 60000000000},
        {"h", 3600000000000},
    };
    std::string_view s = raw;
    if (s.empty()) return refusal(reason);
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
        if (s.empty()) return refusal(reason);
    }
    // A bare zero is the only number allowed without a unit; "5" alone is refused because its unit
    // is empty.
    if (s == "0") return std::string("0ns");
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    std::uint64_t total = 0;
    while (!s.empty()) {
        // Integer part, capped at 2^63.
        std::uint64_t whole = 0;
        std::size_t int_digits = 0;
        // Integer digits are capped at 2^63 so that whole * 10 never wraps; a larger whole part
        // refuses the input.
        while (int_digits < s.size() && is_digit(s[int_digits])) {
            const auto d = static_cast<std::uint64_t>(s[int_digits] - '0');
            if (whole > kTwo63 / 10) return refusal(reason);
            whole = whole * 10 + d;
            if (whole > kTwo63) return refusal(reason);
            ++int_digits;
        }
        s.remove_prefix(int_digits);
        // Fraction: digits beyond 64-bit precision are ignored.
        std::uint64_t fraction = 0;
        double scale = 1;
        std::size_t frac_digits = 0;
        if (!s.empty() && s.front() == '.') {
            s.remove_prefix(1);
            bool overflow = false;
            // Once the fraction would pass 2^63, further digits are read but dropped, and scale
            // stops growing with them, so fraction / scale stays the same value at lower
            // precision.
            while (frac_digits < s.size() && is_digit(s[frac_digits])) {
                const auto d = static_cast<std::uint64_t>(s[frac_digits] - '0');
                ++frac_digits;
                if (overflow) continue;
                if (fraction > (kTwo63 - 1) / 10) {
                    overflow = true;
                    continue;
                }
                const std::uint64_t next = fraction * 10 + d;
                if (next > kTwo63) {
                    overflow = true;
                    continue;
                }
                fraction = next;
                scale *= 10;
            }
            s.remove_prefix(frac_digits);
        }
        // A term needs digits on at least one side of the dot; ".s" or a unit with no number is
        // refused.
        if (int_digits == 0 && frac_digits == 0) return refusal(reason);
        std::size_t unit_len = 0;
        while (unit_len < s.size() && s[unit_len] != '.' && !is_digit(s[unit_len])) ++unit_len;
        const std::string_view unit_name = s.substr(0, unit_len);
        s.remove_prefix(unit_len);
        const Unit* unit = nullptr;
        for (const auto& u : units)
            if (u.name == unit_name) unit = &u;
        if (!unit) return refusal(reason);
        // Dividing the cap by the unit size checks whole * nanos for overflow before it is
        // computed, e.g. more than 2562047 whole hours is refused.
        if (whole > kTwo63 / unit->nanos) return refusal(reason);
        std::uint64_t term = whole * unit->nanos;
        if (fraction > 0) {
            // The fractional part is scaled in floating point and then truncated: "1.5h" adds 5 *
            // (3600000000000 / 10) = 1800000000000 to 3600000000000, giving 5400000000000ns.
            term += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                               (static_cast<double>(unit->nanos) / scale));
            if (term > kTwo63) return refusal(reason);
        }
        total += term;
        if (total > kTwo63) return refusal(reason);
    }
    // A negative total may reach 2^63, the smallest signed value, and "-0s" prints as "0ns".
    if (negative) return total == 0 ? std::string("0ns") : "-" + std::to_string(total) + "ns";
    if (total == kTwo63) return refusal(reason);
    return std::to_string(total) + "ns";
}

// ---------------------------------------------------------------- getters

std::string string_flag(const Matches& matches, std::string_view name) { return matches.text(name); }

bool boolean_flag(const Matches& matches, std::string_view name) { return matches.boolean(name); }

std::vector<std::string> strings_flag(const Matches& matches, std::string_view name) {
    return matches.list(name);
}

// ---------------------------------------------------------------- the tree

namespace {

// Any inventory path containing this as a whole word is hidden and has its help replaced by the
// two texts below.
constexpr std::string_view kExcludedWord = "exchange";
constexpr const char* kExcludedShort =
    "Exchange is excluded from this release; its integration will be rebuilt separately.";
constexpr const char* kExcludedLong =
    "Exchange is excluded from this API and CLI release. No profile, token or general API permission enables "
    "these archived commands.";

// Writes to stderr and aborts without unwinding, for inventory data the code cannot continue
// without.
[[noreturn]] void internal_fault(const char* what) {
    std::fprintf(stderr, "internal fault: %s\n", what);
    std::abort();
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Matches only whole words between ASCII whitespace, so "exchange rates" matches but "exchanges"
// does not.
bool has_word(std::string_view path, std::string_view word) {
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && ascii_space(path[i])) ++i;
        std::size_t j = i;
        while (j < path.size() && !ascii_space(path[j])) ++j;
        if (j > i && path.substr(i, j - i) == word) return true;
        i = j;
    }
    return false;
}

FlagEntry flag_entry(const data::Flag& f) {
    return FlagEntry{data::text(f.name), data::text(f.shorthand), data::text(f.type), data::text(f.default_text),
                     data::text(f.usage), f.hidden, f.persistent, false};
}

// Turns one inventory flag record into a parser flag, picking its kind, value parser and help
// label from the type text.
cli::Flag flag_from(const data::Flag& entry) {
    const FlagEntry e = flag_entry(entry);
    cli::Flag f;
    f.name = std::string(e.name);
    f.usage = std::string(e.usage);
    if (!e.shorthand.empty()) f.shorthand = e.shorthand.front();
    f.is_hidden = e.hidden;
    f.is_global = e.persistent;
    // "[]" is the printed empty list of a slice or array flag and counts as no default.
    const bool no_default = e.default_text.empty() || e.default_text == "[]";
    if (e.type == "bool") {
        f.kind = cli::Flag::Kind::Bool;
        f.value_parser = parse_bool_flag;
        f.default_text = std::string(e.default_text);  // always read, like a given value
        return f;
    }
    if (!no_default) f.default_text = std::string(e.default_text);
    if (e.type == "int" || e.type == "int64") {
        f.value_parser = parse_integer_flag;
        f.value_label = std::string(e.type);
    } else if (e.type == "duration") {
        f.value_parser = parse_duration_flag;
        f.value_label = "duration";
    } else if (e.type == "stringSlice") {
        f.kind = cli::Flag::Kind::Slice;
        f.value_label = "strings";
    } else if (e.type == "stringArray") {
        f.kind = cli::Flag::Kind::Array;
        f.value_label = "stringArray";
    } else {
        // Any unknown type text is taken as free text with no value parser.
        f.value_label = "string";
    }
    return f;
}

cli::Command shell(unsigned index);

// Everything of a command that only matters once the parser enters it:
// flags, positional argument, subcommands and grafts.
void fill(unsigned index, cli::Command& c) {
    // Runs through the command's expander when the parser enters it; everything set here is absent
    // from the shell until then.
    const data::Command& entry = data::kCommands[index];
    const std::string_view path = data::text(entry.path);
    if (path == "workspace accounts drive purge" || path == "workspace accounts drive cancel") {
        // Added before the inventory flags, so it precedes them in the flag list.
        c.add_flag(cli::Flag::text("continue-original-drive",
                                   "Explicitly resume the exact reviewed original Drive intent with current "
                                   "approval; retain the first pending request until its sealed receipt is confirmed")
                       .value_name("INTENT_UUID"));
    }
    // The extra one leaves room for the flag a later step may append without another reallocation.
    c.flags.reserve(c.flags.size() + entry.flag_count + 1);
    for (unsigned k = 0; k < entry.flag_count; ++k) c.add_flag(flag_from(data::kFlags[entry.flag_first + k]));
    if (path == "workspace accounts drive purge") {
        // A safety count is checked as typed: "01000" must not become 512.
        for (cli::Flag& f : c.flags)
            if (f.name == "expected-used-bytes") f.value_parser = nullptr;
    }
    if (path == "admin domains registrar sync run") {
        c.add_flag(cli::Flag::text("confirm-failed-operation",
                                   "With --recover-original, confirm the exact failed receipt UUID to clear only that "
                                   "local pending page and stop")
                       .value_name("UUID"));
    }
    const unsigned char* counts = data::kArgCounts + entry.arg_count_first;
    // The list holds the accepted argument counts in order; a last count of 8 is treated as no
    // upper limit. For example {1, 2} allows one or two arguments, and {0, ..., 8} allows any
    // number; a list ending in 0 sets no rule here.
    if (entry.runnable && entry.arg_count_count > 0 && counts[entry.arg_count_count - 1] > 0) {
        const unsigned first = counts[0];
        const unsigned last = counts[entry.arg_count_count - 1];
        if (last == 8) c.set_args_unbounded(first);
        else c.set_args(first, last);
    }
    c.subcommands.reserve(entry.child_count);
    // Each child is only a shell; its own flags and children wait until it is entered.
    for (unsigned k = 0; k < entry.child_count; ++k)
        c.subcommands.push_back(shell(data::kChildren[entry.child_first + k]));
    // Grafts come last, so a module subtree sits after the inventory's own children.
    add_grafts(path, c);
}

// What the parent needs to know of a command to choose it and to list it in
// help; the rest is filled when the command is entered.
cli::Command shell(unsigned index) {
    const data::Command& e = data::kCommands[index];
    const std::string_view path = data::text(e.path);
    // The command's name is the last word of its path, e.g. "dns records list" gives "list"; the
    // empty root path gets the fixed program name.
    const std::size_t space = path.rfind(' ');
    std::string name = path.empty()                    ? std::string("orvanta")
                       : space == std::string_view::npos ? std::string(path)
                                                         : std::string(path.substr(space + 1));
    cli::Command c(std::move(name), std::string(data::text(e.short_help)));
    c.long_help = std::string(data::text(e.long_help));
    const bool excluded = has_word(path, kExcludedWord);
    c.hidden = e.hidden || excluded;
    for (unsigned k = 0; k < e.alias_count; ++k) c.aliases.emplace_back(data::text(data::kAliases[e.alias_first + k]));
    if (excluded) {
        c.short_help = kExcludedShort;
        c.long_help = kExcludedLong;
    }
    // A command the inventory marks as not runnable must be followed by one of its subcommands.
    c.requires_subcommand = !e.runnable;
    // Only the index is captured, so the expander stays valid however often the command is copied
    // or moved.
    c.expander = [index](cli::Command& self) { fill(index, self); };
    return c;
}

}  // namespace

// Searches the paths in order and returns an unexpanded shell; a path that is absent stops the
// program instead of returning.
cli::Command build(std::string_view path) {
    for (unsigned i = 0; i < data::kCount; ++i)
        if (data::text(data::kCommands[i].path) == path) return shell(i);
    internal_fault("inventory parent");
}

cli::Command command() {
    // The root comes from the inventory like any other command and then gets the fixed global
    // flags added below.
    cli::Command root = shell(data::kRoot);
    // The document makes the root a group; a root flag such as --build-info
    // must still stand alone.
    root.requires_subcommand = false;
    root.add_flag(cli::Flag::text("confirm-original-operation",
                                  "With api and the original input, acknowledge an exact succeeded original automatic "
                                  "request and stop without replaying it")
                      .value_name("UUID")
                      .global());
    root.add_flag(cli::Flag::boolean("build-info", "Print the public immutable build identity as JSON").global());
    return root;
}

// The views point into the compiled text blob, so they stay valid for the whole run.
std::vector<std::string_view> paths() {
    std::vector<std::string_view> out;
    out.reserve(data::kCount);
    for (unsigned i = 0; i < data::kCount; ++i) out.push_back(data::text(data::kCommands[i].path));
    return out;
}

// The entries with their texts and neighbours as addresses, made once on
// first use; the program's own path reads the compiled records directly.
const Table& table() {
    struct Made {
        std::vector<FlagEntry> flags;
        std::vector<std::string_view> aliases;
        std::vector<CommandEntry> commands;
        Table table;
    };
    // Built on the first call only; later calls return the same table.
    static const Made made = [] {
        Made m;
        unsigned flag_total = 0, alias_total = 0;
        for (unsigned i = 0; i < data::kCount; ++i) {
            // Each command names a range of flags and aliases, so the largest range end is the
            // number of records that must be laid out.
            flag_total = std::max(flag_total, data::kCommands[i].flag_first + data::kCommands[i].flag_count);
            alias_total = std::max(alias_total, data::kCommands[i].alias_first + data::kCommands[i].alias_count);
        }
        for (unsigned k = 0; k < flag_total; ++k) m.flags.push_back(flag_entry(data::kFlags[k]));
        for (unsigned k = 0; k < alias_total; ++k) m.aliases.push_back(data::text(data::kAliases[k]));
        // Runs only after the flag and alias vectors are complete, because the entries keep
        // pointers into their buffers and any later growth would leave those pointers dangling.
        for (unsigned i = 0; i < data::kCount; ++i) {
            const data::Command& c = data::kCommands[i];
            m.commands.push_back(CommandEntry{data::text(c.path), data::text(c.short_help), data::text(c.long_help),
                                              c.runnable, c.hidden, m.aliases.data() + c.alias_first, c.alias_count,
                                              m.flags.data() + c.flag_first, c.flag_count,
                                              data::kArgCounts + c.arg_count_first, c.arg_count_count,
                                              data::kChildren + c.child_first, c.child_count});
        }
        // Set only after the loop, because push_back above can move the commands buffer.
        m.table = Table{m.commands.data(), data::kCount, data::kRoot, data::text(data::kSourceRevision)};
        return m;
    }();
    return made.table;
}

// ---------------------------------------------------------------- command line

Parsed parse(const std::vector<std::string>& args) {
    // Each call builds a new root, so no parse state carries over between calls.
    cli::Command root = command();
    cli::ParseResult r = cli::parse(root, args);
    Parsed p;
    switch (r.kind) {
        case cli::ParseResult::Kind::Run: p.kind = Parsed::Kind::Run; break;
        case cli::ParseResult::Kind::Display: p.kind = Parsed::Kind::Display; break;
        case cli::ParseResult::Kind::UsageError: p.kind = Parsed::Kind::UsageError; break;
    }
    p.text = std::move(r.text);
    p.path = std::move(r.path);
    p.leaf = std::move(r.matches);
    p.arguments = std::move(r.arguments);
    return p;
}

Result<std::string> help_text(const std::vector<std::string>& words) {
    cli::Command root = command();
    // The chain holds pointers into root's subtree, so root has to outlive render_help below.
    std::vector<cli::Command*> chain{&root};
    for (const auto& word : words) {
        cli::Command* sub = chain.back()->find_subcommand(word);
        // The first word that names no subcommand of the current command ends the walk with a
        // usage error.
        if (!sub) return error::Error::usage("Unknown command.");
        chain.push_back(sub);
    }
    return cli::render_help(chain);
}

// Only the four shell names listed are accepted; any other gives a usage error before a tree is
// built.
Result<std::string> completion(std::string_view shell_name) {
    cli::Shell shell;
    if (shell_name == "bash") shell = cli::Shell::Bash;
    else if (shell_name == "zsh") shell = cli::Shell::Zsh;
    else if (shell_name == "fish") shell = cli::Shell::Fish;
    else if (shell_name == "powershell") shell = cli::Shell::PowerShell;
    else return error::Error::usage("Choose bash, zsh, fish or powershell.");
    cli::Command root = command();
    return cli::completion_script(root, shell);
}

}  // namespace inventory
