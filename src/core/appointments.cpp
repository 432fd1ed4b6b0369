/*
 * Parses the appointment form, writes appointment rows while keeping customers' lifetime value in
 * step, builds the look-ups and queries behind the detail, invoice, list, calendar and daily
 * pages, and formats dates, times, durations and prices for display. The form arrives as ordered
 * name/value pairs so repeated type ticks keep their order. Its parsed values feed
 * insert_appointment or update_appointment, which run in the caller's transaction. Calendar code
 * works on "YYYY-MM" and "YYYY-MM-DD" text checked by a local digit reader, with std::chrono
 * supplying weekdays and month lengths. The display helpers hand back stored text unchanged
 * whenever it does not parse.
 */
#include "core/appointments.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "core/customers.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace wagbury::core {

using nlohmann::json;

namespace {

// The first occurrence wins when a name repeats; none means the field was absent, which callers
// keep apart from an empty value.
std::optional<std::string> first_value(const FormPairs& form, std::string_view name) {
    for (const auto& [k, v] : form)
        if (k == name) return v;
    return std::nullopt;
}

bool is_appt_status(std::string_view s) {
    return std::find(APPT_STATUSES.begin(), APPT_STATUSES.end(), s) != APPT_STATUSES.end();
}

// A tick counts when it was sent with any value at all.
bool ticked(const FormPairs& form, std::string_view name) {
    auto v = first_value(form, name);
    return v && !v->empty();
}

// Trims before parsing, so blank or missing text gives none; other text gives whatever parse_int
// makes of it.
std::optional<std::int64_t> id_value(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    std::string t = trim(*text);
    if (t.empty()) return std::nullopt;
    return parse_int(t);
}

// The part of the contribution rule both saves share: only a Completed
// visit with a customer and a price above 0 counts.
bool contributes(std::string_view status, std::optional<std::int64_t> customer_id, double price) {
    // The customer test makes dereferencing customer_id safe for callers; a price of 0 or below
    // never counts.
    return status == "Completed" && customer_id && price > 0;
}

// "%" and "_" in a LIKE pattern stand for themselves.
std::string like_escape(std::string_view s) {
    // Example: "50%_off" becomes "50\%\_off", matched with ESCAPE '\'; a backslash is doubled the
    // same way.
    std::string out;
    for (char c : s) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Ends in a blank because callers append "WHERE" directly.
constexpr std::string_view LIST_SELECT =
    "SELECT a.*, c.name AS customer_name, c.company AS customer_company "
    "FROM appointments a LEFT JOIN customers c ON c.id = a.customer_id ";

}  // namespace

// customer_id goes back as text, empty for none; price stays a number.
json AppointmentValues::to_json() const {
    return {{"customer_id", customer_id ? std::to_string(*customer_id) : std::string()},
            {"title", title},
            {"appt_date", appt_date},
            {"appt_time", appt_time},
            {"duration", duration},
            {"type", type},
            {"location", location},
            {"notes", notes},
            {"status", status},
            {"price", price},
            {"remind_email", remind_email},
            {"remind_sms", remind_sms},
            {"notify_email", notify_email}};
}

ParsedAppointment _parse_appointment_form(const FormPairs& form, const std::vector<std::string>& appt_types) {
    ParsedAppointment out;
    AppointmentValues& v = out.values;
    // A missing field reads as "" and then trims to "".
    auto text = [&](std::string_view name) { return trim(first_value(form, name).value_or("")); };
    v.title = text("title");
    v.appt_date = text("appt_date");
    v.appt_time = text("appt_time");
    v.location = text("location");
    v.notes = text("notes");
    v.customer_id = id_value(first_value(form, "customer_id"));

    // Only names in appt_types are kept. Example: ticks "Bath", "Spa", "Clip" with types {Bath,
    // Clip} store "Bath,Clip".
    std::vector<std::string> types;
    for (const auto& [k, value] : form)
        if (k == "type" && std::find(appt_types.begin(), appt_types.end(), value) != appt_types.end())
            types.push_back(value);
    v.type = join(types, ",");

    // Status is not trimmed; an absent one becomes Scheduled, and any other value is checked
    // against APPT_STATUSES below.
    v.status = first_value(form, "status").value_or(std::string(DEFAULT_APPT_STATUS));
    // A blank price leaves 0; text parse_decimal rejects also gives 0.
    if (auto p = first_value(form, "price"); p && !trim(*p).empty()) v.price = parse_decimal(*p).value_or(0);
    // An absent duration keeps the default of 30, and unparsable text falls back to 30 too.
    if (auto d = first_value(form, "duration")) v.duration = parse_int(*d).value_or(DEFAULT_DURATION);

    v.remind_email = ticked(form, "remind_email") ? "Y" : "N";
    v.remind_sms = ticked(form, "remind_sms") ? "Y" : "N";
    // Only "1" or ""; insert and update never write it.
    v.notify_email = ticked(form, "notify_email") ? "1" : "";

    // All four checks run and every error is collected, while the values stay filled so the form
    // can be shown again.
    if (v.title.empty()) out.errors.emplace_back("Title is required.");
    if (v.appt_date.empty()) out.errors.emplace_back("Date is required.");
    if (v.appt_time.empty()) out.errors.emplace_back("Time is required.");
    if (!is_appt_status(v.status)) out.errors.emplace_back("Invalid status.");
    return out;
}

std::optional<std::int64_t> form_dog_id(const FormPairs& form) { return id_value(first_value(form, "dog_id")); }

std::int64_t insert_appointment(Connection& db, const AppointmentValues& v, std::optional<std::int64_t> dog_id) {
    db.execute(
        "INSERT INTO appointments (customer_id, title, appt_date, appt_time, duration, type, location, notes, "
        "status, price, dog_id, remind_email, remind_sms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        v.customer_id, v.title, v.appt_date, v.appt_time, v.duration, v.type, v.location, v.notes, v.status, v.price,
        dog_id, v.remind_email, v.remind_sms);
    // Taken straight after the insert, before adjust_lifetime_value runs any statement of its own.
    std::int64_t id = db.last_insert_id();
    if (contributes(v.status, v.customer_id, v.price)) adjust_lifetime_value(db, *v.customer_id, v.price);
    return id;
}

void update_appointment(Connection& db, const Row& old, const AppointmentValues& v, std::optional<std::int64_t> dog_id) {
    db.execute(
        "UPDATE appointments SET customer_id = ?, title = ?, appt_date = ?, appt_time = ?, duration = ?, type = ?, "
        "location = ?, notes = ?, status = ?, price = ?, dog_id = ?, remind_email = ?, remind_sms = ? WHERE id = ?",
        v.customer_id, v.title, v.appt_date, v.appt_time, v.duration, v.type, v.location, v.notes, v.status, v.price,
        dog_id, v.remind_email, v.remind_sms, old["id"].as_int());

    // The old side comes from the row passed in, read before this update. Example: Completed at 50
    // for customer 7 edited to 60 moves −50 then +60; edited to Scheduled, only −50.
    std::optional<std::int64_t> old_customer = old["customer_id"].opt_int();
    double old_price = old["price"].as_double(0);
    // adjust_lifetime_value keeps the total at 0 or above.
    if (contributes(old["status"].text(), old_customer, old_price)) adjust_lifetime_value(db, *old_customer, -old_price);
    if (contributes(v.status, v.customer_id, v.price)) adjust_lifetime_value(db, *v.customer_id, v.price);
}

std::optional<Row> get_appointment(Connection& db, std::int64_t appt_id) {
    return db.query_one("SELECT * FROM appointments WHERE id = ?", appt_id);
}

// Active appointments only; the dog name falls back to the customer's primary-dog name when the
// appointment has no dog.
std::optional<Row> _load_appt_with_customer(Connection& db, std::int64_t appt_id) {
    return db.query_one(
        "SELECT a.*, c.name AS customer_name, COALESCE(d.dog_name, c.dog_name) AS c_dog_name "
        "FROM appointments a "
        "LEFT JOIN customers c ON c.id = a.customer_id "
        "LEFT JOIN dogs d ON d.id = a.dog_id "
        "WHERE a.id = ? AND a.is_deleted = 'N'",
        appt_id);
}

// No is_deleted filter, so the invoice opens for deleted appointments too; missing address parts
// become '' and trim cuts only the ends.
std::optional<Row> _load_invoice_appt(Connection& db, std::int64_t appt_id) {
    return db.query_one(
        "SELECT a.*, c.name AS customer_name, c.email AS customer_email, c.phone AS customer_phone, "
        "       trim(COALESCE(c.address_street, '') || ' ' || COALESCE(c.address_city, '') || ' ' || "
        "            COALESCE(c.address_state, '') || ' ' || COALESCE(c.address_zip, '')) AS customer_address, "
        "       COALESCE(d.dog_name, c.dog_name) AS dog_label "
        "FROM appointments a "
        "LEFT JOIN customers c ON c.id = a.customer_id "
        "LEFT JOIN dogs d ON d.id = a.dog_id "
        "WHERE a.id = ?",
        appt_id);
}

// Extras are merged last, so they can replace any default such as errors; extras that are not an
// object are ignored.
json _appt_form_ctx(Connection& db, const Rows& customers, const json& extras, bool with_dog_map) {
    json customer_list = json::array();
    for (const auto& c : customers) customer_list.push_back(c.to_json());
    json types = json::array();
    for (const auto& t : get_appt_types(db)) types.push_back(t);
    json statuses = json::array();
    for (auto s : APPT_STATUSES) statuses.push_back(s);
    json durations = json::array();
    for (int d : DURATIONS) durations.push_back(d);
    json dogs = json::object();
    if (with_dog_map) {
        // Customer ids become text keys because JSON object keys are strings.
        for (const auto& [customer_id, choices] : _get_customer_dogs_map(db)) {
            json list = json::array();
            for (const auto& dog : choices) list.push_back({{"id", dog.id}, {"name", dog.name}});
            dogs[std::to_string(customer_id)] = std::move(list);
        }
    }
    json ctx = {{"customers", std::move(customer_list)},
                {"appt_types", std::move(types)},
                {"appt_statuses", std::move(statuses)},
                {"durations", std::move(durations)},
                {"customer_dogs", std::move(dogs)},
                {"errors", json::array()}};
    if (extras.is_object())
        for (const auto& [k, v] : extras.items()) ctx[k] = v;
    return ctx;
}

// ----------------------------------------------------------------- calendar

namespace {

// Builds the date without checking it; callers test ok() or pass parts already known to be valid.
std::chrono::year_month_day ymd_of(int year, int month, int day) {
    return {std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
            std::chrono::day(static_cast<unsigned>(day))};
}

// ASCII digits only, no sign or blanks; empty text gives none. Callers pass two or four
// characters, so the value cannot overflow.
std::optional<int> digits(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace

// Example: February 2024 gives 29 and February 2023 gives 28.
int month_length(int year, int month) {
    std::chrono::year_month_day_last last{std::chrono::year(year),
                                          std::chrono::month_day_last(std::chrono::month(static_cast<unsigned>(month)))};
    return static_cast<int>(static_cast<unsigned>(last.day()));
}

std::optional<YearMonth> parse_month_key(std::string_view text) {
    // Example: "2025-3" fails the length test; "0000-05" fails the year check.
    if (text.size() != 7 || text[4] != '-') return std::nullopt;
    auto y = digits(text.substr(0, 4)), m = digits(text.substr(5, 2));
    if (!y || !m || *y < 1 || *m < 1 || *m > 12) return std::nullopt;
    return YearMonth{*y, *m};
}

std::string month_key(YearMonth ym) { return fmt::format("{:04}-{:02}", ym.year, ym.month); }

// Wraps the year: 2025-01 gives 2024-12, and next_month of 2024-12 gives 2025-01.
YearMonth previous_month(YearMonth ym) { return ym.month == 1 ? YearMonth{ym.year - 1, 12} : YearMonth{ym.year, ym.month - 1}; }

YearMonth next_month(YearMonth ym) { return ym.month == 12 ? YearMonth{ym.year + 1, 1} : YearMonth{ym.year, ym.month + 1}; }

bool is_date_text(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    auto y = digits(text.substr(0, 4)), m = digits(text.substr(5, 2)), d = digits(text.substr(8, 2));
    if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1) return false;
    // ok() rejects days past the month's end, such as 2025-02-30.
    return ymd_of(*y, *m, *d).ok();
}

// Example: 1 March 2025 is a Saturday (ISO 6), so it lands in column 5 after five empty cells;
// days 31 leave six weeks, the last holding only 31.
CalendarData _build_calendar_data(int year, int month, const Rows& appointments) {
    CalendarData out;
    // ISO weekday of the 1st: Monday 1 .. Sunday 7; the first week has that
    // many cells minus one left empty before it.
    unsigned first = std::chrono::weekday(std::chrono::sys_days(ymd_of(year, month, 1))).iso_encoding();
    int days = month_length(year, month);
    CalendarWeek week{};
    int column = static_cast<int>(first) - 1;
    for (int day = 1; day <= days; ++day) {
        week[static_cast<std::size_t>(column)] = day;
        if (++column == 7) {
            out.weeks.push_back(week);
            week = CalendarWeek{};
            column = 0;
        }
    }
    // A full week was already pushed when the column wrapped to 0; only a partly filled last week
    // is pushed here.
    if (column != 0) out.weeks.push_back(week);

    // Keyed by the stored appt_date text; each day's rows keep the order of `appointments`.
    for (const auto& a : appointments) out.appt_map[a["appt_date"].text()].push_back(a);
    return out;
}

SqlQuery month_appointments_query(YearMonth ym) {
    // Only what a calendar cell shows: a busy month holds well over a
    // thousand visits.
    SqlQuery q;
    q.sql = "SELECT a.id, a.title, a.appt_date, a.appt_time, a.status, c.name AS customer_name "
            "FROM appointments a LEFT JOIN customers c ON c.id = a.customer_id "
            "WHERE a.is_deleted = 'N' AND a.appt_date >= ? AND a.appt_date <= ? "
            "ORDER BY a.appt_date, a.appt_time";
    // Example: 2025-02 gives "2025-02-01" to "2025-02-28"; zero-padded text makes the text
    // comparison match date order.
    q.params = {fmt::format("{}-01", month_key(ym)), fmt::format("{}-{:02}", month_key(ym), month_length(ym.year, ym.month))};
    return q;
}

// Each filter appends its condition and its parameter together, so placeholders and params stay in
// the same order.
SqlQuery appointment_list_query(std::string_view view, std::string_view type_filter, std::string_view status_filter,
                                std::string_view today) {
    SqlQuery q;
    std::string where = "a.is_deleted = 'N'";
    if (view == "upcoming") {
        where += " AND a.appt_date >= ?";
        q.params.emplace_back(std::string(today));
    } else if (view == "past") {
        where += " AND a.appt_date < ?";
        q.params.emplace_back(std::string(today));
    }
    if (!type_filter.empty()) {
        where += " AND (',' || COALESCE(a.type, '') || ',') LIKE ? ESCAPE '\\'";
        q.params.emplace_back("%," + like_escape(type_filter) + ",%");
    }
    // A status not in APPT_STATUSES, empty included, adds no condition.
    if (is_appt_status(status_filter)) {
        where += " AND a.status = ?";
        q.params.emplace_back(std::string(status_filter));
    }
    q.sql = std::string(LIST_SELECT) + "WHERE " + where + " ORDER BY a.appt_date, a.appt_time";
    // Shares the WHERE text and params with sql; it needs no join because the conditions use only
    // `a`.
    q.count_sql = "SELECT COUNT(*) FROM appointments a WHERE " + where;
    return q;
}

Rows list_appointments(Connection& db, std::string_view view, std::string_view type_filter,
                       std::string_view status_filter, std::string_view today) {
    SqlQuery q = appointment_list_query(view, type_filter, status_filter, today);
    return db.query_params(q.sql, q.params);
}

// One extra query per row for past visits, passing the appointment's own id; a row without a
// customer gets no visits.
std::vector<DailyEntry> daily_schedule(Connection& db, std::string_view date) {
    Rows rows = db.query(DAILY_SCHEDULE_SQL, std::string(date));
    std::vector<DailyEntry> out;
    out.reserve(rows.size());
    for (auto& r : rows) {
        Rows visits;
        if (auto customer = r["customer_id"].opt_int())
            visits = _fetch_past_visits(db, *customer, 5, r["id"].as_int());
        out.push_back({std::move(r), std::move(visits)});
    }
    return out;
}

// ----------------------------------------------------------------- display

namespace {

// ISO order, Monday first, so a weekday's ISO number minus one is its index.
constexpr std::array<std::string_view, 7> WEEKDAYS = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                      "Friday", "Saturday", "Sunday"};

// Assumes the date already passed is_date_text; the parts are dereferenced unchecked.
std::string_view weekday_of(std::string_view date) {
    auto y = digits(date.substr(0, 4)), m = digits(date.substr(5, 2)), d = digits(date.substr(8, 2));
    unsigned iso = std::chrono::weekday(std::chrono::sys_days(ymd_of(*y, *m, *d))).iso_encoding();
    return WEEKDAYS[iso - 1];
}

}  // namespace

std::string appt_date_text(std::string_view date) {
    if (!is_date_text(date)) return std::string(date);
    // MONTH_NAMES is indexed directly by the month number; the abbreviations are the first three
    // letters.
    int m = *digits(date.substr(5, 2)), d = *digits(date.substr(8, 2));
    return fmt::format("{}, {} {}, {}", weekday_of(date).substr(0, 3), MONTH_NAMES[static_cast<std::size_t>(m)].substr(0, 3),
                       d, date.substr(0, 4));
}

std::string appt_long_date_text(std::string_view date) {
    if (!is_date_text(date)) return std::string(date);
    int m = *digits(date.substr(5, 2)), d = *digits(date.substr(8, 2));
    return fmt::format("{}, {} {}, {}", weekday_of(date), MONTH_NAMES[static_cast<std::size_t>(m)], d, date.substr(0, 4));
}

std::string appt_time_text(std::string_view time) {
    if (time.size() != 5 || time[2] != ':') return std::string(time);
    auto h = digits(time.substr(0, 2)), m = digits(time.substr(3, 2));
    if (!h || !m || *h > 23 || *m > 59) return std::string(time);
    // "9:05 AM": built by hand, as a busy month's calendar asks for this
    // well over a thousand times.
    const int hour = static_cast<int>((*h + 11) % 12 + 1), minute = static_cast<int>(*m);
    std::string out;
    out.reserve(8);
    if (hour >= 10) out += static_cast<char>('0' + hour / 10);
    out += static_cast<char>('0' + hour % 10);
    out += ':';
    out += static_cast<char>('0' + minute / 10);
    out += static_cast<char>('0' + minute % 10);
    out += *h < 12 ? " AM" : " PM";
    return out;
}

std::string_view appt_time_view(std::string_view time) {
    // Built once, on the first call, from appt_time_text: 1440 entries indexed by h × 60 + m, so
    // "14:30" reads entry 870, "2:30 PM".
    static const std::vector<std::string> by_minute = [] {
        std::vector<std::string> t;
        t.reserve(24 * 60);
        for (int minute = 0; minute < 24 * 60; ++minute)
            t.push_back(appt_time_text(fmt::format("{:02}:{:02}", minute / 60, minute % 60)));
        return t;
    }();
    if (time.size() != 5 || time[2] != ':') return time;
    auto h = digits(time.substr(0, 2)), m = digits(time.substr(3, 2));
    if (!h || !m || *h > 23 || *m > 59) return time;
    return by_minute[static_cast<std::size_t>(*h * 60 + *m)];
}

// Example: 90 gives "1 h 30 min", 120 gives "2 h" and 45 gives "45 min".
std::string duration_text(std::int64_t minutes) {
    if (minutes <= 0) return {};
    // By hand rather than with fmt: lists call this once a row.
    std::string out;
    if (minutes >= 60) {
        out += std::to_string(minutes / 60);
        out += " h";
        if (minutes % 60 == 0) return out;
        out += ' ';
    }
    out += std::to_string(minutes % 60);
    out += " min";
    return out;
}

std::string types_text(std::string_view stored) {
    std::vector<std::string> names;
    // Blank pieces are dropped: ",Bath,,Clip " gives "Bath, Clip".
    for (const auto& t : split(stored, ','))
        if (auto name = trim(t); !name.empty()) names.push_back(name);
    return join(names, ", ");
}

std::string price_input_text(double price) {
    // "{}" gives the shortest text that reads back as the same double; exponent forms such as
    // 1e+20 are replaced by fixed two-decimal text.
    std::string s = fmt::format("{}", price);
    if (s.find_first_of("eE") != std::string::npos) s = fmt::format("{:.2f}", price);
    return s;
}

}  // namespace wagbury::core
