/*
 * Builds the command-line tree of the signature module: the signatures group with its top-level
 * commands, resource get/put pairs, company, variant, variables, image and gallery commands, plus
 * the mailbox profile groups and the profile settings group. Small helpers create groups that
 * require a subcommand, leaves with a count of positional values and a long help, and text flags.
 * write adds the required --version and the optional --idempotency-key flags, and input adds a
 * required --input. on_workspace and written compose the long help texts, so each ends with the
 * same sentences about WORKSPACE and, for writes, about --version.
 */
#include "modules/mail_signatures/mail_signatures.hpp"

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace mail_signatures {

namespace {

// A group only routes to its children; the parser refuses it when no subcommand follows.
cli::Command group(const char* name, std::string help) {
    cli::Command c(name, std::move(help));
    c.require_subcommand();
    return c;
}

// Values per occurrence; the list appends, so a surplus reaches the module
// and is refused with its own message. The long help names the positional
// values, which the usage line cannot.
cli::Command leaf(const char* name, std::string help, std::size_t values, std::string long_help) {
    cli::Command c(name, std::move(help));
    c.set_args_unbounded(values);
    c.set_long(std::move(long_help));
    return c;
}

// Returns the same command so calls can be nested, as in add(std::move(input(put))); required
// defaults to false.
cli::Command& text(cli::Command& c, const char* flag, const char* help, bool required = false) {
    c.add_flag(cli::Flag::text(flag, help).required(required));
    return c;
}

// Every --input of these commands is required.
cli::Command& input(cli::Command& c) { return text(c, "input", "Private JSON file, or - for standard input", true); }

// The parser itself refuses any other placement.
Result<std::string> placement(std::string_view raw) {
    // Only the two exact lower-case words pass; "Default" gets the usage error.
    if (raw == "default" || raw == "extra") return std::string(raw);
    return error::Error::usage("Expected default or extra.");
}

// Both texts are appended to long help; kWrite starts with a space so it can follow a sentence
// directly.
const char* const kWorkspace = "WORKSPACE is the numeric Workspace ID.";
const char* const kWrite = " --version is the current ETag of the resource.";

// on_workspace("Show the profile settings.") gives "Show the profile settings. WORKSPACE is the
// numeric Workspace ID."; written also appends " --version is the current ETag of the resource.".
std::string on_workspace(std::string_view what) { return std::string(what) + " " + kWorkspace; }
std::string written(std::string_view what) { return std::string(what) + " " + kWorkspace + kWrite; }

// One row of the resource table: a group name and help texts for its get and put leaves. The
// *_long texts pass through on_workspace or written, so they leave out the WORKSPACE sentence.
struct Help {
    const char* name;
    const char* group;  // the resource group's help
    const char* get;
    const char* get_long;
    const char* put;
    const char* put_long;
};

// get (read) and put (write with --input), under one resource word.
cli::Command resource(const Help& h) {
    // Both leaves take one positional value, the Workspace ID; put gets the write flags and then a
    // required --input.
    cli::Command g = group(h.name, h.group);
    g.add(leaf("get", h.get, 1, on_workspace(h.get_long)));
    cli::Command put = write(leaf("put", h.put, 1, written(h.put_long)));
    g.add(std::move(input(put)));
    return g;
}

}  // namespace

// Takes the command by value and returns it, so callers either reassign, as in c =
// write(std::move(c)), or wrap a fresh leaf. --version is required and --idempotency-key optional.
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
        const char* long_help;
    };
    // Six top-level leaves of one shape, each taking one positional value.
    static constexpr Word words[] = {
        {"status", "Show whether signatures are on and in use",
         "Show the signature status: workspace signatures status WORKSPACE."},
        {"enable", "Turn signatures on", "Turn signatures on: workspace signatures enable WORKSPACE --version ETAG."},
        {"disable", "Turn signatures off",
         "Turn signatures off: workspace signatures disable WORKSPACE --version ETAG."},
        {"preview", "Render a signature without storing anything",
         "Render a preview from --input, which names exactly one of \"template\" ({\"html\", \"text\"}) or "
         "\"variant\" (a variant ID); \"reply\" true previews the reply form."},
        {"validate", "Check signature HTML", "Check the \"html\" of --input against the signature rules."},
        {"testmail", "Send a signature test mail",
         "Send a test mail: --input holds \"mailbox\" (an address), \"variant\" (\"new\" or \"reply\") and, for a "
         "machine test, \"recipient_mailbox\" (an active mailbox ID of the same Workspace)."},
    };
    for (const Word& word : words) {
        const std::string_view name = word.name;
        // Every word except status and preview counts as a write: enable, disable, validate and
        // testmail get the written help and the write flags.
        const bool writes = name != "status" && name != "preview";
        cli::Command c = leaf(word.name, word.help, 1, writes ? written(word.long_help) : on_workspace(word.long_help));
        // preview, validate and testmail read their request from a required --input; status,
        // enable and disable take none.
        if (name == "preview" || name == "validate" || name == "testmail") input(c);
        if (writes) c = write(std::move(c));
        signatures.add(std::move(c));
    }

    // Five resource groups, each expanded by resource into get and put leaves.
    static constexpr Help resources[] = {
        {"settings", "Signature settings", "Show the signature settings", "Show the signature settings.",
         "Replace the signature settings",
         "Replace the signature settings with --input (enabled, stripMobileFooters, updateSentCopy, footer, "
         "imageHost)."},
        {"onboarding", "Signature setup progress", "Show the setup progress", "Show the setup progress.",
         "Move the setup to a step or dismiss it",
         "Set the setup progress from --input: \"step\" (1 to 4) and/or \"dismiss\" (true or false)."},
        {"template", "Signature templates", "List the signature templates", "List the signature templates.",
         "Replace the signature templates", "Replace all templates with the \"templates\" list of --input."},
        {"rule", "Signature rules", "List the signature rules", "List the signature rules.",
         "Replace the signature rules", "Replace all rules with the \"rules\" list of --input."},
        {"campaign", "Signature campaigns", "List the signature campaigns", "List the signature campaigns.",
         "Replace the signature campaigns", "Replace all campaigns with the \"campaigns\" list of --input."},
    };
    for (const Help& h : resources) signatures.add(resource(h));

    cli::Command company = group("company", "Company details shown in signatures");
    company.add(leaf("show", "Show the company details and where each comes from", 1,
                     on_workspace("Show each company detail with its source (custom or account).")));
    cli::Command set = write(leaf("set", "Set company details", 1,
                                  written("Set company details from --input: each field maps to {\"source\": "
                                          "\"custom\" or \"account\", \"value\": ...}.")));
    company.add(std::move(input(set)));
    cli::Command reset = write(leaf("reset", "Take company details from the account again", 1,
                                    written("Take one detail (--field NAME) or, with --all, every detail from the "
                                            "company account again.")));
    // --field is optional, and reset gets no --input.
    company.add(std::move(text(reset, "field", "Company field to reset, such as name, logo or phone")));
    signatures.add(std::move(company));

    cli::Command variant = group("variant", "Signature variants (new mail and reply pairs)");
    variant.add(leaf("list", "List the signature variants", 1, on_workspace("List the signature variants.")));
    // put replaces all variants from --input and takes the write flags.
    cli::Command variant_put = write(leaf("put", "Replace the signature variants", 1,
                                          written("Replace all variants with the \"variants\" list of --input; at "
                                                  "most one may be the default.")));
    variant.add(std::move(input(variant_put)));
    signatures.add(std::move(variant));

    // variables is a single leaf, not a group; it takes one value and an optional --language, and
    // no write flags.
    cli::Command variables = leaf("variables", "List the variables a signature can use", 1,
                                  on_workspace("List the variables a signature can use, with examples."));
    signatures.add(std::move(text(variables, "language", "Language of the labels: nl or en")));

    cli::Command image = group("image", "Signature images and logos");
    image.add(leaf("list", "List the signature images", 1, on_workspace("List the signature images.")));
    // upload needs --input, --file and --mime, all required, besides the write flags.
    cli::Command upload = write(leaf("upload", "Upload an image or logo", 1,
                                     written("Upload the private file --file (at most 5 MiB) of type --mime; "
                                             "--input holds the image options (kind, width, crop, animation...).")));
    input(upload);
    text(upload, "file", "Private image file (at most 5 MiB)", true);
    image.add(std::move(
        text(upload, "mime", "Image type: image/png, image/gif, image/svg+xml, image/jpeg or image/webp", true)));
    cli::Command banner = write(leaf("banner", "Make a banner image from text", 1,
                                     written("Make a banner image from --input (text, background, foreground, width, "
                                             "height).")));
    image.add(std::move(input(banner)));
    // delete takes two values, so its long help names both positionals itself instead of going
    // through written, and only appends kWrite.
    cli::Command image_delete =
        write(leaf("delete", "Delete a signature image", 2,
                   "Delete an image: workspace signatures image delete WORKSPACE IMAGE. WORKSPACE is the numeric "
                   "Workspace ID, IMAGE the image's hexadecimal ID." +
                       std::string(kWrite)));
    // --photo is a switch and takes no value.
    image_delete.add_switch("photo", "The image is a profile photo");
    image.add(std::move(image_delete));
    signatures.add(std::move(image));

    cli::Command gallery = group("gallery", "Ready-made signature designs");
    gallery.add(leaf("list", "List the gallery designs", 1, on_workspace("List the gallery designs.")));
    // import takes WORKSPACE and ITEM. --language is required, while --placement is optional and
    // passes through the placement parser, so only default or extra reach the module.
    cli::Command import = write(leaf("import", "Import a gallery design as a variant", 2,
                                     "Import a design: workspace signatures gallery import WORKSPACE ITEM --language "
                                     "nl|en. --placement default makes it the default variant, extra adds it beside "
                                     "the others." +
                                         std::string(kWrite)));
    text(import, "language", "Language of the design: nl or en", true);
    import.add_flag(cli::Flag::text("placement", "Placement: default or extra").parser(placement));
    gallery.add(std::move(import));
    signatures.add(std::move(gallery));

    return signatures;
}

cli::Command profile_command(int kind) {
    // kind 0 builds the mailbox group and any other value the shared-mailbox group; only the group
    // name, its help and the command words quoted in the help texts differ.
    const bool mailbox = kind == 0;
    cli::Command owner = mailbox ? group("mailbox", "Signature profiles of mailboxes")
                                 : group("shared-mailbox", "Signature profiles of shared mailboxes");
    cli::Command profile = group("profile", "The details a mailbox's signature shows");
    const std::string words = mailbox ? "workspace mailbox profile" : "workspace shared-mailbox profile";
    const std::string ids = " WORKSPACE and MAILBOX are the numeric Workspace and mailbox IDs.";

    // get and put take two values, WORKSPACE and MAILBOX.
    profile.add(leaf("get", "Show the signature profile of a mailbox", 2,
                     "Show a profile: " + words + " get WORKSPACE MAILBOX." + ids));
    cli::Command put =
        write(leaf("put", "Replace the signature profile of a mailbox", 2,
                   "Replace a profile with --input: " + words + " put WORKSPACE MAILBOX." + ids + kWrite));
    profile.add(std::move(input(put)));

    // export and import name one Workspace only: a second value is the
    // parser's refusal, not the module's.
    cli::Command exported("export", "Export the signature profiles to a new CSV file");
    // set_args(1, 1) requires exactly one value, unlike leaf's appending list. export takes no
    // write flags, only a required --file.
    exported.set_args(1, 1);
    exported.set_long("Write the signature profiles as CSV into a new owner-only file: " + words +
                      " export WORKSPACE --file NEW.csv. " + kWorkspace);
    profile.add(std::move(text(exported, "file", "New CSV file to write", true)));

    cli::Command imported("import", "Review a CSV profile import, or commit a reviewed one");
    imported.set_args(1, 1);
    imported.set_long("First preview: " + words +
                      " import WORKSPACE --input PRIVATE.csv --review-file NEW.json sends the CSV (at most 64 KiB; "
                      "an owner-only file or - for standard input) and keeps the verified changes in a new private "
                      "review file. Then commit that review once: " + words +
                      " import WORKSPACE --input REVIEW.json --commit --confirm-workspace WORKSPACE. After an "
                      "uncertain commit, run the same commit again with the same review; it reuses its key.");
    // import has a required --input, read as the CSV or, with --commit, as the review file, plus
    // an optional --review-file and --confirm-workspace; it has no --version.
    text(imported, "input", "Private CSV file, or the review file with --commit", true);
    text(imported, "review-file", "New review file to write");
    imported.add_switch("commit", "Commit a reviewed import");
    profile.add(std::move(text(imported, "confirm-workspace", "Confirm the exact Workspace ID")));

    // bulk takes one value and the write flags; the owners and fields go in --input.
    cli::Command bulk = write(leaf(
        "bulk", "Set location and department of many profiles at once", 1,
        written("Set \"location\" and/or \"department\" (null clears one) for up to 500 owners: --input holds "
                "{\"owners\": [{\"kind\": \"user\" or \"shared\", \"id\", \"version\"}], \"fields\": {...}}.")));
    profile.add(std::move(input(bulk)));

    owner.add(std::move(profile));
    return owner;
}

cli::Command settings_command() {
    // A group of get and put, where put takes --input and the write flags.
    cli::Command settings = group("profile-settings", "What employees may edit in their profiles, and its choices");
    settings.add(leaf("get", "Show the profile settings", 1, on_workspace("Show the profile settings.")));
    cli::Command put = write(leaf("put", "Replace the profile settings", 1,
                                  written("Replace the profile settings with --input (defaultCountry, departments, "
                                          "locations, customFields, selfEditable).")));
    settings.add(std::move(input(put)));
    return settings;
}

}  // namespace mail_signatures
