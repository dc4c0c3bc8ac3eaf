/*
 * Tests the secret claims module and the admin_servers installer review. The module parts covered
 * are the flag and text validators, the checks that turn delivered data into a secret, and the
 * journal line format. They also cover the on-disk delivery journal and consumption markers,
 * including how endpoint spellings map to their file names. Disk tests use a temporary directory
 * holding a private "conf" directory and a private destination file. Journal::start writes the
 * first "issuing" line, append adds later states, and a later start for the same hash is refused.
 * NoRoom makes every write fail by lowering the file size limit, so write failures can be tested.
 */
#include "modules/secret_claims/secret_claims.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <chrono>
#include <string>
#include <vector>

#include "cli/inventory.hpp"
#include "core/json.hpp"
#include "modules/admin_servers/admin_servers.hpp"
#include "state/private_file.hpp"
#include "support/files.hpp"
#include "support/test_app.hpp"

namespace {

using namespace secret_claims;
using testing_support::put;
using testing_support::slurp;
using testing_support::TempDir;

// One usage message shared by many different refusals: bad versions, mismatched or unreadable
// journals, oversized journals and malformed claims. Tests therefore compare against this text
// rather than against a reason for each check.
const std::string kInvalid =
    "Use the exact resource, current --version and a new private --file; one-time contents are never printed.";
// C is a lower-case UUID used as the canonical claim; K is the key id expected in the signing
// secret tests.
const std::string C = "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";
const std::string K = "9c4d2e1f-0a3b-4c5d-8e6f-7a8b9c0d1e2f";
// A fixed clock passed to payload, so the token expiry windows below are measured from it.
const rfc3339::Time kNow = rfc3339::parse("2026-12-12T00:00:00Z").value();

json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

// Runs the real CLI parser on a "domains transfer-code 17" command plus the given flags, then
// reads --version from the parsed leaf.
Result<std::string> version_of(const std::vector<std::string>& flag) {
    std::vector<std::string> args{"domains", "transfer-code", "17"};
    args.insert(args.end(), flag.begin(), flag.end());
    const inventory::Parsed parsed = inventory::parse(args);
    return version(parsed.leaf);
}

// --- flag and text rules ------------------------------------------------------

TEST(SecretClaimsRules, VersionLosesItsQuotesAndStaysBounded) {
    // One pair of surrounding double quotes is stripped, and 256 characters is the longest version
    // accepted.
    EXPECT_EQ(version_of({"--version", "\"abc\""}).value(), "abc");
    EXPECT_EQ(version_of({"--version", std::string(256, 'v')}).value(), std::string(256, 'v'));
    // The rejects are 257 characters, a quote left over after stripping, a tab and a UTF-8 encoded
    // C1 control character. Each fails with kInvalid and code 2.
    for (const std::string& bad : {std::string(257, 'v'), std::string("\"\"\""), std::string("a\tb"),
                                   std::string("a\xC2\x85" "b")}) {
        auto r = version_of({"--version", bad});
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message(), kInvalid);
        EXPECT_EQ(r.error().code(), 2);
    }
    // A missing --version also fails.
    EXPECT_FALSE(version_of({}).ok());
}

TEST(SecretClaimsRules, ScalarAndBindingKeys) {
    // scalar allows up to 128 characters and rejects the DEL control character.
    EXPECT_TRUE(scalar(std::string(128, 'k')));
    EXPECT_FALSE(scalar(std::string(129, 'k')));
    EXPECT_FALSE(scalar("a\x7f"));
    // The accepted key shows that letters, '.', '_', ':' and '-' are allowed. Three characters are
    // too few, 129 are too many, and a space is refused even at sixteen characters.
    EXPECT_TRUE(binding_key("abc.def_ghi:jkl-mn"));
    EXPECT_FALSE(binding_key("abc"));
    EXPECT_FALSE(binding_key(std::string(129, 'k')));
    EXPECT_FALSE(binding_key("sixteen chars ok"));
}

TEST(SecretClaimsRules, NotConfirmedNamesOnlyACanonicalClaim) {
    // This guidance ends every not-confirmed message.
    const std::string tail =
        " Preserve the private destination and inspect the original operation in the portal. Do not retry the "
        "issuer or consume request.";
    // The claim UUID is named only when it is a lower-case canonical UUID; empty, malformed or
    // upper-case claims are left out of the message. The error code is 4.
    EXPECT_EQ(unknown("key1", C).message(),
              "Private delivery is not confirmed. Original request intent: key1. Public claim UUID: " + C + "." + tail);
    for (const std::string& claim : {std::string(""), std::string("x"), std::string("6F1C2D3E-4B5A-4C7D-8E9F-0A1B2C3D4E5F")})
        EXPECT_EQ(unknown("key1", claim).message(), "Private delivery is not confirmed. Original request intent: key1." + tail);
    EXPECT_EQ(unknown("k", C).code(), 4);
}

TEST(SecretClaimsRules, ProtectedHttps) {
    // The scheme is case-insensitive, and a port, path, query, fragment or bracketed IPv6 host is
    // allowed. Plain http, user info, control characters, an empty host, a missing "//", a bare
    // host, an out-of-range port and spaces are refused.
    for (const char* good : {"https://example.com", "HTTPS://example.com/p?q#f", "https://example.com:8443/x",
                             "https://[::1]/"})
        EXPECT_TRUE(protected_https(good)) << good;
    for (const char* bad : {"http://example.com", "https://user@example.com", "https://u:p@example.com",
                            "https://example.com\a", "https:///path", "https:example.com", "example.com",
                            "https://example.com:99999", "https://exa mple.com"})
        EXPECT_FALSE(protected_https(bad)) << bad;
}

// --- delivered values -----------------------------------------------------------

Plan plan_for(std::string key) {
    // value_key names the data member that payload reads. resource "7" is what server_id is
    // checked against in the installer token tests.
    Plan plan;
    plan.value_key = std::move(key);
    plan.resource = "7";
    return plan;
}

// payload takes a pointer to the data, and a null pointer is refused.
Result<secret::Secret> value_of(const Plan& plan, const json::Value& data) { return payload(&data, plan, kNow); }

json::Value with(std::string key, std::string value) {
    json::Value data = json::Value::object();
    data.set(std::move(key), json::Value(std::move(value)));
    return data;
}

TEST(SecretClaimsPayload, TextValuesAreBoundedAndEndInALineFeed) {
    const Plan plan = plan_for("password");
    // Text values of up to 8192 bytes are accepted, and the secret gains a trailing line feed.
    // 8193 bytes, an empty string and a non-string value fail.
    EXPECT_EQ(value_of(plan, with("password", std::string(8192, 'p'))).value().view(), std::string(8192, 'p') + "\n");
    EXPECT_FALSE(value_of(plan, with("password", std::string(8193, 'p'))).ok());
    EXPECT_FALSE(value_of(plan, with("password", "")).ok());
    EXPECT_FALSE(value_of(plan, parse(R"({"password":7})")).ok());
    EXPECT_FALSE(payload(nullptr, plan, kNow).ok());
}

TEST(SecretClaimsPayload, Documents) {
    // document_base64 is decoded strictly and needs a content_type member beside it.
    const Plan plan = plan_for("document_base64");
    const auto doc = [](std::string text) {
        json::Value data = with("document_base64", std::move(text));
        data.set("content_type", json::Value("application/pdf"));
        return data;
    };
    EXPECT_EQ(value_of(plan, doc("JVBERi0=")).value().view(), "%PDF-");  // exactly "%PDF-"
    EXPECT_FALSE(value_of(plan, doc("JVBERi0")).ok());                   // padding missing
    EXPECT_FALSE(value_of(plan, doc("JVBERg==")).ok());                  // "%PDF" alone
    EXPECT_FALSE(value_of(plan, doc("JVBERi1=")).ok());                  // non-zero trailing bits
    // A line break inside the base64 text is refused.
    EXPECT_FALSE(value_of(plan, doc("JVBE\nRi0=")).ok());
    EXPECT_FALSE(value_of(plan, with("document_base64", "JVBERi0=")).ok());  // no content type
}

TEST(SecretClaimsPayload, LinksAndSigningSecrets) {
    const Plan url = plan_for("url");
    // A url value must pass protected_https.
    EXPECT_TRUE(value_of(url, with("url", "HTTPS://panel.example.com/x")).ok());
    EXPECT_FALSE(value_of(url, with("url", "http://panel.example.com/x")).ok());

    // A key_id in the data is accepted only when the plan expects one and it matches. A plan that
    // expects a key_id refuses data that lacks it.
    Plan secret = plan_for("signing_secret");
    json::Value keyed = with("signing_secret", "s");
    keyed.set("key_id", json::Value(K));
    EXPECT_TRUE(value_of(secret, with("signing_secret", "s")).ok());
    EXPECT_FALSE(value_of(secret, keyed).ok());
    secret.expected_key_id = K;
    EXPECT_TRUE(value_of(secret, keyed).ok());
    EXPECT_FALSE(value_of(secret, with("signing_secret", "s")).ok());
}

TEST(SecretClaimsPayload, InstallerTokens) {
    // An installer token needs plan.review with a matching kind, and a numeric server_id equal to
    // the plan resource. Its expiry must be after kNow and no more than one hour five minutes
    // later. One second beyond that fails, and an expiry equal to kNow fails.
    Plan plan = plan_for("registration_token");
    plan.review = parse(R"({"kind":"mail"})");
    const auto token = [](std::string expires, std::string server = "7") {
        return parse(R"({"registration_token":")" + std::string(48, 'A') + R"(","kind":"mail","server_id":)" + server +
                     R"(,"registration_expires_at":")" + expires + "\"}");
    };
    EXPECT_TRUE(value_of(plan, token("2026-12-12T01:05:00Z")).ok());
    EXPECT_FALSE(value_of(plan, token("2026-12-12T01:05:01Z")).ok());
    EXPECT_FALSE(value_of(plan, token("2026-12-12T00:00:00Z")).ok());
    // A server_id given as the JSON string "7" is refused.
    EXPECT_FALSE(value_of(plan, token("2026-12-12T00:10:00Z", "\"7\"")).ok());
    Plan unreviewed = plan_for("registration_token");
    // Without a review the same token is refused.
    EXPECT_FALSE(value_of(unreviewed, token("2026-12-12T00:10:00Z")).ok());
}

// --- journal lines ------------------------------------------------------------------

Delivery sample() {
    // expected_version contains a double quote, so encoding must escape it.
    Delivery d;
    d.fingerprint = std::string(64, 'f');
    d.intent = "key-1";
    d.output_identity = std::string(64, '0');
    d.expected_version = "v\"1";
    d.state = "issuing";
    return d;
}

TEST(SecretClaimsJournal, LinesRoundTripAndTheReaderIsStrict) {
    Delivery d = sample();
    // Members are written in a fixed order with schema 1, and a missing claim is written as null.
    EXPECT_EQ(encode_delivery(d),
              R"({"schema":1,"fingerprint":")" + d.fingerprint + R"(","intent":"key-1","output_identity":")" +
                  d.output_identity + R"(","expected_version":"v\"1","state":"issuing","claim_uuid":null})");
    EXPECT_EQ(parse_delivery(encode_delivery(d)), d);
    d.claim_uuid = C;
    // Leading blanks and a trailing CR LF around the line are tolerated.
    EXPECT_EQ(parse_delivery(" \t" + encode_delivery(d) + "\r\n"), d);
    // The array form lists the same fields by position: schema, fingerprint, intent,
    // output_identity, expected_version, state, claim.
    EXPECT_EQ(parse_delivery(R"([1,"f","key-1","o","","saved",null])")->state, "saved");

    const std::string good = encode_delivery(sample());
    // In the object form, claim_uuid may be omitted and the member order is free.
    const std::string without_claim = R"({"state":"s","schema":1,"fingerprint":"f","intent":"i","output_identity":"o","expected_version":""})";
    EXPECT_TRUE(parse_delivery(without_claim).has_value());
    // The rejects are: a truncated line, trailing text, missing members, a short array, an unknown
    // member, a duplicated schema, a non-integer schema, schema 256 and a non-string field.
    for (const std::string& bad : std::vector<std::string>{
             good.substr(0, good.size() - 1), good + "x", R"({"schema":1})", R"([1,"f","i","o","","s"])",
          std::string(R"({"extra":1,)") + good.substr(1), std::string(R"({"schema":1,)") + good.substr(1),
          std::string(R"({"schema":1.0,"fingerprint":"f","intent":"i","output_identity":"o","expected_version":"","state":"s"})"),
          std::string(R"({"schema":256,"fingerprint":"f","intent":"i","output_identity":"o","expected_version":"","state":"s"})"),
          std::string(R"({"schema":1,"fingerprint":2,"intent":"i","output_identity":"o","expected_version":"","state":"s"})")})
        EXPECT_FALSE(parse_delivery(bad).has_value()) << bad;
}

TEST(SecretClaimsJournal, LastLineSkipsEmptyLines) {
    // Returns the last non-empty line; input made only of line feeds, or empty input, yields no
    // value.
    EXPECT_EQ(last_line("a\nb\n\n\n").value(), "b");
    EXPECT_EQ(last_line("a").value(), "a");
    EXPECT_FALSE(last_line("\n\n").has_value());
    EXPECT_FALSE(last_line("").has_value());
}

// --- journal and markers on disk ---------------------------------------------------------

struct Disk {
    // dir is created as a private directory, and destination is a private file "out" whose
    // identity journals and markers record.
    TempDir tmp;
    std::filesystem::path dir = tmp.path() / "conf";
    private_file::File destination;
    Disk() {
        EXPECT_TRUE(private_file::ensure_private_dir(dir).ok());
        destination = std::move(private_file::create_private(tmp.path() / "out")).take();
    }
};

// Parses each newline-terminated line of a journal and collects its state, in file order.
std::vector<std::string> states(const std::filesystem::path& path) {
    std::vector<std::string> out;
    std::string bytes = slurp(path);
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t end = bytes.find('\n', start);
        out.push_back(parse_delivery(bytes.substr(start, end - start))->state);
        start = end + 1;
    }
    return out;
}

TEST(SecretClaimsJournal, AStartedJournalRefusesEveryLaterStart) {
    Disk disk;
    // The hash is built from endpoint, account and intent, and names the journal file.
    const std::string hash = journal_hash("https://p", "42", "key-1");
    {
        // start writes the "issuing" line with expected version "v".
        Journal journal = Journal::start(disk.dir, hash, "fp", "key-1", disk.destination, "v").take();
        ASSERT_TRUE(journal.append("issuer_response", C).ok());
        // The upper-case claim is stored as null, so the last line names no claim.
        ASSERT_TRUE(journal.append("issued", "6F1C2D3E-4B5A-4C7D-8E9F-0A1B2C3D4E5F").ok());
        EXPECT_EQ(states(journal.path()), (std::vector<std::string>{"issuing", "issuer_response", "issued"}));
        EXPECT_FALSE(journal.record().claim_uuid.has_value());  // upper case is written as null
        // Journals are created with mode 0600.
        EXPECT_EQ(testing_support::mode_of(journal.path()), 0600u);
    }
    // The last line holds no claim now.
    auto same = Journal::start(disk.dir, hash, "fp", "key-1", disk.destination, "v");
    // A restart with the same fingerprint is refused with code 4 and the not-confirmed message
    // without a claim. A different fingerprint gets kInvalid instead.
    ASSERT_FALSE(same.ok());
    EXPECT_EQ(same.error().code(), 4);
    EXPECT_EQ(same.error().message(), unknown("key-1", "").message());
    auto other = Journal::start(disk.dir, hash, "other-fp", "key-1", disk.destination, "v");
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().message(), kInvalid);
}

TEST(SecretClaimsJournal, TheRefusalNamesTheStoredClaim) {
    Disk disk;
    const std::string hash = journal_hash("https://p", "42", "key-2");
    {
        Journal journal = Journal::start(disk.dir, hash, "fp", "key-2", disk.destination, "").take();
        ASSERT_TRUE(journal.append("issuer_response", C).ok());
    }
    // The claim from the earlier issuer_response line appears in the refusal.
    auto again = Journal::start(disk.dir, hash, "fp", "key-2", disk.destination, "");
    EXPECT_EQ(again.error().message(), unknown("key-2", C).message());
}

TEST(SecretClaimsJournal, UnreadableOrForeignJournalsAreUsageErrors) {
    Disk disk;
    const std::string hash = journal_hash("https://p", "42", "k");
    // Journals live at conf/secret-delivery-<hash>.json.
    const auto path = disk.dir / ("secret-delivery-" + hash + ".json");
    const std::string line = encode_delivery(sample());
    // The cases are an empty file, only empty lines, a truncated line, a good line followed by a
    // truncated one, and an unknown schema. Each makes start fail with kInvalid.
    for (const std::string& content : {std::string(""), std::string("\n\n"), line.substr(0, 20),
                                       line + "\n" + line.substr(0, 30), std::string(R"({"schema":2})")}) {
        std::filesystem::remove(path);
        put(path, content);
        auto r = Journal::start(disk.dir, hash, "fp", "k", disk.destination, "");
        ASSERT_FALSE(r.ok()) << content;
        EXPECT_EQ(r.error().message(), kInvalid) << content;
    }
    std::filesystem::remove(path);
    put(path, line, 0644);  // shared: not ours to trust
    // A journal readable by others is refused with the private_file refusal rather than read.
    EXPECT_EQ(Journal::start(disk.dir, hash, "fp", "k", disk.destination, "").error().message(),
              private_file::refused().message());
}

// A file size limit of zero fails every write (EFBIG) as a full disk would,
// without filling one.
struct NoRoom {
    // saved holds the original limit, which the destructor restores before the SIGXFSZ handler.
    // Ignoring SIGXFSZ makes an over-limit write return an error instead of ending the process.
    rlimit saved{};
    void (*previous)(int) = nullptr;
    NoRoom() {
        previous = std::signal(SIGXFSZ, SIG_IGN);
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        // Only the soft limit drops to zero; the hard limit is kept so the destructor can raise
        // the soft limit again.
        const rlimit none{0, saved.rlim_max};
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    }
    ~NoRoom() {
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
        std::signal(SIGXFSZ, previous);
    }
};

TEST(SecretClaimsJournal, AJournalThatCannotBeWrittenIsRemovedAndBlocksNothing) {
    Disk disk;
    const std::string hash = journal_hash("https://p", "42", "key-3");
    const auto path = disk.dir / ("secret-delivery-" + hash + ".json");
    {
        NoRoom full;
        // A failed first write gives code 1 with the file-operation message, and the half-made
        // journal is removed.
        auto r = Journal::start(disk.dir, hash, "fp", "key-3", disk.destination, "v");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code(), 1);
        EXPECT_EQ(r.error().message(), "The local file operation could not be completed safely.");
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    // With room again, a fresh start succeeds and writes a single "issuing" line.
    auto again = Journal::start(disk.dir, hash, "fp", "key-3", disk.destination, "v");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(states(path), std::vector<std::string>{"issuing"});
}

TEST(SecretClaimsJournal, AnUnsentJournalIsDiscardedOnlyWhileItIsTheSameFile) {
    Disk disk;
    Journal first = Journal::start(disk.dir, "h1", "fp", "k1", disk.destination, "").take();
    // discard_unsent removes the journal it created.
    first.discard_unsent();
    EXPECT_FALSE(std::filesystem::exists(first.path()));
    Journal second = Journal::start(disk.dir, "h2", "fp", "k2", disk.destination, "").take();
    std::filesystem::remove(second.path());
    // The journal is replaced by a different file at the same path, so discard_unsent leaves that
    // file and its contents in place.
    put(second.path(), "someone else's");
    second.discard_unsent();
    EXPECT_EQ(slurp(second.path()), "someone else's");
}

TEST(SecretClaimsJournal, AppendsStopBeyondTwelveThousandBytes) {
    Disk disk;
    // A 100-character intent makes each line long. Appends succeed until the file passes
    // kJournalAppendLimit, and the next append is refused with kInvalid. The overshoot stays under
    // 400 bytes, so only the append that crosses the limit is written.
    Journal journal = Journal::start(disk.dir, "h", "fp", std::string(100, 'k'), disk.destination, "").take();
    Status last;
    int appended = 0;
    while ((last = journal.append("consuming", C)).ok()) ++appended;
    EXPECT_EQ(last.error().message(), kInvalid);
    EXPECT_GT(std::filesystem::file_size(journal.path()), kJournalAppendLimit);
    EXPECT_LT(std::filesystem::file_size(journal.path()) - kJournalAppendLimit, 400u);
    EXPECT_GT(appended, 10);
}

TEST(SecretClaimsJournal, OneConsumptionMarkerPerClaim) {
    Disk disk;
    const config::Profile profile{"https://p", "42", ""};
    // Only one marker is made per claim. A second reservation of the same claim, even with another
    // intent and fingerprint, is refused with the private_file refusal.
    ASSERT_TRUE(reserve_consumption(disk.dir, profile, C, "k1", "fp", disk.destination).ok());
    auto second = reserve_consumption(disk.dir, profile, C, "k2", "fp2", disk.destination);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), private_file::refused().message());
    const auto marker = disk.dir / ("secret-consumption-" + consumption_hash("https://p", "42", C) + ".json");
    const std::string identity_text = identity(disk.destination).value();
    // The marker holds the first reservation, with sorted keys and the identity of the destination
    // file.
    EXPECT_EQ(slurp(marker), R"({"claim_uuid":")" + C + R"(","fingerprint":"fp","intent":"k1","output_identity":")" +
                                 identity_text + R"(","schema":1})");
    // A claim that is not a UUID is refused with kInvalid before any marker is made.
    EXPECT_EQ(reserve_consumption(disk.dir, profile, "not-a-claim", "k", "fp", disk.destination).error().message(),
              kInvalid);
}

TEST(SecretClaimsJournal, EverySpellingOfTheEndpointNamesTheSameRecords) {
    // journal_hash and consumption_hash treat each of these as the canonical endpoint: an
    // upper-case scheme, an IPv4-mapped IPv6 host, the short "127.1" form and a trailing slash.
    // The _as_typed variants hash the raw text, so they differ.
    const std::string canonical = "http://127.0.0.1:8080";
    for (const std::string spelling :
         {"HTTP://127.0.0.1:8080", "http://[::ffff:127.0.0.1]:8080", "http://127.1:8080/"}) {
        EXPECT_EQ(journal_hash(spelling, "42", "k"), journal_hash(canonical, "42", "k")) << spelling;
        EXPECT_EQ(consumption_hash(spelling, "42", C), consumption_hash(canonical, "42", C)) << spelling;
        EXPECT_NE(journal_hash_as_typed(spelling, "42", "k"), journal_hash(spelling, "42", "k")) << spelling;
    }
    // Records of an endpoint already in that spelling keep their names.
    EXPECT_EQ(journal_hash(canonical, "42", "k"), journal_hash_as_typed(canonical, "42", "k"));
    EXPECT_EQ(consumption_hash(canonical, "42", C), consumption_hash_as_typed(canonical, "42", C));

    Disk disk;
    const config::Profile typed{"HTTP://127.0.0.1:8080", "42", ""};
    // A marker reserved under the canonical spelling also blocks the typed spelling.
    ASSERT_TRUE(reserve_consumption(disk.dir, {canonical, "42", ""}, C, "k1", "fp", disk.destination).ok());
    EXPECT_EQ(reserve_consumption(disk.dir, typed, C, "k2", "fp", disk.destination).error().message(),
              private_file::refused().message());
}

TEST(SecretClaimsJournal, RecordsAnEarlierBuildKeptUnderTheTypedEndpointStillRefuse) {
    Disk disk;
    const std::string typed = "HTTP://127.0.0.1:8080";
    // An earlier build's marker, named by the endpoint as typed.
    put(disk.dir / ("secret-consumption-" + consumption_hash_as_typed(typed, "42", C) + ".json"), "{}");
    // The marker under the typed-spelling name refuses the reservation, and no marker under the
    // canonical name is created.
    EXPECT_EQ(reserve_consumption(disk.dir, {typed, "42", ""}, C, "k", "fp", disk.destination).error().message(),
              private_file::refused().message());
    const std::string marker = "secret-consumption-" + consumption_hash(typed, "42", C) + ".json";
    EXPECT_FALSE(std::filesystem::exists(disk.dir / marker));

    // An earlier build's journal of the same request, with its fingerprint.
    const AsTyped earlier{journal_hash_as_typed(typed, "42", "key-4"), "typed-fp"};
    {
        // AsTyped pairs the hash and fingerprint of a journal kept under the typed spelling, and
        // start checks that journal too. With the same fingerprint start reports the stored claim;
        // with a different one it gives kInvalid. In both cases no journal under the canonical
        // hash is created.
        Journal journal =
            Journal::start(disk.dir, earlier.hash, earlier.fingerprint, "key-4", disk.destination, "").take();
        ASSERT_TRUE(journal.append("issuer_response", C).ok());
    }
    const std::string hash = journal_hash(typed, "42", "key-4");
    auto again = Journal::start(disk.dir, hash, "fp", "key-4", disk.destination, "", earlier);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), unknown("key-4", C).message());
    auto other = Journal::start(disk.dir, hash, "fp", "key-4", disk.destination, "", {earlier.hash, "other-fp"});
    EXPECT_EQ(other.error().message(), kInvalid);
    EXPECT_FALSE(std::filesystem::exists(disk.dir / ("secret-delivery-" + hash + ".json")));
}

TEST(SecretClaimsJournal, HashesAndIdentity) {
    // Hashes are 64 characters, and a journal hash differs from a consumption hash over the same
    // inputs.
    EXPECT_EQ(journal_hash("e", "42", "k").size(), 64u);
    EXPECT_NE(journal_hash("e", "42", "k"), consumption_hash("e", "42", "k"));
    Disk disk;
    auto other = private_file::create_private(disk.tmp.path() / "other").take();
    // identity differs between two files and is the same on repeated calls for one file.
    EXPECT_NE(identity(disk.destination).value(), identity(other).value());
    EXPECT_EQ(identity(disk.destination).value(), identity(disk.destination).value());
}

// --- installer review ---------------------------------------------------------------------

TEST(InstallerHostname, Labels) {
    // A 253-character name made of 63-character labels is accepted. Upper case, a trailing dot, a
    // single label, an IPv4 address, an empty label, edge hyphens, a 64-character label, 254
    // characters, an underscore and empty text are refused.
    const std::string label63(63, 'a');
    std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(name253.size(), 253u);
    for (const std::string& good : {std::string("mx1.example.com"), std::string("a.b"), name253})
        EXPECT_TRUE(admin_servers::installer_hostname(good)) << good;
    for (const std::string& bad :
         {std::string("Mx1.example.com"), std::string("example.com."), std::string("localhost"),
          std::string("10.0.0.1"), std::string("a..b"), std::string("-a.b"), std::string("a-.b"),
          std::string(64, 'a') + ".b", name253 + "c", std::string("a_b.c"), std::string("")})
        EXPECT_FALSE(admin_servers::installer_hostname(bad)) << bad;
}

// Builds a server answer with data and a quoted meta.etag. Members of data_members replace or add
// to the data members.
json::Value server(const std::string& data_members = "") {
    std::string data = R"({"id":7,"version":"v7","kind":"mail","hostname":"mx1.example.com","status":"pending",)"
                       R"("has_credentials":false,"auxiliary_node":false,"is_shared":false,"portal_account_id":42)";
    json::Value answer = parse(R"({"data":)" + data + R"(},"meta":{"etag":"\"v7\""}})");
    if (!data_members.empty()) {
        const json::Value changes = parse(data_members);
        for (const auto& [k, v] : changes.as_object()) answer.find("data")->set(k, v);
    }
    return answer;
}

// Returns 0 on success and the error code otherwise. The version is passed unquoted and the
// context account as "42".
int review_code(const json::Value& answer, const std::string& id = "7", const json::Value& children = json::Value::object()) {
    auto r = admin_servers::installer_review(answer, id, "v7", "42", children);
    return r.ok() ? 0 : r.error().code();
}

TEST(InstallerReview, AcceptsOnlyTheUnusedPendingServerNamed) {
    // Here the version is passed quoted, while review_code passes it bare, and both match the
    // etag. The review echoes the quoted version, keeps server_id and the context account as
    // strings, and starts with no approved children.
    auto review = admin_servers::installer_review(server(), "7", "\"v7\"", "42", json::Value::object());
    ASSERT_TRUE(review.ok());
    EXPECT_EQ(json::write_compact(review.value()),
              R"({"approved_children":{},"context_account_id":"42","hostname":"mx1.example.com","is_shared":false,)"
              R"("kind":"mail","portal_account_id":42,"server_id":"7","status":"pending","version":"\"v7\""})");
    struct Case {
        std::string members;
        int code;
    };
    // Code 1 covers: credentials present, status not pending, an unexpected kind, a null account
    // unless shared, account 0 or a string account, and an IPv4 hostname. Code 6 covers a version
    // or id that differs from the request, including a string id.
    const std::vector<Case> cases = {
        {R"({"has_credentials":true})", 1},         {R"({"status":"active"})", 1},
        {R"({"kind":"exchange"})", 1},              {R"({"portal_account_id":null})", 1},
        {R"({"portal_account_id":null,"is_shared":true})", 0},
        {R"({"portal_account_id":0})", 1},          {R"({"portal_account_id":"42"})", 1},
        {R"({"hostname":"10.0.0.1"})", 1},          {R"({"version":"v8"})", 6},
        {R"({"id":8})", 6},                         {R"({"id":"7"})", 6},
    };
    for (const Case& c : cases) EXPECT_EQ(review_code(server(c.members)), c.code) << c.members;
    json::Value no_aux = server();
    no_aux.find("data")->erase("auxiliary_node");
    // A missing auxiliary_node gives code 1, a zero-padded id gives code 2, and an answer without
    // data gives code 1.
    EXPECT_EQ(review_code(no_aux), 1);
    EXPECT_EQ(review_code(server(), "007"), 2);
    EXPECT_EQ(review_code(parse(R"({"meta":{"etag":"v7"}})")), 1);
}

TEST(InstallerReview, ChildrenOnlyForMailInstallers) {
    const json::Value book = parse(R"({"book":"book.example.com"})");
    // A mail installer may approve a book child; any other kind is refused for children, with its
    // own message.
    EXPECT_EQ(review_code(server(), "7", book), 0);
    auto drive = admin_servers::installer_review(server(R"({"kind":"drive"})"), "7", "v7", "42", book);
    ASSERT_FALSE(drive.ok());
    EXPECT_EQ(drive.error().message(), "Only a mail installer can explicitly approve Book or Meet children.");
    // An unknown child name and an upper-case child hostname both give code 2.
    EXPECT_EQ(review_code(server(), "7", parse(R"({"chat":"c.example.com"})")), 2);
    EXPECT_EQ(review_code(server(), "7", parse(R"({"book":"Book.example.com"})")), 2);
}

}  // namespace
