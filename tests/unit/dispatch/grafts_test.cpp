/*
 * Checks the command subtrees that module builders produce and where they sit in the full tree.
 * The first half builds each subtree directly and compares names, order, declared and required
 * flags and switch details, reaching a leaf with descend; list builders are first wrapped by
 * holder. The second half runs whole argument lists through inventory::parse and checks the path,
 * positionals and flag values it yields, the usage errors it gives and the help text it displays.
 * Comparisons are order-sensitive throughout.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "modules/admin_announcements/admin_announcements.hpp"
#include "modules/admin_holder_contacts/admin_holder_contacts.hpp"
#include "modules/admin_wefact/admin_wefact.hpp"
#include "cli/cli.hpp"
#include "modules/dns_workflows/dns_workflows.hpp"
#include "modules/dns_workflows/original_plans.hpp"
#include "modules/domain_changes/domain_changes.hpp"
#include "cli/inventory.hpp"
#include "modules/mail_collaboration/mail_collaboration.hpp"
#include "modules/mail_signatures/mail_signatures.hpp"
#include "modules/shared_mailboxes/shared_mailboxes.hpp"
#include "modules/spam_configurations/spam_configurations.hpp"
#include "modules/spam_purchases/spam_purchases.hpp"
#include "modules/workspace_demo_mailboxes/workspace_demo_mailboxes.hpp"
#include "modules/workspace_dns_agreements/workspace_dns_agreements.hpp"
#include "modules/workspace_portal_approvals/workspace_portal_approvals.hpp"

namespace {

using Words = std::vector<std::string>;

// U is a UUID-shaped value used for IDs and confirmations.
const std::string U = "0f8fad5b-d9cb-469f-a165-70867728950e";
// V is a 64-character hex string passed as --version.
const std::string V = "3f2c7e1a9b8d4c6e5f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";

// Names of the direct subcommands only, in the order they were added.
Words names(const cli::Command& c) {
    Words out;
    for (const cli::Command& sub : c.subcommands) out.push_back(sub.name);
    return out;
}

// Same for a bare list of commands, as the list builders return.
Words names(const std::vector<cli::Command>& commands) {
    Words out;
    for (const cli::Command& c : commands) out.push_back(c.name);
    return out;
}

// Flag names in declaration order, so a moved flag fails as surely as an added one.
Words flag_names(const cli::Command& c) {
    Words out;
    for (const cli::Flag& f : c.flags) out.push_back(f.name);
    return out;
}

// Follows each word with find_subcommand and gives nullptr at the first word with no match; no
// words gives the root itself.
cli::Command* descend(cli::Command& root, const Words& words) {
    cli::Command* at = &root;
    for (const std::string& w : words) {
        at = at->find_subcommand(w);
        if (at == nullptr) return nullptr;
    }
    return at;
}

// Space-joined words for failure labels; the first word gets no leading space.
std::string joined(const Words& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// --- the subtrees as the builders make them ---

struct OrderCase {
    // label names the case in failure output, command is the built subtree, name its expected root
    // name and children its expected child names in order.
    const char* label;
    cli::Command command;
    const char* name;
    Words children;
};

// One builder gives a different root per argument: domain_changes 0 is changes and 1 is
// nameserver-changes, dns agreements 0 adds repair-receipt that 1 lacks, and mail_collaboration
// names its root after the word it is given.
TEST(Grafts, BuildersNameTheirCommandsInOrder) {
    // Recovery order here is get, reconcile, continue, abandon; the list builders below put
    // abandon before continue.
    const Words recovery = {"get", "reconcile", "continue", "abandon"};
    // mailbox and shared-mailbox come from one profile builder with 0 and 1 and each hold a single
    // profile group; signatures carries sixteen children in a fixed order.
    OrderCase cases[] = {
        {"domain changes 0", domain_changes::command(0), "changes", recovery},
        {"domain changes 1", domain_changes::command(1), "nameserver-changes", recovery},
        {"demo mailboxes", workspace_demo_mailboxes::command(), "demo-mailboxes", {"create", "status", "reconcile"}},
        {"dns agreements",
         workspace_dns_agreements::command(0),
         "dns-agreements",
         {"list", "approve", "renew", "revoke", "repair-receipt"}},
        {"dns hub agreements",
         workspace_dns_agreements::command(1),
         "dns-hub-agreements",
         {"list", "approve", "renew", "revoke"}},
        {"portal approvals", workspace_portal_approvals::command(), "portal-approvals", {"get", "reapprove"}},
        {"signatures",
         mail_signatures::command(),
         "signatures",
         {"status", "enable", "disable", "preview", "validate", "testmail", "settings", "onboarding", "template",
          "rule", "campaign", "company", "variant", "variables", "image", "gallery"}},
        {"mailbox", mail_signatures::profile_command(0), "mailbox", {"profile"}},
        {"shared-mailbox", mail_signatures::profile_command(1), "shared-mailbox", {"profile"}},
        {"profile settings", mail_signatures::settings_command(), "profile-settings", {"get", "put"}},
        {"shared mailboxes",
         shared_mailboxes::command(),
         "shared-mailboxes",
         {"list", "create", "get", "update", "delete", "access", "members"}},
        {"delegates", mail_collaboration::command("delegates"), "delegates", {"list", "access", "set", "remove"}},
        {"lists",
         mail_collaboration::command("lists"),
         "lists",
         {"list", "get", "create", "update", "delete", "members"}},
        {"rooms",
         mail_collaboration::command("rooms"),
         "rooms",
         {"list", "get", "create", "update", "delete", "managers"}},
        {"configuration changes",
         spam_configurations::command(),
         "configuration-changes",
         {"get", "locate", "reconcile", "continue"}},
        {"purchases", spam_purchases::command(), "purchases", {"get", "renew", "reconcile", "continue", "abandon"}},
        {"assignments", spam_purchases::assignment_command(), "assignments", {"review", "commit"}},
        {"holder contacts",
         admin_holder_contacts::command(),
         "holder-contacts",
         {"list", "get", "domains", "create", "update", "delete", "mutation", "reconcile", "abandon"}},
        {"announcements", admin_announcements::command(), "announcements", {"companies", "users"}},
    };
    // Each subtree must require a subcommand, so naming the group alone does not run anything.
    for (OrderCase& c : cases) {
        EXPECT_EQ(c.command.name, c.name) << c.label;
        EXPECT_TRUE(c.command.requires_subcommand) << c.label;
        EXPECT_EQ(names(c.command), c.children) << c.label;
    }
}

// List builders return sibling commands with no root, so only their names and order are compared.
TEST(Grafts, ListBuildersNameTheirCommandsInOrder) {
    namespace plans = dns_workflows::original_plans;
    const Words recovery = {"get", "reconcile", "abandon", "continue"};
    // commands_for(true, false) replaces get with review; the other flag pair and the publication
    // and creation lists share the recovery order.
    const std::pair<std::vector<cli::Command>, Words> cases[] = {
        {plans::commands_for(false, false), recovery},
        {plans::commands_for(true, false), {"review", "reconcile", "abandon", "continue"}},
        {plans::commands_for(false, true), recovery},
        {plans::publication_commands(), recovery},
        {dns_workflows::additional_creation_commands(), recovery},
        {admin_wefact::additional_commands(),
         {"overview", "review-contact", "ensure-contact", "contact-status", "contact-resolution", "reconcile-contact",
          "resume-contact"}},
    };
    // The same names in another order would fail here.
    for (const auto& [commands, expected] : cases) EXPECT_EQ(names(commands), expected);
}

// root is the tree to walk, path the words from it to the leaf, and flags the expected names in
// order.
struct FlagCase {
    const char* label;
    cli::Command root;
    Words path;
    Words flags;
};

// Gathers list-builder output under a root named holder so descend can reach each command by name;
// the commands are moved in.
cli::Command holder(std::vector<cli::Command> commands) {
    cli::Command c("holder");
    for (cli::Command& sub : commands) c.add(std::move(sub));
    return c;
}

// Compares every declared flag of a leaf, not only required ones, so an added, dropped or moved
// flag fails its case.
TEST(Grafts, LeavesDeclareTheirFlagsInOrder) {
    namespace plans = dns_workflows::original_plans;
    // Shorthand for leaves declaring exactly version then idempotency-key.
    const Words w = {"version", "idempotency-key"};
    // An empty list means the leaf declares no flags. Order matters: domain changes reconcile
    // lists administrator first while creation abandon lists it last, and change-plan get declares
    // nothing although publication get declares administrator.
    FlagCase cases[] = {
        {"change-plan get", holder(plans::commands_for(false, false)), {"get"}, {}},
        {"change-plan continue",
         holder(plans::commands_for(false, false)),
         {"continue"},
         {"input", "confirm-plan", "confirm-mutation"}},
        {"schedule review", holder(plans::commands_for(true, false)), {"review"}, {"confirm-plan"}},
        {"schedule abandon",
         holder(plans::commands_for(true, false)),
         {"abandon"},
         {"input", "confirm-plan", "confirm-mutation"}},
        {"connection reconcile",
         holder(plans::commands_for(false, true)),
         {"reconcile"},
         {"input", "confirm-mutation"}},
        {"publication get", holder(plans::publication_commands()), {"get"}, {"administrator"}},
        {"publication continue",
         holder(plans::publication_commands()),
         {"continue"},
         {"input", "confirm-mutation", "administrator"}},
        {"creation abandon",
         holder(dns_workflows::additional_creation_commands()),
         {"abandon"},
         {"input", "confirm-mutation", "administrator"}},
        {"domain changes get", domain_changes::command(0), {"get"}, {"administrator"}},
        {"domain changes reconcile",
         domain_changes::command(1),
         {"reconcile"},
         {"administrator", "input", "confirm-mutation"}},
        {"demo create",
         workspace_demo_mailboxes::command(),
         {"create"},
         {"input", "version", "idempotency-key", "shared"}},
        {"demo status", workspace_demo_mailboxes::command(), {"status"}, {}},
        {"demo reconcile", workspace_demo_mailboxes::command(), {"reconcile"}, w},
        {"agreements list", workspace_dns_agreements::command(0), {"list"}, {}},
        {"agreements repair", workspace_dns_agreements::command(0), {"repair-receipt"}, {"input"}},
        {"approvals reapprove",
         workspace_portal_approvals::command(),
         {"reapprove"},
         {"version", "confirm-workspace", "target-account"}},
        {"signatures status", mail_signatures::command(), {"status"}, {}},
        {"signatures enable", mail_signatures::command(), {"enable"}, w},
        {"signatures preview", mail_signatures::command(), {"preview"}, {"input"}},
        {"signatures validate", mail_signatures::command(), {"validate"}, {"input", "version", "idempotency-key"}},
        {"signatures rule put", mail_signatures::command(), {"rule", "put"}, {"version", "idempotency-key", "input"}},
        {"signatures company reset",
         mail_signatures::command(),
         {"company", "reset"},
         {"version", "idempotency-key", "field"}},
        {"signatures variables", mail_signatures::command(), {"variables"}, {"language"}},
        {"signatures image upload",
         mail_signatures::command(),
         {"image", "upload"},
         {"version", "idempotency-key", "input", "file", "mime"}},
        {"signatures image delete",
         mail_signatures::command(),
         {"image", "delete"},
         {"version", "idempotency-key", "photo"}},
        {"signatures gallery import",
         mail_signatures::command(),
         {"gallery", "import"},
         {"version", "idempotency-key", "language", "placement"}},
        {"profile export", mail_signatures::profile_command(0), {"profile", "export"}, {"file"}},
        {"profile import",
         mail_signatures::profile_command(1),
         {"profile", "import"},
         {"input", "review-file", "commit", "confirm-workspace"}},
        {"profile bulk",
         mail_signatures::profile_command(1),
         {"profile", "bulk"},
         {"version", "idempotency-key", "input"}},
        {"shared delete", shared_mailboxes::command(), {"delete"}, {"version", "idempotency-key", "confirm-address"}},
        {"shared create", shared_mailboxes::command(), {"create"}, {"input", "version", "idempotency-key"}},
        {"shared members add", shared_mailboxes::command(), {"members", "add"}, w},
        {"delegates set", mail_collaboration::command("delegates"), {"set"}, {"version", "idempotency-key", "input"}},
        {"lists delete",
         mail_collaboration::command("lists"),
         {"delete"},
         {"version", "idempotency-key", "confirm-address"}},
        {"rooms managers add", mail_collaboration::command("rooms"), {"managers", "add"}, w},
        {"configuration get", spam_configurations::command(), {"get"}, {"administrator"}},
        {"configuration locate", spam_configurations::command(), {"locate"}, {"input"}},
        {"configuration continue",
         spam_configurations::command(),
         {"continue"},
         {"input", "confirm-change", "administrator"}},
        {"purchases get", spam_purchases::command(), {"get"}, {}},
        {"purchases abandon", spam_purchases::command(), {"abandon"}, {"input", "confirm-original"}},
        {"assignments commit", spam_purchases::assignment_command(), {"commit"}, {"input"}},
        {"holders list", admin_holder_contacts::command(), {"list"}, {"search"}},
        {"holders delete", admin_holder_contacts::command(), {"delete"}, {"version", "confirm-holder"}},
        {"announcements send", admin_announcements::command(), {"users", "send"}, {"input"}},
        {"announcements get", admin_announcements::command(), {"companies", "get"}, {}},
        {"wefact ensure",
         holder(admin_wefact::additional_commands()),
         {"ensure-contact"},
         {"confirm-company", "input"}},
        {"wefact resume",
         holder(admin_wefact::additional_commands()),
         {"resume-contact"},
         {"confirm-company", "input", "confirm-resolution"}},
        {"wefact overview", holder(admin_wefact::additional_commands()), {"overview"}, {}},
    };
    // ASSERT stops at the first path that does not resolve, before flag_names would dereference
    // it.
    for (FlagCase& c : cases) {
        cli::Command* leaf = descend(c.root, c.path);
        ASSERT_NE(leaf, nullptr) << c.label;
        EXPECT_EQ(flag_names(*leaf), c.flags) << c.label;
    }
}

// Only the required subset, in declaration order: demo create declares input, version,
// idempotency-key and shared but requires input and version; publication get declares
// administrator without requiring it, while creation get requires it.
TEST(Grafts, RequiredFlagsAreMarked) {
    // Leaves whose only required flag is version.
    const Words w = {"version"};
    // Leaves with flags but none required appear with an empty expectation, as signatures
    // variables, publication get, purchases renew and wefact resume.
    FlagCase cases[] = {
        {"creation get", holder(dns_workflows::additional_creation_commands()), {"get"}, {"administrator"}},
        {"publication get", holder(dns_workflows::original_plans::publication_commands()), {"get"}, {}},
        {"demo create", workspace_demo_mailboxes::command(), {"create"}, {"input", "version"}},
        {"demo reconcile", workspace_demo_mailboxes::command(), {"reconcile"}, w},
        {"signatures validate", mail_signatures::command(), {"validate"}, {"input", "version"}},
        {"signatures company reset", mail_signatures::command(), {"company", "reset"}, w},
        {"signatures variables", mail_signatures::command(), {"variables"}, {}},
        {"signatures image upload",
         mail_signatures::command(),
         {"image", "upload"},
         {"version", "input", "file", "mime"}},
        {"signatures gallery import", mail_signatures::command(), {"gallery", "import"}, {"version", "language"}},
        {"profile export", mail_signatures::profile_command(0), {"profile", "export"}, {"file"}},
        {"profile import", mail_signatures::profile_command(0), {"profile", "import"}, {"input"}},
        {"shared delete", shared_mailboxes::command(), {"delete"}, {"version", "confirm-address"}},
        {"shared members remove", shared_mailboxes::command(), {"members", "remove"}, w},
        {"lists update", mail_collaboration::command("lists"), {"update"}, {"version", "input"}},
        {"rooms delete", mail_collaboration::command("rooms"), {"delete"}, {"version", "confirm-address"}},
        {"assignments review", spam_purchases::assignment_command(), {"review"}, {"input"}},
        {"purchases renew", spam_purchases::command(), {"renew"}, {}},
        {"wefact resume", holder(admin_wefact::additional_commands()), {"resume-contact"}, {}},
    };
    for (FlagCase& c : cases) {
        cli::Command* leaf = descend(c.root, c.path);
        ASSERT_NE(leaf, nullptr) << c.label;
        Words required;
        // Keeps declaration order, so the comparison checks it as well.
        for (const cli::Flag& f : leaf->flags)
            if (f.is_required) required.push_back(f.name);
        EXPECT_EQ(required, c.flags) << c.label;
    }
}

// Each switch must take no value, be local to its command and carry exactly the usage text given.
TEST(Grafts, SwitchesTakeNoValue) {
    cli::Command publication = holder(dns_workflows::original_plans::publication_commands());
    cli::Command demo = workspace_demo_mailboxes::command();
    // publication is reached through holder and descend, demo through find_subcommand directly.
    const std::pair<const cli::Flag*, const char*> cases[] = {
        {descend(publication, {"get"})->find_flag("administrator"),
         "Use your real platform administration context; the customer remains a separate explicit target"},
        {demo.find_subcommand("create")->find_flag("shared"), "Create a shared mailbox instead of a user mailbox"},
    };
    for (const auto& [flag, usage] : cases) {
        ASSERT_NE(flag, nullptr);
        EXPECT_FALSE(flag->takes_value());
        EXPECT_FALSE(flag->is_global);
        EXPECT_EQ(flag->usage, usage);
    }
}

// --- the grafted tree, through the parser ---

struct ParseCase {
    // args is the whole command line, path the expected space-joined command path, arguments the
    // positionals left after flags, texts the flag values to read back and switches the boolean
    // flags expected set; flags not listed are not checked.
    Words args;
    std::string path;
    Words arguments;
    std::vector<std::pair<std::string, std::string>> texts;
    Words switches;
};

// Parses full command lines against the real tree, so each grafted subtree must sit under dns,
// domains, spam, admin or workspace at the path given.
TEST(Grafts, GraftedPathsParse) {
    // Positionals may come before or after flags. domains changes get takes two IDs,
    // dns-agreements list accepts none or four, and dns zones create and spam filters update
    // accept --administrator.
    const ParseCase cases[] = {
        {{"dns", "schedules", "review", "42", "--confirm-plan", U},
         "dns schedules review",
         {"42"},
         {{"confirm-plan", U}},
         {}},
        {{"dns", "change-plans", "get", U}, "dns change-plans get", {U}, {}, {}},
        {{"dns", "change-plans", "continue", U, "--input", "-", "--confirm-plan", U, "--confirm-mutation", U},
         "dns change-plans continue",
         {U},
         {{"input", "-"}, {"confirm-plan", U}, {"confirm-mutation", U}},
         {}},
        {{"dns", "creation-changes", "get", U, "--administrator"},
         "dns creation-changes get",
         {U},
         {},
         {"administrator"}},
        {{"dns", "connection-changes", "reconcile", U, "--input", "f.json", "--confirm-mutation", U},
         "dns connection-changes reconcile",
         {U},
         {{"input", "f.json"}, {"confirm-mutation", U}},
         {}},
        {{"dns", "publication-changes", "abandon", U, "--administrator", "--input", "f"},
         "dns publication-changes abandon",
         {U},
         {{"input", "f"}},
         {"administrator"}},
        {{"dns", "removal-changes", "continue", U, "--confirm-mutation", U},
         "dns removal-changes continue",
         {U},
         {{"confirm-mutation", U}},
         {}},
        {{"dns", "nameserver-changes", "reconcile", U, "--administrator", "--input", "f", "--confirm-mutation", U},
         "dns nameserver-changes reconcile",
         {U},
         {{"input", "f"}},
         {"administrator"}},
        {{"domains", "changes", "get", U, U}, "domains changes get", {U, U}, {}, {}},
        {{"dns", "zones", "create", "--administrator"}, "dns zones create", {}, {}, {"administrator"}},
        {{"spam", "filters", "update", "7", "--administrator"}, "spam filters update", {"7"}, {}, {"administrator"}},
        {{"spam", "filters", "actions", "run", "7", "x", "--administrator"},
         "spam filters actions run",
         {"7", "x"},
         {},
         {"administrator"}},
        {{"spam", "purchases", "renew", U, "--input", "f", "--confirm-original", U},
         "spam purchases renew",
         {U},
         {{"input", "f"}, {"confirm-original", U}},
         {}},
        {{"spam", "assignments", "review", "--input", "f"}, "spam assignments review", {}, {{"input", "f"}}, {}},
        {{"spam", "configuration-changes", "continue", U, "--confirm-change", U, "--administrator"},
         "spam configuration-changes continue",
         {U},
         {{"confirm-change", U}},
         {"administrator"}},
        {{"admin", "wefact", "resume-contact", "7", U, "--confirm-company", "7", "--confirm-resolution", U},
         "admin wefact resume-contact",
         {"7", U},
         {{"confirm-company", "7"}, {"confirm-resolution", U}},
         {}},
        {{"admin", "wefact", "overview"}, "admin wefact overview", {}, {}, {}},
        {{"admin", "holder-contacts", "list", "--search", "a b"},
         "admin holder-contacts list",
         {},
         {{"search", "a b"}},
         {}},
        {{"admin", "announcements", "users", "get", U}, "admin announcements users get", {U}, {}, {}},
        {{"admin", "workspace", "dns-hub-agreements", "renew", U, "--input", "f"},
         "admin workspace dns-hub-agreements renew",
         {U},
         {{"input", "f"}},
         {}},
        {{"admin", "workspace", "portal-approvals", "get", "12", U},
         "admin workspace portal-approvals get",
         {"12", U},
         {},
         {}},
        {{"workspace", "delegates", "set", "1", "2", "3", "--version", V, "--input", "f"},
         "workspace delegates set",
         {"1", "2", "3"},
         {{"version", V}, {"input", "f"}},
         {}},
        {{"workspace", "lists", "members", "add", "1", "2", "mailbox", "3", "--version", V},
         "workspace lists members add",
         {"1", "2", "mailbox", "3"},
         {{"version", V}},
         {}},
        {{"workspace", "rooms", "managers", "remove", "1", "2", "3", "--version", V, "--idempotency-key", "k"},
         "workspace rooms managers remove",
         {"1", "2", "3"},
         {{"version", V}, {"idempotency-key", "k"}},
         {}},
        {{"workspace", "signatures", "status", "1", "2"}, "workspace signatures status", {"1", "2"}, {}, {}},
        {{"workspace", "signatures", "gallery", "import", "1", "9", "--version", V, "--language", "nl", "--placement",
          "extra"},
         "workspace signatures gallery import",
         {"1", "9"},
         {{"language", "nl"}, {"placement", "extra"}},
         {}},
        {{"workspace", "mailbox", "profile", "export", "1", "--file", "out.csv"},
         "workspace mailbox profile export",
         {"1"},
         {{"file", "out.csv"}},
         {}},
        {{"workspace", "shared-mailbox", "profile", "import", "1", "--input", "f", "--commit"},
         "workspace shared-mailbox profile import",
         {"1"},
         {{"input", "f"}},
         {"commit"}},
        {{"workspace", "profile-settings", "put", "1", "--version", V, "--input", "f"},
         "workspace profile-settings put",
         {"1"},
         {{"version", V}, {"input", "f"}},
         {}},
        {{"workspace", "shared-mailboxes", "members", "add", "1", "2", "3", "--version", V},
         "workspace shared-mailboxes members add",
         {"1", "2", "3"},
         {{"version", V}},
         {}},
        {{"workspace", "demo-mailboxes", "create", "12", "--input", "f", "--version", V, "--shared"},
         "workspace demo-mailboxes create",
         {"12"},
         {{"input", "f"}, {"version", V}},
         {"shared"}},
        {{"workspace", "dns-agreements", "list", "12", "34", "56", "78"},
         "workspace dns-agreements list",
         {"12", "34", "56", "78"},
         {},
         {}},
        {{"workspace", "dns-agreements", "list"}, "workspace dns-agreements list", {}, {}, {}},
        {{"workspace", "portal-approvals", "reapprove", "1", U, "--confirm-workspace", "1", "--target-account", "2"},
         "workspace portal-approvals reapprove",
         {"1", U},
         {{"confirm-workspace", "1"}, {"target-account", "2"}},
         {}},
    };
    // Each case must parse to Run, with path and positionals matching exactly; parsed.text is
    // printed so a usage error shows why it failed.
    for (const ParseCase& c : cases) {
        const std::string label = joined(c.args);
        const inventory::Parsed parsed = inventory::parse(c.args);
        ASSERT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << label << ": " << parsed.text;
        EXPECT_EQ(parsed.path, c.path) << label;
        EXPECT_EQ(parsed.arguments, c.arguments) << label;
        for (const auto& [name, value] : c.texts) {
            // string_flag reads a flag's text by name from the leaf the parser ended on.
            EXPECT_EQ(inventory::string_flag(parsed.leaf, name), value) << label << " --" << name;
        }
        for (const std::string& name : c.switches) {
            // boolean_flag must report each listed switch as set.
            EXPECT_TRUE(inventory::boolean_flag(parsed.leaf, name)) << label << " --" << name;
        }
    }
}

// A switch that is declared but not given reads false, here on three commands.
TEST(Grafts, SwitchesAbsentReadFalse) {
    // dns zones create takes --administrator in the parse cases above; here it is left out, as on
    // the other two.
    const Words cases[] = {
        {"dns", "zones", "create"},
        {"dns", "publication-changes", "get", U},
        {"spam", "filters", "delete", "7"},
    };
    for (const Words& args : cases) {
        const inventory::Parsed parsed = inventory::parse(args);
        ASSERT_EQ(parsed.kind, inventory::Parsed::Kind::Run) << joined(args) << ": " << parsed.text;
        EXPECT_FALSE(inventory::boolean_flag(parsed.leaf, "administrator")) << joined(args);
    }
}

struct Refusal {
    Words args;
    const char* shown;  // part of what the user sees
};

TEST(Grafts, ParserRefuses) {
    // Of note: placement accepts extra but not middle; preview takes --input but refuses
    // --version; wefact review-contact refuses both zero and two positionals, while overview and
    // dns-hub-agreements list refuse any and quote the stray word; locate refuses a positional ID.
    const Refusal cases[] = {
        // the new groups, and the module groups, alone answer with their help
        {{"dns", "creation-changes"},
         "Review and explicitly recover an original DNS-only creation under real administration"},
        {{"dns", "connection-changes"}, "Review and explicitly recover the same original DNS provider connection"},
        {{"dns", "publication-changes"}, "Review and explicitly recover the same original stored-zone publication"},
        {{"dns", "removal-changes"}, "Review and explicitly recover the same original DNS-only removal"},
        {{"dns", "nameserver-changes"}, "Inspect or explicitly recover the same original domain change"},
        {{"domains", "changes"}, "Inspect or explicitly recover the same original domain change"},
        {{"spam", "configuration-changes"}, "Read and explicitly recover original filtering configuration"},
        {{"spam", "purchases"}, "Inspect, explicitly renew or recover one original filtering purchase"},
        {{"spam", "assignments"}, "Review and assign unbound filter metadata as an actual platform administrator"},
        {{"admin", "announcements"}, "Review, queue once and inspect administrative plain-text announcements"},
        {{"admin", "announcements", "users"}, "review"},
        {{"admin", "holder-contacts"}, "Platform registrar contact administration and original-request recovery"},
        {{"admin", "workspace", "dns-hub-agreements"}, "Review and explicitly approve finite DNS-only maintenance"},
        {{"admin", "workspace", "portal-approvals"}, "Inspect or explicitly renew original browser maintenance tasks"},
        {{"workspace", "signatures"}, "testmail"},
        {{"workspace", "signatures", "company"}, "reset"},
        {{"workspace", "mailbox"}, "profile"},
        {{"workspace", "mailbox", "profile"}, "export"},
        {{"workspace", "profile-settings"}, "put"},
        {{"workspace", "shared-mailboxes"},
         "Manage paid shared mailboxes, aliases and colleagues with access and Send As"},
        {{"workspace", "shared-mailboxes", "members"}, "remove"},
        {{"workspace", "demo-mailboxes"}, "reconcile"},
        {{"workspace", "delegates"}, "access"},
        {{"workspace", "lists", "members"}, "add"},
        {{"workspace", "rooms", "managers"}, "add"},
        {{"workspace", "dns-agreements"}, "repair-receipt"},
        {{"workspace", "portal-approvals"}, "reapprove"},
        // flags a command does not declare, and restricted values
        {{"dns", "connection-changes", "get", U, "--administrator"}, "--administrator"},
        {{"dns", "change-plans", "get", U, "--administrator"}, "--administrator"},
        {{"dns", "records", "create", "example.com", "--administrator"}, "--administrator"},
        {{"workspace", "signatures", "gallery", "import", "1", "9", "--version", V, "--language", "nl", "--placement",
          "middle"},
         "middle"},
        {{"workspace", "signatures", "preview", "1", "--input", "f", "--version", V}, "--version"},
        // required flags
        {{"dns", "creation-changes", "get", U}, "--administrator"},
        {{"workspace", "demo-mailboxes", "create", "12", "--version", V}, "--input"},
        {{"workspace", "signatures", "enable", "1"}, "--version"},
        {{"workspace", "shared-mailboxes", "create", "1", "--input", "f"}, "--version"},
        {{"workspace", "lists", "delete", "1", "2", "--version", V}, "--confirm-address"},
        {{"spam", "assignments", "commit"}, "--input"},
        // positional counts the parser enforces
        {{"workspace", "mailbox", "profile", "export", "1", "2", "--file", "x"}, "workspace mailbox profile export"},
        {{"workspace", "signatures", "image", "delete", "1", "--version", V}, "workspace signatures image delete"},
        {{"admin", "wefact", "review-contact"}, "admin wefact review-contact"},
        {{"admin", "wefact", "review-contact", "1", "2"}, "admin wefact review-contact"},
        {{"admin", "wefact", "contact-resolution", "1"}, "admin wefact contact-resolution"},
        {{"admin", "wefact", "overview", "1"}, "\"1\""},
        {{"admin", "workspace", "dns-hub-agreements", "list", "1"}, "\"1\""},
        {{"spam", "configuration-changes", "locate", U}, U.c_str()},
        // words that are not commands there
        {{"dns", "creation-changes", "review", U}, "review"},
        {{"dns", "change-plans", "review", U}, "review"},
        {{"dns", "schedules", "abandon", "42", "--confirm-mutation", U, "--unknown"}, "--unknown"},
    };
    // Each case must be a usage error whose text contains shown as a substring.
    for (const Refusal& c : cases) {
        const inventory::Parsed parsed = inventory::parse(c.args);
        EXPECT_EQ(parsed.kind, inventory::Parsed::Kind::UsageError) << joined(c.args);
        EXPECT_NE(parsed.text.find(c.shown), std::string::npos) << joined(c.args) << ": " << parsed.text;
    }
}

// Each record verb shows the same single-change description, which also says the zone ETag is read
// when --version is omitted; the records group shows its own text.
TEST(Grafts, RecordChangesHaveTheirOwnHelp) {
    for (const char* verb : {"create", "update", "delete"}) {
        const inventory::Parsed parsed = inventory::parse({"dns", "records", verb, "--help"});
        ASSERT_EQ(parsed.kind, inventory::Parsed::Kind::Display) << verb;
        EXPECT_NE(parsed.text.find("Apply one DNS record change in one command. If --version is omitted, read the "
                                   "current zone ETag automatically."),
                  std::string::npos)
            << verb;
    }
    const inventory::Parsed records = inventory::parse({"dns", "records", "--help"});
    ASSERT_EQ(records.kind, inventory::Parsed::Kind::Display);
    EXPECT_NE(records.text.find("Apply one DNS record change through the portal"), std::string::npos);
}

// dns --help must list zones, then nameserver-changes, then each recovery group followed by its
// description.
TEST(Grafts, DnsGroupsFollowTheInventoryInOrder) {
    const inventory::Parsed parsed = inventory::parse({"dns", "--help"});
    ASSERT_EQ(parsed.kind, inventory::Parsed::Kind::Display);
    const char* in_order[] = {
        "zones",
        "nameserver-changes",
        "creation-changes",
        "Review and explicitly recover an original DNS-only creation under real administration",
        "connection-changes",
        "Review and explicitly recover the same original DNS provider connection",
        "publication-changes",
        "Review and explicitly recover the same original stored-zone publication",
        "removal-changes",
        "Review and explicitly recover the same original DNS-only removal",
    };
    // at only moves forward: each text is searched from where the previous one was found, so
    // creation-changes must appear at or after nameserver-changes, and its description after it.
    std::size_t at = 0;
    for (const char* text : in_order) {
        const std::size_t found = parsed.text.find(text, at);
        ASSERT_NE(found, std::string::npos) << text;
        at = found;
    }
}

}  // namespace
