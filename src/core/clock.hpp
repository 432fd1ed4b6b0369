// Local and UTC times as the program writes them.
//
// The database stamps UTC text (YYYY-MM-DD HH:MM:SS, SQLite's
// CURRENT_TIMESTAMP); the program stamps and shows local time.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace wagbury::core {

// The current local time formatted with strftime's `format`.
std::string local_now_text(const char* format);

// A database time (UTC YYYY-MM-DD HH:MM:SS) as seconds since the epoch, or
// none for any other text.
std::optional<std::time_t> parse_utc(std::string_view utc);
// A database time in the computer's local time, formatted with strftime's
// `format`; text of any other form is given back unchanged.
std::string utc_to_local(std::string_view utc, const char* format = "%Y-%m-%d %H:%M");

}  // namespace wagbury::core
