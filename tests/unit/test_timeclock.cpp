// The staff time clock: shift arithmetic, display helpers and the pages.
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/accounts.hpp"
#include "core/db.hpp"
#include "core/settings.hpp"
#include "support/test_server.hpp"
#include "web/app.hpp"
#include "web/session.hpp"

using namespace wagbury;
using namespace wagbury::testing;

namespace {

// Exercises the staff time clock at two levels: pure helpers that turn stored UTC texts into whole
// shift minutes, duration labels and local times, and the /timeclock pages driven through a
// TestServer over HTTP. The fixture gives each test a fresh TempDataDir and adds a plain user
// beside the existing admin. It signs either of them in by planting an encoded session cookie
// instead of posting the login form. Shifts are written straight into time_entries where a test
// needs past times, and are read back ordered by id. count_of counts non-overlapping matches,
// resuming after the whole match, so "aa" in "aaa" counts once.
std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Runs with the process's time zone set to `tz`, then puts the old one back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        // getenv's pointer may become invalid once setenv rewrites TZ, so the old value is copied
        // into old_ before the change.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        // Restores the captured zone, or removes TZ if there was none, then calls tzset again so
        // local-time conversions stop using the test zone.
        if (old_) ::setenv("TZ", old_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was unset at construction; this decides between setenv and unsetenv in the
    // destructor.
    std::optional<std::string> old_;
};

// data is declared before server, so it is constructed first and destroyed last.
struct TimeclockTest : ::testing::Test {
    TempDataDir data;
    TestServer server;
    std::int64_t admin_id = 0, sam_id = 0;

    void SetUp() override {
        core::write_unit([&](core::Connection& db) {
            // The admin account already exists in a new data directory; only its id is read here.
            admin_id = db.scalar("SELECT id FROM users WHERE username = 'admin'").as_int();
            // Nobody signs in as Sam through the form, so no real hash is needed.
            db.execute("INSERT INTO users (username, password_hash, display_name, role) VALUES ('sam', 'x', 'Sam Baker', 'user')");
            // Read in the same write unit and on the same connection as the insert, so
            // last_insert_id is Sam's row.
            sam_id = db.last_insert_id();
        });
    }
    // Signs in as any user by encoding a session with the app's own codec and sending it as the
    // cookie, which skips the login form and its password check.
    void act_as(std::int64_t user_id) {
        web::Session s;
        s.set_user_id(user_id);
        server.set_cookie(server.app().sessions().encode(s));
    }
    // Each timeclock action must answer with a 302 to /timeclock; the follow-up GET returns the
    // page that carries the flash message set by the action.
    std::string follow(const Reply& r) {
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(r.location(), "/timeclock");
        return server.get(r.location()).body;
    }
    // Adds a shift of `user_id`; times are SQLite date modifiers of now
    // ("-8 hours") or fixed UTC texts.
    static void add_shift(core::Connection& db, std::int64_t user_id, const std::string& clock_in,
                          const std::string& clock_out, int minutes, const std::string& notes) {
        // duration_minutes is stored as passed, not computed from the two times, so the page shows
        // whatever minutes the caller gives.
        db.execute(
            "INSERT INTO time_entries (user_id, clock_in, clock_out, duration_minutes, notes) VALUES (?, ?, ?, ?, ?)",
            user_id, clock_in, clock_out, minutes, notes);
    }
    core::Rows shifts(std::int64_t user_id) {
        return core::read_unit([&](core::Connection& db) {
            // ORDER BY id keeps insertion order, so back() is the newest inserted shift.
            return db.query("SELECT * FROM time_entries WHERE user_id = ? ORDER BY id", user_id);
        });
    }
};

}  // namespace

TEST(TimeclockTimes, ShiftMinutesAreWholeMinutesCutTowardZero) {
    struct Case {
        const char* in;
        const char* out;
        // nullopt marks a time text that is refused: a 'T' separator, a missing seconds field or
        // an empty text.
        std::optional<std::int64_t> minutes;
    } cases[] = {
        {"2025-03-03 09:00:00", "2025-03-03 09:00:59", 0},
        {"2025-03-03 09:00:00", "2025-03-03 17:29:59", 509},
        {"2025-03-03 09:00:00", "2025-03-03 17:30:00", 510},
        {"2025-03-03 23:50:00", "2025-03-04 00:10:30", 20},
        {"2024-02-28 22:00:00", "2024-03-01 02:00:00", 28 * 60},
        {"2025-03-03 09:00:30", "2025-03-03 09:00:00", 0},
        {"2025-03-03 09:01:30", "2025-03-03 09:00:00", -1},
        {"2025-03-03T09:00:00", "2025-03-03 10:00:00", std::nullopt},
        {"2025-03-03 09:00", "2025-03-03 10:00:00", std::nullopt},
        {"", "2025-03-03 10:00:00", std::nullopt},
    };
    // Seconds are cut toward zero: 09:00:00 to 17:29:59 is 509 min 59 s and gives 509, -30 s gives
    // 0, and -90 s gives -1, not -2. The 2024 case crosses 29 February, so 22:00 to 02:00 two days
    // later is 28 hours.
    for (const auto& c : cases) EXPECT_EQ(core::shift_minutes(c.in, c.out), c.minutes) << c.in << " → " << c.out;
}

TEST(TimeclockTimes, DurationsAndLocalTimesReadNaturally) {
    struct Case {
        std::int64_t minutes;
        const char* text;
    } cases[] = {{0, "0 min"}, {45, "45 min"}, {60, "1 h"}, {120, "2 h"}, {509, "8 h 29 min"}, {-3, "0 min"}};
    // Whole hours drop the minutes part (120 gives '2 h'), mixed values show both (509 gives '8 h
    // 29 min'), and a negative count reads as '0 min'.
    for (const auto& c : cases) EXPECT_EQ(core::format_minutes(c.minutes), c.text) << c.minutes;

    // POSIX TZ offsets count west as positive, so 'CET-1' means UTC+1; the guard restores the old
    // zone when the test ends.
    ScopedTimeZone cet("CET-1");  // one hour east of UTC, no summer time
    // 23:15 UTC plus one hour crosses midnight into the next day, and the default format drops the
    // seconds.
    EXPECT_EQ(core::utc_to_local("2025-03-03 23:15:00"), "2025-03-04 00:15");
    EXPECT_EQ(core::utc_to_local("2025-03-03 23:15:00", "%H:%M"), "00:15");
    EXPECT_EQ(core::utc_to_local("yesterday"), "yesterday") << "other text comes back unchanged";
    EXPECT_EQ(core::utc_to_local(""), "");
}

TEST_F(TimeclockTest, ClockingInAndOutWithinAMinuteRecordsZeroMinutes) {
    act_as(sam_id);
    // Notes with surrounding spaces are stored trimmed.
    auto page = follow(server.post("/timeclock/in", {{"notes", "  opening shift  "}}));
    EXPECT_NE(page.find("Clocked in successfully."), std::string::npos);
    EXPECT_NE(page.find("Clock out</button>"), std::string::npos) << "the running shift offers clocking out";

    // Both posts happen well within a minute, so the shift measures 0 minutes.
    page = follow(server.post("/timeclock/out", {{"notes", "   "}}));
    EXPECT_NE(page.find("Clocked out successfully."), std::string::npos);
    EXPECT_NE(page.find("Clock in</button>"), std::string::npos);

    auto rows = shifts(sam_id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["duration_minutes"].as_int(-1), 0);
    EXPECT_EQ(rows[0]["notes"].text(), "opening shift") << "empty notes at clock-out keep the clock-in notes";
    // Both times in the database's own UTC form.
    EXPECT_TRUE(core::parse_utc(rows[0]["clock_in"].text())) << rows[0]["clock_in"].text();
    EXPECT_TRUE(core::parse_utc(rows[0]["clock_out"].text())) << rows[0]["clock_out"].text();
    // Recomputing from the stored texts agrees with duration_minutes, which ties the stored value
    // to shift_minutes.
    EXPECT_EQ(core::shift_minutes(rows[0]["clock_in"].text(), rows[0]["clock_out"].text()), 0);
}

TEST_F(TimeclockTest, ClockOutMeasuresFromTheStoredClockIn) {
    struct Case {
        const char* started;  // how long ago, as SQLite date modifiers
        const char* in_notes;
        const char* out_notes;
        std::int64_t minutes;
        const char* notes;
    } cases[] = {
        // 8 h 29 min 30 s ago: 509 minutes unless this request takes 30 s.
        {"-30570 seconds", "early start", "  closing up  ", 509, "closing up"},
        {"-2 hours", nullptr, "", 120, ""},
    };
    act_as(sam_id);
    for (const auto& c : cases) {
        core::write_unit([&](core::Connection& db) {
            // Opens a shift directly with a past clock_in and no clock_out; nullptr notes become
            // SQL NULL through the optional.
            db.execute("INSERT INTO time_entries (user_id, clock_in, notes) VALUES (?, datetime('now', ?), ?)", sam_id,
                       c.started, c.in_notes ? std::optional<std::string>(c.in_notes) : std::nullopt);
        });
        // Clock-out closes the one open shift, so the next case's insert is again the only open
        // shift.
        follow(server.post("/timeclock/out", {{"notes", c.out_notes}}));
        auto rows = shifts(sam_id);
        // The newest row by id is the shift this case just closed.
        const auto& row = rows.back();
        EXPECT_EQ(row["duration_minutes"].as_int(-1), c.minutes) << c.started;
        EXPECT_EQ(row["notes"].text(), c.notes) << c.started;
    }
}

TEST_F(TimeclockTest, DoubleClockInAndClockOutWithoutShiftOnlyWarn) {
    act_as(sam_id);
    // Clocking out with no open shift gives a warning and writes nothing.
    auto page = follow(server.post("/timeclock/out", {}));
    EXPECT_NE(page.find("flash-warning"), std::string::npos);
    EXPECT_NE(page.find("You are not currently clocked in."), std::string::npos);
    EXPECT_TRUE(shifts(sam_id).empty());

    follow(server.post("/timeclock/in", {}));
    // The second clock-in is refused with a warning, and its notes 'again' are not applied to the
    // running shift, which keeps NULL notes.
    page = follow(server.post("/timeclock/in", {{"notes", "again"}}));
    EXPECT_NE(page.find("flash-warning"), std::string::npos);
    EXPECT_NE(page.find("You are already clocked in."), std::string::npos);
    auto rows = shifts(sam_id);
    ASSERT_EQ(rows.size(), 1u) << "no second shift";
    EXPECT_TRUE(rows[0]["notes"].is_null());
}

TEST_F(TimeclockTest, PlainUsersSeeTheirThirtyNewestAdministratorsEveryonesHundred) {
    // Sam: 31 shifts in January; the administrator: 70 older ones.
    core::write_unit([&](core::Connection& db) {
        // Sam works 2025-01-01 to 2025-01-31, 509 minutes each day, and each shift is tagged
        // [s01]..[s31] so tags can be counted in the page.
        for (int k = 1; k <= 31; ++k)
            add_shift(db, sam_id, fmt::format("2025-01-{:02} 09:00:00", k), fmt::format("2025-01-{:02} 17:29:59", k),
                      509, fmt::format("[s{:02}]", k));
        // Admin shifts fall on 1 to 3 December 2024: k=1 is day 1 at 01:00, k=24 is day 2 at 00:00
        // and k=70 is day 3 at 22:00. Every one is older than all of Sam's shifts, and [a70] is
        // the newest.
        for (int k = 1; k <= 70; ++k)
            add_shift(db, admin_id, fmt::format("2024-12-{:02} {:02}:00:00", 1 + k / 24, k % 24),
                      fmt::format("2024-12-{:02} {:02}:30:00", 1 + k / 24, k % 24), 30, fmt::format("[a{:02}]", k));
    });

    act_as(sam_id);
    auto page = server.get("/timeclock").body;
    // Sam's own list holds his 30 newest shifts, [s02] to [s31].
    EXPECT_EQ(count_of(page, "[s"), 30u);
    EXPECT_EQ(page.find("[s01]"), std::string::npos) << "the oldest of 31 is left out";
    EXPECT_LT(page.find("[s31]"), page.find("[s30]")) << "newest first";
    EXPECT_EQ(count_of(page, "[a"), 0u);
    EXPECT_EQ(page.find("Everyone"), std::string::npos) << "no all_entries for a plain user";
    EXPECT_NE(page.find("8 h 29 min"), std::string::npos);

    act_as(admin_id);
    page = server.get("/timeclock").body;
    // Sam's tags here come only from the everyone list, because the admin's own list holds admin
    // shifts only.
    EXPECT_EQ(count_of(page, "[s"), 31u) << "all of Sam's shifts are among everybody's 100 newest";
    // The admin's own list is [a41]..[a70]. Everyone's 100 newest are Sam's 31 plus [a02]..[a70],
    // so [a01] is in neither list.
    EXPECT_EQ(count_of(page, "[a"), 30u + 69u) << "30 of their own, 69 among everybody's";
    EXPECT_EQ(page.find("[a01]"), std::string::npos);
    EXPECT_NE(page.find("Sam Baker"), std::string::npos);
}

TEST_F(TimeclockTest, PagesAnswerWhileTheMenuHidesThem) {
    // With the setting off, only the menu item disappears; the page and the clock-in action still
    // work.
    core::set_setting("timeclock_enabled", "0");
    act_as(sam_id);
    auto r = server.get("/timeclock");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("nav-item-timeclock"), std::string::npos) << "the menu leaves the time clock out";
    EXPECT_NE(r.body.find("Not clocked in"), std::string::npos);
    follow(server.post("/timeclock/in", {}));
    EXPECT_EQ(shifts(sam_id).size(), 1u);

    core::set_setting("timeclock_enabled", "1");
    EXPECT_NE(server.get("/timeclock").body.find("nav-item-timeclock"), std::string::npos);

    // Once signed out, the page and both actions redirect to login with the requested path in
    // next.
    server.clear_cookies();
    for (const char* path : {"/timeclock", "/timeclock/in", "/timeclock/out"}) {
        r = std::string(path) == "/timeclock" ? server.get(path) : server.post(path, {});
        EXPECT_EQ(r.location(), std::string("/login?next=") + path) << path;
    }
}
