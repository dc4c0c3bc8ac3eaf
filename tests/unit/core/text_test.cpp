/*
 * Checks the query-string helpers: query_pairs decodes each key and value in order,
 * query_pairs_except drops pairs by decoded key, encode_query re-encodes, and with_cursor sets a
 * path's one cursor.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(QueryPairs, DecodeEachSideAndKeepTheOrder) {
    // The empty piece between && is skipped, a bare key gets an empty value, and only the first
    // '=' splits, so x%3Dy=1=2 gives key x=y and value 1=2.
    const text::QueryPairs pairs = text::query_pairs("limit=5&&cursor=a+b%26c&flag&x%3Dy=1=2");
    const text::QueryPairs expected = {{"limit", "5"}, {"cursor", "a b&c"}, {"flag", ""}, {"x=y", "1=2"}};
    EXPECT_EQ(pairs, expected);
    EXPECT_EQ(text::query_pairs_except("cursor=1&limit=5&%63ursor=2", "cursor"), (text::QueryPairs{{"limit", "5"}}));
    EXPECT_EQ(text::encode_query(expected), "limit=5&cursor=a+b%26c&flag=&x%3Dy=1%3D2");
}

TEST(QueryPairs, NextPagePathReplacesOnlyTheCursor) {
    const std::pair<const char*, const char*> cases[] = {
        {"/w/12/lists", "/w/12/lists?cursor=n+1%2F"},
        {"/w/12/lists?limit=100", "/w/12/lists?limit=100&cursor=n+1%2F"},
        {"/w/12/lists?cursor=old&limit=7&cursor=older", "/w/12/lists?limit=7&cursor=n+1%2F"},
    };
    // Earlier cursor pairs are dropped and the new one, n+1%2F, goes last; relative paths and
    // fragments give nullopt.
    for (const auto& [path, next] : cases) EXPECT_EQ(text::with_cursor(path, "n 1/"), std::optional<std::string>(next));
    EXPECT_EQ(text::with_cursor("w/12", "n"), std::nullopt);
    EXPECT_EQ(text::with_cursor("/w/12#top", "n"), std::nullopt);
}

}  // namespace
