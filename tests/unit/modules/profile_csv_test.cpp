/*
 * Tests the profile CSV module end to end without a server: change-list and bulk-body validation,
 * the review file's exact text, its round trip and its checks against the command, and the lock
 * path. Command words go through `inventory::parse` and then `prepare_plan` with an in-memory
 * stdin and an account. The result is a `Result` holding an optional `Plan`; an empty optional
 * means the path is not this module's. The fixture gives each test its own temporary directory,
 * created in `SetUp` and removed in `TearDown`, and checks which files a plan reserves, keeps or
 * locks while it is alive. The last tests check how server answers are projected.
 */
#include "modules/profile_csv/profile_csv.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/inventory.hpp"
#include "core/digest.hpp"
#include "core/io.hpp"
#include "core/json.hpp"
#include "modules/mail_signatures/mail_signatures.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using profile_csv::Plan;
using Words = std::vector<std::string>;

// The whole usage text expected whenever a command or a bulk body is refused for its shape. Tests
// compare it in full, so any rewording in the module must be made here too.
const std::string kUsage =
    "Use mailbox|shared-mailbox profile export WORKSPACE --file NEW.csv; import WORKSPACE --input PRIVATE.csv "
    "--review-file NEW.json, then import WORKSPACE --input REVIEW.json --commit --confirm-workspace WORKSPACE; bulk "
    "WORKSPACE --input JSON --version ETAG. CSV is limited to 64 KiB/500 rows. Preserve the original review and "
    "request key after an uncertain import; never automatically retry.";
// The message paired with error code 6 when a change list, a review file or a response fails
// verification.
const std::string kRejected =
    "The profile response or protected review was not verified. No confidential response was displayed; preserve "
    "the original review and request key.";
// Expected when an input or review file fails the storage checks: a 0644 mode, a missing file, an
// oversized CSV file, or a review path that is already taken.
const std::string kPrivate = "Private storage must be the same owned regular file, without links or shared access.";
// Expected when the workspace ID or the account is not in canonical form, for example "05" or an
// empty account.
const std::string kId =
    "Read the exact Workspace and current version; confirm its ID and actual target company separately from the "
    "administration grant context.";
// A well-formed 64-character lowercase hex version. Invalid variants are made by replacing its
// first two characters with "3F".
const std::string V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";
// The request key of the sample review. A copy with an uppercase first character must fail
// `check_review`.
const std::string KEY = "a1b2c3d4e5f60718293a4b5c6d7e8f903f2c7e1a9b8d4c6e5f0a1b2c3d4e5f6b";
const std::string OP = "0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e";
// The sample review's version is the SHA-256 hex of this token. Replacing that version with V
// makes `check_review` fail.
const std::string TOKEN = "preview-token";

// On bad JSON this records a non-fatal failure showing the text and returns a default Value, so
// the test goes on and the code under test sees that value.
json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

// Builds the text of one change with version V, a fixed email and empty input and before. `extra`
// goes inside the object before the closing brace: `change("user",7,R"(,"row":2)")` ends in
// `"before":{},"row":2}`.
std::string change(const std::string& kind, int id, const std::string& extra = "") {
    return R"({"kind":")" + kind + R"(","id":)" + std::to_string(id) + R"(,"version":")" + V +
           R"(","email":"a@example.nl","input":{},"before":{})" + extra + "}";
}

// The ids run from 1 to n, so the list never trips the duplicate rule. `list_of(500)` is the
// largest list accepted and `list_of(501)` is refused.
std::string list_of(std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += std::string(i ? "," : "") + change("user", static_cast<int>(i + 1));
    return out + "]";
}

// ---------------------------------------------------------------- change lists

TEST(ProfileCsvChanges, AcceptsOnlyWellFormedLists) {
    // Covers an empty list, the 500-change limit, an extra "row" member, and the same id under two
    // kinds. The last case shows that duplicates are judged on kind and id together.
    const std::vector<std::string> accepted = {
        "[]", list_of(1), list_of(500), "[" + change("user", 7, R"(,"row":2)") + "]",
        "[" + change("user", 7) + "," + change("shared", 7) + "]",
    };
    for (const std::string& text : accepted) EXPECT_TRUE(profile_csv::validate_changes(parse(text)).ok()) << text;

    const std::string base = change("user", 7);
    // Replaces the first occurrence of `from` in the base change. `from` must occur there, or
    // `find` returns npos and `replace` throws.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string s = base;
        s.replace(s.find(from), from.size(), to);
        return "[" + s + "]";
    };
    // Each entry breaks one rule. They are: not an array, over 500 changes, an unknown kind, an id
    // that is zero, a string or fractional, an exact duplicate, an uppercase version, an email
    // without "@", a 253-character domain, an escaped DEL or U+0085, non-object input, and a
    // missing before.
    const std::vector<std::string> refused = {
        "{}",
        list_of(501),
        with(R"("kind":"user")", R"("kind":"room")"),
        with(R"("id":7)", R"("id":0)"),
        with(R"("id":7)", R"("id":"7")"),
        with(R"("id":7)", R"("id":7.0)"),
        "[" + base + "," + base + "]",
        with(V, "3F" + V.substr(2)),
        with("a@example.nl", "example.nl"),
        with("a@example.nl", "a@" + std::string(253, 'x')),
        with("a@example.nl", "a@ex\\u007fample.nl"),
        with("a@example.nl", "a@ex\\u0085ample.nl"),
        with(R"("input":{})", R"("input":"text")"),
        with(R"(,"before":{})", ""),
    };
    // Every refusal uses the same code and message, so the output never reveals which member
    // failed.
    for (const std::string& text : refused) {
        const Status s = profile_csv::validate_changes(parse(text));
        ASSERT_FALSE(s.ok()) << text;
        EXPECT_EQ(s.error().code(), 6);
        EXPECT_EQ(s.error().message(), kRejected);
    }
    EXPECT_TRUE(profile_csv::validate_changes(parse(with("a@example.nl", "a@" + std::string(252, 'x')))).ok());
}

// ---------------------------------------------------------------- the review file

profile_csv::Review sample() {
    // The changes hold a non-ASCII email, an escaped newline and the number 1.50. These make the
    // writer's layout, UTF-8 handling and number text visible.
    profile_csv::Review r;
    r.endpoint = "https://portal.example";
    r.account = "42";
    r.workspace = 12;
    r.version = digest::sha256_hex(TOKEN);
    r.preview_token = secret::Secret(TOKEN);
    r.key = KEY;
    r.changes = parse(R"([{"before":{},"email":"ä@x.nl","id":7,"input":{"location":"Zwolle\n","n":1.50},)"
                      R"("kind":"user","version":")" + V + R"("}])");
    return r;
}

TEST(ProfileCsvReview, IsWrittenInItsExactLayoutAndReadsBackEqual) {
    // The layout has two-space indentation, schema first, then endpoint through changes. The "ä"
    // stays raw UTF-8, the newline is escaped, 1.50 keeps its trailing zero, and there is no final
    // newline.
    const std::string expected = "{\n"
                                 "  \"schema\": 1,\n"
                                 "  \"endpoint\": \"https://portal.example\",\n"
                                 "  \"account\": \"42\",\n"
                                 "  \"workspace\": 12,\n"
                                 "  \"version\": \"" + digest::sha256_hex(TOKEN) + "\",\n"
                                 "  \"preview_token\": \"preview-token\",\n"
                                 "  \"key\": \"" + KEY + "\",\n"
                                 "  \"changes\": [\n"
                                 "    {\n"
                                 "      \"before\": {},\n"
                                 "      \"email\": \"ä@x.nl\",\n"
                                 "      \"id\": 7,\n"
                                 "      \"input\": {\n"
                                 "        \"location\": \"Zwolle\\n\",\n"
                                 "        \"n\": 1.50\n"
                                 "      },\n"
                                 "      \"kind\": \"user\",\n"
                                 "      \"version\": \"" + V + "\"\n"
                                 "    }\n"
                                 "  ]\n"
                                 "}";
    // The written review contains the preview token in plain text, and it comes back as a
    // `secret::Secret` read through `view()`.
    const secret::Secret written = profile_csv::write_review(sample());
    EXPECT_EQ(written.view(), expected);

    // Parsing and rewriting must give byte-identical text, and the parsed review must pass
    // `check_review` for workspace 12 and account 42.
    auto back = profile_csv::parse_review(written.view());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value().endpoint, "https://portal.example");
    EXPECT_EQ(back.value().preview_token.view(), TOKEN);
    EXPECT_TRUE(back.value().changes == sample().changes);
    EXPECT_EQ(profile_csv::write_review(back.value()).view(), expected);
    EXPECT_TRUE(profile_csv::check_review(back.value(), 12, 42).ok());

    // An empty change list is written inline as "[]", directly followed by the closing brace.
    profile_csv::Review empty = sample();
    empty.changes = json::Value::array();
    EXPECT_NE(profile_csv::write_review(empty).view().find("\"changes\": []\n}"), std::string::npos);
}

// The seven members plus schema make eight. A trailing newline is accepted, but a missing schema,
// an extra or repeated member, a schema of 256, "1" or 1.0, a numeric account, a workspace of 2^63
// and trailing text are all refused.
TEST(ProfileCsvReview, ReadsOnlyTheEightMembersOnce) {
    const std::string members = R"("endpoint":"e","account":"42","workspace":12,"version":"v","preview_token":"t",)"
                                R"("key":"k","changes":[])";
    EXPECT_TRUE(profile_csv::parse_review("{" + members + R"(,"schema":1})" + "\n").ok());
    const std::vector<std::string> refused = {
        "",
        "[]",
        "{" + members + "}",
        "{" + members + R"(,"schema":1,"extra":1})",
        "{" + members + R"(,"schema":1,"schema":1})",
        "{" + members + R"(,"schema":256})",
        "{" + members + R"(,"schema":"1"})",
        "{" + members + R"(,"schema":1.0})",
        R"({"schema":1,"endpoint":"e","account":42,"workspace":12,"version":"v","preview_token":"t","key":"k",)"
        R"("changes":[]})",
        R"({"schema":1,"endpoint":"e","account":"42","workspace":9223372036854775808,"version":"v",)"
        R"("preview_token":"t","key":"k","changes":[]})",
        "{" + members + R"(,"schema":1} x)",
    };
    for (const std::string& text : refused) {
        auto r = profile_csv::parse_review(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().code(), 6);
        EXPECT_EQ(r.error().message(), kRejected);
    }
}

// Each edit changes one field of a valid review. Each edited review must fail against workspace 12
// and account 42.
TEST(ProfileCsvReview, ChecksItsValuesAgainstTheCommand) {
    using Edit = void (*)(profile_csv::Review&);
    // The edits are: an unknown schema, another workspace, account "042" against 42, a version
    // that is not the token's digest, an empty token, a key with an uppercase character, and 501
    // changes.
    const std::vector<Edit> edits = {
        [](profile_csv::Review& r) { r.schema = 2; },
        [](profile_csv::Review& r) { r.workspace = 13; },
        [](profile_csv::Review& r) { r.account = "042"; },
        [](profile_csv::Review& r) { r.version = V; },
        [](profile_csv::Review& r) { r.preview_token = secret::Secret(""); },
        [](profile_csv::Review& r) { r.key = "A" + KEY.substr(1); },
        [](profile_csv::Review& r) { r.changes = parse(list_of(501)); },
    };
    for (std::size_t i = 0; i < edits.size(); ++i) {
        profile_csv::Review r = sample();
        edits[i](r);
        const Status s = profile_csv::check_review(r, 12, 42);
        ASSERT_FALSE(s.ok()) << i;
        EXPECT_EQ(s.error().message(), kRejected) << i;
    }
}

// The lock file sits in the configuration directory, not beside the review. The two numbers appear
// in the name in the order given.
TEST(ProfileCsvReview, IsLockedInTheConfigurationDirectoryByItsInode) {
    EXPECT_EQ(profile_csv::review_lock("/c/orvanta", 2049, 1234567),
              fs::path("/c/orvanta/profile-review-2049-1234567.lock"));
}

// ---------------------------------------------------------------- bulk bodies

TEST(ProfileCsvBulk, AcceptsOnlyTheDocumentedBody) {
    // One valid owner entry, reused to build refused bodies that differ from it in one member.
    const std::string owner = R"({"kind":"user","id":7,"version":")" + V + R"("})";
    auto body = [&](const std::string& owners, const std::string& fields) {
        return parse(R"({"owners":[)" + owners + R"(],"fields":)" + fields + "}");
    };
    // A null field and an empty-string field are both accepted. Two fields are accepted; three are
    // refused.
    EXPECT_TRUE(profile_csv::validate_bulk(body(owner, R"({"location":null})")).ok());
    EXPECT_TRUE(profile_csv::validate_bulk(body(owner, R"({"location":"","department":"Sales"})")).ok());
    std::string many;
    // Builds 500 distinct shared owners, the largest list accepted. One more is refused below.
    for (int i = 1; i <= 500; ++i)
        many += std::string(i > 1 ? "," : "") + R"({"kind":"shared","id":)" + std::to_string(i) + R"(,"version":")" + V + "\"}";
    EXPECT_TRUE(profile_csv::validate_bulk(body(many, R"({"location":"x"})")).ok());

    // The refusals are: an extra top-level member, 501 owners, no owners, an extra owner member,
    // an unknown kind, id 0, a short version, a duplicate owner, three fields, title alone, empty
    // fields, a 101-character value, a newline, and a number.
    const std::vector<json::Value> refused = {
        parse(R"({"owners":[)" + owner + R"(],"fields":{"location":"x"},"extra":1})"),
        body(many + R"(,{"kind":"shared","id":501,"version":")" + V + "\"}", R"({"location":"x"})"),
        body("", R"({"location":"x"})"),
        body(R"({"kind":"user","id":7,"version":")" + V + R"(","x":1})", R"({"location":"x"})"),
        body(R"({"kind":"room","id":3,"version":")" + V + "\"}", R"({"location":"x"})"),
        body(R"({"kind":"user","id":0,"version":")" + V + "\"}", R"({"location":"x"})"),
        body(R"({"kind":"user","id":7,"version":"abc"})", R"({"location":"x"})"),
        body(owner + "," + owner, R"({"location":"x"})"),
        body(owner, R"({"location":"x","department":"y","title":"z"})"),
        body(owner, R"({"title":"z"})"),
        body(owner, "{}"),
        body(owner, R"({"location":")" + std::string(101, 'x') + "\"}"),
        body(owner, R"({"department":"a\nb"})"),
        body(owner, R"({"department":1})"),
    };
    // Unlike change lists, malformed bulk bodies are reported with the usage message.
    for (std::size_t i = 0; i < refused.size(); ++i) {
        const Status s = profile_csv::validate_bulk(refused[i]);
        ASSERT_FALSE(s.ok()) << i;
        EXPECT_EQ(s.error().message(), kUsage) << i;
    }
    // 100 characters is the longest field value accepted.
    EXPECT_TRUE(profile_csv::validate_bulk(body(owner, R"({"location":")" + std::string(100, 'x') + "\"}")).ok());
}

// ---------------------------------------------------------------- preparing

class ProfileCsvPrepare : public ::testing::Test {
protected:
    // The name joins the process ID and the test name, so concurrent runs and tests use separate
    // directories.
    fs::path dir = fs::temp_directory_path() / ("profile-csv-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The program's own configuration directory, created only when a lock needs it.
    fs::path config = dir / "config";
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }

    std::string at(const std::string& name) const { return (dir / name).string(); }

    // The plan is prepared while the object is constructed. `parsed` is declared before `plan`, so
    // it is initialized first; `plan`'s initializer reads it.
    struct Prepared {
        inventory::Parsed parsed;
        Result<std::optional<Plan>> plan;
        Prepared(const Words& args, const std::string& stdin_text, const std::string& account,
                 const fs::path& config = {})
            : parsed(inventory::parse(args)), plan(run(parsed, stdin_text, account, config)) {}
        // `stdin_text` is served to "--input -" through a `StringReader`. An empty `config` passes
        // no configuration directory.
        static Result<std::optional<Plan>> run(const inventory::Parsed& parsed, const std::string& stdin_text,
                                               const std::string& account, const fs::path& config) {
            EXPECT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
            io::StringReader reader(stdin_text);
            modules::PrepareInput in{parsed.path, parsed.leaf, parsed.arguments, account, "https://portal.example",
                                     reader, config};
            return profile_csv::prepare_plan(in);
        }
    };

    // Prefixes the module's path, so `args[3]` is the subcommand. `refused` prints it when a check
    // fails.
    static Words profile(std::initializer_list<std::string> rest, bool shared = false) {
        Words out = {"workspace", shared ? "shared-mailbox" : "mailbox", "profile"};
        out.insert(out.end(), rest);
        return out;
    }

    // Prepares with this fixture's config directory and asserts that preparation fails with
    // exactly `message`.
    void refused(const Words& args, const std::string& message, const std::string& input = "",
                 const std::string& account = "42") {
        Prepared p(args, input, account, config);
        ASSERT_FALSE(p.plan.ok()) << args[3];
        EXPECT_EQ(p.plan.error().message(), message) << args[3];
    }

    // Writes the sample review with the default mode of `put`. The commit test shows a review
    // written this way passes the storage checks, unlike the explicit 0644 copy.
    std::string review_file(const std::string& name) {
        profile_csv::Review r = sample();
        testing_support::put(dir / name, std::string(profile_csv::write_review(r).view()));
        return at(name);
    }
};

// "get" is parsed but left unclaimed: the result is ok with no plan. Export is claimed for both
// mailbox kinds, with a reserved output.
TEST_F(ProfileCsvPrepare, ClaimsOnlyExportImportAndBulk) {
    Prepared get(profile({"get", "5", "7"}), "", "42");
    ASSERT_TRUE(get.plan.ok());
    EXPECT_FALSE(get.plan.value().has_value());
    for (bool shared : {false, true}) {
        Prepared p(profile({"export", "5", "--file", at(shared ? "s.csv" : "m.csv")}, shared), "", "42");
        ASSERT_TRUE(p.plan.ok()) << p.plan.error().message();
        ASSERT_TRUE(p.plan.value().has_value());
        EXPECT_EQ(p.plan.value()->workspace, 5);
        EXPECT_TRUE(std::get<profile_csv::Export>(p.plan.value()->operation).output.has_value());
    }
    // The mailbox module leaves these paths to this one.
    inventory::Parsed parsed = inventory::parse(profile({"export", "5", "--file", at("x.csv")}));
    io::StringReader reader("");
    modules::PrepareInput in{parsed.path, parsed.leaf, parsed.arguments, "42", "https://portal.example", reader};
    auto theirs = mail_signatures::prepare_plan(in);
    ASSERT_TRUE(theirs.ok());
    EXPECT_FALSE(theirs.value().has_value());
}

// Every case fails during preparation. The directory listing at the end proves that no
// reservation, review file or lock was created.
TEST_F(ProfileCsvPrepare, RefusesBeforeAnyRequest) {
    testing_support::put(dir / "in.csv", "a,b\n");
    testing_support::put(dir / "b.json", R"({"owners":[{"kind":"user","id":7,"version":")" + V +
                                             R"("}],"fields":{"location":null}})");
    // A leading zero in the workspace and an empty account both give the identity message, not the
    // usage message.
    refused(profile({"export", "05", "--file", at("x.csv")}), kId);
    refused(profile({"export", "5", "--file", at("x.csv")}), kId, "", "");
    refused(profile({"export", "5", "--file", "-"}), kUsage);
    refused(profile({"export", "5", "--file", ""}), kUsage);
    refused(profile({"export", "5", "--file", at("x.csv"), "--wait"}), kUsage);
    refused(profile({"export", "5", "--file", at("x.csv"), "--all"}), kUsage);
    refused(profile({"export", "5", "--file", at("x.csv"), "--idempotency-key", "k"}), kUsage);
    refused(profile({"bulk", "5", "6", "--input", at("b.json"), "--version", V}), kUsage);
    refused(profile({"bulk", "5", "--input", at("b.json"), "--version", "3F" + V.substr(2)}), kUsage);
    refused(profile({"import", "5", "--input", at("in.csv"), "--review-file", at("r.json"), "--confirm-workspace",
                     "5"}),
            kUsage);
    // Empty stdin, invalid UTF-8 and 65537 bytes on stdin are usage errors.
    refused(profile({"import", "5", "--input", "-", "--review-file", at("r.json")}), kUsage, "");
    refused(profile({"import", "5", "--input", "-", "--review-file", at("r.json")}), kUsage, "\xff\xfe");
    refused(profile({"import", "5", "--input", "-", "--review-file", at("r.json")}), kUsage,
            std::string(65537, 'a'));
    testing_support::put(dir / "big.csv", std::string(65537, 'a'));
    // The same 65537 bytes read from a file give the storage message instead.
    refused(profile({"import", "5", "--input", at("big.csv"), "--review-file", at("r.json")}), kPrivate);
    refused(profile({"import", "5", "--input", at("in.csv"), "--review-file", "-"}), kUsage);
    // A commit must read a review file by path; "-" and "-//" are both refused.
    refused(profile({"import", "5", "--input", "-", "--commit", "--confirm-workspace", "5"}), kUsage);
    refused(profile({"import", "5", "--input", "-//", "--commit", "--confirm-workspace", "5"}), kUsage);
    refused(profile({"import", "5", "--input", at("r.json"), "--commit", "--confirm-workspace", "05"}), kUsage);
    refused(profile({"import", "5", "--input", at("r.json"), "--commit", "--confirm-workspace", "5",
                     "--review-file", at("x.json")}),
            kUsage);
    // Nothing was reserved or locked by any of them.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"b.json", "big.csv", "in.csv"}));
}

TEST_F(ProfileCsvPrepare, ReadsTheCsvAndReservesTheReviewLast) {
    // Exactly 65536 bytes is the largest CSV accepted, and the preview carries it unchanged.
    const std::string csv(65536, 'a');
    Prepared from_stdin(profile({"import", "5", "--input", "-", "--review-file", at("r.json")}), csv, "42");
    ASSERT_TRUE(from_stdin.plan.ok()) << from_stdin.plan.error().message();
    const auto& preview = std::get<profile_csv::Preview>(from_stdin.plan.value()->operation);
    EXPECT_EQ(preview.csv.view(), csv);
    // The review file is reserved on disk as soon as the plan exists.
    EXPECT_TRUE(fs::exists(dir / "r.json"));
    // A second preview cannot take the same review file.
    testing_support::put(dir / "in.csv", csv);
    // While the first plan still holds r.json, a second preview to the same path is refused.
    refused(profile({"import", "5", "--input", at("in.csv"), "--review-file", at("r.json")}), kPrivate);

    // A dry run accepts the already existing review path and reserves no review output.
    Prepared dry(profile({"--dry-run", "import", "5", "--input", at("in.csv"), "--review-file", at("r.json")}), "",
                 "42");
    ASSERT_TRUE(dry.plan.ok()) << dry.plan.error().message();
    EXPECT_FALSE(std::get<profile_csv::Preview>(dry.plan.value()->operation).review_output.has_value());
}

// The export reservation creates out.csv. Destroying the plan without writing removes it again.
TEST_F(ProfileCsvPrepare, AnUnwrittenReservationIsRemoved) {
    {
        Prepared p(profile({"export", "5", "--file", at("out.csv")}), "", "42");
        ASSERT_TRUE(p.plan.ok());
        EXPECT_TRUE(fs::exists(dir / "out.csv"));
    }
    EXPECT_FALSE(fs::exists(dir / "out.csv"));
    {
        // A reservation that was written is kept after destruction, with mode 0600.
        auto reserved = profile_csv::Reserved::create(at("kept.csv"));
        ASSERT_TRUE(reserved.ok());
        ASSERT_TRUE(reserved.value().write("x,y\n").ok());
    }
    EXPECT_EQ(testing_support::slurp(dir / "kept.csv"), "x,y\n");
    EXPECT_EQ(testing_support::mode_of(dir / "kept.csv"), 0600u);
    // A dry run reserves nothing, even where a file exists.
    Prepared dry(profile({"--dry-run", "export", "5", "--file", at("kept.csv")}), "", "42");
    ASSERT_TRUE(dry.plan.ok());
    EXPECT_FALSE(std::get<profile_csv::Export>(dry.plan.value()->operation).output.has_value());
}

TEST_F(ProfileCsvPrepare, ACommitReadsBackTheReviewUnderItsLock) {
    // A shared folder keeps its mode and gets no lock file of ours.
    const fs::path folder = dir / "shared";
    fs::create_directory(folder);
    // Sets the mode explicitly, whatever the umask, so the test can later prove it was left
    // unchanged.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    const std::string path = review_file("shared/r.json");
    const Words args = profile({"import", "12", "--input", path, "--commit", "--confirm-workspace", "12"});
    {
        Prepared p(args, "", "42", config);
        ASSERT_TRUE(p.plan.ok()) << p.plan.error().message();
        const auto& commit = std::get<profile_csv::Commit>(p.plan.value()->operation);
        EXPECT_EQ(commit.review.key, KEY);
        // The digest covers the exact bytes of the review file on disk.
        EXPECT_EQ(commit.digest, digest::sha256_hex(testing_support::slurp(path)));
        // The lock lives in the configuration directory, so the shared folder gets no file of
        // ours.
        EXPECT_EQ(commit.lock.path().parent_path(), config);
        // While it is held, a second commit of the same review gives up.
        Prepared second(args, "", "42", config);
        ASSERT_FALSE(second.plan.ok());
        EXPECT_EQ(second.plan.error().code(), 2);
        EXPECT_EQ(second.plan.error().message(),
                  "Cannot lock private CLI storage; retry after the other process completes.");
    }
    // Released with the plan.
    Prepared again(args, "", "42", config);
    ASSERT_TRUE(again.plan.ok()) << again.plan.error().message();
    EXPECT_EQ(testing_support::mode_of(folder), 0755u);
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(folder), fs::directory_iterator()),
              std::vector<fs::path>{folder / "r.json"});
}

// A review for another workspace or account is rejected. Size, mode and existence are checked too.
TEST_F(ProfileCsvPrepare, ACommitRefusesAReviewThatIsNotOneOrNotThisCommands) {
    const std::string commit_of = review_file("r.json");
    refused(profile({"import", "13", "--input", commit_of, "--commit", "--confirm-workspace", "13"}), kRejected);
    refused(profile({"import", "12", "--input", commit_of, "--commit", "--confirm-workspace", "12"}), kRejected, "",
            "43");
    // One byte over the 2097152-byte limit is refused before parsing, with its own message.
    testing_support::put(dir / "big.json", std::string(2097153, ' '));
    refused(profile({"import", "12", "--input", at("big.json"), "--commit", "--confirm-workspace", "12"}),
            "The review file is larger than the 2097152 bytes a commit reads; no request was submitted.");
    // Exactly at the limit the file is read, then rejected because blanks are not a review.
    testing_support::put(dir / "max.json", std::string(2097152, ' '));
    refused(profile({"import", "12", "--input", at("max.json"), "--commit", "--confirm-workspace", "12"}), kRejected);
    testing_support::put(dir / "shared.json", testing_support::slurp(commit_of), 0644);
    refused(profile({"import", "12", "--input", at("shared.json"), "--commit", "--confirm-workspace", "12"}),
            kPrivate);
    refused(profile({"import", "12", "--input", at("none.json"), "--commit", "--confirm-workspace", "12"}), kPrivate);
}

// ---------------------------------------------------------------- answers

TEST(ProfileCsvAnswers, ResultsAreVerifiedFieldByField) {
    // The operation member shared by every answer: fixed ID, account 42, the bulk action and
    // status succeeded.
    const std::string op = R"("operation":{"id":")" + OP +
                           R"(","account_id":42,"action":"workspace.profiles.bulk","status":"succeeded"})";
    auto answer = [&](const std::string& data) { return parse(R"({"data":)" + data + "," + op + "}"); };
    const std::string good = R"({"workspace_id":12,"version":")" + V + R"(","free":true,"updated":2})";

    // The arguments are answer, workspace, account, expected action and whether it is a dry run.
    // The compact output lists members alphabetically, not in the order of the input.
    auto ok = profile_csv::project_result(answer(good), 12, 42, "workspace.profiles.bulk", false);
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(json::write_compact(ok.value()),
              R"({"data":{"free":true,"updated":2,"version":")" + V + R"(","workspace_id":12},"operation":{)"
              R"("account_id":42,"action":"workspace.profiles.bulk","id":")" + OP + R"(","status":"succeeded"}})");

    struct Case {
        std::string data;
        int code;
    };
    // Each case breaks one data rule and gets code 6. They are: another workspace, more than 500
    // updated, a fractional or negative count, free false, and an uppercase version.
    const std::vector<Case> cases = {
        {R"({"workspace_id":13,"version":")" + V + R"(","free":true,"updated":2})", 6},
        {R"({"workspace_id":12,"version":")" + V + R"(","free":true,"updated":501})", 6},
        {R"({"workspace_id":12,"version":")" + V + R"(","free":true,"updated":3.0})", 6},
        {R"({"workspace_id":12,"version":")" + V + R"(","free":true,"updated":-1})", 6},
        {R"({"workspace_id":12,"version":")" + V + R"(","free":false,"updated":2})", 6},
        {R"({"workspace_id":12,"version":"ABC","free":true,"updated":2})", 6},
    };
    for (const Case& c : cases) {
        auto r = profile_csv::project_result(answer(c.data), 12, 42, "workspace.profiles.bulk", false);
        ASSERT_FALSE(r.ok()) << c.data;
        EXPECT_EQ(r.error().code(), c.code) << c.data;
    }
    // A mismatched action gets code 4, which keeps it apart from malformed data.
    auto other = profile_csv::project_result(answer(good), 12, 42, "workspace.profiles.csv.import", false);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().code(), 4);

    // A dry-run answer is reduced to dry_run and workspace_id. Its account and action are still
    // checked against the command.
    const std::string preview = R"({"data":{"dry_run":true,"account_id":42,"action":"workspace.profiles.bulk",)"
                                R"("plan":{"workspace_id":12}}})";
    auto dry = profile_csv::project_result(parse(preview), 12, 42, "workspace.profiles.bulk", true);
    ASSERT_TRUE(dry.ok());
    EXPECT_EQ(json::write_compact(dry.value()), R"({"data":{"dry_run":true,"workspace_id":12}})");
    EXPECT_FALSE(profile_csv::project_result(parse(preview), 13, 42, "workspace.profiles.bulk", true).ok());
    EXPECT_FALSE(profile_csv::project_result(parse(preview), 12, 43, "workspace.profiles.bulk", true).ok());
}

// Only listed members are copied. "secret" inside input and the top-level "row" are dropped, and a
// missing email or version becomes null.
TEST(ProfileCsvAnswers, ChangesAreCopiedThroughTheSignatureAllowList) {
    auto projected = mail_signatures::project_profile_changes(
        parse(R"([{"kind":"user","id":7,"input":{"location":"Utrecht","secret":"x"},"before":{},"row":1}])"));
    ASSERT_TRUE(projected.ok());
    EXPECT_EQ(json::write_compact(projected.value()),
              R"([{"before":{},"email":null,"id":7,"input":{"location":"Utrecht"},"kind":"user","version":null}])");
    // A non-array is refused with code 6, and an escaped control character in a value is refused
    // as well.
    auto refused = mail_signatures::project_profile_changes(parse("{}"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), 6);
    EXPECT_FALSE(mail_signatures::project_profile_changes(parse(R"([{"input":{"location":"\u001b"}}])")).ok());
}

}  // namespace
