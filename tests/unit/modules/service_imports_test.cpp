/*
 * Tests the service import module across the hosting, exchange and spam families: family naming,
 * selection normalisation, mailbox rows and inventories, inspect answers, saved review files,
 * command plan preparation, commit and billing receipts, previews, and two full exchange runs over
 * a recording transport. Most cases call one si function on JSON built from literal text and
 * expect either a value or error code 2 carrying kUsage; a non-private review file gives kPrivate
 * instead. Review tests run inside at_one_second because their answers are stamped with the
 * current second. ImportPrepare writes selection, review and note files into a temporary
 * directory, and cmd swaps placeholder words for those paths before inventory::parse and
 * si::prepare_plan see them.
 */
#include "modules/service_imports/service_imports.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/inventory.hpp"
#include "core/io.hpp"
#include "core/json.hpp"
#include "engine/workflow.hpp"
#include "net/client.hpp"
#include "net/transport.hpp"
#include "support/files.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
namespace si = service_imports;
using testing_support::put;
using testing_support::slurp;
using Words = std::vector<std::string>;

// The exact message every validation refusal here must carry; expect_error compares it by
// equality, so rewording the module's message breaks every refusal case.
const std::string kUsage =
    "Keep the exact protected review, company, source, original UUID and key. No import is retried automatically; "
    "inspect the original receipt after uncertainty.";
// Message expected when the saved review file's permissions fail the private-storage check, as
// after the chmod to 0644 below.
const std::string kPrivate = "Private storage must be the same owned regular file, without links or shared access.";

// Version token shared by answers, rows, saved reviews, receipts and etags; the refused variants
// are made from it by uppercasing its first character or using all uppercase letters.
const std::string V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";
// Principal recorded in saved reviews and returned by the principal lookup; the same id with a
// "service:" prefix is refused by saved.
const std::string kUser = "user:3f2c8a51-6d4e-4b7a-9c10-2e5f7a8b9c0d";
// Lowercase intent id; an uppercase spelling is refused on --confirm-intent.
const std::string kIntent = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Idempotency key of the saved review; copies with the first character uppercased or dropped are
// refused.
const std::string kKey = "a1b2c3d4e5f60718293a4b5c6d7e8f903f2c7e1a9b8d4c6e";

// A parse failure is recorded with the text, and an empty Value is returned so the test can
// continue.
json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

// ASSERT_FALSE returns only from this helper, so a wrongly accepted case fails here and the
// calling loop goes on to the next case.
template <class T>
void expect_error(const Result<T>& r, int code, const std::string& message) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), code);
    EXPECT_EQ(r.error().message(), message);
}

// Gives each test its own temporary directory; at names a file inside it.
class Dir : public ::testing::Test {
protected:
    fs::path at(const std::string& name) const { return dir.path() / name; }
    testing_support::TempDir dir;
};

// ---------------------------------------------------------------- families

TEST(ImportFamily, WordsAndPaths) {
    // Each family word maps to its collection and singular names, the member that holds its review
    // version, and its admin base path; only hosting uses snapshot_version.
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
    // Lookup is case-sensitive, and a word that is not a family gives an empty result.
    EXPECT_FALSE(si::Family::from_word("Hosting"));
    EXPECT_FALSE(si::Family::from_word("workspace"));
}

// ---------------------------------------------------------------- selections

const si::Family kHosting{si::Family::hosting};
// One family value per word, shared by the selection, review and receipt tests.
const si::Family kExchange{si::Family::exchange};
const si::Family kSpam{si::Family::spam};

// Builds a valid spam selection and replaces one member with JSON text, or removes it when value
// is empty, so an empty string here means absent, not an empty JSON string.
std::string spam_with(const std::string& member, const std::string& value) {
    json::Value v = parse(R"({"account_id":7,"domain":"example.com","coverage_until":"2030-01-01",
                              "coverage_reference":"REF-1"})");
    if (value.empty()) {
        v.erase(member);
    } else {
        v.set(member, parse(value));
    }
    return json::write_compact(v);
}

TEST(ImportSelection, SpamNormalisesDomainAndReference) {
    // Surrounding spaces, a no-break space, uppercase letters and repeated trailing dots are all
    // normalised away from the domain.
    const auto r = si::selection(kSpam, parse(spam_with("domain", "\" \\u00a0Example.COM.. \"")));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), parse(R"({"account_id":7,"domain":"example.com","coverage_until":"2030-01-01",
                                   "coverage_reference":"REF-1"})"));
    // The coverage reference is trimmed of tabs, spaces and an ideographic space.
    EXPECT_EQ(si::selection(kSpam, parse(spam_with("coverage_reference", "\"\\t abc \\u3000\"")))
                  .value()["coverage_reference"],
              json::Value("abc"));
    // Refused: a string, zero, negative or fractional account id, or none at all; a domain with no
    // dot, a one-letter top label, an empty label or a 64-character label; coverage days just past
    // either bound, unpadded, or on a non-existent leap day; a reference under three characters
    // even once padding is trimmed; any unknown member.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"account_id", "\"7\""}, {"account_id", "0"}, {"account_id", "-3"}, {"account_id", "5.0"},
        {"account_id", ""}, {"domain", "\"localhost\""}, {"domain", "\"example.c\""},
        {"domain", "\"a..example.com\""}, {"domain", "\"" + std::string(64, 'a') + ".com\""},
        {"coverage_until", "\"2100-01-02\""}, {"coverage_until", "\"1999-12-31\""},
        {"coverage_until", "\"2024-1-1\""}, {"coverage_until", "\"2023-02-29\""},
        {"coverage_reference", "\"ab\""}, {"coverage_reference", "\"  ab  \""}, {"extra", "1"},
    };
    for (const auto& [member, value] : refused)
        expect_error(si::selection(kSpam, parse(spam_with(member, value))), 2, kUsage);
    // Both bounds themselves are accepted, as is a real leap day.
    for (const std::string date : {"2100-01-01", "2000-01-01", "2024-02-29"})
        EXPECT_TRUE(si::selection(kSpam, parse(spam_with("coverage_until", "\"" + date + "\""))).ok()) << date;
    // A punycode label is accepted.
    EXPECT_TRUE(si::selection(kSpam, parse(spam_with("domain", "\"xn--bcher-kva.example\""))).ok());
}

TEST(ImportSelection, HostingOwnerEvidence) {
    // The base text is left without its closing brace so each case can append members.
    const std::string base = R"({"server_id":3,"account_id":7,"product_id":9,"domain":" EXAMPLE.com",
                                  "coverage_until":"2030-01-01")";
    // A plain selection gets owner_evidence defaulted to verified_mapping plus two explicit nulls,
    // and the domain is trimmed and lowercased.
    const auto plain = si::selection(kHosting, parse(base + "}"));
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain.value(), parse(R"({"server_id":3,"account_id":7,"product_id":9,"domain":"example.com",
        "coverage_until":"2030-01-01","owner_evidence":"verified_mapping","confirmed_provider_owner_id":null,
        "owner_review_note":null})"));
    // With reviewed external evidence the note keeps its leading space: unlike the spam reference,
    // it is not trimmed in the output.
    const std::string note20 = std::string(20, 'n');
    const auto external = si::selection(kHosting, parse(base + R"(,"owner_evidence":"reviewed_external_evidence",
        "confirmed_provider_owner_id":9,"owner_review_note":" )" + note20 + R"("})"));
    ASSERT_TRUE(external.ok());
    EXPECT_EQ(external.value()["owner_review_note"], json::Value(" " + note20));
    // Refused: a confirmed owner without external evidence; an unknown evidence kind; a
    // 19-character note padded to length with spaces, so padding does not count; external evidence
    // without a confirmed owner; a trailing-dot domain, which hosting refuses where spam
    // normalises it; a missing server_id.
    const std::vector<std::string> refused = {
        base + R"(,"confirmed_provider_owner_id":9})",
        base + R"(,"owner_evidence":"other"})",
        base + R"(,"owner_evidence":"reviewed_external_evidence","confirmed_provider_owner_id":9,
                  "owner_review_note":")" + std::string(19, 'n') + R"(   "})",
        base + R"(,"owner_evidence":"reviewed_external_evidence","owner_review_note":")" + note20 + R"("})",
        R"({"server_id":3,"account_id":7,"product_id":9,"domain":"example.com.","coverage_until":"2030-01-01"})",
        R"({"account_id":7,"product_id":9,"domain":"example.com","coverage_until":"2030-01-01"})",
    };
    for (const std::string& text : refused) expect_error(si::selection(kHosting, parse(text)), 2, kUsage);
}

// One exchange mailbox entry for product 4; the reference defaults to "REF".
std::string mailbox_entry(const std::string& alias, const std::string& reference = "REF") {
    return R"({"alias":")" + alias + R"(","product_id":4,"coverage_until":"2030-01-01","coverage_reference":")" +
           reference + R"("})";
}

// Joins entries into an exchange selection for server 3 and account 7.
std::string exchange_of(const std::vector<std::string>& entries) {
    std::string list;
    for (const std::string& e : entries) list += (list.empty() ? "" : ",") + e;
    return R"({"server_id":3,"account_id":7,"mailboxes":[)" + list + "]}";
}

TEST(ImportSelection, ExchangeMailboxesAreLoweredTrimmedAndSorted) {
    // Aliases come back lowercased, references trimmed of spaces, and entries sorted by alias.
    const auto r = si::selection(kExchange, parse(exchange_of({mailbox_entry("B.x"), mailbox_entry("a_1", "  REF  ")})));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value()["mailboxes"], parse("[" + mailbox_entry("a_1") + "," + mailbox_entry("b.x") + "]"));
    // Refused: aliases equal after lowercasing, an empty list, 26 entries, a leading dot, a space,
    // a 65-character alias, a reference wrapped in tabs (unlike spaces, tabs are not trimmed
    // here), and an entry with unknown members.
    const std::vector<std::string> refused = {
        exchange_of({mailbox_entry("Info"), mailbox_entry("info")}),
        exchange_of({}),
        exchange_of(std::vector<std::string>(26, mailbox_entry("a"))),
        exchange_of({mailbox_entry(".a")}),
        exchange_of({mailbox_entry("a b")}),
        exchange_of({mailbox_entry(std::string(65, 'a'))}),
        exchange_of({mailbox_entry("a", "\\tREF\\t")}),
        exchange_of({R"({"alias":"a","extra":1})"}),
    };
    for (const std::string& text : refused) expect_error(si::selection(kExchange, parse(text)), 2, kUsage);
    // Twenty-five distinct entries are accepted, so 25 is the largest list.
    std::vector<std::string> many;
    for (int i = 0; i < 25; ++i) many.push_back(mailbox_entry("m" + std::to_string(i)));
    EXPECT_TRUE(si::selection(kExchange, parse(exchange_of(many))).ok());
}

// ---------------------------------------------------------------- mailbox rows

TEST(ImportMailbox, Addresses) {
    struct Case {
        std::string text;
        bool ok;
    };
    // A non-ASCII letter in the local part passes, but uppercase ASCII, a no-break space, a quote,
    // a dotless domain and an overlong domain are refused.
    const Case cases[] = {
        {"info@example.com", true},       {"\xc3\x9cser@example.com", true}, {"Info@example.com", false},
        {"a@b@example.com", false},       {"@example.com", false},           {"a b@example.com", false},
        {"a@localhost", false},           {"a\xc2\xa0@example.com", false},  {"a\"@example.com", false},
        {"a@" + std::string(249, 'a') + ".com", false},
    };
    for (const Case& c : cases) EXPECT_EQ(si::email(c.text), c.ok) << c.text;
}

// A valid mailbox row that includes one unknown member; each member of change overwrites the row,
// and the JSON string "<absent>" removes it.
std::string row(const std::string& change = "") {
    json::Value v = parse(R"({"alias":"info","name":"Info","display_name":"Info desk",
        "principal_name":"info@example.com","primary_address":"info@example.com","quota_unlimited":false,
        "quota_gb":"50","version":")" + V + R"(","addresses":["info@example.com","sales@example.com"],"extra":1})");
    if (!change.empty()) {
        const json::Value patch = parse(change);
        for (const auto& [k, value] : patch.as_object()) {
            // Parsed values are compared, so only a JSON string "<absent>" removes a member, not
            // other text.
            if (value == parse(R"("<absent>")")) {
                v.erase(k);
            } else {
                v.set(k, value);
            }
        }
    }
    return json::write_compact(v);
}

TEST(ImportMailbox, RowsAreVerifiedAndReduced) {
    // The reduced row has nine members: the ten given minus extra.
    const auto r = si::mailbox(parse(row()));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().size(), 9u);
    EXPECT_EQ(r.value().find("extra"), nullptr);
    // Accepted: half a gigabyte; eight integer digits with leading zeros and six decimals;
    // unlimited with a null quota; dots, underscores and hyphens in an alias; a 64-character
    // alias.
    for (const std::string& ok : std::vector<std::string>{R"({"quota_gb":"0.5"})", R"({"quota_gb":"00012345.123456"})",
                                 R"({"quota_unlimited":true,"quota_gb":null})", R"({"alias":"a.b_c-1"})",
                                 R"({"alias":")" + std::string(64, 'a') + R"("})"})
        EXPECT_TRUE(si::mailbox(parse(row(ok))).ok()) << ok;
    // Refused: zero in any form, a trailing or leading dot, nine integer digits, seven decimals,
    // an exponent, a numeric quota, unlimited with a non-null or missing quota, a hyphen-first,
    // @-bearing or empty alias, an uppercase principal, an empty, duplicated or primary-less
    // address list, an empty name, and a malformed version.
    for (const std::string bad :
         {R"({"quota_gb":"0"})", R"({"quota_gb":"0.000"})", R"({"quota_gb":"5."})", R"({"quota_gb":".5"})",
          R"({"quota_gb":"123456789"})", R"({"quota_gb":"1.1234567"})", R"({"quota_gb":"1e3"})",
          R"({"quota_gb":50})", R"({"quota_unlimited":true})", R"({"quota_unlimited":true,"quota_gb":"<absent>"})",
          R"({"alias":"-a"})", R"({"alias":"a@b"})", R"({"alias":""})", R"({"principal_name":"Info@example.com"})",
          R"({"addresses":[]})", R"({"addresses":["info@example.com","info@example.com"]})",
          R"({"addresses":["sales@example.com"]})", R"({"name":""})", R"({"version":"abc"})"})
        expect_error(si::mailbox(parse(row(bad))), 2, kUsage);
}

TEST(ImportMailbox, InventoryAnswer) {
    // server and changed are raw JSON text, so a quoted server id or a true flag can be injected.
    auto answer = [](const std::vector<std::string>& rows, const std::string& server = "3",
                     const std::string& changed = "false") {
        std::string list;
        for (const std::string& r : rows) list += (list.empty() ? "" : ",") + r;
        return parse(R"({"data":{"server_id":)" + server + R"(,"supplier_changed":)" + changed +
                     R"(,"server_version":")" + V + R"(","mailboxes":[)" + list + "]}}");
    };
    // An empty mailbox list is valid, and the result is the data object with its four members.
    const auto empty = si::inventory(answer({}), 3);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.value(), parse(R"({"data":{"mailboxes":[],"server_id":3,"server_version":")" + V +
                                   R"(","supplier_changed":false}})"));
    // One thousand distinct rows pass and a thousand and first is refused.
    std::vector<std::string> rows;
    for (int i = 0; i < 1000; ++i) rows.push_back(row(R"({"alias":"m)" + std::to_string(i) + R"("})"));
    EXPECT_TRUE(si::inventory(answer(rows), 3).ok());
    rows.push_back(row(R"({"alias":"extra"})"));
    expect_error(si::inventory(answer(rows), 3), 2, kUsage);
    // A list holding both an "Info" row and an "info" row is refused.
    expect_error(si::inventory(answer({row(R"({"alias":"Info"})"), row()}), 3), 2, kUsage);
    // The answer's server_id must be the one asked for, and supplier_changed must be false.
    expect_error(si::inventory(answer({}, "4"), 3), 2, kUsage);
    expect_error(si::inventory(answer({}, "3", "true"), 3), 2, kUsage);
}

// ---------------------------------------------------------------- reviews

// doc with the member at a dotted path replaced by the JSON text, or removed
// for "<absent>".
json::Value with(json::Value doc, const std::string& dotted, const std::string& value) {
    // Every segment before the last must name an existing object, because find returns null for an
    // absent member and the next step goes through that pointer.
    json::Value* at = &doc;
    std::string rest = dotted;
    for (std::size_t dot; (dot = rest.find('.')) != std::string::npos; rest = rest.substr(dot + 1))
        at = at->find(rest.substr(0, dot));
    // Unlike row, the marker is matched as raw text, so callers pass "<absent>" without JSON
    // quotes.
    if (value == "<absent>") {
        at->erase(rest);
    } else {
        at->set(rest, parse(value));
    }
    return doc;
}

// The normalised form selection gives for the hosting base, including the defaulted owner-evidence
// members.
const std::string kHostingSelection = R"({"server_id":3,"account_id":7,"product_id":9,"domain":"example.com",
    "coverage_until":"2030-01-01","owner_evidence":"verified_mapping","confirmed_provider_owner_id":null,
    "owner_review_note":null})";
const std::string kGuid = "123E4567-E89B-12D3-A456-426614174000";

// Inspect answer valid for exactly 600 seconds from reviewed_at; its mailbox count of 1000 and
// limits.max of 9999999999999999 sit at the largest values the refusals below allow.
json::Value hosting_answer(std::int64_t reviewed_at) {
    return parse(R"({"data":{"selection":)" + kHostingSelection + R"(,"reviewed_at":)" + std::to_string(reviewed_at) +
                 R"(,"expires_at":)" + std::to_string(reviewed_at + 600) + R"(,"snapshot_version":")" + V +
                 R"(","supplier_changed":false,"dns_changed":false,"existing_billing_unchanged":true,
      "billing_review_state":"unresolved","account_name":"Example BV","provider_credentials_imported":false,
      "registration_linked":true,"subscription":{"id":11,"owner_id":12,"guid":")" + kGuid + R"(",
      "domain":"example.com","status":0,"limits":{"disk":-1,"max":9999999999999999},"overuse":null},
      "ownership_proof":{"verified":true,"kind":"current_server_customer_binding","customer_id":12},
      "server_hostname":"web1.example.net","product_name":"Hosting S",
      "counts":{"aliases":0,"databases":2,"mailboxes":1000,"subdomains":1}}})");
}

const std::string kSpamSelection =
    R"({"account_id":7,"domain":"example.com","coverage_until":"2030-01-01","coverage_reference":"REF-1"})";

// A spam answer repeats the selection under "input" and names its token "version", not
// "snapshot_version".
json::Value spam_answer(std::int64_t reviewed_at) {
    return parse(R"({"data":{"input":)" + kSpamSelection + R"(,"reviewed_at":)" + std::to_string(reviewed_at) +
                 R"(,"expires_at":)" + std::to_string(reviewed_at + 600) + R"(,"version":")" + V +
                 R"(","supplier_changed":false,"dns_changed":false,"existing_billing_unchanged":true,
      "billing_review_state":"unresolved","account_name":"Example BV","provider_active":true,
      "provider_expiration_date":null,"configuration":{"domain":"example.com","domain_id":5,"manage_dns":false,
      "products":{"incoming":true,"outgoing":false,"archiving":false},"aliases":["example.org"],
      "destinations":[{"hostname":"mx.example.net","port":25,"weight":1}]}}})");
}

// Runs check with the current second. When the clock turned meanwhile its
// findings are set aside and it runs again: the cases sit at the edges of
// the reviewed window.
template <class F>
void at_one_second(F check) {
    // Up to 20 attempts, each bracketed by two clock readings.
    for (int i = 0; i < 20; ++i) {
        const std::int64_t t = si::now();
        ::testing::TestPartResultArray found;
        {
            // Failures raised by check in this thread are captured instead of reported, so a run
            // that straddled a second can be discarded.
            const ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &found);
            check(t);
        }
        // If the second changed, the captured findings are dropped and the check runs again.
        if (si::now() != t) continue;
        // Each captured failure is replayed at its original file and line so the report points
        // into the check.
        for (int k = 0; k < found.size(); ++k) {
            const ::testing::TestPartResult& r = found.GetTestPartResult(k);
            ADD_FAILURE_AT(r.file_name() != nullptr ? r.file_name() : "?", r.line_number()) << r.message();
        }
        return;
    }
    // Reached only when all 20 attempts straddled a second.
    ADD_FAILURE() << "the clock kept turning";
}

TEST(ImportReview, HostingAnswerBecomesTheSummary) {
    at_one_second([](std::int64_t now) {
        // The last two arguments say this is not a re-inspection, so no saved moment is compared.
        const auto r = si::review(kHosting, hosting_answer(now), parse(kHostingSelection), false, 0);
        ASSERT_TRUE(r.ok()) << r.error().message();
        // The summary flattens the subscription and ownership proof into provider_* and
        // ownership_* members, renames limits to effective_limits, adds access_state
        // "unavailable", and leaves out registration_linked.
        EXPECT_EQ(r.value(), parse(R"({"account_id":7,"account_name":"Example BV","reviewed_at":)" +
                                   std::to_string(now) + R"(,"expires_at":)" + std::to_string(now + 600) +
                                   R"(,"billing_review_state":"unresolved","existing_billing_unchanged":true,
            "supplier_changed":false,"dns_changed":false,"snapshot_version":")" + V + R"(","server_id":3,
            "product_id":9,"domain":"example.com","coverage_until":"2030-01-01","server_hostname":"web1.example.net",
            "product_name":"Hosting S","provider_subscription_id":11,"provider_subscription_guid":")" + kGuid +
                                   R"(","provider_owner_id":12,"provider_status":0,
            "effective_limits":{"disk":-1,"max":9999999999999999},"overuse":null,"ownership_proven":true,
            "ownership_proof_kind":"current_server_customer_binding",
            "counts":{"aliases":0,"databases":2,"mailboxes":1000,"subdomains":1},
            "provider_credentials_imported":false,"access_state":"unavailable"})"));
    });
}

TEST(ImportReview, HostingAnswerRefusals) {
    at_one_second([](std::int64_t now) {
        const json::Value expected = parse(kHostingSelection);
        const json::Value base = hosting_answer(now);
        // Accepted: an answer up to 30 s ahead of the local clock, a textual overuse value, and an
        // unverified proof whose kind says explicit evidence is required; an unverified proof with
        // the binding kind is refused below.
        const std::vector<std::pair<std::string, std::string>> accepted = {
            {"data.reviewed_at", std::to_string(now + 30)},
            {"data.subscription.overuse", "\"not_suspend\""},
            {"data.ownership_proof", R"({"verified":false,"kind":"requires_explicit_ownership_evidence","customer_id":12})"},
        };
        for (const auto& [path, value] : accepted) {
            json::Value answer = with(base, path, value);
            // expires_at is moved with reviewed_at so the window stays exactly 600 seconds.
            if (path == "data.reviewed_at") answer = with(answer, "data.expires_at", std::to_string(now + 630));
            EXPECT_TRUE(si::review(kHosting, answer, expected, false, 0).ok()) << path << value;
        }
        // Refused: no selection, a zero or 599-second window, an uppercase version, changed
        // supplier, resolved billing, an empty account name, a non-boolean registration_linked, a
        // subscription without domain, empty limits, a disk limit below -1, above the maximum or
        // fractional, missing or capitalised overuse, an unverified binding, a customer other than
        // the owner, 1001 mailboxes, and an unknown or missing count.
        const std::vector<std::pair<std::string, std::string>> refused = {
            {"data.selection", "<absent>"},
            {"data.reviewed_at", "0"},
            {"data.expires_at", std::to_string(now + 599)},
            {"data.snapshot_version", "\"" + std::string(64, 'A') + "\""},
            {"data.supplier_changed", "true"},
            {"data.billing_review_state", "\"resolved\""},
            {"data.account_name", "\"\""},
            {"data.registration_linked", "\"yes\""},
            {"data.subscription.domain", "<absent>"},
            {"data.subscription.limits", "{}"},
            {"data.subscription.limits.disk", "-2"},
            {"data.subscription.limits.disk", "10000000000000000"},
            {"data.subscription.limits.disk", "5.0"},
            {"data.subscription.overuse", "<absent>"},
            {"data.subscription.overuse", "\"Normal\""},
            {"data.ownership_proof.verified", "false"},
            {"data.ownership_proof.customer_id", "13"},
            {"data.counts.mailboxes", "1001"},
            {"data.counts.extra", "1"},
            {"data.counts.aliases", "<absent>"},
        };
        for (const auto& [path, value] : refused)
            expect_error(si::review(kHosting, with(base, path, value), expected, false, 0), 2, kUsage);
        // One hundred and one limit members are refused.
        json::Value many = json::Value::object();
        for (int i = 0; i < 101; ++i) many.set("l" + std::to_string(1000 + i), 1);
        expect_error(si::review(kHosting, with(base, "data.subscription.limits", json::write_compact(many)), expected,
                                false, 0),
                     2, kUsage);
        // The answer is ahead of the local clock by 31 s, already expired, or
        // not the saved moment of a re-inspection.
        json::Value ahead = with(with(base, "data.reviewed_at", std::to_string(now + 31)), "data.expires_at",
                                 std::to_string(now + 631));
        expect_error(si::review(kHosting, ahead, expected, false, 0), 2, kUsage);
        json::Value expired = with(with(base, "data.reviewed_at", std::to_string(now - 600)), "data.expires_at",
                                   std::to_string(now));
        expect_error(si::review(kHosting, expired, expected, false, 0), 2, kUsage);
        // As a re-inspection, reviewed_at must equal the saved moment exactly; one second earlier
        // is refused.
        EXPECT_TRUE(si::review(kHosting, base, expected, true, now).ok());
        expect_error(si::review(kHosting, base, expected, true, now - 1), 2, kUsage);
        // The answer's selection must be the one asked about.
        expect_error(si::review(kHosting, with(base, "data.selection.product_id", "10"), expected, false, 0), 2,
                     kUsage);
    });
}

TEST(ImportReview, SpamAnswer) {
    at_one_second([](std::int64_t now) {
        const json::Value expected = parse(kSpamSelection);
        const json::Value base = spam_answer(now);
        const auto r = si::review(kSpam, base, expected, false, 0);
        ASSERT_TRUE(r.ok()) << r.error().message();
        // Destinations keep hostname and port but lose weight.
        EXPECT_EQ(r.value()["configuration"], parse(R"({"domain":"example.com","domain_id":5,"manage_dns":false,
            "products":{"incoming":true,"outgoing":false,"archiving":false},"aliases":["example.org"],
            "destinations":[{"hostname":"mx.example.net","port":25}]})"));
        // The answer's version is reported as review_version.
        EXPECT_EQ(r.value()["review_version"], json::Value(V));
        // With incoming filtering off, an empty destination list is allowed; with it on, the same
        // empty list is refused below.
        EXPECT_TRUE(si::review(kSpam, with(with(base, "data.configuration.products.incoming", "false"),
                                           "data.configuration.destinations", "[]"),
                               expected, false, 0)
                        .ok());
        // Refused: no input, an alias equal to the domain, duplicate aliases, ports 0 and 65536,
        // an unknown product, manage_dns true, a missing or 65-character expiration date (null is
        // fine), and a missing version.
        const std::vector<std::pair<std::string, std::string>> refused = {
            {"data.input", "<absent>"},
            {"data.configuration.aliases", R"(["example.com"])"},
            {"data.configuration.aliases", R"(["example.org","example.org"])"},
            {"data.configuration.destinations", "[]"},
            {"data.configuration.destinations", R"([{"hostname":"mx.example.net","port":0}])"},
            {"data.configuration.destinations", R"([{"hostname":"mx.example.net","port":65536}])"},
            {"data.configuration.products.extra", "true"},
            {"data.configuration.manage_dns", "true"},
            {"data.provider_expiration_date", "<absent>"},
            {"data.provider_expiration_date", "\"" + std::string(65, 'x') + "\""},
            {"data.version", "<absent>"},
        };
        for (const auto& [path, value] : refused)
            expect_error(si::review(kSpam, with(base, path, value), expected, false, 0), 2, kUsage);
        // A hosting answer repeats the selection under "selection", never "input".
        json::Value renamed = with(base, "data.selection", kSpamSelection);
        expect_error(si::review(kSpam, with(renamed, "data.input", "<absent>"), expected, false, 0), 2, kUsage);
    });
}

TEST(ImportReview, ExchangeAnswerMatchesMailboxesByAlias) {
    at_one_second([](std::int64_t now) {
        // expected comes from selection, so it is already in the normalised form a review compares
        // against.
        const json::Value expected = si::selection(kExchange, parse(exchange_of({mailbox_entry("info")}))).value();
        // The row's alias is uppercase while the selection's is lowercase; the review must still
        // pair them.
        const std::string entry = R"({"mailbox":)" + row(R"({"alias":"INFO"})") + R"(,"selection":)" +
                                  mailbox_entry("info") + R"(,"product_name":"Mail S"})";
        auto answer = [&](const std::string& entries) {
            return parse(R"({"data":{"input":)" + json::write_compact(expected) + R"(,"reviewed_at":)" +
                         std::to_string(now) + R"(,"expires_at":)" + std::to_string(now + 600) + R"(,"version":")" +
                         V + R"(","supplier_changed":false,"dns_changed":false,"existing_billing_unchanged":true,
                "billing_review_state":"unresolved","account_name":"Example BV","passwords_available":false,
                "server_hostname":"mail.example.net","mailboxes":[)" + entries + "]}}");
        };
        const auto r = si::review(kExchange, answer(entry), expected, false, 0);
        ASSERT_TRUE(r.ok()) << r.error().message();
        // Each reviewed mailbox merges row fields with selection fields, and the reference itself
        // is replaced by coverage_reference_recorded.
        EXPECT_EQ(r.value()["mailboxes"], parse(R"([{"alias":"info","primary_address":"info@example.com",
            "quota_gb":"50","quota_unlimited":false,"product_id":4,"coverage_until":"2030-01-01",
            "product_name":"Mail S","coverage_reference_recorded":true}])"));
        // No mailboxes, or the same mailbox twice, is refused.
        expect_error(si::review(kExchange, answer(""), expected, false, 0), 2, kUsage);
        expect_error(si::review(kExchange, answer(entry + "," + entry), expected, false, 0), 2, kUsage);
    });
}

// Saved review with a raw, unnormalised selection, the context account as a string, and counts
// that the receipt below must match.
std::string saved_hosting(std::int64_t reviewed_at) {
    return R"({"schema":"orvanta-hosting-import/v2","endpoint":"https://portal.example","context_account_id":"42",
      "intent_id":")" + kIntent + R"(","idempotency_key":")" + kKey + R"(","selection":{"server_id":3,
      "account_id":7,"product_id":9,"domain":" Example.com","coverage_until":"2030-01-01"},"snapshot_version":")" +
           V + R"(","reviewed_at":)" + std::to_string(reviewed_at) + R"(,"expires_at":)" +
           std::to_string(reviewed_at + 600) + R"(,"original_principal_id":")" + kUser + R"(",
      "provider_subscription_id":11,"provider_subscription_guid":")" + kGuid + R"(","provider_owner_id":12,
      "counts":{"aliases":0,"databases":2,"mailboxes":1,"subdomains":1}})";
}

TEST(ImportReview, SavedReviewIsReadBackWithItsSelectionNormalised) {
    // Reading a saved review does not check its expiry.
    const std::int64_t old = 1700000000;  // long expired: expiry is the re-inspection's to refuse
    const json::Value doc = parse(saved_hosting(old));
    const auto r = si::saved(kHosting, doc, "42", "https://portal.example");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value()["selection"], parse(kHostingSelection));
    // Blanking both selections shows every other member is returned as read.
    EXPECT_EQ(with(r.value(), "selection", "{}"), with(doc, "selection", "{}"));
    // A v1 document may omit original_principal_id; v2 must carry it.
    EXPECT_TRUE(si::saved(kHosting, with(with(doc, "schema", R"("orvanta-hosting-import/v1")"),
                                         "original_principal_id", "<absent>"),
                          "42", "https://portal.example")
                    .ok());
    // Refused: another family's schema, a missing or service principal, a numeric context id,
    // another endpoint, an altered or shortened key, a review_version member where hosting uses
    // snapshot_version, an unknown member, a 599-second window, a reviewed_at 120 s ahead, 1001
    // databases, and a malformed intent.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"schema", R"("orvanta-spam-import/v2")"},
        {"original_principal_id", "<absent>"},
        {"original_principal_id", R"("service:3f2c8a51-6d4e-4b7a-9c10-2e5f7a8b9c0d")"},
        {"context_account_id", "42"},
        {"endpoint", R"("https://other.example")"},
        {"idempotency_key", "\"A" + kKey.substr(1) + "\""},
        {"idempotency_key", "\"" + kKey.substr(1) + "\""},
        {"review_version", "\"" + V + "\""},
        {"extra", "1"},
        {"expires_at", std::to_string(old + 599)},
        {"reviewed_at", std::to_string(si::now() + 120)},
        {"counts.databases", "1001"},
        {"intent_id", R"("not-a-uuid")"},
    };
    for (const auto& [path, value] : refused)
        expect_error(si::saved(kHosting, with(doc, path, value), "42", "https://portal.example"), 2, kUsage);
    // The context account must match the caller's, and a hosting document is refused under the
    // spam family.
    expect_error(si::saved(kHosting, doc, "43", "https://portal.example"), 2, kUsage);
    expect_error(si::saved(kSpam, doc, "42", "https://portal.example"), 2, kUsage);
}

// ---------------------------------------------------------------- preparation

struct Prepared {
    // parsed is declared before plan, so it is initialised first and run can read it in the
    // constructor's initialiser list.
    inventory::Parsed parsed;
    Result<std::optional<si::ServiceImportPlan>> plan;

    explicit Prepared(const Words& args, const std::string& stdin_text = "", std::string_view account = "42")
        : parsed(inventory::parse(args)), plan(run(parsed, stdin_text, account)) {}
    static Result<std::optional<si::ServiceImportPlan>> run(const inventory::Parsed& parsed,
                                                            const std::string& stdin_text, std::string_view account) {
        // Every command built here must parse as a run; otherwise the path and arguments are
        // meaningless.
        EXPECT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
        io::StringReader reader(stdin_text);
        return si::prepare_plan(parsed.path, parsed.leaf, parsed.arguments, account, "https://portal.example",
                                reader);
    }
};

class ImportPrepare : public Dir {
protected:
    void SetUp() override {
        // sel.json is a spam selection with an uppercase, trailing-dot domain; rev.json is a
        // hosting review stamped now; note.json is a valid billing confirmation body.
        put(at("sel.json"), R"({"account_id":7,"domain":"Example.com.","coverage_until":"2030-01-01",
                                "coverage_reference":"REF-1"})");
        put(at("rev.json"), saved_hosting(si::now()));
        put(at("note.json"), R"({"investigation_note":"checked twice","acknowledge_external_billing_unchanged":true})");
    }
    // Prefixes the family's admin imports path and turns SEL, REV, NOTE and OUT into paths in the
    // temporary directory; out.json is never written by SetUp.
    Words cmd(const std::string& family, Words rest) const {
        Words args = {"admin", family, "imports"};
        for (std::string& a : rest) {
            if (a == "SEL" || a == "REV" || a == "NOTE" || a == "OUT") {
                const std::map<std::string, std::string> names = {
                    {"SEL", "sel.json"}, {"REV", "rev.json"}, {"NOTE", "note.json"}, {"OUT", "out.json"}};
                a = at(names.at(a)).string();
            }
            args.push_back(a);
        }
        return args;
    }
};

TEST_F(ImportPrepare, RefusalsBeforeAnyRequest) {
    // A valid hosting commit, extended by commit_with for the recovery cases.
    const Words commit = {"commit", "--from-file", "REV", "--confirm-company", "7", "--acknowledge-unresolved-billing"};
    auto commit_with = [&](Words more) {
        Words w = commit;
        w.insert(w.end(), more.begin(), more.end());
        return w;
    };
    const Words note = {"billing", "confirm", "12", "--confirm-subscription", "12", "--version", V, "--from-file",
                        "NOTE"};
    struct Case {
        std::string family;
        Words args;
    };
    // Refused: inspect with "-" or empty as the output file or with no --file outside a dry run,
    // or without --from-file; a zero-padded company or subscription id; no billing
    // acknowledgement; --recover without a lowercase --confirm-intent; a key other than the saved
    // one; a hosting review under spam; a recased version; billing id 0.
    const std::vector<Case> refused = {
        {"spam", {"inspect", "--from-file", "SEL", "--file", "-"}},
        {"spam", {"inspect", "--from-file", "SEL", "--file", ""}},
        {"spam", {"inspect", "--from-file", "SEL"}},
        {"spam", {"inspect", "--file", "OUT"}},
        {"hosting", {"inspect", "--from-file", "SEL", "--file", "OUT"}},  // a spam selection
        {"hosting", {"commit", "--from-file", "REV", "--confirm-company", "007", "--acknowledge-unresolved-billing"}},
        {"hosting", {"commit", "--from-file", "REV", "--confirm-company", "7"}},
        {"hosting", commit_with({"--recover"})},
        {"hosting", commit_with({"--recover", "--confirm-intent", "0F8FAD5B-D9CB-469F-A165-70867728950E"})},
        {"hosting", commit_with({"--idempotency-key", std::string(48, 'c')})},
        {"spam", {"commit", "--from-file", "REV", "--confirm-company", "7", "--acknowledge-unresolved-billing"}},
        {"hosting", {"billing", "confirm", "12", "--confirm-subscription", "012", "--version", V, "--from-file", "NOTE"}},
        {"hosting", {"billing", "confirm", "012", "--confirm-subscription", "012", "--version", V, "--from-file", "NOTE"}},
        {"hosting", {"billing", "confirm", "12", "--confirm-subscription", "12", "--version", "A" + V.substr(1),
                     "--from-file", "NOTE"}},
        {"hosting", {"billing", "get", "0"}},
    };
    for (const Case& c : refused) {
        const Prepared p(cmd(c.family, c.args));
        SCOPED_TRACE(p.parsed.path + " " + (c.args.size() > 1 ? c.args[1] : ""));
        expect_error(p.plan, 2, kUsage);
    }
    // None of the refused inspects created the output file.
    EXPECT_FALSE(fs::exists(at("out.json")));
    // A commit takes no positional argument, whatever the parser let through.
    {
        const inventory::Parsed parsed = inventory::parse(cmd("spam", commit));
        io::StringReader reader("");
        expect_error(si::prepare_plan(parsed.path, parsed.leaf, {"1"}, "42", "https://portal.example", reader), 2,
                     kUsage);
    }

    // Refused note bodies: an unknown member, an unacceptable note, a false or string
    // acknowledgement, and a body that already names the filter.
    const std::vector<std::string> bodies = {
        R"({"investigation_note":"checked twice","acknowledge_external_billing_unchanged":true,"extra":1})",
        R"({"investigation_note":"123456789","acknowledge_external_billing_unchanged":true})",
        R"({"investigation_note":"checked twice","acknowledge_external_billing_unchanged":false})",
        R"({"investigation_note":"checked twice","acknowledge_external_billing_unchanged":"true"})",
        R"({"investigation_note":"checked twice","acknowledge_external_billing_unchanged":true,"confirm_filter_id":3})",
    };
    for (const std::string& body : bodies) {
        // note.json is rewritten before each case, so it no longer holds the SetUp body
        // afterwards.
        put(at("note.json"), body);
        expect_error(Prepared(cmd("spam", {"billing", "confirm", "12", "--confirm-filter", "12", "--version", V,
                                           "--from-file", "NOTE"}))
                         .plan,
                     2, kUsage);
    }
    // The account itself must be a canonical id.
    expect_error(Prepared(cmd("hosting", {"billing", "get", "12"}), "", "042").plan, 2, kUsage);
    // A review readable by others is not private.
    ::chmod(at("rev.json").c_str(), 0644);
    // The chmod comes last so the earlier cases still read a private review.
    expect_error(Prepared(cmd("hosting", commit)).plan, 2, kPrivate);
}

TEST_F(ImportPrepare, PlansCarryWhatExecutionNeeds) {
    {
        // A dry run needs no --file; the plan carries an empty file name and the normalised
        // selection.
        const Prepared p(cmd("spam", {"inspect", "--from-file", "SEL", "--dry-run"}));
        ASSERT_TRUE(p.plan.ok()) << p.plan.error().message();
        const auto& plan = *p.plan.value();
        EXPECT_TRUE(plan.dry_run);
        const auto& inspect = std::get<si::Inspect>(plan.action);
        EXPECT_EQ(inspect.file, "");
        EXPECT_EQ(inspect.selection["domain"], json::Value("example.com"));
    }
    {
        // Recovery passes with the lowercase intent and the saved key, and the plan records the
        // proof's source.
        const Prepared p(cmd("hosting", {"commit", "--from-file", "REV", "--confirm-company", "7",
                                         "--acknowledge-unresolved-billing", "--recover", "--confirm-intent", kIntent,
                                         "--idempotency-key", kKey}));
        ASSERT_TRUE(p.plan.ok()) << p.plan.error().message();
        const auto& plan = *p.plan.value();
        ASSERT_TRUE(plan.proof.has_value());
        EXPECT_TRUE(plan.proof->has_source());
        const auto& commit = std::get<si::Commit>(plan.action);
        EXPECT_TRUE(commit.recover);
        EXPECT_EQ(commit.review["selection"]["domain"], json::Value("example.com"));
    }
    {
        // A version wrapped in double quotes is accepted and stored without them, and the plan
        // body gains confirm_filter_id from the command.
        const Prepared p(cmd("spam", {"billing", "confirm", "12", "--confirm-filter", "12", "--version",
                                      "\"" + V + "\"", "--from-file", "NOTE"}));
        ASSERT_TRUE(p.plan.ok()) << p.plan.error().message();
        const auto& confirm = std::get<si::BillingConfirm>((*p.plan.value()).action);
        EXPECT_EQ(confirm.version, V);
        EXPECT_EQ(confirm.id, 12);
        EXPECT_EQ(confirm.body, parse(R"({"investigation_note":"checked twice",
            "acknowledge_external_billing_unchanged":true,"confirm_filter_id":12})"));
    }
    {
        // The inventory positional becomes the server id.
        const Prepared p(cmd("exchange", {"inventory", "3"}));
        ASSERT_TRUE(p.plan.ok());
        EXPECT_EQ(std::get<si::Inventory>((*p.plan.value()).action).server, 3);
    }
    // Other paths are not the module's.
    const Prepared other({"admin", "hosting", "pricing-policy", "get"});
    ASSERT_TRUE(other.plan.ok());
    EXPECT_FALSE(other.plan.value().has_value());
}

// ---------------------------------------------------------------- receipts

const std::string kOp = "0B7E6A1C-3F2D-4C5B-9A8E-1D2C3B4A5F6E";
const std::string kReceipt = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Hosting commit receipt matching saved_hosting; its list lengths (0, 2, 1, 1) equal the saved
// counts.
json::Value hosting_receipt() {
    return parse(R"({"operation":{"status":"succeeded","id":")" + kOp + R"(","account_id":42,
        "action":"admin.hosting.imports.commit"},"data":{"account_id":7,"intent_id":")" + kIntent + R"(",
        "receipt_id":")" + kReceipt + R"(","billing_review_state":"unresolved","supplier_changed":false,
        "dns_changed":false,"existing_billing_unchanged":true,"server_id":3,"product_id":9,"domain":"example.com",
        "coverage_until":"2030-01-01","provider_subscription_id":11,"provider_subscription_guid":")" + kGuid + R"(",
        "provider_owner_id":12,"channel":"api","coverage_source":"administrator_review",
        "provider_credentials_imported":false,"ftp_password_available":false,"applications_inspected":false,
        "subscription_id":77,"registration_linked":false,"aliases":[],"databases":[{"id":1},{"id":2}],
        "mailboxes":[{"id":5}],"subdomains":[{"id":9}]}})");
}

TEST(ImportReceipt, HostingReceiptAgainstTheSavedReview) {
    const json::Value review = si::saved(kHosting, parse(saved_hosting(1700000000)), "42", "https://portal.example")
                                   .value();
    const auto r = si::committed(kHosting, hosting_receipt(), review, true);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The projection drops the operation, channel and resource lists, adds counts from list
    // lengths, and adds access_state "unavailable".
    EXPECT_EQ(r.value(), parse(R"({"data":{"receipt_id":")" + kReceipt + R"(","intent_id":")" + kIntent + R"(",
        "account_id":7,"supplier_changed":false,"dns_changed":false,"existing_billing_unchanged":true,
        "billing_review_state":"unresolved","server_id":3,"product_id":9,"domain":"example.com",
        "coverage_until":"2030-01-01","provider_subscription_id":11,"provider_subscription_guid":")" + kGuid + R"(",
        "provider_owner_id":12,"provider_credentials_imported":false,"ftp_password_available":false,
        "applications_inspected":false,"subscription_id":77,"registration_linked":false,
        "coverage_source":"administrator_review","access_state":"unavailable",
        "counts":{"aliases":0,"databases":2,"mailboxes":1,"subdomains":1}}})"));
    // The stored result a recovery reads has no operation.
    EXPECT_TRUE(si::committed(kHosting, with(hosting_receipt(), "operation", "<absent>"), review, false).ok());
    // Refused: a queued status, another account or action, no operation when one is required, no
    // receipt or account id, a foreign intent, one database against two saved, duplicate database
    // ids, channel "web", another owner, and an available FTP password.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"operation.status", R"("queued")"},
        {"operation.account_id", "43"},
        {"operation.action", R"("admin.spam.imports.commit")"},
        {"operation", "<absent>"},
        {"data.receipt_id", "<absent>"},
        {"data.intent_id", "\"" + kReceipt + "\""},
        {"data.account_id", "<absent>"},
        {"data.databases", R"([{"id":1}])"},
        {"data.databases", R"([{"id":1},{"id":1}])"},
        {"data.channel", R"("web")"},
        {"data.provider_owner_id", "13"},
        {"data.ftp_password_available", "true"},
    };
    for (const auto& [path, value] : refused)
        expect_error(si::committed(kHosting, with(hosting_receipt(), path, value), review, true), 2, kUsage);
}

TEST(ImportReceipt, SpamAndExchangeReceipts) {
    // A review with just context, intent and selection is enough for the spam and exchange receipt
    // checks.
    const json::Value spam_review = parse(R"({"context_account_id":"42","intent_id":")" + kIntent +
                                          R"(","selection":)" + kSpamSelection + "}");
    const json::Value spam = parse(R"({"operation":{"status":"succeeded","id":")" + kOp + R"(","account_id":42,
        "action":"admin.spam.imports.commit"},"data":{"account_id":7,"intent_id":")" + kIntent + R"(",
        "receipt_id":")" + kReceipt + R"(","billing_review_state":"unresolved","supplier_changed":false,
        "dns_changed":false,"existing_billing_unchanged":true,"domain":"example.com","coverage_until":"2030-01-01",
        "status":"Complete","filter_id":31}})");
    const auto r = si::committed(kSpam, spam, spam_review, true);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value()["data"]["filter_id"], json::Value(31));
    // The receipt status is case-sensitive.
    expect_error(si::committed(kSpam, with(spam, "data.status", R"("complete")"), spam_review, true), 2, kUsage);

    const json::Value exchange_review =
        parse(R"({"context_account_id":"42","intent_id":")" + kIntent + R"(","selection":)" +
              json::write_compact(si::selection(kExchange, parse(exchange_of({mailbox_entry("info")}))).value()) +
              "}");
    // The receipt alias is uppercase and is returned as sent, while the review's alias is
    // lowercase.
    const std::string entry = R"({"alias":"INFO","mailbox_id":4,"primary_address":"info@example.com",
        "coverage_until":"2030-01-01","billing_review_state":"unresolved","password_available":false})";
    auto exchange = [&](const std::string& entries) {
        return parse(R"({"operation":{"status":"succeeded","id":")" + kOp + R"(","account_id":42,
            "action":"admin.exchange.imports.commit"},"data":{"account_id":7,"intent_id":")" + kIntent + R"(",
            "receipt_id":")" + kReceipt + R"(","billing_review_state":"unresolved","supplier_changed":false,
            "dns_changed":false,"existing_billing_unchanged":true,"mailboxes":[)" + entries + "]}}");
    };
    const auto x = si::committed(kExchange, exchange(entry), exchange_review, true);
    ASSERT_TRUE(x.ok()) << x.error().message();
    EXPECT_EQ(x.value()["data"]["mailboxes"].as_array()[0]["alias"], json::Value("INFO"));
    // The same mailbox twice, or none at all, is refused.
    expect_error(si::committed(kExchange, exchange(entry + "," + entry), exchange_review, true), 2, kUsage);
    expect_error(si::committed(kExchange, with(exchange(entry), "data.mailboxes", "[]"), exchange_review, true), 2,
                 kUsage);
}

TEST(ImportReceipt, PreviewsCheckTheExpectedPlanOnly) {
    const json::Value expected = parse(R"({"filter_id":12,"supplier_billing_changed":false})");
    const json::Value answer = parse(R"({"data":{"dry_run":true,"action":"admin.spam.imports.billing.confirm",
        "account_id":42,"plan":{"filter_id":12,"supplier_billing_changed":false,"more":1}}})");
    // Only dry_run and the plan members named in expected survive; action and account are checked
    // against the arguments, and "more" is dropped.
    const auto r = si::preview(answer, "admin.spam.imports.billing.confirm", "42", expected);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), parse(R"({"data":{"dry_run":true,"plan":{"filter_id":12,"supplier_billing_changed":false}}})"));
    // Refused: a string dry_run, another action, another account, a different filter, and a
    // missing expected member.
    for (const auto& [path, value] : std::vector<std::pair<std::string, std::string>>{
             {"data.dry_run", "\"true\""}, {"data.action", R"("admin.spam.imports.commit")"},
             {"data.account_id", "43"}, {"data.plan.filter_id", "13"}, {"data.plan.supplier_billing_changed", "<absent>"}})
        expect_error(si::preview(with(answer, path, value), "admin.spam.imports.billing.confirm", "42", expected), 2,
                     kUsage);
}

TEST(ImportReceipt, BillingReceipts) {
    // The etag is the quoted version; extra and meta are dropped from the result.
    const json::Value hosting = parse(R"({"data":{"supplier_billing_changed":false,"account_id":7,"version":")" + V +
                                      R"(","receipt_id":")" + kReceipt + R"(","state":"verified_portal_agreement",
        "reviewed_at":null,"subscription_id":17,"extra":1},"meta":{"etag":"\")" + V + R"(\""}})");
    const auto r = si::billing(kHosting, hosting, 17, false);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), parse(R"({"data":{"receipt_id":")" + kReceipt + R"(","account_id":7,
        "state":"verified_portal_agreement","reviewed_at":null,"supplier_billing_changed":false,"version":")" + V +
                                   R"(","subscription_id":17}})"));
    // An unquoted etag also matches, and reviewed_at may be a timestamp or null but must be
    // present.
    EXPECT_TRUE(si::billing(kHosting, with(hosting, "meta.etag", "\"" + V + "\""), 17, false).ok());
    EXPECT_TRUE(si::billing(kHosting, with(hosting, "data.reviewed_at", R"("2026-01-02T03:04:05Z")"), 17, false).ok());
    // Refused: another etag, a missing or free-text reviewed_at, another subscription, changed
    // supplier billing, and account 0.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"meta.etag", R"("other")"}, {"data.reviewed_at", "<absent>"}, {"data.reviewed_at", R"("yesterday")"},
        {"data.subscription_id", "18"}, {"data.supplier_billing_changed", "true"}, {"data.account_id", "0"},
    };
    for (const auto& [path, value] : refused)
        expect_error(si::billing(kHosting, with(hosting, path, value), 17, false), 2, kUsage);
    expect_error(si::billing(kHosting, hosting, 17, true), 2, kUsage);  // not a confirmation state

    // Turns the hosting record into a spam one: subscription_id removed, kind, resource_id and id
    // added, and a state that passes with the last argument true.
    json::Value spam = with(with(with(hosting, "data.subscription_id", "<absent>"), "data.kind", R"("spam")"),
                            "data.resource_id", "17");
    spam = with(with(spam, "data.id", "5"), "data.state", R"("reviewed_no_portal_agreement")");
    const auto s = si::billing(kSpam, spam, 17, true);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s.value()["data"]["id"], json::Value(5));
    EXPECT_EQ(s.value()["data"]["kind"], json::Value("spam"));
    // A spam record stating verified_portal_agreement is refused.
    expect_error(si::billing(kSpam, with(spam, "data.state", R"("verified_portal_agreement")"), 17, false), 2, kUsage);
    expect_error(si::billing(kExchange, spam, 17, false), 2, kUsage);  // kind "spam"
}

// ---------------------------------------------------------------- exchange execution

// The exchange commands never pass the dispatcher; their branches are run
// here against a recording transport.
struct Reply {
    // Defaults to a 200 reply with no transport failure.
    std::uint16_t status = 200;
    std::string body;
    client::Failure failure = client::Failure::none;
};

struct Sent {
    std::string method, url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Header names are compared exactly, so the case must match what the client sends.
    bool has(std::string_view name) const {
        for (const auto& h : headers)
            if (h.first == name) return true;
        return false;
    }
};

class FakeTransport : public client::Transport {
public:
    client::TransportResult perform(const client::TransportRequest& r) override {
        // Each request is recorded first, so even a connect failure shows in sent.
        sent.push_back({r.method, r.url, r.headers, r.body ? std::string(*r.body) : std::string()});
        client::TransportResult result;
        // Once the queue is empty, every further request fails to connect.
        if (replies.empty()) {
            result.failure = client::Failure::connect;
            return result;
        }
        Reply reply = std::move(replies.front());
        replies.pop_front();
        result.failure = reply.failure;
        // responded is true only when the queued reply has no failure.
        result.responded = reply.failure == client::Failure::none;
        result.status = reply.status;
        result.header_lines = {"Content-Type: application/json"};
        result.body = reply.body;
        return result;
    }
    std::deque<Reply> replies;
    std::vector<Sent> sent;
};

class ExchangeExecute : public ::testing::Test {
protected:
    static constexpr const char* kOrigin = "https://portal.example";

    // Authentication comes from an environment token with no stored secrets, and the client is
    // built over the fake transport for account 42.
    void SetUp() override {
        t.app->environment_token = secret::Secret("tok");
        t.app->credential_store = std::make_unique<testing_support::NoSecrets>();
        client::Options options;
        options.transport = transport;
        http.emplace(client::Client::create(kOrigin, options).take());
        session.client = &*http;
        session.profile_name = "default";
        session.profile = config::Profile{kOrigin, "42", ""};
    }

    // Preparation errors are returned before any request is sent.
    Status run(const Words& args) {
        const inventory::Parsed parsed = inventory::parse(args);
        EXPECT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
        io::StringReader reader("");
        auto plan = si::prepare_plan(parsed.path, parsed.leaf, parsed.arguments, "42", kOrigin, reader);
        if (!plan.ok()) return plan.error();
        return si::execute(*t.app, parsed.leaf, session, std::move(*plan.value()));
    }
    // Replies are consumed in the order queued.
    void reply(std::string body) { transport->replies.push_back({200, std::move(body)}); }
    std::vector<std::string> urls() const {
        std::vector<std::string> out;
        for (const Sent& s : transport->sent) out.push_back(s.method + " " + s.url);
        return out;
    }

    testing_support::TestApp t;
    // The client and the test share this transport instance, so replies queued here reach the
    // client.
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    // Held in an optional because the client is created in SetUp.
    std::optional<client::Client> http;
    workflow::Session session;
};

TEST_F(ExchangeExecute, InventoryIsReadOnceAndPrintedAsVerified) {
    reply(R"({"data":{"server_id":3,"supplier_changed":false,"server_version":")" + V + R"(","mailboxes":[)" + row() +
          "]}}");
    // The run must send exactly one GET and print the verified inventory with the unknown row
    // member removed.
    const Status st = run({"admin", "exchange", "imports", "inventory", "3", "-o", "json"});
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(urls(), std::vector<std::string>{"GET https://portal.example/api/v1/accounts/42/admin/exchange/servers/3/"
                                               "mailbox-inventory"});
    const json::Value printed = parse(t.app->output);
    EXPECT_EQ(printed["data"]["mailboxes"].size(), 1u);
    EXPECT_EQ(printed["data"]["mailboxes"].as_array()[0].find("extra"), nullptr);
}

TEST_F(ExchangeExecute, CommitSendsNoVersionHeaderAndLeavesItsMarker) {
    const json::Value selection = si::selection(kExchange, parse(exchange_of({mailbox_entry("info")}))).value();
    const std::int64_t now = si::now();
    // Saved exchange review stamped now, so the re-inspection answer below carries the same saved
    // moment.
    const std::string review = R"({"schema":"orvanta-exchange-import/v2","endpoint":"https://portal.example",
      "context_account_id":"42","intent_id":")" + kIntent + R"(","idempotency_key":")" + kKey + R"(",
      "selection":)" + json::write_compact(selection) + R"(,"review_version":")" + V + R"(","reviewed_at":)" +
                               std::to_string(now) + R"(,"expires_at":)" + std::to_string(now + 600) +
                               R"(,"original_principal_id":")" + kUser + R"("})";
    const fs::path file = t.dir.path() / "rev.json";
    put(file, review);
    // Replies queued in the order the run consumes them: principal lookup, re-inspection,
    // operation list with the enabled POST route, then the commit receipt.
    const std::string me = R"({"data":{"principal_id":")" + kUser + R"(","account_ids":[42]}})";
    reply(me);
    reply(R"({"data":{"input":)" + json::write_compact(selection) + R"(,"reviewed_at":)" + std::to_string(now) +
          R"(,"expires_at":)" + std::to_string(now + 600) + R"(,"version":")" + V + R"(","supplier_changed":false,
          "dns_changed":false,"existing_billing_unchanged":true,"billing_review_state":"unresolved",
          "account_name":"Example BV","passwords_available":false,"server_hostname":"mail.example.net",
          "mailboxes":[{"mailbox":)" + row() + R"(,"selection":)" + mailbox_entry("info") +
          R"(,"product_name":"Mail S"}]}})");
    reply(R"({"data":{"operations":[{"enabled":true,"method":"POST","path":"/accounts/{account}/admin/exchange/imports","read_only":false}]}})");
    reply(R"({"operation":{"status":"succeeded","id":")" + kOp + R"(","account_id":42,
        "action":"admin.exchange.imports.commit"},"data":{"account_id":7,"intent_id":")" + kIntent + R"(",
        "receipt_id":")" + kReceipt + R"(","billing_review_state":"unresolved","supplier_changed":false,
        "dns_changed":false,"existing_billing_unchanged":true,"mailboxes":[{"alias":"info","mailbox_id":4,
        "primary_address":"info@example.com","coverage_until":"2030-01-01","billing_review_state":"unresolved",
        "password_available":false}]}})");
    const Status st = run({"admin", "exchange", "imports", "commit", "--from-file", file.string(),
                           "--confirm-company", "7", "--acknowledge-unresolved-billing", "--yes", "-o", "json"});
    // On failure the requested URLs and the app's error output are printed to show where the
    // sequence diverged.
    ASSERT_TRUE(st.ok()) << st.error().message() << "\n" << testing::PrintToString(urls()) << t.app->errors;
    ASSERT_FALSE(transport->sent.empty());
    // The last request is the commit POST.
    const Sent& post = transport->sent.back();
    EXPECT_EQ(post.url, "https://portal.example/api/v1/accounts/42/admin/exchange/imports");
    EXPECT_FALSE(post.has("If-Match"));
    // The body carries the acknowledgement, the confirmed account as a number, the intent, the
    // saved moment and version, and the normalised selection.
    EXPECT_EQ(parse(post.body), parse(R"({"acknowledge_unresolved_billing":true,"confirm_account_id":7,
        "intent_id":")" + kIntent + R"(","reviewed_at":)" + std::to_string(now) + R"(,"review_version":")" + V +
                                      R"(","selection":)" + json::write_compact(selection) + "}"));
    // After the commit, a marker named by config dir, origin, account, intent and kind must hold
    // marker_bytes of the saved review.
    const fs::path marker = reviewed_import::marker_path(t.app->config_store.dir(), kOrigin, "42", kIntent, "exchange-import");
    EXPECT_EQ(slurp(marker), reviewed_import::marker_bytes(parse(review)).value().view());
    EXPECT_EQ(parse(t.app->output)["data"]["mailboxes"].as_array()[0]["mailbox_id"], json::Value(4));
}

}  // namespace
