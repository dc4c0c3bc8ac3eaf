/*
 * Shared checks of server administration: the module's fixed refusal, canonical and nullable ids,
 * installer host names, and the review of a server read before an installer is approved.
 * installer_review first checks its own arguments, then matches the answer's meta.etag and
 * data.version against the caller's version, ignoring surrounding quotes, then the server id,
 * kind, host name, status and flags, then the requested children. Each stage has its own error
 * code: 6 when identity or version changed, 1 when the metadata does not fit a pending binding,
 * and 2 for bad arguments or children. Host names are split on dots and checked with label, and a
 * name that dns_workflows takes as an address is refused.
 */
#include "core/text.hpp"
#include "modules/admin_servers/admin_servers.hpp"

#include <charconv>

#include "modules/dns_workflows/dns_workflows.hpp"

namespace admin_servers {

error::Error invalid() {
    // Code 2 and one message for every refusal of this module.
    return error::Error(2,
                        "Read the exact provider configuration and ETag, confirm the selected server, and use "
                        "protected input for credentials. Unverified responses are not displayed.");
}

Result<std::int64_t> exact_id(std::string_view text) {
    // Only the canonical spelling: no sign, no leading zero.
    if (auto value = text::canonical_positive_id(text)) return *value;
    return invalid();
}

// Unlike admin_reads::nullable_id, an absent member is refused here; only an explicit null becomes
// null.
Result<json::Value> nullable_id(const json::Value* member) {
    if (member == nullptr) return invalid();
    if (member->is_null()) return json::Value();
    const auto value = member->as_int64();
    // Zero, negatives and non-integers are refused.
    if (!value || *value <= 0) return invalid();
    return json::Value(*value);
}

namespace {

std::string_view unquoted(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return text;
}

bool label(std::string_view part) {
    // One label of 1 to 63 bytes: lowercase ASCII letters, digits and hyphens, with no hyphen at
    // either end; uppercase letters are refused.
    if (part.empty() || part.size() > 63 || part.front() == '-' || part.back() == '-') return false;
    for (char c : part)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

}  // namespace

bool installer_hostname(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    // At least two labels and no trailing dot.
    if (text.find('.') == std::string_view::npos || text.back() == '.') return false;
    if (dns_workflows::ipv4(text) || dns_workflows::ipv6(text)) return false;
    std::string_view rest = text;
    while (true) {
        const std::size_t dot = rest.find('.');
        // substr(0, npos) takes the rest as the last label; the empty labels of ".." or of a
        // leading dot fail label.
        if (!label(rest.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        rest.remove_prefix(dot + 1);
    }
}

Result<json::Value> installer_review(const json::Value& answer, std::string_view server_id, std::string_view version,
                                     std::string_view account, const json::Value& children) {
    // Both ids must be canonical before the answer is looked at.
    TRY(exact_id(server_id));
    TRY(exact_id(account));
    const error::Error mismatch(1, "Server metadata does not match an unused pending installer binding; nothing was issued.");
    const error::Error changed(
        6, "Server identity or version changed; read and review its current configuration before approving an installer.");
    const json::Value* data = answer.is_object() ? answer.find("data") : nullptr;
    if (data == nullptr || !data->is_object()) return mismatch;

    const json::Value* meta = answer.find("meta");
    const json::Value* etag = meta != nullptr && meta->is_object() ? meta->find("etag") : nullptr;
    if (etag == nullptr || !etag->is_string()) return changed;
    // An empty version, or one holding CR or LF, is refused as a change.
    if (version.empty() || version.find_first_of("\r\n") != std::string_view::npos) return changed;
    const std::string_view tag = unquoted(etag->as_string());
    // Quotes are ignored on both sides, so a typed "\"v7\"" matches an ETag of v7.
    if (unquoted(version) != tag) return changed;
    const json::Value* data_version = data->find("version");
    if (data_version == nullptr || !data_version->is_string() || unquoted(data_version->as_string()) != tag)
        return changed;
    const json::Value* id = data->find("id");
    // The answer's id must be an integer that fits in 64 bits, and its source spelling must equal
    // the already-canonical server_id.
    if (id == nullptr || !id->is_integer() || !id->as_int64() || id->number_text() != server_id) return changed;

    const json::Value* kind = data->find("kind");
    const json::Value* hostname = data->find("hostname");
    if (kind == nullptr || !kind->is_string() || hostname == nullptr || !hostname->is_string()) return mismatch;
    const std::string& k = kind->as_string();
    if (k != "tessilon" && k != "drive" && k != "mail" && k != "meet") return mismatch;
    if (!installer_hostname(hostname->as_string())) return mismatch;
    const json::Value* status = data->find("status");
    if (status == nullptr || !status->is_string() || status->as_string() != "pending") return mismatch;
    for (std::string_view flag : {"has_credentials", "auxiliary_node"}) {
        const json::Value* v = data->find(flag);
        if (v == nullptr || !v->is_bool() || v->as_bool()) return mismatch;
    }
    const json::Value* shared = data->find("is_shared");
    if (shared == nullptr || !shared->is_bool()) return mismatch;
    auto portal_account = nullable_id(data->find("portal_account_id"));
    if (!portal_account.ok()) return mismatch;
    // A server that is not shared must name a portal account; a shared one may leave it null.
    if (!shared->as_bool() && portal_account->is_null()) return mismatch;

    // At most two children, keyed only "book" or "meet", each with a valid installer host name.
    if (!children.is_object() || children.size() > 2) return invalid();
    for (const auto& [key, host] : children.as_object()) {
        if ((key != "book" && key != "meet") || !host.is_string() || !installer_hostname(host.as_string()))
            return invalid();
    }
    if (children.size() > 0 && k != "mail")
        return error::Error(2, "Only a mail installer can explicitly approve Book or Meet children.");

    json::Value review = json::Value::object();
    // Every value is either already checked or one of the caller's checked strings; version is
    // stored as typed, quotes included.
    review.set("approved_children", children);
    review.set("context_account_id", json::Value(account));
    review.set("hostname", *hostname);
    review.set("is_shared", *shared);
    review.set("kind", *kind);
    review.set("portal_account_id", portal_account.value());
    review.set("server_id", json::Value(server_id));
    review.set("status", json::Value("pending"));
    review.set("version", json::Value(version));
    return review;
}

}  // namespace admin_servers
