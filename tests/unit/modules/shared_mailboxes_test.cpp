/*
 * Tests how the shared mailbox module turns "workspace shared-mailboxes" words and stdin into a
 * Plan or a refusal, how `row` checks and trims one mailbox object, and how `Plan::project` and
 * `next` check server answers and move through pages. Refusals are pinned to exact message texts:
 * code 2 for bad input and code 6 for answers that cannot be verified. `kCreate` and `kRow` are
 * valid documents. `create_with`, `row_with` and `receipt` change or remove one key, so each case
 * tests a single rule. `Prepared` and `plan_for` are the only way the tests reach `prepare_plan`.
 */
#include "modules/shared_mailboxes/shared_mailboxes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/inventory.hpp"
#include "core/io.hpp"
#include "core/json.hpp"

namespace {

using shared_mailboxes::Plan;
using Words = std::vector<std::string>;

// The text expected for malformed command shapes, flags or input bodies.
const std::string kUsage =
    "Use workspace shared-mailboxes list WORKSPACE, get|update|delete WORKSPACE SHARED, create WORKSPACE --input "
    "FILE, members list|add|remove WORKSPACE SHARED [MAILBOX], or access WORKSPACE MAILBOX. Writes require --version "
    "from the current resource; deletion also requires --confirm-address ADDRESS and --yes.";
// The text expected when the account, a numeric id, `--limit` 0 or a version fails its check, as
// opposed to the shape of the command.
const std::string kId =
    "Read the exact Workspace and current version; confirm its ID and actual target company separately from the "
    "administration grant context.";
// The text expected, with code 6, when a row or an answer breaks a rule.
const std::string kBad =
    "The shared mailbox response was not verified. Preserve the original operation and request key; no private "
    "server data was displayed.";
// The text expected when a write receipt's task list or recorded action cannot be confirmed.
const std::string kTasks =
    "The original administration result was not confirmed. Preserve its operation and request intent; do not "
    "replace an uncertain change.";
const std::string V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";

json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

std::string compact(const json::Value& v) { return json::write_compact(v); }

// `parsed` must stay declared before `plan`. Members are initialised in declaration order, and
// `run` reads `parsed`, so swapping them would pass it uninitialised.
struct Prepared {
    inventory::Parsed parsed;
    Result<std::optional<Plan>> plan;

    Prepared(Words args, const std::string& stdin_text, const std::string& account)
        : parsed(inventory::parse(prefixed(std::move(args)))), plan(run(parsed, stdin_text, account)) {}

    static Words prefixed(Words args) {
        args.insert(args.begin(), {"workspace", "shared-mailboxes"});
        return args;
    }
    static Result<std::optional<Plan>> run(const inventory::Parsed& parsed, const std::string& stdin_text,
                                           const std::string& account) {
        EXPECT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
        // This reader stands in for stdin, which is what `--input -` reads.
        io::StringReader reader(stdin_text);
        modules::PrepareInput in{parsed.path, parsed.leaf, parsed.arguments, account, "https://portal.example",
                                 reader};
        return shared_mailboxes::prepare_plan(in);
    }
};

// The duplicate member id 4 is not refused: a dry-run create with this text succeeds and sends it
// unchanged.
const std::string kCreate = R"({"domain_id":5,"product_id":3,"product_version":")" + V +
                            R"(","local_part":"sales","aliases":[],"member_ids":[4,4]})";

// kCreate with one member replaced (JSON text) or removed (empty text).
std::string create_with(const std::string& key, const std::string& value) {
    // An empty `value` removes the key. Anything else is parsed as JSON and replaces the key, so
    // `"\"\""` sets an empty string while `""` deletes the key.
    json::Value doc = parse(kCreate);
    if (value.empty()) {
        doc.erase(key);
    } else {
        doc.set(key, parse(value));
    }
    return compact(doc);
}

TEST(SharedMailboxesPrepare, RefusesBadInputWithItsMessage) {
    struct Case {
        Words args;
        std::string message;
        std::string stdin_text = "";
        std::string account = "42";
    };
    const std::string w = "--version";
    // The bare "acme" account gives `kId` although `--dry-run` would be a usage error, so the
    // account is checked first. `--limit` 0 gives `kId` but 101 gives `kUsage`.
    // `--confirm-address` needs `--yes`, an '@' and at most 254 characters: 251 + 4 = 255 is
    // refused. An update must change something allowed. Non-object input has its own message. A
    // create refuses unknown keys, a local part that is missing, empty or 65 characters long, and
    // ids that are zero, strings, fractions, above the signed 64-bit range or negative.
    const Case cases[] = {
        // The account is checked before the words.
        {{"members", "list", "12", "34", "--dry-run"}, kId, "", "acme"},
        {{"get", "12", "34"}, kId, "", ""},
        {{"get", "12", "012"}, kId},
        {{"get", "12", "+5"}, kId},
        {{"get", "12", "0"}, kId},
        {{"get", "12", "9223372036854775808"}, kId},
        {{"list", "12", "--limit", "0"}, kId},
        {{"list", "12", "--limit", "101"}, kUsage},
        {{"list", "12", "34"}, kUsage},
        {{"get", "12", "34", "56", "78"}, kUsage},
        {{"get", "12", "34", "--dry-run"}, kUsage},
        {{"access", "12", "34", "--idempotency-key", "k"}, kUsage},
        {{"create", "12", "--input", "-", w, V, "--all"}, kUsage, kCreate},
        {{"members", "add", "12", "34", "56", w, V.substr(1) + "A"}, kId},
        {{"members", "add", "12", "34", "56", w, "\"" + V}, kId},
        {{"delete", "12", "34", w, V, "--confirm-address", "x@example.com"}, kUsage},
        {{"delete", "12", "34", w, V, "--confirm-address", "example.com", "--yes"}, kUsage},
        {{"delete", "12", "34", w, V, "--confirm-address", std::string(251, 'a') + "@b.c", "--yes"}, kUsage},
        {{"update", "12", "34", "--input", "-", w, V}, kUsage, "{}"},
        {{"update", "12", "34", "--input", "-", w, V}, kUsage, R"({"member_ids":[1]})"},
        {{"update", "12", "34", "--input", "-", w, V}, kUsage, R"({"aliases":["no-at-sign"]})"},
        {{"update", "12", "34", "--input", "-", w, V}, "Input must be a JSON object.", "[]"},
        {{"create", "12", "--input", "-", w, V}, kUsage, create_with("billing", "{}")},
        {{"create", "12", "--input", "-", w, V}, kUsage, create_with("local_part", "")},
        {{"create", "12", "--input", "-", w, V}, kUsage, create_with("local_part", "\"\"")},
        {{"create", "12", "--input", "-", w, V}, kUsage, create_with("local_part", "\"" + std::string(65, 'a') + "\"")},
        {{"create", "12", "--input", "-", w, V}, kUsage, create_with("product_version", "\"" + V.substr(1) + "A\"")},
        {{"create", "12", "--input", "-", w, V}, kUsage, create_with("domain_id", "0")},
        {{"create", "12", "--input", "-", w, V}, kUsage, create_with("domain_id", "\"5\"")},
        {{"create", "12", "--input", "-", w, V}, kUsage, create_with("domain_id", "5.0")},
        {{"create", "12", "--input", "-", w, V}, kUsage, create_with("product_id", "9223372036854775808")},
        {{"create", "12", "--input", "-", w, V}, kUsage, create_with("member_ids", "[1,-2]")},
    };
    // Each refusal is checked for its message and for code 2. `ASSERT_FALSE` stops the test before
    // `error()` is read from a successful result.
    for (const Case& c : cases) {
        Prepared p(c.args, c.stdin_text, c.account);
        ASSERT_FALSE(p.plan.ok()) << p.parsed.path << " " << c.stdin_text;
        EXPECT_EQ(p.plan.error().message(), c.message) << p.parsed.path << " " << c.stdin_text;
        EXPECT_EQ(p.plan.error().code(), 2);
    }
}

// Paths that are near misses (the singular group, the bare group) or belong to another group
// return ok with an empty optional, not an error.
TEST(SharedMailboxesPrepare, LeavesOtherCommandsAlone) {
    io::StringReader reader("");
    inventory::Matches none;
    const std::vector<std::string> args;
    for (std::string_view path : {"workspace shared-mailbox profile get", "workspace shared-mailboxes", "dns records list"}) {
        modules::PrepareInput in{path, none, args, "x", "", reader};
        auto r = shared_mailboxes::prepare_plan(in);
        ASSERT_TRUE(r.ok()) << path;
        EXPECT_FALSE(r.value().has_value()) << path;
    }
}

TEST(SharedMailboxesPrepare, BuildsEachRequest) {
    struct Case {
        Words args;
        std::string method, path, body, operation;
        std::string stdin_text = "";
    };
    const std::string w = "--version", q = "\"" + V + "\"";
    // Absent `--limit` means 100. Here the limit comes before the cursor, and the cursor is
    // form-encoded: space becomes '+', '&' becomes %26 and '/' becomes %2F. `--version` is
    // accepted bare or quoted. Member writes send an empty object. Delete echoes the address with
    // its case kept. An update passes an explicit null through. A dry-run create is still planned
    // as a POST with the full body.
    const Case cases[] = {
        {{"list", "12"}, "GET", "/workspaces/12/shared-mailboxes?limit=100", "", "list"},
        {{"list", "12", "--limit", "7", "--cursor", "a b&c/"}, "GET",
         "/workspaces/12/shared-mailboxes?limit=7&cursor=a+b%26c%2F", "", "list"},
        {{"get", "12", "34"}, "GET", "/workspaces/12/shared-mailboxes/34", "", "get"},
        {{"access", "12", "56"}, "GET", "/workspaces/12/mailboxes/56/shared-mailboxes", "", "access"},
        {{"members", "list", "12", "34"}, "GET", "/workspaces/12/shared-mailboxes/34/members", "", "members.list"},
        {{"members", "add", "12", "34", "56", w, q}, "PUT", "/workspaces/12/shared-mailboxes/34/members/56", "{}",
         "members.add"},
        {{"members", "remove", "12", "34", "56", w, V}, "DELETE", "/workspaces/12/shared-mailboxes/34/members/56",
         "{}", "members.remove"},
        {{"delete", "12", "34", w, V, "--confirm-address", "Sales@Example.com", "--yes"}, "DELETE",
         "/workspaces/12/shared-mailboxes/34", R"({"confirm_address":"Sales@Example.com"})", "delete"},
        {{"update", "12", "34", "--input", "-", w, V}, "PATCH", "/workspaces/12/shared-mailboxes/34",
         R"({"display_name":null})", "update", R"({"display_name":null})"},
        {{"create", "12", "--input", "-", w, V, "--dry-run"}, "POST", "/workspaces/12/shared-mailboxes",
         compact(parse(kCreate)), "create", kCreate},
    };
    for (const Case& c : cases) {
        Prepared p(c.args, c.stdin_text, "42");
        ASSERT_TRUE(p.plan.ok()) << p.parsed.path << ": " << p.plan.error().message();
        ASSERT_TRUE(p.plan.value().has_value());
        const Plan& plan = *p.plan.value();
        EXPECT_EQ(plan.method, c.method) << p.parsed.path;
        EXPECT_EQ(plan.path, c.path) << p.parsed.path;
        EXPECT_EQ(plan.body ? compact(*plan.body) : "", c.body) << p.parsed.path;
        // Reads carry no version. Writes carry `V` unquoted, even when it was given quoted.
        EXPECT_EQ(plan.version, c.method == "GET" ? "" : V) << p.parsed.path;
        EXPECT_EQ(plan.operation(), "workspace.shared-mailboxes." + c.operation);
        EXPECT_EQ(plan.workspace, 12);
        // `shared_mailbox` is set exactly when the path addresses mailbox 34 itself or something
        // below it.
        EXPECT_EQ(plan.shared_mailbox.has_value(), plan.path.starts_with("/workspaces/12/shared-mailboxes/34"));
        // Collections are list, access and members list, found by the first or second word.
        EXPECT_EQ(plan.collection, c.args[0] == "list" || c.args[0] == "access" || c.args[1] == "list");
    }
}

// --- answers ----------------------------------------------------------------------

const std::string kRow = R"({"id":34,"workspace_id":12,"domain_id":5,"local_part":"sales","display_name":null,)"
                         R"("address":"sales@example.com","status":"active","product_id":3,"quota_bytes":0,)"
                         R"("used_bytes":null,"version":")" +
                         V + R"(","aliases":[],"member_count":0,"updated_at":"t","internal":"x"})";

// Works like `create_with`, but on a mailbox row, and returns the value rather than text.
json::Value row_with(const std::string& key, const std::string& value) {
    json::Value r = parse(kRow);
    if (value.empty()) {
        r.erase(key);
    } else {
        r.set(key, parse(value));
    }
    return r;
}

// Each refused pair breaks one rule of the full row form. Examples: id 0 or 34.0, a missing
// `workspace_id`, an address of 255 characters, a status over 32 characters, a display name over
// 480 characters or not a string, a product id given as a string, negative byte counts, aliases
// without '@' or null, and a missing `member_count`.
TEST(SharedMailboxesRow, ChecksEveryRule) {
    const std::pair<std::string, std::string> refused[] = {
        {"id", "0"},
        {"id", "34.0"},
        {"workspace_id", ""},
        {"address", "\"\""},
        {"address", "\"" + std::string(251, 'a') + "@b.c\""},
        {"status", "\"\""},
        {"status", "\"" + std::string(33, 's') + "\""},
        {"display_name", "\"" + std::string(481, 'n') + "\""},
        {"display_name", "7"},
        {"version", "\"" + V.substr(1) + "A\""},
        {"product_id", "\"3\""},
        {"quota_bytes", "-1"},
        {"used_bytes", "-1"},
        {"aliases", R"(["team"])"},
        {"aliases", "null"},
        {"member_count", ""},
    };
    for (const auto& [key, value] : refused) {
        auto r = shared_mailboxes::row(row_with(key, value), 12, 34, false);
        ASSERT_FALSE(r.ok()) << key << "=" << value;
        EXPECT_EQ(r.error().message(), kBad);
        EXPECT_EQ(r.error().code(), 6);
    }
    // Compared only when asked.
    EXPECT_FALSE(shared_mailboxes::row(parse(kRow), 13, std::nullopt, false).ok());
    EXPECT_FALSE(shared_mailboxes::row(parse(kRow), std::nullopt, 35, false).ok());
    // `used_bytes` may be missing, though -1 is refused.
    EXPECT_TRUE(shared_mailboxes::row(row_with("used_bytes", ""), std::nullopt, std::nullopt, false).ok());
    // The short form neither checks nor keeps the full form's keys.
    auto member = shared_mailboxes::row(row_with("version", "\"old\""), 12, std::nullopt, true);
    ASSERT_TRUE(member.ok());
    EXPECT_EQ(compact(*member),
              R"({"address":"sales@example.com","display_name":null,"domain_id":5,"id":34,"local_part":"sales",)"
              R"("status":"active","workspace_id":12})");
    auto full = shared_mailboxes::row(parse(kRow), 12, 34, false);
    ASSERT_TRUE(full.ok());
    // `kRow` has 15 keys. The full form keeps 14 and drops the unknown `internal`.
    EXPECT_EQ(full->size(), 14u);
    EXPECT_EQ(full->find("internal"), nullptr);
}

// Moves the plan out of a temporary `Prepared`. A refused preparation is recorded as a test
// failure before the optional is dereferenced.
Plan plan_for(Words args, const std::string& stdin_text = "") {
    Prepared p(std::move(args), stdin_text, "42");
    EXPECT_TRUE(p.plan.ok() && p.plan.value().has_value());
    return std::move(*p.plan.value());
}

// The keys in `data_changes` are merged over `kRow`. The operation block carries an unknown
// `extra` key and an action named from `operation`, and meta carries a request id, so projection
// can be seen dropping them.
std::string receipt(const std::string& data_changes, const std::string& operation = "update") {
    json::Value data = parse(kRow);
    json::Value extra = parse(data_changes);
    for (const auto& [k, v] : extra.as_object()) data.set(k, v);
    json::Value answer = json::Value::object();
    answer.set("data", std::move(data));
    answer.set("operation", parse(R"({"id":"0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e","account_id":42,"action":)"
                                  R"("workspace.shared-mailboxes.)" +
                                  operation + R"(","status":"queued","extra":1})"));
    answer.set("meta", parse(R"({"request_id":"r"})"));
    return compact(answer);
}

// Every case is a receipt for an update plan. An empty, duplicated or missing `task_ids`, or an
// action naming delete, gives `kTasks`. A finished delivery status, a different row id or a
// `dry_run` flag gives `kBad`.
TEST(SharedMailboxesProject, ChecksWriteReceipts) {
    const Plan plan = plan_for({"update", "12", "34", "--input", "-", "--version", V}, R"({"display_name":"S"})");
    struct Case {
        std::string answer;
        std::string message;
    };
    const std::string ok = R"({"task_ids":[81],"delivery_status":"queued"})";
    const Case cases[] = {
        {receipt(R"({"task_ids":[],"delivery_status":"queued"})"), kTasks},
        {receipt(R"({"task_ids":[3,3],"delivery_status":"queued"})"), kTasks},
        {receipt(R"({"delivery_status":"queued"})"), kTasks},
        {receipt(ok, "delete"), kTasks},
        {receipt(R"({"task_ids":[81],"delivery_status":"succeeded"})"), kBad},
        {receipt(R"({"task_ids":[81],"delivery_status":"queued","id":35})"), kBad},
        {receipt(R"({"task_ids":[81],"delivery_status":"queued","dry_run":true})"), kBad},
    };
    for (const Case& c : cases) {
        auto r = plan.project(parse(c.answer));
        ASSERT_FALSE(r.ok()) << c.answer;
        EXPECT_EQ(r.error().message(), c.message) << c.answer;
    }
    // A successful projection keeps only `invoice_id` from checkout, drops the operation's extra
    // key and empties meta.
    auto r = plan.project(parse(receipt(
        R"({"task_ids":[81],"delivery_status":"awaiting_payment","checkout":{"invoice_id":9,"secret":"s"}})")));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(compact((*r)["data"]["checkout"]), R"({"invoice_id":9})");
    EXPECT_EQ(compact((*r)["operation"]),
              R"({"account_id":42,"action":"workspace.shared-mailboxes.update",)"
              R"("id":"0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e","status":"queued"})");
    EXPECT_EQ(compact((*r)["meta"]), "{}");
    // A null checkout is removed, not kept as null.
    auto no_checkout = plan.project(parse(receipt(R"({"task_ids":[81],"delivery_status":"queued","checkout":null})")));
    ASSERT_TRUE(no_checkout.ok());
    EXPECT_EQ((*no_checkout)["data"].find("checkout"), nullptr);
}

// A dry-run answer must say `dry_run` true, name the planned action and give account 42 as a
// number. Its other data keys are replaced by an empty plan object.
TEST(SharedMailboxesProject, PreviewsOnlyForDryRun) {
    const Plan preview = plan_for({"members", "add", "12", "34", "56", "--version", V, "--dry-run"});
    const std::string shaped =
        R"({"data":{"dry_run":true,"action":"workspace.shared-mailboxes.members.add","account_id":42,"x":1}})";
    auto r = preview.project(parse(shaped));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(compact(*r),
              R"({"data":{"account_id":42,"action":"workspace.shared-mailboxes.members.add","dry_run":true,"plan":{}}})");
    for (const char* refused :
         {R"({"data":{"dry_run":true,"action":"workspace.shared-mailboxes.members.remove","account_id":42}})",
          R"({"data":{"dry_run":true,"action":"workspace.shared-mailboxes.members.add","account_id":"42"}})",
          R"({"data":{"action":"workspace.shared-mailboxes.members.add","account_id":42}})"}) {
        auto bad = preview.project(parse(refused));
        ASSERT_FALSE(bad.ok()) << refused;
        EXPECT_EQ(bad.error().message(), kBad);
    }
    // The same answer to a real send proves nothing.
    const Plan real = plan_for({"members", "add", "12", "34", "56", "--version", V});
    auto sent = real.project(parse(shaped));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message(), kBad);
}

// A list answer must be an array of rows from workspace 12. A page of 10001 rows is refused even
// though each row is valid, and meta keeps only `next_cursor`, dropping `total`.
TEST(SharedMailboxesProject, CollectionsAndPaging) {
    Plan list = plan_for({"list", "12", "--cursor", "a b"});
    const std::string other = compact(row_with("workspace_id", "13"));
    EXPECT_FALSE(list.project(parse(R"({"data":[)" + other + "]}")).ok());
    EXPECT_FALSE(list.project(parse(R"({"data":{}})")).ok());
    std::string many = R"({"data":[)";
    for (int i = 0; i < 10001; ++i) many += (i ? "," : "") + kRow;
    EXPECT_FALSE(list.project(parse(many + "]}")).ok());
    auto page = list.project(parse(R"({"data":[)" + kRow + R"(],"meta":{"next_cursor":"n","total":3}})"));
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(compact((*page)["meta"]), R"({"next_cursor":"n"})");

    // `next` replaces the old cursor "a b" and encodes '&' as %26.
    ASSERT_TRUE(list.next("n&2").ok());
    EXPECT_EQ(list.path, "/workspaces/12/shared-mailboxes?limit=100&cursor=n%262");

    // Access rows may belong to workspace 13, since this path lists by mailbox. Access has no
    // paging, so `next` is refused with `kBad`.
    Plan access = plan_for({"access", "12", "56"});
    EXPECT_TRUE(access.project(parse(R"({"data":[)" + other + "]}")).ok());
    auto refused = access.next("n");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), kBad);
}

}  // namespace
