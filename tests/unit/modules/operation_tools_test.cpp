/*
 * Tests `operation_tools`, which claims "operations reapprove UUID" and "hosting databases users
 * create" and ignores other commands. `prepare_plan` checks the UUID, account, database,
 * subscription, version and protected JSON input and builds path, body, headers and target.
 * `Plan::project` checks server answers and returns a reduced projection. `Prepared` feeds stdin
 * through a member reader; `check` runs each answer through `project`, requiring either the exact
 * printed projection or a code-4 refusal.
 */
#include "modules/operation_tools/operation_tools.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/inventory.hpp"
#include "core/io.hpp"
#include "core/json.hpp"

namespace {

namespace ot = operation_tools;
using Words = std::vector<std::string>;

// In this module the identifier message is the general refusal: a malformed UUID, account,
// database, subscription or version produces it, as do unknown or missing input members.
const std::string kUsage =
    "Read the exact Workspace and current version; confirm its ID and actual target company separately from the "
    "administration grant context.";
// Expected when the command has no --from-file source.
const std::string kNoInput =
    "Provide a protected JSON file or stdin with username/password, plus the exact subscription, database and "
    "current database version.";
const std::string kUsername =
    "The protected input requires an ASCII username of 1 to 32 letters/digits/underscores beginning with a letter.";
const std::string kPassword =
    "The protected password requires 16 to 128 characters without ASCII control bytes; its bytes are never "
    "normalized.";
// Every refused answer in this file carries this message with code 4.
const std::string kBad =
    "The original administration result was not confirmed. Preserve its operation and request intent; do not "
    "replace an uncertain change.";
const std::string V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";
// The same UUID in upper and lower case; plans use only the lower-case form.
const std::string UPPER = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
const std::string LOWER = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
const std::string PASS = "correct-horse-battery";

json::Value parse(std::string_view text) {
    // Duplicate keys make parsing fail, so no fixture can hide a repeated member.
    auto r = json::parse(text, {.reject_duplicate_keys = true});
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The plan of a command line, with standard input as given.
struct Prepared {
    // `input` is declared before `plan`, so the reader exists before `prepare_plan` reads from it
    // and stays alive as long as the plan.
    inventory::Parsed parsed;
    io::StringReader input;
    Result<std::optional<ot::Plan>> plan;

    Prepared(const Words& args, std::string stdin_text = "", std::string_view account = "42")
        : parsed(inventory::parse(args)),
          input(std::move(stdin_text)),
          plan(ot::prepare_plan(parsed.path, parsed.leaf, account, input)) {}
};

// By default the version is passed wrapped in double quotes, and "--from-file -" reads the
// protected input from stdin.
Words user_create(const std::string& database = "9", const std::string& subscription = "3",
                  const std::string& version = "\"" + V + "\"") {
    return {"hosting", "databases", "users", "create", database, "--subscription", subscription,
            "--version", version, "--from-file", "-"};
}

// `json::quote` escapes both values, so any name or password can be embedded.
std::string user_input(std::string_view name, std::string_view password) {
    return "{\"username\":" + json::quote(name) + ",\"password\":" + json::quote(password) + "}";
}

TEST(OperationToolsTest, UserNames) {
    // A name must start with a letter, use only ASCII letters, digits and underscores, and have at
    // most 32 characters; the two-byte "é" is refused.
    for (const std::string& good : Words{"a", "a_1", "Ab9", repeat("x", 32)}) EXPECT_TRUE(ot::username(good)) << good;
    for (const std::string& bad : Words{"1a", "_a", "", repeat("x", 33), "a-b", "a b", "\xc3\xa9t"})
        EXPECT_FALSE(ot::username(bad)) << bad;
}

// Length counts code points, not bytes. Sixteen two-byte characters pass and fifteen fail, a
// non-breaking space counts as one allowed character and a leading space is kept, while tab, DEL
// and NUL are refused.
TEST(OperationToolsTest, PasswordsCountCodePointsAndRefuseControls) {
    const std::string nbsp = "\xc2\xa0";
    EXPECT_FALSE(ot::password(repeat("a", 15)));
    EXPECT_TRUE(ot::password(repeat("a", 16)));
    EXPECT_TRUE(ot::password(repeat("\xc3\xa9", 16)));  // 32 bytes, 16 characters
    EXPECT_FALSE(ot::password(repeat("\xc3\xa9", 15)));
    EXPECT_TRUE(ot::password(repeat("a", 128)));
    EXPECT_FALSE(ot::password(repeat("a", 129)));
    EXPECT_TRUE(ot::password(repeat("a", 15) + nbsp));
    EXPECT_TRUE(ot::password(" " + repeat("a", 15)));  // never trimmed
    EXPECT_FALSE(ot::password(repeat("a", 16) + "\t"));
    EXPECT_FALSE(ot::password(repeat("a", 16) + "\x7f"));
    EXPECT_FALSE(ot::password(repeat("a", 16) + std::string(1, '\0')));
}

// The upper-case argument is lowered in both path and target; the body is an empty object and no
// headers are set.
TEST(OperationToolsTest, ReapprovePlanUsesTheLowerCaseUuid) {
    Prepared p({"operations", "reapprove", UPPER, "--dry-run"});
    ASSERT_TRUE(p.plan.ok()) << p.plan.error().message();
    ASSERT_TRUE(p.plan->has_value());
    const ot::Plan& plan = **p.plan;
    EXPECT_EQ(plan.path, "/operations/" + LOWER + "/reapprove");
    EXPECT_EQ(std::get<ot::Reapprove>(plan.target).operation, LOWER);
    EXPECT_EQ(json::write_compact(plan.body), "{}");
    EXPECT_TRUE(plan.headers.empty());
    EXPECT_EQ(plan.account_id, 42);
    EXPECT_TRUE(plan.dry_run);
    EXPECT_EQ(plan.action(), "operations.reapprove");
}

// The body is the parsed input itself, password included, and If-Match carries the version exactly
// as given, quotes and all.
TEST(OperationToolsTest, DatabaseUserPlanKeepsInputAndQuotedVersion) {
    const std::string input = user_input("app_user", PASS);
    Prepared p(user_create(), input);
    ASSERT_TRUE(p.plan.ok()) << p.plan.error().message();
    ASSERT_TRUE(p.plan->has_value());
    const ot::Plan& plan = **p.plan;
    EXPECT_EQ(plan.path, "/hosting/subscriptions/3/databases/9/users");
    const auto& user = std::get<ot::DatabaseUser>(plan.target);
    EXPECT_EQ(user.username, "app_user");
    EXPECT_EQ(user.subscription, 3);
    EXPECT_EQ(user.database, 9);
    EXPECT_EQ(plan.body, parse(input));
    EXPECT_EQ(plan.headers.at("If-Match"), "\"" + V + "\"");
    EXPECT_FALSE(plan.dry_run);
    EXPECT_EQ(plan.action(), "hosting.databases.users.create");
}

TEST(OperationToolsTest, OtherCommandsAreNotClaimed) {
    Prepared p({"operations", "watch", LOWER});
    ASSERT_TRUE(p.plan.ok());
    EXPECT_FALSE(p.plan->has_value());
}

// All refusals use code 2. Invalid identifiers include a 35-character UUID, "x" for a hyphen,
// account "042" or empty, database "09", an empty subscription, and upper-case or 63-character
// versions. A non-string username gets the username message rather than the usage one, and
// truncated JSON gets the trailing-text message.
TEST(OperationToolsTest, InputRefusals) {
    struct Case {
        Words args;
        std::string input;
        std::string account;
        int code;
        std::string message;
    };
    const std::string good = user_input("app", PASS);
    const std::vector<Case> cases = {
        {{"operations", "reapprove", "3f2504e0-4f89-11d3-9a0c-0305e82c330"}, "", "42", 2, kUsage},
        {{"operations", "reapprove", "3f2504e0x4f89-11d3-9a0c-0305e82c3301"}, "", "42", 2, kUsage},
        {{"operations", "reapprove", LOWER}, "", "042", 2, kUsage},
        {{"operations", "reapprove", LOWER}, "", "", 2, kUsage},
        {user_create("09"), good, "42", 2, kUsage},
        {user_create("9", ""), good, "42", 2, kUsage},
        {user_create("9", "3", repeat("A", 64)), good, "42", 2, kUsage},
        {user_create("9", "3", V.substr(1)), good, "42", 2, kUsage},
        {{"hosting", "databases", "users", "create", "9", "--subscription", "3", "--version", V}, "", "42", 2,
         kNoInput},
        {user_create(), R"({"username":"app","password":")" + PASS + R"(","host":"x"})", "42", 2, kUsage},
        {user_create(), R"({"username":"app"})", "42", 2, kUsage},
        {user_create(), "[]", "42", 2, "Input must be a JSON object."},
        {user_create(), R"({"username":"app","password":12345678901234567})", "42", 2, kUsage},
        {user_create(), user_input("1a", PASS), "42", 2, kUsername},
        {user_create(), R"({"username":7,"password":")" + PASS + "\"}", "42", 2, kUsername},
        {user_create(), user_input("app", repeat("a", 15)), "42", 2, kPassword},
        {user_create(), user_input("app", repeat("a", 16) + "\t"), "42", 2, kPassword},
        {user_create(), "{\"username\":", "42", 2, "Input must be a JSON object without trailing JSON or text."},
    };
    for (const Case& c : cases) {
        Prepared p(c.args, c.input, c.account);
        ASSERT_FALSE(p.plan.ok()) << p.parsed.text << " " << c.input;
        EXPECT_EQ(p.plan.error().code(), c.code) << c.input;
        EXPECT_EQ(p.plan.error().message(), c.message) << c.input;
    }
}

// --- answers ----------------------------------------------------------------

const std::string OP = "0B7E6A1C-3f2d-4c5b-9a8e-1d2c3b4a5f6e";
const std::string INTENT = "5a1e0c9d-2b3f-4e6a-8c7d-9f0e1d2c3b4a";

// Builds an operation block with OP as given (its first group upper case, which projections repeat
// unchanged) and a created_at member that projections drop.
std::string operation(std::string_view action, std::string_view status = "queued") {
    return R"({"id":")" + OP + R"(","account_id":42,"action":")" + std::string(action) + R"(","status":")" +
           std::string(status) + R"(","created_at":"2026-01-02T03:04:05Z"})";
}

// `data_members` is appended raw after status, so it must begin with a comma; the operation block
// takes `status`.
std::string reapproval(std::string_view data_members, std::string_view status = "queued") {
    return R"({"data":{"original_operation_id":")" + LOWER + R"(","task_intent_id":")" + INTENT +
           R"(","status":"queued")" + std::string(data_members) + R"(},"operation":)" +
           operation("operations.reapprove", status) + "}";
}

struct Answer {
    std::string answer;
    // An empty `printed` means the answer must be refused.
    std::string printed;  // empty: refused
};

// The expected text is parsed and re-serialised before comparison, so expectations may list keys
// in any order.
void check(const ot::Plan& plan, const std::vector<Answer>& answers) {
    for (const Answer& a : answers) {
        auto got = plan.project(parse(a.answer));
        if (a.printed.empty()) {
            ASSERT_FALSE(got.ok()) << a.answer;
            EXPECT_EQ(got.error().code(), 4);
            EXPECT_EQ(got.error().message(), kBad);
        } else {
            ASSERT_TRUE(got.ok()) << a.answer << " " << got.error().message();
            EXPECT_EQ(json::write_compact(*got), json::write_compact(parse(a.printed))) << a.answer;
        }
    }
}

TEST(OperationToolsTest, ReapprovalAnswers) {
    Prepared p({"operations", "reapprove", UPPER});
    ASSERT_TRUE(p.plan.ok());
    const std::string printed_op =
        R"({"id":")" + OP + R"(","account_id":42,"action":"operations.reapprove","status":"requires_approval"})";
    const std::string upper_echo = reapproval(R"(,"task_ids":[1])");
    // The accepted answer keeps task_ids in their given order [7,2], drops "extra" and passes
    // status "requires_approval". Refused answers have duplicate, empty, zero or string task IDs,
    // no task IDs, status "pending", the original ID echoed in upper case, and missing or null
    // data.
    check(**p.plan, {
        {reapproval(R"(,"task_ids":[7,2],"extra":1)", "requires_approval"),
         R"({"data":{"original_operation_id":")" + LOWER + R"(","status":"queued","task_intent_id":")" + INTENT +
             R"(","task_ids":[7,2]},"operation":)" + printed_op + "}"},
        {reapproval(R"(,"task_ids":[3,3])"), ""},
        {reapproval(R"(,"task_ids":[])"), ""},
        {reapproval(R"(,"task_ids":[0])"), ""},
        {reapproval(R"(,"task_ids":"7")"), ""},
        {reapproval(""), ""},
        {reapproval(R"(,"task_ids":[7])", "pending"), ""},
        {std::string(upper_echo).replace(upper_echo.find(LOWER), LOWER.size(), UPPER), ""},
        {R"({"operation":)" + operation("operations.reapprove") + "}", ""},
        {R"({"data":null,"operation":)" + operation("operations.reapprove") + "}", ""},
    });
    // Builds the list 1 through 251, one too many, which must be refused.
    std::string ids = "[";
    for (int i = 1; i <= 251; ++i) ids += (i > 1 ? "," : "") + std::to_string(i);
    check(**p.plan, {{reapproval(",\"task_ids\":" + ids + "]"), ""}});
}

TEST(OperationToolsTest, DatabaseUserAnswers) {
    Prepared p(user_create(), user_input("app", PASS));
    ASSERT_TRUE(p.plan.ok());
    const std::string op = operation("hosting.databases.users.create", "succeeded");
    // The password in the answer is dropped from the projection. A string database ID, a username
    // differing only in case, a foreign operation action or a missing operation block is refused.
    check(**p.plan, {
        {R"({"data":{"database_id":9,"username":"app","password":"x"},"operation":)" + op + "}",
         R"({"data":{"database_id":9,"username":"app"},"operation":{"account_id":42,"action":"hosting.databases.users.create","id":")" +
             OP + R"(","status":"succeeded"}})"},
        {R"({"data":{"database_id":"9","username":"app"},"operation":)" + op + "}", ""},
        {R"({"data":{"database_id":9,"username":"App"},"operation":)" + op + "}", ""},
        {R"({"data":{"database_id":9,"username":"app"},"operation":)" + operation("operations.reapprove") + "}", ""},
        {R"({"data":{"database_id":9,"username":"app"}})", ""},
    });
}

TEST(OperationToolsTest, PreviewAnswers) {
    Prepared re({"operations", "reapprove", LOWER, "--dry-run"});
    ASSERT_TRUE(re.plan.ok());
    const std::string head = R"({"data":{"dry_run":true,"account_id":42,"action":"operations.reapprove","plan":)";
    const std::string plan = R"({"operation_id":")" + LOWER + R"(","preserves_original_order":true,"creates_invoice":false)";
    // The preview's "request" member is dropped. A plan claiming an invoice, a missing plan, a
    // string dry_run and another account are refused.
    check(**re.plan, {
        {head + plan + R"(,"request":{}}}})",
         R"({"data":{"account_id":42,"action":"operations.reapprove","dry_run":true,"plan":)" + plan + "}}}"},
        {head + R"({"operation_id":")" + LOWER + R"(","preserves_original_order":true,"creates_invoice":true}}})", ""},
        {R"({"data":{"dry_run":true,"account_id":42,"action":"operations.reapprove"}})", ""},
        {R"({"data":{"dry_run":"true","account_id":42,"action":"operations.reapprove","plan":)" + plan + "}}}", ""},
        {R"({"data":{"dry_run":true,"account_id":43,"action":"operations.reapprove","plan":)" + plan + "}}}", ""},
    });

    Words args = user_create();
    args.push_back("--dry-run");
    Prepared user(args, user_input("app", PASS));
    ASSERT_TRUE(user.plan.ok());
    const std::string user_head =
        R"({"data":{"dry_run":true,"account_id":42,"action":"hosting.databases.users.create","plan":)";
    // In this preview the database ID must be the string "9" and the subscription ID a number; a
    // numeric database ID, "09" or a string subscription is refused.
    check(**user.plan, {
        {user_head + R"({"subscription_id":3,"database_id":"9","username":"app"}}})",
         R"({"data":{"account_id":42,"action":"hosting.databases.users.create","dry_run":true,"plan":{"database_id":"9","subscription_id":3,"username":"app"}}})"},
        {user_head + R"({"subscription_id":3,"database_id":9,"username":"app"}}})", ""},
        {user_head + R"({"subscription_id":3,"database_id":"09","username":"app"}}})", ""},
        {user_head + R"({"subscription_id":"3","database_id":"9","username":"app"}}})", ""},
    });
}

}  // namespace
