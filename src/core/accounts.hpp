// Accounts and staff: the account list, account look-ups that include the
// recycle bin, the staff time clock's shifts, and the helpers that turn the
// database's UTC texts into what a page shows.
//
// The users pages (src/routes/users.cpp), the password page (auth.cpp), the
// users tab of the settings pages and the time clock (timeclock.cpp) all read
// accounts and shifts through here, so every list has the same columns and
// the same order.
#pragma once

#include "core/clock.hpp"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace wagbury::core {

class Connection;

// ---------------------------------------------------------------------------
// Accounts

// One row of the account list.
struct AccountRow {
    std::int64_t id = 0;
    std::string username;
    std::string display_name;
    std::string role;  // "admin" or "user"
    int is_active = 0;  // 1 or 0
    std::string created_at;  // UTC YYYY-MM-DD HH:MM:SS as stored (may be empty)

    bool is_admin() const { return role == "admin"; }
    // {id, username, display_name, role, is_admin, is_active (true/false, as
    // templates need it), created_at (stored UTC text), created_local (local
    // YYYY-MM-DD HH:MM)}.
    nlohmann::json to_json() const;
};

// Every account that is not in the recycle bin, ordered by user name without
// regard to letter case (so "bob" comes before "Carol").
std::vector<AccountRow> list_active_users();
std::vector<AccountRow> list_active_users(Connection& db);
// The same list as a JSON array of AccountRow::to_json objects.
nlohmann::json list_active_users_json();

// An account with its password hash and deletion mark, found by id whether
// or not it is in the recycle bin (the edit and password pages reach deleted
// accounts too).
struct Account {
    AccountRow row;
    std::string password_hash;
    bool is_deleted = false;
};
std::optional<Account> find_account(Connection& db, std::int64_t id);
std::optional<Account> find_account(std::int64_t id);

// The shortest password the forms accept, in characters.
inline constexpr std::size_t MIN_PASSWORD_LENGTH = 6;
// The length of a password as people count it: characters (UTF-8 code
// points), not bytes, so "päßwörd" has 7.
std::size_t password_length(std::string_view password);

// ---------------------------------------------------------------------------
// Time clock

// Whole minutes from `clock_in` to `clock_out` (both UTC YYYY-MM-DD HH:MM:SS),
// cut toward zero: 8 h 29 min 59 s gives 509, -30 s gives 0. None when either
// text is not a valid time.
std::optional<std::int64_t> shift_minutes(std::string_view clock_in, std::string_view clock_out);

// The user's open shift (clock_out null) with the latest clock_in, as all its
// columns; none when the user is not clocked in.
std::optional<nlohmann::json> open_shift(Connection& db, std::int64_t user_id);

// Starts a shift at UTC now with `notes` (trimmed by the caller; empty is
// stored as null). Refused, giving false, while the user has an open shift.
bool clock_in(Connection& db, std::int64_t user_id, std::string_view notes);

// Closes the user's open shift with the latest clock_in at UTC now: sets
// clock_out, duration_minutes (from the stored clock_in to that same moment)
// and, when `notes` is not empty, replaces the notes. False when the user has
// no open shift.
bool clock_out(Connection& db, std::int64_t user_id, std::string_view notes);

// The latest shifts, newest clock_in first: every column of the shift plus
// `display_name` of its user. `user_id` none means all users.
nlohmann::json list_shifts(Connection& db, std::optional<std::int64_t> user_id, int limit);

// ---------------------------------------------------------------------------
// Times and durations for pages

// A length of time for people: "0 min", "45 min", "2 h", "8 h 29 min".
std::string format_minutes(std::int64_t minutes);

}  // namespace wagbury::core
