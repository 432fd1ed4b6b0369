/*
 * Soft-deletes a row through core::mark_row_deleted in its own write unit and reports the result
 * as a flash message and a boolean.
 */
#include "routes/shared.hpp"

#include <fmt/format.h>

#include "core/db.hpp"
#include "core/recycle.hpp"
#include "web/app.hpp"

namespace wagbury::routes {

bool _delete_row(web::Request& req, std::string_view table, std::int64_t id, std::string_view label_column,
                 std::string_view entity_label) {
    auto label = core::write_unit(
        [&](core::Connection& db) { return core::mark_row_deleted(db, table, id, label_column); });
    // No label back means no row was marked, so only the error is flashed.
    if (!label) {
        web::flash(req, fmt::format("{} not found.", entity_label), "error");
        return false;
    }
    web::flash(req, fmt::format("{} '{}' deleted.", entity_label, *label), "success");
    return true;
}

}  // namespace wagbury::routes
