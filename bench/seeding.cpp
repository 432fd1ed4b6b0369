// A data folder at design scale: the database made as the program makes it
// at start, then filled through core::seed_rows.
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/wagburycrm.hpp"
#include "bench.hpp"
#include "core/db.hpp"
#include "core/seed.hpp"
#include "core/settings.hpp"

namespace wagbury::bench {

// Sets the environment the program reads at start, including the administrator password. Drops the
// diagnostic switch so timings reflect normal running, and points this process's database path at
// the folder's crm.db.
void use_data_dir(const fs::path& dir, const std::string& admin_password) {
    ::setenv("WAGBURY_DATA_DIR", dir.c_str(), 1);
    ::setenv("ADMIN_PASSWORD", admin_password.c_str(), 1);
    // The diagnostic mode logs every request: not what a shop runs.
    ::unsetenv("WAGBURY_DEBUG");
    core::set_db_path(dir / "crm.db");
}

// Stores disable_login as "0" in that database's settings, so pages need a signed-in user.
void require_sign_in(const fs::path& db) {
    core::set_db_path(db);
    core::set_setting("disable_login", "0");
}

SeedCounts seed_data_dir(const fs::path& dir, double scale, const std::string& admin_password) {
    fs::create_directories(dir);
    use_data_dir(dir, admin_password);
    // The database, its indexes and the administrator, exactly as at start.
    app::create_app().reset();
    core::close_idle_connections();

    core::SeedOptions options;
    options.customers = std::llround(static_cast<double>(core::DESIGN_CUSTOMERS) * scale);
    options.appointments = std::llround(static_cast<double>(core::DESIGN_APPOINTMENTS) * scale);
    auto started = Clock::now();
    std::string last_phase;
    int last_tenth = -1;
    auto result = core::seed_rows(options, [&](const core::SeedProgress& p) {
        // A line is printed only when the phase changes or another tenth is reached. For example,
        // 4500 of 10000 is tenth 4, and a total of zero counts as tenth 10.
        int tenth = p.total > 0 ? static_cast<int>(p.done * 10 / p.total) : 10;
        if (p.phase != last_phase || tenth != last_tenth) {
            std::fprintf(stderr, "  seeding %s: %lld / %lld (%.1f s)\n", p.phase.c_str(),
                         static_cast<long long>(p.done), static_cast<long long>(p.total),
                         ms_between(started, Clock::now()) / 1000);
            last_phase = p.phase;
            last_tenth = tenth;
        }
        return true;
    });
    // Sign-in is required only after seeding has finished.
    require_sign_in(dir / "crm.db");
    core::close_idle_connections();
    return {result.customers, result.dogs, result.appointments};
}

SeedCounts count_rows(const fs::path& db) {
    sqlite3* handle = nullptr;
    SeedCounts counts;
    // On a failed open the handle is still closed, since SQLite may have allocated one.
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(handle);
        throw BenchError("cannot open " + db.string());
    }
    auto count = [&](const char* sql) -> std::int64_t {
        sqlite3_stmt* stmt = nullptr;
        std::int64_t n = 0;
        // A statement that fails to prepare or returns no row counts as 0.
        if (sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            n = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        return n;
    };
    // Only rows whose is_deleted is 'N' are counted.
    counts.customers = count("SELECT COUNT(*) FROM customers WHERE is_deleted = 'N'");
    counts.dogs = count("SELECT COUNT(*) FROM dogs WHERE is_deleted = 'N'");
    counts.appointments = count("SELECT COUNT(*) FROM appointments WHERE is_deleted = 'N'");
    sqlite3_close(handle);
    return counts;
}

}  // namespace wagbury::bench
