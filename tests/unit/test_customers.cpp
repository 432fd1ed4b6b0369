// Customer records: the form's parsing and error order, the unique e-mail
// rule, search and status filter, the detail page, delete, the
// lifetime-value adjustment and the look-ups other pages share.
#include <algorithm>
#include <filesystem>
#include <tuple>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/customers.hpp"
#include "core/db.hpp"
#include "support/test_server.hpp"

using namespace wagbury;
using namespace wagbury::testing;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Fields for a direct insert, filled in order. Unset fields default to a live Prospective customer
// with no company and a value of 0.
struct NewCustomer {
    std::string name;
    std::string email;
    std::string company = "";
    std::string status = "Prospective";
    double lifetime_value = 0;
    const char* deleted = "N";
};

// Inserts the row without going through the form, so tests can set states the form would refuse,
// such as is_deleted Y.
std::int64_t add_customer(const NewCustomer& c) {
    return core::write_unit([&](core::Connection& db) {
        db.execute(
            "INSERT INTO customers (name, email, company, status, lifetime_value, is_deleted) VALUES (?, ?, ?, ?, ?, ?)",
            c.name, c.email, c.company, c.status, c.lifetime_value, c.deleted);
        return db.last_insert_id();
    });
}

// Counts every row, soft-deleted ones included, since no is_deleted filter is applied.
std::int64_t count_rows(const std::string& table) {
    return core::read_unit([&](core::Connection& db) { return db.scalar("SELECT count(*) FROM " + table).as_int(); });
}

// Reads the name column of each row, keeping the query's order.
std::vector<std::string> names_of(const core::Rows& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["name"].text());
    return out;
}

// Pads to two digits, so day 5 becomes 05 and dates compare correctly as text.
std::string two_digits(int n) { return fmt::format("{:02}", n); }

// True when the page shows `text` (entities in the page read as their characters).
bool contains(std::string body, const std::string& text) {
    // Entities are decoded with &amp; last, so an escaped entity such as &amp;lt; reads as &lt;
    // rather than <.
    for (auto [entity, ch] : {std::pair{"&apos;", "'"}, {"&#39;", "'"}, {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"},
                              {"&amp;", "&"}}) {
        std::string e = entity;
        for (auto at = body.find(e); at != std::string::npos; at = body.find(e, at)) body.replace(at, e.size(), ch);
    }
    return body.find(text) != std::string::npos;
}

// Converts ordered pairs into the parser's field type one pair at a time.
core::FormFields fields_of(const Fields& pairs) {
    core::FormFields out;
    for (const auto& [k, v] : pairs) out.emplace(k, v);
    return out;
}

struct CustomerPages : ::testing::Test {
    TempDataDir data;
    TestServer server;
    void SetUp() override { server.sign_in_admin(); }

    // Follows a redirect and gives the page it lands on.
    Reply follow(const Reply& r) {
        EXPECT_EQ(r.status, 302);
        return server.get(r.location());
    }
    // Returns the value in whole cents, so 87.5 reads as 8750 and -5 as -500, letting tests
    // compare exact integers.
    std::int64_t ltv_of(std::int64_t id) {
        return core::read_unit([&](core::Connection& db) {
            return static_cast<std::int64_t>(
                db.scalar("SELECT lifetime_value * 100 FROM customers WHERE id = ?", id).as_double());
        });
    }
};

}  // namespace

// ---------------------------------------------------------------- parsing

TEST(CustomerForm, ParsesAndChecksInFixedOrder) {
    // Every rule runs, and messages come in field order: name, email, status, lifetime value. A
    // rejected value leaves lifetime_value at 0.
    auto all_bad = core::_parse_customer_form(
        fields_of({{"name", "  "}, {"email", ""}, {"status", "Gold"}, {"lifetime_value", "1,000"}}));
    EXPECT_EQ(core::error_messages(all_bad.errors),
              (std::vector<std::string>{"Name is required.", "Email is required.", "Invalid status.",
                                        "Lifetime value must be a number."}));
    EXPECT_EQ(all_bad.values.lifetime_value, 0);

    // Text fields are trimmed at both ends. The zip stays text, so its leading zero survives.
    auto good = core::_parse_customer_form(fields_of({{"name", "  Ann Lee "},
                                                      {"email", " ann@example.com "},
                                                      {"company", " Lee & Co "},
                                                      {"status", "One Time"},
                                                      {"lifetime_value", " 12.50 "},
                                                      {"address_zip", " 02134 "}}));
    EXPECT_TRUE(good.errors.empty());
    EXPECT_EQ(good.values.name, "Ann Lee");
    EXPECT_EQ(good.values.email, "ann@example.com");
    EXPECT_EQ(good.values.company, "Lee & Co");
    EXPECT_EQ(good.values.address_zip, "02134");
    // " 12.50 " is trimmed before parsing, giving 12.5.
    EXPECT_EQ(good.values.lifetime_value, 12.5);

    // Status: absent is "Prospective"; sent, it must match exactly (no trimming).
    auto absent = core::_parse_customer_form(fields_of({{"name", "A"}, {"email", "a@x"}}));
    EXPECT_EQ(absent.values.status, "Prospective");
    EXPECT_TRUE(absent.errors.empty());
    auto padded = core::_parse_customer_form(fields_of({{"name", "A"}, {"email", "a@x"}, {"status", " Reoccurring"}}));
    EXPECT_EQ(core::error_messages(padded.errors), std::vector<std::string>{"Invalid status."});
}

TEST(CustomerForm, LifetimeValueIsAPlainFiniteDecimal) {
    // Blank input counts as 0, and a sign, a bare leading or trailing point and leading zeros are
    // allowed. Thousands separators, currency signs, inner spaces, nan, inf, exponents, hex,
    // trailing letters, a lone point or sign and a doubled sign are all rejected. So is a
    // 400-digit number, which is beyond the range of a double.
    struct Case {
        std::string text;
        std::optional<double> value;  // none: "Lifetime value must be a number."
    } cases[] = {
        {"", 0.0},        {"   ", 0.0},     {"-5", -5.0},    {"+7.25", 7.25},  {".5", 0.5},
        {"3.", 3.0},      {"0012", 12.0},   {"1,000", {}},   {"$5", {}},       {"5 00", {}},
        {"nan", {}},      {"inf", {}},      {"-inf", {}},    {"1e5", {}},      {"1e999", {}},
        {"0x10", {}},     {"12abc", {}},    {".", {}},       {"-", {}},        {"--1", {}},
        {std::string(400, '9'), {}},
    };
    for (const auto& c : cases) {
        auto parsed = core::_parse_customer_form(fields_of({{"name", "A"}, {"email", "a@x"}, {"lifetime_value", c.text}}));
        if (c.value) {
            EXPECT_TRUE(parsed.errors.empty()) << "'" << c.text << "'";
            EXPECT_EQ(parsed.values.lifetime_value, *c.value) << "'" << c.text << "'";
        } else {
            EXPECT_EQ(core::error_messages(parsed.errors), std::vector<std::string>{"Lifetime value must be a number."})
                << "'" << c.text << "'";
            // A rejected value is reported once and stored as 0.
            EXPECT_EQ(parsed.values.lifetime_value, 0) << "'" << c.text << "'";
        }
    }
}

// ---------------------------------------------------------------- list

TEST_F(CustomerPages, SearchAndStatusFilter) {
    // Six customers; the last is soft-deleted so that it never appears in any result below.
    add_customer({"Smith", "js@example.com"});
    add_customer({"Ann Jones", "ann@example.com", "SMITHERS LTD", "Reoccurring"});
    add_customer({"bea lowercase", "bea@smithmail.com", "", "One Time"});
    add_customer({"Zed", "zed@example.com", "", "Reoccurring"});
    add_customer({"50% Club", "club@example.com"});
    add_customer({"Smithy Gone", "gone@example.com", "", "Prospective", 0, "Y"});

    struct Case {
        std::string q, status;
        std::vector<std::string> expected;  // by name, byte-wise: upper case first
    } cases[] = {
        {"", "", {"50% Club", "Ann Jones", "Smith", "Zed", "bea lowercase"}},
        {"smith", "", {"Ann Jones", "Smith", "bea lowercase"}},
        {"SMITH", "", {"Ann Jones", "Smith", "bea lowercase"}},
        {"", "Reoccurring", {"Ann Jones", "Zed"}},
        {"smith", "Reoccurring", {"Ann Jones"}},
        {"", "Gold", {"50% Club", "Ann Jones", "Smith", "Zed", "bea lowercase"}},
        {"", "reoccurring", {"50% Club", "Ann Jones", "Smith", "Zed", "bea lowercase"}},
        {"%", "", {"50% Club"}},
        {"_", "", {}},
        {"nobody", "", {}},
    };
    for (const auto& c : cases) {
        auto rows = core::read_unit([&](core::Connection& db) { return core::search_customers(db, c.q, c.status); });
        EXPECT_EQ(names_of(rows), c.expected) << "q='" << c.q << "' status='" << c.status << "'";
    }

    // The page trims the search text and shows what matched.
    auto page = server.get("/customers?q=%20smith%20&status=Reoccurring");
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.body, "Ann Jones"));
    // Smith is not Reoccurring, so the status filter keeps it off the page.
    EXPECT_EQ(page.body.find(">Smith<"), std::string::npos);
    // The query was sent as " smith " and the field shows it trimmed.
    EXPECT_NE(page.body.find("name=\"q\" value=\"smith\""), std::string::npos);
    EXPECT_NE(page.body.find("<option value=\"Reoccurring\" selected>"), std::string::npos);
    EXPECT_EQ(page.body.find("Smithy Gone"), std::string::npos);
}

// ---------------------------------------------------------------- create and edit

TEST_F(CustomerPages, FormShowsErrorsInOrderAndKeepsTypedValues) {
    // Every field is wrong except the company, and two dog rows are sent so the form must rebuild
    // both.
    auto r = server.post("/customers/new", {{"name", ""},
                                            {"company", "Typed Co"},
                                            {"email", ""},
                                            {"status", "Gold"},
                                            {"lifetime_value", "1,000"},
                                            {"dog_count", "2"},
                                            {"dog_name_0", "Rex"},
                                            {"dog_name_1", "Bella"},
                                            {"dog_type_1", "Poodle"}});
    ASSERT_EQ(r.status, 200);
    const std::vector<std::string> order = {"Name is required.", "Email is required.", "Invalid status.",
                                            "Lifetime value must be a number."};
    // Each message is searched for from where the previous one was found, so the loop passes only
    // if the summary lists them in this order.
    std::size_t summary = r.body.find("error-summary-list");
    ASSERT_NE(summary, std::string::npos);
    std::size_t at = summary;
    for (const auto& message : order) {
        std::size_t next = r.body.find(message, at);
        ASSERT_NE(next, std::string::npos) << message;
        at = next;
    }
    // Each message also sits beside its field.
    EXPECT_NE(r.body.find("id=\"f-name-error\">Name is required."), std::string::npos);
    EXPECT_NE(r.body.find("id=\"f-lifetime_value-error\">Lifetime value must be a number."), std::string::npos);
    // Typed values and dog rows come back; nothing was stored.
    EXPECT_NE(r.body.find("value=\"Typed Co\""), std::string::npos);
    EXPECT_NE(r.body.find("value=\"1,000\""), std::string::npos);
    // Typed values, including the rejected 1,000 and the dog rows, are echoed back.
    EXPECT_NE(r.body.find("name=\"dog_name_1\" type=\"text\" value=\"Bella\""), std::string::npos);
    EXPECT_NE(r.body.find("name=\"dog_count\" value=\"2\""), std::string::npos);
    // No customer and no dog reaches the database when the form has errors.
    EXPECT_EQ(count_rows("customers"), 0);
    EXPECT_EQ(count_rows("dogs"), 0);
}

TEST_F(CustomerPages, CreateEditAndEmptyDogRow) {
    // A blank lifetime value is accepted as 0, and the name is trimmed.
    auto r = server.post("/customers/new", {{"name", " Zid Rir "},
                                            {"email", "zid@example.com"},
                                            {"status", "Reoccurring"},
                                            {"lifetime_value", ""},
                                            {"address_city", "Springfield"}});
    ASSERT_EQ(r.status, 302);
    auto id = core::read_unit(
        [](core::Connection& db) { return db.scalar("SELECT id FROM customers WHERE name = 'Zid Rir'").as_int(); });
    // A new customer redirects to its own detail page.
    EXPECT_EQ(r.location(), "/customers/" + std::to_string(id));
    auto page = follow(r);
    EXPECT_TRUE(contains(page.body, "Customer 'Zid Rir' added successfully."));
    EXPECT_EQ(ltv_of(id), 0);

    // A new customer saved without touching the dog row still gets one dog.
    auto dogs = core::read_unit([&](core::Connection& db) { return core::_get_customer_dogs(db, id); });
    // No dog fields were sent, yet one dog row with an empty name and sort_order 0 is stored.
    ASSERT_EQ(dogs.size(), 1u);
    EXPECT_EQ(dogs[0]["dog_name"].text(), "");
    EXPECT_EQ(dogs[0]["sort_order"].as_int(), 0);

    // Edit: the stored values fill the form; a save updates them.
    auto form = server.get("/customers/" + std::to_string(id) + "/edit");
    ASSERT_EQ(form.status, 200);
    EXPECT_NE(form.body.find("value=\"Springfield\""), std::string::npos);
    EXPECT_NE(form.body.find("<option value=\"Reoccurring\" selected>"), std::string::npos);
    // The stored dog's id is carried in a hidden field so that a save updates that row.
    EXPECT_NE(form.body.find("name=\"dog_id_0\" value=\"" + dogs[0]["id"].text() + "\""), std::string::npos);

    r = server.post("/customers/" + std::to_string(id) + "/edit", {{"name", "Zid Rir"},
                                                                   {"email", "zid@example.com"},
                                                                   {"status", "One Time"},
                                                                   {"lifetime_value", "-5"},
                                                                   {"dog_count", "1"},
                                                                   {"dog_id_0", dogs[0]["id"].text()},
                                                                   {"dog_name_0", "Pip"}});
    page = follow(r);
    EXPECT_TRUE(contains(page.body, "Customer 'Zid Rir' updated."));
    EXPECT_EQ(ltv_of(id), -500);  // the form stores any number; only the adjustment floors at 0
    // The first dog's name is copied into the customer's own dog_name column.
    auto primary = core::read_unit(
        [&](core::Connection& db) { return db.scalar("SELECT dog_name FROM customers WHERE id = ?", id).text(); });
    EXPECT_EQ(primary, "Pip");

    // Ids that match nothing.
    for (std::string path : {"/customers/999/edit", "/customers/999"}) {
        // Both the edit and detail pages of an unknown id redirect to the list with a not-found
        // message.
        r = server.get(path);
        EXPECT_EQ(r.location(), "/customers") << path;
        EXPECT_TRUE(contains(follow(r).body, "Customer not found.")) << path;
    }
}

TEST_F(CustomerPages, UniqueEmailIncludesTheRecycleBin) {
    add_customer({"Live One", "live@example.com"});
    add_customer({"Binned", "binned@example.com", "", "Prospective", 0, "Y"});

    // Letter case makes a different address.
    auto r = server.post("/customers/new", {{"name", "Other"}, {"email", "LIVE@example.com"}});
    EXPECT_EQ(r.status, 302);

    // A soft-deleted customer's address is still taken: nothing of the
    // submission is kept, not even the photo, and the form comes back filled.
    httplib::MultipartFormDataItems items = {
        {"name", "Newcomer", "", ""},
        {"email", "binned@example.com", "", ""},
        {"company", "Kept Co", "", ""},
        {"dog_count", "1", "", ""},
        {"dog_name_0", "Kept Dog", "", ""},
        {"dog_photo_0", "\x89PNG\r\n\x1a\n", "kept.png", "image/png"},
    };
    // Rows are counted before the attempt so the check below can show that no dog row was added.
    auto before = count_rows("dogs");
    r = server.post_multipart("/customers/new", items);
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(contains(r.body, "A customer with that email already exists."));
    EXPECT_NE(r.body.find("value=\"Kept Co\""), std::string::npos);
    EXPECT_NE(r.body.find("value=\"Kept Dog\""), std::string::npos);
    // Three customers: Live One, Binned and Other; Newcomer was not stored.
    EXPECT_EQ(count_rows("customers"), 3);
    EXPECT_EQ(count_rows("dogs"), before);
    // Passes when the upload folder does not exist or is empty, so no photo file was written.
    EXPECT_FALSE(std::filesystem::exists(data.path() / "uploads" / "dogs") &&
                 !std::filesystem::is_empty(data.path() / "uploads" / "dogs"));

    // Editing into another customer's address changes nothing.
    auto other = core::read_unit(
        [](core::Connection& db) { return db.scalar("SELECT id FROM customers WHERE name = 'Other'").as_int(); });
    // Other's edit to an address that Live One holds is refused, and nothing changes, not even the
    // name.
    r = server.post("/customers/" + std::to_string(other) + "/edit",
                    {{"name", "Renamed"}, {"email", "live@example.com"}, {"dog_count", "1"}, {"dog_name_0", "New"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(contains(r.body, "A customer with that email already exists."));
    auto name = core::read_unit(
        [&](core::Connection& db) { return db.scalar("SELECT name FROM customers WHERE id = ?", other).text(); });
    EXPECT_EQ(name, "Other");
}

// ---------------------------------------------------------------- detail and delete

TEST_F(CustomerPages, DetailListsRecentHistoryAndOpensDeletedCustomers) {
    auto id = add_customer({"Pat Doe", "pat@example.com"});
    // Twelve appointments dated 2025-01-01 to 2025-01-12, titled Visit B to Visit M because the
    // letter is 'A' plus i. Seven e-mails dated 2025-02-01 to 2025-02-07, titled Mail B to Mail H.
    core::write_unit([&](core::Connection& db) {
        for (int i = 1; i <= 12; ++i)
            db.execute("INSERT INTO appointments (customer_id, title, appt_date, appt_time, status) VALUES (?, ?, ?, ?, ?)",
                       id, "Visit " + std::string(1, static_cast<char>('A' + i)), "2025-01-" + two_digits(i), "09:00",
                       "Scheduled");
        for (int i = 1; i <= 7; ++i)
            db.execute("INSERT INTO emails (customer_id, to_address, subject, sent_at) VALUES (?, ?, ?, ?)", id,
                       "pat@example.com", "Mail " + std::string(1, static_cast<char>('A' + i)),
                       "2025-02-0" + std::to_string(i) + " 10:00:00");
    });
    auto page = server.get("/customers/" + std::to_string(id));
    ASSERT_EQ(page.status, 200);
    // Newest ten appointments (dates 03..12), newest five e-mails (03..07).
    EXPECT_EQ(page.body.find("Visit B<"), std::string::npos);
    EXPECT_EQ(page.body.find("Visit C<"), std::string::npos);
    EXPECT_NE(page.body.find("Visit D<"), std::string::npos);
    EXPECT_NE(page.body.find("Visit M<"), std::string::npos);
    EXPECT_EQ(page.body.find("Mail C<"), std::string::npos);
    EXPECT_NE(page.body.find("Mail D<"), std::string::npos);
    EXPECT_NE(page.body.find("Mail H<"), std::string::npos);

    // Delete: flagged, out of the list, still open by id; appointments stay.
    auto r = server.post("/customers/" + std::to_string(id) + "/delete", {});
    EXPECT_EQ(r.location(), "/customers");
    EXPECT_TRUE(contains(follow(r).body, "Customer 'Pat Doe' deleted."));
    EXPECT_EQ(server.get("/customers").body.find("Pat Doe"), std::string::npos);
    EXPECT_EQ(server.get("/customers/" + std::to_string(id)).status, 200);
    EXPECT_EQ(server.get("/customers/" + std::to_string(id) + "/edit").status, 200);
    auto live_appts = core::read_unit([&](core::Connection& db) {
        return db.scalar("SELECT count(*) FROM appointments WHERE customer_id = ? AND is_deleted = 'N'", id).as_int();
    });
    EXPECT_EQ(live_appts, 12);

    r = server.post("/customers/999/delete", {});
    EXPECT_TRUE(contains(follow(r).body, "Customer not found."));
}

// ---------------------------------------------------------------- lifetime value

TEST_F(CustomerPages, LifetimeValueAdjustmentMessages) {
    const std::string invalid = "Invalid amount. Please enter a positive or negative decimal number.";
    // Each case stores a starting value, then posts an amount and a reason. 100-12.5 leaves 87.50,
    // with the reason after a dash. 20-50 would be -30, so the total stops at $0.00 while the
    // message still names $50.00. Zero counts as added, amount and reason are trimmed, amounts
    // show thousands separators, and a NULL start counts as 0. Unlike the customer form, an empty
    // amount is invalid here, as are separators, currency signs, nan and exponents; each leaves
    // the value unchanged.
    struct Case {
        std::optional<double> stored;  // none: NULL
        std::string amount, reason;
        std::string message;
        std::int64_t cents_after;
    } cases[] = {
        {100, "-12.5", "refund", "$12.50 deducted from lifetime value \u2014 refund. New total: $87.50", 8750},
        {20, "-50", "", "$50.00 deducted from lifetime value. New total: $0.00", 0},
        {20, "0", "", "$0.00 added to lifetime value. New total: $20.00", 2000},
        {1000, " 1234.5 ", "  gift card  ", "$1,234.50 added to lifetime value \u2014 gift card. New total: $2,234.50",
         223450},
        {std::nullopt, "+5", "", "$5.00 added to lifetime value. New total: $5.00", 500},
        {20, "abc", "", invalid, 2000},
        {20, "", "x", invalid, 2000},
        {20, "1,000", "", invalid, 2000},
        {20, "$5", "", invalid, 2000},
        {20, "nan", "", invalid, 2000},
        {20, "1e3", "", invalid, 2000},
    };
    for (const auto& c : cases) {
        // Each e-mail takes the current row count, which grows with every case, so no two collide.
        auto id = add_customer({"Val " + c.amount, fmt::format("v{}@example.com", count_rows("customers"))});
        core::write_unit([&](core::Connection& db) {
            // An empty optional binds as NULL.
            db.execute("UPDATE customers SET lifetime_value = ? WHERE id = ?", c.stored, id);
        });
        auto r = server.post("/customers/" + std::to_string(id) + "/adjust-ltv",
                             {{"ltv_adjustment", c.amount}, {"ltv_reason", c.reason}});
        EXPECT_EQ(r.location(), "/customers/" + std::to_string(id)) << c.amount;
        EXPECT_TRUE(contains(follow(r).body, c.message)) << c.amount << " → " << c.message;
        EXPECT_EQ(ltv_of(id), c.cents_after) << c.amount;
    }
    // An unknown id redirects to the list instead of a detail page.
    auto r = server.post("/customers/999/adjust-ltv", {{"ltv_adjustment", "5"}});
    EXPECT_EQ(r.location(), "/customers");
    EXPECT_TRUE(contains(follow(r).body, "Customer not found."));
}

// ---------------------------------------------------------------- look-ups

TEST_F(CustomerPages, SharedLookups) {
    auto b = add_customer({"bob", "bob@example.com"});
    auto a = add_customer({"Alice", "alice@example.com"});
    add_customer({"Gone", "gone@example.com", "", "Prospective", 0, "Y"});
    core::write_unit([&](core::Connection& db) {
        db.execute(
            "UPDATE customers SET phone = '555', address_street = '1 Main St', address_city = NULL, "
            "address_state = 'MA', address_zip = '' WHERE id = ?",
            a);
        // Alice gets a padded name, a blank name, an archived dog and a deleted dog; bob gets no
        // dogs and a behavior id.
        db.execute("INSERT INTO dogs (customer_id, dog_name, sort_order) VALUES (?, '  Rex ', 1)", a);
        db.execute("INSERT INTO dogs (customer_id, dog_name, sort_order) VALUES (?, '', 0)", a);
        db.execute("INSERT INTO dogs (customer_id, dog_name, sort_order, archived) VALUES (?, 'Old', 2, 'Y')", a);
        db.execute("INSERT INTO dogs (customer_id, dog_name, sort_order, is_deleted) VALUES (?, 'Lost', 3, 'Y')", a);
        db.execute("UPDATE customers SET dog_behavior_id = 3 WHERE id = ?", b);
        // Bob's four appointments: two Completed on 2025-01-05, one of them soft-deleted, one
        // Scheduled, and one older Completed.
        for (auto [date, time, status, deleted] :
             {std::tuple{"2025-01-05", "10:00", "Completed", "N"}, std::tuple{"2025-01-05", "14:00", "Completed", "Y"},
              std::tuple{"2025-02-01", "09:00", "Scheduled", "N"}, std::tuple{"2024-12-24", "08:00", "Completed", "N"}})
            db.execute(
                "INSERT INTO appointments (customer_id, title, appt_date, appt_time, status, is_deleted) "
                "VALUES (?, ?, ?, ?, ?, ?)",
                b, std::string(date) + " " + time, date, time, status, deleted);
    });

    // Soft-deleted customers are left out, and byte order puts Alice before bob.
    EXPECT_EQ(names_of(core::_get_customers_list()), (std::vector<std::string>{"Alice", "bob"}));

    auto contacts = core::_get_customers_contacts();
    ASSERT_EQ(contacts.size(), 2u);
    // Alice's address is built from the street, the NULL city, the state and the empty zip, and
    // the expected text is 1 Main St, two spaces and MA with nothing after it. Bob has no address
    // parts and gets an empty string.
    EXPECT_EQ(contacts[0]["address"].text(), "1 Main St  MA");
    EXPECT_EQ(contacts[0]["phone"].text(), "555");
    EXPECT_EQ(contacts[1]["address"].text(), "");

    // Archived and deleted dogs are dropped, names are trimmed, a blank name is shown as Dog, and
    // dogs keep their sort_order. A customer without dogs has no entry.
    auto map = core::_get_customer_dogs_map();
    ASSERT_EQ(map.count(a), 1u);
    ASSERT_EQ(map[a].size(), 2u);
    EXPECT_EQ(map[a][0].name, "Dog");
    EXPECT_EQ(map[a][1].name, "Rex");
    EXPECT_EQ(map.count(b), 0u);

    auto behaviors = core::_get_behaviors();
    // Behaviors come in this fixed order rather than by name.
    EXPECT_EQ(names_of(behaviors), (std::vector<std::string>{"Good", "Bad", "Problematic"}));

    core::read_unit([&](core::Connection& db) {
        auto bob = core::_fetch_customer(db, b);
        ASSERT_TRUE(bob);
        // Bob's behavior id 3 resolves to Problematic. Alice has none, so the name is NULL, and an
        // unknown id gives an empty result.
        EXPECT_EQ((*bob)["behavior_name"].text(), "Problematic");
        auto alice = core::_fetch_customer(db, a);
        EXPECT_TRUE((*alice)["behavior_name"].is_null());
        EXPECT_FALSE(core::_fetch_customer(db, 999));

        std::vector<std::string> titles;
        // Only Completed appointments are past visits, newest date and time first. The
        // soft-deleted 14:00 one is included; the Scheduled one is not.
        for (const auto& v : core::_fetch_past_visits(db, b, 10)) titles.push_back(v["title"].text());
        EXPECT_EQ(titles, (std::vector<std::string>{"2025-01-05 14:00", "2025-01-05 10:00", "2024-12-24 08:00"}));
        auto first = core::_fetch_past_visits(db, b, 10)[0]["id"].as_int();
        titles.clear();
        // With the newest row's id as the last argument and a limit of 1, the 10:00 visit is
        // returned.
        for (const auto& v : core::_fetch_past_visits(db, b, 1, first)) titles.push_back(v["title"].text());
        EXPECT_EQ(titles, (std::vector<std::string>{"2025-01-05 10:00"}));
    });

    // The form context lists the three statuses in order, all behaviors, no errors and one blank
    // dog row, and passes the given action through.
    auto ctx = core::_customer_form_ctx(behaviors, {{"action", "Add"}});
    EXPECT_EQ(ctx["statuses"], nlohmann::json({"Reoccurring", "One Time", "Prospective"}));
    EXPECT_EQ(ctx["behaviors"].size(), 3u);
    EXPECT_EQ(ctx["errors"], nlohmann::json::array());
    EXPECT_EQ(ctx["dogs"].size(), 1u);
    EXPECT_EQ(ctx["action"], "Add");
}
