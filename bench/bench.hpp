// The pieces of the benchmark program (bench/main.cpp explains what it
// measures and why).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wagbury::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Milliseconds between two instants.
inline double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The median of some samples (0 for none); the vector is reordered.
double median(std::vector<double>& samples);

// Raised when a measurement cannot go on; main prints it and cleans up.
class BenchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raised once the program is stopping (Ctrl+C or termination): nothing
// more is started.
class Interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "interrupted"; }
};

// ------------------------------------------------------ child processes
// (children.cpp). Every child is registered from its start to its end, so
// that any way out of the program (normal end, exception, Ctrl+C,
// termination) stops it; children also get SIGKILL from the kernel when this
// program dies without a chance to clean up.

struct Command {
    fs::path program;                 // an absolute path
    std::vector<std::string> args;    // without the program name
    // Environment changes: a value sets the variable, none removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    fs::path output;                  // standard output and error; empty: /dev/null
};

// Blocks SIGINT/SIGTERM/SIGHUP in every thread and starts a thread that, on
// one of them, stops every child, removes the registered temp folders (unless
// `keep`) and ends the program. Call first thing in main, before any thread.
void install_signal_cleanup();
void set_keep_temp(bool keep);
void register_temp_dir(const fs::path& dir);
// Stops every child and removes the temp folders (unless kept). Idempotent;
// a second caller waits until the first has finished.
void cleanup_all();
// The signal that is stopping the program, or 0.
int interrupted_by();

pid_t spawn(const Command& cmd);
// Whether the child is still running (reaps it when it has ended).
bool child_running(pid_t pid);
// Waits up to `limit` for the child to end; its exit status (128 + signal
// for a signal), or none when it is still running.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit);
// SIGTERM, then SIGKILL after `grace`; always reaps.
void stop_child(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5));

// An executable by name: PATH first, then the usual system folders.
std::optional<fs::path> find_program(const std::string& name);
// A loopback port that was free a moment ago.
int free_loopback_port();
// VmRSS / VmHWM of a process in KiB (0 when unreadable).
long proc_status_kib(pid_t pid, const char* field);
// A fresh private folder under the system temp folder.
fs::path make_temp_dir(const std::string& prefix);
void write_file(const fs::path& path, const std::string& bytes);
std::string read_file(const fs::path& path);

// ------------------------------------------------------------ raw HTTP GET
// (children.cpp). One request on a fresh connection with "Connection:
// close"; nothing at all when no complete answer came before the deadline.
struct RawReply {
    int status = 0;
    std::string body;
};
std::optional<RawReply> raw_get(int port, const std::string& target, Clock::time_point deadline,
                                const std::string& cookie = {});

// ---------------------------------------------------- seeding (seeding.cpp)

struct SeedCounts {
    std::int64_t customers = 0;
    std::int64_t dogs = 0;
    std::int64_t appointments = 0;
};

// The environment of this program (and of the app children) points at `dir`.
void use_data_dir(const fs::path& dir, const std::string& admin_password);
// Creates the database the way the program does at start, adds design-scale
// rows × `scale`, and switches the sign-in screen on. Returns what was added.
SeedCounts seed_data_dir(const fs::path& dir, double scale, const std::string& admin_password);
// Row counts now in the folder's database.
SeedCounts count_rows(const fs::path& db);
// Switches the sign-in screen on (the bench signs in as a user would).
void require_sign_in(const fs::path& db);

// ------------------------------------- pages and their statements (capture.cpp)

struct Page {
    std::string name;     // short, for the table
    std::string target;   // path and query
    bool ratio_b = false; // judged against the static-file floor alone too
};

struct CapturedPage {
    Page page;
    int status = 0;
    std::string error;                   // why the page cannot be measured
    std::string body;
    std::vector<std::string> statements; // as run, parameters filled in
};

// The customer with the most appointments (none in an empty database).
std::optional<std::int64_t> busiest_customer(const fs::path& db);
// The pages measured, for today's date and that customer.
std::vector<Page> page_list(std::optional<std::int64_t> customer);

// Loads the application in-process on the current data folder, signs in as
// the administrator and fetches each page once (after one unrecorded warm-up
// fetch) while recording the statements it runs.
std::vector<CapturedPage> capture_pages(const std::vector<Page>& pages, const std::string& admin_password);

// Signs in through POST /login; the session cookie ("name=value").
std::string sign_in(int port, const std::string& admin_password);

// ---------------------------------------------------- SQL floor (sql_floor.cpp)

struct StatementTime {
    std::string sql;
    double median_ms = 0;  // one run
    std::int64_t rows = 0;
    int runs = 0;          // per page
};

struct SqlFloor {
    double median_ms = 0;
    int iterations = 0;
    int timed = 0;     // statements timed per iteration
    int skipped = 0;   // transaction control and PRAGMA statements
    int writing = 0;   // statements that change the database (rolled back)
    std::vector<StatementTime> statements;
};

// Times the statements bare on a fresh connection to `db`: whole sets,
// repeated for at least `min_ms` and `min_iterations`.
SqlFloor time_statements(const fs::path& db, const std::vector<std::string>& statements, double min_ms = 1000,
                         int min_iterations = 20);

// ------------------------------------------------- wrk and nginx (load.cpp)

struct WrkResult {
    bool ok = false;
    std::string error;
    double median_ms = 0;
    double p99_ms = 0;
    double rps = 0;
    std::int64_t requests = 0;
    double seconds = 0;
};

struct WrkSetup {
    fs::path wrk;
    fs::path script;   // report.lua
    fs::path log_dir;
};

// wrk -t1 -c1 -d<seconds>s --latency -s report.lua [-H "Cookie: …"] URL
WrkResult run_wrk(const WrkSetup& setup, const std::string& url, double seconds, const std::string& cookie,
                  const std::string& log_name);

// nginx (Debian) serving files from a private prefix on a loopback port.
class StaticServer {
public:
    StaticServer() = default;
    ~StaticServer();
    StaticServer(const StaticServer&) = delete;
    StaticServer& operator=(const StaticServer&) = delete;

    // Writes `files` (name → bytes) under <prefix>/html and starts nginx.
    void start(const fs::path& nginx, const fs::path& prefix,
               const std::vector<std::pair<std::string, std::string>>& files);
    void stop();
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// ---------------------------------------------------- the table (report.cpp)

struct PageResult {
    Page page;
    std::string error;
    std::size_t bytes = 0;
    std::size_t statements = 0;
    WrkResult app;
    SqlFloor floor;
    WrkResult nginx;
    // The bare cpp-httplib server answering with the same bytes: what the
    // HTTP library alone costs for them (shown, not a target).
    WrkResult httplib;
    // Ratios A and B of each round on its own (that round's application
    // median against that round's floors, measured next to it). The
    // verdicts are their medians; their spread shows the machine's noise.
    std::vector<double> round_a;
    std::vector<double> round_b;
    bool measured() const { return error.empty() && app.ok && nginx.ok; }
};

struct StartResult {
    std::vector<double> app_ms;
    std::vector<double> bare_ms;
    double app_median = 0;
    double bare_median = 0;
    std::string error;
};

struct MemoryResult {
    long rest_kib = 0;
    long after_kib = 0;
    long peak_kib = 0;
    std::string error;
};

struct RunInfo {
    double scale = 1;
    bool reused_data = false;  // --data with a database: no seeding, no scale
    double duration = 3;
    SeedCounts rows;
    std::string started_at;
    std::string data_dir;
    std::string today;
    std::string placement;  // where the measured processes ran, as printed
};

// What a browser says it accepts: every measured request says the same.
inline constexpr const char* BROWSER_ACCEPT_ENCODING = "gzip, deflate, br";

inline constexpr double TARGET_RATIO_A = 1.3;
inline constexpr double TARGET_RATIO_B = 10;
inline constexpr double TARGET_START_RATIO = 5;
inline constexpr double TARGET_REST_MIB = 40;
inline constexpr double TARGET_GROWTH = 1.10;

// Prints the table and the verdicts to standard output, writes
// results.tsv, results.json and table.txt into `out_dir`; true when every
// target passed.
bool report(const RunInfo& info, const std::vector<PageResult>& pages, const StartResult& start,
            const MemoryResult& memory, const fs::path& out_dir);

}  // namespace wagbury::bench
