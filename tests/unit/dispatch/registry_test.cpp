/*
 * Checks the module registry against the command inventory. Each inventory path is parsed as a run
 * under a fixed account and then offered to every module's prepare. A module claims the command
 * when prepare returns a refusal or a non-null plan. The tests require that no command has two
 * claimants, that the listed spam commands land in the expected module, and that module names and
 * both rank series are unique across the registry.
 */
#include "dispatch/registry.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/inventory.hpp"
#include "core/io.hpp"

namespace {

using Words = std::vector<std::string>;

// Splits an inventory path on white space into argv-style words. Repeated blanks give no empty
// words, so an empty path gives an empty list.
Words split(std::string_view path) {
    Words out;
    std::istringstream in{std::string(path)};
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The names of the registry modules whose prepare takes the command (a plan
// or a refusal); a module that answers "not mine" does not count.
std::vector<std::string_view> claimants(Words args) {
    // The account option goes first so every path is parsed with the same account, which matches
    // the "42" passed to prepare below.
    args.insert(args.begin(), {"--account", "42"});
    const inventory::Parsed parsed = inventory::parse(args);
    std::vector<std::string_view> out;
    // Any parse result other than Run yields an empty list without asking any module.
    if (parsed.kind != inventory::Parsed::Kind::Run) return out;
    for (const modules::Module& m : modules::registry()) {
        // A module with no prepare can never claim a command.
        if (m.prepare == nullptr) continue;
        // An empty reader means every module sees the same, empty, input stream.
        io::StringReader reader("");
        modules::PrepareInput in{parsed.path, parsed.leaf, parsed.arguments, "42", "https://portal.example", reader};
        auto plan = m.prepare(in);
        if (!plan.ok() || plan.value() != nullptr) out.push_back(m.name);
    }
    return out;
}

TEST(Registry, EveryCommandHasAtMostOneModule) {
    std::size_t claimed = 0;
    for (std::string_view path : inventory::paths()) {
        // Empty inventory paths are skipped because split would give no words to parse.
        if (path.empty()) continue;
        const auto found = claimants(split(path));
        // The path is streamed into the failure message so the doubly claimed command is named.
        EXPECT_LE(found.size(), 1u) << path;
        claimed += found.size();
    }
    // The built modules do claim inventory commands.
    EXPECT_GT(claimed, 20u);
}

TEST(Registry, GraftedSpamCommandsBelongToTheirModules) {
    struct Case {
        Words words;
        std::string_view module;
    };
    const std::vector<Case> cases = {
        {{"spam", "configuration-changes", "get"}, "spam_configurations"},
        {{"spam", "configuration-changes", "locate"}, "spam_configurations"},
        {{"spam", "configuration-changes", "reconcile"}, "spam_configurations"},
        {{"spam", "configuration-changes", "continue"}, "spam_configurations"},
        {{"spam", "purchases", "get"}, "spam_purchases"},
        {{"spam", "purchases", "renew"}, "spam_purchases"},
        {{"spam", "purchases", "reconcile"}, "spam_purchases"},
        {{"spam", "purchases", "continue"}, "spam_purchases"},
        {{"spam", "purchases", "abandon"}, "spam_purchases"},
        {{"spam", "assignments", "review", "--input", "x"}, "spam_purchases"},
        {{"spam", "assignments", "commit", "--input", "x"}, "spam_purchases"},
    };
    for (const Case& c : cases) {
        const auto found = claimants(c.words);
        // ASSERT ends the case before found[0] is read when no module or several modules claimed
        // it.
        ASSERT_EQ(found.size(), 1u) << c.words[1] << " " << c.words[2];
        EXPECT_EQ(found[0], c.module) << c.words[1] << " " << c.words[2];
    }
}

TEST(Registry, EveryModuleIsListedOnceWithDistinctRanks) {
    std::vector<std::string_view> names;
    std::vector<int> prepare_ranks;
    std::vector<int> execute_ranks;
    for (const modules::Module& m : modules::registry()) {
        // Each entry is compared with all earlier ones, so a duplicate name or rank is reported
        // once per earlier match, with the module name attached for ranks.
        for (std::string_view n : names) EXPECT_NE(n, m.name);
        for (int r : prepare_ranks) EXPECT_NE(r, m.prepare_rank) << m.name;
        for (int r : execute_ranks) EXPECT_NE(r, m.execute_rank) << m.name;
        names.push_back(m.name);
        prepare_ranks.push_back(m.prepare_rank);
        execute_ranks.push_back(m.execute_rank);
    }
}

}  // namespace
