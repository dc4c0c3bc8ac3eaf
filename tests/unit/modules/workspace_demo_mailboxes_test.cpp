/*
 * Tests the demo mailbox module in three stages: checking the input document, turning command
 * words into a Plan, and projecting server answers through Plan::project. Prepared runs
 * inventory::parse and then prepare_plan over an in-memory reader, with a fixed account and
 * endpoint. create_plan, record and receipt build plans and answers by hand for the projection
 * tests. kUsage and kWorkspace are the exact messages expected from refusals.
 */
#include "modules/workspace_demo_mailboxes/workspace_demo_mailboxes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/inventory.hpp"
#include "core/io.hpp"
#include "core/json.hpp"

namespace {

namespace demo = workspace_demo_mailboxes;
using demo::Plan;
using Words = std::vector<std::string>;

// Expected message for every refused input document and for most refused command words.
const std::string kUsage =
    "Use workspace demo-mailboxes create WORKSPACE --input FILE --version ETAG [--shared], status WORKSPACE "
    "ORIGINAL_INTENT, or reconcile WORKSPACE ORIGINAL_INTENT --version ETAG. Creation is only for active demos; "
    "retain the original intent and request key after uncertainty.";
// Expected message when the workspace number or the version is malformed.
const std::string kWorkspace =
    "Read the exact Workspace and current version; confirm its ID and actual target company separately from the "
    "administration grant context.";
// A lower-case intent identifier; its upper-case form is refused in both the input and status
// tests.
const std::string U = "5b2e0c1a-7d3f-4e8a-9b6c-0f1e2d3c4b5a";
const std::string H = std::string(64, 'e');
const std::string OP = "0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e";

json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

// An empty replacement removes the key; any other text is parsed and stored under the key.
json::Value with(const json::Value& object, const std::string& key, std::string_view replacement) {
    json::Value out = object;
    if (replacement.empty()) {
        out.erase(key);
    } else {
        out.set(key, parse(replacement));
    }
    return out;
}

TEST(DemoMailboxInput, DocumentRules) {
    const json::Value doc = parse(R"({"intent_id":")" + U + R"(","domain_id":7,"local_part":"info"})");
    std::string name120;
    // Each two-byte sequence is one character, so 120 copies make 240 bytes. This checks that
    // display_name is limited by characters rather than bytes.
    for (int i = 0; i < 120; ++i) name120 += "\xc3\xa9";
    struct Case {
        json::Value document;
        bool accepted;
        const char* what;
    };
    // The cases mark each boundary. Intent: lower case only. Domain: a positive plain integer up
    // to the largest signed 64-bit value. Local part: 1 to 64 bytes of lower case, digits and . -
    // _, with no leading dot. Name: up to 120 characters with no control characters. Profile: an
    // object of known keys whose values are not checked.
    const std::vector<Case> cases = {
        {doc, true, "the three required keys"},
        {with(doc, "unknown", "null"), false, "a sixth key, even null"},
        {with(doc, "intent_id", "\"5B2E0C1A-7D3F-4E8A-9B6C-0F1E2D3C4B5A\""), false, "an upper-case intent"},
        {with(doc, "intent_id", ""), false, "no intent"},
        {with(doc, "domain_id", "0"), false, "domain zero"},
        {with(doc, "domain_id", "-7"), false, "a negative domain"},
        {with(doc, "domain_id", "7.0"), false, "a fraction"},
        {with(doc, "domain_id", "7e0"), false, "an exponent"},
        {with(doc, "domain_id", "\"7\""), false, "a string domain"},
        {with(doc, "domain_id", "9223372036854775807"), true, "the largest domain"},
        {with(doc, "local_part", "\"a\""), true, "one letter"},
        {with(doc, "local_part", "\"a1.b-c_d.\""), true, "the allowed punctuation, a trailing dot"},
        {with(doc, "local_part", "\"9x\""), true, "a leading digit"},
        {with(doc, "local_part", "\"aB\""), false, "an upper-case letter"},
        {with(doc, "local_part", "\".a\""), false, "a leading dot"},
        {with(doc, "local_part", "\"a b\""), false, "a space"},
        {with(doc, "local_part", "\"" + std::string(64, 'a') + "\""), true, "64 bytes"},
        {with(doc, "local_part", "\"" + std::string(65, 'a') + "\""), false, "65 bytes"},
        {with(doc, "local_part", "\"\""), false, "empty"},
        {with(doc, "display_name", "\"\""), true, "an empty name"},
        {with(doc, "display_name", "\"" + name120 + "\""), true, "120 characters in 240 bytes"},
        {with(doc, "display_name", "\"" + name120 + "x\""), false, "121 characters"},
        {with(doc, "display_name", "\"a\\tb\""), false, "a tab"},
        {with(doc, "display_name", "\"a\\u0085b\""), false, "a C1 control"},
        {with(doc, "display_name", "\"a\\u007fb\""), false, "DEL"},
        {with(doc, "profile", "{}"), true, "an empty profile"},
        {with(doc, "profile", R"({"phone":5,"firstName":null})"), true, "unchecked profile values"},
        {with(doc, "profile", R"({"email":"x"})"), false, "a foreign profile key"},
        {with(doc, "profile", "[]"), false, "a profile that is no object"},
        {json::Value::object(), false, "empty"},
    };
    for (const Case& c : cases) {
        const Status status = demo::validate_input(c.document);
        EXPECT_EQ(status.ok(), c.accepted) << c.what;
        if (!status.ok()) {
            // Every refusal carries the single usage message.
            EXPECT_EQ(status.error().message(), kUsage) << c.what;
        }
    }
}

// parsed is declared before plan, so it is built first. This order matters because plan is
// produced from parsed.
struct Prepared {
    inventory::Parsed parsed;
    Result<std::optional<Plan>> plan;

    Prepared(const Words& args, const std::string& input)
        : parsed(inventory::parse(args)), plan(run(parsed, input)) {}

    // Input "-" is read through the reader given here, with account "42" and the portal endpoint
    // as context.
    static Result<std::optional<Plan>> run(const inventory::Parsed& parsed, const std::string& input) {
        EXPECT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
        io::StringReader reader(input);
        modules::PrepareInput in{parsed.path, parsed.leaf, parsed.arguments, "42", "https://portal.example", reader};
        return demo::prepare_plan(in);
    }
};

TEST(DemoMailboxPrepare, PlansAndRefusals) {
    const std::string doc = R"({"intent_id":")" + U + R"(","domain_id":7,"local_part":"info"})";
    // --shared switches the path and the operation, and the surrounding quotes on the version are
    // removed before it is stored.
    Prepared shared({"workspace", "demo-mailboxes", "create", "12", "--input", "-", "--version", "\"" + H + "\"",
                     "--shared", "--dry-run"},
                    doc);
    ASSERT_TRUE(shared.plan.ok() && shared.plan.value().has_value());
    const Plan& plan = *shared.plan.value();
    EXPECT_EQ(plan.path, "/workspaces/12/demo-shared-mailboxes");
    EXPECT_EQ(plan.operation, "workspace.demo-shared-mailboxes.create");
    EXPECT_EQ(plan.version, H);
    EXPECT_EQ(plan.intent, U);
    EXPECT_EQ(plan.domain, 7);
    EXPECT_TRUE(plan.dry_run);
    EXPECT_EQ(*plan.body, parse(doc));

    // Reconcile takes no input; its body is an empty object.
    Prepared reconcile({"workspace", "demo-mailboxes", "reconcile", "12", U, "--version", H}, "");
    ASSERT_TRUE(reconcile.plan.ok() && reconcile.plan.value().has_value());
    EXPECT_EQ(reconcile.plan.value()->path, "/workspaces/12/demo-mailbox-intents/" + U + "/actions/reconcile");
    EXPECT_EQ(json::write_compact(*reconcile.plan.value()->body), "{}");

    // Each command is refused for one reason: an empty --input, an extra positional word, a
    // workspace with a leading zero, a 63-character version, or an upper-case intent.
    const std::vector<std::pair<Words, std::string>> refusals = {
        {{"workspace", "demo-mailboxes", "create", "12", "--input", "", "--version", H}, kUsage},
        {{"workspace", "demo-mailboxes", "create", "12", "13", "--input", "-", "--version", H}, kUsage},
        {{"workspace", "demo-mailboxes", "create", "012", "--input", "-", "--version", H}, kWorkspace},
        {{"workspace", "demo-mailboxes", "reconcile", "12", U, "--version", H.substr(1)}, kWorkspace},
        {{"workspace", "demo-mailboxes", "status", "12", "5B2E0C1A-7D3F-4E8A-9B6C-0F1E2D3C4B5A"}, kUsage},
    };
    for (const auto& [args, message] : refusals) {
        Prepared p(args, doc);
        ASSERT_FALSE(p.plan.ok()) << p.parsed.path;
        EXPECT_EQ(p.plan.error().message(), message) << p.parsed.path;
        // Every refusal exits with code 2.
        EXPECT_EQ(p.plan.error().code(), 2);
    }
}

// ---------------------------------------------------------------- answers

Plan create_plan(bool shared) {
    // A hand-built create plan matching what prepare_plan produces for workspace 12 with the
    // shared flag given.
    Plan plan;
    plan.workspace = 12;
    plan.account = 42;
    plan.method = "POST";
    plan.operation = shared ? "workspace.demo-shared-mailboxes.create" : "workspace.demo-mailboxes.create";
    plan.version = H;
    plan.intent = U;
    plan.domain = 7;
    plan.local_part = "info";
    plan.shared = shared;
    return plan;
}

// A settled user mailbox record. extra is placed after version, so it adds keys or repeats
// existing ones.
std::string record(const std::string& extra) {
    return R"({"workspace_id":12,"intent_id":")" + U + R"(","kind":"user","mailbox_id":5,"domain_id":7,)" +
           R"("address":"info@example.com","status":"active","phase":"completed","requires_reconciliation":false,)" +
           R"("services_ready":true,"free":true,"quota_bytes":2000000000,"drive_enabled":true,"version":")" + H +
           "\"" + extra + "}";
}

// data_extra goes into the record and op_extra into the operation, so each case can alter one
// side.
std::string receipt(const std::string& data_extra, const std::string& op_extra = "") {
    return R"({"data":)" + record(data_extra) + R"(,"operation":{"id":")" + OP +
           R"(","account_id":42,"action":"workspace.demo-mailboxes.create","status":"succeeded")" + op_extra + "}}";
}

TEST(DemoMailboxProject, RecordsOfAChange) {
    const Plan plan = create_plan(false);
    // Projection drops members it does not know, such as internal, and keeps the operation id.
    const auto shown = plan.project(parse(receipt(R"(,"internal":"x")")));
    ASSERT_TRUE(shown.ok()) << shown.error().message();
    EXPECT_EQ(shown.value()["data"].find("internal"), nullptr);
    EXPECT_EQ(shown.value()["operation"]["id"].as_string(), OP);

    // Each record is refused for one reason: an overlong or malformed address, a control
    // character, another domain, mailbox zero, a user mailbox without drive, an upper-case
    // version, free given as a string, an unfinished change, a running request, or an operation
    // that has not succeeded.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {receipt(R"(,"address":")" + std::string(242, 'a') + "@example.com\"", ""), "255 bytes"},
        {receipt(R"(,"address":"info@")"), "nothing after the at sign"},
        {receipt(R"(,"address":"infoexample.com")"), "no at sign"},
        {receipt(R"(,"address":"info@exa\u0085mple.com")"), "a C1 control"},
        {receipt(R"(,"domain_id":8)"), "another domain"},
        {receipt(R"(,"mailbox_id":0)"), "mailbox zero"},
        {receipt(R"(,"drive_enabled":false)"), "a user mailbox without drive"},
        {receipt(R"(,"version":")" + std::string(64, 'E') + "\""), "an upper-case version"},
        {receipt(R"(,"free":"true")"), "free as a string"},
        {receipt(R"(,"phase":"acknowledged","status":"pending","requires_reconciliation":true,)"
                 R"("services_ready":false)"),
         "an unfinished change"},
        {receipt("", R"(,"request_status":"running")"), "request still running"},
        {receipt("", R"(,"status":"queued")"), "operation not succeeded"},
    };
    for (const auto& [text, what] : refused) {
        const auto r = plan.project(parse(text));
        ASSERT_FALSE(r.ok()) << what;
        // All of these are refused with code 6.
        EXPECT_EQ(r.error().code(), 6) << what;
    }

    // The shared plan meets a receipt whose action is the user create action; that action mismatch
    // gives code 4 rather than 6.
    const auto wrong_action = create_plan(true).project(parse(receipt(R"(,"kind":"shared","quota_bytes":1000000000,"drive_enabled":false)")));
    ASSERT_FALSE(wrong_action.ok());
    EXPECT_EQ(wrong_action.error().code(), 4);
}

TEST(DemoMailboxProject, PreviewsOnlyForPreviewedChanges) {
    // A dry-run answer that carries a plan instead of a record.
    const std::string preview = R"({"data":{"dry_run":true,"action":"workspace.demo-mailboxes.create",)"
                                R"("account_id":42,"plan":{"workspace_id":12,"intent_id":")" + U +
                                R"(","free":true}}})";
    Plan previewed = create_plan(false);
    previewed.dry_run = true;
    EXPECT_TRUE(previewed.project(parse(preview)).ok());
    // A previewed change answered with a settled record is no preview.
    EXPECT_EQ(previewed.project(parse(receipt(""))).error().code(), 6);
    // A real change answered with a preview is not settled.
    EXPECT_EQ(create_plan(false).project(parse(preview)).error().code(), 6);

    // A GET plan refuses a preview even with dry_run set. It accepts a bare record, and its result
    // has no operation member.
    Plan status;
    status.workspace = 12;
    status.account = 42;
    status.method = "GET";
    status.intent = U;
    status.dry_run = true;
    EXPECT_EQ(status.project(parse(preview)).error().code(), 6);
    const auto read = status.project(parse(R"({"data":)" + record("") + "}"));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value().find("operation"), nullptr);
}

}  // namespace
