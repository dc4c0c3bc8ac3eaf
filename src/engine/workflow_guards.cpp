/*
 * Matches request paths against capability route templates and sorts out the paths whose answers
 * carry one-time secrets. The secret checks test every percent-decoded, lower-cased form of a
 * path, so an encoded spelling meets the same name tests as the plain one.
 */
#include "state/endpoint.hpp"
#include "core/text.hpp"
#include "engine/workflow.hpp"

namespace workflow {

namespace {

std::string_view strip_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Every form of the path the server might route on: the lower-cased text and
// each further percent-decoding round, lower-cased again. An escaped capital
// ("%41ctions") must not slip past a guard that compares lower-case names.
std::vector<std::string> secret_forms(std::string_view path) {
    // The query and trailing slashes go first, so "/a/consume/?x=1" is tested as "/a/consume".
    std::string current(path.substr(0, path.find('?')));
    while (!current.empty() && current.back() == '/') current.pop_back();
    current = text::ascii_lower(current);
    std::vector<std::string> forms{current};
    // Decoding stops when a round fails or changes nothing, and the forms found so far are kept;
    // "%2541" decodes to "%41" and then to a capital A, which is lowered to "a".
    for (int round = 0; round < 16; ++round) {
        auto decoded = endpoint::decode_component(current);
        if (!decoded.ok() || *decoded == current) break;
        current = std::move(decoded).take();
        std::string normal = current;
        while (!normal.empty() && normal.back() == '/') normal.pop_back();
        forms.push_back(text::ascii_lower(normal));
    }
    return forms;
}

bool consumption_form(std::string_view p) { return contains(p, "/credential-claims/") && ends_with(p, "/consume"); }

// Each test looks only at suffixes and contained segments, so whatever prefix comes before them,
// such as an account path, does not matter.
bool post_secret_form(std::string_view p) {
    static const char* const kActions[] = {"password-reset",        "password-reveal", "ftp-password-reset",
                                           "ftp-password-reveal",   "panel-password-reset",
                                           "panel-password-reveal", "transfer-code",   "installer-token"};
    for (const char* action : kActions)
        if (ends_with(p, std::string("/actions/") + action)) return true;
    if (ends_with(p, "/setup/pdf-claim")) return true;
    if (contains(p, "/spam/filters/") && ends_with(p, "/actions/panel")) return true;
    if (contains(p, "/webhooks/") && ends_with(p, "/actions/rotate")) return true;
    return ends_with(p, "/webhooks");
}

}  // namespace

bool route_matches(std::string_view route_template, std::string_view path) {
    // Only the template gains "/api/v1"; the path is compared as given, so
    // "/accounts/42/dns/zones" without it never matches.
    std::string full = route_template.substr(0, 7) == "/api/v1" ? std::string(route_template)
                                                                 : "/api/v1" + std::string(route_template);
    auto t = text::split(strip_slashes(full), '/');
    auto p = text::split(strip_slashes(path.substr(0, path.find('?'))), '/');
    // Segments must match one for one, and a "{…}" segment accepts any single segment; for
    // example, "/accounts/{account}/dns/zones" matches "/api/v1/accounts/42/dns/zones?page=2".
    if (t.size() != p.size()) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        bool placeholder = t[i].size() >= 2 && t[i].front() == '{' && t[i].back() == '}';
        if (!placeholder && t[i] != p[i]) return false;
    }
    return true;
}

const json::Value* capability_entry(const json::Value& entries, std::string_view method, std::string_view path) {
    if (!entries.is_array()) return nullptr;
    for (const json::Value& e : entries.as_array()) {
        if (!e.is_object()) continue;
        const json::Value* enabled = e.find("enabled");
        const json::Value* m = e.find("method");
        const json::Value* p = e.find("path");
        // An entry counts only when "enabled" is the boolean true, its method equals the given one
        // ignoring ASCII case, and its template matches; entries of the wrong shape are skipped
        // rather than treated as errors.
        if (enabled == nullptr || !enabled->is_bool() || !enabled->as_bool()) continue;
        if (m == nullptr || !m->is_string() || !text::iequals_ascii(m->as_string(), method)) continue;
        if (p == nullptr || !p->is_string() || !route_matches(p->as_string(), path)) continue;
        return &e;
    }
    return nullptr;
}

error::Error not_enabled() {
    return error::Error(4,
                        "This operation is not enabled for this account and connection. Run orvanta capabilities "
                        "to inspect supported actions.");
}

error::Error principal_error() {
    return error::Error(3, "The authenticated connection identity is invalid; no mutation was submitted.");
}

// The last form is the most-decoded one.
std::string canonical_secret_path(std::string_view path) { return secret_forms(path).back(); }

bool secret_consumption(std::string_view path) {
    for (const std::string& p : secret_forms(path))
        if (consumption_form(p)) return true;
    return false;
}

bool secret_request(std::string_view method, std::string_view path) {
    auto forms = secret_forms(path);
    for (const std::string& p : forms)
        if (consumption_form(p)) return true;
    // A consumption path counts under any method, but the other secret routes count only for
    // exactly "POST", compared case-sensitively.
    if (method != "POST") return false;
    for (const std::string& p : forms)
        if (post_secret_form(p)) return true;
    return false;
}

}  // namespace workflow
