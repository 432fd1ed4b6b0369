// The staged web-intake submissions.
#pragma once

#include <cstdint>

namespace wagbury::core {

class Connection;

// Pending, undeleted submissions (served by a partial index; runs on every page).
std::int64_t count_pending_intake(Connection& db);
std::int64_t count_pending_intake();

}  // namespace wagbury::core
