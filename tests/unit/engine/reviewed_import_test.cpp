/*
 * Exercises the reviewed-import engine against a temporary directory. An input must come from a
 * file. A review file is reserved empty and later published as indented JSON. A ReviewProof ties a
 * parsed body to the exact file it was read from. An Attempt writes a one-time marker whose name
 * and bytes are derived from the review. The later tests chain these pieces in the order a commit
 * uses them (capture a proof, reserve an attempt, then recheck both), and every refusal is matched
 * by exact code and message.
 */
#include "engine/reviewed_import.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/inventory.hpp"
#include "core/digest.hpp"
#include "core/io.hpp"
#include "core/json.hpp"
#include "support/files.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
namespace ri = reviewed_import;
using testing_support::mode_of;
using testing_support::put;
using testing_support::slurp;
using Words = std::vector<std::string>;

// Messages the engine must return word for word, since expect_error compares them verbatim. In
// these tests, code 2 accompanies usage, private-storage and lock refusals, and code 4 accompanies
// a changed review, a changed marker or an existing marker.
const std::string kUsage =
    "Keep the exact protected review, company, source, original UUID and key. No import is retried automatically; "
    "inspect the original receipt after uncertainty.";
const std::string kPrivate = "Private storage must be the same owned regular file, without links or shared access.";
const std::string kReviewChanged =
    "The original protected review changed; no import or local result was confirmed. Preserve its original intent.";
const std::string kMarkerChanged =
    "The original import metadata changed; no local result was published. Preserve its original intent.";
const std::string kMarkerExists =
    "The original import has a durable submission marker. Keep its original review and use explicit recovery; no "
    "POST was submitted.";
const std::string kLock = "Cannot lock private CLI storage; retry after the other process completes.";

// Fixed identity values copied into kHostingReview; the tests only compare them for equality, so
// their contents carry no meaning here.
const std::string V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";
const std::string kUser = "user:3f2c8a51-6d4e-4b7a-9c10-2e5f7a8b9c0d";
const std::string kIntent = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kKey = "a1b2c3d4e5f60718293a4b5c6d7e8f903f2c7e1a9b8d4c6e";

// Records a failure on bad JSON but still returns an empty Value, so the caller keeps running and
// fails on its own comparison.
json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

// ASSERT_FALSE returns only from this void helper, so the calling test still runs its later checks
// after an unexpected success.
template <class T>
void expect_error(const Result<T>& r, int code, const std::string& message) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), code);
    EXPECT_EQ(r.error().message(), message);
}

// Gives each test its own fresh temporary directory; at builds paths inside it.
class Dir : public ::testing::Test {
protected:
    fs::path at(const std::string& name) const { return dir.path() / name; }
    testing_support::TempDir dir;
};

// ---------------------------------------------------------------- input

TEST_F(Dir, InputNeedsAFileAndRefusesSetValues) {
    put(at("in.json"), R"({"a":1})");
    struct Case {
        Words args;
        bool ok;
    };
    // Every argument list must still parse as a Run command, so only ri::input refuses the missing
    // file or the extra --set, both with the usage message.
    const Case cases[] = {
        {{"admin", "operations", "actions", "run", "--from-file", at("in.json").string()}, true},
        {{"admin", "operations", "actions", "run"}, false},
        {{"admin", "operations", "actions", "run", "--from-file", at("in.json").string(), "--set", "b=2"}, false},
    };
    for (const Case& c : cases) {
        const inventory::Parsed parsed = inventory::parse(c.args);
        ASSERT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
        // Standard input is an empty reader, so the expected object can only have come from
        // in.json.
        io::StringReader reader("");
        const auto r = ri::input(parsed.leaf, reader);
        if (c.ok) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(r.value(), parse(R"({"a":1})"));
        } else {
            expect_error(r, 2, kUsage);
        }
    }
}

// ---------------------------------------------------------------- review files

TEST_F(Dir, ReservationRefusesNoNameAndAnyExistingEntry) {
    // An empty name and "-" are refused as usage errors, since a review needs a real file to be
    // written to.
    for (const std::string name : {"", "-"}) expect_error(ri::ReviewFile::reserve(name), 2, kUsage);
    put(at("taken.json"), "x");
    fs::create_directory(at("folder"));
    fs::create_symlink(at("nowhere"), at("link.json"));
    // Any existing entry is refused, including a dangling symlink. The checks after the loop show
    // that reserve neither overwrote taken.json nor followed the link to create its target.
    for (const std::string name : {"taken.json", "folder", "link.json"})
        expect_error(ri::ReviewFile::reserve(at(name).string()), 2, kPrivate);
    EXPECT_EQ(slurp(at("taken.json")), "x");
    EXPECT_FALSE(fs::exists(at("nowhere")));
}

TEST_F(Dir, PublishedReviewIsIndentedWithOneLineFeed) {
    const json::Value review = parse(R"({"b":{},"a":[1,{"c":null}],"e":[]})");
    {
        auto file = ri::ReviewFile::reserve(at("r.json").string());
        ASSERT_TRUE(file.ok());
        // The reservation creates the file at once, before publish writes anything.
        EXPECT_TRUE(fs::exists(at("r.json")));
        ASSERT_TRUE(file->publish(review).ok());
    }
    // Keys come out sorted (b preceded a in the input), with a two-space indent, empty containers
    // kept inline, exactly one trailing line feed, and mode 0600.
    EXPECT_EQ(slurp(at("r.json")),
              "{\n  \"a\": [\n    1,\n    {\n      \"c\": null\n    }\n  ],\n  \"b\": {},\n  \"e\": []\n}\n");
    EXPECT_EQ(mode_of(at("r.json")), 0600u);
}

TEST_F(Dir, UnpublishedReservationGoesButNotAFileThatReplacedIt) {
    { auto file = ri::ReviewFile::reserve(at("r.json").string()); }
    EXPECT_FALSE(fs::exists(at("r.json")));
    {
        auto file = ri::ReviewFile::reserve(at("r.json").string());
        ASSERT_TRUE(file.ok());
        // Replacing the reserved file makes publish refuse, and the reservation's cleanup leaves
        // the new file untouched, as the check after the block shows.
        fs::rename(at("r.json"), at("moved.json"));
        put(at("r.json"), "someone else's");
        expect_error(file->publish(parse("{}")), 2, kPrivate);
    }
    EXPECT_EQ(slurp(at("r.json")), "someone else's");
}

TEST_F(Dir, PublishedReviewWithItsLineFeedFitsTheLimitThatACommitReads) {
    // {"a": "xxx"} written indented is 13 bytes around the text.
    auto review_of = [](std::size_t total) {
        json::Value v = json::Value::object();
        v.set("a", std::string(total - 13, 'x'));
        // Guards the 13-byte offset: if the pretty writer's layout changes, this fails before the
        // limit checks below mean anything.
        EXPECT_EQ(json::write_pretty(v).size(), total);
        return v;
    };
    {
        // review_of(kReviewLimit - 1) pretty-prints to kReviewLimit - 1 bytes, so publish's line
        // feed makes the file exactly kReviewLimit, and capture still accepts a file of that size.
        auto file = ri::ReviewFile::reserve(at("max.json").string());
        ASSERT_TRUE(file.ok());
        ASSERT_TRUE(file->publish(review_of(ri::kReviewLimit - 1)).ok());
    }
    EXPECT_EQ(fs::file_size(at("max.json")), ri::kReviewLimit);
    const json::Value body = parse(slurp(at("max.json")));
    EXPECT_TRUE(ri::ReviewProof::capture(at("max.json").string(), body).ok());
    {
        // One byte more is refused with the usage message, nothing is written to the reserved
        // file, and the file is removed on scope exit.
        auto file = ri::ReviewFile::reserve(at("over.json").string());
        ASSERT_TRUE(file.ok());
        expect_error(file->publish(review_of(ri::kReviewLimit)), 2, kUsage);
        EXPECT_EQ(fs::file_size(at("over.json")), 0u);
    }
    EXPECT_FALSE(fs::exists(at("over.json")));
}

// ---------------------------------------------------------------- proofs

TEST_F(Dir, ProofFromStandardInputHasNoSource) {
    // "-" marks a body read from standard input, so the proof has no source file, yet verify still
    // succeeds.
    auto proof = ri::ReviewProof::capture("-", parse("{}"));
    ASSERT_TRUE(proof.ok());
    EXPECT_FALSE(proof->has_source());
    EXPECT_TRUE(proof->verify().ok());
}

TEST_F(Dir, ProofMustReadTheSameDocumentAsTheBody) {
    put(at("r.json"), R"({"a": 1, "b": [true]})");
    // capture compares documents, not text: reordered keys and different spacing pass, but a
    // changed value fails.
    EXPECT_TRUE(ri::ReviewProof::capture(at("r.json").string(), parse(R"({"b":[true],"a":1})")).ok());
    expect_error(ri::ReviewProof::capture(at("r.json").string(), parse(R"({"a":2,"b":[true]})")), 2, kUsage);
    // A duplicated key fails even though its only value matches the body.
    put(at("dup.json"), R"({"a": 1, "a": 1})");
    expect_error(ri::ReviewProof::capture(at("dup.json").string(), parse(R"({"a":1})")), 2, kUsage);
    // A file readable by others fails as private storage even though its content matches.
    put(at("shared.json"), "{}", 0644);
    expect_error(ri::ReviewProof::capture(at("shared.json").string(), parse("{}")), 2, kPrivate);
}

TEST_F(Dir, ProofNoticesAnEditInPlaceAndAReplacedFile) {
    put(at("r.json"), R"({"a":1})");
    auto proof = ri::ReviewProof::capture(at("r.json").string(), parse(R"({"a":1})"));
    ASSERT_TRUE(proof.ok());
    EXPECT_TRUE(proof->verify().ok());
    {
        // Same inode, one byte changed.
        FILE* f = std::fopen(at("r.json").c_str(), "r+");
        ASSERT_NE(f, nullptr);
        // The replacement has the same length as the original, so only the content differs, not
        // the size.
        std::fputs("{\"a\":2}", f);
        std::fclose(f);
    }
    expect_error(proof->verify(), 4, kReviewChanged);
    // verify rereads the path each time, so restoring the exact bytes passes again.
    put(at("r.json"), R"({"a":1})");  // the same bytes again
    EXPECT_TRUE(proof->verify().ok());
    put(at("new.json"), R"({"a":1})");
    // A different file renamed over the path fails as private storage despite identical bytes, so
    // the proof depends on the file's identity as well as its content.
    fs::rename(at("new.json"), at("r.json"));
    expect_error(proof->verify(), 2, kPrivate);
}

// ---------------------------------------------------------------- markers

const std::string kHostingReview = R"({"schema":"orvanta-hosting-import/v2","endpoint":"https://portal.example",
  "context_account_id":"42","intent_id":")" + kIntent + R"(","idempotency_key":")" + kKey + R"(",
  "selection":{"server_id":3,"account_id":7,"domain":"example.com"},"snapshot_version":")" + V + R"(",
  "review_version":"ignored","reviewed_at":1700000000,"expires_at":1700000600,
  "original_principal_id":")" + kUser + R"("})";

TEST(ImportMarker, NameIsTheDigestOfEndpointAccountAndIntent) {
    const fs::path p = ri::marker_path("/cfg", "https://portal.example", "42", kIntent, "hosting-import");
    // The NUL separators keep field boundaries apart, so differently split values cannot form the
    // same digest input. Changing the account or the endpoint changes the name, while the kind
    // changes only the prefix.
    const std::string digest = digest::sha256_hex(std::string("https://portal.example") + '\0' + "42" + '\0' + kIntent);
    EXPECT_EQ(p, fs::path("/cfg") / ("hosting-import-" + digest + ".json"));
    EXPECT_NE(p, ri::marker_path("/cfg", "https://portal.example", "43", kIntent, "hosting-import"));
    EXPECT_NE(p, ri::marker_path("/cfg", "https://other.example", "42", kIntent, "hosting-import"));
    EXPECT_EQ(ri::marker_path("/cfg", "https://portal.example", "42", kIntent, "workspace-adoption").filename(),
              "workspace-adoption-" + digest + ".json");
}

TEST(ImportMarker, ContentsAreCopiedFromTheReviewInKeyOrder) {
    // Marker bytes are compact JSON with sorted keys. selection.server_id and selection.account_id
    // become source_server_id and target_account_id, and snapshot_version becomes review_version.
    // The review's own review_version and its timestamps are dropped.
    EXPECT_EQ(ri::marker_bytes(parse(kHostingReview)).value().view(),
              R"({"context_account_id":"42","endpoint":"https://portal.example","idempotency_key":")" + kKey +
                  R"(","intent_id":")" + kIntent + R"(","original_principal_id":")" + kUser +
                  R"(","review_identity":{"review_schema":"orvanta-hosting-import/v2","review_version":")" + V +
                  R"(","source_server_id":3,"target_account_id":7},"schema":"orvanta-service-import-attempt/v2"})");
    // An adoption keeps its identity under "input"; what a review lacks is null.
    EXPECT_EQ(ri::marker_bytes(parse(R"({"schema":"orvanta-workspace-adoption/v2","input":{"server_id":"9"},
                                        "review_version":5,"snapshot_version":null})"))
                  .value()
                  .view(),
              R"({"context_account_id":null,"endpoint":null,"idempotency_key":null,"intent_id":null,)"
              R"("original_principal_id":null,"review_identity":{"review_schema":"orvanta-workspace-adoption/v2",)"
              R"("review_version":null,"source_server_id":"9","target_account_id":null},)"
              R"("schema":"orvanta-service-import-attempt/v2"})");
}

TEST_F(Dir, MarkerIsWrittenOnceAndOnlyRecoveryWithTheSameBytesPassesIt) {
    const json::Value review = parse(kHostingReview);
    const fs::path marker = ri::marker_path(at("cfg"), "https://portal.example", "42", kIntent, "hosting-import");
    const std::string bytes(ri::marker_bytes(review).value().view());
    {
        // The first reserve writes the marker with mode 0600, creates cfg with mode 0700, and
        // leaves a .lock file beside the marker.
        auto attempt = ri::Attempt::reserve(marker, review, false);
        ASSERT_TRUE(attempt.ok()) << attempt.error().message();
        EXPECT_EQ(slurp(marker), bytes);
        EXPECT_EQ(mode_of(marker), 0600u);
        EXPECT_EQ(mode_of(at("cfg")), 0700u);
        EXPECT_TRUE(fs::exists(marker.string() + ".lock"));
    }
    // A second plain reserve is refused, while recovery passes only when the review yields
    // identical marker bytes.
    expect_error(ri::Attempt::reserve(marker, review, false), 4, kMarkerExists);
    EXPECT_TRUE(ri::Attempt::reserve(marker, review, true).ok());
    // Another review under the same name (a different key) is not the same
    // original.
    json::Value other = review;
    // Changing only the idempotency key changes the marker bytes, so recovery is refused.
    other.set("idempotency_key", std::string(48, 'b'));
    expect_error(ri::Attempt::reserve(marker, other, true), 4, kMarkerExists);
    // A hand-edited marker (one space) stops even recovery.
    put(marker, bytes + " ");
    expect_error(ri::Attempt::reserve(marker, review, true), 4, kMarkerExists);
    // The refusal neither rewrites nor deletes the edited marker.
    EXPECT_EQ(slurp(marker), bytes + " ");
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(Dir, RecoveryWithoutAMarkerWritesIt) {
    const json::Value review = parse(kHostingReview);
    const fs::path marker = at("m.json");
    // Recovery may create a marker that does not exist yet, with the same bytes a normal reserve
    // writes.
    ASSERT_TRUE(ri::Attempt::reserve(marker, review, true).ok());
    EXPECT_EQ(slurp(marker), ri::marker_bytes(review).value().view());
}

TEST_F(Dir, AttemptNoticesAChangedMarkerAndRecheckRunsProofFirst) {
    const json::Value review = parse(kHostingReview);
    put(at("r.json"), kHostingReview);
    auto proof = ri::ReviewProof::capture(at("r.json").string(), review);
    ASSERT_TRUE(proof.ok());
    auto attempt = ri::Attempt::reserve(at("m.json"), review, false);
    ASSERT_TRUE(attempt.ok());
    EXPECT_TRUE(ri::recheck(*proof, &*attempt).ok());
    // A null attempt makes recheck verify only the proof.
    EXPECT_TRUE(ri::recheck(*proof, nullptr).ok());
    const std::string bytes = slurp(at("m.json"));
    // A single appended line feed is enough for verify to report the marker changed.
    put(at("m.json"), bytes + "\n");
    expect_error(attempt->verify(), 4, kMarkerChanged);
    expect_error(ri::recheck(*proof, &*attempt), 4, kMarkerChanged);
    // With both the review and the marker changed, recheck reports the review, because it runs the
    // proof first.
    put(at("r.json"), kHostingReview + " ");
    expect_error(ri::recheck(*proof, &*attempt), 4, kReviewChanged);
    // A marker that is unreadable or not private fails as private storage.
    put(at("r.json"), kHostingReview);
    // The review is restored first, so only the marker's 0644 mode is wrong, and it fails as
    // private storage.
    put(at("m.json"), bytes, 0644);
    expect_error(attempt->verify(), 2, kPrivate);
}

TEST_F(Dir, SecondCommitOfOneReviewWaitsForTheMarkerLockAndGivesUp) {
    const json::Value review = parse(kHostingReview);
    // first stays in scope and keeps the marker lock, so the next reserve, even in recovery mode,
    // must wait.
    auto first = ri::Attempt::reserve(at("m.json"), review, false);
    ASSERT_TRUE(first.ok());
    const auto start = std::chrono::steady_clock::now();
    expect_error(ri::Attempt::reserve(at("m.json"), review, true), 2, kLock);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The bounds require the engine to wait at least 15 seconds and give up in under 30 before
    // returning the lock message.
    EXPECT_GE(waited, std::chrono::seconds(15));
    EXPECT_LT(waited, std::chrono::seconds(30));
}

}  // namespace
