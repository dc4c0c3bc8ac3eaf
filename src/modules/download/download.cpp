// Protected document downloads: one GET, never retried, held in memory only
// up to its cap, written only after its type and first bytes prove it is
// what was asked for.
#include "modules/download/download.hpp"

#include <utility>

#include "app/app.hpp"
#include "core/text.hpp"
#include "engine/module.hpp"
#include "engine/workflow.hpp"
#include "state/config.hpp"
#include "state/endpoint.hpp"

namespace download {

namespace {

// Each cap is the most bytes a single answer may hold. Images get 2 MiB (2,097,152 bytes), setup
// PDFs and DNS exports 16 MiB (16,777,216), invoices 32 MiB (33,554,432); target picks one per
// command.
constexpr std::size_t kImageCap = 2u * 1024u * 1024u;
constexpr std::size_t kDocumentCap = 16u * 1024u * 1024u;
constexpr std::size_t kInvoiceCap = 32u * 1024u * 1024u;

// These are compared whole against the command path given to handles and target, so only an exact
// match claims a command.
constexpr std::string_view kBook = "workspace book download";
constexpr std::string_view kSetup = "workspace accounts setup pdf";
constexpr std::string_view kExport = "workspace domains dns export";
constexpr std::string_view kInvoice = "billing invoices download";

// Only tab and the visible ASCII bytes 0x20 to 0x7E pass. Any control byte, or any byte above 0x7E
// such as a UTF-8 lead byte, fails the whole value.
bool header_text(std::string_view value) {
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
    }
    return true;
}

}  // namespace

error::Error refused() {
    return error::Error(1, "The document was refused, malformed or oversized; no document contents were displayed.");
}

// A setup PDF asked for with --with-password is not claimed here and is left to another handler.
// Every other command must be one of the three remaining paths.
ORVANTA_ASKED_EVERY_COMMAND bool handles(std::string_view path, const inventory::Matches& flags) {
    if (path == kSetup) return !inventory::boolean_flag(flags, "with-password");
    return path == kBook || path == kExport || path == kInvoice;
}

// TRY returns the path_segment error unchanged, so a --workspace that cannot be a segment fails
// before any path is built.
Result<std::string> workspace(const inventory::Matches& flags) {
    return "/workspaces/" + TRY(endpoint::path_segment(inventory::string_flag(flags, "workspace")));
}

// The words are the ones target stores in Target::format. "image" offers three types in one
// header, and export can only reach here with one of the four words target allows.
std::string_view accept(std::string_view format) {
    if (format == "pdf") return "application/pdf";
    if (format == "image") return "image/png, image/jpeg, image/webp";
    if (format == "bind") return "text/plain";
    if (format == "csv") return "text/csv";
    if (format == "markdown") return "text/markdown";
    if (format == "json") return "application/json";
    return "";
}

// Checks run in this order: --dry-run, then an argument present, then its segment. So a dry run
// with no argument reports the dry-run refusal. Only the first argument is used.
Result<Target> target(std::string_view path, const inventory::Matches& flags,
                      const std::vector<std::string>& arguments) {
    if (inventory::boolean_flag(flags, "dry-run"))
        return error::Error::usage("Read-only downloads do not support --dry-run; no file was created.");
    if (arguments.empty()) return error::Error::usage("Provide the exact document or resource ID.");
    const std::string segment = TRY(endpoint::path_segment(arguments.front()));

    Target t;
    if (path == kBook) {
        // The raw argument is compared, not the encoded segment, and only after path_segment has
        // accepted it.
        if (arguments.front() != "logo" && arguments.front() != "background")
            return error::Error::usage("Choose logo or background.");
        t.path = TRY(workspace(flags)) + "/book/images/" + segment;
        t.format = "image";
        t.cap = kImageCap;
    } else if (path == kSetup) {
        t.path = TRY(workspace(flags)) + "/mailboxes/" + segment + "/setup/pdf";
        t.format = "pdf";
        t.cap = kDocumentCap;
    } else if (path == kExport) {
        // The format word is judged before the Workspace is looked at.
        std::string format = inventory::string_flag(flags, "format");
        if (format != "bind" && format != "csv" && format != "json" && format != "markdown")
            return error::Error::usage("Choose bind, csv, json or markdown.");
        // A workspace segment W, domain segment D and the word csv give W's path followed by
        // /domains/D/dns-export?format=csv. The word is appended as it stands, after being limited
        // to four plain words above.
        t.path = TRY(workspace(flags)) + "/domains/" + segment + "/dns-export?format=" + format;
        t.format = std::move(format);
        t.cap = kDocumentCap;
    } else {
        // After handles, only kInvoice reaches this branch. Invoices need no --workspace and sit
        // directly under /billing.
        t.path = "/billing/invoices/" + segment + "/pdf";
        t.format = "pdf";
        t.cap = kInvoiceCap;
    }
    return t;
}

// The checks run in order: status, then Content-Type count and bytes, then encoding, then body.
// Two Content-Type headers are refused even when they are identical. A missing Content-Encoding
// passes because the loop has nothing to check.
Status answer_fits(const client::BytesResponse& answer, std::string_view format) {
    if (answer.status != 200) return refused();
    const auto types = answer.headers.all("Content-Type");
    if (types.size() != 1 || !header_text(types.front())) return refused();
    for (const std::string_view value : answer.headers.all("Content-Encoding")) {
        if (value != "identity") return refused();
    }
    // The media type is trimmed of ASCII space and lowercased before validate, so the case the
    // server uses does not matter.
    const std::string media = text::ascii_lower(text::trim_ascii(media_type(types.front())));
    return validate(answer.body.view(), media, format);
}

Result<std::optional<json::Value>> try_execute(app::App& app, const inventory::Matches& flags,
                                               const workflow::Session& session, std::string_view path,
                                               const std::vector<std::string>& arguments) {
    // An empty optional, not an error, tells the caller that this command belongs elsewhere.
    if (!handles(path, flags)) return std::optional<json::Value>();
    const Target t = TRY(target(path, flags, arguments));
    const std::string full_path = TRY(config::account_path(session.profile.account, t.path));

    // Reserved before anything is asked: a name that cannot be used costs no
    // request, and until the write begins any failure removes the file.
    Destination destination = TRY(Destination::reserve(inventory::string_flag(flags, "file")));
    // Asking for identity pairs with answer_fits refusing any other Content-Encoding, so the bytes
    // that are checked are the bytes that are written.
    const client::Headers headers = {{"Accept", std::string(accept(t.format))}, {"Accept-Encoding", "identity"}};
    auto token = app.token(session.profile_name, session.profile, *session.client, flags);
    // A failed token becomes the same generic refusal, not an error of its own.
    if (!token.ok()) return refused();
    // The destination is checked again between getting the token and sending the request. A
    // failure here stops the download before anything is asked for.
    TRY(destination.verify());

    // Sends one GET with no body, limited to t.cap bytes. Every failure of the call is reported as
    // refused.
    auto got = session.client->request_bytes_once("GET", full_path, nullptr, headers, token->view(), t.cap);
    if (!got.ok()) return refused();
    const client::BytesResponse answer = std::move(got).take();
    TRY(answer_fits(answer, t.format));
    // The write happens only after every answer check has passed. A failed write returns the
    // destination's own error.
    TRY(destination.write(answer.body.view()));

    json::Value data = json::Value::object();
    data.set("format", json::Value(t.format));
    // saved_to repeats --file as given. The result carries the format and the name but no document
    // bytes.
    data.set("saved_to", json::Value(inventory::string_flag(flags, "file")));
    json::Value result = json::Value::object();
    result.set("data", std::move(data));
    return std::optional<json::Value>(std::move(result));
}

}  // namespace download
