#include "engine/workflow_pages.hpp"

#include <algorithm>
#include <unordered_set>

#include "app/app.hpp"
#include "state/config.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"

namespace workflow {

namespace {

// Page answers and gathered items may carry personal data: they are wiped
// however the read ends.
struct Erased {
    json::Value value;
    ~Erased() { config::erase_json(value); }
};

// The cursors the first page already asks for, so that a server handing one
// back is caught before it is followed. Only a path that passes as an API
// path is ever requested, and for such a path the query a URL parser would
// see is the text after the first "?" up to any "#".
std::unordered_set<std::string> seed_cursors(std::string_view page_path) {
    std::unordered_set<std::string> seen;
    auto question = page_path.find('?');
    if (question == std::string_view::npos) return seen;
    std::string_view query = page_path.substr(question + 1);
    query = query.substr(0, query.find('#'));
    for (auto& [name, value] : text::query_pairs(query)) {
        if (name == "cursor" && !value.empty()) seen.insert(std::move(value));
    }
    return seen;
}

error::Error invalid_cursor() { return error::Error(1, "Invalid pagination cursor."); }

}  // namespace

bool gather_bytes(std::size_t& gathered, const json::Array& items) {
    for (const json::Value& item : items) {
        const std::size_t size = json::compact_size(item);
        if (size > kMaxPagedBytes - std::min(gathered, kMaxPagedBytes)) return false;
        gathered += size;
    }
    return true;
}

error::Error paged_bytes_exceeded() {
    return error::Error(1, "Collection exceeds the safe export size of 256 MiB; use pagination.");
}

Result<json::Value> read_pages(app::App& app, const inventory::Matches& flags, const Session& session,
                               PagedRead& plan, bool all) {
    std::unordered_set<std::string> seen = seed_cursors(plan.page_path());
    Erased gathered{json::Value::array()};
    std::size_t pages = 0;
    std::size_t bytes = 0;

    for (;;) {
        std::string full = TRY(config::account_path(session.profile.account, plan.page_path()));
        Erased answer{TRY(session.request(app, flags, "GET", full, nullptr, {}))};
        Erased projected{TRY(plan.project(answer.value))};
        config::erase_json(answer.value);

        if (!all) return std::move(projected.value);
        // A later page that is no list would otherwise stand in for the
        // whole collection and silently drop what earlier pages gave.
        const bool later = pages > 0;
        if (!projected.value.is_object() || projected.value.size() == 0) {
            if (later) return error::Error::json();
            return std::move(projected.value);
        }
        ++pages;

        json::Value* data = projected.value.find("data");
        if (data == nullptr || !data->is_array()) {
            if (later) return error::Error::json();
            return std::move(projected.value);
        }
        json::Array& items = gathered.value.as_array();
        json::Array& page_items = data->as_array();
        if (page_items.size() > kMaxPagedItems - items.size())
            return error::Error(1, "Collection exceeds safe export limit; use pagination.");
        if (!gather_bytes(bytes, page_items)) return paged_bytes_exceeded();
        for (json::Value& item : page_items) items.push_back(std::move(item));
        page_items.clear();

        const json::Value* meta = projected.value.find("meta");
        const json::Value* next = nullptr;
        if (meta != nullptr && meta->is_object() && meta->size() > 0) next = meta->find("next_cursor");
        if (next == nullptr || next->is_null() || (next->is_string() && next->as_string().empty())) {
            *data = std::move(gathered.value);
            return std::move(projected.value);
        }
        if (!next->is_string() || next->as_string().size() > kMaxCursorBytes) return invalid_cursor();
        std::string cursor = next->as_string();
        if (!seen.insert(cursor).second) return error::Error(1, "Server repeated a pagination cursor.");

        TRY(plan.next(cursor));
        if (pages >= kMaxPages) return error::Error(1, "Pagination exceeded its safety limit.");
    }
}

}  // namespace workflow
