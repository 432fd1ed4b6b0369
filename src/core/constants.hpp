// Vocabularies shared by every unit.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace wagbury::core {

inline constexpr std::array<std::string_view, 5> ALLOWED_PHOTO_EXTS = {".gif", ".jpg", ".png", ".jpeg", ".webp"};
inline constexpr std::array<std::string_view, 3> STATUSES = {"Reoccurring", "One Time", "Prospective"};
inline constexpr std::array<std::string_view, 4> DEFAULT_APPT_TYPES = {"Bath", "Brush", "Clip", "Styling"};
inline constexpr std::array<std::string_view, 3> APPT_STATUSES = {"Scheduled", "Completed", "Cancelled"};
inline constexpr std::array<int, 6> DURATIONS = {15, 30, 45, 60, 90, 120};
inline constexpr std::array<std::string_view, 13> MONTH_NAMES = {
    "",     "January", "February",  "March",   "April",    "May",     "June",
    "July", "August",  "September", "October", "November", "December"};
inline constexpr std::array<std::string_view, 2> USER_ROLES = {"admin", "user"};

// The seeded administrator's user name: ADMIN_USERNAME, else "admin".
std::string DEFAULT_ADMIN_USER();

// The sales site's base address: WAGBURY_SALES_SITE, else the built-in one.
inline constexpr const char* BUILTIN_SALES_SITE_BASE = "https://wagburycrm.com";
std::string SALES_SITE_BASE();

}  // namespace wagbury::core
