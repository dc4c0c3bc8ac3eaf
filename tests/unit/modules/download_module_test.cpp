/*
 * These tests drive the download module through its four calls in the order a download uses them.
 * handles decides whether a parsed command is claimed, target turns its words into a request path,
 * expected format and byte cap, accept gives the Accept value for that format, and answer_fits
 * judges the server's response. Every case first goes through inventory::parse, so the module sees
 * the same path, leaf and arguments a real command line yields. Input refusals carry code 2, and
 * rejected responses carry code 1.
 */
#include "modules/download/download.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cli/inventory.hpp"

namespace {

using Words = std::vector<std::string>;

// Every rejected response gets this one message whatever the cause, so only the fits flag tells
// the cases apart, not the text.
const std::string kRefused = "The document was refused, malformed or oversized; no document contents were displayed.";

// Runs inventory::parse once when constructed, so each case reads path, leaf and arguments from a
// single parse result.
struct Parsed {
    inventory::Parsed parsed;
    explicit Parsed(const Words& args) : parsed(inventory::parse(args)) {}
};

// Four command shapes are claimed. The --with-password setup PDF is not claimed, and neither is
// upload or the top-level dns records export, despite their similar words.
TEST(DownloadModuleTest, ClaimsTheFourDocumentCommands) {
    const std::vector<std::pair<Words, bool>> cases = {
        {{"workspace", "book", "download", "logo"}, true},
        {{"workspace", "accounts", "setup", "pdf", "5"}, true},
        {{"workspace", "accounts", "setup", "pdf", "5", "--with-password"}, false},
        {{"workspace", "domains", "dns", "export", "5"}, true},
        {{"billing", "invoices", "download", "7"}, true},
        {{"workspace", "book", "upload", "logo"}, false},
        {{"dns", "records", "export", "example.com"}, false},
    };
    for (const auto& [args, claimed] : cases) {
        Parsed p(args);
        // The parsed path is streamed on failure so a mismatching case names itself.
        EXPECT_EQ(download::handles(p.parsed.path, p.parsed.leaf), claimed) << p.parsed.path;
    }
}

// The caps differ by command: 2097152 bytes for book images, 16777216 for setup PDFs and DNS
// exports, and 33554432 for invoices. Each ID is percent-encoded into one path segment, so "w 1"
// becomes w%201 and "INV:7" becomes INV%3A7. The DNS export gets format=bind when no --format is
// given.
TEST(DownloadModuleTest, Targets) {
    struct Case {
        Words args;
        std::string path;
        std::string format;
        std::size_t cap;
    };
    const std::vector<Case> cases = {
        {{"workspace", "book", "download", "background", "--workspace", "3"}, "/workspaces/3/book/images/background",
         "image", 2097152},
        {{"workspace", "accounts", "setup", "pdf", "5", "--workspace", "w 1"}, "/workspaces/w%201/mailboxes/5/setup/pdf",
         "pdf", 16777216},
        {{"workspace", "domains", "dns", "export", "5", "--workspace", "3"}, "/workspaces/3/domains/5/dns-export?format=bind",
         "bind", 16777216},
        {{"workspace", "domains", "dns", "export", "5", "--workspace", "3", "--format", "markdown"},
         "/workspaces/3/domains/5/dns-export?format=markdown", "markdown", 16777216},
        {{"billing", "invoices", "download", "INV:7"}, "/billing/invoices/INV%3A7/pdf", "pdf", 33554432},
    };
    for (const Case& c : cases) {
        Parsed p(c.args);
        auto t = download::target(p.parsed.path, p.parsed.leaf, p.parsed.arguments);
        // ASSERT stops the case here, since reading t-> on a failed result would be invalid.
        ASSERT_TRUE(t.ok()) << p.parsed.path << ": " << t.error().message();
        EXPECT_EQ(t->path, c.path);
        EXPECT_EQ(t->format, c.format);
        EXPECT_EQ(t->cap, c.cap);
    }
}

// Names must match exactly and in lower case: LOGO and JSON are refused, and " bind" is not
// trimmed. An ID must be one safe segment, so a slash, "..", and the percent-encoded %2e%2e are
// refused rather than encoded. A missing Workspace also gives the safe-ID message.
TEST(DownloadModuleTest, TargetRefusals) {
    const std::vector<std::pair<Words, std::string>> cases = {
        {{"workspace", "domains", "dns", "export", "5", "--workspace", "3", "--dry-run"},
         "Read-only downloads do not support --dry-run; no file was created."},
        {{"workspace", "book", "download", "LOGO", "--workspace", "3"}, "Choose logo or background."},
        // The format is judged before the missing Workspace.
        {{"workspace", "domains", "dns", "export", "5", "--format", "JSON"}, "Choose bind, csv, json or markdown."},
        {{"workspace", "domains", "dns", "export", "5", "--format", " bind"}, "Choose bind, csv, json or markdown."},
        {{"workspace", "accounts", "setup", "pdf", "5"}, "Provide a single safe resource ID."},
        {{"workspace", "book", "download", "logo", "--workspace", "a/b"}, "Provide a single safe resource ID."},
        {{"billing", "invoices", "download", ".."}, "Provide a single safe resource ID."},
        {{"billing", "invoices", "download", "%2e%2e"}, "Provide a single safe resource ID."},
    };
    for (const auto& [args, message] : cases) {
        Parsed p(args);
        auto t = download::target(p.parsed.path, p.parsed.leaf, p.parsed.arguments);
        ASSERT_FALSE(t.ok()) << p.parsed.path << " " << p.parsed.text;
        EXPECT_EQ(t.error().code(), 2);
        EXPECT_EQ(t.error().message(), message);
    }
    // Calling target with an empty argument list, instead of what the parser collected, gives the
    // separate request for an exact ID.
    Parsed p({"billing", "invoices", "download", "7"});
    auto t = download::target(p.parsed.path, p.parsed.leaf, {});
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "Provide the exact document or resource ID.");
}

// Format names map to Accept values case-sensitively; an unknown name such as "PDF" yields an
// empty string rather than a fallback type.
TEST(DownloadModuleTest, AcceptHeaders) {
    EXPECT_EQ(download::accept("pdf"), "application/pdf");
    EXPECT_EQ(download::accept("image"), "image/png, image/jpeg, image/webp");
    EXPECT_EQ(download::accept("bind"), "text/plain");
    EXPECT_EQ(download::accept("csv"), "text/csv");
    EXPECT_EQ(download::accept("markdown"), "text/markdown");
    EXPECT_EQ(download::accept("json"), "application/json");
    EXPECT_EQ(download::accept("PDF"), "");
}

// Header pairs are added in order and repeats are kept, so the tests can send duplicate headers.
// The body is wrapped in secret::Secret as a BytesResponse holds it.
client::BytesResponse answer(std::uint16_t status, std::vector<std::pair<std::string, std::string>> headers,
                             std::string body) {
    client::BytesResponse r;
    r.status = status;
    for (auto& [name, value] : headers) r.headers.add(std::move(name), std::move(value));
    r.body = secret::Secret(std::move(body));
    return r;
}

// Status 201, 204 and 404 all fail even with a good body. Content-Type must appear once and match
// the format case-insensitively, and it may carry parameters. A control byte or a non-ASCII
// parameter fails it. Content-Encoding may only be identity, once. Then the body must fit the
// format: "%PDF-" passes but "%PDF" and "%PDF1.7" do not. An image must agree with its declared
// type. Text may be empty but may not hold NUL or invalid UTF-8. JSON must be exactly one value,
// with trailing whitespace allowed.
TEST(DownloadModuleTest, AnswerChecks) {
    using H = std::vector<std::pair<std::string, std::string>>;
    const std::string pdf = "%PDF-1.7\n";
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "data";
    struct Case {
        std::uint16_t status;
        H headers;
        std::string body;
        std::string format;
        bool fits;
    };
    const std::vector<Case> cases = {
        {200, {{"Content-Type", "application/pdf"}}, pdf, "pdf", true},
        {200, {{"content-type", "Application/PDF; charset=binary"}}, pdf, "pdf", true},
        {200, {{"Content-Type", "application/pdf"}, {"Content-Encoding", "identity"}}, pdf, "pdf", true},
        {200, {{"Content-Type", "application/pdf"}}, "%PDF-", "pdf", true},
        {200, {{"Content-Type", "application/pdf"}}, "%PDF", "pdf", false},
        {200, {{"Content-Type", "application/pdf"}}, "%PDF1.7", "pdf", false},
        {201, {{"Content-Type", "application/pdf"}}, pdf, "pdf", false},
        {204, {{"Content-Type", "application/pdf"}}, pdf, "pdf", false},
        {404, {{"Content-Type", "application/pdf"}}, pdf, "pdf", false},
        {200, {}, pdf, "pdf", false},
        {200, {{"Content-Type", "application/pdf"}, {"Content-Type", "application/pdf"}}, pdf, "pdf", false},
        {200, {{"Content-Type", "application/pdf\x01"}}, pdf, "pdf", false},
        {200, {{"Content-Type", "application/pdf; name=\xc3\xa9"}}, pdf, "pdf", false},
        {200, {{"Content-Type", "application/pdf"}, {"Content-Encoding", "gzip"}}, pdf, "pdf", false},
        {200, {{"Content-Type", "application/pdf"}, {"Content-Encoding", "identity"}, {"Content-Encoding", "br"}},
         pdf, "pdf", false},
        {200, {{"Content-Type", "text/plain"}}, pdf, "pdf", false},
        {200, {{"Content-Type", "image/png"}}, png, "image", true},
        {200, {{"Content-Type", "image/jpeg"}}, png, "image", false},
        {200, {{"Content-Type", "image/gif"}}, "GIF89a", "image", false},
        {200, {{"Content-Type", "image/webp"}}, "RIFF\x01\x02\x03\x04WEBP", "image", true},
        {200, {{"Content-Type", "text/plain; charset=utf-8"}}, "", "bind", true},
        {200, {{"Content-Type", "text/csv"}}, "", "csv", true},
        {200, {{"Content-Type", "text/markdown"}}, "", "markdown", true},
        {200, {{"Content-Type", "text/csv"}}, std::string("a,b\0", 4), "csv", false},
        {200, {{"Content-Type", "text/markdown"}}, "\xff", "markdown", false},
        {200, {{"Content-Type", "application/json"}}, "", "json", false},
        {200, {{"Content-Type", "application/json"}}, "{\"a\":1} \n", "json", true},
        {200, {{"Content-Type", "application/json"}}, "{\"a\":1} x", "json", false},
        {200, {{"Content-Type", "application/json"}}, "{} {}", "json", false},
    };
    // Each case builds a fresh response, so header order and duplicates come only from the case
    // table.
    for (const Case& c : cases) {
        const auto r = answer(c.status, c.headers, c.body);
        const Status s = download::answer_fits(r, c.format);
        // The status, format and body are streamed on failure so the failing row is identifiable.
        EXPECT_EQ(s.ok(), c.fits) << c.status << " " << c.format << " " << c.body;
        if (!s.ok()) {
            // A rejected answer is code 1, unlike the code 2 that target uses for bad input.
            EXPECT_EQ(s.error().code(), 1);
            EXPECT_EQ(s.error().message(), kRefused);
        }
    }
}

}  // namespace
