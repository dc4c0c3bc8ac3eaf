/*
 * Tests the mail-signature module in three stages: `prepare_plan` turns a parsed `workspace`
 * command line plus stdin into an optional `Plan` or a refusal with code 2; `safe` copies response
 * JSON within depth, size, key and character bounds or refuses it with code 6; and `Plan::project`
 * checks a server answer against the plan, refusing with code 6 for an unverified response or 4
 * for a mismatched operation. `Prepared` runs `inventory::parse` and then `prepare_plan` with an
 * in-memory reader. `answer` and `company_doc` build valid response documents, and the project
 * tests vary them one member at a time.
 */
#include "modules/mail_signatures/mail_signatures.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/inventory.hpp"
#include "core/io.hpp"
#include "core/json.hpp"
#include "support/files.hpp"

namespace {

using mail_signatures::Plan;
using Words = std::vector<std::string>;

// The one usage message every malformed signatures, mailbox-profile or profile-settings line must
// produce; the tests compare whole messages, so any wording change in the module breaks them.
const std::string kUsage =
    "Use workspace signatures "
    "status|enable|disable|company|settings|onboarding|template|variant|rule|campaign|image|gallery|variables|"
    "preview|validate|testmail, or workspace mailbox|shared-mailbox profile get|put WORKSPACE MAILBOX and workspace "
    "profile-settings get|put WORKSPACE. Writes require the current --version and protected --input JSON where "
    "appropriate; machine testmail requires an active recipient_mailbox ID in the same Workspace.";
// Expected when an identifier is not in canonical form, such as workspace "012", mailbox ID "0" or
// account "+42".
const std::string kId =
    "Read the exact Workspace and current version; confirm its ID and actual target company separately from the "
    "administration grant context.";
// Expected when the upload file exceeds the size limit or is readable by group and others.
const std::string kPrivate = "Private storage must be the same owned regular file, without links or shared access.";
// Paired with code 6 whenever `safe` or `project` cannot verify a response.
const std::string kBad =
    "The Quillmark response was not verified. Preserve the original operation and request key; no confidential "
    "response was displayed.";
// Paired with code 4 when the answer's operation names a different action than the plan.
const std::string kOperation =
    "The original administration result was not confirmed. Preserve its operation and request intent; do not "
    "replace an uncertain change.";
// A 64-character lowercase hex version; invalid forms are derived by dropping the first character
// (63 characters) or upper-casing the first two.
const std::string V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";
// A 16-character lowercase hex image ID; the refusal cases show that 15 characters, 129 characters
// or an upper-case first character are refused.
const std::string IMAGE = "0123456789abcdef";
// Operation ID echoed into answers; the projection test expects it copied through unchanged.
const std::string OP = "0b7e6a1c-3f2d-4c5b-9a8e-1d2c3b4a5f6e";

// Records a non-fatal failure on unparsable text and returns a default `Value`, so the calling
// test keeps running and reports its own mismatch.
json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

// The expected strings throughout list keys in sorted order, so compact output is compared with
// keys sorted regardless of insertion order.
std::string compact(const json::Value& v) { return json::write_compact(v); }

// Prefixes "workspace", so case tables list only the words after it.
Words ws(std::initializer_list<std::string> rest) {
    Words out = {"workspace"};
    out.insert(out.end(), rest);
    return out;
}

// `parsed` is declared before `plan`, and members initialise in declaration order; `plan`'s
// initialiser reads `parsed`, so swapping the two declarations would read an unconstructed object.
struct Prepared {
    inventory::Parsed parsed;
    Result<std::optional<Plan>> plan;

    Prepared(const Words& args, const std::string& stdin_text, const std::string& account)
        : parsed(inventory::parse(args)), plan(run(parsed, stdin_text, account)) {}

    // Expects every line to parse as a runnable command; the reader over `stdin_text` is local to
    // this call.
    static Result<std::optional<Plan>> run(const inventory::Parsed& parsed, const std::string& stdin_text,
                                           const std::string& account) {
        EXPECT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
        io::StringReader reader(stdin_text);
        // The account is passed as text, so the module's own parsing decides what counts as valid
        // (for example "+42" is refused).
        modules::PrepareInput in{parsed.path, parsed.leaf, parsed.arguments, account, "https://portal.example", reader};
        return mail_signatures::prepare_plan(in);
    }

    // Returns the claimed plan. On an error, or when the module did not claim the command, it
    // records a failure and returns a static default `Plan`, so field assertions still run without
    // dereferencing an empty optional.
    const Plan& get() const {
        static const Plan kNone;
        if (!plan.ok()) {
            ADD_FAILURE() << plan.error().message();
            return kNone;
        }
        if (!plan.value().has_value()) {
            ADD_FAILURE() << "not claimed";
            return kNone;
        }
        return *plan.value();
    }
};

// ---------------------------------------------------------------- preparing

TEST(MailSignaturesPrepare, LeavesOtherCommandsAlone) {
    // Lines that resemble handled commands (profile export, import, bulk, plural
    // "shared-mailboxes") or belong to another area; each must give ok with no plan, leaving it to
    // another module.
    const std::vector<Words> lines = {
        ws({"mailbox", "profile", "export", "12", "--file", "p.csv"}),
        ws({"shared-mailbox", "profile", "import", "12", "--input", "p.csv"}),
        ws({"mailbox", "profile", "bulk", "12", "--input", "-", "--version", V}),
        {"dns", "zones", "list"},
        ws({"shared-mailboxes", "list", "12"}),
    };
    for (const Words& line : lines) {
        Prepared p(line, "", "42");
        ASSERT_TRUE(p.plan.ok()) << line[2] << ": " << p.plan.error().message();
        EXPECT_FALSE(p.plan.value().has_value()) << line[2];
    }
}

// One expected refusal: argument words, stdin text, exact message, and account text defaulting to
// "42".
struct Refusal {
    Words args;
    std::string input;
    std::string message;
    std::string account = "42";
};

// Every case fails during preparation, before a request exists. It covers extra or missing
// positionals, flags not accepted for that command (--all, --wait, --dry-run, --idempotency-key),
// bad image IDs, gallery names or languages, bad versions, conflicting or unknown reset fields,
// and malformed bodies such as duplicate or doubly default variants.
TEST(MailSignaturesPrepare, RefusesBeforeAnyRequest) {
    // Unquoted "--version=" spelling; `BuildsTheRequest` uses a quoted one, so both are accepted.
    const std::string v = "--version=" + V;
    const std::vector<Refusal> cases = {
        {ws({"signatures", "status", "12", "13"}), "", kUsage},
        {ws({"signatures", "status"}), "", kUsage},
        {ws({"signatures", "status", "12", "--all"}), "", kUsage},
        {ws({"signatures", "rule", "get", "12", "--wait"}), "", kUsage},
        {ws({"signatures", "settings", "get", "12", "--dry-run"}), "", kUsage},
        {ws({"signatures", "preview", "12", "--input", "-", "--idempotency-key", "key-0123456789abcdef"}),
         R"({"variant":"main"})", kUsage},
        {ws({"signatures", "image", "delete", "12", "0123456789abcde", v}), "", kUsage},
        {ws({"signatures", "image", "delete", "12", std::string(129, 'a'), v}), "", kUsage},
        {ws({"signatures", "image", "delete", "12", "A123456789abcdef", v}), "", kUsage},
        {ws({"signatures", "gallery", "import", "12", "Classic", "--language", "nl", v}), "", kUsage},
        {ws({"signatures", "gallery", "import", "12", std::string(81, 'a'), "--language", "nl", v}), "", kUsage},
        {ws({"signatures", "gallery", "import", "12", "classic", "--language", "de", v}), "", kUsage},
        {ws({"signatures", "variables", "12", "--language", "de"}), "", kUsage},
        {ws({"signatures", "enable", "12", "--version", V.substr(1)}), "", kUsage},
        {ws({"signatures", "enable", "12", "--version", "3F" + V.substr(2)}), "", kUsage},
        {ws({"signatures", "company", "reset", "12", "--all", "--field", "name", v}), "", kUsage},
        {ws({"signatures", "company", "reset", "12", v}), "", kUsage},
        {ws({"signatures", "company", "reset", "12", "--field", "fax", v}), "", kUsage},
        {ws({"signatures", "company", "set", "12", "--input", "-", v}), R"({"name":{"source":"custom"}})", kUsage},
        {ws({"signatures", "company", "set", "12", "--input", "-", v}), R"({"useAccountIban":"yes"})", kUsage},
        {ws({"signatures", "company", "set", "12", "--input", "-", v}),
         R"({"phone":{"source":"custom","value":{"display":"1","fax":"2"}}})", kUsage},
        {ws({"signatures", "company", "set", "12", "--input", "-", v}),
         R"({"tagline":{"source":"custom","value":")" + std::string(501, 't') + "\"}}", kUsage},
        {ws({"mailbox", "profile", "put", "12", "7", "--input", "-", v}), "{}", kUsage},
        {ws({"mailbox", "profile", "put", "12", "7", "--input", "-", v}), R"({"nickname":"x"})", kUsage},
        {ws({"mailbox", "profile", "get", "12", "7", "8", "9"}), "", kUsage},
        {ws({"profile-settings", "put", "12", "--input", "-", v}), R"({"selfEditable":["custom.Bad"]})", kUsage},
        {ws({"signatures", "preview", "12", "--input", "-"}), R"({"variant":"a","template":{"html":"x"}})", kUsage},
        {ws({"signatures", "preview", "12", "--input", "-"}), R"({"reply":true})", kUsage},
        {ws({"signatures", "variant", "put", "12", "--input", "-", v}),
         R"({"variants":[{"id":"a","name":"A","new":"n","default":true},{"id":"b","name":"B","new":"n","default":true}]})",
         kUsage},
        {ws({"signatures", "variant", "put", "12", "--input", "-", v}),
         R"({"variants":[{"id":"a","name":"A","new":"n"},{"id":"a","name":"B","new":"n"}]})", kUsage},
        {ws({"signatures", "testmail", "12", "--input", "-", v}), R"({"mailbox":"a@b.example"})", kUsage},
        {ws({"signatures", "testmail", "12", "--input", "-", v}),
         R"({"mailbox":"a@b.example","variant":"new","recipient_mailbox":0})", kUsage},
        {ws({"signatures", "onboarding", "put", "12", "--input", "-", v}), "{}", kUsage},
        {ws({"signatures", "onboarding", "put", "12", "--input", "-", v}), R"({"step":5})", kUsage},
        {ws({"signatures", "rule", "put", "12", "--input", "-", v}), R"({})", kUsage},
        {ws({"signatures", "settings", "put", "12", "--input", "-", v}), R"({"colour":"red"})", kUsage},
        {ws({"signatures", "validate", "12", "--input", "-", v}), R"({"html":1})", kUsage},
        {ws({"signatures", "settings", "get", "012"}), "", kId},
        {ws({"mailbox", "profile", "get", "12", "0"}), "", kId},
        {ws({"signatures", "settings", "get", "12"}), "", kId, "+42"},
        {ws({"signatures", "settings", "put", "12", "--input", "-", v}), "[]", "Input must be a JSON object."},
    };
    for (const Refusal& c : cases) {
        Prepared p(c.args, c.input, c.account);
        const std::string label = p.parsed.path + " " + c.input;
        ASSERT_FALSE(p.plan.ok()) << label;
        EXPECT_EQ(p.plan.error().message(), c.message) << label;
        // Code 2 holds for every preparation refusal, including identifier and non-object input
        // messages.
        EXPECT_EQ(p.plan.error().code(), 2) << label;
        // Refusals carry only the message and no attached problem document.
        EXPECT_FALSE(p.plan.error().problem().has_value()) << label;
    }
}

// One expected request; `body` is compact JSON text, with "" meaning no body at all.
struct Built {
    Words args;
    std::string input;
    std::string method;
    std::string path;
    std::string operation;
    std::string body;  // compact JSON, "" for none
};

TEST(MailSignaturesPrepare, BuildsTheRequest) {
    // The version is wrapped in double quotes here, yet `plan.version` is compared with bare `V`,
    // so the quotes are stripped during preparation.
    const std::string v = "--version=\"" + V + "\"";
    // Body expected from "company reset --all": each of the 13 company fields set to source
    // "account", written in sorted key order.
    const std::string all_account =
        R"({"address":{"source":"account"},"brandColor":{"source":"account"},"btw":{"source":"account"},)"
        R"("email":{"source":"account"},"iban":{"source":"account"},"kvk":{"source":"account"},)"
        R"("legalName":{"source":"account"},"locations":{"source":"account"},"logo":{"source":"account"},)"
        R"("name":{"source":"account"},"phone":{"source":"account"},"tagline":{"source":"account"},)"
        R"("website":{"source":"account"}})";
    // Enable and disable map onto settings put with an `enabled` flag, `--photo` becomes a body
    // member on image delete, and an empty `--input` value for settings put sends "{}".
    const std::vector<Built> cases = {
        {ws({"signatures", "status", "12"}), "", "GET", "/workspaces/12/signatures/status",
         "workspace.signatures.status.get", ""},
        {ws({"signatures", "enable", "12", v}), "", "PUT", "/workspaces/12/signatures/settings",
         "workspace.signatures.settings.put", R"({"enabled":true})"},
        {ws({"signatures", "disable", "12", v}), "", "PUT", "/workspaces/12/signatures/settings",
         "workspace.signatures.settings.put", R"({"enabled":false})"},
        {ws({"signatures", "template", "get", "12"}), "", "GET", "/workspaces/12/signatures/templates",
         "workspace.signatures.templates.get", ""},
        {ws({"signatures", "variables", "12", "--language", "en"}), "", "GET",
         "/workspaces/12/signatures/variables?lang=en", "workspace.signatures.variables.get", ""},
        {ws({"signatures", "image", "delete", "12", IMAGE, v, "--photo"}), "", "DELETE",
         "/workspaces/12/signatures/images/" + IMAGE, "workspace.signatures.images.delete", R"({"photo":true})"},
        {ws({"signatures", "gallery", "import", "12", "classic_2-b", "--language", "nl", "--placement", "default", v}),
         "", "POST", "/workspaces/12/signatures/gallery/classic_2-b/import", "workspace.signatures.gallery.import",
         R"({"language":"nl","placement":"default"})"},
        {ws({"signatures", "gallery", "import", "12", "classic", "--language", "en", v}), "", "POST",
         "/workspaces/12/signatures/gallery/classic/import", "workspace.signatures.gallery.import",
         R"({"language":"en"})"},
        {ws({"signatures", "company", "reset", "12", "--all", v}), "", "PUT", "/workspaces/12/signatures/company",
         "workspace.signatures.company.put", all_account},
        {ws({"signatures", "company", "reset", "12", "--field", "logo", v}), "", "PUT",
         "/workspaces/12/signatures/company", "workspace.signatures.company.put", R"({"logo":{"source":"account"}})"},
        {ws({"signatures", "preview", "12", "--input", "-"}), R"({"template":{"html":"<p>x</p>","text":null}})", "POST",
         "/workspaces/12/signatures/preview", "workspace.signatures.preview.post",
         R"({"template":{"html":"<p>x</p>","text":null}})"},
        {ws({"signatures", "settings", "put", "12", "--input", "", v}), "", "PUT", "/workspaces/12/signatures/settings",
         "workspace.signatures.settings.put", "{}"},
        {ws({"profile-settings", "put", "12", "--input", "-", v}), R"({"selfEditable":["photo","custom.team_2"]})",
         "PUT", "/workspaces/12/profile-settings", "workspace.profiles.settings.put",
         R"({"selfEditable":["photo","custom.team_2"]})"},
        {ws({"shared-mailbox", "profile", "put", "12", "7", "--input", "-", v}), R"({"firstName":"Ada"})", "PUT",
         "/workspaces/12/shared-mailboxes/7/profile", "workspace.profiles.shared-mailbox.put",
         R"({"firstName":"Ada"})"},
        {ws({"mailbox", "profile", "get", "12", "7"}), "", "GET", "/workspaces/12/mailboxes/7/profile",
         "workspace.profiles.mailbox.get", ""},
    };
    for (const Built& c : cases) {
        Prepared p(c.args, c.input, "42");
        const Plan& plan = p.get();
        EXPECT_EQ(plan.method, c.method) << p.parsed.path;
        EXPECT_EQ(plan.path, c.path) << p.parsed.path;
        EXPECT_EQ(plan.operation, c.operation) << p.parsed.path;
        EXPECT_EQ(plan.body ? compact(*plan.body) : "", c.body) << p.parsed.path;
        // Account text "42" and workspace word "12" both become integers.
        EXPECT_EQ(plan.account, 42);
        EXPECT_EQ(plan.workspace, 12);
        // Only GET requests and preview carry no version; every other plan carries `V`.
        EXPECT_EQ(plan.version, plan.method == "GET" || plan.resource == "preview" ? "" : V) << p.parsed.path;
    }
}

// Profile plans record the owner; the kind is "shared_mailbox" with an underscore although the
// command word is hyphenated, and profile-settings has no owner kind.
TEST(MailSignaturesPrepare, ProfilesNameTheirOwner) {
    Prepared p(ws({"shared-mailbox", "profile", "get", "12", "7"}), "", "42");
    const Plan& plan = p.get();
    EXPECT_EQ(plan.owner_id, 7);
    EXPECT_EQ(plan.owner_kind, "shared_mailbox");
    EXPECT_EQ(plan.resource, "profile");
    Prepared s(ws({"profile-settings", "get", "12"}), "", "42");
    EXPECT_FALSE(s.get().owner_kind.has_value());
    EXPECT_EQ(s.get().resource, "profile_settings");
}

// Uses a per-test temporary directory named from the process ID and test name, so concurrent runs
// do not share files; `TearDown` removes it.
class Upload : public ::testing::Test {
protected:
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("mail-signatures-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Writes `bytes` to `dir`/logo and prepares an image upload whose options JSON comes from
    // stdin.
    Prepared upload(const std::string& options, const std::string& mime, const std::string& bytes) {
        testing_support::put(dir / "logo", bytes);
        return Prepared(ws({"signatures", "image", "upload", "12", "--input", "-", "--file", (dir / "logo").string(),
                            "--mime", mime, "--version", V}),
                        options, "42");
    }
};

TEST_F(Upload, SendsTheFileInStandardBase64) {
    // Bytes ff fe 01 split into the 6-bit groups 63, 63, 56, 1, giving "//4B" in the standard
    // alphabet with '/' rather than '_'. The options are merged with `mime` and `content_base64`
    // into one body.
    Prepared p = upload(R"({"kind":"logo","animation":"shine","width":320})", "image/png", "\xff\xfe\x01");
    EXPECT_EQ(compact(*p.get().body),
              R"({"animation":"shine","content_base64":"//4B","kind":"logo","mime":"image/png","width":320})");
    EXPECT_EQ(p.get().operation, "workspace.signatures.images.post");
}

TEST_F(Upload, RefusesAnimatedLogosOutsideTheirRules) {
    // Refused upload options: shine with a GIF, width 321 or 0 (320 is accepted above), breathe
    // with border false or round true, an animation on a photo, "spin" with no kind, a
    // client-supplied `content_base64`, and a BMP MIME type.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"kind":"logo","animation":"shine"})", "image/gif"},
        {R"({"kind":"logo","animation":"shine","width":321})", "image/png"},
        {R"({"kind":"logo","animation":"shine","width":0})", "image/png"},
        {R"({"kind":"logo","animation":"breathe","border":false})", "image/png"},
        {R"({"kind":"logo","animation":"breathe","round":true})", "image/png"},
        {R"({"kind":"photo","animation":"breathe"})", "image/png"},
        {R"({"animation":"spin"})", "image/png"},
        {R"({"content_base64":"AA=="})", "image/png"},
        {R"({})", "image/bmp"},
    };
    for (const auto& [options, mime] : cases) {
        Prepared p = upload(options, mime, "x");
        ASSERT_FALSE(p.plan.ok()) << options << " " << mime;
        EXPECT_EQ(p.plan.error().message(), kUsage) << options << " " << mime;
    }
}

// An empty file gives the usage message. One byte over 5 MiB or a 0644 file gives the
// private-storage message. Exactly 5 MiB is accepted, so the limit includes 5*1024*1024 bytes.
TEST_F(Upload, ReadsOnlyASmallPrivateFile) {
    Prepared empty = upload("{}", "image/png", "");
    ASSERT_FALSE(empty.plan.ok());
    EXPECT_EQ(empty.plan.error().message(), kUsage);
    Prepared large = upload("{}", "image/png", std::string(5 * 1024 * 1024 + 1, 'x'));
    ASSERT_FALSE(large.plan.ok());
    EXPECT_EQ(large.plan.error().message(), kPrivate);
    // Mode 0644 grants read access to group and others.
    testing_support::put(dir / "shared", "x", 0644);
    Prepared shared(ws({"signatures", "image", "upload", "12", "--input", "-", "--file", (dir / "shared").string(),
                        "--mime", "image/png", "--version", V}),
                    "{}", "42");
    ASSERT_FALSE(shared.plan.ok());
    EXPECT_EQ(shared.plan.error().message(), kPrivate);
    Prepared full = upload("{}", "image/png", std::string(5 * 1024 * 1024, 'x'));
    EXPECT_TRUE(full.plan.ok());
}

// ---------------------------------------------------------------- the bounded copy

json::Value nested(std::size_t levels) {
    // Wraps an empty array in `levels` arrays; `nested(16)` is accepted and `nested(17)` refused,
    // which pins the depth bound.
    json::Value v = json::Value::array();
    for (std::size_t i = 0; i < levels; ++i) {
        json::Value outer = json::Value::array();
        outer.push(std::move(v));
        v = std::move(outer);
    }
    return v;
}

// With `false`, the unknown top-level "secret" is dropped, while "secret" directly under "custom"
// is kept and dropped again one level deeper. Tab, newline and CR survive in "name", and ESC
// survives as a "fields" value.
TEST(MailSignaturesSafe, KeepsOnlyKnownKeysWithinBounds) {
    auto copy = mail_signatures::safe(
        parse(R"({"name":"A\tB\nC\r","secret":"x","custom":{"secret":"kept","nested":{"secret":"dropped"}},)"
              R"("fields":{"a.b_C":"\u001b"},"employeeChangedAt":{"custom.team":"2026-01-02T03:04:05Z"}})"),
        0, false);
    ASSERT_TRUE(copy.ok());
    EXPECT_EQ(compact(*copy),
              R"({"custom":{"nested":{},"secret":"kept"},"employeeChangedAt":{"custom.team":"2026-01-02T03:04:05Z"},)"
              R"("fields":{"a.b_C":"\u001b"},"name":"A\tB\nC\r"})");
    // Both sit exactly at the bounds: 16 nesting levels and a 204800-character string.
    EXPECT_TRUE(mail_signatures::safe(nested(16), 0, false).ok());
    EXPECT_TRUE(mail_signatures::safe(json::Value(std::string(204800, 'a')), 0, false).ok());
    json::Value long_key = json::Value::object();
    long_key.set(std::string(121, 'k'), 1);
    long_key.set(std::string(120, 'k'), 2);
    // With `true`, any key is kept, but a 121-character key is dropped and a 120-character key
    // kept, leaving one member.
    auto open = mail_signatures::safe(long_key, 0, true);
    ASSERT_TRUE(open.ok());
    EXPECT_EQ(open->size(), 1u);
}

// These inputs refuse the whole copy rather than trimming it. They include one level too deep,
// ESC, DEL, NEL or NUL in "name", a 204801-character string, a hyphen in a field key, a non-string
// field value, an upper-case or non-custom "employeeChangedAt" key, and an object with 501
// members.
TEST(MailSignaturesSafe, RefusesWholeDocumentsBeyondTheBounds) {
    json::Value wide = json::Value::object();
    // Members "k0" through "k500", one more than the accepted width.
    for (int i = 0; i < 501; ++i) wide.set("k" + std::to_string(i), i);
    const std::vector<json::Value> cases = {
        nested(17),
        parse(R"({"name":"a\u001bb"})"),
        parse(R"({"name":"a\u007fb"})"),
        parse(R"({"name":"a\u0085b"})"),
        parse(R"({"name":"a\u0000b"})"),
        json::Value(std::string(204801, 'a')),
        parse(R"({"fields":{"a-b":"x"}})"),
        parse(R"({"fields":{"a":1}})"),
        parse(R"({"employeeChangedAt":{"custom.Team":"2026-01-02T03:04:05Z"}})"),
        parse(R"({"employeeChangedAt":{"name":"yesterday"}})"),
        wide,
    };
    for (const json::Value& value : cases) {
        auto copy = mail_signatures::safe(value, 0, false);
        ASSERT_FALSE(copy.ok()) << compact(value).substr(0, 80);
        EXPECT_EQ(copy.error().message(), kBad);
        EXPECT_EQ(copy.error().code(), 6);
    }
}

// ---------------------------------------------------------------- answers

std::string company_doc(const std::string& skip = "", const std::string& name_entry = "") {
    // Builds a valid company document from `company_fields()`, each field custom with null value
    // except locations, which is account with an empty array. `skip` omits one field; `name_entry`
    // replaces name's entry.
    std::string out = "{";
    for (std::string_view field : mail_signatures::company_fields()) {
        if (field == skip) continue;
        std::string entry = R"({"source":"custom","value":null})";
        if (field == "locations") entry = R"({"source":"account","value":[]})";
        if (field == "name" && !name_entry.empty()) entry = name_entry;
        // A comma precedes every entry except the first, detected by `out` holding more than "{".
        out += (out.size() > 1 ? "," : "") + json::quote(field) + ":" + entry;
    }
    return out + "}";
}

std::string answer(const std::string& resource, const std::string& document, const std::string& extra = "",
                   const std::string& action = "") {
    // `extra` is appended raw inside "data", so it must begin with a comma.
    std::string data = R"({"workspace_id":12,"version":")" + V + "\"," + json::quote(resource) + ":" + document;
    // "free":true and the operation block appear only when an action is given; the block has
    // status succeeded and an unknown "extra" member that projections must drop.
    if (!action.empty()) data += R"(,"free":true)";
    data += extra + "}";
    std::string out = R"({"data":)" + data;
    if (!action.empty())
        out += R"(,"operation":{"id":")" + OP + R"(","account_id":42,"action":")" + action +
               R"(","status":"succeeded","extra":1})";
    return out + "}";
}

struct Answered {
    Words args;
    std::string input;
    std::string answer;
    // Nonzero values are the expected error code: 4 for a mismatched operation, 6 otherwise.
    int code;  // 0: accepted
};

TEST(MailSignaturesProject, VerifiesEveryAnswer) {
    const std::string v = "--version=" + V;
    const Words enable = ws({"signatures", "enable", "12", v});
    const Words settings = ws({"signatures", "settings", "get", "12"});
    const Words gallery_default =
        ws({"signatures", "gallery", "import", "12", "classic", "--language", "nl", "--placement", "default", v});
    const Words banner = ws({"signatures", "image", "banner", "12", "--input", "-", v});
    const std::string put = "workspace.signatures.settings.put";
    const std::string gallery_ok =
        R"({"source":"classic","placement":"default","variant":{"id":"a","name":"A","new":"n","default":true}})";
    // Refused answers include a wrong workspace or malformed version and a missing resource
    // member. Others have "data" not an object, a dry-run preview for a real command, the wrong
    // owner, or a gallery variant not default, from another source or missing fields. Also
    // refused: an upper-case banner ID, images as an object, a changed image ID, a non-boolean
    // flag, missing company fields, variables without groups, duplicate variant IDs and ESC in
    // template HTML.
    const std::vector<Answered> cases = {
        {settings, "", answer("settings", R"({"enabled":true})"), 0},
        {settings, "", R"({"data":{"workspace_id":13,"version":")" + V + R"(","settings":{}}})", 6},
        {settings, "", R"({"data":{"workspace_id":12,"version":")" + V.substr(1) + R"(","settings":{}}})", 6},
        {settings, "", R"({"data":{"workspace_id":12,"version":"3F)" + V.substr(2) + R"(","settings":{}}})", 6},
        {settings, "", R"({"data":{"workspace_id":12,"version":")" + V + R"("}})", 6},
        {settings, "", R"({"data":[]})", 6},
        {enable, "", answer("settings", R"({"enabled":true})", "", put), 0},
        {enable, "", answer("settings", R"({"enabled":true})", R"(,"free":false)", ""), 6},
        {enable, "", answer("settings", R"({"enabled":true})", "", "workspace.signatures.settings.post"), 4},
        {enable, "",
         R"({"data":{"dry_run":true,"account_id":42,"action":")" + put + R"(","plan":{"workspace_id":12}}})", 6},
        {ws({"mailbox", "profile", "get", "12", "7"}), "",
         answer("profile", "{}", R"(,"owner_id":7,"owner_kind":"mailbox")"), 0},
        {ws({"mailbox", "profile", "get", "12", "7"}), "",
         answer("profile", "{}", R"(,"owner_id":7,"owner_kind":"shared_mailbox")"), 6},
        {ws({"mailbox", "profile", "get", "12", "7"}), "",
         answer("profile", "{}", R"(,"owner_id":8,"owner_kind":"mailbox")"), 6},
        {gallery_default, "", answer("gallery", gallery_ok, "", "workspace.signatures.gallery.import"), 0},
        {gallery_default, "",
         answer(
             "gallery",
             R"({"source":"classic","placement":"default","variant":{"id":"a","name":"A","new":"n","default":false}})",
             "", "workspace.signatures.gallery.import"),
         6},
        {gallery_default, "",
         answer("gallery",
                R"({"source":"modern","placement":"default","variant":{"id":"a","name":"A","new":"n","default":true}})",
                "", "workspace.signatures.gallery.import"),
         6},
        {gallery_default, "",
         answer("gallery", R"({"source":"classic","placement":"default","variant":{"id":"a","default":true}})", "",
                "workspace.signatures.gallery.import"),
         6},
        {banner, "{}", answer("banner", R"({"id":"0123456789ABCDEF"})", "", "workspace.signatures.banner.post"), 6},
        {banner, "{}", answer("banner", R"({"id":"0123456789abcdef"})", "", "workspace.signatures.banner.post"), 0},
        {ws({"signatures", "image", "list", "12"}), "", answer("images", "{}"), 6},
        {ws({"signatures", "image", "list", "12"}), "", answer("images", "[]"), 0},
        {ws({"signatures", "image", "delete", "12", IMAGE, v}), "",
         answer("images", R"({"removedFromServer":true})", R"(,"image_id":")" + IMAGE + "\"",
                "workspace.signatures.images.delete"),
         0},
        {ws({"signatures", "image", "delete", "12", IMAGE, v}), "",
         answer("images", R"({"removedFromServer":true})", R"(,"image_id":"1123456789abcdef")",
                "workspace.signatures.images.delete"),
         6},
        {ws({"signatures", "image", "delete", "12", IMAGE, v}), "",
         answer("images", R"({"removedFromServer":"yes"})", R"(,"image_id":")" + IMAGE + "\"",
                "workspace.signatures.images.delete"),
         6},
        {ws({"signatures", "company", "show", "12"}), "", answer("company", company_doc()), 0},
        {ws({"signatures", "company", "show", "12"}), "", answer("company", company_doc("logo")), 6},
        {ws({"signatures", "company", "show", "12"}), "", answer("company", company_doc("", R"({"source":"account"})")),
         6},
        {ws({"signatures", "variables", "12"}), "", answer("variables", R"({"syntax":[],"groups":[]})"), 0},
        {ws({"signatures", "variables", "12"}), "", answer("variables", R"({"syntax":[]})"), 6},
        {ws({"signatures", "variant", "list", "12"}), "",
         answer("variants", R"([{"id":"a","name":"A","new":"n"},{"id":"a","name":"B","new":"n"}])"), 6},
        {ws({"signatures", "template", "get", "12"}), "", answer("templates", R"([{"html":"\u001b[31m"}])"), 6},
    };
    for (const Answered& c : cases) {
        Prepared p(c.args, c.input, "42");
        const Plan& plan = p.get();
        auto projected = plan.project(parse(c.answer));
        const std::string label = p.parsed.path + " " + c.answer.substr(0, 160);
        if (c.code == 0) {
            EXPECT_TRUE(projected.ok()) << label << ": " << projected.error().message();
            continue;
        }
        ASSERT_FALSE(projected.ok()) << label;
        EXPECT_EQ(projected.error().code(), c.code) << label;
        // Code 4 always comes with the operation message and code 6 with the response message.
        EXPECT_EQ(projected.error().message(), c.code == 4 ? kOperation : kBad) << label;
    }
}

// A hand-built plan: with animation "shine" in the request body, a PNG answer is refused and a GIF
// accepted; with "none", PNG passes, so the rule follows the body's animation value.
TEST(MailSignaturesProject, AnimatedUploadsMustComeBackAsGif) {
    Plan plan;
    plan.resource = "images";
    plan.method = "POST";
    plan.path = "/workspaces/12/signatures/images";
    plan.operation = "workspace.signatures.images.post";
    plan.account = 42;
    plan.workspace = 12;
    plan.body = parse(R"({"animation":"shine"})");
    const std::string png = answer("images", R"({"id":"0123456789abcdef","format":"png"})", "", plan.operation);
    const std::string gif = answer("images", R"({"id":"0123456789abcdef","format":"gif"})", "", plan.operation);
    EXPECT_FALSE(plan.project(parse(png)).ok());
    EXPECT_TRUE(plan.project(parse(gif)).ok());
    plan.body = parse(R"({"animation":"none"})");
    EXPECT_TRUE(plan.project(parse(png)).ok());
}

// The projection keeps only known members: "internal" in the profile, "etc" in data and "extra" in
// the operation are dropped, and the output comes in sorted key order.
TEST(MailSignaturesProject, BuildsTheFixedProjection) {
    Prepared p(ws({"shared-mailbox", "profile", "put", "12", "7", "--input", "-", "--version", V}),
               R"({"firstName":"Ada"})", "42");
    auto projected = p.get().project(parse(answer("profile", R"({"firstName":"Ada","internal":"x"})",
                                                  R"(,"owner_id":7,"owner_kind":"shared_mailbox","etc":1)",
                                                  "workspace.profiles.shared-mailbox.put")));
    ASSERT_TRUE(projected.ok()) << projected.error().message();
    EXPECT_EQ(
        compact(*projected),
        R"({"data":{"free":true,"owner_id":7,"owner_kind":"shared_mailbox","profile":{"firstName":"Ada"},)"
        R"("version":")" +
            V +
            R"(","workspace_id":12},"operation":{"account_id":42,"action":"workspace.profiles.shared-mailbox.put",)"
            R"("id":")" +
            OP + R"(","status":"succeeded"}})");
}

// The dry-run plan accepts a preview, drops its "request" member and adds "free":true inside
// "plan". A real answer, another account, another action or a string workspace ID are refused with
// code 6. A plan without --dry-run refuses the same preview.
TEST(MailSignaturesProject, OnlyTheCommandsDryRunGivesAPreview) {
    Prepared p(ws({"signatures", "rule", "put", "12", "--input", "-", "--version", V, "--dry-run"}), R"({"rules":[]})",
               "42");
    const Plan& plan = p.get();
    ASSERT_TRUE(plan.dry_run);
    const std::string preview = R"({"data":{"dry_run":true,"account_id":42,"action":"workspace.signatures.rules.put",)"
                                R"("plan":{"workspace_id":12},"request":{"body":"x"}}})";
    auto projected = plan.project(parse(preview));
    ASSERT_TRUE(projected.ok()) << projected.error().message();
    EXPECT_EQ(compact(*projected), R"({"data":{"account_id":42,"action":"workspace.signatures.rules.put",)"
                                   R"("dry_run":true,"plan":{"free":true,"workspace_id":12}}})");
    const std::vector<std::string> refused = {
        answer("rules", "[]", "", "workspace.signatures.rules.put"),
        R"({"data":{"dry_run":true,"account_id":43,"action":"workspace.signatures.rules.put","plan":{"workspace_id":12}}})",
        R"({"data":{"dry_run":true,"account_id":42,"action":"workspace.signatures.rules.get","plan":{"workspace_id":12}}})",
        R"({"data":{"dry_run":true,"account_id":42,"action":"workspace.signatures.rules.put","plan":{"workspace_id":"12"}}})",
    };
    for (const std::string& a : refused) {
        auto r = plan.project(parse(a));
        ASSERT_FALSE(r.ok()) << a;
        EXPECT_EQ(r.error().code(), 6) << a;
    }
    Prepared real(ws({"signatures", "rule", "put", "12", "--input", "-", "--version", V}), R"({"rules":[]})", "42");
    auto r = real.get().project(parse(preview));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kBad);
}

}  // namespace
