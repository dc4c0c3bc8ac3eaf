/*
 * Tests the JSON module. Parsing is checked against the grammar, UTF-8, duplicate-key and depth
 * rules, and the compact, canonical and pretty writers are checked too. The Value type is tested
 * for numbers, equality, deep copies, accessors and sorted members. Parsed numbers keep their
 * exact source text, and object members come out in byte order with the last of any equal keys
 * kept. For the wiping tests, freed_block receives each freed block; a test sets g_watch around an
 * operation and then reads g_marker_freed to learn whether secret text reached released memory.
 */
#include "core/json.hpp"
#include "core/secret.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "support/freed_watch.hpp"

// Freed-memory watch: while armed, every block handed back to the allocator
// is searched for the markers, so the wiping tests can tell whether a secret
// was left behind in memory that is released.
namespace {
// Armed only around the operation under test, so frees done by setup or by gtest itself are not
// scanned.
std::atomic<bool> g_watch{false};
// Once set by any hit it stays set; each test clears it before its watched section.
std::atomic<bool> g_marker_freed{false};
// Short texts ("Zq7SHORTsecret!", "Kq7SHORTsecret?") fit a string's inline
// buffer; a moved-from inline buffer keeps all but its first byte, hence the
// marker without it.
constexpr const char* kMarkers[] = {"Zq7LONGSECRETMARKERzq7", "q7SHORTsecret", "31415926535897932384626", "Q7inl!"};
}  // namespace

void freed_block(const void* p, std::size_t n) {
    // Null blocks, and every block while disarmed, are skipped without a scan.
    if (!g_watch.load() || p == nullptr) return;
    for (const char* m : kMarkers) {
        // Every marker is tried, and a hit only ever sets the flag.
        if (memmem(p, n, m, std::strlen(m)) != nullptr) g_marker_freed = true;
    }
}

namespace {

using json::Type;
using json::Value;

// A failed parse returns "<error>", so a refusal shows up as a string mismatch in EXPECT_EQ
// instead of an access to a missing value.
std::string compact(std::string_view text, json::ParseOptions options = {}) {
    auto r = json::parse(text, options);
    if (!r.ok()) return "<error>";
    return json::write_compact(r.value());
}

std::string nested(std::size_t depth) {
    // For example, depth 3 gives "[[[]]]", three nested arrays, which is what the depth-limit test
    // uses.
    return std::string(depth, '[') + std::string(depth, ']');
}

// Numbers keep their exact source spelling: trailing zeros, exponent case, -0, and 23 digits
// beyond any 64-bit range. Whitespace is dropped, keys come out sorted by byte, and a repeated key
// keeps its last value even when the types differ.
TEST(JsonParse, ValidDocumentsKeepTheirExactText) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"1.50", "1.50"},
        {"12345678901234567890123", "12345678901234567890123"},
        {"-0", "-0"},
        {"1e5", "1e5"},
        {"-1.25E+03", "-1.25E+03"},
        {"0.0e-0", "0.0e-0"},
        {"7.0", "7.0"},
        {"true", "true"},
        {"false", "false"},
        {"null", "null"},
        {"\"\"", "\"\""},
        {"[]", "[]"},
        {"{}", "{}"},
        {" \t\r\n[ 1 , [ ] , { } ]\r\n\t ", "[1,[],{}]"},
        {"{ \"b\" : 1 , \"a\" : [ true , null ] }", "{\"a\":[true,null],\"b\":1}"},
        // Keys in byte order: upper case before lower case before UTF-8.
        {"{\"\xC3\xA9\":1,\"a\":2,\"B\":3,\"\":4}", "{\"\":4,\"B\":3,\"a\":2,\"\xC3\xA9\":1}"},
        {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
        {"{\"a\":{\"x\":1},\"a\":[]}", "{\"a\":[]}"},
        {"\"\\u00e9\\u00C9\\u20ac\"", "\"\xC3\xA9\xC3\x89\xE2\x82\xAC\""},
        {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
        {"\"\\uDBFF\\uDFFF\"", "\"\xF4\x8F\xBF\xBF\""},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
        {"\"\\u0000\\u001F\\u0041\"", "\"\\u0000\\u001fA\""},
        {"\"\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"",
         "\"\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\""},
        {"[\"a\\nb\",\"x\"]", "[\"a\\nb\",\"x\"]"},
    };
    for (const auto& c : cases) EXPECT_EQ(compact(c.in), c.out) << c.in;
}

TEST(JsonParse, InvalidDocumentsAreRefused) {
    // Also refused: leading zeros, a bare '.' or '+', comments, trailing commas or trailing text,
    // an embedded NUL, and any whitespace other than the four JSON kinds.
    const std::string cases[] = {
        "", " ", "01", "-01", "00", "1.", ".5", "+1", "1e", "1e+", "1.e5", "-", "--1", "0x10", "1_000",
        "NaN", "Infinity", "-Infinity", "[1,]", "[,1]", "[1 2]", "{\"a\":1,}", "{\"a\" 1}", "{\"a\"}",
        "{\"a\":}", "{a:1}", "{1:1}", "{'a':1}", "// c\n1", "/* c */1", "1 2", "[1]x", "[1]]", "{}}", "\"a\"\"b\"",
        "tru", "nul", "True", "NULL", "[", "]", "{", "}", "[[]", "{\"a\":[}",
        std::string("1\0", 2), "\f1", "\v1", "\xC2\xA0" "1", "\xEF\xBB\xBF{}",
        // strings
        "\"abc", "\"\t\"", "\"\n\"", std::string("\"\0\"", 3), "\"\\x\"", "\"\\\"", "\"\\u12\"", "\"\\u12G4\"",
        "\"\\U0041\"", "'a'",
        // lone or broken surrogate escapes
        "\"\\ud800\"", "\"\\udc00\"", "\"\\udfff\\ud800\"", "\"\\ud800\\u0041\"", "\"\\ud800x\"",
        "\"\\ud800\\ud800\"", "\"\\ud800\\n\"",
        // invalid UTF-8: stray continuation, bad lead bytes, overlongs,
        // encoded surrogates, beyond U+10FFFF, truncated sequences
        "\"\x80\"", "\"\xFF\"", "\"\xFE\"", "\"\xC0\xAF\"", "\"\xC1\xBF\"", "\"\xE0\x80\xAF\"",
        "\"\xE0\x9F\xBF\"", "\"\xF0\x80\x80\xAF\"", "\"\xF0\x8F\xBF\xBF\"", "\"\xED\xA0\x80\"",
        "\"\xED\xBF\xBF\"", "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\xE2\x82\"", "\"\xC3\"",
        "\"\xF0\x9F\x98\"", "\"\xC3\x28\"", "[1]\xFF", "\xC3\xA9",
    };
    for (const auto& c : cases) {
        auto r = json::parse(c);
        ASSERT_FALSE(r.ok()) << c;
        // Every refusal, whatever its cause, yields code 1 and the same fixed sentence, so no part
        // of the bad input reaches the message.
        EXPECT_EQ(r.error().code(), 1) << c;
        EXPECT_EQ(r.error().message(), "The server or file returned invalid JSON.") << c;
    }
}

TEST(JsonParse, DuplicateKeysRefusedOnRequestAtEveryLevel) {
    // The check compares keys after decoding, and it runs inside arrays and nested objects. Equal
    // keys in different objects are allowed, as the last case shows.
    const json::ParseOptions strict{.reject_duplicate_keys = true};
    struct Case {
        std::string in;
        bool ok;
    } cases[] = {
        {"{\"a\":1,\"a\":1}", false},
        {"{\"x\":[{\"a\":1,\"b\":2,\"a\":3}]}", false},
        {"{\"\\u0061\":1,\"a\":2}", false},  // equal after decoding
        {"{\"a\":1,\"b\":{\"a\":2},\"c\":[{\"a\":3}]}", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::parse(c.in, strict).ok(), c.ok) << c.in;
        // Without the option every case parses, with the later duplicate winning.
        EXPECT_TRUE(json::parse(c.in).ok()) << c.in;
    }
}

TEST(JsonParse, DepthLimit) {
    // Depth counts open containers. 128 nested arrays or objects pass and one more fails, so the
    // default limit is 128.
    EXPECT_TRUE(json::parse(nested(128)).ok());
    EXPECT_FALSE(json::parse(nested(129)).ok());

    std::string objects;
    // Builds {"a":{"a":...1}} with 128 objects; wrapping it in one array makes 129 levels.
    for (int i = 0; i < 128; ++i) objects += "{\"a\":";
    objects += "1" + std::string(128, '}');
    EXPECT_TRUE(json::parse(objects).ok());
    EXPECT_FALSE(json::parse("[" + objects + "]").ok());

    const json::ParseOptions two{.max_depth = 2};
    // With max_depth 2, an object or array inside the outer array passes, but an empty array
    // inside that object is a third level and fails.
    EXPECT_TRUE(json::parse("[{\"a\":1},[2]]", two).ok());
    EXPECT_FALSE(json::parse("[{\"a\":[]}]", two).ok());
    // Depth 0 still admits a scalar but no container at all.
    EXPECT_TRUE(json::parse("\"scalar\"", json::ParseOptions{.max_depth = 0}).ok());
    EXPECT_FALSE(json::parse("[]", json::ParseOptions{.max_depth = 0}).ok());
    // A raised limit lets 1000 levels through.
    EXPECT_TRUE(json::parse(nested(1000), json::ParseOptions{.max_depth = 1000}).ok());
}

TEST(JsonParse, LargeDocumentIsFast) {
    std::string doc = "[";
    // Rows are appended until the text reaches 1u << 20 = 1048576 bytes. Each row mixes an escape,
    // a price quoted as a string, and every literal.
    for (int i = 0; doc.size() < (1u << 20); ++i) {
        if (i) doc += ',';
        doc += "{\"id\":" + std::to_string(i) + ",\"name\":\"item \\u00e9 " + std::to_string(i) +
               "\",\"price\":\"12.50\",\"tags\":[true,false,null,1.5e3]}";
    }
    doc += "]";
    const auto start = std::chrono::steady_clock::now();
    auto r = json::parse(doc);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.ok());
    // Generous bound: only a quadratic or per-character-allocation parser
    // gets anywhere near it, even under sanitizers.
    EXPECT_LT(elapsed, std::chrono::seconds(2));
}

TEST(JsonWrite, StringEscapes) {
    struct Case {
        std::string in;
        std::string compact;
        std::string canonical;
    } cases[] = {
        {"plain", "\"plain\"", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\"", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\0\x01\x0b\x1f", 4), "\"\\u0000\\u0001\\u000b\\u001f\"", "\"\\u0000\\u0001\\u000b\\u001f\""},
        {" /\x7F", "\" /\x7F\"", "\" /\x7F\""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
         "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"<a>&", "\"<a>&\"", "\"\\u003ca\\u003e\\u0026\""},
        {"\xE2\x80\xA8x\xE2\x80\xA9", "\"\xE2\x80\xA8x\xE2\x80\xA9\"", "\"\\u2028x\\u2029\""},
        {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\"", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
        {"\xE2\x80", "\"\xE2\x80\"", "\"\xE2\x80\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::quote(c.in), c.compact) << c.in;
        EXPECT_EQ(json::write_compact(Value(c.in)), c.compact) << c.in;
        // compact_size must equal the byte length of the compact text.
        EXPECT_EQ(json::compact_size(Value(c.in)), std::string_view(c.compact).size()) << c.in;
        // A lone string has no nesting, so pretty output matches compact.
        EXPECT_EQ(json::write_pretty(Value(c.in)), c.compact) << c.in;
        EXPECT_EQ(json::write_canonical(Value(c.in)), c.canonical) << c.in;
    }
}

TEST(JsonWrite, AllWritersOnOneDocument) {
    auto doc = json::parse(
        "{\"z<\":\"a&b\",\"a\":1.50,\"b\":[true,[],{},null,[-0]],\"c\":{},\"d\":{\"e\":\"\xE2\x80\xA8\"}}");
    ASSERT_TRUE(doc.ok());
    // Compact sorts keys, so "z<" moves last, and writes 1.50 and -0 as they were parsed.
    EXPECT_EQ(json::write_compact(doc.value()),
              "{\"a\":1.50,\"b\":[true,[],{},null,[-0]],\"c\":{},\"d\":{\"e\":\"\xE2\x80\xA8\"},\"z<\":\"a&b\"}");
    EXPECT_EQ(json::compact_size(doc.value()), json::write_compact(doc.value()).size());
    // Canonical escapes in keys as well as values, as the "z<" key shows.
    EXPECT_EQ(json::write_canonical(doc.value()),
              "{\"a\":1.50,\"b\":[true,[],{},null,[-0]],\"c\":{},\"d\":{\"e\":\"\\u2028\"},"
              "\"z\\u003c\":\"a\\u0026b\"}");
    // Pretty output uses two-space indents and ": " after keys, yet empty containers stay on one
    // line as [] and {}.
    EXPECT_EQ(json::write_pretty(doc.value()),
              "{\n"
              "  \"a\": 1.50,\n"
              "  \"b\": [\n"
              "    true,\n"
              "    [],\n"
              "    {},\n"
              "    null,\n"
              "    [\n"
              "      -0\n"
              "    ]\n"
              "  ],\n"
              "  \"c\": {},\n"
              "  \"d\": {\n"
              "    \"e\": \"\xE2\x80\xA8\"\n"
              "  },\n"
              "  \"z<\": \"a&b\"\n"
              "}");
    EXPECT_EQ(json::write_pretty(Value::array()), "[]");
    EXPECT_EQ(json::write_pretty(Value::object()), "{}");
    EXPECT_EQ(json::write_pretty(Value()), "null");
}

TEST(JsonValue, NumbersFromIntegers) {
    struct Case {
        Value v;
        std::string text;
    } cases[] = {
        {Value(0), "0"},
        {Value(-5), "-5"},
        {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Value(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
        {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Value(std::uint64_t{0}), "0"},
    };
    for (const auto& c : cases) {
        // Both 64-bit extremes and the unsigned maximum are written in full decimal, and each one
        // counts as an integer.
        EXPECT_TRUE(c.v.is_number());
        EXPECT_TRUE(c.v.is_integer());
        EXPECT_EQ(c.v.number_text(), c.text);
        EXPECT_EQ(json::write_compact(c.v), c.text);
    }
}

TEST(JsonValue, NumberFromTextValidatesGrammar) {
    // Value::number accepts text only if it matches the number grammar exactly, with no spaces or
    // quotes around it, and keeps it unchanged.
    for (const char* ok : {"0", "-0", "1.50", "1e5", "1E-5", "-0.0e+10", "12345678901234567890123"}) {
        auto v = Value::number(ok);
        ASSERT_TRUE(v.has_value()) << ok;
        EXPECT_EQ(v->number_text(), ok);
    }
    for (const char* bad : {"", "01", "+1", "1.", ".5", "1e", " 1", "1 ", "NaN", "-", "1,0", "\"1\""}) {
        EXPECT_FALSE(Value::number(bad).has_value()) << bad;
    }
}

TEST(JsonValue, IntegerConversionBoundaries) {
    using I = std::optional<std::int64_t>;
    using U = std::optional<std::uint64_t>;
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kUMax = std::numeric_limits<std::uint64_t>::max();
    // is_integer depends on spelling alone: any fraction or exponent, even in 7.0 or 7e0, makes it
    // false and empties both conversions. Each conversion succeeds only within its own range. For
    // example, 9223372036854775808 is one past the int64 maximum, so only the unsigned form holds
    // it, while -3 fits only the signed form and -0 converts to 0 for both.
    struct Case {
        const char* text;
        bool integer;
        I i;
        U u;
    } cases[] = {
        {"0", true, 0, 0},
        {"-0", true, 0, 0},
        {"7", true, 7, 7},
        {"-3", true, -3, std::nullopt},
        {"9223372036854775807", true, kMax, std::uint64_t{9223372036854775807u}},
        {"9223372036854775808", true, std::nullopt, std::uint64_t{9223372036854775808u}},
        {"-9223372036854775808", true, kMin, std::nullopt},
        {"-9223372036854775809", true, std::nullopt, std::nullopt},
        {"18446744073709551615", true, std::nullopt, kUMax},
        {"18446744073709551616", true, std::nullopt, std::nullopt},
        {"12345678901234567890123", true, std::nullopt, std::nullopt},
        {"7.0", false, std::nullopt, std::nullopt},
        {"7e0", false, std::nullopt, std::nullopt},
        {"1E2", false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_TRUE(v.ok()) << c.text;
        EXPECT_EQ(v->is_integer(), c.integer) << c.text;
        EXPECT_EQ(v->as_int64(), c.i) << c.text;
        EXPECT_EQ(v->as_uint64(), c.u) << c.text;
    }
    // Values that are not numbers never convert, including a string made of digits.
    for (const Value& v : {Value("7"), Value(true), Value(), Value::array()}) {
        EXPECT_FALSE(v.is_integer());
        EXPECT_EQ(v.as_int64(), std::nullopt);
        EXPECT_EQ(v.as_uint64(), std::nullopt);
    }
}

TEST(JsonValue, Equality) {
    auto parsed = [](const char* text) { return json::parse(text).value(); };
    // Numbers compare by text, so 7 differs from 7.0 and 1.50 differs from 1.5, while a parsed 7
    // equals Value(7). Arrays compare in order, objects compare by key whatever the input order,
    // and strings compare after escapes are decoded.
    struct Case {
        Value a;
        Value b;
        bool equal;
    } cases[] = {
        {parsed("7"), parsed("7.0"), false},
        {parsed("7"), Value(7), true},
        {parsed("1.50"), parsed("1.5"), false},
        {parsed("\"7\""), parsed("7"), false},
        {Value(), Value(false), false},
        {Value(false), Value(false), true},
        {Value(true), Value(false), false},
        {Value::array(), Value::object(), false},
        {parsed("[1,2]"), parsed("[2,1]"), false},
        {parsed("[1,2]"), parsed("[1,2,3]"), false},
        {parsed("{\"a\":1,\"b\":[null]}"), parsed("{\"b\":[null],\"a\":1}"), true},
        {parsed("{\"a\":1}"), parsed("{\"a\":2}"), false},
        {parsed("{\"a\":1}"), parsed("{\"b\":1}"), false},
        {parsed("\"\\u00e9\""), Value("\xC3\xA9"), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << json::write_compact(c.a) << " vs " << json::write_compact(c.b);
        // Each pair is also checked reversed, so equality must be symmetric.
        EXPECT_EQ(c.b == c.a, c.equal);
    }
}

TEST(JsonValue, CopiesAreDeepAndAssignmentFromInsideIsSafe) {
    Value original = json::parse("{\"a\":[1,{\"b\":\"x\"}]}").value();
    Value copy = original;
    // The copy is changed through find and set; the original must still print as parsed, so the
    // two trees share no nodes.
    copy.find("a")->as_array()[1].set("b", Value("changed"));
    copy.find("a")->push(Value(2));
    EXPECT_EQ(json::write_compact(original), "{\"a\":[1,{\"b\":\"x\"}]}");
    EXPECT_EQ(json::write_compact(copy), "{\"a\":[1,{\"b\":\"changed\"},2]}");

    // Each source below lives inside the tree that the assignment replaces, so it must be read
    // before the old tree goes.
    Value v = original;
    v = v.as_object().at("a").as_array()[1];  // copy of a part of itself
    EXPECT_EQ(json::write_compact(v), "{\"b\":\"x\"}");
    v = std::move(v.as_object().at("b"));  // move of a part of itself
    EXPECT_EQ(v, Value("x"));

    Value moved = std::move(original);
    // A moved-from Value is left null, and the target holds the single member "a".
    EXPECT_TRUE(original.is_null());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.size(), 1u);
}

TEST(JsonValue, AccessorsAndMutation) {
    Value v;
    // On a null Value, find gives nullptr, operator[] reads as null, as_array is empty and size is
    // 0. operator[] does not insert, since "a" and "missing" never appear in the output below.
    EXPECT_EQ(v.find("a"), nullptr);
    EXPECT_TRUE(v["a"].is_null());
    EXPECT_TRUE(v.as_array().empty());
    EXPECT_EQ(v.size(), 0u);

    // set turns a null Value into an object, and setting "b" again replaces its value, so there
    // are still two members.
    v.set("b", Value(1));
    v.set("a", Value("x"));
    v.set("b", Value(2));
    EXPECT_EQ(json::write_compact(v), "{\"a\":\"x\",\"b\":2}");
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(v["a"], Value("x"));
    EXPECT_TRUE(v["missing"].is_null());
    // erase reports whether a member was removed, so the second call returns false.
    EXPECT_TRUE(v.erase("a"));
    EXPECT_FALSE(v.erase("a"));
    EXPECT_EQ(json::write_compact(v), "{\"b\":2}");

    Value list;
    list.push(Value(true));
    list.push(Value::object());
    EXPECT_EQ(json::write_compact(list), "[true,{}]");
    // Object accessors on an array give nullptr or an empty object instead of failing.
    EXPECT_EQ(list.find("x"), nullptr);
    EXPECT_TRUE(std::as_const(list).as_object().empty());

    Value s("text");
    s.push(Value(1));  // a non-array becomes an array
    EXPECT_EQ(json::write_compact(s), "[1]");
    // The old string is gone: as_string on what is now an array gives an empty string.
    EXPECT_EQ(s.as_string(), "");
}

TEST(JsonValue, WipeLeavesNoSecretInFreedMemory) {
    auto make = [] {
        return json::parse(
                   "{\"Kq7SHORTsecret?\":\"Zq7SHORTsecret!\",\"Zq7LONGSECRETMARKERzq7\":[\"Zq7LONGSECRETMARKERzq7\",\"Zq7SHORTsecret!\","
                   "-0.00031415926535897932384626,{\"Kq7SHORTsecret?\":[\"Zq7SHORTsecret!\"]}]}")
            .value();
    };
    // The watch sees markers freed by plain destruction...
    Value control = make();
    // Control run: plain assignment frees the parsed text and the watch must see a marker.
    // Otherwise the wiped run below would pass without proving anything.
    g_marker_freed = false;
    g_watch = true;
    control = Value();
    g_watch = false;
    ASSERT_TRUE(g_marker_freed.load());

    // ...but none once the value was wiped.
    Value v = make();
    g_marker_freed = false;
    g_watch = true;
    // wipe must leave no marker in any block it frees, whether the text was a key, a string or a
    // number.
    v.wipe();
    g_watch = false;
    EXPECT_FALSE(g_marker_freed.load());
    EXPECT_TRUE(v.is_null());
    EXPECT_EQ(v.size(), 0u);
    v.push(Value(1));  // still usable
    EXPECT_EQ(json::write_compact(v), "[1]");
}

TEST(JsonValue, ParseAndWriteLeaveNoSecretInFreedMemory) {
    std::string long_text;
    for (int i = 0; i < 200; ++i) long_text += "Zq7LONGSECRETMARKERzq7";
    // Many short strings force the array to grow while parsing; a broken
    // document makes the parser drop what it read.
    std::string doc = "[";
    for (int i = 0; i < 100; ++i) doc += "\"Zq7SHORTsecret!\",";
    doc += "{\"Kq7SHORTsecret?\":\"" + long_text + "\",\"Kq7SHORTsecret?\":\"Zq7SHORTsecret!\"}";
    // A trailing comma with no closing bracket makes the parse fail after everything has been
    // read, so the parser must clear what it throws away.
    const std::string broken = doc + ",";
    doc += "]";

    g_marker_freed = false;
    g_watch = true;
    {
        auto r = json::parse(broken);
        EXPECT_FALSE(r.ok());
    }
    auto parsed = json::parse(doc);
    // The repeated key makes the long value give way to the later short one. Parsing, that
    // replacement and pretty writing must all free no marker, even before any wipe.
    std::string written = json::write_pretty(parsed.value());
    g_watch = false;
    EXPECT_FALSE(g_marker_freed.load());
    // 100 strings plus the one object make 101 elements.
    EXPECT_EQ(parsed.value().size(), 101u);

    g_watch = true;
    // The written text and the parsed value are then wiped with the watch still armed.
    secret::wipe(written);
    parsed.value().wipe();
    g_watch = false;
    EXPECT_FALSE(g_marker_freed.load());
}

TEST(JsonParse, ReleasingParseReadsTheSameAndLeavesNothingBehind) {
    // Several mebibytes, so pages are given back while the rows are read,
    // with an escaped secret on either side of each release point.
    std::string doc = "{\"data\":[";
    for (int i = 0; i < 40000; ++i) {
        if (i > 0) doc += ',';
        doc += "{\"id\":" + std::to_string(i) +
               ",\"note\":\"Zq7LONGSECRETMARKERzq7\\n line of text that fills the page\",\"n\":1.50}";
    }
    doc += "],\"meta\":{\"b\":1,\"a\":2}}";
    // 3 << 20 is three mebibytes; the text must be larger than that so pages are released partway
    // through the rows.
    ASSERT_GT(doc.size(), std::size_t{3} << 20);
    // The plain parse gives the reference output to compare with.
    const std::string expected = compact(doc);
    ASSERT_NE(expected, "<error>");

    for (const bool broken : {false, true}) {
        // Dropping the last brace leaves the text invalid only at its very end, after every row
        // has been read.
        std::string text = broken ? doc.substr(0, doc.size() - 1) : doc;
        g_marker_freed = false;
        g_watch = true;
        auto r = json::parse_releasing(text, json::ParseOptions{.reject_duplicate_keys = true});
        g_watch = false;
        // parse_releasing empties its input whether or not the parse succeeds, and in both cases
        // no marker may reach freed memory.
        EXPECT_TRUE(text.empty());
        EXPECT_FALSE(g_marker_freed.load()) << broken;
        ASSERT_EQ(r.ok(), !broken);
        if (!broken) {
            EXPECT_EQ(json::write_compact(r.value()), expected);
            r.value().wipe();
        }
    }
    // Small texts and the parser's refusals behave as parse does.
    for (const std::string small : {"[1,2]", "{\"a\":1,\"a\":2}", "\"x\"", ""}) {
        std::string text = small;
        auto r = json::parse_releasing(text, json::ParseOptions{.reject_duplicate_keys = true});
        EXPECT_EQ(r.ok(), json::parse(small, json::ParseOptions{.reject_duplicate_keys = true}).ok()) << small;
        EXPECT_TRUE(text.empty());
    }
}

TEST(JsonValue, MembersStaySortedWhateverOrderTheyArriveIn) {
    // Keys around the seven bytes that fit in a value's own word.
    const char* keys[] = {"zz", "a", "", "abcdefgh", "abcdefg", "B", "abcdefghij", "\xC3\xA9", "m"};
    Value built;
    // Each key is stored with itself as its value, in no sorted order.
    for (const char* k : keys) built.set(k, Value(k));
    built.set("abcdefg", Value(1));  // replaced in place
    // Assigning through as_object()[key] on an existing key replaces the value without adding a
    // member, so size stays 9.
    built.as_object()["a"] = Value("again");
    EXPECT_EQ(json::write_compact(built),
              "{\"\":\"\",\"B\":\"B\",\"a\":\"again\",\"abcdefg\":1,\"abcdefgh\":\"abcdefgh\","
              "\"abcdefghij\":\"abcdefghij\",\"m\":\"m\",\"zz\":\"zz\",\"\xC3\xA9\":\"\xC3\xA9\"}");
    EXPECT_EQ(built.size(), 9u);
    // Every key, short or long, can still be found after the unordered inserts.
    for (const char* k : keys) EXPECT_NE(built.find(k), nullptr) << k;

    // The parser sorts out-of-order members once, keeping the last of equal keys.
    auto parsed = json::parse("{\"m\":1,\"b\":2,\"zzzzzzzzz\":3,\"b\":4,\"a\":5,\"zzzzzzzzz\":6}");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(json::write_compact(parsed.value()), "{\"a\":5,\"b\":4,\"m\":1,\"zzzzzzzzz\":6}");
    // With the check on, the repeated "m" is caught even though the members arrive out of order.
    EXPECT_FALSE(json::parse("{\"m\":1,\"b\":2,\"m\":3}", {.reject_duplicate_keys = true}).ok());

    EXPECT_TRUE(built.erase("abcdefgh"));
    EXPECT_EQ(built.find("abcdefgh"), nullptr);
    EXPECT_EQ(built["abcdefghij"], Value("abcdefghij"));
    std::string order;
    // Iteration visits members in byte order, and the erase left the others in that order.
    for (const auto& [key, value] : std::as_const(built).as_object()) order += std::string(key) + ",";
    EXPECT_EQ(order, ",B,a,abcdefg,abcdefghij,m,zz,\xC3\xA9,");
}

TEST(JsonValue, CopiesOwnTheirTextAndOutliveTheDocument) {
    Value copy;
    {
        // The parsed text and the original value both go before the copy is read.
        std::string text = "[\"short\",\"a text longer than a word\",{\"key longer than a word\":123456789012}]";
        Value original = json::parse(text).value();
        // copy is taken before the source text is overwritten and the original wiped, so it must
        // own all of its text.
        copy = original;
        std::fill(text.begin(), text.end(), 'x');
        original.wipe();
        EXPECT_TRUE(original.is_null());
    }
    EXPECT_EQ(json::write_compact(copy),
              "[\"short\",\"a text longer than a word\",{\"key longer than a word\":123456789012}]");
    // An element moved out of its array keeps its text; the array keeps a null.
    Value moved = std::move(copy.as_array()[1]);
    EXPECT_EQ(moved.as_string(), "a text longer than a word");
    EXPECT_TRUE(copy.as_array()[1].is_null());
}

TEST(JsonValue, WipeReachesTextsMovedByGrowth) {
    // Members and elements are moved as their blocks grow; none of the moves
    // may leave a copy behind in freed memory.
    Value v;
    g_marker_freed = false;
    g_watch = true;
    for (int i = 0; i < 40; ++i) {
        v.push(Value("Zq7LONGSECRETMARKERzq7"));
        v.push(Value::object());
        // Object i gets i+1 members, so each object's block grows several times and moves its
        // members each time.
        for (int k = i; k >= 0; --k) v.as_array().back().set("k" + std::to_string(k), Value("Zq7SHORTsecret!"));
        // Texts of up to seven bytes sit in the containers' own blocks.
        v.as_array().back().set("Q7inl!" + std::to_string(i % 10), Value("Q7inl!"));
        v.push(Value("Q7inl!"));
    }
    // The copy is made and wiped while watching, so copying must not leave a marker in freed
    // memory either.
    Value copy = v;
    copy.wipe();
    v.wipe();
    g_watch = false;
    EXPECT_FALSE(g_marker_freed.load());
}

TEST(JsonUtf8, ValidUtf8) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"ascii \x7F", true},
        {std::string("\0", 1), true},
        {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},
        {"\x80", false},
        {"\xC0\x80", false},
        {"\xC1\xBF", false},
        {"\xE0\x9F\xBF", false},
        {"\xED\xA0\x80", false},
        {"\xF0\x8F\xBF\xBF", false},
        {"\xF4\x90\x80\x80", false},
        {"\xF8\x88\x80\x80\x80", false},
        {"a\xC3", false},
        {"\xE2\x82 ", false},
    };
    // valid_utf8 accepts empty text and an embedded NUL. It refuses stray continuations, overlong
    // and out-of-range forms, encoded surrogates, five-byte forms and truncated sequences,
    // including one followed by a space.
    for (const auto& c : cases) EXPECT_EQ(json::valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace
