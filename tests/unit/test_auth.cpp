// Sign-in, automatic sign-in, sign-out and the guards of every page.
#include <regex>

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/settings.hpp"
#include "support/test_server.hpp"
#include "web/app.hpp"
#include "web/router.hpp"
#include "web/session.hpp"

using namespace wagbury;
using namespace wagbury::testing;

namespace {

// Inserts a user with a hashed password, the given role, active flag and deleted flag, and returns
// its id.
std::int64_t add_user(const std::string& name, const std::string& role, int active, const std::string& password,
                      const char* deleted = "N") {
    return core::write_unit([&](core::Connection& db) {
        db.execute(
            "INSERT INTO users (username, password_hash, display_name, role, is_active, is_deleted) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            name, core::hash_password(password), name + " Display", role, active, deleted);
        return db.last_insert_id();
    });
}

struct AuthTest : ::testing::Test {
    TempDataDir data;
    TestServer server;
    // Sign-in is switched on for every test, so pages require a session unless a test changes the
    // setting.
    void SetUp() override { core::set_setting("disable_login", "0"); }
    // Builds a session for any user id without a password and installs it as the cookie. It uses
    // the app's own session encoder so the server accepts it.
    void act_as(std::int64_t user_id) {
        web::Session s;
        s.set_user_id(user_id);
        server.set_cookie(server.app().sessions().encode(s));
    }
};

}  // namespace

TEST_F(AuthTest, SignInCases) {
    add_user("sam", "user", 1, "sam-secret");
    add_user("olive", "user", 0, "olive-secret");
    add_user("gone", "user", 1, "gone-secret", "Y");
    // Usernames match without regard to letter case and with surrounding spaces trimmed, but
    // passwords must match exactly, so a leading space fails. A next value is followed only when
    // it is a path starting with a single slash and holding no line breaks. Protocol-relative,
    // backslash, absolute, relative and CR/LF values all fall back to /. Inactive, deleted and
    // unknown accounts, and empty input, all get the same message.
    struct Case {
        std::string username, password, next;
        std::string expect_location;  // empty: the form again with the error
    } cases[] = {
        {"admin", "test-admin-password", "", "/"},
        {"ADMIN", "test-admin-password", "", "/"},
        {"  sam  ", "sam-secret", "/customers", "/customers"},
        {"sam", "sam-secret", "//evil.example", "/"},
        {"sam", "sam-secret", "/\\evil.example", "/"},
        {"sam", "sam-secret", "https://evil.example/", "/"},
        {"sam", "sam-secret", "/a\r\nSet-Cookie: x", "/"},
        {"sam", "sam-secret", "customers", "/"},
        {"sam", "wrong", "", ""},
        {"sam", " sam-secret", "", ""},
        {"olive", "olive-secret", "", ""},
        {"gone", "gone-secret", "", ""},
        {"nobody", "whatever", "", ""},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        // Each case starts signed out, so a success cannot carry into the next check.
        server.clear_cookies();
        auto r = server.post("/login", {{"username", c.username}, {"password", c.password}, {"next", c.next}});
        if (c.expect_location.empty()) {
            EXPECT_EQ(r.status, 200) << c.username;
            EXPECT_NE(r.body.find("Invalid username or password."), std::string::npos) << c.username;
            // A redirect from / proves the failed attempt left no session.
            EXPECT_EQ(server.get("/").status, 302) << c.username << " must not be signed in";
        } else {
            EXPECT_EQ(r.status, 302) << c.username << " next=" << c.next;
            EXPECT_EQ(r.location(), c.expect_location) << c.username << " next=" << c.next;
            EXPECT_EQ(server.get("/").status, 200) << c.username;
        }
    }
}

TEST_F(AuthTest, NextFromTheQueryAndTheFormKeepsTypedNameAfterFailure) {
    auto page = server.get("/login?next=/settings");
    EXPECT_NE(page.body.find("name=\"next\" value=\"/settings\""), std::string::npos);
    // The form sends no next here, so the one in the query string is used.
    auto r = server.post("/login?next=/settings", {{"username", "admin"}, {"password", "test-admin-password"}});
    EXPECT_EQ(r.location(), "/settings");
    server.clear_cookies();
    r = server.post("/login", {{"username", "<b>admin</b>"}, {"password", "x"}});
    // The typed username comes back escaped in the value attribute.
    EXPECT_NE(r.body.find("value=\"&lt;b&gt;admin&lt;/b&gt;\""), std::string::npos);
}

TEST_F(AuthTest, DiagnosticLinesNameTheReasonButNeverThePassword) {
    add_user("olive", "user", 0, "olive-secret");
    ::setenv("WAGBURY_DEBUG", "1", 1);
    ::testing::internal::CaptureStderr();
    // Debug output is on and stderr is captured from here until GetCapturedStderr. The variable is
    // cleared afterwards so later tests log nothing.
    server.post("/login", {{"username", "admin"}, {"password", "test-admin-password"}});
    // Signing out after the admin's success keeps that session from affecting the later attempts.
    server.clear_cookies();
    server.post("/login", {{"username", "olive"}, {"password", "olive-secret"}});
    server.post("/login", {{"username", "Admin"}, {"password", "nope-pw"}});
    server.post("/login", {{"username", "ghost"}, {"password", "nope-pw"}});
    std::string log = ::testing::internal::GetCapturedStderr();
    ::unsetenv("WAGBURY_DEBUG");
    // The success line carries a clock-time stamp, two spaces after OK, and the admin's id 1 and
    // role.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[DEBUG \d\d:\d\d:\d\d\] login OK  user='admin' id=1 role=admin)")))
        << log;
    EXPECT_NE(log.find("login FAIL user='olive' (account inactive)"), std::string::npos) << log;
    // Admin in another letter case still finds the admin account, so the reason given is the
    // password, and the line repeats the name as typed.
    EXPECT_NE(log.find("login FAIL user='Admin' (bad password)"), std::string::npos) << log;
    EXPECT_NE(log.find("login FAIL user='ghost' (no such username)"), std::string::npos) << log;
    // None of the passwords tried may appear anywhere in the log.
    for (const char* secret : {"test-admin-password", "olive-secret", "nope-pw"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(AuthTest, AutomaticSignInWhileSignInIsSwitchedOff) {
    core::set_setting("disable_login", "1");
    // With sign-in switched off, opening the sign-in page signs the owner in and goes to /,
    // whatever next says.
    auto r = server.get("/login?next=/elsewhere");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location(), "/") << "next is ignored";
    EXPECT_EQ(server.get("/").status, 200);
    // Signing out lands on the sign-in page, which signs the owner in again.
    r = server.get("/logout");
    EXPECT_EQ(r.location(), "/login");
    r = server.get("/login");
    EXPECT_EQ(r.location(), "/");
    EXPECT_EQ(server.get("/").status, 200) << "signing out returns to the dashboard at once";

    // Without an active, undeleted administrator the form is shown and works.
    auto sam = add_user("sam", "user", 1, "sam-secret");
    // Deactivating every admin removes the account that automatic sign-in would use, so the form
    // appears and ordinary sign-in works.
    core::write_unit([](core::Connection& db) { db.execute("UPDATE users SET is_active = 0 WHERE role = 'admin'"); });
    server.clear_cookies();
    r = server.get("/login");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("name=\"password\""), std::string::npos);
    r = server.post("/login", {{"username", "sam"}, {"password", "sam-secret"}});
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(server.get("/").status, 200);
    (void)sam;
}

TEST_F(AuthTest, StaleSessionsCountAsSignedOut) {
    auto sam = add_user("sam", "user", 1, "sam-secret");
    act_as(sam);
    EXPECT_EQ(server.get("/").status, 200);
    core::write_unit([&](core::Connection& db) { db.execute("UPDATE users SET is_active = 0 WHERE id = ?", sam); });
    // A session for a user made inactive since counts as none, so / redirects to sign-in with next
    // set.
    auto r = server.get("/");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location(), "/login?next=/");
    // The sign-in page shows the form instead of treating the stale session as signed in.
    EXPECT_EQ(server.get("/login").status, 200) << "the form, not a redirect back";

    core::write_unit([&](core::Connection& db) {
        db.execute("UPDATE users SET is_active = 1, is_deleted = 'Y' WHERE id = ?", sam);
    });
    // The deleted flag alone is enough, even with the account active again.
    act_as(sam);
    EXPECT_EQ(server.get("/").status, 302);
}

TEST_F(AuthTest, SignOutEmptiesTheSession) {
    server.sign_in_admin();
    auto r = server.get("/logout");
    EXPECT_EQ(r.location(), "/login");
    auto page = server.get("/login");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("You have been logged out."), std::string::npos);
    EXPECT_EQ(server.get("/").status, 302);
}

// Every page of the program with the guard it must carry. Pages of areas
// that this build does not have yet are skipped.
TEST_F(AuthTest, EveryEndpointCarriesItsGuard) {
    // Pages reachable without a session. Endpoints whose names start with debug. are skipped as
    // well.
    const std::set<std::string> open = {"auth.login", "auth.logout", "dashboard.brand_theme_css", "dashboard.brand_logo",
                                        "static"};
    // Endpoints a plain user must get 403 from; every other guarded endpoint must let a plain user
    // through.
    const std::set<std::string> admin = {
        "users.user_list", "users.new_user", "users.edit_user", "users.delete_user",
        "schedule.send_appointment_reminders", "settings.settings_smtp", "settings.settings_app",
        "settings.settings_messaging", "settings.settings_business", "settings.reset_gradient",
        "settings.settings_smtp_test", "settings.settings_intake", "settings.intake_use_smtp", "settings.intake_qr",
        "settings.intake_qr_print", "settings.settings_service", "settings.settings_service_action",
        "settings.settings_update", "settings.settings_update_check", "settings.settings_users",
        "settings.settings_recycle", "settings.restore_deleted"};

    auto sam = add_user("sam", "user", 1, "sam-secret");
    // An account other than the acting administrator's, so that POSTs with
    // a user id never touch the administrator's own row.
    auto other = add_user("other", "user", 1, "other-secret");
    int checked = 0;
    for (const auto& e : server.app().router().endpoints()) {
        if (open.count(e.name) || e.name.rfind("debug.", 0) == 0) continue;
        std::map<std::string, std::string> params;
        for (const auto& seg : e.segments) {
            // Integer segments get the other user's id and any other placeholder gets x.png, so
            // url_for can build a path for every endpoint.
            if (seg.kind == web::Endpoint::Segment::Int) params[seg.text] = std::to_string(other);
            else if (seg.kind != web::Endpoint::Segment::Literal) params[seg.text] = "x.png";
        }
        std::string path = server.app().url_for(e.name, params);
        bool admin_only = admin.count(e.name) > 0;
        for (const auto& method : e.methods) {
            // GET is sent as is; every other method is sent as an empty POST.
            auto send = [&] { return method == "GET" ? server.get(path) : server.post(path, {}); };
            server.clear_cookies();
            auto r = send();
            EXPECT_EQ(r.status, 302) << method << " " << e.name;
            // Signed out, every method must redirect to sign-in with the requested path as next.
            EXPECT_EQ(r.location(), "/login?next=" + path) << method << " " << e.name;

            act_as(sam);
            r = send();
            if (admin_only) {
                EXPECT_EQ(r.status, 403) << method << " " << e.name << " for a plain user";
            } else {
                EXPECT_NE(r.status, 403) << method << " " << e.name << " for a plain user";
            }
            // A redirect for a signed-in user may go anywhere except the sign-in page.
            if (r.status == 302) {
                EXPECT_NE(r.location().rfind("/login", 0), 0u) << method << " " << e.name;
            }

            // User id 1 is the administrator, matching id=1 in the sign-in log line checked
            // earlier.
            act_as(1);
            r = send();
            EXPECT_NE(r.status, 403) << method << " " << e.name;
            EXPECT_NE(r.status, 500) << method << " " << e.name;
            if (r.status == 302) {
                EXPECT_NE(r.location().rfind("/login", 0), 0u) << method << " " << e.name;
            }
            ++checked;
        }
    }
    // Makes sure the loop actually checked endpoints, so an empty endpoint list cannot pass.
    EXPECT_GT(checked, 0);
}
