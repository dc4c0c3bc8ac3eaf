/*
 * Tests the configuration store and the helpers that read protected JSON input. Each ConfigTest
 * gets a fresh temporary root and a store directory beneath it that does not exist until something
 * writes there; TearDown removes the whole root. The store tests cover finding the directory from
 * the environment, strict loading of the object and array forms, the exact saved layout,
 * replacement under a write lock shared by concurrent processes, and profile, endpoint and account
 * selection. The input tests cover bounded reads from stdin, private files and --set pairs.
 */
#include "state/config.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "state/mutation_identity.hpp"
#include "state/private_file.hpp"

namespace fs = std::filesystem;
using config::Config;
using config::ConfigStore;
using config::Profile;

namespace {

// Exact message texts that the tests below compare against.
const std::string kInvalid = "Invalid credential-free CLI configuration.";
const std::string kRefused = "Private storage must be the same owned regular file, without links or shared access.";
const std::string kLock = "Cannot lock private CLI storage; retry after the other process completes.";
const std::string kBadName = "Profile names may contain letters, digits, dots, underscores and dashes.";
const std::string kPinned =
    "This profile is pinned to another server. Create a separately named profile for the new endpoint.";
const std::string kAccount =
    "Select a numeric company account with --account ID or orvanta context use --account NAME.";
const std::string kSetForm = "--set must be field=value with an ordinary field name.";
const std::string kSecretSet =
    "Secret fields cannot be supplied through command-line flags, including nested JSON; use a protected JSON file "
    "or stdin.";
const std::string kNotObject = "Input must be a JSON object.";
const std::string kTrailing = "Input must be a JSON object without trailing JSON or text.";
const std::string kTooLarge = "Input exceeds the bounded API JSON limit.";

// Asserts failure and compares the exact message and exit code, 2 by default; callers pass 1 for
// local file or environment failures.
template <class R>
void expect_error(const R& r, const std::string& message, int code = 2) {
    ASSERT_FALSE(r.ok()) << "expected: " << message;
    EXPECT_EQ(r.error().message(), message);
    EXPECT_EQ(r.error().code(), code);
}

using testing_support::slurp;

using testing_support::mode_of;

// Lists directory entries by name, to show that saves leave no temporary files behind.
std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so tmpl then names the created
        // directory.
        std::string tmpl = (fs::temp_directory_path() / "orvanta-cfg-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        // dir is only a path here; several tests check that loads and refusals never create it.
        dir = root / "orvanta";
    }
    void TearDown() override { fs::remove_all(root); }

    // Writes content as config.json with the given mode, creating the directory first; the default
    // 0600 is a mode the store accepts.
    fs::path put(const std::string& content, mode_t mode = 0600) {
        fs::create_directories(dir);
        fs::path p = dir / "config.json";
        std::ofstream(p, std::ios::binary) << content;
        ::chmod(p.c_str(), mode);
        return p;
    }

    ConfigStore store() const { return ConfigStore(dir); }

    // Resolves a selection from the profile flag, endpoint flag, account flag and environment
    // value, passed in that order.
    Result<config::Selection> current(std::string_view profile, std::string_view endpoint = "",
                                      std::string_view account = "",
                                      std::optional<std::string_view> env = std::nullopt) const {
        return store().current(profile, endpoint, account, env);
    }

    fs::path root, dir;
};

TEST(ConfigLocate, DirectoryFromTheEnvironment) {
#ifndef __APPLE__
    struct Case {
        const char *xdg, *home, *pw;
        const char* expected;  // null: no directory
    };
    // XDG is used only when absolute, then HOME, then the password-database home; empty values
    // fall through, and a relative HOME with no password entry gives no directory.
    const Case cases[] = {
        {"/xdg", "/home/u", nullptr, "/xdg/orvanta"},
        {"relative", "/home/u", nullptr, "/home/u/.config/orvanta"},
        {"", "/home/u", nullptr, "/home/u/.config/orvanta"},
        {nullptr, "/home/u", "/pw", "/home/u/.config/orvanta"},
        {nullptr, nullptr, "/pw", "/pw/.config/orvanta"},
        {nullptr, "", "/pw", "/pw/.config/orvanta"},
        {nullptr, "relative", nullptr, nullptr},
        {nullptr, nullptr, "", nullptr},
        {nullptr, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto dir = ConfigStore::locate(c.xdg, c.home, c.pw);
        if (c.expected) {
            ASSERT_TRUE(dir.ok());
            EXPECT_EQ(dir->string(), c.expected);
        } else {
            expect_error(dir, "Cannot locate the user configuration directory.", 1);
        }
    }
#endif
}

TEST_F(ConfigTest, AbsentFileLoadsDefaultsAndWritesNothing) {
    auto loaded = store().load();
    ASSERT_TRUE(loaded.ok());
    // An absent file loads as the default Config, whose active profile is "default".
    EXPECT_EQ(*loaded, Config{});
    EXPECT_EQ(loaded->active, "default");

    auto sel = current("");
    ASSERT_TRUE(sel.ok());
    EXPECT_EQ(sel->profile_name, "default");
    EXPECT_EQ(sel->profile.endpoint, config::kDefaultEndpoint);
    EXPECT_EQ(sel->profile.account, "");
    // Neither the load nor the selection created the directory.
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(ConfigTest, ReadsValidDocuments) {
    struct Case {
        std::string text;
        Config expected;
    };
    // Covers the object form, the array form ["active", {name: [endpoint, account, client_id]}],
    // an empty array as defaults, and a profile named twice, where the later entry wins; a stored
    // endpoint keeps its trailing slash.
    const Case cases[] = {
        {"{}", Config{}},
        {" {\"active\": \"work\"}\n", Config{"work", {}}},
        {R"({"profiles":{"a":{"endpoint":"https://a.example","account":"12","client_id":"c"}}})",
         Config{"default", {{"a", Profile{"https://a.example", "12", "c"}}}}},
        {R"({"profiles":{"a":{"endpoint":"https://x.example"},"a":{"endpoint":"https://y.example"}}})",
         Config{"default", {{"a", Profile{"https://y.example", "", ""}}}}},
        {R"(["work",{"work":["https://a.example","7"],"b":["https://b.example","","cid"]}])",
         Config{"work", {{"work", Profile{"https://a.example", "7", ""}}, {"b", Profile{"https://b.example", "", "cid"}}}}},
        {R"([])", Config{}},
        {R"({"profiles":{"a":{"endpoint":"https://a.example/"}}})",
         Config{"default", {{"a", Profile{"https://a.example/", "", ""}}}}},
    };
    for (const auto& c : cases) {
        put(c.text);
        auto loaded = store().load();
        ASSERT_TRUE(loaded.ok()) << c.text << ": " << loaded.error().message();
        EXPECT_EQ(*loaded, c.expected) << c.text;
    }
}

TEST_F(ConfigTest, RefusesInvalidDocumentsAndLeavesThem) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"not json", kInvalid},
        {"", kInvalid},
        {"\"default\"", kInvalid},
        {"{} x", kInvalid},
        {"{}{}", kInvalid},
        {R"({"active":"a","extra":1})", kInvalid},
        {R"({"active":"a","active":"b"})", kInvalid},
        {R"({"active":null})", kInvalid},
        {R"({"profiles":[]})", kInvalid},
        {R"({"profiles":{"a":{"endpoint":"https://a.example","extra":"x"}}})", kInvalid},
        {R"({"profiles":{"a":{"endpoint":"https://a.example","account":null}}})", kInvalid},
        {R"({"profiles":{"a":{"endpoint":"https://a.example","account":12}}})", kInvalid},
        {R"({"profiles":{"a":{"account":"12"}}})", kInvalid},
        {R"({"profiles":{"a":{"endpoint":"https://a.example","endpoint":"https://a.example"}}})", kInvalid},
        {R"({"profiles":{"a":{"endpoint":"https://a.example","\u0065ndpoint":"https://a.example"}}})", kInvalid},
        {R"({"profiles":{"a":[]}})", kInvalid},
        {R"({"profiles":{"a":["https://a.example","1","c","x"]}})", kInvalid},
        {R"({"profiles":{"a":["https://a.example",1]}})", kInvalid},
        {R"(["a",{},"x"])", kInvalid},
        {"{\"active\":\"\xff\"}", kInvalid},
        {R"({"active":"-bad"})", "Invalid profile name."},
        {R"({"profiles":{"a b":{"endpoint":"https://a.example"}}})", "Invalid profile name."},
        {R"({"profiles":{"a":{"endpoint":"http://a.example"}}})",
         "HTTPS is required; HTTP is allowed only on a numeric loopback address for local development."},
        {R"({"profiles":{"a":{"endpoint":"https://a.example/x"}}})",
         "Endpoint must be an HTTPS origin without credentials, path, query or fragment."},
    };
    for (const auto& c : cases) {
        fs::path p = put(c.text);
        expect_error(store().load(), c.message);
        // Selection reads the same file and fails with the same message, and the file keeps its
        // bytes.
        expect_error(current("a"), c.message);
        EXPECT_EQ(slurp(p), c.text);
    }
}

TEST_F(ConfigTest, RefusesUnsafeConfigFiles) {
    const std::string text = R"({"active":"a"})";
    // A file that others can read is refused, and its mode is left unchanged.
    fs::path p = put(text, 0644);
    expect_error(store().load(), kRefused);
    EXPECT_EQ(slurp(p), text);
    EXPECT_EQ(mode_of(p), 0644u);

    fs::remove(p);
    fs::path real = root / "elsewhere.json";
    std::ofstream(real) << text;
    ::chmod(real.c_str(), 0600);
    // A symbolic link to a private file is refused too, and the link stays in place.
    fs::create_symlink(real, p);
    expect_error(store().load(), kRefused);
    EXPECT_TRUE(fs::is_symlink(p));

    fs::remove(p);
    // The limit is 1048576 bytes: 1048577 spaces, or 1048575 spaces plus "{}", are refused, while
    // 1048574 spaces plus "{}", exactly 1048576 bytes, loads.
    put(std::string(1048577, ' '));
    expect_error(store().load(), kRefused);
    put(std::string(1048575, ' ') + "{}");
    expect_error(store().load(), kRefused);
    put(std::string(1048574, ' ') + "{}");
    EXPECT_TRUE(store().load().ok());
}

TEST_F(ConfigTest, SaveWritesTheExactLayoutAtomically) {
    Config config;
    config.active = "work";
    config.profiles["work"] = Profile{"https://portal.example.test", "12", "cli-1"};
    config.profiles["b"] = Profile{"https://b.example", "", ""};
    config.profiles["z"] = Profile{"http://127.0.0.1:8080", "", "c\"q"};
    ASSERT_TRUE(store().save(config).ok());

    fs::path p = dir / "config.json";
    // Profiles are written sorted by name with endpoint first, an empty account or client_id is
    // left out, and the file has no trailing newline.
    EXPECT_EQ(slurp(p),
              "{\n"
              "  \"active\": \"work\",\n"
              "  \"profiles\": {\n"
              "    \"b\": {\n"
              "      \"endpoint\": \"https://b.example\"\n"
              "    },\n"
              "    \"work\": {\n"
              "      \"endpoint\": \"https://portal.example.test\",\n"
              "      \"account\": \"12\",\n"
              "      \"client_id\": \"cli-1\"\n"
              "    },\n"
              "    \"z\": {\n"
              "      \"endpoint\": \"http://127.0.0.1:8080\",\n"
              "      \"client_id\": \"c\\\"q\"\n"
              "    }\n"
              "  }\n"
              "}");
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_EQ(mode_of(dir), 0700u);
    // After a save the directory holds only the file and its write lock; no temporary file
    // remains.
    EXPECT_EQ(entries(dir), (std::set<std::string>{"config.json", "config-write.lock"}));
    auto loaded = store().load();
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(*loaded, config);

    // Bytes that are not UTF-8 (an account flag can carry any) must not
    // leave a file that no later load accepts.
    config.profiles["work"].account = "1\xff";
    struct stat before, after;
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    ASSERT_TRUE(store().save(config).ok());
    ASSERT_EQ(::stat(p.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "a save renames a new file into place";
    loaded = store().load();
    ASSERT_TRUE(loaded.ok());
    // The byte 0xff is saved as U+FFFD, whose UTF-8 form is EF BF BD, so the file still loads.
    EXPECT_EQ(loaded->profiles.at("work").account, "1\xef\xbf\xbd");

    ASSERT_TRUE(store().save(Config{}).ok());
    // An empty profile map is still written, as an empty object.
    EXPECT_EQ(slurp(p), "{\n  \"active\": \"default\",\n  \"profiles\": {}\n}");
    EXPECT_EQ(entries(dir), (std::set<std::string>{"config.json", "config-write.lock"}));
}

TEST_F(ConfigTest, SaveRefusesToReplaceAnUnsafeFile) {
    fs::path p = put("{}", 0644);
    // The replacement is refused and the file keeps its content, though the lock file is created.
    expect_error(store().save(Config{"x", {}}), kRefused);
    EXPECT_EQ(slurp(p), "{}");
    EXPECT_EQ(entries(dir), (std::set<std::string>{"config.json", "config-write.lock"}));
}

TEST_F(ConfigTest, ProfileNames) {
    struct Case {
        std::string name;
        bool valid;
    };
    // Valid names are 1 to 64 ASCII letters, digits, dots, underscores and dashes, and do not
    // start with a dot, underscore or dash.
    const Case cases[] = {
        {"a", true},          {"0", true},           {"a-b.c_d", true},  {std::string(64, 'p'), true},
        {std::string(65, 'p'), false}, {"-a", false}, {".a", false},     {"_a", false},
        {"a b", false},       {"a/b", false},        {"caf\xc3\xa9", false}, {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(config::valid_profile_name(c.name), c.valid) << c.name;
        // An empty name stands for no profile flag, so it is not passed to selection.
        if (c.name.empty()) continue;
        auto sel = current(c.name);
        if (c.valid)
            EXPECT_TRUE(sel.ok()) << c.name;
        else
            expect_error(sel, kBadName);
    }
}

TEST_F(ConfigTest, ProfileSelectionOrder) {
    put(R"({"active":"act","profiles":{"act":{"endpoint":"https://act.example"},"env":{"endpoint":"https://env.example"},"flag":{"endpoint":"https://flag.example"}}})");
    struct Case {
        std::string flag;
        std::optional<std::string_view> env;
        std::string expected;
    };
    // The flag wins over the environment, which wins over the active profile; an empty environment
    // value counts as unset.
    const Case cases[] = {
        {"flag", "env", "flag"},
        {"", "env", "env"},
        {"", std::nullopt, "act"},
        {"", "", "act"},
    };
    for (const auto& c : cases) {
        auto sel = current(c.flag, "", "", c.env);
        ASSERT_TRUE(sel.ok());
        EXPECT_EQ(sel->profile_name, c.expected);
        EXPECT_EQ(sel->profile.endpoint, "https://" + c.expected + ".example");
    }
    expect_error(current("", "", "", "bad name"), kBadName);
    // A name that is not text is refused, not replaced by the active profile.
    expect_error(current("", "", "", "\xff"), kBadName);
    expect_error(current("", "", "", "env\xc3"), kBadName);
}

TEST_F(ConfigTest, EndpointFlagAndPinning) {
    const std::string text =
        R"({"profiles":{"work":{"endpoint":"https://portal.example.test","account":"5","client_id":"cid"}}})";
    fs::path p = put(text);

    // A trailing slash on the flag still matches the stored origin, but a host in other letter
    // case is refused as another server.
    auto same = current("work", "https://portal.example.test/");
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same->profile, (Profile{"https://portal.example.test", "5", "cid"}));

    expect_error(current("work", "https://other.example.test"), kPinned);
    expect_error(current("work", "https://Portal.example.test"), kPinned);
    expect_error(current("work", "http://portal.example.test"),
                 "HTTPS is required; HTTP is allowed only on a numeric loopback address for local development.");

    // An unknown profile with an endpoint flag is selected with its origin minus the trailing
    // slash, yet is neither added to the config nor written to disk.
    auto fresh = current("new", "http://127.0.0.1:9000/", "44");
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh->profile_name, "new");
    EXPECT_EQ(fresh->profile, (Profile{"http://127.0.0.1:9000", "44", ""}));
    EXPECT_EQ(fresh->config.profiles.count("new"), 0u);
    EXPECT_EQ(slurp(p), text);
}

TEST_F(ConfigTest, SelectedAccountIsCanonical) {
    put(R"({"profiles":{"lead":{"endpoint":"https://a.example","account":"007"},"named":{"endpoint":"https://a.example","account":"acme"}}})");
    struct Case {
        std::string profile, account_flag, expected;
    };
    // A stored account is read in its canonical form; a flag that is no
    // number at all is left for the commands' own account checks.
    const Case cases[] = {
        {"lead", "", "7"},      {"lead", "12", "12"},    {"named", "", "acme"},
        {"lead", "0", "0"},     {"lead", "-1", "-1"},    {"lead", "18446744073709551615", "18446744073709551615"},
        {"lead", "acme", "acme"}, {"lead", "18446744073709551616", "18446744073709551616"},
    };
    for (const auto& c : cases) {
        auto sel = current(c.profile, "", c.account_flag);
        ASSERT_TRUE(sel.ok());
        EXPECT_EQ(sel->profile.account, c.expected) << c.account_flag;
        // The stored profile keeps its text; only the selection is canonical.
        EXPECT_EQ(sel->config.profiles.at("lead").account, "007");
    }
    auto sel = current("lead");
    ASSERT_TRUE(sel.ok());
    // The path takes the canonical "7", not the stored "007".
    auto path = config::account_path(sel->profile.account, "/dns/zones");
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, "/api/v1/accounts/7/dns/zones");
}

// A number typed in another spelling is refused, with the spelling to use.
TEST_F(ConfigTest, AccountFlagInAnotherSpellingIsRefused) {
    // Each pair is a flag and its canonical spelling, which the message quotes back.
    const std::pair<const char*, const char*> cases[] = {
        {"042", "42"}, {"+42", "42"}, {"007", "7"}, {"+0012", "12"}, {"018446744073709551615", "18446744073709551615"},
    };
    for (const auto& [flag, canonical] : cases) {
        expect_error(current("lead", "", flag), std::string("Account must be a canonical decimal id such as ") +
                                                    canonical + " (not " + flag + "). No request was submitted.");
    }
    // The refusal happens without creating the directory.
    EXPECT_FALSE(fs::exists(dir));
}

TEST(ConfigAccounts, NumericAccountAndAccountPath) {
    struct Case {
        std::string account;
        bool numeric;
    };
    // Accepts a leading plus and leading zeros up to 18446744073709551615, the largest 64-bit
    // unsigned value; refuses zero in any spelling, minus, repeated plus, spaces, letters and
    // larger values.
    const Case cases[] = {
        {"1", true},   {"+12", true},  {"007", true}, {"18446744073709551615", true},
        {"0", false},  {"+0", false},  {"000", false}, {"-1", false}, {"1a", false}, {"", false},
        {"+", false},  {"++1", false}, {" 1", false}, {"18446744073709551616", false},
        {"99999999999999999999", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(config::numeric_account(c.account), c.numeric) << c.account;
        auto path = config::account_path(c.account, "/dns/zones");
        if (c.numeric) {
            ASSERT_TRUE(path.ok());
            // The account text goes into the path as given, so "+12" yields
            // "/api/v1/accounts/+12/dns/zones".
            EXPECT_EQ(*path, "/api/v1/accounts/" + c.account + "/dns/zones");
        } else {
            expect_error(path, kAccount);
        }
    }
    // A resource path must start with a slash, and an encoded slash as %2F is refused.
    expect_error(config::account_path("12", "dns"),
                 "API path must be an absolute path on the configured Orvanta server.");
    expect_error(config::account_path("12", "/a/%2F"), "Provide a single safe resource ID.");
    // The account is checked first: "x" with a bad path gets the account message.
    expect_error(config::account_path("x", "dns"), kAccount);
}

TEST(ConfigKeys, CredentialKey) {
    // Fixed expected keys that the function must keep producing; changing only the client_id
    // changes the key.
    EXPECT_EQ(config::credential_key("default", Profile{"https://portal.example.test", "9", ""}),
              "c8198dfe349bd0fc8a6ccbc6da1b66e0e1eb5c873676fbe970430045bb1484ae");
    EXPECT_EQ(config::credential_key("work", Profile{"https://portal.example.test", "", "cli-123"}),
              "656a0d7b42f7b5a626ca9c6ea5dfd7b02f4efb11de6cb7a3b24c6e6595cd8c8e");
    EXPECT_NE(config::credential_key("work", Profile{"https://portal.example.test", "", "cli-124"}),
              config::credential_key("work", Profile{"https://portal.example.test", "", "cli-123"}));
}

TEST_F(ConfigTest, AtomicWrite) {
    // Empty names, names holding separators, and dot names are refused before the directory is
    // created.
    for (const char* name : {"", "a/b", "a\\b", ".", ".."})
        expect_error(store().atomic_write(name, "x"), "Invalid configuration filename.");
    EXPECT_FALSE(fs::exists(dir));

    const std::string journal = "registrar-sync-" + std::string(64, 'c') + ".json";
    ASSERT_TRUE(store().atomic_write(journal, "one").ok());
    ASSERT_TRUE(store().atomic_write(journal, "two").ok());
    EXPECT_EQ(slurp(dir / journal), "two");
    EXPECT_EQ(mode_of(dir / journal), 0600u);
    // Unlike save, atomic_write leaves only the written file, with no lock file.
    EXPECT_EQ(entries(dir), std::set<std::string>{journal});

    std::ofstream(dir / "notes.txt") << "keep";
    ::chmod((dir / "notes.txt").c_str(), 0600);
    // A file created outside the store is refused although its mode is 0600, and it keeps its
    // content.
    expect_error(store().atomic_write("notes.txt", "x"), kRefused);
    EXPECT_EQ(slurp(dir / "notes.txt"), "keep");
}

TEST_F(ConfigTest, MetadataExists) {
    fs::create_directories(dir);
    std::ofstream(dir / "file") << "x";
    fs::create_symlink(dir / "nothing", dir / "dangling");
    struct Case {
        fs::path path;
        bool exists;
    };
    // A dangling link counts as existing, so the link itself is examined, not its target.
    const Case cases[] = {{dir / "file", true}, {dir, true}, {dir / "dangling", true}, {dir / "missing", false}};
    for (const auto& c : cases) {
        auto r = config::metadata_exists(c.path);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, c.exists) << c.path;
    }
    // A path beneath a regular file cannot be examined, so the result is an error with code 1, not
    // false.
    expect_error(config::metadata_exists(dir / "file" / "below"),
                 "The local file operation could not be completed safely.", 1);
}

TEST_F(ConfigTest, UpdateAppliesTheChangeToTheCurrentFile) {
    put(R"({"profiles":{"a":{"endpoint":"https://a.example"}}})");
    // update applies the change to what the file currently holds and saves the result.
    ASSERT_TRUE(store()
                    .update([](Config& c) {
                        c.profiles["b"] = Profile{"https://b.example", "3", ""};
                        c.active = "b";
                        return ok_status();
                    })
                    .ok());
    auto loaded = store().load();
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->active, "b");
    EXPECT_EQ(loaded->profiles.size(), 2u);

    const std::string before = slurp(dir / "config.json");
    // A failing callback has its error returned, and the file stays as it was even though the
    // callback cleared the profiles.
    expect_error(store().update([](Config& c) -> Status {
        c.profiles.clear();
        return error::Error(2, "Unknown profile. Create one with login --profile NAME.");
    }),
                 "Unknown profile. Create one with login --profile NAME.");
    EXPECT_EQ(slurp(dir / "config.json"), before);

    put("{broken");
    // A broken file is reported as invalid and is not overwritten with the callback's result.
    expect_error(store().update([](Config&) { return ok_status(); }), kInvalid);
    EXPECT_EQ(slurp(dir / "config.json"), "{broken");
}

// Eight processes add eight different profiles at the same moment; every one
// of them must survive in a valid file.
TEST_F(ConfigTest, ConcurrentUpdatesAllSurvive) {
    constexpr int kProcesses = 8;
    // The file exists before the children start, so each child updates a valid document.
    ASSERT_TRUE(store().save(Config{}).ok());
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            char byte;
            // Every child blocks here until the parent closes the pipe.
            (void)!::read(gate[0], &byte, 1);
            // Each child adds profile p0 to p7 with account i + 1, then leaves through _exit,
            // which skips static destructors and atexit handlers in the forked copy.
            auto done = ConfigStore(dir).update([i](Config& c) {
                c.profiles["p" + std::to_string(i)] =
                    Profile{"https://p" + std::to_string(i) + ".example", std::to_string(i + 1), ""};
                return ok_status();
            });
            ::_exit(done.ok() ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    // The parent has just closed both pipe ends, which releases all children together; each must
    // exit with status 0.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto loaded = store().load();
    ASSERT_TRUE(loaded.ok());
    // All eight profiles present shows that no update overwrote another.
    ASSERT_EQ(loaded->profiles.size(), static_cast<std::size_t>(kProcesses));
    for (int i = 0; i < kProcesses; ++i)
        EXPECT_EQ(loaded->profiles.at("p" + std::to_string(i)).account, std::to_string(i + 1));
    EXPECT_EQ(entries(dir), (std::set<std::string>{"config.json", "config-write.lock"}));
}

TEST_F(ConfigTest, SaveWaitsFifteenSecondsForTheWriteLock) {
    fs::path p = put(R"({"active":"old"})");
    // The test holds the write lock itself, so the save below can never take it.
    auto holder = private_file::PrivateLock::acquire(dir / "config-write.lock", std::chrono::seconds(1));
    ASSERT_TRUE(holder.ok());
    auto start = std::chrono::steady_clock::now();
    expect_error(store().save(Config{"new", {}}), kLock);
    auto waited = std::chrono::steady_clock::now() - start;
    // The save gives up after 15 seconds of waiting; the bound of 17 allows for scheduling delay.
    EXPECT_GE(waited, std::chrono::seconds(15));
    EXPECT_LT(waited, std::chrono::seconds(17));
    EXPECT_EQ(slurp(p), R"({"active":"old"})");
}

// ---- Protected JSON input ----

class FailingReader final : public io::Reader {
public:
    // Fails every read and counts calls, to show whether input was read at all.
    Result<std::size_t> read(char*, std::size_t) override {
        ++calls;
        return error::Error::io();
    }
    int calls = 0;
};

// "-" selects the reader as standard input, with no --set pairs.
Result<json::Value> from_stdin(const std::string& input, std::uint64_t bound = config::kInputBound1MiB) {
    io::StringReader reader(input);
    return config::input_body_bounded(reader, "-", {}, bound);
}

// An empty file argument with only --set pairs builds the body from the pairs alone.
Result<json::Value> with_sets(const std::vector<std::string>& sets) {
    io::StringReader reader("");
    return config::input_body_bounded(reader, "", sets, config::kInputBound1MiB);
}

TEST(ProtectedInput, StandardInput) {
    struct Case {
        std::string input;
        std::string expected;  // compact JSON, or the error message
        bool ok;
    };
    // Empty or whitespace-only input becomes {}, but a form feed before a document is a parse
    // error; 127 levels of nesting still parse, so that array gets the non-object message, while
    // 128 fails parsing and gets the malformed-input message.
    const Case cases[] = {
        {"", "{}", true},
        {" \t\n\f\r", "{}", true},
        {" {\"b\":[true,null]} \n", "{\"b\":[true,null]}", true},
        {"[]", kNotObject, false},
        {"12", kNotObject, false},
        {"{}{}", kTrailing, false},
        {"{} x", kTrailing, false},
        {"\f{}", kTrailing, false},
        {"{\"a\":\"\xff\"}", kTrailing, false},
        {std::string(127, '[') + std::string(127, ']'), kNotObject, false},
        {std::string(128, '[') + std::string(128, ']'), kTrailing, false},
    };
    for (const auto& c : cases) {
        auto r = from_stdin(c.input);
        if (c.ok) {
            ASSERT_TRUE(r.ok()) << c.input;
            EXPECT_EQ(json::write_compact(*r), c.expected);
        } else {
            expect_error(r, c.expected);
        }
    }
}

TEST(ProtectedInput, SizeBounds) {
    for (std::uint64_t bound : {config::kInputBound1MiB, config::kInputBound3MiB, config::kInputBoundImages}) {
        // The wrapper {"a":"..."} adds 8 bytes, so the body is exactly bound bytes; one extra
        // space makes it too large.
        std::string body = "{\"a\":\"" + std::string(bound - 8, 'x') + "\"}";
        ASSERT_EQ(body.size(), bound);
        EXPECT_TRUE(from_stdin(body, bound).ok()) << bound;
        expect_error(from_stdin(body + " ", bound), kTooLarge);
    }
    FailingReader untouched;
    // An unsupported bound is refused before the reader is touched.
    expect_error(config::input_body_bounded(untouched, "-", {}, 2000000), "Unsupported API JSON input bound.");
    EXPECT_EQ(untouched.calls, 0);
    FailingReader failing;
    // A failing read gives the local file error with code 1.
    expect_error(config::input_body_bounded(failing, "-", {}, config::kInputBound1MiB),
                 "The local file operation could not be completed safely.", 1);
}

TEST(ProtectedInput, SetPairs) {
    struct Case {
        std::vector<std::string> sets;
        std::string expected;
        bool ok;
    };
    // A value that parses as JSON after trimming keeps its type, so " 12 " becomes 12, and other
    // text such as "1 2" stays a string. The cases refuse names starting with a digit or
    // underscore and names with dashes, dots or brackets; a later pair for the same name wins.
    // Secret names are refused at any depth, but a name merely containing one, zipcode, is
    // accepted.
    const Case cases[] = {
        {{}, "{}", true},
        {{"name=abc"}, R"({"name":"abc"})", true},
        {{"count=5"}, R"({"count":5})", true},
        {{"count=5.0"}, R"({"count":5.0})", true},
        {{"flag=true"}, R"({"flag":true})", true},
        {{"none=null"}, R"({"none":null})", true},
        {{"note="}, R"({"note":""})", true},
        {{"a=b=c"}, R"({"a":"b=c"})", true},
        {{"list=[1]"}, R"({"list":[1]})", true},
        {{"obj={\"a\":1}"}, R"({"obj":{"a":1}})", true},
        {{"pad= 12 "}, R"({"pad":12})", true},
        {{"two=1 2"}, R"({"two":"1 2"})", true},
        {{"x_1=a", "x_1=b"}, R"({"x_1":"b"})", true},
        {{"=x"}, kSetForm, false},
        {{"1a=x"}, kSetForm, false},
        {{"a-b=x"}, kSetForm, false},
        {{"x"}, kSetForm, false},
        {{"a.b=1"}, kSetForm, false},
        {{"a[0]=1"}, kSetForm, false},
        {{"_a=1"}, kSetForm, false},
        {{"ok=1", "password=x"}, kSecretSet, false},
        {{"clientSecret=x"}, kSecretSet, false},
        {{"code=x"}, kSecretSet, false},
        {{"meta={\"list\":[{\"api_key\":1}]}"}, kSecretSet, false},
        {{"meta=[[{\"otp\":\"1\"}]]"}, kSecretSet, false},
        {{"meta={\"zipcode\":\"1\"}"}, R"({"meta":{"zipcode":"1"}})", true},
    };
    for (const auto& c : cases) {
        auto r = with_sets(c.sets);
        if (c.ok) {
            ASSERT_TRUE(r.ok()) << c.sets.front();
            EXPECT_EQ(json::write_compact(*r), c.expected);
        } else {
            expect_error(r, c.expected);
        }
    }
}

// A member named twice is refused wherever the document comes from, at any
// depth, with the message malformed input gets; a --set value that only reads
// by merging such members is refused rather than merged or sent as text.
TEST_F(ConfigTest, RepeatedMembersAreRefused) {
    struct Case {
        std::string document;
        std::string set_message;  // what the same text gets as a --set value
    };
    // The --set message is the secret-field one when the document holds a secret name, otherwise
    // the form message.
    const Case cases[] = {
        {R"({"username":"a","username":"b","password":"p"})", kSecretSet},
        {R"({"a":1,"a":1})", kSetForm},
        {R"({"a":{"b":1,"c":2,"b":3}})", kSetForm},
        {R"({"a":[{"x":null},{"x":1,"x":2}]})", kSetForm},
        {R"({"a":{"list":[{"api_key":1,"api_key":2}]}})", kSecretSet},
        {R"({"\u0061":1,"a":2})", kSetForm},  // the same name, spelled otherwise
    };
    fs::create_directories(dir);
    const fs::path file = dir / "doc.json";
    io::StringReader unused("");
    for (const Case& c : cases) {
        // Standard input and a private file both report the repeat with the malformed-input
        // message.
        expect_error(from_stdin(c.document), kTrailing);
        std::ofstream(file, std::ios::trunc) << c.document;
        ::chmod(file.c_str(), 0600);
        expect_error(config::input_body_bounded(unused, file.string(), {}, config::kInputBound1MiB), kTrailing);
        expect_error(with_sets({"meta=" + c.document}), c.set_message);
    }
    // Distinct names stay accepted, also when one repeats at another depth.
    auto same_name_apart = from_stdin(R"({"a":{"a":1},"b":[{"a":2},{"a":3}]})");
    ASSERT_TRUE(same_name_apart.ok());
    EXPECT_EQ(json::write_compact(*same_name_apart), R"({"a":{"a":1},"b":[{"a":2},{"a":3}]})");
    auto set = with_sets({R"(meta={"a":{"a":1}})"});
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(json::write_compact(*set), R"({"meta":{"a":{"a":1}}})");
}

TEST_F(ConfigTest, InputFromPrivateFile) {
    fs::create_directories(dir);
    fs::path file = dir / "body.json";
    std::ofstream(file) << R"({"name":"file","keep":1})";
    ::chmod(file.c_str(), 0600);
    io::StringReader unused("");
    // The --set pair replaces the file's name member, and the file's other members are kept.
    auto body = config::input_body_bounded(unused, file.string(), {"name=flag"}, config::kInputBound1MiB);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(json::write_compact(*body), R"({"keep":1,"name":"flag"})");

    ::chmod(file.c_str(), 0644);
    // Shared access, a link, an oversized file and a missing file all get the storage message, not
    // a size or parse error.
    expect_error(config::input_body_bounded(unused, file.string(), {}, config::kInputBound1MiB), kRefused);
    ::chmod(file.c_str(), 0600);
    fs::create_symlink(file, dir / "link.json");
    expect_error(config::input_body_bounded(unused, (dir / "link.json").string(), {}, config::kInputBound1MiB),
                 kRefused);
    fs::path big = dir / "big.json";
    std::ofstream(big) << std::string(config::kInputBound1MiB + 1, ' ');
    ::chmod(big.c_str(), 0600);
    expect_error(config::input_body_bounded(unused, big.string(), {}, config::kInputBound1MiB), kRefused);
    expect_error(config::input_body_bounded(unused, (dir / "missing.json").string(), {}, config::kInputBound1MiB),
                 kRefused);
}

TEST(ProtectedInput, InputLimit) {
    struct Case {
        bool original;
        std::string method, path;
        std::uint64_t limit;
    };
    // Only an original POST, in any letter case, to exactly /workspaces/ID/signatures/images with
    // a canonical ID from 1 to 9223372036854775807 gets 7100000; other original requests get
    // 3145728 and non-original ones 1048576.
    const Case cases[] = {
        {false, "POST", "/workspaces/12/signatures/images", 1048576},
        {false, "GET", "/dns/zones", 1048576},
        {true, "post", "/workspaces/12/signatures/images", 7100000},
        {true, "POST", "/workspaces/12/signatures/images", 7100000},
        {true, "pOsT", "/workspaces/9223372036854775807/signatures/images", 7100000},
        {true, "POST", "/workspaces/9223372036854775808/signatures/images", 3145728},
        {true, "POST", "/workspaces/012/signatures/images", 3145728},
        {true, "POST", "/workspaces/+12/signatures/images", 3145728},
        {true, "POST", "/workspaces/0/signatures/images", 3145728},
        {true, "POST", "/workspaces//signatures/images", 3145728},
        {true, "POST", "/workspaces/12/signatures/images/", 3145728},
        {true, "PUT", "/workspaces/12/signatures/images", 3145728},
        {true, "POST", "/dns/zones", 3145728},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mutation_identity::input_limit(c.original, c.method, c.path), c.limit) << c.method << c.path;
}

TEST(ProtectedInput, EraseAndSecretFields) {
    auto parsed = json::parse(R"({"a":["x","y",{"b":"z"}],"n":1,"s":"text"})");
    ASSERT_TRUE(parsed.ok());
    json::Value v = std::move(parsed).take();
    EXPECT_FALSE(config::has_secret_fields(v));
    // erase_json empties objects and clears strings, while numbers keep their value.
    config::erase_json(v);
    EXPECT_EQ(json::write_compact(v), "{}");

    json::Value s("secret text");
    config::erase_json(s);
    EXPECT_TRUE(s.is_string());
    EXPECT_EQ(s.as_string(), "");
    json::Value n = *json::Value::number("12");
    config::erase_json(n);
    EXPECT_EQ(json::write_compact(n), "12");

    auto nested = json::parse(R"([1,{"items":[{"Refresh_Token":"x"}]}])");
    ASSERT_TRUE(nested.ok());
    // The secret check looks through arrays and objects at any depth and matches "Refresh_Token"
    // despite its letter case.
    EXPECT_TRUE(config::has_secret_fields(*nested));
}

TEST(ProtectedInput, RandomHex) {
    EXPECT_EQ(config::hex(std::string("\x00\xff", 2)), "00ff");
    // hex writes two lowercase digits per byte, and random_hex(0) is empty.
    EXPECT_EQ(config::random_hex(0).value(), "");
    for (std::size_t n : {16u, 24u, 300u}) {
        auto r = config::random_hex(n);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->size(), 2 * n);
        EXPECT_EQ(r->find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    // Two draws of 16 random bytes differ.
    EXPECT_NE(config::random_hex(16).value(), config::random_hex(16).value());
}

}  // namespace
