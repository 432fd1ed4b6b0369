/*
 * Reads accounts and staff shifts from the users and time_entries tables and shapes them into rows
 * and JSON for pages. Each function that takes a Connection runs on the caller's connection, and
 * the overloads without one hand the same work to read_unit in a lambda. Both account reads select
 * the same column list and build AccountRow through one converter, so the list and the look-up by
 * id agree. The time clock looks up the open shift first: clock_in refuses when one exists and
 * clock_out closes it, with "now" read from SQLite so stored times share one clock.
 */
#include "core/accounts.hpp"

#include <nlohmann/json.hpp>

#include "core/db.hpp"

namespace wagbury::core {

namespace {

// The columns account_row reads by name; find_account appends password_hash and is_deleted after
// them.
constexpr std::string_view ACCOUNT_COLUMNS = "id, username, display_name, role, is_active, created_at";

// Expects a row selected with ACCOUNT_COLUMNS; is_active is narrowed from the stored integer to
// int.
AccountRow account_row(const Row& r) {
    return {r["id"].as_int(),           r["username"].text(), r["display_name"].text(),
            r["role"].text(),           static_cast<int>(r["is_active"].as_int()),
            r["created_at"].text()};
}

// UTC now in the database's own form, read from SQLite so that stored times
// and "now" come from one clock.
std::string utc_now(Connection& db) { return db.scalar("SELECT strftime('%Y-%m-%d %H:%M:%S', 'now')").text(); }

}  // namespace

// ---------------------------------------------------------------------------
// Accounts

nlohmann::json AccountRow::to_json() const {
    return {{"id", id},
            {"username", username},
            {"display_name", display_name},
            {"role", role},
            {"is_admin", is_admin()},
            {"is_active", is_active == 1},
            {"created_at", created_at},
            {"created_local", utc_to_local(created_at)}};
}

// The recycle-bin filter is is_deleted = 'N'; names equal apart from letter case fall back to id,
// so their order is fixed.
std::vector<AccountRow> list_active_users(Connection& db) {
    std::vector<AccountRow> out;
    db.each(std::string("SELECT ") + std::string(ACCOUNT_COLUMNS) +
                " FROM users WHERE is_deleted = 'N' ORDER BY username COLLATE NOCASE, id",
            [&](const Row& r) { out.push_back(account_row(r)); });
    return out;
}

std::vector<AccountRow> list_active_users() {
    return read_unit([](Connection& db) { return list_active_users(db); });
}

nlohmann::json list_active_users_json() {
    auto list = nlohmann::json::array();
    for (const auto& a : list_active_users()) list.push_back(a.to_json());
    return list;
}

// There is no is_deleted filter, so accounts in the recycle bin are found too; is_deleted becomes
// true only for exactly "Y".
std::optional<Account> find_account(Connection& db, std::int64_t id) {
    auto r = db.query_one(std::string("SELECT ") + std::string(ACCOUNT_COLUMNS) +
                              ", password_hash, is_deleted FROM users WHERE id = ?",
                          id);
    if (!r) return std::nullopt;
    return Account{account_row(*r), (*r)["password_hash"].text(), (*r)["is_deleted"].text() == "Y"};
}

std::optional<Account> find_account(std::int64_t id) {
    return read_unit([&](Connection& db) { return find_account(db, id); });
}

// Example: "päß" is five bytes; ä and ß each have one continuation byte, so three are counted.
std::size_t password_length(std::string_view password) {
    std::size_t n = 0;
    for (unsigned char c : password)
        if ((c & 0xC0) != 0x80) ++n;  // count every byte but UTF-8 continuation bytes
    return n;
}

// ---------------------------------------------------------------------------
// Time clock

std::optional<std::int64_t> shift_minutes(std::string_view clock_in, std::string_view clock_out) {
    auto from = parse_utc(clock_in);
    auto to = parse_utc(clock_out);
    if (!from || !to) return std::nullopt;
    // Integer division cuts toward zero, for negative spans as well.
    return static_cast<std::int64_t>(*to - *from) / 60;
}

// Several open shifts may exist; the latest clock_in wins, then the highest id among equal times.
std::optional<nlohmann::json> open_shift(Connection& db, std::int64_t user_id) {
    auto r = db.query_one(
        "SELECT * FROM time_entries WHERE user_id = ? AND clock_out IS NULL AND is_deleted = 'N' "
        "ORDER BY clock_in DESC, id DESC LIMIT 1",
        user_id);
    if (!r) return std::nullopt;
    return r->to_json();
}

bool clock_in(Connection& db, std::int64_t user_id, std::string_view notes) {
    // An open shift blocks a second one; empty notes are bound as null rather than as an empty
    // text.
    if (open_shift(db, user_id)) return false;
    db.execute("INSERT INTO time_entries (user_id, clock_in, notes) VALUES (?, ?, ?)", user_id, utc_now(db),
               notes.empty() ? Param(Null{}) : Param(std::string(notes)));
    return true;
}

bool clock_out(Connection& db, std::int64_t user_id, std::string_view notes) {
    auto shift = open_shift(db, user_id);
    if (!shift) return false;
    // Read once and used both as clock_out and as the end of the duration, so the two always
    // agree.
    const std::string now = utc_now(db);
    // A clock_in that is not text becomes "", which shift_minutes cannot parse, so the duration is
    // bound as an empty optional.
    const std::string started = (*shift)["clock_in"].is_string() ? (*shift)["clock_in"].get<std::string>() : "";
    auto minutes = shift_minutes(started, now);
    // notes is bound twice, once for the CASE test and once as the new value; empty notes keep the
    // stored text.
    db.execute(
        "UPDATE time_entries SET clock_out = ?, duration_minutes = ?, "
        "notes = CASE WHEN ? <> '' THEN ? ELSE notes END WHERE id = ?",
        now, minutes, notes, notes, (*shift)["id"].get<std::int64_t>());
    return true;
}

nlohmann::json list_shifts(Connection& db, std::optional<std::int64_t> user_id, int limit) {
    // The user's name is joined whatever state the account is in: shifts stay
    // when their user is deactivated or deleted.
    std::string sql =
        "SELECT t.*, u.display_name AS display_name FROM time_entries t LEFT JOIN users u ON u.id = t.user_id "
        "WHERE t.is_deleted = 'N'";
    // Parameters follow the placeholders: the user id only when filtering, then always the limit.
    std::vector<Param> params;
    if (user_id) {
        sql += " AND t.user_id = ?";
        params.emplace_back(*user_id);
    }
    sql += " ORDER BY t.clock_in DESC, t.id DESC LIMIT ?";
    params.emplace_back(std::int64_t(limit));
    auto list = nlohmann::json::array();
    db.each_params(sql, params, [&](const Row& r) { list.push_back(r.to_json()); });
    return list;
}

// ---------------------------------------------------------------------------
// Times and durations for pages

std::string format_minutes(std::int64_t minutes) {
    // Example: 509 gives h 8, m 29, so "8 h 29 min"; 120 gives "2 h"; 45 gives "45 min"; negatives
    // are clamped to "0 min".
    if (minutes < 0) minutes = 0;
    std::int64_t h = minutes / 60, m = minutes % 60;
    if (h == 0) return std::to_string(m) + " min";
    if (m == 0) return std::to_string(h) + " h";
    return std::to_string(h) + " h " + std::to_string(m) + " min";
}

}  // namespace wagbury::core
