/*
 * These tests cover prepare_plan and the Plan it returns for the workspace delegates, lists and
 * rooms commands. Prepared puts "workspace" in front of the words, parses them, and calls
 * prepare_plan with the parsed path, leaf and arguments, an account string, and a reader that
 * "--input -" reads from. A successful Plan holds method, path, JSON body, version, account and
 * workspace. Its project call then checks a server answer and filters it, and next moves a list
 * plan to another cursor. Refusals are matched by full message: kUsage and kId for input errors
 * with code 2, kBad and kTasks for answers that fail the checks.
 */
#include "modules/mail_collaboration/mail_collaboration.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "cli/inventory.hpp"
#include "core/io.hpp"
#include "core/json.hpp"

namespace {

using mail_collaboration::Plan;
using Words = std::vector<std::string>;

// This is the refusal for any malformed command shape or input document, so a case using it proves
// only that something was rejected, not which field caused it.
const std::string kUsage =
    "Use workspace delegates list|access WORKSPACE MAILBOX or set|remove WORKSPACE OWNER DELEGATE; workspace "
    "lists|rooms list|create WORKSPACE or get|update|delete WORKSPACE RESOURCE. Typed list members use WORKSPACE LIST "
    "KIND ID; room managers use WORKSPACE ROOM MAILBOX. Writes need --version; create/update/delegate set use --input "
    "FILE. Delete confirms --confirm-address ADDRESS --yes. All four features are free; no product, order or billing "
    "fields are accepted.";
// Returned when an ID, version, limit or account fails its format, for example "034" with a
// leading zero, a limit of 0, a list ID of "x", or an account that is empty or not numeric.
const std::string kId =
    "Read the exact Workspace and current version; confirm its ID and actual target company separately from the "
    "administration grant context.";
// The refusal for an answer that fails verification; target reports it with code 6.
const std::string kBad =
    "The mail collaboration response was not verified. Preserve its original operation and request key; no private "
    "mail-server fields were displayed.";
// The refusal for a write receipt whose operation or task list cannot be confirmed.
const std::string kTasks =
    "The original administration result was not confirmed. Preserve its operation and request intent; do not "
    "replace an uncertain change.";
// The version token used for every write. Cases derive mismatches from it by dropping its first
// character.
const std::string V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";
const std::string kOperation = "0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e";

// A parse failure is recorded against the test, and an empty Value is returned so the remaining
// checks still run.
json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

// The expected strings below list object keys in alphabetical order, as the compact output shows
// them.
std::string compact(const json::Value& v) { return json::write_compact(v); }

// parsed is declared before plan because plan's initializer reads parsed, and members are
// initialized in declaration order.
struct Prepared {
    inventory::Parsed parsed;
    Result<std::optional<Plan>> plan;

    Prepared(Words args, const std::string& stdin_text, const std::string& account)
        : parsed(inventory::parse(prefixed(std::move(args)))), plan(run(parsed, stdin_text, account)) {}

    // The case tables leave out the shared leading "workspace" word; it is added here.
    static Words prefixed(Words args) {
        args.insert(args.begin(), "workspace");
        return args;
    }
    static Result<std::optional<Plan>> run(const inventory::Parsed& parsed, const std::string& stdin_text,
                                           const std::string& account) {
        // Each case must parse as a runnable command; otherwise the test would check a parser
        // refusal instead of the module.
        EXPECT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
        io::StringReader reader(stdin_text);
        // The reader is local to this call, so any "--input -" document has to be consumed inside
        // prepare_plan.
        modules::PrepareInput in{parsed.path, parsed.leaf, parsed.arguments, account, "https://portal.example",
                                 reader};
        return mail_collaboration::prepare_plan(in);
    }
};

// Uses account "42". It reports the refusal message when no plan results.
Plan plan_for(Words args, const std::string& stdin_text = "") {
    Prepared p(std::move(args), stdin_text, "42");
    EXPECT_TRUE(p.plan.ok() && p.plan.value().has_value()) << (p.plan.ok() ? "" : p.plan.error().message());
    return std::move(*p.plan.value());
}

// Among the refusals: a limit of 101 is a usage error while 0 is an ID error. Extra positionals,
// --dry-run or --idempotency-key on a read, and --all on a write are usage errors. A delete needs
// --yes and an address with "@", and a 255-character address is refused. Delegate documents need
// level, a boolean send_as and a known calendar_level, with no extra keys. A list's domain_id must
// be an integer and its local_part at most 64 characters. Rooms refuse members, a manager ID of 0,
// and a create without a kind.
TEST(MailCollaborationPrepare, RefusesBadInputWithItsMessage) {
    struct Case {
        Words args;
        std::string message;
        std::string stdin_text = "";
        std::string account = "42";
    };
    // w and in are short names for the flags that most cases repeat.
    const std::string w = "--version", in = "--input";
    // V.substr(1) + "A" keeps the length but ends in an uppercase A, and it is refused as an ID
    // error. A member ID of "0042" is an ID error, while the kind "group" or "Mailbox" is a usage
    // error.
    const Case cases[] = {
        {{"delegates", "list", "12", "034"}, kId},
        {{"lists", "members", "add", "12", "7", "group", "0042", w, V}, kId},
        {{"lists", "members", "add", "12", "7", "group", "42", w, V}, kUsage},
        {{"lists", "members", "add", "12", "7", "Mailbox", "42", w, V}, kUsage},
        {{"lists", "list", "12", "--limit", "101"}, kUsage},
        {{"lists", "list", "12", "--limit", "0"}, kId},
        {{"rooms", "get", "12", "9", "8", "7"}, kUsage},
        {{"lists", "get", "12", "7", "--dry-run"}, kUsage},
        {{"delegates", "access", "12", "34", "--idempotency-key", "k"}, kUsage},
        {{"rooms", "managers", "remove", "12", "9", "31", w, V, "--all"}, kUsage},
        {{"rooms", "managers", "remove", "12", "9", "31", w, V.substr(1) + "A"}, kId},
        {{"lists", "delete", "12", "7", w, V, "--confirm-address", "a@b"}, kUsage},
        {{"lists", "delete", "12", "7", w, V, "--confirm-address", "ab", "--yes"}, kUsage},
        {{"lists", "delete", "12", "7", w, V, "--confirm-address", std::string(253, 'a') + "@b", "--yes"}, kUsage},
        // Delegate documents.
        {{"delegates", "set", "12", "1", "2", w, V, in, "-"}, kUsage,
         R"({"level":"read","send_as":true,"calendar_level":"none"})"},
        {{"delegates", "set", "12", "1", "2", w, V, in, "-"}, kUsage, R"({"level":"full","send_as":true})"},
        {{"delegates", "set", "12", "1", "2", w, V, in, "-"}, kUsage,
         R"({"level":"full","send_as":"true","calendar_level":"none"})"},
        {{"delegates", "set", "12", "1", "2", w, V, in, "-"}, kUsage,
         R"({"level":"full","send_as":false,"calendar_level":"custom"})"},
        {{"delegates", "set", "12", "1", "2", w, V, in, "-"}, kUsage,
         R"({"level":"full","send_as":false,"calendar_level":"none","dry_run":false})"},
        // List and room documents.
        {{"lists", "create", "12", w, V, in, "-"}, kUsage, R"({"domain_id":5.0,"local_part":"team"})"},
        {{"lists", "create", "12", w, V, in, "-"}, kUsage, R"({"domain_id":"5","local_part":"team"})"},
        {{"lists", "create", "12", w, V, in, "-"}, kUsage, R"({"domain_id":5})"},
        {{"lists", "create", "12", w, V, in, "-"}, kUsage,
         R"({"domain_id":5,"local_part":")" + std::string(65, 'a') + "\"}"},
        {{"lists", "create", "12", w, V, in, "-"}, kUsage, R"({"domain_id":5,"local_part":"t","order_id":1})"},
        {{"lists", "update", "12", "7", w, V, in, "-"}, kUsage, "{}"},
        {{"lists", "update", "12", "7", w, V, in, "-"}, kUsage, R"({"members":[{"kind":"alias","id":3,"x":1}]})"},
        {{"lists", "update", "12", "7", w, V, in, "-"}, kUsage, R"({"members":[{"kind":"group","id":3}]})"},
        {{"lists", "update", "12", "7", w, V, in, "-"}, kUsage, R"({"manager_ids":[3]})"},
        {{"rooms", "create", "12", w, V, in, "-"}, kUsage, R"({"domain_id":5,"local_part":"board"})"},
        {{"rooms", "update", "12", "9", w, V, in, "-"}, kUsage, R"({"kind":"hall"})"},
        {{"rooms", "update", "12", "9", w, V, in, "-"}, kUsage, R"({"manager_ids":[1,0]})"},
        {{"rooms", "update", "12", "9", w, V, in, "-"}, kUsage, R"({"members":[]})"},
        // The account is read last: the input is checked first.
        {{"lists", "get", "12", "x"}, kId, "", ""},
        {{"lists", "get", "12", "7", "--dry-run"}, kUsage, "", ""},
        {{"lists", "get", "12", "7"}, kId, "", ""},
        {{"lists", "get", "12", "7"}, kId, "", "acme"},
    };
    // Each case must fail with code 2 and its exact message; the stdin text is streamed so the
    // document case can be told apart.
    for (const Case& c : cases) {
        Prepared p(c.args, c.stdin_text, c.account);
        ASSERT_FALSE(p.plan.ok()) << p.parsed.path << " " << c.stdin_text;
        EXPECT_EQ(p.plan.error().message(), c.message) << p.parsed.path << " " << c.stdin_text;
        EXPECT_EQ(p.plan.error().code(), 2);
    }
}

// None of these paths belongs to the module: a bare group, another group, the near-miss "listsx",
// and an extra leading word. Each returns success with an empty optional rather than an error,
// even though the matches and arguments are empty.
TEST(MailCollaborationPrepare, LeavesOtherCommandsAlone) {
    io::StringReader reader("");
    inventory::Matches none;
    const std::vector<std::string> args;
    for (std::string_view path : {"workspace lists", "workspace shared-mailboxes list", "workspace listsx get",
                                  "admin workspace lists get"}) {
        modules::PrepareInput in{path, none, args, "42", "", reader};
        auto r = mail_collaboration::prepare_plan(in);
        ASSERT_TRUE(r.ok()) << path;
        EXPECT_FALSE(r.value().has_value()) << path;
    }
}

// A version given in quotes is stored without them. A cursor is form-encoded, so "a b&c" becomes
// a+b%26c, and a list without --limit gets limit=100. --all on a get adds nothing, and --dry-run
// still produces the POST. A delete sends confirm_address with its case unchanged. A member path
// joins kind and ID with "-", and a write without a document sends "{}".
TEST(MailCollaborationPrepare, BuildsEachRequest) {
    struct Case {
        Words args;
        std::string method, path, body;
        std::string stdin_text = "";
    };
    const std::string w = "--version", q = "\"" + V + "\"", in = "--input";
    const Case cases[] = {
        {{"delegates", "list", "12", "34"}, "GET", "/workspaces/12/mailboxes/34/delegates", ""},
        {{"delegates", "access", "12", "34"}, "GET", "/workspaces/12/mailboxes/34/delegations", ""},
        {{"delegates", "set", "12", "1", "2", w, q, in, "-"}, "PUT", "/workspaces/12/mailboxes/1/delegates/2",
         R"({"calendar_level":"none","level":"full","send_as":true})",
         R"({"level":"full","send_as":true,"calendar_level":"none"})"},
        {{"delegates", "remove", "12", "1", "2", w, V}, "DELETE", "/workspaces/12/mailboxes/1/delegates/2", "{}"},
        {{"lists", "list", "12", "--limit", "100", "--cursor", "a b&c"}, "GET",
         "/workspaces/12/mailing-lists?limit=100&cursor=a+b%26c", ""},
        {{"rooms", "list", "12"}, "GET", "/workspaces/12/rooms?limit=100", ""},
        {{"lists", "get", "12", "7", "--all"}, "GET", "/workspaces/12/mailing-lists/7", ""},
        {{"lists", "create", "12", w, V, in, "-"}, "POST", "/workspaces/12/mailing-lists",
         R"({"domain_id":5,"local_part":"team","members":[{"id":3,"kind":"alias"}]})",
         R"({"domain_id":5,"local_part":"team","members":[{"kind":"alias","id":3}]})"},
        {{"rooms", "update", "12", "9", w, V, in, "-"}, "PATCH", "/workspaces/12/rooms/9", R"({"capacity":"lots"})",
         R"({"capacity":"lots"})"},
        {{"rooms", "create", "12", w, V, in, "-", "--dry-run"}, "POST", "/workspaces/12/rooms",
         R"({"domain_id":5,"kind":"equipment","local_part":"beamer"})",
         R"({"domain_id":5,"local_part":"beamer","kind":"equipment"})"},
        {{"lists", "delete", "12", "7", w, V, "--confirm-address", "Team@Example.com", "--yes"}, "DELETE",
         "/workspaces/12/mailing-lists/7", R"({"confirm_address":"Team@Example.com"})"},
        {{"lists", "members", "list", "12", "7"}, "GET", "/workspaces/12/mailing-lists/7/members", ""},
        {{"lists", "members", "add", "12", "7", "shared_alias", "42", w, V}, "PUT",
         "/workspaces/12/mailing-lists/7/members/shared_alias-42", "{}"},
        {{"rooms", "managers", "remove", "12", "9", "31", w, V}, "DELETE", "/workspaces/12/rooms/9/managers/31", "{}"},
    };
    for (const Case& c : cases) {
        Prepared p(c.args, c.stdin_text, "42");
        ASSERT_TRUE(p.plan.ok()) << p.parsed.path << ": " << p.plan.error().message();
        const Plan& plan = *p.plan.value();
        EXPECT_EQ(plan.method, c.method) << p.parsed.path;
        EXPECT_EQ(plan.path, c.path) << p.parsed.path;
        // A plan without a body compares as the empty string, which is what every GET case
        // expects.
        EXPECT_EQ(plan.body ? compact(*plan.body) : "", c.body) << p.parsed.path;
        // GET plans carry no version; every write carries V, even when it was given wrapped in
        // quotes.
        EXPECT_EQ(plan.version, c.method == "GET" ? "" : V) << p.parsed.path;
        // The account string "42" comes out as the number 42, and the workspace is taken from the
        // first positional.
        EXPECT_EQ(plan.account, 42);
        EXPECT_EQ(plan.workspace, 12);
    }
    // operation() names a plan by its command words joined with dots, after the workspace prefix.
    EXPECT_EQ(plan_for({"lists", "members", "add", "12", "7", "mailbox", "3", "--version", V}).operation(),
              "workspace.lists.members.add");
    EXPECT_EQ(plan_for({"delegates", "set", "12", "1", "2", "--version", V, "--input", "-"},
                       R"({"level":"none","send_as":false,"calendar_level":"freebusy"})")
                  .operation(),
              "workspace.delegates.set");
}

// --- answers ----------------------------------------------------------------------

const std::string kMember = R"({"key":"shared_mailbox-15","kind":"shared_mailbox","id":15,"address":"s@e.com"})";
// A valid list answer for workspace 12, list 7 and version V. Its host field must be dropped by
// projection.
const std::string kList = R"({"id":7,"workspace_id":12,"free":true,"version":")" + V +
                          R"(","address":"team@example.com","status":"active","host":"mx7","members":[)" + kMember +
                          R"(],"aliases":["all@example.com"]})";
// A valid delegation from mailbox 34 to mailbox 56, with a portal source and a host field.
const std::string kDelegation = R"({"id":3,"mailbox_id":34,"delegate_mailbox_id":56,"level":"full","send_as":true,)"
                                R"("calendar_level":"write","source":"portal","host":"mx7"})";

// Returns the document with key set to the parsed value. An empty value removes the key instead,
// which the tests use to drop a required field.
json::Value with(const std::string& document, const std::string& key, const std::string& value) {
    json::Value out = parse(document);
    if (value.empty()) {
        out.erase(key);
    } else {
        out.set(key, parse(value));
    }
    return out;
}

// target keeps only key, kind, id and address, dropping extras. The key must agree with kind and
// id, so changing either the key or the kind alone breaks it. An id of 15.0 is refused, as are a
// bare "s" address and a missing key. Each refusal carries code 6.
TEST(MailCollaborationVerify, TargetsMustNameThemselves) {
    auto ok = mail_collaboration::target(with(kMember, "extra", "1"));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(compact(*ok), R"({"address":"s@e.com","id":15,"key":"shared_mailbox-15","kind":"shared_mailbox"})");
    const std::pair<std::string, std::string> refused[] = {
        {"key", "\"mailbox-15\""}, {"kind", "\"group\""}, {"id", "15.0"}, {"address", "\"s\""}, {"key", ""},
    };
    for (const auto& [key, value] : refused) {
        auto r = mail_collaboration::target(with(kMember, key, value));
        ASSERT_FALSE(r.ok()) << key << value;
        EXPECT_EQ(r.error().message(), kBad);
        EXPECT_EQ(r.error().code(), 6);
    }
}

// Projecting a get drops host from data and keeps only etag in meta. The id and workspace_id must
// match the plan, free must be true, and the version must be the full V. The address needs a
// domain, members and aliases must be present, and a member's key must agree with its kind.
TEST(MailCollaborationVerify, ResourcesAndDelegations) {
    const Plan get = plan_for({"lists", "get", "12", "7"});
    auto shown = get.project(parse(R"({"data":)" + kList + R"(,"meta":{"etag":"e","secret":1}})"));
    ASSERT_TRUE(shown.ok()) << shown.error().message();
    EXPECT_EQ((*shown)["data"].find("host"), nullptr);
    EXPECT_EQ(compact((*shown)["meta"]), R"({"etag":"e"})");
    // Builds a JSON array of 101 aliases, which is refused.
    std::string aliases = "[";
    for (int i = 0; i < 101; ++i) aliases += (i ? ",\"a@b\"" : "\"a@b\"");
    const std::pair<std::string, std::string> refused[] = {
        {"id", "8"}, {"workspace_id", "13"}, {"free", "false"}, {"version", "\"" + V.substr(1) + "\""},
        {"address", "\"team\""}, {"members", ""}, {"aliases", ""}, {"aliases", aliases + "]"},
        {"members", R"([{"key":"mailbox-7","kind":"alias","id":7,"address":"a@b"}])"},
    };
    for (const auto& [key, value] : refused) {
        json::Value answer = json::Value::object();
        answer.set("data", with(kList, key, value));
        auto r = get.project(answer);
        ASSERT_FALSE(r.ok()) << key << value;
        EXPECT_EQ(r.error().message(), kBad);
    }
    // A room keeps managers, not members.
    const Plan room = plan_for({"rooms", "get", "12", "7"});
    EXPECT_FALSE(room.project(parse(R"({"data":)" + kList + "}")).ok());

    // A list plan checks mailbox_id against 34, and an access plan checks delegate_mailbox_id
    // against 56; setting the delegate to 34 fails access. level "custom" passes only when source
    // is "user". A custom calendar_level, a string send_as, mailbox 35 or a missing delegate is
    // refused.
    const Plan list = plan_for({"delegates", "list", "12", "34"});
    const Plan access = plan_for({"delegates", "access", "12", "56"});
    EXPECT_TRUE(list.project(parse(R"({"data":[)" + kDelegation + "]}")).ok());
    EXPECT_TRUE(access.project(parse(R"({"data":[)" + kDelegation + "]}")).ok());
    EXPECT_FALSE(access.project(parse(R"({"data":[)" + compact(with(kDelegation, "delegate_mailbox_id", "34")) +
                                      "]}"))
                     .ok());
    // Applies two changes in turn, level first and then source, by compacting between calls to
    // with.
    const std::string custom = compact(with(compact(with(kDelegation, "level", "\"custom\"")), "source", "\"user\""));
    EXPECT_TRUE(list.project(parse(R"({"data":[)" + custom + "]}")).ok());
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"level", "\"custom\""}, {"calendar_level", "\"custom\""}, {"send_as", "\"true\""}, {"mailbox_id", "35"},
             {"delegate_mailbox_id", ""}}) {
        auto r = list.project(parse(R"({"data":[)" + compact(with(kDelegation, key, value)) + "]}"));
        ASSERT_FALSE(r.ok()) << key << value;
        EXPECT_EQ(r.error().message(), kBad);
    }
}

// Builds a write answer for room resource 9 in workspace 12 with one queued task and a host field.
// An empty key leaves the data unchanged; otherwise one field is replaced or removed. The
// operation block names the given action.
std::string receipt(const std::string& key, const std::string& value, const std::string& action) {
    const std::string data = R"({"resource_id":9,"workspace_id":12,"version":")" + V +
                             R"(","free":true,"task_ids":[1],"delivery_status":"queued","host":"mx7"})";
    json::Value answer = json::Value::object();
    answer.set("data", key.empty() ? parse(data) : with(data, key, value));
    answer.set("operation", parse(R"({"id":")" + kOperation + R"(","account_id":42,"action":")" + action +
                                  R"(","status":"running"})"));
    return compact(answer);
}

// A receipt passes only if free is true and resource_id is the room (9), not the manager (31). The
// version must be full and delivery_status "queued", and no dry_run field may appear. Empty,
// duplicated or missing task_ids, or an action that differs from the plan's operation, give kTasks
// instead of kBad.
TEST(MailCollaborationVerify, WriteReceipts) {
    const Plan plan = plan_for({"rooms", "managers", "add", "12", "9", "31", "--version", V});
    const std::string action = "workspace.rooms.managers.add";
    auto ok = plan.project(parse(receipt("", "", action)));
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    // host is removed from the projected data; the other fields pass through.
    EXPECT_EQ(compact((*ok)["data"]), R"({"delivery_status":"queued","free":true,"resource_id":9,"task_ids":[1],)"
                                      R"("version":")" + V + R"(","workspace_id":12})");
    const std::tuple<std::string, std::string, std::string, std::string> cases[] = {
        {"free", "false", action, kBad},
        {"resource_id", "31", action, kBad},
        {"version", "\"" + V.substr(1) + "\"", action, kBad},
        {"delivery_status", "\"awaiting_payment\"", action, kBad},
        {"task_ids", "[]", action, kTasks},
        {"task_ids", "[2,2]", action, kTasks},
        {"task_ids", "", action, kTasks},
        {"", "", "workspace.rooms.managers.remove", kTasks},
        {"dry_run", "true", action, kBad},
    };
    for (const auto& [key, value, named, message] : cases) {
        auto r = plan.project(parse(receipt(key, value, named)));
        ASSERT_FALSE(r.ok()) << key << value;
        EXPECT_EQ(r.error().message(), message) << key << value;
    }
    // A preview answers a --dry-run, and only that.
    const Plan preview = plan_for({"rooms", "managers", "add", "12", "9", "31", "--version", V, "--dry-run"});
    // A preview answer for the dry-run plan. Its cost field is dropped from the projected plan.
    const std::string shaped = R"({"data":{"dry_run":true,"account_id":42,"action":")" + action +
                               R"(","plan":{"resource_id":9,"free":true,"cost":1}}})";
    auto shown = preview.project(parse(shaped));
    ASSERT_TRUE(shown.ok());
    EXPECT_EQ(compact(*shown), R"({"data":{"account_id":42,"action":")" + action +
                                   R"(","dry_run":true,"plan":{"free":true,"resource_id":9}}})");
    // A plan made without --dry-run refuses the preview shape, and the preview plan refuses a real
    // receipt.
    EXPECT_FALSE(plan.project(parse(shaped)).ok());
    EXPECT_FALSE(preview.project(parse(receipt("", "", action))).ok());
}

// next rewrites a list path with the new cursor form-encoded and keeps the limit, so "c 2" becomes
// c+2. Delegate and member listings refuse next with kBad.
TEST(MailCollaborationVerify, OnlyListsAndRoomsPage) {
    Plan lists = plan_for({"lists", "list", "12", "--cursor", "c1", "--limit", "5"});
    ASSERT_TRUE(lists.next("c 2").ok());
    EXPECT_EQ(lists.path, "/workspaces/12/mailing-lists?limit=5&cursor=c+2");
    for (Words args : {Words{"delegates", "list", "12", "34"}, Words{"lists", "members", "list", "12", "7"}}) {
        Plan plan = plan_for(args);
        auto r = plan.next("c2");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), kBad);
    }
    std::string many = R"({"data":[)";
    // Builds 10001 members, which the member listing refuses.
    for (int i = 0; i < 10001; ++i) many += (i ? "," : "") + kMember;
    const Plan members = plan_for({"lists", "members", "list", "12", "7"});
    EXPECT_FALSE(members.project(parse(many + "]}")).ok());
}

}  // namespace
