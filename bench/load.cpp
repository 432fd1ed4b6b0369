// Load runs with wrk, and nginx serving a page's bytes as a static file.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "bench.hpp"

namespace wagbury::bench {

namespace {

// "key=value" out of the report line.
std::optional<double> field(const std::string& line, const std::string& key) {
    // The leading space anchors the key, so looking up "errors" does not match inside "
    // status_errors=".
    auto at = line.find(" " + key + "=");
    if (at == std::string::npos) return std::nullopt;
    // Skips the space and the '=' (key.size() + 2 past the match) and parses the number from
    // there.
    return std::strtod(line.c_str() + at + key.size() + 2, nullptr);
}

}  // namespace

WrkResult run_wrk(const WrkSetup& setup, const std::string& url, double seconds, const std::string& cookie,
                  const std::string& log_name) {
    WrkResult result;
    // wrk's -d takes whole seconds: 2.3 becomes 3, and 0 or less becomes 1.
    const long whole = std::max(1L, static_cast<long>(std::ceil(seconds)));  // wrk takes whole seconds
    Command cmd;
    cmd.program = setup.wrk;
    // Asked as a browser asks (WebKitGTK and Chromium both accept these),
    // so that the time is what the person at the window waits.
    cmd.args = {"-t1", "-c1", "-d" + std::to_string(whole) + "s", "--latency", "--timeout", "600s",
                 "-s", setup.script.string(), "-H", std::string("Accept-Encoding: ") + BROWSER_ACCEPT_ENCODING};
    // Added only when a session is given, so runs against the static servers send no cookie.
    if (!cookie.empty()) {
        cmd.args.push_back("-H");
        cmd.args.push_back("Cookie: " + cookie);
    }
    cmd.args.push_back(url);
    cmd.output = setup.log_dir / (log_name + ".txt");
    pid_t pid = spawn(cmd);
    // The limit is the run length plus 90 seconds, leaving room for wrk's start and its final
    // report; past that wrk is stopped and the run counts as failed.
    auto code = wait_child(pid, std::chrono::seconds(whole + 90));
    if (!code) {
        stop_child(pid);
        result.error = "wrk did not finish in time";
        return result;
    }
    const std::string out = read_file(cmd.output);
    std::istringstream lines(out);
    std::string line;
    std::string report;
    // The last line starting with "WAGBURY_WRK " wins, so a later report overrides any earlier
    // one.
    while (std::getline(lines, line))
        if (line.rfind("WAGBURY_WRK ", 0) == 0) report = line;
    // A nonzero exit or no report line counts as a failure, and the message points at the log.
    if (*code != 0 || report.empty()) {
        result.error = "wrk failed (exit " + std::to_string(*code) + "), see " + cmd.output.string();
        return result;
    }
    // Missing fields read as 0; the report's microseconds become milliseconds or seconds here,
    // e.g. median_us=1520 gives 1.52 ms.
    result.requests = static_cast<std::int64_t>(field(report, "requests").value_or(0));
    result.seconds = field(report, "duration_us").value_or(0) / 1e6;
    result.median_ms = field(report, "median_us").value_or(0) / 1000;
    result.p99_ms = field(report, "p99_us").value_or(0) / 1000;
    result.rps = field(report, "rps").value_or(0);
    const auto errors = static_cast<long>(field(report, "errors").value_or(0));
    const auto status_errors = static_cast<long>(field(report, "status_errors").value_or(0));
    // A run with no completed request, or with any socket error or error answer, is marked failed,
    // so its numbers are never used as a result.
    if (result.requests <= 0) {
        result.error = "no request completed (see " + cmd.output.string() + ")";
    } else if (errors > 0 || status_errors > 0) {
        result.error = std::to_string(errors) + " socket errors and " + std::to_string(status_errors) +
                       " error answers during the run";
    } else {
        result.ok = true;
    }
    return result;
}

StaticServer::~StaticServer() { stop(); }

void StaticServer::start(const fs::path& nginx, const fs::path& prefix,
                         const std::vector<std::pair<std::string, std::string>>& files) {
    // The temp folder holds the per-module temp paths written into the configuration below.
    fs::create_directories(prefix / "html");
    fs::create_directories(prefix / "temp");
    for (const auto& [name, bytes] : files) write_file(prefix / "html" / name, bytes);

    // Which modules this nginx has: a temp-path directive of a module that
    // is not built in is an error.
    Command version{nginx, {"-V"}, {}, prefix / "version.txt"};
    pid_t vpid = spawn(version);
    if (!wait_child(vpid, std::chrono::seconds(10))) stop_child(vpid);
    // nginx -V prints its build options on standard error, which spawn sends to this same file.
    const std::string built = read_file(prefix / "version.txt");

    port_ = free_loopback_port();
    const std::string p = prefix.string();
    std::ostringstream conf;
    conf << "# Written by wagbury_bench: static copies of the measured pages.\n"
         << "daemon off;\n"
         << "worker_processes 1;\n";
    // The prefix is a private temp folder: the worker must be able to read it.
    if (::geteuid() == 0) conf << "user root;\n";
    conf << "pid " << p << "/nginx.pid;\n"
         << "error_log " << p << "/error.log warn;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "  access_log off;\n"
         << "  sendfile on;\n"
         << "  tcp_nodelay on;\n"
         << "  keepalive_requests 100000;\n"
         << "  keepalive_timeout 75s;\n"
         << "  default_type text/html;\n"
         << "  client_body_temp_path " << p << "/temp/body;\n";
    // A module's temp path is written only when -V does not report it as built without; a
    // directive for an absent module would make nginx refuse the configuration.
    for (const char* module : {"proxy", "fastcgi", "uwsgi", "scgi"})
        if (built.find(std::string("--without-http_") + module + "_module") == std::string::npos)
            conf << "  " << module << "_temp_path " << p << "/temp/" << module << ";\n";
    conf << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << ";\n"
         << "    root " << p << "/html;\n"
         << "    location / { }\n"
         << "  }\n"
         << "}\n";
    write_file(prefix / "nginx.conf", conf.str());

    Command cmd{nginx, {"-p", p + "/", "-c", p + "/nginx.conf", "-e", p + "/error.log"}, {}, prefix / "nginx.out"};
    pid_ = spawn(cmd);
    // The first file is fetched as the probe, so a 200 shows the server both answers and can read
    // the html folder; with no files, "/" is asked for instead.
    const std::string probe = files.empty() ? std::string("/") : "/" + files.front().first;
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    // Tries for up to 15 seconds, each attempt allowed 500 ms, with 5 ms between attempts.
    while (Clock::now() < deadline) {
        if (!child_running(pid_)) {
            // nginx has already exited, so pid_ is cleared and stop() will send it no signal; both
            // logs are quoted in the error.
            pid_ = -1;
            throw BenchError("nginx stopped at start: " + read_file(prefix / "error.log") + read_file(prefix / "nginx.out"));
        }
        auto r = raw_get(port_, probe, Clock::now() + std::chrono::milliseconds(500));
        if (r && r->status == 200) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Stops the nginx that never answered before throwing, so no running child is left behind.
    stop();
    throw BenchError("nginx did not answer in time: " + read_file(prefix / "error.log"));
}

void StaticServer::stop() {
    // pid_ is reset afterwards, so calling stop again, or the destructor after stop, does nothing.
    if (pid_ > 0) stop_child(pid_);
    pid_ = -1;
}

}  // namespace wagbury::bench
