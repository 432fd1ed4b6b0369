// The diagnostic console under /debug. Every address here answers 404
// unless diagnostic mode is on.
//
// Besides the installation details and the administrator shortcut, the
// console fills the database with made-up customers, dogs and appointments
// for scale tests: one run at a time on a background thread, its progress
// read from a JSON status address that the page polls.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/customers.hpp"
#include "core/db.hpp"
#include "core/debug_log.hpp"
#include "core/paths.hpp"
#include "core/seed.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "routes/routes.hpp"
#include "web/app.hpp"

namespace wagbury::routes {

using nlohmann::json;
using web::Request;
using web::Response;

namespace {

// The largest run the form accepts: ten times the design scale.
constexpr std::int64_t MAX_SEED_CUSTOMERS = 10 * core::DESIGN_CUSTOMERS;
// Upper bound for the typed appointments count, checked by count_field. Presets skip this check,
// and each preset stays within it.
constexpr std::int64_t MAX_SEED_APPOINTMENTS = 10 * core::DESIGN_APPOINTMENTS;

// A one-click run size offered on the console. `key` is what the form posts as `preset`, and
// seed_start matches it against these entries.
struct SeedPreset {
    const char* key;
    const char* label;
    std::int64_t customers;
    std::int64_t appointments;
};
// Small is fixed at 50 customers and 300 appointments. The other two follow the design constants,
// the tenth using integer division.
constexpr SeedPreset SEED_PRESETS[] = {
    {"small", "Small", 50, 300},
    {"tenth", "A tenth", core::DESIGN_CUSTOMERS / 10, core::DESIGN_APPOINTMENTS / 10},
    {"design", "Design scale", core::DESIGN_CUSTOMERS, core::DESIGN_APPOINTMENTS},
};

// 20000 → "20,000".
std::string grouped(std::int64_t n) {
    // Works on the magnitude and puts the sign back at the end, so -1234 gives "-1,234".
    std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before digit i when the digits left from i are a multiple of three. For
        // 1234567 (seven digits) that is i = 1 and i = 4, giving "1,234,567". Skipping i = 0 means
        // there is never a leading comma.
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return n < 0 ? "-" + out : out;
}

// One seeding run at a time on its own thread. The application owns the
// job; destroying it asks a running seed to stop after its batch and waits.
class SeedJob {
public:
    SeedJob() = default;
    SeedJob(const SeedJob&) = delete;
    SeedJob& operator=(const SeedJob&) = delete;
    // Sets the atomic flag without the mutex. The worker's progress callback returns its negation,
    // so the seed is told to stop at its next report. The join then waits for run to write the
    // final state.
    ~SeedJob() {
        stop_requested_ = true;
        if (worker_.joinable()) worker_.join();
    }

    // False while another run is going.
    bool start(const core::SeedOptions& options) {
        // The whole reset happens under the mutex, so a concurrent status read never sees a
        // half-cleared State.
        std::lock_guard lock(mutex_);
        if (state_.running) return false;
        // A finished run's thread has nothing left to do but return.
        if (worker_.joinable()) worker_.join();
        // Clears a stop left over from the previous run; otherwise the new run's first progress
        // report would return false and end it.
        stop_requested_ = false;
        // A fresh State drops the last run's counts, error, stopped flag and phase.
        state_ = State{};
        state_.started_once = true;
        state_.running = true;
        state_.requested_customers = options.customers;
        state_.requested_appointments = options.appointments;
        state_.random_seed = options.random_seed;
        state_.started = std::chrono::steady_clock::now();
        // The options are copied into the thread, while `this` is captured by pointer. The
        // destructor's join is what keeps the job alive for the thread.
        worker_ = std::thread([this, options] { run(options); });
        return true;
    }

    // False when no run is going.
    bool request_stop() {
        std::lock_guard lock(mutex_);
        // Nothing to stop returns false so seed_stop can report that instead.
        if (!state_.running) return false;
        // Two flags are set: the atomic one is what the worker's callback reads, and the State one
        // is what status reports to the page.
        stop_requested_ = true;
        state_.stop_requested = true;
        return true;
    }

    json status() const {
        std::lock_guard lock(mutex_);
        const State& s = state_;
        // The checks run in this order: idle before any run, then running, then failed if an error
        // was kept, then stopped, else finished. A run that failed is therefore shown as failed
        // even if a stop was also asked for.
        std::string state = !s.started_once ? "idle"
                            : s.running    ? "running"
                            : !s.error.empty() ? "failed"
                            : s.stopped    ? "stopped"
                                           : "finished";
        std::string badge = state == "running"    ? "info"
                            : state == "finished" ? "success"
                            : state == "stopped"  ? "warning"
                            : state == "failed"   ? "danger"
                                                  : "neutral";
        std::string label = state;
        // Capitalises by letter arithmetic, which holds because every state name above starts with
        // a lower-case ASCII letter: "failed" becomes "Failed".
        label[0] = static_cast<char>(label[0] - 'a' + 'A');  // "Running", ...

        // One bar for both phases: customers first, then appointments.
        std::int64_t overall_total = s.requested_customers + s.requested_appointments;
        // In the appointments phase, all requested customers count as done. Example: 100 customers
        // and 300 appointments requested with 50 appointments done gives 150 of 400. Percent is
        // then 150 * 100 / 400 = 37 after integer division.
        std::int64_t overall_done = s.phase == "appointments" ? s.requested_customers + s.done : s.done;
        // A finished run shows a full bar even if the last progress report was short of the
        // requested totals.
        if (state == "finished") overall_done = overall_total;
        // The total is 0 before any run, so the percent is set to 0 rather than divided.
        int percent = overall_total > 0 ? static_cast<int>(overall_done * 100 / overall_total) : 0;

        // A running job measures up to now and an ended one up to `ended`. Before any run the next
        // line forces 0.
        double elapsed = std::chrono::duration<double>((s.running ? std::chrono::steady_clock::now() : s.ended) -
                                                       s.started)
                             .count();
        if (!s.started_once) elapsed = 0;

        std::string summary;
        if (!s.started_once) {
            summary = "No seeding run since the program started.";
        } else {
            std::string where = "Starting";
            // Before the first progress report the phase is empty, so the summary begins with
            // "Starting".
            if (!s.phase.empty())
                where = fmt::format("{}: {} of {}", s.phase == "customers" ? "Customers" : "Appointments",
                                    grouped(s.done), grouped(s.total));
            summary = fmt::format("{} \u00b7 added {} customers, {} dogs, {} appointments \u00b7 {:.1f} s", where,
                                  grouped(s.customers), grouped(s.dogs), grouped(s.appointments), elapsed);
            // Shown only while still running; once the run ends, `stopped` and the state tell the
            // outcome.
            if (s.running && s.stop_requested) summary += " \u00b7 stopping after this batch";
        }

        // The status address returns this same object, and the console page embeds it. bar_max is
        // at least 1, so a progress bar never gets a zero maximum.
        return {{"state", state},
                {"state_label", label},
                {"badge", badge},
                {"running", s.running},
                {"finished", s.started_once && !s.running},
                {"stopped", s.stopped},
                {"stop_requested", s.stop_requested},
                {"error", s.error},
                {"phase", s.phase},
                {"done", s.done},
                {"total", s.total},
                {"overall_done", overall_done},
                {"overall_total", overall_total},
                {"bar_max", std::max<std::int64_t>(1, overall_total)},
                {"percent", percent},
                {"elapsed_seconds", elapsed},
                {"random_seed", s.random_seed},
                {"requested", {{"customers", s.requested_customers}, {"appointments", s.requested_appointments}}},
                {"counts", {{"customers", s.customers}, {"dogs", s.dogs}, {"appointments", s.appointments}}},
                {"summary", summary}};
    }

private:
    // Written by run on the worker thread and by start and request_stop on request threads, and
    // read by status. Every access to it is under mutex_.
    struct State {
        bool started_once = false;  // a run was started since the program began
        bool running = false;
        bool stopped = false;
        bool stop_requested = false;
        std::string error;
        // The phase name from seed_rows' progress reports; status compares it with "customers" and
        // "appointments".
        std::string phase;
        // done and total count within the current phase. customers, dogs and appointments are the
        // rows added so far across the whole run.
        std::int64_t done = 0, total = 0;
        std::int64_t customers = 0, dogs = 0, appointments = 0;
        std::int64_t requested_customers = 0, requested_appointments = 0;
        std::uint64_t random_seed = 0;
        std::chrono::steady_clock::time_point started{}, ended{};
    };

    // Runs on the worker thread. Each progress report overwrites the counters under the lock, and
    // the callback's return value tells seed_rows whether to go on.
    void run(core::SeedOptions options) {
        core::debug_log("debug console: seeding {} customers and {} appointments (seed {})", options.customers,
                        options.appointments, options.random_seed);
        std::string error;
        core::SeedResult result;
        try {
            result = core::seed_rows(options, [this](const core::SeedProgress& p) {
                std::lock_guard lock(mutex_);
                state_.phase = p.phase;
                state_.done = p.done;
                state_.total = p.total;
                state_.customers = p.customers;
                state_.dogs = p.dogs;
                state_.appointments = p.appointments;
                return !stop_requested_.load();
            });
        } catch (const std::exception& e) {
            error = e.what();
            // An exception with an empty message still leaves a non-empty error, because status
            // treats only a non-empty error as a failure.
            if (error.empty()) error = "The seeding run failed.";
        } catch (...) {
            error = "The seeding run failed.";
        }
        // The lock is held to the end of the function, log line included. This is what lets start
        // join safely once it sees `running` false.
        std::lock_guard lock(mutex_);
        // On failure, `result` was never filled, so the counts keep the last progress report.
        if (error.empty()) {
            state_.customers = result.customers;
            state_.dogs = result.dogs;
            state_.appointments = result.appointments;
            state_.stopped = result.stopped;
        }
        state_.error = error;
        state_.running = false;
        state_.ended = std::chrono::steady_clock::now();
        core::debug_log("debug console: seeding {} after {} customers, {} dogs, {} appointments{}{}",
                        error.empty() ? (result.stopped ? "stopped" : "finished") : "failed", state_.customers,
                        state_.dogs, state_.appointments, error.empty() ? "" : ": ", error);
    }

    // mutable so that the const status method can lock it.
    mutable std::mutex mutex_;
    State state_;
    std::atomic<bool> stop_requested_{false};
    std::thread worker_;
};

// Builds the console page from the installation paths, the current seeding status for the first
// paint, and each preset's counts as text (Small gives "50 / 300").
Response console(Request& req, const SeedJob& job) {
    json presets = json::array();
    for (const auto& p : SEED_PRESETS)
        presets.push_back({{"key", p.key},
                           {"label", p.label},
                           {"counts", fmt::format("{} / {}", grouped(p.customers), grouped(p.appointments))},
                           {"title", fmt::format("{} customers, {} appointments", grouped(p.customers),
                                                 grouped(p.appointments))}});
    nlohmann::json ctx = {{"page_title", "Diagnostic console"},
                          {"data_dir", core::_data_dir().string()},
                          {"db_path", core::db_path().string()},
                          {"bundle_dir", core::_bundle_dir().string()},
                          {"seed", job.status()},
                          {"seed_presets", presets},
                          {"seed_max_customers", MAX_SEED_CUSTOMERS},
                          {"seed_max_appointments", MAX_SEED_APPOINTMENTS}};
    return web::render(req, "debug.html", ctx);
}

// Signs in as the first active administrator, whatever the sign-in setting.
Response sign_in_admin(Request& req) {
    // Picks the lowest id among active, undeleted administrators. A null scalar means there is
    // none.
    auto admin = core::read_unit([](core::Connection& db) {
        return db.scalar("SELECT id FROM users WHERE role = 'admin' AND is_active = 1 AND is_deleted = 'N' ORDER BY id LIMIT 1");
    });
    if (admin.is_null()) {
        web::flash(req, "There is no active administrator account.", "error");
        return web::redirect_to(req, "debug.console");
    }
    // Clearing first drops anything the previous session held before the administrator's id is
    // set.
    req.session.clear();
    req.session.set_user_id(admin.as_int());
    req.session.set_permanent(true);
    core::debug_log("debug console: signed in as administrator id={}", admin.as_int());
    return web::redirect_to(req, "dashboard.dashboard");
}

// A count typed into the seeding form: empty is 0.
std::optional<std::int64_t> count_field(const Request& req, std::string_view name, std::int64_t max) {
    std::string text = core::trim(req.form.get_or(name));
    // Empty text counts as 0, so either count may be left blank.
    if (text.empty()) return 0;
    auto n = core::parse_int(text);
    if (!n || *n < 0 || *n > max) return std::nullopt;
    return n;
}

// A known preset wins over the typed counts. A missing or unknown preset falls back to the two
// number fields.
Response seed_start(Request& req, SeedJob& job) {
    core::SeedOptions options;
    std::string preset = req.form.get_or("preset");
    bool found_preset = false;
    for (const auto& p : SEED_PRESETS) {
        if (preset != p.key) continue;
        options.customers = p.customers;
        options.appointments = p.appointments;
        found_preset = true;
    }
    if (!found_preset) {
        auto customers = count_field(req, "customers", MAX_SEED_CUSTOMERS);
        auto appointments = count_field(req, "appointments", MAX_SEED_APPOINTMENTS);
        if (!customers || !appointments) {
            web::flash(req,
                       fmt::format("Enter whole numbers: up to {} customers and {} appointments.",
                                   grouped(MAX_SEED_CUSTOMERS), grouped(MAX_SEED_APPOINTMENTS)),
                       "error");
            return web::redirect_to(req, "debug.console");
        }
        options.customers = *customers;
        options.appointments = *appointments;
    }
    // Zero of both is refused before any thread is started.
    if (options.customers == 0 && options.appointments == 0) {
        web::flash(req, "Nothing to add: both counts are 0.", "warning");
        return web::redirect_to(req, "debug.console");
    }
    std::string seed_text = core::trim(req.form.get_or("random_seed"));
    // Left blank, the seed keeps the value SeedOptions gives by default.
    if (!seed_text.empty()) {
        auto seed = core::parse_int(seed_text);
        // Negative values are refused because the seed is stored unsigned.
        if (!seed || *seed < 0) {
            web::flash(req, "The random seed must be a whole number of 0 or more.", "error");
            return web::redirect_to(req, "debug.console");
        }
        options.random_seed = static_cast<std::uint64_t>(*seed);
    }

    // start checks and sets `running` under its lock, so two posts arriving together start a
    // single run.
    if (!job.start(options)) {
        web::flash(req, "A seeding run is already going; wait for it to finish or stop it first.", "warning");
        return web::redirect_to(req, "debug.console");
    }
    web::flash(req,
               fmt::format("Seeding started: {} customers and {} appointments.", grouped(options.customers),
                           grouped(options.appointments)),
               "info");
    return web::redirect_to(req, "debug.console");
}

Response seed_stop(Request& req, SeedJob& job) {
    // Only a flag is set here. Until the run reaches its next progress report, the status summary
    // reads "stopping after this batch".
    if (job.request_stop()) web::flash(req, "The seeding run stops after the batch it is writing.", "info");
    else web::flash(req, "No seeding run is going.", "info");
    return web::redirect_to(req, "debug.console");
}

// The JSON address the console page polls. no-store keeps the browser from answering repeated
// polls from its cache.
Response seed_status(const SeedJob& job) {
    json body = job.status();
    // Compact output. error_handler_t::replace turns invalid UTF-8, such as in an exception
    // message, into replacement characters instead of throwing.
    Response r(200, body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
    r.header("Cache-Control", "no-store");
    return r;
}

}  // namespace

void register_debug(web::App& app) {
    // One job for the whole application. Each handler lambda holds a copy of the shared pointer,
    // so the job and its destructor's join last as long as the routes do.
    auto job = std::make_shared<SeedJob>();
    app.group("debug", "/debug")
        .before([&app](Request& req) -> std::optional<Response> {
            // Checked on every request to the group. Debug logging is configured only for requests
            // that pass the check.
            if (!core::is_debug_mode()) return app.error_page(req, 404);
            core::configure_debug_logging();
            return std::nullopt;
        })
        .get("console", "/", [job](Request& req) { return console(req, *job); })
        .post("sign_in_admin", "/sign-in", sign_in_admin)
        .post("seed_start", "/seed", [job](Request& req) { return seed_start(req, *job); })
        .post("seed_stop", "/seed/stop", [job](Request& req) { return seed_stop(req, *job); })
        .get("seed_status", "/seed/status", [job](Request&) { return seed_status(*job); });
}

}  // namespace wagbury::routes
