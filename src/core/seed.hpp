// Bulk seeding of realistic rows for scale tests: customers with their dogs,
// and appointments spread over past and future years. Used by the diagnostic
// console and by the benchmark program; never by the shop's own pages.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace wagbury::core {

// The size of a shop that has used the program for about ten years.
constexpr std::int64_t DESIGN_CUSTOMERS = 20000;
constexpr std::int64_t DESIGN_DOGS = 30000;
constexpr std::int64_t DESIGN_APPOINTMENTS = 200000;

struct SeedOptions {
    // Customers to add; each gets one to three dogs (1.5 on average).
    std::int64_t customers = 0;
    // Appointments to add, spread over the customers that exist (those
    // added by this run included); none are added when there are none.
    std::int64_t appointments = 0;
    // The appointment dates run from `past_years` before today to
    // `future_years` after it, most of them in the past.
    int past_years = 10;
    int future_years = 1;
    // Rows written per transaction.
    std::int64_t batch_size = 2000;
    // The random sequence; the same number gives the same rows (on the
    // same database and the same `today`).
    std::uint64_t random_seed = 1;
    // The day the dates count from, YYYY-MM-DD; empty for the computer's
    // local date.
    std::string today;
};

struct SeedProgress {
    std::string phase;  // "customers" or "appointments"
    std::int64_t done = 0;
    std::int64_t total = 0;
    // Rows committed so far by this run.
    std::int64_t customers = 0;
    std::int64_t dogs = 0;
    std::int64_t appointments = 0;
};

struct SeedResult {
    std::int64_t customers = 0;
    std::int64_t dogs = 0;
    std::int64_t appointments = 0;
    bool stopped = false;  // the progress callback asked to stop
};

// Called after each committed batch; answering false stops the run after
// that batch (what was committed stays).
using SeedProgressFn = std::function<bool(const SeedProgress&)>;

// Writes the rows through the database of core::db_path(). Customers get
// e-mail addresses at example.com/.net/.org numbered past every customer id
// used so far, fictional 555-01xx phone numbers and no reminders, so that no
// message can ever reach a real person. Lifetime values grow exactly as the
// appointment pages would have grown them. Throws std::invalid_argument for
// a `today` that is not a date and DbError for database failures (batches
// committed before stay).
SeedResult seed_rows(const SeedOptions& options, const SeedProgressFn& progress = {});

}  // namespace wagbury::core
