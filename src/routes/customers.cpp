// The customers pages: the list with search and status filter, the customer
// form with its dog rows (create and edit), the detail page, delete, the
// lifetime-value adjustment, the dog archive toggle, dog photos and the
// kennel card. The data work is in core/customers.cpp; this file reads the
// request, shapes the values for the templates and answers.
#include <algorithm>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "core/customers.hpp"
#include "core/db.hpp"
#include "core/money.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/clock.hpp"
#include "routes/routes.hpp"
#include "routes/shared.hpp"
#include "web/app.hpp"
#include "web/auth.hpp"
#include "web/static_files.hpp"

namespace wagbury::routes {

using nlohmann::json;
using web::Request;
using web::Response;

namespace {

constexpr int KENNEL_VISITS_DEFAULT = 5;
constexpr int KENNEL_VISITS_MAX = 10;
constexpr int DETAIL_APPOINTMENTS = 10;
constexpr int DETAIL_EMAILS = 5;

// The customer fields of the form, in the order the page shows them.
constexpr std::string_view CUSTOMER_FIELDS[] = {
    "name",  "company",        "email",        "phone",         "status",      "lifetime_value",
    "notes", "address_street", "address_city", "address_state", "address_zip",
};

// ------------------------------------------------------------ request input

core::FormFields form_fields(const web::Params& params) {
    core::FormFields out;
    for (const auto& [name, value] : params.items()) out.emplace(name, value);  // the first value wins
    return out;
}

core::PhotoUploads photo_uploads(const Request& req) {
    core::PhotoUploads out;
    for (const auto& f : req.files)
        if (!f.filename.empty()) out.emplace(f.field, core::PhotoUpload{f.filename, f.content});
    return out;
}

// The customer fields exactly as they were sent, for showing the form again.
json submitted_customer_fields(const Request& req) {
    json form = json::object();
    for (auto name : CUSTOMER_FIELDS)
        if (auto v = req.form.get(name)) form[std::string(name)] = *v;
    return form;
}

// ------------------------------------------------------------ display helpers

// JSON scalar as text: ids and behaviour ids come as numbers from stored
// rows and as text from a submitted form.
std::string scalar_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    if (v.is_number_float()) return fmt::format("{}", v.get<double>());
    return {};
}

std::string member_text(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? std::string() : scalar_text(*it);
}

// A stored amount as the form's input shows it: plain decimal notation that
// the form reads back unchanged ("1234.5", "-5", "0").
std::string amount_input_text(const json& v) {
    if (!v.is_number()) return scalar_text(v);
    double d = v.get<double>();
    std::string s = fmt::format("{}", d);
    if (s.find_first_of("eE") != std::string::npos) s = fmt::format("{:.2f}", d);
    return s;
}

// "2025-03-14" → "Mar 14, 2025"; anything else is shown as stored.
std::string display_date(std::string_view text) {
    if (text.size() < 10) return std::string(text);
    auto y = core::parse_int(text.substr(0, 4)), m = core::parse_int(text.substr(5, 2)),
         d = core::parse_int(text.substr(8, 2));
    if (text[4] != '-' || text[7] != '-' || !y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > 31)
        return std::string(text);
    return fmt::format("{} {}, {}", core::MONTH_NAMES[*m].substr(0, 3), *d, *y);
}

// "14:30" → "2:30 PM"; anything else is shown as stored.
std::string display_time(std::string_view text) {
    if (text.size() != 5 || text[2] != ':') return std::string(text);
    auto h = core::parse_int(text.substr(0, 2)), m = core::parse_int(text.substr(3, 2));
    if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return std::string(text);
    return fmt::format("{}:{:02} {}", (*h + 11) % 12 + 1, *m, *h < 12 ? "AM" : "PM");
}

// An appointment's types as stored ("Bath,Clip") for reading ("Bath, Clip").
std::string types_text(std::string_view stored) {
    std::vector<std::string> types;
    for (const auto& t : core::split(stored, ','))
        if (auto name = core::trim(t); !name.empty()) types.push_back(name);
    return core::join(types, ", ");
}

std::string photo_url(Request& req, const std::string& filename) {
    return web::url_for(req, "customers.serve_dog_photo", {{"filename", filename}});
}

// The badge colour of a behaviour category.
std::string behavior_badge(std::string_view name) {
    if (name == "Good") return "badge-success";
    if (name == "Bad") return "badge-danger";
    if (name == "Problematic") return "badge-warning";
    return "badge-neutral";
}

json status_options(std::string_view selected) {
    json out = json::array();
    for (auto s : core::STATUSES) out.push_back({{"value", s}, {"selected", s == selected}});
    return out;
}

// Street on one line, "City, State Zip" on the next; empty parts left out.
json address_lines(const json& c) {
    json lines = json::array();
    std::string street = core::trim(member_text(c, "address_street"));
    if (!street.empty()) lines.push_back(street);
    std::string city = core::trim(member_text(c, "address_city"));
    std::string state_zip = core::trim(core::trim(member_text(c, "address_state")) + " " +
                                       core::trim(member_text(c, "address_zip")));
    std::string second = city.empty() ? state_zip : (state_zip.empty() ? city : city + ", " + state_zip);
    if (!second.empty()) lines.push_back(second);
    return lines;
}

// ------------------------------------------------------------ the customer form

// The behaviours a dog row offers, each as the option the page lists (not
// yet chosen), read from their rows once per page.
std::vector<json> behaviour_options(const core::Rows& behaviors) {
    std::vector<json> options;
    options.reserve(behaviors.size());
    for (const auto& b : behaviors) {
        json o = json::object();
        o["id"] = b["id"].text();
        o["name"] = b["name"].text();
        o["description"] = b["description"].text();
        o["selected"] = false;
        options.push_back(std::move(o));
    }
    return options;
}

// Adds what the page needs to show each dog row: its position, the
// behaviour choices with the chosen one marked, the photo's address and the
// archive state of the stored dog it edits.
void decorate_dogs(Request& req, json& dogs, const std::vector<json>& behaviour_choices,
                   const core::Rows& stored_dogs) {
    std::map<std::string, const core::Row*> stored;
    for (const auto& d : stored_dogs) stored.emplace(d["id"].text(), &d);

    for (std::size_t i = 0; i < dogs.size(); ++i) {
        json& dog = dogs[i];
        std::string dog_id = dog.contains("dog_id") ? member_text(dog, "dog_id") : member_text(dog, "id");
        std::string behavior_id = member_text(dog, "dog_behavior_id");
        std::string photo = member_text(dog, "dog_photo");

        dog["row_index"] = i;
        dog["row_number"] = i + 1;
        dog["form_dog_id"] = dog_id;
        json options = json::array();
        bool listed = behavior_id.empty();
        for (const auto& choice : behaviour_choices) {
            json& o = options.emplace_back(choice);
            if (!behavior_id.empty() && o["id"].get_ref<const std::string&>() == behavior_id) {
                o["selected"] = true;
                listed = true;
            }
        }
        // A behaviour that is no longer offered stays chosen, so that saving
        // the form without touching the row does not clear it.
        if (!listed) {
            json& o = options.emplace_back(json::object());
            o["id"] = behavior_id;
            o["name"] = "Earlier choice";
            o["description"] = "no longer offered";
            o["selected"] = true;
        }
        dog["behavior_options"] = std::move(options);
        dog["photo_url"] = photo.empty() ? json(nullptr) : json(photo_url(req, photo));
        dog["clear_photo"] = dog.value("clear_photo", false);

        auto match = stored.find(dog_id);
        bool is_stored = match != stored.end();
        dog["is_stored"] = is_stored;
        dog["is_archived"] = is_stored && (*match->second)["archived"].text() == "Y";
        dog["archive_url"] = is_stored ? json(web::url_for(req, "customers.toggle_dog_archive", {{"dog_id", dog_id}}))
                                       : json(nullptr);
    }
}

// The customer form page. `errors` pairs each message with its field, so
// that the page can show it beside the field and list it at the top.
Response render_customer_form(Request& req, const core::Rows& behaviors, json extras,
                              const std::vector<core::FieldError>& errors = {},
                              const core::Rows& stored_dogs = {}) {
    std::vector<std::string> texts = core::error_messages(errors);
    extras["errors"] = texts;
    json ctx = core::_customer_form_ctx(behaviors, std::move(extras));

    json field_errors = json::object();
    json error_list = json::array();
    for (const auto& e : errors) {
        if (!field_errors.contains(e.field)) field_errors[e.field] = e.message;
        error_list.push_back({{"field", e.field}, {"message", e.message}});
    }
    ctx["has_errors"] = !errors.empty();
    ctx["field_errors"] = std::move(field_errors);
    ctx["error_list"] = std::move(error_list);
    ctx["error_count_text"] = errors.size() == 1 ? std::string("Please correct the field marked below.")
                                                 : std::string("Please correct the fields marked below.");

    const json& form = ctx["form"];
    std::string status = form.contains("status") ? member_text(form, "status") : std::string(core::DEFAULT_STATUS);
    ctx["status_options"] = status_options(status);
    ctx["ltv_input"] = form.contains("lifetime_value") ? amount_input_text(form["lifetime_value"]) : std::string();

    // The rows as the page lays them out: the dogs, then a blank row inside
    // a <template> that the page script copies when a dog is added. "dogs"
    // keeps the rows as they came.
    const std::vector<json> choices = behaviour_options(behaviors);
    json slots = ctx["dogs"];
    decorate_dogs(req, slots, choices, stored_dogs);
    ctx["dog_count"] = slots.size();
    ctx["max_dogs"] = core::MAX_DOG_ROWS;
    json blank = json::array({core::DogRow{}.to_json()});
    decorate_dogs(req, blank, choices, {});
    for (auto& slot : slots) slot["is_template"] = false;
    blank[0]["is_template"] = true;
    slots.push_back(std::move(blank[0]));
    ctx["dog_slots"] = std::move(slots);

    bool editing = ctx.value("action", "") == "Edit";
    ctx["is_edit"] = editing;
    std::string name = member_text(form, "name");
    ctx["page_title"] = editing ? (name.empty() ? std::string("Edit customer") : "Edit " + name) : "New customer";
    return web::render(req, "customer_form.html", std::move(ctx));
}

// Saves the customer form: the customer row, then its dogs, in one
// transaction. Gives the customer id, or none when the e-mail address
// belongs to another customer (nothing is written then: the failed insert
// or update is the first change of the transaction, and the dogs and their
// photos come after it).
std::optional<std::int64_t> save_customer(std::optional<std::int64_t> customer_id, const core::CustomerValues& values,
                                          const std::vector<core::DogRow>& dogs, const core::PhotoUploads& uploads) {
    return core::write_unit([&](core::Connection& db) -> std::optional<std::int64_t> {
        std::int64_t id = 0;
        try {
            if (customer_id) {
                id = *customer_id;
                core::update_customer(db, id, values);
            } else {
                id = core::insert_customer(db, values);
            }
        } catch (const core::DbError& e) {
            if (!e.is_unique_violation()) throw;
            return std::nullopt;
        }
        core::_save_dogs(db, id, dogs, uploads);
        return id;
    });
}

// ------------------------------------------------------------ handlers

// The names the rows of customers.html use, in the order the row source
// fills them.
const std::vector<std::string> CUSTOMER_ROW_FIELDS = {"id",        "name",   "company", "email",
                                                      "phone",     "status", "dog_names", "lifetime_value_text"};

Response customers(Request& req) {
    std::string search = core::trim(req.args.get_or("q"));
    std::string status_filter = req.args.get_or("status");
    bool known_status =
        std::find(core::STATUSES.begin(), core::STATUSES.end(), status_filter) != core::STATUSES.end();
    bool filtered = !search.empty() || known_status;

    // Every customer can be tens of thousands of rows: they are read and
    // written out one by one, in one snapshot with the counts above them.
    core::SqlQuery query = core::customer_search_query(search, status_filter);
    auto cursor = std::make_shared<core::RowCursor>(query.sql, query.params);
    std::int64_t total =
        cursor->db().scalar("SELECT COALESCE(SUM(row_count), 0) FROM customer_totals WHERE is_deleted = 'N'").as_int();
    std::int64_t matching = filtered ? cursor->db().scalar_params(query.count_sql, query.params).as_int() : total;

    std::string count_text;
    if (filtered)
        count_text = fmt::format("{} of {} customer{}", matching, total, total == 1 ? "" : "s");
    else
        count_text = fmt::format("{} customer{}", total, total == 1 ? "" : "s");

    json statuses = json::array();
    for (auto s : core::STATUSES) statuses.push_back(s);
    json ctx = {{"statuses", std::move(statuses)},
                {"search", search},
                {"status_filter", status_filter},
                {"status_options", status_options(status_filter)},
                {"filtered", filtered},
                {"status_label", known_status ? status_filter : std::string()},
                {"has_results", matching > 0},
                {"has_customers", total > 0},
                {"count_text", count_text},
                {"page_title", "Customers"}};

    auto& st = cursor->statement();
    std::vector<int> columns;
    for (const auto& f : CUSTOMER_ROW_FIELDS)
        if (f != "lifetime_value_text") columns.push_back(st.column_index(f));
    int ltv = st.column_index("lifetime_value");
    return req.app->render_list(req, "customers.html", "customers", CUSTOMER_ROW_FIELDS, std::move(ctx),
                                [cursor, columns, ltv](std::vector<std::string>& values) {
                                    if (!cursor->step()) return false;
                                    auto& row = cursor->statement();
                                    for (std::size_t i = 0; i < columns.size(); ++i)
                                        values[i] = row.column_text(columns[i]);
                                    values[columns.size()] = core::money_text(row.column_double(ltv), 2);
                                    return true;
                                });
}

Response new_customer(Request& req) {
    core::Rows behaviors = core::_get_behaviors();
    if (req.method != "POST") return render_customer_form(req, behaviors, {{"action", "Add"}});

    core::FormFields fields = form_fields(req.form);
    core::ParsedCustomer parsed = core::_parse_customer_form(fields);
    std::vector<core::DogRow> dogs = core::_parse_dogs_from_form(fields);
    std::vector<core::FieldError> errors = parsed.errors;
    if (errors.empty()) {
        if (auto id = save_customer(std::nullopt, parsed.values, dogs, photo_uploads(req))) {
            web::flash(req, fmt::format("Customer '{}' added successfully.", parsed.values.name), "success");
            return web::redirect_to(req, "customers.view_customer", {{"customer_id", std::to_string(*id)}});
        }
        errors = {{"email", std::string(core::EMAIL_TAKEN_MESSAGE)}};
    }
    json rows = json::array();
    for (const auto& d : dogs) rows.push_back(d.to_json());
    return render_customer_form(req, behaviors,
                                {{"action", "Add"}, {"form", submitted_customer_fields(req)}, {"dogs", std::move(rows)}},
                                errors);
}

Response edit_customer(Request& req) {
    std::int64_t customer_id = req.int_param("customer_id");
    std::optional<core::Row> customer;
    core::Rows stored_dogs, behaviors;
    core::read_unit([&](core::Connection& db) {
        customer = db.query_one("SELECT * FROM customers WHERE id = ?", customer_id);
        if (customer) stored_dogs = core::_get_customer_dogs(db, customer_id);
        behaviors = core::_get_behaviors(db);
    });
    if (!customer) {
        web::flash(req, "Customer not found.", "error");
        return web::redirect_to(req, "customers.customers");
    }

    json extras = {{"action", "Edit"}, {"customer_id", customer_id}, {"customer_name", (*customer)["name"].text()}};
    if (req.method != "POST") {
        extras["form"] = customer->to_json();
        json rows = json::array();
        for (const auto& d : stored_dogs) rows.push_back(d.to_json());
        if (rows.empty()) rows.push_back(core::DogRow{}.to_json());
        extras["dogs"] = std::move(rows);
        return render_customer_form(req, behaviors, std::move(extras), {}, stored_dogs);
    }

    core::FormFields fields = form_fields(req.form);
    core::ParsedCustomer parsed = core::_parse_customer_form(fields);
    std::vector<core::DogRow> dogs = core::_parse_dogs_from_form(fields);
    std::vector<core::FieldError> errors = parsed.errors;
    if (errors.empty()) {
        if (save_customer(customer_id, parsed.values, dogs, photo_uploads(req))) {
            web::flash(req, fmt::format("Customer '{}' updated.", parsed.values.name), "success");
            return web::redirect_to(req, "customers.view_customer", {{"customer_id", std::to_string(customer_id)}});
        }
        errors = {{"email", std::string(core::EMAIL_TAKEN_MESSAGE)}};
    }
    json rows = json::array();
    for (const auto& d : core::_merge_dogs_for_display(dogs, stored_dogs)) rows.push_back(d.to_json());
    extras["form"] = submitted_customer_fields(req);
    extras["dogs"] = std::move(rows);
    return render_customer_form(req, behaviors, std::move(extras), errors, stored_dogs);
}

Response view_customer(Request& req) {
    std::int64_t customer_id = req.int_param("customer_id");
    std::optional<core::Row> customer;
    core::Rows dogs, appointments, emails;
    core::read_unit([&](core::Connection& db) {
        customer = core::_fetch_customer(db, customer_id);
        if (!customer) return;
        // The behaviour is looked up among all categories, deleted ones
        // included, so a dog keeps showing the category it was given.
        dogs = db.query(
            "SELECT d.*, (SELECT b.name FROM dog_behaviors b WHERE CAST(b.id AS TEXT) = CAST(d.dog_behavior_id AS TEXT) "
            "ORDER BY b.id LIMIT 1) AS behavior_name FROM dogs d "
            "WHERE d.customer_id = ? AND d.is_deleted = 'N' ORDER BY d.sort_order, d.id",
            customer_id);
        appointments = db.query(
            "SELECT * FROM appointments WHERE customer_id = ? AND is_deleted = 'N' "
            "ORDER BY appt_date DESC, appt_time DESC, id DESC LIMIT ?",
            customer_id, DETAIL_APPOINTMENTS);
        emails = db.query(
            "SELECT id, customer_id, to_address, to_name, subject, status, error_msg, blast_id, sent_at, created_at "
            "FROM emails WHERE customer_id = ? AND is_deleted = 'N' ORDER BY sent_at DESC, id DESC LIMIT ?",
            customer_id, DETAIL_EMAILS);
    });
    if (!customer) {
        web::flash(req, "Customer not found.", "error");
        return web::redirect_to(req, "customers.customers");
    }

    json c = customer->to_json();
    c["lifetime_value_text"] = core::money_text((*customer)["lifetime_value"].as_double(), 2);
    c["address_lines"] = address_lines(c);
    c["is_in_recycle_bin"] = (*customer)["is_deleted"].text() == "Y";
    c["since_text"] = display_date((*customer)["created_at"].text().substr(0, 10));

    json dog_list = json::array();
    for (const auto& d : dogs) {
        json dog = d.to_json();
        std::string photo = d["dog_photo"].text();
        std::string behavior = d["behavior_name"].text();
        dog["photo_url"] = photo.empty() ? json(nullptr) : json(photo_url(req, photo));
        dog["behavior_badge"] = behavior_badge(behavior);
        dog["is_archived"] = d["archived"].text() == "Y";
        dog["display_name"] = core::trim(d["dog_name"].text()).empty() ? "Unnamed dog" : d["dog_name"].text();
        dog_list.push_back(std::move(dog));
    }

    bool appt_links = req.app->has_endpoint("schedule.view_appointment");
    json appt_list = json::array();
    for (const auto& a : appointments) {
        // What the history lists, not every column of the visit.
        json appt = a.to_json({"id", "title", "appt_date", "appt_time", "type", "status", "price"});
        appt["date_text"] = display_date(a["appt_date"].text());
        appt["time_text"] = display_time(a["appt_time"].text());
        appt["type_text"] = types_text(a["type"].text());
        appt["price_text"] = core::money_text(a["price"].as_double(), 2);
        appt["link"] = appt_links ? json(web::url_for(req, "schedule.view_appointment", {{"appt_id", a["id"].text()}}))
                                 : json(nullptr);
        appt_list.push_back(std::move(appt));
    }

    bool email_links = req.app->has_endpoint("emails.view_email");
    json email_list = json::array();
    for (const auto& e : emails) {
        json email = e.to_json();
        std::string sent = e["sent_at"].text();  // none for a failed send
        email["date_text"] = sent.empty() ? std::string() : display_date(sent.substr(0, std::min<std::size_t>(10, sent.size())));
        email["is_failed"] = e["status"].text() == "failed";
        email["link"] = email_links ? json(web::url_for(req, "emails.view_email", {{"email_id", e["id"].text()}}))
                                   : json(nullptr);
        email_list.push_back(std::move(email));
    }

    json ctx = {{"customer", std::move(c)},
                {"dogs", std::move(dog_list)},
                {"appointments", std::move(appt_list)},
                {"emails", std::move(email_list)},
                {"has_dogs", !dogs.empty()},
                {"has_appointments", !appointments.empty()},
                {"has_emails", !emails.empty()},
                {"dog_count_text", fmt::format("{} dog{}", dogs.size(), dogs.size() == 1 ? "" : "s")},
                {"page_title", (*customer)["name"].text()}};
    return web::render(req, "customer_detail.html", std::move(ctx));
}

Response delete_customer(Request& req) {
    _delete_row(req, "customers", req.int_param("customer_id"), "name", "Customer");
    return web::redirect_to(req, "customers.customers");
}

Response adjust_ltv(Request& req) {
    std::int64_t customer_id = req.int_param("customer_id");
    std::map<std::string, std::string> here = {{"customer_id", std::to_string(customer_id)}};
    std::string reason = core::trim(req.form.get_or("ltv_reason"));
    auto amount = core::parse_decimal(core::trim(req.form.get_or("ltv_adjustment")));
    if (!amount) {
        web::flash(req, "Invalid amount. Please enter a positive or negative decimal number.", "error");
        return web::redirect_to(req, "customers.view_customer", here);
    }
    auto result = core::write_unit(
        [&](core::Connection& db) { return core::adjust_lifetime_value(db, customer_id, *amount); });
    if (!result) {
        web::flash(req, "Customer not found.", "error");
        return web::redirect_to(req, "customers.customers");
    }
    web::flash(req, core::ltv_adjustment_message(*amount, reason, result->total), "success");
    return web::redirect_to(req, "customers.view_customer", here);
}

Response toggle_dog_archive(Request& req) {
    std::int64_t dog_id = req.int_param("dog_id");
    auto result = core::write_unit([&](core::Connection& db) { return core::toggle_dog_archive(db, dog_id); });
    if (!result) {
        web::flash(req, "Dog not found.", "error");
        return web::redirect_to(req, "customers.customers");
    }
    web::flash(req, result->archived ? "Dog archived." : "Dog unarchived.", "success");
    return web::redirect_to(req, "customers.edit_customer", {{"customer_id", std::to_string(result->customer_id)}});
}

Response serve_dog_photo(Request& req) {
    // Only a name that is already a safe bare file name is looked up; any
    // other (blanks, separators, a leading dot, "..") is simply not there.
    std::string name = req.param("filename");
    if (name.empty() || core::secure_filename(name) != name) return Response(404, "", "text/plain; charset=utf-8");
    Response r = web::serve_static(req, core::UPLOAD_DIR(), name);
    if (r.status == 404) return Response(404, "", "text/plain; charset=utf-8");
    // The photo types get their image type; anything else that may lie in
    // the folder is sent as plain bytes, never as a page or a script.
    if (r.status == 200 && !core::is_allowed_photo_ext(core::photo_extension(name)))
        r.content_type = "application/octet-stream";
    return r;
}

Response kennel_card_print(Request& req) {
    std::int64_t customer_id = req.int_param("customer_id");
    std::int64_t visit_count = KENNEL_VISITS_DEFAULT;
    if (auto v = req.args.get("visits"))
        if (auto n = core::parse_int(*v)) visit_count = std::clamp<std::int64_t>(*n, 1, KENNEL_VISITS_MAX);

    std::optional<core::Row> customer;
    core::Rows visits;
    core::read_unit([&](core::Connection& db) {
        customer = core::_fetch_customer(db, customer_id);
        if (customer) visits = core::_fetch_past_visits(db, customer_id, static_cast<int>(visit_count));
    });
    if (!customer) return Response::text("Customer not found", 404);

    json c = customer->to_json();
    std::string photo = (*customer)["dog_photo"].text();
    c["photo_url"] = photo.empty() ? json(nullptr) : json(photo_url(req, photo));
    c["behavior_badge"] = behavior_badge((*customer)["behavior_name"].text());
    c["lifetime_value_text"] = core::money_text((*customer)["lifetime_value"].as_double(), 2);

    json visit_list = json::array();
    for (const auto& v : visits) {
        json visit = v.to_json();
        visit["date_text"] = display_date(v["appt_date"].text());
        visit["time_text"] = display_time(v["appt_time"].text());
        visit["type_text"] = types_text(v["type"].text());
        visit["price_text"] = core::money_text(v["price"].as_double(), 2);
        visit_list.push_back(std::move(visit));
    }
    json options = json::array();
    for (int n = 1; n <= KENNEL_VISITS_MAX; ++n) options.push_back({{"value", n}, {"selected", n == visit_count}});

    json ctx = {{"customer", std::move(c)},
                {"visits", std::move(visit_list)},
                {"visit_count", visit_count},
                {"has_visits", !visits.empty()},
                {"printed_text", display_date(core::local_now_text("%Y-%m-%d"))},
                {"visit_options", std::move(options)},
                {"page_title", "Kennel card"}};
    return web::render(req, "kennel_card_print.html", std::move(ctx));
}

// The customer field of the appointment form searches as the owner types:
// GET ?q=text → {"customers": [{id, name, email, phone, address, dogs}],
// "more": true when there were more matches than are shown}.
web::Response customer_choices(web::Request& req) {
    constexpr int SHOWN = 20;
    const std::string search = core::trim(req.args.get_or("q"));
    core::Rows rows = core::read_unit([&](core::Connection& db) { return core::customer_choices(db, search, SHOWN + 1); });
    json list = json::array();
    for (std::size_t i = 0; i < rows.size() && i < static_cast<std::size_t>(SHOWN); ++i) {
        const auto& r = rows[i];
        list.push_back({{"id", r["id"].as_int()},
                        {"name", r["name"].text()},
                        {"email", r["email"].text()},
                        {"phone", r["phone"].text()},
                        {"address", r["address"].text()},
                        {"dogs", json::parse(r["dogs"].text(), nullptr, false)}});
        if (list.back()["dogs"].is_discarded()) list.back()["dogs"] = json::array();
    }
    return web::Response::json({{"customers", std::move(list)}, {"more", rows.size() > static_cast<std::size_t>(SHOWN)}});
}

}  // namespace

void register_customers(web::App& app) {
    using web::login_required;
    app.group("customers")
        .get("customers", "/customers", login_required(customers))
        .get("customer_choices", "/customers/choices", login_required(customer_choices))
        .route("new_customer", "/customers/new", {"GET", "POST"}, login_required(new_customer))
        .route("edit_customer", "/customers/<int:customer_id>/edit", {"GET", "POST"}, login_required(edit_customer))
        .get("view_customer", "/customers/<int:customer_id>", login_required(view_customer))
        .post("delete_customer", "/customers/<int:customer_id>/delete", login_required(delete_customer))
        .post("adjust_ltv", "/customers/<int:customer_id>/adjust-ltv", login_required(adjust_ltv))
        .get("toggle_dog_archive", "/customers/dogs/<int:dog_id>/archive", login_required(toggle_dog_archive))
        .get("serve_dog_photo", "/uploads/dogs/<filename>", login_required(serve_dog_photo))
        .get("kennel_card_print", "/customers/<int:customer_id>/kennel-card-print", login_required(kennel_card_print));
}

}  // namespace wagbury::routes
