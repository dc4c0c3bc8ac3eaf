/*
 * Builds the seven contact leaves added under `admin wefact` from one static table, in table
 * order. Each row gives a leaf its name and help, an exact count of positional values, and which
 * confirmation flags it carries.
 */
#include "modules/admin_wefact/admin_wefact.hpp"

#include <cstddef>
#include <iterator>

namespace admin_wefact {

// --- command builders ---

std::vector<cli::Command> additional_commands() {
    // One table row; `values` is used as both the least and the most positional arguments a leaf
    // takes.
    struct Spec {
        const char* name;
        const char* help;
        std::size_t values;  // COMPANY_ID, then RESOLUTION_ID
        bool confirms_company;
        bool confirms_resolution;
    };
    // contact-resolution, reconcile-contact and resume-contact take two values, COMPANY_ID then
    // RESOLUTION_ID; ensure-contact takes none and relies on its flags alone.
    static constexpr Spec specs[] = {
        {"overview", "Read local accounting counts and availability", 0, false, false},
        {"review-contact", "Review exact current company details without supplier reads", 1, false, false},
        {"ensure-contact", "Create or confirm one reviewed contact using its original company journal", 0, true,
         false},
        {"contact-status", "Find the original company contact resolution after a lost response", 1, false, false},
        {"contact-resolution", "Inspect one exact original contact resolution without supplier reads", 2, false,
         false},
        {"reconcile-contact", "Recover the original contact using supplier reads; never submit another add", 2, true,
         true},
        {"resume-contact", "Resume only the proven never-dispatched original reservation after a fresh review", 2,
         true, true},
    };
    std::vector<cli::Command> out;
    out.reserve(std::size(specs));
    for (const Spec& spec : specs) {
        cli::Command leaf(spec.name, spec.help);
        // A row with zero values gets no argument rule from this loop.
        if (spec.values > 0) leaf.set_required_args(spec.values, spec.values);
        // --input comes only together with --confirm-company, so ensure-contact, reconcile-contact
        // and resume-contact are the leaves that read a protected JSON document.
        if (spec.confirms_company) {
            leaf.add_flag(cli::Flag::text("confirm-company", "Confirm the exact portal company ID"));
            leaf.add_flag(cli::Flag::text("input", "Protected JSON file or - for stdin"));
        }
        if (spec.confirms_resolution) {
            leaf.add_flag(cli::Flag::text("confirm-resolution", "Confirm the exact original resolution UUID"));
        }
        out.push_back(std::move(leaf));
    }
    return out;
}

}  // namespace admin_wefact
