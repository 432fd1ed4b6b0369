// Appointment records: the form's parsing rules, booking and editing with the
// lifetime-value bookkeeping, deleting, the detail page, the edit page and
// the invoice of a deleted appointment, and the form's context.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/appointments.hpp"
#include "core/db.hpp"
#include "support/test_server.hpp"

using namespace wagbury;
using namespace wagbury::testing;
using nlohmann::json;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

const std::vector<std::string> TYPES = {"Bath", "Brush", "Clip", "Styling"};

// True when the page shows `text` (entities in the page read as their characters).
bool contains(std::string body, const std::string& text) {
    // Entities are decoded one kind at a time with &amp; last, so an escaped entity such as
    // &amp;lt; reads as &lt; rather than <. Tests can then match page text written with plain
    // quotes, apostrophes and angle brackets.
    for (auto [entity, ch] : {std::pair{"&apos;", "'"}, {"&#39;", "'"}, {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"},
                              {"&amp;", "&"}}) {
        std::string e = entity;
        // After each replacement the search resumes at the same position, because the
        // one-character replacement has shifted everything after it to the left.
        for (auto at = body.find(e); at != std::string::npos; at = body.find(e, at)) body.replace(at, e.size(), ch);
    }
    return body.find(text) != std::string::npos;
}

// Returns the three fields the parser requires, with any extra pairs appended after them, so
// repeated keys such as several type entries reach the parser in the order given.
Fields valid_form(Fields extra = {}) {
    Fields f = {{"title", "Groom"}, {"appt_date", "2030-05-06"}, {"appt_time", "09:30"}};
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
}

// ------------------------------------------------------------ parsing

TEST(AppointmentDisplay, TimesInTwelveHourForm) {
    // Only a two-digit hour 00 to 23 with a two-digit minute 00 to 59 is turned into twelve-hour
    // form, and the hour's leading zero is dropped. So 00:00 becomes 12:00 AM, 12:00 becomes 12:00
    // PM and 13:30 becomes 1:30 PM. Anything else comes back unchanged, such as 24:00, the
    // one-digit hour 9:00, an empty string or 10:60.
    const std::pair<const char*, const char*> cases[] = {
        {"00:00", "12:00 AM"}, {"09:05", "9:05 AM"}, {"11:59", "11:59 AM"}, {"12:00", "12:00 PM"},
        {"13:30", "1:30 PM"},  {"23:59", "11:59 PM"}, {"24:00", "24:00"},    {"9:00", "9:00"},
        {"", ""},              {"ab:cd", "ab:cd"},   {"10:60", "10:60"}};
    for (const auto& [stored, shown] : cases) {
        EXPECT_EQ(core::appt_time_text(stored), shown) << stored;
        // The calendar's table-backed view says the same.
        EXPECT_EQ(core::appt_time_view(stored), shown) << stored;
    }
}

TEST(AppointmentDisplay, DurationsInHoursAndMinutes) {
    // Zero and negative minutes give an empty string. Otherwise whole hours and the remaining
    // minutes are shown, and a zero part is left out, so 125 is 2 h plus 5 min and 600 is exactly
    // 10 h.
    const std::pair<std::int64_t, const char*> cases[] = {{-5, ""},     {0, ""},         {1, "1 min"},
                                                          {45, "45 min"}, {60, "1 h"},   {90, "1 h 30 min"},
                                                          {125, "2 h 5 min"}, {600, "10 h"}};
    for (const auto& [minutes, shown] : cases) EXPECT_EQ(core::duration_text(minutes), shown) << minutes;
}

TEST(AppointmentParse, ValuesFallBackWithoutMessages) {
    struct Case {
        const char* name;
        Fields extra;
        std::string type;
        double price;
        std::int64_t duration;
        std::string status;
    };
    // None of these inputs raise an error; bad values fall back instead. Types keep only exact
    // matches against TYPES, in form order and with repeats, joined by commas. A price that is not
    // a finite number becomes 0, while surrounding spaces and a minus sign are accepted. An empty
    // or non-finite duration becomes 30, and a missing status becomes Scheduled.
    const Case cases[] = {
        {"unknown type dropped, order kept", {{"type", "Clip"}, {"type", "Nails"}, {"type", "Bath"}}, "Clip,Bath", 0, 30, "Scheduled"},
        {"a type sent twice stays twice", {{"type", "Bath"}, {"type", "Bath"}}, "Bath,Bath", 0, 30, "Scheduled"},
        {"type names match exactly", {{"type", "bath"}, {"type", " Bath"}}, "", 0, 30, "Scheduled"},
        {"price abc is 0", {{"price", "abc"}}, "", 0, 30, "Scheduled"},
        {"price nan is 0", {{"price", "nan"}}, "", 0, 30, "Scheduled"},
        {"price 1e999 is 0", {{"price", "1e999"}}, "", 0, 30, "Scheduled"},
        {"price 42.50 kept", {{"price", " 42.50 "}}, "", 42.5, 30, "Scheduled"},
        {"negative price kept", {{"price", "-5"}}, "", -5, 30, "Scheduled"},
        {"empty duration is 30", {{"duration", ""}}, "", 0, 30, "Scheduled"},
        {"duration 200 kept", {{"duration", "200"}}, "", 0, 200, "Scheduled"},
        {"duration inf is 30", {{"duration", "inf"}}, "", 0, 30, "Scheduled"},
        {"status Completed", {{"status", "Completed"}}, "", 0, 30, "Completed"},
    };
    for (const auto& c : cases) {
        // valid_form adds no status, so every case but the last checks the Scheduled default.
        auto parsed = core::_parse_appointment_form(valid_form(c.extra), TYPES);
        EXPECT_TRUE(parsed.errors.empty()) << c.name;
        EXPECT_EQ(parsed.values.type, c.type) << c.name;
        EXPECT_EQ(parsed.values.price, c.price) << c.name;
        EXPECT_EQ(parsed.values.duration, c.duration) << c.name;
        EXPECT_EQ(parsed.values.status, c.status) << c.name;
    }
}

TEST(AppointmentParse, ErrorsInFixedOrder) {
    struct Case {
        Fields form;
        std::vector<std::string> errors;
    };
    // Title, date and time are checked first, in that order, and status after them. A title of
    // spaces counts as missing. Status is matched without trimming, and a status sent empty is
    // invalid even though a missing one defaults without error.
    const Case cases[] = {
        {{}, {"Title is required.", "Date is required.", "Time is required."}},
        {{{"title", "  "}, {"appt_date", "2030-01-01"}, {"appt_time", "10:00"}, {"status", "Done"}},
         {"Title is required.", "Invalid status."}},
        {valid_form({{"status", " Scheduled"}}), {"Invalid status."}},
        {valid_form({{"status", ""}}), {"Invalid status."}},
        {valid_form(), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(core::_parse_appointment_form(c.form, TYPES).errors, c.errors);
}

TEST(AppointmentParse, TicksTextAndIds) {
    // Reminder ticks store Y or N, with an empty value stored as N, while notify_email stores 1
    // for a ticked box. Text fields and the customer id are trimmed, so " 7 " parses to 7.
    auto p = core::_parse_appointment_form(
        valid_form({{"remind_email", "Y"}, {"remind_sms", ""}, {"notify_email", "on"}, {"customer_id", " 7 "},
                    {"location", "  Van  "}}),
        TYPES);
    EXPECT_EQ(p.values.remind_email, "Y");
    EXPECT_EQ(p.values.remind_sms, "N");
    EXPECT_EQ(p.values.notify_email, "1");
    EXPECT_EQ(p.values.customer_id, 7);
    EXPECT_EQ(p.values.location, "Van");
    // An empty or non-numeric customer id leaves the appointment without a customer instead of
    // producing an error.
    EXPECT_EQ(core::_parse_appointment_form(valid_form({{"customer_id", ""}}), TYPES).values.customer_id, std::nullopt);
    EXPECT_EQ(core::_parse_appointment_form(valid_form({{"customer_id", "x1"}}), TYPES).values.customer_id,
              std::nullopt);
}

// ------------------------------------------------------------ pages

struct AppointmentPages : ::testing::Test {
    // Members are built in declaration order, so the data directory exists before the server is
    // constructed and is destroyed after it.
    TempDataDir data;
    TestServer server;
    void SetUp() override { server.sign_in_admin(); }

    // Inserts a customer directly, with an e-mail made from the name, and returns the new row id.
    std::int64_t add_customer(const std::string& name, double ltv = 0) {
        return core::write_unit([&](core::Connection& db) {
            db.execute("INSERT INTO customers (name, email, lifetime_value) VALUES (?, ?, ?)", name,
                       name + "@example.com", ltv);
            return db.last_insert_id();
        });
    }
    double ltv(std::int64_t customer_id) {
        return core::read_unit([&](core::Connection& db) {
            return db.scalar("SELECT lifetime_value FROM customers WHERE id = ?", customer_id).as_double();
        });
    }
    // Returns the highest appointment id. With no rows the query yields NULL, which
    // FormErrorsShowTheFormAgainAndStoreNothing expects to read as 0.
    std::int64_t last_appt_id() {
        return core::read_unit([](core::Connection& db) { return db.scalar("SELECT max(id) FROM appointments").as_int(); });
    }
    // Dereferences without checking, so the id must exist. DeletingKeepsTheLifetimeValue relies on
    // this returning soft-deleted rows too.
    core::Row appt(std::int64_t id) {
        return *core::read_unit([&](core::Connection& db) { return core::get_appointment(db, id); });
    }
    // A missing customer is sent as an empty customer_id, which the parser reads as no customer.
    Fields form_for(std::optional<std::int64_t> customer, const std::string& status, const std::string& price) {
        return valid_form({{"customer_id", customer ? std::to_string(*customer) : ""},
                           {"status", status},
                           {"price", price}});
    }
};

TEST_F(AppointmentPages, BookingAndEditingMoveTheLifetimeValue) {
    std::int64_t x = add_customer("Xena", 100);
    std::int64_t y = add_customer("Yuri", 10);
    // Each step saves one form; the lifetime values of X and Y after it.
    struct Step {
        const char* name;
        std::optional<std::int64_t> customer;
        const char* status;
        const char* price;
        double x_after, y_after;
    };
    // Only Completed appointments count toward a lifetime value. Each save takes the old amount
    // off the old customer and adds the new amount to the new one. From X at 100 and Y at 10:
    // 100+40=140, then 140-40+50=150, then 150-50=100 once Scheduled, then 100+30=130. Moving
    // gives X 130-30=100 and Y 10+30=40, dropping the customer gives Y 10, and returning at 500
    // gives Y 510.
    const Step steps[] = {
        {"new Completed 40 for X adds 40", x, "Completed", "40", 140, 10},
        {"edit price 40 to 50 takes 40 off, adds 50", x, "Completed", "50", 150, 10},
        {"edit to Scheduled takes the 50 off", x, "Scheduled", "50", 100, 10},
        {"Scheduled to Completed 30 adds 30", x, "Completed", "30", 130, 10},
        {"moving to Y takes 30 off X and adds 30 to Y", y, "Completed", "30", 100, 40},
        {"no customer takes it off Y", std::nullopt, "Completed", "30", 100, 10},
        {"back to Y at 500", y, "Completed", "500", 100, 510},
    };
    std::optional<std::int64_t> id;
    for (const auto& s : steps) {
        // The first step books a new appointment; every later step edits that same one.
        Reply r = id ? server.post("/schedule/" + std::to_string(*id) + "/edit", form_for(s.customer, s.status, s.price))
                     : server.post("/schedule/new", form_for(s.customer, s.status, s.price));
        ASSERT_EQ(r.status, 302) << s.name;
        EXPECT_EQ(r.location(), "/schedule") << s.name;
        if (!id) id = last_appt_id();
        EXPECT_DOUBLE_EQ(ltv(x), s.x_after) << s.name;
        EXPECT_DOUBLE_EQ(ltv(y), s.y_after) << s.name;
    }
}

TEST_F(AppointmentPages, TakingMoneyOffNeverGoesBelowZero) {
    std::int64_t a = add_customer("Ann");
    // Ann's Completed booking of 30 raises her value from 0 to 30.
    server.post("/schedule/new", form_for(a, "Completed", "30"));
    std::int64_t id = last_appt_id();
    // The owner lowered the value by hand in between.
    core::write_unit([&](core::Connection& db) { db.execute("UPDATE customers SET lifetime_value = 5 WHERE id = ?", a); });
    std::int64_t b = add_customer("Bob");
    // Moving the appointment takes 30 off Ann's 5, which would be -25 but stops at 0, while Bob
    // gains the full 30.
    server.post("/schedule/" + std::to_string(id) + "/edit", form_for(b, "Completed", "30"));
    EXPECT_DOUBLE_EQ(ltv(a), 0);
    EXPECT_DOUBLE_EQ(ltv(b), 30);
}

TEST_F(AppointmentPages, BookingStoresWhatTheFormSent) {
    std::int64_t c = add_customer("Cara");
    // No dog rows exist in this test, yet dog_id 12 is stored as sent. The unknown type Nails is
    // dropped and price abc becomes 0. The empty duration becomes 30, and the missing status and
    // e-mail reminder become Scheduled and N.
    Reply r = server.post("/schedule/new", valid_form({{"customer_id", std::to_string(c)}, {"dog_id", "12"},
                                                       {"type", "Bath"}, {"type", "Nails"}, {"price", "abc"},
                                                       {"duration", ""}, {"remind_sms", "Y"}}));
    ASSERT_EQ(r.status, 302);
    // The success message appears on the page the redirect leads to.
    EXPECT_TRUE(contains(server.get(r.location()).body, "Appointment 'Groom' scheduled."));
    core::Row a = appt(last_appt_id());
    EXPECT_EQ(a["type"].text(), "Bath");
    EXPECT_EQ(a["price"].as_double(), 0);
    EXPECT_EQ(a["duration"].as_int(), 30);
    EXPECT_EQ(a["status"].text(), "Scheduled");
    EXPECT_EQ(a["dog_id"].as_int(), 12);
    EXPECT_EQ(a["appt_date"].text(), "2030-05-06");
    EXPECT_EQ(a["appt_time"].text(), "09:30");
    EXPECT_EQ(a["remind_email"].text(), "N");
    EXPECT_EQ(a["remind_sms"].text(), "Y");
}

TEST_F(AppointmentPages, FormErrorsShowTheFormAgainAndStoreNothing) {
    // Date is missing and Done is not a status, so the form comes back with status 200 rather than
    // a redirect.
    Reply r = server.post("/schedule/new", {{"title", "Trim <b>"}, {"status", "Done"}, {"appt_time", "10:00"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(contains(r.body, "Date is required."));
    EXPECT_TRUE(contains(r.body, "Invalid status."));
    // contains decodes entities, so this finds the typed title inside the value attribute. The raw
    // search below proves the page holds it only in escaped form.
    EXPECT_TRUE(contains(r.body, "value=\"Trim <b>\""));
    EXPECT_EQ(r.body.find("Trim <b>"), std::string::npos);  // escaped in the page
    EXPECT_EQ(last_appt_id(), 0);
}

TEST_F(AppointmentPages, NewFormPrefillsTheDateFromTheQuery) {
    // The date in the query string fills the date field, and 30 minutes is the selected duration
    // by default.
    Reply r = server.get("/schedule/new?appt_date=2031-02-03");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(contains(r.body, "name=\"appt_date\" type=\"date\" value=\"2031-02-03\""));
    EXPECT_TRUE(contains(r.body, "<option value=\"30\" selected>"));
}

TEST_F(AppointmentPages, FormCarriesOnlyTheChosenCustomersDogsAndContacts) {
    std::int64_t c = add_customer("Dora");
    add_customer("Other");
    core::write_unit([&](core::Connection& db) {
        db.execute("UPDATE customers SET phone = '555-0101', address_city = 'Leeds' WHERE id = ?", c);
        // Both dogs go in one statement, so Fido gets id 1 and Rex id 2 in this fresh data
        // directory. Rex's sort_order of 0 puts it first.
        db.execute("INSERT INTO dogs (customer_id, dog_name, sort_order) VALUES (?, 'Fido', 1), (?, 'Rex', 0)", c, c);
        db.execute("INSERT INTO dogs (customer_id, dog_name, sort_order, archived) VALUES (?, 'Old', 2, 'Y')", c);
    });
    // A new form names no customer and lists none.
    Reply blank = server.get("/schedule/new");
    EXPECT_FALSE(contains(blank.body, "Dora"));
    // With no customer chosen the page carries only the address it fetches choices from.
    EXPECT_TRUE(contains(blank.body, "data-choices-url=\"/customers/choices\""));

    // A form sent back with errors keeps the choice, its contacts and its
    // bookable dogs in the customers' own order; archived ones are left out.
    Fields bad = form_for(c, "Scheduled", "10");
    // Blanking the title forces the form back with errors while the chosen customer is kept.
    for (auto& [k, v] : bad)
        if (k == "title") v = "";
    Reply r = server.post("/schedule/new", bad);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(contains(r.body, "name=\"customer_id\" value=\"" + std::to_string(c) + "\" data-customer-id"));
    EXPECT_TRUE(contains(r.body, "value=\"Dora\" data-customer-search"));
    EXPECT_TRUE(contains(r.body, "data-phone=\"555-0101\""));
    EXPECT_TRUE(contains(r.body, "data-address=\"Leeds\""));
    // Dogs are listed by sort_order, not by id, and the archived dog Old is absent.
    EXPECT_TRUE(contains(r.body, R"(data-dogs="[{"id":2,"name":"Rex"},{"id":1,"name":"Fido"}]")"))
        << r.body;
    EXPECT_FALSE(contains(r.body, "Other"));

    // A customer deleted since stays chosen on edit, named as gone.
    server.post("/schedule/new", form_for(c, "Scheduled", "10"));
    std::int64_t id = last_appt_id();
    // The customer is soft-deleted rather than removed, so the appointment still points at it.
    core::write_unit([&](core::Connection& db) { db.execute("UPDATE customers SET is_deleted = 'Y' WHERE id = ?", c); });
    Reply edit = server.get("/schedule/" + std::to_string(id) + "/edit");
    EXPECT_TRUE(contains(edit.body, "name=\"customer_id\" value=\"" + std::to_string(c) + "\""));
    EXPECT_TRUE(contains(edit.body, "Customer no longer on file"));
}

TEST_F(AppointmentPages, CustomerChoicesSearchNamesMailAndPhone) {
    std::int64_t dora = add_customer("Dora 100% Sharp");
    add_customer("Dorothy");
    add_customer("Zed");
    core::write_unit([&](core::Connection& db) {
        db.execute("UPDATE customers SET phone = '555-0199' WHERE id = ?", dora);
        db.execute("INSERT INTO dogs (customer_id, dog_name) VALUES (?, ' '), (?, 'Rex')", dora, dora);
        // Twenty-five more customers, named Many 100 to Many 124, exceed the number of choices one
        // answer returns.
        for (int i = 0; i < 25; ++i)
            db.execute("INSERT INTO customers (name, email) VALUES (?, ?)", "Many " + std::to_string(100 + i),
                       "many" + std::to_string(i) + "@example.com");
    });
    // Collects the returned names in order and appends a (more) marker when the answer says
    // further matches exist.
    auto names = [&](const std::string& query) {
        Reply r = server.get("/customers/choices" + query);
        EXPECT_EQ(r.status, 200) << query;
        json answer = json::parse(r.body);
        std::vector<std::string> out;
        for (const auto& c : answer["customers"]) out.push_back(c["name"].get<std::string>());
        if (answer["more"].get<bool>()) out.push_back("(more)");
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(names("?q=dor"), (V{"Dora 100% Sharp", "Dorothy"}));    // any letter case, by name
    EXPECT_EQ(names("?q=0199"), (V{"Dora 100% Sharp"}));              // phone
    EXPECT_EQ(names("?q=zed%40example"), (V{"Zed"}));                 // e-mail
    // The query decodes to 100%, which Many 100 and the rest do not contain. So the percent sign
    // is matched literally and only Dora's name fits.
    EXPECT_EQ(names("?q=100%25"), (V{"Dora 100% Sharp"}));            // % is a letter, not a wildcard
    EXPECT_EQ(names("?q=nobody"), V{});
    // Twenty names plus the marker: the answer holds at most 20 customers.
    EXPECT_EQ(names("?q=many").size(), 21u);                          // 20 shown, and "more"
    EXPECT_EQ(names("?q=many").back(), "(more)");

    Reply r = server.get("/customers/choices?q=Sharp");
    json c = json::parse(r.body)["customers"][0];
    EXPECT_EQ(c["id"].get<std::int64_t>(), dora);
    EXPECT_EQ(c["phone"], "555-0199");
    // The dog whose name is a single space is listed as Dog. The ids are 1 and 2 because these are
    // the only dogs in this data directory.
    EXPECT_EQ(c["dogs"], json::parse(R"([{"id":1,"name":"Dog"},{"id":2,"name":"Rex"}])"));

    server.clear_cookies();
    // Without a session the choices answer is a redirect, not data.
    EXPECT_EQ(server.get("/customers/choices?q=dor").status, 302);  // sign-in first
}

TEST_F(AppointmentPages, DeletingKeepsTheLifetimeValue) {
    std::int64_t c = add_customer("Eve");
    server.post("/schedule/new", form_for(c, "Completed", "40"));
    std::int64_t id = last_appt_id();
    // Deleting only flags the row; the Completed amount of 40 stays in Eve's lifetime value.
    Reply r = server.post("/schedule/" + std::to_string(id) + "/delete", {});
    EXPECT_EQ(r.location(), "/schedule");
    EXPECT_TRUE(contains(server.get("/schedule").body, "Appointment 'Groom' deleted."));
    EXPECT_EQ(appt(id)["is_deleted"].text(), "Y");
    EXPECT_DOUBLE_EQ(ltv(c), 40);
    // An id that matches nothing still redirects, with a not-found message on the target page.
    r = server.post("/schedule/999/delete", {});
    EXPECT_TRUE(contains(server.get(r.location()).body, "Appointment not found."));
}

TEST_F(AppointmentPages, DeletedAppointmentOpensForEditAndInvoiceButNotDetail) {
    std::int64_t c = add_customer("Finn");
    core::write_unit([&](core::Connection& db) {
        db.execute("UPDATE customers SET address_street = '1 Elm St', address_zip = '12345' WHERE id = ?", c);
        // The business row with id 1 supplies the name and phone printed on the invoice.
        db.execute("INSERT OR REPLACE INTO business (id, name, phone) VALUES (1, 'Suds & Pups', '555-0199')");
    });
    server.post("/schedule/new", form_for(c, "Completed", "42.5"));
    std::int64_t id = last_appt_id();
    std::string sid = std::to_string(id);
    EXPECT_EQ(server.get("/schedule/" + sid).status, 200);
    server.post("/schedule/" + sid + "/delete", {});

    Reply edit = server.get("/schedule/" + sid + "/edit");
    EXPECT_EQ(edit.status, 200);
    EXPECT_TRUE(contains(edit.body, "value=\"Groom\""));

    Reply invoice = server.get("/invoice/" + sid);
    EXPECT_EQ(invoice.status, 200);
    // find returns npos when the doctype is missing, which is greater than 1. So this fails then,
    // and also when the doctype sits further into the page.
    EXPECT_LE(invoice.body.find("<!DOCTYPE html>"), 1u);  // a page of its own, not inside the layout
    for (const char* text : {"Suds & Pups", "555-0199", "Finn", "1 Elm St   12345", "$42.50"})
        EXPECT_TRUE(contains(invoice.body, text)) << text;
    auto loaded = core::read_unit([&](core::Connection& db) { return core::_load_invoice_appt(db, id); });
    // Street and zip, with city and state empty, give three spaces, consistent with four parts
    // joined by single spaces.
    EXPECT_EQ((*loaded)["customer_address"].text(), "1 Elm St   12345");

    Reply detail = server.get("/schedule/" + sid);
    // The detail page refuses a deleted appointment and sends the browser to the dashboard, while
    // edit and invoice above still open it.
    EXPECT_EQ(detail.location(), "/");
    EXPECT_TRUE(contains(server.get("/").body, "Appointment not found."));
}

TEST_F(AppointmentPages, UnknownIdsFlashAndRedirect) {
    struct Case {
        const char* path;
        const char* to;
    };
    // Edit returns to the schedule; detail and invoice return to the dashboard.
    for (const auto& c : {Case{"/schedule/77/edit", "/schedule"}, Case{"/schedule/77", "/"}, Case{"/invoice/77", "/"}}) {
        Reply r = server.get(c.path);
        EXPECT_EQ(r.status, 302) << c.path;
        EXPECT_EQ(r.location(), c.to) << c.path;
        EXPECT_TRUE(contains(server.get(r.location()).body, "Appointment not found.")) << c.path;
    }
}

TEST_F(AppointmentPages, DetailShowsCustomerAndChosenDog) {
    std::int64_t c = add_customer("Gil");
    core::write_unit([&](core::Connection& db) {
        // The customer row's own dog_name and the dog with sort_order 0 both say First.
        db.execute("UPDATE customers SET dog_name = 'First' WHERE id = ?", c);
        db.execute("INSERT INTO dogs (id, customer_id, dog_name, sort_order) VALUES (5, ?, 'First', 0), (6, ?, 'Second', 1)",
                   c, c);
    });
    server.post("/schedule/new", valid_form({{"customer_id", std::to_string(c)}, {"dog_id", "6"}}));
    Reply r = server.get("/schedule/" + std::to_string(last_appt_id()));
    EXPECT_TRUE(contains(r.body, "Gil"));
    EXPECT_TRUE(contains(r.body, "Second"));
    auto loaded = core::read_unit([&](core::Connection& db) { return core::_load_appt_with_customer(db, last_appt_id()); });
    // With dog_id 6 the loaded name is that dog's, not the customer's First.
    EXPECT_EQ((*loaded)["c_dog_name"].text(), "Second");
    // Without a dog the customer's primary dog is named.
    server.post("/schedule/new", valid_form({{"customer_id", std::to_string(c)}}));
    loaded = core::read_unit([&](core::Connection& db) { return core::_load_appt_with_customer(db, last_appt_id()); });
    // Without a dog_id the name falls back to First.
    EXPECT_EQ((*loaded)["c_dog_name"].text(), "First");
}

}  // namespace
