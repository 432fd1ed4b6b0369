// The application assembly: folders, the session key across restarts, the
// page frame and the diagnostic log.
#include <fstream>
#include <regex>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/wagburycrm.hpp"
#include "core/db.hpp"
#include "core/debug_log.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "support/test_server.hpp"
#include "web/auth.hpp"

using namespace wagbury;
using namespace wagbury::testing;
namespace fs = std::filesystem;

// Each case gives an explicit folder, a flag, an app-data folder, a home folder and a source
// folder. A non-blank explicit folder wins after trimming. Otherwise, with the flag set, the
// result is app-data plus WagburyCRM, or home plus WagburyCRM when app-data is empty; without the
// flag it is the source folder.
TEST(AppFolders, DataFolderRule) {
    struct Case {
        core::DataDirInputs in;
        fs::path expected;
    } cases[] = {
        {{"/srv/shop", false, "", "/home/amy", "/opt/src"}, "/srv/shop"},
        {{"  /srv/shop \t", true, "C:/AppData", "/home/amy", "/opt/src"}, "/srv/shop"},
        {{"   ", false, "", "/home/amy", "/opt/src"}, "/opt/src"},
        {{"", true, "/appdata", "/home/amy", "/opt/src"}, "/appdata/WagburyCRM"},
        {{"", true, "", "/home/amy", "/opt/src"}, "/home/amy/WagburyCRM"},
        {{"", false, "/appdata", "/home/amy", "/opt/src"}, "/opt/src"},
    };
    for (const auto& c : cases) EXPECT_EQ(core::resolve_data_dir(c.in), c.expected) << c.in.wagbury_data_dir;
}

TEST(AppFolders, MissingDataFolderIsCreatedWithTheDatabase) {
    TempDir tmp;
    // Three levels are missing, and create_app must make all of them before the database file can
    // appear.
    fs::path nested = tmp.path() / "a" / "b" / "shop";
    ::setenv("WAGBURY_DATA_DIR", nested.c_str(), 1);
    ::setenv("ADMIN_PASSWORD", "test-admin-password", 1);
    auto app = app::create_app();
    EXPECT_TRUE(fs::exists(nested / "crm.db"));
    EXPECT_EQ(core::db_path(), nested / "crm.db");
    ::unsetenv("WAGBURY_DATA_DIR");
    ::unsetenv("ADMIN_PASSWORD");
}

namespace {
// Reads only the first line, so a trailing newline in the key file does not spoil the match.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    return s;
}
}  // namespace

TEST(AppSession, KeyFileIsPrivateAndSessionsSurviveARestart) {
    TempDataDir data;
    ::unsetenv("SECRET_KEY");
    std::string cookie;
    {
        // The inner block shuts the first server down before the file is checked and a second
        // server starts, acting as a restart.
        TestServer first;
        first.sign_in_admin();
        cookie = first.cookie();
        ASSERT_EQ(first.get("/").status, 200);
    }
    fs::path key = data.path() / "session.key";
    // The key is 64 lowercase hex characters and is readable and writable by the owner only.
    EXPECT_TRUE(std::regex_match(read_file(key), std::regex("[0-9a-f]{64}")));
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);

    // It uses the same data folder, so the second server reads the same key and accepts the cookie
    // the first one signed.
    TestServer second;
    second.set_cookie(cookie);
    EXPECT_EQ(second.get("/").status, 200) << "signed in before the restart, still signed in after it";
}

TEST(AppSession, SecretKeyFromTheEnvironmentReplacesTheFile) {
    TempDataDir data;
    ::setenv("SECRET_KEY", "shop-secret", 1);
    std::string cookie;
    {
        TestServer first;
        first.sign_in_admin();
        cookie = first.cookie();
    }
    // With SECRET_KEY set, no key file is written.
    EXPECT_FALSE(fs::exists(data.path() / "session.key"));
    {
        TestServer second;
        second.set_cookie(cookie);
        EXPECT_EQ(second.get("/").status, 200);
    }
    ::setenv("SECRET_KEY", "another-secret", 1);
    TestServer third;
    third.set_cookie(cookie);
    // The cookie was signed under shop-secret, so this visitor is redirected like anyone not
    // signed in.
    EXPECT_EQ(third.get("/").status, 302) << "a cookie signed under another key is no session";
    ::unsetenv("SECRET_KEY");
}

TEST(AppFrame, FrameContextFollowsUserAndSettings) {
    TempDataDir data;
    TestServer server;
    core::write_unit([](core::Connection& db) {
        db.execute("INSERT INTO intake_inbox (submission_id, owner_name) VALUES ('s1', 'Amy')");
    });
    // Builds a request with no HTTP round trip, carrying at most a session user id, then returns
    // what inject_user_context adds to the page context.
    auto frame = [&](std::optional<std::int64_t> user_id) {
        web::Request req;
        req.app = &server.app();
        if (user_id) req.session.set_user_id(*user_id);
        nlohmann::json ctx = nlohmann::json::object();
        app::inject_user_context(req, ctx);
        return ctx;
    };

    auto anonymous = frame(std::nullopt);
    EXPECT_FALSE(anonymous.contains("current_user"));
    EXPECT_EQ(anonymous["intake_pending_count"], 0);
    EXPECT_EQ(anonymous["timeclock_enabled"], false) << "absent setting: shipped default 0";
    EXPECT_EQ(anonymous["app_version"], "2.0.8");
    EXPECT_EQ(anonymous["brand_name"], "Wagbury CRM");
    EXPECT_FALSE(anonymous["brand_logo_url"].get<std::string>().empty());

    auto admin = frame(1);
    EXPECT_EQ(admin["current_user"]["username"], "admin");
    EXPECT_EQ(admin["current_user"]["role"], "admin");
    EXPECT_EQ(admin["intake_pending_count"], 1);

    struct {
        const char* stored;
        bool expected;
    } timeclock[] = {{"1", true}, {"0", false}, {"yes", true}, {"", true}};
    for (const auto& t : timeclock) {
        core::set_setting("timeclock_enabled", t.stored);
        EXPECT_EQ(frame(1)["timeclock_enabled"], t.expected) << t.stored;
    }

    // The business name is trimmed: "  Posh Paws  " shows as "Posh Paws".
    core::write_unit([](core::Connection& db) { db.execute("INSERT INTO business (id, name) VALUES (1, '  Posh Paws  ')"); });
    EXPECT_EQ(frame(std::nullopt)["brand_name"], "Posh Paws");
}

TEST(AppFrame, OneUserLookupPerRequest) {
    TempDataDir data;
    TestServer server;
    web::Request req;
    req.app = &server.app();
    req.session.set_user_id(1);
    // The first look-up is kept on the request, so the name change below is not seen through req.
    const auto& first = web::get_current_user(req);
    ASSERT_TRUE(first);
    // A change after the first look-up is not seen within the same request.
    core::write_unit([](core::Connection& db) { db.execute("UPDATE users SET display_name = 'Changed' WHERE id = 1"); });
    EXPECT_EQ(web::get_current_user(req)->display_name, "Administrator");
    core::write_unit([](core::Connection& db) { db.execute("UPDATE users SET is_deleted = 'Y' WHERE id = 1"); });
    // A new request looks the user up again and sees the account marked deleted.
    web::Request next;
    next.app = &server.app();
    next.session.set_user_id(1);
    EXPECT_FALSE(web::get_current_user(next)) << "a deleted account is nobody";
}

TEST(AppDiagnostics, DebugLinesOnlyInDiagnosticMode) {
    ::unsetenv("WAGBURY_DEBUG");
    ::testing::internal::CaptureStderr();
    core::debug_log("quiet {}", 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    ::setenv("WAGBURY_DEBUG", " 1 ", 1);
    core::configure_debug_logging();
    core::configure_debug_logging();  // a second call adds no second output
    ::testing::internal::CaptureStderr();
    core::debug_log("login OK  user='{}' id={} role={}", "admin", 1, "admin");
    std::string line = ::testing::internal::GetCapturedStderr();
    // The regex allows exactly one line, so a doubled output would fail here.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[DEBUG \d\d:\d\d:\d\d\] login OK  user='admin' id=1 role=admin\n)")))
        << line;
    ::setenv("WAGBURY_DEBUG", "   ", 1);
    // A value made only of spaces counts as off.
    EXPECT_FALSE(core::is_debug_mode());
    ::unsetenv("WAGBURY_DEBUG");
}
