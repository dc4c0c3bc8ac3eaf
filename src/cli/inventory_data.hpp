// The command inventory as scripts/gen_inventory.py compiles it: every text in
// one blob, and records that name texts and neighbours by offset. No record
// holds an address, so the tables need no relocation when the program starts
// and stay in read-only pages that are read only where a command looks.
#pragma once

#include <cstdint>
#include <string_view>

namespace inventory::data {

struct Text {
    std::uint32_t at;
    std::uint32_t size;
};

struct Flag {
    Text name;
    Text shorthand;  // empty or one letter
    Text type;
    Text default_text;
    Text usage;
    bool hidden;
    bool persistent;
};

// Ranges into kAliases, kFlags, kArgCounts and kChildren.
struct Command {
    Text path;
    Text short_help;
    Text long_help;
    bool runnable;
    bool hidden;
    std::uint32_t alias_first, alias_count;
    std::uint32_t flag_first, flag_count;
    std::uint32_t arg_count_first, arg_count_count;
    std::uint32_t child_first, child_count;
};

extern const char kText[];
extern const Text kAliases[];
extern const Flag kFlags[];
extern const unsigned char kArgCounts[];
extern const unsigned kChildren[];
extern const Command kCommands[];
extern const unsigned kCount;
extern const unsigned kRoot;
extern const Text kSourceRevision;

inline std::string_view text(Text t) { return std::string_view(kText + t.at, t.size); }

}  // namespace inventory::data
