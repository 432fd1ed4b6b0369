/*
 * Loads one user account by id from the users table, skipping soft-deleted rows, and turns it into
 * JSON for pages; the overload without a connection runs the same lookup inside its own read unit.
 */
#include "core/users.hpp"

#include <nlohmann/json.hpp>

#include "core/db.hpp"

namespace wagbury::core {

// is_admin is computed from role when called, not stored.
nlohmann::json User::to_json() const {
    return {{"id", id},           {"username", username},   {"display_name", display_name},
            {"role", role},       {"is_active", is_active}, {"is_admin", is_admin()}};
}

std::optional<User> find_user(Connection& db, std::int64_t id) {
    auto row = db.query_one(
        "SELECT id, username, display_name, role, is_active FROM users WHERE id = ? AND is_deleted = 'N'", id);
    if (!row) return std::nullopt;
    const Row& r = *row;
    return User{r["id"].as_int(), r["username"].text(), r["display_name"].text(), r["role"].text(),
                static_cast<int>(r["is_active"].as_int())};
}

std::optional<User> find_user(std::int64_t id) {
    return read_unit([&](Connection& db) { return find_user(db, id); });
}

}  // namespace wagbury::core
