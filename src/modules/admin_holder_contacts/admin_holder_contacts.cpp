#include "modules/admin_holder_contacts/admin_holder_contacts.hpp"

#include <initializer_list>
#include <utility>

namespace admin_holder_contacts {

cli::Command command() {
    cli::Command group("holder-contacts", "Platform registrar contact administration and original-request recovery");
    group.require_subcommand();

    using Flag = std::pair<const char*, const char*>;
    const Flag search{"search", "Search text"};
    const Flag input{"input", "Protected JSON file or - for stdin"};
    const Flag confirm_company{"confirm-company", "Confirm the exact target company ID"};
    const Flag version{"version", "Current ETag of the contact"};
    const Flag confirm_holder{"confirm-holder", "Confirm the exact contact ID"};
    const Flag confirm_mutation{"confirm-mutation", "Confirm the exact original change UUID"};

    struct Leaf {
        const char* name;
        const char* help;
        bool positional;  // the contact id or the change UUID
        std::initializer_list<Flag> flags;
    };
    const Leaf leaves[] = {
        {"list", "List holder contacts", false, {search}},
        {"get", "Read one holder contact", true, {}},
        {"domains", "List the domains that use a holder contact", true, {}},
        {"create", "Create a holder contact", false, {input, confirm_company}},
        {"update", "Update one holder contact", true, {input, version}},
        {"delete", "Delete one holder contact", true, {version, confirm_holder}},
        {"mutation", "Read one original contact change", true, {}},
        {"reconcile", "Explicitly reconcile an original contact change", true, {input, confirm_mutation}},
        {"abandon", "Explicitly abandon an original contact change", true, {input, confirm_mutation}},
    };
    for (const Leaf& spec : leaves) {
        cli::Command leaf(spec.name, spec.help);
        // One value per occurrence; preparation requires exactly one.
        if (spec.positional) leaf.set_args_unbounded(1);
        for (const auto& [flag, help] : spec.flags) leaf.add_flag(cli::Flag::text(flag, help));
        group.add(std::move(leaf));
    }
    return group;
}

}  // namespace admin_holder_contacts
