/*
 * Tests the output module, which renders a json::Value as pretty JSON, as YAML or as an aligned
 * table, after redacting sensitive keys, cleaning terminal escapes and keeping only the selected
 * fields. Most renderings are checked twice. One check appends to a string, and the other hands
 * the text to a sink in pieces, which must join to the same text. YAML output is read back with
 * yaml-cpp, and from_yaml and yaml_view compare it with the source value under core-schema rules.
 * safe_text is checked against a PCRE2 pattern on random input and for linear time; redaction, key
 * sensitivity, format choice and table cells use case tables.
 */
#include "core/output.hpp"

// PCRE2 requires this macro before pcre2.h is included; the value 8 selects the byte-wide API used
// by the escape oracle below.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace {

// Records a non-fatal failure naming the text when the input does not parse, and returns a null
// Value so that the calling test still runs to its own checks.
json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

// The rendering handed on in pieces, joined; every piece is checked for size.
struct Spilled {
    Status status;
    std::string text;
    // Counts the sink calls, so tests can require several pieces for a large rendering and none at
    // all on failure.
    std::size_t pieces = 0;
};

// Drives the sink overload of write_output. The lambda appends each piece and checks that it is
// non-empty and no longer than kSpillPiece, so a bad piece fails the calling test. Empty fields
// means no selection.
Spilled spilled(const json::Value& value, std::string_view format, const std::vector<std::string>& fields = {}) {
    Spilled s;
    s.status = output::write_output(
        [&](std::string_view piece) {
            EXPECT_FALSE(piece.empty());
            EXPECT_LE(piece.size(), output::kSpillPiece);
            s.text += piece;
            ++s.pieces;
        },
        value, format, fields);
    return s;
}

// ---------------------------------------------------------------------------
// A YAML oracle: what a YAML 1.2 core-schema reader makes of the document.

bool all_digits(std::string_view s) {
    // An empty view is not digits, so "" and a lone sign never count as a number.
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Plain scalars the core schema reads as floats (or as octal or hexadecimal
// integers); the writer must never leave a string in one of these forms.
bool core_float_or_radix(std::string_view s) {
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
    // The radix prefixes are tested before the sign is stripped, so only unsigned forms such as
    // "0x1f" return true here.
    if (s.starts_with("0o") || s.starts_with("0x")) return true;
    // At most one sign is stripped, so "+.inf" and "-.INF" reach the infinity check below.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
    // Worked example: "1.5e+3" gives e=3, mantissa "1.5" and exp "+3", then "3", which is all
    // digits. Then dot=1, whole "1", fraction "5", so the result is true. "1e" fails on its empty
    // exponent and "." fails on its empty fraction.
    const std::size_t e = s.find_first_of("eE");
    std::string_view mantissa = s.substr(0, e);
    if (e != std::string_view::npos) {
        std::string_view exp = s.substr(e + 1);
        if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.remove_prefix(1);
        if (!all_digits(exp)) return false;
    }
    const std::size_t dot = mantissa.find('.');
    // With no dot, a plain integer such as "123" also returns true; from_yaml tests for integers
    // before it calls this.
    if (dot == std::string_view::npos) return all_digits(mantissa);
    const std::string_view whole = mantissa.substr(0, dot), fraction = mantissa.substr(dot + 1);
    // ".5" has an empty whole part and is accepted on its fraction alone; "1." is accepted on its
    // whole part.
    if (whole.empty()) return all_digits(fraction);
    return all_digits(whole) && (fraction.empty() || all_digits(fraction));
}

// Reads a yaml-cpp node into a json::Value the way a core-schema reader would. Quoted and block
// scalars stay strings. Plain scalars become booleans, integers or strings. Plain floats and radix
// forms become marker strings, so the comparison fails if the writer leaves a string in such a
// form.
json::Value from_yaml(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Null: return json::Value();
        case YAML::NodeType::Scalar: {
            const std::string& s = node.Scalar();
            // yaml-cpp gives plain scalars the non-specific tag "?", so every other tag is kept
            // verbatim as a string.
            if (node.Tag() != "?") return json::Value(s);  // quoted or block scalar
            if (s == "true" || s == "True" || s == "TRUE") return json::Value(true);
            if (s == "false" || s == "False" || s == "FALSE") return json::Value(false);
            std::string_view digits = s;
            if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
            // A leading '+' is dropped before building the number: "+5" becomes 5 and "-7" stays
            // -7.
            if (all_digits(digits)) return *json::Value::number(s[0] == '+' ? s.substr(1) : s);
            // yaml_view never produces this marker, so an unquoted "1.50" or "0x1f" shows up as a
            // mismatch in expect_round_trip.
            if (core_float_or_radix(s)) return json::Value("!!unexpected plain number " + s);
            return json::Value(s);
        }
        case YAML::NodeType::Sequence: {
            json::Value out = json::Value::array();
            for (const YAML::Node& e : node) out.push(from_yaml(e));
            return out;
        }
        case YAML::NodeType::Map: {
            json::Value out = json::Value::object();
            for (const auto& entry : node) {
                const json::Value key = from_yaml(entry.first);
                // A key that reads back as anything but a string, such as a plain 123, is replaced
                // by a marker so that the mismatch is visible.
                out.set(key.is_string() ? key.as_string() : "!!key not a string", from_yaml(entry.second));
            }
            return out;
        }
        default: return json::Value("!!undefined");
    }
}

// The values the YAML rendering promises: integers within 64 bits stay
// numbers, every other number becomes the string of its text.
json::Value yaml_view(const json::Value& v) {
    // Tries int64 first, then uint64, and otherwise uses the number's text. 18446744073709551615
    // fails int64 but fits uint64 and stays a number. 1.50 and -9223372036854775809 become the
    // strings "1.50" and "-9223372036854775809".
    switch (v.type()) {
        case json::Type::Number:
            if (const auto i = v.as_int64()) return json::Value(*i);
            if (const auto u = v.as_uint64()) return json::Value(*u);
            return json::Value(v.number_text());
        case json::Type::Array: {
            json::Value out = json::Value::array();
            for (const json::Value& e : v.as_array()) out.push(yaml_view(e));
            return out;
        }
        case json::Type::Object: {
            json::Value out = json::Value::object();
            for (const auto& [k, e] : v.as_object()) out.set(k, yaml_view(e));
            return out;
        }
        // Strings, booleans and null pass through unchanged.
        default: return v;
    }
}

// Calls the YAML writer directly, without write_output's redaction and cleaning, so tests see the
// writer's own quoting decisions.
std::string yaml_of(const json::Value& v) {
    std::string out;
    EXPECT_TRUE(output::YamlValue(v).write(out).ok());
    return out;
}

// The document must be non-empty and end in a newline. It is loaded with yaml-cpp and its compact
// JSON is compared with the promised view of v. A parse exception becomes a test failure that
// shows the document, rather than escaping the test.
void expect_round_trip(const json::Value& v) {
    const std::string text = yaml_of(v);
    // ASSERT in a void helper returns only from this helper; the caller keeps running.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    try {
        EXPECT_EQ(json::write_compact(from_yaml(YAML::Load(text))), json::write_compact(yaml_view(v))) << "document:\n"
                                                                                                       << text;
    } catch (const YAML::Exception& e) {
        ADD_FAILURE() << e.what() << "\ndocument:\n" << text;
    }
}

// ---------------------------------------------------------------------------

struct RenderCase {
    const char* name;
    const char* input;
    const char* format;
    // An empty list means no field selection.
    std::vector<std::string> fields;
    // The exact text expected after any content already in the target string.
    const char* expected;
};

// gtest prints a parameter through this function; printing only the name keeps long inputs out of
// failure messages.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class Render : public ::testing::TestWithParam<RenderCase> {};

// The string starts with "before\n" to show that write_output appends rather than replaces. The
// sink path must then produce exactly the expected text as well.
TEST_P(Render, WritesExactText) {
    const RenderCase& c = GetParam();
    std::string out = "before\n";
    const Status st = output::write_output(out, parse(c.input), c.format, c.fields);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(out, std::string("before\n") + c.expected);
    const Spilled s = spilled(parse(c.input), c.format, c.fields);
    ASSERT_TRUE(s.status.ok());
    EXPECT_EQ(s.text, c.expected);
}

// The cases show that JSON keys come out sorted and number text such as 1.50 is kept. Redaction
// replaces whole values, objects included, at any depth. YAML quotes numbers beyond 64 bits. Table
// headers are uppercased and columns are padded by characters, not bytes, with two spaces between
// them. Objects under "data" print as key/value rows. Selection applies inside "data" when that
// key exists and at the top level otherwise, ignores duplicates and missing names, and comes after
// redaction.
const RenderCase kRenderCases[] = {
    // json
    {"json_pretty",
     R"({"d":[1,{"e":null}],"b":1.50,"a":[],"c":{}})",
     "json",
     {},
     "{\n  \"a\": [],\n  \"b\": 1.50,\n  \"c\": {},\n  \"d\": [\n    1,\n    {\n      \"e\": null\n    }\n  ]\n}\n"},
    {"json_redacts_at_any_depth",
     R"({"data":[{"user":{"Password":"p","api-key":{"k":1},"name":"n","code":"123456"}}],"meta":{"refresh_token":"r"}})",
     "json",
     {},
     "{\n  \"data\": [\n    {\n      \"user\": {\n        \"Password\": \"[redacted]\",\n"
     "        \"api-key\": \"[redacted]\",\n        \"code\": \"[redacted]\",\n        \"name\": \"n\"\n      }\n"
     "    }\n  ],\n  \"meta\": {\n    \"refresh_token\": \"[redacted]\"\n  }\n}\n"},
    {"json_cleans_strings",
     R"(["\u001b[31mred\u001b[0m\u202e!", "a\r\nb\u200d"])",
     "json",
     {},
     "[\n  \"red!\",\n  \"a\\nb\"\n]\n"},
    {"json_scalar", "7", "json", {}, "7\n"},

    // yaml
    {"yaml_numbers",
     R"({"frac":1.50,"u64":18446744073709551615,"over":18446744073709551616,"min":-9223372036854775808,)"
     R"("under":-9223372036854775809,"exp":1e5,"zero":-0,"t":true,"f":false,"z":null})",
     "yaml",
     {},
     "exp: \"1e5\"\nf: false\nfrac: \"1.50\"\nmin: -9223372036854775808\nover: \"18446744073709551616\"\n"
     "t: true\nu64: 18446744073709551615\nunder: \"-9223372036854775809\"\nz: null\nzero: 0\n"},
    {"yaml_empty_and_nested",
     R"({"a":[],"b":{},"c":[[],{},[1,[2]],{"x":{"w":[]}}]})",
     "yaml",
     {},
     "a: []\nb: {}\nc:\n  - []\n  - {}\n  - - 1\n    - - 2\n  - x:\n      w: []\n"},
    {"yaml_top_empty_array", "[]", "yaml", {}, "[]\n"},
    {"yaml_top_empty_object", "{}", "yaml", {}, "{}\n"},
    {"yaml_top_string", R"("x")", "yaml", {}, "x\n"},
    {"yaml_top_null", "null", "yaml", {}, "null\n"},
    {"yaml_block_scalars",
     R"({"clip":"a\nb\n","strip":"a\n b","keep":"a\n\n","lead":" x\ny","list":["p\nq"]})",
     "yaml",
     {},
     "clip: |\n  a\n  b\nkeep: |+\n  a\n\nlead: |2-\n   x\n  y\nlist:\n  - |-\n    p\n    q\nstrip: |-\n  a\n   b\n"},
    {"yaml_redacts",
     R"({"items":[{"secret":{"a":1},"otp":7}]})",
     "yaml",
     {},
     "items:\n  - otp: \"[redacted]\"\n    secret: \"[redacted]\"\n"},

    // table
    {"table_array", R"([{"id":7,"name":"abc"},{"id":12,"name":"de"}])", "table", {}, "ID  NAME\n7   abc\n12  de\n"},
    {"table_object_under_data",
     R"({"data":{"id":7,"long_name":"x"},"meta":{"x":1}})",
     "table",
     {},
     "id         7\nlong_name  x\n"},
    {"table_chars_not_bytes", R"([{"a":"été","b":1},{"a":"x","b":2}])", "table", {}, "A    B\nété  1\nx    2\n"},
    {"table_cells",
     R"([{"o":{"k":[1,"v"]},"s":"a\tb\nc","t":true,"n":1.50,"z":null}])",
     "table",
     {},
     "N     O              S      T     Z\n1.50  {\"k\":[1,\"v\"]}  a b c  true  \n"},
    {"table_non_object_rows", R"([{"a":"x","b":"y"},"s",{"b":"z"}])", "table", {}, "A  B\nx  y\n   \n   z\n"},
    {"table_empty_array", "[]", "table", {}, ""},
    {"table_strings_only", R"(["a","b"])", "table", {}, ""},
    {"table_empty_object", "{}", "table", {}, ""},
    {"table_top_string", R"("a\tb\u001b[1m")", "table", {}, "a b\n"},
    {"table_top_null", "null", "table", {}, "\n"},
    {"table_data_null", R"({"data":null,"meta":1})", "table", {}, "\n"},
    {"table_object_keys_cleaned",
     R"({"\u001b[31mk\u001b[0m":1,"a\tb":2,"x\u202ey":3})",
     "table",
     {},
     "k    1\na b  2\nxy   3\n"},
    {"table_headers_cleaned", R"([{"n\nm":1,"\u200bid":2}])", "table", {}, "N M  ID\n1    2\n"},
    {"table_redacts", R"([{"token":"t","password":"p"}])", "table", {}, "PASSWORD    TOKEN\n[redacted]  t\n"},

    // field selection
    {"fields_inside_data",
     R"({"data":[{"id":1,"name":"a","x":2},{"id":2}],"meta":{"id":9,"page":1}})",
     "json",
     {"id", "name"},
     "{\n  \"data\": [\n    {\n      \"id\": 1,\n      \"name\": \"a\"\n    },\n    {\n      \"id\": 2\n    }\n  ],\n"
     "  \"meta\": {\n    \"id\": 9,\n    \"page\": 1\n  }\n}\n"},
    {"fields_top_level",
     R"({"id":1,"name":"a","obj":{"deep":1,"id":5}})",
     "json",
     {"obj", "id", "id", "missing"},
     "{\n  \"id\": 1,\n  \"obj\": {\n    \"deep\": 1,\n    \"id\": 5\n  }\n}\n"},
    {"fields_data_scalar", R"({"data":"s","x":1})", "json", {"x"}, "{\n  \"data\": \"s\",\n  \"x\": 1\n}\n"},
    {"fields_nested_arrays",
     R"([[{"a":1,"b":2}],3])",
     "json",
     {"a"},
     "[\n  [\n    {\n      \"a\": 1\n    }\n  ],\n  3\n]\n"},
    {"fields_after_redaction",
     R"({"password":"p","x":1})",
     "json",
     {"password"},
     "{\n  \"password\": \"[redacted]\"\n}\n"},
    {"fields_table", R"({"data":[{"id":1,"name":"a","x":2}]})", "table", {"name"}, "NAME\na\n"},
};

// Each test is named after its case name, which must stay unique and a valid gtest identifier.
INSTANTIATE_TEST_SUITE_P(Output, Render, ::testing::ValuesIn(kRenderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Format names match exactly, so case and trailing spaces matter. A refusal returns code 2 with a
// fixed message, leaves the target untouched and never calls the sink.
TEST(Output, UnknownFormatWritesNothing) {
    for (const char* format : {"JSON", "Table", "", "xml", "yaml "}) {
        std::string out = "kept";
        const Status st = output::write_output(out, parse(R"({"a":1})"), format, {});
        ASSERT_FALSE(st.ok()) << format;
        EXPECT_EQ(st.error().code(), 2);
        EXPECT_EQ(st.error().message(), "Output must be table, json or yaml.");
        EXPECT_EQ(out, "kept");
        const Spilled s = spilled(parse(R"({"a":1})"), format);
        EXPECT_EQ(s.status.error().code(), 2);
        EXPECT_EQ(s.pieces, 0u);
    }
}

// Pieces split anywhere, inside an escaped string too; put together they are
// the whole rendering.
TEST(Output, PiecesJoinToTheWholeRendering) {
    // The text grows past three pieces. Each line holds quotes, a control byte and a multi-byte
    // UTF-8 sequence, so piece boundaries can fall inside escapes or characters.
    std::string long_text;
    for (int i = 0; long_text.size() < 3 * output::kSpillPiece; ++i)
        long_text += "line " + std::to_string(i) + " \"quoted\" \x01 caf\xC3\xA9\n";
    json::Value doc = json::Value::object();
    json::Array rows;
    // The rows with i = 7, 1007, 2007 and 3007 carry the long note. Every row has a password,
    // whose value must never appear in any format.
    for (int i = 0; i < 4000; ++i) {
        json::Value row = json::Value::object();
        row.set("id", json::Value(static_cast<std::int64_t>(i)));
        row.set("name", "thing " + std::to_string(i));
        row.set("note", i % 1000 == 7 ? long_text : std::string("a\nb"));
        row.set("password", "hunter2");
        rows.push_back(std::move(row));
    }
    doc.set("data", json::Value(std::move(rows)));
    // The 2000-character key is longer than the 1100-character key that LongKeysAreExplicit
    // expects to be written as an explicit "? " key.
    doc.set(std::string(2000, 'k'), json::Value(long_text));
    for (const char* format : {"json", "yaml", "table"}) {
        // Each format runs with no selection and with {"note"}; the selection applies inside
        // "data", so the long top-level key stays.
        for (const std::vector<std::string>& fields : {std::vector<std::string>{}, std::vector<std::string>{"note"}}) {
            std::string whole;
            ASSERT_TRUE(output::write_output(whole, doc, format, fields).ok());
            const Spilled s = spilled(doc, format, fields);
            ASSERT_TRUE(s.status.ok()) << format;
            // More than two pieces shows that the rendering really was split.
            EXPECT_GT(s.pieces, 2u) << format;
            EXPECT_TRUE(s.text == whole) << format << " " << fields.size();
            EXPECT_EQ(s.text.find("hunter2"), std::string::npos);
        }
    }
}

TEST(Output, KeyWithC1ControlIsEscapedInJson) {
    // Keys are shown as received, but a CSI (U+009B) must not reach the terminal raw.
    json::Value v = json::Value::object();
    // The literal is split so the hex escape does not swallow the following "2Jb".
    v.set("a\xc2\x9b" "2Jb", json::Value(1));
    std::string out;
    ASSERT_TRUE(output::write_output(out, v, "json", {}).ok());
    EXPECT_EQ(out, "{\n  \"a\\u009b2Jb\": 1\n}\n");
    EXPECT_EQ(json::parse(out).value(), v);
}

TEST(Output, KeyThatIsNotUtf8) {
    json::Value v = json::Value::object();
    v.set("bad\xff", json::Value(1));
    struct Case {
        const char* format;
        const char* message;
    };
    // JSON and YAML refuse the key with code 1 and their own messages, write nothing and call the
    // sink not at all.
    for (const Case c :
         {Case{"json", "The server or file returned invalid JSON."}, Case{"yaml", "Output could not be encoded."}}) {
        std::string out;
        const Status st = output::write_output(out, v, c.format, {});
        ASSERT_FALSE(st.ok()) << c.format;
        EXPECT_EQ(st.error().code(), 1);
        EXPECT_EQ(st.error().message(), c.message);
        EXPECT_EQ(out, "");
        const Spilled s = spilled(v, c.format);
        ASSERT_FALSE(s.status.ok());
        EXPECT_EQ(s.status.error().message(), c.message);
        EXPECT_EQ(s.pieces, 0u);
    }
    std::string out;
    ASSERT_TRUE(output::write_output(out, v, "table", {}).ok());
    // The table path succeeds and shows the bad byte as U+FFFD.
    EXPECT_EQ(out, "bad\xEF\xBF\xBD  1\n");

    // write_output cleans values first; the YAML writer alone refuses them.
    json::Value list = json::Value::array();
    list.push(json::Value("ok"));
    list.push(json::Value(std::string("\xC3")));
    std::string yaml = "kept";
    // A lone lead byte reaches the YAML writer only through direct use; on failure the target
    // keeps its earlier content.
    const Status st = output::YamlValue(list).write(yaml);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "Output could not be encoded.");
    EXPECT_EQ(yaml, "kept");
}

// Redaction and selection are applied while writing; what is written must be
// exactly the rendering of the redacted copy reduced to the fields, which
// write_output leaves unchanged when given it again.
TEST(Output, WritingTheValueEqualsWritingItsRedactedSelection) {
    // Mixes nested arrays, rows that are not objects, keys differing only in case ("ID", "Code"),
    // escapes and format characters, codes that do and do not have the one-time-code shape, and a
    // meta object that selection must leave alone.
    const json::Value doc = parse(R"({
        "data": [
            {"id": 1, "name": "a\u001b[31mred\u001b[0m", "password": {"x": 1}, "code": "123456",
             "nested": {"api_key": "k", "code": 12345678, "keep": "t\tab\u202e"},
             "list": [[{"secret": "s", "id": 2}], "\u200bz"]},
            [{"id": 3, "token": "visible", "Code": "not_found"}],
            "scalar",
            {"ID": 4, "name": "é\u0085ü", "refresh_token": null}
        ],
        "meta": {"next_cursor": "c\u0007", "authorization": "x", "id": 9},
        "id": "top"
    })");
    const json::Value list = parse(R"([{"id":1,"client_secret":"s","code":"7654321"},{"id":2,"x":[1,{"otp":1}]},3])");
    const json::Value object = parse(R"({"id":1,"otp":"1","name":"n\r\n","d":{"password":"p"}})");
    // The selections are none, one field, duplicates with a missing name, sensitive names, and the
    // names of top-level keys.
    const std::vector<std::vector<std::string>> selections = {
        {}, {"id"}, {"id", "name", "id", "missing"}, {"password", "code", "nested", "list"}, {"data", "meta"}};
    for (const json::Value* v : {&doc, &list, &object}) {
        for (const auto& fields : selections) {
            // Builds the expected value: redact first, then select inside "data" if it exists,
            // otherwise at the top level.
            json::Value copy = output::redact(*v);
            if (!fields.empty()) {
                if (json::Value* data = copy.find("data")) {
                    *data = output::selected(*data, fields);
                } else {
                    copy = output::selected(copy, fields);
                }
            }
            for (const char* format : {"json", "yaml", "table"}) {
                std::string direct = "prefix\n";
                std::string from_copy = "prefix\n";
                ASSERT_TRUE(output::write_output(direct, *v, format, fields).ok());
                ASSERT_TRUE(output::write_output(from_copy, copy, format, {}).ok());
                EXPECT_EQ(direct, from_copy) << format << " " << json::write_compact(*v) << " " << fields.size();
            }
            std::string json_text;
            ASSERT_TRUE(output::write_output(json_text, *v, "json", fields).ok());
            // JSON output is exactly the pretty form of the redacted selection plus one newline.
            EXPECT_EQ(json_text, json::write_pretty(copy) + "\n");
        }
    }
}

// An explicit format is returned as given, even an invalid one. With none given, "table" is chosen
// only when both flags are true, and "json" otherwise.
TEST(Output, ChooseFormat) {
    EXPECT_EQ(output::choose_format("yaml", false, false), "yaml");
    EXPECT_EQ(output::choose_format("JSON", true, true), "JSON");  // refused later by write_output
    EXPECT_EQ(output::choose_format("", true, true), "table");
    EXPECT_EQ(output::choose_format("", true, false), "json");
    EXPECT_EQ(output::choose_format("", false, true), "json");
}

// ---------------------------------------------------------------------------
// YAML scalars

struct ScalarCase {
    const char* text;
    const char* yaml;
};

// Each case checks both the exact text and that yaml-cpp reads the same string back. "a:b" and
// "a#b" stay plain, while ": " and " #" force quotes.
TEST(Yaml, QuotesExactlyWhatWouldNotReadBack) {
    const ScalarCase cases[] = {
        // plain
        {"abc", "abc"},
        {"a:b", "a:b"},
        {"a#b", "a#b"},
        {"x,y", "x,y"},
        {"1st", "1st"},
        {"héllo wörld", "héllo wörld"},
        {"http://x.example/a?b=c", "http://x.example/a?b=c"},
        {"a'b\"c", "a'b\"c"},
        {"deadbeef", "deadbeef"},
        // quoted: empty, null and boolean words, numbers, dates, infinities
        {"", "\"\""},
        {"~", "\"~\""},
        {"null", "\"null\""},
        {"NULL", "\"NULL\""},
        {"true", "\"true\""},
        {"False", "\"False\""},
        {"yes", "\"yes\""},
        {"on", "\"on\""},
        {"n", "\"n\""},
        {"123", "\"123\""},
        {"-7", "\"-7\""},
        {"1.50", "\"1.50\""},
        {".5", "\".5\""},
        {"1e3", "\"1e3\""},
        {"0x1f", "\"0x1f\""},
        {"0o17", "\"0o17\""},
        {"1_000", "\"1_000\""},
        {"1:20", "\"1:20\""},
        {"2024-01-02", "\"2024-01-02\""},
        {"2001-12-14t21:59:43.10-05:00", "\"2001-12-14t21:59:43.10-05:00\""},
        {"inf", "\"inf\""},
        {"-.INF", "\"-.INF\""},
        {".nan", "\".nan\""},
        {"<<", "\"<<\""},
        // quoted: white space at the edges, indicators, ": " and " #"
        {" a", "\" a\""},
        {"a ", "\"a \""},
        {"-a", "\"-a\""},
        {"- a", "\"- a\""},
        {"---", "\"---\""},
        {"...", "\"...\""},
        {"?x", "\"?x\""},
        {"#a", "\"#a\""},
        {"*a", "\"*a\""},
        {"&a", "\"&a\""},
        {"!a", "\"!a\""},
        {"|", "\"|\""},
        {">", "\">\""},
        {"%a", "\"%a\""},
        {"@a", "\"@a\""},
        {"`a", "\"`a\""},
        {"[a]", "\"[a]\""},
        {"{a}", "\"{a}\""},
        {"'a'", "\"'a'\""},
        {"\"a\"", "\"\\\"a\\\"\""},
        {"a: b", "\"a: b\""},
        {"a #b", "\"a #b\""},
        {"a:", "\"a:\""},
        // quoted with escapes: controls and characters readers treat as breaks
        {"a\tb", "\"a\\tb\""},
        {"\x1b[1m", "\"\\e[1m\""},
        {"\x7f", "\"\\x7F\""},
        {"\xC2\x85", "\"\\x85\""},
        {"\xC2\x9B", "\"\\x9B\""},
        {"\xE2\x80\xA8", "\"\\L\""},
        {"\xEF\xBB\xBF", "\"\\uFEFF\""},
        {"back\\slash", "back\\slash"},
        {"\x01\\", "\"\\x01\\\\\""},
        // line breaks that cannot be a block scalar
        {"\n", "\"\\n\""},
        {"a \nb", "\"a \\nb\""},
        {"a\tb\nc", "\"a\\tb\\nc\""},
        {"a\n ", "\"a\\n \""},
        {" a\nb", "\" a\\nb\""},  // an indentation indicator at the top level is read differently
    };
    // Every case ends in one newline, since the writer ends each document with a line break.
    for (const ScalarCase& c : cases) {
        EXPECT_EQ(yaml_of(json::Value(c.text)), std::string(c.yaml) + "\n") << c.text;
        expect_round_trip(json::Value(c.text));
    }
    // The embedded NUL needs an explicit length of 3; built from a C string, the text would stop
    // at the NUL.
    EXPECT_EQ(yaml_of(json::Value(std::string("a\0b", 3))), "\"a\\0b\"\n");
}

TEST(Yaml, KeysAreQuotedLikeValuesAndNeverBlockScalars) {
    // Keys follow the same quoting rules as values, and a key with a line break is escaped, never
    // written as a block scalar.
    const json::Value v = parse(R"({"plain":1,"true":2,"":3,"a\nb":4,"- x":5,"1.50":6,"n":7,"k: v":8,"\u0085":9})");
    EXPECT_EQ(yaml_of(v),
              "\"\": 3\n\"- x\": 5\n\"1.50\": 6\n\"a\\nb\": 4\n\"k: v\": 8\n\"n\": 7\nplain: 1\n\"true\": 2\n"
              "\"\\x85\": 9\n");
    expect_round_trip(v);
}

TEST(Yaml, LongKeysAreExplicit) {
    const std::string key(1100, 'k');
    json::Value inner = json::Value::object();
    inner.set("a", json::Value(1));
    json::Value v = json::Value::object();
    v.set(key, inner);
    v.set(std::string(1024, 'j'), json::Value("x"));
    // The 1024-character key stays an implicit "key: value" pair. The 1100-character key becomes
    // "? key" followed by ": " with its map inline. The 'j' key sorts first.
    EXPECT_EQ(yaml_of(v), std::string(1024, 'j') + ": x\n? " + key + "\n: a: 1\n");
    expect_round_trip(v);
}

// Each string is tested alone, inside a list, in a nested one-item list, as both key and value of
// a shared map, and in a one-entry map within the list.
TEST(Yaml, RoundTripsTrickyDocuments) {
    const char* const strings[] = {"",           " ",
                                   "-",          "- a",
                                   "---",        "...",
                                   "? x",        ":",
                                   "a:",         "a: b",
                                   "a #b",       "true",
                                   "yes",        "~",
                                   "0x1f",       "1_000",
                                   "1:20",       "1.5",
                                   ".inf",       "2001-12-14",
                                   "\n",         "\n\n",
                                   "a\n",        "a\n\n",
                                   "a\nb",       " a\nb",
                                   "\n a",       "\n\na",
                                   "a\n\n\nb\n", "a\n  b\n    c",
                                   "#\n#",       "- x\n- y",
                                   "k: v\nw",    "a\tb",
                                   "é\n日本",    "\xE2\x80\xA8",
                                   "\xC2\x85",   "\xEF\xBB\xBF",
                                   "\x1b[31m",   "'",
                                   "\"",         "\\",
                                   "[x]",        "{x}",
                                   "*a",         "&a",
                                   "!a",         "|",
                                   ">",          "%",
                                   "@",          "`",
                                   "<<"};
    json::Value doc = json::Value::object();
    json::Value list = json::Value::array();
    json::Value keyed = json::Value::object();
    for (const char* s : strings) {
        expect_round_trip(json::Value(s));  // alone at the top
        list.push(json::Value(s));
        json::Value nested = json::Value::array();
        nested.push(json::Value(s));
        list.push(nested);
        keyed.set(s, json::Value(s));
        json::Value inner = json::Value::object();
        inner.set(s, json::Value(s));
        list.push(inner);
    }
    doc.set("list", list);
    doc.set("keyed", keyed);
    // 1e400 and values beyond 64 bits turn into strings in yaml_view, and the writer must quote
    // them to match.
    doc.set("numbers", parse(R"([0,-1,1.50,1e400,18446744073709551615,18446744073709551616,-9223372036854775809])"));
    doc.set("empty", parse(R"([[],{},{"a":[]},[{}]])"));
    expect_round_trip(doc);
    expect_round_trip(list);
}

TEST(Yaml, WriteOutputRoundTripsTheRedactedValue) {
    const json::Value v = parse(R"({"data":[{"id":18446744073709551616,"note":"a\u001b[0m\nb","password":"x"}]})");
    std::string out;
    ASSERT_TRUE(output::write_output(out, v, "yaml", {}).ok());
    // Through write_output, the escape in the note is removed, leaving "a\nb" as a "|-" block
    // scalar. The oversized id is quoted and the password redacted.
    EXPECT_EQ(
        out, "data:\n  - id: \"18446744073709551616\"\n    note: |-\n      a\n      b\n    password: \"[redacted]\"\n");
    EXPECT_EQ(json::write_compact(from_yaml(YAML::Load(out))),
              R"({"data":[{"id":"18446744073709551616","note":"a\nb","password":"[redacted]"}]})");
}

// ---------------------------------------------------------------------------
// Redaction and safe text

TEST(SafeText, Cleans) {
    // The cases show that tab and newline are kept, CRLF becomes LF, and CSI and OSC sequences are
    // dropped. Other controls, DEL, C1 controls, bidirectional and zero-width format characters
    // and the BOM also go. Each invalid UTF-8 run becomes one U+FFFD, and a no-break space is
    // kept.
    const ScalarCase cases[] = {
        {"plain text\twith tab\n", "plain text\twith tab\n"},
        {"\x1b[31mred\x1b[0m", "red"},
        {"\x1b[1;2 q!", "!"},                         // intermediate byte, final byte
        {"a\x1b]0;title\x07z", "az"},                 // OSC ended by BEL
        {"a\x1b]8;;x\x1b\\z", "az"},                  // OSC ended by ST
        {"\x1b]8;;x\x1b\\link\x1b]8;;\x1b\\!", "!"},  // greedy: up to the last terminator
        {"a\x1b]0;no end", "a]0;no end"},             // incomplete: only ESC dropped
        {"a\x1b", "a"},
        {"line\r\nnext", "line\nnext"},
        {"bell\x07 nul\x01 del\x7f", "bell nul del"},
        {"c1\xC2\x9B"
         "31m nel\xC2\x85",
         "c131m nel"},
        {"rtl\xE2\x80\xAEtxt zwj\xE2\x80\x8D shy\xC2\xAD bom\xEF\xBB\xBF", "rtltxt zwj shy bom"},
        {"\xE2\x81\xA6isolate\xE2\x81\xA9", "isolate"},
        {"été 日本 😀 nbsp\xC2\xA0", "été 日本 😀 nbsp\xC2\xA0"},
        {"bad\xff utf\xE2\x82", "bad\xEF\xBF\xBD utf\xEF\xBF\xBD"},
        {"\x1b\x1b[0m", ""},
        {"", ""},
    };
    for (const ScalarCase& c : cases) EXPECT_EQ(output::safe_text(c.text), c.yaml) << c.text;
}

// The escape removal, against a backtracking search for the pattern it
// stands for, on short texts made mostly of the bytes that matter to it.
TEST(SafeText, RemovesEscapesAsTheirPatternDoes) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    // In UTF mode, the greedy [^\x07]* backtracks to the last ST, which matches the greedy case in
    // Cleans.
    pcre2_code* re = pcre2_compile(
        reinterpret_cast<PCRE2_SPTR>(R"(\x1b(?:\[[0-?]*[ -/]*[@-~]|\][^\x07]*(?:\x07|\x1b\\)))"),
        PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &err, &offset, nullptr);
    ASSERT_NE(re, nullptr);
    pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
    // Finds each match from the current start and copies the text between matches; afterwards,
    // stray ESC and BEL bytes are removed.
    auto oracle = [&](const std::string& s) {
        std::string out;
        std::size_t copied = 0, start = 0;
        while (start < s.size()) {
            int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), start, 0, md, nullptr);
            // A negative code covers "no match". Every match starts with ESC and so is non-empty,
            // which means start always advances.
            if (rc < 0) break;
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
            out.append(s, copied, ov[0] - copied);
            copied = start = ov[1];
        }
        out.append(s, copied);
        // The rest of the cleaning: what is left of the escapes and the
        // other controls goes as well.
        std::string kept;
        for (char c : out)
            if (c != '\x1b' && c != '\x07') kept += c;
        return kept;
    };
    // ESC appears twice to make escape sequences more frequent among the random texts.
    const char alphabet[] = {'\x1b', '\x1b', '[', ']', '\x07', '\\', '0', ';', ' ', 'm', 'a', '~'};
    // A fixed seed makes any failing text reproducible; the failure message prints it.
    std::mt19937 random(7);
    for (int round = 0; round < 20000; ++round) {
        // Lengths run from 0 to 11.
        std::string s(random() % 12, ' ');
        for (char& c : s) c = alphabet[random() % sizeof alphabet];
        ASSERT_EQ(output::safe_text(s), oracle(s)) << testing::PrintToString(s);
    }
    pcre2_match_data_free(md);
    pcre2_code_free(re);
}

// 40,000 unended "ESC ]" took the backtracking search most of a minute.
TEST(SafeText, HostileEscapesTakeLinearTime) {
    std::string hostile;
    for (int i = 0; i < 40000; ++i) hostile += "\x1b]";
    hostile += "end";
    const auto start = std::chrono::steady_clock::now();
    const std::string cleaned = output::safe_text(hostile);
    const auto spent = std::chrono::steady_clock::now() - start;
    // Each unended OSC loses only its ESC, so 40,000 ']' characters remain before "end".
    EXPECT_EQ(cleaned, std::string(40000, ']') + "end");
    EXPECT_LT(spent, std::chrono::seconds(2));
}

TEST(Redaction, SensitiveKey) {
    struct Case {
        const char* key;
        bool sensitive;
    };
    // Matching ignores case and works across '-', '_' and camel case. The bare words "token" and
    // "code" are not sensitive, while compounds such as "access-token" and "otp_code" are;
    // "accesstoken" and "zipcode" are not.
    const Case cases[] = {
        {"Password", true},
        {"db-password", true},
        {"user_secret_hint", true},
        {"X-API-Key", true},
        {"clientSecret", true},
        {"authorization_url", true},
        {"TOTP", true},
        {"one-time-code", true},
        {"Recovery_Codes", true},
        {"verification-code", true},
        {"access-token", true},
        {"PrivateKey", true},
        {"document_base64", true},
        {"registration_token", true},
        {"transfer-code", true},
        {"totp_seed", false},
        {"accesstoken", false},
        {"token", false},
        {"code", false},
        {"", false},
        {"otp_code", true},
        {"zipcode", false},
    };
    for (const Case& c : cases) EXPECT_EQ(output::sensitive_key(c.key), c.sensitive) << c.key;
}

TEST(Redaction, SensitiveInputKey) {
    struct Case {
        const char* key;
        bool sensitive;
    };
    // A sensitive name inside brackets or before a dot counts. Bare "code" counts here, unlike in
    // sensitive_key, but "codes", "zipcode" and a lone "[" do not.
    const Case cases[] = {
        {"profile[secret]", true},
        {"items[0].code", true},
        {"Code", true},
        {"otp_code", true},
        {"data[otp]", true},
        {"a.b.CODE", true},
        {"zipcode", false},
        {"postcode_area", false},
        {"codes", false},
        {"filters[]", false},
        {"x[code][]", true},
        {"", false},
        {"password.x", true},
        {"[", false},
    };
    for (const Case& c : cases) EXPECT_EQ(output::sensitive_input_key(c.key), c.sensitive) << c.key;
}

TEST(Redaction, OneTimeCodes) {
    struct Case {
        const char* input;
        const char* expected;
    };
    // A key spelled "code" in any case is redacted only when its value is 6 to 10 digits, as a
    // string or an integer: "12345" and "12345678901" stay, and so do a decimal, null, an array
    // and text. Sensitive keys are redacted whatever their value, null included. String values are
    // cleaned but keys are not.
    const Case cases[] = {
        {R"({"code":"123456"})", R"({"code":"[redacted]"})"},
        {R"({"CODE":1234567890})", R"({"CODE":"[redacted]"})"},
        {R"({"Code":"12345678"})", R"({"Code":"[redacted]"})"},
        {R"({"code":"12345"})", R"({"code":"12345"})"},
        {R"({"code":"12345678901"})", R"({"code":"12345678901"})"},
        {R"({"code":"1234"})", R"({"code":"1234"})"},
        {R"({"code":"12a456"})", R"({"code":"12a456"})"},
        {R"({"code":null})", R"({"code":null})"},
        {R"({"code":"not_found"})", R"({"code":"not_found"})"},
        {R"({"code":123456.0})", R"({"code":123456.0})"},
        {R"({"code":["123456"]})", R"({"code":["123456"]})"},
        {R"({"error_code":"123456"})", R"({"error_code":"123456"})"},
        {R"({"secret":{"a":[1]},"list":[{"x":{"PASSWORD":null}}]})",
         R"({"list":[{"x":{"PASSWORD":"[redacted]"}}],"secret":"[redacted]"})"},
        {R"({"k\u001b[1m":"v\u001b[1m"})", R"({"k\u001b[1m":"v"})"},  // keys are not changed
    };
    for (const Case& c : cases) EXPECT_EQ(json::write_compact(output::redact(parse(c.input))), c.expected) << c.input;
}

TEST(Cell, OneLine) {
    struct Case {
        const char* input;
        const char* expected;
    };
    // Null gives an empty cell and numbers keep their text. Tabs and line breaks become spaces,
    // and in this case the trailing CR leaves nothing at the end. Containers become compact JSON.
    const Case cases[] = {
        {"null", ""},
        {R"("a\tb\nc\r")", "a b c"},
        {"1.50", "1.50"},
        {"false", "false"},
        {R"({"b":[1,"x y"]})", R"({"b":[1,"x y"]})"},
        {R"(["\u202e\n"])", R"(["\n"])"},  // escaped in JSON, so only the format character goes
        {R"("a\u2028b\u2029c\u0085d")", "a b cd"},  // line and paragraph separators; NEL is a control
    };
    for (const Case& c : cases) EXPECT_EQ(output::cell(parse(c.input)), c.expected) << c.input;
}

}  // namespace
