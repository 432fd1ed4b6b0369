// The dashboard route group: the home page the owner starts the day on, the
// help (hosted pages when reachable, else the bundled HELP.html), the shop's
// brand colours as a style sheet, the shop's logo and a small JSON summary.
#include "routes/dashboard.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "core/appointments.hpp"
#include "core/constants.hpp"
#include "core/db.hpp"
#include "core/debug_log.hpp"
#include "core/http_client.hpp"
#include "core/money.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "routes/routes.hpp"
#include "web/app.hpp"
#include "web/auth.hpp"
#include "web/row_template.hpp"
#include "web/static_files.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace wagbury::routes {

namespace {

constexpr std::string_view DEFAULT_GRADIENT_START = "#2c3e50";
constexpr std::string_view DEFAULT_GRADIENT_END = "#e67e22";
constexpr auto HELP_PROBE_TIMEOUT = std::chrono::milliseconds(2000);

// The logo is served with its stored media type only when that is one of
// these raster image types. Anything else (SVG, HTML, ...) could run script
// on this program's own origin, so it goes out as a download instead.
constexpr std::array<std::string_view, 4> LOGO_IMAGE_TYPES = {"image/png", "image/jpeg", "image/gif", "image/webp"};

constexpr std::array<std::string_view, 13> MONTH_SHORT = {"",    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> WEEKDAY_NAMES = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                           "Thursday", "Friday", "Saturday"};

// ------------------------------------------------------------ hosted help

std::mutex help_address_mutex;
std::string help_address_override;

// ------------------------------------------------------------ dates and text

struct Ymd {
    int year, month, day;
};

// "YYYY-MM-DD" as numbers, or none when the text is not a real date.
std::optional<Ymd> parse_date(std::string_view s) {
    if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    auto num = [&](std::size_t pos, std::size_t len) {
        int v = 0;
        for (std::size_t i = pos; i < pos + len; ++i) {
            if (s[i] < '0' || s[i] > '9') return -1;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    Ymd d{num(0, 4), num(5, 2), num(8, 2)};
    if (d.year < 0 || d.month < 1 || d.day < 1) return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year(d.year), std::chrono::month(static_cast<unsigned>(d.month)),
                                    std::chrono::day(static_cast<unsigned>(d.day))};
    if (!ymd.ok()) return std::nullopt;
    return d;
}

std::chrono::sys_days to_days(const Ymd& d) {
    return std::chrono::sys_days{std::chrono::year_month_day{std::chrono::year(d.year),
                                                             std::chrono::month(static_cast<unsigned>(d.month)),
                                                             std::chrono::day(static_cast<unsigned>(d.day))}};
}

std::string_view weekday_name(const Ymd& d) {
    return WEEKDAY_NAMES[std::chrono::weekday(to_days(d)).c_encoding()];
}

// "Tuesday, December 16, 2025".
std::string long_date(const Ymd& d) {
    return fmt::format("{}, {} {}, {}", weekday_name(d), core::MONTH_NAMES[d.month], d.day, d.year);
}

// "Today", "Tomorrow", or "Thu, Dec 18" (with the year when it is not this one).
std::string relative_date(std::string_view date, const Ymd& today) {
    auto d = parse_date(date);
    if (!d) return std::string(date);
    auto diff = (to_days(*d) - to_days(today)).count();
    if (diff == 0) return "Today";
    if (diff == 1) return "Tomorrow";
    std::string text = fmt::format("{}, {} {}", weekday_name(*d).substr(0, 3), MONTH_SHORT[d->month], d->day);
    if (d->year != today.year) text += fmt::format(", {}", d->year);
    return text;
}

// Whole amounts without cents ("$65"), others with them ("$42.50").
std::string price_text(double p) { return p == std::floor(p) ? core::money_text(p) : core::money_text(p, 2); }
std::string price_text(const core::Value& v) { return v.is_null() ? std::string() : price_text(v.as_double()); }

// One or two capitals for the round avatar of a customer.
std::string initials(std::string_view name) {
    std::string out;
    bool at_word_start = true;
    for (char c : name) {
        if (c == ' ' || c == '-' || c == '\t') {
            at_word_start = true;
            continue;
        }
        if (at_word_start && std::isalpha(static_cast<unsigned char>(c))) {
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (out.size() == 2) break;
        }
        at_word_start = false;
    }
    return out.empty() ? "?" : out;
}

std::string_view behaviour_badge(std::string_view name) {
    if (name == "Good") return "badge-success";
    if (name == "Bad") return "badge-danger";
    if (name == "Problematic") return "badge-warning";
    return "badge-neutral";
}

std::string link_to(const web::App* app, std::string_view endpoint, const std::map<std::string, std::string>& params = {}) {
    if (!app || !app->has_endpoint(endpoint)) return {};
    return app->url_for(endpoint, params);
}

// A sum kept in millionths (see the running totals in the schema) as an
// amount. The totals are whole numbers unless a sum outgrew 64 bits.
double from_micros(const core::Value& v) {
    if (v.is_int()) return static_cast<double>(v.as_int()) / 1e6;
    return v.as_double() / 1e6;
}

// ------------------------------------------------------------ home page pieces

json recent_customers(core::Connection& db, const Ymd& today, const web::App* app) {
    // Only the fields the page shows, read straight off the statement: a
    // customer row has dozens of columns the list never needs.
    core::Statement& st = db.prepare("SELECT * FROM customers WHERE is_deleted = 'N' "
                                     "ORDER BY created_at DESC, id DESC LIMIT 4");
    const int c_id = st.column_index("id"), c_name = st.column_index("name"), c_status = st.column_index("status"),
              c_dog = st.column_index("dog_name"), c_breed = st.column_index("dog_type"),
              c_created = st.column_index("created_at");
    json list = json::array();
    while (st.step()) {
        std::string id(st.column_text(c_id)), name(st.column_text(c_name));
        std::string dog = core::trim(st.column_text(c_dog));
        std::string breed = core::trim(st.column_text(c_breed));
        std::string_view created = st.column_text(c_created);
        json c = {{"id", st.column_int(c_id)},
                  {"name", name},
                  {"status", st.column_is_null(c_status) ? json(nullptr) : json(st.column_text(c_status))},
                  {"dog_name", dog},
                  {"dog_type", breed}};
        c["display"] = {
            {"url", link_to(app, "customers.view_customer", {{"customer_id", id}})},
            {"initials", initials(name)},
            {"dog_text", dog.empty() ? breed : (breed.empty() ? dog : dog + " · " + breed)},
            {"added_text", relative_date(created.substr(0, std::min<std::size_t>(10, created.size())), today)},
        };
        list.push_back(std::move(c));
    }
    st.reset();
    return list;
}

json upcoming_appointments(core::Connection& db, std::string_view today_text, const Ymd& today, const web::App* app) {
    core::Statement& st = db.prepare(
        "SELECT a.id, a.title, a.status, a.price AS value, a.appt_date AS close_date, a.status AS stage, "
        "       COALESCE(c.name, '') AS contact, a.appt_time "
        "FROM appointments a LEFT JOIN customers c ON c.id = a.customer_id "
        "WHERE a.is_deleted = 'N' AND a.appt_date >= ? AND a.status IS NOT 'Cancelled' "
        "ORDER BY a.appt_date, a.appt_time LIMIT 5");
    st.bind_all({std::string(today_text)});
    enum { ID, TITLE, STATUS, VALUE, CLOSE_DATE, STAGE, CONTACT, TIME };
    json list = json::array();
    while (st.step()) {
        std::string id(st.column_text(ID));
        std::string_view status = st.column_text(STATUS), date = st.column_text(CLOSE_DATE);
        bool no_price = st.column_is_null(VALUE);
        double price = no_price ? 0.0 : st.column_double(VALUE);
        json d = {{"id", st.column_int(ID)},
                  {"title", st.column_text(TITLE)},
                  {"status", status},
                  {"value", no_price ? json(nullptr) : json(price)},
                  {"close_date", date},
                  {"stage", st.column_text(STAGE)},
                  {"contact", st.column_text(CONTACT)}};
        d["display"] = {
            {"date_text", relative_date(date, today)},
            {"time_text", core::appt_time_view(st.column_text(TIME))},
            {"value_text", no_price ? std::string() : price_text(price)},
            {"url", link_to(app, "schedule.view_appointment", {{"appt_id", id}})},
            {"is_scheduled", status == "Scheduled"},
        };
        list.push_back(std::move(d));
    }
    st.reset();
    return list;
}

// Today's visits that are not cancelled, in time order.
constexpr const char* TODAYS_VISITS_SQL =
    "SELECT a.id, a.title, a.appt_date, a.appt_time, a.type, a.status, a.price, a.duration, a.location, "
    "       c.id AS customer_id, c.name AS customer_name, c.dog_name, c.dog_type, c.dog_photo, "
    "       b.name AS behavior_name "
    "FROM appointments a "
    "LEFT JOIN customers c ON c.id = a.customer_id "
    "LEFT JOIN dog_behaviors b ON b.id = c.dog_behavior_id "
    "WHERE a.is_deleted = 'N' AND a.appt_date = ? AND a.status IS NOT 'Cancelled' "
    "ORDER BY a.appt_time, a.id";

json todays_schedule(core::Connection& db, std::string_view today_text, const web::App* app) {
    bool photos = app && app->has_endpoint("customers.serve_dog_photo");
    json list = json::array();
    for (const auto& row : db.query(TODAYS_VISITS_SQL, std::string(today_text))) {
        json s = row.to_json();
        std::string photo = row["dog_photo"].text();
        std::string behaviour = row["behavior_name"].text();
        std::string customer_id = row["customer_id"].text();
        s["display"] = {
            {"time_text", std::string(core::appt_time_view(row["appt_time"].text()))},
            {"duration_text", core::duration_text(row["duration"].as_int())},
            {"price_text", price_text(row["price"])},
            {"photo_url", photos && !photo.empty() ? app->url_for("customers.serve_dog_photo", {{"filename", photo}})
                                                   : std::string()},
            {"behavior_class", behaviour_badge(behaviour)},
            {"url", link_to(app, "schedule.view_appointment", {{"appt_id", row["id"].text()}})},
            {"customer_url",
             customer_id.empty() ? std::string()
                                 : link_to(app, "customers.view_customer", {{"customer_id", customer_id}})},
            {"is_completed", row["status"].text() == "Completed"},
        };
        list.push_back(std::move(s));
    }
    return list;
}

// The names dashboard.html's daily_visit fragment uses, in this order.
const std::vector<std::string> VISIT_FIELDS = {
    "id",       "is_completed", "time_text",     "duration_text", "dog_photo",      "dog_name", "title",
    "dog_type", "type",         "customer_id",   "customer_name", "location",       "behavior_name",
    "behavior_class", "status", "price_text"};

// The page's own list of today's visits: each one written straight from its
// row into the daily_visit fragment, with no data tree in between (a busy
// day has dozens). Gives the number of visits.
std::size_t write_todays_visits(core::Connection& db, std::string_view today_text, const web::RowTemplate& visit,
                                std::string& out) {
    core::Statement& st = db.prepare(TODAYS_VISITS_SQL);
    st.reset();
    st.bind_all({std::string(today_text)});
    const int c_id = st.column_index("id"), c_title = st.column_index("title"), c_time = st.column_index("appt_time"),
              c_type = st.column_index("type"), c_status = st.column_index("status"),
              c_price = st.column_index("price"), c_duration = st.column_index("duration"),
              c_location = st.column_index("location"), c_customer = st.column_index("customer_id"),
              c_customer_name = st.column_index("customer_name"), c_dog = st.column_index("dog_name"),
              c_dog_type = st.column_index("dog_type"), c_photo = st.column_index("dog_photo"),
              c_behaviour = st.column_index("behavior_name");
    // The column texts are used in place (they hold until the next step);
    // only the texts made here are owned.
    std::array<std::string_view, 16> v;  // one per VISIT_FIELDS entry, in its order
    if (v.size() != VISIT_FIELDS.size()) throw std::logic_error("the visit row's fields and VISIT_FIELDS differ");
    std::string duration, price;
    std::size_t count = 0;
    while (st.step()) {
        std::string_view status = st.column_text(c_status);
        std::string_view behaviour = st.column_text(c_behaviour);
        duration = core::duration_text(st.column_int(c_duration));
        price = st.column_is_null(c_price) ? std::string() : price_text(st.column_double(c_price));
        v[0] = st.column_text(c_id);
        v[1] = status == "Completed" ? "Y" : "";
        v[2] = core::appt_time_view(st.column_text(c_time));
        v[3] = duration;
        v[4] = st.column_text(c_photo);
        v[5] = st.column_text(c_dog);
        v[6] = st.column_text(c_title);
        v[7] = st.column_text(c_dog_type);
        v[8] = st.column_text(c_type);
        v[9] = st.column_text(c_customer);
        v[10] = st.column_text(c_customer_name);
        v[11] = st.column_text(c_location);
        v[12] = behaviour;
        v[13] = behaviour_badge(behaviour);
        v[14] = status;
        v[15] = price;
        visit.render(v, out);
        ++count;
    }
    st.reset();
    return count;
}

// Completed takings per calendar month, the current month and the eleven
// before it (months without takings show 0).
json takings_chart(core::Connection& db, const Ymd& today) {
    struct Month {
        int year, month;
        double total = 0;
    };
    std::vector<Month> months;
    for (int back = 11; back >= 0; --back) {
        int index = today.year * 12 + (today.month - 1) - back;
        months.push_back({index / 12, index % 12 + 1});
    }
    int after = today.year * 12 + today.month;  // the month after this one
    const int first = months.front().year * 12 + months.front().month - 1;
    // From the running totals: one row per month, never the appointments.
    core::Statement& st = db.prepare(
        "SELECT month AS ym, SUM(price_micros) AS takings_micros "
        "FROM appointment_totals "
        "WHERE status = 'Completed' AND is_deleted = 'N' AND month >= ? AND month < ? "
        "GROUP BY month");
    st.bind_all({core::month_key({months.front().year, months.front().month}),
                 core::month_key({after / 12, after % 12 + 1})});
    while (st.step()) {
        // "YYYY-MM" → its place in `months` (consecutive months).
        std::string_view ym = st.column_text(0);
        int year = 0, month = 0;
        if (ym.size() != 7 || ym[4] != '-' || std::from_chars(ym.data(), ym.data() + 4, year).ptr != ym.data() + 4 ||
            std::from_chars(ym.data() + 5, ym.data() + 7, month).ptr != ym.data() + 7)
            continue;
        int index = year * 12 + month - 1;
        if (index >= first && index < first + static_cast<int>(months.size()))
            months[static_cast<std::size_t>(index - first)].total =
                st.column_is_null(1) ? 0.0 : st.column_double(1) / 1e6;
    }
    st.reset();

    // The chart's figures as JSON text, written directly: month names,
    // years and numbers never need escaping.
    std::string labels, titles, values;
    json rows = json::array();
    double sum = 0;
    for (const auto& m : months) {
        const char* sep = &m == &months.front() ? "" : ",";
        // January and the first month shown carry the year on a second line.
        bool with_year = &m == &months.front() || m.month == 1;
        std::string year = std::to_string(m.year);
        std::string label = '"' + std::string(MONTH_SHORT[m.month]) + '"';
        labels += sep;
        labels += with_year ? "[" + label + ",\"" + year + "\"]" : label;
        std::string title = std::string(core::MONTH_NAMES[m.month]) + ' ' + year;
        titles += sep;
        titles += '"' + title + '"';
        char number[32];
        auto end = std::to_chars(number, number + sizeof number, std::round(m.total * 100) / 100).ptr;
        values += sep;
        values.append(number, end);
        rows.push_back({{"title", std::move(title)}, {"value_text", core::money_text(m.total)}});
        sum += m.total;
    }
    std::string data = "{\"labels\":[" + labels + "],\"titles\":[" + titles + "],\"values\":[" + values + "]}";
    return {{"json", std::move(data)},
            {"months", std::move(rows)},
            {"total_text", core::money_text(sum)},
            {"has_takings", sum != 0}};
}

// ------------------------------------------------------------ handlers

json dashboard_context(core::Connection& db, std::string_view today_text, const web::App* app,
                       const web::RowTemplate* visit);

web::Response dashboard(web::Request& req) {
    std::string now = core::_now_str();  // local "YYYY-MM-DD HH:MM"
    std::string today = now.substr(0, 10);
    auto visit = req.app->fragment("dashboard.html", "daily_visit", VISIT_FIELDS);
    json ctx = core::read_unit([&](core::Connection& db) { return dashboard_context(db, today, req.app, visit.get()); });
    int hour = std::atoi(now.substr(11, 2).c_str());
    ctx["greeting"] = hour < 12 ? "Good morning" : hour < 18 ? "Good afternoon" : "Good evening";
    ctx["page_title"] = "Dashboard";
    return web::render(req, "dashboard.html", std::move(ctx));
}

web::Response help_page(web::Request& req) {
    std::string address = hosted_help_address();
    core::HttpOptions options;
    options.timeout = HELP_PROBE_TIMEOUT;
    options.connect_timeout = HELP_PROBE_TIMEOUT;
    options.follow_redirects = true;
    auto answer = core::http_head(address, options);
    if (answer.ok && answer.status >= 200 && answer.status <= 399) return web::Response::redirect(address);
    core::debug_log("hosted help not available ({}); showing the local help",
                    answer.ok ? fmt::format("status {}", answer.status) : answer.error);
    return web::redirect_to(req, "dashboard.help_local");
}

web::Response help_local(web::Request& req) {
    fs::path bundle = core::_bundle_dir();
    std::error_code ec;
    if (!fs::is_regular_file(bundle / "HELP.html", ec)) return req.app->error_page(req, 404);
    return web::serve_static(req, bundle, "HELP.html");
}

web::Response brand_theme_css(web::Request&) {
    std::string start(DEFAULT_GRADIENT_START), end(DEFAULT_GRADIENT_END);
    bool hide_sign_out = false;
    core::read_unit([&](core::Connection& db) {
        if (auto business = core::get_business(db)) {
            if (business->has("gradient_start"))
                start = _safe_css_colour((*business)["gradient_start"].text(), DEFAULT_GRADIENT_START);
            if (business->has("gradient_end"))
                end = _safe_css_colour((*business)["gradient_end"].text(), DEFAULT_GRADIENT_END);
        }
        hide_sign_out = core::get_app_setting(db, "disable_login") == "1";
    });
    std::string css = ":root{--brand-grad-start:" + start + ";--brand-grad-end:" + end + ";}";
    // With the sign-in screen off there is nothing to sign out of.
    if (hide_sign_out) css += ".sidebar-footer,.btn-logout{display:none;}";
    web::Response r(200, std::move(css), "text/css");
    r.header("Cache-Control", "no-cache");
    return r;
}

web::Response brand_logo(web::Request& req) {
    std::optional<core::Blob> bytes;
    std::string mime;
    core::read_unit([&](core::Connection& db) {
        auto business = core::get_business(db);
        if (!business || !business->has("logo")) return;
        const core::Value& logo = (*business)["logo"];
        if (logo.is_blob() && !logo.blob().empty()) {
            bytes = logo.blob();
        } else if (logo.is_text() && !logo.text().empty()) {
            std::string t = logo.text();
            bytes = core::Blob(t.begin(), t.end());
        }
        if (business->has("logo_mime")) mime = (*business)["logo_mime"].text();
    });
    if (!bytes) return web::redirect_to(req, "static", {{"filename", "WBS.png"}});

    // "image/PNG; foo=bar" is image/png; an empty type is image/png.
    std::string type = core::to_lower(core::trim(mime.substr(0, mime.find(';'))));
    if (type.empty()) type = "image/png";
    bool is_image = std::find(LOGO_IMAGE_TYPES.begin(), LOGO_IMAGE_TYPES.end(), type) != LOGO_IMAGE_TYPES.end();

    web::Response r(200, std::string(bytes->begin(), bytes->end()), is_image ? type : "application/octet-stream");
    if (!is_image) r.header("Content-Disposition", "attachment; filename=\"logo.bin\"");
    r.header("Cache-Control", "no-cache");
    return r;
}

// The printable invoice of one appointment, also for one in the recycle bin
// (an invoice may be needed for a visit that was deleted afterwards).
web::Response print_invoice(web::Request& req) {
    std::int64_t appt_id = req.int_param("appt_id");
    std::optional<core::Row> appt, business;
    core::read_unit([&](core::Connection& db) {
        appt = core::_load_invoice_appt(db, appt_id);
        if (appt) business = core::get_business(db);
    });
    if (!appt) {
        web::flash(req, "Appointment not found.", "error");
        return web::redirect_to(req, "dashboard.dashboard");
    }
    std::string today = core::_now_str().substr(0, 10);
    json a = appt->to_json();
    double price = (*appt)["price"].as_double();
    std::string types = core::types_text((*appt)["type"].text());
    a["display"] = {
        {"date_text", core::appt_long_date_text((*appt)["appt_date"].text())},
        {"time_text", core::appt_time_text((*appt)["appt_time"].text())},
        {"duration_text", core::duration_text((*appt)["duration"].as_int())},
        {"type_text", types},
        {"price_text", core::money_text(price, 2)},
        {"number", fmt::format("{:05}", appt_id)},
        {"is_completed", (*appt)["status"].text() == "Completed"},
        {"is_cancelled", (*appt)["status"].text() == "Cancelled"},
    };
    json b = business ? business->to_json() : json(nullptr);
    json ctx = {{"appt", std::move(a)},
                {"business", b},
                {"has_business_name", business && !core::trim((*business)["name"].text()).empty()},
                {"today", today},
                {"today_text", core::appt_long_date_text(today)},
                {"page_title", fmt::format("Invoice {:05}", appt_id)}};
    return web::render(req, "invoice_print.html", std::move(ctx));
}

web::Response api_stats(web::Request&) {
    std::string today = core::_now_str().substr(0, 10);
    json body = core::read_unit([&](core::Connection& db) {
        // Every row counts here, those in the recycle bin too. "From today
        // on" as on the home page: this month and later, less this month's
        // rows before today.
        auto row = db.query_one(
            "SELECT (SELECT COALESCE(SUM(row_count), 0) FROM customer_totals) AS contacts, "
            "       (SELECT COALESCE(SUM(row_count), 0) FROM appointment_totals WHERE status = 'Scheduled') "
            "           AS appointments, "
            "       (SELECT COALESCE(SUM(price_micros), 0) FROM appointment_totals "
            "           WHERE status = 'Scheduled' AND month >= ?1) "
            "       - (SELECT COALESCE(SUM(CAST(round(price * 1000000) AS INTEGER)), 0) FROM appointments "
            "           WHERE status = 'Scheduled' AND appt_date >= ?1 AND appt_date < ?2) AS pipeline_micros",
            today.substr(0, 7), today);
        return json{{"contacts", (*row)["contacts"].as_int()},
                    {"appointments", (*row)["appointments"].as_int()},
                    {"pipeline", from_micros((*row)["pipeline_micros"])}};
    });
    return web::Response::json(body);
}

}  // namespace

// ------------------------------------------------------------ shared pieces

std::string hosted_help_address() {
    std::lock_guard lock(help_address_mutex);
    if (!help_address_override.empty()) return help_address_override;
    return std::string(core::BUILTIN_SALES_SITE_BASE) + "/help";
}

void set_hosted_help_address(std::string address) {
    std::lock_guard lock(help_address_mutex);
    help_address_override = std::move(address);
}

std::string _safe_css_colour(std::string_view value, std::string_view fallback) {
    std::string v = core::trim(value);
    auto all_of = [](std::string_view s, auto pred) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) { return pred(static_cast<unsigned char>(c)); });
    };
    // #rgb, #rgba, #rrggbb, #rrggbbaa
    if (v.size() > 1 && v[0] == '#') {
        std::string_view hex = std::string_view(v).substr(1);
        bool ok_length = hex.size() == 3 || hex.size() == 4 || hex.size() == 6 || hex.size() == 8;
        if (ok_length && all_of(hex, [](unsigned char c) { return std::isxdigit(c) != 0; })) return v;
        return std::string(fallback);
    }
    // A colour name such as "teal" (letters only).
    if (v.size() <= 30 && all_of(v, [](unsigned char c) { return std::isalpha(c) != 0; })) return v;
    // rgb(...), rgba(...), hsl(...), hsla(...) with numbers, units and separators inside.
    auto open = v.find('(');
    if (open != std::string::npos && v.size() <= 80 && v.back() == ')') {
        std::string fn = core::to_lower(std::string_view(v).substr(0, open));
        std::string_view inner = std::string_view(v).substr(open + 1, v.size() - open - 2);
        bool known = fn == "rgb" || fn == "rgba" || fn == "hsl" || fn == "hsla";
        // No ";", "}", quotes, backslashes or "*" (so "/" cannot open a comment).
        bool plain = all_of(inner, [](unsigned char c) {
            return std::isalnum(c) || c == '.' || c == ',' || c == '%' || c == ' ' || c == '/' || c == '+' || c == '-';
        });
        if (known && plain) return v;
    }
    return std::string(fallback);
}

namespace {

// The home page's data. With `visit`, today's visits are written into
// "daily_html" from that fragment instead of listed as "daily_schedule".
json dashboard_context(core::Connection& db, std::string_view today_text, const web::App* app,
                       const web::RowTemplate* visit) {
    Ymd today = parse_date(today_text).value_or(Ymd{1970, 1, 1});

    // 1. The four newest customers.
    json contacts = recent_customers(db, today, app);
    // 2. The next five appointments from today on, completed ones included.
    json deals = upcoming_appointments(db, today_text, today, app);
    // 3. The figures, in one pass over the active appointments.
    //    The sums and counts over all time come from the running totals the
    //    database keeps. "From today on" is the total of this month and
    //    later, less this month's rows dated before today: a bounded look at
    //    one month, however long the history. (Dates compare as text, and a
    //    text sorts before today exactly when its first seven characters sort
    //    before today's month, or match it and the whole text sorts before.)
    const std::string month = std::string(today_text.substr(0, 7));
    auto figures = db.query_one(
        "SELECT (SELECT COALESCE(SUM(row_count), 0) FROM customer_totals WHERE is_deleted = 'N') AS total_contacts, "
        "       (SELECT COALESCE(SUM(row_count), 0) FROM appointment_totals WHERE is_deleted = 'N') "
        "           AS appointment_count, "
        "       (SELECT COALESCE(SUM(row_count), 0) FROM appointment_totals "
        "           WHERE status = 'Scheduled' AND is_deleted = 'N' AND month >= ?1) "
        "       - (SELECT COUNT(*) FROM appointments WHERE status = 'Scheduled' "
        "           AND appt_date >= ?1 AND appt_date < ?2 AND is_deleted = 'N') AS upcoming, "
        "       (SELECT COALESCE(SUM(price_micros), 0) FROM appointment_totals "
        "           WHERE status = 'Completed' AND is_deleted = 'N') AS completed_micros, "
        "       (SELECT COALESCE(SUM(price_micros), 0) FROM appointment_totals "
        "           WHERE status = 'Scheduled' AND is_deleted = 'N') AS scheduled_micros",
        month, std::string(today_text));
    std::int64_t total_contacts = (*figures)["total_contacts"].as_int();
    std::int64_t upcoming = (*figures)["upcoming"].as_int();
    std::int64_t appointment_count = (*figures)["appointment_count"].as_int();
    // 4. Today's visits.
    json daily;
    std::string daily_html;
    std::size_t daily_count = 0;
    if (visit) {
        static web::SizeHint daily_size;
        daily_size.reserve(daily_html);
        daily_count = write_todays_visits(db, today_text, *visit, daily_html);
        daily_size.remember(daily_html);
    } else {
        daily = todays_schedule(db, today_text, app);
        daily_count = daily.size();
    }
    json chart = takings_chart(db, today);

    json ctx = {
        {"stats",
         {{"total_contacts", total_contacts},
          {"active_deals", upcoming},
          {"pipeline_value", core::money_text(from_micros((*figures)["scheduled_micros"]))},
          {"closed_revenue", core::money_text(from_micros((*figures)["completed_micros"]))}}},
        {"activities", json::array()},
        {"today", std::string(today_text)},
        {"current_year", today.year},
    };

    // What the page's markup needs besides the figures and lists.
    ctx["today_text"] = long_date(today);
    ctx["has_contacts"] = !contacts.empty();
    ctx["has_deals"] = !deals.empty();
    ctx["has_daily_schedule"] = daily_count > 0;
    ctx["daily_count_text"] = daily_count == 1 ? std::string("1 visit") : fmt::format("{} visits", daily_count);
    // The lists are moved in (a braced list would copy them).
    ctx["contacts"] = std::move(contacts);
    ctx["deals"] = std::move(deals);
    if (visit)
        ctx["daily_html"] = std::move(daily_html);
    else
        ctx["daily_schedule"] = std::move(daily);
    ctx["takings_chart"] = std::move(chart);
    ctx["is_new_shop"] = total_contacts == 0 && appointment_count == 0;
    ctx["links"] = {
        {"new_appointment", link_to(app, "schedule.new_appointment")},
        {"schedule", link_to(app, "schedule.schedule")},
        {"new_customer", link_to(app, "customers.new_customer")},
        {"customers", link_to(app, "customers.customers")},
        {"reports", link_to(app, "reports.reports")},
        {"business_settings", link_to(app, "settings.settings_business")},
        {"help", link_to(app, "dashboard.help_page")},
    };
    return ctx;
}

}  // namespace

json _dashboard_context(core::Connection& db, std::string_view today_text, const web::App* app) {
    return dashboard_context(db, today_text, app, nullptr);
}

void register_dashboard(web::App& app) {
    app.group("dashboard")
        .get("dashboard", "/", web::login_required(dashboard))
        .get("help_page", "/help", web::login_required(help_page))
        .get("help_local", "/help/local", web::login_required(help_local))
        .get("brand_theme_css", "/branding/theme.css", brand_theme_css)
        .get("brand_logo", "/branding/logo", brand_logo)
        .get("api_stats", "/api/stats", web::login_required(api_stats))
        .get("print_invoice", "/invoice/<int:appt_id>", web::login_required(print_invoice));
}

}  // namespace wagbury::routes
