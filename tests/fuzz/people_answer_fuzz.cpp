// Whatever the portal answers about users and companies, a verified answer
// must verify again unchanged (nothing the check lets through depends on what
// it dropped), and a bank account number never survives the check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "modules/admin_people/admin_people.hpp"

namespace {

using admin_people::Kind;

bool holds_bank_account(const json::Value& value) {
    if (value.is_array()) {
        for (const json::Value& item : value.as_array()) {
            if (holds_bank_account(item)) return true;
        }
    } else if (value.is_object()) {
        for (const auto& member : value.as_object()) {
            if (member.first == "bank_account_number" || holds_bank_account(member.second)) return true;
        }
    }
    return false;
}

void check(Kind kind, const char* resource, const json::Value& answer) {
    admin_people::PeoplePlan plan;
    plan.action.kind = kind;
    plan.method = "GET";
    plan.resource = resource;
    plan.account = "42";
    plan.id = 5;
    plan.limit = 3;
    plan.path = "/admin/users?limit=3";
    auto first = plan.project(answer);
    if (!first.ok()) return;
    if (holds_bank_account(first.value())) std::abort();
    json::Value again = first.value();
    if (const json::Value* meta = answer.find("meta"); kind == Kind::Get && meta != nullptr) {
        // The record's ETag is only shown when it was checked.
        again.set("meta", *meta);
    }
    auto second = plan.project(again);
    if (!second.ok() || !(second.value() == first.value())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto answer = json::parse(text, json::ParseOptions{.reject_duplicate_keys = true});
    if (!answer.ok()) return 0;
    for (const Kind kind : {Kind::Get, Kind::List, Kind::Memberships, Kind::UnblockReviews, Kind::MailDeliveries}) {
        check(kind, "users", answer.value());
        check(kind, "companies", answer.value());
    }
    return 0;
}
