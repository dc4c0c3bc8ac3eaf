// The review documents an operator keeps and passes back (a link review, a
// contact review): whatever the checks accept, rebuilt, must pass the same
// checks again unchanged, and a kept link review must become a link body of
// exactly its six members; every refusal is the module's own error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "modules/admin_wefact/admin_wefact.hpp"

namespace {

constexpr std::int64_t kNow = 2000000000;

template <class T>
void refusal_only(const Result<T>& r) {
    if (!r.ok() && (r.error().code() != 2 || r.error().message() != admin_wefact::invalid().message())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = json::parse(text, json::ParseOptions{true, 64});
    if (!parsed.ok()) return 0;
    const json::Value& document = parsed.value();
    const json::Value& review = document["data"];
    const auto company = review["company"]["id"].as_int64();
    const std::int64_t company_id = company ? *company : 1;
    const auto remote = review["contact"]["remote_identifier"].as_int64();
    const std::int64_t contact_id = remote ? *remote : 1;

    auto link = admin_wefact::review(review, company_id, true, contact_id, false, kNow);
    refusal_only(link);
    if (link.ok()) {
        auto again = admin_wefact::review(link.value(), company_id, true, contact_id, false, kNow);
        if (!again.ok() || !(again.value() == link.value())) std::abort();
        auto body = admin_wefact::link_body(document, company_id);
        refusal_only(body);
        if (body.ok() && (body.value().body.size() != 6 || body.value().remote_identifier != contact_id)) std::abort();
    }

    auto contact = admin_wefact::contact_ensure::contact_review(review, company_id, false, kNow);
    refusal_only(contact);
    if (contact.ok()) {
        auto again = admin_wefact::contact_ensure::contact_review(contact.value(), company_id, false, kNow);
        if (!again.ok() || !(again.value() == contact.value())) std::abort();
    }
    return 0;
}
