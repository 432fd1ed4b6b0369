// The results table: printed, and kept in the run folder as text, TSV and
// JSON.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench.hpp"

namespace wagbury::bench {

namespace {

// One line of the final targets list: the measured value is kept as text so a target that could
// not be measured can read "not measured", and the limit is text too. The same entries feed
// summary.tsv, the JSON "verdicts" array and the count of targets met.
struct Verdict {
    std::string name;
    std::string value;
    std::string target;
    bool pass = false;
};

// Fixed decimals with the precision passed as a nested argument, so num(1.2345, 2) gives "1.23"
// and num(0.5, 3) gives "0.500".
std::string num(double v, int decimals) { return fmt::format("{:.{}f}", v, decimals); }

// KiB to MiB as a double, so 40960 KiB gives 40.0.
double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

// Makes the table text, results.tsv and the JSON in one walk over the pages, then adds start-up
// and memory, counts the verdicts and writes summary.tsv, results.json and table.txt. Returns true
// only when every verdict passed. A page, start-up or memory reading that failed still adds a FAIL
// verdict, so a missing measurement can never make the run pass.
bool report(const RunInfo& info, const std::vector<PageResult>& pages, const StartResult& start,
            const MemoryResult& memory, const fs::path& out_dir) {
    std::vector<Verdict> verdicts;
    std::ostringstream text;
    nlohmann::json json;
    // With reused data the rows did not come from seeding at a scale, so "scale" is written as
    // JSON null.
    json["scale"] = info.reused_data ? nlohmann::json() : nlohmann::json(info.scale);
    json["data_dir"] = info.data_dir;
    json["duration_s"] = info.duration;
    json["started_at"] = info.started_at;
    json["today"] = info.today;
    json["placement"] = info.placement;
    json["rows"] = {{"customers", info.rows.customers}, {"dogs", info.rows.dogs}, {"appointments", info.rows.appointments}};
    json["targets"] = {{"ratio_a", TARGET_RATIO_A}, {"ratio_b", TARGET_RATIO_B}, {"start_ratio", TARGET_START_RATIO},
                       {"rest_mib", TARGET_REST_MIB}, {"growth", TARGET_GROWTH}};

    const std::string data = info.reused_data ? "data of " + info.data_dir : fmt::format("scale {}", info.scale);
    text << fmt::format("Wagbury CRM benchmark — {} ({} customers, {} dogs, {} appointments), {} s per page, {}, {}\n\n",
                        data, info.rows.customers, info.rows.dogs, info.rows.appointments, info.duration,
                        info.placement, info.started_at);
    text << fmt::format("{:<20} {:>9} {:>9} {:>9} {:>9} {:>9} {:>8} {:>13} {:>11} {:>13} {:>8} {:>6}\n", "page",
                        "bytes", "median ms", "p99 ms", "req/s", "SQL floor", "nginx ms", "A (<=1.3)", "A rounds",
                        "B (<=10)", "httplib", "C");
    // A 144-character rule drawn under the header row.
    text << std::string(20 + 9 * 6 + 8 + 13 * 2 + 12 + 8 + 16, '-') << "\n";

    // Opened before the loop because each page's TSV row is written as the loop reaches it.
    std::ofstream tsv(out_dir / "results.tsv");
    tsv << "page\ttarget\tbytes\tmedian_ms\tp99_ms\treq_per_s\trequests\tsql_floor_ms\tsql_statements\t"
           "nginx_median_ms\tratio_a\tratio_a_pass\tratio_b\tratio_b_pass\terror\n";
    json["pages"] = nlohmann::json::array();

    for (const auto& p : pages) {
        nlohmann::json j = {{"page", p.page.name}, {"target", p.page.target}, {"bytes", p.bytes}};
        std::string a_cell, b_cell, a_tsv, a_pass, b_tsv, b_pass;
        // The first error found is kept, in this order: the page's own error, then the app run's
        // error, then the nginx run's error. Each is prefixed with the run it came from.
        std::string error = p.error;
        if (error.empty() && !p.app.ok) error = "app: " + p.app.error;
        if (error.empty() && !p.nginx.ok) error = "nginx: " + p.nginx.error;
        // One ratio against its limit, into the table, the TSV, the JSON
        // and the verdicts.
        auto judge = [&](const char* which, double ratio, double limit, const char* limit_text, std::string& cell,
                         std::string& tsv_value, std::string& tsv_pass) {
            // The limit itself passes, so a ratio of exactly 1.30 against 1.3 is PASS.
            const bool ok = ratio <= limit;
            cell = fmt::format("{:.2f} {}", ratio, ok ? "PASS" : "FAIL");
            tsv_value = num(ratio, 3);
            tsv_pass = ok ? "PASS" : "FAIL";
            verdicts.push_back({fmt::format("ratio {} {}", which, p.page.name), num(ratio, 2), limit_text, ok});
            // Only the first letter picks the key: "A" gives ratio_a and anything else gives
            // ratio_b.
            const std::string key = fmt::format("ratio_{}", which[0] == 'A' ? 'a' : 'b');
            j[key] = ratio;
            j[key + "_pass"] = ok;
        };
        // Ratios are computed only for a page with no error. Otherwise ratio A, and ratio B if the
        // page has one, get "not measured" FAIL verdicts.
        if (error.empty()) {
            // The median of the rounds' own ratios (see main.cpp).
            auto ratio = [](std::vector<double> rounds, double whole) { return rounds.empty() ? whole : median(rounds); };
            judge("A", ratio(p.round_a, p.app.median_ms / (p.floor.median_ms + p.nginx.median_ms)), TARGET_RATIO_A,
                  "<= 1.3", a_cell, a_tsv, a_pass);
            // Only pages flagged for ratio B are judged on it; for other pages the B cells stay
            // empty.
            if (p.page.ratio_b)
                judge("B", ratio(p.round_b, p.app.median_ms / p.nginx.median_ms), TARGET_RATIO_B, "<= 10", b_cell,
                      b_tsv, b_pass);
        } else {
            a_cell = "FAIL";
            verdicts.push_back({"ratio A " + p.page.name, "not measured", "<= 1.3", false});
            if (p.page.ratio_b) {
                b_cell = "FAIL";
                verdicts.push_back({"ratio B " + p.page.name, "not measured", "<= 10", false});
            }
            j["error"] = error;
        }
        auto cell = [](bool have, double v, int d) { return have ? num(v, d) : std::string("-"); };
        // C gets no verdict. It needs only the app and httplib runs to have succeeded with a
        // positive httplib median, which keeps the division away from zero. For example, app 3.0
        // ms with floor 0.5 ms and httplib 1.0 ms gives 2.00.
        const bool c_ok = p.app.ok && p.httplib.ok && p.httplib.median_ms > 0;
        const double c = c_ok ? p.app.median_ms / (p.floor.median_ms + p.httplib.median_ms) : 0;
        std::string rounds_cell = "-";
        // The table shows the spread of the A rounds as lowest to highest, such as "1.12-1.41",
        // and the JSON keeps every round.
        if (error.empty() && !p.round_a.empty()) {
            const auto [low, high] = std::minmax_element(p.round_a.begin(), p.round_a.end());
            rounds_cell = fmt::format("{:.2f}-{:.2f}", *low, *high);
            j["ratio_a_rounds"] = p.round_a;
        }
        // A run that did not succeed shows "-" in its cells. Requests per second get two decimals
        // below 10 and none above, so 4.567 shows as "4.57" and 812.3 as "812".
        text << fmt::format("{:<20} {:>9} {:>9} {:>9} {:>9} {:>9} {:>8} {:>13} {:>11} {:>13} {:>8} {:>6}\n",
                            p.page.name, p.bytes, cell(p.app.ok, p.app.median_ms, 2), cell(p.app.ok, p.app.p99_ms, 2),
                            cell(p.app.ok, p.app.rps, p.app.rps < 10 ? 2 : 0), cell(p.floor.iterations > 0, p.floor.median_ms, 3),
                            cell(p.nginx.ok, p.nginx.median_ms, 3), a_cell, rounds_cell, b_cell,
                            cell(p.httplib.ok, p.httplib.median_ms, 3), cell(c_ok, c, 2));
        if (p.httplib.ok) j["httplib"] = {{"median_ms", p.httplib.median_ms}, {"req_per_s", p.httplib.rps}};
        if (c_ok) j["ratio_c"] = c;
        // The TSV row carries one or two more decimals than the table, plus the request count, the
        // number of timed statements and the error text.
        tsv << p.page.name << '\t' << p.page.target << '\t' << p.bytes << '\t' << cell(p.app.ok, p.app.median_ms, 3)
            << '\t' << cell(p.app.ok, p.app.p99_ms, 3) << '\t' << cell(p.app.ok, p.app.rps, 1) << '\t'
            << p.app.requests << '\t' << cell(p.floor.iterations > 0, p.floor.median_ms, 4) << '\t'
            << p.floor.timed << '\t' << cell(p.nginx.ok, p.nginx.median_ms, 4) << '\t' << a_tsv << '\t' << a_pass
            << '\t' << b_tsv << '\t' << b_pass << '\t' << error << '\n';
        if (p.app.ok)
            j["app"] = {{"median_ms", p.app.median_ms}, {"p99_ms", p.app.p99_ms}, {"req_per_s", p.app.rps},
                        {"requests", p.app.requests}, {"seconds", p.app.seconds}};
        if (p.nginx.ok)
            j["nginx"] = {{"median_ms", p.nginx.median_ms}, {"p99_ms", p.nginx.p99_ms}, {"req_per_s", p.nginx.rps},
                          {"requests", p.nginx.requests}};
        if (p.floor.iterations > 0)
            j["sql_floor"] = {{"median_ms", p.floor.median_ms}, {"iterations", p.floor.iterations},
                              {"statements", p.floor.timed}, {"skipped", p.floor.skipped},
                              {"writing", p.floor.writing}};
        json["pages"].push_back(j);
    }
    text << "\n";

    // Start-up.
    nlohmann::json js;
    // The ratio is computed only with no error and a positive bare median. For example, 120 ms
    // against 30 ms gives 4.00, which passes against the limit of 5.
    if (start.error.empty() && start.bare_median > 0) {
        const double r = start.app_median / start.bare_median;
        const bool ok = r <= TARGET_START_RATIO;
        text << fmt::format("{:<26} app {:.1f} ms, bare cpp-httplib server {:.1f} ms (median of {}), ratio {:.2f}  "
                            "target <= 5  {}\n",
                            "start-up to first page", start.app_median, start.bare_median, start.app_ms.size(), r,
                            ok ? "PASS" : "FAIL");
        verdicts.push_back({"start-up ratio", num(r, 2), "<= 5", ok});
        js = {{"app_ms", start.app_ms}, {"bare_ms", start.bare_ms}, {"app_median_ms", start.app_median},
              {"bare_median_ms", start.bare_median}, {"ratio", r}, {"pass", ok}};
    } else {
        text << fmt::format("{:<26} not measured: {}  FAIL\n", "start-up to first page", start.error);
        verdicts.push_back({"start-up ratio", "not measured", "<= 5", false});
        js = {{"error", start.error}};
    }
    json["startup"] = js;

    // Memory.
    nlohmann::json jm;
    // A zero resting size counts as not measured. Growth also needs a positive after-load size,
    // and without one it gets its own FAIL verdict. For example, 36 MiB at rest and 39 MiB after
    // gives 1.08, which passes against 1.10.
    if (memory.error.empty() && memory.rest_kib > 0) {
        const double rest = mib(memory.rest_kib), after = mib(memory.after_kib);
        const bool rest_ok = rest <= TARGET_REST_MIB;
        text << fmt::format("{:<26} {:.1f} MiB  target <= 40 MiB  {}\n", "memory at rest", rest,
                            rest_ok ? "PASS" : "FAIL");
        verdicts.push_back({"memory at rest (MiB)", num(rest, 1), "<= 40", rest_ok});
        jm = {{"rest_mib", rest}, {"rest_pass", rest_ok}, {"peak_mib", mib(memory.peak_kib)}};
        if (memory.after_kib > 0) {
            const double g = after / rest;
            const bool g_ok = g <= TARGET_GROWTH;
            text << fmt::format("{:<26} {:.1f} MiB (peak {:.1f} MiB), {:.2f} x at rest  target <= 1.10 x  {}\n",
                                "memory after the load", after, mib(memory.peak_kib), g, g_ok ? "PASS" : "FAIL");
            verdicts.push_back({"memory after / at rest", num(g, 2), "<= 1.10", g_ok});
            jm["after_mib"] = after;
            jm["growth"] = g;
            jm["growth_pass"] = g_ok;
        } else {
            text << fmt::format("{:<26} not measured  FAIL\n", "memory after the load");
            verdicts.push_back({"memory after / at rest", "not measured", "<= 1.10", false});
        }
    } else {
        // A failed memory measurement still adds both memory verdicts, so the number of targets
        // stays the same from run to run.
        text << fmt::format("{:<26} not measured: {}  FAIL\n", "memory", memory.error);
        verdicts.push_back({"memory at rest (MiB)", "not measured", "<= 40", false});
        verdicts.push_back({"memory after / at rest", "not measured", "<= 1.10", false});
        jm = {{"error", memory.error}};
    }
    json["memory"] = jm;

    // The list always holds at least three verdicts (start-up and the two memory ones), so "all"
    // is never true for an empty list.
    std::size_t passed = 0;
    for (const auto& v : verdicts) passed += v.pass ? 1 : 0;
    const bool all = passed == verdicts.size();
    text << fmt::format("\ntargets met: {} of {} — {}\n", passed, verdicts.size(), all ? "PASS" : "FAIL");
    // Pages that were not measured are listed with a reason, chosen in the same order as the error
    // inside the loop.
    for (const auto& p : pages)
        if (!p.measured()) {
            std::string why = !p.error.empty() ? p.error : !p.app.ok ? "app: " + p.app.error : "nginx: " + p.nginx.error;
            text << fmt::format("  {} ({}) not measured: {}\n", p.page.name, p.page.target, why);
        }
    text << "A = median / (SQL floor + nginx median); B = median / nginx median; each taken in every round from "
            "that\nround's own figures, and the verdict is the median of the rounds (A rounds: the lowest and highest "
            "one,\nthe machine's noise). Times are wrk's (1 thread, 1 connection), medians of the rounds; the SQL "
            "floor is\nthe page's own statements run bare on a raw SQLite connection. httplib = the bare cpp-httplib "
            "server\nanswering with the page's bytes from memory; C = median / (SQL floor + httplib), shown without a "
            "target:\nwhat the program adds to the SQL and the HTTP library it is built on.\n";

    std::ofstream summary(out_dir / "summary.tsv");
    summary << "target\tvalue\tlimit\tverdict\n";
    nlohmann::json jv = nlohmann::json::array();
    for (const auto& v : verdicts) {
        summary << v.name << '\t' << v.value << '\t' << v.target << '\t' << (v.pass ? "PASS" : "FAIL") << '\n';
        jv.push_back({{"target", v.name}, {"value", v.value}, {"limit", v.target}, {"pass", v.pass}});
    }
    json["verdicts"] = jv;
    json["pass"] = all;

    // Temporary streams are flushed and closed at the end of each statement, so both files are
    // complete before the return.
    std::ofstream(out_dir / "results.json") << json.dump(2) << "\n";
    std::ofstream(out_dir / "table.txt") << text.str();
    std::fputs(text.str().c_str(), stdout);
    std::fflush(stdout);
    return all;
}

}  // namespace wagbury::bench
