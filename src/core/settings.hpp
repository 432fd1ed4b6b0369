// The key/value settings store and the business profile.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/db.hpp"

namespace wagbury::core {

// The stored value of `key` when a row exists (even when empty), else `fallback`.
std::string get_setting(std::string_view key, std::string_view fallback = "");
std::string get_setting(Connection& db, std::string_view key, std::string_view fallback = "");
// Inserts the row or replaces its value, stamping updated_at with UTC now.
void set_setting(std::string_view key, std::string_view value);
void set_setting(Connection& db, std::string_view key, std::string_view value);

// The shipped default of an application preference, or empty.
std::string app_default(std::string_view key);
std::string get_app_setting(std::string_view key);
std::string get_app_setting(Connection& db, std::string_view key);
// True exactly when disable_login is "1".
bool login_disabled();

// The business row with id 1, or none.
std::optional<Row> get_business();
std::optional<Row> get_business(Connection& db);

// The business name, trimmed, when a profile with a non-empty name exists;
// otherwise "Wagbury CRM".
std::string _brand_name();
std::string _brand_name(Connection& db);

// Local time now as YYYY-MM-DD HH:MM.
std::string _now_str();

}  // namespace wagbury::core
