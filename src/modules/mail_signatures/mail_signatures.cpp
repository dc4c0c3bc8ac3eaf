#include "modules/mail_signatures/mail_signatures.hpp"

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace mail_signatures {

namespace {

cli::Command group(const char* name, std::string help) {
    cli::Command c(name, std::move(help));
    c.require_subcommand();
    return c;
}

// Values per occurrence; the list appends, so a surplus reaches the module
// and is refused with its own message.
cli::Command leaf(const char* name, std::string help, std::size_t values) {
    cli::Command c(name, std::move(help));
    c.set_args_unbounded(values);
    return c;
}

cli::Command& text(cli::Command& c, const char* flag, const char* help, bool required = false) {
    c.add_flag(cli::Flag::text(flag, help).required(required));
    return c;
}

// Every --input of these commands is required.
cli::Command& input(cli::Command& c) {
    return text(c, "input", "Protected JSON file or - for stdin", true);
}

// The parser itself refuses any other placement.
Result<std::string> placement(std::string_view raw) {
    if (raw == "default" || raw == "extra") return std::string(raw);
    return error::Error::usage("Expected default or extra.");
}

// get (read) and put (write with --input), under one resource word.
cli::Command resource(const char* name) {
    const std::string noun = std::string("signature ") + name;
    cli::Command g = group(name, "Read or replace the " + noun);
    g.add(leaf("get", "Read the " + noun, 1));
    cli::Command put = write(leaf("put", "Replace the " + noun, 1));
    g.add(std::move(input(put)));
    return g;
}

}  // namespace

cli::Command write(cli::Command command) {
    text(command, "version", "Current ETag of the resource", true);
    text(command, "idempotency-key", "Reuse a known mutation intent key; never change it during a retry");
    return command;
}

cli::Command command() {
    cli::Command signatures = group("signatures", "Manage the e-mail signatures of a Workspace");

    struct Word {
        const char* name;
        const char* help;
    };
    static constexpr Word words[] = {
        {"status", "Read the signature status"},
        {"enable", "Enable signatures"},
        {"disable", "Disable signatures"},
        {"preview", "Preview a signature"},
        {"validate", "Validate a signature document"},
        {"testmail", "Send a signature test mail"},
    };
    for (const Word& word : words) {
        const std::string_view name = word.name;
        cli::Command c = leaf(word.name, word.help, 1);
        if (name == "preview" || name == "validate" || name == "testmail") input(c);
        if (name != "status" && name != "preview") c = write(std::move(c));
        signatures.add(std::move(c));
    }

    for (const char* word : {"settings", "onboarding", "template", "rule", "campaign"}) {
        signatures.add(resource(word));
    }

    cli::Command company = group("company", "Company details shown in signatures");
    company.add(leaf("show", "Read the company details", 1));
    cli::Command set = write(leaf("set", "Set the company details", 1));
    company.add(std::move(input(set)));
    cli::Command reset = write(leaf("reset", "Reset company details to the account's values", 1));
    company.add(std::move(text(reset, "field", "Company field to reset")));
    signatures.add(std::move(company));

    cli::Command variant = group("variant", "Signature variants");
    variant.add(leaf("list", "List the signature variants", 1));
    cli::Command variant_put = write(leaf("put", "Store a signature variant", 1));
    variant.add(std::move(input(variant_put)));
    signatures.add(std::move(variant));

    cli::Command variables = leaf("variables", "List the signature variables", 1);
    signatures.add(std::move(text(variables, "language", "Language: nl or en")));

    cli::Command image = group("image", "Signature images");
    image.add(leaf("list", "List the signature images", 1));
    cli::Command upload = write(leaf("upload", "Upload a signature image", 1));
    input(upload);
    text(upload, "file", "Private image file", true);
    image.add(std::move(text(upload, "mime", "Media type of the image", true)));
    cli::Command banner = write(leaf("banner", "Set the banner image", 1));
    image.add(std::move(input(banner)));
    cli::Command image_delete = write(leaf("delete", "Delete a signature image", 2));
    image_delete.add_switch("photo", "The image is a photo");
    image.add(std::move(image_delete));
    signatures.add(std::move(image));

    cli::Command gallery = group("gallery", "Signature gallery");
    gallery.add(leaf("list", "List the gallery items", 1));
    cli::Command import = write(leaf("import", "Import a gallery item", 2));
    text(import, "language", "Language: nl or en", true);
    import.add_flag(cli::Flag::text("placement", "Placement: default or extra").parser(placement));
    gallery.add(std::move(import));
    signatures.add(std::move(gallery));

    return signatures;
}

cli::Command profile_command(int kind) {
    cli::Command owner = kind == 0 ? group("mailbox", "Mailbox signature profiles")
                                   : group("shared-mailbox", "Shared mailbox signature profiles");
    cli::Command profile = group("profile", "Read, replace, export or import signature profiles");

    profile.add(leaf("get", "Read one signature profile", 2));
    cli::Command put = write(leaf("put", "Replace one signature profile", 2));
    profile.add(std::move(input(put)));

    // export and import name one Workspace only: a second value is the
    // parser's refusal, not the module's.
    cli::Command exported("export", "Export the signature profiles as CSV");
    exported.set_args(1, 1);
    profile.add(std::move(text(exported, "file", "New CSV file to write", true)));

    cli::Command imported("import", "Review a CSV profile import, or commit a reviewed one");
    imported.set_args(1, 1);
    text(imported, "input", "Private CSV file, or the review file with --commit", true);
    text(imported, "review-file", "New review file to write");
    imported.add_switch("commit", "Commit a reviewed import");
    profile.add(std::move(text(imported, "confirm-workspace", "Confirm the exact Workspace ID")));

    cli::Command bulk = write(leaf("bulk", "Apply bulk signature profile changes", 1));
    profile.add(std::move(input(bulk)));

    owner.add(std::move(profile));
    return owner;
}

cli::Command settings_command() {
    cli::Command settings = group("profile-settings", "Signature profile settings");
    settings.add(leaf("get", "Read the profile settings", 1));
    cli::Command put = write(leaf("put", "Replace the profile settings", 1));
    settings.add(std::move(input(put)));
    return settings;
}

}  // namespace mail_signatures
