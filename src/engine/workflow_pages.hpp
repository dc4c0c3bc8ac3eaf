// List reads of plans that page through a collection, with --all joining
// every page into one answer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cli/inventory.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "engine/workflow.hpp"

namespace app {
class App;
}

namespace workflow {

// Bounds of one read with --all: a server that never stops must not make the
// client read or hold without end.
inline constexpr std::size_t kMaxPagedItems = 100000;
inline constexpr std::size_t kMaxPages = 10000;
inline constexpr std::size_t kMaxCursorBytes = 8192;
// Items and pages do not bound memory: one page may hold a single huge item.
// A read with --all also stops once the items it gathered pass 256 MiB,
// counted as their compact JSON (what the page bodies held of them).
inline constexpr std::size_t kMaxPagedBytes = std::size_t{256} << 20;

// Adds the compact JSON size of items to gathered; false once the sum passes
// kMaxPagedBytes (the error is paged_bytes_exceeded()).
bool gather_bytes(std::size_t& gathered, const json::Array& items);
error::Error paged_bytes_exceeded();

// What a list plan offers to read_pages. A plan keeps its own limit and
// cursor in its page path and alone knows how a cursor goes into it.
class PagedRead {
public:
    virtual ~PagedRead() = default;
    // The account-relative API path, query included, of the next GET.
    virtual std::string page_path() const = 0;
    // The verified value to show for one page's answer.
    virtual Result<json::Value> project(const json::Value& page) const = 0;
    // Checks a server cursor by the plan's rules and points the page path at
    // the page after it.
    virtual Status next(std::string_view cursor) = 0;
};

// Reads the plan's page; with all, follows "meta"."next_cursor" page after
// page and returns the last page's projection with "data" holding the items
// of every page in order.
Result<json::Value> read_pages(app::App& app, const inventory::Matches& flags, const Session& session,
                               PagedRead& plan, bool all);

}  // namespace workflow
