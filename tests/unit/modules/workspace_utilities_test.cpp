/*
 * Unit tests for the workspace utilities module: the input validators, turning a parsed command
 * line into a request plan, and the checks that vet server answers before they are shown. A plan
 * is built by passing an argument vector through inventory::parse and then handing its path, leaf
 * and account to wu::prepare_plan. Answer tests build JSON from the string constants below, change
 * one member at a time with the with helper, and feed the result to etag, project_read,
 * invoice_review or project_write. Refused input and rejected read answers and previews report the
 * kUsage text, with code 2 where checked. Write receipts that do not match their plan fail with
 * code 4 and the kUnproven text.
 */
#include "modules/workspace_utilities/workspace_utilities.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/inventory.hpp"
#include "core/json.hpp"
#include "support/files.hpp"

namespace {

namespace wu = workspace_utilities;
using Words = std::vector<std::string>;

// Message expected from every refused input, read answer and preview. Tests compare the whole
// text, so any change to the module's wording must be mirrored here.
const std::string kUsage =
    "Review the exact Workspace, mailbox, Book image or whole original invoice. Supply its current ETag and explicit "
    "recipient/sharing/invoice confirmation before changing it.";
// Message expected, with error code 4, whenever a write receipt does not match the plan that
// produced it.
const std::string kUnproven =
    "The mutation receipt is unproven. The original local intent remains reserved; inspect that original operation "
    "before any further action. No automatic retry was made.";
// A 64-character lowercase hex version that wu::version accepts. Invalid versions are derived from
// it: 63 characters, 65 characters, or the first six characters uppercased.
const std::string V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";
// Operation id placed in receipts. It has the 8-4-4-4-12 hyphenated shape, while "not-a-uuid" in
// the same member is refused.
const std::string OP = "0B7E6A1C-3f2d-4c5b-9a8e-1d2c3b4a5f6e";

// Duplicate keys are rejected while parsing. A parse failure is recorded against the calling test,
// which then continues with a default Value.
json::Value parse(std::string_view text) {
    auto r = json::parse(text, {.reject_duplicate_keys = true});
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

// Expected texts in these tests list members alphabetically, because they are compared against
// this writer's output rather than the input order.
std::string compact(const json::Value& v) { return json::write_compact(v); }

// A copy of the object with one member replaced by the JSON text, or removed
// when the text is empty; "a.b" reaches into a nested object.
json::Value with(json::Value value, std::string_view dotted, std::string_view replacement) {
    // The walk starts at the copy's root, so the caller's object is never changed.
    json::Value* at = &value;
    std::size_t dot;
    // Each segment before a dot descends one level. For "data.plan.to" the loop enters data, then
    // plan, and leaves "to" as the member to change.
    while ((dot = dotted.find('.')) != std::string_view::npos) {
        at = at->find(dotted.substr(0, dot));
        EXPECT_NE(at, nullptr) << dotted;
        // A missing intermediate member fails the test and returns the copy without the change.
        if (at == nullptr) return value;
        dotted.remove_prefix(dot + 1);
    }
    // An empty replacement removes the member, which is how tests make a field absent. To set a
    // member to an empty string, tests pass the JSON text "" instead.
    if (replacement.empty()) {
        at->erase(dotted);
    } else {
        // set also adds a member that was absent, as with(good, "extra", "1") relies on.
        at->set(std::string(dotted), parse(replacement));
    }
    return value;
}

// The plan of a command line, parsed as the program parses it.
struct Prepared {
    // Declared before plan so that it is initialised first; the plan's initialiser reads
    // parsed.path and parsed.leaf.
    inventory::Parsed parsed;
    // Holds an error for refused input, nullopt when the module does not handle the path, and a
    // plan otherwise.
    Result<std::optional<wu::UtilityPlan>> plan;

    // The account string is passed through to prepare_plan unchanged, so tests can feed it empty
    // or zero-padded values.
    Prepared(const Words& args, std::string_view account)
        : parsed(inventory::parse(args)), plan(wu::prepare_plan(parsed.path, parsed.leaf, account)) {}
};

// Fails the test unless a plan was produced. The returned reference points into p, so p must
// outlive it.
const wu::UtilityPlan& plan_of(const Prepared& p) {
    EXPECT_TRUE(p.plan.ok()) << p.parsed.text << (p.plan.ok() ? "" : p.plan.error().message());
    EXPECT_TRUE(p.plan.value().has_value());
    return *p.plan.value();
}

// Each test gets its own directory, named from the process id and the test name, so parallel runs
// and different tests never share files.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("wu-test-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left over from an earlier run with the same pid and name before
        // recreating the directory.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Writes content to the named file inside the test directory and returns its full path for use
    // as a command argument.
    std::string file(const std::string& name, const std::string& content) {
        testing_support::put(dir_ / name, content);
        return (dir_ / name).string();
    }

    std::filesystem::path dir_;
};

// Eight header bytes. The length is passed explicitly so the whole literal is kept regardless of
// its contents.
const std::string kPng("\x89PNG\r\n\x1A\n", 8);

// The bytes of a literal, embedded NULs included.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
    // N - 1 drops the literal's terminating NUL but keeps embedded ones. For example,
    // bytes("RIFF\x04\0\0\0WEB") yields 11 bytes, where the const char* constructor would stop
    // after 5.
    return std::string(literal, N - 1);
}

// Returns exactly size bytes: the header followed by 'x' padding. png(524288) gives 8 header bytes
// plus 524280 padding bytes. size must be at least kPng.size(), or the subtraction wraps around.
std::string png(std::size_t size) { return kPng + std::string(size - kPng.size(), 'x'); }

// --- input rules ---

TEST(WorkspaceUtilitiesInput, Ids) {
    // The largest signed 64-bit value is accepted and one above it is refused. Zero, leading
    // zeros, signs, surrounding spaces and exponent notation are all refused with code 2 and
    // kUsage.
    for (const char* good : {"1", "7", "9223372036854775807"}) EXPECT_TRUE(wu::id(good).ok()) << good;
    for (const char* bad : {"", "0", "007", "+7", "-7", " 7", "7 ", "9223372036854775808", "1e3"}) {
        auto r = wu::id(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().code(), 2);
        EXPECT_EQ(r.error().message(), kUsage);
    }
}

TEST(WorkspaceUtilitiesInput, Slugs) {
    // Slugs are lowercase letters and digits with single interior hyphens, up to 60 characters.
    // Leading, trailing or doubled hyphens, uppercase, underscores and non-ASCII bytes are
    // refused.
    for (const char* good : {"a", "my-book-2", "0"}) EXPECT_TRUE(wu::slug(good)) << good;
    EXPECT_TRUE(wu::slug(std::string(60, 'a')));
    for (const char* bad : {"", "-a", "a-", "a--b", "My-book", "my_book", "b\xC3\xA9"})
        EXPECT_FALSE(wu::slug(bad)) << bad;
    EXPECT_FALSE(wu::slug(std::string(61, 'a')));
}

TEST(WorkspaceUtilitiesInput, Recipients) {
    // Sized so that a good address is exactly 190 bytes: "@example.com" is 12 bytes, so the local
    // part is 178. The last bad entry adds one byte and is refused.
    const std::string local(190 - std::string("@example.com").size(), 'a');
    for (const std::string& good :
         Words{"a@example.com", "a.b+c@Example.COM", "j\xC3\xB6rg@example.com", local + "@example.com"})
        EXPECT_TRUE(wu::email(good)) << good;
    // Covers a missing local part or domain, a second @, a single-label domain, spaces and tabs,
    // several non-ASCII byte sequences, quoting and special characters, control bytes, an
    // underscore or leading hyphen in the domain, a one-letter top label, a missing @, and an
    // overlong address.
    for (const std::string& bad : Words{"@example.com",
                                        "a@",
                                        "a@b@example.com",
                                        "a@localhost",
                                        "a b@example.com",
                                        "a@example.com ",
                                        "a\t@example.com",
                                        "a\xC2\xA0@example.com",
                                        "a\xE3\x80\x80@example.com",
                                        "\"a\"@example.com",
                                        "a<b@example.com",
                                        "a\\b@example.com",
                                        "a\x7F@example.com",
                                        "a\xC2\x85@example.com",
                                        "a@exa_mple.com",
                                        "a@-example.com",
                                        "a@example.c",
                                        "a\xFF@example.com",
                                        "a",
                                        "a" + local + "@example.com"})
        EXPECT_FALSE(wu::email(bad)) << bad;
}

TEST(WorkspaceUtilitiesInput, Versions) {
    // A version may be given bare or quoted, and the quotes are stripped from the stored value. A
    // weak "W/" prefix, uppercase hex, a lone quote and any length other than 64 are refused.
    EXPECT_EQ(wu::version(V).value(), V);
    EXPECT_EQ(wu::version("\"" + V + "\"").value(), V);
    EXPECT_EQ(wu::version("\"\"" + V + "\"").value(), V);
    for (const std::string& bad :
         Words{std::string(), V.substr(1), V + "0", std::string("ABCDEF") + V.substr(6), "\"", "W/\"" + V + "\""})
        EXPECT_EQ(wu::version(bad).error().message(), kUsage) << bad;
}

// Size limits depend on the image name. A logo may be 524288 bytes; one byte more is refused as a
// logo but accepted as a background, whose limit is 2097152 bytes.
TEST_F(TempDir, ImageFiles) {
    const std::string logo = file("logo.png", png(524288));
    EXPECT_EQ(wu::image_bytes(logo, "logo").value().size(), 524288u);
    const std::string big = file("big.png", png(524289));
    EXPECT_FALSE(wu::image_bytes(big, "logo").ok());
    EXPECT_TRUE(wu::image_bytes(big, "background").ok());
    EXPECT_TRUE(wu::image_bytes(file("bg.png", png(2097152)), "background").ok());
    EXPECT_FALSE(wu::image_bytes(file("bg2.png", png(2097153)), "background").ok());
    // Short files that begin with the other accepted headers pass. This shows the check reads the
    // leading bytes and not the file extension.
    EXPECT_TRUE(wu::image_bytes(file("a.jpg", "\xFF\xD8\xFF\xE0"), "logo").ok());
    EXPECT_TRUE(wu::image_bytes(file("a.webp", bytes("RIFF\x04\0\0\0WEBPVP8 ")), "logo").ok());

    // A symlink to a valid logo, a directory, a missing file, "-", an empty path, an empty file,
    // other formats, a truncated header and a device file are all refused with kUsage.
    std::filesystem::create_symlink(logo, dir_ / "link.png");
    std::filesystem::create_directory(dir_ / "dir");
    for (const std::string& bad :
         Words{(dir_ / "link.png").string(), (dir_ / "dir").string(), (dir_ / "absent.png").string(), std::string("-"),
               std::string(), file("empty.png", ""), file("a.gif", "GIF89a......"),
               file("riff", bytes("RIFF\x04\0\0\0AVI LIST")), file("short.webp", bytes("RIFF\x04\0\0\0WEB")),
               std::string("/dev/null")}) {
        auto r = wu::image_bytes(bad, "logo");
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message(), kUsage);
    }
}

// --- prepare ---

TEST(WorkspaceUtilitiesPrepare, OtherPathsAreNotClaimed) {
    // Commands outside this module's scope must yield an ok result holding nullopt, meaning the
    // module does not claim them. Sibling commands under workspace are included.
    for (const Words& args : {Words{"workspace", "book", "download", "logo"}, Words{"workspace", "accounts", "list"},
                              Words{"workspace", "domains", "dns", "export", "3"}, Words{"dns", "zones", "list"}}) {
        Prepared p(args, "42");
        ASSERT_TRUE(p.plan.ok()) << p.parsed.path;
        EXPECT_FALSE(p.plan.value().has_value()) << p.parsed.path;
    }
}

TEST_F(TempDir, CommandsBecomeTheirRequests) {
    const std::string logo = file("l.png", kPng);
    struct Case {
        Words args;
        std::string method, path, body, action;
    };
    // Read commands send an empty object as the body and carry no action. Write commands name
    // their action, and the upload body carries the file's bytes as image_base64. Adding
    // --share-password changes both the path and the body, which gains confirm_share_password.
    const Case cases[] = {
        {{"workspace", "book", "theme"}, "GET", "/workspaces/12/book/theme", "{}", ""},
        {{"workspace", "book", "check-slug", "my-book"},
         "GET",
         "/workspaces/12/book/slug-availability?slug=my-book",
         "{}",
         ""},
        {{"workspace", "domains", "dns", "status", "34"}, "GET", "/workspaces/12/domains/34/dns-status", "{}", ""},
        {{"workspace", "orders", "cancellation", "42"}, "GET", "/workspaces/12/orders/42/cancellation", "{}", ""},
        {{"workspace", "book", "upload", "logo", "--from-file", logo, "--version", "\"" + V + "\""},
         "PUT",
         "/workspaces/12/book/images/logo",
         R"({"image_base64":"iVBORw0KGgo="})",
         "workspace.book-images.put"},
        {{"workspace", "book", "delete", "background", "--version", V},
         "DELETE",
         "/workspaces/12/book/images/background",
         "{}",
         "workspace.book-images.delete"},
        {{"workspace", "orders", "cancel", "42", "--confirm-invoice", "42", "--version", V},
         "POST",
         "/workspaces/12/orders/42/cancel",
         R"({"confirm_invoice_id":42})",
         "workspace.orders.cancel"},
        {{"workspace", "accounts", "setup", "send", "5", "--to", "a.b+c@Example.COM", "--version", V},
         "POST",
         "/workspaces/12/mailboxes/5/setup/send",
         R"({"to":"a.b+c@Example.COM"})",
         "workspace.setup.send"},
        {{"workspace", "accounts", "setup", "send", "5", "--to", "a@example.com", "--share-password", "--version", V},
         "POST",
         "/workspaces/12/mailboxes/5/setup/send-with-password",
         R"({"confirm_share_password":true,"to":"a@example.com"})",
         "workspace.setup.send-with-password"},
    };
    for (const Case& c : cases) {
        Words args = c.args;
        // Every case gets the same workspace and --dry-run after its own arguments, so the plan's
        // workspace and dry_run fields can be checked uniformly.
        args.insert(args.end(), {"--workspace", "12", "--dry-run"});
        Prepared p(args, "42");
        const wu::UtilityPlan& plan = plan_of(p);
        EXPECT_EQ(plan.method(), c.method) << c.path;
        EXPECT_EQ(plan.path(), c.path);
        EXPECT_EQ(compact(plan.body), c.body) << c.path;
        EXPECT_EQ(plan.action(), c.action) << c.path;
        EXPECT_EQ(plan.account, "42");
        EXPECT_EQ(plan.workspace, 12);
        EXPECT_TRUE(plan.dry_run);
        // A version is stored only for writes. The upload case passes it quoted and expects the
        // bare V back.
        EXPECT_EQ(plan.version.has_value(), plan.write()) << c.path;
        if (plan.version) {
            EXPECT_EQ(*plan.version, V);
        }
    }
}

TEST_F(TempDir, InputIsRefusedWithTheModuleMessage) {
    const std::string logo = file("l.png", kPng);
    const std::string gif = file("l.gif", "GIF89a");
    const std::string big = file("big.png", png(524289));
    std::filesystem::create_symlink(logo, dir_ / "link.png");
    const std::string link = (dir_ / "link.png").string();
    // The --workspace=12 form is used here to show it is accepted alongside the two-word form.
    const std::string ws = "--workspace=12";
    struct Case {
        Words args;
        // Defaults to "42"; the first two cases override it with an empty and a zero-padded
        // account.
        std::string account = "42";
    };
    // Each row breaks one rule: account, workspace, slug, image name or file, missing --from-file
    // or --version, a bad id, a zero-padded mailbox, or a confirmation that differs from the order
    // id.
    const Case cases[] = {
        {{"workspace", "book", "theme", ws}, ""},
        {{"workspace", "book", "theme", ws}, "042"},
        {{"workspace", "book", "theme"}},
        {{"workspace", "book", "theme", "--workspace", "007"}},
        {{"workspace", "book", "theme", "--workspace", "0"}},
        {{"workspace", "book", "check-slug", ws}},
        {{"workspace", "book", "check-slug", "a--b", ws}},
        {{"workspace", "book", "upload", "Logo", "--from-file", logo, "--version", V, ws}},
        {{"workspace", "book", "upload", "banner", "--from-file", logo, "--version", V, ws}},
        {{"workspace", "book", "upload", "logo", "--from-file", big, "--version", V, ws}},
        {{"workspace", "book", "upload", "logo", "--from-file", link, "--version", V, ws}},
        {{"workspace", "book", "upload", "logo", "--from-file", gif, "--version", V, ws}},
        {{"workspace", "book", "upload", "logo", "--from-file", "-", "--version", V, ws}},
        {{"workspace", "book", "upload", "logo", "--version", V, ws}},
        {{"workspace", "book", "upload", "logo", "--from-file", logo, ws}},
        {{"workspace", "book", "delete", "LOGO", "--version", V, ws}},
        {{"workspace", "book", "delete", "logo", "--version", V.substr(1), ws}},
        {{"workspace", "domains", "dns", "status", "x", ws}},
        {{"workspace", "domains", "dns", "status", ws}},
        {{"workspace", "accounts", "setup", "send", "5", "--to", "a b@example.com", "--version", V, ws}},
        {{"workspace", "accounts", "setup", "send", "5", "--version", V, ws}},
        {{"workspace", "accounts", "setup", "send", "05", "--to", "a@example.com", "--version", V, ws}},
        {{"workspace", "orders", "cancellation", "0", ws}},
        {{"workspace", "orders", "cancel", "42", "--confirm-invoice", "042", "--version", V, ws}},
        {{"workspace", "orders", "cancel", "42", "--confirm-invoice", "43", "--version", V, ws}},
        {{"workspace", "orders", "cancel", "42", "--version", V, ws}},
        {{"workspace", "orders", "cancel", "42", "--confirm-invoice", "42", ws}},
    };
    for (const Case& c : cases) {
        Prepared p(c.args, c.account);
        // Requiring a Run parse shows the refusal comes from prepare_plan and not from the
        // argument parser.
        ASSERT_EQ(p.parsed.kind, inventory::Parsed::Kind::Run) << p.parsed.text;
        ASSERT_FALSE(p.plan.ok()) << p.parsed.path << " " << c.args.back();
        EXPECT_EQ(p.plan.error().code(), 2);
        EXPECT_EQ(p.plan.error().message(), kUsage);
    }
}

// Reads never carry a version, even though one could have been supplied.
TEST(WorkspaceUtilitiesPrepare, ReadsIgnoreVersion) {
    Prepared p({"workspace", "book", "theme", "--workspace", "7"}, "42");
    EXPECT_FALSE(plan_of(p).version.has_value());
}

// --- answer checks ---

const std::string kEtag = R"("meta":{"etag":"\")" + V + R"(\""})";

// Appends the workspace but not --dry-run, so plans are for real writes unless the args ask
// otherwise. Each Prepared is kept behind a unique_ptr in a static vector, so returned references
// stay valid when the vector reallocates.
const wu::UtilityPlan& plan_for(const Words& args) {
    // Each plan is kept for the whole run: the tests below only read them.
    static std::vector<std::unique_ptr<Prepared>> kept;
    Words all = args;
    all.insert(all.end(), {"--workspace", "12"});
    kept.push_back(std::make_unique<Prepared>(all, "42"));
    return plan_of(*kept.back());
}

TEST(WorkspaceUtilitiesAnswers, Etag) {
    // The etag is returned as given, whether quoted or bare. A missing etag, a non-string, a weak
    // tag or uppercase hex is refused.
    EXPECT_EQ(compact(wu::etag(parse("{" + kEtag + "}")).value()), R"({"etag":"\")" + V + R"(\""})");
    EXPECT_EQ(compact(wu::etag(parse(R"({"meta":{"etag":")" + V + R"("}})")).value()), R"({"etag":")" + V + R"("})");
    for (const std::string& bad :
         Words{R"({})", R"({"meta":{}})", R"({"meta":{"etag":7}})", R"({"meta":{"etag":"W/\")" + V + R"(\""}})",
               R"({"meta":{"etag":")" + std::string(64, 'A') + R"("}})"})
        EXPECT_EQ(wu::etag(parse(bad)).error().message(), kUsage) << bad;
}

TEST(WorkspaceUtilitiesAnswers, Theme) {
    const wu::UtilityPlan& plan = plan_for({"workspace", "book", "theme"});
    // A theme answer is projected to its four known data members plus meta. Here the extra member
    // is dropped, and both a null colour and a mixed-case hex colour are kept.
    const json::Value good = parse(R"({"data":{"brandColor":null,"bgColor":"#0a0B0c","logo_available":true,)"
                                   R"("background_available":false,"extra":1},)" +
                                   kEtag + "}");
    EXPECT_EQ(compact(wu::project_read(plan, good).value()),
              R"({"data":{"background_available":false,"bgColor":"#0a0B0c","brandColor":null,)"
              R"("logo_available":true},)" +
                  kEtag + "}");
    // An absent colour, the three-digit form, non-hex digits, a colour without its leading '#', a
    // null flag, an absent flag or an absent etag are each refused.
    const std::pair<const char*, const char*> bad[] = {
        {"data.brandColor", ""},
        {"data.brandColor", R"("#abc")"},
        {"data.brandColor", R"("#GGGGGG")"},
        {"data.bgColor", R"("0a0b0c0")"},
        {"data.logo_available", "null"},
        {"data.background_available", ""},
        {"meta.etag", ""},
    };
    for (const auto& [key, value] : bad)
        EXPECT_EQ(wu::project_read(plan, with(good, key, value)).error().message(), kUsage) << key << value;
}

TEST(WorkspaceUtilitiesAnswers, SlugAvailability) {
    const wu::UtilityPlan& plan = plan_for({"workspace", "book", "check-slug", "my-book"});
    // This answer has no meta member and is still accepted, so slug checks need no etag.
    const json::Value free = parse(R"({"data":{"slug":"my-book","available":true,"reason":null,)"
                                   R"("message":"Free","url":"https://book.example/my-book/"}})");
    EXPECT_EQ(compact(wu::project_read(plan, free).value()),
              R"({"data":{"available":true,"message":"Free","reason":null,"slug":"my-book",)"
              R"("url":"https://book.example/my-book/"}})");
    const json::Value taken = with(with(free, "data.available", "false"), "data.reason", R"("taken")");
    EXPECT_TRUE(wu::project_read(plan, taken).ok());
    // The scheme is matched regardless of case and a port is allowed. The path must still be
    // exactly "/my-book/".
    EXPECT_TRUE(wu::project_read(plan, with(free, "data.url", R"("HTTP://book.example:8080/b/my-book/")")).ok());
    // The echoed slug must equal the requested one. When available, reason must be null and
    // present. message must be non-empty and free of control characters. The url must be http or
    // https with a host, no userinfo, no query or fragment, and the path "/slug/" exactly.
    const std::pair<const char*, const char*> bad[] = {
        {"data.slug", R"("my-bo")"},
        {"data.available", R"("true")"},
        {"data.reason", ""},
        {"data.reason", R"("taken")"},
        {"data.message", R"("")"},
        {"data.message", R"("a\u001b[31m")"},
        {"data.url", R"("https://book.example/my-book/?")"},
        {"data.url", R"("https://book.example/my-book/#x")"},
        {"data.url", R"("https://u@book.example/my-book/")"},
        {"data.url", R"("https://:p@book.example/my-book/")"},
        {"data.url", R"("ftp://book.example/my-book/")"},
        {"data.url", R"("https://book.example/my-book")"},
        {"data.url", R"("https://book.example/xmy-book/")"},
        {"data.url", R"("/my-book/")"},
        {"data.url", R"("https:///my-book/")"},
    };
    for (const auto& [key, value] : bad)
        EXPECT_EQ(wu::project_read(plan, with(free, key, value)).error().message(), kUsage) << key << value;
    EXPECT_FALSE(wu::project_read(plan, with(taken, "data.reason", "null")).ok());
}

// A complete review of invoice 42 covering workspaces 12 and 13. It is used bare by invoice_review
// and as the data of the cancellation read.
const std::string kReview =
    R"({"invoice_id":42,"workspace_ids":[12,13],"task_ids":[],"stops_payment_and_deletes_only_an_unpaid_concept":true,)"
    R"("provider_state_is_rechecked_before_effects":true,"cancellation_status":null,"can_continue":true})";

TEST(WorkspaceUtilitiesAnswers, InvoiceReview) {
    const json::Value good = parse(kReview);
    // Called with the expected invoice 42 and workspace 12; the extra member is dropped, so the
    // output equals the untouched review.
    EXPECT_EQ(compact(wu::invoice_review(with(good, "extra", "1"), 42, 12).value()), compact(good));
    // A "completed" status is accepted only together with can_continue false; the same status with
    // can_continue true is refused below.
    EXPECT_TRUE(
        wu::invoice_review(with(with(good, "cancellation_status", R"("completed")"), "can_continue", "false"), 42, 12)
            .ok());
    // workspace_ids must be a non-empty list of distinct positive integers that includes 12.
    // task_ids must be present and distinct. Both assurance flags must be true and
    // cancellation_status must be present.
    const std::pair<const char*, const char*> bad[] = {
        {"invoice_id", "43"},
        {"invoice_id", R"("42")"},
        {"workspace_ids", "[13]"},
        {"workspace_ids", "[]"},
        {"workspace_ids", "[12,12]"},
        {"workspace_ids", "[12,0]"},
        {"workspace_ids", "[12,-1]"},
        {"workspace_ids", R"([12,"13"])"},
        {"workspace_ids", "[12,1.5]"},
        {"task_ids", ""},
        {"task_ids", "[3,3]"},
        {"stops_payment_and_deletes_only_an_unpaid_concept", "false"},
        {"provider_state_is_rechecked_before_effects", ""},
        {"cancellation_status", ""},
        {"cancellation_status", R"("cancelled")"},
        {"cancellation_status", R"("completed")"},
        {"can_continue", "null"},
    };
    for (const auto& [key, value] : bad)
        EXPECT_EQ(wu::invoice_review(with(good, key, value), 42, 12).error().message(), kUsage) << key << value;
}

TEST(WorkspaceUtilitiesAnswers, CancellationRead) {
    const wu::UtilityPlan& plan = plan_for({"workspace", "orders", "cancellation", "42"});
    // The cancellation read wraps the same review in data next to meta. Both members are required,
    // and the projection keeps the answer unchanged.
    const json::Value good = parse(R"({"data":)" + kReview + "," + kEtag + "}");
    EXPECT_EQ(compact(wu::project_read(plan, good).value()), compact(good));
    EXPECT_FALSE(wu::project_read(plan, with(good, "meta", "")).ok());
    EXPECT_FALSE(wu::project_read(plan, with(good, "data", "")).ok());
}

// One record the domain lacks. Its numeric fields sit inside the bounds checked further down.
const std::string kMissing =
    R"({"name":"@","type":"MX","value":"mx.example.net","TTL":3600,"priority":10,"weight":0,"port":0,"protocol":""})";
// One current record with a 16-character lowercase hex key; its status is mismatch because current
// differs from expected.
const std::string kRecord =
    R"({"key":"0123456789abcdef","name":"@","type":"TXT","expected":"v=spf1","current":["v=spf1 -all"],)"
    R"("status":"mismatch","can_apply":false,"requires_replace":true})";

// Builds a status answer for domain 34 with empty missing and conflicts lists and an etag. A
// non-empty data_members must begin with a comma, since it is spliced after conflicts.
json::Value dns_answer(const std::string& data_members) {
    return parse(R"({"data":{"domain_id":34,"checked_at":"2026-12-10T12:00:00Z","missing":[],"conflicts":[])" +
                 data_members + "}," + kEtag + "}");
}

TEST(WorkspaceUtilitiesAnswers, DnsStatus) {
    const wu::UtilityPlan& plan = plan_for({"workspace", "domains", "dns", "status", "34"});
    // The minimal answer gains records as an empty list and records_complete false; nothing is
    // removed.
    EXPECT_EQ(compact(wu::project_read(plan, dns_answer("")).value()),
              R"({"data":{"checked_at":"2026-12-10T12:00:00Z","conflicts":[],"domain_id":34,"missing":[],)"
              R"("records":[],"records_complete":false},)" +
                  kEtag + "}");
    const json::Value full =
        dns_answer(R"(,"records_complete":true,"managed_by_orvanta":false,"can_apply_all":false,"policy":"workspace",)"
                   R"("records":[)" +
                   kRecord + "]");
    const json::Value rich = with(with(full, "data.missing", "[" + kMissing + "]"), "data.conflicts",
                                  R"({"0123456789abcdef":"CNAME at www"})");
    auto projected = wu::project_read(plan, rich);
    ASSERT_TRUE(projected.ok());
    EXPECT_EQ(compact(projected.value()["data"]["records"]), compact(parse("[" + kRecord + "]")));
    EXPECT_EQ(compact(projected.value()["data"]["missing"]), compact(parse("[" + kMissing + "]")));
    EXPECT_EQ(compact(projected.value()["data"]["conflicts"]), R"({"0123456789abcdef":"CNAME at www"})");
    EXPECT_EQ(compact(projected.value()["data"]["policy"]), R"("workspace")");
    EXPECT_TRUE(wu::project_read(plan, with(rich, "data.conflicts", "{}")).ok());
    // A timestamp with an explicit offset is accepted; the table below shows that one without a
    // zone, or with a space separator, is refused.
    EXPECT_TRUE(wu::project_read(plan, with(rich, "data.checked_at", R"("2026-12-10T14:00:00+02:00")")).ok());

    // Each entry changes one member of the rich answer. The domain id must match the requested
    // one, conflict keys must be 16 lowercase hex characters with a non-empty text, records must
    // be a list without repeated records, and the named booleans and policy must have the expected
    // values.
    const std::pair<std::string, std::string> bad[] = {
        {"data.domain_id", "35"},
        {"data.domain_id", R"("34")"},
        {"data.checked_at", R"("2026-12-10 12:00:00")"},
        {"data.checked_at", R"("2026-12-10T12:00:00")"},
        {"data.missing", ""},
        {"data.missing", "{}"},
        {"data.missing", "[1]"},
        {"data.conflicts", "[1]"},
        {"data.conflicts", "null"},
        {"data.conflicts", ""},
        {"data.conflicts", R"({"0123456789abcde":"x"})"},
        {"data.conflicts", R"({"0123456789abcdef0":"x"})"},
        {"data.conflicts", R"({"0123456789ABCDEF":"x"})"},
        {"data.conflicts", R"({"0123456789abcdef":""})"},
        {"data.records_complete", R"("true")"},
        {"data.records", ""},
        {"data.records", "{}"},
        {"data.records", "[" + kRecord + "," + kRecord + "]"},
        {"data.can_apply_all", "true"},
        {"data.policy", R"("other")"},
        {"data.managed_by_orvanta", R"("yes")"},
        {"meta", ""},
    };
    for (const auto& [key, value] : bad) {
        EXPECT_EQ(wu::project_read(plan, with(rich, key, value)).error().message(), kUsage) << key << value;
    }

    const json::Value record = parse(kRecord);
    const json::Value missing = parse(kMissing);
    // For missing entries, TTL must lie within 0..2147483647, port at most 65535, and weight and
    // priority must be non-negative integers. protocol must be present and at most 20 characters;
    // the bad value has 21. type must be an uppercase accepted kind ("NS" is refused), and name
    // and value must be non-empty.
    const std::pair<std::string, std::string> bad_missing[] = {
        {"TTL", ""},         {"TTL", "2147483648"}, {"TTL", "-1"},     {"port", "65536"},
        {"weight", "-1"},    {"priority", "1.5"},   {"protocol", ""},  {"protocol", R"("abcdefghijklmnopqrstu")"},
        {"type", R"("NS")"}, {"type", R"("mx")"},   {"name", R"("")"}, {"value", R"("")"},
    };
    for (const auto& [key, value] : bad_missing) {
        const json::Value answer = with(rich, "data.missing", "[" + compact(with(missing, key, value)) + "]");
        EXPECT_FALSE(wu::project_read(plan, answer).ok()) << key << value;
    }
    // A record whose status contradicts its current values is refused: "missing" with values
    // present, and "ok" with none. An unknown status, can_apply true on this replace-only record,
    // an absent requires_replace, an uppercase key, non-string current values and a null expected
    // are also refused.
    const std::pair<std::string, std::string> bad_records[] = {
        {"status", R"("ok")"},  // with the current value below emptied
        {"status", R"("missing")"}, {"status", R"("stale")"},         {"can_apply", "true"},
        {"requires_replace", ""},   {"key", R"("0123456789ABCDEF")"}, {"current", R"([1])"},
        {"expected", "null"},
    };
    for (const auto& [key, value] : bad_records) {
        json::Value changed = with(record, key, value);
        // Only the "ok" row also empties current; every other row changes exactly one member.
        if (value == R"("ok")") changed = with(changed, "current", "[]");
        const json::Value answer = with(rich, "data.records", "[" + compact(changed) + "]");
        EXPECT_FALSE(wu::project_read(plan, answer).ok()) << key << value;
    }
    // "missing" paired with an empty current list is the consistent form and is accepted.
    EXPECT_TRUE(
        wu::project_read(plan, with(rich, "data.records",
                                    "[" + compact(with(with(record, "status", R"("missing")"), "current", "[]")) + "]"))
            .ok());
}

TEST(WorkspaceUtilitiesAnswers, DnsStatusBounds) {
    const wu::UtilityPlan& plan = plan_for({"workspace", "domains", "dns", "status", "34"});
    // Builds a JSON list of n copies. When keyed is set, each copy gets a distinct key, because
    // repeated records are refused and only the size limit should be under test.
    auto many = [](const std::string& item, std::size_t n, bool keyed) {
        std::string out = "[";
        for (std::size_t i = 0; i < n; ++i) {
            if (i) out += ",";
            if (keyed) {
                char key[17];
                // Sixteen hex digits plus the NUL fill the 17-byte buffer. For example, i = 255
                // gives "00000000000000ff".
                std::snprintf(key, sizeof key, "%016zx", i);
                out += compact(with(parse(item), "key", "\"" + std::string(key) + "\""));
            } else {
                out += item;
            }
        }
        return out + "]";
    };
    // The missing list may hold 1000 entries and the records list 200; one more of either is
    // refused.
    EXPECT_TRUE(wu::project_read(plan, with(dns_answer(""), "data.missing", many(kMissing, 1000, false))).ok());
    EXPECT_FALSE(wu::project_read(plan, with(dns_answer(""), "data.missing", many(kMissing, 1001, false))).ok());
    EXPECT_TRUE(wu::project_read(plan, with(dns_answer(""), "data.records", many(kRecord, 200, true))).ok());
    EXPECT_FALSE(wu::project_read(plan, with(dns_answer(""), "data.records", many(kRecord, 201, true))).ok());
    // records_complete true is refused when the records list is empty.
    EXPECT_FALSE(wu::project_read(plan, with(dns_answer(""), "data.records_complete", "true")).ok());
}

// --- write answers ---

std::string operation(const std::string& action, const std::string& status = "succeeded") {
    return R"({"id":")" + OP + R"(","account_id":42,"action":")" + action + R"(","status":")" + status +
           R"(","created_at":"x"})";
}

TEST(WorkspaceUtilitiesAnswers, Previews) {
    const wu::UtilityPlan& send = plan_for(
        {"workspace", "accounts", "setup", "send", "5", "--to", "a.b+c@Example.COM", "--version", V, "--dry-run"});
    // A dry-run preview whose plan echoes workspace, mailbox and recipient. The member x is
    // dropped, and project_write adds setup_delivery "instructions_only" because no password is
    // included.
    const json::Value good =
        parse(R"({"data":{"dry_run":true,"action":"workspace.setup.send","account_id":42,"plan":{"workspace_id":12,)"
              R"("mailbox_id":5,"to":"a.b+c@Example.COM","includes_password":false,"one_time":false,"x":1}}})");
    EXPECT_EQ(compact(wu::project_write(send, good).value()),
              R"({"data":{"account_id":42,"action":"workspace.setup.send","dry_run":true,"plan":{)"
              R"("includes_password":false,"mailbox_id":5,"one_time":false,"setup_delivery":"instructions_only",)"
              R"("to":"a.b+c@Example.COM","workspace_id":12}}})");
    // Every echoed value must equal the plan's. The recipient is compared exactly, so a lowercased
    // domain is refused. Preview failures use code 2 and kUsage, not the receipt code.
    const std::pair<const char*, const char*> bad[] = {
        {"data.dry_run", "false"},
        {"data.action", R"("workspace.setup.send-with-password")"},
        {"data.account_id", "43"},
        {"data.plan", ""},
        {"data.plan.to", R"("a.b+c@example.com")"},
        {"data.plan.includes_password", "true"},
        {"data.plan.one_time", ""},
        {"data.plan.mailbox_id", "6"},
        {"data.plan.workspace_id", "13"},
    };
    for (const auto& [key, value] : bad) {
        auto r = wu::project_write(send, with(good, key, value));
        ASSERT_FALSE(r.ok()) << key;
        EXPECT_EQ(r.error().code(), 2);
        EXPECT_EQ(r.error().message(), kUsage);
    }

    const wu::UtilityPlan& cancel =
        plan_for({"workspace", "orders", "cancel", "42", "--confirm-invoice", "42", "--version", V, "--dry-run"});
    // A cancellation preview's plan is the invoice review plus whole_invoice true. Removing
    // whole_invoice is refused with code 2.
    const json::Value review = with(parse(kReview), "whole_invoice", "true");
    const json::Value preview = parse(R"({"data":{"dry_run":true,"action":"workspace.orders.cancel","account_id":42,)"
                                      R"("plan":)" +
                                      compact(review) + "}}");
    EXPECT_EQ(compact(wu::project_write(cancel, preview).value()["data"]["plan"]),
              compact(with(parse(kReview), "whole_invoice", "true")));
    EXPECT_EQ(wu::project_write(cancel, with(preview, "data.plan.whole_invoice", "")).error().code(), 2);

    // An image preview must name the same image as the plan; background against a logo plan is
    // refused.
    const wu::UtilityPlan& image = plan_for({"workspace", "book", "delete", "logo", "--version", V, "--dry-run"});
    EXPECT_TRUE(wu::project_write(image, parse(R"({"data":{"dry_run":true,"action":"workspace.book-images.delete",)"
                                               R"("account_id":42,"plan":{"workspace_id":12,"image":"logo"}}})"))
                    .ok());
    EXPECT_FALSE(wu::project_write(image, parse(R"({"data":{"dry_run":true,"action":"workspace.book-images.delete",)"
                                                R"("account_id":42,"plan":{"workspace_id":12,"image":"background"}}})"))
                     .ok());
}

TEST(WorkspaceUtilitiesAnswers, Receipts) {
    const wu::UtilityPlan& delete_plan = plan_for({"workspace", "book", "delete", "logo", "--version", V});
    // Builds a real delete receipt whose operation carries the given status and whose data lists
    // the given task ids.
    auto image = [](const std::string& status, const std::string& tasks) {
        return parse(R"({"data":{"workspace_id":12,"image":"logo","removed":true,"task_ids":)" + tasks +
                     "},"
                     R"("operation":)" +
                     operation("workspace.book-images.delete", status) + "}");
    };
    // The projected receipt keeps the data and the operation's id, account, action and status, and
    // drops created_at.
    EXPECT_EQ(compact(wu::project_write(delete_plan, image("succeeded", "[]")).value()),
              R"({"data":{"image":"logo","removed":true,"task_ids":[],"workspace_id":12},"operation":{)"
              R"("account_id":42,"action":"workspace.book-images.delete","id":")" +
                  OP + R"(","status":"succeeded"}})");
    // "queued" is accepted only with at least one task id. "succeeded" with repeated ids, an
    // unknown status, a non-string status, or any mismatch in image, removed, action, account or
    // id is refused.
    EXPECT_TRUE(wu::project_write(delete_plan, image("queued", "[7]")).ok());
    const json::Value bad_images[] = {
        image("queued", "[]"),
        image("mystery", "[7]"),
        image("succeeded", "[7,7]"),
        with(image("succeeded", "[]"), "data.removed", "false"),
        with(image("succeeded", "[]"), "data.image", R"("background")"),
        with(image("succeeded", "[]"), "operation.action", R"("workspace.book-images.put")"),
        with(image("succeeded", "[]"), "operation.account_id", "43"),
        with(image("succeeded", "[]"), "operation.id", R"("not-a-uuid")"),
        with(image("succeeded", "[]"), "operation.status", "1"),
        with(image("succeeded", "[]"), "operation", ""),
    };
    for (const json::Value& answer : bad_images) {
        auto r = wu::project_write(delete_plan, answer);
        ASSERT_FALSE(r.ok()) << compact(answer);
        // Receipt failures use code 4 and kUnproven, which is distinct from the code 2 used for
        // input and previews.
        EXPECT_EQ(r.error().code(), 4);
        EXPECT_EQ(r.error().message(), kUnproven);
    }

    const wu::UtilityPlan& send = plan_for({"workspace", "accounts", "setup", "send", "5", "--to", "a.b+c@Example.COM",
                                            "--share-password", "--version", V});
    // With --share-password, the projected data gains setup_delivery "includes_mailbox_password".
    // The recipient must match exactly, and a queued status is refused for this action.
    const json::Value sent = parse(R"({"data":{"mailbox_id":5,"sent_to":"a.b+c@Example.COM","includes_password":true},)"
                                   R"("operation":)" +
                                   operation("workspace.setup.send-with-password") + "}");
    EXPECT_EQ(compact(wu::project_write(send, sent).value()["data"]),
              R"({"includes_password":true,"mailbox_id":5,"sent_to":"a.b+c@Example.COM",)"
              R"("setup_delivery":"includes_mailbox_password"})");
    EXPECT_EQ(wu::project_write(send, with(sent, "data.sent_to", R"("a.b+c@example.com")")).error().code(), 4);
    EXPECT_EQ(wu::project_write(send, with(sent, "operation.status", R"("queued")")).error().code(), 4);

    const wu::UtilityPlan& cancel =
        plan_for({"workspace", "orders", "cancel", "42", "--confirm-invoice", "42", "--version", V});
    // A cancel receipt must report status "cancelled" for invoice 42, a non-empty workspace_ids
    // that includes 12, and a present cancelled_task_ids. Each row below breaks one of these and
    // expects code 4.
    const json::Value cancelled = parse(R"({"data":{"invoice_id":42,"status":"cancelled","workspace_ids":[12],)"
                                        R"("cancelled_task_ids":[]},"operation":)" +
                                        operation("workspace.orders.cancel") + "}");
    EXPECT_TRUE(wu::project_write(cancel, cancelled).ok());
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{{"data.status", R"("completed")"},
                                                                                     {"data.workspace_ids", "[13]"},
                                                                                     {"data.workspace_ids", "[]"},
                                                                                     {"data.cancelled_task_ids", ""},
                                                                                     {"data.invoice_id", "41"}})
        EXPECT_EQ(wu::project_write(cancel, with(cancelled, key, value)).error().code(), 4) << key;
}

}  // namespace
