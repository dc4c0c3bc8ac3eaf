// Carrying out a signature or profile plan and verifying its answer: reads
// through the session, every other request through the protected send, and
// nothing printed that did not pass the projection and the bounded copy.
#include <algorithm>
#include <array>

#include "app/app.hpp"
#include "core/rfc3339.hpp"
#include "engine/validators.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_perform.hpp"
#include "modules/mail_signatures/mail_signatures.hpp"
#include "state/config.hpp"

namespace mail_signatures {

namespace {

// Verifies the answer to a signature or profile request against its Plan and copies only checked
// parts of it to the output. Plan::project checks the preview flag, workspace, version and owner,
// then runs resource_checks on the member named by the plan's resource. It copies that member
// through safe, which walks the JSON recursively, bounds depth and sizes, drops keys outside kKept
// and refuses control characters. execute sends the request, with an If-Match version for most
// non-GET requests, through workflow::perform with this projection and prints through print_wiped.
// Refusals come back as bad(), and partial copies are passed to config::erase_json before the
// error is returned.
constexpr std::size_t kMaxDepth = 17;
// A string longer than this many bytes refuses the whole answer.
constexpr std::size_t kMaxString = 204800;
// Arrays may hold at most this many items; objects are bounded separately by kMaxMembers.
constexpr std::size_t kMaxItems = 10000;
constexpr std::size_t kMaxMembers = 500;
// Keys are measured in characters, not bytes, and a longer key is dropped rather than refused.
constexpr std::size_t kMaxKey = 120;

// The keys a copied object keeps (outside the open objects).
constexpr std::array<std::string_view, 132> kKept = {
    "id",          "name",         "description",     "nl",           "en",            "variant",
    "images",      "language",     "html",            "text",         "source",        "enabled",
    "revision",    "version",      "stripMobileFooters", "updateSentCopy", "footer",    "imageHost",
    "mode",        "hostnames",    "defaultCountry",  "selfEditable", "templates",     "rules",
    "campaigns",   "when",         "all",             "domains",      "departments",   "locations",
    "mailboxes",   "sharedMailboxes", "custom",       "key",          "label",         "type",
    "options",     "present",      "equals",          "new",          "reply",         "recipients",
    "campaign",    "image",        "alt",             "from",         "until",         "url",
    "width",       "height",       "format",          "bytes",        "warnings",      "changes",
    "errors",      "code",         "message",         "field",        "count",         "removedFromServer",
    "accepted",    "sent",         "to",              "mailbox",      "complete",      "missing",
    "identity",    "stampedToday", "skippedToday",    "imageHosts",   "hostname",      "dns",
    "tls",         "email",        "template",        "titleBefore",  "firstName",     "infix",
    "lastName",    "titleAfter",   "displayName",     "pronouns",     "jobTitle",      "jobTitleEn",
    "department",  "location",     "phone",           "mobile",       "display",       "e164",
    "showMobile",  "workdays",     "photo",           "line1",        "postcode",      "city",
    "country",     "customFields", "webmailVisible",  "htmlBytes",    "usedIn",        "updatedAt",
    "employeeChangedAt", "login",  "kind",            "sync",         "pending",       "pushedRevision",
    "lastPushAt",  "company",      "value",           "default",      "legalName",     "kvk",
    "btw",         "iban",         "address",         "website",      "tagline",       "brandColor",
    "logo",        "variants",     "fields",          "unknownFields", "syntax",       "groups",
    "variables",   "example",      "placement",       "required",     "step",          "dismissed"};

// Linear, exact and case-sensitive search through kKept, so "ID" does not match "id".
bool kept(std::string_view key) { return std::find(kKept.begin(), kKept.end(), key) != kKept.end(); }

// Members under these keys are copied as open objects that keep any key. The openness covers only
// that object's own members: each of them is copied again with open set by its own key, and array
// items are copied closed.
bool open_key(std::string_view key) { return key == "skippedToday" || key == "hostnames" || key == "custom"; }

// Characters, not bytes: the parser has already refused text that is not UTF-8.
std::size_t characters(std::string_view s) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx): "é" is C3 A9 and counts
    // once.
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// No control character but tab, line feed and carriage return; no DEL and
// no C1 control (U+0080 to U+009F, "\xC2\x80" to "\xC2\x9F" in UTF-8).
bool inert(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        // Tab, line feed and carriage return are the only bytes below 0x20 that pass.
        if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return false;
        if (b == 0x7F) return false;
        // C1 controls are caught by their two-byte UTF-8 form, a C2 lead byte followed by 80 to
        // 9F.
        if (b == 0xC2 && i + 1 < s.size()) {
            const auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return true;
}

bool field_key(std::string_view s) {
    // Keys of 1 to 120 ASCII letters, digits, dots or underscores; an empty key fails.
    if (s.empty() || s.size() > 120) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    });
}

// "custom." and 1 to 40 characters: a lower-case letter, then lower-case
// letters, digits or "_".
bool custom_key(std::string_view s) {
    constexpr std::string_view prefix = "custom.";
    if (s.substr(0, prefix.size()) != prefix) return false;
    s.remove_prefix(prefix.size());
    // After the prefix, "custom.a1" passes, while "custom.1a", "custom." and "custom.A" fail.
    if (s.empty() || s.size() > 40 || s.front() < 'a' || s.front() > 'z') return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

Status fields(const json::Value& value) {
    // The fields object is judged whole: at most 1000 members, each a field_key mapped to a string
    // of at most 200000 bytes; any other member shape refuses it.
    if (!value.is_object() || value.size() > 1000) return bad();
    for (const auto& [key, member] : value.as_object()) {
        if (!field_key(key) || !member.is_string() || member.as_string().size() > 200000) return bad();
    }
    return ok_status();
}

Status employee_changed_at(const json::Value& value) {
    if (!value.is_object() || value.size() > 40) return bad();
    for (const auto& [key, member] : value.as_object()) {
        // Each key must be in kKept or pass custom_key, and each value must be a string of at most
        // 40 bytes that rfc3339::parse_instant accepts.
        if (!kept(key) && !custom_key(key)) return bad();
        if (!member.is_string() || member.as_string().size() > 40) return bad();
        if (!rfc3339::parse_instant(member.as_string(), rfc3339::LeapSecond::SecondBefore)) return bad();
    }
    return ok_status();
}

// The exact integer of a JSON number, or nothing.
std::optional<std::int64_t> integer(const json::Value* v) {
    // A missing member or a non-number gives nullopt, which never equals a planned ID in the
    // comparisons below.
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->as_int64();
}

bool string_is(const json::Value* v, std::string_view expected) {
    return v != nullptr && v->is_string() && v->as_string() == expected;
}

// Accepts only strings of min to max bytes made of 0-9 and a-f; upper-case hex fails.
bool lower_hex(const json::Value* v, std::size_t min, std::size_t max) {
    if (v == nullptr || !v->is_string()) return false;
    const std::string& s = v->as_string();
    if (s.size() < min || s.size() > max) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Maps any failed Status, whatever its code or message, to bad(), so every refusal carries the
// same fixed message.
Status checked(Status status) {
    if (!status.ok()) return bad();
    return ok_status();
}

// Extra checks on r, the member named by the plan's resource. Each block applies only when its
// condition holds, and several can apply to one plan.
Status resource_checks(const Plan& plan, const json::Value& data, const json::Value& r) {
    const std::string& res = plan.resource;
    if (plan.method == "POST" && (res == "images" || res == "banner")) {
        // A new image or banner must come back with a lower-hex id of 16 to 128 characters.
        if (!lower_hex(r.find("id"), 16, 128)) return bad();
    }
    if (plan.method == "POST" && res == "images" && plan.body) {
        const json::Value* animation = plan.body->find("animation");
        // When the request asked for an animation other than "none", the stored image must report
        // the gif format; without an animation member the check is skipped.
        if (animation != nullptr && !string_is(animation, "none") && !string_is(r.find("format"), "gif"))
            return bad();
    }
    if (plan.method == "POST" && res == "gallery") {
        const std::size_t last = plan.path.rfind('/');
        if (last == std::string::npos || last == 0) return bad();
        // The gallery item is the path segment before the last one: for a path ending in
        // "/gallery/classic/import", item is "classic", and the answer's source must name it. A
        // path whose only slash leads it, or that has one slash or none, fails.
        const std::size_t before = plan.path.rfind('/', last - 1);
        if (before == std::string::npos) return bad();
        const std::string item = plan.path.substr(before + 1, last - before - 1);
        if (!string_is(r.find("source"), item)) return bad();
        if (const json::Value* placement = plan.body ? plan.body->find("placement") : nullptr) {
            const json::Value* got = r.find("placement");
            // The placement in the answer must equal the requested one, and variant.default must
            // be true exactly when that placement was "default".
            if (got == nullptr || !(*got == *placement)) return bad();
            const json::Value* variant = r.find("variant");
            const json::Value* is_default = variant != nullptr ? variant->find("default") : nullptr;
            if (is_default == nullptr || !is_default->is_bool() ||
                is_default->as_bool() != string_is(placement, "default"))
                return bad();
            // variants takes a list, so the single variant is wrapped in a one-element array,
            // which is erased before its status is used.
            json::Value list = json::Value::array();
            list.push(*variant);
            const Status listed = variants(list);
            config::erase_json(list);
            TRY(checked(listed));
        }
    }
    if (plan.image_id) {
        // A request about an image ID must get that same image_id back at the data level, plus a
        // boolean removedFromServer in r.
        if (!string_is(data.find("image_id"), *plan.image_id)) return bad();
        const json::Value* removed = r.find("removedFromServer");
        if (removed == nullptr || !removed->is_bool()) return bad();
    }
    if (plan.method == "GET" && (res == "rules" || res == "images" || res == "gallery" || res == "variants" ||
                                 res == "templates" || res == "campaigns")) {
        // Reads of these list resources must return an array.
        if (!r.is_array()) return bad();
    }
    if (res == "company") TRY(company_result(r));
    if (res == "variants") TRY(checked(variants(r)));
    if (res == "variables") {
        // variables must carry syntax and groups, each an array of at most 100 entries.
        for (std::string_view key : {"syntax", "groups"}) {
            const json::Value* list = r.find(key);
            if (list == nullptr || !list->is_array() || list->size() > 100) return bad();
        }
    }
    return ok_status();
}

Result<json::Value> preview_projection(const Plan& plan, const json::Value& data) {
    const json::Value* flag = data.find("dry_run");
    if (flag == nullptr || !flag->is_bool() || !flag->as_bool()) return bad();
    // A missing or non-numeric account_id gives nullopt and fails the comparison.
    if (integer(data.find("account_id")) != plan.account) return bad();
    if (!string_is(data.find("action"), plan.operation)) return bad();
    const json::Value* inner = data.find("plan");
    if (inner == nullptr || integer(inner->find("workspace_id")) != plan.workspace) return bad();

    // The preview shown is built only from the plan's own values; nothing in the server's answer
    // is copied, and free is reported true.
    json::Value shown = json::Value::object();
    shown.set("workspace_id", plan.workspace);
    shown.set("free", true);
    json::Value out = json::Value::object();
    out.set("dry_run", true);
    out.set("account_id", plan.account);
    out.set("action", plan.operation);
    out.set("plan", std::move(shown));
    json::Value projection = json::Value::object();
    projection.set("data", std::move(out));
    return projection;
}

}  // namespace

// The single refusal used by every check here: error code 6 with a fixed message that includes
// nothing from the answer.
error::Error bad() {
    return error::Error(6,
                        "The Quillmark response was not verified. Preserve the original operation and request key; "
                        "no confidential response was displayed.");
}

// Returns a bounded copy of value. Scalars are copied as they are, strings only within kMaxString
// bytes and when inert, and arrays item by item as closed values. Objects keep only kKept keys
// unless open, drop keys over kMaxKey characters, and take fields and employeeChangedAt whole
// after their own checks.
Result<json::Value> safe(const json::Value& value, std::size_t depth, bool open) {
    // depth is 0 at the top, so a value nested 17 levels below it is refused, and with it the
    // whole answer.
    if (depth >= kMaxDepth) return bad();
    switch (value.type()) {
        case json::Type::Null:
        case json::Type::Bool:
        case json::Type::Number:
            return value;
        case json::Type::String:
            if (value.as_string().size() > kMaxString || !inert(value.as_string())) return bad();
            return value;
        case json::Type::Array: {
            if (value.size() > kMaxItems) return bad();
            json::Value out = json::Value::array();
            for (const json::Value& item : value.as_array()) {
                auto copy = safe(item, depth + 1, false);
                if (!copy.ok()) {
                    // The partial copy is erased before the error is returned.
                    config::erase_json(out);
                    return std::move(copy).take_error();
                }
                out.push(std::move(copy).take());
            }
            return out;
        }
        case json::Type::Object:
            break;
    }
    // The member bound applies before any key is examined, so 501 members refuse the object even
    // if most of them would be dropped.
    if (value.size() > kMaxMembers) return bad();
    json::Value out = json::Value::object();
    for (const auto& [key, member] : value.as_object()) {
        Status ok = ok_status();
        // These two keys are checked by their own functions and copied unchanged, in open and
        // closed objects alike, and before the key-length check.
        if (key == "fields" || key == "employeeChangedAt") {
            ok = key == "fields" ? fields(member) : employee_changed_at(member);
            if (ok.ok()) out.set(key, member);
        } else if ((!open && !kept(key)) || characters(key) > kMaxKey) {
            continue;
        } else {
            auto copy = safe(member, depth + 1, open_key(key));
            if (copy.ok()) {
                out.set(key, std::move(copy).take());
            } else {
                ok = std::move(copy).take_error();
            }
        }
        // One failed member erases what was already copied and refuses the whole object.
        if (!ok.ok()) {
            config::erase_json(out);
            return std::move(ok).take_error();
        }
    }
    return out;
}

// Builds one object per change: kind, id, email and version are copied as found, or null when
// absent, and input and before go through safe as closed objects. A non-array refuses the list.
// Any failure erases both the current change and the list built so far.
Result<json::Value> project_profile_changes(const json::Value& changes) {
    if (!changes.is_array()) return bad();
    json::Value out = json::Value::array();
    for (const json::Value& entry : changes.as_array()) {
        json::Value change = json::Value::object();
        for (std::string_view key : {"kind", "id", "email", "version"}) {
            const json::Value* member = entry.find(key);
            change.set(std::string(key), member != nullptr ? *member : json::Value());
        }
        for (std::string_view key : {"input", "before"}) {
            auto copy = safe(entry[key], 0, false);
            if (!copy.ok()) {
                config::erase_json(change);
                config::erase_json(out);
                return std::move(copy).take_error();
            }
            change.set(std::string(key), std::move(copy).take());
        }
        out.push(std::move(change));
    }
    return out;
}

Status company_result(const json::Value& company) {
    if (!company.is_object()) return bad();
    // Every field named by company_fields must be an object whose source is "custom" or "account"
    // and whose value passes company_value; one missing field refuses the whole company.
    for (std::string_view field : company_fields()) {
        const json::Value* entry = company.find(field);
        if (entry == nullptr || !entry->is_object()) return bad();
        const json::Value* source = entry->find("source");
        if (!string_is(source, "custom") && !string_is(source, "account")) return bad();
        const json::Value* value = entry->find("value");
        if (value == nullptr) return bad();
        TRY(checked(company_value(field, *value)));
    }
    return ok_status();
}

Result<json::Value> Plan::project(const json::Value& answer) const {
    // 1.
    const json::Value* found = answer.find("data");
    // When the answer has no data member, data refers to a local null value, so it is always a
    // valid reference for the lookups below.
    const json::Value null_data;
    const json::Value& data = found != nullptr ? *found : null_data;
    // 2. Only the command's own --dry-run makes this a preview; a preview
    // given for a real send proves nothing about that send.
    const json::Value* preview = data.find("dry_run");
    const bool preview_shaped = preview != nullptr && preview->is_bool() && preview->as_bool();
    if (dry_run) return preview_projection(*this, data);
    if (preview_shaped) return bad();
    // 3-5.
    if (integer(data.find("workspace_id")) != workspace) return bad();
    const json::Value* version_value = data.find("version");
    // The version must be exactly 64 lower-case hex characters; it is shown as received.
    if (!lower_hex(version_value, 64, 64)) return bad();
    if (owner_kind) {
        // Plans that name an owner require both owner_id and owner_kind in the answer to match.
        if (integer(data.find("owner_id")) != owner_id) return bad();
        if (!string_is(data.find("owner_kind"), *owner_kind)) return bad();
    }
    // 6-7.
    const json::Value* r = data.find(resource);
    // The member named by the plan's resource must be present; resource_checks then applies the
    // per-resource rules to it.
    if (r == nullptr) return bad();
    TRY(resource_checks(*this, data, *r));
    // 8.
    const bool write = !read_like();
    if (write) {
        const json::Value* free = data.find("free");
        // A write must report free as the boolean true; read_like plans skip this check.
        if (free == nullptr || !free->is_bool() || !free->as_bool()) return bad();
    }
    // 9.
    json::Value out = json::Value::object();
    out.set("workspace_id", workspace);
    out.set("version", *version_value);
    // The resource member is copied through safe from depth 0 in closed mode; a refusal there
    // returns before any operation is checked.
    out.set(resource, TRY(safe(*r, 0, false)));
    if (owner_kind) {
        out.set("owner_id", owner_id);
        out.set("owner_kind", *owner_kind);
    }
    json::Value projection = json::Value::object();
    // 10.
    if (write) {
        // The operation record is checked against the plan's account and operation name; on
        // failure the output built so far is erased before the error is returned.
        auto operation_checked = workspace_administration::operation(answer["operation"], account, operation);
        if (!operation_checked.ok()) {
            config::erase_json(out);
            return std::move(operation_checked).take_error();
        }
        // free is written into the output only after the operation has passed.
        out.set("free", true);
        projection.set("operation", std::move(operation_checked).take());
    }
    projection.set("data", std::move(out));
    return projection;
}

Status execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session, const Plan& plan) {
    client::Headers headers;
    // A preview changes nothing, so it names no version.
    if (plan.method != "GET" && plan.resource != "preview") headers["If-Match"] = "\"" + plan.version + "\"";
    workflow::Request request(plan.method, plan.path, plan.body, std::move(headers));
    auto projection = [&plan](const json::Value& reply) { return plan.project(reply); };
    // A failed read keeps its error code but gets a fixed message, so no text from the failure is
    // printed.
    auto unconfirmed_read = [](error::Error failure) {
        return error::Error(failure.code(),
                            "The Quillmark read was not confirmed; no confidential response was displayed.");
    };
    // The request, the projection and the read-failure handler go to workflow::perform on the
    // protected_reply channel, and its result goes to workflow::print_wiped.
    return workflow::print_wiped(app, leaf, workflow::perform(app, leaf, session, std::move(request), projection,
                                                              {.channel = workflow::Channel::protected_reply,
                                                               .read_failed = unconfirmed_read}));
}

// Forwards to the free execute with the stored plan_.
Status ModulePlan::execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) {
    return mail_signatures::execute(app, leaf, session, plan_);
}

}  // namespace mail_signatures
