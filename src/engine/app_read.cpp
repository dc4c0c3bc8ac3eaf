// Generic paged reads and operation watching.
#include <thread>
#include <unordered_set>

#include "app/app.hpp"
#include "state/endpoint.hpp"
#include "core/output.hpp"
#include "core/text.hpp"
#include "engine/workflow.hpp"

namespace app {

using inventory::boolean_flag;
using inventory::string_flag;

namespace {

// Items gathered by --all beyond this count fail the read instead of printing a partial list.
constexpr std::size_t kMaxItems = 100000;
// Once this many next cursors have been followed, the loop fails before fetching another page.
constexpr std::size_t kMaxPages = 10000;

// An optional "+" and decimal digits worth 1 to 100.
bool valid_limit(std::string_view text) {
    // Traces: "+007" becomes "007" and is worth 7. "0050" is cut to "050" and is worth 50. "0000"
    // becomes "000", worth 0, and is refused. An empty text and a lone "+" are refused, so the
    // limit flag must always carry a value.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty() || text.size() > 3) {
        // Longer digit strings are only valid with leading zeros.
        while (text.size() > 3 && text[0] == '0') text.remove_prefix(1);
        if (text.empty() || text.size() > 3) return false;
    }
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 100;
}

using Pairs = text::QueryPairs;

// Counts query pairs by exact, case-sensitive name.
std::size_t count(const Pairs& pairs, std::string_view name) {
    std::size_t n = 0;
    for (const auto& p : pairs) n += p.first == name;
    return n;
}

void remove_all(Pairs& pairs, std::string_view name) {
    std::erase_if(pairs, [&](const auto& p) { return p.first == name; });
}

}  // namespace

Status App::read(const inventory::Matches& leaf, const workflow::Session& session, std::string_view full_path) {
    std::string limit = string_flag(leaf, "limit");
    if (!valid_limit(limit)) return error::Error::usage("--limit must be between 1 and 100.");
    while (limit.size() > 1 && (limit[0] == '+' || limit[0] == '0')) limit.erase(0, 1);

    // A fragment is refused rather than cut, since it would have been split into the query pairs
    // below.
    if (full_path.empty() || full_path[0] != '/' || full_path.find('#') != std::string_view::npos)
        return error::Error::usage("Invalid API path.");
    auto question = full_path.find('?');
    std::string path(full_path.substr(0, question));
    Pairs pairs = text::query_pairs(question == std::string_view::npos ? "" : full_path.substr(question + 1));
    // Duplicates are refused even when the flag would replace them, so an ambiguous URL never
    // reaches the merge.
    if (count(pairs, "limit") > 1 || count(pairs, "cursor") > 1)
        return error::Error::usage("API URL must contain at most one limit and one cursor.");

    // An explicit --limit replaces the URL's limit. Without it, the URL's limit is kept, and the
    // flag's value is added only when the URL has none. So "/x?limit=5" without --limit asks for
    // 5.
    if (leaf.given("limit")) {
        remove_all(pairs, "limit");
        pairs.emplace_back("limit", limit);
    } else if (count(pairs, "limit") == 0) {
        pairs.emplace_back("limit", limit);
    }
    // An explicit empty --cursor removes the URL's cursor and adds none, so the read starts from
    // the first page.
    if (leaf.given("cursor")) {
        remove_all(pairs, "cursor");
        std::string cursor = string_flag(leaf, "cursor");
        if (!cursor.empty()) pairs.emplace_back("cursor", cursor);
    }

    const bool all = boolean_flag(leaf, "all");
    json::Array items;
    std::unordered_set<std::string> followed;
    std::size_t pages = 0;
    for (;;) {
        std::string query = text::encode_query(pairs);
        std::string target = query.empty() ? path : path + "?" + query;
        json::Value page = TRY(session.request(*this, leaf, "GET", target, nullptr, {}));
        // Without --all the first page is printed exactly as received, cursor and all.
        if (!all) return print(leaf, page);

        json::Value* data = page.find("data");
        // A first page whose data is not a list is printed as received; after a followed cursor it
        // is a JSON error.
        if (data == nullptr || !data->is_array()) {
            // Nothing gathered may be dropped silently behind a page that is
            // not a list.
            if (pages > 0) return error::Error::json();
            return print(leaf, page);
        }
        for (json::Value& item : data->as_array()) items.push_back(std::move(item));
        // Checked after appending, so a page that pushes the total past the cap fails the whole
        // read.
        if (items.size() > kMaxItems) return error::Error(1, "Collection exceeds safe export limit; use pagination.");

        const json::Value* meta = page.find("meta");
        const json::Value* next = meta != nullptr ? meta->find("next_cursor") : nullptr;
        // Only a non-empty string ends the loop as a continuation. The final page keeps its own
        // meta and other fields, and only its data is replaced.
        if (next == nullptr || !next->is_string() || next->as_string().empty()) {
            *data = json::Value(std::move(items));
            return print(leaf, page);
        }
        ++pages;
        // The set holds every cursor followed, so a server cycling between cursors fails instead
        // of looping until the page cap.
        if (!followed.insert(next->as_string()).second) return error::Error(1, "Server repeated a pagination cursor.");
        remove_all(pairs, "cursor");
        pairs.emplace_back("cursor", next->as_string());
        if (pages >= kMaxPages) return error::Error(1, "Pagination exceeded its safety limit.");
    }
}

namespace {

// InProgress keeps polling, Success returns, Failed and Held print and fail, and Unknown ends with
// an operation receipt.
enum class State { InProgress, Success, Failed, Held, Unknown };

// Matching is exact and case-sensitive; any other spelling is Unknown.
State classify(std::string_view status) {
    if (status == "queued" || status == "pending" || status == "running" || status == "cancelling")
        return State::InProgress;
    if (status == "succeeded" || status == "completed") return State::Success;
    if (status == "failed" || status == "cancelled") return State::Failed;
    if (status == "awaiting_payment" || status == "requires_approval" || status == "requires_reconciliation")
        return State::Held;
    return State::Unknown;
}

// Accepts null, or a string of at most 256 bytes with no control byte, no DEL and no UTF-8 encoded
// C1 control (0xC2 followed by 0x80 to 0x9F). It must also be left unchanged by output::safe_text.
bool plain_metadata(const json::Value& v) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    const std::string& s = v.as_string();
    if (s.size() > 256) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return false;
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) <= 0x9F)
            return false;
    }
    return output::safe_text(s) == s;
}

}  // namespace

// Polls the account's operation until it succeeds, fails, is held or the --timeout deadline
// passes. The response must repeat the requested ID and the selected numeric account, with a known
// status. Otherwise the loop stops with workflow::operation_receipt(). Only an allow-listed
// projection of the data is returned.
Result<json::Value> App::watch_result(const inventory::Matches& leaf, const workflow::Session& session,
                                      std::string_view operation_id) {
    TRY(endpoint::safe_segment(operation_id));
    auto timeout = TRY(workflow::duration(string_flag(leaf, "timeout")));
    // The now and sleep members, when set, replace the steady clock and the real sleep; the
    // deadline is computed from whichever clock is used.
    auto clock = now ? now : [] { return std::chrono::steady_clock::now(); };
    const auto deadline = clock() + timeout;
    const std::string id(operation_id);
    const error::Error stopped(8, "Stopped waiting; the server operation continues. Resume with orvanta operations watch " + id);

    for (;;) {
        // Checked before each poll and again after each answer, so a late reply past the deadline
        // still ends as stopped.
        if (clock() >= deadline) return stopped;
        std::string segment = TRY(endpoint::path_segment(id));
        std::string path = TRY(config::account_path(session.profile.account, "/operations/" + segment));
        // Both the token lookup and the request use this client, so neither can run past the watch
        // deadline.
        client::Client bounded = session.client->with_deadline(deadline);
        auto answer = [&]() -> Result<json::Value> {
            secret::Secret token = TRY(this->token(session.profile_name, session.profile, bounded, leaf));
            auto r = TRY(bounded.request_with_status("GET", path, nullptr, {}, token.view()));
            return std::move(r.value);
        }();
        if (clock() >= deadline) return stopped;
        if (!answer.ok()) {
            // An error with code 8 is reported as the resumable stop. Any other code keeps its
            // number but gets a message saying nothing new was submitted.
            if (answer.error().code() == 8) return stopped;
            return error::Error(answer.error().code(),
                                "The original operation status could not be verified. Inspect the original "
                                "operation; no new mutation was submitted.");
        }
        json::Value value = std::move(answer).take();

        auto account = text::canonical_positive_id(session.profile.account);
        const json::Value* data = value.find("data");
        if (!account || data == nullptr || !data->is_object()) return workflow::operation_receipt();
        const json::Value* data_id = data->find("id");
        const json::Value* account_id = data->find("account_id");
        const json::Value* status = data->find("status");
        if (data_id == nullptr || !data_id->is_string() || data_id->as_string() != id) return workflow::operation_receipt();
        // The account must come back as a number equal to the canonical selected account; a
        // numeric string does not match.
        if (account_id == nullptr || !account_id->is_number() || account_id->as_int64() != account)
            return workflow::operation_receipt();
        if (status == nullptr || !status->is_string()) return workflow::operation_receipt();
        State state = classify(status->as_string());
        if (state == State::Unknown) return workflow::operation_receipt();

        // Only id, account_id, status and the four listed keys are copied. A listed key that is
        // present but not plain metadata ends the watch instead of being dropped.
        json::Value projected = json::Value::object();
        projected.set("id", id);
        projected.set("account_id", json::Value(*account));
        projected.set("status", status->as_string());
        for (const char* key : {"action", "problem_code", "created_at", "updated_at"}) {
            const json::Value* field = data->find(key);
            if (field == nullptr) continue;
            if (!plain_metadata(*field)) return workflow::operation_receipt();
            projected.set(key, *field);
        }
        json::Value result = json::Value::object();
        result.set("data", std::move(projected));

        switch (state) {
            case State::Success:
                // Success is returned unprinted; watch prints it. Failed and Held print here
                // before returning their error, with code 1 and code 4.
                return result;
            case State::Failed:
                TRY(print(leaf, result));
                return error::Error(1, "Operation " + id + " ended without success.");
            case State::Held:
                TRY(print(leaf, result));
                return error::Error(4, "Operation " + id +
                                           " requires reconciliation, payment or approval. Inspect the original "
                                           "operation in the portal; do not submit a new order.");
            default:
                break;
        }
        // Sleeps at most 2 seconds and never past the deadline. When no time is left, it skips the
        // sleep and the loop's first check returns stopped.
        auto left = deadline - clock();
        auto pause = std::min<std::chrono::steady_clock::duration>(left, std::chrono::seconds(2));
        if (pause > std::chrono::steady_clock::duration::zero()) {
            if (sleep)
                sleep(pause);
            else
                std::this_thread::sleep_for(pause);
        }
    }
}

// Prints only a successful result; failed and held states have already been printed inside
// watch_result.
Status App::watch(const inventory::Matches& leaf, const workflow::Session& session, std::string_view operation_id) {
    json::Value result = TRY(watch_result(leaf, session, operation_id));
    return print(leaf, result);
}

}  // namespace app
