// Preparation of the signature, profile and profile settings commands: every
// check of the command line, the input document and an upload's image file,
// before any connection is made.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <vector>

#include "core/secret.hpp"
#include "engine/validators.hpp"
#include "modules/mail_signatures/mail_signatures.hpp"
#include "state/config.hpp"
#include "state/private_file.hpp"

namespace mail_signatures {

namespace {

using Keys = std::span<const std::string_view>;

// The 13 company fields in the order reset_body writes them with --all; company_input and
// reset_body accept no other field names, and company_fields hands out a span over this same
// static array.
constexpr std::array<std::string_view, 13> kCompany = {
    "name",    "legalName", "kvk",     "btw",     "iban",       "address", "phone",
    "email",   "website",   "tagline", "brandColor", "logo",    "locations"};

// The keys a settings put may send; enable and disable are checked against it too, and their whole
// body is the single "enabled" key.
constexpr std::array<std::string_view, 5> kSettingsKeys = {"enabled", "stripMobileFooters", "updateSentCopy",
                                                           "footer", "imageHost"};
constexpr std::array<std::string_view, 2> kOnboardingKeys = {"step", "dismiss"};
constexpr std::array<std::string_view, 1> kTemplatesKeys = {"templates"};
constexpr std::array<std::string_view, 1> kRulesKeys = {"rules"};
constexpr std::array<std::string_view, 1> kCampaignsKeys = {"campaigns"};
// kCompany plus "useAccountIban". object() applies this list first, and company_input then checks
// each member's shape.
constexpr std::array<std::string_view, 14> kCompanyKeys = {
    "name",    "legalName", "kvk",     "btw",        "iban", "address",   "phone",
    "email",   "website",   "tagline", "brandColor", "logo", "locations", "useAccountIban"};
constexpr std::array<std::string_view, 1> kVariantsKeys = {"variants"};
// Only the caller's own keys. upload_rules adds "content_base64" and "mime" after object() has
// checked the body, which is why neither is listed here.
constexpr std::array<std::string_view, 7> kUploadKeys = {"kind", "width", "round", "border",
                                                         "whitePlate", "crop", "animation"};
// The delete body holds only "photo", taken from the --photo flag rather than from --input.
constexpr std::array<std::string_view, 1> kDeleteKeys = {"photo"};
constexpr std::array<std::string_view, 5> kBannerKeys = {"text", "background", "foreground", "width", "height"};
constexpr std::array<std::string_view, 2> kGalleryKeys = {"language", "placement"};
constexpr std::array<std::string_view, 6> kPreviewKeys = {"template", "variant", "reply",
                                                          "mailbox",  "sample",  "footer"};
constexpr std::array<std::string_view, 1> kValidateKeys = {"html"};
// "recipient_mailbox" is optional, but when present testmail_rules requires a positive integer.
constexpr std::array<std::string_view, 3> kTestmailKeys = {"mailbox", "variant", "recipient_mailbox"};
// The keys a mailbox or shared-mailbox profile put may send. profile_plan also refuses an empty
// object, so at least one of these must be present.
constexpr std::array<std::string_view, 20> kProfileKeys = {
    "titleBefore", "firstName",  "infix",      "lastName", "titleAfter", "displayName", "pronouns",
    "jobTitle",    "jobTitleEn", "department", "location", "phone",      "mobile",      "showMobile",
    "workdays",    "photo",      "language",   "template", "variant",    "custom"};
// Only "selfEditable" gets a content check, in profile_settings_rules; the other keys are checked
// only for being allowed names.
constexpr std::array<std::string_view, 5> kProfileSettingsKeys = {"defaultCountry", "departments", "locations",
                                                                  "customFields", "selfEditable"};

// 5 × 1024 × 1024 = 5,242,880 bytes, the read bound passed to private_file::read_private for an
// upload's --file.
constexpr std::uint64_t kImageLimit = 5u * 1024u * 1024u;

// One signature command: its words after "workspace signatures ".
struct Command {
    // The path after "workspace signatures ", compared whole, for example "image delete".
    std::string_view words;
    // Becomes Plan::resource, the path segment after ".../signatures/", and the middle of the
    // operation name, and picks the key list and rules in keys_of and resource_rules.
    std::string_view resource;
    std::string_view method;
    // The exact count of positional arguments, the workspace at index 0 included; 2 means one more
    // value (an image id or a gallery item).
    std::size_t values;
    // How the request body is built: None sends no body, Enable and Disable a fixed flag, Input
    // and Upload read --input, Reset builds one from flags, Delete and Gallery build one from
    // flags.
    enum class Body { None, Enable, Disable, Input, Reset, Upload, Delete, Gallery } body;
};

using B = Command::Body;
// find_command scans this table in order. Reads carry B::None, so only the writes, previews,
// validations and test mails get a body.
constexpr std::array<Command, 26> kCommands = {{
    {"status", "status", "GET", 1, B::None},
    {"enable", "settings", "PUT", 1, B::Enable},
    {"disable", "settings", "PUT", 1, B::Disable},
    {"preview", "preview", "POST", 1, B::Input},
    {"validate", "validate", "POST", 1, B::Input},
    {"testmail", "testmail", "POST", 1, B::Input},
    {"variables", "variables", "GET", 1, B::None},
    {"settings get", "settings", "GET", 1, B::None},
    {"onboarding get", "onboarding", "GET", 1, B::None},
    {"template get", "templates", "GET", 1, B::None},
    {"rule get", "rules", "GET", 1, B::None},
    {"campaign get", "campaigns", "GET", 1, B::None},
    {"settings put", "settings", "PUT", 1, B::Input},
    {"onboarding put", "onboarding", "PUT", 1, B::Input},
    {"template put", "templates", "PUT", 1, B::Input},
    {"rule put", "rules", "PUT", 1, B::Input},
    {"campaign put", "campaigns", "PUT", 1, B::Input},
    {"company show", "company", "GET", 1, B::None},
    {"company set", "company", "PUT", 1, B::Input},
    {"company reset", "company", "PUT", 1, B::Reset},
    {"variant list", "variants", "GET", 1, B::None},
    {"variant put", "variants", "PUT", 1, B::Input},
    {"image list", "images", "GET", 1, B::None},
    {"image upload", "images", "POST", 1, B::Upload},
    {"image banner", "banner", "POST", 1, B::Input},
    {"image delete", "images", "DELETE", 2, B::Delete},
}};
// The gallery entries are matched before the table by find_command.
constexpr Command kGalleryList = {"gallery list", "gallery", "GET", 1, B::None};
// Two values: the workspace and the gallery item, which becomes a path segment.
constexpr Command kGalleryImport = {"gallery import", "gallery", "POST", 2, B::Gallery};

// Returns a pointer into static storage; an unknown word sequence gives nullptr, which
// signature_plan turns into invalid().
const Command* find_command(std::string_view words) {
    if (words == kGalleryList.words) return &kGalleryList;
    if (words == kGalleryImport.words) return &kGalleryImport;
    for (const Command& c : kCommands) {
        if (c.words == words) return &c;
    }
    return nullptr;
}

// Wipes an input document on every path that does not hand it to the plan.
class Document {
public:
    // Takes the parsed input so every early return through TRY wipes it in the destructor.
    explicit Document(json::Value value) : value_(std::move(value)) {}
    // Copying is deleted so no unwiped duplicate of the document can exist.
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    // config::erase_json also runs after release(), then on the moved-from value.
    ~Document() { config::erase_json(value_); }
    json::Value& operator*() { return value_; }
    json::Value* operator->() { return &value_; }
    // Hands the document to Plan, whose destructor takes over the wipe.
    json::Value release() { return std::move(value_); }

private:
    json::Value value_;
};

bool is(std::string_view text, std::initializer_list<std::string_view> options) {
    return std::find(options.begin(), options.end(), text) != options.end();
}

// Sizes are in bytes of the stored string, not characters.
bool string_max(const json::Value& v, std::size_t max) { return v.is_string() && v.as_string().size() <= max; }
// Accepts a JSON null in place of the string.
bool null_or_string_max(const json::Value& v, std::size_t max) { return v.is_null() || string_max(v, max); }

// A JSON number written as a plain unsigned integer within [low, high].
bool unsigned_in(const json::Value& v, std::uint64_t low, std::uint64_t high) {
    // A number that as_uint64 cannot give (negative, fractional) becomes nullopt and fails. For
    // onboarding, step 0 or 5 is refused and 2 passes.
    const auto n = v.is_number() ? v.as_uint64() : std::nullopt;
    return n && *n >= low && *n <= high;
}

// Only lower-case hex: the version must be exactly 64 such characters and an image id 16 to 128,
// so "ABC..." fails.
bool lower_hex(std::string_view s, std::size_t min, std::size_t max) {
    if (s.size() < min || s.size() > max) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "custom." and 1 to 40 characters: a lower-case letter, then lower-case
// letters, digits or "_".
bool custom_key(std::string_view s) {
    // Examples: "custom.team_a" passes; "custom.1a" fails on the leading digit; "custom." fails as
    // empty; "Custom.x" fails on the prefix.
    constexpr std::string_view prefix = "custom.";
    if (s.substr(0, prefix.size()) != prefix) return false;
    s.remove_prefix(prefix.size());
    if (s.empty() || s.size() > 40 || s.front() < 'a' || s.front() > 'z') return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// 1 to 80 lower-case letters, digits, "-" or "_". The item is put into the URL path, and this set
// allows no "/", "?", "." or "%".
bool gallery_item(std::string_view s) {
    if (s.empty() || s.size() > 80) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// A required array member of at most 100 items.
Status listed(const json::Value& body, std::string_view key) {
    const json::Value* list = body.find(key);
    if (list == nullptr || !list->is_array() || list->size() > 100) return invalid();
    return ok_status();
}

Status onboarding_rules(const json::Value& body) {
    // {} passes object() but is refused here, so an onboarding put changes at least one of its two
    // keys.
    if (body.size() == 0) return invalid();
    if (const json::Value* step = body.find("step"); step != nullptr && !unsigned_in(*step, 1, 4)) return invalid();
    if (const json::Value* dismiss = body.find("dismiss"); dismiss != nullptr && !dismiss->is_bool())
        return invalid();
    return ok_status();
}

Status testmail_rules(const json::Value& body) {
    // A string of at most 254 bytes containing "@"; nothing more of the address is checked.
    const json::Value* mailbox = body.find("mailbox");
    if (mailbox == nullptr || !string_max(*mailbox, 254) || mailbox->as_string().find('@') == std::string::npos)
        return invalid();
    const json::Value* variant = body.find("variant");
    if (variant == nullptr || !variant->is_string() || !is(variant->as_string(), {"reply", "new"})) return invalid();
    if (const json::Value* recipient = body.find("recipient_mailbox")) {
        // as_int64 on a non-integer gives nullopt, so 0, -3, 1.5 or "12" are all refused.
        const auto id = recipient->is_number() ? recipient->as_int64() : std::nullopt;
        if (!id || *id <= 0) return invalid();
    }
    return ok_status();
}

Status validate_rules(const json::Value& body) {
    const json::Value* html = body.find("html");
    // 204,800 bytes, that is 200 KiB of HTML.
    if (html == nullptr || !string_max(*html, 204800)) return invalid();
    return ok_status();
}

Status preview_rules(const json::Value& body) {
    const json::Value* templ = body.find("template");
    const json::Value* variant = body.find("variant");
    // Exactly one of "template" and "variant": both present or both absent is refused.
    if ((templ == nullptr) == (variant == nullptr)) return invalid();
    if (templ != nullptr) {
        static constexpr std::array<std::string_view, 2> kTemplate = {"html", "text"};
        // A template object may hold only "html" (required, at most 102,400 bytes) and "text"
        // (null or at most 200,000 bytes).
        TRY(object(*templ, kTemplate));
        const json::Value* html = templ->find("html");
        if (html == nullptr || !string_max(*html, 102400)) return invalid();
        if (const json::Value* t = templ->find("text"); t != nullptr && !null_or_string_max(*t, 200000))
            return invalid();
    } else if (!variant->is_string() || !signature_id(variant->as_string())) {
        return invalid();
    }
    // "mailbox", "sample" and "footer" are allowed by kPreviewKeys but get no further check here.
    if (const json::Value* reply = body.find("reply"); reply != nullptr && !reply->is_bool()) return invalid();
    return ok_status();
}

Status profile_settings_rules(const json::Value& body) {
    const json::Value* editable = body.find("selfEditable");
    // An absent "selfEditable" is accepted, so a profile-settings put may omit it.
    if (editable == nullptr) return ok_status();
    if (!editable->is_array() || editable->size() > 40) return invalid();
    for (const json::Value& item : editable->as_array()) {
        if (!item.is_string()) return invalid();
        const std::string& s = item.as_string();
        // Each entry is either one of the six built-in field names or a "custom." key as
        // custom_key defines it.
        if (!is(s, {"photo", "mobile", "workdays", "pronouns", "language", "showMobile"}) && !custom_key(s))
            return invalid();
    }
    return ok_status();
}

// Standard Base64 with padding.
void base64_into(std::string_view bytes, std::string& out) {
    // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL, so the
    // buffer holds one extra byte. For 5 input bytes: 4 × ((5 + 2) / 3) + 1 = 9 bytes, of which 8
    // are used.
    out.assign(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // EVP_EncodeBlock returns the length without the NUL, so the resize drops it.
    out.resize(static_cast<std::size_t>(n));
}

Status upload_rules(json::Value& body, const inventory::Matches& leaf) {
    // The MIME type comes from --mime, not from the file; an empty flag fails both MIME checks
    // below.
    const std::string mime = inventory::string_flag(leaf, "mime");
    if (const json::Value* animation = body.find("animation")) {
        if (!animation->is_string() || !is(animation->as_string(), {"breathe", "shine", "none"})) return invalid();
        // An animated upload must be a logo in PNG, JPEG or WebP, at most 320 wide, with "round"
        // and "whitePlate" absent or false and no "border".
        if (animation->as_string() != "none") {
            const json::Value* kind = body.find("kind");
            if (kind == nullptr || !kind->is_string() || kind->as_string() != "logo") return invalid();
            if (!is(mime, {"image/png", "image/jpeg", "image/webp"})) return invalid();
            if (const json::Value* w = body.find("width"); w != nullptr && !unsigned_in(*w, 1, 320)) return invalid();
            for (std::string_view key : {"round", "whitePlate"}) {
                const json::Value* v = body.find(key);
                if (v != nullptr && !(v->is_bool() && !v->as_bool())) return invalid();
            }
            if (body.find("border") != nullptr) return invalid();
        }
    }
    // Every check on the body runs before the file is opened, so a refused command never reads the
    // image.
    if (!is(mime, {"image/png", "image/gif", "image/svg+xml", "image/jpeg", "image/webp"})) return invalid();
    const secret::Secret image = TRY(private_file::read_private(inventory::string_flag(leaf, "file"), kImageLimit));
    // An empty file is refused; a file over kImageLimit fails in read_private, whose error is
    // returned as is.
    if (image.empty()) return invalid();
    std::string encoded;
    base64_into(image.view(), encoded);
    // Moved, not copied: the body holds the only copy and is wiped with it.
    body.set("content_base64", json::Value(std::move(encoded)));
    body.set("mime", mime);
    return ok_status();
}

Result<json::Value> input_body(const modules::PrepareInput& in) {
    // Reads the --input document with the config::kInputBound1MiB bound; parse and size failures
    // come back from config as they are.
    return config::input_body_bounded(in.input, inventory::string_flag(in.leaf, "input"), {},
                                      config::kInputBound1MiB);
}

// Steps shared by every path once the request is known: reads and previews
// take no write flags; writes need the current version; then the account.
Status finish(Plan& plan, const modules::PrepareInput& in) {
    // Read-like plans (GETs and previews) refuse --dry-run and --idempotency-key and need no
    // version, so a preview is a POST without --version.
    if (plan.read_like()) {
        if (plan.dry_run || !inventory::string_flag(in.leaf, "idempotency-key").empty()) return invalid();
    } else {
        const std::string raw = inventory::string_flag(in.leaf, "version");
        // Surrounding quotes are stripped first, so "\"<64 hex>\"" and "<64 hex>" both give the
        // same stored version.
        std::string_view v = raw;
        while (!v.empty() && v.front() == '"') v.remove_prefix(1);
        while (!v.empty() && v.back() == '"') v.remove_suffix(1);
        // The stripped value must be exactly 64 lower-case hex characters; an empty --version
        // fails here.
        if (!lower_hex(v, 64, 64)) return invalid();
        plan.version = std::string(v);
    }
    // The account id is parsed last, after every other check on the command.
    plan.account = TRY(workspace_administration::id(in.account));
    return ok_status();
}

Status profile_plan(Plan& plan, const modules::PrepareInput& in, std::string_view rest) {
    // rest is the path after "workspace ", for example "mailbox profile put"; the 17 characters
    // are the length of "profile-settings ".
    const bool settings = rest.substr(0, 17) == "profile-settings ";
    // The verb is the last word; import, export and bulk paths have already been handed off in
    // prepare_plan, so any other word is refused.
    const std::string_view verb = rest.substr(rest.rfind(' ') + 1);
    if (verb != "get" && verb != "put") return invalid();
    // Settings take only the workspace; a profile takes the workspace and the mailbox or shared
    // mailbox id.
    if (in.arguments.size() != (settings ? 1u : 2u)) return invalid();
    const bool put = verb == "put";
    plan.method = put ? "PUT" : "GET";
    std::string_view kind;
    if (settings) {
        kind = "settings";
        plan.resource = "profile_settings";
        plan.path = "/workspaces/" + std::to_string(plan.workspace) + "/profile-settings";
    } else {
        const bool shared = rest.substr(0, 15) == "shared-mailbox ";
        kind = shared ? "shared-mailbox" : "mailbox";
        plan.resource = "profile";
        plan.owner_id = TRY(workspace_administration::id(in.arguments[1]));
        plan.owner_kind = shared ? "shared_mailbox" : "mailbox";
        // Example: workspace 7, shared mailbox 12 gives
        // "/workspaces/7/shared-mailboxes/12/profile" and operation
        // "workspace.profiles.shared-mailbox.put".
        plan.path = "/workspaces/" + std::to_string(plan.workspace) + (shared ? "/shared-mailboxes/" : "/mailboxes/") +
                    std::to_string(plan.owner_id) + "/profile";
    }
    plan.operation = "workspace.profiles." + std::string(kind) + "." + std::string(verb);
    if (put) {
        // Held in a Document so a refusal below wipes it before returning.
        Document body(TRY(input_body(in)));
        if (settings) {
            TRY(object(*body, kProfileSettingsKeys));
            TRY(profile_settings_rules(*body));
        } else {
            TRY(object(*body, kProfileKeys));
            // A profile put must change at least one field, while a settings put may be {}.
            if (body->size() == 0) return invalid();
        }
        plan.body = body.release();
    }
    return finish(plan, in);
}

Result<json::Value> reset_body(const inventory::Matches& leaf) {
    const std::string field = inventory::string_flag(leaf, "field");
    const bool all = inventory::boolean_flag(leaf, "all");
    // Either --all with no --field, or no --all and a --field naming one company field; an empty
    // or unknown --field is refused.
    if (all ? !field.empty() : std::find(kCompany.begin(), kCompany.end(), field) == kCompany.end())
        return invalid();
    json::Value body = json::Value::object();
    // Example: --field iban gives {"iban":{"source":"account"}}; --all gives all 13 fields in
    // kCompany order, each pointing back to the account.
    for (std::string_view name : kCompany) {
        if (!all && name != field) continue;
        json::Value source = json::Value::object();
        source.set("source", "account");
        body.set(std::string(name), std::move(source));
    }
    return body;
}

// Body kinds Upload and Delete come first because they share the "images" resource; the rest go by
// resource. Enable and Disable use the settings keys, Reset the company keys, and the last case,
// testmail, is the fallthrough.
Keys keys_of(const Command& c) {
    if (c.body == B::Upload) return kUploadKeys;
    if (c.body == B::Delete) return kDeleteKeys;
    const std::string_view r = c.resource;
    if (r == "settings") return kSettingsKeys;
    if (r == "onboarding") return kOnboardingKeys;
    if (r == "templates") return kTemplatesKeys;
    if (r == "rules") return kRulesKeys;
    if (r == "campaigns") return kCampaignsKeys;
    if (r == "company") return kCompanyKeys;
    if (r == "variants") return kVariantsKeys;
    if (r == "banner") return kBannerKeys;
    if (r == "gallery") return kGalleryKeys;
    if (r == "preview") return kPreviewKeys;
    if (r == "validate") return kValidateKeys;
    return kTestmailKeys;
}

// Resources not named here (settings, banner, gallery, the image delete) get only the key check
// done before this.
Status resource_rules(const Command& c, json::Value& body, const inventory::Matches& leaf) {
    const std::string_view r = c.resource;
    if (c.body == B::Upload) return upload_rules(body, leaf);
    if (r == "onboarding") return onboarding_rules(body);
    if (r == "rules" || r == "templates" || r == "campaigns") return listed(body, r);
    if (r == "company") return company_input(body);
    if (r == "testmail") return testmail_rules(body);
    if (r == "variants") {
        const json::Value* list = body.find("variants");
        // The variants list is required, then checked by variants().
        if (list == nullptr) return invalid();
        return variants(*list);
    }
    if (r == "validate") return validate_rules(body);
    if (r == "preview") return preview_rules(body);
    return ok_status();
}

Status signature_plan(Plan& plan, const modules::PrepareInput& in, std::string_view words) {
    const Command* c = find_command(words);
    // A word sequence not in the table or a wrong count of positional arguments is refused before
    // any path is built.
    if (c == nullptr || in.arguments.size() != c->values) return invalid();
    plan.resource = std::string(c->resource);
    plan.method = std::string(c->method);
    const std::string base = "/workspaces/" + std::to_string(plan.workspace) + "/signatures/";
    if (c->body == B::Delete) {
        // The image id is checked before it becomes a path segment; it is also kept in
        // plan.image_id.
        if (!lower_hex(in.arguments[1], 16, 128)) return invalid();
        plan.image_id = in.arguments[1];
        plan.path = base + "images/" + in.arguments[1];
    } else if (c->body == B::Gallery) {
        if (!gallery_item(in.arguments[1])) return invalid();
        // Example: workspace 3 and item "wave_blue" give
        // "/workspaces/3/signatures/gallery/wave_blue/import".
        plan.path = base + "gallery/" + in.arguments[1] + "/import";
    } else if (c->resource == "variables") {
        const std::string language = inventory::string_flag(in.leaf, "language");
        if (!language.empty() && language != "nl" && language != "en") return invalid();
        // Only "nl" or "en" reach the query string, so the URL takes no other language value.
        plan.path = base + "variables" + (language.empty() ? "" : "?lang=" + language);
    } else {
        plan.path = base + plan.resource;
    }
    // A gallery import is a POST but gets the verb "import"; otherwise the verb follows the
    // method, for example a DELETE on images gives "workspace.signatures.images.delete".
    std::string verb = c->body == B::Gallery ? "import"
                       : plan.method == "GET" ? "get"
                       : plan.method == "PUT" ? "put"
                       : plan.method == "DELETE" ? "delete"
                                                 : "post";
    plan.operation = "workspace.signatures." + plan.resource + "." + verb;

    if (c->body != B::None) {
        // Starts as {} so the flag-built kinds can add members; the Input, Upload and Reset kinds
        // replace it whole.
        Document body(json::Value::object());
        switch (c->body) {
            case B::Enable:
            case B::Disable:
                body->set("enabled", c->body == B::Enable);
                break;
            case B::Delete:
                body->set("photo", inventory::boolean_flag(in.leaf, "photo"));
                break;
            case B::Gallery: {
                const std::string language = inventory::string_flag(in.leaf, "language");
                // --language is required for an import, unlike the variables read, where it is
                // optional.
                if (language != "nl" && language != "en") return invalid();
                body->set("language", language);
                const std::string placement = inventory::string_flag(in.leaf, "placement");
                // An empty --placement is left out of the body.
                if (!placement.empty()) body->set("placement", placement);
                break;
            }
            case B::Reset:
                *body = TRY(reset_body(in.leaf));
                break;
            case B::Input:
            case B::Upload:
                *body = TRY(input_body(in));
                break;
            case B::None:
                break;
        }
        // The key check must precede resource_rules: for uploads it adds "content_base64" and
        // "mime", which kUploadKeys does not list and object() would refuse.
        TRY(object(*body, keys_of(*c)));
        TRY(resource_rules(*c, *body, in.leaf));
        // The body reaches the plan only after both checks pass; on any refusal the Document wipes
        // it.
        plan.body = body.release();
    }
    return finish(plan, in);
}

}  // namespace

// Every input refusal of the module returns this same usage error, so the message covers all
// command forms at once.
error::Error invalid() {
    return error::Error::usage(
        "Use workspace signatures "
        "status|enable|disable|company|settings|onboarding|template|variant|rule|campaign|image|gallery|variables|"
        "preview|validate|testmail, or workspace mailbox|shared-mailbox profile get|put WORKSPACE MAILBOX and "
        "workspace profile-settings get|put WORKSPACE. Writes require the current --version and protected --input "
        "JSON where appropriate; machine testmail requires an active recipient_mailbox ID in the same Workspace.");
}

std::span<const std::string_view> company_fields() { return kCompany; }

Status object(const json::Value& value, std::span<const std::string_view> keys) {
    // A non-object is refused; {} passes, so callers that need content check the size themselves.
    if (!value.is_object()) return invalid();
    for (const auto& [key, member] : value.as_object()) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) return invalid();
    }
    return ok_status();
}

bool signature_id(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

Status company_value(std::string_view field, const json::Value& value) {
    // A phone may be an object of "display" and "e164", each a string of at most 80 bytes; any
    // other phone value takes the plain string rule at the end.
    if (field == "phone" && value.is_object()) {
        static constexpr std::array<std::string_view, 2> kPhone = {"display", "e164"};
        TRY(object(value, kPhone));
        for (const auto& [key, member] : value.as_object()) {
            if (!string_max(member, 80)) return invalid();
        }
        return ok_status();
    }
    if (field == "locations") {
        // Up to 100 locations; each must be an object, but its members are not checked here.
        if (!value.is_array() || value.size() > 100) return invalid();
        for (const json::Value& item : value.as_array()) {
            if (!item.is_object()) return invalid();
        }
        return ok_status();
    }
    if (field == "address") {
        // A null address clears it; otherwise an object of the four address keys, each null or at
        // most 300 bytes.
        if (value.is_null()) return ok_status();
        static constexpr std::array<std::string_view, 4> kAddress = {"line1", "postcode", "city", "country"};
        TRY(object(value, kAddress));
        for (const auto& [key, member] : value.as_object()) {
            if (!null_or_string_max(member, 300)) return invalid();
        }
        return ok_status();
    }
    // Every remaining field, logo and brandColor included, is null or a string of at most 300
    // bytes, the tagline at most 500.
    if (!null_or_string_max(value, field == "tagline" ? 500 : 300)) return invalid();
    return ok_status();
}

Status company_input(const json::Value& body) {
    // A company put must name at least one field or "useAccountIban".
    if (!body.is_object() || body.size() == 0) return invalid();
    for (const auto& [key, member] : body.as_object()) {
        if (key == "useAccountIban") {
            if (!member.is_bool()) return invalid();
            continue;
        }
        if (std::find(kCompany.begin(), kCompany.end(), key) == kCompany.end()) return invalid();
        static constexpr std::array<std::string_view, 2> kEntry = {"source", "value"};
        TRY(object(member, kEntry));
        const json::Value* source = member.find("source");
        if (source == nullptr || !source->is_string() || !is(source->as_string(), {"custom", "account"}))
            return invalid();
        const json::Value* value = member.find("value");
        // "account" may omit the value, "custom" may not: {"iban":{"source":"account"}} passes,
        // {"name":{"source":"custom"}} is refused.
        if (value == nullptr) {
            if (source->as_string() == "custom") return invalid();
        } else {
            TRY(company_value(key, *value));
        }
    }
    return ok_status();
}

Status variants(const json::Value& list) {
    if (!list.is_array() || list.size() > 100) return invalid();
    static constexpr std::array<std::string_view, 6> kVariant = {"id", "name", "description", "new", "reply",
                                                                 "default"};
    // Ids are compared exactly, so "Main" and "main" count as different ids.
    std::set<std::string, std::less<>> ids;
    bool one_default = false;
    for (const json::Value& item : list.as_array()) {
        TRY(object(item, kVariant));
        const json::Value* id = item.find("id");
        if (id == nullptr || !id->is_string() || !signature_id(id->as_string())) return invalid();
        if (!ids.insert(id->as_string()).second) return invalid();
        const json::Value* name = item.find("name");
        // A name must be 1 to 160 bytes.
        if (name == nullptr || !name->is_string() || name->as_string().empty() || name->as_string().size() > 160)
            return invalid();
        const json::Value* fresh = item.find("new");
        // "new" is required and must itself satisfy signature_id.
        if (fresh == nullptr || !fresh->is_string() || !signature_id(fresh->as_string())) return invalid();
        if (const json::Value* d = item.find("default")) {
            if (!d->is_bool()) return invalid();
            if (d->as_bool()) {
                // A second item with "default": true is refused; any number of items may have
                // false or omit the key.
                if (one_default) return invalid();
                one_default = true;
            }
        }
        if (const json::Value* d = item.find("description"); d != nullptr && !null_or_string_max(*d, 500))
            return invalid();
        // "reply" may be absent, null or a signature_id string.
        if (const json::Value* r = item.find("reply");
            r != nullptr && !r->is_null() && !(r->is_string() && signature_id(r->as_string())))
            return invalid();
    }
    return ok_status();
}

Plan::~Plan() {
    // Wipes a body the plan still holds, including one a ModulePlan took over, when it is
    // destroyed.
    if (body) config::erase_json(*body);
}

ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<Plan>> prepare_plan(const modules::PrepareInput& in) {
    // 1. Only the paths under these four groups.
    constexpr std::string_view prefix = "workspace ";
    const std::string_view path = in.path;
    // 10 + 11 = 21 bytes, the length of "workspace signatures ", the shortest group prefix
    // handled; shorter paths or other first words are not this module's and give nullopt.
    if (path.size() < prefix.size() + 11 || path.substr(0, prefix.size()) != prefix) return std::optional<Plan>();
    const std::string_view rest = path.substr(prefix.size());
    const auto starts = [&](std::string_view s) { return rest.substr(0, s.size()) == s; };
    const bool signature = starts("signatures ");
    const bool profile = starts("mailbox profile ") || starts("shared-mailbox profile ") || starts("profile-settings ");
    // Any other path under "workspace " belongs elsewhere, so nullopt rather than a refusal.
    if (!signature && !profile) return std::optional<Plan>();

    // 2. A list read and waiting have no meaning here; only a company reset
    // reads --all, as "every field".
    if (inventory::boolean_flag(in.leaf, "all") && path != "workspace signatures company reset") return invalid();
    if (inventory::boolean_flag(in.leaf, "wait")) return invalid();

    // 3. The profile CSV commands are another module's.
    if (profile) {
        // These endings on a profile path return nullopt before any argument check, so their own
        // arguments are never judged here.
        for (std::string_view tail : {" import", " export", " bulk"}) {
            if (path.size() >= tail.size() && path.substr(path.size() - tail.size()) == tail)
                return std::optional<Plan>();
        }
    }

    // 4.
    if (in.arguments.empty()) return invalid();
    Plan plan;
    plan.workspace = TRY(workspace_administration::id(in.arguments[0]));
    // Recorded before the branch so finish can refuse it on read-like plans.
    plan.dry_run = inventory::boolean_flag(in.leaf, "dry-run");
    if (profile) {
        TRY(profile_plan(plan, in, rest));
    } else {
        // The word table is keyed without the group name, for example "image delete".
        TRY(signature_plan(plan, in, rest.substr(std::string_view("signatures ").size())));
    }
    return std::optional<Plan>(std::move(plan));
}

ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    std::optional<Plan> plan = TRY(prepare_plan(input));
    // An empty PlanPtr tells the registry the path is not this module's; a refusal is returned as
    // an error instead.
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

}  // namespace mail_signatures
