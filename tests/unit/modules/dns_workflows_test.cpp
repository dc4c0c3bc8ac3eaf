/*
 * Tests for the DNS record, change-plan, schedule and webhook workflow module, driven through the
 * same command-line parsing the tool uses. Each command is turned into a Plan by `prepare_plan`,
 * and the tests check the request it describes: method, path, body, headers, route and version
 * handling. Further groups check the value validators, the row reducers and `Plan::project`, which
 * verifies a server answer against the plan and keeps only the members allowed to be shown. The
 * last groups cover the confirm-guarded change commands and `execute` against a fake transport,
 * which answers requests strictly in the order its replies were queued. Most refusals must carry
 * one shared message with exit code 2 and no problem details.
 */
#include "modules/dns_workflows/dns_workflows.hpp"
#include "modules/dns_workflows/original_plans.hpp"

#include <date/date.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/client.hpp"
#include "state/credentials.hpp"
#include "state/intents.hpp"
#include "cli/inventory.hpp"
#include "core/io.hpp"
#include "core/json.hpp"
#include "support/test_app.hpp"
#include "core/text.hpp"
#include "engine/workflow.hpp"

namespace {

using dns_workflows::Plan;
using dns_workflows::PlanKind;
using dns_workflows::Route;
using dns_workflows::RowKind;
using dns_workflows::Zone;
using Words = std::vector<std::string>;

// The module's single refusal text. Most refusals here must match it exactly, and
// `DnsValues.ModuleError` pins its length at 138 bytes, so any change to the wording also breaks
// that count.
const std::string kInvalid =
    "Use the exact DNS zone, record or webhook, supported bounded input and the current reviewed ETag. An "
    "unverified response is not displayed.";
// Refusal for an ID that would not stay a single URL path segment, as the cases "a/b", "..", "a?b"
// and "a%2Fb" show; it is distinct from kInvalid and is checked after the general shape of the
// value.
const std::string kSegment = "Provide a single safe resource ID.";
// Refusal for percent-encoding repeated too many layers deep; the zone case in the refusal table
// encodes '%' as "%25" again and again before a final "%2F".
const std::string kNested = "Excessively nested URL encoding is refused.";
// Version text used as the ETag in every case: 64 lowercase hex characters. Upper-casing it,
// dropping its first character or appending one more are all refused, so both its length and its
// case are checked.
const std::string V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";
// Lowercase UUIDs used as plan, webhook, operation and mutation IDs. Their upper-case forms are
// refused wherever an ID is compared.
const std::string U = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string U2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A parse failure is recorded as a non-fatal test failure that shows the text, and a default Value
// is returned so the caller's later assertions still run.
json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

// Every comparison is made on compact text. The expected texts in this file list object members in
// alphabetical order whatever order the input used, so any new expected string must be written in
// that order.
std::string compact(const json::Value& v) { return json::write_compact(v); }

// An RFC 3339 text for now plus the given seconds, at whole seconds.
std::string utc_in(std::int64_t seconds) {
    // Flooring to whole seconds keeps fractions out of the text, so "%FT%TZ" gives a plain
    // "YYYY-MM-DDTHH:MM:SSZ". Times must be built from the real clock because schedule times are
    // checked against the current instant.
    const auto t = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                   std::chrono::seconds(seconds);
    return date::format("%FT%TZ", t);
}

// A copy of value with the member at a dotted path replaced by the JSON
// text, or removed when the text is empty.
json::Value with(const json::Value& value, std::string_view dotted, std::string_view replacement) {
    json::Value out = value;
    json::Value* at = &out;
    // Walks the dotted path one segment per pass. For example "data.0.ttl" finds "data" in the
    // object, takes element 0 of that array, and then sets or erases "ttl" there.
    for (std::size_t start = 0;;) {
        const std::size_t dot = dotted.find('.', start);
        // With no dot left, npos is passed as the substring length, which takes the rest of the
        // path as the last key.
        const std::string key(dotted.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) {
            // An empty replacement means "remove the member". A case that wants an empty JSON
            // string must therefore pass the two-character text "" rather than nothing.
            if (replacement.empty()) {
                at->erase(key);
            } else {
                at->set(key, parse(replacement));
            }
            return out;
        }
        // A segment inside an array is read as a decimal index, which is how paths like
        // "data.changes.2.action" reach a single row.
        if (at->is_array()) {
            at = &at->as_array()[std::stoul(key)];
        } else {
            at = at->find(key);
        }
        // A missing intermediate member records a failure and returns the copy as far as it was
        // edited, so the caller then tests the unchanged answer.
        if (at == nullptr) {
            ADD_FAILURE() << "no member " << dotted;
            return out;
        }
        start = dot + 1;
    }
}

// A module refusal is recognised by three things at once: the exact message, exit code 2, and no
// problem details attached.
void expect_refusal(const error::Error& e, const std::string& message) {
    EXPECT_EQ(e.message(), message);
    EXPECT_EQ(e.code(), 2);
    EXPECT_FALSE(e.problem().has_value());
}

// ---------------------------------------------------------------- preparing from a command line

Result<std::optional<Plan>> prepare_parsed(const inventory::Parsed& parsed, const std::string& stdin_text,
                                           const std::string& account) {
    // Only a run command can be prepared. The stdin text becomes the reader, so "--from-file -"
    // reads the case's document, and the portal origin is fixed for every plan.
    EXPECT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
    io::StringReader reader(stdin_text);
    modules::PrepareInput in{parsed.path, parsed.leaf, parsed.arguments, account, "https://portal.example", reader};
    return dns_workflows::prepare_plan(in);
}

// Holds the parse together with the plan built from it. The initialiser list reads `parsed` while
// building `plan`, which works only because `parsed` is declared first and members are initialised
// in declaration order.
struct Prepared {
    inventory::Parsed parsed;
    Result<std::optional<Plan>> plan;

    Prepared(const Words& args, const std::string& stdin_text, const std::string& account)
        : parsed(inventory::parse(args)), plan(prepare_parsed(parsed, stdin_text, account)) {}
};

// Account "42" is the default, and every plan check expects it back as `plan.account`.
Prepared prepare(const Words& args, const std::string& stdin_text = "", const std::string& account = "42") {
    return Prepared(args, stdin_text, account);
}

// On failure this returns one shared, default-built Plan instead of crashing, so the field checks
// that follow still run and report mismatches against empty values.
Plan& plan_of(Prepared& p) {
    static Plan kNone;
    if (!p.plan.ok()) {
        ADD_FAILURE() << p.plan.error().message();
        return kNone;
    }
    if (!p.plan.value().has_value()) {
        ADD_FAILURE() << "not claimed";
        return kNone;
    }
    return *p.plan.value();
}

// Builds a Words vector from a braced list, so the range-for below iterates over a list whose
// elements all have one type.
Words line(std::initializer_list<std::string> words) { return Words(words); }

// One command that must be refused. The stdin text feeds "--from-file -" or "--input -", and the
// account defaults to the valid "42".
struct RefusalCase {
    Words args;
    std::string message;
    std::string stdin_text = "";
    std::string account = "42";
};

TEST(DnsPrepare, InputIsRefusedBeforeAnyRequest) {
    // One hour ahead, which lies inside the window allowed for a schedule time.
    const std::string soon = utc_in(3600);
    // The account is validated before anything else. "00123", "+5" and "0" are refused, and with
    // account "05" even the zone "a/b" gives kInvalid instead of kSegment. Limits must lie between
    // 1 and 100 and "--cursor" is never accepted. Zones refuse leading zeros, tabs, all-dot text
    // and 254 characters. Record values must fit their type: no leading-zero octet, no IPv6 in an
    // A record, no zero-width space. TTL 59 and port 65536 are refused, and record IDs must be
    // canonical decimals.
    const RefusalCase cases[] = {
        // The account comes first, even when the rest is wrong too.
        {{"dns", "records", "list", "example.com"}, kInvalid, "", "00123"},
        {{"dns", "records", "list", "example.com"}, kInvalid, "", "+5"},
        {{"dns", "records", "list", "example.com"}, kInvalid, "", "0"},
        {{"dns", "records", "list", "a/b"}, kInvalid, "", "05"},
        // Paging.
        {{"dns", "records", "list", "example.com", "--limit", "0"}, kInvalid},
        {{"dns", "records", "list", "example.com", "--limit", "101"}, kInvalid},
        {{"dns", "records", "create", "example.com", "--name", "w", "--type", "A", "--value", "192.0.2.1", "--limit",
          "-5"},
         kInvalid},
        {{"webhooks", "list", "--limit", "0"}, kInvalid},
        {{"webhooks", "list", "--cursor", "next"}, kInvalid},
        {{"dns", "schedules", "get", "example.com", "--cursor", "c"}, kInvalid},
        // Zones.
        {{"dns", "records", "list", "042"}, kInvalid},
        {{"dns", "records", "list", "..."}, kInvalid},
        {{"dns", "records", "list", "a/b"}, kSegment},
        {{"dns", "records", "list", ".."}, kSegment},
        {{"dns", "records", "list", "a%2525252525252525252Fb"}, kNested},
        {{"dns", "records", "list", "a\tb"}, kInvalid},
        {{"dns", "records", "list", std::string(254, 'a')}, kInvalid},
        // Record writes.
        {{"dns", "records", "update", "example.com", "7", "--value", "192.0.2.9"}, kInvalid},
        {{"dns", "records", "create", "example.com", "--name", "www", "--type", "ALIAS", "--value", "x"}, kInvalid},
        {{"dns", "records", "create", "example.com", "--name", "www", "--type", "A", "--value", "192.0.2.01"},
         kInvalid},
        {{"dns", "records", "create", "example.com", "--name", "www", "--type", "A", "--value", "::1"}, kInvalid},
        {{"dns", "records", "create", "example.com", "--name", "www", "--type", "AAAA", "--value", "192.0.2.1"},
         kInvalid},
        {{"dns", "records", "create", "example.com", "--name", "www", "--type", "A", "--value", "192.0.2.1", "--ttl",
          "59"},
         kInvalid},
        {{"dns", "records", "create", "example.com", "--name", "www", "--type", "A", "--value", "192.0.2.1", "--ttl",
          "-1"},
         kInvalid},
        {{"dns", "records", "create", "example.com", "--name", "mx", "--type", "MX", "--value", "mx.example.net",
          "--priority", "-2"},
         kInvalid},
        {{"dns", "records", "create", "example.com", "--name", "s", "--type", "SRV", "--value", "x", "--port",
          "65536"},
         kInvalid},
        {{"dns", "records", "create", "example.com", "--name", "www", "--type", "TXT", "--value", "a\xE2\x80\x8B"},
         kInvalid},
        {{"dns", "records", "create", "example.com", "--name", "www", "--type", "A", "--value", "192.0.2.1",
          "--version", "ABC"},
         kInvalid},
        {{"dns", "records", "delete", "example.com", "x"}, kInvalid},
        {{"dns", "records", "delete", "example.com", "07"}, kInvalid},
        {{"dns", "records", "delete", "042", "7"}, kInvalid},
        // Exports.
        {{"dns", "records", "export", "example.com", "--format", "BIND", "--file", "z.txt"}, kInvalid},
        {{"dns", "records", "export", "example.com", "--file", "-"}, kInvalid},
        {{"dns", "records", "export", "example.com"}, kInvalid},
        {{"dns", "records", "export", "example.com", "--file", "z.txt", "--dry-run"}, kInvalid},
        // Writes whose version is required.
        {{"dns", "change-plans", "apply", U}, kInvalid},
        {{"dns", "change-plans", "apply", text::ascii_upper(U), "--version", V}, kInvalid},
        {{"dns", "schedules", "pause", "example.com"}, kInvalid},
        {{"dns", "schedules", "cancel", "example.com", "--version", V + "0"}, kInvalid},
        {{"webhooks", "update", U}, kInvalid},
        {{"webhooks", "delete", text::ascii_upper(U), "--version", V}, kInvalid},
        {{"webhooks", "deliveries", "not-a-uuid"}, kInvalid},
        // A missing version is reported before the document is even read.
        {{"dns", "schedules", "set", "example.com", "--from-file", "/nonexistent/plan.json"}, kInvalid},
        // Documents.
        {{"dns", "change-plans", "create"}, kInvalid},
        {{"dns", "change-plans", "create", "--from-file", "-"}, kInvalid, R"({"zone":"example.com","changes":[]})"},
        {{"dns", "change-plans", "create", "--from-file", "-"},
         kInvalid,
         R"({"zone":"example.com","dry_run":true,"changes":[{"action":"delete","id":1}]})"},
        {{"dns", "change-plans", "create", "--from-file", "-"},
         kInvalid,
         R"({"zone":"00123","changes":[{"action":"delete","id":1}]})"},
        {{"dns", "change-plans", "create", "--from-file", "-"},
         kSegment,
         R"({"zone":"a/b","changes":[{"action":"delete","id":1}]})"},
        {{"dns", "schedules", "set", "example.com", "--from-file", "-", "--version", V},
         kInvalid,
         R"({"changes":[{"action":"delete","id":1}]})"},
        {{"dns", "schedules", "set", "example.com", "--from-file", "-", "--version", V, "--at", utc_in(-60)},
         kInvalid,
         R"({"changes":[{"action":"delete","id":1}]})"},
        {{"dns", "schedules", "set", "example.com", "--from-file", "-", "--version", V, "--at", soon},
         kInvalid,
         R"({"changes":[{"action":"delete","id":1}],"zone":"example.com"})"},
        {{"dns", "schedules", "resume", "example.com", "--version", V, "--at", utc_in(31 * 86400)}, kInvalid},
        {{"webhooks", "update", U, "--version", V, "--set", "name="}, kInvalid},
        {{"webhooks", "update", U, "--version", V, "--set", "enabled=\"yes\""}, kInvalid},
        {{"webhooks", "update", U, "--version", V, "--set", "url=https://example.net"}, kInvalid},
        {{"webhooks", "update", U, "--version", V, "--set", "dry_run=true"}, kInvalid},
    };
    // Each case must fail before any plan is returned. The joined words become the trace, so a
    // failing case is easy to find.
    for (const RefusalCase& c : cases) {
        std::string joined;
        for (const auto& w : c.args) joined += w + " ";
        SCOPED_TRACE(joined);
        Prepared p = prepare(c.args, c.stdin_text, c.account);
        // When a case is unexpectedly accepted, the message shows the planned path, or "not
        // claimed" when no plan was produced.
        ASSERT_FALSE(p.plan.ok()) << (p.plan.value() ? p.plan.value()->path : "not claimed");
        expect_refusal(p.plan.error(), c.message);
    }
}

TEST(DnsPrepare, CommandsOfOtherModulesAreNotClaimed) {
    // None of these commands belongs to this module. They must come back ok with an empty optional
    // even though the account "not an account" is invalid, which shows a command is claimed before
    // the account is looked at.
    for (const Words& args : {line({"dns", "zones", "list"}), line({"webhooks", "create"}),
                              line({"webhooks", "signing-key", U}), line({"dns", "nameserver-changes", "get", U}),
                              line({"domains", "changes", "get", U})}) {
        Prepared p = prepare(args, "", "not an account");
        ASSERT_TRUE(p.plan.ok()) << p.parsed.path << ": " << p.plan.error().message();
        EXPECT_FALSE(p.plan.value().has_value()) << p.parsed.path;
    }
}

// Expected request for one command. An empty `body` means no body, an empty `if_match` means no
// If-Match header, and `stdin_text` is what "--from-file -" reads.
struct PlanCase {
    Words args;
    PlanKind kind;
    std::string method;
    std::string path;
    std::string body;  // compact JSON; empty: no body
    std::string if_match;  // empty: no header
    std::string stdin_text = "";
};

TEST(DnsPrepare, PlansSayExactlyWhatIsSent) {
    // Two hours ahead, used as the "--at" that overrides the document's own time.
    const std::string soon = utc_in(7200);
    // Ten minutes ahead, the time carried inside `document`. It is kept when "--at" is not given.
    const std::string later = utc_in(600);
    // A schedule document with a TXT update whose value is empty. Documents may carry that, while
    // the command line refuses an empty "--value".
    const std::string document =
        R"({"changes":[{"action":"update","id":9,"type":"txt","value":""}],"execute_at":")" + later + R"("})";
    // Zones are lower-cased and trailing dots are dropped, and non-ASCII zones are sent as
    // percent-encoded UTF-8. Export defaults to the bind format. A create adds TTL 3600 when none
    // is given and upper-cases the type. A record write sends "--version" as a quoted If-Match,
    // while apply, schedule and webhook writes send it bare. A change plan moves
    // `expected_version` into the body but keeps the zone text as typed, and a delete sends "{}".
    // "--set" members are merged over the webhook file.
    const PlanCase cases[] = {
        {{"dns", "records", "list", "Example.COM."}, PlanKind::RecordsList, "GET", "/dns/zones/example.com/records", "",
         ""},
        {{"dns", "records", "list", "123"}, PlanKind::RecordsList, "GET", "/dns/zones/123/records", "", ""},
        {{"dns", "records", "list", "b\xC3\xBC" "cher.example"}, PlanKind::RecordsList, "GET",
         "/dns/zones/b%C3%BCcher.example/records", "", ""},
        {{"dns", "records", "export", "example.com", "--file", "zone.txt"}, PlanKind::RecordsExport, "GET",
         "/dns/zones/example.com/export?format=bind", "", ""},
        {{"dns", "records", "export", "example.com", "--file", "zone.csv", "--format", "csv"},
         PlanKind::RecordsExport, "GET", "/dns/zones/example.com/export?format=csv", "", ""},
        {{"dns", "records", "create", "example.com", "--name", "mail", "--type", "MX", "--value", "mx.example.net",
          "--priority", "10"},
         PlanKind::RecordWrite, "POST", "/dns/zones/example.com/records",
         R"({"name":"mail","priority":10,"ttl":3600,"type":"MX","value":"mx.example.net"})", ""},
        {{"dns", "records", "create", "example.com", "--name", "_sip._tcp", "--type", "srv", "--value", "sip",
          "--priority", "0", "--weight", "5", "--port", "5060", "--ttl", "1", "--version", "\"" + V + "\""},
         PlanKind::RecordWrite, "POST", "/dns/zones/example.com/records",
         R"({"name":"_sip._tcp","port":5060,"priority":0,"ttl":1,"type":"SRV","value":"sip","weight":5})",
         "\"" + V + "\""},
        {{"dns", "records", "update", "example.com", "7", "--name", "www", "--type", "a", "--value", "192.0.2.9"},
         PlanKind::RecordWrite, "PATCH", "/dns/zones/example.com/records/7",
         R"({"name":"www","ttl":3600,"type":"A","value":"192.0.2.9"})", ""},
        {{"dns", "records", "update", "example.com", "7", "--name", "www", "--type", "aaaa", "--value", "2001:db8::1",
          "--version", V},
         PlanKind::RecordWrite, "PATCH", "/dns/zones/example.com/records/7",
         R"({"name":"www","ttl":3600,"type":"AAAA","value":"2001:db8::1"})", "\"" + V + "\""},
        {{"dns", "records", "delete", "example.com", "0"}, PlanKind::RecordWrite, "DELETE",
         "/dns/zones/example.com/records/0", "{}", ""},
        {{"dns", "change-plans", "create", "--from-file", "-"}, PlanKind::ChangePlanCreate, "POST",
         "/dns/change-plans",
         R"({"changes":[{"action":"create","name":"www","type":"CNAME","value":"example.net."}],"expected_version":")" +
             V + R"(","zone":"Example.COM."})",
         "",
         R"({"zone":"Example.COM.","expected_version":")" + V +
             R"(","changes":[{"action":"create","name":"www","type":"cname","value":"example.net."}]})"},
        {{"dns", "change-plans", "apply", U, "--version", "\"" + V + "\""}, PlanKind::ChangePlanApply, "POST",
         "/dns/change-plans/" + U + "/apply", "{}", V},
        {{"dns", "schedules", "get", "example.com"}, PlanKind::Schedule, "GET",
         "/dns/zones/example.com/scheduled-change", "", ""},
        {{"dns", "schedules", "set", "example.com", "--from-file", "-", "--version", V, "--at", soon},
         PlanKind::Schedule, "PUT", "/dns/zones/example.com/scheduled-change",
         R"({"changes":[{"action":"update","id":9,"type":"TXT","value":""}],"execute_at":")" + soon + R"("})", V,
         document},
        {{"dns", "schedules", "set", "example.com", "--from-file", "-", "--version", V}, PlanKind::Schedule, "PUT",
         "/dns/zones/example.com/scheduled-change",
         R"({"changes":[{"action":"update","id":9,"type":"TXT","value":""}],"execute_at":")" + later + R"("})",
         V, document},
        {{"dns", "schedules", "pause", "example.com", "--version", V}, PlanKind::Schedule, "POST",
         "/dns/zones/example.com/scheduled-change/actions/pause", "{}", V},
        {{"dns", "schedules", "resume", "example.com", "--version", V, "--at", soon}, PlanKind::Schedule, "POST",
         "/dns/zones/example.com/scheduled-change/actions/resume", R"({"execute_at":")" + soon + R"("})", V},
        {{"dns", "schedules", "cancel", "example.com", "--version", V}, PlanKind::Schedule, "DELETE",
         "/dns/zones/example.com/scheduled-change", "{}", V},
        {{"webhooks", "list"}, PlanKind::Webhook, "GET", "/webhooks", "", ""},
        {{"webhooks", "deliveries", U}, PlanKind::Webhook, "GET", "/webhooks/" + U + "/deliveries", "", ""},
        {{"webhooks", "update", U, "--version", V}, PlanKind::Webhook, "PATCH", "/webhooks/" + U, "{}", V},
        {{"webhooks", "update", U, "--version", V, "--set", "enabled=true"}, PlanKind::Webhook, "PATCH",
         "/webhooks/" + U, R"({"enabled":true})", V},
        {{"webhooks", "update", U, "--version", V, "--from-file", "-", "--set", "dry_run=false"}, PlanKind::Webhook,
         "PATCH", "/webhooks/" + U, R"({"dry_run":false,"name":"Deploys"})", V, R"({"name":"Deploys"})"},
        {{"webhooks", "delete", U, "--version", V}, PlanKind::Webhook, "DELETE", "/webhooks/" + U, "{}", V},
    };
    // Each case checks the whole request: kind, method, path, account, body text and headers.
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        Prepared p = prepare(c.args, c.stdin_text);
        const Plan& plan = plan_of(p);
        EXPECT_EQ(plan.kind, c.kind);
        EXPECT_EQ(plan.method, c.method);
        EXPECT_EQ(plan.path, c.path);
        EXPECT_EQ(plan.account, "42");
        EXPECT_EQ(plan.body ? compact(*plan.body) : "", c.body);
        // Either no headers at all or exactly one If-Match, so no other header may appear in a
        // prepared plan.
        const dns_workflows::Headers headers =
            c.if_match.empty() ? dns_workflows::Headers{} : dns_workflows::Headers{{"If-Match", c.if_match}};
        EXPECT_EQ(plan.headers, headers);
        // The verb is the word after the group: position 1 for "webhooks ..." and position 2 for
        // "dns <group> ...".
        EXPECT_EQ(plan.verb, c.args[c.args[0] == "webhooks" ? 1 : 2]);
    }
}

// Checks the derived data a plan carries for later steps: the parsed zone, record ID, export
// format, plan or webhook ID, the route, and whether a version read must happen first.
TEST(DnsPrepare, KindData) {
    struct Case {
        Words args;
        std::optional<Zone> zone;
        std::optional<std::int64_t> record_id;
        std::string format, plan_id, webhook_id;
        Route route;
        bool needs_version_read;
    };
    // "0123.example." is not numeric, so it has no ID and loses its trailing dot. "77" becomes
    // Zone{77, "77"}. A format is kept as given. The largest int64 is accepted as a record ID. A
    // delete needs a version read only when "--version" is absent.
    const Case cases[] = {
        {{"dns", "records", "list", "0123.example."}, Zone{std::nullopt, "0123.example"}, {}, "", "", "", Route::Read,
         false},
        {{"dns", "records", "export", "77", "--file", "z", "--format", "markdown"}, Zone{77, "77"}, {}, "markdown",
         "", "", Route::Export, false},
        {{"dns", "records", "delete", "77", "9223372036854775807"}, Zone{77, "77"}, 9223372036854775807, "", "", "",
         Route::RecordWrite, true},
        {{"dns", "records", "delete", "77", "5", "--version", V}, Zone{77, "77"}, 5, "", "", "", Route::RecordWrite,
         false},
        {{"dns", "change-plans", "apply", U, "--version", V}, std::nullopt, {}, "", U, "", Route::Write, false},
        {{"dns", "schedules", "cancel", "77", "--version", V}, Zone{77, "77"}, {}, "", "", "", Route::Write, false},
        {{"webhooks", "delete", U, "--version", V}, std::nullopt, {}, "", "", U, Route::Write, false},
        {{"webhooks", "list"}, std::nullopt, {}, "", "", "", Route::Read, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        Prepared p = prepare(c.args);
        const Plan& plan = plan_of(p);
        EXPECT_EQ(plan.zone, c.zone);
        EXPECT_EQ(plan.record_id, c.record_id);
        EXPECT_EQ(plan.format, c.format);
        EXPECT_EQ(plan.plan_id, c.plan_id);
        EXPECT_EQ(plan.webhook_id, c.webhook_id);
        EXPECT_EQ(plan.route(), c.route);
        EXPECT_EQ(plan.needs_version_read(), c.needs_version_read);
        // None of these cases passes "--dry-run", so none may be a preview.
        EXPECT_FALSE(plan.preview());
    }
}

TEST(DnsPrepare, EmptyTxtValueIsRefusedOnTheCommandLine) {
    // Every one of --name, --type and --value is required, even where a
    // document could carry an empty value.
    Prepared p = prepare({"dns", "records", "create", "77", "--name", "a", "--type", "TXT", "--value", ""});
    // The empty value fails the flag check itself, before any record rule that would allow an
    // empty TXT value.
    ASSERT_FALSE(p.plan.ok());
    expect_refusal(p.plan.error(), kInvalid);
}

// Checks paging limits, dry-run and how the route is chosen. "+50" is accepted as a limit, while
// the same sign is refused in an account. "--all" forces 100 whatever "--limit" says, and 100 is
// also the default. Dry-run turns a change-plan create from a Proposal into a Write.
TEST(DnsPrepare, LimitDryRunAndRoutes) {
    struct Case {
        Words args;
        unsigned limit;
        bool dry_run;
        Route route;
    };
    const Case cases[] = {
        {{"webhooks", "list", "--limit", "+50"}, 50, false, Route::Read},
        {{"webhooks", "list", "--limit", "5", "--all"}, 100, false, Route::Read},
        {{"webhooks", "list"}, 100, false, Route::Read},
        {{"dns", "records", "list", "z.example", "--limit", "1"}, 1, false, Route::Read},
        {{"dns", "records", "list", "z.example", "--dry-run"}, 100, true, Route::Read},
        {{"dns", "change-plans", "create", "--from-file", "-"}, 100, false, Route::Proposal},
        {{"dns", "change-plans", "create", "--from-file", "-", "--dry-run"}, 100, true, Route::Write},
        {{"dns", "records", "delete", "z.example", "1", "--dry-run"}, 100, true, Route::RecordWrite},
    };
    for (const Case& c : cases) {
        // Every case gets the same document, but only the change-plan commands read it.
        Prepared p = prepare(c.args, R"({"zone":"z.example","changes":[{"action":"delete","id":1}]})");
        const Plan& plan = plan_of(p);
        EXPECT_EQ(plan.limit, c.limit) << c.args[1];
        EXPECT_EQ(plan.dry_run, c.dry_run);
        EXPECT_EQ(plan.route(), c.route);
        // The test requires a preview exactly when dry-run is set and the method is not GET, so a
        // dry-run list is not a preview.
        EXPECT_EQ(plan.preview(), c.dry_run && plan.method != "GET");
    }
}

// A document file that only its owner can read is accepted. Once others may read it, it is refused
// with exit code 2 but with the file rule's own message rather than kInvalid.
TEST(DnsPrepare, DocumentsFromPrivateFiles) {
    testing_support::TempDir dir;
    const auto path = dir.path() / "plan.json";
    {
        // The inner scope closes the stream, so the text is on disk before the mode is changed and
        // the file is read.
        std::ofstream out(path);
        out << R"({"zone":"7","changes":[{"action":"delete","id":3}]})";
    }
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    Prepared p = prepare({"dns", "change-plans", "create", "--from-file", path.string()});
    const Plan& plan = plan_of(p);
    // The string zone "7" becomes numeric zone 7, but the body keeps the zone exactly as the
    // document wrote it.
    EXPECT_EQ(plan.zone, (Zone{7, "7"}));
    EXPECT_EQ(compact(*plan.body), R"({"changes":[{"action":"delete","id":3}],"zone":"7"})");

    // A file others may read is refused with the file rule's own message.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    Prepared shared = prepare({"dns", "change-plans", "create", "--from-file", path.string()});
    ASSERT_FALSE(shared.plan.ok());
    EXPECT_NE(shared.plan.error().message(), kInvalid);
    EXPECT_EQ(shared.plan.error().code(), 2);
}

// Checks the registry entry point. A claimed command yields a ModulePlan that wraps the same Plan,
// a command from another module yields null inside an ok result, and a bad account yields the
// module refusal.
TEST(DnsPrepare, RegistryShape) {
    Prepared mine = prepare({"dns", "records", "list", "example.com"});
    inventory::Parsed parsed = inventory::parse({"dns", "records", "list", "example.com"});
    // One empty reader is shared by all three inputs, since none of these commands reads stdin.
    io::StringReader reader("");
    modules::PrepareInput in{parsed.path, parsed.leaf, parsed.arguments, "42", "https://portal.example", reader};
    auto plan = dns_workflows::prepare(in);
    ASSERT_TRUE(plan.ok());
    // The registry returns a base pointer, and the cast must succeed for the wrapped plan to be
    // reachable.
    auto* adapter = dynamic_cast<dns_workflows::ModulePlan*>(plan.value().get());
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->plan().path, "/dns/zones/example.com/records");

    inventory::Parsed other = inventory::parse({"dns", "zones", "list"});
    modules::PrepareInput foreign{other.path, other.leaf, other.arguments, "42", "https://portal.example", reader};
    auto none = dns_workflows::prepare(foreign);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none.value() == nullptr);

    modules::PrepareInput bad{parsed.path, parsed.leaf, parsed.arguments, "x", "https://portal.example", reader};
    auto refused = dns_workflows::prepare(bad);
    ASSERT_FALSE(refused.ok());
    expect_refusal(refused.error(), kInvalid);
}

TEST(DnsPrepare, GraftedRecordCommandsKeepTheirHelp) {
    // Record create, update and delete must all document in their help that a missing "--version"
    // is read from the zone automatically.
    for (const char* verb : {"create", "update", "delete"}) {
        auto help = inventory::help_text({"dns", "records", verb});
        ASSERT_TRUE(help.ok());
        EXPECT_NE(help->find("If --version is omitted, read the current zone ETag automatically."),
                  std::string::npos)
            << verb;
        EXPECT_NE(help->find("--version"), std::string::npos);
    }
}

// ---------------------------------------------------------------- value rules

TEST(DnsValues, ModuleError) {
    // The refusal must have code 2, no problem details and exactly the shared text.
    const error::Error e = dns_workflows::invalid();
    expect_refusal(e, kInvalid);
    EXPECT_EQ(e.message().size(), 138u);
}

// `text(value, max, empty_allowed)` counts Unicode scalar values, not bytes. 253 copies of a
// two-byte letter (506 bytes) pass a limit of 253, and a four-byte emoji counts as 1. Control and
// invisible format characters are refused, a no-break space is accepted, and malformed UTF-8 is
// refused.
TEST(DnsValues, FreeText) {
    struct Case {
        std::string text;
        std::size_t max;
        bool empty_allowed;
        bool ok;
    };
    std::string two_byte;
    for (int i = 0; i < 253; ++i) two_byte += "\xC3\xA9";
    const Case cases[] = {
        {"", 5, true, true},
        {"", 5, false, false},
        {"abcde", 5, false, true},
        {"abcdef", 5, false, false},
        {two_byte, 253, false, true},
        {two_byte + "a", 253, false, false},
        {"a\tb", 10, false, false},
        {"a\nb", 10, false, false},
        {"a\x7F", 10, false, false},
        {"a\xC2\x85", 10, false, false},    // U+0085
        {"a\xC2\xA0", 10, false, true},     // U+00A0 is a space, not a control
        {"a\xC2\xAD", 10, false, false},    // U+00AD
        {"a\xE2\x80\x8B", 10, false, false},  // U+200B
        {"a\xE2\x80\xAE", 10, false, false},  // U+202E
        {"\xEF\xBB\xBF" "a", 10, false, false},  // U+FEFF
        {"\xF0\x9F\x98\x80", 1, false, true},  // one scalar value, four bytes
        {"\xC3", 10, false, false},            // not UTF-8
    };
    for (const Case& c : cases) EXPECT_EQ(dns_workflows::text(c.text, c.max, c.empty_allowed), c.ok) << c.text;
    // Code text accepts lowercase letters, digits and the characters '.', ':', '_' and '-'. Upper
    // case, spaces and empty text are refused, and 81 characters is over the limit.
    EXPECT_TRUE(dns_workflows::code_text("provider.timeout:dns_1-x"));
    EXPECT_FALSE(dns_workflows::code_text("Provider"));
    EXPECT_FALSE(dns_workflows::code_text("a b"));
    EXPECT_FALSE(dns_workflows::code_text(""));
    EXPECT_FALSE(dns_workflows::code_text(std::string(81, 'a')));
}

TEST(DnsValues, NumbersIdsAndVersions) {
    // JSON numbers must be positive integers that fit in an int64. The first value above that is
    // refused, and so are 0 (unless zero is allowed), negatives, 1.0, 1e0, strings and null.
    const std::pair<std::string, std::optional<std::int64_t>> numbers[] = {
        {"0", std::nullopt}, {"1", 1}, {"9223372036854775807", 9223372036854775807}, {"9223372036854775808", {}},
        {"-1", {}},          {"1.0", {}}, {"1e0", {}}, {"\"1\"", {}}, {"null", {}},
    };
    for (const auto& [text, expected] : numbers) {
        json::Value v = parse(text);
        auto n = dns_workflows::number(&v, false);
        EXPECT_EQ(n.ok() ? std::optional<std::int64_t>(*n) : std::nullopt, expected) << text;
    }
    json::Value zero = parse("0");
    EXPECT_EQ(dns_workflows::number(&zero, true).value(), 0);
    // A missing member (nullptr) is refused even when zero is allowed.
    EXPECT_FALSE(dns_workflows::number(nullptr, true).ok());

    // Text IDs must be canonical decimals: no leading zero, no sign, no spaces, not empty, and
    // within int64. "0" passes only when zero is allowed, as the next check shows.
    const std::pair<std::string, std::optional<std::int64_t>> ids[] = {
        {"1", 1}, {"42", 42}, {"0", std::nullopt}, {"00123", {}}, {"+5", {}}, {"-5", {}}, {" 5", {}}, {"5 ", {}},
        {"9223372036854775807", 9223372036854775807}, {"9223372036854775808", {}}, {"", {}},
    };
    for (const auto& [text, expected] : ids) {
        auto n = dns_workflows::id(text, false);
        EXPECT_EQ(n.ok() ? std::optional<std::int64_t>(*n) : std::nullopt, expected) << text;
    }
    EXPECT_EQ(dns_workflows::id("0", true).value(), 0);

    inventory::Matches flags;
    // A missing "--version" gives an empty version when it is optional and a refusal when it is
    // required.
    EXPECT_EQ(dns_workflows::version(flags, false).value(), "");
    EXPECT_FALSE(dns_workflows::version(flags, true).ok());
    // A bare, quoted or doubly-opened quoted version all yield the plain version text.
    for (const std::string& given : {V, "\"" + V + "\"", "\"\"" + V + "\""}) {
        flags.set_text("version", given);
        EXPECT_EQ(dns_workflows::version(flags, true).value(), V) << given;
    }
    // Upper case, wrong length and the weak "W/" form are all refused.
    for (const std::string& given : {text::ascii_upper(V), V.substr(1), V + "0", "W/\"" + V + "\""}) {
        flags.set_text("version", given);
        EXPECT_FALSE(dns_workflows::version(flags, false).ok()) << given;
    }

    // The ETag is read from meta.etag, with or without surrounding quotes. A top-level "etag" is
    // not read, and upper case is refused.
    EXPECT_EQ(dns_workflows::etag(parse(R"({"meta":{"etag":"\")" + V + R"(\""}})")).value(), V);
    EXPECT_EQ(dns_workflows::etag(parse(R"({"meta":{"etag":")" + V + R"("}})")).value(), V);
    EXPECT_FALSE(dns_workflows::etag(parse(R"({"meta":{"etag":")" + text::ascii_upper(V) + R"("}})")).ok());
    EXPECT_FALSE(dns_workflows::etag(parse(R"({"etag":")" + V + R"("})")).ok());
}

// Timestamps follow strict RFC 3339. The 'T' and 'Z' must be upper case, an offset is required, at
// most six fraction digits are allowed, and dates must exist (a leap day only in a leap year).
// Second 60, hour 24, an offset of +24:00 and offset minute 60 are all refused.
TEST(DnsValues, Timestamps) {
    const std::pair<std::string, bool> cases[] = {
        {"2026-01-01T10:00:00+01:00", true},
        {"2026-01-01T10:00:00Z", true},
        {"2026-01-01T10:00:00.123456-05:30", true},
        {"2024-02-29T00:00:00Z", true},
        {"2026-01-01 10:00:00Z", false},
        {"2026-01-01t10:00:00Z", false},
        {"2026-01-01T10:00:00z", false},
        {"2026-01-01T10:00:00.1234567Z", false},
        {"2026-01-01T10:00:60Z", false},
        {"2026-01-01T10:00:00", false},
        {"2026-02-30T10:00:00Z", false},
        {"2025-02-29T10:00:00Z", false},
        {"2026-01-01T24:00:00Z", false},
        {"2026-01-01T10:00:00+24:00", false},
        {"2026-01-01T10:00:00+01:60", false},
    };
    for (const auto& [text, ok] : cases) {
        json::Value v(text);
        auto t = dns_workflows::timestamp(&v, false);
        EXPECT_EQ(t.ok(), ok) << text;
        if (ok) {
            // An accepted timestamp is returned unchanged, not rewritten to UTC.
            EXPECT_EQ(t.value(), v);
        }
    }
    // Null passes only when null is allowed. A missing member or a number never passes.
    json::Value null;
    EXPECT_TRUE(dns_workflows::timestamp(&null, true)->is_null());
    EXPECT_FALSE(dns_workflows::timestamp(&null, false).ok());
    EXPECT_FALSE(dns_workflows::timestamp(nullptr, true).ok());
    json::Value number = parse("1767261600");
    EXPECT_FALSE(dns_workflows::timestamp(&number, true).ok());
}

// `future(text, now)` accepts instants strictly after now and at most 2592000 seconds (30 days)
// later. The offset is applied first, so 13:00 at +01:00 equals the 12:00 UTC `now` and is
// refused, while half a second past now is accepted.
TEST(DnsValues, FutureWindow) {
    using namespace std::chrono;
    const sys_seconds now = date::sys_days(date::year{2026} / 3 / 1) + hours(12);
    const auto at = [&](seconds offset) { return date::format("%FT%TZ", now + offset); };
    const std::pair<std::string, bool> cases[] = {
        {at(seconds(1)), true},
        {at(seconds(0)), false},
        {at(seconds(-1)), false},
        {at(seconds(2592000)), true},
        {at(seconds(2592001)), false},
        {"2026-03-01T13:00:00+01:00", false},  // the same instant as now
        {"2026-03-01T13:00:01+01:00", true},
        {"2026-03-01T12:00:00.5Z", true},
        {"2026-03-01 12:00:01Z", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(dns_workflows::future(text, now).ok(), ok) << text;
    // The one-argument form compares with the real clock, so a time long past is refused with the
    // module message.
    expect_refusal(dns_workflows::future("2000-01-01T00:00:00Z").error(), kInvalid);
}

TEST(DnsValues, Zones) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> id;
        std::string normalised;  // empty: refused
        std::string message = "";
    };
    const Case cases[] = {
        {"example.com", {}, "example.com"},
        {"Example.COM.", {}, "example.com"},
        {"example.com...", {}, "example.com"},
        {"123", 123, "123"},
        {"042", {}, "", kInvalid},
        {"0", {}, "", kInvalid},
        {"99999999999999999999", {}, "", kInvalid},
        {"...", {}, "", kInvalid},
        {"", {}, "", kInvalid},
        {"a/b", {}, "", kSegment},
        {"a?b", {}, "", kSegment},
        {"a%2Fb", {}, "", kSegment},
        {"\xC3\x89XAMPLE.COM", {}, "\xC3\xA9xample.com"},          // ÉXAMPLE.COM
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", {}, "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final sigma
        {"\xCE\xA3\xCE\x91", {}, "\xCF\x83\xCE\xB1"},              // ΣΑ: not final
        {"\xC4\xB0stanbul", {}, "i\xCC\x87stanbul"},              // İ has a two-character lower case
        {"\xE1\xBA\x9E", {}, "\xC3\x9F"},                          // ẞ
    };
    for (const Case& c : cases) {
        auto zone = Zone::parse(c.text);
        if (c.normalised.empty()) {
            ASSERT_FALSE(zone.ok()) << c.text;
            expect_refusal(zone.error(), c.message);
        } else {
            ASSERT_TRUE(zone.ok()) << c.text << ": " << zone.error().message();
            EXPECT_EQ(zone->id, c.id) << c.text;
            EXPECT_EQ(zone->text, c.normalised) << c.text;
        }
    }
}

// `matches(id, name)` verifies the zone a server answered with and returns its ID. A named zone
// needs a positive integer ID and a name that normalises to the same zone. A numeric zone needs an
// equal ID, and a name is optional but, when present, must be valid text.
TEST(DnsValues, ZoneMatchesAnswers) {
    const Zone named = Zone::parse("example.com").value();
    const Zone numeric = Zone::parse("12").value();
    struct Case {
        const Zone* zone;
        std::string id;    // JSON; empty: missing
        std::string name;  // JSON; empty: missing
        std::optional<std::int64_t> result;
    };
    const Case cases[] = {
        {&named, "12", R"("example.com")", 12},
        {&named, "12", R"("EXAMPLE.com.")", 12},
        {&named, "12", "", {}},
        {&named, "12", R"("other.example")", {}},
        {&named, "0", R"("example.com")", {}},
        {&named, R"("12")", R"("example.com")", {}},
        {&named, "12.0", R"("example.com")", {}},
        {&named, "", R"("example.com")", {}},
        {&named, "12", "null", {}},
        {&named, "12", R"("")", {}},
        {&numeric, "12", "", 12},
        {&numeric, "12", R"("anything.example")", 12},
        {&numeric, "13", "", {}},
        {&numeric, "12", R"("a\tb")", {}},
        {&numeric, "12", "5", {}},
    };
    for (const Case& c : cases) {
        // An empty case field stands for a missing member and is passed as nullptr, so "missing"
        // and "null" are tested separately.
        const json::Value id = c.id.empty() ? json::Value() : parse(c.id);
        const json::Value name = c.name.empty() ? json::Value() : parse(c.name);
        auto r = c.zone->matches(c.id.empty() ? nullptr : &id, c.name.empty() ? nullptr : &name);
        EXPECT_EQ(r.ok() ? std::optional<std::int64_t>(*r) : std::nullopt, c.result) << c.id << " " << c.name;
        if (!r.ok()) expect_refusal(r.error(), kInvalid);
    }
}

// `change` checks one document change and normalises it in place, upper-casing the type. Create
// needs name, type and value, and update or delete need an ID of zero or more. Unknown members and
// non-integer numbers are refused. TTL must be 1 or lie between 60 and 604800, and priority may be
// at most 65535. Comment is null or a string of up to 1000 characters, and proxied must be a
// boolean. An empty value passes for TXT but not for A.
TEST(DnsValues, ChangeRecords) {
    struct Case {
        std::string record;
        std::string after;  // empty: refused
    };
    // One character over the 1000 allowed for a comment.
    const std::string long_comment = std::string(1001, 'c');
    const Case cases[] = {
        {R"({"action":"create","name":"www","type":"cname","value":"x."})",
         R"({"action":"create","name":"www","type":"CNAME","value":"x."})"},
        {R"({"action":"create","name":"www","type":"A"})", ""},
        {R"({"action":"create","type":"A","value":"192.0.2.1"})", ""},
        {R"({"action":"create","name":"www","value":"192.0.2.1"})", ""},
        {R"({"action":"update","id":7})", R"({"action":"update","id":7})"},
        {R"({"action":"delete","id":0})", R"({"action":"delete","id":0})"},
        {R"({"action":"update"})", ""},
        {R"({"action":"Create","name":"a","type":"A","value":"192.0.2.1"})", ""},
        {R"({"action":"update","id":7,"extra":1})", ""},
        {R"({"action":"update","id":-1})", ""},
        {R"({"action":"update","id":"7"})", ""},
        {R"({"action":"update","id":7,"type":"ALIAS"})", ""},
        {R"({"action":"update","id":7,"type":"TXT","value":""})", R"({"action":"update","id":7,"type":"TXT","value":""})"},
        {R"({"action":"update","id":7,"type":"A","value":""})", ""},
        {R"({"action":"update","id":7,"ttl":1})", R"({"action":"update","id":7,"ttl":1})"},
        {R"({"action":"update","id":7,"ttl":60})", R"({"action":"update","id":7,"ttl":60})"},
        {R"({"action":"update","id":7,"ttl":604800})", R"({"action":"update","id":7,"ttl":604800})"},
        {R"({"action":"update","id":7,"ttl":0})", ""},
        {R"({"action":"update","id":7,"ttl":2})", ""},
        {R"({"action":"update","id":7,"ttl":59})", ""},
        {R"({"action":"update","id":7,"ttl":604801})", ""},
        {R"({"action":"update","id":7,"ttl":3600.0})", ""},
        {R"({"action":"update","id":7,"ttl":3.6e3})", ""},
        {R"({"action":"update","id":7,"priority":65535})", R"({"action":"update","id":7,"priority":65535})"},
        {R"({"action":"update","id":7,"priority":65536})", ""},
        {R"({"action":"update","id":7,"weight":-1})", ""},
        {R"({"action":"update","id":7,"port":0})", R"({"action":"update","id":7,"port":0})"},
        {R"({"action":"update","id":7,"comment":null})", R"({"action":"update","comment":null,"id":7})"},
        {R"({"action":"update","id":7,"comment":""})", R"({"action":"update","comment":"","id":7})"},
        {R"({"action":"update","id":7,"comment":")" + long_comment + R"("})", ""},
        {R"({"action":"update","id":7,"proxied":false})", R"({"action":"update","id":7,"proxied":false})"},
        {R"({"action":"update","id":7,"proxied":null})", ""},
        {R"({"action":"update","id":7,"name":"a\u200bb"})", ""},
        {R"({"action":"update","id":7,"value":"a\u0085"})", ""},
        {R"({"action":"update","id":7,"type":"aaaa","value":"2001:db8::1"})",
         R"({"action":"update","id":7,"type":"AAAA","value":"2001:db8::1"})"},
        {R"(["action"])", ""},
    };
    for (const Case& c : cases) {
        json::Value record = parse(c.record);
        Status s = dns_workflows::change(record);
        if (c.after.empty()) {
            ASSERT_FALSE(s.ok()) << c.record;
            expect_refusal(s.error(), kInvalid);
        } else {
            ASSERT_TRUE(s.ok()) << c.record;
            EXPECT_EQ(compact(record), c.after);
        }
    }
}

// `changes(document, schedule)` validates a whole document. A change-plan document needs a string
// zone, 1 to 100 changes, dry_run only as false and a valid optional expected_version, and the
// parsed zone is returned. A schedule document must not name a zone, returns no zone and, as one
// case shows, does not check execute_at here.
TEST(DnsValues, Documents) {
    const std::string one = R"([{"action":"delete","id":1}])";
    std::string hundred = "[";
    // Builds exactly 100 entries. `too_many` is taken before the closing bracket is added, so it
    // is those 100 entries plus a 101st.
    for (int i = 0; i < 100; ++i) hundred += std::string(i ? "," : "") + R"({"action":"delete","id":1})";
    const std::string too_many = hundred + R"(,{"action":"delete","id":1}])";
    hundred += "]";
    struct Case {
        std::string document;
        bool schedule;
        std::optional<std::string> zone;  // the zone text
        bool ok;
    };
    const Case cases[] = {
        {R"({"zone":"Example.COM.","changes":)" + one + "}", false, "example.com", true},
        {R"({"zone":"123","changes":)" + one + "}", false, "123", true},
        {R"({"zone":"example.com","dry_run":false,"expected_version":")" + V + R"(","changes":)" + hundred + "}",
         false, "example.com", true},
        {R"({"zone":"example.com","changes":)" + too_many + "}", false, {}, false},
        {R"({"zone":"example.com","changes":[]})", false, {}, false},
        {R"({"zone":"example.com","dry_run":true,"changes":)" + one + "}", false, {}, false},
        {R"({"zone":"example.com","dry_run":false,"other":1,"changes":)" + one + "}", false, {}, false},
        {R"({"zone":123,"changes":)" + one + "}", false, {}, false},
        {R"({"zone":"00123","changes":)" + one + "}", false, {}, false},
        {R"({"zone":"...","changes":)" + one + "}", false, {}, false},
        {R"({"changes":)" + one + "}", false, {}, false},
        {R"({"zone":"example.com","expected_version":")" + text::ascii_upper(V) + R"(","changes":)" + one + "}",
         false, {}, false},
        {R"({"changes":)" + one + R"(,"execute_at":"whenever"})", true, std::nullopt, true},
        {R"({"changes":)" + one + R"(,"zone":"example.com"})", true, {}, false},
        {R"({"changes":)" + one + R"(,"dry_run":0})", true, {}, false},
        {R"({"changes":{"action":"delete","id":1}})", true, {}, false},
        {R"({"changes":[{"action":"delete"}]})", true, {}, false},
    };
    for (const Case& c : cases) {
        json::Value document = parse(c.document);
        auto r = dns_workflows::changes(document, c.schedule);
        ASSERT_EQ(r.ok(), c.ok) << c.document.substr(0, 120);
        if (!r.ok()) {
            expect_refusal(r.error(), kInvalid);
            continue;
        }
        // A schedule document returns no zone, which is compared as nullopt.
        EXPECT_EQ(r.value() ? std::optional<std::string>(r.value()->text) : std::nullopt, c.zone);
    }
}

// ---------------------------------------------------------------- record rows

const std::string kRecordRow =
    R"({"id":"r1","name":"www","type":"A","value":"192.0.2.1","ttl":3600,"priority":0,"weight":0,"port":0,)"
    R"("comment":"","proxied":false,"protocol":"udp","extra":"x"})";
// A change row as the server writes it, with "recordID" and "TTL" spelt this way and an "extra"
// member that reduction drops.
const std::string kChangeRow =
    R"({"recordID":7,"action":"edit","name":"www","type":"AAAA","value":"2001:db8::1","TTL":60,"extra":1})";

// Record rows are reduced to id, name, type, value, ttl, priority, weight, port, comment and
// proxied. Change rows keep recordID, action, name, type, value and TTL, plus comment, protocol
// and priority when present; null values among these are kept.
TEST(DnsRows, RecordRowsAreReducedToTheirFields) {
    json::Value rows = parse("[" + kRecordRow + "]");
    // The third argument is the largest row count accepted.
    auto r = dns_workflows::records(&rows, RowKind::Record, 10000);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(compact(*r),
              R"([{"comment":"","id":"r1","name":"www","port":0,"priority":0,"proxied":false,"ttl":3600,)"
              R"("type":"A","value":"192.0.2.1","weight":0}])");

    json::Value changes = parse("[" + kChangeRow + R"(,{"action":"delete","name":"x","type":"TXT","value":"",)"
                                                  R"("TTL":0,"comment":null,"protocol":null,"priority":1}])");
    auto c = dns_workflows::records(&changes, RowKind::Change, 100);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(compact(*c),
              R"([{"TTL":60,"action":"edit","name":"www","recordID":7,"type":"AAAA","value":"2001:db8::1"},)"
              R"({"TTL":0,"action":"delete","comment":null,"name":"x","priority":1,"protocol":null,"type":"TXT",)"
              R"("value":""}])");
}

// Each case changes one member of a valid row. Record rows need a string comment and ignore
// protocol. The value must fit the type, and the type must be upper case and at most 10
// characters. TTL ranges up to 4294967295 and port up to 65535. Weight and proxied are required,
// and the ID must be a string that forms a safe path segment. Change rows accept a missing or null
// comment and a missing recordID, but refuse "create" as the action, a missing TTL and a protocol
// longer than 20 characters.
TEST(DnsRows, RowChecks) {
    const json::Value record = parse(kRecordRow);
    const json::Value change = parse(kChangeRow);
    struct Case {
        RowKind kind;
        std::string member;
        std::string value;  // JSON; empty: removed
        bool ok;
        std::string message = kInvalid;
    };
    const Case cases[] = {
        {RowKind::Record, "comment", "null", false},
        {RowKind::Record, "comment", "", false},
        {RowKind::Record, "protocol", "", true},
        {RowKind::Record, "protocol", "5", true},  // never read
        {RowKind::Record, "value", R"("2001:db8::1")", false},
        {RowKind::Record, "type", R"("a")", false},
        {RowKind::Record, "type", R"("CNAME")", true},
        {RowKind::Record, "type", R"("ABCDEFGHIJK")", false},
        {RowKind::Record, "ttl", "0", true},
        {RowKind::Record, "ttl", "4294967295", true},
        {RowKind::Record, "ttl", "4294967296", false},
        {RowKind::Record, "ttl", "3600.5", false},
        {RowKind::Record, "port", "65535", true},
        {RowKind::Record, "port", "65536", false},
        {RowKind::Record, "weight", "", false},
        {RowKind::Record, "proxied", "", false},
        {RowKind::Record, "proxied", "\"false\"", false},
        {RowKind::Record, "name", R"("")", false},
        {RowKind::Record, "id", R"("a/b")", false, kSegment},
        {RowKind::Record, "id", R"("..")", false, kSegment},
        {RowKind::Record, "id", "5", false},
        {RowKind::Record, "id", "", false},
        {RowKind::Change, "comment", "", true},
        {RowKind::Change, "comment", "null", true},
        {RowKind::Change, "comment", "5", false},
        {RowKind::Change, "recordID", "", true},
        {RowKind::Change, "recordID", "-1", false},
        {RowKind::Change, "recordID", "null", false},
        {RowKind::Change, "action", R"("create")", false},
        {RowKind::Change, "action", "", false},
        {RowKind::Change, "TTL", "", false},
        {RowKind::Change, "protocol", R"("udp")", true},
        {RowKind::Change, "protocol", std::string("\"") + std::string(21, 'p') + "\"", false},
        {RowKind::Change, "value", R"("192.0.2.1")", false},
        {RowKind::Change, "proxied", "null", false},
    };
    for (const Case& c : cases) {
        // The altered row is wrapped in a one-element array, the shape `records` expects.
        json::Value row = with(c.kind == RowKind::Record ? record : change, c.member, c.value);
        json::Value rows = json::Value::array();
        rows.push(row);
        auto r = dns_workflows::records(&rows, c.kind, 100);
        EXPECT_EQ(r.ok(), c.ok) << c.member << " " << c.value;
        if (!r.ok()) expect_refusal(r.error(), c.message);
    }
}

// The row limit is inclusive: 100 change rows pass and 101 do not. The same holds for 10000 and
// 10001 record rows. Record IDs must be unique, while change rows may repeat a recordID. An empty
// array gives "[]", and an object or a missing value is refused.
TEST(DnsRows, SizesAndDuplicates) {
    auto rows_of = [](const std::string& row, std::size_t n) {
        json::Value rows = json::Value::array();
        const json::Value one = parse(row);
        for (std::size_t i = 0; i < n; ++i) rows.push(one);
        return rows;
    };
    json::Value changes = rows_of(kChangeRow, 100);
    EXPECT_TRUE(dns_workflows::records(&changes, RowKind::Change, 100).ok());  // recordID may repeat
    changes = rows_of(kChangeRow, 101);
    EXPECT_FALSE(dns_workflows::records(&changes, RowKind::Change, 100).ok());

    json::Value records = json::Value::array();
    json::Value row = parse(kRecordRow);
    for (int i = 0; i < 10000; ++i) {
        // Gives each row a distinct ID from "r0" to "r9999" so that only the count is being
        // tested.
        row.set("id", json::Value("r" + std::to_string(i)));
        records.push(row);
    }
    EXPECT_TRUE(dns_workflows::records(&records, RowKind::Record, 10000).ok());
    records.push(with(parse(kRecordRow), "id", R"("r10000")"));
    EXPECT_FALSE(dns_workflows::records(&records, RowKind::Record, 10000).ok());

    json::Value twice = rows_of(kRecordRow, 2);
    EXPECT_FALSE(dns_workflows::records(&twice, RowKind::Record, 10000).ok());
    json::Value empty = json::Value::array();
    EXPECT_EQ(compact(dns_workflows::records(&empty, RowKind::Record, 10000).value()), "[]");
    json::Value object = json::Value::object();
    EXPECT_FALSE(dns_workflows::records(&object, RowKind::Record, 10000).ok());
    EXPECT_FALSE(dns_workflows::records(nullptr, RowKind::Record, 10000).ok());
}

// ---------------------------------------------------------------- answers

struct AnswerCase {
    // Which member to change in a good answer, and the new JSON text for it; empty text removes
    // the member.
    std::string member;       // dotted path in the good answer
    std::string replacement;  // JSON; empty: removed
};

// The good answer is projected exactly; each change of it is refused.
void check_answers(const Plan& plan, const json::Value& good, const std::string& projection,
                   const std::vector<AnswerCase>& refused) {
    // The good answer must project to exactly `projection`. Each single change from `refused` must
    // then fail with the module refusal, and so must three wrong shapes that every projection
    // rejects.
    auto r = plan.project(good);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(compact(*r), projection);
    for (const AnswerCase& c : refused) {
        auto bad = plan.project(with(good, c.member, c.replacement));
        ASSERT_FALSE(bad.ok()) << c.member << " = " << c.replacement;
        expect_refusal(bad.error(), kInvalid);
    }
    for (const char* shape : {"[]", "null", R"({"meta":{}})"}) {
        auto bad = plan.project(parse(shape));
        ASSERT_FALSE(bad.ok()) << shape;
        expect_refusal(bad.error(), kInvalid);
    }
}

// A successful operation block for account 42 with operation ID U and the given action name.
std::string operation_json(const std::string& action) {
    return R"({"id":")" + U + R"(","account_id":42,"action":")" + action + R"(","status":"succeeded"})";
}

// The same block in the member order compact text uses, as it must appear after projection.
std::string operation_projection(const std::string& action) {
    return R"({"account_id":42,"action":")" + action + R"(","id":")" + U + R"(","status":"succeeded"})";
}

// Refusals shared by every write answer. The operation block must be present and an object, its ID
// must be lowercase U, its account_id must be exactly the integer 42, its action must be the
// plan's own action, and its status must be exactly "succeeded".
const std::vector<AnswerCase> kOperationRefusals = {
    {"operation", ""},
    {"operation", "[]"},
    {"operation.id", "\"" + text::ascii_upper(U) + "\""},
    {"operation.account_id", "42.0"},
    {"operation.account_id", "\"42\""},
    {"operation.account_id", "0"},
    {"operation.account_id", "-42"},
    {"operation.account_id", "43"},
    {"operation.action", R"("dns.records.delete")"},
    {"operation.status", R"("Succeeded")"},
    {"operation.status", R"("running")"},
};

// Joins two refusal lists for one `check_answers` call.
std::vector<AnswerCase> plus(std::vector<AnswerCase> a, const std::vector<AnswerCase>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(DnsAnswers, RecordsList) {
    Prepared p = prepare({"dns", "records", "list", "Example.com."});
    // A record list answer for a zone written with a different case and a trailing dot, with a
    // quoted etag and an extra row member.
    const json::Value good = parse(R"({"data":[)" + kRecordRow + R"(],"meta":{"zone_id":7,"zone":"EXAMPLE.com.",)"
                                   R"("etag":"\")" + V + R"(\"","version":")" + V + R"("}})");
    // The projection keeps meta.zone as answered and strips the quotes from the etag. meta.version
    // must be the bare lowercase version, and etag, zone and zone_id are all required.
    check_answers(plan_of(p), good,
                  R"({"data":[{"comment":"","id":"r1","name":"www","port":0,"priority":0,"proxied":false,"ttl":3600,)"
                  R"("type":"A","value":"192.0.2.1","weight":0}],"meta":{"etag":")" + V + R"(","version":")" + V +
                      R"(","zone":"EXAMPLE.com.","zone_id":7}})",
                  {
                      {"meta.version", "\"\\\"" + V + "\\\"\""},
                      {"meta.version", "\"" + V.substr(1) + "0\""},
                      {"meta.version", ""},
                      {"meta.etag", ""},
                      {"meta.zone", ""},
                      {"meta.zone", R"("other.example")"},
                      {"meta.zone_id", ""},
                      {"meta.zone_id", "0"},
                      {"meta", ""},
                      {"data", "{}"},
                      {"data.0.ttl", "-1"},
                  });

    // A numeric zone still needs the zone's name for the projection.
    Prepared numeric = prepare({"dns", "records", "list", "7"});
    // Even for numeric zone 7 the answer must name the zone, and its zone_id must be that same 7.
    EXPECT_FALSE(plan_of(numeric).project(with(good, "meta.zone", "")).ok());
    EXPECT_FALSE(plan_of(numeric).project(with(good, "meta.zone_id", "8")).ok());
    EXPECT_TRUE(plan_of(numeric).project(good).ok());
}

TEST(DnsAnswers, RecordWrites) {
    Prepared p = prepare({"dns", "records", "create", "example.com", "--name", "www", "--type", "A", "--value",
                          "192.0.2.1"});
    // A successful record create answer. data.id equals the operation's ID, and the "extra" member
    // must not be shown.
    const json::Value good =
        parse(R"({"data":{"zone_id":7,"zone":"example.com","record_action":"create","requested_record_id":null,)"
              R"("status":"applied","published":false,"version":")" + V + R"(","id":")" + U +
              R"(","dns_mutation_id":")" + U2 + R"(","extra":1},"operation":)" +
              operation_json("dns.records.create") + "}");
    // A write is verified as applied with a boolean published flag. record_action must match the
    // verb and requested_record_id must be null for a create. The version, zone and
    // dns_mutation_id must be valid, and data.id must equal operation.id.
    check_answers(plan_of(p), good,
                  R"({"data":{"dns_mutation_id":")" + U2 + R"(","id":")" + U +
                      R"(","published":false,"record_action":"create","requested_record_id":null,"status":"applied",)"
                      R"("version":")" + V + R"(","zone":"example.com","zone_id":7},"operation":)" +
                      operation_projection("dns.records.create") + "}",
                  plus(
                      {
                          {"data.status", R"("pending")"},
                          {"data.status", R"("Applied")"},
                          {"data.published", "null"},
                          {"data.published", ""},
                          {"data.record_action", R"("update")"},
                          {"data.requested_record_id", "0"},
                          {"data.version", "\"" + text::ascii_upper(V) + "\""},
                          {"data.id", "\"" + U2 + "\""},  // no longer the operation's id
                          {"data.dns_mutation_id", R"("x")"},
                          {"data.zone_id", ""},
                          {"data.zone", R"("other.example")"},
                          {"operation.id", "\"" + U2 + "\""},
                      },
                      kOperationRefusals));
    // A missing requested record id reads as null.
    EXPECT_TRUE(plan_of(p).project(with(good, "data.requested_record_id", "")).ok());

    // An update on numeric zone 7 for record 9. Here the answer may omit the zone name, which is
    // then projected as null, and requested_record_id must be the integer 9.
    Prepared update = prepare({"dns", "records", "update", "7", "9", "--name", "www", "--type", "A", "--value",
                               "192.0.2.1"});
    json::Value updated = with(with(with(good, "data.record_action", R"("update")"), "data.requested_record_id", "9"),
                               "operation.action", R"("dns.records.update")");
    updated = with(updated, "data.zone", "");
    auto r = plan_of(update).project(updated);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(compact((*r)["data"]["zone"]), "null");
    EXPECT_EQ(compact((*r)["data"]["requested_record_id"]), "9");
    EXPECT_FALSE(plan_of(update).project(with(updated, "data.requested_record_id", "null")).ok());
    EXPECT_FALSE(plan_of(update).project(with(updated, "data.requested_record_id", "\"9\"")).ok());
}

TEST(DnsAnswers, RecordWritePreviews) {
    Prepared p = prepare({"dns", "records", "update", "example.com", "7", "--name", "www", "--type", "a", "--value",
                          "192.0.2.9", "--dry-run"});
    const Plan& plan = plan_of(p);
    EXPECT_TRUE(plan.preview());
    // A dry-run answer whose plan block repeats what would be sent: zone 7, record 7, the version,
    // and the one change in its normalised form.
    const json::Value good = parse(
        R"({"data":{"dry_run":true,"action":"dns.records.update","account_id":42,"plan":{"zone_id":7,)"
        R"("zone":"example.com","record_action":"update","requested_record_id":7,"version":")" + V +
        R"(","changes":[{"action":"update","id":7,"name":"www","ttl":3600,"type":"A","value":"192.0.2.9"}]}}})");
    // Only account_id, action and dry_run are shown, but the whole plan block is still checked. A
    // change list that differs in any way, such as an extra member, a float TTL or a missing
    // action, is refused.
    check_answers(plan, good, R"({"data":{"account_id":42,"action":"dns.records.update","dry_run":true}})",
                  {
                      {"data.dry_run", "false"},
                      {"data.dry_run", ""},
                      {"data.dry_run", R"("true")"},
                      {"data.action", R"("dns.records.create")"},
                      {"data.account_id", "0"},
                      {"data.account_id", "-42"},
                      {"data.account_id", "42.0"},
                      {"data.account_id", R"("42")"},
                      {"data.account_id", "43"},
                      {"data.plan", ""},
                      {"data.plan.zone_id", ""},
                      {"data.plan.zone", R"("example.org")"},
                      {"data.plan.record_action", R"("delete")"},
                      {"data.plan.requested_record_id", "null"},
                      {"data.plan.version", R"("v")"},
                      {"data.plan.changes", "[]"},
                      {"data.plan.changes.0.action", ""},
                      {"data.plan.changes.0.extra", "1"},
                      {"data.plan.changes.0.ttl", "3600.0"},
                  });

    Prepared create = prepare({"dns", "records", "create", "example.com", "--name", "www", "--type", "A",
                               "--value", "192.0.2.9", "--dry-run"});
    // A create preview has no requested record ID and its change carries no ID, and a requested ID
    // of 0 is then refused.
    json::Value created = with(with(with(good, "data.action", R"("dns.records.create")"), "data.plan.record_action",
                                    R"("create")"),
                               "data.plan.requested_record_id", "");
    created = with(created, "data.plan.changes.0.action", R"("create")");
    created = with(created, "data.plan.changes.0.id", "");
    EXPECT_TRUE(plan_of(create).project(created).ok());
    EXPECT_FALSE(plan_of(create).project(with(created, "data.plan.requested_record_id", "0")).ok());
}

// A delete without "--version" must first read the zone's record list at the normalised zone path.
// A refused read leaves the plan still needing the read, and an accepted read sets a quoted
// If-Match and clears that need. A list plan has no read path at all.
TEST(DnsAnswers, VersionRead) {
    Prepared p = prepare({"dns", "records", "delete", "Example.com", "5"});
    Plan& plan = plan_of(p);
    ASSERT_TRUE(plan.needs_version_read());
    EXPECT_EQ(plan.version_read_path().value(), "/dns/zones/example.com/records");
    const json::Value good =
        parse(R"({"data":[],"meta":{"zone_id":7,"zone":"example.com","etag":"\")" + V + R"(\"","version":")" + V +
              R"("}})");
    for (const AnswerCase& c : std::vector<AnswerCase>{{"meta.version", "\"" + V.substr(1) + "a\""},
                                                       {"meta.version", "\"\\\"" + V + "\\\"\""},
                                                       {"meta.zone_id", ""},
                                                       {"meta.zone", R"("example.org")"},
                                                       {"meta.zone", ""},
                                                       {"meta.etag", R"("W/x")"}}) {
        Status s = plan.accept_version_read(with(good, c.member, c.replacement));
        ASSERT_FALSE(s.ok()) << c.member << " " << c.replacement;
        expect_refusal(s.error(), kInvalid);
        EXPECT_TRUE(plan.needs_version_read());
    }
    ASSERT_TRUE(plan.accept_version_read(good).ok());
    EXPECT_EQ(plan.headers, (dns_workflows::Headers{{"If-Match", "\"" + V + "\""}}));
    EXPECT_FALSE(plan.needs_version_read());

    Prepared list = prepare({"dns", "records", "list", "example.com"});
    EXPECT_FALSE(plan_of(list).needs_version_read());
    EXPECT_FALSE(plan_of(list).version_read_path().ok());
}

// A change-plan document with mixed-case zone handling left to the module, an expected_version and
// one lower-case A record.
const std::string kChangePlanDocument =
    R"({"zone":"example.com","expected_version":")" + V +
    R"(","changes":[{"action":"create","name":"www","type":"a","value":"192.0.2.1","ttl":300}]})";
// What that document's changes become once sent: the type upper-cased and the members in sorted
// order.
const std::string kSentChanges = R"([{"action":"create","name":"www","ttl":300,"type":"A","value":"192.0.2.1"}])";

// A created plan must be in "draft" status, carry a non-null expires_at and an ID, report the
// document's expected_version, and echo exactly the changes that were sent. Its records are
// reduced like record rows.
TEST(DnsAnswers, ChangePlanCreation) {
    Prepared p = prepare({"dns", "change-plans", "create", "--from-file", "-"}, kChangePlanDocument);
    const json::Value good =
        parse(R"({"data":{"zone_id":7,"zone":"example.com","version":")" + V + R"(","changes":)" + kSentChanges +
              R"(,"records":[)" + kRecordRow + R"(],"status":"draft","id":")" + U2 +
              R"(","expires_at":"2026-01-01T10:00:00Z"},"operation":)" + operation_json("dns.change-plan.create") +
              "}");
    check_answers(plan_of(p), good,
                  R"({"data":{"changes":)" + kSentChanges + R"(,"expires_at":"2026-01-01T10:00:00Z","id":")" + U2 +
                      R"(","records":[{"comment":"","id":"r1","name":"www","port":0,"priority":0,"proxied":false,)"
                      R"("ttl":3600,"type":"A","value":"192.0.2.1","weight":0}],"status":"draft","version":")" +
                      V + R"(","zone":"example.com","zone_id":7},"operation":)" +
                      operation_projection("dns.change-plan.create") + "}",
                  plus(
                      {
                          {"data.status", R"("preview")"},
                          {"data.expires_at", ""},
                          {"data.expires_at", "null"},
                          {"data.id", ""},
                          {"data.version", "\"" + V.substr(1) + "0\""},  // not the expected version
                          {"data.changes", ""},
                          {"data.changes.0.type", R"("a")"},
                          {"data.changes.0.ttl", "300.0"},
                          {"data.records", ""},
                          {"data.zone", ""},
                          {"data.zone_id", ""},
                          {"operation.action", R"("dns.change-plan.apply")"},
                      },
                      kOperationRefusals));

    // The same changes in another order are other changes.
    const std::string two =
        R"({"zone":"example.com","changes":[{"action":"delete","id":1},{"action":"delete","id":2}]})";
    Prepared pair = prepare({"dns", "change-plans", "create", "--from-file", "-"}, two);
    json::Value answer = with(with(good, "data.changes", R"([{"action":"delete","id":1},{"action":"delete","id":2}])"),
                              "data.version", "\"" + V + "\"");
    EXPECT_TRUE(plan_of(pair).project(answer).ok());
    EXPECT_FALSE(
        plan_of(pair).project(with(answer, "data.changes", R"([{"action":"delete","id":2},{"action":"delete","id":1}])"))
            .ok());
}

// Unlike a record preview, a change-plan preview keeps its plan block, which must have status
// "preview" and a records list.
TEST(DnsAnswers, ChangePlanPreview) {
    Prepared p = prepare({"dns", "change-plans", "create", "--from-file", "-", "--dry-run"}, kChangePlanDocument);
    const json::Value good =
        parse(R"({"data":{"dry_run":true,"action":"dns.change-plan.create","account_id":42,"plan":{"zone_id":7,)"
              R"("zone":"example.com","version":")" + V + R"(","changes":)" + kSentChanges +
              R"(,"records":[],"status":"preview"}}})");
    check_answers(plan_of(p), good,
                  R"({"data":{"account_id":42,"action":"dns.change-plan.create","dry_run":true,"plan":{"changes":)" +
                      kSentChanges + R"(,"records":[],"status":"preview","version":")" + V +
                      R"(","zone":"example.com","zone_id":7}}})",
                  {
                      {"data.plan.status", R"("draft")"},
                      {"data.plan", ""},
                      {"data.plan.records", ""},
                      {"data.action", R"("dns.change-plan.apply")"},
                  });
}

// The answer must name the applied plan (U2), be applied, carry a boolean published flag, a
// version and a positive integer zone_id. data.zone is not shown and its text is not checked.
TEST(DnsAnswers, ChangePlanApply) {
    Prepared p = prepare({"dns", "change-plans", "apply", U2, "--version", V});
    const json::Value good = parse(R"({"data":{"id":")" + U2 + R"(","status":"applied","published":true,"version":")" +
                                   V + R"(","zone_id":7,"zone":"ignored"},"operation":)" +
                                   operation_json("dns.change-plan.apply") + "}");
    check_answers(plan_of(p), good,
                  R"({"data":{"id":")" + U2 + R"(","published":true,"status":"applied","version":")" + V +
                      R"(","zone_id":7},"operation":)" + operation_projection("dns.change-plan.apply") + "}",
                  plus(
                      {
                          {"data.id", "\"" + U + "\""},
                          {"data.status", R"("draft")"},
                          {"data.published", R"("yes")"},
                          {"data.version", ""},
                          {"data.zone_id", "0"},
                          {"data.zone_id", "\"7\""},
                      },
                      kOperationRefusals));

    // The apply preview checks plan.plan_id against the command's plan and shows only the three
    // summary members.
    Prepared preview = prepare({"dns", "change-plans", "apply", U2, "--version", V, "--dry-run"});
    const json::Value previewed = parse(R"({"data":{"dry_run":true,"action":"dns.change-plan.apply",)"
                                        R"("account_id":42,"plan":{"plan_id":")" + U2 + R"("}}})");
    check_answers(plan_of(preview), previewed,
                  R"({"data":{"account_id":42,"action":"dns.change-plan.apply","dry_run":true}})",
                  {{"data.plan.plan_id", "\"" + U + "\""}, {"data.plan", ""}});
}

// A schedule answer template with an unquoted etag and a pause operation. Tests overwrite the
// status and the action as they need.
std::string schedule_answer(const std::string& status, const std::string& execute_at, const std::string& changes) {
    return R"({"data":{"zone_id":7,"zone":"example.com","status":")" + status + R"(","id":")" + U +
           R"(","execute_at":)" + execute_at + R"(,"failure_code":null,"changes":)" + changes +
           R"(},"meta":{"etag":")" + V + R"("},"operation":)" + operation_json("dns.schedule.pause") + "}";
}

TEST(DnsAnswers, SchedulesGetAndVerbs) {
    Prepared get = prepare({"dns", "schedules", "get", "example.com"});
    const json::Value good = parse(schedule_answer("draft", R"("2026-01-01T10:00:00+02:00")", "[" + kChangeRow + "]"));
    // A get shows data without the zone and keeps meta.etag, but drops the operation block. The
    // status must be one of the known states, execute_at strict RFC 3339, and failure_code null or
    // code text.
    check_answers(plan_of(get), good,
                  R"({"data":{"changes":[{"TTL":60,"action":"edit","name":"www","recordID":7,"type":"AAAA",)"
                  R"("value":"2001:db8::1"}],"execute_at":"2026-01-01T10:00:00+02:00","failure_code":null,"id":")" +
                      U + R"(","status":"draft","zone_id":7},"meta":{"etag":")" + V + R"("}})",
                  {
                      {"data.status", R"("unknown")"},
                      {"data.status", ""},
                      {"data.id", ""},
                      {"data.id", R"("x")"},
                      {"data.execute_at", ""},
                      {"data.execute_at", R"("2026-01-01 10:00:00Z")"},
                      {"data.failure_code", ""},
                      {"data.failure_code", R"("Provider")"},
                      {"data.failure_code", R"("a b")"},
                      {"data.changes", ""},
                      {"data.zone", R"("other.example")"},
                      {"data.zone_id", "0"},
                      {"meta.etag", ""},
                  });
    // All eight states are valid for a read.
    for (const char* state : {"none", "draft", "paused", "failed", "applied", "applying", "scheduled", "cancelled"})
        EXPECT_TRUE(plan_of(get).project(with(good, "data.status", std::string("\"") + state + "\"")).ok()) << state;
    EXPECT_TRUE(plan_of(get).project(with(with(good, "data.id", "null"), "data.failure_code", R"("dns.provider:x_1-2")"))
                    .ok());

    struct Case {
        std::string verb;
        std::vector<std::string> accepted;
    };
    // The only statuses each verb's answer may report after the action: pause must give "paused",
    // resume "scheduled", and cancel either "none" or "cancelled".
    const Case cases[] = {
        {"pause", {"paused"}},
        {"resume", {"scheduled"}},
        {"cancel", {"none", "cancelled"}},
    };
    for (const Case& c : cases) {
        Prepared p = prepare({"dns", "schedules", c.verb, "example.com", "--version", V});
        const std::string action = c.verb == "pause" ? "dns.schedule.pause"
                                   : c.verb == "resume" ? "dns.schedule.resume"
                                                        : "dns.schedule.cancel";
        for (const char* state : {"none", "draft", "paused", "failed", "applied", "applying", "scheduled", "cancelled"}) {
            json::Value answer = with(with(good, "data.status", std::string("\"") + state + "\""), "operation.action",
                                      "\"" + action + "\"");
            const bool fits = std::find(c.accepted.begin(), c.accepted.end(), state) != c.accepted.end();
            auto r = plan_of(p).project(answer);
            EXPECT_EQ(r.ok(), fits) << c.verb << " " << state;
            if (r.ok()) {
                // Verb answers drop meta and keep the operation, whose action must fit the verb.
                EXPECT_EQ(r->find("meta"), nullptr);
                EXPECT_EQ(compact((*r)["operation"]), operation_projection(action));
            }
        }
    }
}

TEST(DnsAnswers, ScheduleSet) {
    const std::string at = utc_in(3600);
    // The document updates record 7 (its name is not compared), deletes record 8, and creates a
    // TXT record with a null comment and proxied set.
    const std::string document =
        R"({"execute_at":")" + at + R"(","changes":[{"action":"update","id":7,"type":"aaaa","value":"2001:db8::1",)"
        R"("ttl":60,"name":"ignored"},{"action":"delete","id":8,"ttl":1},{"action":"create","name":"n","type":"TXT",)"
        R"("value":"v","comment":null,"proxied":true}]})";
    Prepared p = prepare({"dns", "schedules", "set", "example.com", "--from-file", "-", "--version", V}, document);
    // The server's version of those changes: "edit" for an update, "delete" for a delete, and
    // "add" without a recordID for a create.
    const std::string rows =
        "[" + kChangeRow + R"(,{"recordID":8,"action":"delete","name":"x","type":"A","value":"192.0.2.1","TTL":5},)"
        R"({"action":"add","name":"n","type":"TXT","value":"v","TTL":3600,"comment":null,"proxied":true}])";
    json::Value good = parse(schedule_answer("scheduled", "\"" + at + "\"", rows));
    good = with(good, "operation.action", R"("dns.schedule.put")");
    auto r = plan_of(p).project(good);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The changes are shown as the change-row reduction of the answer, not as the document's text.
    EXPECT_EQ(compact((*r)["data"]["changes"]), compact(dns_workflows::records(&good["data"]["changes"], RowKind::Change, 100).value()));
    EXPECT_EQ(compact((*r)["operation"]), operation_projection("dns.schedule.put"));
    EXPECT_EQ(r->find("meta"), nullptr);

    // The instant, not the text, must agree; fractions do not count.
    const std::string noon_plus_two = "\"" + at.substr(0, 19) + "+00:00\"";
    EXPECT_TRUE(plan_of(p).project(with(good, "data.execute_at", noon_plus_two)).ok());
    EXPECT_TRUE(plan_of(p).project(with(good, "data.execute_at", "\"" + at.substr(0, 19) + ".9Z\"")).ok());

    // An answer is refused when its status is not "scheduled", its time differs, an action or
    // recordID does not match, or an updated TTL or value differs. For a create, dropping the
    // comment or changing proxied is also refused.
    const std::vector<AnswerCase> refused = {
        {"data.status", R"("paused")"},
        {"data.execute_at", "null"},
        {"data.execute_at", R"("2026-01-01T10:00:00Z")"},
        {"data.changes.0.action", R"("add")"},
        {"data.changes.0.recordID", ""},
        {"data.changes.0.recordID", "6"},
        {"data.changes.0.TTL", "61"},
        {"data.changes.0.value", R"("2001:db8::2")"},
        {"data.changes.2.action", R"("edit")"},
        {"data.changes.2.comment", ""},
        {"data.changes.2.proxied", "false"},
    };
    for (const AnswerCase& c : refused) {
        auto bad = plan_of(p).project(with(good, c.member, c.replacement));
        EXPECT_FALSE(bad.ok()) << c.member << " " << c.replacement;
    }
    // A deleted record's other members, and every record name, are not compared.
    EXPECT_TRUE(plan_of(p).project(with(good, "data.changes.1.TTL", "9")).ok());
    EXPECT_TRUE(plan_of(p).project(with(good, "data.changes.0.name", R"("other")")).ok());
    // Dropping or adding one row is refused, so the counts must match.
    json::Value shorter = good;
    shorter.find("data")->find("changes")->as_array().pop_back();
    EXPECT_FALSE(plan_of(p).project(shorter).ok());
    json::Value longer = good;
    longer.find("data")->find("changes")->push(parse(kChangeRow));
    EXPECT_FALSE(plan_of(p).project(longer).ok());
}

TEST(DnsAnswers, SchedulePreviews) {
    const std::string at = "2026-01-01T10:00:00+02:00";
    Prepared p = prepare({"dns", "schedules", "set", "example.com", "--from-file", "-", "--version", V, "--dry-run",
                          "--at", utc_in(3600)},
                         R"({"changes":[{"action":"delete","id":1},{"action":"delete","id":2}]})");
    Plan& plan = plan_of(p);
    // The preview compares with the time in the body, whatever it is.
    plan.body->set("execute_at", json::Value(at));
    const json::Value good = parse(R"({"data":{"dry_run":true,"action":"dns.schedule.put","account_id":42,)"
                                   R"("plan":{"zone_id":7,"zone":"example.com","change_count":2,)"
                                   R"("execute_at":"2026-01-01T08:00:00Z"}}})");
    // The plan must report the same instant (a fraction is ignored), exactly 2 changes as an
    // integer, and the zone.
    check_answers(plan, good, R"({"data":{"account_id":42,"action":"dns.schedule.put","dry_run":true}})",
                  {
                      {"data.plan.execute_at", R"("2026-01-01T08:00:01Z")"},
                      {"data.plan.execute_at", R"("2026-01-01T10:00:00Z")"},
                      {"data.plan.execute_at", R"("tomorrow")"},
                      {"data.plan.execute_at", ""},
                      {"data.plan.change_count", "3"},
                      {"data.plan.change_count", "2.0"},
                      {"data.plan.zone", R"("example.org")"},
                      {"data.plan.zone", ""},
                  });
    EXPECT_TRUE(plan.project(with(good, "data.plan.execute_at", R"("2026-01-01T08:00:00.9Z")")).ok());

    // A pause preview on numeric zone 7 checks the plan's zone_id and its action name.
    Prepared pause = prepare({"dns", "schedules", "pause", "7", "--version", V, "--dry-run"});
    const json::Value paused = parse(R"({"data":{"dry_run":true,"action":"dns.schedule.pause","account_id":42,)"
                                     R"("plan":{"zone_id":7,"action":"pause"}}})");
    check_answers(plan_of(pause), paused, R"({"data":{"account_id":42,"action":"dns.schedule.pause","dry_run":true}})",
                  {{"data.plan.action", R"("resume")"}, {"data.plan.zone_id", "8"}, {"data.plan.zone_id", ""}});
}

TEST(DnsAnswers, WebhookPreviews) {
    Prepared p = prepare({"webhooks", "delete", U, "--version", V, "--dry-run"});
    // A webhook delete preview must name the same webhook and the delete action.
    const json::Value good = parse(R"({"data":{"dry_run":true,"action":"webhooks.delete","account_id":42,)"
                                   R"("plan":{"webhook_id":")" + U + R"(","action":"delete"}}})");
    check_answers(plan_of(p), good, R"({"data":{"account_id":42,"action":"webhooks.delete","dry_run":true}})",
                  {{"data.plan.webhook_id", "\"" + U2 + "\""}, {"data.plan.action", R"("update")"}});
}

TEST(DnsAnswers, ExportsAreNeverProjected) {
    Prepared p = prepare({"dns", "records", "export", "example.com", "--file", "z.txt"});
    // An export plan refuses any answer given to `project`.
    auto r = plan_of(p).project(parse(R"({"data":{"zone":"example.com"}})"));
    ASSERT_FALSE(r.ok());
    expect_refusal(r.error(), kInvalid);
}

// `action()` depends only on kind and verb. Per these expectations, schedule verbs other than set,
// pause and resume give the cancel name, webhook verbs other than update give the delete name, and
// list, export and the original plans give an empty name.
TEST(DnsAnswers, ActionNames) {
    struct Case {
        PlanKind kind;
        std::string verb;
        std::string action;
    };
    const Case cases[] = {
        {PlanKind::ChangePlanCreate, "create", "dns.change-plan.create"},
        {PlanKind::RecordWrite, "create", "dns.records.create"},
        {PlanKind::RecordWrite, "update", "dns.records.update"},
        {PlanKind::RecordWrite, "delete", "dns.records.delete"},
        {PlanKind::ChangePlanApply, "apply", "dns.change-plan.apply"},
        {PlanKind::Schedule, "set", "dns.schedule.put"},
        {PlanKind::Schedule, "pause", "dns.schedule.pause"},
        {PlanKind::Schedule, "resume", "dns.schedule.resume"},
        {PlanKind::Schedule, "cancel", "dns.schedule.cancel"},
        {PlanKind::Schedule, "get", "dns.schedule.cancel"},
        {PlanKind::Webhook, "update", "webhooks.update"},
        {PlanKind::Webhook, "list", "webhooks.delete"},
        {PlanKind::RecordsList, "list", ""},
        {PlanKind::RecordsExport, "export", ""},
        {PlanKind::OriginalPlan, "get", ""},
    };
    for (const Case& c : cases) {
        Plan plan;
        plan.kind = c.kind;
        plan.verb = c.verb;
        EXPECT_EQ(plan.action(), c.action) << c.verb;
    }
}

// ---------------------------------------------------------------- webhooks

std::string joined_words(const Words& words) {
    // Space-joined command words, used only for traces.
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// `https_origin` accepts only an https scheme, in any case, with a host or IP and an optional
// port. A path may only reduce to "/" after dot segments, and empty user information is tolerated.
// Credentials, real paths, queries, fragments, bad ports or IPv4 forms, spaces, non-ASCII hosts
// and encoded slashes are refused, as is a host of over 500 characters.
TEST(DnsWebhooks, HttpsOrigins) {
    const char* accepted[] = {
        "https://hooks.example.net",     "https://hooks.example.net/",  "https://hooks.example.net:8443",
        "HTTPS://Hooks.Example.NET",     "https://192.0.2.1",           "https://[2001:db8::1]:443/",
        "https://hooks.example.net/.",   "https://hooks.example.net/a/..", "https://:@hooks.example.net",
        "https:hooks.example.net",       "https://hooks.example.net:",  "https://ex%61mple.net",
    };
    for (const char* s : accepted) EXPECT_TRUE(dns_workflows::https_origin(s)) << s;
    const std::string long_host = "https://" + std::string(500, 'a') + ".example";
    const char* refused[] = {
        "http://hooks.example.net",        "https://user@hooks.example.net", "https://u:p@hooks.example.net",
        "https://:p@hooks.example.net",    "https://hooks.example.net/hook", "https://hooks.example.net//",
        "https://hooks.example.net/?",     "https://hooks.example.net/#",    "https://hooks.example.net?a=1",
        "https://",                        "https://hooks.example.net:65536", "https://hooks.example.net:8a",
        "https://192.0.2.256",             "https://1.2.3.4.5",              "https://0x100000000",
        "https://hooks example.net",       "https://b\xc3\xbc" "cher.example", "https://[::1",
        "https://hooks.example.net\t",     "hooks.example.net",              "",
        "https://hooks.example.net/%2e%2e/x", "ftp://hooks.example.net",     "https://a%2fb.example",
    };
    for (const char* s : refused) EXPECT_FALSE(dns_workflows::https_origin(s)) << s;
    EXPECT_FALSE(dns_workflows::https_origin(long_host));
}

// A webhook row with a signing_secret member that must never be shown.
const std::string kWebhookRow = R"({"id":")" + U + R"(","integration_id":")" + U2 +
                                R"(","key_id":"5b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e","account_id":42,)"
                                R"("enabled":true,"revoked_at":null,"destination_origin":"https://h.example:8443",)"
                                R"("name":"Deploys","created_at":"2026-01-02T03:04:05Z","version":")" + V +
                                R"(","signing_secret":"not shown"})";
// The row as shown: signing_secret dropped and the members in sorted order.
const std::string kWebhookShown = R"({"account_id":42,"created_at":"2026-01-02T03:04:05Z",)"
                                  R"("destination_origin":"https://h.example:8443","enabled":true,"id":")" + U +
                                  R"(","integration_id":")" + U2 +
                                  R"(","key_id":"5b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e","name":"Deploys",)"
                                  R"("revoked_at":null,"version":")" + V + R"("})";

TEST(DnsWebhooks, RowsAreCheckedFieldByField) {
    const json::Value good = parse(kWebhookRow);
    auto r = dns_workflows::webhook_row(good, "42");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(compact(*r), kWebhookShown);
    // A disabled webhook may carry a revocation time, and a null destination is accepted.
    EXPECT_TRUE(dns_workflows::webhook_row(with(with(good, "enabled", "false"), "revoked_at",
                                                R"("2026-01-03T00:00:00Z")"),
                                           "42")
                    .ok());
    EXPECT_TRUE(dns_workflows::webhook_row(with(good, "destination_origin", "null"), "42").ok());
    // An enabled webhook with a revocation time is refused, as are a missing revoked_at or
    // destination, an http destination, an account other than "42", a name of 0 or 81 characters,
    // and a null created_at.
    const AnswerCase refused[] = {
        {"id", "\"" + text::ascii_upper(U) + "\""},
        {"key_id", ""},
        {"account_id", "43"},
        {"account_id", "\"42\""},
        {"account_id", "42.0"},
        {"enabled", "null"},
        {"revoked_at", R"("2026-01-03T00:00:00Z")"},
        {"revoked_at", ""},
        {"destination_origin", ""},
        {"destination_origin", R"("http://h.example")"},
        {"name", R"("")"},
        {"name", "\"" + std::string(81, 'n') + "\""},
        {"created_at", "null"},
        {"version", "\"" + text::ascii_upper(V) + "\""},
    };
    for (const AnswerCase& c : refused) {
        auto bad = dns_workflows::webhook_row(with(good, c.member, c.replacement), "42");
        ASSERT_FALSE(bad.ok()) << c.member << " = " << c.replacement;
        expect_refusal(bad.error(), kInvalid);
    }
    EXPECT_FALSE(dns_workflows::webhook_row(parse("[]"), "42").ok());
}

// Makes a JSON array of n copies of a row. When `distinct` is set, the last 12 hex digits of the
// first UUID in each copy are replaced by the copy number, so copy 5 ends in "000000000005".
std::string rows_of(const std::string& row, std::size_t n, bool distinct = true) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
        std::string r = row;
        if (distinct) {
            char suffix[13];
            std::snprintf(suffix, sizeof suffix, "%012zx", i);
            // The last group of a UUID starts 24 characters in and is 12 characters long.
            r.replace(r.find(U) + 24, 12, suffix);
        }
        out += (i ? "," : "") + r;
    }
    return out + "]";
}

// A list answer is verified in full, every one of its 100 rows, and only then cut to the "--limit"
// of 20. It has no operation block.
TEST(DnsWebhooks, ListsAreVerifiedWholeAndCutToTheLimit) {
    Prepared p = prepare({"webhooks", "list", "--limit", "20"});
    const Plan& plan = plan_of(p);
    auto r = plan.project(parse(R"({"data":)" + rows_of(kWebhookRow, 100) + "}"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)["data"].size(), 20u);
    EXPECT_EQ(r->find("operation"), nullptr);
    // Each of these is refused: 101 rows, two rows with the same ID, one bad row behind a good
    // one, and an object in place of the array.
    for (const std::string& bad : {rows_of(kWebhookRow, 101), rows_of(kWebhookRow, 2, false),
                                   "[" + kWebhookRow + "," + R"({"id":"x"}])", std::string("{}")}) {
        auto refused = plan.project(parse(R"({"data":)" + bad + "}"));
        ASSERT_FALSE(refused.ok());
        expect_refusal(refused.error(), kInvalid);
    }
}

TEST(DnsWebhooks, Deliveries) {
    Prepared p = prepare({"webhooks", "deliveries", U});
    // A delivered webhook event. Its payload must not be shown.
    const json::Value good = parse(R"({"data":[{"id":")" + U2 + R"(","event_id":")" + U +
                                   R"(","status":"delivered","attempts":0,"problem_code":null,"http_status":204,)"
                                   R"("available_at":"2026-01-02T03:04:05Z","created_at":"2026-01-02T03:04:05Z",)"
                                   R"("payload":"not shown"}]})");
    // The status must be "delivered" or "failed" and attempts must lie between 0 and 65535.
    // problem_code must be present, either null or a known code. A delivered event needs a success
    // HTTP status, so 404 and 99 are refused.
    check_answers(plan_of(p), good,
                  R"({"data":[{"attempts":0,"available_at":"2026-01-02T03:04:05Z",)"
                  R"("created_at":"2026-01-02T03:04:05Z","event_id":")" + U + R"(","http_status":204,"id":")" + U2 +
                      R"(","problem_code":null,"status":"delivered"}]})",
                  {{"data.0.id", "\"" + text::ascii_upper(U2) + "\""},
                   {"data.0.status", R"("sent")"},
                   {"data.0.attempts", "65536"},
                   {"data.0.attempts", "-1"},
                   {"data.0.problem_code", ""},
                   {"data.0.problem_code", R"("timeout")"},
                   {"data.0.http_status", ""},
                   {"data.0.http_status", "null"},
                   {"data.0.http_status", "404"},
                   {"data.0.http_status", "99"},
                   {"data.0.available_at", "null"}});
    // A failed delivery may carry a 404 and a known problem code, but an HTTP status of 600 is
    // refused.
    const json::Value failed = with(with(good, "data.0.status", R"("failed")"), "data.0.http_status", "404");
    EXPECT_TRUE(plan_of(p).project(with(failed, "data.0.problem_code", R"("retry_limit_reached")")).ok());
    EXPECT_FALSE(plan_of(p).project(with(failed, "data.0.http_status", "600")).ok());
}

TEST(DnsWebhooks, UpdateAndDeleteAnswers) {
    Prepared update = prepare({"webhooks", "update", U, "--set", "name=Deploys", "--version", V});
    const json::Value updated =
        parse(R"({"data":)" + kWebhookRow + R"(,"operation":)" + operation_json("webhooks.update") + "}");
    // An update with "name=Deploys" must get that name back, for the same webhook.
    check_answers(plan_of(update), updated,
                  R"({"data":)" + kWebhookShown + R"(,"operation":)" + operation_projection("webhooks.update") + "}",
                  plus({{"data.name", R"("Other")"}, {"data.id", "\"" + U2 + "\""}}, kOperationRefusals));
    // Only what was asked for is compared.
    Prepared enable = prepare({"webhooks", "update", U, "--set", "enabled=true", "--version", V});
    // Only the members that were set are compared, so a changed name passes when just "enabled"
    // was set.
    EXPECT_TRUE(plan_of(enable).project(with(updated, "data.name", R"("Other")")).ok());
    EXPECT_FALSE(plan_of(enable).project(with(with(updated, "data.enabled", "false"), "data.revoked_at", "null")).ok());

    Prepared del = prepare({"webhooks", "delete", U, "--version", V});
    // A deleted webhook must come back disabled and with a revocation time.
    const json::Value deleted =
        with(with(with(updated, "data.enabled", "false"), "data.revoked_at", R"("2026-01-03T00:00:00Z")"),
             "operation.action", R"("webhooks.delete")");
    EXPECT_TRUE(plan_of(del).project(deleted).ok());
    for (const AnswerCase& c : {AnswerCase{"data.revoked_at", "null"}, AnswerCase{"data.enabled", "true"}}) {
        auto r = plan_of(del).project(with(deleted, c.member, c.replacement));
        ASSERT_FALSE(r.ok()) << c.member;
        expect_refusal(r.error(), kInvalid);
    }
}

// `webhook_error` keeps the exit code but replaces the message and drops the problem, so nothing
// from the server's detail is shown.
TEST(DnsWebhooks, ErrorsKeepOnlyTheirExitCode) {
    error::Error failure(5, "No webhook secret-marker.");
    error::Problem problem;
    problem.title = "Not found";
    problem.detail = "secret-marker";
    problem.status = 404;
    failure.set_problem(problem);
    const error::Error e = dns_workflows::webhook_error(std::move(failure));
    EXPECT_EQ(e.code(), 5);
    EXPECT_EQ(e.message(),
              "The webhook metadata request was not confirmed. Inspect the original request intent; no confidential "
              "response was displayed.");
    EXPECT_FALSE(e.problem().has_value());
}

// ---------------------------------------------------------------- original DNS changes

const std::string J = "5b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e";

// Each member of `more` (",\"key\":value" texts) adds a member or replaces the
// one of the same name.
std::string original_document(const std::string& verb_key, bool plan_id = true, const std::string& more = "") {
    // Builds a confirmation document with mutation J, zone 9, the version twice, the verb key set
    // to true and, optionally, confirm_plan_id U.
    json::Value doc = parse(R"({"confirm_mutation_id":")" + J + R"(","confirm_zone_id":9,"confirm_zone_version":")" +
                            V + R"(","version":")" + V + R"(",")" + verb_key + R"(":true)" +
                            (plan_id ? R"(,"confirm_plan_id":")" + U + "\"" : std::string()) + "}");
    // `more` starts with a comma, so dropping its first character makes it a JSON object's
    // contents. Its members then overwrite or add to the document.
    const json::Value added = more.empty() ? json::Value::object() : parse("{" + more.substr(1) + "}");
    for (const auto& [key, value] : added.as_object()) doc.set(key, value);
    return json::write_compact(doc);
}

// Change-plan, schedule-review and journal commands all become OriginalPlan kind on the Original
// route, with no headers. The body, when present, is the stdin document unchanged.
// "--administrator" sends the request under the "/admin" path.
TEST(DnsOriginal, PlansSayExactlyWhatIsSent) {
    struct Case {
        Words args;
        std::string stdin_text;
        std::string method, path;
        bool body;
    };
    // A document that confirms a continue for plan U.
    const std::string cont = original_document("confirm_continue_original");
    // Journal commands name no plan, so their document has no confirm_plan_id.
    const std::string journal_doc = original_document("confirm_no_supplier_mutation", false);
    const Case cases[] = {
        {{"dns", "change-plans", "get", U}, "", "GET", "/dns/change-plans/" + U, false},
        {{"dns", "change-plans", "continue", U, "--confirm-plan", U, "--confirm-mutation", J, "--input", "-",
          "--yes"},
         cont, "POST", "/dns/change-plans/" + U + "/actions/continue", true},
        {{"dns", "schedules", "review", "42", "--confirm-plan", U}, "", "GET", "/dns/zones/42/scheduled-change",
         false},
        {{"dns", "connection-changes", "reconcile", J, "--confirm-mutation", J, "--input", "-", "--yes"},
         journal_doc, "POST", "/dns/connection-changes/" + J + "/actions/reconcile", true},
        {{"dns", "publication-changes", "get", J}, "", "GET", "/dns/publication-changes/" + J, false},
        {{"dns", "publication-changes", "get", J, "--administrator"}, "", "GET",
         "/admin/dns/publication-changes/" + J, false},
        {{"dns", "removal-changes", "get", J, "--administrator"}, "", "GET", "/admin/dns/removal-changes/" + J,
         false},
        {{"dns", "creation-changes", "get", J, "--administrator"}, "", "GET", "/admin/dns/creation-changes/" + J,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined_words(c.args));
        Prepared p = prepare(c.args, c.stdin_text);
        const Plan& plan = plan_of(p);
        EXPECT_EQ(plan.kind, PlanKind::OriginalPlan);
        EXPECT_EQ(plan.route(), Route::Original);
        EXPECT_EQ(plan.method, c.method);
        EXPECT_EQ(plan.path, c.path);
        EXPECT_TRUE(plan.headers.empty());
        EXPECT_EQ(plan.body.has_value(), c.body);
        if (c.body) {
            EXPECT_EQ(compact(*plan.body), compact(parse(c.stdin_text)));
        }
    }
}

// Each of these is refused: a missing "--yes" or "--input", a plan or mutation the document does
// not confirm, extra members, the wrong verb key or a false one, zone ID 0, upper-case versions,
// and a journal document that names a plan. A non-object document gets the input reader's own
// message instead of kInvalid.
TEST(DnsOriginal, InputIsRefused) {
    const std::string cont = original_document("confirm_continue_original");
    const Words act = {"dns", "change-plans", "continue", U, "--confirm-plan", U, "--confirm-mutation", J,
                       "--input", "-", "--yes"};
    const Words sched = {"dns", "schedules", "continue", "42", "--confirm-plan", U, "--confirm-mutation", J,
                         "--input", "-", "--yes"};
    const Words journal = {"dns", "connection-changes", "abandon", J, "--confirm-mutation", J, "--input", "-",
                           "--yes"};
    const RefusalCase cases[] = {
        {{"dns", "change-plans", "get", U}, kInvalid, "", "042"},
        {{"dns", "change-plans", "get"}, kInvalid},
        {{"dns", "change-plans", "get", U, U}, kInvalid},
        {{"dns", "change-plans", "get", text::ascii_upper(U)}, kInvalid},
        {{"dns", "schedules", "review", "042", "--confirm-plan", U}, kInvalid},
        {{"dns", "schedules", "review", "42", "--confirm-plan", text::ascii_upper(U)}, kInvalid},
        {{"dns", "change-plans", "get", U, "--all"}, kInvalid},
        {{"dns", "change-plans", "get", U, "--idempotency-key", "k"}, kInvalid},
        {{"dns", "change-plans", "continue", U, "--confirm-plan", U, "--confirm-mutation", J, "--input", "-"},
         kInvalid, cont},
        {{"dns", "change-plans", "continue", U, "--confirm-plan", U2, "--confirm-mutation", J, "--input", "-",
          "--yes"},
         kInvalid, "not even JSON"},
        {{"dns", "change-plans", "continue", U, "--confirm-plan", U, "--confirm-mutation", J, "--yes"}, kInvalid},
        {act, kInvalid, original_document("confirm_continue_original", true, R"(,"extra":1)")},
        {act, kInvalid, original_document("confirm_continue_original", false)},
        {act, kInvalid, original_document("confirm_abandon_original")},
        {act, kInvalid, original_document("confirm_continue_original", true, R"(,"confirm_zone_id":0)")},
        {act, kInvalid, original_document("confirm_continue_original", true, R"(,"confirm_continue_original":false)")},
        {act, kInvalid,
         original_document("confirm_continue_original", true, R"(,"version":")" + text::ascii_upper(V) + "\"")},
        {act, kInvalid, original_document("confirm_continue_original", true, R"(,"confirm_mutation_id":")" + U + "\"")},
        {act, "Input must be a JSON object.", "[]"},
        {sched, kInvalid, cont},
        {journal, kInvalid, original_document("confirm_abandon_original", true)},
        {{"dns", "connection-changes", "abandon", U, "--confirm-mutation", J, "--input", "-", "--yes"}, kInvalid,
         original_document("confirm_abandon_original", false)},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(joined_words(c.args) + " <" + c.stdin_text + ">");
        Prepared p = prepare(c.args, c.stdin_text, c.account);
        ASSERT_FALSE(p.plan.ok());
        expect_refusal(p.plan.error(), c.message);
    }
    // A scheduled change's document names the zone of the command line.
    std::string doc42 = cont;
    doc42.replace(doc42.find("\"confirm_zone_id\":9"), 19, "\"confirm_zone_id\":42");
    Prepared ok = prepare(sched, doc42);
    EXPECT_TRUE(ok.plan.ok());
}

struct OriginalAnswers {
    Words args;
    std::string stdin_text;
    std::string answer;
    std::string projection;
    std::vector<AnswerCase> refused;
};

// Prepares the command with its document and runs the shared answer checks on it.
void check_original(const OriginalAnswers& c) {
    SCOPED_TRACE(joined_words(c.args));
    Prepared p = prepare(c.args, c.stdin_text);
    check_answers(plan_of(p), parse(c.answer), c.projection, c.refused);
}

// A completed journal record with 2 of 2 effects confirmed and a hidden member that must not be
// shown. `more` must begin with a comma, as it is placed before the closing brace.
std::string journal_record(const std::string& more = "") {
    return R"({"id":")" + J + R"(","plan_id":")" + U + R"(","zone_id":9,"zone_version":")" + V +
           R"(","state":"completed","effects":2,"attempted_effects":2,"confirmed_effects":2,)"
           R"("completion_verified":true,"requires_reconciliation":false,"version":")" + V +
           R"(","approved_version":")" + V + R"(","local_records_only":false,"hidden":"not shown")" + more + "}";
}

TEST(DnsOriginal, ChangePlanJournalsAndDrafts) {
    const std::string shown = R"({"data":{"approved_version":")" + V +
                              R"(","attempted_effects":2,"completion_verified":true,"confirmed_effects":2,)"
                              R"("effects":2,"id":")" + J + R"(","local_records_only":false,"plan_id":")" + U +
                              R"(","requires_reconciliation":false,"state":"completed","version":")" + V +
                              R"(","zone_id":9,"zone_version":")" + V + R"("}})";
    // The answer must match the change, plan, zone and version that were confirmed. Changing any
    // effect count from 2 is refused, as is 10001 effects, and so is an unverified completion or a
    // pending reconciliation.
    check_original({{"dns", "change-plans", "continue", U, "--confirm-plan", U, "--confirm-mutation", J, "--input",
                     "-", "--yes"},
                    original_document("confirm_continue_original"),
                    R"({"data":)" + journal_record() + "}",
                    shown,
                    {{"data.id", "\"" + U2 + "\""},
                     {"data.plan_id", "\"" + U2 + "\""},
                     {"data.zone_id", "10"},
                     {"data.zone_version", "\"" + text::ascii_upper(V) + "\""},
                     {"data.state", R"("done")"},
                     {"data.effects", "3"},
                     {"data.effects", "10001"},
                     {"data.attempted_effects", "3"},
                     {"data.confirmed_effects", "-1"},
                     {"data.completion_verified", "false"},
                     {"data.requires_reconciliation", "true"},
                     {"data.local_records_only", "null"},
                     {"data.approved_version", ""},
                     {"data.plan_id", ""}}});
    // A draft answers a read only.
    const std::string draft = R"({"data":{"id":")" + U + R"(","zone_id":9,"zone_version":")" + V +
                              R"(","status":"draft","requires_reconciliation":false,"approved_version":")" + V +
                              R"(","expires_at":"2030-01-01T00:00:00Z"}})";
    check_original({{"dns", "change-plans", "get", U},
                    "",
                    draft,
                    R"({"data":{"approved_version":")" + V +
                        R"(","expires_at":"2030-01-01T00:00:00Z","id":")" + U +
                        R"(","requires_reconciliation":false,"status":"draft","zone_id":9,"zone_version":")" + V +
                        R"("}})",
                    {{"data.status", R"("preview")"}, {"data.expires_at", "null"}, {"data.id", "\"" + U2 + "\""}}});
    // A reconcile refuses a draft answer, since only a read may be answered with a draft.
    Prepared act = prepare({"dns", "change-plans", "reconcile", U, "--confirm-plan", U, "--confirm-mutation", J,
                            "--input", "-", "--yes"},
                           original_document("confirm_no_supplier_mutation"));
    EXPECT_FALSE(plan_of(act).project(parse(draft)).ok());
    // An abandon shows the change abandoned before anything was attempted.
    Prepared abandon = prepare({"dns", "change-plans", "abandon", U, "--confirm-plan", U, "--confirm-mutation", J,
                                "--input", "-", "--yes"},
                               original_document("confirm_abandon_original"));
    // An abandon must come back abandoned with nothing attempted or confirmed and completion not
    // verified. One attempted effect is refused.
    const json::Value abandoned = with(with(with(with(parse(R"({"data":)" + journal_record() + "}"), "data.state",
                                                      R"("abandoned")"),
                                                 "data.completion_verified", "false"),
                                            "data.attempted_effects", "0"),
                                       "data.confirmed_effects", "0");
    EXPECT_TRUE(plan_of(abandon).project(abandoned).ok());
    EXPECT_FALSE(plan_of(abandon).project(with(abandoned, "data.attempted_effects", "1")).ok());
}

TEST(DnsOriginal, ScheduledChangeReview) {
    // A review answer whose delivery block carries the schedule's state for zone 42.
    const std::string status = R"({"data":{"id":")" + U + R"(","zone_id":42,"delivery":{"zone_id":42,)"
                               R"("zone_version":")" + V + R"(","status":"paused","plan_id":")" + U +
                               R"(","requires_reconciliation":false,"approval_verified":false,"requires_review":true}}})";
    // The projection lifts the delivery members into data and drops the ID. The zone must be 42,
    // the status "paused" and the plan U, and requires_review must be true.
    check_original({{"dns", "schedules", "review", "42", "--confirm-plan", U},
                    "",
                    status,
                    R"({"data":{"approval_verified":false,"plan_id":")" + U +
                        R"(","requires_reconciliation":false,"requires_review":true,"status":"paused","zone_id":42,)"
                        R"("zone_version":")" + V + R"("}})",
                    {{"data.id", "\"" + U2 + "\""},
                     {"data.zone_id", "9"},
                     {"data.delivery", "null"},
                     {"data.delivery.zone_id", "9"},
                     {"data.delivery.status", R"("draft")"},
                     {"data.delivery.requires_review", "false"},
                     {"data.delivery.plan_id", "\"" + U2 + "\""}}});
}

TEST(DnsOriginal, JournalKinds) {
    // A removal journal with extra members for its action, operation and verification flags, and
    // its context and target accounts.
    const std::string removal = journal_record(R"(,"action":"delete","zone_deleted":true,)"
                                               R"("dns_completion_verified":true,"operation_id":")" + U2 +
                                               R"(","abandonment_verified":false,"parent_receipt_verified":true,)"
                                               R"("context_account_id":42,"target_account_id":77)");
    check_original({{"dns", "removal-changes", "reconcile", J, "--administrator", "--confirm-mutation", J,
                     "--input", "-", "--yes"},
                    original_document("confirm_no_supplier_mutation", false),
                    R"({"data":)" + removal + "}",
                    R"({"data":{"abandonment_verified":false,"action":"delete","approved_version":")" + V +
                        R"(","attempted_effects":2,"completion_verified":true,"confirmed_effects":2,)"
                        R"("context_account_id":42,"dns_completion_verified":true,"effects":2,"id":")" + J +
                        R"(","local_records_only":false,"operation_id":")" + U2 +
                        R"(","parent_receipt_verified":true,"requires_reconciliation":false,"state":"completed",)"
                        R"("target_account_id":77,"version":")" + V + R"(","zone_deleted":true,"zone_id":9,)"
                        R"("zone_version":")" + V + R"("}})",
                    {{"data.action", R"("rewrite")"},
                     {"data.zone_deleted", "false"},
                     {"data.operation_id", "\"" + text::ascii_upper(U2) + "\""},
                     {"data.parent_receipt_verified", "false"},
                     {"data.abandonment_verified", "true"},
                     {"data.context_account_id", "43"},
                     {"data.target_account_id", "0"}}});
    // A "deactivate" removal must report the zone as not deleted, while the "delete" action above
    // requires it deleted.
    Prepared deactivate = prepare({"dns", "removal-changes", "get", J});
    const json::Value deactivated = with(with(parse(R"({"data":)" + removal + "}"), "data.action",
                                              R"("deactivate")"),
                                         "data.zone_deleted", "false");
    EXPECT_TRUE(plan_of(deactivate).project(deactivated).ok());
    EXPECT_FALSE(plan_of(deactivate).project(with(deactivated, "data.zone_deleted", "true")).ok());

    Prepared connection = prepare({"dns", "connection-changes", "get", J});
    const json::Value pushed = parse(R"({"data":)" + journal_record(R"(,"direction":"push","operation_id":")" + U2 +
                                                                    R"(","abandonment_verified":false,)"
                                                                    R"("parent_receipt_verified":true)") +
                                     "}");
    // A connection change keeps its direction, which must be a known value such as "push".
    EXPECT_TRUE(plan_of(connection).project(pushed).ok());
    EXPECT_FALSE(plan_of(connection).project(with(pushed, "data.direction", R"("sideways")")).ok());
}

// `continue_enabled` looks in a capabilities array for an entry that is enabled as a boolean true,
// has method exactly "POST", the continue operation ID, and a path template matching the concrete
// path. A bare object instead of an array fails.
TEST(DnsOriginal, ContinueCapability) {
    Prepared p = prepare({"dns", "connection-changes", "continue", J, "--confirm-mutation", J, "--input", "-",
                          "--yes"},
                         original_document("confirm_continue_original", false));
    const Plan& plan = plan_of(p);
    const std::string path = "/api/v1/accounts/42/dns/connection-changes/" + J + "/actions/continue";
    const std::string entry = R"({"enabled":true,"operation_id":"dns.connection-changes.continue","method":"POST",)"
                              R"("path":"/accounts/{account}/dns/connection-changes/{change}/actions/continue"})";
    EXPECT_TRUE(dns_workflows::original_plans::continue_enabled(plan, path, parse("[" + entry + "]")));
    for (const AnswerCase& c : {AnswerCase{"enabled", "\"true\""}, AnswerCase{"method", R"("post")"},
                                AnswerCase{"operation_id", R"("dns.change-plans.continue")"},
                                AnswerCase{"path", R"("/accounts/{account}/dns/connection-changes/{change}")"},
                                AnswerCase{"path", ""}}) {
        EXPECT_FALSE(dns_workflows::original_plans::continue_enabled(
            plan, path, parse("[" + compact(with(parse(entry), c.member, c.replacement)) + "]")))
            << c.member;
    }
    EXPECT_FALSE(dns_workflows::original_plans::continue_enabled(plan, path, parse(entry)));
}

// ---------------------------------------------------------------- execution

const std::string kUncertain =
    "We could not confirm whether DNS was saved. Your request key is retained. Run `orvanta operations list "
    "--account 42` to check the request status before trying again.";
// The portal origin every client URL starts with.
constexpr const char* kOrigin = "https://portal.example";
// The principal the fake identity answer reports. Pending intents are bound to it.
constexpr const char* kUser = "user:5d1f0c9e-8a7b-4c3d-9e2f-1a0b9c8d7e6f";
// Record list URL for zone example.com under account 42, used for version reads.
const std::string kRecords = std::string(kOrigin) + "/api/v1/accounts/42/dns/zones/example.com/records";
const std::string kRecord = kRecords + "/7";
// A caller-chosen idempotency key, passed with "--idempotency-key".
const std::string kKey = "dns-explicit-key-0001";

// One queued answer. A failure other than none means the request got no answer.
struct Reply {
    std::uint16_t status = 200;
    std::string body;
    client::Failure failure = client::Failure::none;
};

struct Sent {
    std::string method, url;
    std::vector<std::pair<std::string, std::string>> headers;
    // Returns the first header with that name, or "<absent>" so a missing header shows plainly in
    // a comparison.
    std::string header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return "<absent>";
    }
};

class FakeTransport : public client::Transport {
public:
    // Records every request, then answers with the oldest queued reply.
    client::TransportResult perform(const client::TransportRequest& r) override {
        sent.push_back({r.method, r.url, r.headers});
        client::TransportResult result;
        // With nothing queued the request fails to connect, so a request a test did not expect
        // fails visibly instead of being answered.
        if (replies.empty()) {
            result.failure = client::Failure::connect;
            return result;
        }
        Reply reply = std::move(replies.front());
        replies.pop_front();
        result.failure = reply.failure;
        // Only a reply without a failure counts as a response. A dropped reply returns no status
        // to the client.
        result.responded = reply.failure == client::Failure::none;
        result.status = reply.status;
        result.header_lines = {"Content-Type: application/json"};
        result.body = reply.body;
        return result;
    }

    std::deque<Reply> replies;
    std::vector<Sent> sent;
};

using testing_support::NoSecrets;

// A version read for zone 9, example.com, with a quoted ETag.
const std::string kVersionRead =
    R"({"data":[],"meta":{"zone_id":9,"zone":"example.com","etag":"\")" + V + R"(\"","version":")" + V + R"("}})";
// Capabilities that enable PATCH on the record path template, which a record update needs.
const std::string kCapabilities =
    R"({"data":{"operations":[{"enabled":true,"method":"PATCH","path":"/accounts/{account}/dns/zones/{zone}/records/{record}","read_only":false}]}})";
// The identity answer: principal kUser with access to account 42.
const std::string kMe = std::string(R"({"data":{"principal_id":")") + kUser + R"(","account_ids":[42]}})";

class DnsExecute : public ::testing::Test {
protected:
    // Runs with an environment token and a store holding no credentials. The client sends
    // everything through the fake transport, and the session uses the default profile for account
    // 42.
    void SetUp() override {
        t.app->environment_token = secret::Secret("tok");
        t.app->credential_store = std::make_unique<NoSecrets>();
        client::Options options;
        options.transport = transport;
        auto created = client::Client::create(kOrigin, options);
        ASSERT_TRUE(created.ok());
        http.emplace(std::move(created).take());
        // The session keeps a pointer into `http`. `session` is declared after `http`, so it is
        // destroyed first.
        session.client = &*http;
        session.profile_name = "default";
        session.profile = config::Profile{kOrigin, "42", ""};
    }

    // Prepares the command for account 42 and executes it. Unclaimed commands return code 99 so
    // they cannot pass as a module error.
    Result<json::Value> run(Words args) {
        Prepared p(args, "", "42");
        if (!p.plan.ok()) return p.plan.error();
        if (!p.plan.value()) return error::Error(99, "not claimed");
        return dns_workflows::execute(*t.app, p.parsed.leaf, session, *p.plan.value());
    }

    // Queues an answer, in the order requests are expected.
    void reply(std::string body, std::uint16_t status = 200) { transport->replies.push_back({status, std::move(body)}); }
    void drop() { transport->replies.push_back({0, "", client::Failure::dropped}); }

    // An intent for the update of record 7, as a failed earlier run leaves it.
    void pending_intent() {
        json::Value body = parse(R"({"name":"www","ttl":3600,"type":"A","value":"192.0.2.9"})");
        auto bound = t.app->config_store.bound_intent(config::intent_scope("default", kOrigin), "PATCH",
                                                      "/api/v1/accounts/42/dns/zones/example.com/records/7", body,
                                                      kUser, true);
        ASSERT_TRUE(bound.ok()) << bound.error().message();
    }

    std::vector<std::string> urls() const {
        std::vector<std::string> out;
        for (const Sent& s : transport->sent) out.push_back(s.method + " " + s.url);
        return out;
    }

    testing_support::TestApp t;
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::optional<client::Client> http;
    workflow::Session session;
};

// An update of record 7 with "--yes" and no "--version", so execution reads the version first.
const Words kUpdate = {"dns", "records", "update", "example.com", "7", "--name", "www", "--type", "A",
                       "--value", "192.0.2.9", "--yes"};

Words update_with(std::initializer_list<std::string> more) {
    Words args = kUpdate;
    args.insert(args.end(), more);
    return args;
}

// The expected order is version read, capabilities, identity, then the write, which is dropped.
// Since the user was shown the explicit key, the failure becomes an uncertain save with code 1 and
// no problem details, and the key line goes to the live console or the collected error buffer
// depending on `live_errors`.
TEST_F(DnsExecute, ExplicitKeyTheUserWasGivenMakesAFailedWriteUncertain) {
    // Whether the key line went to the collected buffer or straight to the
    // live stream, the failure is worded as an uncertain save.
    for (bool live : {false, true}) {
        SCOPED_TRACE(live);
        t.app->live_errors = live;
        t.app->errors.clear();
        t.console->written.clear();
        // Clearing the cached principal makes each pass fetch the identity again, which uses the
        // queued kMe.
        t.app->principal_cache.reset();
        transport->sent.clear();
        reply(kVersionRead);
        reply(kCapabilities);
        reply(kMe);
        drop();
        auto r = run(update_with({"--idempotency-key", kKey}));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), kUncertain);
        EXPECT_EQ(r.error().code(), 1);
        EXPECT_FALSE(r.error().problem().has_value());
        const std::string line = "Request intent: " + kKey + ". Reuse it when checking or retrying an uncertain outcome.\n";
        EXPECT_EQ(live ? t.console->written : t.app->errors, line);
        // The write itself carried the explicit key as Idempotency-Key.
        EXPECT_EQ(transport->sent.back().header("Idempotency-Key"), kKey);
    }
}

// The capabilities read fails with 400, so the write is never sent. The error keeps code 2 and is
// not worded as an uncertain save, and only two requests went out.
TEST_F(DnsExecute, FailuresBeforeTheSendKeepTheirWords) {
    // An explicit key that was never handed out, no intent and no answer:
    // nothing can have been saved.
    reply(kVersionRead);
    reply(R"({"title":"Bad request","status":400})", 400);
    auto r = run(update_with({"--idempotency-key", kKey}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), 2);
    EXPECT_NE(r.error().message(), kUncertain);
    EXPECT_EQ(urls(), (std::vector<std::string>{"GET " + kRecords,
                                                std::string("GET ") + kOrigin + "/api/v1/accounts/42/capabilities"}));
}

// With an intent pending, a 400 answer is reworded as an uncertain save. Its problem keeps type,
// status, code and request ID, but the title and detail are replaced.
TEST_F(DnsExecute, APendingIntentRewordsTheFailureAndItsProblem) {
    pending_intent();
    reply(kVersionRead);
    reply(R"({"type":"https://portal.example/problems/bad","title":"Bad request","status":400,"code":"bad_input",)"
          R"("detail":"Something else.","request_id":"req-1"})",
          400);
    auto r = run(kUpdate);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), 2);
    EXPECT_EQ(r.error().message(), kUncertain);
    ASSERT_TRUE(r.error().problem().has_value());
    const error::Problem& p = *r.error().problem();
    EXPECT_EQ(p.title, "DNS save not confirmed");
    EXPECT_EQ(p.detail, kUncertain);
    EXPECT_EQ(p.type, "https://portal.example/problems/bad");
    EXPECT_EQ(p.status, 400);
    EXPECT_EQ(p.code, "bad_input");
    EXPECT_EQ(p.request_id, "req-1");
}

// These outcomes keep their own words even with an intent pending: a 403 gives code 4 and the
// server's title, an operation not enabled gives code 4 with a capabilities hint, and "--no-input"
// without "--yes" gives code 2.
TEST_F(DnsExecute, RefusalsAndDeclinedConfirmationsKeepTheirWords) {
    pending_intent();
    struct Case {
        std::vector<Reply> replies;
        Words args;
        int code;
        std::string message;
    };
    const std::string forbidden = R"({"title":"Forbidden","status":403})";
    const Case cases[] = {
        {{{200, kVersionRead}, {403, forbidden}}, kUpdate, 4, "Forbidden"},
        {{{200, kVersionRead}, {200, R"({"data":{"operations":[]}})"}},
         kUpdate,
         4,
         "This operation is not enabled for this account and connection. Run orvanta capabilities to inspect "
         "supported actions."},
        {{{200, kVersionRead}, {200, kCapabilities}},
         {"dns", "records", "update", "example.com", "7", "--name", "www", "--type", "A", "--value", "192.0.2.9",
          "--no-input"},
         2,
         "This action needs explicit --yes; server approval and policies still apply."},
    };
    for (const Case& c : cases) {
        // Replaces the whole reply queue for each case, so answers left over from a previous case
        // cannot be used.
        transport->replies.assign(c.replies.begin(), c.replies.end());
        auto r = run(c.args);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code(), c.code);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// A preview answer with an empty plan block fails verification and must yield the plain module
// refusal. The request was still sent as a dry run, with the If-Match taken from the version read.
TEST_F(DnsExecute, APreviewThatFailsVerificationIsTheModuleError) {
    // Even with an intent pending for the same request: a preview saves
    // nothing, so its refusal is never an uncertain save.
    pending_intent();
    reply(kVersionRead);
    reply(kCapabilities);
    reply(R"({"data":{"dry_run":true,"action":"dns.records.update","account_id":42,"plan":{}}})");
    auto r = run(update_with({"--dry-run"}));
    ASSERT_FALSE(r.ok());
    expect_refusal(r.error(), kInvalid);
    EXPECT_EQ(transport->sent.back().header("X-Orvanta-Dry-Run"), "true");
    EXPECT_EQ(transport->sent.back().header("If-Match"), "\"" + V + "\"");
}

}  // namespace
