// Scale-test seeding: the rows it writes (counts, links between customers,
// dogs and appointments, statuses, dates, times and prices), lifetime values
// as the appointment pages keep them, unique e-mail addresses across runs,
// repeatable rows for a seed; and the diagnostic console that runs it.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/appointments.hpp"
#include "core/db.hpp"
#include "core/schema.hpp"
#include "core/seed.hpp"
#include "core/settings.hpp"
#include "support/test_server.hpp"

using namespace wagbury;
using namespace wagbury::testing;

namespace {

// Runs one scalar query in a read unit and returns it as an integer; every rule check below relies
// on it, so each query must yield exactly one value.
std::int64_t count(const std::string& sql) {
    return core::read_unit([&](core::Connection& db) { return db.scalar(sql).as_int(); });
}

// The rows of a table in id order (the first `limit` ids), as JSON text.
std::string dump(const std::string& table, std::int64_t limit = -1) {
    // LIMIT -1 means no limit in SQLite, so the default dumps every row; ordering by id makes two
    // dumps of equal data produce equal text, which is how runs are compared.
    return core::read_unit([&](core::Connection& db) {
        nlohmann::json rows = nlohmann::json::array();
        for (const auto& r : db.query("SELECT * FROM " + table + " ORDER BY id LIMIT ?", limit))
            rows.push_back(r.to_json());
        return rows.dump();
    });
}

// Fixes today and the year window so the rule queries can use literal bounds: three years back
// from 2025-06-15 is 2022-06-15, one ahead is 2026-06-15.
core::SeedOptions options(std::int64_t customers, std::int64_t appointments, std::uint64_t seed = 7) {
    core::SeedOptions o;
    o.customers = customers;
    o.appointments = appointments;
    o.past_years = 3;
    o.future_years = 1;
    // With 37 per batch, 120 customers take 4 batches (37, 74, 111, 120) and 900 appointments take
    // 25 (the 25th holds 12), which the report count below expects.
    o.batch_size = 37;  // several batches, the last one short
    o.random_seed = seed;
    o.today = "2025-06-15";
    return o;
}

// The data directory member is built before SetUp, so the database and its migrations are created
// fresh inside it for every test.
struct SeedRows : ::testing::Test {
    TempDataDir data;
    void SetUp() override {
        core::init_db();
        core::_migrate_db();
    }
};

TEST_F(SeedRows, RowsAreCompleteLinkedAndInRange) {
    // The stray spaces around the names test that seeding trims configured types; the type rule
    // below accepts only trimmed names joined by bare commas.
    core::set_setting("appt_type_options", "Nails, Teeth ,Full groom");
    std::vector<core::SeedProgress> reports;
    // The callback returns true to let seeding go on; returning false asks it to stop, as the
    // stopping test uses.
    auto result = core::seed_rows(options(120, 900), [&](const core::SeedProgress& p) {
        reports.push_back(p);
        return true;
    });

    EXPECT_EQ(result.customers, 120);
    EXPECT_EQ(result.appointments, 900);
    EXPECT_FALSE(result.stopped);
    EXPECT_EQ(count("SELECT COUNT(*) FROM customers"), 120);
    EXPECT_EQ(count("SELECT COUNT(*) FROM dogs"), result.dogs);
    EXPECT_EQ(count("SELECT COUNT(*) FROM appointments"), 900);
    // Bounds dogs to 1.2 to 1.8 per customer on average: 144 to 216 for 120 customers.
    EXPECT_GE(result.dogs, 120 * 12 / 10);
    EXPECT_LE(result.dogs, 120 * 18 / 10);

    // One report per committed batch, customers first, the counts growing.
    ASSERT_EQ(reports.size(), 4u + 25u);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const auto& p = reports[i];
        EXPECT_EQ(p.phase, i < 4 ? "customers" : "appointments");
        EXPECT_EQ(p.total, i < 4 ? 120 : 900);
        // k counts batches within the phase: i + 1 for customers, i - 3 for appointments. For i =
        // 3, min(120, 148) = 120; for i = 28, k = 25 and min(900, 925) = 900.
        EXPECT_EQ(p.done, std::min<std::int64_t>(p.total, 37 * static_cast<std::int64_t>(i < 4 ? i + 1 : i - 3)));
        // While customers are written no appointment exists yet; during appointments the customer
        // count holds at its final 120.
        EXPECT_EQ(p.customers, i < 4 ? p.done : 120);
        EXPECT_EQ(p.appointments, i < 4 ? 0 : p.done);
    }
    EXPECT_EQ(reports.back().dogs, result.dogs);

    // Each query counts the rows that break one rule; all must find none.
    struct Rule {
        const char* what;
        const char* violations;
    };
    // Each rule is a count of offending rows; an empty database would pass them all, so the counts
    // above must hold first.
    const Rule rules[] = {
        {"every appointment has its customer and one of that customer's dogs",
         "SELECT COUNT(*) FROM appointments a LEFT JOIN customers c ON c.id = a.customer_id "
         "LEFT JOIN dogs d ON d.id = a.dog_id WHERE c.id IS NULL OR d.id IS NULL OR d.customer_id IS NOT a.customer_id"},
        {"one to three dogs each, numbered from 0",
         "SELECT COUNT(*) FROM customers c WHERE (SELECT COUNT(*) FROM dogs d WHERE d.customer_id = c.id) NOT BETWEEN 1 AND 3 "
         "OR (SELECT group_concat(sort_order, ',') FROM (SELECT sort_order FROM dogs d WHERE d.customer_id = c.id "
         "ORDER BY sort_order)) NOT IN ('0', '0,1', '0,1,2')"},
        {"the primary-dog columns copy the first dog",
         "SELECT COUNT(*) FROM customers c JOIN dogs d ON d.customer_id = c.id AND d.sort_order = 0 "
         "WHERE c.dog_name IS NOT d.dog_name OR c.dog_type IS NOT d.dog_type OR c.dog_behavior_id IS NOT d.dog_behavior_id "
         "OR c.behavior_explanation IS NOT d.behavior_explanation OR c.dog_photo IS NOT d.dog_photo "
         "OR d.dog_name = '' OR d.dog_type = ''"},
        {"behaviours are stored ones",
         "SELECT COUNT(*) FROM dogs WHERE dog_behavior_id IS NOT NULL "
         "AND dog_behavior_id NOT IN (SELECT id FROM dog_behaviors)"},
        {"customers: a name, a status of the form, a created stamp before today, example e-mail",
         "SELECT COUNT(*) FROM customers WHERE name = '' OR status NOT IN ('Reoccurring', 'One Time', 'Prospective') "
         "OR created_at NOT GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]' "
         "OR created_at < '2022-06-15' OR created_at >= '2025-06-15' OR email NOT GLOB '*@example.[cno][oer][mtg]' "
         "OR lifetime_value < 0 OR is_deleted <> 'N'"},
        {"statuses of the form; future ones Scheduled",
         "SELECT COUNT(*) FROM appointments WHERE status NOT IN ('Scheduled', 'Completed', 'Cancelled') "
         "OR (appt_date >= '2025-06-15' AND status <> 'Scheduled')"},
        {"dates from three years back to one year ahead, never before the customer was added, no Sundays",
         "SELECT COUNT(*) FROM appointments a JOIN customers c ON c.id = a.customer_id "
         "WHERE date(a.appt_date) IS NOT a.appt_date OR a.appt_date < '2022-06-15' OR a.appt_date > '2026-06-15' "
         "OR a.appt_date < substr(c.created_at, 1, 10) OR strftime('%w', a.appt_date) = '0'"},
        {"booked before the visit, after the customer was added",
         "SELECT COUNT(*) FROM appointments a JOIN customers c ON c.id = a.customer_id "
         "WHERE substr(a.created_at, 1, 10) > a.appt_date OR substr(a.created_at, 1, 10) < substr(c.created_at, 1, 10) "
         "OR a.created_at >= '2025-06-15'"},
        {"times on the quarter hour within shop hours, durations of the form",
         "SELECT COUNT(*) FROM appointments WHERE appt_time NOT GLOB '[0-2][0-9]:[0-5][0-9]' "
         "OR CAST(substr(appt_time, 4, 2) AS INTEGER) % 15 <> 0 OR appt_time < '08:00' "
         "OR CAST(substr(appt_time, 1, 2) AS INTEGER) * 60 + CAST(substr(appt_time, 4, 2) AS INTEGER) + duration > 18 * 60 "
         "OR duration NOT IN (15, 30, 45, 60, 90, 120)"},
        {"prices from 35 to 120 in whole cents",
         "SELECT COUNT(*) FROM appointments WHERE price < 35 OR price > 120 "
         "OR abs(price * 100 - round(price * 100)) > 1e-6"},
        {"one to three configured types, in their configured order",
         "SELECT COUNT(*) FROM appointments WHERE type NOT IN ('Nails', 'Teeth', 'Full groom', 'Nails,Teeth', "
         "'Nails,Full groom', 'Teeth,Full groom', 'Nails,Teeth,Full groom')"},
        {"a title, no reminders, active",
         "SELECT COUNT(*) FROM appointments WHERE title = '' OR remind_email <> 'N' OR remind_sms <> 'N' "
         "OR is_deleted <> 'N'"},
    };
    // Streaming the rule text names which rule failed, since every query returns only a number.
    for (const auto& rule : rules) EXPECT_EQ(count(rule.violations), 0) << rule.what;

    // The mix of a shop: most visits past and done, some cancelled, a few
    // past ones never closed, cents now and then.
    std::int64_t past = count("SELECT COUNT(*) FROM appointments WHERE appt_date < '2025-06-15'");
    // More than half the 900 visits must lie before today.
    EXPECT_GT(past, 900 / 2);
    // Future visits must be Scheduled, so every Completed visit is a past one; more than 70% of
    // past visits must be done.
    EXPECT_GT(count("SELECT COUNT(*) FROM appointments WHERE status = 'Completed'"), past * 7 / 10);
    EXPECT_GT(count("SELECT COUNT(*) FROM appointments WHERE status = 'Cancelled'"), 0);
    // Some past visits must stay Scheduled, as left open.
    EXPECT_GT(count("SELECT COUNT(*) FROM appointments WHERE status = 'Scheduled' AND appt_date < '2025-06-15'"), 0);
    EXPECT_GT(count("SELECT COUNT(*) FROM appointments WHERE appt_date >= '2025-06-15'"), 0);
    // Prices with cents exist; the whole-cents rule only bounds them.
    EXPECT_GT(count("SELECT COUNT(*) FROM appointments WHERE price <> round(price)"), 0);
    // Over 100 distinct names among 120 customers keeps repeats rare.
    EXPECT_GT(count("SELECT COUNT(DISTINCT name) FROM customers"), 100);
}

// Two runs on one database with the same seed give repeated names but must still give 120 distinct
// e-mail addresses.
TEST_F(SeedRows, LifetimeValuesMatchTheAppointmentPagesAndEmailsStayUnique) {
    core::seed_rows(options(60, 500, 1));
    core::seed_rows(options(60, 700, 1));  // same seed: same names again, more visits for everyone

    EXPECT_EQ(count("SELECT COUNT(*) FROM customers"), 120);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT email) FROM customers"), 120);
    // Pairs customer n with n + 60, relying on ids 1 to 120 in run order; all 60 pairs share a
    // name because the seed repeats.
    EXPECT_EQ(count("SELECT COUNT(*) FROM customers a JOIN customers b ON b.id = a.id + 60 WHERE a.name = b.name"), 60);
    EXPECT_GT(count("SELECT COUNT(*) FROM appointments WHERE customer_id <= 60 AND id > 500"), 0)
        << "the second run books the first run's customers too";

    // Replays every appointment through the booking code, from lifetime
    // values of 0, and compares with what seeding stored.
    auto seeded = core::read_unit([](core::Connection& db) {
        // Snapshot of lifetime values as seeding stored them, taken before the replay overwrites
        // them.
        std::map<std::int64_t, double> ltv;
        for (const auto& r : db.query("SELECT id, lifetime_value FROM customers"))
            ltv[r["id"].as_int()] = r["lifetime_value"].as_double();
        return ltv;
    });
    // The rows are copied into appts before the delete, then fed back in id order through
    // insert_appointment starting from zero values, so the booking code recomputes each customer's
    // lifetime value.
    core::write_unit([](core::Connection& db) {
        core::Rows appts = db.query("SELECT * FROM appointments ORDER BY id");
        db.execute("DELETE FROM appointments");
        db.execute("UPDATE customers SET lifetime_value = 0");
        for (const auto& a : appts) {
            core::AppointmentValues v;
            // The customer id is read as optional and the dog id is passed separately, as
            // insert_appointment takes it.
            v.customer_id = a["customer_id"].opt_int();
            v.title = a["title"].text();
            v.appt_date = a["appt_date"].text();
            v.appt_time = a["appt_time"].text();
            v.duration = a["duration"].as_int();
            v.type = a["type"].text();
            v.status = a["status"].text();
            v.price = a["price"].as_double();
            core::insert_appointment(db, v, a["dog_id"].opt_int());
        }
    });
    // The sum guards against a vacuous pass: if every value were 0, seeded and replayed values
    // would agree trivially.
    double total = 0;
    core::read_unit([&](core::Connection& db) {
        for (const auto& r : db.query("SELECT id, lifetime_value FROM customers")) {
            double booked = r["lifetime_value"].as_double();
            // Compared exactly, so seeding must store the same number the booking code reaches,
            // not merely a close one.
            EXPECT_EQ(seeded.at(r["id"].as_int()), booked) << "customer " << r["id"].as_int();
            total += booked;
        }
    });
    EXPECT_GT(total, 0);
}

TEST_F(SeedRows, SameSeedSameRowsAndStoppingKeepsCommittedBatches) {
    // Each run keeps its own data directory alive along with its dumps, so later runs do not clear
    // earlier results.
    struct Run {
        std::unique_ptr<TempDataDir> dir;  // each run on a fresh database of its own
        core::SeedResult result;
        std::string customers, dogs, first_appointments, appointments;
    };
    // The progress callback defaults to empty, meaning seeding runs to the end.
    auto fresh_run = [](std::uint64_t seed, const core::SeedProgressFn& progress = {}) {
        Run run;
        run.dir = std::make_unique<TempDataDir>();
        core::init_db();
        core::_migrate_db();
        run.result = core::seed_rows(options(40, 300, seed), progress);
        run.customers = dump("customers");
        run.dogs = dump("dogs");
        // The first 37 appointments are exactly the first committed batch, kept to compare with a
        // run stopped after that batch.
        run.first_appointments = dump("appointments", 37);
        run.appointments = dump("appointments");
        return run;
    };
    // Seeds 11 and 11 must give identical text; seed 12 must differ in customers and appointments.
    Run one = fresh_run(11), same = fresh_run(11), other = fresh_run(12);
    EXPECT_EQ(one.customers, same.customers);
    EXPECT_EQ(one.dogs, same.dogs);
    EXPECT_EQ(one.appointments, same.appointments);
    EXPECT_NE(one.customers, other.customers);
    EXPECT_NE(one.appointments, other.appointments);

    // Told to stop after the first appointment batch: every customer and
    // dog, one batch of visits, the same ones as in the full run.
    Run stopped = fresh_run(11, [](const core::SeedProgress& p) { return p.phase == "customers"; });
    // The stopped run still reports all 40 customers and the 37 committed visits.
    EXPECT_TRUE(stopped.result.stopped);
    EXPECT_EQ(stopped.result.customers, 40);
    EXPECT_EQ(stopped.result.appointments, 37);
    EXPECT_EQ(count("SELECT COUNT(*) FROM appointments"), 37);
    // Equal dogs and equal first appointments show that stopping leaves the committed rows as the
    // full run made them.
    EXPECT_EQ(stopped.dogs, one.dogs);
    EXPECT_EQ(stopped.appointments, one.first_appointments);
}

TEST_F(SeedRows, NoAppointmentsWithoutCustomersAndBadTodayIsRefused) {
    // With no customers, appointments cannot link to anyone, so none are written even though 50
    // were asked.
    auto result = core::seed_rows(options(0, 50));
    EXPECT_EQ(result.appointments, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM appointments"), 0);
    auto bad = options(1, 1);
    // February has no 30th day, so seeding must throw invalid_argument.
    bad.today = "2025-02-30";
    EXPECT_THROW(core::seed_rows(bad), std::invalid_argument);
    // No customer was written, so the bad date is refused before any batch.
    EXPECT_EQ(count("SELECT COUNT(*) FROM customers"), 0);
}

// ------------------------------------------------------------ the console

struct DebugSeedConsole : ::testing::Test {
    // Declared before the server, so the data directory is set up first and removed last.
    TempDataDir data;
    TestServer server;

    nlohmann::json status() { return nlohmann::json::parse(server.get("/debug/seed/status").body); }

    // Polls the status address until the run has ended (a hung run fails
    // the test after a generous number of polls instead of blocking it).
    nlohmann::json wait_until_finished() {
        // At most 6000 polls of 20 ms, about two minutes, before the test reports a hung run.
        for (int i = 0; i < 6000; ++i) {
            auto s = status();
            if (s["finished"].get<bool>()) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A non-fatal failure, so the last status is still returned and the test's own checks
        // report its fields.
        ADD_FAILURE() << "the seeding run did not end";
        return status();
    }
};

TEST_F(DebugSeedConsole, EveryAddressIs404WithoutDiagnosticMode) {
    // Unsets the variable for this test; every debug address must then answer 404, and the seed
    // post must write nothing.
    ScopedEnv debug("WAGBURY_DEBUG", nullptr);
    EXPECT_EQ(server.get("/debug").status, 404);
    EXPECT_EQ(server.get("/debug/seed/status").status, 404);
    EXPECT_EQ(server.post("/debug/seed", {{"preset", "small"}}).status, 404);
    EXPECT_EQ(server.post("/debug/seed/stop", {}).status, 404);
    EXPECT_EQ(server.post("/debug/sign-in", {}).status, 404);
    EXPECT_EQ(count("SELECT COUNT(*) FROM customers"), 0);
}

TEST_F(DebugSeedConsole, RunThroughTheStatusAddressToTheEnd) {
    ScopedEnv debug("WAGBURY_DEBUG", "1");
    // Before any run the state is idle and finished is false, so the poll loop would keep waiting
    // on an idle console.
    auto idle = status();
    EXPECT_EQ(idle["state"], "idle");
    EXPECT_FALSE(idle["finished"].get<bool>());

    auto page = server.get("/debug");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("data-status-url=\"/debug/seed/status\""), std::string::npos);
    EXPECT_NE(page.body.find("name=\"preset\" value=\"design\""), std::string::npos);
    EXPECT_NE(page.body.find("action=\"/debug/sign-in\""), std::string::npos) << "the shortcut stays";

    // A form post from the page itself carries the server's own origin.
    auto r = server.post("/debug/seed", {{"customers", "30"}, {"appointments", "200"}, {"random_seed", "5"}},
                         {{"Origin", "http://" + server.host_header()}});
    // A started run answers with a redirect back to the console, and the seeding then goes on
    // while the status is polled.
    ASSERT_EQ(r.status, 302);
    EXPECT_EQ(r.location(), "/debug");
    auto s = wait_until_finished();
    EXPECT_EQ(s["state"], "finished");
    EXPECT_EQ(s["error"], "");
    EXPECT_FALSE(s["stopped"].get<bool>());
    EXPECT_EQ(s["counts"]["customers"], 30);
    EXPECT_EQ(s["counts"]["appointments"], 200);
    // The overall progress adds both phases: 30 customers plus 200 appointments is 230.
    EXPECT_EQ(s["overall_done"], 230);
    EXPECT_EQ(s["overall_total"], 230);
    EXPECT_EQ(s["counts"]["dogs"], count("SELECT COUNT(*) FROM dogs"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM customers"), 30);
    EXPECT_EQ(count("SELECT COUNT(*) FROM appointments"), 200);

    struct Refused {
        std::vector<std::pair<std::string, std::string>> form;
        const char* message;
    };
    // Negative and non-numeric counts, nothing to add, and a bad random seed; each is refused with
    // a message shown on the console page.
    const Refused refused[] = {
        {{{"customers", "-1"}, {"appointments", "5"}}, "Enter whole numbers"},
        {{{"customers", "ten"}}, "Enter whole numbers"},
        {{{"customers", "0"}, {"appointments", ""}}, "Nothing to add"},
        {{{"customers", "1"}, {"random_seed", "x"}}, "random seed must be"},
    };
    for (const auto& c : refused) {
        // Refused forms still redirect; the message appears on the next page load.
        EXPECT_EQ(server.post("/debug/seed", c.form).status, 302) << c.message;
        EXPECT_NE(server.get("/debug").body.find(c.message), std::string::npos) << c.message;
    }
    // The customer count stays at the first run's 30, so no refused form seeded anything.
    EXPECT_EQ(count("SELECT COUNT(*) FROM customers"), 30);
}

TEST_F(DebugSeedConsole, OneRunAtATimeAndTheStopButton) {
    ScopedEnv debug("WAGBURY_DEBUG", "1");
    // The design preset starts a run long enough that the next requests arrive while it is still
    // going.
    ASSERT_EQ(server.post("/debug/seed", {{"preset", "design"}}).status, 302);
    // The design-scale run takes far longer than the next requests.
    ASSERT_EQ(server.post("/debug/seed", {{"preset", "small"}}).status, 302);
    auto page = server.get("/debug");
    EXPECT_NE(page.body.find("A seeding run is already going"), std::string::npos);
    EXPECT_NE(page.body.find("data-seed-running"), std::string::npos);
    // The status still shows the design run's request, so the second post was refused, not queued.
    EXPECT_EQ(status()["requested"]["customers"], core::DESIGN_CUSTOMERS);

    ASSERT_EQ(server.post("/debug/seed/stop", {}).status, 302);
    auto s = wait_until_finished();
    EXPECT_EQ(s["state"], "stopped");
    EXPECT_TRUE(s["stopped"].get<bool>());
    // Stopping ends the design run early; its reported customers equal the rows in the table, so
    // the report counts only committed rows.
    EXPECT_LT(s["counts"]["customers"].get<std::int64_t>(), core::DESIGN_CUSTOMERS);
    EXPECT_EQ(s["counts"]["customers"], count("SELECT COUNT(*) FROM customers"));

    // Once it has ended, the next run may start.
    ASSERT_EQ(server.post("/debug/seed", {{"preset", "small"}}).status, 302);
    s = wait_until_finished();
    EXPECT_EQ(s["state"], "finished");
    // The counts are the new run's own; the table still holds the stopped run's rows as well.
    EXPECT_EQ(s["counts"]["customers"], 50);
    EXPECT_EQ(s["counts"]["appointments"], 300);
}

}  // namespace
