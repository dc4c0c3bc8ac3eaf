/*
 * Exercises the admin mail-test and portal-settings commands at unit level. Command words go
 * through inventory::parse into prepare_plan, which does one of three things: refuses with code 2
 * and one fixed message, returns no plan for commands it does not handle, or returns a
 * PortalToolsPlan with method, path, headers and body. Server records are then checked by receipt,
 * review and enabled against the expected account, actor and clock. A Marker reserves one file per
 * endpoint, account and intent before a send. A plan's project method then filters a server answer
 * down to the members it expects.
 */
#include "modules/portal_admin_tools/portal_admin_tools.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/inventory.hpp"
#include "core/io.hpp"
#include "core/json.hpp"
#include "support/files.hpp"
#include "support/test_app.hpp"

namespace {

using portal_admin_tools::Action;
using portal_admin_tools::PortalToolsPlan;
using Words = std::vector<std::string>;

// Expected text of every refusal checked below; Refusals also expects code 2 with it, so the
// individual rules are not told apart by message.
const std::string kInvalid =
    "Read the current administrator or global branding version and confirm the exact target. Mail tests only use "
    "your verified administrator address; inspect an original mail intent with admin mail-test status.";
// A version token of 64 lowercase hexadecimal characters; Refusals shows that dropping one
// character or upper-casing the first one is refused.
const std::string V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";
// Two distinct lowercase UUIDs, used as intent and replacement-attempt identifiers.
const std::string U = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string U2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

std::string compact(const json::Value& v) { return json::write_compact(v); }

// Runs the front half of a command. inventory::parse must classify the words as runnable,
// stdin_text is served through a StringReader for --from-file -, and account is passed as the raw
// context account string so tests can feed malformed ones.
Result<std::optional<PortalToolsPlan>> prepared(const Words& args, const std::string& stdin_text = "",
                                                const std::string& account = "42") {
    inventory::Parsed parsed = inventory::parse(args);
    EXPECT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
    io::StringReader reader(stdin_text);
    modules::PrepareInput in{parsed.path, parsed.leaf, parsed.arguments, account, "https://portal.example", reader};
    return portal_admin_tools::prepare_plan(in);
}

// Builds a complete, valid mail-test send command and appends extra words, so each case differs
// from a known-good base only by what it adds; added flags come after the base ones.
Words send(Words more) {
    Words out = {"admin", "mail-test", "send", "--confirm-user", "7", "--intent-id", U, "--version", V};
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

// Same idea for a global settings update that reads its JSON from stdin; --confirm-global is left
// out so tests can show it is required.
Words update(Words more) {
    Words out = {"admin", "portal-settings", "update", "--version", V, "--from-file", "-"};
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

// app_name is padded with spaces so Plans can show it trimmed to Portal in the request body.
const std::string kDoc = R"({"app_name":"  Portal  ","contact_email":"ops@example.com"})";

// --- commands and plan -------------------------------------------------------------

TEST(PortalToolsPrepare, Refusals) {
    struct Case {
        Words args;
        std::string stdin_text;
        std::string account;
    };
    // For send, confirm-user must be a plain positive decimal: a repeat with 007, a plus sign and
    // zero are refused. The version must stay full-length lowercase hex, and the intent must be
    // exactly a UUID. The replacement attempt may not name the intent itself, even in upper case.
    // --no-input alone is refused. Idempotency keys of 15 or 129 characters, or with a slash, are
    // refused. The context account must be canonical and non-empty.
    const Case cases[] = {
        {send({"--confirm-user", "007"}), "", "42"},
        {{"admin", "mail-test", "send", "--confirm-user", "+7", "--intent-id", U, "--version", V}, "", "42"},
        {{"admin", "mail-test", "send", "--confirm-user", "0", "--intent-id", U, "--version", V}, "", "42"},
        {{"admin", "mail-test", "send", "--confirm-user", "7", "--intent-id", U, "--version", V.substr(1)}, "", "42"},
        {{"admin", "mail-test", "send", "--confirm-user", "7", "--intent-id", U, "--version", "A" + V.substr(1)},
         "", "42"},
        {{"admin", "mail-test", "send", "--confirm-user", "7", "--intent-id", U + "0", "--version", V}, "", "42"},
        {send({"--replace-attempt", U}), "", "42"},
        {send({"--replace-attempt", "0F8FAD5B-D9CB-469F-A165-70867728950E"}), "", "42"},
        {send({"--no-input"}), "", "42"},
        {send({"--idempotency-key", std::string(15, 'k')}), "", "42"},
        {send({"--idempotency-key", std::string(129, 'k')}), "", "42"},
        {send({"--idempotency-key", "key/with/a/slash0"}), "", "42"},
        {send({"--yes"}), "", "+12"},
        {send({"--yes"}), "", "012"},
        {send({"--yes"}), "", ""},
        {{"admin", "mail-test", "status", "not-a-uuid"}, "", "42"},
        {update({}), kDoc, "42"},  // no --confirm-global
        {{"admin", "portal-settings", "update", "--confirm-global", "--version", V}, kDoc, "42"},
        {update({"--confirm-global"}), R"({"app_name":"   ","contact_email":"ops@example.com"})", "42"},
        {update({"--confirm-global"}), R"({"app_name":")" + std::string(101, 'a') + R"(","contact_email":"a@b.c"})",
         "42"},
        {update({"--confirm-global"}), R"({"app_name":"a<b","contact_email":"ops@example.com"})", "42"},
        {update({"--confirm-global"}), R"({"app_name":"a\tb","contact_email":"ops@example.com"})", "42"},
        {update({"--confirm-global"}), R"({"app_name":"a\u001b[31m","contact_email":"ops@example.com"})", "42"},
        {update({"--confirm-global"}), R"({"app_name":"Portal","contact_email":" ops@example.com"})", "42"},
        {update({"--confirm-global"}), R"({"app_name":"Portal","contact_email":"\"a b\"@example.com"})", "42"},
        {update({"--confirm-global"}), R"({"app_name":"Portal"})", "42"},
        {update({"--confirm-global"}), R"({"app_name":7,"contact_email":"ops@example.com"})", "42"},
        {update({"--confirm-global"}), R"({"app_name":"P","contact_email":"ops@example.com","x":1})", "42"},
    };
    // For update, the rows require --confirm-global and --from-file. app_name must be a non-blank
    // string of at most 100 characters with no <, tab or escape character. contact_email may have
    // no surrounding space or quoted local part. Both members must be present, and no other member
    // is allowed.
    for (const Case& c : cases) {
        auto r = prepared(c.args, c.stdin_text, c.account);
        // The last argument and the stdin text are printed on failure because that is where each
        // row differs from its base.
        ASSERT_FALSE(r.ok()) << c.args.back() << " " << c.stdin_text;
        EXPECT_EQ(r.error().code(), 2);
        EXPECT_EQ(r.error().message(), kInvalid) << c.args.back() << " " << c.stdin_text;
    }
}

TEST(PortalToolsPrepare, Plans) {
    // Adds a quoted second version, a replacement attempt, --no-input and --dry-run. Together they
    // are accepted, so --no-input passes alongside --dry-run, and the quotes are dropped before
    // the value becomes the If-Match header.
    auto s = prepared(send({"--version", "\"" + V + "\"", "--replace-attempt", U2, "--no-input", "--dry-run"}));
    ASSERT_TRUE(s.ok()) << s.error().message();
    const PortalToolsPlan& sp = *s.value();
    EXPECT_EQ(sp.method, "POST");
    EXPECT_EQ(sp.path, "/admin/mail-tests");
    EXPECT_EQ(sp.headers.at("If-Match"), V);
    // The body carries the numeric user id and both UUIDs, with members in sorted key order.
    EXPECT_EQ(compact(*sp.body), R"({"confirm_user_id":7,"intent_id":")" + U + R"(","replace_attempt_id":")" + U2 +
                                     R"("})");
    EXPECT_TRUE(sp.dry_run);

    // Status accepts an upper-case UUID and puts its lower-case form in the request path.
    auto st = prepared({"admin", "mail-test", "status", "0F8FAD5B-D9CB-469F-A165-70867728950E"});
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st.value()->path, "/admin/mail-tests/" + U);

    // Update becomes a PUT whose body gets the trimmed app_name and an explicit confirm_global
    // flag.
    auto u = prepared(update({"--confirm-global"}), kDoc);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u.value()->method, "PUT");
    EXPECT_EQ(compact(*u.value()->body),
              R"({"app_name":"Portal","confirm_global":true,"contact_email":"ops@example.com"})");

    // Builds an app_name of 100 copies of a two-byte UTF-8 letter. It is accepted here while 101
    // ASCII letters were refused in Refusals, so the limit counts characters.
    std::string accented;
    for (int i = 0; i < 100; ++i) accented += "\xc3\xa9";
    auto many = prepared(update({"--confirm-global"}),
                         R"({"app_name":")" + accented + R"(","contact_email":"ops@example.com"})");
    EXPECT_TRUE(many.ok());  // 100 characters, 150 bytes

    // A portal-settings command this module does not handle yields success with an empty optional,
    // not a refusal.
    auto other = prepared({"admin", "portal-settings", "get"});
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE(other.value().has_value());
}

// --- records -----------------------------------------------------------------------

const rfc3339::Time kNow = *rfc3339::parse("2026-01-02T03:04:05Z");

// Builds one mail-test attempt record. dispatched and completed are raw JSON, either a quoted
// timestamp or null, and more must start with a comma because it is spliced in before the closing
// brace.
std::string record(const std::string& state, const std::string& dispatched, const std::string& completed,
                   bool accepted, bool reconcile, const std::string& more = "") {
    return R"({"intent_id":")" + U + R"(","actor_id":7,"context_account_id":42,"inbox_delivery_confirmed":false,)"
           R"("created_at":"2026-01-02T03:00:00Z","dispatch_started_at":)" + dispatched +
           R"(,"completed_at":)" + completed + R"(,"state":")" + state + R"(","transport_accepted":)" +
           (accepted ? "true" : "false") + R"(,"requires_reconciliation":)" + (reconcile ? "true" : "false") + more +
           "}";
}

TEST(PortalToolsRecords, States) {
    // Shared dispatch timestamp, one minute after created_at in record.
    const std::string at = R"("2026-01-02T03:01:00Z")";
    const std::string later = R"("2026-01-02T03:02:00+01:00")";  // 02:02 UTC: before the dispatch
    struct Case {
        std::string json;
        bool ok;
    };
    // Prepared needs requires_reconciliation, and uncertain without a dispatch time is refused.
    // Accepted needs transport_accepted and a completed_at that, once its offset is applied, does
    // not fall before the dispatch. Blocked may lack a dispatch time but may not carry
    // completed_at. State names are case-sensitive, and dispatch may not precede created_at.
    // Timestamps may lead the clock by 29 seconds but not 31, and must use T with no second 60.
    const Case cases[] = {
        {record("prepared", "null", "null", false, true), true},
        {record("prepared", "null", "null", false, false), false},
        {record("dispatching", at, "null", false, true), true},
        {record("uncertain", "null", "null", false, true), false},
        {record("accepted", at, R"("2026-01-02T03:02:00Z")", true, false), true},
        {record("accepted", at, "null", true, false), false},
        {record("accepted", at, R"("2026-01-02T03:02:00Z")", false, false), false},
        {record("accepted", at, later, true, false), false},
        {record("blocked", at, "null", false, false), true},
        {record("blocked", "null", "null", false, false), true},
        {record("blocked", "null", at, false, false), false},
        {record("Accepted", at, at, true, false), false},
        {record("dispatching", R"("2026-01-02T02:59:59Z")", "null", false, true), false},
        {record("dispatching", R"("2026-01-02T03:04:34Z")", "null", false, true), true},   // 29 s ahead
        {record("dispatching", R"("2026-01-02T03:04:36Z")", "null", false, true), false},  // 31 s ahead
        {record("dispatching", R"("2026-01-02T03:03:60Z")", "null", false, true), false},
        {record("dispatching", R"("2026-01-02 03:03:00Z")", "null", false, true), false},
    };
    for (const Case& c : cases) {
        // receipt gets the expected context account 42, actor 7, no intent to match and the fixed
        // clock kNow, against which the ahead-of-clock rows are measured.
        auto r = portal_admin_tools::receipt(parse(c.json), 42, 7, std::nullopt, kNow);
        EXPECT_EQ(r.ok(), c.ok) << c.json;
        if (!r.ok()) {
            EXPECT_EQ(r.error().message(), kInvalid);
        }
    }
    // completed_at must be present even when null; deleting the member makes the record refused.
    json::Value missing = parse(record("prepared", "null", "null", false, true));
    missing.erase("completed_at");
    EXPECT_FALSE(portal_admin_tools::receipt(missing, 42, 7, std::nullopt, kNow).ok());
    // An extra recipient member is allowed in the input; the next lines show that a different
    // account, actor or expected intent each gets the record refused.
    const json::Value base = parse(record("prepared", "null", "null", false, true, R"(,"recipient":"x@y")"));
    EXPECT_FALSE(portal_admin_tools::receipt(base, 43, 7, std::nullopt, kNow).ok());
    EXPECT_FALSE(portal_admin_tools::receipt(base, 42, 8, std::nullopt, kNow).ok());
    EXPECT_FALSE(portal_admin_tools::receipt(base, 42, 7, std::string_view(U2), kNow).ok());
    // With the matching intent the receipt is accepted and reduced to the ten members built by
    // record, dropping recipient.
    auto projected = portal_admin_tools::receipt(base, 42, 7, std::string_view(U), kNow);
    ASSERT_TRUE(projected.ok());
    EXPECT_EQ(projected.value().size(), 10u);
    EXPECT_EQ(projected.value().find("recipient"), nullptr);
}

TEST(PortalToolsRecords, Review) {
    // Wraps members and attempts into a review answer: data holds actor_id, recipient, version,
    // recipient_editable and the attempts array, then any extra members spliced after the array.
    const auto answer = [](const std::string& members, const std::vector<std::string>& attempts) {
        std::string list;
        for (const std::string& a : attempts) list += (list.empty() ? "" : ",") + a;
        return R"({"data":{"actor_id":7,"recipient":"admin@example.com","version":")" + V +
               R"(","recipient_editable":false,"attempts":[)" + list + "]" + members + "}}";
    };
    const std::string one = record("prepared", "null", "null", false, true);
    // The unknown smtp member is dropped, so only the five known data members remain.
    auto r = portal_admin_tools::review(parse(answer(R"(,"smtp":"x")", {one})), 42, kNow);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value()["data"].size(), 5u);
    EXPECT_EQ(r.value()["data"]["attempts"].size(), 1u);
    std::string other = one;
    other.replace(other.find(U), U.size(), U2);
    // Refused: eleven attempts, two attempts with the same intent_id, and a later
    // recipient_editable member set to true. Two attempts with different intents pass.
    const std::string refused[] = {
        answer("", std::vector<std::string>(11, one)),
        answer("", {one, one}),
        answer(R"(,"recipient_editable":true)", {}),
    };
    EXPECT_TRUE(portal_admin_tools::review(parse(answer("", {one, other})), 42, kNow).ok());
    for (const std::string& doc : refused) EXPECT_FALSE(portal_admin_tools::review(parse(doc), 42, kNow).ok());
    std::string quoted = answer("", {});
    // Wraps the version in escaped quotes inside the JSON string; review refuses this, unlike the
    // quoted --version flag that prepare accepts.
    quoted.replace(quoted.find(V), V.size(), "\\\"" + V + "\\\"");
    EXPECT_FALSE(portal_admin_tools::review(parse(quoted), 42, kNow).ok());
    std::string zero = answer("", {});
    // Swaps actor 7 for 0 in place, where 12 is the length of the quoted key, colon and digit; a
    // zero actor is refused.
    zero.replace(zero.find("\"actor_id\":7"), 12, "\"actor_id\":0");
    EXPECT_FALSE(portal_admin_tools::review(parse(zero), 42, kNow).ok());
}

TEST(PortalToolsRecords, Enabled) {
    // The full request path of the mail-test endpoint for account 42, which the capability entry
    // must match.
    const std::string full = "/api/v1/accounts/42/admin/mail-tests";
    const auto caps = [](const std::string& entry) {
        return parse(R"({"data":{"operations":[)" + entry + "]}}");
    };
    // An entry matches when enabled is true, the method is exactly POST, and its
    // /accounts/{account} template lines up with the /api/v1 path for account 42; an unrelated
    // read_only member does not prevent it.
    EXPECT_TRUE(portal_admin_tools::enabled(
        caps(R"({"enabled":true,"method":"POST","path":"/accounts/{account}/admin/mail-tests","read_only":true})"),
        full));
    // A lower-case method, a disabled entry and a path one letter short each fail to match.
    EXPECT_FALSE(portal_admin_tools::enabled(
        caps(R"({"enabled":true,"method":"post","path":"/accounts/{account}/admin/mail-tests"})"), full));
    EXPECT_FALSE(portal_admin_tools::enabled(
        caps(R"({"enabled":false,"method":"POST","path":"/accounts/{account}/admin/mail-tests"})"), full));
    EXPECT_FALSE(portal_admin_tools::enabled(
        caps(R"({"enabled":true,"method":"POST","path":"/accounts/{account}/admin/mail-test"})"), full));
}

// --- the send marker ---------------------------------------------------------------

PortalToolsPlan send_plan(const std::string& intent, std::int64_t account = 12) {
    // A minimal plan carrying only the account and a Send action for intent, with version V and
    // confirm user 7, which is what Marker::reserve reads.
    PortalToolsPlan plan;
    plan.account = account;
    plan.action.value = Action::Send{intent, V, 7};
    return plan;
}

TEST(PortalToolsMarker, OnceOnlyAndPrivate) {
    testing_support::TempDir tmp;
    const std::filesystem::path dir = tmp.path() / "config";
    // reserve takes the directory, endpoint, plan, idempotency key and principal id, and all of
    // these end up in the marker file.
    auto marker = portal_admin_tools::Marker::reserve(dir, "https://portal.example", send_plan(U), "KEY", "user:p");
    ASSERT_TRUE(marker.ok()) << marker.error().message();
    // The file name comes from endpoint, account and intent, which is why the same intent under
    // account 13 gets its own marker below.
    EXPECT_EQ(marker->path().filename(),
              portal_admin_tools::marker_name("https://portal.example", 12, U));
    // Owner-only read and write permissions.
    EXPECT_EQ(testing_support::mode_of(marker->path()), 0600u);
    // The marker stores the account as a string, plus the key, the principal and a schema tag, in
    // sorted key order.
    EXPECT_EQ(testing_support::slurp(marker->path()),
              R"({"actor_id":7,"context_account_id":"12","endpoint":"https://portal.example","idempotency_key":"KEY",)"
              R"("intent_id":")" + U + R"(","principal_id":"user:p","schema":"orvanta-portal-mail-test/v2",)"
              R"("version":")" + V + R"("})");
    // check confirms the file on disk still matches what this marker wrote; the overwrite further
    // down makes it fail.
    EXPECT_TRUE(marker->check().ok());

    // A second reserve for the same endpoint, account and intent fails with code 4 even with
    // another key. Its message tells the user to keep the intent UUID and look it up with status
    // rather than send again.
    auto again = portal_admin_tools::Marker::reserve(dir, "https://portal.example", send_plan(U), "K2", "user:p");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().code(), 4);
    EXPECT_NE(again.error().message().find("Preserve intent UUID " + U + " and use admin mail-test status " + U),
              std::string::npos);
    // A different intent, or the same intent under account 13, gets a separate marker.
    EXPECT_TRUE(portal_admin_tools::Marker::reserve(dir, "https://portal.example", send_plan(U2), "K", "user:p").ok());
    EXPECT_TRUE(portal_admin_tools::Marker::reserve(dir, "https://portal.example", send_plan(U, 13), "K", "user:p").ok());

    testing_support::put(marker->path(), "{}");  // changed under the held marker
    EXPECT_FALSE(marker->check().ok());

    // Places a symlink where the marker for a new intent would go, pointing at a path that does
    // not exist.
    const std::filesystem::path link = dir / portal_admin_tools::marker_name("https://portal.example", 12, U2 + "x");
    std::filesystem::create_symlink(tmp.path() / "elsewhere", link);
    PortalToolsPlan linked = send_plan(U2 + "x");
    auto refused = portal_admin_tools::Marker::reserve(dir, "https://portal.example", linked, "K", "user:p");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), 4);
    // reserve refuses with code 4 and does not write through the link, so nothing appears at the
    // target.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "elsewhere"));

    // A default plan has no Send action, so reserve refuses it as invalid input with code 2.
    PortalToolsPlan get;
    EXPECT_EQ(portal_admin_tools::Marker::reserve(dir, "https://portal.example", get, "K", "user:p").error().code(), 2);
}

// --- projections -------------------------------------------------------------------

TEST(PortalToolsProject, Previews) {
    // A dry-run send preview nests the plan under data.plan alongside dry_run, account_id and
    // action.
    auto s = prepared(send({"--dry-run"}));
    ASSERT_TRUE(s.ok());
    const std::string preview = R"({"data":{"dry_run":true,"account_id":42,"action":"admin.mail-test.send",)"
                                R"("plan":{"actor_id":7,"intent_id":")" + U + R"(","mail_submitted":false}}})";
    // project lifts the plan members up into data, keeps dry_run and drops account_id and action.
    auto r = s.value()->project(parse(preview));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(compact(r.value()),
              R"({"data":{"actor_id":7,"dry_run":true,"intent_id":")" + U + R"(","mail_submitted":false}})");
    std::string submitted = preview;
    // 22 is the length of the quoted key plus false; a preview claiming mail was submitted is
    // refused.
    submitted.replace(submitted.find("\"mail_submitted\":false"), 22, "\"mail_submitted\":true");
    EXPECT_FALSE(s.value()->project(parse(submitted)).ok());

    // In a settings preview the server only names the fields it would change.
    auto u = prepared(update({"--confirm-global", "--dry-run"}), kDoc);
    ASSERT_TRUE(u.ok());
    const std::string settings_preview =
        R"({"data":{"dry_run":true,"account_id":42,"action":"admin.portal-settings.update",)"
        R"("plan":{"scope":"global","fields":["app_name","contact_email"]}}})";
    // The projected preview takes the app_name and contact_email values from the plan itself,
    // since the answer only lists field names.
    auto up = u.value()->project(parse(settings_preview));
    ASSERT_TRUE(up.ok());
    EXPECT_EQ(compact(up.value()),
              R"({"data":{"app_name":"Portal","contact_email":"ops@example.com","dry_run":true,"scope":"global"}})");
    std::string reordered = settings_preview;
    // The same two fields in the other order are refused, so the list must match in order; 28 is
    // the length of the bracketed list.
    reordered.replace(reordered.find(R"(["app_name","contact_email"])"), 28, R"(["contact_email","app_name"])");
    EXPECT_FALSE(u.value()->project(parse(reordered)).ok());

    auto real = prepared(update({"--confirm-global"}), kDoc);
    ASSERT_TRUE(real.ok());
    const std::string answer = R"({"data":{"app_name":"Portal","contact_email":"ops@example.com","scope":"global",)"
                               R"("version":")" + V + R"(","logo":"x"}})";
    auto settled = real.value()->project(parse(answer));
    ASSERT_TRUE(settled.ok());
    // The settled answer keeps its four known members and drops logo; its values must equal what
    // was sent, as the changed app_name below shows.
    EXPECT_EQ(settled.value()["data"].size(), 4u);
    std::string changed = answer;
    changed.replace(changed.find("\"Portal\""), 8, "\"Other\"");
    EXPECT_FALSE(real.value()->project(parse(changed)).ok());
}

}  // namespace
