// A secret that grows leaves no copy of itself in the blocks it gives back.
#include "core/secret.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "support/freed_watch.hpp"

namespace {

constexpr std::string_view kMarker = "grownSecretQ7wXz9Lm2P";
std::atomic<bool> g_watch{false};
std::atomic<int> g_freed_with_marker{0};

}  // namespace

void freed_block(const void* p, std::size_t n) {
    if (g_watch.load() && p != nullptr && memmem(p, n, kMarker.data(), kMarker.size()) != nullptr)
        ++g_freed_with_marker;
}

namespace {

// Appends the marker, then enough bytes one at a time that the text moves
// to a larger block several times; returns how many blocks were given back
// holding the marker, the text's own last block included.
template <class Text>
int freed_copies(Text& text) {
    g_freed_with_marker = 0;
    g_watch = true;
    text.append(kMarker.data(), kMarker.size());
    for (int i = 0; i < 500; ++i) text.push_back('x');
    return g_freed_with_marker.load();
}

TEST(Secret, GrowingWipesEveryBlockItLeaves) {
    {
        std::string plain;  // the hook sees what an ordinary text leaves
        EXPECT_GT(freed_copies(plain), 0);
        g_watch = false;
    }
    {
        secret::Secret grown;
        EXPECT_EQ(freed_copies(grown.mutable_view()), 0);
        EXPECT_EQ(grown.size(), kMarker.size() + 500);
        EXPECT_EQ(grown.view().substr(0, kMarker.size()), kMarker);
    }
    EXPECT_EQ(g_freed_with_marker.load(), 0);  // nor when dropped
    g_watch = false;
}

TEST(Secret, CopiesAreExplicitAndMovesLeaveNothing) {
    secret::Secret a{std::string(kMarker)};
    secret::Secret b = a.clone();
    EXPECT_EQ(b.view(), kMarker);
    secret::Secret c(std::move(a));
    EXPECT_EQ(c.view(), kMarker);
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved from on purpose
    EXPECT_EQ(secret::Secret("short").view(), "short");
}

}  // namespace
