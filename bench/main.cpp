// wagbury_bench: how fast the program answers at design scale (20,000
// customers, 30,000 dogs, 200,000 appointments, times --scale), measured
// against floors taken on the same machine in the same run.
//
//   wagbury_bench run  [--scale X] [--duration S] [--keep] [--data DIR] [--out DIR] [--only NAMES] [--cpu N|last|all]
//   wagbury_bench seed --data DIR [--scale X]
//
// `bash bench/run.sh` installs, builds (Release, build-bench/) and runs it.
//
// What a run measures, in this order:
//  1. A temp data folder is made as the program makes one, then filled
//     through core::seed_rows; the sign-in screen is switched on.
//     With --cpu N (or last), from here on the bench and everything it
//     starts (wrk, nginx, the servers) share one CPU: on a virtual machine
//     a wake-up across virtual CPUs costs tens of microseconds, and where
//     the scheduler puts the client and the server can change a small
//     page's time by a third; on one CPU every server is measured under
//     the same placement (large pages pay for the lost overlap, though).
//  2. The application is loaded in-process, signs in as the administrator,
//     and fetches each page while the statement observer records the SQL it
//     runs (one unrecorded fetch first). The page's bytes are kept.
//  3. Start-up: exec of build-bench/wagburycrm to the first 200 on
//     GET /login (polled every 0.5 ms), median of 5, against the same for
//     wagbury_bare_server (cpp-httplib alone).
//  4. Three servers start side by side: nginx serving each page's bytes as
//     a file on loopback, wagbury_bare_server serving the same bytes from
//     memory (cpp-httplib alone), and the application binary on the seeded
//     folder, whose resident memory is read once it has settled.
//  5. Each page, in seven interleaved rounds of:
//     - SQL floor: its statements, prepared once on a fresh raw SQLite
//       connection, stepped to the last row with every column read as
//       text, repeated (at least 1/7 s and 3 times); transaction control
//       and PRAGMAs are left out;
//     - nginx and the application, each under wrk (1 thread, 1
//       connection, keep-alive) for a seventh of the page's time (at
//       least a second), nginx first in odd rounds and the application
//       first in even ones;
//     - the bare server, the same way.
//     Each round's ratios are taken from that round's own figures, and
//     the verdicts are the medians of the rounds' ratios: a slow spell of
//     the machine (they last seconds to minutes) falls on a round's floors
//     and its page alike, and a round it spoils is outvoted. The times
//     printed are the medians of the rounds' medians.
//     Then resident memory after the whole load and a rest.
//  6. A table with ratios and PASS/FAIL per target, also written as text,
//     TSV and JSON into the run folder; exit status 1 when a target fails.
//
// Why floors: milliseconds depend on the machine, its load and its clock
// speed; the floors are taken on the same machine in the same minutes, so
// the ratios (page time / (SQL floor + static-file time), page time /
// static-file time, start-up / bare start-up, memory after / at rest) stay
// the same from one machine to another and can be held to fixed targets.
// A ratio near 1 means the program adds little beyond what SQLite needs to
// find the rows and what any HTTP server needs to send the bytes.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <httplib.h>

#include "bench.hpp"
#include "core/clock.hpp"
#include "core/db.hpp"
#include "core/paths.hpp"
#include "web/allocator.hpp"

#ifndef WAGBURY_BENCH_DIR
#define WAGBURY_BENCH_DIR "bench"
#endif

namespace wagbury::bench {

namespace {

constexpr const char* DEFAULT_ADMIN_PASSWORD = "wagbury-bench-admin";
// A slow page's run is made longer so that it still gets about
// WANTED_SAMPLES answers, within MAX_PAGE_SECONDS; but never fewer than
// MIN_SAMPLES, however slow the page.
constexpr double WANTED_SAMPLES = 100;
constexpr double MAX_PAGE_SECONDS = 60;
constexpr double MIN_SAMPLES = 10;

struct RunOptions {
    double scale = 1;
    double duration = 3;
    bool keep = false;
    std::string data;
    std::string out;
    std::string only;
    int starts = 5;
    std::string app;
    std::string bare;
    std::string lua;
    std::string cpu = "all";
};

void say(const std::string& line) {
    if (interrupted_by()) return;  // what follows an interruption is noise
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Seconds of wrk for a page whose single answer takes `one_ms`.
double run_seconds(double base, double one_ms) {
    const double one = one_ms / 1000;
    return std::max({base, std::min(WANTED_SAMPLES * one, MAX_PAGE_SECONDS), MIN_SAMPLES * one * 1.3});
}

// Pins this process, and so every process it starts from now on (wrk,
// nginx, the servers), to one CPU: "last" (the highest-numbered one this
// process may use), a number, or "all" for no pinning. Returns what the
// table prints about it.
std::string pin_to_cpu(const std::string& which) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) throw BenchError("cannot read this process's CPUs");
    if (which == "all") return fmt::format("on any of {} CPUs", CPU_COUNT(&allowed));
    int cpu = -1;
    if (which == "last") {
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &allowed)) cpu = i;
    } else {
        char* end = nullptr;
        const long n = std::strtol(which.c_str(), &end, 10);
        if (end == which.c_str() || *end != '\0' || n < 0 || n >= CPU_SETSIZE || !CPU_ISSET(n, &allowed))
            throw BenchError("--cpu " + which + ": not a CPU this process may use (a number, \"last\" or \"all\")");
        cpu = static_cast<int>(n);
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) throw BenchError(fmt::format("cannot pin to CPU {}", cpu));
    return fmt::format("all on CPU {}", cpu);
}

// Each page is measured in this many interleaved rounds (see run()).
constexpr int ROUNDS = 7;

// One result from a page's rounds: the median of the rounds' medians, the
// worst p99, and the requests and seconds of all of them.
WrkResult combine_runs(const std::vector<WrkResult>& rounds) {
    WrkResult all;
    std::vector<double> medians;
    for (const auto& r : rounds) {
        if (!r.ok) return r;
        medians.push_back(r.median_ms);
        all.p99_ms = std::max(all.p99_ms, r.p99_ms);
        all.requests += r.requests;
        all.seconds += r.seconds;
    }
    all.ok = !medians.empty();
    all.median_ms = median(medians);
    all.rps = all.seconds > 0 ? static_cast<double>(all.requests) / all.seconds : 0;
    return all;
}

SqlFloor combine_floors(std::vector<SqlFloor>& rounds) {
    SqlFloor all = rounds.back();  // statement details from the last round
    std::vector<double> medians;
    all.iterations = 0;
    for (const auto& f : rounds) {
        medians.push_back(f.median_ms);
        all.iterations += f.iterations;
    }
    all.median_ms = median(medians);
    return all;
}

std::string admin_password() {
    const char* v = std::getenv("ADMIN_PASSWORD");
    return v && *v ? v : DEFAULT_ADMIN_PASSWORD;
}

std::string slug(const std::string& name) {
    std::string s;
    for (char c : name) s += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    return s;
}

std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return text;
}

fs::path require_file(const std::string& path, const std::string& what) {
    if (::access(path.c_str(), R_OK) != 0) throw BenchError(what + " not found: " + path);
    return fs::absolute(path);
}

// The application's environment for a start.
Command app_command(const fs::path& app, const fs::path& data, const std::string& password, int port,
                   const fs::path& log) {
    Command cmd;
    cmd.program = app;
    cmd.args = {"--mode", "localhost", "--port", std::to_string(port)};
    cmd.env = {{"WAGBURY_DATA_DIR", data.string()},
                {"ADMIN_PASSWORD", password},
                {"BROWSER", "true"},  // the "open the browser" step runs `true`
                {"WAGBURY_DEBUG", std::nullopt},
                {"DISPLAY", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"XDG_CURRENT_DESKTOP", std::nullopt},
                {"DESKTOP_SESSION", std::nullopt}};
    cmd.output = log;
    return cmd;
}

// Starts `cmd` (listening on `port`) and polls GET /login every 0.5 ms
// until it answers 200: milliseconds from exec to that answer.
double timed_start(const Command& cmd, int port, pid_t& pid) {
    const auto t0 = Clock::now();
    pid = spawn(cmd);
    const auto deadline = t0 + std::chrono::seconds(120);
    int last_status = 0;
    for (;;) {
        if (!child_running(pid)) {
            pid = -1;
            throw BenchError(cmd.program.filename().string() + " ended before answering; its output: " +
                             read_file(cmd.output));
        }
        auto now = Clock::now();
        if (now > deadline) {
            stop_child(pid);
            pid = -1;
            throw BenchError(cmd.program.filename().string() + " did not answer 200 on /login within 120 s" +
                             (last_status ? " (last answer " + std::to_string(last_status) + ")" : std::string()));
        }
        auto r = raw_get(port, "/login", std::min(deadline, now + std::chrono::seconds(5)));
        if (r && r->status == 200) return ms_between(t0, Clock::now());
        if (r) last_status = r->status;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

std::vector<Page> filter_pages(std::vector<Page> pages, const std::string& only) {
    if (only.empty()) return pages;
    std::vector<Page> kept;
    std::stringstream ss(only);
    std::vector<std::string> wanted;
    for (std::string w; std::getline(ss, w, ',');)
        if (!w.empty()) wanted.push_back(w);
    for (auto& p : pages)
        for (const auto& w : wanted)
            if (p.name.find(w) != std::string::npos || slug(p.name).find(w) != std::string::npos) {
                kept.push_back(p);
                break;
            }
    if (kept.empty()) throw BenchError("--only matches no page");
    return kept;
}

StartResult measure_starts(const fs::path& app, const fs::path& bare, const fs::path& data,
                           const std::string& password, int count, const fs::path& logs) {
    StartResult result;
    try {
        // One start that is not counted: the binaries and the database file
        // are in the page cache for every counted one.
        {
            int port = free_loopback_port();
            pid_t pid = -1;
            timed_start(app_command(app, data, password, port, logs / "app-start-0.log"), port, pid);
            stop_child(pid);
        }
        for (int i = 1; i <= count; ++i) {
            int port = free_loopback_port();
            pid_t pid = -1;
            double ms = timed_start(app_command(app, data, password, port, logs / fmt::format("app-start-{}.log", i)),
                                    port, pid);
            stop_child(pid);
            result.app_ms.push_back(ms);

            port = free_loopback_port();
            Command cmd{bare, {"--port", std::to_string(port)}, {}, logs / fmt::format("bare-start-{}.log", i)};
            ms = timed_start(cmd, port, pid);
            stop_child(pid);
            result.bare_ms.push_back(ms);
            say(fmt::format("  start {}: app {:.1f} ms, bare {:.1f} ms", i, result.app_ms.back(), ms));
        }
        auto a = result.app_ms, b = result.bare_ms;
        result.app_median = median(a);
        result.bare_median = median(b);
    } catch (const BenchError& e) {
        result.error = e.what();
    }
    return result;
}

// A few requests on one keep-alive connection: checks the page answers 200
// with the session, and gives a first idea of its time.
std::optional<double> check_page(int port, const std::string& target, const std::string& cookie, std::string& error) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(10, 0);
    client.set_read_timeout(120, 0);
    client.set_keep_alive(true);
    const httplib::Headers headers{{"Cookie", cookie}};
    std::vector<double> times;
    const auto started = Clock::now();
    // Up to five answers within about 2 s; a single one when it is slow.
    while (times.size() < 5 && (times.size() < 2 || ms_between(started, Clock::now()) < 2000) &&
           (times.empty() || times.front() < 1000)) {
        auto t0 = Clock::now();
        auto r = client.Get(target.c_str(), headers);
        auto t1 = Clock::now();
        if (!r) {
            error = "request failed: " + httplib::to_string(r.error());
            return std::nullopt;
        }
        if (r->status != 200) {
            error = "answered " + std::to_string(r->status);
            if (r->has_header("Location")) error += " -> " + r->get_header_value("Location");
            return std::nullopt;
        }
        times.push_back(ms_between(t0, t1));
    }
    return median(times);
}

int run(const RunOptions& opt) {
    const auto run_started = Clock::now();
    set_keep_temp(opt.keep);
    const std::string password = admin_password();
    const fs::path exe_dir = core::executable_dir();
    const fs::path app = require_file(opt.app.empty() ? (exe_dir.parent_path() / "wagburycrm").string() : opt.app,
                                      "the application binary");
    const fs::path bare = require_file(opt.bare.empty() ? (exe_dir / "wagbury_bare_server").string() : opt.bare,
                                       "wagbury_bare_server");
    const fs::path lua = require_file(opt.lua.empty() ? std::string(WAGBURY_BENCH_DIR) + "/report.lua" : opt.lua,
                                      "the wrk script");
    auto wrk = find_program("wrk");
    auto nginx = find_program("nginx");
    if (!wrk) throw BenchError("wrk is not installed (bash scripts/install-deps.sh --test)");
    if (!nginx) throw BenchError("nginx is not installed (bash scripts/install-deps.sh --test)");

    const fs::path work = make_temp_dir("wagbury-bench-");
    register_temp_dir(work);
    const fs::path logs = work / "logs";
    fs::create_directories(logs);
    const fs::path out = opt.out.empty() ? exe_dir / "runs" / core::local_now_text("%Y%m%d-%H%M%S") : fs::path(opt.out);
    fs::create_directories(out / "sql");
    say("wagbury_bench: run folder " + out.string() + ", temp folder " + work.string());

    RunInfo info;
    info.scale = opt.scale;
    info.duration = opt.duration;
    info.started_at = core::local_now_text("%Y-%m-%d %H:%M:%S");
    info.today = core::local_now_text("%Y-%m-%d");

    // 1. The data.
    const fs::path data = opt.data.empty() ? work / "data" : fs::absolute(opt.data);
    const fs::path db = data / "crm.db";
    if (fs::exists(db)) {
        say("[1/6] using the data in " + data.string());
        info.reused_data = true;
        use_data_dir(data, password);
        require_sign_in(db);
        core::close_idle_connections();
    } else {
        say(fmt::format("[1/6] seeding {} at scale {}", data.string(), opt.scale));
        auto t0 = Clock::now();
        seed_data_dir(data, opt.scale, password);
        say(fmt::format("  seeded in {:.1f} s", ms_between(t0, Clock::now()) / 1000));
    }
    info.data_dir = data.string();
    info.rows = count_rows(db);
    say(fmt::format("  {} customers, {} dogs, {} appointments", info.rows.customers, info.rows.dogs,
                    info.rows.appointments));

    // With --cpu, every measured process shares one CPU from here on (see
    // the top of this file).
    info.placement = pin_to_cpu(opt.cpu);
    say("  measuring " + info.placement);

    // 2. Pages and their statements.
    say("[2/6] fetching each page in-process and recording its statements");
    auto pages = filter_pages(page_list(busiest_customer(db)), opt.only);
    auto captured = capture_pages(pages, password);
    core::close_idle_connections();
    std::vector<PageResult> results;
    for (std::size_t i = 0; i < captured.size(); ++i) {
        const auto& c = captured[i];
        PageResult r;
        r.page = c.page;
        r.error = c.error;
        r.bytes = c.body.size();
        r.statements = c.statements.size();
        std::ofstream sql(out / "sql" / fmt::format("{:02}-{}.sql", i + 1, slug(c.page.name)));
        sql << "-- " << c.page.target << ": " << c.statements.size() << " statements\n";
        for (const auto& s : c.statements) sql << s << ";\n";
        results.push_back(std::move(r));
    }

    // 3. Start-up, before any server of the run is up.
    say(fmt::format("[3/5] start-up: application and bare server, median of {}", opt.starts));
    StartResult start = measure_starts(app, bare, data, password, opt.starts, logs);
    if (!start.error.empty()) say("  " + start.error);

    // 4. Every server of the run side by side: nginx and the bare cpp-httplib
    // server with each page's bytes, the application on the data.
    say("[4/5] starting nginx, the bare cpp-httplib server and the application");
    const WrkSetup wrk_setup{*wrk, lua, logs};
    std::vector<std::string> files;
    StaticServer nginx_server;
    {
        std::vector<std::pair<std::string, std::string>> bytes;
        for (std::size_t i = 0; i < captured.size(); ++i) {
            files.push_back(fmt::format("page{:02}.html", i + 1));
            bytes.emplace_back(files.back(), std::move(captured[i].body));
        }
        nginx_server.start(*nginx, work / "nginx", bytes);
    }
    // The pages' bytes are on disk now; this process stays small while the
    // servers run.
    web::release_free_memory();
    int bare_port = -1;
    pid_t bare_pid = -1;
    try {
        const int port = free_loopback_port();
        timed_start(Command{bare, {"--port", std::to_string(port), "--dir", (work / "nginx" / "html").string()}, {},
                            logs / "bare-pages.log"},
                    port, bare_pid);
        bare_port = port;
    } catch (const BenchError& e) {
        say(std::string("  the bare cpp-httplib server is not measured: ") + e.what());
    }

    MemoryResult memory;
    pid_t app_pid = -1;
    try {
        const int port = free_loopback_port();
        timed_start(app_command(app, data, password, port, logs / "app.log"), port, app_pid);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        memory.rest_kib = proc_status_kib(app_pid, "VmRSS");
        say(fmt::format("  application at rest: {:.1f} MiB", static_cast<double>(memory.rest_kib) / 1024));
        const std::string cookie = sign_in(port, password);

        // 5. Each page in ROUNDS rounds of: its SQL floor, nginx and the
        // application (in turn first), the bare server. A slow spell of the
        // machine falls on a round's floors and application alike, so each
        // round's ratios hold; the verdicts are their medians.
        say(fmt::format("[5/5] each page: SQL floor, nginx, the application and bare cpp-httplib, {} rounds", ROUNDS));
        std::ofstream stmts(out / "statements.tsv");
        stmts << "page\truns\trows\tmedian_ms\tsql\n";
        for (std::size_t i = 0; i < results.size(); ++i) {
            auto& r = results[i];
            if (!r.error.empty()) continue;
            if (!child_running(app_pid)) {
                app_pid = -1;
                throw BenchError("the application ended during the load run; see " + (logs / "app.log").string());
            }
            std::string error;
            auto estimate = check_page(port, r.page.target, cookie, error);
            if (!estimate) {
                r.error = error;
                say("  " + r.page.name + ": " + error);
                continue;
            }
            const double round_seconds = run_seconds(opt.duration, *estimate) / ROUNDS;
            const std::string app_url = fmt::format("http://127.0.0.1:{}{}", port, r.page.target);
            const std::string nginx_url = fmt::format("http://127.0.0.1:{}/{}", nginx_server.port(), files[i]);
            const std::string bare_url = fmt::format("http://127.0.0.1:{}/{}", bare_port, files[i]);
            std::vector<SqlFloor> floors;
            std::vector<WrkResult> nginx_runs, bare_runs, app_runs;
            for (int round = 1; round <= ROUNDS; ++round) {
                const std::string tag = fmt::format("{:02}-{}", i + 1, round);
                try {
                    floors.push_back(time_statements(db, captured[i].statements, 1000.0 / ROUNDS, 20 / ROUNDS + 1));
                } catch (const BenchError& e) {
                    r.error = std::string("SQL floor: ") + e.what();
                    break;
                }
                // nginx and the application side by side, in turn first, so
                // that a slowing or quickening machine favours neither.
                auto nginx_run = [&] {
                    nginx_runs.push_back(run_wrk(wrk_setup, nginx_url, round_seconds, "", "wrk-nginx-" + tag));
                };
                auto app_run = [&] {
                    app_runs.push_back(run_wrk(wrk_setup, app_url, round_seconds, cookie, "wrk-app-" + tag));
                };
                if (round % 2 == 1) nginx_run(), app_run();
                else app_run(), nginx_run();
                if (bare_port > 0)
                    bare_runs.push_back(run_wrk(wrk_setup, bare_url, round_seconds, "", "wrk-httplib-" + tag));
            }
            if (!r.error.empty()) {
                say("  " + r.page.name + ": " + r.error);
                continue;
            }
            r.floor = combine_floors(floors);
            r.nginx = combine_runs(nginx_runs);
            if (!bare_runs.empty()) r.httplib = combine_runs(bare_runs);
            r.app = combine_runs(app_runs);
            for (std::size_t k = 0; k < app_runs.size() && k < nginx_runs.size() && k < floors.size(); ++k)
                if (app_runs[k].ok && nginx_runs[k].ok) {
                    r.round_a.push_back(app_runs[k].median_ms / (floors[k].median_ms + nginx_runs[k].median_ms));
                    r.round_b.push_back(app_runs[k].median_ms / nginx_runs[k].median_ms);
                }
            say(fmt::format("  {:<20} app {:8.3f} ms ({} requests{})  SQL {:8.3f} ms  nginx {:7.3f} ms  httplib {:7.3f} ms",
                            r.page.name, r.app.median_ms, r.app.requests, r.app.ok ? "" : ", " + r.app.error,
                            r.floor.median_ms, r.nginx.median_ms, r.httplib.median_ms));
            for (const auto& st : r.floor.statements)
                stmts << r.page.name << '\t' << st.runs << '\t' << st.rows << '\t' << fmt::format("{:.4f}", st.median_ms)
                      << '\t' << one_line(st.sql) << '\n';
        }
        say("  resting 3 s");
        std::this_thread::sleep_for(std::chrono::seconds(3));
        if (!child_running(app_pid)) {
            app_pid = -1;
            throw BenchError("the application ended after the load run; see " + (logs / "app.log").string());
        }
        memory.after_kib = proc_status_kib(app_pid, "VmRSS");
        memory.peak_kib = proc_status_kib(app_pid, "VmHWM");
    } catch (const BenchError& e) {
        memory.error = e.what();
        for (auto& r : results)
            if (r.error.empty() && !r.app.ok && r.app.error.empty()) r.error = e.what();
        say(std::string("  ") + e.what());
    }
    if (app_pid > 0) stop_child(app_pid);
    if (bare_pid > 0) stop_child(bare_pid);
    nginx_server.stop();

    std::fputc('\n', stdout);
    const bool pass = report(info, results, start, memory, out);
    say(fmt::format("wagbury_bench: results in {} (the run took {:.0f} s)", out.string(),
                    ms_between(run_started, Clock::now()) / 1000));
    return pass ? 0 : 1;
}

int seed(const std::string& dir, double scale) {
    const bool password_from_env = std::getenv("ADMIN_PASSWORD") && *std::getenv("ADMIN_PASSWORD");
    const std::string password = admin_password();
    const fs::path data = fs::absolute(dir);
    auto t0 = Clock::now();
    auto added = seed_data_dir(data, scale, password);
    auto total = count_rows(data / "crm.db");
    std::printf("Added %lld customers, %lld dogs and %lld appointments in %.1f s; %s now holds %lld, %lld and %lld.\n",
                static_cast<long long>(added.customers), static_cast<long long>(added.dogs),
                static_cast<long long>(added.appointments), ms_between(t0, Clock::now()) / 1000, data.c_str(),
                static_cast<long long>(total.customers), static_cast<long long>(total.dogs),
                static_cast<long long>(total.appointments));
    std::printf("Sign-in is on. A new folder's administrator is 'admin' with the password %s.\n",
                password_from_env ? "in ADMIN_PASSWORD" : (std::string("'") + password + "'").c_str());
    return 0;
}

}  // namespace

}  // namespace wagbury::bench

int main(int argc, char** argv) {
    using namespace wagbury::bench;
    install_signal_cleanup();

    CLI::App cli{"Wagbury CRM benchmarks: page times, start-up and memory against floors measured on this machine"};
    cli.require_subcommand(1);
    RunOptions opt;
    auto* run_cmd = cli.add_subcommand("run", "Seed a temp data folder and measure (see README, Benchmarks)");
    run_cmd->add_option("--scale", opt.scale, "Design scale multiplier (20,000 customers, 200,000 appointments)")
        ->check(CLI::PositiveNumber);
    run_cmd->add_option("--duration", opt.duration, "Seconds of wrk per page (longer for slow pages)")
        ->check(CLI::PositiveNumber);
    run_cmd->add_flag("--keep", opt.keep, "Keep the temp folder (data, nginx, logs)");
    run_cmd->add_option("--data", opt.data, "Use (or seed, when it has no database) this data folder");
    run_cmd->add_option("--out", opt.out, "Run folder for the results (default build-bench/bench/runs/<time>)");
    run_cmd->add_option("--only", opt.only, "Only the pages whose names contain one of these (comma-separated)");
    run_cmd->add_option("--starts", opt.starts, "Counted starts of each server")->check(CLI::Range(1, 100));
    run_cmd->add_option("--app", opt.app, "The application binary (default ../wagburycrm)");
    run_cmd->add_option("--bare", opt.bare, "The bare server binary (default ./wagbury_bare_server)");
    run_cmd->add_option("--lua", opt.lua, "The wrk report script (default bench/report.lua)");
    run_cmd->add_option("--cpu", opt.cpu, "The one CPU every measured process runs on: a number, last, or all (default: no pinning)");

    std::string seed_dir;
    double seed_scale = 1;
    auto* seed_cmd = cli.add_subcommand("seed", "Make a data folder at design scale (adds rows to an existing one)");
    seed_cmd->add_option("--data", seed_dir, "The data folder")->required();
    seed_cmd->add_option("--scale", seed_scale, "Design scale multiplier")->check(CLI::PositiveNumber);

    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return cli.exit(e);
    }

    int code = 2;
    try {
        if (*run_cmd) code = run(opt);
        else code = seed(seed_dir, seed_scale);
    } catch (const std::exception& e) {
        if (!interrupted_by()) std::fprintf(stderr, "wagbury_bench: %s\n", e.what());
        code = 2;
    }
    cleanup_all();
    // Interrupted: the clean-up above waited for the one the signal started.
    if (int sig = interrupted_by()) std::_Exit(128 + sig);
    return code;
}
