// Verification of every answer about users and companies: list pages and
// their cursors, single records, receipts of changes and previews. Nothing
// is returned for printing until the whole answer has passed.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "modules/admin_people/admin_people.hpp"
#include "modules/admin_people/detail.hpp"

namespace admin_people {

namespace {

using detail::equals_number;
using detail::is_true;
using detail::put_number;
using detail::put_text;
using detail::put_version;

// These kinds answer with an array in data and a cursor in meta.next_cursor.
bool is_page(Kind kind) {
    return kind == Kind::List || kind == Kind::Memberships || kind == Kind::UnblockReviews ||
           kind == Kind::MailDeliveries;
}

// Wraps a checked value as {"data": value}, so that fields sent by the server outside data are
// dropped.
json::Value data_only(json::Value value) {
    json::Object out;
    out.insert_or_assign("data", std::move(value));
    return json::Value(std::move(out));
}

// Builds a new object holding only the listed fields. Any missing or badly formed field fails the
// whole page, and unknown fields are left out.
Result<json::Value> unblock_review(const json::Value& value) {
    if (!value.is_object()) return invalid();
    json::Object out;
    TRY(put_number(out, value, "id", false));
    TRY(put_number(out, value, "account_id", false));
    TRY(put_version(out, value));
    out.insert_or_assign("permissions", TRY(permissions(value.find("permissions"))));
    TRY(put_text(out, value, "company_name", 255, false));
    TRY(put_text(out, value, "role", 40, false));
    TRY(put_text(out, value, "status", 40, false));
    return json::Value(std::move(out));
}

// The delivery id must be UUID text, and user_id must equal the plan's user, so a plan without an
// id refuses every row. superseded_by must be present, either as null or as a UUID.
Result<json::Value> mail_delivery(const json::Value& value, const std::optional<std::uint64_t>& user) {
    if (!value.is_object()) return invalid();
    json::Object out;
    const json::Value* id = value.find("id");
    if (!uuid_text(id)) return invalid();
    out.insert_or_assign("id", *id);
    if (!user || !equals_number(value.find("user_id"), static_cast<std::int64_t>(*user))) return invalid();
    out.insert_or_assign("user_id", json::Value(static_cast<std::int64_t>(*user)));
    TRY(put_text(out, value, "purpose", 40, false));
    TRY(put_text(out, value, "state", 80, false));
    TRY(put_text(out, value, "created_at", 100, false));
    for (const std::string_view key : {"expires_at", "dispatch_started_at", "completed_at", "problem_code"})
        TRY(put_text(out, value, key, 100, true));
    const json::Value* superseded = value.find("superseded_by");
    if (superseded == nullptr || !(superseded->is_null() || uuid_text(superseded))) return invalid();
    out.insert_or_assign("superseded_by", *superseded);
    return json::Value(std::move(out));
}

// The verb an action is named by in previews.
std::string verb_of(const PeopleAction& action) {
    // Read kinds map to an empty string; this is used only to name changes in previews.
    switch (action.kind) {
        case Kind::Create: return "create";
        case Kind::Update: return "update";
        case Kind::Archive: return "archive";
        case Kind::Block: return "block";
        case Kind::Unblock: return "unblock";
        case Kind::SetPassword: return "set-password";
        case Kind::SendMessage: return action.verb;
        case Kind::Bulk: return "bulk";
        default: return std::string();
    }
}

// Returns the action string the bulk document carried, or null when there is no body, the body is
// not an object, or action is not a string.
const json::Value* sent_action(const std::optional<json::Value>& body) {
    if (!body || !body->is_object()) return nullptr;
    const json::Value* action = body->find("action");
    return action != nullptr && action->is_string() ? action : nullptr;
}

}  // namespace

// The answer must be a non-empty object with a data member. The result is rebuilt from checked
// values only, along one of three paths: change previews, pages, or single results.
Result<json::Value> PeoplePlan::project(const json::Value& answer) const {
    if (!answer.is_object() || answer.size() == 0 || answer.find("data") == nullptr) return invalid();
    const json::Value& data = answer["data"];

    // A dry run of a GET is not a preview and falls through to the ordinary read checks.
    if (dry_run && method != "GET") {
        // A preview names the account, the action and its target.
        if (!data.is_object() || data.size() == 0 || !is_true(data.find("dry_run"), true)) return invalid();
        // The account is compared as decimal text. For example, account_id 12 matches account
        // "12".
        const std::int64_t account_id = TRY(number(data.find("account_id"), false));
        if (std::to_string(account_id) != account) return invalid();
        // For example, this gives "admin.users.block", "admin.users.send-setup-email" or
        // "admin.companies.bulk".
        const std::string name = "admin." + resource + "." + verb_of(action);
        const json::Value* named = data.find("action");
        if (named == nullptr || !named->is_string() || named->as_string() != name) return invalid();
        const json::Value* shown = data.find("plan");
        if (shown == nullptr) return invalid();
        const json::Value& p = *shown;
        // Plans without an id (create, bulk) use 0 here. The branches that compare target first
        // require id to be present.
        const std::int64_t target = id ? static_cast<std::int64_t>(*id) : 0;

        json::Object out;
        json::Object plan_out;
        // Previews of password and mail actions return only confirmation fields, never the
        // preview's other contents. A mail preview must report mail_sent false and the purpose
        // matching the verb.
        if (action.kind == Kind::SendMessage || action.kind == Kind::SetPassword) {
            if (!id || !equals_number(p.find("user_id"), target)) return invalid();
            if (action.kind == Kind::SendMessage) {
                const json::Value* purpose = p.find("purpose");
                const std::string_view want = action.verb == "send-setup-email" ? "setup" : "password_reset";
                if (purpose == nullptr || !purpose->is_string() || purpose->as_string() != want ||
                    !is_true(p.find("mail_sent"), false))
                    return invalid();
            } else {
                const json::Value* named_action = p.find("action");
                if (named_action == nullptr || !named_action->is_string() || named_action->as_string() != "set-password")
                    return invalid();
                out.insert_or_assign("request_confirmed", json::Value(true));
            }
            out.insert_or_assign("dry_run", json::Value(true));
            out.insert_or_assign("target_user_id", json::Value(target));
            return data_only(json::Value(std::move(out)));
        }
        // The preview's action must equal the sent action value as JSON, and kind must name this
        // resource.
        if (action.kind == Kind::Bulk) {
            const json::Value* want = sent_action(body);
            const json::Value* kind = p.find("kind");
            const json::Value* got = p.find("action");
            if (want == nullptr || kind == nullptr || !kind->is_string() || kind->as_string() != resource ||
                got == nullptr || !(*got == *want))
                return invalid();
            plan_out.insert_or_assign("action", *want);
            plan_out.insert_or_assign("kind", json::Value(resource));
        } else {
            const std::string verb = verb_of(action);
            const json::Value* got = p.find("action");
            if (got == nullptr || !got->is_string() || got->as_string() != verb) return invalid();
            plan_out.insert_or_assign("action", json::Value(verb));
            // Company ids are compared as decimal strings; for example, id 7 expects "7". A create
            // has no id, so it expects null.
            if (resource == "companies") {
                const json::Value want = id ? json::Value(std::to_string(*id)) : json::Value();
                const json::Value* company_id = p.find("company_id");
                if (company_id == nullptr || !(*company_id == want)) return invalid();
                plan_out.insert_or_assign("company_id", want);
            } else {
                if (!id || !equals_number(p.find("user_id"), target)) return invalid();
                plan_out.insert_or_assign("user_id", json::Value(target));
            }
        }
        out.insert_or_assign("account_id", json::Value(account_id));
        out.insert_or_assign("action", json::Value(name));
        out.insert_or_assign("dry_run", json::Value(true));
        out.insert_or_assign("plan", json::Value(std::move(plan_out)));
        return data_only(json::Value(std::move(out)));
    }

    if (is_page(action.kind)) {
        // More rows than the limit is refused. meta must be a non-empty object holding
        // next_cursor, which may be null.
        if (!data.is_array() || data.as_array().size() > limit) return invalid();
        const json::Value* meta = answer.find("meta");
        if (meta == nullptr || !meta->is_object() || meta->size() == 0) return invalid();
        const json::Value* cursor = meta->find("next_cursor");
        if (cursor == nullptr) return invalid();
        std::string user_version;
        // Unblock-review pages must name the plan's user in meta and carry its version, and both
        // are echoed back in the output.
        if (action.kind == Kind::UnblockReviews) {
            if (!id || !equals_number(meta->find("user_id"), static_cast<std::int64_t>(*id))) return invalid();
            user_version = TRY(version(meta->find("user_version")));
        }

        const json::Array& rows = data.as_array();
        json::Array out_rows;
        out_rows.reserve(rows.size());
        // Numeric rows must rise strictly above the cursor of this page. For example, with after
        // 10, the ids 11, 15, 20 pass, while 11, 11 or 9 are refused.
        std::int64_t last = static_cast<std::int64_t>(after);
        std::vector<std::string> seen;
        for (const json::Value& row_value : rows) {
            json::Value projected;
            switch (action.kind) {
                case Kind::List: projected = TRY(row(resource, row_value)); break;
                case Kind::Memberships: projected = TRY(membership(row_value, true)); break;
                case Kind::UnblockReviews: projected = TRY(unblock_review(row_value)); break;
                default: projected = TRY(mail_delivery(row_value, id)); break;
            }
            // UUIDs carry no order, so mail deliveries are checked only for duplicates. The scan
            // is quadratic but bounded by a limit of at most 100.
            if (action.kind == Kind::MailDeliveries) {
                std::string delivery = projected["id"].as_string();
                for (const std::string& earlier : seen) {
                    if (earlier == delivery) return invalid();
                }
                seen.push_back(std::move(delivery));
            } else {
                // A row whose id is not an integer reads as 0, which cannot exceed a starting last
                // of 0 or more.
                const std::int64_t row_id = projected["id"].as_int64().value_or(0);
                if (row_id <= last) return invalid();
                last = row_id;
            }
            out_rows.push_back(std::move(projected));
        }

        // A null cursor ends paging, whatever the row count. A non-null cursor must be a non-empty
        // string.
        if (!cursor->is_null()) {
            if (!cursor->is_string() || cursor->as_string().empty()) return invalid();
            const std::string_view next_text = cursor->as_string();
            if (action.kind == Kind::MailDeliveries) {
                // A further mail page needs a full page, and the cursor must be the last
                // delivery's id.
                if (rows.size() != limit || rows.empty() || !uuid(next_text) || seen.back() != next_text)
                    return invalid();
            } else {
                // For lists and memberships, the page must be full and the cursor must equal the
                // last id; for example, with limit 3 and rows 4, 8, 9, the cursor must be "9".
                // Unblock reviews may give a cursor ahead of the last row, but never behind it and
                // never at or below after.
                const auto next_id = text::canonical_positive_id(next_text);
                if (!next_id) return invalid();
                const std::int64_t n = *next_id;
                if (action.kind == Kind::UnblockReviews) {
                    if (n < last || n <= static_cast<std::int64_t>(after)) return invalid();
                } else if (rows.size() != limit || n != last) {
                    return invalid();
                }
            }
        }

        // meta is rebuilt holding next_cursor, plus the user fields for unblock reviews.
        json::Object meta_out;
        meta_out.insert_or_assign("next_cursor", *cursor);
        if (action.kind == Kind::UnblockReviews) {
            meta_out.insert_or_assign("user_id", json::Value(static_cast<std::int64_t>(*id)));
            meta_out.insert_or_assign("user_version", json::Value(user_version));
        }
        json::Object out;
        out.insert_or_assign("data", json::Value(std::move(out_rows)));
        out.insert_or_assign("meta", json::Value(std::move(meta_out)));
        return json::Value(std::move(out));
    }

    const std::int64_t target = id ? static_cast<std::int64_t>(*id) : 0;
    switch (action.kind) {
        case Kind::Get:
        case Kind::Update:
        case Kind::Block:
        case Kind::Unblock: {
            // The record must be the requested one. Block and unblock must show
            // administratively_blocked in the requested state.
            json::Value record = TRY(row(resource, data));
            if (!id || !equals_number(record.find("id"), target)) return invalid();
            if (action.kind == Kind::Block || action.kind == Kind::Unblock) {
                if (!is_true(record.find("administratively_blocked"), action.kind == Kind::Block)) return invalid();
            }
            // Every boolean member sent in the update document must come back with the same value;
            // for example, sending {"x": true} needs x true in the record. Non-boolean members are
            // not compared.
            if (action.kind == Kind::Update) {
                if (!body || !body->is_object()) return invalid();
                for (const auto& member : body->as_object()) {
                    if (member.second.is_bool() && !is_true(record.find(member.first), member.second.as_bool()))
                        return invalid();
                }
            }
            // The version is checked by exact_version before anything is returned. meta.etag is
            // copied only when meta is an object that holds it.
            TRY(exact_version(answer, data));
            json::Object out;
            out.insert_or_assign("data", std::move(record));
            const json::Value* meta = answer.find("meta");
            if (meta != nullptr && meta->is_object()) {
                if (const json::Value* etag = meta->find("etag")) {
                    json::Object meta_out;
                    meta_out.insert_or_assign("etag", *etag);
                    out.insert_or_assign("meta", json::Value(std::move(meta_out)));
                }
            }
            return json::Value(std::move(out));
        }
        case Kind::Create: {
            // A create is accepted only when both follow-up flags are true, and the output
            // restates them as constants.
            if (!is_true(data.find("setup_email_required"), true) || !is_true(data.find("wefact_link_required"), true))
                return invalid();
            const json::Value* received = data.find("company");
            if (received == nullptr) return invalid();
            json::Value created = TRY(company(*received));
            const std::int64_t owner = TRY(number(data.find("owner_user_id"), false));
            json::Object out;
            out.insert_or_assign("company", std::move(created));
            out.insert_or_assign("owner_user_id", json::Value(owner));
            out.insert_or_assign("setup_email_required", json::Value(true));
            out.insert_or_assign("wefact_link_required", json::Value(true));
            return data_only(json::Value(std::move(out)));
        }
        // Archive results are checked by archived against the resource and the target id.
        case Kind::Archive:
            if (!id) return invalid();
            return data_only(TRY(archived(data, resource, target)));
        case Kind::SetPassword: {
            // The returned version is parsed but not printed; the output holds only the
            // confirmation and the target.
            if (!id || !equals_number(data.find("user_id"), target) || !is_true(data.find("password_changed"), true) ||
                !is_true(data.find("reconnect_required"), true))
                return invalid();
            TRY(version(data.find("version")));
            json::Object out;
            out.insert_or_assign("dry_run", json::Value(false));
            out.insert_or_assign("request_confirmed", json::Value(true));
            out.insert_or_assign("target_user_id", json::Value(target));
            return data_only(json::Value(std::move(out)));
        }
        case Kind::SendMessage: {
            const json::Value* delivery = data.find("mail_delivery_id");
            if (!uuid_text(delivery)) return invalid();
            const json::Value* status = data.find("delivery_status");
            // Only an accepted delivery is passed, with email_sent true and
            // requires_reconciliation false. Any other state is refused.
            if (!id || !equals_number(data.find("user_id"), target) || status == nullptr || !status->is_string() ||
                status->as_string() != "accepted" || !is_true(data.find("email_sent"), true) ||
                !is_true(data.find("requires_reconciliation"), false))
                return invalid();
            json::Object out;
            out.insert_or_assign("delivery_status", json::Value("accepted"));
            out.insert_or_assign("email_sent", json::Value(true));
            out.insert_or_assign("mail_delivery_id", *delivery);
            out.insert_or_assign("target_user_id", json::Value(target));
            return data_only(json::Value(std::move(out)));
        }
        case Kind::Bulk:
            return data_only(TRY(bulk_result(data, action.targets)));
        default:
            return invalid();
    }
}

// target_ids must list exactly the plan's targets in the same order; for example, targets [3, 5]
// refuse an answer of [5, 3]. processed must equal the target count, and results must hold one
// entry per target, in the same order.
Result<json::Value> PeoplePlan::bulk_result(const json::Value& data, const std::vector<std::int64_t>& ids) const {
    const json::Value* action_value = sent_action(body);
    if (action_value == nullptr) return invalid();
    // sent_action has already ensured this is a string.
    const std::string_view word = action_value->as_string();
    if (!data.is_object()) return invalid();
    const json::Value* kind = data.find("kind");
    const json::Value* named = data.find("action");
    if (kind == nullptr || !kind->is_string() || kind->as_string() != resource || named == nullptr ||
        !named->is_string() || named->as_string() != word)
        return invalid();
    const json::Value* targets = data.find("target_ids");
    if (targets == nullptr || !targets->is_array() || targets->as_array().size() != ids.size()) return invalid();
    json::Array target_out;
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const json::Value& t = targets->as_array()[k];
        if (!t.is_number() || t.as_int64() != ids[k]) return invalid();
        target_out.push_back(json::Value(ids[k]));
    }
    const std::int64_t processed = TRY(number(data.find("processed"), true));
    if (processed != static_cast<std::int64_t>(ids.size())) return invalid();
    const json::Value* results = data.find("results");
    if (results == nullptr || !results->is_array() || results->as_array().size() != ids.size()) return invalid();

    json::Array out_results;
    out_results.reserve(ids.size());
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const json::Value& result = results->as_array()[k];
        if (word == "archive") {
            out_results.push_back(TRY(archived(result, resource, ids[k])));
            continue;
        }
        json::Value record = TRY(row(resource, result));
        if (!equals_number(record.find("id"), ids[k])) return invalid();
        if (word == "block" || word == "unblock") {
            // The blocked state is read from administratively_blocked for users and from is_banned
            // for companies.
            const std::string_view flag = resource == "users" ? "administratively_blocked" : "is_banned";
            if (!is_true(record.find(flag), word == "block")) return invalid();
        }
        out_results.push_back(std::move(record));
    }
    json::Object out;
    out.insert_or_assign("action", json::Value(word));
    out.insert_or_assign("kind", json::Value(resource));
    out.insert_or_assign("processed", json::Value(processed));
    out.insert_or_assign("results", json::Value(std::move(out_results)));
    out.insert_or_assign("target_ids", json::Value(std::move(target_out)));
    return json::Value(std::move(out));
}

// Moves the plan to the next page. A numeric cursor must exceed after and then replaces it, so a
// repeated or backward cursor stops paging, while mail cursors are only checked as UUIDs. The
// query is parsed, cursor is set, and the query is re-encoded in key order; for example,
// /admin/users?limit=2 with cursor 9 becomes /admin/users?cursor=9&limit=2.
Status PeoplePlan::next(std::string_view cursor) {
    if (action.kind == Kind::MailDeliveries) {
        if (!uuid(cursor)) return invalid();
    } else {
        const auto value = text::canonical_positive_id(cursor);
        if (!value || static_cast<std::uint64_t>(*value) <= after) return invalid();
        after = static_cast<std::uint64_t>(*value);
    }
    const std::size_t question = path.find('?');
    // Only reads built by read_plan have a '?', so a get plan or a change plan cannot be paged.
    if (question == std::string::npos) return invalid();
    std::map<std::string, std::string> pairs;
    for (auto& [name, value] : text::query_pairs(std::string_view(path).substr(question + 1)))
        pairs.insert_or_assign(std::move(name), std::move(value));
    pairs["cursor"] = std::string(cursor);
    text::QueryPairs ordered(pairs.begin(), pairs.end());
    path = path.substr(0, question) + "?" + text::encode_query(ordered);
    return ok_status();
}

}  // namespace admin_people
