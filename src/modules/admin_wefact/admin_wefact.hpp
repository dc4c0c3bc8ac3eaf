// The admin_wefact command module.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "core/result.hpp"

namespace admin_wefact {

// --- shared value validators ---

// path, "?" and the pairs as an application/x-www-form-urlencoded query in
// ascending key order; the "?" is written even without pairs.
std::string query(std::string_view path, const std::map<std::string, std::string>& pairs);

// --- command builders ---

// The seven contact commands added directly under `admin wefact`: overview,
// review-contact, ensure-contact, contact-status, contact-resolution,
// reconcile-contact, resume-contact.
std::vector<cli::Command> additional_commands();

}  // namespace admin_wefact
