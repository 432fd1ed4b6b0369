/*
 * Counts intake_inbox rows whose status is pending and which are not in the recycle bin, on a
 * given connection or in its own read unit.
 */
#include "core/intake_queue.hpp"

#include "core/db.hpp"

namespace wagbury::core {

std::int64_t count_pending_intake(Connection& db) {
    return db.scalar("SELECT COUNT(*) FROM intake_inbox WHERE status = 'pending' AND is_deleted = 'N'").as_int();
}

std::int64_t count_pending_intake() {
    return read_unit([](Connection& db) { return count_pending_intake(db); });
}

}  // namespace wagbury::core
