/*
 * Exercises the admin users and companies module at three levels. First come the standalone checks
 * for ids, text, input documents and records. Next is prepare_plan, which turns a parsed command
 * line and stdin into an optional PeoplePlan. Last are PeoplePlan::project and next, which hold a
 * portal answer to the plan and reduce it. Projection tests mostly build a PeoplePlan by hand
 * through list_plan or change, so each answer rule can be reached without a command line. A
 * refusal must carry kInvalid with code 2 and no problem detail, while a malformed input document
 * keeps its own message, and paths outside the module yield ok with no plan.
 */
#include "modules/admin_people/admin_people.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/inventory.hpp"
#include "core/io.hpp"
#include "core/json.hpp"

namespace {

using admin_people::Kind;
using admin_people::PeoplePlan;
using Words = std::vector<std::string>;

// The one message every refusal in this file is expected to carry.
const std::string kInvalid =
    "Read the exact modern company or human target and current version. Use protected JSON and the explicit target "
    "confirmation; personal identity changes and recovery links cannot use profile administration.";
// V is the version of records and the etag value; U and U2 are delivery ids, U also serving as the
// --replace-delivery value.
const std::string V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";
const std::string U = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string U2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A parse failure is recorded, but an empty Value is returned so the caller keeps running.
json::Value parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? std::move(r).take() : json::Value();
}

std::string compact(const json::Value& v) { return json::write_compact(v); }

// An empty replacement removes the key; anything else is parsed as JSON and set, so "null" sets a
// JSON null rather than removing the member.
json::Value with(json::Value value, const std::string& key, std::string_view replacement) {
    if (replacement.empty()) {
        value.erase(key);
    } else {
        value.set(key, parse(replacement));
    }
    return value;
}

// Repeats one n times: chars(100, "\xc3\xa9") is 200 bytes but 100 characters, which lets tests
// tell a byte limit from a character limit.
std::string chars(std::size_t n, const std::string& one = "a") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += one;
    return out;
}

// The plan is an optional here, and the stdin reader is a local of run, alive only while
// prepare_plan runs.
struct Prepared {
    inventory::Parsed parsed;
    Result<std::optional<PeoplePlan>> plan;

    // parsed is declared before plan, so it is ready when run builds the plan from it; the account
    // defaults to "42".
    Prepared(const Words& args, const std::string& stdin_text = "", const std::string& account = "42")
        : parsed(inventory::parse(args)), plan(run(stdin_text, account)) {}

private:
    Result<std::optional<PeoplePlan>> run(const std::string& stdin_text, const std::string& account) {
        EXPECT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << parsed.text;
        io::StringReader reader(stdin_text);
        // The parsed path, leaf and arguments go in unchanged; only PathsThatAreNotTheModules
        // offers other paths.
        modules::PrepareInput in{parsed.path, parsed.leaf, parsed.arguments, account, "https://portal.example", reader};
        return admin_people::prepare_plan(in);
    }
};

// Both helpers prefix the group words so cases name only the verb and what follows.
Words users(Words rest) {
    Words out = {"admin", "users"};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}
Words companies(Words rest) {
    Words out = {"admin", "companies"};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// A refusal must exit with code 2, use kInvalid and carry no problem object.
void expect_invalid(const error::Error& e) {
    EXPECT_EQ(e.code(), 2);
    EXPECT_EQ(e.message(), kInvalid);
    EXPECT_FALSE(e.problem().has_value());
}

// --- value checks -------------------------------------------------------------

TEST(AdminPeopleValues, CanonicalIds) {
    // A value of -1 marks a refusal. Only plain decimal digits pass: no sign, leading zero, space
    // or fraction. "0" passes only when zero is allowed, "-0" never, and 9223372036854775807
    // passes while the next integer fails.
    struct Case {
        std::string text;
        bool zero_allowed;
        long long value;  // -1: refused
    };
    const Case cases[] = {
        {"", true, -1},   {"+5", false, -1}, {"05", false, -1}, {"-0", true, -1},
        {"-1", true, -1}, {"0", false, -1},  {"0", true, 0},    {"5", false, 5},
        {"9223372036854775807", false, 9223372036854775807LL}, {"9223372036854775808", false, -1},
        {" 5", false, -1}, {"5.0", false, -1},
    };
    for (const Case& c : cases) {
        auto r = admin_people::id(c.text, c.zero_allowed);
        if (c.value < 0) {
            ASSERT_FALSE(r.ok()) << c.text;
            expect_invalid(r.error());
        } else {
            ASSERT_TRUE(r.ok()) << c.text;
            EXPECT_EQ(r.value(), static_cast<std::uint64_t>(c.value));
        }
    }
}

TEST(AdminPeopleValues, TextCountsCharactersAndCleans) {
    // 100 two-byte characters fit a limit of 100 and 101 do not, so the limit counts characters,
    // not bytes.
    const json::Value hundred = json::Value(chars(100, "\xc3\xa9"));
    const json::Value over = json::Value(chars(101, "\xc3\xa9"));
    EXPECT_TRUE(admin_people::text(&hundred, 100, false).ok());
    EXPECT_FALSE(admin_people::text(&over, 100, false).ok());
    // A missing value is refused even when null is allowed; the third argument only admits an
    // explicit JSON null.
    EXPECT_FALSE(admin_people::text(nullptr, 100, true).ok());
    const json::Value null;
    EXPECT_TRUE(admin_people::text(&null, 10, true).ok());
    EXPECT_FALSE(admin_people::text(&null, 10, false).ok());
    // A number is refused even where null would be allowed.
    const json::Value number = parse("5");
    EXPECT_FALSE(admin_people::text(&number, 10, true).ok());
    // The limit counts what was received; the escape is then removed.
    const json::Value escaped = json::Value(std::string("ann\x1b[31m@x"));
    // The text is ten characters (a, n, n, ESC, [, 3, 1, m, @, x), so it fits 10 but not 9, and
    // the whole ESC[31m sequence is removed, not only the ESC byte.
    auto r = admin_people::text(&escaped, 10, false);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().as_string(), "ann@x");
    EXPECT_FALSE(admin_people::text(&escaped, 9, false).ok());
}

// --- input documents ---------------------------------------------------------------

TEST(AdminPeopleInput, UserDocuments) {
    struct Case {
        std::string verb;
        std::string json;
        bool accepted;
    };
    // One reviewed membership entry, reused below to build a repeated list.
    const std::string rm = R"({"id":3,"version":")" + V + R"("})";
    std::string many = "[";
    // 251 entries that differ only in id; the list is refused.
    for (int i = 1; i <= 251; ++i) many += (i > 1 ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"version":")" + V + R"("})";
    many += "]";
    // An update must change something. gender takes "F" and null but not "f"; language "de", a
    // null first_name, email "a" and a boolean sent as text fail, while prefix may be null; names
    // hold at most 100 characters. set-password needs at least 15 characters and refuses twenty
    // four-byte characters, a NUL, a missing password and any other member. block takes
    // confirm_user_id but not reviewed_memberships; unblock takes an empty or one-entry list, not
    // a repeat, 251 entries or an upper-case version.
    const Case cases[] = {
        {"update", "{}", false},
        {"update", R"({"gender":null})", true},
        {"update", R"({"gender":"f"})", false},
        {"update", R"({"gender":"F"})", true},
        {"update", R"({"language":"de"})", false},
        {"update", R"({"first_name":null})", false},
        {"update", R"({"prefix":null})", true},
        {"update", R"({"email":"a"})", false},
        {"update", R"({"is_internal_admin":"true"})", false},
        {"update", R"({"is_internal_admin":false,"tel3":"0123"})", true},
        {"update", "{\"first_name\":\"" + chars(100, "\xc3\xa9") + "\"}", true},
        {"update", "{\"first_name\":\"" + chars(101) + "\"}", false},
        {"set-password", "{\"password\":\"" + chars(15) + "\"}", true},
        {"set-password", "{\"password\":\"" + chars(14) + "\"}", false},
        {"set-password", "{\"password\":\"" + chars(20, "\xf0\x9f\x98\x80") + "\"}", false},
        {"set-password", "{\"password\":\"" + chars(15) + "\\u0000\"}", false},
        {"set-password", R"({"confirm_user_id":5})", false},
        {"set-password", "{\"password\":\"" + chars(15) + "\",\"note\":1}", false},
        {"block", R"({"confirm_user_id":5})", true},
        {"block", R"({"reviewed_memberships":[]})", false},
        {"unblock", R"({"reviewed_memberships":[]})", true},
        {"unblock", "{\"reviewed_memberships\":[" + rm + "]}", true},
        {"unblock", "{\"reviewed_memberships\":[" + rm + "," + rm + "]}", false},
        {"unblock", "{\"reviewed_memberships\":" + many + "}", false},
        {"unblock", R"({"reviewed_memberships":[{"id":3,"version":")" + chars(64, "A") + R"("}]})", false},
    };
    // Every refusal here must also meet expect_invalid's message and code.
    for (const Case& c : cases) {
        auto r = admin_people::user_input(parse(c.json), c.verb);
        EXPECT_EQ(r.ok(), c.accepted) << c.verb << " " << c.json;
        if (!r.ok()) expect_invalid(r.error());
    }
}

TEST(AdminPeopleInput, CompanyDocuments) {
    // The contact members a create needs besides contact_email.
    const std::string base = R"("type":"business","contact_first_name":"Ann","contact_last_name":"Smith")";
    struct Case {
        bool create;
        std::string json;
        bool accepted;
    };
    // Create needs a non-empty contact_email and refuses type other; it accepts language but not
    // city. Update refuses a lone language, an empty object, is_banned as a string and
    // payment_method cash, yet accepts a ban with its reason, and invoice payment beside a null
    // contact_email.
    const Case cases[] = {
        {true, "{" + base + R"(,"contact_email":"a@x.nl"})", true},
        {true, "{" + base + "}", false},
        {true, "{" + base + R"(,"contact_email":""})", false},
        {true, "{" + base + R"(,"contact_email":"a@x.nl","language":"nl"})", true},
        {true, "{" + base + R"(,"contact_email":"a@x.nl","city":"X"})", false},
        {true, R"({"type":"other","contact_first_name":"A","contact_last_name":"B","contact_email":"c"})", false},
        {false, R"({"language":"nl"})", false},
        {false, R"({"is_banned":true,"ban_reason":"fraud"})", true},
        {false, R"({"is_banned":"true"})", false},
        {false, R"({"contact_email":null,"payment_method":"invoice"})", true},
        {false, R"({"payment_method":"cash"})", false},
        {false, "{}", false},
    };
    for (const Case& c : cases) {
        auto r = admin_people::company_input(parse(c.json), c.create);
        EXPECT_EQ(r.ok(), c.accepted) << c.create << " " << c.json;
    }
}

// Builds a bulk action whose items have ids 1 through count, each with V as its version and extra
// appended inside the item; count 0 gives an empty items list.
std::string bulk_doc(const std::string& action, int count, const std::string& extra = "") {
    std::string items;
    for (int i = 1; i <= count; ++i)
        items += (i > 1 ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"version":")" + V + "\"" +
                 extra + "}";
    return R"({"action":")" + action + R"(","items":[)" + items + "]}";
}

TEST(AdminPeopleInput, BulkDocuments) {
    struct Case {
        std::string resource;
        std::string json;
        bool accepted;
    };
    // Item counts of 1 to 100 pass, 0 and 101 fail. Per-item ban_reason is accepted only for
    // company blocks and reviewed_memberships only for user unblocks; both together fail. A
    // fractional id, a repeated id, an unknown action and an extra top-level member fail too.
    const Case cases[] = {
        {"users", bulk_doc("block", 100), true},
        {"users", bulk_doc("block", 101), false},
        {"users", bulk_doc("block", 0), false},
        {"users", bulk_doc("block", 1, R"(,"ban_reason":"x")"), false},
        {"companies", bulk_doc("block", 1, R"(,"ban_reason":null)"), true},
        {"companies", bulk_doc("unblock", 1, R"(,"ban_reason":null)"), false},
        {"companies", bulk_doc("unblock", 1, R"(,"reviewed_memberships":[])"), false},
        {"users", bulk_doc("unblock", 1, R"(,"reviewed_memberships":[])"), true},
        {"users", bulk_doc("unblock", 1, R"(,"reviewed_memberships":[],"ban_reason":null)"), false},
        {"users", R"({"action":"block","items":[{"id":5.0,"version":")" + V + R"("}]})", false},
        {"users", R"({"action":"block","items":[{"id":5,"version":")" + V + R"("},{"id":5,"version":")" + V +
                      R"("}]})", false},
        {"users", R"({"action":"delete","items":[{"id":5,"version":")" + V + R"("}]})", false},
        {"users", R"({"action":"block","note":"x","items":[{"id":5,"version":")" + V + R"("}]})", false},
    };
    for (const Case& c : cases) {
        auto r = admin_people::bulk(parse(c.json), c.resource);
        EXPECT_EQ(r.ok(), c.accepted) << c.resource << " " << c.json.substr(0, 120);
    }
    // The returned target ids keep document order, 9 then 3, rather than being sorted.
    auto ids = admin_people::bulk(parse(R"({"action":"archive","items":[{"id":9,"version":")" + V +
                                        R"("},{"id":3,"version":")" + V + R"("}]})"),
                                  "users");
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(ids.value(), (std::vector<std::int64_t>{9, 3}));
}

// --- prepare ---------------------------------------------------------------------

TEST(AdminPeoplePrepare, PathsThatAreNotTheModules) {
    // Leaf and arguments come from a real users get parse, while the path string varies. Each path
    // here, including one with an extra word, a doubled space or just the bare group, is left
    // alone: ok with no plan.
    const inventory::Parsed parsed = inventory::parse(users({"get", "5"}));
    for (const std::string path : {"admin users create", "admin companies block", "admin companies memberships",
                                   "admin companies send-setup-email", "admin companies resource-counts",
                                   "admin users get extra", "admin  users get", "admin users"}) {
        io::StringReader reader("");
        modules::PrepareInput in{path, parsed.leaf, parsed.arguments, "42", "https://portal.example", reader};
        auto plan = admin_people::prepare_plan(in);
        ASSERT_TRUE(plan.ok()) << path;
        EXPECT_FALSE(plan.value().has_value()) << path;
    }
}

TEST(AdminPeoplePrepare, RefusalsBeforeAnyRequest) {
    // A valid password document, so the refusal that uses it must come from the command line.
    const std::string pw = "{\"password\":\"" + chars(15) + "\"}";
    struct Case {
        Words args;
        std::string input = "";
    };
    // Refused: ids and cursors with a leading zero or a sign; limits 0 and 101, even on get; a
    // numeric cursor for mail-deliveries; a 201-character search; a mismatching or missing
    // --confirm-user; a missing, empty quoted or multi-line version; update with no document or no
    // version; a confirm_user_id given as a string or another id; set-password with no document; a
    // non-UUID --replace-delivery; 101 bulk items; archive with no version; company create with no
    // document.
    const Case cases[] = {
        {users({"get", "05"})},
        {users({"get", "+5"})},
        {users({"get", "0"})},
        {users({"list", "--limit", "0"})},
        {users({"list", "--limit", "101"})},
        {users({"get", "5", "--limit", "101"})},
        {users({"list", "--cursor", "007"})},
        {users({"list", "--cursor", "+7"})},
        {users({"list", "--cursor", "-1"})},
        {users({"mail-deliveries", "5", "--cursor", "12"})},
        {users({"list", "--search", chars(201, "\xc3\xa9")})},
        {users({"list", "--company", "012"})},
        {users({"block", "5", "--confirm-user", "6", "--version", "x"})},
        {users({"block", "5", "--confirm-user", "5"})},
        {users({"block", "5", "--confirm-user", "5", "--version", "\"\""})},
        {users({"block", "5", "--confirm-user", "5", "--version", "a\nb"})},
        {users({"block", "5", "--version", "x"})},
        {users({"update", "5", "--version", "x"})},
        {users({"update", "5", "--from-file", "-"}), R"({"first_name":"A"})"},
        {users({"update", "5", "--version", "x", "--from-file", "-"}), R"({"gender":"f"})"},
        {users({"unblock", "5", "--confirm-user", "5", "--version", "x", "--from-file", "-"}),
         R"({"confirm_user_id":"5"})"},
        {users({"unblock", "5", "--confirm-user", "5", "--version", "x", "--from-file", "-"}),
         R"({"confirm_user_id":6})"},
        {users({"set-password", "5", "--confirm-user", "5", "--version", "x"})},
        {users({"send-setup-email", "5", "--confirm-user", "5", "--version", "x", "--replace-delivery", "12"})},
        {users({"bulk", "--from-file", "-"}), bulk_doc("block", 101)},
        {companies({"archive", "12", "--confirm-company", "12"})},
        {companies({"create"})},
    };
    for (const Case& c : cases) {
        Prepared p(c.args, c.input);
        // The verb and the first operand identify the case when it fails.
        ASSERT_FALSE(p.plan.ok()) << c.args[2] << " " << (c.args.size() > 3 ? c.args[3] : "");
        expect_invalid(p.plan.error());
    }
    // Input errors keep their own messages.
    Prepared bad_json(users({"bulk", "--from-file", "-"}), "[1]");
    ASSERT_FALSE(bad_json.plan.ok());
    EXPECT_EQ(bad_json.plan.error().message(), "Input must be a JSON object.");
}

TEST(AdminPeoplePrepare, ListQueryInKeyOrder) {
    // Query parameters appear sorted by name (company_id, cursor, limit, search) whatever order
    // the flags came in, and the cursor also sets after.
    Prepared p(users({"list", "--search", "ann smith", "--company", "12", "--limit", "50", "--cursor", "300"}));
    ASSERT_TRUE(p.plan.ok() && p.plan.value().has_value());
    const PeoplePlan& plan = *p.plan.value();
    EXPECT_EQ(plan.path, "/admin/users?company_id=12&cursor=300&limit=50&search=ann+smith");
    EXPECT_EQ(plan.method, "GET");
    EXPECT_EQ(plan.after, 300u);
    EXPECT_EQ(plan.action.kind, Kind::List);

    // A cursor of 0 is still written out, and no search parameter appears when none was given.
    Prepared zero(users({"list", "--cursor", "0"}));
    ASSERT_TRUE(zero.plan.ok());
    EXPECT_EQ(zero.plan.value()->path, "/admin/users?cursor=0&limit=100");

    // mail-deliveries pages by delivery id: an upper-case UUID cursor is kept as typed and leaves
    // after at 0.
    Prepared upper(users({"mail-deliveries", "5", "--cursor", "0F8FAD5B-D9CB-469F-A165-70867728950E"}));
    ASSERT_TRUE(upper.plan.ok());
    EXPECT_EQ(upper.plan.value()->path,
              "/admin/users/5/mail-deliveries?cursor=0F8FAD5B-D9CB-469F-A165-70867728950E&limit=100");
    EXPECT_EQ(upper.plan.value()->after, 0u);

    // 200 two-byte characters make an accepted search, one fewer than the 201 refused earlier.
    Prepared wide(companies({"list", "--search", chars(200, "\xc3\xa9"), "--limit", "1"}));
    ASSERT_TRUE(wide.plan.ok());
    // --limit is accepted on get but does not appear in its path.
    Prepared get(companies({"get", "12", "--limit", "100"}));
    ASSERT_TRUE(get.plan.ok());
    EXPECT_EQ(get.plan.value()->path, "/admin/companies/12");
}

TEST(AdminPeoplePrepare, ChangesCarryTheConfirmationAndVersion) {
    // A version already in quotes passes through unchanged as If-Match, and the confirmation id
    // lands in the body.
    Prepared block(users({"block", "5", "--confirm-user", "5", "--version", "\"" + V + "\""}));
    ASSERT_TRUE(block.plan.ok() && block.plan.value().has_value());
    const PeoplePlan& b = *block.plan.value();
    EXPECT_EQ(b.method, "POST");
    EXPECT_EQ(b.path, "/admin/users/5/actions/block");
    EXPECT_EQ(compact(*b.body), R"({"confirm_user_id":5})");
    EXPECT_EQ(b.headers.at("If-Match"), "\"" + V + "\"");

    // The flag's confirmation and the document's reviewed_memberships make up the body.
    Prepared unblock(users({"unblock", "5", "--confirm-user", "5", "--version", "V", "--from-file", "-"}),
                     R"({"confirm_user_id":5,"reviewed_memberships":[]})");
    ASSERT_TRUE(unblock.plan.ok());
    EXPECT_EQ(compact(*unblock.plan.value()->body), R"({"confirm_user_id":5,"reviewed_memberships":[]})");

    // Archiving a company is a DELETE with the company confirmation as its body; a one-letter
    // version is accepted at this stage.
    Prepared archive(companies({"archive", "12", "--confirm-company", "12", "--version", "V"}));
    ASSERT_TRUE(archive.plan.ok());
    EXPECT_EQ(archive.plan.value()->method, "DELETE");
    EXPECT_EQ(archive.plan.value()->path, "/admin/companies/12");
    EXPECT_EQ(compact(*archive.plan.value()->body), R"({"confirm_company_id":12})");

    // The password-reset mail is a protected action; --replace-delivery becomes
    // replace_delivery_id beside the confirmation.
    Prepared mail(users({"send-password-reset-email", "5", "--confirm-user", "5", "--version", "V",
                         "--replace-delivery", U}));
    ASSERT_TRUE(mail.plan.ok());
    const PeoplePlan& m = *mail.plan.value();
    EXPECT_TRUE(m.protected_action());
    EXPECT_EQ(m.action.verb, "send-password-reset-email");
    EXPECT_EQ(m.path, "/admin/users/5/actions/send-password-reset-email");
    EXPECT_EQ(compact(*m.body), R"({"confirm_user_id":5,"replace_delivery_id":")" + U + "\"}");

    // A company update is a PATCH and, unlike the mail action, not protected.
    Prepared update(companies({"update", "12", "--version", "V", "--from-file", "-"}), R"({"can_order":false})");
    ASSERT_TRUE(update.plan.ok());
    EXPECT_EQ(update.plan.value()->method, "PATCH");
    EXPECT_FALSE(update.plan.value()->protected_action());

    // Bulk sends no headers; versions stay inside the items, and the plan records item ids 1 and 2
    // as its targets.
    Prepared bulk(users({"bulk", "--from-file", "-"}), bulk_doc("block", 2));
    ASSERT_TRUE(bulk.plan.ok());
    EXPECT_EQ(bulk.plan.value()->path, "/admin/users/actions/bulk");
    EXPECT_EQ(bulk.plan.value()->action.targets, (std::vector<std::int64_t>{1, 2}));
    EXPECT_TRUE(bulk.plan.value()->headers.empty());
}

// --- records -------------------------------------------------------------------------

std::string user_json(int id = 5, const std::string& memberships = "[]", int count = 0,
                      const std::string& cursor = "null") {
    // A complete user record that row accepts; id, memberships, membership_count and
    // memberships_next_cursor vary per test.
    return R"({"id":)" + std::to_string(id) + R"(,"version":")" + V +
           R"(","email":"ann@example.com","first_name":"Ann","last_name":"Smith","prefix":null,"initials":"A",
           "gender":"F","language":"nl","phone":null,"mobile":null,"created_at":"2026-01-01","updated_at":null,
           "email_verified":"Y","is_internal_admin":false,"has_passkey":true,"has_totp":false,
           "administratively_blocked":false,"tel1":null,"tel2":null,"tel3":null,"mob1":null,"mob2":null,
           "mob3":null,"fax1":null,"fax2":null,"fax3":null,"membership_count":)" +
           std::to_string(count) + R"(,"memberships":)" + memberships + R"(,"memberships_next_cursor":)" + cursor +
           "}";
}

// The short membership form; membership with the full flag refuses it.
std::string short_membership(int id) {
    return R"({"id":)" + std::to_string(id) +
           R"(,"account_id":9,"role":"owner","status":"active","access_end_date":null})";
}

// Builds count memberships with ids from through from + count - 1, so memberships(1, 100) holds
// ids 1 through 100.
std::string memberships(int from, int count) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) out += (i ? "," : "") + short_membership(from + i);
    return out + "]";
}

// A complete company record, including a bank_account_number that company must not pass on.
std::string company_json(int id = 12) {
    return R"({"id":)" + std::to_string(id) + R"(,"version":")" + V +
           R"(","type":"business","company_name":"Acme","company_form":null,"coc":null,"vat":null,"street":null,
           "street_number":null,"street_number_suffix":null,"postal_code":null,"city":null,"country":"NL",
           "contact_first_name":"Ann","contact_last_name":"Smith","contact_email":"ann@acme.nl",
           "contact_phone":null,"payment_method":"invoice","ban_reason":null,"name":"Acme","created_at":null,
           "updated_at":null,"wefact_debtor_code":null,"can_order":true,"is_banned":false,"require_2fa":false,
           "require_passkey":false,"passkey_only_login":false,"is_active":true,"has_bank_details":true,
           "legacy_app_user_id":null,"wefact_debtor_id":7,"bank_account_number":"NL91ABNA0417164300"})";
}

TEST(AdminPeopleRecords, UserRecordRules) {
    struct Case {
        std::string key;
        std::string value;  // "": removed
        bool accepted;
    };
    // email_verified must be the string "Y" or "N"; prefix must be present though it may be null;
    // a version of 64 upper-case letters or of 63 characters fails, as do a fractional id, a
    // missing memberships_next_cursor and a 101-character first_name.
    const Case cases[] = {
        {"email_verified", R"("y")", false}, {"email_verified", R"("Yes")", false},
        {"email_verified", "true", false},   {"email_verified", R"("N")", true},
        {"prefix", "", false},               {"prefix", "null", true},
        {"version", "\"" + chars(64, "A") + "\"", false}, {"version", "\"" + chars(63) + "\"", false},
        {"id", "5.0", false},                {"memberships_next_cursor", "", false},
        {"first_name", "\"" + chars(101, "\xc3\xa9") + "\"", false},
    };
    for (const Case& c : cases) {
        auto r = PeoplePlan::row("users", with(parse(user_json()), c.key, c.value));
        EXPECT_EQ(r.ok(), c.accepted) << c.key << "=" << c.value;
    }
    // An unknown member such as password_hash is dropped, leaving output identical to the
    // unchanged record.
    auto extra = PeoplePlan::row("users", with(parse(user_json()), "password_hash", R"("x")"));
    ASSERT_TRUE(extra.ok());
    EXPECT_EQ(compact(extra.value()), compact(parse(user_json())));
}

TEST(AdminPeopleRecords, MembershipsOfAUser) {
    // "100" as a JSON string, the cursor expected after ids 1 through 100.
    const std::string last = "\"" + std::to_string(100) + "\"";
    struct Case {
        std::string memberships;
        int count;
        std::string cursor;
        bool accepted;
    };
    // Repeated membership ids fail, as does a count below the rows present. A full 100-row page
    // with a count of 150 passes only with the string "100", its last id; the number 100 fails,
    // and a page whose count is exactly 100 may carry no cursor. A 99-row page may not carry one
    // either, while two rows against a count of 50 with no cursor pass.
    const Case cases[] = {
        {"[" + short_membership(7) + "," + short_membership(7) + "," + short_membership(9) + "]", 3, "null", false},
        {"[" + short_membership(7) + "," + short_membership(8) + "," + short_membership(9) + "]", 3, "null", true},
        {memberships(1, 3), 2, "null", false},
        {memberships(1, 100), 150, last, true},
        {memberships(1, 100), 150, "100", false},
        {memberships(1, 100), 100, last, false},
        {memberships(1, 99), 150, "\"99\"", false},
        {memberships(1, 2), 50, "null", true},
    };
    for (const Case& c : cases) {
        auto r = PeoplePlan::row("users", parse(user_json(5, c.memberships, c.count, c.cursor)));
        EXPECT_EQ(r.ok(), c.accepted) << c.memberships.substr(0, 60) << " " << c.count << " " << c.cursor;
    }
    // The short form drops what the full form shows.
    auto m = admin_people::membership(
        with(parse(short_membership(3)), "permissions", R"({"dns":1})"), false);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m.value().find("permissions"), nullptr);
    EXPECT_FALSE(admin_people::membership(parse(short_membership(3)), true).ok());
}

TEST(AdminPeopleRecords, CompanyNeverShowsABankAccountNumber) {
    // Whether bank_account_number is absent or even an array, the company passes and the number is
    // left out of the output.
    auto r = admin_people::company(parse(company_json()));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().find("bank_account_number"), nullptr);
    EXPECT_TRUE(admin_people::company(with(parse(company_json()), "bank_account_number", "")).ok());
    EXPECT_TRUE(admin_people::company(with(parse(company_json()), "bank_account_number", "[1]")).ok());
    struct Case {
        std::string key;
        std::string value;
        bool accepted;
    };
    // legacy_app_user_id may be negative but must be a whole number within signed 64 bits;
    // is_active must be a boolean; wefact_debtor_id must be present; name may not be null.
    const Case cases[] = {
        {"legacy_app_user_id", "-3", true}, {"legacy_app_user_id", "1.5", false},
        {"legacy_app_user_id", "9223372036854775808", false}, {"is_active", R"("true")", false},
        {"wefact_debtor_id", "", false}, {"name", "null", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(admin_people::company(with(parse(company_json()), c.key, c.value)).ok(), c.accepted) << c.key;
}

TEST(AdminPeopleRecords, PermissionSets) {
    struct Case {
        std::string json;
        bool accepted;
    };
    // As an array, each entry needs a non-empty module appearing once and a level that is not
    // negative, 500 included. As an object, an empty key passes, but a dotted key or the value 500
    // fails. Empty arrays and objects pass; null and a bare string fail.
    const Case cases[] = {
        {R"([{"module":"dns","level":1},{"module":"dns","level":2}])", false},
        {R"([{"module":"dns","level":500}])", true},
        {R"([{"module":"","level":1}])", false},
        {R"([{"module":"dns","level":-1}])", false},
        {R"({"dns":500})", false},
        {R"({"a.b":1})", false},
        {R"({"":1})", true},
        {"[]", true},
        {"{}", true},
        {"null", false},
        {R"("dns")", false},
    };
    for (const Case& c : cases) {
        const json::Value v = parse(c.json);
        EXPECT_EQ(admin_people::permissions(&v).ok(), c.accepted) << c.json;
    }
    // Unknown members of an entry are dropped and the rest written out in key order.
    const json::Value v = parse(R"([{"level":3,"module":"dns","extra":1}])");
    EXPECT_EQ(compact(admin_people::permissions(&v).value()), R"([{"level":3,"module":"dns"}])");
}

// --- pages and cursors ---------------------------------------------------------------

PeoplePlan list_plan(Kind kind, std::uint64_t limit, std::uint64_t after = 0, std::string resource = "users") {
    // A list plan built directly, with a placeholder path. Kinds other than List get id 5, the
    // user the page's rows must belong to.
    PeoplePlan plan;
    plan.action.kind = kind;
    plan.method = "GET";
    plan.resource = std::move(resource);
    plan.account = "42";
    plan.limit = limit;
    plan.after = after;
    plan.path = "/admin/users?limit=" + std::to_string(limit);
    if (kind != Kind::List) plan.id = 5;
    return plan;
}

// A page of full user records for the ids given, with next_cursor written verbatim so a test can
// send a number, null or a string.
std::string page(const std::vector<int>& ids, const std::string& cursor) {
    std::string rows;
    for (std::size_t i = 0; i < ids.size(); ++i) rows += (i ? "," : "") + user_json(ids[i]);
    return R"({"data":[)" + rows + R"(],"meta":{"next_cursor":)" + cursor + "}}";
}

TEST(AdminPeoplePages, UserListCursors) {
    struct Case {
        std::vector<int> ids;
        std::string cursor;
        std::uint64_t after;
        bool accepted;
    };
    // With limit 3, a full page must name its last id as a string: "6" passes, while "5", the
    // number 6 and "" fail. A two-row page needs a null cursor. With after 40, rows must start
    // above 40, and ids must rise.
    const Case cases[] = {
        {{4, 5, 6}, R"("6")", 0, true},  {{4, 5, 6}, R"("5")", 0, false}, {{4, 5, 6}, "6", 0, false},
        {{4, 5}, R"("5")", 0, false},    {{4, 5}, "null", 0, true},       {{40, 41, 42}, "null", 40, false},
        {{41, 42, 43}, "null", 40, true}, {{4, 5, 6}, R"("")", 0, false},  {{5, 4, 6}, "null", 0, false},
    };
    for (const Case& c : cases) {
        PeoplePlan plan = list_plan(Kind::List, 3, c.after);
        auto r = plan.project(parse(page(c.ids, c.cursor)));
        EXPECT_EQ(r.ok(), c.accepted) << c.cursor << " after " << c.after;
    }
    // Refused: no meta, meta without next_cursor, and four rows against a limit of three.
    PeoplePlan plan = list_plan(Kind::List, 3);
    EXPECT_FALSE(plan.project(parse(R"({"data":[]})")).ok());
    EXPECT_FALSE(plan.project(parse(R"({"data":[],"meta":{}})")).ok());
    EXPECT_FALSE(plan.project(parse(page({1, 2, 3, 4}, "null"))).ok());
    // An empty page with a null cursor passes, and total and links are dropped from the output.
    auto ok = plan.project(parse(R"({"data":[],"meta":{"next_cursor":null,"total":0},"links":{}})"));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(compact(ok.value()), R"({"data":[],"meta":{"next_cursor":null}})");
}

// A delivery record for the given id and user; every member after user_id is fixed.
std::string delivery(const std::string& id, int user = 5) {
    return R"({"id":")" + id + R"(","user_id":)" + std::to_string(user) +
           R"(,"purpose":"setup","state":"sent","created_at":"2026-01-01","expires_at":null,
           "dispatch_started_at":null,"completed_at":null,"problem_code":null,"superseded_by":null})";
}

TEST(AdminPeoplePages, MailDeliveriesAndUnblockReviews) {
    // Two rows fill the limit-2 page, so the cursor must be the last id, here an upper-case UUID
    // that keeps its case in the output.
    PeoplePlan mail = list_plan(Kind::MailDeliveries, 2);
    const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    auto r = mail.project(parse(R"({"data":[)" + delivery(U2) + "," + delivery(upper) +
                                R"(],"meta":{"next_cursor":")" + upper + "\"}}"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value()["data"].as_array()[1]["id"].as_string(), upper);
    // A repeated delivery id fails, as does a delivery for user 6 on user 5's page.
    EXPECT_FALSE(mail.project(parse(R"({"data":[)" + delivery(U) + "," + delivery(U) +
                                    R"(],"meta":{"next_cursor":null}})"))
                     .ok());
    EXPECT_FALSE(mail.project(parse(R"({"data":[)" + delivery(U, 6) + R"(],"meta":{"next_cursor":null}})")).ok());

    // One membership row for the unblock pages; its id is 7.
    const std::string review = R"({"id":7,"account_id":9,"version":")" + V +
                               R"(","permissions":{},"company_name":"Acme","role":"owner","status":"blocked"})";
    // Builds a page whose meta also names the user and that user's version.
    const auto reviews = [&](const std::string& user, const std::string& rows, const std::string& cursor) {
        return parse(R"({"data":[)" + rows + R"(],"meta":{"next_cursor":)" + cursor + R"(,"user_id":)" + user +
                     R"(,"user_version":")" + V + "\"}}");
    };
    PeoplePlan plan = list_plan(Kind::UnblockReviews, 100);
    // user_version is kept in the output meta; a page naming user 6 fails, and so does a next
    // cursor of 6, below the row id 7, while 10 passes.
    auto shown = plan.project(reviews("5", review, R"("10")"));
    ASSERT_TRUE(shown.ok());
    EXPECT_EQ(shown.value()["meta"]["user_version"].as_string(), V);
    EXPECT_FALSE(plan.project(reviews("6", review, "null")).ok());
    EXPECT_FALSE(plan.project(reviews("5", review, R"("6")")).ok());
    // Starting after 8, an empty page whose cursor stays at 8 is refused.
    PeoplePlan later = list_plan(Kind::UnblockReviews, 100, 8);
    EXPECT_FALSE(later.project(reviews("5", "", R"("8")")).ok());
}

TEST(AdminPeoplePages, NextKeepsTheQueryInKeyOrder) {
    // The plan starts at cursor 100 with limit 50.
    PeoplePlan plan = list_plan(Kind::List, 50, 100);
    plan.path = "/admin/users?company_id=12&cursor=100&limit=50&search=ann+smith";
    // next rewrites only the cursor value in the existing path; the other parameters keep their
    // places.
    ASSERT_TRUE(plan.next("250").ok());
    EXPECT_EQ(plan.path, "/admin/users?company_id=12&cursor=250&limit=50&search=ann+smith");
    EXPECT_EQ(plan.after, 250u);
    // after is now 250, so 90 goes backwards and fails; a zero-padded cursor fails too.
    EXPECT_FALSE(plan.next("90").ok());
    EXPECT_FALSE(plan.next("0250").ok());
}

// --- receipts and previews -----------------------------------------------------------

PeoplePlan change(Kind kind, std::string resource = "users", std::optional<std::uint64_t> id = 5,
                  const std::string& body = "{}") {
    // A change plan built directly: POST with the parsed body, on account 42 and target id 5
    // unless overridden. Some receipts are compared with this body.
    PeoplePlan plan;
    plan.action.kind = kind;
    plan.method = "POST";
    plan.resource = std::move(resource);
    plan.account = "42";
    plan.id = id;
    plan.body = parse(body);
    return plan;
}

// An answer with data and, when meta is non-empty, meta.
json::Value answer(const std::string& data, const std::string& meta = "") {
    return parse(R"({"data":)" + data + (meta.empty() ? "" : R"(,"meta":)" + meta) + "}");
}

TEST(AdminPeopleReceipts, RecordReceipts) {
    // The default user record with administratively_blocked set, as a block receipt must show.
    const std::string blocked = compact(with(parse(user_json()), "administratively_blocked", "true"));
    struct Case {
        Kind kind;
        std::string data;
        std::string meta;
        bool accepted;
    };
    // Get must return id 5. Its etag, if any, passes when it is V in plain double quotes; a weak
    // form, 64 b's and a number fail. Block needs administratively_blocked true and unblock false.
    const Case cases[] = {
        {Kind::Get, user_json(), "", true},
        {Kind::Get, user_json(6), "", false},
        {Kind::Get, user_json(), R"({"etag":"\")" + V + R"(\""})", true},
        {Kind::Get, user_json(), R"({"etag":"W/\")" + V + R"(\""})", false},
        {Kind::Get, user_json(), R"({"etag":"\")" + chars(64, "b") + R"(\""})", false},
        {Kind::Get, user_json(), R"({"etag":5})", false},
        {Kind::Block, blocked, "", true},
        {Kind::Block, user_json(), "", false},
        {Kind::Unblock, user_json(), "", true},
        {Kind::Unblock, blocked, "", false},
    };
    for (const Case& c : cases) {
        PeoplePlan plan = change(c.kind);
        auto r = plan.project(answer(c.data, c.meta));
        EXPECT_EQ(r.ok(), c.accepted) << static_cast<int>(c.kind) << " " << c.meta;
        if (!r.ok()) expect_invalid(r.error());
    }
    PeoplePlan get = change(Kind::Get);
    // A valid etag is kept with its quotes; with no meta in the answer, none appears in the
    // output.
    auto etag = get.project(answer(user_json(), R"({"etag":"\")" + V + R"(\""})"));
    ASSERT_TRUE(etag.ok());
    EXPECT_EQ(etag.value()["meta"]["etag"].as_string(), "\"" + V + "\"");
    EXPECT_EQ(get.project(answer(user_json())).value().find("meta"), nullptr);

    // The update body is compared with the receipt: can_order false against true fails, yet city
    // Utrecht against the record's null city passes.
    PeoplePlan update = change(Kind::Update, "companies", 12, R"({"can_order":false,"city":"Utrecht"})");
    EXPECT_FALSE(update.project(answer(company_json())).ok());
    PeoplePlan city = change(Kind::Update, "companies", 12, R"({"can_order":true,"city":"Utrecht"})");
    EXPECT_TRUE(city.project(answer(company_json())).ok());
}

TEST(AdminPeopleReceipts, ArchivePasswordAndMail) {
    struct Case {
        Kind kind;
        std::string resource;
        std::string data;
        bool accepted;
    };
    // User archives may add users_deleted, while company archives need it and only false passes.
    // Setting a password needs reconnect_required true. The mail receipt with delivery_status
    // queued is refused; the one with accepted and an upper-case id passes.
    const Case cases[] = {
        {Kind::Archive, "users", R"({"user_id":5,"archived":true,"history_preserved":true})", true},
        {Kind::Archive, "users", R"({"user_id":5,"archived":true,"history_preserved":true,"users_deleted":true})",
         true},
        {Kind::Archive, "companies",
         R"({"company_id":5,"archived":true,"financial_history_preserved":true,"users_deleted":false})", true},
        {Kind::Archive, "companies", R"({"company_id":5,"archived":true,"financial_history_preserved":true})",
         false},
        {Kind::Archive, "companies",
         R"({"company_id":5,"archived":true,"financial_history_preserved":true,"users_deleted":true})", false},
        {Kind::SetPassword, "users",
         R"({"user_id":5,"password_changed":true,"reconnect_required":true,"version":")" + V + "\"}", true},
        {Kind::SetPassword, "users",
         R"({"user_id":5,"password_changed":true,"reconnect_required":false,"version":")" + V + "\"}", false},
        {Kind::SendMessage, "users",
         R"({"mail_delivery_id":")" + U + R"(","user_id":5,"delivery_status":"queued","email_sent":true,
            "requires_reconciliation":false})", false},
        {Kind::SendMessage, "users",
         R"({"mail_delivery_id":"0F8FAD5B-D9CB-469F-A165-70867728950E","user_id":5,"delivery_status":"accepted",
            "email_sent":true,"requires_reconciliation":false})", true},
    };
    for (const Case& c : cases) {
        PeoplePlan plan = change(c.kind, c.resource);
        EXPECT_EQ(plan.project(answer(c.data)).ok(), c.accepted) << c.data;
    }
    // The password receipt shrinks to three members: user_id becomes target_user_id and the
    // version is not shown.
    PeoplePlan pw = change(Kind::SetPassword);
    auto confirmed = pw.project(
        answer(R"({"user_id":5,"password_changed":true,"reconnect_required":true,"version":")" + V + "\"}"));
    ASSERT_TRUE(confirmed.ok());
    EXPECT_EQ(compact(confirmed.value()), R"({"data":{"dry_run":false,"request_confirmed":true,"target_user_id":5}})");
}

// The body a company create sends; receipts below echo these contact members in another case or
// spelling.
const std::string kCreateBody =
    R"({"type":"business","contact_first_name":"Ann","contact_last_name":"Smith","contact_email":"Ann@Acme.nl",
        "company_name":"Acme"})";

// A create receipt around the given company record, with both follow-up flags true and owner 77.
std::string created(const std::string& company) {
    return R"({"setup_email_required":true,"wefact_link_required":true,"owner_user_id":77,"company":)" + company +
           "}";
}

// A create receipt is held to the members it must carry; a portal that tidies
// what was sent (letter case, another spelling) has still created the company.
TEST(AdminPeopleReceipts, CreatedCompanyIsCheckedByItsRequiredMembers) {
    struct Case {
        std::string key;
        std::string value;
        bool accepted;
    };
    // Both flags must be the boolean true, owner_user_id may be neither 0 nor a string, and
    // company may not be null.
    const Case receipt_cases[] = {
        {"setup_email_required", "true", true},
        {"setup_email_required", "false", false},
        {"wefact_link_required", "false", false},
        {"wefact_link_required", R"("true")", false},
        {"owner_user_id", "0", false},
        {"owner_user_id", R"("77")", false},
        {"company", "null", false},
    };
    for (const Case& c : receipt_cases) {
        PeoplePlan plan = change(Kind::Create, "companies", std::nullopt, kCreateBody);
        auto r = plan.project(answer(compact(with(parse(created(company_json())), c.key, c.value))));
        EXPECT_EQ(r.ok(), c.accepted) << c.key << "=" << c.value;
        if (!r.ok()) expect_invalid(r.error());
    }
    // Contact names, email, company name and type may differ from what was sent, and company_name
    // may be null, but the company id may not be 0 and contact_last_name must stay text.
    const Case company_cases[] = {
        {"contact_first_name", R"("ANN")", true},
        {"contact_last_name", R"("smith")", true},
        {"contact_email", R"("ann@acme.nl")", true},
        {"company_name", R"("ACME B.V.")", true},
        {"company_name", "null", true},
        {"type", R"("consumer")", true},
        {"id", "0", false},
        {"contact_last_name", "7", false},
    };
    for (const Case& c : company_cases) {
        PeoplePlan plan = change(Kind::Create, "companies", std::nullopt, kCreateBody);
        auto r = plan.project(answer(created(compact(with(parse(company_json()), c.key, c.value)))));
        EXPECT_EQ(r.ok(), c.accepted) << c.key << "=" << c.value;
        if (!r.ok()) expect_invalid(r.error());
    }
    PeoplePlan plan = change(Kind::Create, "companies", std::nullopt, kCreateBody);
    auto r = plan.project(answer(created(compact(with(parse(company_json()), "contact_first_name", R"("ANN")")))));
    // The accepted receipt keeps owner_user_id and the company as returned, minus the bank account
    // number.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value()["data"]["owner_user_id"].as_int64(), 77);
    EXPECT_EQ(r.value()["data"]["company"]["contact_first_name"].as_string(), "ANN");
    EXPECT_EQ(r.value()["data"]["company"].find("bank_account_number"), nullptr);
}

// A bulk result object; kind defaults to users.
std::string bulk_answer(const std::string& action, const std::string& ids, int processed, const std::string& results,
                        const std::string& kind = "users") {
    return R"({"kind":")" + kind + R"(","action":")" + action + R"(","target_ids":)" + ids +
           R"(,"processed":)" + std::to_string(processed) + R"(,"results":)" + results + "}";
}

TEST(AdminPeopleReceipts, BulkResultsItemByItem) {
    // Block results for users 3 and 9, each showing the blocked flag.
    const std::string b3 = compact(with(parse(user_json(3)), "administratively_blocked", "true"));
    const std::string b9 = compact(with(parse(user_json(9)), "administratively_blocked", "true"));
    // change leaves action.targets empty, so the targets are set by hand in the order the request
    // used.
    PeoplePlan plan = change(Kind::Bulk, "users", std::nullopt, R"({"action":"block","items":[]})");
    plan.action.targets = {3, 9};
    // target_ids must match the targets in order, processed must equal their count, results must
    // follow that order and show the block, and the action must be the one sent.
    EXPECT_TRUE(plan.project(answer(bulk_answer("block", "[3,9]", 2, "[" + b3 + "," + b9 + "]"))).ok());
    EXPECT_FALSE(plan.project(answer(bulk_answer("block", "[9,3]", 2, "[" + b3 + "," + b9 + "]"))).ok());
    EXPECT_FALSE(plan.project(answer(bulk_answer("block", "[3,9]", 1, "[" + b3 + "," + b9 + "]"))).ok());
    EXPECT_FALSE(plan.project(answer(bulk_answer("block", "[3,9]", 2, "[" + b9 + "," + b3 + "]"))).ok());
    EXPECT_FALSE(plan.project(answer(bulk_answer("block", "[3,9]", 2, "[" + b3 + "," + user_json(9) + "]"))).ok());
    EXPECT_FALSE(plan.project(answer(bulk_answer("unblock", "[3,9]", 2, "[" + b3 + "," + b9 + "]"))).ok());

    PeoplePlan archive = change(Kind::Bulk, "companies", std::nullopt, R"({"action":"archive","items":[]})");
    archive.action.targets = {4};
    const std::string ok4 = R"({"company_id":4,"archived":true,"financial_history_preserved":true,"users_deleted":false})";
    // A company archive result passes and is written out with its members in key order.
    auto r = archive.project(answer(bulk_answer("archive", "[4]", 1, "[" + ok4 + "]", "companies")));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(compact(r.value()),
              R"({"data":{"action":"archive","kind":"companies","processed":1,"results":[)" + compact(parse(ok4)) +
                  R"(],"target_ids":[4]}})");
    // A company archive result without users_deleted fails inside a bulk receipt as it does alone.
    EXPECT_FALSE(archive
                     .project(answer(bulk_answer("archive", "[4]", 1,
                                                 R"([{"company_id":4,"archived":true,"financial_history_preserved":true}])",
                                                 "companies")))
                     .ok());
}

TEST(AdminPeoplePreviews, NameAccountActionAndTarget) {
    // Builds a preview answer; account and dry_run default to the plan's 42 and true.
    const auto preview = [](const std::string& action, const std::string& plan, const std::string& account = "42",
                            const std::string& dry = "true") {
        return answer(R"({"dry_run":)" + dry + R"(,"account_id":)" + account + R"(,"action":")" + action +
                      R"(","plan":)" + plan + "}");
    };
    struct Case {
        Kind kind;
        std::string resource;
        std::optional<std::uint64_t> id;
        json::Value reply;
        bool accepted;
    };
    // Companies name the target as the string "12" and users as the number 12, each refusing the
    // other form; a create names null. The account must be 42, dry_run true, and the action name
    // must fit the kind, so a block under an update name fails.
    const Case cases[] = {
        {Kind::Update, "companies", 12, preview("admin.companies.update", R"({"action":"update","company_id":"12"})"),
         true},
        {Kind::Update, "companies", 12, preview("admin.companies.update", R"({"action":"update","company_id":12})"),
         false},
        {Kind::Update, "users", 12, preview("admin.users.update", R"({"action":"update","user_id":12})"), true},
        {Kind::Update, "users", 12, preview("admin.users.update", R"({"action":"update","user_id":"12"})"), false},
        {Kind::Create, "companies", std::nullopt,
         preview("admin.companies.create", R"({"action":"create","company_id":null})"), true},
        {Kind::Update, "users", 12, preview("admin.users.update", R"({"action":"update","user_id":12})", "43"),
         false},
        {Kind::Update, "users", 12,
         preview("admin.users.update", R"({"action":"update","user_id":12})", "42", "false"), false},
        {Kind::Block, "users", 12, preview("admin.users.update", R"({"action":"block","user_id":12})"), false},
    };
    for (const Case& c : cases) {
        PeoplePlan plan = change(c.kind, c.resource, c.id);
        plan.dry_run = true;
        auto r = plan.project(c.reply);
        EXPECT_EQ(r.ok(), c.accepted) << compact(c.reply);
    }
    PeoplePlan plan = change(Kind::Update, "companies", 12);
    plan.dry_run = true;
    // Plan members beyond action and the target, such as diff, are dropped.
    auto shown = plan.project(
        preview("admin.companies.update", R"({"action":"update","company_id":"12","diff":{"city":"x"}})"));
    ASSERT_TRUE(shown.ok());
    EXPECT_EQ(compact(shown.value()),
              R"({"data":{"account_id":42,"action":"admin.companies.update","dry_run":true,)"
              R"("plan":{"action":"update","company_id":"12"}}})");

    // For the password-reset verb the preview's purpose must be password_reset; a setup purpose
    // fails.
    PeoplePlan reset = change(Kind::SendMessage);
    reset.action.verb = "send-password-reset-email";
    reset.dry_run = true;
    EXPECT_FALSE(reset
                     .project(preview("admin.users.send-password-reset-email",
                                      R"({"user_id":5,"purpose":"setup","mail_sent":false})"))
                     .ok());
    // The accepted preview shrinks to dry_run and target_user_id.
    auto sent = reset.project(
        preview("admin.users.send-password-reset-email", R"({"user_id":5,"purpose":"password_reset","mail_sent":false})"));
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(compact(sent.value()), R"({"data":{"dry_run":true,"target_user_id":5}})");
}

}  // namespace
