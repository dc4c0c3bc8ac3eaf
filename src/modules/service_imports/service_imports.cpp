/*
 * Maps each import family to its fixed words through three tables indexed by the enum value, so
 * the table order must follow hosting, exchange, spam. from_word searches the word table and gives
 * no family for an unknown word.
 */
#include "modules/service_imports/service_imports.hpp"

namespace service_imports {

namespace {

constexpr std::string_view kWords[] = {"hosting", "exchange", "spam"};
constexpr std::string_view kCollections[] = {"subscriptions", "mailboxes", "filters"};
constexpr std::string_view kSingulars[] = {"subscription", "mailbox", "filter"};

Family::Value family_value(std::uint8_t v) { return static_cast<Family::Value>(v); }

}  // namespace

std::string_view Family::word() const { return kWords[value]; }
std::string_view Family::collection() const { return kCollections[value]; }
std::string_view Family::singular() const { return kSingulars[value]; }
std::string_view Family::version_key() const { return value == hosting ? "snapshot_version" : "review_version"; }
// For example, exchange gives "/admin/exchange/imports".
std::string Family::base() const { return "/admin/" + std::string(word()) + "/imports"; }

std::optional<Family> Family::from_word(std::string_view word) {
    for (std::uint8_t i = 0; i < 3; ++i)
        if (kWords[i] == word) return Family{family_value(i)};
    return std::nullopt;
}

}  // namespace service_imports
