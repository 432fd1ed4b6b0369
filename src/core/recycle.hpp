// Soft deletion: nothing the users delete leaves the database. Rows are
// marked (is_deleted "Y", deleted_at UTC now) and the recycle bin lists the
// marked rows of the tables below so an administrator can bring them back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wagbury::core {

class Connection;

struct DeletableTable {
    std::string_view table;
    std::string_view label_column;
};

// The tables the recycle bin covers, in its order, with the column that
// labels a row.
inline constexpr std::array<DeletableTable, 6> DELETABLE_TABLES = {{
    {"customers", "name"},
    {"appointments", "title"},
    {"dogs", "dog_name"},
    {"users", "username"},
    {"emails", "subject"},
    {"dog_behaviors", "name"},
}};

struct DeletedRow {
    std::string table;
    std::int64_t id = 0;
    std::string label;                     // "(untitled)" when the column is null
    std::optional<std::string> deleted_at;  // UTC YYYY-MM-DD HH:MM:SS
};

// Marks the row (also when it is marked already, moving deleted_at) and
// gives its label column's value; none when no row has that id. `table` and
// `label_column` come from the program's own code, never from a request:
// anything not in DELETABLE_TABLES is refused with std::invalid_argument.
std::optional<std::string> mark_row_deleted(Connection& db, std::string_view table, std::int64_t id,
                                            std::string_view label_column);

// Brings a row of a DELETABLE_TABLES table back; other tables are ignored,
// as is an id that names no row.
void _restore_row(std::string_view table, std::int64_t id);

// The marked rows of every DELETABLE_TABLES table, newest deletion first
// (rows without a time last; equal times keep the table order).
std::vector<DeletedRow> get_deleted_rows();

}  // namespace wagbury::core
