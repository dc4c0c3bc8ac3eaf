/*
 * Tests the error module. A problem body from a server is parsed into a Problem, and any
 * malformed, duplicated or out-of-range input falls back to an all-default Problem. A Problem's
 * status picks the exit code once it is turned into an Error. The tests also cover how messages
 * and compact reports are built and escaped, and that wiping an Error keeps only its code.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"

namespace {

struct ProblemCase {
    const char* body;
    error::Problem expected;
};

TEST(Problem, ParsesOrDegradesToDefault) {
    const error::Problem none{};
    // The fields of each expected Problem are, in order, type, title, status, code, detail and
    // request_id, as the second case shows. A null value, a repeated title, a status that is out
    // of range, fractional or quoted, and trailing text each give the default. A repeated unknown
    // key is skipped, along with anything nested under it. An array fills fields by position, but
    // a seven-element array is refused.
    const ProblemCase cases[] = {
        {R"({"title":"Conflict","detail":"","status":409})", {"", "Conflict", 409, "", "", ""}},
        {R"({"type":"t","title":"x","status":404,"code":"c","detail":"d","request_id":"r"})",
         {"t", "x", 404, "c", "d", "r"}},
        {R"({"detail":null})", none},
        {R"({"title":"a","title":"b"})", none},
        {R"({"other":[1,{"x":2}],"other":3,"title":"kept"})", {"", "kept", 0, "", "", ""}},
        {R"({"status":99999})", none},
        {R"({"status":-1})", none},
        {R"({"status":1.5})", none},
        {R"({"status":"400"})", none},
        {R"(["t","x",400])", {"t", "x", 400, "", "", ""}},
        {R"(["a","b",1,"c","d","e","f"])", none},
        {R"(  {"code":"c"}  )", {"", "", 0, "c", "", ""}},
        {R"({"code":"c"} x)", none},
        {"", none},
        {"not json", none},
        {"42", none},
    };
    for (const auto& c : cases) EXPECT_EQ(error::Problem::parse(c.body), c.expected) << c.body;
}

TEST(Problem, ExitCodesFollowStatus) {
    // Statuses with no mapping of their own, such as 402, 418, 5xx, 0 and 302, all give exit code
    // 1. Both 409 and 412 give 6, and both 400 and 422 give 2.
    const std::pair<unsigned, int> table[] = {{400, 2}, {401, 3}, {403, 4}, {404, 5}, {409, 6}, {412, 6}, {422, 2},
                                              {429, 7}, {402, 1}, {418, 1}, {500, 1}, {503, 1}, {0, 1}, {302, 1}};
    for (auto [status, code] : table) {
        error::Problem p;
        p.status = static_cast<std::uint16_t>(status);
        p.title = "T";
        // p is moved into into_error, so each round builds a fresh Problem.
        EXPECT_EQ(std::move(p).into_error().code(), code) << status;
    }
}

TEST(Problem, MessageFromDetailThenTitleAndCompactReport) {
    error::Problem p{"", "Conflict", 409, "http_409", "", ""};
    error::Error e = std::move(p).into_error();
    // The detail is empty, so the message falls back to the title.
    EXPECT_EQ(e.message(), "Conflict");
    EXPECT_EQ(e.report(), R"({"type":"","title":"Conflict","status":409,"code":"http_409","detail":"","request_id":""})");
    error::Problem q{"", "T", 400, "c", "line\nbreak \"q\" \x7f/", ""};
    error::Error f = std::move(q).into_error();
    // The report escapes the newline and the quotes in the detail, but DEL and '/' pass through
    // unchanged.
    EXPECT_EQ(f.report(), "{\"type\":\"\",\"title\":\"T\",\"status\":400,\"code\":\"c\",\"detail\":\"line\\nbreak \\\"q\\\" \x7f/\",\"request_id\":\"\"}");
    // A C1 control (here CSI) from the server reaches the terminal only escaped.
    error::Problem r{"", "Bad \xc2\x9b[2J", 409, "", "", ""};
    EXPECT_EQ(r.to_compact_json(),
              R"({"type":"","title":"Bad \u009b[2J","status":409,"code":"","detail":"","request_id":""})");
    // Parsing the compact text back gives an equal Problem, so the escape round-trips to the
    // original bytes.
    EXPECT_EQ(error::Problem::parse(r.to_compact_json()), r);
}

TEST(Error, FixedSentences) {
    // io and usage carry fixed codes 1 and 2, and a usage report is just its text with no JSON
    // around it.
    EXPECT_EQ(error::Error::io().code(), 1);
    EXPECT_EQ(error::Error::io().message(), "The local file operation could not be completed safely.");
    EXPECT_EQ(error::Error::json().message(), "The server or file returned invalid JSON.");
    EXPECT_EQ(error::Error::usage("x").code(), 2);
    EXPECT_EQ(error::Error::usage("x").report(), "x");
}

TEST(Error, WipeLeavesOnlyTheExitCode) {
    error::Error e(5, "secret-marker");
    e.set_problem(error::Problem{"t", "title", 404, "c", "detail", "req"});
    // Both the message and the attached Problem held text, and wipe must drop both. The code
    // survives, so the process can still exit with 5.
    e.wipe();
    EXPECT_EQ(e.code(), 5);
    EXPECT_EQ(e.message(), "");
    EXPECT_FALSE(e.problem().has_value());
}

}  // namespace
