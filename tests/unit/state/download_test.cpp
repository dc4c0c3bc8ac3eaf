/*
 * Tests the download::Destination life cycle, plus download::media_type and download::validate.
 * reserve() creates a new private file only where nothing exists yet. write() fills it only if it
 * is still the same single-link file. A reservation dropped unwritten deletes its file. Each
 * fixture test runs in a fresh directory that mkdtemp creates and TearDown removes, so entries
 * from one test never reach another.
 */
#include "state/download.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.hpp"

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using download::Destination;

namespace {

// Expected with code 2 (expect_error's default) for every rejected destination. kChoose is
// expected only for the empty name and "-".
const std::string kRefused = "Private storage must be the same owned regular file, without links or shared access.";
const std::string kChoose = "Choose a new private filename with --file; contents are never printed.";

using testing_support::slurp;

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing X characters in place, so it needs the writable data()
        // buffer. A null result fails SetUp before dir is set.
        std::string tmpl = (fs::temp_directory_path() / "orvanta-dl-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    bool empty_dir() const { return fs::is_empty(dir); }

    fs::path dir;
};

// An ASSERT inside this helper returns only from the helper, so the calling test keeps running.
// The message and code are checked only when r failed.
template <class R>
void expect_error(const R& r, const std::string& message, int code = 2) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), message);
    EXPECT_EQ(r.error().code(), code);
}

TEST_F(DownloadTest, RefusesStandardOutputAndExistingEntries) {
    fs::path cwd = fs::current_path();
    // Running from inside the temporary directory means a file wrongly created under the name ""
    // or "-" would make empty_dir false. The old directory is restored below.
    fs::current_path(dir);
    expect_error(Destination::reserve(""), kChoose);
    expect_error(Destination::reserve("-"), kChoose);
    EXPECT_TRUE(empty_dir());
    fs::current_path(cwd);

    fs::path existing = dir / "existing";
    std::ofstream(existing) << "";
    ::chmod(existing.c_str(), 0600);
    fs::path target = dir / "target";
    std::ofstream(target) << "keep";
    fs::path link = dir / "link";
    fs::create_symlink(target, link);
    fs::path dangling = dir / "dangling";
    fs::create_symlink(dir / "nothing", dangling);

    // After the refusals, the checks below show that nothing was truncated, the link target was
    // untouched, the link itself survives and the dangling link's target was not created.
    for (const fs::path& p : {existing, link, dangling}) expect_error(Destination::reserve(p.string()), kRefused);
    EXPECT_EQ(slurp(existing), "");
    EXPECT_EQ(slurp(target), "keep");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(dir / "nothing"));

    // A missing parent directory is refused, and reserve does not create it.
    expect_error(Destination::reserve((dir / "missing" / "out").string()), kRefused);
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(DownloadTest, UnwrittenDestinationIsRemovedWhenDropped) {
    fs::path p = dir / "out";
    {
        auto reserved = Destination::reserve(p.string());
        ASSERT_TRUE(reserved.ok());
        EXPECT_TRUE(fs::exists(p));
        // The file survives the move out of the result, so moving does not delete it. Leaving the
        // block destroys both objects, and the empty directory shows the unwritten reservation was
        // removed.
        Destination moved = std::move(reserved).take();
        EXPECT_TRUE(fs::exists(p));
    }
    EXPECT_TRUE(empty_dir());
}

TEST_F(DownloadTest, WriteKeepsAPrivateFileWithExactlyTheContent) {
    struct Case {
        std::string name, content;
    };
    // The binary case needs its explicit length of 7 to keep the embedded NUL. The empty case
    // shows that writing nothing still keeps the file.
    const Case cases[] = {{"empty", ""}, {"binary", std::string("%PDF-\0\xff", 7)}, {"large", std::string(200000, 'z')}};
    for (const auto& c : cases) {
        fs::path p = dir / c.name;
        {
            auto d = Destination::reserve(p.string());
            ASSERT_TRUE(d.ok());
            ASSERT_TRUE(d->write(c.content).ok());
        }
        struct stat st;
        // lstat reports a link at p as a link rather than following it. The file must have mode
        // exactly 0600 and a single link.
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(slurp(p), c.content);
    }
}

TEST_F(DownloadTest, BareNameIsCreatedInTheCurrentDirectory) {
    fs::path cwd = fs::current_path();
    fs::current_path(dir);
    {
        auto d = Destination::reserve("bare.txt");
        ASSERT_TRUE(d.ok());
        EXPECT_TRUE(d->write("hello").ok());
    }
    fs::current_path(cwd);
    EXPECT_EQ(slurp(dir / "bare.txt"), "hello");
}

// Renaming another 0600 file over the reserved name swaps the entry. write must notice the
// different file and refuse, and the drop must not delete the newcomer.
TEST_F(DownloadTest, ReplacedFileIsNeitherWrittenNorRemoved) {
    fs::path p = dir / "out";
    {
        auto d = Destination::reserve(p.string());
        ASSERT_TRUE(d.ok());
        fs::path other = dir / "other";
        std::ofstream(other) << "theirs";
        ::chmod(other.c_str(), 0600);
        fs::rename(other, p);
        expect_error(d->write("secret"), kRefused);
    }
    EXPECT_EQ(slurp(p), "theirs");
}

TEST_F(DownloadTest, LinkedAfterReservationIsRefusedAndKept) {
    fs::path p = dir / "out";
    {
        auto d = Destination::reserve(p.string());
        ASSERT_TRUE(d.ok());
        // A hard link raises the link count to 2. write is refused, the file stays empty, and both
        // names survive the drop.
        ASSERT_EQ(::link(p.c_str(), (dir / "second").c_str()), 0);
        expect_error(d->write("secret"), kRefused);
    }
    EXPECT_EQ(slurp(p), "");
    EXPECT_TRUE(fs::exists(dir / "second"));
}

// Only the text before the first ';' is returned, with spaces and case unchanged. A leading ';'
// leaves an empty string.
TEST(DownloadMedia, CutAtTheFirstSemicolonWithoutTrimming) {
    EXPECT_EQ(download::media_type("text/plain; charset=utf-8"), "text/plain");
    EXPECT_EQ(download::media_type(" text/plain ;a;b"), " text/plain ");
    EXPECT_EQ(download::media_type("application/json"), "application/json");
    EXPECT_EQ(download::media_type(";"), "");
}

TEST(DownloadValidate, EachFormatWantsItsMediaTypeAndShape) {
    const std::string png("\x89PNG\r\n\x1a\n", 8);
    const std::string nul("a\0b", 3);
    struct Case {
        std::string body, media, format;
        bool ok;
    };
    // Media types and format names are compared case-sensitively. An empty body passes for bind
    // but not for json. The first webp body is built from a plain literal, so it stops at the
    // first NUL and is refused, while the 12-byte copy passes. Each truncated or mismatched image
    // body fails.
    const Case cases[] = {
        {"www A 192.0.2.9\n", "text/plain", "bind", true},
        {"", "text/plain", "bind", true},
        {"www A 192.0.2.9\n", "Text/Plain", "bind", false},
        {"www A 192.0.2.9\n", "text/csv", "bind", false},
        {nul, "text/plain", "bind", false},
        {"\xff\xfe", "text/csv", "csv", false},
        {"a,b\n", "text/csv", "csv", true},
        {"# Zone\n", "text/markdown", "markdown", true},
        {R"({"records":[]})", "application/json", "json", true},
        {R"({"records":[]} x)", "application/json", "json", false},
        {"", "application/json", "json", false},
        {"%PDF-1.7", "application/pdf", "pdf", true},
        {"%PDF", "application/pdf", "pdf", false},
        {png, "image/png", "image", true},
        {png.substr(0, 7), "image/png", "image", false},
        {"\xff\xd8\xff", "image/jpeg", "image", true},
        {"RIFF\0\0\0\0WEBP", "image/webp", "image", false},
        {std::string("RIFF\0\0\0\0WEBP", 12), "image/webp", "image", true},
        {png, "image/gif", "image", false},
        {"a", "text/plain", "BIND", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format + " " + c.media);
        Status r = download::validate(c.body, c.media, c.format);
        EXPECT_EQ(r.ok(), c.ok);
        if (!r.ok()) {
            // Every refusal uses code 1 and one fixed message, whatever the reason.
            EXPECT_EQ(r.error().code(), 1);
            EXPECT_EQ(r.error().message(),
                      "The document was refused, malformed or oversized; no document contents were displayed.");
        }
    }
}

}  // namespace
