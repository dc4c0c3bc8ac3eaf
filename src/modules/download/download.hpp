// The download module: documents the portal serves for reading (invoice
// PDFs, mailbox setup PDFs, Book images, a Workspace domain's DNS export)
// saved into a new owner-only file. Nothing of a document is ever printed;
// a document that fails any test is refused and leaves no file behind.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/inventory.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "net/client.hpp"
#include "state/download.hpp"

namespace app {
class App;
}
namespace workflow {
struct Session;
}

namespace download {

// The one refusal of a document (exit 1); it never says which test failed.
error::Error refused();

// Whether the command is a download of this module: the four document
// commands, the setup PDF only without --with-password.
bool handles(std::string_view path, const inventory::Matches& flags);

// "/workspaces/{}" filled with the percent-encoded --workspace.
Result<std::string> workspace(const inventory::Matches& flags);

// What one claimed command asks for: the path relative to the company
// account, the format word and the most bytes the answer may hold.
struct Target {
    std::string path;
    std::string format;
    std::size_t cap = 0;
};

// The target of a claimed command, from its flags and arguments; the input
// refusals (exit 2), --dry-run among them.
Result<Target> target(std::string_view path, const inventory::Matches& flags,
                      const std::vector<std::string>& arguments);

// The Accept header of a format word ("" for a word outside the table).
std::string_view accept(std::string_view format);

// A raw answer is the asked document: status 200, exactly one visible-ASCII
// Content-Type, no encoding but identity, and a body that passes validate.
Status answer_fits(const client::BytesResponse& answer, std::string_view format);

// Nothing when the command is not a download; otherwise the whole download
// and its result {"data": {"format", "saved_to"}}, or its error.
Result<std::optional<json::Value>> try_execute(app::App& app, const inventory::Matches& flags,
                                               const workflow::Session& session, std::string_view path,
                                               const std::vector<std::string>& arguments);

}  // namespace download
