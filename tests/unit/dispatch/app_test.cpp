/*
 * Drives App through a fresh TestApp per case, so no state carries between cases. The tests cover
 * when confirm asks, what reply it accepts and how much it reads; how print picks table, JSON or
 * YAML from the flag and the terminal, and how live output is flushed; the refusals dispatch gives
 * before it writes output or configuration; the size and content rules of service_secret; and the
 * cap on the browser login wait.
 */
#include <gtest/gtest.h>

#include "dispatch/builtins.hpp"
#include "support/test_app.hpp"

namespace {

using testing_support::TestApp;

// Builds a Matches holding only the named boolean flags, since confirm reads --yes and --no-input
// from it.
inventory::Matches flags(std::initializer_list<std::pair<const char*, bool>> bools) {
    inventory::Matches m;
    for (auto [name, value] : bools) m.set_bool(name, value);
    return m;
}

TEST(Confirm, Rules) {
    struct Case {
        const char* input;
        bool interactive;
        bool yes;
        bool no_input;
        int code;  // 0 = confirmed
        const char* message;
    };
    const char* const kNeedsYes = "This action needs explicit --yes; server approval and policies still apply.";
    const char* const kMismatch = "Confirmation did not match; nothing was submitted.";
    // --yes confirms even with no input and no terminal; without it, a non-interactive run or
    // --no-input refuses with code 2. Otherwise the reply must equal 42 once surrounding white
    // space, CR and newline are trimmed: 042 and an empty reply are mismatches, and a last line
    // without a newline still counts.
    const Case cases[] = {
        {"", false, true, true, 0, ""},
        {"42\n", false, false, false, 2, kNeedsYes},
        {"42\n", true, false, true, 2, kNeedsYes},
        {"  42\r\n", true, false, false, 0, ""},
        {"042\n", true, false, false, 2, kMismatch},
        {"", true, false, false, 2, kMismatch},
        {"42", true, false, false, 0, ""},
        {"\xA0" "42\x85\n", true, false, false, 0, ""},  // bytes read as Latin-1: U+00A0, U+0085
        {"\x1c" "42\n", true, false, false, 2, kMismatch},              // separators are not white space
        {"42\x1f\n", true, false, false, 2, kMismatch},
    };
    for (const auto& c : cases) {
        TestApp t(c.input, c.interactive);
        auto m = flags({{"yes", c.yes}, {"no-input", c.no_input}});
        // The expected ID is 42; the request text goes into the prompt, as the next test shows.
        Status s = t.app->confirm(m, "42", "DELETE /api/v1/accounts/42/dns/zones/1");
        if (c.code == 0) {
            EXPECT_TRUE(s.ok()) << c.input;
        } else {
            ASSERT_FALSE(s.ok()) << c.input;
            EXPECT_EQ(s.error().code(), c.code);
            EXPECT_EQ(s.error().message(), c.message);
        }
    }
}

TEST(Confirm, PromptFirstAndReadsAtMostOneHundredBytes) {
    // 150 bytes of '4' never match 42, and the 50 left unread in the reader show that confirm
    // stops after 100 bytes.
    std::string reply(150, '4');
    TestApp t(reply, true);
    // With live_errors off the prompt collects in app->errors, where the test reads it.
    t.app->live_errors = false;
    auto m = flags({});
    Status s = t.app->confirm(m, "42", "POST /x");
    ASSERT_FALSE(s.ok());
    // The prompt names the account and the request, joined by an em dash in UTF-8, then asks for
    // the ID; it is written even though the reply then fails.
    EXPECT_EQ(t.app->errors, "Company account 42 \xE2\x80\x94 POST /x\nType the company account ID to confirm:\n");
    auto* reader = dynamic_cast<io::StringReader*>(t.app->input.get());
    EXPECT_EQ(reader->remaining().size(), 50u);
}

TEST(Print, FormatFollowsFlagAndTerminal) {
    struct Case {
        const char* output;
        bool interactive;
        bool terminal;
        const char* expected;
    };
    // With no --output, table is chosen only when the run is interactive and the console is a
    // terminal, otherwise JSON indented by two spaces; an explicit yaml or table applies whatever
    // the terminal.
    const Case cases[] = {
        {"", true, true, "version  1\n"},
        {"", true, false, "{\n  \"version\": \"1\"\n}\n"},
        {"", false, true, "{\n  \"version\": \"1\"\n}\n"},
        {"yaml", false, false, "version: \"1\"\n"},
        {"table", false, false, "version  1\n"},
    };
    for (const auto& c : cases) {
        TestApp t("", c.interactive);
        t.console->terminal = c.terminal;
        inventory::Matches m;
        m.set_text("output", c.output);
        json::Value v = json::Value::object();
        v.set("version", "1");
        ASSERT_TRUE(t.app->print(m, v).ok());
        EXPECT_EQ(t.app->output, c.expected) << c.output << c.interactive << c.terminal;
    }
}

TEST(Print, UnknownFormatPrintsNothing) {
    TestApp t;
    inventory::Matches m;
    // Format names match case-sensitively, so JSON is refused and nothing is left in the output
    // buffer.
    m.set_text("output", "JSON");
    Status s = t.app->print(m, json::Value::object());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "Output must be table, json or yaml.");
    EXPECT_EQ(t.app->output, "");
}

// A live App writes a result to standard output as it renders it, after
// whatever the output buffer already held, and keeps nothing of it.
TEST(Print, LiveOutputGoesOutInOrder) {
    TestApp t;
    // live_output makes print write to the console: the earlier buffer contents go first, then the
    // YAML, and the buffer ends empty.
    t.app->live_output = true;
    t.app->output = "earlier\n";
    inventory::Matches m;
    m.set_text("output", "yaml");
    json::Value v = json::Value::object();
    v.set("version", "1");
    ASSERT_TRUE(t.app->print(m, v).ok());
    EXPECT_EQ(t.console->output_written, "earlier\nversion: \"1\"\n");
    EXPECT_EQ(t.app->output, "");

    // A refused format adds nothing to what the console already received.
    m.set_text("output", "JSON");
    EXPECT_FALSE(t.app->print(m, v).ok());
    EXPECT_EQ(t.console->output_written, "earlier\nversion: \"1\"\n");
}

TEST(Dispatch, GatesBeforeAnyWork) {
    // Each case must fail with its code and message before any output or write. Exchange is
    // refused with code 4 as a command, as an order kind and as an api path with capitals, in a
    // later segment, after repeated percent-decoding (%2565 becomes %65 and then e), or followed
    // by a query or ;parameters. --confirm-original-operation is refused unless it comes with api,
    // a method other than GET, a UUID and no --dry-run.
    const std::string excluded =
        "Exchange is excluded from this API and CLI release and will be rebuilt separately. No request was submitted.";
    const std::string ack =
        "Use original acknowledgement only with the api command, the original mutation method/path/input and an "
        "existing automatic pending request. It performs read-only inspection and stops.";
    const std::string uuid = "0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {{"exchange", "mailboxes", "list"}, 4, excluded},
        {{"orders", "quote", "--kind", "exchange_mailbox"}, 4, excluded},
        {{"api", "/Exchange/x"}, 4, excluded},
        {{"api", "/%2565xchange/x"}, 4, excluded},
        {{"api", "/exchange?x=1"}, 4, excluded},
        {{"api", "/exchange;x"}, 4, excluded},
        {{"operations", "watch"}, 2, "Provide a single safe resource ID."},
        {{"api", "/v1/Exchange;a=b/list"}, 4, excluded},
        {{"api", "-X", "get", "/x", "--confirm-original-operation", uuid}, 2, ack},
        {{"api", "-X", "post", "/x", "--confirm-original-operation", uuid, "--dry-run"}, 2, ack},
        {{"api", "-X", "post", "/x", "--confirm-original-operation", "NOT-A-UUID"}, 2, ack},
        {{"whoami", "--confirm-original-operation", uuid}, 2, ack},
        {{"accounts", "list", "--wait", "--timeout", "25h"}, 2, "Invalid --timeout duration."},
        {{"help", "dns", "nosuch"}, 2, "Unknown command."},
        {{"completion"}, 2, "Choose bash, zsh, fish or powershell."},
        {{"profiles", "use", "x", "--dry-run"}, 2,
         "--dry-run is only supported for API change previews, not login, local settings or file downloads."},
        {{"billing", "invoices", "download", "1", "--dry-run"}, 2,
         "--dry-run is only supported for API change previews, not login, local settings or file downloads."},
        {{"api", "/x", "-X", "POST", "--service-client-id", "svc", "--service-secret-stdin", "--from-file", "-"}, 2,
         "Service secret and JSON body cannot both use stdin; provide the body through a protected file."},
        // A result that could not be printed is refused before a change goes out.
        {{"--account", "42", "orders", "commit", uuid, "--yes", "-o", "Json"}, 2, "Output must be table, json or yaml."},
        {{"--account", "42", "hosting", "subscriptions", "purge", "42", "--version", std::string(64, 'a'), "--yes",
          "-o", "TABLE"},
         2, "Output must be table, json or yaml."},
        {{"login", "--output", "yml"}, 2, "Output must be table, json or yaml."},
    };
    for (const auto& c : cases) {
        TestApp t;
        Status s = t.run(c.args);
        ASSERT_FALSE(s.ok()) << c.args[0];
        EXPECT_EQ(s.error().code(), c.code) << c.args[0] << " " << s.error().message();
        EXPECT_EQ(s.error().message(), c.message) << c.args[0];
        // Empty output and no config directory show the refusal came before any work.
        EXPECT_EQ(t.app->output, "");
        EXPECT_FALSE(std::filesystem::exists(t.dir.path() / "config"));
    }
}

// The parser lets a positional argument be absent; each command that reads
// one says what its absence means.
TEST(Dispatch, MissingArgumentsAreUsageErrors) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--account", "7", "--endpoint", "http://127.0.0.1:9", "operations", "watch"},
         "Provide a single safe resource ID."},
        {{"--endpoint", "https://portal.example.test", "profiles", "use"},
         "Unknown profile. Create one with login --profile NAME."},
        {{"--endpoint", "https://portal.example.test", "profiles", "remove"}, "Unknown profile."},
    };
    for (const auto& [args, message] : cases) {
        TestApp t;
        Status s = t.run(args);
        ASSERT_FALSE(s.ok()) << args.back();
        EXPECT_EQ(s.error().code(), 2) << args.back();
        EXPECT_EQ(s.error().message(), message);
        EXPECT_EQ(t.app->output, "");
    }
}

// Words that only resemble exchange, such as a kind of exchange or an /exchanges path, may still
// fail for other reasons but never with the exclusion code 4.
TEST(Dispatch, ExchangeLookalikesPass) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"orders", "quote", "--kind", "exchange"}, {"api", "/exchanges", "--account", "7"}}) {
        TestApp t;
        Status s = t.run(args);
        ASSERT_FALSE(s.ok());
        EXPECT_NE(s.error().code(), 4) << args[0];
    }
}

// --build-info prints indented JSON holding source_revision whatever -o and --fields say.
TEST(Dispatch, BuildInfoIsAlwaysIndentedJson) {
    TestApp t;
    ASSERT_TRUE(t.run({"--build-info", "-o", "yaml", "--fields", "version"}).ok());
    auto record = json::parse(t.app->output);
    ASSERT_TRUE(record.ok());
    EXPECT_TRUE(record->find("source_revision") != nullptr);
    EXPECT_EQ(t.app->output.substr(0, 4), "{\n  ");
    // The record does not take the output flag, so no value of it is refused.
    TestApp other;
    // Json, which print refuses elsewhere, is accepted here and leaves the output identical.
    ASSERT_TRUE(other.run({"--build-info", "-o", "Json"}).ok());
    EXPECT_EQ(other.app->output, t.app->output);
}

TEST(ServiceSecret, Table) {
    struct Case {
        std::string input;
        int code;
        const char* result;
    };
    // A trailing newline is stripped; 8192 bytes are accepted and 8193 refused; empty or
    // white-space-only input counts as missing; the bytes FF FE get their own refusal.
    const Case cases[] = {
        {"sek\n", 0, "sek"},
        {std::string(8192, 'a'), 0, nullptr},
        {std::string(8193, 'a'), 2, "Service secret exceeds the input limit."},
        {"  \n", 2, "No service secret was provided on stdin."},
        {"", 2, "No service secret was provided on stdin."},
        {"\xff\xfe", 2, "No valid service secret was provided on stdin."},
    };
    for (const auto& c : cases) {
        io::StringReader reader(c.input);
        auto r = app::App::service_secret(reader);
        if (c.code == 0) {
            ASSERT_TRUE(r.ok());
            // The 8192-byte case has no expected text, so only success is checked.
            if (c.result) {
                EXPECT_EQ(r->view(), c.result);
            }
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().code(), c.code);
            EXPECT_EQ(r.error().message(), c.result);
        }
    }
}

TEST(BrowserLoginWait, CappedAtFifteenMinutes) {
    // One hour is cut to the 900-second cap, 30 seconds passes as given, and unparseable text is
    // refused.
    EXPECT_EQ(dispatch::browser_login_wait("1h").value(), std::chrono::seconds(900));
    EXPECT_EQ(dispatch::browser_login_wait("30s").value(), std::chrono::seconds(30));
    EXPECT_EQ(dispatch::browser_login_wait("nope").error().message(), "Invalid --timeout duration.");
}

}  // namespace
