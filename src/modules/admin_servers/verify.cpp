// Verification of every answer to an `admin {kind} servers` command: rows are
// rebuilt from the keys of their kind only (a credential the server might
// return is never shown), list pages must agree with their cursor, receipts
// must hold what was submitted and previews must describe the asked change.
#include <string>

#include "core/text.hpp"
#include "engine/validators.hpp"
#include "modules/admin_servers/admin_servers.hpp"

namespace admin_servers {

namespace {

using Kind = ServerAction::Kind;

using validators::lower_hex64;

// A present string or null that names a URL must be one without hidden parts.
Result<json::Value> url(const json::Value* value) {
    // Null passes through as null; a string must first pass the text check at 255 characters and
    // then safe_url (http or https, a host, no user, password, query, fragment, backslash or
    // Unicode space). An absent member is refused by scalar.
    json::Value checked = TRY(scalar(value, 255, true));
    if (checked.is_string() && !safe_url(checked.as_string())) return invalid();
    return checked;
}

// Not nullable, so an absent or null value is refused; the match is exact and case-sensitive, e.g.
// "Active" fails the status list.
Result<json::Value> one_of(const json::Value* value, std::initializer_list<std::string_view> allowed) {
    json::Value checked = TRY(scalar(value, 64, false));
    for (const std::string_view a : allowed)
        if (checked.as_string() == a) return checked;
    return invalid();
}

// The last part of the action name a dry-run preview must echo; a kind not listed gives the empty
// text.
std::string_view verb(Kind kind) {
    switch (kind) {
        case Kind::Create: return "create";
        case Kind::Update: return "update";
        case Kind::Delete: return "delete";
        case Kind::RefreshDatabases: return "refresh-databases";
        default: return "";
    }
}

// JSON-equal, integers by value.
bool same(const json::Value& a, const json::Value& b) {
    if (a.is_number() && b.is_number()) {
        const auto x = a.as_int64();
        const auto y = b.as_int64();
        return x && y && *x == *y;
    }
    return a == b;
}

// nullopt for an absent member, a non-number or a number with a fraction; otherwise whatever
// as_int64 yields.
std::optional<std::int64_t> integer(const json::Value* v) {
    if (v == nullptr || !v->is_number() || !v->is_integer()) return std::nullopt;
    return v->as_int64();
}

// A list page is accepted only if it has at most limit rows, each a valid row, with ids strictly
// rising above the id the plan last showed. A string next_cursor is allowed only on a full page
// and must name the last id, e.g. after 10, limit 2, ids 11 and 14 need cursor "14"; "13", or any
// string on a one-row page, is refused. A null cursor ends the listing.
Result<json::Value> page(const ServerPlan& plan, const json::Value& answer) {
    const json::Value& data = answer["data"];
    if (!data.is_array() || data.size() > plan.action.limit) return invalid();
    const json::Value* meta = answer.find("meta");
    const json::Value* next = meta != nullptr && meta->is_object() ? meta->find("next_cursor") : nullptr;
    if (next == nullptr) return invalid();

    json::Value rows = json::Value::array();
    std::int64_t last = plan.action.after;
    for (const json::Value& item : data.as_array()) {
        json::Value checked = TRY(row(item, plan.kind));
        // row has already checked that id is an integer of at least 1, so the optional holds a
        // value here.
        const std::int64_t id = *checked["id"].as_int64();
        if (id <= last) return invalid();
        last = id;
        rows.push(std::move(checked));
    }
    // Stays null when the server sent a null cursor, so the shown page also ends the listing.
    json::Value cursor;
    if (next->is_string()) {
        if (data.size() != plan.action.limit) return invalid();
        const std::int64_t named = TRY(exact_id(next->as_string()));
        if (named != last) return invalid();
        cursor = *next;
    } else if (!next->is_null()) {
        return invalid();
    }
    json::Value out_meta = json::Value::object();
    out_meta.set("next_cursor", std::move(cursor));
    json::Value out = json::Value::object();
    out.set("data", std::move(rows));
    out.set("meta", std::move(out_meta));
    return out;
}

// A dry-run answer must name the asked server (null for create, else the plan id as a number or
// its decimal text), set dry_run true, name the action, e.g. "admin.hosting.servers.update", give
// the context account and report the supplier server as not deleted. The shown copy is rebuilt, so
// server_id is always the plan's number even if the server sent it as text.
Result<json::Value> preview(const ServerPlan& plan, const json::Value& data) {
    if (!data.is_object() || data.as_object().empty()) return invalid();
    const json::Value* inner = data.find("plan");
    if (inner == nullptr || !inner->is_object() || inner->as_object().empty()) return invalid();

    const json::Value* server = inner->find("server_id");
    if (server == nullptr) return invalid();
    json::Value expected;
    if (plan.action.kind == Kind::Create) {
        if (!server->is_null()) return invalid();
    } else {
        expected = json::Value(plan.action.id);
        const bool as_number = integer(server) == plan.action.id;
        const bool as_text = server->is_string() && server->as_string() == std::to_string(plan.action.id);
        if (!as_number && !as_text) return invalid();
    }
    const json::Value* dry_run = data.find("dry_run");
    if (dry_run == nullptr || !dry_run->is_bool() || !dry_run->as_bool()) return invalid();
    const std::string action = "admin." + plan.kind + ".servers." + std::string(verb(plan.action.kind));
    const json::Value* named = data.find("action");
    if (named == nullptr || !named->is_string() || named->as_string() != action) return invalid();
    const json::Value* account = data.find("account_id");
    const std::optional<std::int64_t> account_id = integer(account);
    // Compared as decimal text: an account_id of 42 matches only an account written "42".
    if (!account_id || std::to_string(*account_id) != plan.account) return invalid();
    const json::Value* deleted = inner->find("supplier_server_deleted");
    if (deleted == nullptr || !deleted->is_bool() || deleted->as_bool()) return invalid();

    json::Value shown_plan = json::Value::object();
    shown_plan.set("server_id", std::move(expected));
    shown_plan.set("supplier_server_deleted", false);
    json::Value shown = json::Value::object();
    // The account is shown as received; it was proven an integer equal to the plan's account
    // above.
    shown.set("account_id", *account);
    shown.set("action", json::Value(action));
    shown.set("dry_run", true);
    shown.set("plan", std::move(shown_plan));
    json::Value out = json::Value::object();
    out.set("data", std::move(shown));
    return out;
}

// The row a create or update answered with must hold every submitted member.
Result<json::Value> receipt(const ServerPlan& plan, const json::Value& answer) {
    // The row is rebuilt first, so the member checks below read only the fixed keys of this kind;
    // an update must answer with the same id.
    json::Value checked = TRY(row(answer["data"], plan.kind));
    if (plan.action.kind == Kind::Update && checked["id"].as_int64() != plan.action.id) return invalid();
    const json::Value empty = json::Value::object();
    const json::Value& submitted = plan.body ? *plan.body : empty;
    for (const auto& [key, value] : submitted.as_object()) {
        if (key == "password" || key == "api_key") {
            const json::Value* credentials = checked.find("has_credentials");
            if (credentials == nullptr || !credentials->as_bool()) return invalid();
            continue;
        }
        json::Value want;
        if (key == "hostname") {
            want = json::Value(TRY(origin(value.as_string(), plan.kind == "hosting")));
        } else if (key == "directory_domain") {
            want = json::Value(text::ascii_lower(value.as_string()));
        } else if (key == "ipv6" && value.is_null()) {
            want = json::Value("");
        } else {
            want = value;
        }
        const json::Value* held = checked.find(key);
        if (held == nullptr || !same(*held, want)) return invalid();
    }
    return metadata(answer, checked);
}

// A delete answer must name the planned server, say removed is true and that the supplier server
// was not deleted; the shown value is built from those constants and the plan id.
Result<json::Value> removal(const ServerPlan& plan, const json::Value& data) {
    if (!data.is_object() || data.as_object().empty()) return invalid();
    if (integer(data.find("server_id")) != plan.action.id) return invalid();
    const json::Value* removed = data.find("removed");
    const json::Value* deleted = data.find("supplier_server_deleted");
    if (removed == nullptr || !removed->is_bool() || !removed->as_bool()) return invalid();
    if (deleted == nullptr || !deleted->is_bool() || deleted->as_bool()) return invalid();
    json::Value shown = json::Value::object();
    shown.set("removed", true);
    shown.set("server_id", json::Value(plan.action.id));
    shown.set("supplier_server_deleted", false);
    json::Value out = json::Value::object();
    out.set("data", std::move(shown));
    return out;
}

// A refresh answer holds at most 200 database names, each a string not blank after trimming
// Unicode space, passing the text check at 255 characters and not repeated byte for byte.
// selected_database may be null, and version must be 64 lower-case hex characters. The names array
// is shown as received once every entry has passed.
Result<json::Value> refresh(const ServerPlan& plan, const json::Value& data) {
    if (!data.is_object() || data.as_object().empty()) return invalid();
    if (integer(data.find("server_id")) != plan.action.id) return invalid();
    const json::Value* databases = data.find("databases");
    if (databases == nullptr || !databases->is_array() || databases->size() > 200) return invalid();
    const json::Array& names = databases->as_array();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const json::Value& name = names[i];
        if (!name.is_string() || text::trim_unicode_space(name.as_string()).empty() || !text(name.as_string(), 255))
            return invalid();
        // At most 200 names: comparing each with the earlier ones stays small.
        for (std::size_t j = 0; j < i; ++j)
            if (names[j].as_string() == name.as_string()) return invalid();
    }
    json::Value selected = TRY(scalar(data.find("selected_database"), 255, true));
    const json::Value* version = data.find("version");
    if (!lower_hex64(version)) return invalid();
    json::Value shown = json::Value::object();
    shown.set("databases", *databases);
    shown.set("selected_database", std::move(selected));
    shown.set("server_id", json::Value(plan.action.id));
    shown.set("version", *version);
    json::Value out = json::Value::object();
    out.set("data", std::move(shown));
    return out;
}

}  // namespace

// Null is returned only when nullable; an absent member is always refused; a string must pass text
// with the given maximum (code points, no controls, no "<" or ">").
Result<json::Value> scalar(const json::Value* value, std::size_t maximum, bool nullable) {
    if (value != nullptr && value->is_null() && nullable) return json::Value();
    if (value == nullptr || !value->is_string() || !text(value->as_string(), maximum)) return invalid();
    return *value;
}

Result<bool> boolean(const json::Value* value) {
    if (value == nullptr || !value->is_bool()) return invalid();
    return value->as_bool();
}

// Rebuilds a server row from the keys of its kind only, so any other member the server sends, such
// as a credential, is dropped. id, version and three flags are common; "hosting" and "workspace"
// add their own keys and any other kind gets the exchange keys.
Result<json::Value> row(const json::Value& value, std::string_view kind) {
    if (!value.is_object()) return invalid();
    json::Value out = json::Value::object();
    auto keep = [&](std::string_view key, json::Value checked) { out.set(key, std::move(checked)); };
    auto member = [&](std::string_view key) { return value.find(key); };

    const std::optional<std::int64_t> id = integer(member("id"));
    if (!id || *id < 1) return invalid();
    keep("id", *member("id"));
    if (!lower_hex64(member("version"))) return invalid();
    keep("version", *member("version"));
    for (const std::string_view key : {"is_default", "has_credentials", "configuration_requires_review"})
        keep(key, json::Value(TRY(boolean(member(key)))));

    json::Value hostname = TRY(scalar(member("hostname"), 255, true));
    // configuration_requires_review is kept before this line, so a null hostname is accepted only
    // on a row flagged for review.
    if (hostname.is_null() && !out["configuration_requires_review"].as_bool()) return invalid();
    // A hostname holding "://" must be a URL without hidden parts; a bare host text needs only the
    // text check.
    if (hostname.is_string() && hostname.as_string().find("://") != std::string_view::npos &&
        !safe_url(hostname.as_string()))
        return invalid();
    keep("hostname", std::move(hostname));

    if (kind == "hosting") {
        keep("ipv4", TRY(scalar(member("ipv4"), 45, false)));
        keep("ipv6", TRY(scalar(member("ipv6"), 45, true)));
        keep("username", TRY(scalar(member("username"), 100, false)));
        // Zero websites is accepted; the number is checked and the original JSON value is kept.
        TRY(number(member("max_websites"), false));
        keep("max_websites", *member("max_websites"));
        // template_id must be present: null, or an integer of zero or more.
        const json::Value* template_id = member("template_id");
        if (template_id == nullptr) return invalid();
        if (!template_id->is_null()) TRY(number(template_id, false));
        keep("template_id", *template_id);
    } else if (kind == "workspace") {
        keep("is_shared", json::Value(TRY(boolean(member("is_shared")))));
        keep("auxiliary_node", json::Value(TRY(boolean(member("auxiliary_node")))));
        keep("kind", TRY(one_of(member("kind"), {"tessilon", "drive", "mail", "book", "meet"})));
        keep("name", TRY(scalar(member("name"), 120, false)));
        keep("api_url", TRY(url(member("api_url"))));
        keep("api_account", TRY(scalar(member("api_account"), 255, true)));
        keep("webmail_url", TRY(url(member("webmail_url"))));
        keep("acme_provider_id", TRY(scalar(member("acme_provider_id"), 120, true)));
        keep("status", TRY(one_of(member("status"), {"disabled", "pending", "active"})));
        keep("last_seen_at", TRY(scalar(member("last_seen_at"), 64, true)));
        keep("portal_account_id", TRY(nullable_id(member("portal_account_id"))));
    } else {
        keep("directory_domain", TRY(scalar(member("directory_domain"), 253, false)));
        keep("exchange_version", TRY(scalar(member("exchange_version"), 100, false)));
        keep("webmail_url", TRY(url(member("webmail_url"))));
        keep("database", TRY(scalar(member("database"), 255, true)));
        keep("owner_account_id", TRY(nullable_id(member("owner_account_id"))));
    }
    return out;
}

// An etag, when present in meta, must be a string that, with every leading and trailing quote
// removed, equals data.version, e.g. "\"<version>\"" passes when version is that text. The etag is
// shown as received; without one only data is shown.
Result<json::Value> metadata(const json::Value& answer, const json::Value& data) {
    json::Value out = json::Value::object();
    const json::Value* meta = answer.find("meta");
    const json::Value* etag = meta != nullptr && meta->is_object() ? meta->find("etag") : nullptr;
    if (etag != nullptr) {
        if (!etag->is_string()) return invalid();
        std::string_view bare = etag->as_string();
        while (!bare.empty() && bare.front() == '"') bare.remove_prefix(1);
        while (!bare.empty() && bare.back() == '"') bare.remove_suffix(1);
        const json::Value* version = data.find("version");
        if (version == nullptr || !version->is_string() || version->as_string() != bare) return invalid();
        json::Value shown = json::Value::object();
        shown.set("etag", *etag);
        out.set("meta", std::move(shown));
    }
    out.set("data", data);
    return out;
}

// List and Get are handled before dry_run is read, so the flag never changes a read. Every other
// kind goes to preview when dry_run, else to the checker of its kind, with any unnamed kind
// treated as a database refresh. Every answer must carry a data member.
Result<json::Value> ServerPlan::project(const json::Value& answer) const {
    const json::Value* data = answer.find("data");
    if (data == nullptr) return invalid();
    switch (action.kind) {
        case Kind::List:
            return page(*this, answer);
        case Kind::Get: {
            json::Value checked = TRY(row(*data, kind));
            // A Get must answer with the row that was asked for.
            if (checked["id"].as_int64() != action.id) return invalid();
            return metadata(answer, checked);
        }
        default:
            break;
    }
    if (dry_run) return preview(*this, *data);
    switch (action.kind) {
        case Kind::Create:
        case Kind::Update:
            return receipt(*this, answer);
        case Kind::Delete:
            return removal(*this, *data);
        default:
            return refresh(*this, *data);
    }
}

// Moves a listing to the page after cursor: the cursor must be an exact id, above the last one
// shown, on a List plan whose path has a query. The query is rebuilt from a std::map, so names
// come out sorted and a repeated name keeps its last value, e.g. "?limit=2&cursor=10" with cursor
// "14" becomes "?cursor=14&limit=2".
Status ServerPlan::next(std::string_view cursor) {
    const std::int64_t value = TRY(exact_id(cursor));
    if (action.kind != Kind::List || value <= action.after) return invalid();
    const std::size_t question = path.find('?');
    if (question == std::string::npos) return invalid();
    std::map<std::string, std::string> pairs;
    for (auto& [name, value_text] : text::query_pairs(std::string_view(path).substr(question + 1)))
        pairs.insert_or_assign(std::move(name), std::move(value_text));
    pairs.insert_or_assign("cursor", std::string(cursor));
    text::QueryPairs ordered(pairs.begin(), pairs.end());
    // after and path change together, only once every check has passed, so the next page's rows
    // are held above this cursor.
    action.after = value;
    path = path.substr(0, question) + "?" + text::encode_query(ordered);
    return ok_status();
}

}  // namespace admin_servers
