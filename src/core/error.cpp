/*
 * Gives the program's single error type an exit code and a message, and turns an HTTP problem
 * document into such an error. Problem::parse accepts a JSON object with the six known keys, or an
 * array holding them by position, and falls back to an empty Problem for anything else. into_error
 * maps the status to an exit code and attaches the problem, so report() prints its compact JSON
 * instead of the plain message. wipe() zeroes every text before the problem is dropped.
 */
#include "core/error.hpp"

#include "core/json.hpp"
#include "core/output.hpp"
#include "core/secret.hpp"

namespace error {

Error Error::io() { return Error(1, "The local file operation could not be completed safely."); }

Error Error::json() { return Error(1, "The server or file returned invalid JSON."); }

// An attached problem takes precedence over the plain message.
std::string Error::report() const {
    if (problem_) return problem_->to_compact_json();
    return message_;
}

// Every text is overwritten before reset(), so nothing is released before it has been zeroed.
void Error::wipe() {
    secret::wipe(message_);
    if (problem_) {
        for (std::string* text : {&problem_->type, &problem_->title, &problem_->code, &problem_->detail,
                                  &problem_->request_id})
            secret::wipe(*text);
        problem_.reset();
    }
}

// Only these statuses have their own code, e.g. 404 gives 5 and both 409 and 412 give 6, while 410
// or 500 give 1.
int exit_code_for_status(unsigned status) {
    switch (status) {
        case 400: return 2;
        case 401: return 3;
        case 403: return 4;
        case 404: return 5;
        case 409: return 6;
        case 412: return 6;
        case 422: return 2;
        case 429: return 7;
        default: return 1;
    }
}

namespace {

// The body is already known to be valid JSON here; these helpers only walk it
// to find top-level keys, so duplicates of the recognised keys can be refused
// while duplicates of other keys stay harmless.
void skip_ws(std::string_view s, std::size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

// Returns the index just past the closing quote; a backslash skips the character after it, so an
// escaped quote does not end the string.
std::size_t string_end(std::string_view s, std::size_t i) {  // i at opening quote
    ++i;
    while (i < s.size() && s[i] != '"') i += (s[i] == '\\') ? 2 : 1;
    return i + 1;
}

// Leaves i just past one value: a string, a bracketed block, or a bare scalar that stops at the
// next delimiter or whitespace.
void skip_value(std::string_view s, std::size_t& i) {
    if (i >= s.size()) return;
    if (s[i] == '"') {
        i = string_end(s, i);
        return;
    }
    if (s[i] == '{' || s[i] == '[') {
        // Braces and brackets share one depth count, and strings are skipped whole, so brackets
        // inside them are not counted.
        int depth = 0;
        while (i < s.size()) {
            char c = s[i];
            if (c == '"') {
                i = string_end(s, i);
                continue;
            }
            ++i;
            if (c == '{' || c == '[') ++depth;
            if ((c == '}' || c == ']') && --depth == 0) return;
        }
        return;
    }
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
           s[i] != '\n' && s[i] != '\r')
        ++i;
}

const char* const kKeys[] = {"type", "title", "status", "code", "detail", "request_id"};

// Walks only the top-level keys of the raw text and reports true on the second occurrence of any
// of the six recognised keys.
bool recognised_key_repeated(std::string_view body) {
    std::size_t i = 0;
    skip_ws(body, i);
    if (i >= body.size() || body[i] != '{') return false;
    ++i;
    // Counts run in the same order as kKeys.
    int seen[6] = {0, 0, 0, 0, 0, 0};
    for (;;) {
        skip_ws(body, i);
        if (i >= body.size() || body[i] == '}') return false;
        std::size_t end = string_end(body, i);
        auto key = json::parse(body.substr(i, end - i));
        i = end;
        skip_ws(body, i);
        // Steps over the colon, relying on the body having already parsed as valid JSON.
        ++i;  // ':'
        skip_ws(body, i);
        if (key.ok()) {
            for (int k = 0; k < 6; ++k)
                if (key->as_string() == kKeys[k] && ++seen[k] > 1) return true;
        }
        skip_value(body, i);
        skip_ws(body, i);
        if (i < body.size() && body[i] == ',') ++i;
    }
}

// The index follows kKeys: index 2 is status, which must be a number from 0 to 65535, and every
// other index needs a string.
bool assign(Problem& p, int index, const json::Value& v) {
    if (index == 2) {
        auto n = v.is_number() ? v.as_uint64() : std::nullopt;
        if (!n || *n > 65535) return false;
        p.status = static_cast<std::uint16_t>(*n);
        return true;
    }
    if (!v.is_string()) return false;
    std::string* fields[] = {&p.type, &p.title, nullptr, &p.code, &p.detail, &p.request_id};
    *fields[index] = v.as_string();
    return true;
}

}  // namespace

Problem Problem::parse(std::string_view body) {
    auto parsed = json::parse(body, json::ParseOptions{false, 128});
    if (!parsed.ok()) return {};
    const json::Value& v = parsed.value();
    Problem p;
    if (v.is_object()) {
        // The raw text is scanned separately so that a document repeating a recognised key is
        // refused as a whole.
        if (recognised_key_repeated(body)) return {};
        for (int k = 0; k < 6; ++k) {
            const json::Value* f = v.find(kKeys[k]);
            if (f != nullptr && !assign(p, k, *f)) return {};
        }
        return p;
    }
    if (v.is_array()) {
        const auto& items = v.as_array();
        // An array is read by position in kKeys order, so at most six items fit; for example ["t",
        // "x", 404] fills type, title and status.
        if (items.size() > 6) return {};
        for (std::size_t k = 0; k < items.size(); ++k)
            if (!assign(p, static_cast<int>(k), items[k])) return {};
        return p;
    }
    return {};
}

Error Problem::into_error() && {
    // Statuses from 400 to 429 go through the table, e.g. 429 gives 7; anything else, 0 included,
    // gives 1.
    int code = (status >= 400 && status <= 429) ? exit_code_for_status(status) : 1;
    // Detail is preferred, and title is used only when detail is empty; either is cleaned before
    // it is stored as the message.
    std::string message = output::safe_text(detail.empty() ? title : detail);
    Error e(code, std::move(message));
    e.set_problem(std::move(*this));
    return e;
}

// Always writes all six keys, with empty texts and status 0 included, so the shape stays the same
// whatever the server sent.
std::string Problem::to_compact_json() const {
    std::string out = "{\"type\":" + json::quote_inert(type) + ",\"title\":" + json::quote_inert(title) +
                      ",\"status\":" + std::to_string(status) + ",\"code\":" + json::quote_inert(code) +
                      ",\"detail\":" + json::quote_inert(detail) + ",\"request_id\":" + json::quote_inert(request_id) + "}";
    return out;
}

}  // namespace error
