// The input rules of the Workspace utilities and the plan each command
// makes. Nothing here contacts the server; the only file read is the image.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "core/text.hpp"
#include "engine/validators.hpp"
#include "modules/workspace_utilities/workspace_utilities.hpp"
#include "state/config.hpp"

namespace workspace_utilities {

namespace {

// The limit applies to the file's size in bytes; image_bytes uses this one only when the image
// name is "logo".
constexpr std::size_t kLogoLimit = 524288;
// Used for every other image name, which prepare_plan restricts to "background".
constexpr std::size_t kBackgroundLimit = 2097152;

// The next code point of UTF-8 text at i (advanced past it); nothing for
// bytes that are not well-formed UTF-8.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
    // The caller keeps i below s.size(); s[i] is read without a bounds check.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t n = 0;
    char32_t cp = 0;
    // Leading bytes 0xC0, 0xC1 and 0xF5 to 0xFF fall through to the rejection, and so do stray
    // continuation bytes 0x80 to 0xBF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 2;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 3;
        cp = b0 & 0x07;
    } else {
        return std::nullopt;
    }
    // The n continuation bytes sit at i+1 to i+n, so i+n must still be inside the text. A sequence
    // cut off at the end is refused, not read past.
    if (i + n >= s.size()) return std::nullopt;
    for (std::size_t k = 1; k <= n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    // The leading byte plus its n continuation bytes are consumed, so the caller's loop moves on
    // to the next code point.
    i += n + 1;
    return cp;
}

// Covers the C0 range, DEL and the C1 range.
bool control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool address_punctuation(char32_t c) {
    constexpr std::string_view kPunctuation = "\"(),:;<>[\\]";
    // The range check comes first so that a non-ASCII code point is never narrowed to a char that
    // happens to match a punctuation byte.
    return c < 0x80 && kPunctuation.find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard Base64 with "=" padding, no line breaks.
std::string base64(std::string_view bytes) {
    std::string out;
    // Every 3 input bytes, or a partial final group, give 4 output characters, so this is the
    // exact output length.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
        out += kBase64Digits[(v >> 18) & 63];
        out += kBase64Digits[(v >> 12) & 63];
        out += kBase64Digits[(v >> 6) & 63];
        out += kBase64Digits[v & 63];
    }
    // One or two bytes are left over; they become two or three digits and are padded to four with
    // '='.
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += kBase64Digits[(v >> 18) & 63];
        out += kBase64Digits[(v >> 12) & 63];
        out += rest == 2 ? kBase64Digits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Closes the descriptor on every path.
class Descriptor {
public:
    // A negative fd, as from a failed open, is stored as is, and the destructor then skips close.
    explicit Descriptor(int fd) : fd_(fd) {}
    // Copying is deleted so that no two objects close the same descriptor.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Only leading bytes are checked: either of two fixed prefixes, or "RIFF" at offset 0 with "WEBP"
// at offset 8, which needs at least 12 bytes.
bool image_signature(std::string_view bytes) {
    if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8))) return true;
    if (bytes.starts_with("\xFF\xD8\xFF")) return true;
    return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
}

// The command paths this module owns; prepare_plan declines any other path without an error.
constexpr std::string_view kPaths[] = {
    "workspace book theme",          "workspace book check-slug",    "workspace book upload",
    "workspace book delete",         "workspace domains dns status", "workspace accounts setup send",
    "workspace orders cancellation", "workspace orders cancel",
};

bool image_name(std::string_view name) { return name == "logo" || name == "background"; }

}  // namespace

// Every input check in this module returns this one usage error, whichever rule failed.
error::Error invalid() {
    return error::Error::usage(
        "Review the exact Workspace, mailbox, Book image or whole original invoice. Supply its current ETag and "
        "explicit recipient/sharing/invoice confirmation before changing it.");
}

// Returned for a real write whose receipt does not match the plan. Exit code 4 keeps it apart from
// the usage error.
error::Error unproven() {
    return error::Error(4,
                        "The mutation receipt is unproven. The original local intent remains reserved; inspect that "
                        "original operation before any further action. No automatic retry was made.");
}

// Any parse failure from service_imports::id is replaced by the module's usage error.
Result<std::int64_t> id(std::string_view text) {
    auto value = service_imports::id(text);
    if (!value.ok()) return invalid();
    return *value;
}

// Accepts 1 to 60 lowercase ASCII letters, digits and single inner hyphens. "my-book" passes,
// while "my--book", "-book" and "My" are refused.
bool slug(std::string_view text) {
    if (text.empty() || text.size() > 60) return false;
    if (text.front() == '-' || text.back() == '-') return false;
    if (text.find("--") != std::string_view::npos) return false;
    for (const char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

bool email(std::string_view text) {
    // The limit counts bytes, not code points.
    if (text.size() > 190) return false;
    for (std::size_t i = 0; i < text.size();) {
        const std::optional<char32_t> c = next_code_point(text, i);
        if (!c || text::unicode_space(*c) || control(*c) || address_punctuation(*c)) return false;
    }
    // The '@' is searched from the start, so the domain is everything after the first '@'. A
    // second '@' then makes the domain check fail.
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    const std::string_view domain = text.substr(at + 1);
    if (domain.empty() || domain.find('@') != std::string_view::npos) return false;
    // Only ASCII letters are lowered before the domain check; the address kept in the plan keeps
    // its original case.
    std::string lowered(domain);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return service_imports::domain(lowered);
}

Result<std::string> image_bytes(const std::string& path, std::string_view name) {
    // "-" is refused, so standard input is never read as an image.
    if (path.empty() || path == "-") return invalid();
    struct stat before {};
    // lstat does not follow a symbolic link, so a link or any non-regular file is refused before
    // it is opened.
    if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return invalid();
    const std::size_t limit = name == "logo" ? kLogoLimit : kBackgroundLimit;
    // O_NOFOLLOW refuses a link swapped in after the lstat. O_NONBLOCK keeps the open from
    // blocking on a FIFO swapped in.
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return invalid();
    struct stat opened {};
    // The opened descriptor is checked again, because the path may have changed between lstat and
    // open.
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return invalid();
    // The size from fstat is checked first, so a file already too large is refused before any
    // read.
    if (opened.st_size < 0 || static_cast<std::uint64_t>(opened.st_size) > limit) return invalid();
    // One bounded read: a file that grows meanwhile is never read past the
    // limit and one byte.
    std::string bytes(limit + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        // An interrupted read is retried instead of failing.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return invalid();
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Reading more than limit bytes means the file grew past the limit after fstat.
    if (got > limit) return invalid();
    bytes.resize(got);
    if (!image_signature(bytes)) return invalid();
    return bytes;
}

// Any number of leading and trailing quote marks are stripped, so "abc…" with quotes and without
// are treated alike. The unquoted text is returned.
Result<std::string> version(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    if (!validators::lower_hex64(text)) return invalid();
    return std::string(text);
}

// --- the plan ---

UtilityPlan::~UtilityPlan() { config::erase_json(body); }

// These three kinds change server state, need a version and go through project_write. Every other
// kind is a read.
bool UtilityPlan::write() const {
    return std::holds_alternative<SetupSend>(kind) || std::holds_alternative<BookImage>(kind) ||
           std::holds_alternative<Cancel>(kind);
}

std::string_view UtilityPlan::method() const {
    // A Book image upload is a PUT and a delete is a DELETE, both on the same image path.
    if (const auto* image = std::get_if<BookImage>(&kind)) return image->upload ? "PUT" : "DELETE";
    if (std::holds_alternative<SetupSend>(kind) || std::holds_alternative<Cancel>(kind)) return "POST";
    return "GET";
}

std::string UtilityPlan::path() const {
    const std::string prefix = "/workspaces/" + std::to_string(workspace);
    if (std::holds_alternative<BookTheme>(kind)) return prefix + "/book/theme";
    // The slug is appended unescaped; prepare_plan only lets through slugs made of lowercase
    // letters, digits and hyphens.
    if (const auto* k = std::get_if<CheckSlug>(&kind)) return prefix + "/book/slug-availability?slug=" + k->slug;
    if (const auto* k = std::get_if<DnsStatus>(&kind))
        return prefix + "/domains/" + std::to_string(k->domain) + "/dns-status";
    if (const auto* k = std::get_if<Cancellation>(&kind))
        return prefix + "/orders/" + std::to_string(k->invoice) + "/cancellation";
    if (const auto* k = std::get_if<BookImage>(&kind)) return prefix + "/book/images/" + k->name;
    if (const auto* k = std::get_if<Cancel>(&kind)) return prefix + "/orders/" + std::to_string(k->invoice) + "/cancel";
    // Any kind not matched above must be SetupSend, or std::get throws std::bad_variant_access.
    // The mailbox id falls back to 0 if it was never set.
    const auto& send = std::get<SetupSend>(kind);
    return prefix + "/mailboxes/" + std::to_string(mailbox.value_or(0)) + "/setup/" +
           (send.share_password ? "send-with-password" : "send");
}

// Reads have an empty action. preview and receipt compare the server's "action" field with this
// string.
std::string_view UtilityPlan::action() const {
    if (const auto* k = std::get_if<SetupSend>(&kind))
        return k->share_password ? "workspace.setup.send-with-password" : "workspace.setup.send";
    if (const auto* k = std::get_if<BookImage>(&kind))
        return k->upload ? "workspace.book-images.put" : "workspace.book-images.delete";
    if (std::holds_alternative<Cancel>(kind)) return "workspace.orders.cancel";
    return "";
}

ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<UtilityPlan>> prepare_plan(std::string_view path, const inventory::Matches& leaf,
                                                std::string_view account) {
    // An unknown path gives an empty optional, not an error, so the caller can pass the command
    // on.
    if (std::find(std::begin(kPaths), std::end(kPaths), path) == std::end(kPaths)) return std::optional<UtilityPlan>();
    using inventory::boolean_flag;
    using inventory::string_flag;

    // The plan is built in place inside the optional, so the reference below stays valid and the
    // result returned is the same object.
    std::optional<UtilityPlan> result(std::in_place);
    UtilityPlan& plan = *result;
    plan.account = std::string(account);
    (void)TRY(id(account));
    plan.workspace = TRY(id(string_flag(leaf, "workspace")));
    const std::vector<std::string> arguments = inventory::strings_flag(leaf, "arguments");
    // "workspace book theme" takes no arguments and every other path exactly one. For example,
    // check-slug with two arguments is refused.
    const std::size_t wanted = path == "workspace book theme" ? 0 : 1;
    if (arguments.size() != wanted) return invalid();
    const std::string argument = wanted == 1 ? arguments.front() : std::string();

    if (path == "workspace book theme") {
        plan.kind = BookTheme{};
    } else if (path == "workspace book check-slug") {
        if (!slug(argument)) return invalid();
        plan.kind = CheckSlug{argument};
    } else if (path == "workspace book upload" || path == "workspace book delete") {
        if (!image_name(argument)) return invalid();
        const bool upload = path == "workspace book upload";
        if (upload) {
            std::string bytes = TRY(image_bytes(string_flag(leaf, "from-file"), argument));
            plan.body.set("image_base64", base64(bytes));
            // The raw image bytes are overwritten once they are encoded; only the Base64 copy in
            // the body remains.
            std::fill(bytes.begin(), bytes.end(), '\0');
        }
        plan.kind = BookImage{argument, upload};
    } else if (path == "workspace domains dns status") {
        plan.kind = DnsStatus{TRY(id(argument))};
    } else if (path == "workspace accounts setup send") {
        plan.mailbox = TRY(id(argument));
        std::string to = string_flag(leaf, "to");
        if (!email(to)) return invalid();
        const bool share = boolean_flag(leaf, "share-password");
        plan.body.set("to", to);
        // The confirmation field is sent only when sharing is asked for; otherwise the body
        // carries the recipient alone.
        if (share) plan.body.set("confirm_share_password", true);
        plan.kind = SetupSend{std::move(to), share};
    } else if (path == "workspace orders cancellation") {
        plan.kind = Cancellation{TRY(id(argument))};
    } else {
        const std::int64_t invoice = TRY(id(argument));
        // The confirmation is compared as text with the argument, so "42" must be confirmed as
        // "42", not "042".
        if (string_flag(leaf, "confirm-invoice") != argument) return invalid();
        plan.body.set("confirm_invoice_id", json::Value(invoice));
        plan.kind = Cancel{invoice};
    }

    // Only writes need a version; for reads the version flag is never read.
    if (plan.write()) plan.version = TRY(version(string_flag(leaf, "version")));
    plan.dry_run = boolean_flag(leaf, "dry-run");
    return result;
}

// A path not owned by this module gives a null PlanPtr, not an error.
ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    std::optional<UtilityPlan> plan = TRY(prepare_plan(input.path, input.leaf, input.account));
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

}  // namespace workspace_utilities
