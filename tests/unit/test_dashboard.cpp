// The dashboard route group (home page, help, brand style sheet and logo,
// figure summary), the money text and the HTTPS client behind the help probe.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cfenv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/constants.hpp"
#include "core/db.hpp"
#include "core/http_client.hpp"
#include "core/money.hpp"
#include "core/paths.hpp"
#include "core/schema.hpp"
#include "core/settings.hpp"
#include "launcher/launcher.hpp"
#include "routes/dashboard.hpp"
#include "support/test_server.hpp"
#include "web/app.hpp"
#include "web/session.hpp"

using namespace wagbury;
using namespace wagbury::testing;
using nlohmann::json;

namespace {

// ------------------------------------------------------------ helpers

std::string today_text() { return core::_now_str().substr(0, 10); }

// `days` after (or before) today, as YYYY-MM-DD.
std::string day_offset(int days) {
    using namespace std::chrono;
    // Parses today's YYYY-MM-DD text into a calendar date so that adding days can carry across
    // month and year ends, which plain string arithmetic could not.
    std::string t = today_text();
    year_month_day ymd{year(std::stoi(t.substr(0, 4))), month(static_cast<unsigned>(std::stoi(t.substr(5, 2)))),
                       day(static_cast<unsigned>(std::stoi(t.substr(8, 2))))};
    // Converting through sys_days turns the date into a day count, so the sum renormalises itself.
    // For example, 2024-12-31 plus 1 gives 2025-01-01, and 2025-03-01 minus 1 gives 2025-02-28.
    year_month_day d{sys_days(ymd) + std::chrono::days(days)};
    char buf[32];
    // Zero-padding keeps the text in the same shape the rows store, so string comparison of dates
    // in SQL still orders them correctly.
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
    return buf;
}

// The first day of the month `back` months before this one, as YYYY-MM-DD.
std::string month_start(int back) {
    std::string t = today_text();
    // Counts months from year zero so that going back wraps the year by integer division. For
    // example, March 2025 with back = 4 gives 2025*12 + 3 - 1 - 4 = 24298; 24298 / 12 = 2024 and
    // 24298 % 12 + 1 = 11, so the result is 2024-11-01.
    int index = std::stoi(t.substr(0, 4)) * 12 + std::stoi(t.substr(5, 2)) - 1 - back;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-01", index / 12, index % 12 + 1);
    return buf;
}

// Fields for one customer row, with defaults for everything a test does not set: a fixed creation
// time, the live flag "N" and no dog or behaviour.
struct NewCustomer {
    std::string name;
    std::string created_at = "2024-01-01 10:00:00";
    std::string deleted = "N";
    std::string dog_name = "";
    std::string dog_type = "";
    std::string dog_photo = "";
    std::optional<std::int64_t> behavior_id = std::nullopt;
};

// Inserts one customer inside a single write unit and returns its new id. The email is built from
// the name, so distinct names give distinct emails, and the status is always 'Reoccurring'.
std::int64_t add_customer(const NewCustomer& c) {
    return core::write_unit([&](core::Connection& db) {
        db.execute(
            "INSERT INTO customers (name, email, status, created_at, is_deleted, dog_name, dog_type, dog_photo, "
            "dog_behavior_id) VALUES (?, ?, 'Reoccurring', ?, ?, ?, ?, ?, ?)",
            c.name, c.name + "@example.test", c.created_at, c.deleted, c.dog_name, c.dog_type, c.dog_photo,
            c.behavior_id);
        // The id is read inside the same unit, on the connection that did the insert, so it is the
        // id of this row.
        return db.last_insert_id();
    });
}

// Fields for one appointment: 10:00, Scheduled, priced 0, with no customer and not in the recycle
// bin unless the test says otherwise.
struct NewAppt {
    std::string title;
    std::string date;
    std::string time = "10:00";
    std::string status = "Scheduled";
    double price = 0;
    std::optional<std::int64_t> customer_id = std::nullopt;
    std::string deleted = "N";
};

// Inserts one appointment and returns its id. Duration 60 and type 'Bath' are fixed, because no
// test here depends on them.
std::int64_t add_appt(const NewAppt& a) {
    return core::write_unit([&](core::Connection& db) {
        db.execute(
            "INSERT INTO appointments (customer_id, title, appt_date, appt_time, duration, type, status, price, "
            "is_deleted) VALUES (?, ?, ?, ?, 60, 'Bath', ?, ?, ?)",
            a.customer_id, a.title, a.date, a.time, a.status, a.price, a.deleted);
        return db.last_insert_id();
    });
}

// Builds the home page context for today's date inside a read unit. With no app, the context
// carries empty strings where links would go, as the schedule test shows.
json context_for_today(const web::App* app = nullptr) {
    return core::read_unit([&](core::Connection& db) { return routes::_dashboard_context(db, today_text(), app); });
}

// Collects one string field from every object in a JSON array, keeping their order. at() throws
// when the key is absent, which fails the test instead of returning a blank.
std::vector<std::string> titles_of(const json& list, const char* key = "title") {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item.at(key).get<std::string>());
    return out;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// A small HTTP(S) server on a free loopback port, stopped at the end of its scope.
class LoopbackServer {
public:
    // The setup callback registers routes before the port is bound. Binding to any port picks a
    // free one, so parallel runs do not collide. The constructor waits until the port accepts
    // connections, so no test request can race the listener thread.
    explicit LoopbackServer(const std::function<void(httplib::Server&)>& setup,
                            std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>(),
                            std::string scheme = "http")
        : server_(std::move(server)), scheme_(std::move(scheme)) {
        setup(*server_);
        // The port is fixed here, before the listening thread starts, so url() and port() are
        // valid as soon as the constructor returns.
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // Throwing here stops the test at once instead of letting every later request fail with a
        // connection error.
        if (!launcher::_wait_for_server("127.0.0.1", port_)) throw std::runtime_error("loopback server did not start");
    }
    // stop() must come first: it makes listen_after_bind return. Without it, join would wait
    // forever on a thread that is still serving.
    ~LoopbackServer() {
        server_->stop();
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    int port() const { return port_; }

private:
    // Owns the server. The default is plain HTTP; the certificate test passes an SSL server
    // together with the "https" scheme.
    std::unique_ptr<httplib::Server> server_;
    // Used only to build addresses, so it must match the kind of server passed in.
    std::string scheme_;
    int port_ = 0;
    // Runs the blocking listen loop until the destructor stops it.
    std::thread thread_;
};

// A loopback socket that accepts connections into its backlog but never
// answers: requests to it can only end by time-out.
class SilentListener {
public:
    // The zeroed address has port 0, so bind takes any free loopback port, and getsockname then
    // reads which one was chosen. accept is never called: connections complete in the backlog of
    // 8, but no byte ever comes back, so clients can end only by their own time-out.
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The checks run in order and stop at the first failure, so getsockname is only called on
        // a socket that is bound and listening.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("silent listener failed");
        // The port comes back in network byte order, so ntohs gives the number that URLs need.
        port_ = ntohs(addr.sin_port);
    }
    // Closing the socket frees the port when the listener goes out of scope.
    ~SilentListener() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A loopback port that nothing listens on (bound, read, closed again).
int closed_port() {
    SilentListener probe;
    return probe.port();
}

// Points the help probe somewhere for the life of the guard.
struct HelpAddressGuard {
    // Sets the address the /help route probes. On destruction it resets it to empty, after which
    // the help test expects hosted_help_address() to report the built-in sales site's /help page.
    explicit HelpAddressGuard(std::string address) { routes::set_hosted_help_address(std::move(address)); }
    ~HelpAddressGuard() { routes::set_hosted_help_address(""); }
};

// Members are built in order and destroyed in reverse, so the temporary data directory exists
// before the test server starts and outlives it.
struct DashboardTest : ::testing::Test {
    TempDataDir data;
    TestServer server;
    // Signing in as admin lets the route tests pass the login guard. Tests that check the guard or
    // public routes clear the cookies first.
    void SetUp() override { server.sign_in_admin(); }
};

}  // namespace

// ------------------------------------------------------------ money text

TEST(MoneyText, WholeDollarsHalfToEvenWithThousands) {
    // Amounts are rounded to whole dollars, half to even: 1234.5 gives 1234 and 1235.5 gives 1236;
    // 0.5 and 2.5 give 0 and 2. The minus sign comes after the dollar sign. A result of zero never
    // shows a sign, even from -0.5 or -0.0. Infinity and NaN both give "$0".
    struct Case {
        double amount;
        const char* expect;
    } cases[] = {
        {0, "$0"},
        {999.99, "$1,000"},
        {1234.5, "$1,234"},
        {1235.5, "$1,236"},
        {1234567.49, "$1,234,567"},
        {-50, "$-50"},
        {0.5, "$0"},
        {1.5, "$2"},
        {2.5, "$2"},
        {-0.5, "$0"},
        {-1.5, "$-2"},
        {-1234.5, "$-1,234"},
        {-0.0, "$0"},
        {12, "$12"},
        {100, "$100"},
        {999, "$999"},
        {1000, "$1,000"},
        {999999.5, "$1,000,000"},
        {123456789012.5, "$123,456,789,012"},
        {1e15, "$1,000,000,000,000,000"},
        {1e20, "$100,000,000,000,000,000,000"},
        {std::numeric_limits<double>::infinity(), "$0"},
        {std::nan(""), "$0"},
    };
    // The amount is streamed into the failure message, so a failing case names its input.
    for (const auto& c : cases) EXPECT_EQ(core::money_text(c.amount), c.expect) << c.amount;
}

TEST(MoneyText, WithCents) {
    // With a decimals argument, rounding is still half to even at the last place kept. 0.125 is
    // exactly representable and becomes 0.12, while 0.375 becomes 0.38. -0.001 rounds to zero and
    // prints without a sign.
    struct Case {
        double amount;
        int decimals;
        const char* expect;
    } cases[] = {
        {1234.5, 2, "$1,234.50"}, {-12.5, 2, "$-12.50"},   {0, 2, "$0.00"},
        {0.125, 2, "$0.12"},      {0.375, 2, "$0.38"},     {-0.001, 2, "$0.00"},
        {1234567.891, 2, "$1,234,567.89"}, {87.5, 2, "$87.50"}, {2.5, 0, "$2"},
    };
    for (const auto& c : cases) EXPECT_EQ(core::money_text(c.amount, c.decimals), c.expect) << c.amount;
    // The floating-point rounding mode changes nothing.
    const int mode = std::fegetround();
    for (int other : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        std::fesetround(other);
        for (const auto& c : cases) EXPECT_EQ(core::money_text(c.amount, c.decimals), c.expect) << c.amount;
    }
    std::fesetround(mode);
}

// ------------------------------------------------------------ home page

TEST_F(DashboardTest, InclusionRulesOfFiguresAndLists) {
    // Three customers, one of them soft-deleted, so the figures can show that only live rows
    // count.
    auto ann = add_customer({.name = "Ann Active", .created_at = "2025-01-02 09:00:00", .dog_name = "Biscuit"});
    add_customer({.name = "Bob Active", .created_at = "2025-01-03 09:00:00"});
    auto gone = add_customer({.name = "Dora Deleted", .created_at = "2025-01-04 09:00:00", .deleted = "Y"});

    // These appointments set up the figures checked below. Only "Today scheduled" is Scheduled,
    // live and dated today or later. Scheduled and live of any date gives 100 + 60. Completed and
    // live gives 40 + 1194.5. The cancelled rows and the one in the bin count nowhere.
    add_appt({.title = "Yesterday still scheduled", .date = day_offset(-1), .price = 100, .customer_id = ann});
    add_appt({.title = "Today scheduled", .date = day_offset(0), .time = "09:00", .price = 60, .customer_id = ann});
    add_appt({.title = "Today cancelled", .date = day_offset(0), .time = "08:00", .status = "Cancelled", .price = 70});
    add_appt({.title = "Today in recycle bin", .date = day_offset(0), .price = 500, .deleted = "Y"});
    add_appt({.title = "Tomorrow completed", .date = day_offset(1), .status = "Completed", .price = 40,
              .customer_id = gone});
    add_appt({.title = "Tomorrow cancelled", .date = day_offset(1), .status = "Cancelled", .price = 999});
    add_appt({.title = "Last month completed", .date = month_start(1), .status = "Completed", .price = 1194.5});

    // Reading the context directly checks the raw values, before the template formats or hides
    // anything.
    json ctx = context_for_today();
    EXPECT_EQ(ctx["stats"]["total_contacts"], 2);
    EXPECT_EQ(ctx["stats"]["active_deals"], 1) << "only today's Scheduled counts; yesterday's is in the past";
    EXPECT_EQ(ctx["stats"]["pipeline_value"], "$160") << "Scheduled of any date: 100 + 60";
    EXPECT_EQ(ctx["stats"]["closed_revenue"], "$1,234") << "1194.5 + 40 = 1234.5, half to even";
    // Deals are the live, non-cancelled appointments from today on, in date order. That leaves out
    // yesterday's visit, the cancelled ones, the binned one and last month's.
    EXPECT_EQ(titles_of(ctx["deals"]), (std::vector<std::string>{"Today scheduled", "Tomorrow completed"}));
    EXPECT_EQ(titles_of(ctx["daily_schedule"]), (std::vector<std::string>{"Today scheduled"}));
    // Contacts are live customers, newest created first: Bob (January 3) comes before Ann (January
    // 2), and Dora is left out.
    EXPECT_EQ(titles_of(ctx["contacts"], "name"), (std::vector<std::string>{"Bob Active", "Ann Active"}));
    EXPECT_EQ(ctx["activities"], json::array());
    EXPECT_EQ(ctx["today"], today_text());
    EXPECT_EQ(ctx["current_year"], std::stoi(today_text().substr(0, 4)));
    EXPECT_FALSE(ctx["is_new_shop"].get<bool>());

    // A deal maps appointment fields: stage repeats the status, value is the price and close_date
    // is the appointment date. The contact name comes from the linked customer even when that
    // customer is in the bin.
    const json& deal = ctx["deals"][1];
    EXPECT_EQ(deal["status"], "Completed");
    EXPECT_EQ(deal["stage"], "Completed");
    EXPECT_EQ(deal["value"], 40.0);
    EXPECT_EQ(deal["close_date"], day_offset(1));
    EXPECT_EQ(deal["contact"], "Dora Deleted") << "the appointment is live; its customer's name labels it";
    EXPECT_EQ(ctx["deals"][0]["contact"], "Ann Active");

    // The page itself shows the same, and nothing of the recycle bin.
    auto page = server.get("/");
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.body, "Today scheduled"));
    EXPECT_TRUE(contains(page.body, "Bob Active"));
    EXPECT_TRUE(contains(page.body, "$1,234"));
    EXPECT_FALSE(contains(page.body, "Today cancelled"));
    EXPECT_FALSE(contains(page.body, "Tomorrow cancelled"));
    EXPECT_FALSE(contains(page.body, "Today in recycle bin"));
    EXPECT_FALSE(contains(page.body, "Yesterday still scheduled"));

    // The summary counts every row, the recycle bin included.
    auto stats = server.get("/api/stats");
    ASSERT_EQ(stats.status, 200);
    EXPECT_TRUE(contains(stats.header("Content-Type"), "application/json"));
    json s = json::parse(stats.body);
    EXPECT_EQ(s["contacts"], 3);
    EXPECT_EQ(s["appointments"], 3) << "Scheduled of any date: yesterday, today, today in the bin";
    EXPECT_DOUBLE_EQ(s["pipeline"].get<double>(), 560.0) << "Scheduled from today on: 60 + 500";
}

// Six Scheduled visits are inserted out of order. They sort by date, then by zero-padded time
// text, and only the first five are kept, so F (nine days out) drops. The active count still
// covers all six.
TEST_F(DashboardTest, DealsAreTheFirstFiveByDateThenTime) {
    add_appt({.title = "F", .date = day_offset(9), .time = "08:00"});
    add_appt({.title = "C", .date = day_offset(2), .time = "13:00"});
    add_appt({.title = "A", .date = day_offset(1), .time = "16:30"});
    add_appt({.title = "E", .date = day_offset(3), .time = "07:00"});
    add_appt({.title = "B", .date = day_offset(2), .time = "09:15"});
    add_appt({.title = "D", .date = day_offset(2), .time = "13:30"});
    json ctx = context_for_today();
    EXPECT_EQ(titles_of(ctx["deals"]), (std::vector<std::string>{"A", "B", "C", "D", "E"}));
    EXPECT_EQ(ctx["stats"]["active_deals"], 6);
}

TEST_F(DashboardTest, TodaysScheduleCarriesThePrimaryDogAndLinksOnlyToExistingPages) {
    // Behaviour id 2 is expected to come back under the name "Bad". The neighbour checks that only
    // the visit's own customer is joined in.
    auto ann = add_customer({.name = "Ann", .dog_name = "Biscuit", .dog_type = "Poodle", .dog_photo = "dog_7.jpg",
                             .behavior_id = 2});
    add_customer({.name = "Ann's neighbour"});
    // Only today's visits appear, ordered by time, completed ones included. Early bath at 08:30
    // comes before Late trim at 15:00, and tomorrow's visit is left out.
    add_appt({.title = "Late trim", .date = day_offset(0), .time = "15:00", .price = 42.5, .customer_id = ann});
    add_appt({.title = "Early bath", .date = day_offset(0), .time = "08:30", .status = "Completed", .price = 65});
    add_appt({.title = "Tomorrow", .date = day_offset(1)});

    // Without the customer pages: no photo address, no links.
    json bare = context_for_today(nullptr);
    ASSERT_EQ(titles_of(bare["daily_schedule"]), (std::vector<std::string>{"Early bath", "Late trim"}));
    const json& row = bare["daily_schedule"][1];
    // Every schedule row carries the full set of keys even when some values are null, so the
    // template can read them without checks.
    for (const char* key : {"id", "title", "appt_date", "appt_time", "type", "status", "price", "duration",
                            "location", "customer_id", "customer_name", "dog_name", "dog_type", "dog_photo",
                            "behavior_name"})
        EXPECT_TRUE(row.contains(key)) << key;
    EXPECT_EQ(row["customer_id"], ann);
    EXPECT_EQ(row["customer_name"], "Ann");
    EXPECT_EQ(row["dog_name"], "Biscuit");
    EXPECT_EQ(row["dog_type"], "Poodle");
    EXPECT_EQ(row["dog_photo"], "dog_7.jpg");
    EXPECT_EQ(row["behavior_name"], "Bad");
    EXPECT_EQ(row["display"]["photo_url"], "");
    EXPECT_EQ(row["display"]["customer_url"], "");
    EXPECT_EQ(row["display"]["price_text"], "$42.50");
    // Times show on a 12-hour clock: "15:00" becomes "3:00 PM". Prices show cents only when they
    // are not whole: 42.5 gives "$42.50" and 65 gives "$65".
    EXPECT_EQ(row["display"]["time_text"], "3:00 PM");
    // Early bath has no customer, so every customer-derived field, behaviour included, is null.
    EXPECT_TRUE(bare["daily_schedule"][0]["behavior_name"].is_null()) << "no customer, no behaviour";
    EXPECT_EQ(bare["daily_schedule"][0]["display"]["price_text"], "$65");

    // With them: the photo route and the customer page by name.
    web::AppConfig config;
    config.templates_dir = core::_bundle_dir() / "templates";
    config.static_dir = core::_bundle_dir() / "static";
    // The app gets a 32-byte session key and two routes registered under the endpoint names the
    // dashboard looks up. The context can then build the photo and customer links from those route
    // patterns.
    config.session_key.assign(32, 7);
    web::App app(config);
    auto ok = [](web::Request&) { return web::Response(200, "ok"); };
    app.group("customers")
        .get("serve_dog_photo", "/uploads/dogs/<filename>", ok)
        .get("view_customer", "/customers/<int:customer_id>", ok);
    json linked = context_for_today(&app);
    const json& lrow = linked["daily_schedule"][1];
    EXPECT_EQ(lrow["display"]["photo_url"], "/uploads/dogs/dog_7.jpg");
    EXPECT_EQ(lrow["display"]["customer_url"], "/customers/" + std::to_string(ann));
    // Contact rows get their link the same way, as a path under /customers/.
    EXPECT_EQ(linked["contacts"][0]["display"]["url"].get<std::string>().rfind("/customers/", 0), 0u);

    // The page writes the same visits, in time order, escaped.
    add_appt({.title = "Nails & <paws>", .date = day_offset(0), .time = "18:00"});
    auto page = server.get("/");
    ASSERT_EQ(page.status, 200);
    // The Late trim row is found by its dog's name. Comparing the found positions checks that the
    // page lists the visits in time order.
    auto early = page.body.find("Early bath"), late = page.body.find("Biscuit"), nails = page.body.find("Nails &amp; &lt;paws&gt;");
    ASSERT_NE(early, std::string::npos);
    ASSERT_NE(late, std::string::npos);
    ASSERT_NE(nails, std::string::npos);
    EXPECT_LT(early, late);
    EXPECT_LT(late, nails);
    // All three of today's visits are counted, and the completed one carries the is-done class.
    EXPECT_TRUE(contains(page.body, "3 visits"));
    EXPECT_TRUE(contains(page.body, "<li class=\"dash-visit is-done\">"));
    EXPECT_TRUE(contains(page.body, "src=\"/uploads/dogs/dog_7.jpg\""));
    EXPECT_TRUE(contains(page.body, "href=\"/customers/" + std::to_string(ann) + "\">Ann</a>"));
    EXPECT_TRUE(contains(page.body, "<span class=\"badge badge-danger\" title=\"Behaviour\">Bad</span>"));
    EXPECT_TRUE(contains(page.body, "$42.50"));
}

TEST_F(DashboardTest, NewShopGetsTheWelcomeAndTheChartShowsTwelveMonths) {
    // With no rows at all, the shop counts as new: both money figures read "$0", the page shows
    // the welcome, and no chart is drawn.
    json empty = context_for_today();
    EXPECT_TRUE(empty["is_new_shop"].get<bool>());
    EXPECT_EQ(empty["stats"]["pipeline_value"], "$0");
    EXPECT_EQ(empty["stats"]["closed_revenue"], "$0");
    auto page = server.get("/");
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.body, "Add your first customer"));
    EXPECT_FALSE(contains(page.body, "data-takings-chart"));

    // The chart covers this month and the eleven before it, counting live Completed visits only.
    // Eleven months back has 30 + 20 = 50 in the first bar and this month has 80 in the last.
    // Twelve months back, the Scheduled visit and the binned one fall out, so the total is 50 + 80
    // = 130.
    add_appt({.title = "This month", .date = month_start(0), .status = "Completed", .price = 80});
    add_appt({.title = "Eleven back", .date = month_start(11), .status = "Completed", .price = 30});
    add_appt({.title = "Eleven back too", .date = month_start(11), .time = "11:00", .status = "Completed", .price = 20});
    add_appt({.title = "Twelve back", .date = month_start(12), .status = "Completed", .price = 1000});
    add_appt({.title = "Not done", .date = month_start(0), .status = "Scheduled", .price = 500});
    add_appt({.title = "Binned", .date = month_start(0), .status = "Completed", .price = 700, .deleted = "Y"});

    json chart = context_for_today()["takings_chart"];
    // The chart data arrives as a JSON string for the page attribute, so it is parsed before its
    // arrays are checked.
    json data = json::parse(chart["json"].get<std::string>());
    ASSERT_EQ(data["values"].size(), 12u);
    ASSERT_EQ(data["labels"].size(), 12u);
    EXPECT_EQ(data["values"].front(), 50.0);
    EXPECT_EQ(data["values"].back(), 80.0);
    // The first month and every January carry their year; the others are a name.
    ASSERT_TRUE(data["labels"].front().is_array());
    EXPECT_EQ(data["labels"].front()[1], data["titles"].front().get<std::string>().substr(
                                             data["titles"].front().get<std::string>().size() - 4));
    // Every later label is a pair only when its month is January. The month part always equals the
    // first three letters of the title.
    for (std::size_t i = 1; i < 12; ++i) {
        const std::string title = data["titles"][i].get<std::string>();
        const json& label = data["labels"][i];
        EXPECT_EQ(label.is_array(), title.rfind("January ", 0) == 0) << title;
        EXPECT_EQ((label.is_array() ? label[0] : label).get<std::string>(), title.substr(0, 3)) << title;
    }
    // The ten months between the first and the last have no visits, so their values must sum to
    // exactly zero.
    double middle = 0;
    for (std::size_t i = 1; i + 1 < 12; ++i) middle += data["values"][i].get<double>();
    EXPECT_EQ(middle, 0.0);
    EXPECT_EQ(chart["total_text"], "$130");

    page = server.get("/");
    EXPECT_TRUE(contains(page.body, "data-takings-chart="));
    EXPECT_TRUE(contains(page.body, "/static/vendor/chart.umd.min.js"));
    EXPECT_FALSE(contains(page.body, "Add your first customer"));
}

// ------------------------------------------------------------ brand style sheet

TEST_F(DashboardTest, BrandThemeColoursAreWrittenOnlyWhenTheyAreColours) {
    // With login required and no cookie, the request shows that the style sheet needs no sign-in.
    // Without a business row, both default colours are written.
    core::set_setting("disable_login", "0");
    server.clear_cookies();
    auto r = server.get("/branding/theme.css");
    ASSERT_EQ(r.status, 200) << "no business row yet";
    EXPECT_EQ(r.header("Content-Type"), "text/css");
    EXPECT_EQ(r.body, ":root{--brand-grad-start:#2c3e50;--brand-grad-end:#e67e22;}");

    // Accepted values are hex colours of 3, 4 or 6 digits, keywords, and rgb() or hsl() calls,
    // with surrounding spaces trimmed. A rejected value is replaced by its default. Rejected input
    // includes semicolons, braces, quotes, backslashes, comments, line breaks, unbalanced
    // parentheses, url(), expression() and hex of the wrong length or digits.
    struct Case {
        std::string stored_start, stored_end, expect_start, expect_end;
    } cases[] = {
        {"#123456", "#abcdef", "#123456", "#abcdef"},
        {"#FFF", "#0f0a", "#FFF", "#0f0a"},
        {"  #112233  ", "teal", "#112233", "teal"},
        {"rgb(10, 20, 30)", "hsl(200 50% 40% / 0.8)", "rgb(10, 20, 30)", "hsl(200 50% 40% / 0.8)"},
        {"", "", "#2c3e50", "#e67e22"},
        {"red;}body{display:none", "#fff}</style><script>alert(1)</script>", "#2c3e50", "#e67e22"},
        {"url(javascript:alert(1))", "expression(alert(1))", "#2c3e50", "#e67e22"},
        {"rgb(1,2,3);x:y", "rgb(1,2,3)}", "#2c3e50", "#e67e22"},
        {"#12345", "#ggg", "#2c3e50", "#e67e22"},
        {"#fff\n}", "rgb(1 2 3 /* x */)", "#2c3e50", "#e67e22"},
        {"\\3b", "red\"", "#2c3e50", "#e67e22"},
        {"rgb(1,2,3) ) ; (", "hsl(1,2%,3%", "#2c3e50", "#e67e22"},
    };
    // Each case saves over the same business row and then fetches the sheet again, so every result
    // reflects only that case's stored colours.
    for (const auto& c : cases) {
        core::BusinessProfile p;
        p.name = "Shop";
        p.gradient_start = c.stored_start;
        p.gradient_end = c.stored_end;
        core::save_business(p);
        auto css = server.get("/branding/theme.css");
        EXPECT_EQ(css.body, ":root{--brand-grad-start:" + c.expect_start + ";--brand-grad-end:" + c.expect_end + ";}")
            << "stored: [" << c.stored_start << "] [" << c.stored_end << "]";
    }

    // With login turned off, one more rule hides the sidebar footer and the logout button, since
    // there is no session to end.
    core::set_setting("disable_login", "1");
    auto off = server.get("/branding/theme.css");
    EXPECT_EQ(off.body, ":root{--brand-grad-start:#2c3e50;--brand-grad-end:#e67e22;}"
                        ".sidebar-footer,.btn-logout{display:none;}");
}

// ------------------------------------------------------------ logo

TEST_F(DashboardTest, BrandLogoIsServedOnlyAsARasterImage) {
    // Without a business row, or with a row but no logo, the route redirects to the bundled static
    // image instead of answering 404.
    server.clear_cookies();
    auto none = server.get("/branding/logo");
    EXPECT_EQ(none.status, 302) << "no business row";
    EXPECT_EQ(none.location(), "/static/WBS.png");

    core::BusinessProfile p;
    p.name = "Shop";
    core::save_business(p);
    EXPECT_EQ(server.get("/branding/logo").location(), "/static/WBS.png") << "a row without a logo";

    // The same bytes are stored for every case, so only the stored MIME text changes between
    // requests.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    // The stored type is lowercased, its parameters are dropped, and an empty value counts as PNG.
    // Only raster image types are served inline. SVG, HTML, XHTML and any value containing a line
    // break go out as an octet-stream attachment. nosniff is always sent, and a header smuggled
    // inside the type text never appears.
    struct Case {
        std::string mime;
        std::string expect_type;  // "application/octet-stream" means a download
    } cases[] = {
        {"image/png", "image/png"},
        {"", "image/png"},
        {"IMAGE/JPEG", "image/jpeg"},
        {"image/gif", "image/gif"},
        {"image/webp; q=1", "image/webp"},
        {"image/svg+xml", "application/octet-stream"},
        {"text/html", "application/octet-stream"},
        {"text/html; charset=utf-8", "application/octet-stream"},
        {"application/xhtml+xml", "application/octet-stream"},
        {"image/png\r\nX-Evil: 1", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        p.logo = core::Blob(png.begin(), png.end());
        p.logo_mime = c.mime;
        core::save_business(p);
        auto r = server.get("/branding/logo");
        ASSERT_EQ(r.status, 200) << c.mime;
        EXPECT_EQ(r.body, png) << c.mime;
        EXPECT_EQ(r.header("Content-Type"), c.expect_type) << c.mime;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.mime;
        bool download = c.expect_type == "application/octet-stream";
        EXPECT_EQ(contains(r.header("Content-Disposition"), "attachment"), download) << c.mime;
        EXPECT_TRUE(r.header("X-Evil").empty());
    }
}

// ------------------------------------------------------------ help

TEST_F(DashboardTest, HelpGoesToTheHostedPagesOnlyWhenTheyAnswer) {
    LoopbackServer hosted([](httplib::Server& s) {
        s.Get("/help", [](const httplib::Request&, httplib::Response& res) { res.set_content("help", "text/html"); });
        s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/help"); });
        s.Get("/broken", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    });
    SilentListener silent;
    // /help sends the user to the configured address only when probing it gives a success,
    // following any redirect. The Location is then the configured address itself, not its target.
    // A refused connection, a silent port, an error status or an unparseable address all send the
    // user to /help/local.
    struct Case {
        std::string address;
        bool hosted;
    } cases[] = {
        {hosted.url("/help"), true},
        {hosted.url("/moved"), true},
        {hosted.url("/missing"), false},
        {hosted.url("/broken"), false},
        {"http://127.0.0.1:" + std::to_string(closed_port()) + "/help", false},
        {"http://127.0.0.1:" + std::to_string(silent.port()) + "/help", false},  // no answer within 2 s
        {"not an address", false},
    };
    for (const auto& c : cases) {
        HelpAddressGuard guard(c.address);
        auto r = server.get("/help");
        EXPECT_EQ(r.status, 302) << c.address;
        EXPECT_EQ(r.location(), c.hosted ? c.address : "/help/local") << c.address;
    }
    // Once the last guard resets the address to empty, the route reports the built-in sales site's
    // help page.
    EXPECT_EQ(routes::hosted_help_address(), std::string(core::BUILTIN_SALES_SITE_BASE) + "/help");

    auto local = server.get("/help/local");
    ASSERT_EQ(local.status, 200);
    EXPECT_TRUE(contains(local.header("Content-Type"), "text/html"));
    // The file is read in binary so that the comparison is byte for byte, line endings included.
    std::ifstream file(core::_bundle_dir() / "HELP.html", std::ios::binary);
    std::string expected((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(local.body, expected);
}

// ------------------------------------------------------------ guards

TEST_F(DashboardTest, GuardsOfTheRouteGroup) {
    // With login required and no session, every page of the group redirects to the login form with
    // a next parameter. The two branding routes stay open, because the login page itself needs the
    // theme and the logo.
    core::set_setting("disable_login", "0");
    server.clear_cookies();
    struct Case {
        std::string path;
        bool open;
    } cases[] = {
        {"/", false},          {"/help", false},
        {"/help/local", false}, {"/api/stats", false},
        {"/branding/theme.css", true}, {"/branding/logo", true},
    };
    for (const auto& c : cases) {
        auto r = server.get(c.path);
        if (c.open) {
            // No business row exists here, so the logo answers with the redirect to the bundled
            // image rather than 200.
            EXPECT_TRUE(r.status == 200 || (r.status == 302 && r.location() == "/static/WBS.png")) << c.path;
        } else {
            EXPECT_EQ(r.status, 302) << c.path;
            EXPECT_EQ(r.location().rfind("/login?next=", 0), 0u) << c.path << " → " << r.location();
        }
    }
}

// ------------------------------------------------------------ HTTPS client

TEST(HttpClient, AnswersAndFailuresComeBackAsData) {
    // The site offers a plain answer with a custom header, a redirect, a 4096-byte body and an
    // echo. The echo returns the request's content type, its Authorization header and its body
    // joined by "|".
    LoopbackServer site([](httplib::Server& s) {
        s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-Greeting", "Hi");
            res.set_content("hello there", "text/plain");
        });
        s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
        s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(4096, 'x'), "text/plain");
        });
        s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 201;
            res.set_content(req.get_header_value("Content-Type") + "|" + req.get_header_value("Authorization") +
                                "|" + req.body,
                            "text/plain");
        });
    });

    // ok means some answer arrived, while success() also needs a 2xx status. Header lookup ignores
    // case.
    auto got = core::http_get(site.url("/hello"));
    EXPECT_TRUE(got.ok);
    EXPECT_TRUE(got.success());
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "hello there");
    EXPECT_EQ(got.header("x-greeting"), "Hi");
    EXPECT_EQ(got.header("X-GREETING"), "Hi");
    EXPECT_EQ(got.error, "");

    // HEAD follows the redirect to /hello, reports the final address in effective_url, and has no
    // body.
    auto head = core::http_head(site.url("/moved"));
    EXPECT_EQ(head.status, 200) << "redirects are followed";
    EXPECT_EQ(head.effective_url, site.url("/hello"));
    EXPECT_EQ(head.body, "");

    core::HttpOptions stay;
    stay.follow_redirects = false;
    EXPECT_EQ(core::http_get(site.url("/moved"), stay).status, 302);

    // A 404 still counts as an answer: ok is true but success() is false, which lets callers tell
    // a bad status from a failed connection.
    auto missing = core::http_get(site.url("/nothing"));
    EXPECT_TRUE(missing.ok) << "an error status is still an answer";
    EXPECT_FALSE(missing.success());
    EXPECT_EQ(missing.status, 404);

    core::HttpOptions with_auth;
    with_auth.basic_auth = std::make_pair(std::string("AC123"), std::string("token"));
    // The form body is URL-encoded: "+" becomes %2B, spaces become %20 and "&" becomes %26. Basic
    // credentials become an Authorization header.
    auto posted = core::http_post_form(site.url("/echo"), {{"To", "+1 555 0100"}, {"Body", "Ready & waiting"}},
                                       with_auth);
    EXPECT_EQ(posted.status, 201);
    EXPECT_EQ(posted.body,
              "application/x-www-form-urlencoded|Basic QUMxMjM6dG9rZW4=|To=%2B1%20555%200100&Body=Ready%20%26%20waiting");
    // A raw post sends its given content type and no Authorization, hence the empty middle field.
    auto json_post = core::http_post(site.url("/echo"), R"({"a":1})", "application/json");
    EXPECT_EQ(json_post.body, "application/json||{\"a\":1}");

    // A 4096-byte answer against a 1000-byte limit is not ok, its body is emptied rather than cut
    // short, and the error names the limit.
    core::HttpOptions small;
    small.max_response_bytes = 1000;
    auto big = core::http_get(site.url("/big"), small);
    EXPECT_FALSE(big.ok);
    EXPECT_EQ(big.body, "");
    EXPECT_TRUE(contains(big.error, "larger than 1000 bytes")) << big.error;

    // A refused connection gives status 0 and an error, but is not reported as a time-out.
    auto refused = core::http_get("http://127.0.0.1:" + std::to_string(closed_port()) + "/");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.status, 0);
    EXPECT_FALSE(refused.error.empty());
    EXPECT_FALSE(refused.timed_out);

    // The silent listener accepts but never replies, so a 300 ms time-out must end the request and
    // set timed_out.
    SilentListener silent;
    core::HttpOptions quick;
    quick.timeout = std::chrono::milliseconds(300);
    auto slow = core::http_head("http://127.0.0.1:" + std::to_string(silent.port()) + "/", quick);
    EXPECT_FALSE(slow.ok);
    EXPECT_TRUE(slow.timed_out) << slow.error;

    // Schemes other than HTTP and HTTPS, and an empty address, are refused with an error instead
    // of being fetched.
    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/", ""}) {
        auto r = core::http_get(url);
        EXPECT_FALSE(r.ok) << url;
        EXPECT_FALSE(r.error.empty()) << url;
    }
}

TEST(HttpClient, CertificatesAreVerified) {
    // The certificates are made with the openssl command-line tool, so the test is skipped where
    // that tool is missing.
    if (std::system("openssl version > /dev/null 2>&1") != 0) GTEST_SKIP() << "needs the openssl tool";
    TempDir dir;
    auto p = [&](const char* name) { return (dir.path() / name).string(); };
    {
        std::ofstream ext(p("ext.cnf"));
        ext << "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
    }
    // In a subshell inside the temporary directory: a self-signed CA valid for two days, then a
    // server key and request, then the server certificate signed by that CA with the extensions
    // above.
    std::string make =
        "(cd '" + dir.path().string() +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
        " -days 2 -subj '/CN=Wagbury test CA' -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
        " -subj '/CN=127.0.0.1'"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
        " -extfile ext.cnf)";
    // Output is discarded; only the exit status decides whether the certificates exist.
    ASSERT_EQ(std::system((make + " > /dev/null 2>&1").c_str()), 0);

    // The SSL server loads the new certificate and key, and the "https" scheme makes url() build
    // matching addresses.
    LoopbackServer secure(
        [](httplib::Server& s) {
            s.Get("/help", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
        },
        std::make_unique<httplib::SSLServer>(p("server.pem").c_str(), p("server.key").c_str()), "https");

    // By default only the system's trusted authorities are accepted, so the test CA is refused and
    // the error mentions the certificate.
    auto untrusted = core::http_get(secure.url("/help"));
    EXPECT_FALSE(untrusted.ok) << "a certificate from an unknown authority is refused";
    EXPECT_TRUE(contains(untrusted.error, "certificate")) << untrusted.error;

    core::HttpOptions trusting;
    // Adding the CA file to the trusted set lets the same request succeed.
    trusting.extra_ca_file = p("ca.pem");
    auto trusted = core::http_get(secure.url("/help"), trusting);
    EXPECT_TRUE(trusted.success()) << trusted.error;
    EXPECT_EQ(trusted.body, "ok");

    // The right authority does not excuse a wrong name.
    auto wrong_name = core::http_get("https://localhost:" + std::to_string(secure.port()) + "/help", trusting);
    // The certificate names only the IP address, so reaching the same port as localhost fails the
    // name check even though the CA is trusted.
    EXPECT_FALSE(wrong_name.ok) << "the certificate names 127.0.0.1, not localhost";
    EXPECT_TRUE(contains(wrong_name.error, "certificate")) << wrong_name.error;
}

// ------------------------------------------------------------ running totals

// The figures come from totals the database keeps with triggers. Whoever
// writes (a plain connection here, as the background worker or an older
// version of the program would), they must equal the sums over the rows.
TEST_F(DashboardTest, FiguresFollowEveryWriteAndSurviveARebuiltTable) {
    // Recomputes every figure straight from the rows. TOTAL gives 0.0 for no rows and skips NULL
    // prices; ?1 binds today's date to both places it appears. The first four columns follow the
    // page's rules; the last three ignore the recycle bin, as /api/stats does.
    auto from_rows = [] {
        return core::read_unit([](core::Connection& db) {
            auto r = db.query_one(
                "SELECT (SELECT COUNT(*) FROM customers WHERE is_deleted = 'N') AS contacts, "
                "(SELECT COUNT(*) FROM appointments WHERE is_deleted = 'N' AND status = 'Scheduled' "
                "  AND appt_date >= ?1) AS upcoming, "
                "(SELECT TOTAL(price) FROM appointments WHERE is_deleted = 'N' AND status = 'Scheduled') AS pipeline, "
                "(SELECT TOTAL(price) FROM appointments WHERE is_deleted = 'N' AND status = 'Completed') AS revenue, "
                "(SELECT COUNT(*) FROM customers) AS all_contacts, "
                "(SELECT COUNT(*) FROM appointments WHERE status = 'Scheduled') AS all_scheduled, "
                "(SELECT TOTAL(price) FROM appointments WHERE status = 'Scheduled' AND appt_date >= ?1) AS all_pipeline",
                today_text());
            return *r;
        });
    };
    // Compares the page context and /api/stats with the recomputed values after a step.
    // SCOPED_TRACE adds the step's SQL to any failure.
    auto expect_figures_match = [&](const std::string& step) {
        SCOPED_TRACE(step);
        core::Row want = from_rows();
        json stats = context_for_today()["stats"];
        EXPECT_EQ(stats["total_contacts"], want["contacts"].as_int());
        EXPECT_EQ(stats["active_deals"], want["upcoming"].as_int());
        EXPECT_EQ(stats["pipeline_value"], core::money_text(want["pipeline"].as_double()));
        EXPECT_EQ(stats["closed_revenue"], core::money_text(want["revenue"].as_double()));
        json api = json::parse(server.get("/api/stats").body);
        EXPECT_EQ(api["contacts"], want["all_contacts"].as_int());
        EXPECT_EQ(api["appointments"], want["all_scheduled"].as_int());
        EXPECT_NEAR(api["pipeline"].get<double>(), want["all_pipeline"].as_double(), 1e-6);
    };

    // Dates on either side of today, plus one fourteen months back, so that moving a visit across
    // today changes the upcoming count.
    const std::string past = day_offset(-3), future = day_offset(4), old = month_start(14);
    // Each statement exercises one kind of change: a multi-row insert with a NULL and a text
    // price, changes of status, price and date (moving 't' into the past), a soft delete, an edit
    // to columns outside the figures, a hard delete, and a soft and a hard delete of customers.
    const std::vector<std::string> steps = {
        "INSERT INTO customers (name, email) VALUES ('A', 'a@x.test'), ('B', 'b@x.test'), ('C', 'c@x.test')",
        "INSERT INTO appointments (customer_id, title, appt_date, appt_time, status, price) VALUES "
        "(1, 'p', '" + past + "', '09:00', 'Scheduled', 0.1), (1, 'f', '" + future + "', '09:00', 'Scheduled', 0.2), "
        "(2, 'c', '" + old + "', '10:00', 'Completed', 1234.5), (2, 'n', '" + future + "', '10:00', 'Scheduled', NULL), "
        "(3, 't', '" + future + "', '11:00', 'Scheduled', '12.25'), (3, 'x', '" + past + "', '11:00', 'Cancelled', 9)",
        "UPDATE appointments SET status = 'Completed' WHERE title = 'p'",
        "UPDATE appointments SET price = 99.99 WHERE title = 'f'",
        "UPDATE appointments SET appt_date = '" + past + "' WHERE title = 't'",
        "UPDATE appointments SET is_deleted = 'Y' WHERE title = 'c'",
        "UPDATE appointments SET title = 'renamed', notes = 'no figure changes' WHERE title = 'n'",
        "DELETE FROM appointments WHERE title = 'x'",
        "UPDATE customers SET is_deleted = 'Y' WHERE name = 'B'",
        "DELETE FROM customers WHERE name = 'C'",
    };
    // A separate plain connection writes outside the program's own write units, so the figures can
    // stay right only if the database itself keeps them current.
    core::Connection raw(core::db_path());
    for (const auto& sql : steps) {
        raw.exec(sql);
        expect_figures_match(sql);
    }

    // An older version rebuilding the table takes the triggers with it; its
    // writes are not counted until the next start counts everything afresh.
    raw.exec("ALTER TABLE appointments RENAME TO appointments_old;"
             "CREATE TABLE appointments AS SELECT * FROM appointments_old;"
             "DROP TABLE appointments_old;"
             "INSERT INTO appointments (customer_id, title, appt_date, appt_time, status, price, is_deleted) "
             "VALUES (1, 'late', '" + future + "', '12:00', 'Scheduled', 40, 'N');");
    // Running the migration recounts the totals from the rows and puts the triggers back. The
    // following update then checks that changes are tracked again.
    core::_migrate_db();
    expect_figures_match("after the next start");
    raw.exec("UPDATE appointments SET status = 'Completed' WHERE title = 'late'");
    expect_figures_match("triggers back in place");
}
