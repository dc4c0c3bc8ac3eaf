// The seven administrative read commands and their argument rules. Nothing
// here contacts the server.
#include <charconv>
#include <memory>

#include "app/app.hpp"
#include "core/text.hpp"
#include "engine/validators.hpp"
#include "engine/workflow.hpp"
#include "engine/workflow_perform.hpp"
#include "modules/admin_reads/admin_reads.hpp"
#include "state/config.hpp"

namespace admin_reads {

namespace {

// Gregorian leap rule: 2024 and 2000 are leap years, 1900 is not.
bool leap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// An existing calendar day written "YYYY-MM-DD".
bool calendar_day(std::string_view s) {
    // The dashes are checked by position first, so only the three digit fields remain to be read.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    unsigned parts[3] = {0, 0, 0};
    const std::string_view fields[3] = {s.substr(0, 4), s.substr(5, 2), s.substr(8, 2)};
    // Digits are accumulated into parts while they are checked. A field has at most four digits,
    // so the unsigned value cannot overflow.
    for (int i = 0; i < 3; ++i) {
        for (const char c : fields[i]) {
            if (c < '0' || c > '9') return false;
            parts[i] = parts[i] * 10 + static_cast<unsigned>(c - '0');
        }
    }
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const unsigned month = parts[1];
    const unsigned day = parts[2];
    if (month < 1 || month > 12 || day < 1) return false;
    // February gets one extra day in leap years: 2024-02-29 passes, while 2023-02-29 and
    // 2024-04-31 fail.
    const unsigned last = kDays[month - 1] + (month == 2 && leap(parts[0]) ? 1 : 0);
    return day <= last;
}

// A provider name of 1 to 64 ASCII letters, digits, '.', '_' or '-', checked before it becomes a
// query value.
bool provider(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    for (const char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    }
    return true;
}

// An empty --cursor adds nothing. Otherwise the value must pass exact_id and is sent as typed; the
// list projections later read it back as the upper bound for row ids.
Status cursor(const inventory::Matches& leaf, std::map<std::string, std::string>& query) {
    const std::string value = inventory::string_flag(leaf, "cursor");
    if (value.empty()) return ok_status();
    TRY(exact_id(value));
    query["cursor"] = value;
    return ok_status();
}

// Shared by --company and --legacy-subject, whose flag names differ from their query keys; for
// example, --company 42 becomes company_id=42.
Status id_filter(const inventory::Matches& leaf, std::string_view flag, const char* key,
                 std::map<std::string, std::string>& query) {
    const std::string value = inventory::string_flag(leaf, flag);
    if (value.empty()) return ok_status();
    TRY(exact_id(value));
    query[key] = value;
    return ok_status();
}

Status action_filter(const inventory::Matches& leaf, std::map<std::string, std::string>& query) {
    const std::string value = inventory::string_flag(leaf, "action");
    if (value.empty()) return ok_status();
    if (!action(value)) return invalid();
    query["action"] = value;
    return ok_status();
}

// Both dates are validated together so that their order can be checked.
Status dates(const inventory::Matches& leaf, std::map<std::string, std::string>& query) {
    return date_filters(inventory::string_flag(leaf, "from"), inventory::string_flag(leaf, "until"), query);
}

// Joins the base path, a "?" and the form-encoded query with limit added, e.g.
// /admin/portal-logs?cursor=900&limit=50.
std::string list_path(std::string_view base, const ReadPlan& plan) {
    return std::string(base) + "?" + suffix(plan.query, plan.limit);
}

// Every filter is validated before the path is built, so an invalid flag refuses the command
// without any request. The list defaults to 50 rows.
Result<ReadPlan> portal_logs_list(const inventory::Matches& leaf) {
    ReadPlan plan;
    plan.kind = Kind::PortalLogs;
    plan.limit = TRY(limit(inventory::string_flag(leaf, "limit"), 50));
    TRY(cursor(leaf, plan.query));
    TRY(dates(leaf, plan.query));
    TRY(id_filter(leaf, "company", "company_id", plan.query));
    TRY(action_filter(leaf, plan.query));
    plan.path = list_path("/admin/portal-logs", plan);
    return plan;
}

Result<ReadPlan> legacy_payments_list(const inventory::Matches& leaf) {
    ReadPlan plan;
    plan.kind = Kind::LegacyPayments;
    plan.limit = TRY(limit(inventory::string_flag(leaf, "limit"), 50));
    TRY(cursor(leaf, plan.query));
    TRY(dates(leaf, plan.query));
    TRY(id_filter(leaf, "legacy-subject", "legacy_subject_id", plan.query));
    const std::string named = inventory::string_flag(leaf, "provider");
    if (!named.empty()) {
        if (!provider(named)) return invalid();
        plan.query["provider"] = named;
    }
    const std::string processed = inventory::string_flag(leaf, "processed");
    if (!processed.empty()) {
        if (processed != "Y" && processed != "N") return invalid();
        plan.query["processed"] = processed;
    }
    plan.path = list_path("/admin/legacy-payments", plan);
    return plan;
}

// resource_fields validates the kind before it is stored or placed in the path, and the company
// text enters the path only after exact_id has accepted it. The list defaults to 25 rows.
Result<ReadPlan> company_resources(const inventory::Matches& leaf, const std::string& company,
                                   const std::string& kind) {
    ReadPlan plan;
    plan.kind = Kind::CompanyResources;
    TRY(resource_fields(kind));
    plan.resource = kind;
    plan.company_id = TRY(exact_id(company));
    plan.limit = TRY(limit(inventory::string_flag(leaf, "limit"), 25));
    TRY(cursor(leaf, plan.query));
    const std::string search = inventory::string_flag(leaf, "search");
    // Log resources take the action and date filters but no search; every other kind takes search
    // but refuses the log filters.
    if (kind == "logs") {
        if (!search.empty()) return invalid();
        TRY(action_filter(leaf, plan.query));
        TRY(dates(leaf, plan.query));
    } else {
        // Log filters on another kind would otherwise come back unfiltered.
        if (!inventory::string_flag(leaf, "action").empty() || !inventory::string_flag(leaf, "from").empty() ||
            !inventory::string_flag(leaf, "until").empty())
            return invalid();
        if (!search.empty()) {
            // Search allows 0 to 200 characters without control or format characters; angle
            // brackets are not refused here.
            if (!text(search, 0, 200, false)) return invalid();
            plan.query["search"] = search;
        }
    }
    plan.path = list_path("/admin/companies/" + company + "/resources/" + kind, plan);
    return plan;
}

// A get of one record: the id argument must pass exact_id and is then kept in record_id, which the
// answer's id is later compared against.
Result<ReadPlan> single(Kind kind, std::string_view base, const std::string& id) {
    ReadPlan plan;
    plan.kind = kind;
    plan.record_id = TRY(exact_id(id));
    plan.path = std::string(base) + "/" + id;
    return plan;
}

}  // namespace

// Delegates to text::canonical_positive_id; any text it rejects becomes invalid().
Result<std::int64_t> exact_id(std::string_view s) {
    if (auto value = text::canonical_positive_id(s)) return *value;
    return invalid();
}

// An empty flag gives the fallback. Otherwise one leading "+" is allowed, followed only by digits:
// "+7" and "007" give 7, while "0", "101", "-5" and "7x" are refused.
Result<std::uint64_t> limit(std::string_view s, std::uint64_t fallback) {
    if (s.empty()) return fallback;
    std::string_view digits = s;
    if (digits.front() == '+') digits.remove_prefix(1);
    // The length cap is checked before parsing, and from_chars reports an overflow beyond the
    // uint64 range as an error.
    if (digits.empty() || digits.size() > 20) return invalid();
    std::uint64_t value = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || value < 1 || value > 100) return invalid();
    return value;
}

// Only the exact prefix followed by a number from 1 to 94, written without a leading zero, passes.
// "logMsg9" and "logMsg94" pass; "logMsg09", "logMsg95" and "logMsg" fail.
bool action(std::string_view s) {
    constexpr std::string_view kPrefix = "logMsg";
    if (!s.starts_with(kPrefix)) return false;
    const std::string_view number = s.substr(kPrefix.size());
    if (number.empty() || number.size() > 2 || number.front() == '0') return false;
    unsigned value = 0;
    for (const char c : number) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 94;
}

Status date_filters(std::string_view from, std::string_view until, std::map<std::string, std::string>& query) {
    if (!from.empty() && !calendar_day(from)) return invalid();
    if (!until.empty() && !calendar_day(until)) return invalid();
    // Same-length day texts compare in calendar order.
    if (!from.empty() && !until.empty() && from > until) return invalid();
    if (!from.empty()) query["from"] = std::string(from);
    if (!until.empty()) query["until"] = std::string(until);
    return ok_status();
}

// Works on a copy, so the plan's query keeps its form without limit. Because std::map keeps its
// keys sorted, limit falls between from and until in the output.
std::string suffix(const std::map<std::string, std::string>& query, std::uint64_t limit) {
    std::map<std::string, std::string> pairs = query;
    pairs["limit"] = std::to_string(limit);
    const std::string full = admin_wefact::query("", pairs);
    return full.substr(1);  // without the "?" of an empty path
}

// Dispatches on the trimmed command text. Each command checks its argument count before reading
// any argument, and a command not listed here gives an empty optional rather than an error.
ORVANTA_ASKED_EVERY_COMMAND Result<std::optional<ReadPlan>> prepare_plan(std::string_view path, const std::vector<std::string>& arguments,
                                             const inventory::Matches& leaf) {
    const std::string_view command = text::trim_ascii(path);
    const auto count = [&](std::size_t n) -> Status {
        if (arguments.size() != n) return invalid();
        return ok_status();
    };
    std::optional<ReadPlan> plan;
    if (command == "admin portal-logs list") {
        TRY(count(0));
        plan = TRY(portal_logs_list(leaf));
    } else if (command == "admin portal-logs get") {
        TRY(count(1));
        plan = TRY(single(Kind::PortalLogs, "/admin/portal-logs", arguments[0]));
    } else if (command == "admin legacy-payments list") {
        TRY(count(0));
        plan = TRY(legacy_payments_list(leaf));
    } else if (command == "admin legacy-payments get") {
        TRY(count(1));
        plan = TRY(single(Kind::LegacyPayments, "/admin/legacy-payments", arguments[0]));
    } else if (command == "admin portal-settings get") {
        TRY(count(0));
        plan.emplace();
        plan->kind = Kind::PortalSettings;
        plan->path = "/admin/portal-settings";
    } else if (command == "admin companies resource-counts") {
        TRY(count(1));
        plan.emplace();
        plan->kind = Kind::ResourceCounts;
        // The id is checked before the path is built from the same argument, so company_id and the
        // path agree.
        plan->company_id = TRY(exact_id(arguments[0]));
        plan->path = "/admin/companies/" + arguments[0] + "/resource-counts";
    } else if (command == "admin companies resources") {
        TRY(count(2));
        plan = TRY(company_resources(leaf, arguments[0], arguments[1]));
    }
    return plan;
}

// An empty optional becomes an empty PlanPtr, so no plan is produced for paths that prepare_plan
// does not recognise.
ORVANTA_ASKED_EVERY_COMMAND Result<modules::PlanPtr> prepare(const modules::PrepareInput& input) {
    auto plan = TRY(prepare_plan(input.path, input.arguments, input.leaf));
    if (!plan) return modules::PlanPtr();
    return modules::PlanPtr(std::make_unique<ModulePlan>(std::move(*plan)));
}

Status ModulePlan::execute(app::App& app, const inventory::Matches& leaf, const workflow::Session& session) {
    // One GET, no paging, no capability read: these reads change nothing.
    auto projection = [this](const json::Value& answer) { return plan_.project(answer); };
    workflow::Request request("GET", plan_.path);
    return workflow::print_wiped(app, leaf, workflow::perform(app, leaf, session, std::move(request), projection));
}

}  // namespace admin_reads
