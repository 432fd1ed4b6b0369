/*
 * Soft-deletes, restores and lists rows of the tables in DELETABLE_TABLES. Every table and column
 * name put into SQL comes from a matched DELETABLE_TABLES entry, not from the caller's strings,
 * and ids are bound. mark_row_deleted works on the caller's connection and so joins the caller's
 * write, while _restore_row and get_deleted_rows each open their own unit.
 */
#include "core/recycle.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/db.hpp"

namespace wagbury::core {

namespace {

const DeletableTable* find_table(std::string_view table) {
    for (const auto& t : DELETABLE_TABLES)
        if (t.table == table) return &t;
    return nullptr;
}

}  // namespace

std::optional<std::string> mark_row_deleted(Connection& db, std::string_view table, std::int64_t id,
                                            std::string_view label_column) {
    const DeletableTable* t = find_table(table);
    // The table and its label column must both match one entry; the right table paired with
    // another column is refused too.
    if (!t || t->label_column != label_column) throw std::invalid_argument("not a deletable table: " + std::string(table));
    // Names are the program's own constants (checked above), so they may be
    // spliced into the statement; the id is bound.
    std::string tbl(t->table), col(t->label_column);
    auto row = db.query_one("SELECT " + col + " AS label FROM " + tbl + " WHERE id = ?", id);
    // The label is read before the update, so an unknown id returns none and writes nothing.
    if (!row) return std::nullopt;
    db.execute("UPDATE " + tbl + " SET is_deleted = 'Y', deleted_at = CURRENT_TIMESTAMP WHERE id = ?", id);
    return (*row)["label"].text();
}

void _restore_row(std::string_view table, std::int64_t id) {
    const DeletableTable* t = find_table(table);
    if (!t) return;
    write_unit([&](Connection& db) {
        // An unknown id matches no row, so this write changes nothing and no error is raised.
        db.execute("UPDATE " + std::string(t->table) + " SET is_deleted = 'N', deleted_at = NULL WHERE id = ?", id);
    });
}

std::vector<DeletedRow> get_deleted_rows() {
    std::vector<DeletedRow> rows;
    read_unit([&](Connection& db) {
        // Tables are read in DELETABLE_TABLES order, each newest first, and the sort below then
        // merges them.
        for (const auto& t : DELETABLE_TABLES) {
            std::string sql = "SELECT id, " + std::string(t.label_column) + " AS label, deleted_at FROM " +
                              std::string(t.table) + " WHERE is_deleted = 'Y' ORDER BY deleted_at DESC";
            for (const auto& r : db.query(sql))
                rows.push_back({std::string(t.table), r["id"].as_int(),
                                r["label"].is_null() ? std::string("(untitled)") : r["label"].text(),
                                r["deleted_at"].opt_text()});
        }
    });
    // stable_sort keeps table order among equal times. A missing time compares as the empty
    // string, which is below any time, so those rows come last; the timestamps are fixed-width
    // text, so string order is time order.
    std::stable_sort(rows.begin(), rows.end(), [](const DeletedRow& a, const DeletedRow& b) {
        return a.deleted_at.value_or("") > b.deleted_at.value_or("");
    });
    return rows;
}

}  // namespace wagbury::core
