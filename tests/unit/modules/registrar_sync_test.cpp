/*
 * Tests the registrar sync module. Command words become a `SyncPlan` for status, start, run or
 * step through `inventory::parse` and `prepare_plan`, with identifiers lowercased and idempotency
 * keys derived. The journal is encoded, decoded in object and array forms, and validated, and its
 * path is derived from the profile, endpoint, account and run. A `PrivateLock` on the journal's
 * lock path is acquired first and then handed to `write_journal` and `journal_unchanged`. The
 * final tests check progress answers and step receipts, including the one-page advance a step must
 * show.
 */
#include "modules/registrar_sync/registrar_sync.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "state/private_file.hpp"
#include "support/files.hpp"
#include "support/test_app.hpp"

namespace {

using namespace registrar_sync;
using testing_support::put;
using testing_support::slurp;
using testing_support::TempDir;

// A lowercase UUID used as run ID, intent and operation ID.
const std::string RUN = "5b0f6a8e-3c2d-4e1f-9a8b-7c6d5e4f3a2b";
// 64 lowercase hex characters, the shape required for a version.
const std::string V(64, 'a');
// A "user:" principal. `pending_valid` refuses the "service:" form of the same UUID.
const std::string USER = "user:3f2c8a51-6d4e-4b7a-9c10-2e5f7a8b9c0d";

// On bad JSON this records a non-fatal failure and returns a default Value, so the test continues.
json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

// Prefixes the sync path to the words. The account is passed separately, as `prepare_plan` takes
// it.
Result<std::optional<SyncPlan>> plan_of(std::vector<std::string> words, std::string_view account = "42") {
    std::vector<std::string> args{"admin", "domains", "registrar", "sync"};
    args.insert(args.end(), words.begin(), words.end());
    const inventory::Parsed parsed = inventory::parse(args);
    EXPECT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
    return prepare_plan(parsed.path, parsed.leaf, account);
}

// --- commands and plans ---------------------------------------------------------

TEST(RegistrarSyncPrepare, AcceptsAndRefusesInput) {
    struct Case {
        std::vector<std::string> words;
        std::string account;
        bool ok;
    };
    // The account must be canonical decimal: "042", "+7" and empty are refused.
    // "--confirm-portfolio" must match it exactly. Start needs a confirmation or "--dry-run", and
    // max-pages runs from 1 to 1000.
    const std::vector<Case> cases = {
        {{"status", RUN}, "42", true},
        {{"status", RUN}, "042", false},
        {{"status", RUN}, "+7", false},
        {{"status", RUN}, "", false},
        {{"status", "not-a-uuid"}, "42", false},
        {{"start", "--intent", RUN}, "42", false},
        {{"start", "--intent", RUN, "--confirm-portfolio", "42"}, "42", true},
        {{"start", "--intent", RUN, "--confirm-portfolio", "42 "}, "42", false},
        {{"start", "--intent", RUN, "--confirm-portfolio", "07"}, "7", false},
        {{"start", "--intent", RUN, "--dry-run"}, "42", true},
        {{"start", "--intent", "x", "--confirm-portfolio", "42"}, "42", false},
        {{"start", "--intent", RUN, "--confirm-portfolio", "42", "--idempotency-key", "short"}, "42", false},
        {{"run", RUN, "--confirm-portfolio", "42"}, "42", true},
        {{"run", RUN, "--confirm-portfolio", "42", "--max-pages", "0"}, "42", false},
        {{"run", RUN, "--confirm-portfolio", "42", "--max-pages", "1001"}, "42", false},
        {{"run", RUN, "--confirm-portfolio", "42", "--max-pages", "1000"}, "42", true},
        {{"run", RUN, "--confirm-portfolio", "42", "--idempotency-key", std::string(20, 'k')}, "42", false},
        {{"run", RUN, "--confirm-portfolio", "42", "--confirm-failed-operation", RUN}, "42", false},
        {{"run", RUN, "--dry-run", "--recover-original", "--confirm-failed-operation", RUN}, "42", false},
        {{"run", RUN, "--confirm-portfolio", "42", "--recover-original", "--confirm-failed-operation", "x"}, "42",
         false},
        {{"run", RUN, "--confirm-portfolio", "42", "--recover-original", "--confirm-failed-operation", RUN}, "42",
         true},
        {{"step", RUN, "--confirm-portfolio", "42", "--phase", "holders", "--version", V}, "42", true},
        {{"step", RUN, "--confirm-portfolio", "42", "--phase", "completed", "--version", V}, "42", false},
        {{"step", RUN, "--confirm-portfolio", "42", "--phase", "nameservers_start", "--page-cursor", "1", "--version",
          V},
         "42", false},
        {{"step", RUN, "--confirm-portfolio", "42", "--phase", "tokens", "--page-cursor", "5000000", "--version", V},
         "42", true},
        {{"step", RUN, "--confirm-portfolio", "42", "--phase", "holders", "--page-cursor", "-1", "--version", V},
         "42", false},
        {{"step", RUN, "--confirm-portfolio", "42", "--phase", "holders", "--version", "\"" + V + "\""}, "42", true},
        {{"step", RUN, "--confirm-portfolio", "42", "--phase", "holders", "--version", std::string(64, 'A')}, "42",
         false},
        {{"step", RUN, "--confirm-portfolio", "42", "--phase", "holders", "--version", V, "--page-size", "0"}, "42",
         false},
        {{"step", RUN, "--confirm-portfolio", "42", "--phase", "holders", "--version", V, "--page-size", "26"}, "42",
         false},
        {{"step", RUN, "--confirm-portfolio", "42", "--phase", "holders", "--version", V, "--page-size", "300"}, "42",
         false},
    };
    for (const Case& c : cases) {
        auto r = plan_of(c.words, c.account);
        std::string joined;
        for (const auto& w : c.words) joined += w + " ";
        ASSERT_EQ(r.ok(), c.ok) << joined << c.account;
        if (r.ok()) {
            EXPECT_TRUE(r->has_value()) << joined;
        } else {
            // Every refusal shares code 2 and the usage message.
            EXPECT_EQ(r.error().code(), 2);
            EXPECT_EQ(r.error().message(), usage().message());
        }
    }
    // Another leaf path is left unclaimed: the result is ok with no plan.
    auto other = prepare_plan("admin domains registrar list", inventory::parse({"admin", "domains"}).leaf, "42");
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE(other->has_value());
}

// Uppercase UUIDs are stored lowercased. The start key is "registrar-sync-start-" plus the lowered
// intent, and run defaults to 25 pages.
TEST(RegistrarSyncPrepare, KeysAndLowerCasedIdentifiers) {
    const std::string upper = "0F8E1C2A-AAAA-4BBB-8CCC-DDDDEEEEFFFF";
    const std::string lower = "0f8e1c2a-aaaa-4bbb-8ccc-ddddeeeeffff";
    auto start = plan_of({"start", "--intent", upper, "--confirm-portfolio", "42"});
    ASSERT_TRUE(start.ok());
    EXPECT_EQ(std::get<Start>((*start)->command).intent, lower);
    EXPECT_EQ(std::get<Start>((*start)->command).key, "registrar-sync-start-" + lower);

    auto run = plan_of({"run", upper, "--confirm-portfolio", "42", "--recover-original", "--confirm-failed-operation",
                        upper});
    ASSERT_TRUE(run.ok());
    const registrar_sync::Run& r = std::get<registrar_sync::Run>((*run)->command);
    EXPECT_EQ(r.run, lower);
    EXPECT_EQ(r.max_pages, 25u);
    EXPECT_EQ(r.confirm_failed_operation, lower);

    // The hashed text of the default step key: run, NUL, phase and cursor
    // with no separator, ":", size, NUL, version.
    auto step = plan_of({"step", upper, "--confirm-portfolio", "42", "--phase", "domains", "--page-cursor", "150",
                         "--version", V});
    ASSERT_TRUE(step.ok());
    const Step& s = std::get<Step>((*step)->command);
    EXPECT_EQ(s.run, lower);
    EXPECT_EQ(s.page.limit, 25);
    const std::string text = lower + std::string(1, '\0') + "domains150:25" + std::string(1, '\0') + V;
    EXPECT_EQ(s.page.idempotency_key, "registrar-sync-step-" + digest::sha256_hex(text));
    // Moving the cursor from 150 to 175 gives a different key, so each page has its own key.
    Pending changed = s.page;
    changed.cursor = 175;
    EXPECT_NE(step_key(lower, changed), s.page.idempotency_key);
    // A key given on the command line replaces the derived one unchanged.
    auto given = plan_of({"step", upper, "--confirm-portfolio", "42", "--phase", "domains", "--version", V,
                          "--idempotency-key", "my-own-key-0000001"});
    ASSERT_TRUE(given.ok());
    EXPECT_EQ(std::get<Step>((*given)->command).page.idempotency_key, "my-own-key-0000001");
}

TEST(RegistrarSyncPrepare, CursorBounds) {
    struct Case {
        const char* phase;
        std::int64_t cursor;
        bool valid;
    };
    // The limits shown are holders up to 1000000, tokens at 5000000, collect at 100000, apply
    // below 100001, providers up to INT64_MAX, and nameservers_start only at 0. Negative cursors,
    // "completed" with 1 and unknown phases are refused.
    for (const Case& c : std::vector<Case>{{"holders", 1000000, true},     {"holders", 1000001, false},
                                           {"domains", -1, false},         {"tokens", 5000000, true},
                                           {"nameservers_start", 0, true}, {"nameservers_start", 1, false},
                                           {"nameservers_collect", 100000, true},
                                           {"nameservers_apply", 100001, false},
                                           {"providers", INT64_MAX, true}, {"completed", 1, false},
                                           {"unknown", 0, false}})
        EXPECT_EQ(cursor_valid(c.phase, c.cursor), c.valid) << c.phase << " " << c.cursor;
}

// --- the journal ------------------------------------------------------------------

Journal sample(bool pending) {
    // `pending` is set only when requested. Its page is domains at cursor 150 with limit 25 and a
    // 48-character key.
    Journal j;
    j.endpoint = "https://portal.example";
    j.context_account_id = "42";
    j.run_id = RUN;
    if (pending) j.pending = Pending{"domains", 150, 25, V, std::string(48, 'b'), USER};
    return j;
}

// Members are written compactly in a fixed order, and the text parses back to an equal journal.
TEST(RegistrarSyncJournal, WritesCompactDeclaredOrderAndReadsItBack) {
    const Journal j = sample(true);
    const std::string text = encode_journal(j).value();
    EXPECT_EQ(text, "{\"schema\":\"orvanta-registrar-sync/v2\",\"endpoint\":\"https://portal.example\","
                    "\"context_account_id\":\"42\",\"run_id\":\"" + RUN +
                        "\",\"pending\":{\"phase\":\"domains\",\"cursor\":150,\"limit\":25,\"version\":\"" + V +
                        "\",\"idempotency_key\":\"" + std::string(48, 'b') + "\",\"original_principal_id\":\"" + USER +
                        "\"}}");
    EXPECT_EQ(parse_journal(text), j);
    Journal bare = sample(true);
    // An absent principal is omitted from the text rather than written as null, and the journal
    // still round-trips.
    bare.pending->original_principal_id.reset();
    EXPECT_EQ(encode_journal(bare).value().find("original_principal_id"), std::string::npos);
    EXPECT_EQ(parse_journal(encode_journal(bare).value()), bare);
    // The array form of the same values.
    const std::string array = "[\"orvanta-registrar-sync/v2\",\"https://portal.example\",\"42\",\"" + RUN +
                              "\",[\"domains\",150,25,\"" + V + "\",\"" + std::string(48, 'b') + "\",\"" + USER +
                              "\"]]";
    EXPECT_EQ(parse_journal(array), j);
}

// None of these is accepted. They include a numeric account, an extra or repeated member, a
// missing account, a null principal, a fractional cursor, limit 256, trailing text and a
// four-element array.
TEST(RegistrarSyncJournal, RefusesMalformedRecords) {
    const std::string head = "{\"schema\":\"orvanta-registrar-sync/v2\",\"endpoint\":\"e\",\"run_id\":\"r\",";
    for (const std::string& bad : {
             head + "\"context_account_id\":42,\"pending\":null}",
             head + "\"context_account_id\":\"42\",\"pending\":null,\"extra\":1}",
             head + "\"context_account_id\":\"42\",\"context_account_id\":\"42\"}",
             head + "\"pending\":null}",
             head + "\"context_account_id\":\"42\",\"pending\":{\"phase\":\"holders\",\"cursor\":0,\"limit\":25,"
                    "\"version\":\"v\",\"idempotency_key\":\"k\",\"original_principal_id\":null}}",
             head + "\"context_account_id\":\"42\",\"pending\":{\"phase\":\"holders\",\"cursor\":0.0,\"limit\":25,"
                    "\"version\":\"v\",\"idempotency_key\":\"k\"}}",
             head + "\"context_account_id\":\"42\",\"pending\":{\"phase\":\"holders\",\"cursor\":0,\"limit\":256,"
                    "\"version\":\"v\",\"idempotency_key\":\"k\"}}",
             head + "\"context_account_id\":\"42\"} x",
             std::string("[\"s\",\"e\",\"42\",\"r\"]"),
         })
        EXPECT_FALSE(parse_journal(bad).has_value()) << bad;
    // The object form may leave out pending entirely.
    EXPECT_TRUE(parse_journal(head + "\"context_account_id\":\"42\"}").has_value());
}

// The limit runs from 1 to 25 and the key must be 48 characters. The version must be lowercase,
// the phase must not be completed, and a principal may be absent.
TEST(RegistrarSyncJournal, PendingRules) {
    const Pending good{"domains", 150, 25, V, std::string(48, 'b'), USER};
    EXPECT_TRUE(pending_valid(good));
    auto with = [&](auto change) {
        Pending p = good;
        change(p);
        return pending_valid(p);
    };
    EXPECT_FALSE(with([](Pending& p) { p.limit = 0; }));
    EXPECT_FALSE(with([](Pending& p) { p.limit = 26; }));
    EXPECT_FALSE(with([](Pending& p) { p.idempotency_key = std::string(47, 'b'); }));
    EXPECT_FALSE(with([](Pending& p) { p.version = std::string(64, 'A'); }));
    EXPECT_FALSE(with([](Pending& p) { p.phase = "completed"; p.cursor = 0; }));
    EXPECT_FALSE(with([](Pending& p) { p.original_principal_id = "service:3f2c8a51-6d4e-4b7a-9c10-2e5f7a8b9c0d"; }));
    EXPECT_TRUE(with([](Pending& p) { p.original_principal_id.reset(); }));
}

TEST(RegistrarSyncJournal, SnapshotWriteAndUnchangedCheck) {
    TempDir dir;
    // The file name is "registrar-sync-" plus the SHA-256 of profile, endpoint, account and run
    // joined by NUL, so another profile gets another path.
    const auto path = journal_path(dir.path(), "default", "https://portal.example", "42", RUN);
    const std::string material = "default" + std::string(1, '\0') + "https://portal.example" + std::string(1, '\0') +
                                 "42" + std::string(1, '\0') + RUN;
    EXPECT_EQ(path.filename().string(), "registrar-sync-" + digest::sha256_hex(material) + ".json");
    EXPECT_NE(journal_path(dir.path(), "other", "https://portal.example", "42", RUN), path);
    // The lock is taken on the journal's lock path with a one-second wait, then passed to the
    // write and the check below.
    auto lock = private_file::PrivateLock::acquire(lock_path(path), std::chrono::seconds(1));
    ASSERT_TRUE(lock.ok());
    const Journal j = sample(true);
    ASSERT_TRUE(write_journal(*lock, dir.path(), path, j).ok());
    EXPECT_EQ(testing_support::mode_of(path), 0600u);
    // When the file matches the journal, the snapshot is the exact file bytes. A journal that
    // differs, here one without pending, gives code 4.
    auto snapshot = journal_snapshot(path, j);
    ASSERT_TRUE(snapshot.ok());
    EXPECT_EQ(*snapshot, slurp(path));
    EXPECT_TRUE(journal_unchanged(*lock, path, *snapshot).ok());
    EXPECT_EQ(journal_snapshot(path, sample(false)).error().code(), 4);

    // Changing one byte of the file makes `journal_unchanged` fail with code 4 and a message
    // naming the change.
    std::string edited = *snapshot;
    edited[edited.size() - 3] = 'e';
    put(path, edited);
    auto changed = journal_unchanged(*lock, path, *snapshot);
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error().code(), 4);
    EXPECT_NE(changed.error().message().find("journal changed"), std::string::npos);
}

// --- progress and receipts ------------------------------------------------------

std::string progress_text(std::string_view members, std::string_view phase = "domains", int cursor = 150) {
    std::string data = "{\"id\":\"" + RUN + "\",\"context_account_id\":42,\"phase\":\"" + std::string(phase) +
                       "\",\"cursor\":" + std::to_string(cursor) +
                       ",\"counts\":{\"holders\":{\"created\":3}},\"done\":" + (phase == "completed" ? "true" : "false") +
                       ",\"supplier_mutations\":false,\"expires_at\":\"2027-01-02T03:04:05Z\",\"completed_at\":null,"
                       "\"version\":\"" + V +
                       "\",\"expired\":false,\"source_current\":true,\"resumable\":" +
                       (phase == "completed" ? "false" : "true") + ",\"blocked_reason\":null";
    return "{\"data\":" + data + std::string(members) + "}";
}

// Replaces one member of the data object of a progress answer.
json::Value with_member(std::string_view key, std::string_view value, std::string_view tail = "}") {
    // `set` replaces the named member of the parsed data object, so each call breaks exactly one
    // field.
    json::Value doc = parse(progress_text(tail));
    doc.as_object().at("data").set(key, parse(value));
    return doc;
}

TEST(RegistrarSyncProgress, FullRules) {
    // All 14 data members are kept in the projection.
    auto ok = progress(parse(progress_text("}")), RUN, "42", true);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->version, V);
    EXPECT_TRUE(ok->resumable);
    EXPECT_EQ(ok->projection["data"].size(), 14u);
    // A meta etag is accepted when it is V in quotes and refused when it names another version.
    EXPECT_TRUE(progress(parse(progress_text("},\"meta\":{\"etag\":\"\\\"" + V + "\\\"\"}")), RUN, "42", true).ok());
    EXPECT_FALSE(progress(parse(progress_text("},\"meta\":{\"etag\":\"" + std::string(64, 'b') + "\"}")), RUN, "42",
                          true)
                     .ok());
    struct Case {
        const char* key;
        const char* value;
    };
    // Each case gets code 4. They are: done before completion, a blocked reason while resumable,
    // second 60, a lowercase "t", a count of -1 or over 10000000, a "completed" count group, a
    // string account, an uppercase ID, and supplier mutations.
    for (const Case& c : std::vector<Case>{{"done", "true"},
                                           {"blocked_reason", "\"source_changed\""},
                                           {"expires_at", "\"2027-01-02T03:04:60Z\""},
                                           {"expires_at", "\"2027-01-02t03:04:05Z\""},
                                           {"counts", "{\"holders\":{\"created\":-1}}"},
                                           {"counts", "{\"holders\":{\"created\":10000001}}"},
                                           {"counts", "{\"completed\":{}}"},
                                           {"context_account_id", "\"42\""},
                                           {"id", "\"5B0F6A8E-3C2D-4E1F-9A8B-7C6D5E4F3A2B\""},
                                           {"supplier_mutations", "true"}}) {
        auto r = progress(with_member(c.key, c.value), RUN, "42", true);
        ASSERT_FALSE(r.ok()) << c.key << " " << c.value;
        EXPECT_EQ(r.error().code(), 4);
    }
    // Not resumable with a blocked reason is a valid answer.
    json::Value blocked = with_member("blocked_reason", "\"source_changed\"");
    blocked.as_object().at("data").set("resumable", false);
    EXPECT_TRUE(progress(blocked, RUN, "42", true).ok());
    EXPECT_TRUE(progress(parse(progress_text("}", "completed", 0)), RUN, "42", true).ok());
    // done true on an unfinished phase is refused.
    json::Value late = parse(progress_text("}", "providers", 3));
    late.as_object().at("data").set("done", true);
    EXPECT_FALSE(progress(late, RUN, "42", true).ok());
}

TEST(RegistrarSyncProgress, StepReceiptMovesOnExactlyOnce) {
    struct Case {
        const char* page_phase;
        int page_cursor;
        const char* phase;
        int cursor;
        bool ok;
    };
    // A step must move exactly one page: domains from 150 to 175, or on to the next phase at
    // cursor 0. Standing still, a cursor of 25 in tokens, skipping a phase or going back are all
    // refused. Providers moves from 4 to 5.
    for (const Case& c : std::vector<Case>{{"domains", 150, "domains", 175, true},
                                           {"domains", 150, "tokens", 0, true},
                                           {"domains", 150, "domains", 150, false},
                                           {"domains", 150, "tokens", 25, false},
                                           {"domains", 150, "nameservers_start", 0, false},
                                           {"providers", 4, "providers", 5, true},
                                           {"providers", 4, "completed", 0, true},
                                           {"providers", 4, "holders", 0, false}}) {
        json::Value answer = parse(progress_text("},\"operation\":{\"id\":\"" + RUN + "\",\"status\":\"succeeded\"}",
                                                 c.phase, c.cursor));
        const Pending page{c.page_phase, c.page_cursor, 25, V, std::string(48, 'b'), USER};
        EXPECT_EQ(receipt(answer, RUN, "42", &page).ok(), c.ok) << c.page_phase << c.page_cursor << c.phase << c.cursor;
    }
}

// The receipt for an original step must be read-only and name the same principal. A failed
// original is accepted with null data, and local_pending_resolved is reported as false.
TEST(RegistrarSyncProgress, OriginalStepReceipt) {
    const Pending page{"domains", 150, 25, V, std::string(48, 'b'), USER};
    const std::string op = "0f8e1c2a-aaaa-4bbb-8ccc-ddddeeeeffff";
    auto answer = [&](std::string_view receipt_members, std::string_view id, std::string_view status) {
        return parse("{\"receipt\":{\"read_only\":true,\"original_principal_id\":\"" + USER + "\"," +
                     std::string(receipt_members) + "},\"operation\":{\"id\":\"" + std::string(id) + "\",\"status\":\"" +
                     std::string(status) +
                     "\",\"account_id\":42,\"action\":\"admin.domains.registrar.sync.step\"},\"data\":null}");
    };
    const std::string good = "\"request_matched\":true,\"supplier_reads\":false,\"supplier_mutations\":false";
    auto failed = step_receipt(answer(good, op, "failed"), RUN, "42", page);
    ASSERT_TRUE(failed.ok());
    EXPECT_EQ((*failed)["receipt"]["local_pending_resolved"], json::Value(false));
    EXPECT_TRUE((*failed)["data"].is_null());
    // The step receipt is refused when: the request did not match, the supplier was read, the
    // operation ID is uppercase, or the status is queued.
    EXPECT_FALSE(step_receipt(answer("\"request_matched\":false,\"supplier_reads\":false,\"supplier_mutations\":false",
                                     op, "failed"),
                              RUN, "42", page)
                     .ok());
    EXPECT_FALSE(step_receipt(answer("\"request_matched\":true,\"supplier_reads\":true,\"supplier_mutations\":false",
                                     op, "failed"),
                              RUN, "42", page)
                     .ok());
    EXPECT_FALSE(step_receipt(answer(good, "0F8E1C2A-AAAA-4BBB-8CCC-DDDDEEEEFFFF", "failed"), RUN, "42", page).ok());
    EXPECT_FALSE(step_receipt(answer(good, op, "queued"), RUN, "42", page).ok());
    // A succeeded original without the progress of the page is refused.
    EXPECT_FALSE(step_receipt(answer(good, op, "succeeded"), RUN, "42", page).ok());
}

}  // namespace
