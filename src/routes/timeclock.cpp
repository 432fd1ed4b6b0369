// The staff time clock: clock in, clock out and the lists of shifts.
//
// Shifts are stored in UTC as the database writes its own times
// (YYYY-MM-DD HH:MM:SS); the page shows them in the computer's local time.
// The pages answer to every signed-in user whatever `timeclock_enabled` says;
// that setting only decides whether the menu offers them.
#include <ctime>

#include <fmt/format.h>

#include "core/accounts.hpp"
#include "core/db.hpp"
#include "core/text.hpp"
#include "routes/routes.hpp"
#include "web/app.hpp"
#include "web/auth.hpp"

namespace wagbury::routes {

using nlohmann::json;
using web::Request;
using web::Response;

namespace {

constexpr int MY_SHIFTS = 30;
constexpr int ALL_SHIFTS = 100;

std::string text_of(const json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::tm> local_tm(std::string_view utc) {
    auto t = core::parse_utc(utc);
    if (!t) return std::nullopt;
    std::tm tm{};
    localtime_r(&*t, &tm);
    return tm;
}

bool same_day(const std::tm& a, const std::tm& b) { return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday; }

std::string hh_mm(const std::tm& tm) { return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min); }

// "Today", "Yesterday", "Mon 3 Mar", or "Mon 3 Mar 2024" in another year.
std::string day_label(const std::tm& day, const std::tm& today) {
    if (same_day(day, today)) return "Today";
    std::tm yesterday = today;
    yesterday.tm_mday -= 1;
    yesterday.tm_isdst = -1;
    std::mktime(&yesterday);
    if (same_day(day, yesterday)) return "Yesterday";
    char wd[16], mon[16];
    std::strftime(wd, sizeof wd, "%a", &day);
    std::strftime(mon, sizeof mon, "%b", &day);
    if (day.tm_year == today.tm_year) return fmt::format("{} {} {}", wd, day.tm_mday, mon);
    return fmt::format("{} {} {} {}", wd, day.tm_mday, mon, day.tm_year + 1900);
}

// Adds what the page shows to a shift row (which keeps its stored columns):
// `day` and `in_time` of the start, `out_time` (with the weekday when the
// shift ends on a later day), `duration` ("8 h 29 min") and `is_open`.
void describe_shift(json& row, const std::tm& today, std::time_t now) {
    const std::string in = text_of(row, "clock_in");
    const std::string out = text_of(row, "clock_out");
    auto start = local_tm(in);
    row["day"] = start ? day_label(*start, today) : in;
    row["in_time"] = start ? hh_mm(*start) : "";
    row["is_open"] = out.empty();
    if (!out.empty()) {
        auto end = local_tm(out);
        if (!end) row["out_time"] = out;
        else if (start && !same_day(*start, *end)) {
            char wd[16];
            std::strftime(wd, sizeof wd, "%a", &*end);
            row["out_time"] = fmt::format("{} {}", wd, hh_mm(*end));
        } else row["out_time"] = hh_mm(*end);
    }
    if (row.contains("duration_minutes") && row["duration_minutes"].is_number_integer())
        row["duration"] = core::format_minutes(row["duration_minutes"].get<std::int64_t>());
    else if (out.empty()) {
        if (auto t = core::parse_utc(in)) row["elapsed"] = core::format_minutes((now - *t) / 60);
    }
}

Response timeclock(Request& req) {
    const core::User me = *web::get_current_user(req);  // login_required ran
    std::optional<json> open;
    json entries, all_entries;
    core::read_unit([&](core::Connection& db) {
        open = core::open_shift(db, me.id);
        entries = core::list_shifts(db, me.id, MY_SHIFTS);
        if (me.is_admin()) all_entries = core::list_shifts(db, std::nullopt, ALL_SHIFTS);
    });

    const std::time_t now = std::time(nullptr);
    std::tm today{};
    localtime_r(&now, &today);
    for (auto& row : entries) describe_shift(row, today, now);

    json ctx = {{"entries", entries}, {"me", me.to_json()}, {"page_title", "Time Clock"}};
    ctx["has_entries"] = !entries.empty();
    if (open) {
        describe_shift(*open, today, now);
        // For the sentence "Since 09:12 today".
        std::string day = text_of(*open, "day");
        (*open)["since_day"] = day == "Today" ? "today" : day == "Yesterday" ? "yesterday" : "on " + day;
        ctx["open_entry"] = *open;
    }
    if (me.is_admin()) {
        for (auto& row : all_entries) describe_shift(row, today, now);
        ctx["has_all_entries"] = !all_entries.empty();
        ctx["all_entries"] = std::move(all_entries);
    }
    return web::render(req, "timeclock.html", std::move(ctx));
}

Response timeclock_in(Request& req) {
    const std::int64_t user_id = web::get_current_user(req)->id;
    const std::string notes = core::trim(req.form.get_or("notes"));
    bool started = core::write_unit([&](core::Connection& db) { return core::clock_in(db, user_id, notes); });
    if (started) web::flash(req, "Clocked in successfully.", "success");
    else web::flash(req, "You are already clocked in.", "warning");
    return web::redirect_to(req, "timeclock.timeclock");
}

Response timeclock_out(Request& req) {
    const std::int64_t user_id = web::get_current_user(req)->id;
    const std::string notes = core::trim(req.form.get_or("notes"));
    bool closed = core::write_unit([&](core::Connection& db) { return core::clock_out(db, user_id, notes); });
    if (closed) web::flash(req, "Clocked out successfully.", "success");
    else web::flash(req, "You are not currently clocked in.", "warning");
    return web::redirect_to(req, "timeclock.timeclock");
}

}  // namespace

void register_timeclock(web::App& app) {
    app.group("timeclock")
        .get("timeclock", "/timeclock", web::login_required(timeclock))
        .post("timeclock_in", "/timeclock/in", web::login_required(timeclock_in))
        .post("timeclock_out", "/timeclock/out", web::login_required(timeclock_out));
}

}  // namespace wagbury::routes
