/*
 * Exercises the destruction module's validators: address syntax, purge results and timestamps,
 * drive records, receipt and preview projection against a DestructionPlan, and recovery capability
 * lookup. Each test builds JSON from literal text through parse and with, passes it to one module
 * function and checks only the ok flag, the error code, or the compact JSON that comes back. Plans
 * are filled field by field, so every receipt or preview is checked against the account, target,
 * workspace and byte counts the plan carries.
 */
#include "modules/service_destruction/service_destruction.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"

namespace {

using service_destruction::DestructionKind;
using service_destruction::DestructionPlan;

// Shared intent id that records and receipts must echo; it is written in lowercase, and one record
// case passes the same id in uppercase.
const std::string kIntent = "6f1d2c3b-4a5e-4f60-8718-293a4b5c6d7e";

// A parse failure is recorded with the offending text, and an empty Value is returned so the test
// keeps running instead of calling take on an error result.
json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

// Shallow merge: each top-level member of changes replaces or adds to base, and nested objects are
// swapped whole. Members cannot be removed this way, so tests that need a member gone call erase
// directly.
json::Value with(json::Value base, const std::string& changes) {
    const json::Value parsed = parse(changes);
    for (const auto& [key, value] : parsed.as_object()) base.set(key, value);
    return base;
}

// Only the first case passes; the others probe a missing top-level label, an empty local part, a
// leading or trailing dot in the domain, a space, a second @, a non-ASCII letter, parentheses, and
// an address made too long by a 243-character local part.
TEST(ServiceDestruction, Address) {
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {"ann@example.com", true},  {"ann@example", false},       {"@example.com", false},
        {"ann@.example.com", false}, {"ann@example.com.", false}, {"an n@example.com", false},
        {"a@b@example.com", false}, {"ann@exämple.com", false},   {"ann(x)@example.com", false},
        {std::string(243, 'a') + "@example.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(service_destruction::address(c.text), c.ok) << c.text;
}

TEST(ServiceDestruction, PurgeResultAndNumbers) {
    // The input carries an unknown member x and a null backup_retention_days, so projection must
    // drop x but keep the null.
    const json::Value ok = parse(R"({"purged_bytes":10,"purged_files":1,"backup_retention_days":null,"x":1})");
    // The comparison is on exact text, so both the set of members and their order in write_compact
    // output matter.
    EXPECT_EQ(json::write_compact(service_destruction::purge_result(ok, 10).value()),
              R"({"backup_retention_days":null,"purged_bytes":10,"purged_files":1})");
    // The second argument acts as an upper bound on purged_bytes: 10 bytes pass against 10 and
    // fail against 9.
    EXPECT_FALSE(service_destruction::purge_result(ok, 9).ok());
    // A fractional file count, a negative byte count, and a document without backup_retention_days
    // (present as null is fine) are all refused.
    EXPECT_FALSE(service_destruction::purge_result(with(ok, R"({"purged_files":1.5})"), 10).ok());
    EXPECT_FALSE(service_destruction::purge_result(with(ok, R"({"purged_bytes":-1})"), 10).ok());
    EXPECT_FALSE(service_destruction::purge_result(parse(R"({"purged_bytes":1,"purged_files":1})"), 10).ok());
    // A missing timestamp yields error code 2 rather than a crash.
    EXPECT_TRUE(service_destruction::timestamp(nullptr).error().code() == 2);
    // Offsets other than Z are accepted.
    const json::Value offset = parse(R"("2026-01-02T03:04:05-07:00")");
    EXPECT_TRUE(service_destruction::timestamp(&offset).ok());
}

TEST(ServiceDestruction, DriveRecordRules) {
    // The base record is an uncertain purge with nothing attempted yet; it passes unchanged as the
    // "{}" case.
    const json::Value base = parse(R"({"id":")" + kIntent + R"(","intent_kind":"purge","status":"uncertain",
        "expected_used_bytes":100,"attempted_at":null,"billing_confirmed_at":null,"failure_code":null,
        "completion_verified":false,"requires_reconciliation":false,"result":null})");
    // Done requires completion_verified and the reverse; done with requires_reconciliation is
    // refused; purged_bytes may equal but not exceed expected_used_bytes (101 over 100 fails); a
    // disable intent needs expected_used_bytes 0 and a result naming drive_enabled false and the
    // intent; status is case-sensitive; failure_code "a-b" and a free-text attempted_at are
    // refused; an uppercase original_operation_id is accepted.
    const struct {
        std::string changes;
        bool ok;
    } cases[] = {
        {"{}", true},
        {R"({"status":"done"})", false},
        {R"({"completion_verified":true})", false},
        {R"({"status":"done","completion_verified":true,"requires_reconciliation":true,
            "result":{"purged_bytes":1,"purged_files":1,"backup_retention_days":null}})", false},
        {R"({"status":"done","completion_verified":true,
            "result":{"purged_bytes":101,"purged_files":1,"backup_retention_days":null}})", false},
        {R"({"status":"done","completion_verified":true,
            "result":{"purged_bytes":100,"purged_files":1,"backup_retention_days":7}})", true},
        {R"({"intent_kind":"disable"})", false},
        {R"({"intent_kind":"disable","expected_used_bytes":0})", true},
        {R"({"intent_kind":"disable","expected_used_bytes":0,"status":"done","completion_verified":true,
            "result":{"drive_enabled":false,"intent_kind":"disable","drive_intent_id":")" + kIntent + R"("}})", true},
        {R"({"status":"Uncertain"})", false},
        {R"({"failure_code":"a-b"})", false},
        {R"({"attempted_at":"yesterday"})", false},
        {R"({"original_operation_id":"6F1D2C3B-4A5E-4F60-8718-293A4B5C6D7E"})", true},
    };
    for (const auto& c : cases) EXPECT_EQ(service_destruction::status(with(base, c.changes)).ok(), c.ok) << c.changes;
    // result must be present even when null: the same record without the member is refused.
    json::Value missing = base;
    missing.erase("result");
    EXPECT_FALSE(service_destruction::status(missing).ok());
    // Unknown members inside result and inside observed_contents do not cause a refusal; they are
    // stripped from the returned record at both levels.
    const auto kept = service_destruction::status(with(base, R"({"result":{"observed_contents":{"used_bytes":1,
        "current_bytes":1,"version_bytes":0,"trash_bytes":0,"file_count":1,"folder_count":0,"x":2},
        "observed_at":"2026-01-02T03:04:05Z","unknown":1}})"));
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept.value()["result"].find("unknown"), nullptr);
    EXPECT_EQ(kept.value()["result"]["observed_contents"].find("x"), nullptr);
}

TEST(ServiceDestruction, ReceiptsAndPreviews) {
    // The receipt below must echo target 34 as data.id, workspace 12, and account 42 on the
    // operation.
    DestructionPlan cancel;
    cancel.command_kind = DestructionKind::DriveCancel;
    cancel.account = 42;
    cancel.target_id = 34;
    cancel.parent_workspace = 12;
    const json::Value receipt = parse(R"({"data":{"id":34,"workspace_id":12,"intent_kind":"disable",
        "drive_purge_status":"done","drive_intent_id":")" + kIntent + R"(","drive_purge_id":")" + kIntent +
                                      R"(","drive_enabled":false},"operation":{"id":")" + kIntent +
                                      R"(","account_id":42,"action":"workspace.mailboxes.drive-cancel",
        "status":"succeeded"}})");
    // receipt and project_response are both driven with this document; the mutated copies below
    // show project_response refusing with code 4.
    EXPECT_TRUE(cancel.receipt(receipt).ok());
    json::Value other = receipt;
    // A drive_purge_id that differs from drive_intent_id, or one that is absent, is refused with
    // code 4, distinct from the code 2 used for preview mismatches.
    other.find("data")->set("drive_purge_id", json::Value("00000000-0000-4000-8000-000000000000"));
    EXPECT_EQ(service_destruction::project_response(cancel, other).error().code(), 4);
    other.find("data")->erase("drive_purge_id");
    EXPECT_EQ(service_destruction::project_response(cancel, other).error().code(), 4);

    // For a hosting purge the target is the subscription, which appears in the preview as
    // plan.subscription_id 42.
    DestructionPlan purge;
    purge.command_kind = DestructionKind::HostingPurgeReconcile;
    purge.account = 42;
    purge.target_id = 42;
    purge.preview_only = true;
    const json::Value preview = parse(R"({"data":{"dry_run":true,"action":"hosting.purge.reconcile","account_id":42,
        "plan":{"subscription_id":42,"dry_run":true,"permanent":true,"stops_future_billing":true,
        "reconciliation_only":true}}})");
    EXPECT_TRUE(service_destruction::project_response(purge, preview).ok());
    // reconciliation_only false contradicts a reconcile command and is refused with code 2.
    json::Value not_only = preview;
    not_only.find("data")->find("plan")->set("reconciliation_only", json::Value(false));
    EXPECT_EQ(service_destruction::project_response(purge, not_only).error().code(), 2);
    // The same plan is accepted once the command kind and the preview action both name a plain
    // purge.
    purge.command_kind = DestructionKind::HostingPurge;
    not_only.find("data")->set("action", json::Value("hosting.purge"));
    EXPECT_TRUE(service_destruction::project_response(purge, not_only).ok());
    // Even for a plain purge the reconciliation_only member must be present.
    not_only.find("data")->find("plan")->erase("reconciliation_only");
    EXPECT_FALSE(service_destruction::project_response(purge, not_only).ok());
}

TEST(ServiceDestruction, DrivePurgePreviewCarriesTheRecord) {
    DestructionPlan plan;
    plan.command_kind = DestructionKind::DrivePurge;
    plan.account = 42;
    plan.target_id = 34;
    plan.parent_workspace = 12;
    plan.expected_bytes = 1000;
    plan.preview_only = true;
    const json::Value preview = parse(R"({"data":{"dry_run":true,"action":"workspace.drive-purge","account_id":42,
        "plan":{"workspace_id":12,"mailbox_id":34,"expected_used_bytes":1000,"personal_drive_only":true,
        "purge":{"status":null},"secret_note":"x"}}})");
    // The projected plan keeps the listed members and drops secret_note.
    const auto shown = service_destruction::project_response(plan, preview);
    ASSERT_TRUE(shown.ok());
    EXPECT_EQ(json::write_compact(shown.value()["data"]["plan"]),
              R"({"expected_used_bytes":1000,"mailbox_id":34,"personal_drive_only":true,"purge":{"status":null},)"
              R"("workspace_id":12})");
    json::Value other = preview;
    // expected_used_bytes must equal the plan's expected_bytes: 999 against 1000 is refused with
    // code 2.
    other.find("data")->find("plan")->set("expected_used_bytes", json::Value(999));
    EXPECT_EQ(service_destruction::project_response(plan, other).error().code(), 2);
    // A preview without the purge member is refused as well.
    other.find("data")->find("plan")->erase("purge");
    EXPECT_FALSE(service_destruction::project_response(plan, other).ok());
}

TEST(ServiceDestruction, RecoveryCapabilityNeedsExactPost) {
    // path is the concrete request with the API prefix; route is the template with placeholders
    // that a capability entry lists.
    const std::string path = "/api/v1/accounts/42/workspaces/12/mailboxes/34/drive-purge/" + kIntent + "/actions/recover";
    const std::string route = "/accounts/{a}/workspaces/{w}/mailboxes/{m}/drive-purge/{i}/actions/recover";
    // Builds a one-entry capability array for the given method and enabled flag, always with the
    // recover route.
    auto entries = [&](const char* method, bool enabled) {
        json::Value e = json::Value::object();
        e.set("method", json::Value(method));
        e.set("enabled", json::Value(enabled));
        e.set("path", json::Value(route));
        json::Value list = json::Value::array();
        list.push(std::move(e));
        return list;
    };
    EXPECT_TRUE(service_destruction::recovery_capability(path, entries("POST", true)));
    // The method match is case-sensitive, a disabled entry does not count, and a non-array
    // capability document gives false.
    EXPECT_FALSE(service_destruction::recovery_capability(path, entries("post", true)));
    EXPECT_FALSE(service_destruction::recovery_capability(path, entries("POST", false)));
    EXPECT_FALSE(service_destruction::recovery_capability(path, json::Value::object()));
}

}  // namespace
