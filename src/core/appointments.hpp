// Appointments without the web layer: the appointment form parsed from the
// submitted fields, rows written with the lifetime-value bookkeeping, the
// look-ups of the detail page, the invoice, the schedule lists, the month
// calendar and the daily print.
//
// Bookkeeping. A customer's lifetime value includes the price of each of
// their Completed appointments. Money moves only when an appointment is
// saved as Completed (added) and when an edit replaces the old contribution
// with the new one (old out, never below 0; new in). Deleting never moves it.
//
// Dates and times are stored exactly as the form sends them and compared as
// text (YYYY-MM-DD, HH:MM).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db.hpp"

namespace wagbury::core {

// Every submitted field in order, names repeating (the `type` tick boxes).
using FormPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view DEFAULT_APPT_STATUS = "Scheduled";
inline constexpr std::int64_t DEFAULT_DURATION = 30;

// The values of the appointment form, as they are stored.
struct AppointmentValues {
    std::optional<std::int64_t> customer_id;
    std::string title;
    std::string appt_date;
    std::string appt_time;
    std::int64_t duration = DEFAULT_DURATION;
    std::string type;  // chosen type names joined by ","
    std::string location;
    std::string notes;
    std::string status{DEFAULT_APPT_STATUS};
    double price = 0;
    std::string remind_email = "N";
    std::string remind_sms = "N";
    std::string notify_email;  // "1" when a confirmation was asked for; not stored

    // The values as the form shows them again (customer_id as text, empty
    // for none).
    nlohmann::json to_json() const;
};

struct ParsedAppointment {
    AppointmentValues values;
    std::vector<std::string> errors;  // in order: title, date, time, status
};

// Reads the appointment form. Text is trimmed (status is taken as sent,
// "Scheduled" when absent). `type` values that are exactly one of
// `appt_types` are kept in the order sent, others dropped. A price or
// duration that is not a finite number falls back to 0 or 30 without a
// message. A customer id that is not a whole number counts as no customer.
// Errors: "Title is required.", "Date is required.", "Time is required.",
// "Invalid status.".
ParsedAppointment _parse_appointment_form(const FormPairs& form, const std::vector<std::string>& appt_types);

// The dog chosen on the form: a whole number, else none.
std::optional<std::int64_t> form_dog_id(const FormPairs& form);

// Inserts an appointment and, when it is Completed for a customer with a
// price above 0, adds the price to that customer's lifetime value. Runs in
// the caller's transaction; gives the new id.
std::int64_t insert_appointment(Connection& db, const AppointmentValues& v, std::optional<std::int64_t> dog_id);

// Updates all columns of the appointment `old` (its stored row) and moves
// the money: the old contribution (old status Completed, old customer, old
// price above 0) comes off the old customer, never below 0; the new one
// goes onto the new customer. Runs in the caller's transaction.
void update_appointment(Connection& db, const Row& old, const AppointmentValues& v, std::optional<std::int64_t> dog_id);

// The appointment with this id in any deletion state, or none.
std::optional<Row> get_appointment(Connection& db, std::int64_t appt_id);

// The active appointment with `customer_name` and `c_dog_name` (the name of
// its dog, else the customer's primary-dog name), or none.
std::optional<Row> _load_appt_with_customer(Connection& db, std::int64_t appt_id);

// The appointment in any deletion state with `customer_name`,
// `customer_email`, `customer_phone`, `customer_address` (street, city,
// state and zip joined by single blanks, trimmed) and `dog_label` (as
// c_dog_name above), for the invoice; or none.
std::optional<Row> _load_invoice_appt(Connection& db, std::int64_t appt_id);

// The context of appointment_form.html: `customers` (the contact list),
// `appt_types`, `appt_statuses`, `durations`, `customer_dogs` (customer id
// → [{id, name}]), `errors` (empty); then every member of `extras`
// (`form`, `action`, `appt_id`) added or replacing. Without `with_dog_map`
// `customer_dogs` stays empty, for a page that carries each customer's dogs
// on the customer's own row instead.
nlohmann::json _appt_form_ctx(Connection& db, const Rows& customers, const nlohmann::json& extras,
                              bool with_dog_map = true);

// ----------------------------------------------------------------- calendar

struct YearMonth {
    int year = 0;
    int month = 0;  // 1..12
};

// Days in the month (February of a leap year has 29).
int month_length(int year, int month);

// "YYYY-MM" with a four-digit year and a month 01..12, else none.
std::optional<YearMonth> parse_month_key(std::string_view text);
std::string month_key(YearMonth ym);
YearMonth previous_month(YearMonth ym);
YearMonth next_month(YearMonth ym);

// True when the text is a real calendar date written YYYY-MM-DD.
bool is_date_text(std::string_view text);

// One week: seven cells, Monday first; 0 for a day outside the month.
using CalendarWeek = std::array<int, 7>;

struct CalendarData {
    std::vector<CalendarWeek> weeks;            // 4 to 6 weeks
    std::map<std::string, Rows> appt_map;       // "YYYY-MM-DD" → that day's appointments, in the order given
};

// The month laid out in weeks, and the appointments grouped by their date.
CalendarData _build_calendar_data(int year, int month, const Rows& appointments);

// Every active appointment dated within the month (cancelled included), by
// date then time, to be read row by row: only `id`, `title`, `appt_date`,
// `appt_time`, `status` and `customer_name`.
SqlQuery month_appointments_query(YearMonth ym);

// The active appointments of the list views, with `customer_name` and
// `customer_company`, by date then time. `view` "upcoming" keeps those from
// `today` on, "past" those before it, anything else all of them. A
// non-empty `type_filter` keeps appointments having it as one whole type
// name (ASCII case ignored); a `status_filter` that is exactly one of
// APPT_STATUSES keeps that status, any other filters nothing.
// The query behind list_appointments, for reading its rows one by one.
SqlQuery appointment_list_query(std::string_view view, std::string_view type_filter, std::string_view status_filter,
                                std::string_view today);
Rows list_appointments(Connection& db, std::string_view view, std::string_view type_filter,
                       std::string_view status_filter, std::string_view today);

// One appointment of the daily print and its customer's recent completed
// visits (at most five, never the appointment itself).
struct DailyEntry {
    Row appt;
    Rows visits;
};

// The active, not cancelled appointments dated `date`, by time, each with
// its customer's contact details, primary dog and behaviour name.
std::vector<DailyEntry> daily_schedule(Connection& db, std::string_view date);
// Its statement (one parameter: the date), for pages that write the rows
// as they read them.
inline constexpr std::string_view DAILY_SCHEDULE_SQL =
    "SELECT a.id, a.title, a.appt_date, a.appt_time, a.type, a.status, a.price, a.duration, a.location, a.notes, "
    "       c.id AS customer_id, c.name AS customer_name, c.phone, c.email, "
    "       c.dog_name, c.dog_type, c.dog_photo, c.behavior_explanation, b.name AS behavior_name "
    "FROM appointments a "
    "LEFT JOIN customers c ON c.id = a.customer_id "
    "LEFT JOIN dog_behaviors b ON b.id = c.dog_behavior_id "
    "WHERE a.is_deleted = 'N' AND a.appt_date = ? AND a.status IS NOT 'Cancelled' "
    "ORDER BY a.appt_time, a.id";

// ----------------------------------------------------------------- display

// "2025-03-14" → "Fri, Mar 14, 2025"; text that is not a date is shown as stored.
std::string appt_date_text(std::string_view date);
// "2025-03-14" → "Friday, March 14, 2025"; otherwise as stored.
std::string appt_long_date_text(std::string_view date);
// "14:30" → "2:30 PM"; text that is not HH:MM is shown as stored.
std::string appt_time_text(std::string_view time);
// The same as a view: of a table built once for a valid time, else of
// `time` itself (so it lives as long as `time` does).
std::string_view appt_time_view(std::string_view time);
// 90 → "1 h 30 min"; empty for 0 or less.
std::string duration_text(std::int64_t minutes);
// "Bath,Clip" → "Bath, Clip".
std::string types_text(std::string_view stored);
// A stored price as the form's input shows it again ("42.5", "-5", "0").
std::string price_input_text(double price);

}  // namespace wagbury::core
