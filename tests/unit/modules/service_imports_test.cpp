#include "modules/service_imports/service_imports.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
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
namespace si = service_imports;
using testing_support::mode_of;
using testing_support::put;
using testing_support::slurp;
using Words = std::vector<std::string>;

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

const std::string V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";
const std::string kUser = "user:3f2c8a51-6d4e-4b7a-9c10-2e5f7a8b9c0d";
const std::string kIntent = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kKey = "a1b2c3d4e5f60718293a4b5c6d7e8f903f2c7e1a9b8d4c6e";

json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

template <class T>
void expect_error(const Result<T>& r, int code, const std::string& message) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), code);
    EXPECT_EQ(r.error().message(), message);
}

class Dir : public ::testing::Test {
protected:
    fs::path at(const std::string& name) const { return dir.path() / name; }
    testing_support::TempDir dir;
};

// ---------------------------------------------------------------- families and readers

TEST(ImportFamily, WordsAndPaths) {
    struct Case {
        std::string word, collection, singular, version, base;
    };
    const Case cases[] = {
        {"hosting", "subscriptions", "subscription", "snapshot_version", "/admin/hosting/imports"},
        {"exchange", "mailboxes", "mailbox", "review_version", "/admin/exchange/imports"},
        {"spam", "filters", "filter", "review_version", "/admin/spam/imports"},
    };
    for (const Case& c : cases) {
        const auto f = si::Family::from_word(c.word);
        ASSERT_TRUE(f) << c.word;
        EXPECT_EQ(f->word(), c.word);
        EXPECT_EQ(f->collection(), c.collection);
        EXPECT_EQ(f->singular(), c.singular);
        EXPECT_EQ(f->version_key(), c.version);
        EXPECT_EQ(f->base(), c.base);
    }
    EXPECT_FALSE(si::Family::from_word("Hosting"));
    EXPECT_FALSE(si::Family::from_word("workspace"));
}

TEST(ImportReaders, Numbers) {
    struct Case {
        const char* json;
        bool zero;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {"1", false, 1},
        {"9223372036854775807", false, INT64_C(9223372036854775807)},
        {"0", true, 0},
        {"0", false, std::nullopt},
        {"-3", true, std::nullopt},
        {"1.0", false, std::nullopt},
        {"1e0", false, std::nullopt},
        {"9223372036854775808", false, std::nullopt},
        {"\"7\"", false, std::nullopt},
        {"null", true, std::nullopt},
    };
    for (const Case& c : cases) {
        const json::Value v = parse(c.json);
        const auto r = si::number(&v, c.zero);
        if (c.want) {
            ASSERT_TRUE(r.ok()) << c.json;
            EXPECT_EQ(r.value(), *c.want);
        } else {
            expect_error(r, 2, kUsage);
        }
    }
    expect_error(si::number(nullptr, true), 2, kUsage);
}

TEST(ImportReaders, StringsBooleansVersionsKeysAndUuids) {
    const json::Value doc = parse(R"({"s":"x","b":false,"n":1,"v":")" + V + R"(","u":")" + std::string(63, 'a') +
                                  R"(","w":")" + "A" + V.substr(1) + R"("})");
    EXPECT_EQ(si::string(doc.find("s")).value(), "x");
    expect_error(si::string(doc.find("n")), 2, kUsage);
    expect_error(si::string(nullptr), 2, kUsage);
    EXPECT_FALSE(si::boolean(doc, "b").value());
    expect_error(si::boolean(doc, "s"), 2, kUsage);
    expect_error(si::boolean(doc, "missing"), 2, kUsage);
    EXPECT_EQ(si::version(doc, "v").value(), V);
    expect_error(si::version(doc, "u"), 2, kUsage);  // 63 characters
    expect_error(si::version(doc, "w"), 2, kUsage);  // an upper-case digit

    EXPECT_TRUE(si::keys(parse(R"({"a":1})"), {"a", "b"}).ok());
    EXPECT_TRUE(si::keys(parse("{}"), {"a"}).ok());
    expect_error(si::keys(parse(R"({"a":1,"c":2})"), {"a", "b"}), 2, kUsage);
    expect_error(si::keys(parse("[]"), {"a"}), 2, kUsage);

    EXPECT_TRUE(si::uuid("123E4567-E89B-12D3-A456-426614174000"));
    EXPECT_TRUE(si::uuid(kIntent));
    EXPECT_FALSE(si::uuid("123e4567e89b-12d3-a456-4266141740000"));

    const json::Value principals = parse(R"({"u":")" + kUser + R"(","s":"service:3f2c8a51-6d4e-4b7a-9c10-2e5f7a8b9c0d",)" +
                                         R"("x":"user:","n":5})");
    EXPECT_TRUE(si::personal(principals.find("u")));
    EXPECT_FALSE(si::personal(principals.find("s")));
    EXPECT_FALSE(si::personal(principals.find("x")));
    EXPECT_FALSE(si::personal(principals.find("n")));
    EXPECT_FALSE(si::personal(nullptr));

    const std::int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    const std::int64_t now = si::now();
    EXPECT_GE(now, before);
    EXPECT_LE(now, before + 1);
}

TEST_F(Dir, InputNeedsAFileAndRefusesSetValues) {
    put(at("in.json"), R"({"a":1})");
    struct Case {
        Words args;
        bool ok;
    };
    const Case cases[] = {
        {{"admin", "operations", "actions", "run", "--from-file", at("in.json").string()}, true},
        {{"admin", "operations", "actions", "run"}, false},
        {{"admin", "operations", "actions", "run", "--from-file", at("in.json").string(), "--set", "b=2"}, false},
    };
    for (const Case& c : cases) {
        const inventory::Parsed parsed = inventory::parse(c.args);
        ASSERT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
        io::StringReader reader("");
        const auto r = si::input(parsed.leaf, reader);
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
    for (const std::string name : {"", "-"}) expect_error(si::ReviewFile::reserve(name), 2, kUsage);
    put(at("taken.json"), "x");
    fs::create_directory(at("folder"));
    fs::create_symlink(at("nowhere"), at("link.json"));
    for (const std::string name : {"taken.json", "folder", "link.json"})
        expect_error(si::ReviewFile::reserve(at(name).string()), 2, kPrivate);
    EXPECT_EQ(slurp(at("taken.json")), "x");
    EXPECT_FALSE(fs::exists(at("nowhere")));
}

TEST_F(Dir, PublishedReviewIsIndentedWithOneLineFeed) {
    const json::Value review = parse(R"({"b":{},"a":[1,{"c":null}],"e":[]})");
    {
        auto file = si::ReviewFile::reserve(at("r.json").string());
        ASSERT_TRUE(file.ok());
        EXPECT_TRUE(fs::exists(at("r.json")));
        ASSERT_TRUE(file->publish(review).ok());
    }
    EXPECT_EQ(slurp(at("r.json")),
              "{\n  \"a\": [\n    1,\n    {\n      \"c\": null\n    }\n  ],\n  \"b\": {},\n  \"e\": []\n}\n");
    EXPECT_EQ(mode_of(at("r.json")), 0600u);
}

TEST_F(Dir, UnpublishedReservationGoesButNotAFileThatReplacedIt) {
    { auto file = si::ReviewFile::reserve(at("r.json").string()); }
    EXPECT_FALSE(fs::exists(at("r.json")));
    {
        auto file = si::ReviewFile::reserve(at("r.json").string());
        ASSERT_TRUE(file.ok());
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
        EXPECT_EQ(json::write_pretty(v).size(), total);
        return v;
    };
    {
        auto file = si::ReviewFile::reserve(at("max.json").string());
        ASSERT_TRUE(file.ok());
        ASSERT_TRUE(file->publish(review_of(si::kReviewLimit - 1)).ok());
    }
    EXPECT_EQ(fs::file_size(at("max.json")), si::kReviewLimit);
    const json::Value body = parse(slurp(at("max.json")));
    EXPECT_TRUE(si::ReviewProof::capture(at("max.json").string(), body).ok());
    {
        auto file = si::ReviewFile::reserve(at("over.json").string());
        ASSERT_TRUE(file.ok());
        expect_error(file->publish(review_of(si::kReviewLimit)), 2, kUsage);
        EXPECT_EQ(fs::file_size(at("over.json")), 0u);
    }
    EXPECT_FALSE(fs::exists(at("over.json")));
}

// ---------------------------------------------------------------- proofs

TEST_F(Dir, ProofFromStandardInputHasNoSource) {
    auto proof = si::ReviewProof::capture("-", parse("{}"));
    ASSERT_TRUE(proof.ok());
    EXPECT_FALSE(proof->has_source());
    EXPECT_TRUE(proof->verify().ok());
}

TEST_F(Dir, ProofMustReadTheSameDocumentAsTheBody) {
    put(at("r.json"), R"({"a": 1, "b": [true]})");
    EXPECT_TRUE(si::ReviewProof::capture(at("r.json").string(), parse(R"({"b":[true],"a":1})")).ok());
    expect_error(si::ReviewProof::capture(at("r.json").string(), parse(R"({"a":2,"b":[true]})")), 2, kUsage);
    put(at("dup.json"), R"({"a": 1, "a": 1})");
    expect_error(si::ReviewProof::capture(at("dup.json").string(), parse(R"({"a":1})")), 2, kUsage);
    put(at("shared.json"), "{}", 0644);
    expect_error(si::ReviewProof::capture(at("shared.json").string(), parse("{}")), 2, kPrivate);
}

TEST_F(Dir, ProofNoticesAnEditInPlaceAndAReplacedFile) {
    put(at("r.json"), R"({"a":1})");
    auto proof = si::ReviewProof::capture(at("r.json").string(), parse(R"({"a":1})"));
    ASSERT_TRUE(proof.ok());
    EXPECT_TRUE(proof->verify().ok());
    {
        // Same inode, one byte changed.
        FILE* f = std::fopen(at("r.json").c_str(), "r+");
        ASSERT_NE(f, nullptr);
        std::fputs("{\"a\":2}", f);
        std::fclose(f);
    }
    expect_error(proof->verify(), 4, kReviewChanged);
    put(at("r.json"), R"({"a":1})");  // the same bytes again
    EXPECT_TRUE(proof->verify().ok());
    put(at("new.json"), R"({"a":1})");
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
    const fs::path p = si::marker_path("/cfg", "https://portal.example", "42", kIntent, "hosting-import");
    const std::string digest = digest::sha256_hex(std::string("https://portal.example") + '\0' + "42" + '\0' + kIntent);
    EXPECT_EQ(p, fs::path("/cfg") / ("hosting-import-" + digest + ".json"));
    EXPECT_NE(p, si::marker_path("/cfg", "https://portal.example", "43", kIntent, "hosting-import"));
    EXPECT_NE(p, si::marker_path("/cfg", "https://other.example", "42", kIntent, "hosting-import"));
    EXPECT_EQ(si::marker_path("/cfg", "https://portal.example", "42", kIntent, "workspace-adoption").filename(),
              "workspace-adoption-" + digest + ".json");
}

TEST(ImportMarker, ContentsAreCopiedFromTheReviewInKeyOrder) {
    EXPECT_EQ(si::marker_bytes(parse(kHostingReview)).value().view(),
              R"({"context_account_id":"42","endpoint":"https://portal.example","idempotency_key":")" + kKey +
                  R"(","intent_id":")" + kIntent + R"(","original_principal_id":")" + kUser +
                  R"(","review_identity":{"review_schema":"orvanta-hosting-import/v2","review_version":")" + V +
                  R"(","source_server_id":3,"target_account_id":7},"schema":"orvanta-service-import-attempt/v2"})");
    // An adoption keeps its identity under "input"; what a review lacks is null.
    EXPECT_EQ(si::marker_bytes(parse(R"({"schema":"orvanta-workspace-adoption/v2","input":{"server_id":"9"},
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
    const fs::path marker = si::marker_path(at("cfg"), "https://portal.example", "42", kIntent, "hosting-import");
    const std::string bytes = si::marker_bytes(review).value().view();
    {
        auto attempt = si::Attempt::reserve(marker, review, false);
        ASSERT_TRUE(attempt.ok()) << attempt.error().message();
        EXPECT_EQ(slurp(marker), bytes);
        EXPECT_EQ(mode_of(marker), 0600u);
        EXPECT_EQ(mode_of(at("cfg")), 0700u);
        EXPECT_TRUE(fs::exists(marker.string() + ".lock"));
    }
    expect_error(si::Attempt::reserve(marker, review, false), 4, kMarkerExists);
    EXPECT_TRUE(si::Attempt::reserve(marker, review, true).ok());
    // Another review under the same name (a different key) is not the same
    // original.
    json::Value other = review;
    other.set("idempotency_key", std::string(48, 'b'));
    expect_error(si::Attempt::reserve(marker, other, true), 4, kMarkerExists);
    // A hand-edited marker (one space) stops even recovery.
    put(marker, bytes + " ");
    expect_error(si::Attempt::reserve(marker, review, true), 4, kMarkerExists);
    EXPECT_EQ(slurp(marker), bytes + " ");
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(Dir, RecoveryWithoutAMarkerWritesIt) {
    const json::Value review = parse(kHostingReview);
    const fs::path marker = at("m.json");
    ASSERT_TRUE(si::Attempt::reserve(marker, review, true).ok());
    EXPECT_EQ(slurp(marker), si::marker_bytes(review).value().view());
}

TEST_F(Dir, AttemptNoticesAChangedMarkerAndRecheckRunsProofFirst) {
    const json::Value review = parse(kHostingReview);
    put(at("r.json"), kHostingReview);
    auto proof = si::ReviewProof::capture(at("r.json").string(), review);
    ASSERT_TRUE(proof.ok());
    auto attempt = si::Attempt::reserve(at("m.json"), review, false);
    ASSERT_TRUE(attempt.ok());
    EXPECT_TRUE(si::recheck(*proof, &*attempt).ok());
    EXPECT_TRUE(si::recheck(*proof, nullptr).ok());
    const std::string bytes = slurp(at("m.json"));
    put(at("m.json"), bytes + "\n");
    expect_error(attempt->verify(), 4, kMarkerChanged);
    expect_error(si::recheck(*proof, &*attempt), 4, kMarkerChanged);
    put(at("r.json"), kHostingReview + " ");
    expect_error(si::recheck(*proof, &*attempt), 4, kReviewChanged);
    // A marker that is unreadable or not private fails as private storage.
    put(at("r.json"), kHostingReview);
    put(at("m.json"), bytes, 0644);
    expect_error(attempt->verify(), 2, kPrivate);
}

TEST_F(Dir, SecondCommitOfOneReviewWaitsForTheMarkerLockAndGivesUp) {
    const json::Value review = parse(kHostingReview);
    auto first = si::Attempt::reserve(at("m.json"), review, false);
    ASSERT_TRUE(first.ok());
    const auto start = std::chrono::steady_clock::now();
    expect_error(si::Attempt::reserve(at("m.json"), review, true), 2, kLock);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(15));
    EXPECT_LT(waited, std::chrono::seconds(20));
}

TEST(ImportUuid, VersionFourLowerCase) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string u = si::random_uuid().value();
        ASSERT_TRUE(si::uuid(u)) << u;
        EXPECT_EQ(u[14], '4') << u;
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
        for (char c : u) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-') << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
