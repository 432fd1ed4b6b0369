// The account record of a signed-in user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace wagbury::core {

class Connection;

struct User {
    std::int64_t id = 0;
    std::string username;
    std::string display_name;
    std::string role;  // "admin" or "user"
    int is_active = 0;

    bool is_admin() const { return role == "admin"; }
    nlohmann::json to_json() const;
};

// The account with this id, or none when there is no such row or it is
// soft-deleted. Inactive accounts are returned (callers check is_active).
std::optional<User> find_user(Connection& db, std::int64_t id);
std::optional<User> find_user(std::int64_t id);

}  // namespace wagbury::core
