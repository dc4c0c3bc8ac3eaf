// The buffer behind output in pieces: it grows with what is written, hands
// on the same full pieces whatever its size, and is wiped as far as it was
// written whenever it is let go. Every heap block this program frees is looked
// at (and cleared), so the global allocation functions are replaced here.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/output.hpp"

namespace {

constexpr std::string_view kMarker = "Zq7-marker-that-must-not-linger-Zq7";

bool watching = false;
int lingering = 0;  // freed blocks that still held the marker

void* allocate(std::size_t n) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

// Every block is cleared as it goes, so a new one never shows what an earlier
// owner left in it; those freed while watching are first looked at.
void release(void* p) noexcept {
    if (p == nullptr) return;
    const std::size_t size = ::malloc_usable_size(p);
    if (watching && ::memmem(p, size, kMarker.data(), kMarker.size()) != nullptr) ++lingering;
    ::explicit_bzero(p, size);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

// A list of `count` rows, each with a note of `length` bytes (the marker in
// the first), so the rendering crosses every size the buffer passes through.
json::Value rows(std::size_t count, std::size_t length) {
    json::Array items;
    for (std::size_t i = 0; i < count; ++i) {
        std::string text(length, static_cast<char>('a' + i % 26));
        if (i == 0 && length >= kMarker.size()) text.replace(0, kMarker.size(), kMarker);
        json::Value row = json::Value::object();
        row.set("id", json::Value(static_cast<std::int64_t>(i)));
        row.set("note", json::Value(std::move(text)));
        items.push_back(std::move(row));
    }
    return json::Value(std::move(items));
}

struct Written {
    std::string text;
    std::vector<std::size_t> pieces;
};

// Written through pieces while every freed block is looked at. The joined
// text is given its room first, so it is never let go while watching.
Written through_pieces(const json::Value& value, std::string_view format) {
    Written w;
    w.text.reserve(std::size_t{8} << 20);
    watching = true;
    const Status st = output::write_output(
        [&](std::string_view piece) {
            w.text.append(piece);
            w.pieces.push_back(piece.size());
        },
        value, format, {});
    watching = false;
    EXPECT_TRUE(st.ok()) << format;
    return w;
}

struct Case {
    std::size_t count;
    std::size_t length;
};

// Around each doubling of the buffer and each piece boundary: one value that
// just fits or just misses, and many short ones.
const Case kCases[] = {
    {1, 40},       {1, 1000},     {1, 1021},     {1, 1030},     {3, 700},        {1, 4095},
    {40, 100},     {1, 65530},    {1, 65540},    {1, 131065},   {1, 131075},     {2, 131072},
    {3, 200000},   {5000, 30},    {30000, 9},    {120, 4093},   {1, 3 * 131072}, {700, 1500},
};

TEST(OutputPieces, JoinToTheWholeRenderingInFullPieces) {
    for (const Case& c : kCases) {
        const json::Value value = rows(c.count, c.length);
        for (const char* format : {"json", "yaml", "table"}) {
            std::string whole;
            ASSERT_TRUE(output::write_output(whole, value, format, {}).ok());
            const Written w = through_pieces(value, format);
            const std::string label = std::string(format) + " " + std::to_string(c.count) + "x" +
                                      std::to_string(c.length);
            EXPECT_TRUE(w.text == whole) << label;
            ASSERT_FALSE(w.pieces.empty()) << label;
            for (std::size_t i = 0; i < w.pieces.size(); ++i) {
                EXPECT_GT(w.pieces[i], 0u) << label;
                EXPECT_LE(w.pieces[i], output::kSpillPiece) << label;
            }
            // Text that is written as it comes (tables, YAML) fills each piece
            // to the brim, however small the buffer started.
            if (std::string_view(format) != "json") {
                for (std::size_t i = 0; i + 1 < w.pieces.size(); ++i)
                    EXPECT_EQ(w.pieces[i], output::kSpillPiece) << label << " piece " << i;
            }
        }
    }
}

TEST(OutputPieces, EveryBufferIsWipedAsFarAsItWasWritten) {
    for (const Case& c : kCases) {
        if (c.length < kMarker.size()) continue;
        const json::Value value = rows(c.count, c.length);
        for (const char* format : {"json", "yaml", "table"}) {
            lingering = 0;
            const Written w = through_pieces(value, format);
            ASSERT_NE(w.text.find(kMarker), std::string::npos) << format;
            EXPECT_EQ(lingering, 0) << format << " " << c.count << "x" << c.length;
        }
    }
}

}  // namespace
