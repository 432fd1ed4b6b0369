// Helpers that several route groups share.
#pragma once

#include <cstdint>
#include <string_view>

#include "web/http.hpp"

namespace wagbury::routes {

// Soft-deletes one row in its own unit of work and flashes the outcome:
// "{entity} '{label}' deleted." (success) or "{entity} not found." (error).
// Gives true when a row was marked.
bool _delete_row(web::Request& req, std::string_view table, std::int64_t id, std::string_view label_column,
                 std::string_view entity_label);

}  // namespace wagbury::routes
