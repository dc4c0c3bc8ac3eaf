// Command lines made of the inventory's own words, flag names and arbitrary
// values never crash the parser, and every parse it accepts hands the
// command flag values that the typed getters accept as they are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/inventory.hpp"

namespace {

struct Words {
    std::vector<std::string> words;  // subcommand names and aliases
    std::vector<std::string> flags;  // long names
};

const Words& words() {
    static const Words w = [] {
        std::set<std::string> names, flags;
        const inventory::Table& t = inventory::table();
        for (unsigned i = 0; i < t.count; ++i) {
            const inventory::CommandEntry& c = t.commands[i];
            const std::string_view path = c.path;
            names.emplace(path.substr(path.rfind(' ') + 1));
            for (unsigned a = 0; a < c.alias_count; ++a) names.emplace(c.aliases[a]);
            for (unsigned f = 0; f < c.flag_count; ++f) flags.emplace(c.flags[f].name);
        }
        names.erase("");
        return Words{{names.begin(), names.end()}, {flags.begin(), flags.end()}};
    }();
    return w;
}

// The flags declared on each inventory path, by name with their type.
const std::map<std::string_view, std::vector<const inventory::FlagEntry*>>& declared() {
    static const auto by_path = [] {
        std::map<std::string_view, std::vector<const inventory::FlagEntry*>> m;
        const inventory::Table& t = inventory::table();
        for (unsigned i = 0; i < t.count; ++i)
            for (unsigned f = 0; f < t.commands[i].flag_count; ++f) m[t.commands[i].path].push_back(&t.commands[i].flags[f]);
        return m;
    }();
    return by_path;
}

// Every flag of the parsed command and its ancestors that has a value must
// hold one its type's getter accepts as it is.
void check_typed(const inventory::Parsed& parsed) {
    std::string_view path = parsed.path;
    for (;;) {
        if (auto it = declared().find(path); it != declared().end()) {
            for (const inventory::FlagEntry* flag : it->second) {
                const std::string_view type = flag->type;
                if (!parsed.leaf.has(flag->name)) continue;
                const std::string text = parsed.leaf.text(flag->name);
                if (type == "bool") {
                    if (parsed.leaf.type_of(flag->name) != inventory::Matches::Type::Bool) std::abort();
                } else if (type == "int" || type == "int64") {
                    auto again = inventory::parse_integer_flag(text);
                    if (!again.ok() || again.value() != text) std::abort();
                } else if (type == "duration") {
                    auto again = inventory::parse_duration_flag(text);
                    if (!again.ok() || again.value() != text) std::abort();
                }
            }
        }
        if (path.empty()) return;
        const std::size_t blank = path.rfind(' ');
        path = blank == std::string_view::npos ? std::string_view() : path.substr(0, blank);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Words& w = words();
    std::vector<std::string> args;
    std::size_t i = 0;
    auto next = [&]() -> unsigned { return i < size ? data[i++] : 0u; };
    while (i < size && args.size() < 24) {
        const unsigned choice = next();
        const unsigned pick = next() | (next() << 8);
        switch (choice % 5) {
            case 0: args.push_back(w.words[pick % w.words.size()]); break;
            case 1: args.push_back("--" + w.flags[pick % w.flags.size()]); break;
            case 2:
            case 3: {
                // A raw value of up to 255 bytes, taken as it comes.
                const std::size_t n = std::min<std::size_t>(pick & 0xFF, size - i);
                std::string value(reinterpret_cast<const char*>(data + i), n);
                i += n;
                if (choice % 5 == 3) value = "--" + w.flags[(pick >> 8) % w.flags.size()] + "=" + value;
                args.push_back(std::move(value));
                break;
            }
            default: args.push_back(choice & 0x80 ? "-h" : "-o"); break;
        }
    }
    const inventory::Parsed parsed = inventory::parse(args);
    if (parsed.kind == inventory::Parsed::Kind::Run) check_typed(parsed);
    return 0;
}
