// The schedule pages: the appointment lists and the month calendar, the
// appointment form (book and edit), the detail page, delete, and the day
// sheet printed for the grooming room. The data work is in
// core/appointments.cpp; this file reads the request, shapes the values for
// the templates and answers.
#include <algorithm>
#include <array>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/appointments.hpp"
#include "core/constants.hpp"
#include "core/customers.hpp"
#include "core/db.hpp"
#include "core/money.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "routes/routes.hpp"
#include "routes/shared.hpp"
#include "web/app.hpp"
#include "web/auth.hpp"
#include "web/row_template.hpp"

namespace wagbury::routes {

using nlohmann::json;
using web::Request;
using web::Response;

namespace {

// The calendar's column headings, Monday first, passed to the page as cal_weekdays.
constexpr std::string_view WEEKDAY_HEADINGS[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// The list views offered as tabs, in order; any other `view` value lists
// every appointment like "all".
struct ViewTab {
    std::string_view view;
    std::string_view label;
};
// Tabs in display order; view_tabs marks the one that matches the request's view.
constexpr ViewTab VIEW_TABS[] = {
    {"upcoming", "Upcoming"}, {"past", "Past"}, {"all", "All"}, {"calendar", "Calendar"}};

// Today's local date as YYYY-MM-DD.
std::string local_today() { return core::_now_str().substr(0, 10); }

// Shorthand for web::url_for with an optional map of parameters.
std::string url(Request& req, std::string_view endpoint, const std::map<std::string, std::string>& params = {}) {
    return web::url_for(req, endpoint, params);
}

// Gives empty text instead of a link when the endpoint is not registered, so a page can leave out
// links to route groups the application lacks.
std::string optional_url(Request& req, std::string_view endpoint, const std::map<std::string, std::string>& params = {}) {
    return req.app->has_endpoint(endpoint) ? web::url_for(req, endpoint, params) : std::string();
}

// An appointment row with what the pages show besides the stored values.
json appointment_json(Request& req, const core::Row& a) {
    // Starts from every stored column and adds texts and links under `display`. Columns the row
    // may lack (customer_id, type, price, duration) give empty text.
    json j = a.to_json();
    std::string id = a["id"].text();
    std::string customer_id = a.has("customer_id") ? a["customer_id"].text() : std::string();
    j["display"] = {
        {"date_text", core::appt_date_text(a["appt_date"].text())},
        {"time_text", core::appt_time_text(a["appt_time"].text())},
        {"type_text", a.has("type") ? core::types_text(a["type"].text()) : std::string()},
        {"price_text", a.has("price") ? core::money_text(a["price"].as_double(), 2) : std::string()},
        {"duration_text", a.has("duration") ? core::duration_text(a["duration"].as_int()) : std::string()},
        {"view_url", url(req, "schedule.view_appointment", {{"appt_id", id}})},
        {"edit_url", url(req, "schedule.edit_appointment", {{"appt_id", id}})},
        {"invoice_url", optional_url(req, "dashboard.print_invoice", {{"appt_id", id}})},
        {"customer_url", customer_id.empty() ? std::string()
                                             : url(req, "customers.view_customer", {{"customer_id", customer_id}})},
    };
    // The types as separate tags.
    json tags = json::array();
    // Split on commas, trimmed, with empties dropped: "Bath, Nails," gives ["Bath", "Nails"].
    for (const auto& t : core::split(a.has("type") ? a["type"].text() : std::string(), ','))
        if (auto name = core::trim(t); !name.empty()) tags.push_back(name);
    j["display"]["types"] = std::move(tags);
    return j;
}

// ------------------------------------------------------------ schedule page

// The names the rows of the schedule list use, in the order they are filled.
const std::vector<std::string> LIST_ROW_FIELDS = {
    "id",    "customer_id",   "display.is_today", "display.date_text", "display.time_text",
    "display.duration_text", "title", "location", "customer_name", "customer_company",
    "display.types", "status", "display.price_text"};

// Column positions looked up once per request by name, so the row callback reads each row by
// index.
struct ListColumns {
    int id, customer_id, date, time, duration, title, location, customer_name, customer_company, type, status, price;
};

// A view that is not one of the tabs marks the All tab active, so view=foo lights "All".
json view_tabs(Request& req, std::string_view view) {
    bool known = false;
    for (const auto& t : VIEW_TABS) known = known || t.view == view;
    json tabs = json::array();
    for (const auto& t : VIEW_TABS) {
        bool active = t.view == view || (!known && t.view == "all");
        tabs.push_back({{"label", t.label},
                        {"url", url(req, "schedule.schedule", {{"view", std::string(t.view)}})},
                        {"active", active}});
    }
    return tabs;
}

// The fields of one calendar entry, in the order appt_chip names them.
const std::vector<std::string> CHIP_FIELDS = {"id", "status", "time_text", "title", "customer_name"};
// The fields of one day of the month, in the order cal_day names them.
const std::vector<std::string> DAY_FIELDS = {"date", "is_today", "date_label", "day", "appts_html"};

// The size of the last month's days as written.
web::SizeHint days_size;

// Builds the calendar view's variables. The month comes from ?month=, else from today's month,
// else January 1970 if even today cannot be parsed.
json calendar_context(Request& req, const std::string& today) {
    auto parsed = core::parse_month_key(req.args.get_or("month"));
    core::YearMonth ym = parsed.value_or(core::parse_month_key(today.substr(0, 7)).value_or(core::YearMonth{1970, 1}));
    core::CalendarData cal = core::_build_calendar_data(ym.year, ym.month, {});

    // The month's days are written straight into the page's markup, in
    // order (schedule.html's cal_blank and cal_day), each with its visits
    // (appt_chip) as they are read: the rows come by date, so each day
    // takes the rows up to its own date. A busy month holds well over a
    // thousand visits: no data tree, no per-day copies.
    auto chip = req.app->fragment("schedule.html", "appt_chip", CHIP_FIELDS);
    auto day_cell = req.app->fragment("schedule.html", "cal_day", DAY_FIELDS);
    auto blank = req.app->fragment("schedule.html", "cal_blank", {});
    const std::string month = core::month_key(ym);
    std::string days, chips;
    // days_size lives for the whole program, so this reserves from the size the previous calendar
    // reached. The size is recorded again after writing.
    days_size.reserve(days);
    std::size_t count = 0;
    {
        // The cursor lives only in this inner scope and is closed before the rest of the context
        // is built.
        core::SqlQuery q = core::month_appointments_query(ym);
        core::RowCursor cursor(q.sql, q.params);
        auto& st = cursor.statement();
        const int c_id = st.column_index("id"), c_title = st.column_index("title"), c_date = st.column_index("appt_date"),
                  c_time = st.column_index("appt_time"), c_status = st.column_index("status"),
                  c_customer = st.column_index("customer_name");
        // The day of the month of the row at hand: 0 for a text that is not
        // a date (skipped), 32 once the rows are done.
        auto row_day = [&](bool more) {
            // 32 is above every day of a month, so once the rows are done the inner loop below
            // never runs again.
            if (!more) return 32;
            std::string_view date = st.column_text(c_date);
            // Reads the day from characters 8 and 9 of YYYY-MM-DD, so a date ending "-07" gives 7.
            // A shorter text gives 0.
            int day = date.size() >= 10 ? (date[8] - '0') * 10 + (date[9] - '0') : 0;
            return day >= 1 && day <= 31 ? day : 0;
        };
        // Primes the cursor with the first row's day before any cell is drawn.
        int next = row_day(cursor.step());
        std::array<std::string_view, 5> chip_values;
        std::array<std::string_view, 5> day_values;
        for (const auto& week : cal.weeks) {
            for (int day : week) {
                // A 0 in a week marks a padding cell before the month's first day or after its
                // last.
                if (day == 0) {
                    blank->render(std::span<const std::string_view>(), days);
                    continue;
                }
                chips.clear();
                // Consumes every row dated up to this day, drawing chips only for this day's rows
                // and passing over day-0 rows. With rows on days 3, 3 and 5: days 1 and 2 take
                // none, and day 3 draws two chips and leaves next at 5.
                for (; next <= day; next = row_day(cursor.step())) {
                    if (next != day) continue;
                    chip_values[0] = st.column_text(c_id);
                    chip_values[1] = st.column_text(c_status);
                    chip_values[2] = core::appt_time_view(st.column_text(c_time));
                    chip_values[3] = st.column_text(c_title);
                    chip_values[4] = st.column_text(c_customer);
                    chip->render(chip_values, chips);
                    // Counts chips drawn, which is what count_text reports.
                    ++count;
                }
                const std::string date = fmt::format("{}-{:02}", month, day);
                const std::string label = core::appt_long_date_text(date), number = std::to_string(day);
                // These views point into date, label, number and chips, which all stay alive until
                // day_cell has rendered. "Y" marks today.
                day_values = {date, date == today ? "Y" : "", label, number, chips};
                day_cell->render(day_values, days);
            }
        }
    }
    days_size.remember(days);

    json weekdays = json::array();
    for (auto w : WEEKDAY_HEADINGS) weekdays.push_back(w);

    std::string prev = core::month_key(core::previous_month(ym));
    std::string next = core::month_key(core::next_month(ym));
    // today's first seven characters are its month key, the same shape month_key gives, which
    // is_this_month compares against.
    std::string this_month = today.substr(0, 7);
    return {{"cal_year", ym.year},
            {"cal_month", ym.month},
            {"cal_month_name", core::MONTH_NAMES[static_cast<std::size_t>(ym.month)]},
            {"cal_days_html", std::move(days)},
            {"cal_weekdays", std::move(weekdays)},
            {"prev_month", prev},
            {"next_month", next},
            {"prev_url", url(req, "schedule.schedule", {{"view", "calendar"}, {"month", prev}})},
            {"next_url", url(req, "schedule.schedule", {{"view", "calendar"}, {"month", next}})},
            {"this_month_url", url(req, "schedule.schedule", {{"view", "calendar"}, {"month", this_month}})},
            {"is_this_month", core::month_key(ym) == this_month},
            {"count_text", count == 1 ? std::string("1 appointment this month")
                                      : fmt::format("{} appointments this month", count)}};
}

// Settings and types are read in one unit. The calendar view then returns early, and the list
// views stream their rows through render_list.
Response schedule(Request& req) {
    std::string view = req.args.get_or("view", "upcoming");
    std::string today = local_today();
    bool reminder_enabled = false;
    std::string hours_before;
    std::vector<std::string> types;
    core::read_unit([&](core::Connection& db) {
        // Any stored value other than exactly "1" counts as reminders off.
        reminder_enabled = core::get_setting(db, "reminder_enabled", "0") == "1";
        hours_before = core::get_setting(db, "reminder_hours_before", "24");
        types = core::get_appt_types(db);
    });

    json statuses = json::array();
    for (auto s : core::APPT_STATUSES) statuses.push_back(s);
    json ctx = {{"view", view},
                {"today", today},
                {"appt_types", types},
                {"appt_statuses", statuses},
                {"reminder_enabled", reminder_enabled},
                {"reminder_hours_before", hours_before},
                {"tabs", view_tabs(req, view)},
                {"new_url", url(req, "schedule.new_appointment")},
                {"print_today_url", url(req, "schedule.daily_schedule_print", {{"date", today}})},
                {"page_title", "Schedule"}};
    // The manual reminder run is offered to administrators once it exists.
    const auto& user = web::get_current_user(req);
    // Offered only to administrators, and only when the reminder endpoint is registered; otherwise
    // the link is empty.
    ctx["reminder_run_url"] = user && user->role == "admin"
                                  ? optional_url(req, "schedule.send_appointment_reminders")
                                  : std::string();

    if (view == "calendar") {
        // Moved in, not copied: the days' markup is most of the page.
        json cal = calendar_context(req, today);
        for (auto& [key, value] : cal.items()) ctx[key] = std::move(value);
        ctx["is_calendar"] = true;
        ctx["type_filter"] = "";
        ctx["status_filter"] = "";
        ctx["appointments"] = json::array();
        ctx["customers"] = json::array();
        return web::render(req, "schedule.html", std::move(ctx));
    }

    std::string type_filter = req.args.get_or("type");
    std::string status_filter = req.args.get_or("status");
    // Past visits run to hundreds of thousands over the years: they are read
    // and written out one by one, in one snapshot with their count.
    core::SqlQuery query = core::appointment_list_query(view, type_filter, status_filter, today);
    // Shared so the cursor lives as long as the row callback below, however long render_list keeps
    // it.
    auto cursor = std::make_shared<core::RowCursor>(query.sql, query.params);
    // Counted on the cursor's own connection and query parameters, so the number shown matches the
    // rows written.
    std::int64_t count = cursor->db().scalar_params(query.count_sql, query.params).as_int();
    // Only a status from APPT_STATUSES makes the list count as filtered; any other status text
    // does not.
    bool status_known =
        std::find(core::APPT_STATUSES.begin(), core::APPT_STATUSES.end(), status_filter) != core::APPT_STATUSES.end();
    json type_options = json::array();
    bool type_listed = type_filter.empty();
    for (const auto& t : types) {
        type_listed = type_listed || t == type_filter;
        type_options.push_back({{"name", t}, {"selected", t == type_filter}});
    }
    // A filter for a type no longer offered still shows what it filters by.
    if (!type_listed) type_options.push_back({{"name", type_filter}, {"selected", true}});
    json status_options = json::array();
    for (auto s : core::APPT_STATUSES) status_options.push_back({{"name", s}, {"selected", s == status_filter}});

    bool filtered = !type_filter.empty() || status_known;
    std::string noun = view == "upcoming" ? "upcoming appointment" : view == "past" ? "past appointment" : "appointment";
    // A count of 1 gives "1 upcoming appointment" and 3 gives "3 upcoming appointments". Views
    // other than upcoming and past use plain "appointment".
    ctx["count_text"] = fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
    ctx["has_appointments"] = count > 0;
    ctx["type_filter"] = type_filter;
    ctx["status_filter"] = status_filter;
    ctx["type_options"] = std::move(type_options);
    ctx["status_options"] = std::move(status_options);
    ctx["filtered"] = filtered;
    ctx["clear_filters_url"] = url(req, "schedule.schedule", {{"view", view}});
    ctx["is_calendar"] = false;
    ctx["is_past"] = view == "past";
    ctx["is_upcoming"] = view == "upcoming";

    auto& st = cursor->statement();
    const ListColumns c{st.column_index("id"),       st.column_index("customer_id"),  st.column_index("appt_date"),
                        st.column_index("appt_time"), st.column_index("duration"),     st.column_index("title"),
                        st.column_index("location"), st.column_index("customer_name"), st.column_index("customer_company"),
                        st.column_index("type"),     st.column_index("status"),       st.column_index("price")};
    // The callback fills one row's values in LIST_ROW_FIELDS order and returns false when the
    // cursor runs out, which ends the list.
    return req.app->render_list(
        req, "schedule.html", "appointments", LIST_ROW_FIELDS, std::move(ctx),
        [cursor, c, today](std::vector<std::string>& v) {
            if (!cursor->step()) return false;
            auto& row = cursor->statement();
            std::string_view date = row.column_text(c.date);
            v[0] = row.column_text(c.id);
            v[1] = row.column_text(c.customer_id);
            // "1" marks rows whose YYYY-MM-DD text equals today's.
            v[2] = date == today ? "1" : "";
            v[3] = core::appt_date_text(date);
            v[4] = core::appt_time_text(row.column_text(c.time));
            v[5] = core::duration_text(row.column_int(c.duration));
            v[6] = row.column_text(c.title);
            v[7] = row.column_text(c.location);
            v[8] = row.column_text(c.customer_name);
            v[9] = row.column_text(c.customer_company);
            // Type names share one field, trimmed, without empties, and joined by RowTemplate's
            // item separator.
            for (const auto& t : core::split(row.column_text(c.type), ','))
                if (auto name = core::trim(t); !name.empty()) {
                    if (!v[10].empty()) v[10] += web::RowTemplate::ITEM_SEPARATOR;
                    v[10] += name;
                }
            v[11] = row.column_text(c.status);
            v[12] = core::money_text(row.column_double(c.price), 2);
            return true;
        });
}

// ------------------------------------------------------------ the form

// Which field each form error belongs to, so the page can mark it.
std::string error_field(std::string_view message) {
    // The texts must equal the parser's messages exactly. Any other message gets no field mark.
    if (message == "Title is required.") return "title";
    if (message == "Date is required.") return "appt_date";
    if (message == "Time is required.") return "appt_time";
    if (message == "Invalid status.") return "status";
    return {};
}

// Form values arrive as text when posted and as numbers from a stored row. Both come back as text
// (45 gives "45"); anything else, such as null, gives empty text.
std::string json_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    if (v.is_number_float()) return fmt::format("{}", v.get<double>());
    return {};
}

// Renders appointment_form.html. `extras` holds `form`, `action`, `errors`
// and, on edit, `appt_id`; `dog_id` is the dog to preselect (empty for none).
//
// A long-running shop has tens of thousands of customers, so the page does
// not list them: the customer field searches them as the owner types
// (customers.customer_choices), and the page carries only the chosen
// customer's contact details and bookable dogs.
Response render_appt_form(Request& req, json extras, const std::string& dog_id) {
    json ctx;
    std::optional<core::Row> chosen_row;
    // Extras that are not an object give an empty form, so every field reads as empty.
    const json form_in = extras.is_object() ? extras.value("form", json::object()) : json::object();
    const std::string customer_id = form_in.contains("customer_id") ? json_text(form_in["customer_id"]) : std::string();
    core::read_unit([&](core::Connection& db) {
        // ctx starts from _appt_form_ctx. Only a customer id that parses as a number is looked up,
        // in the same read.
        ctx = core::_appt_form_ctx(db, {}, extras, false);
        if (auto id = core::parse_int(customer_id)) chosen_row = core::customer_choice(db, *id);
    });
    const json& form = form_in;
    // Reads a form value as text, or empty text when the form lacks it.
    auto field = [&](const char* name) { return form.contains(name) ? json_text(form[name]) : std::string(); };

    if (chosen_row) {
        ctx["chosen_customer"] = {{"id", (*chosen_row)["id"].text()},
                                  {"name", (*chosen_row)["name"].text()},
                                  {"email", (*chosen_row)["email"].text()},
                                  {"phone", (*chosen_row)["phone"].text()},
                                  {"address", (*chosen_row)["address"].text()},
                                  {"dogs", (*chosen_row)["dogs"].text()}};
    } else if (!customer_id.empty()) {
        // The customer may have been deleted since: keep it chosen on edit.
        ctx["chosen_customer"] = {{"id", customer_id}, {"name", "Customer no longer on file"}, {"dogs", "[]"}};
        ctx["missing_customer"] = true;
    }
    ctx["customer_choices_url"] = url(req, "customers.customer_choices");

    // A box is checked when its name equals one of the comma-separated parts of the form's type
    // text.
    std::vector<std::string> chosen = core::split(field("type"), ',');
    json type_boxes = json::array();
    int index = 0;
    for (const auto& t : ctx["appt_types"]) {
        std::string name = t.get<std::string>();
        type_boxes.push_back({{"name", name},
                              {"index", index++},
                              {"checked", std::find(chosen.begin(), chosen.end(), name) != chosen.end()}});
    }
    ctx["type_boxes"] = std::move(type_boxes);

    // The duration falls back to DEFAULT_DURATION when it is missing or not a whole number.
    std::int64_t duration = core::DEFAULT_DURATION;
    if (form.contains("duration")) duration = core::parse_int(json_text(form["duration"])).value_or(duration);
    json durations = json::array();
    bool duration_listed = false;
    for (int d : core::DURATIONS) {
        duration_listed = duration_listed || d == duration;
        durations.push_back({{"value", d}, {"label", core::duration_text(d)}, {"selected", d == duration}});
    }
    // A stored length that is not one of the usual choices stays as it is.
    if (!duration_listed)
        durations.push_back({{"value", duration}, {"label", core::duration_text(duration)}, {"selected", true}});
    ctx["duration_options"] = std::move(durations);

    // A form without a status gets DEFAULT_APPT_STATUS; a form that has one keeps it, even when it
    // is empty.
    std::string status = form.contains("status") ? field("status") : std::string(core::DEFAULT_APPT_STATUS);
    json status_options = json::array();
    for (auto s : core::APPT_STATUSES) status_options.push_back({{"name", s}, {"selected", s == status}});
    ctx["status_options"] = std::move(status_options);

    // A numeric price from a stored row is formatted for the input; posted text is put back as
    // typed.
    ctx["price_input"] = form.contains("price") && form["price"].is_number()
                             ? core::price_input_text(form["price"].get<double>())
                             : field("price");
    // The reminder boxes use "Y", while the notify box uses "1".
    ctx["remind_email_checked"] = field("remind_email") == "Y";
    ctx["remind_sms_checked"] = field("remind_sms") == "Y";
    ctx["notify_email_checked"] = field("notify_email") == "1";
    ctx["selected_dog_id"] = dog_id;

    json field_errors = json::object();
    // Keeps the first message for each field when several point to the same one.
    for (const auto& e : ctx["errors"]) {
        std::string f = error_field(e.get<std::string>());
        if (!f.empty() && !field_errors.contains(f)) field_errors[f] = e;
    }
    ctx["field_errors"] = std::move(field_errors);
    ctx["has_errors"] = !ctx["errors"].empty();

    // Edit mode is recognised only by the action text "Edit".
    bool editing = ctx.value("action", "") == "Edit";
    ctx["is_edit"] = editing;
    std::string title = field("title");
    // Editing shows "Edit " plus the title, or "Edit appointment" when the title is blank.
    ctx["page_title"] = editing ? (title.empty() ? std::string("Edit appointment") : "Edit " + title) : "New appointment";
    // Cancel goes back to the appointment's detail page when editing, and to the schedule
    // otherwise.
    ctx["cancel_url"] = editing ? url(req, "schedule.view_appointment", {{"appt_id", json_text(ctx["appt_id"])}})
                                : url(req, "schedule.schedule");

    return req.app->render(req, "appointment_form.html", std::move(ctx));
}

core::FormPairs form_pairs(const Request& req) { return req.form.items(); }

// GET shows an empty form dated from ?appt_date= (today by default). POST validates and inserts.
Response new_appointment(Request& req) {
    if (req.method != "POST") {
        std::string date = req.args.get_or("appt_date", local_today());
        json form = {{"appt_date", date}, {"status", core::DEFAULT_APPT_STATUS}, {"type", ""},
                     {"duration", core::DEFAULT_DURATION}};
        return render_appt_form(req, {{"form", form}, {"action", "New"}}, "");
    }

    core::FormPairs fields = form_pairs(req);
    auto types = core::get_appt_types();
    core::ParsedAppointment parsed = core::_parse_appointment_form(fields, types);
    // On errors the form is shown again with the parsed values, and no dog is preselected.
    if (!parsed.errors.empty())
        return render_appt_form(req, {{"form", parsed.values.to_json()}, {"errors", parsed.errors}, {"action", "New"}},
                                "");

    auto dog_id = core::form_dog_id(fields);
    // The insert runs in one write unit. Success then redirects, so reloading the page does not
    // post again.
    core::write_unit([&](core::Connection& db) { return core::insert_appointment(db, parsed.values, dog_id); });
    web::flash(req, fmt::format("Appointment '{}' scheduled.", parsed.values.title), "success");
    return web::redirect_to(req, "schedule.schedule");
}

Response edit_appointment(Request& req) {
    std::int64_t appt_id = req.int_param("appt_id");
    // The appointment must exist for both GET and POST; otherwise the request goes back to the
    // schedule.
    auto stored = core::read_unit([&](core::Connection& db) { return core::get_appointment(db, appt_id); });
    if (!stored) {
        web::flash(req, "Appointment not found.", "error");
        return web::redirect_to(req, "schedule.schedule");
    }

    if (req.method != "POST") {
        // The stored row fills the form directly, and its dog_id becomes the dog to preselect.
        json form = stored->to_json();
        form["customer_id"] = (*stored)["customer_id"].text();
        return render_appt_form(req, {{"form", form}, {"action", "Edit"}, {"appt_id", appt_id}},
                                (*stored)["dog_id"].text());
    }

    core::FormPairs fields = form_pairs(req);
    auto types = core::get_appt_types();
    core::ParsedAppointment parsed = core::_parse_appointment_form(fields, types);
    if (!parsed.errors.empty())
        return render_appt_form(
            req,
            {{"form", parsed.values.to_json()}, {"errors", parsed.errors}, {"action", "Edit"}, {"appt_id", appt_id}},
            "");

    auto dog_id = core::form_dog_id(fields);
    core::write_unit([&](core::Connection& db) {
        // The old contribution is read inside the writing transaction, so two
        // saves of the same appointment can never both take it out.
        auto old = core::get_appointment(db, appt_id);
        // An appointment deleted since the first read is left alone.
        if (old) core::update_appointment(db, *old, parsed.values, dog_id);
    });
    web::flash(req, fmt::format("Appointment '{}' updated.", parsed.values.title), "success");
    return web::redirect_to(req, "schedule.schedule");
}

Response delete_appointment(Request& req) {
    // _delete_row does the deleting and its messages; this handler only redirects.
    _delete_row(req, "appointments", req.int_param("appt_id"), "title", "Appointment");
    return web::redirect_to(req, "schedule.schedule");
}

Response view_appointment(Request& req) {
    std::int64_t appt_id = req.int_param("appt_id");
    std::optional<core::Row> appt;
    std::optional<core::Row> customer;
    core::read_unit([&](core::Connection& db) {
        // The appointment and its customer come from one read unit. A null customer_id leaves
        // `customer` empty.
        appt = core::_load_appt_with_customer(db, appt_id);
        if (appt)
            if (auto cid = (*appt)["customer_id"].opt_int()) customer = core::_fetch_customer(db, *cid);
    });
    if (!appt) {
        web::flash(req, "Appointment not found.", "error");
        // A missing appointment goes back to the dashboard, not the schedule.
        return web::redirect_to(req, "dashboard.dashboard");
    }
    json a = appointment_json(req, *appt);
    a["display"]["long_date_text"] = core::appt_long_date_text((*appt)["appt_date"].text());
    a["display"]["delete_url"] = url(req, "schedule.delete_appointment", {{"appt_id", std::to_string(appt_id)}});
    a["display"]["day_sheet_url"] =
        url(req, "schedule.daily_schedule_print", {{"date", (*appt)["appt_date"].text()}});
    a["display"]["remind_email"] = (*appt)["remind_email"].text() == "Y";
    a["display"]["remind_sms"] = (*appt)["remind_sms"].text() == "Y";
    // Four cases from the two flags: both give "E-mail and text message", and neither gives
    // "None".
    a["display"]["reminders_text"] =
        (*appt)["remind_email"].text() == "Y"
            ? ((*appt)["remind_sms"].text() == "Y" ? "E-mail and text message" : "E-mail")
            : ((*appt)["remind_sms"].text() == "Y" ? "Text message" : "None");

    // With no customer on file the template receives null.
    json c = customer ? customer->to_json() : json(nullptr);
    if (customer) {
        // Each part is trimmed, the parts are joined with spaces, and the whole is trimmed again,
        // so empty parts at either end leave no stray spaces.
        std::string address = core::trim(core::trim((*customer)["address_street"].text()) + " " +
                                         core::trim((*customer)["address_city"].text()) + " " +
                                         core::trim((*customer)["address_state"].text()) + " " +
                                         core::trim((*customer)["address_zip"].text()));
        c["address_text"] = address;
        c["lifetime_value_text"] = core::money_text((*customer)["lifetime_value"].as_double(), 2);
        c["is_deleted_customer"] = (*customer)["is_deleted"].text() == "Y";
    }
    json ctx = {{"appt", std::move(a)}, {"customer", std::move(c)}, {"page_title", (*appt)["title"].text()}};
    return web::render(req, "appointment_detail.html", std::move(ctx));
}

// ------------------------------------------------------------ day sheet

std::string behaviour_badge(std::string_view name) {
    // The badge class for the three known behaviour names; any other name, empty included, gets
    // the neutral badge.
    if (name == "Good") return "badge-success";
    if (name == "Bad") return "badge-danger";
    if (name == "Problematic") return "badge-warning";
    return "badge-neutral";
}

// The names of daily_schedule_print.html's fragments, in this order: a
// visit of the day, and one of its customer's earlier visits.
const std::vector<std::string> DAY_ENTRY_FIELDS = {
    "time_text",     "duration_text", "photo_url",     "title",    "status",   "dog_name",
    "dog_type",      "behavior_name", "behavior_class", "type_text", "customer_name", "phone",
    "email",         "location",      "behavior_explanation", "notes", "has_visits", "visits_html"};
// Four values per earlier visit, filled in as pv[0] to pv[3].
const std::vector<std::string> DAY_VISIT_FIELDS = {"date_text", "type_text", "title", "notes"};

// Writes the day's visits, each with its customer's last five completed
// visits, straight from the rows into the page's fragments (a busy day is
// dozens of entries with five visits each). Gives the number of entries.
std::size_t write_day_sheet(Request& req, core::Connection& db, std::string_view date, std::string& out) {
    auto entry = req.app->fragment("daily_schedule_print.html", "day_entry", DAY_ENTRY_FIELDS);
    auto visit = req.app->fragment("daily_schedule_print.html", "day_visit", DAY_VISIT_FIELDS);
    // Dog photo links are made only when the photo endpoint is registered.
    const bool photos = req.app->has_endpoint("customers.serve_dog_photo");

    // prepare hands back a reference to a statement that can be reused, so reset clears any
    // earlier stepping before the date is bound.
    core::Statement& st = db.prepare(core::DAILY_SCHEDULE_SQL);
    st.reset();
    st.bind_all({std::string(date)});
    const int c_id = st.column_index("id"), c_title = st.column_index("title"), c_time = st.column_index("appt_time"),
              c_type = st.column_index("type"), c_status = st.column_index("status"),
              c_duration = st.column_index("duration"), c_location = st.column_index("location"),
              c_notes = st.column_index("notes"), c_customer = st.column_index("customer_id"),
              c_customer_name = st.column_index("customer_name"), c_phone = st.column_index("phone"),
              c_email = st.column_index("email"), c_dog = st.column_index("dog_name"),
              c_dog_type = st.column_index("dog_type"), c_photo = st.column_index("dog_photo"),
              c_explanation = st.column_index("behavior_explanation"), c_behaviour = st.column_index("behavior_name");
    // The earlier visits' statement is prepared once and stepped while the
    // day's is open: two statements of the same connection.
    core::Statement& past = db.prepare(core::PAST_VISITS_SQL);
    const int p_date = past.column_index("appt_date"), p_type = past.column_index("type"),
              p_title = past.column_index("title"), p_notes = past.column_index("notes");

    // v is reused for every entry. Its 18 slots follow DAY_ENTRY_FIELDS, and slot 17 gathers the
    // earlier visits' markup.
    std::vector<std::string> v(DAY_ENTRY_FIELDS.size()), pv(DAY_VISIT_FIELDS.size());
    std::size_t count = 0;
    while (st.step()) {
        std::string& visits_html = v[17];
        visits_html.clear();
        // A visit with no customer gets no earlier visits.
        if (!st.column_is_null(c_customer)) {
            past.reset();
            // Binds the customer, this appointment's own id and the limit 5.
            past.bind_all({st.column_int(c_customer), st.column_int(c_id), std::int64_t{5}});
            while (past.step()) {
                pv[0] = core::appt_date_text(past.column_text(p_date));
                pv[1] = core::types_text(past.column_text(p_type));
                pv[2].assign(past.column_text(p_title));
                pv[3].assign(past.column_text(p_notes));
                visit->render(pv, visits_html);
            }
            // Reset after the inner loop so the statement does not stay mid-step while the outer
            // one moves on.
            past.reset();
        }
        std::string_view photo = st.column_text(c_photo), behaviour = st.column_text(c_behaviour);
        v[0] = core::appt_time_text(st.column_text(c_time));
        v[1] = core::duration_text(st.column_int(c_duration));
        v[2] = photos && !photo.empty() ? url(req, "customers.serve_dog_photo", {{"filename", std::string(photo)}})
                                        : std::string();
        v[3].assign(st.column_text(c_title));
        v[4].assign(st.column_text(c_status));
        v[5].assign(st.column_text(c_dog));
        v[6].assign(st.column_text(c_dog_type));
        v[7].assign(behaviour);
        v[8] = behaviour_badge(behaviour);
        v[9] = core::types_text(st.column_text(c_type));
        v[10].assign(st.column_text(c_customer_name));
        v[11].assign(st.column_text(c_phone));
        v[12].assign(st.column_text(c_email));
        v[13].assign(st.column_text(c_location));
        v[14].assign(st.column_text(c_explanation));
        v[15].assign(st.column_text(c_notes));
        // "Y" only when at least one earlier visit was drawn.
        v[16] = visits_html.empty() ? "" : "Y";
        entry->render(v, out);
        ++count;
    }
    // Reset so the reusable statement does not stay mid-query after the read unit ends.
    st.reset();
    return count;
}

Response daily_schedule_print(Request& req) {
    std::string today = local_today();
    std::string date = req.args.get_or("date", today);
    // An unusable date falls back to today instead of failing.
    if (!core::is_date_text(date)) date = today;
    std::string schedule_html;
    // The sheet is written inside the read unit because both statements read from its connection.
    const std::size_t n =
        core::read_unit([&](core::Connection& db) { return write_day_sheet(req, db, date, schedule_html); });

    // Gives the date `days` away by letting mktime normalise an out-of-range tm_mday. The 31st of
    // a 31-day month plus 1 becomes the 1st of the next month, and a 1st minus 1 becomes the
    // previous month's last day.
    auto step = [&](int days) {
        int y = std::stoi(date.substr(0, 4)), m = std::stoi(date.substr(5, 2)), d = std::stoi(date.substr(8, 2));
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = m - 1;
        tm.tm_mday = d + days;
        // Noon means a one-hour daylight-saving adjustment by mktime cannot move the result onto
        // another date.
        tm.tm_hour = 12;
        std::mktime(&tm);
        char buf[16];
        std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
        return std::string(buf);
    };
    json ctx = {{"schedule_date", date},
                {"schedule_html", std::move(schedule_html)},
                {"has_schedule", n > 0},
                {"date_text", core::appt_long_date_text(date)},
                {"count_text", n == 1 ? std::string("1 appointment") : fmt::format("{} appointments", n)},
                {"prev_url", url(req, "schedule.daily_schedule_print", {{"date", step(-1)}})},
                {"next_url", url(req, "schedule.daily_schedule_print", {{"date", step(1)}})},
                {"printed_text", core::appt_date_text(today)},
                {"page_title", "Day sheet"}};
    return web::render(req, "daily_schedule_print.html", std::move(ctx));
}

}  // namespace

// Every page needs a signed-in user. The form addresses take both GET and POST, while delete takes
// only POST.
void register_schedule(web::App& app) {
    using web::login_required;
    app.group("schedule")
        .get("schedule", "/schedule", login_required(schedule))
        .route("new_appointment", "/schedule/new", {"GET", "POST"}, login_required(new_appointment))
        .route("edit_appointment", "/schedule/<int:appt_id>/edit", {"GET", "POST"}, login_required(edit_appointment))
        .post("delete_appointment", "/schedule/<int:appt_id>/delete", login_required(delete_appointment))
        .get("view_appointment", "/schedule/<int:appt_id>", login_required(view_appointment))
        .get("daily_schedule_print", "/daily-schedule-print", login_required(daily_schedule_print));
}

}  // namespace wagbury::routes
