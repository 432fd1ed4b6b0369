// The schedule: the month calendar's weeks and links, the list views and
// their filters, and the printed day sheet.
#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/appointments.hpp"
#include "core/db.hpp"
#include "core/settings.hpp"
#include "support/test_server.hpp"

using namespace wagbury;
using namespace wagbury::testing;

namespace {

using Week = core::CalendarWeek;

// The first ten characters of _now_str are taken as today's YYYY-MM-DD date.
std::string today() { return core::_now_str().substr(0, 10); }

// A date `days` away from today, YYYY-MM-DD.
std::string days_from_today(int days) {
    // Whole days of 86400 seconds are added to the current time, and the result is formatted in
    // local time. For example, -3 gives the local date three days back.
    std::time_t t = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
    std::tm tm{};
    localtime_r(&t, &tm);
    // Sixteen bytes hold the ten-character date plus its terminator.
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// Text between two markers of a page, for checking what one part shows.
std::string between(const std::string& body, const std::string& from, const std::string& to) {
    // Returns the text from the first marker up to the next end marker after it, or to the end of
    // the body if there is none. A missing start marker gives an empty string.
    auto a = body.find(from);
    if (a == std::string::npos) return {};
    auto b = body.find(to, a);
    return body.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// The href of the link whose attributes hold `marker`.
std::string link_before(const std::string& body, const std::string& marker) {
    // The search runs backwards from the marker to the nearest href=", so the marker must come
    // after href inside the same tag.
    auto at = body.find(marker);
    if (at == std::string::npos) return {};
    auto href = body.rfind("href=\"", at);
    if (href == std::string::npos) return {};
    // 6 is the length of href=", so the slice starts at the address itself.
    href += 6;
    return body.substr(href, body.find('"', href) - href);
}

// ------------------------------------------------------------ calendar data

TEST(CalendarData, WeeksAreMondayFirstWithEmptyCellsOutsideTheMonth) {
    // weeks is the number of calendar rows. first and last are the expected first and last rows,
    // with 0 for cells that fall outside the month.
    struct Case {
        int year, month;
        std::size_t weeks;
        Week first, last;
    };
    const Case cases[] = {
        // September 2024 starts on a Sunday: six empty cells, then the 1st.
        {2024, 9, 6, {0, 0, 0, 0, 0, 0, 1}, {30, 0, 0, 0, 0, 0, 0}},
        // February 2021: 28 days from a Monday, exactly four weeks.
        {2021, 2, 4, {1, 2, 3, 4, 5, 6, 7}, {22, 23, 24, 25, 26, 27, 28}},
        // February 2024 (leap year) starts on a Thursday.
        {2024, 2, 5, {0, 0, 0, 1, 2, 3, 4}, {26, 27, 28, 29, 0, 0, 0}},
        // February 2023 starts on a Wednesday.
        {2023, 2, 5, {0, 0, 1, 2, 3, 4, 5}, {27, 28, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // The empty third argument passes no appointments, so appt_map must come back empty.
        auto cal = core::_build_calendar_data(c.year, c.month, {});
        ASSERT_EQ(cal.weeks.size(), c.weeks) << c.year << "-" << c.month;
        EXPECT_EQ(cal.weeks.front(), c.first) << c.year << "-" << c.month;
        EXPECT_EQ(cal.weeks.back(), c.last) << c.year << "-" << c.month;
        EXPECT_TRUE(cal.appt_map.empty());
    }
}

TEST(CalendarData, MonthLengthsKeysAndNeighbours) {
    // Leap-year rules: 2024 and 2000 have a 29-day February, while 1900 and 2023 do not.
    EXPECT_EQ(core::month_length(2024, 2), 29);
    EXPECT_EQ(core::month_length(2023, 2), 28);
    EXPECT_EQ(core::month_length(2000, 2), 29);
    EXPECT_EQ(core::month_length(1900, 2), 28);
    EXPECT_EQ(core::month_length(2024, 4), 30);
    // Neighbouring months wrap across years: the month before January 2024 is 2023-12, and the one
    // after December 2024 is 2025-01.
    EXPECT_EQ(core::month_key(core::previous_month({2024, 1})), "2023-12");
    EXPECT_EQ(core::month_key(core::next_month({2024, 12})), "2025-01");
    // A month key must be four digits, a dash and a two-digit month from 01 to 12, with nothing
    // after it; "2024-01-05" shows that trailing text is refused.
    for (const char* bad : {"", "2024-13", "2024-00", "2024-1", "24-01", "2024/01", "abcd-ef", "2024-01-05"})
        EXPECT_FALSE(core::parse_month_key(bad)) << bad;
    EXPECT_EQ(core::parse_month_key("2024-02")->month, 2);
    // The date must exist, so 2023-02-29 fails while 2024-02-29 passes.
    for (const char* bad : {"2024-13-01", "2023-02-29", "2024-1-01", "today", ""}) EXPECT_FALSE(core::is_date_text(bad)) << bad;
    EXPECT_TRUE(core::is_date_text("2024-02-29"));
}

// ------------------------------------------------------------ pages

struct SchedulePages : ::testing::Test {
    TempDataDir data;
    TestServer server;
    // Each test starts by signing in as admin, before any page is requested.
    void SetUp() override { server.sign_in_admin(); }

    // Inserts a customer whose email and dog name come from the name, so "Ida" gets "Ida's dog".
    // Every customer shares the same phone number. The new row id is returned out of the write
    // unit.
    std::int64_t add_customer(const std::string& name) {
        return core::write_unit([&](core::Connection& db) {
            db.execute("INSERT INTO customers (name, email, phone, dog_name) VALUES (?, ?, '555-0100', ?)", name,
                       name + "@example.com", name + "'s dog");
            return db.last_insert_id();
        });
    }
    // The defaults give a scheduled appointment with no type, no customer, and not deleted.
    // deleted takes the stored flag, "Y" or "N".
    std::int64_t add_appt(const std::string& title, const std::string& date, const std::string& time,
                          const std::string& type = "", const std::string& status = "Scheduled",
                          std::optional<std::int64_t> customer = std::nullopt, const char* deleted = "N") {
        return core::write_unit([&](core::Connection& db) {
            db.execute(
                "INSERT INTO appointments (title, appt_date, appt_time, type, status, customer_id, is_deleted) "
                "VALUES (?, ?, ?, ?, ?, ?, ?)",
                title, date, time, type, status, customer, deleted);
            return db.last_insert_id();
        });
    }
    // The titles the list view shows, in order.
    std::vector<std::string> listed(const std::string& query) {
        // Fetches the list view and collects the text of every cell-main link under /schedule/,
        // which is where each row shows its title.
        Reply r = server.get("/schedule" + query);
        EXPECT_EQ(r.status, 200) << query;
        std::vector<std::string> titles;
        const std::string marker = "<a class=\"cell-main\" href=\"/schedule/";
        // Searching again from at + 1 moves past the current match, so each link is collected
        // once.
        for (auto at = r.body.find(marker); at != std::string::npos; at = r.body.find(marker, at + 1)) {
            // The title is the text between the end of the opening tag and the next "<".
            auto start = r.body.find('>', at) + 1;
            titles.push_back(r.body.substr(start, r.body.find('<', start) - start));
        }
        return titles;
    }
};

TEST_F(SchedulePages, ListViewsAndFilters) {
    // The data holds one past, two today and one future appointment, plus a deleted one that must
    // never be listed.
    std::string past = days_from_today(-3), later = days_from_today(3), now = today();
    add_appt("P-bath", past, "10:00", "Bath", "Completed");
    add_appt("T-late", now, "15:00", "Bath,Clip");
    add_appt("T-early", now, "08:00", "Clipper", "Cancelled");
    add_appt("F-clip", later, "09:00", "clip");
    add_appt("Gone", later, "09:00", "Clip", "Scheduled", std::nullopt, "Y");

    using V = std::vector<std::string>;
    struct Case {
        std::string query;
        V titles;
    };
    // The default and upcoming views show today and later, and past shows only earlier days. all
    // and any unknown view show everything. Rows run by date and then time, so T-early comes
    // before T-late.
    const Case cases[] = {
        {"", {"T-early", "T-late", "F-clip"}},
        {"?view=upcoming", {"T-early", "T-late", "F-clip"}},
        {"?view=past", {"P-bath"}},
        {"?view=all", {"P-bath", "T-early", "T-late", "F-clip"}},
        {"?view=whatever", {"P-bath", "T-early", "T-late", "F-clip"}},
        {"?view=all&type=Clip", {"T-late", "F-clip"}},
        {"?view=all&type=Bath", {"P-bath", "T-late"}},
        {"?view=all&type=%25", {}},
        {"?view=all&status=Cancelled", {"T-early"}},
        {"?view=all&status=Done", {"P-bath", "T-early", "T-late", "F-clip"}},
        {"?view=all&status=cancelled", {"P-bath", "T-early", "T-late", "F-clip"}},
        {"?view=upcoming&type=Clip&status=Scheduled", {"T-late", "F-clip"}},
    };
    // The type filter "Clip" matches "Bath,Clip" and "clip" but not "Clipper", and %25 (a literal
    // percent sign) matches nothing. An unknown status or one in the wrong case is ignored, so
    // every row is shown.
    for (const auto& c : cases) EXPECT_EQ(listed(c.query), c.titles) << c.query;
}

TEST_F(SchedulePages, ReminderSettingsReachThePage) {
    // With no reminder settings stored, the page says reminders are off.
    EXPECT_TRUE(server.get("/schedule").body.find("Automatic reminders are off.") != std::string::npos);
    // Turns reminders on with a 48-hour lead; INSERT OR REPLACE overwrites any existing rows for
    // those keys.
    core::write_unit([](core::Connection& db) {
        db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('reminder_enabled', '1'), "
                   "('reminder_hours_before', '48')");
    });
    EXPECT_TRUE(server.get("/schedule?view=calendar").body.find("sent 48 hours before") != std::string::npos);
}

TEST_F(SchedulePages, CalendarShowsTheMonthWithLinks) {
    // The later appointment is inserted first, so the order on the page must come from the times,
    // not from insertion order.
    std::int64_t c = add_customer("Hana");
    add_appt("Late groom", "2024-02-29", "16:00", "", "Completed", c);
    add_appt("Early bath", "2024-02-29", "08:15", "", "Cancelled");
    add_appt("March one", "2024-03-01", "09:00");
    add_appt("Deleted", "2024-02-10", "09:00", "", "Scheduled", std::nullopt, "Y");

    Reply r = server.get("/schedule?view=calendar&month=2024-02");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("February 2024"), std::string::npos);
    EXPECT_NE(r.body.find("month=2024-01"), std::string::npos);
    EXPECT_NE(r.body.find("month=2024-03"), std::string::npos);
    // Narrows the check to the 29th's cell, where the 08:15 appointment must come before the 16:00
    // one.
    std::string day = between(r.body, "data-date=\"2024-02-29\"", "</div>");
    auto early = day.find("Early bath"), late = day.find("Late groom");
    ASSERT_NE(early, std::string::npos);
    ASSERT_NE(late, std::string::npos);
    EXPECT_LT(early, late);
    EXPECT_NE(day.find("data-status=\"Cancelled\""), std::string::npos);
    EXPECT_NE(day.find("Hana"), std::string::npos);
    // Each day cell links to a new-appointment form with that date already filled in.
    EXPECT_NE(day.find("/schedule/new?appt_date=2024-02-29"), std::string::npos);
    // Appointments from other months and deleted ones do not appear.
    EXPECT_EQ(r.body.find("March one"), std::string::npos);
    EXPECT_EQ(r.body.find("Deleted"), std::string::npos);
    // Thursday the 1st: three empty cells before it.
    EXPECT_EQ(between(r.body, "class=\"calendar\"", "data-date=\"2024-02-01\"").find("2024-01-"), std::string::npos);

    // Expected previous and next months for January and for December, which crosses the year
    // boundary in both directions.
    struct Links {
        const char* month;
        const char* prev;
        const char* next;
    };
    for (const auto& l : {Links{"2024-01", "2023-12", "2024-02"}, Links{"2024-12", "2024-11", "2025-01"}}) {
        std::string body = server.get(std::string("/schedule?view=calendar&month=") + l.month).body;
        // The links are compared in their HTML-escaped form, with the month before the view
        // parameter.
        EXPECT_EQ(link_before(body, "title=\"Previous month\""), std::string("/schedule?month=") + l.prev + "&amp;view=calendar")
            << l.month;
        EXPECT_EQ(link_before(body, "title=\"Next month\""), std::string("/schedule?month=") + l.next + "&amp;view=calendar")
            << l.month;
    }
}

TEST_F(SchedulePages, GarbageMonthShowsTheCurrentMonth) {
    std::string now = today();
    // A missing month, an unreadable one, an out-of-range one and a single-digit one all fall back
    // to the current month, whose today cell holds today's date.
    for (const char* month : {"", "&month=garbage", "&month=2024-13", "&month=2024-1"}) {
        Reply r = server.get(std::string("/schedule?view=calendar") + month);
        EXPECT_EQ(r.status, 200) << month;
        EXPECT_NE(r.body.find("data-date=\"" + now + "\""), std::string::npos) << month;
        EXPECT_NE(between(r.body, "calendar-day today", "</a>").find(now), std::string::npos) << month;
    }
}

TEST_F(SchedulePages, DaySheetLeavesOutCancelledAndTheVisitItself) {
    // Ida has an old completed visit, a completed visit in the bin, a cancelled visit and a
    // completed visit on the printed day. The walk-in has no customer.
    std::int64_t ida = add_customer("Ida");
    add_appt("Old visit", "2024-01-10", "10:00", "Bath", "Completed", ida);
    add_appt("Old deleted visit", "2024-01-12", "10:00", "", "Completed", ida, "Y");
    add_appt("Cancelled visit", "2024-03-05", "07:00", "", "Cancelled", ida);
    add_appt("Today's groom", "2024-03-05", "11:00", "Clip", "Completed", ida);
    add_appt("Walk-in", "2024-03-05", "09:00");
    core::write_unit([&](core::Connection& db) {
        // The notes contain markup and an ampersand so the test can check that the sheet escapes
        // them.
        db.execute("UPDATE appointments SET notes = '<b>bites</b> & growls' WHERE title = 'Old visit'");
        // The doubled quote escapes the apostrophe inside the SQL literal.
        db.execute("UPDATE appointments SET notes = 'Use the <i>blue</i> lead' WHERE title = 'Today''s groom'");
    });

    Reply r = server.get("/daily-schedule-print?date=2024-03-05");
    ASSERT_EQ(r.status, 200);
    // Allowing offset 0 or 1 tolerates a single leading character before the doctype.
    EXPECT_LE(r.body.find("<!DOCTYPE html>"), 1u);  // a page of its own, not inside the layout
    EXPECT_EQ(r.body.find("Cancelled visit"), std::string::npos);
    // Searching for "s groom" keeps the check independent of how the apostrophe in the title is
    // escaped.
    auto walk_in = r.body.find("Walk-in"), groom = r.body.find("s groom");
    ASSERT_NE(walk_in, std::string::npos);
    ASSERT_NE(groom, std::string::npos);
    // Entries run by time, so the 09:00 walk-in comes before the 11:00 groom, and the 07:00
    // cancelled visit is dropped.
    EXPECT_LT(walk_in, groom);
    // The search starts at the groom entry, so the first Last visits section found belongs to that
    // entry.
    std::string visits = between(r.body.substr(groom), "Last visits", "</section>");
    EXPECT_NE(visits.find("Bath"), std::string::npos);        // the old visit
    EXPECT_NE(visits.find("Jan 12"), std::string::npos);      // completed visits in the bin count too
    EXPECT_EQ(visits.find("Clip"), std::string::npos);        // not the printed visit itself
    EXPECT_NE(visits.find("&lt;b&gt;bites&lt;/b&gt; &amp; growls"), std::string::npos);  // notes escaped
    EXPECT_NE(r.body.find("<dt>Notes</dt><dd>Use the &lt;i&gt;blue&lt;/i&gt; lead</dd>"), std::string::npos);
    EXPECT_NE(between(r.body.substr(walk_in), "Last visits", "</section>").find("No earlier completed visits."),
              std::string::npos);
    EXPECT_NE(r.body.find("555-0100"), std::string::npos);
    EXPECT_NE(r.body.find("s dog</strong>"), std::string::npos);  // the customer's primary dog

    // This checks the data behind the sheet: two entries. The walk-in has no visits, and the groom
    // has two earlier completed visits, the binned one among them.
    auto entries = core::read_unit([](core::Connection& db) { return core::daily_schedule(db, "2024-03-05"); });
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0].visits.empty());  // the walk-in has no customer
    EXPECT_EQ(entries[1].visits.size(), 2u);
}

TEST_F(SchedulePages, DaySheetWithABadDateShowsToday) {
    add_appt("Now", today(), "10:00");
    // An impossible date, a word and no date at all each fall back to today's sheet.
    for (const char* q : {"?date=2024-13-01", "?date=tomorrow", ""}) {
        Reply r = server.get(std::string("/daily-schedule-print") + q);
        EXPECT_EQ(r.status, 200) << q;
        EXPECT_NE(r.body.find(">Now <span"), std::string::npos) << q;
    }
}

}  // namespace
