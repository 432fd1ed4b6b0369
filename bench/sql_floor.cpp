// The SQL floor of a page: the statements it ran, timed on a raw SQLite
// connection with nothing of ours around them (no units of work, no row
// objects, no rendering). What SQLite itself needs to produce the rows is
// the least any page that shows them can cost.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>

#include "bench.hpp"
#include "core/db.hpp"

namespace wagbury::bench {

namespace {

// Transaction control and PRAGMA statements: the units of work's own
// business, not the page's.
bool is_skipped(std::string_view sql) {
    std::size_t i = 0;
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    if (sql.substr(i, 2) == "--") return true;  // a trigger's marker
    std::string word;
    while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
    return word == "BEGIN" || word == "COMMIT" || word == "END" || word == "ROLLBACK" || word == "PRAGMA" ||
           word == "SAVEPOINT" || word == "RELEASE";
}

struct Prepared {
    sqlite3_stmt* stmt = nullptr;
    std::vector<double> samples;
    std::int64_t rows = 0;
};

}  // namespace

SqlFloor time_statements(const fs::path& db, const std::vector<std::string>& statements, double min_ms,
                         int min_iterations) {
    SqlFloor floor;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        std::string msg = handle ? sqlite3_errmsg(handle) : "out of memory";
        sqlite3_close(handle);
        throw BenchError("cannot open " + db.string() + ": " + msg);
    }
    sqlite3_busy_timeout(handle, 5000);
    // Set up as the program sets up its own connections.
    sqlite3_exec(handle, std::string(core::CONNECTION_TUNING_SQL).c_str(), nullptr, nullptr, nullptr);

    // Each distinct text prepared once; a statement the page ran several
    // times runs as many times per iteration.
    std::vector<std::unique_ptr<Prepared>> prepared;
    std::map<std::string, Prepared*, std::less<>> by_text;
    std::vector<std::pair<std::string, Prepared*>> order;
    auto finish = [&] {
        for (auto& p : prepared) sqlite3_finalize(p->stmt);
        sqlite3_close(handle);
    };
    for (const auto& sql : statements) {
        if (is_skipped(sql)) {
            ++floor.skipped;
            continue;
        }
        auto it = by_text.find(sql);
        Prepared* p = nullptr;
        if (it != by_text.end()) {
            p = it->second;
        } else {
            auto fresh = std::make_unique<Prepared>();
            if (sqlite3_prepare_v3(handle, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &fresh->stmt, nullptr) !=
                    SQLITE_OK ||
                !fresh->stmt) {
                std::string msg = sqlite3_errmsg(handle);
                finish();
                throw BenchError("cannot prepare a recorded statement (" + msg + "): " + sql.substr(0, 200));
            }
            if (!sqlite3_stmt_readonly(fresh->stmt)) ++floor.writing;
            p = fresh.get();
            by_text.emplace(sql, p);
            prepared.push_back(std::move(fresh));
        }
        order.emplace_back(sql, p);
    }
    floor.timed = static_cast<int>(order.size());

    // A page that writes would change the database at each iteration:
    // every iteration is rolled back to where it started (outside the time).
    const bool guard = floor.writing > 0;
    std::vector<double> totals;
    std::vector<double> per_statement(order.size());
    volatile std::size_t sink = 0;
    const auto started = Clock::now();
    for (;;) {
        const double elapsed = ms_between(started, Clock::now());
        const auto n = totals.size();
        if (n >= static_cast<std::size_t>(min_iterations) && elapsed >= min_ms) break;
        if (n >= 100000 || (n >= 5 && elapsed >= 60000)) break;
        if (guard) sqlite3_exec(handle, "SAVEPOINT bench_floor", nullptr, nullptr, nullptr);
        double total = 0;
        for (std::size_t i = 0; i < order.size(); ++i) {
            Prepared& p = *order[i].second;
            const auto t0 = Clock::now();
            sqlite3_reset(p.stmt);
            int rc;
            std::int64_t rows = 0;
            while ((rc = sqlite3_step(p.stmt)) == SQLITE_ROW) {
                const int columns = sqlite3_column_count(p.stmt);
                for (int c = 0; c < columns; ++c) {
                    const unsigned char* text = sqlite3_column_text(p.stmt, c);
                    if (text) sink = sink + static_cast<std::size_t>(sqlite3_column_bytes(p.stmt, c));
                }
                ++rows;
            }
            const auto t1 = Clock::now();
            if (rc != SQLITE_DONE) {
                std::string msg = sqlite3_errmsg(handle);
                if (guard) sqlite3_exec(handle, "ROLLBACK TO bench_floor; RELEASE bench_floor", nullptr, nullptr, nullptr);
                finish();
                throw BenchError("a recorded statement failed (" + msg + "): " + order[i].first.substr(0, 200));
            }
            p.rows = rows;
            per_statement[i] = ms_between(t0, t1);
            total += per_statement[i];
        }
        if (guard) sqlite3_exec(handle, "ROLLBACK TO bench_floor; RELEASE bench_floor", nullptr, nullptr, nullptr);
        for (std::size_t i = 0; i < order.size(); ++i) order[i].second->samples.push_back(per_statement[i]);
        totals.push_back(total);
    }
    floor.iterations = static_cast<int>(totals.size());
    floor.median_ms = median(totals);

    // Per statement (a repeated statement's samples are pooled).
    std::map<Prepared*, int> runs;
    for (const auto& entry : order) ++runs[entry.second];
    std::map<Prepared*, bool> listed;
    for (const auto& [sql, p] : order) {
        if (listed[p]) continue;
        listed[p] = true;
        StatementTime st;
        st.runs = runs[p];
        st.sql = sql;
        st.rows = p->rows;
        st.median_ms = median(p->samples);
        floor.statements.push_back(std::move(st));
    }
    finish();
    return floor;
}

}  // namespace wagbury::bench
