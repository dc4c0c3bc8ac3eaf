/*
 * Tests the workspace_administration module: the money, date and row checks; prepare_plan turning
 * "admin workspace workspaces ..." command lines into a method, path, body and If-Match header;
 * and Plan::project and Plan::next checking server answers. Two fixed messages split the failures:
 * kInvalid with code 2 for command lines refused before any request, and kBad with code 4 for
 * answers that cannot be confirmed. row_json, page, transfer_answer, item, operation and row_text
 * build accepted answers that the cases alter in one member. Prepared runs parse and prepare with
 * empty stdin, and Ready also expects the plan to be claimed.
 */
#include "modules/workspace_administration/workspace_administration.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/inventory.hpp"
#include "core/io.hpp"
#include "core/json.hpp"

namespace {

using workspace_administration::Kind;
using workspace_administration::Plan;
using Words = std::vector<std::string>;

// Expected with code 2 and no problem attached, for every command line refused by prepare_plan.
const std::string kInvalid =
    "Read the exact Workspace and current version; confirm its ID and actual target company separately from the "
    "administration grant context.";
// Expected, with code 4, from money and from projections of answers that fail a check.
const std::string kBad =
    "The original administration result was not confirmed. Preserve its operation and request intent; do not "
    "replace an uncertain change.";
// V is the Workspace version and etag used throughout, and PV serves as the transfer plan version
// and as a wrong etag. Both are 64 lowercase hex characters. A row whose version is 64 'A'
// characters is refused.
const std::string V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";
const std::string PV = "a1b2c3d4e5f60718293a4b5c6d7e8f903f2c7e1a9b8d4c6e5f0a1b2c3d4e5f6b";
// U is the operation passed to reapprove. OP is the id of the operation record in receipts.
const std::string U = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string OP = "0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e";

// A parse failure is recorded with its text, and a default Value is returned so the test
// continues.
json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

std::string compact(const json::Value& v) { return json::write_compact(v); }

// A copy of the object with one member replaced by the JSON text, or removed
// when the text is empty.
json::Value with(json::Value value, const std::string& key, std::string_view replacement) {
    // An empty replacement erases the key, so a case can test a missing member. No valid JSON text
    // is empty, so this cannot clash with a real value.
    if (replacement.empty()) {
        value.erase(key);
    } else {
        value.set(key, parse(replacement));
    }
    return value;
}

// parsed is declared before plan, so it is initialised first and run can use it. stdin is always
// empty here.
struct Prepared {
    inventory::Parsed parsed;
    Result<std::optional<Plan>> plan;

    // The account is passed as text, so tests can feed an empty or zero-padded account string.
    Prepared(const Words& args, const std::string& account) : parsed(inventory::parse(args)), plan(run(account)) {}

private:
    Result<std::optional<Plan>> run(const std::string& account) {
        EXPECT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
        io::StringReader reader("");
        modules::PrepareInput in{parsed.path, parsed.leaf, parsed.arguments, account, "https://portal.example",
                                 reader};
        return workspace_administration::prepare_plan(in);
    }
};

// Prefixes three words, so args[3] is the subcommand, which Receipts uses as its failure label.
Words admin(Words rest) {
    Words out = {"admin", "workspace", "workspaces"};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// A plan prepared from a command line that must be claimed and accepted.
struct Ready {
    Prepared prepared;
    // The default account "42" matches the account_id carried by previews and operation records
    // below.
    explicit Ready(const Words& args, const std::string& account = "42") : prepared(args, account) {
        EXPECT_TRUE(prepared.plan.ok()) << (prepared.plan.ok() ? "" : prepared.plan.error().message());
        if (prepared.plan.ok()) {
            EXPECT_TRUE(prepared.plan.value().has_value());
        }
    }
    // Dereferences the plan the constructor expected. Callers that might hold a failed plan check
    // prepared.plan first.
    Plan& plan() { return *prepared.plan.value(); }
};

// --- the value rules -------------------------------------------------------------

TEST(WorkspaceMoney, CentsOfTheExactForm) {
    struct Case {
        std::string json;
        long long cents;  // -1: refused
    };
    const Case cases[] = {
        {R"("9.95")", 995},        {R"("0.00")", 0},          {R"("0009.95")", 995},
        {R"("9999999999.99")", 999999999999}, {R"("000.00")", 0},
        {R"("99999999999.00")", -1},  // 11 digits
        {R"("9")", -1},            {R"(".95")", -1},          {R"("9.9")", -1},
        {R"("9.950")", -1},        {R"("1,00")", -1},         {R"("+1.00")", -1},
        {R"("-1.00")", -1},        {R"("1.0.0")", -1},        {R"("1.00 ")", -1},
        {"9.95", -1},              {"null", -1},              {R"("")", -1},
    };
    for (const Case& c : cases) {
        auto r = workspace_administration::money(parse(c.json));
        if (c.cents < 0) {
            ASSERT_FALSE(r.ok()) << c.json;
            EXPECT_EQ(r.error().code(), 4);
            EXPECT_EQ(r.error().message(), kBad);
        } else {
            // A failed money check carries code 4 and kBad, not the prepare-time message.
            ASSERT_TRUE(r.ok()) << c.json;
            EXPECT_EQ(static_cast<long long>(r.value()), c.cents) << c.json;
        }
    }
}

// date returns a bool. Only a YYYY-MM-DD day that exists is accepted, so Gregorian leap rules
// apply: 2000 and 2028 have 29 February, and 1900 and 2026 do not. Null is accepted only with the
// flag set.
TEST(WorkspaceDate, ExistingCalendarDates) {
    struct Case {
        std::string json;
        bool null_allowed;
        bool accepted;
    };
    const Case cases[] = {
        {R"("2028-02-29")", false, true}, {R"("2026-02-29")", false, false}, {R"("2000-02-29")", false, true},
        {R"("1900-02-29")", false, false}, {R"("2026-04-31")", false, false}, {R"("2026-12-31")", false, true},
        {R"("2026-13-01")", false, false}, {R"("2026-00-10")", false, false}, {R"("2026-1-01")", false, false},
        {R"("2026-01-01T00:00:00Z")", false, false}, {R"("2026/01/01")", false, false},
        {"null", true, true},              {"null", false, false},             {"20260101", true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(workspace_administration::date(parse(c.json), c.null_allowed), c.accepted) << c.json;
}

// A row that passes. It has nullable members set to null and tessilon_server_id 0, which shows
// that 0 passes there although an id of 0 is refused.
json::Value row_json(std::int64_t id = 7) {
    return parse(R"({"id":)" + std::to_string(id) +
                 R"(,"account_id":9,"name":"Acme","slug":"acme","status":"active","tessilon_enabled":true,
                 "tessilon_retention_months":12,"tessilon_received_files_retention_days":null,"version":")" +
                 V + R"(","mail_server_id":1,"drive_server_id":null,"tessilon_server_id":0,
                 "suspended_for_invoice_id":null})");
}

TEST(WorkspaceRow, EveryKeyPresentAndInRange) {
    struct Case {
        std::string key;
        std::string value;  // "": removed
        bool accepted;
    };
    // A nullable account_id accepts null but not -1. A missing key fails even where null would
    // pass. name allows 1024 characters but not 1025, slug fails at 254, status fails empty or at
    // 65, version must be lowercase, and retention months cannot be null. Integers must be
    // integers, neither 7.0 nor "7", and 2^63 is beyond range.
    const Case cases[] = {
        {"account_id", "null", true},
        {"account_id", "-1", false},
        {"suspended_for_invoice_id", "", false},
        {"suspended_for_invoice_id", "5", true},
        {"name", "\"" + std::string(1024, 'n') + "\"", true},
        {"name", "\"" + std::string(1025, 'n') + "\"", false},
        {"slug", "\"" + std::string(254, 's') + "\"", false},
        {"status", R"("")", false},
        {"status", "\"" + std::string(65, 's') + "\"", false},
        {"version", "\"" + std::string(64, 'A') + "\"", false},
        {"tessilon_retention_months", "null", false},
        {"tessilon_enabled", "1", false},
        {"id", "0", false},
        {"id", "7.0", false},
        {"id", "\"7\"", false},
        {"mail_server_id", "9223372036854775808", false},
    };
    for (const Case& c : cases) {
        auto r = workspace_administration::row(with(row_json(), c.key, c.value));
        EXPECT_EQ(r.ok(), c.accepted) << c.key << "=" << c.value;
        if (!r.ok()) {
            // Every row refusal carries code 4.
            EXPECT_EQ(r.error().code(), 4);
        }
    }
    // An unknown member such as "secret" is dropped, and the rest of the row comes back exactly as
    // row_json wrote it.
    auto extra = workspace_administration::row(with(row_json(), "secret", R"("x")"));
    ASSERT_TRUE(extra.ok());
    EXPECT_EQ(compact(extra.value()), compact(row_json()));
    // An empty object lacks every key, and an array is not an object.
    EXPECT_FALSE(workspace_administration::row(parse("{}")).ok());
    EXPECT_FALSE(workspace_administration::row(parse("[]")).ok());
}

// --- prepare ----------------------------------------------------------------------

TEST(WorkspacePrepare, RefusalsBeforeAnyRequest) {
    struct Case {
        Words args;
        std::string account = "42";
    };
    // Q is V wrapped in double quotes, the form an ETag takes.
    const std::string Q = "\"" + V + "\"";
    // The cases are: an empty or zero-padded account; an id with a leading zero, 0, or above
    // int64; limit 0 or 101; cursors with leading zeros, a sign or a fraction; non-empty --search,
    // or --status; a missing --target-account; a confirmation that is not exactly the id; a
    // missing or malformed --version; reapprove without a valid --operation; and transfer with
    // quoted versions, a three-decimal price or no price.
    const Case cases[] = {
        {admin({"get", "7"}), ""},
        {admin({"get", "7"}), "042"},
        {admin({"get", "07"})},
        {admin({"get", "0"})},
        {admin({"get", "9223372036854775808"})},
        {admin({"list", "--limit", "0"})},
        {admin({"list", "--limit", "101"})},
        {admin({"list", "--cursor", "007"})},
        {admin({"list", "--cursor", "+5"})},
        {admin({"list", "--cursor", "-1"})},
        {admin({"list", "--cursor", "4.2"})},
        {admin({"list", "--search", "acme"})},
        {admin({"list", "--status", "active"})},
        {admin({"transfer-plan", "7"})},
        {admin({"suspend", "7", "--confirm-workspace", "7", "--version", V})},
        {admin({"suspend", "7", "--target-account", "9", "--confirm-workspace", "07", "--version", V})},
        {admin({"suspend", "7", "--target-account", "9", "--confirm-workspace", "7 ", "--version", V})},
        {admin({"resume", "7", "--target-account", "9", "--confirm-workspace", "7"})},
        {admin({"resume", "7", "--target-account", "9", "--confirm-workspace", "7", "--version", "\""})},
        {admin({"resume", "7", "--target-account", "9", "--confirm-workspace", "7", "--version", V + "0"})},
        {admin({"resume", "7", "--target-account", "9", "--confirm-workspace", "7", "--version", V.substr(1)})},
        {admin({"reapprove", "7", "--target-account", "9", "--confirm-workspace", "7", "--version", V})},
        {admin({"reapprove", "7", "--target-account", "9", "--confirm-workspace", "7", "--version", V,
                "--operation", "{" + U.substr(1)})},
        {admin({"transfer", "7", "--target-account", "9", "--confirm-workspace", "7", "--version", Q,
                "--plan-version", "\"" + PV + "\"", "--monthly-price", "9.95"})},
        {admin({"transfer", "7", "--target-account", "9", "--confirm-workspace", "7", "--version", V,
                "--plan-version", PV, "--monthly-price", "9.950"})},
        {admin({"transfer", "7", "--target-account", "9", "--confirm-workspace", "7", "--version", V,
                "--plan-version", PV})},
    };
    for (const Case& c : cases) {
        Prepared p(c.args, c.account);
        // The label is the last word of the command line. Every case needs code 2, kInvalid and no
        // attached problem.
        ASSERT_FALSE(p.plan.ok()) << c.args.back();
        EXPECT_EQ(p.plan.error().code(), 2);
        EXPECT_EQ(p.plan.error().message(), kInvalid);
        EXPECT_FALSE(p.plan.error().problem().has_value());
    }
}

TEST(WorkspacePrepare, OtherCommandsAreNotClaimed) {
    // The module leaves server lists, non-admin workspace commands and portal approvals unclaimed:
    // ok with no plan.
    for (const Words& args : {Words{"admin", "workspace", "servers", "list"}, Words{"workspace", "book", "theme"},
                              Words{"admin", "workspace", "portal-approvals", "get", "1", U}}) {
        Prepared p(args, "42");
        ASSERT_TRUE(p.plan.ok());
        EXPECT_FALSE(p.plan.value().has_value());
    }
}

TEST(WorkspacePrepare, RequestsOfEveryCommand) {
    struct Case {
        Words args;
        std::string method;
        std::string path;
        std::string body;      // compact JSON, "" for none
        std::string if_match;  // "" for none
    };
    const std::string base = "/admin/workspace/workspaces";
    const std::string Q = "\"" + V + "\"";
    // A list defaults to limit=100&cursor=0, always with limit first, and an empty --search is
    // ignored. transfer-plan orders start_billing before target_account_id. Actions POST to
    // /actions/<word>, and If-Match carries --version as typed, quoted or bare. reapprove
    // lowercases the operation UUID. The transfer body keeps "0009.95" as typed.
    const Case cases[] = {
        {admin({"list"}), "GET", base + "?limit=100&cursor=0", "", ""},
        {admin({"list", "--cursor", "0", "--limit", "100"}), "GET", base + "?limit=100&cursor=0", "", ""},
        {admin({"list", "--cursor", "42", "--limit", "2", "--search", ""}), "GET", base + "?limit=2&cursor=42", "",
         ""},
        {admin({"get", "9223372036854775807"}), "GET", base + "/9223372036854775807", "", ""},
        {admin({"transfer-plan", "7", "--target-account", "9"}), "GET",
         base + "/7/transfer-plan?start_billing=0&target_account_id=9", "", ""},
        {admin({"transfer-plan", "7", "--target-account", "9", "--start-billing"}), "GET",
         base + "/7/transfer-plan?start_billing=1&target_account_id=9", "", ""},
        {admin({"suspend", "7", "--target-account", "9", "--confirm-workspace", "7", "--version", Q}), "POST",
         base + "/7/actions/suspend", R"({"confirm_workspace_id":7,"target_account_id":9})", Q},
        {admin({"tessilon-resync", "7", "--target-account", "9", "--confirm-workspace", "7", "--version", V}),
         "POST", base + "/7/actions/tessilon-resync", R"({"confirm_workspace_id":7,"target_account_id":9})", V},
        {admin({"reapprove", "7", "--target-account", "9", "--confirm-workspace", "7", "--version", V,
                "--operation", "0F8FAD5B-D9CB-469F-A165-70867728950E"}),
         "POST", base + "/7/actions/reapprove",
         R"({"confirm_workspace_id":7,"original_operation_id":")" + U + R"(","target_account_id":9})", V},
        {admin({"transfer", "7", "--target-account", "9", "--confirm-workspace", "7", "--version", V,
                "--plan-version", PV, "--monthly-price", "0009.95", "--start-billing"}),
         "POST", base + "/7/actions/transfer",
         R"({"confirm_workspace_id":7,"monthly_price_excl":"0009.95","plan_version":")" + PV +
             R"(","start_billing":true,"target_account_id":9})",
         V},
    };
    for (const Case& c : cases) {
        Ready r(c.args);
        // Ready has already recorded any failure, so the case is skipped rather than dereferencing
        // a missing plan.
        if (!r.prepared.plan.ok() || !r.prepared.plan.value()) continue;
        const Plan& plan = r.plan();
        EXPECT_EQ(plan.method, c.method) << c.path;
        EXPECT_EQ(plan.path, c.path);
        EXPECT_EQ(plan.body ? compact(*plan.body) : "", c.body) << c.path;
        const auto it = plan.headers.find("If-Match");
        EXPECT_EQ(it == plan.headers.end() ? "" : it->second, c.if_match) << c.path;
        // The account string "42" becomes the number 42 in the plan.
        EXPECT_EQ(plan.account, 42);
    }
    // --dry-run only sets the flag and leaves the path unchanged.
    Ready dry(admin({"get", "7", "--dry-run"}));
    EXPECT_TRUE(dry.plan().dry_run);
    EXPECT_EQ(dry.plan().path, base + "/7");
}

// --- list pages ------------------------------------------------------------------

json::Value page(const std::vector<std::int64_t>& ids, std::string_view next) {
    json::Value rows = json::Value::array();
    for (std::int64_t id : ids) rows.push(row_json(id));
    json::Value answer = json::Value::object();
    answer.set("data", std::move(rows));
    // "-" leaves meta out entirely. Any other value is spliced in as raw JSON text, so callers
    // must quote string cursors themselves.
    if (next != "-") answer.set("meta", parse(std::string(R"({"next_cursor":)") + std::string(next) + "}"));
    return answer;
}

TEST(WorkspaceList, PagesAndCursors) {
    struct Case {
        std::vector<std::int64_t> ids;
        std::string next;  // JSON text; "-": no meta
        std::int64_t cursor;
        bool accepted;
    };
    // With limit 2, ids must rise strictly and start above the cursor. A non-null next_cursor must
    // be the last id as a canonical decimal string, and only on a full page. For example, cursor
    // 40 with ids 41 and 45 takes "45", while 40 and 45 fail.
    const Case cases[] = {
        {{}, "null", 0, true},
        {{}, R"("1")", 0, false},
        {{1, 2}, R"("2")", 0, true},
        {{41, 45}, R"("45")", 40, true},
        {{40, 45}, R"("45")", 40, false},  // the first id must lie above the cursor
        {{1}, R"("1")", 0, false},         // not a full page
        {{1, 2}, "2", 0, false},
        {{1, 2}, R"("3")", 0, false},
        {{1, 2}, R"("02")", 0, false},
        {{2, 1}, "null", 0, false},
        {{1, 1}, "null", 0, false},
        {{1, 2, 3}, "null", 0, false},  // more than the limit
        {{1, 2}, "-", 0, false},
        {{1, 2}, R"({})", 0, false},
    };
    for (const Case& c : cases) {
        Ready r(admin({"list", "--limit", "2", "--cursor", std::to_string(c.cursor)}));
        auto projected = r.plan().project(page(c.ids, c.next));
        EXPECT_EQ(projected.ok(), c.accepted) << c.next << " after " << c.cursor;
        if (!projected.ok()) {
            EXPECT_EQ(projected.error().message(), kBad);
            continue;
        }
        // meta.next_cursor is passed through exactly as received, and every row is kept.
        EXPECT_EQ(compact(projected.value()["meta"]), R"({"next_cursor":)" + c.next + "}");
        EXPECT_EQ(projected.value()["data"].size(), c.ids.size());
    }
    Ready r(admin({"list"}));
    // An answer without data, or one that is not an object, cannot be projected.
    EXPECT_FALSE(r.plan().project(parse(R"({"meta":{"next_cursor":null}})")).ok());
    EXPECT_FALSE(r.plan().project(parse("[]")).ok());
}

TEST(WorkspaceList, NextMovesTheCursorUpOnly) {
    Ready r(admin({"list", "--limit", "2", "--cursor", "5"}));
    Plan& plan = r.plan();
    // next must move strictly above the current cursor 5, written as a canonical decimal with no
    // sign or leading zero. The refusals carry code 4.
    for (std::string_view refused : {"5", "4", "06", "+7", "abc", ""}) {
        auto s = plan.next(refused);
        ASSERT_FALSE(s.ok()) << refused;
        EXPECT_EQ(s.error().code(), 4);
    }
    ASSERT_TRUE(plan.next("9").ok());
    // After a successful next, both page_path and the List kind's stored cursor reflect 9, and the
    // limit of 2 is kept.
    EXPECT_EQ(plan.page_path(), "/admin/workspace/workspaces?limit=2&cursor=9");
    EXPECT_EQ(std::get<Kind::List>(plan.kind.value).cursor, 9);

    Ready get(admin({"get", "7"}));
    // A single-Workspace plan has no next page.
    EXPECT_FALSE(get.plan().next("9").ok());
}

// --- one Workspace and transfer plans ---------------------------------------------

TEST(WorkspaceGet, RowAndEtag) {
    Ready r(admin({"get", "7"}));
    const Plan& plan = r.plan();
    json::Value answer = json::Value::object();
    answer.set("data", row_json(7));
    auto bare = plan.project(answer);
    ASSERT_TRUE(bare.ok());
    // With no meta in the answer, none is added to the projection.
    EXPECT_EQ(bare.value().find("meta"), nullptr);

    struct Case {
        std::string etag;
        bool accepted;
    };
    // The etag must name V, quoted or bare, and is echoed as received. A weak W/ form or another
    // version is refused.
    const Case cases[] = {
        {"\"" + V + "\"", true}, {V, true}, {"\"" + PV + "\"", false}, {"W/\"" + V + "\"", false},
    };
    for (const Case& c : cases) {
        json::Value tagged = answer;
        tagged.set("meta", parse(R"({"etag":)" + json::quote(c.etag) + "}"));
        auto projected = plan.project(tagged);
        ASSERT_EQ(projected.ok(), c.accepted) << c.etag;
        if (c.accepted) {
            EXPECT_EQ(projected.value()["meta"]["etag"].as_string(), c.etag);
        }
    }
    json::Value numeric = answer;
    // A numeric etag is refused.
    numeric.set("meta", parse(R"({"etag":7})"));
    EXPECT_FALSE(plan.project(numeric).ok());

    json::Value other = json::Value::object();
    other.set("data", row_json(8));
    // The row must be the requested Workspace 7.
    EXPECT_FALSE(plan.project(other).ok());
}

// A transfer plan for Workspace 7 from account 5 to 9. Only the monthly price, items and
// target_internal vary between cases.
json::Value transfer_answer(std::string_view monthly, std::string_view items, bool internal = false) {
    return parse(R"({"data":{"workspace_id":7,"target_account_id":9,"source_account_id":5,"start_billing":false,
        "target_internal":)" + std::string(internal ? "true" : "false") +
                 R"(,"currency":"EUR","original_invoices_preserved":true,"past_adjustments_preserved":true,
        "registrar_ownership_changed":false,"effective_on":"2027-01-01","workspace_version":")" +
                 V + R"(","plan_version":")" + PV + R"(","monthly_price_excl":")" + std::string(monthly) +
                 R"(","items":)" + std::string(items) + "}}");
}

// more is raw text spliced before the closing brace, so it must start with a comma.
std::string item(int id, std::string_view price, bool free, std::string_view more = "") {
    return R"({"source_item_id":)" + std::to_string(id) + R"(,"subject_id":7,"kind":"mailbox","price_excl":")" +
           std::string(price) + R"(","free_after_transfer":)" + (free ? "true" : "false") + std::string(more) +
           "}";
}

TEST(WorkspaceTransferPlan, PricesAddUpToTheCent) {
    struct Case {
        std::string monthly;
        std::string items;
        bool internal;
        bool accepted;
    };
    // The monthly price must equal the sum of the non-free item prices, to the cent: 9.95 + 09.95
    // = 19.90, so 19.91 fails. Free items add nothing, so 0.00 passes over a free 4.00 while 0.01
    // fails. An internal target cannot carry a paid item. The rest fail on a repeated
    // source_item_id, an impossible date, a missing kind, or a negative product_id.
    const Case cases[] = {
        {"0.00", "[]", false, true},
        {"000.00", "[" + item(1, "4.00", true) + "]", true, true},
        {"0.01", "[" + item(1, "4.00", true) + "]", false, false},
        {"19.90", "[" + item(1, "9.95", false) + "," + item(2, "09.95", false) + "]", false, true},
        {"19.91", "[" + item(1, "9.95", false) + "," + item(2, "09.95", false) + "]", false, false},
        {"9.95", "[" + item(1, "9.95", false) + "]", true, false},  // paid item for an internal target
        {"9.95", "[" + item(1, "9.95", false) + "," + item(1, "0.00", true) + "]", false, false},
        {"9.95", "[" + item(1, "9.95", false, R"(,"ends_on":null,"prepaid_until":"2027-02-30")") + "]", false,
         false},
        {"9.95", "[" + item(1, "9.95", false, R"(,"product_id":null,"ends_on":"2027-02-28")") + "]", false, true},
        {"9.95", R"([{"source_item_id":1,"subject_id":7,"price_excl":"9.95","free_after_transfer":false}])", false,
         false},
        {"9.95", "[" + item(1, "9.95", false, R"(,"product_id":-1)") + "]", false, false},
    };
    Ready r(admin({"transfer-plan", "7", "--target-account", "9"}));
    for (const Case& c : cases) {
        auto projected = r.plan().project(transfer_answer(c.monthly, c.items, c.internal));
        EXPECT_EQ(projected.ok(), c.accepted) << c.monthly << " " << c.items;
        if (!projected.ok()) {
            // Every transfer plan refusal carries code 4.
            EXPECT_EQ(projected.error().code(), 4);
        }
    }
    // Optional item keys the server left out stay out.
    auto shown = r.plan().project(transfer_answer("9.95", "[" + item(1, "9.95", false, R"(,"x":1)") + "]"));
    ASSERT_TRUE(shown.ok());
    // The unknown "x" is dropped, and the expected text lists the item's keys alphabetically.
    EXPECT_EQ(compact(shown.value()["data"]["items"]),
              R"([{"free_after_transfer":false,"kind":"mailbox","price_excl":"9.95","source_item_id":1,)"
              R"("subject_id":7}])");

    std::string many = "[";
    // 10001 free items at 0.00 still sum correctly, so the refusal comes from the item count.
    for (int i = 1; i <= 10001; ++i) many += (i > 1 ? "," : "") + item(i, "0.00", true);
    many += "]";
    EXPECT_FALSE(r.plan().project(transfer_answer("0.00", many)).ok());
}

// --- previews and receipts ---------------------------------------------------------

Words action(const std::string& word, Words more = {}) {
    // A complete action line for Workspace 7, moving toward account 9 with version V. more appends
    // flags such as --dry-run.
    Words args = admin({word, "7", "--target-account", "9", "--confirm-workspace", "7", "--version", V});
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// An operation record with id OP for account 42. Its action names the word, and status defaults to
// queued.
std::string operation(const std::string& word, std::string_view status = "queued") {
    return R"({"id":")" + OP + R"(","account_id":42,"action":"admin.workspace.workspaces.)" + word +
           R"(","status":")" + std::string(status) + R"(","created_at":"x"})";
}

TEST(WorkspaceActions, Previews) {
    struct Case {
        Words args;
        std::string data;
        bool accepted;
    };
    const Words transfer = action("transfer", {"--plan-version", PV, "--monthly-price", "9.95", "--dry-run"});
    const std::string head = R"("dry_run":true,"account_id":42,"action":"admin.workspace.workspaces.)";
    // A preview needs dry_run, account_id 42 and an action that matches the command. A suspend
    // plan needs a boolean billing_changed. A transfer plan must repeat --monthly-price exactly as
    // typed, so "09.95" fails against "9.95" though the value is equal.
    const Case cases[] = {
        {action("suspend", {"--dry-run"}), "{" + head + R"(suspend","plan":{"workspace_id":7,"billing_changed":false}})",
         true},
        {action("suspend", {"--dry-run"}), "{" + head + R"(suspend","plan":{"workspace_id":7,"billing_changed":null}})",
         false},
        {action("suspend", {"--dry-run"}), "{" + head + R"(suspend","plan":{"workspace_id":7}})", false},
        {action("suspend", {"--dry-run"}), "{" + head + R"(resume","plan":{"workspace_id":7,"billing_changed":false}})",
         false},
        {action("suspend", {"--dry-run"}),
         R"({"dry_run":true,"account_id":9,"action":"admin.workspace.workspaces.suspend","plan":{"workspace_id":7,"billing_changed":false}})",
         false},
        {action("reapprove", {"--operation", U, "--dry-run"}), "{" + head + R"(reapprove","plan":{"workspace_id":7}})",
         true},
        {transfer,
         "{" + head +
             R"(transfer","plan":{"workspace_id":7,"target_account_id":9,"monthly_price_excl":"9.95","original_invoices_preserved":true}})",
         true},
        {transfer,
         "{" + head +
             R"(transfer","plan":{"workspace_id":7,"target_account_id":9,"monthly_price_excl":"09.95","original_invoices_preserved":true}})",
         false},
    };
    for (const Case& c : cases) {
        Ready r(c.args);
        auto projected = r.plan().project(parse(R"({"data":)" + c.data + "}"));
        EXPECT_EQ(projected.ok(), c.accepted) << c.data;
        if (!projected.ok()) {
            EXPECT_EQ(projected.error().message(), kBad);
        }
    }
}

std::string row_text(std::string_view status, std::string_view account = "9") {
    json::Value row = row_json(7);
    row.set("status", json::Value(status));
    // account is JSON text, so "null" yields a null account_id rather than the string.
    row.set("account_id", parse(account));
    std::string text = compact(row);
    return text.substr(0, text.size() - 1);  // left open for more members
}

TEST(WorkspaceActions, Receipts) {
    struct Case {
        Words args;
        std::string data;
        std::string operation;
        bool accepted;
    };
    const Words reapprove = action("reapprove", {"--operation", U});
    const Words transfer = action("transfer", {"--plan-version", PV, "--monthly-price", "9.95"});
    const std::string reapproved =
        R"({"workspace_id":7,"original_operation_id":")" + U + R"(","billing_changed":false,"dry_run":false,)"
        R"("task_intent_id":")" + OP + R"(")";
    const std::string transferred = R"({"id":7,"account_id":9,"monthly_price_excl":"9.95","transfer_id":")" + U +
                                    R"(","version":")" + PV +
                                    R"(","original_invoices_preserved":true,"past_adjustments_preserved":true,)"
                                    R"("registrar_ownership_changed":false)";
    // The row must belong to target account 9 and carry a boolean billing_changed. The operation
    // must match the command and be queued or requiring approval, not pending or null.
    // tessilon-resync needs positive, distinct, integer task ids and refuses a null
    // task_intent_id. reapprove and transfer need a non-empty task_ids, reapprove needs the
    // lowercase original operation, and replayed must be boolean when present.
    const Case cases[] = {
        {action("suspend"), row_text("suspended") + R"(,"billing_changed":false,"task_ids":[]})",
         operation("suspend"), true},
        {action("suspend"), row_text("suspended") + R"(,"billing_changed":false,"task_ids":[]})",
         operation("suspend", "pending"), false},
        {action("suspend"), row_text("suspended") + R"(,"billing_changed":false,"task_ids":[]})",
         operation("suspend", "requires_approval"), true},
        {action("suspend"), row_text("suspended") + R"(,"billing_changed":false,"task_ids":[]})",
         operation("resume"), false},
        {action("suspend"), row_text("suspended") + R"(,"billing_changed":false,"task_ids":[]})", "null", false},
        {action("suspend"), row_text("suspended", "null") + R"(,"billing_changed":false,"task_ids":[]})",
         operation("suspend"), false},
        {action("suspend"), row_text("suspended", "8") + R"(,"billing_changed":false,"task_ids":[]})",
         operation("suspend"), false},
        {action("suspend"), row_text("suspended") + R"(,"task_ids":[]})", operation("suspend"), false},
        {action("resume"), row_text("suspended") + R"(,"billing_changed":false,"task_ids":[1]})",
         operation("resume"), false},
        {action("resume"), row_text("active") + R"(,"billing_changed":false,"task_ids":[1,2]})",
         operation("resume"), true},
        {action("tessilon-resync"), row_text("syncing") + R"(,"billing_changed":false,"task_ids":[1]})",
         operation("tessilon-resync"), true},
        {action("tessilon-resync"), row_text("syncing") + R"(,"billing_changed":false,"task_ids":[1],)"
                                    R"("task_intent_id":null})",
         operation("tessilon-resync"), false},
        {action("tessilon-resync"), row_text("syncing") + R"(,"billing_changed":false,"task_ids":[0]})",
         operation("tessilon-resync"), false},
        {action("tessilon-resync"), row_text("syncing") + R"(,"billing_changed":false,"task_ids":[1.5]})",
         operation("tessilon-resync"), false},
        {action("tessilon-resync"), row_text("syncing") + R"(,"billing_changed":false,"task_ids":[2,2]})",
         operation("tessilon-resync"), false},
        {action("tessilon-resync"), row_text("syncing") + R"(,"billing_changed":false})",
         operation("tessilon-resync"), false},
        {reapprove, reapproved + R"(,"task_ids":[3]})", operation("reapprove"), true},
        {reapprove, reapproved + R"(,"task_ids":[]})", operation("reapprove"), false},
        {reapprove,
         R"({"workspace_id":7,"original_operation_id":")" + std::string("0F8FAD5B-D9CB-469F-A165-70867728950E") +
             R"(","billing_changed":false,"dry_run":false,"task_intent_id":")" + OP + R"(","task_ids":[3]})",
         operation("reapprove"), false},
        {transfer, transferred + R"(,"task_ids":[3]})", operation("transfer"), true},
        {transfer, transferred + R"(,"replayed":true,"task_ids":[3]})", operation("transfer"), true},
        {transfer, transferred + R"(,"replayed":null,"task_ids":[3]})", operation("transfer"), false},
        {transfer, transferred + R"(,"task_ids":[]})", operation("transfer"), false},
    };
    for (const Case& c : cases) {
        Ready r(c.args);
        // The data and the operation record are wrapped together, as the server's answer would be.
        auto projected = r.plan().project(parse(R"({"data":)" + c.data + R"(,"operation":)" + c.operation + "}"));
        EXPECT_EQ(projected.ok(), c.accepted) << c.args[3] << " " << c.data << " " << c.operation;
        if (!projected.ok()) {
            EXPECT_EQ(projected.error().message(), kBad);
            continue;
        }
        // The operation is shown reduced, with its id as received.
        EXPECT_EQ(projected.value()["operation"].size(), 4U);
        EXPECT_EQ(projected.value()["operation"]["id"].as_string(), OP);
    }

    std::string thousand = "[";
    for (int i = 1; i <= 1001; ++i) thousand += (i > 1 ? "," : "") + std::to_string(i);
    thousand += "]";
    // A tessilon-resync receipt with 1001 task ids and status "x" must be refused.
    Ready r(action("tessilon-resync"));
    EXPECT_FALSE(r.plan()
                     .project(parse(R"({"data":)" + row_text("x") + R"(,"billing_changed":false,"task_ids":)" +
                                    thousand + R"(},"operation":)" + operation("tessilon-resync") + "}"))
                     .ok());
}

}  // namespace
