// The database file: its tables, the one view, the indexes, the seeded rows,
// and the migration that brings a database of any earlier version up to
// date. Both entry points are idempotent and run at every start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace wagbury::core {

// Creates missing tables and the three behaviour rows.
void init_db();

struct MigrationReport {
    // Set when this run seeded the administrator with a generated password:
    // the file (readable by its owner only) that holds it.
    std::optional<std::filesystem::path> generated_password_file;
    bool seeded_admin = false;
};

// Adds missing columns and tables, backfills dogs from the single-dog fields
// of old customers, recreates the view, settles the 2.0.6 defaults, seeds the
// administrator and creates the indexes. All in one transaction.
MigrationReport _migrate_db();
inline MigrationReport _seed_admin() { return _migrate_db(); }

// The initial administrator password: ADMIN_PASSWORD when set; otherwise the
// one kept in the data folder's INITIAL_PASSWORD_FILE, generated there (0600)
// the first time it is needed. `generated` tells whether this call made it.
inline constexpr const char* INITIAL_PASSWORD_FILE = "initial-admin-password.txt";
std::string DEFAULT_ADMIN_PASS(bool* generated = nullptr);

}  // namespace wagbury::core
