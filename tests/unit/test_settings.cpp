// The settings store, credentials at rest, the business profile and the
// settings pages (profile, preferences, messaging, users, recycle bin),
// through real database files and the real server on loopback.
#include <fstream>
#include <regex>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/paths.hpp"
#include "core/schema.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "support/test_server.hpp"
#include "web/session.hpp"

using namespace wagbury;
using namespace wagbury::testing;
namespace fs = std::filesystem;

namespace {

// Substring test used on page bodies, captured log text and raw file bytes; an empty needle always
// matches, since find then returns 0.
bool contains(const std::string& haystack, std::string_view needle) {
    return haystack.find(needle) != std::string::npos;
}

// Reads a whole file byte for byte. Binary mode keeps database, write-ahead log and key file
// contents unchanged, so a secret is found even inside binary pages. A file that cannot be opened
// yields an empty string rather than an error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The raw text in the settings table, or "<none>" when the key has no row.
std::string raw_setting(std::string_view key) {
    // Goes straight to the table instead of get_setting, so a test sees the stored form: a sealed
    // envelope for a credential, or the empty text a form saved.
    return core::read_unit([&](core::Connection& db) {
        auto v = db.scalar("SELECT value FROM settings WHERE key = ?", key);
        return v.is_null() ? std::string("<none>") : v.text();
    });
}

// Inserts an account with a placeholder password hash, so tests enter as this user through act_as
// rather than by signing in. The display name is the username plus " Display"; the new row id is
// returned.
std::int64_t add_user(std::string_view username, std::string_view role) {
    return core::write_unit([&](core::Connection& db) {
        db.execute("INSERT INTO users (username, password_hash, display_name, role) VALUES (?, 'x', ?, ?)", username,
                   std::string(username) + " Display", role);
        return db.last_insert_id();
    });
}

// Switches the test client to the given user. A session holding only that user id is encoded with
// the app's own session codec and sent as the cookie, so later requests run with that user's role.
void act_as(TestServer& server, std::int64_t user_id) {
    web::Session s;
    s.set_user_id(user_id);
    server.set_cookie(server.app().sessions().encode(s));
}


// Sends everything written to standard error (file descriptor 2) to a file
// until finish().
class StderrCapture {
public:
    // Flushes stdio first so text buffered before the capture still reaches the real stderr. A
    // duplicate of descriptor 2 is kept for finish() to restore, then 2 is pointed at the file
    // (mode 0600). The opened descriptor is closed after dup2 because 2 now refers to the same
    // file.
    explicit StderrCapture(fs::path file) : file_(std::move(file)) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // Restores stderr even when an ASSERT returns from the test early.
    ~StderrCapture() { finish(); }
    // Only the first call flushes and restores the saved descriptor; setting saved_ to -1 makes
    // later calls, the destructor's included, just reread the file. Returns everything written to
    // it so far.
    std::string finish() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
        return slurp(file_);
    }

private:
    fs::path file_;
    // Duplicate of the original stderr while capturing; -1 once it has been restored.
    int saved_ = -1;
};

// Each test gets a fresh data directory and a server signed in as the administrator. Members are
// built in declaration order, so the temporary data directory exists before the server is
// constructed.
struct SettingsTest : ::testing::Test {
    TempDataDir data;
    TestServer server;
    void SetUp() override { server.sign_in_admin(); }
};

// Same fixture under its own name, grouping the recycle bin tests.
struct RecycleBinTest : SettingsTest {};

}  // namespace

// --- the store ---

TEST_F(SettingsTest, StoredEmptyTextIsNotMissing) {
    // An empty value is stored as a row, so the fallback is not used for it. Only a key with no
    // row returns the fallback; with no fallback given that result is empty text.
    core::set_setting("text_signature", "");
    EXPECT_EQ(core::get_setting("text_signature", "fallback"), "");
    EXPECT_EQ(core::get_setting("never_stored", "fallback"), "fallback");
    EXPECT_EQ(core::get_setting("never_stored"), "");

    // Intake and app settings have built-in defaults when no row exists, such as the subject tag
    // and the timeclock being off. A fresh database also starts with login disabled.
    EXPECT_EQ(core::get_intake_setting("intake_subject_tag"), "[WBCRM-INTAKE]");
    EXPECT_EQ(core::get_intake_setting("intake_email"), "");
    EXPECT_TRUE(core::login_disabled()) << "a new database opens without signing in";
    EXPECT_EQ(core::get_app_setting("timeclock_enabled"), "0");
}

TEST_F(SettingsTest, SaveBusinessCreatesTheRowAndKeepsTheLogo) {
    ASSERT_FALSE(core::get_business());
    // The logo is raw bytes given together with its mime type.
    core::save_business({.name = "Muddy Paws", .address = "1 High St", .phone = "555", .owner = "Amy",
                         .logo = core::Blob{0x89, 'P', 'N', 'G'}, .logo_mime = "image/png"});
    auto first = core::get_business();
    ASSERT_TRUE(first);
    // The profile is a single row with id 1; colours and timezone that were not given take the
    // defaults checked below.
    EXPECT_EQ((*first)["id"].as_int(), 1);
    EXPECT_EQ((*first)["gradient_start"].text(), "#2c3e50");
    EXPECT_EQ((*first)["timezone"].text(), "UTC");
    EXPECT_EQ(core::_brand_name(), "Muddy Paws");

    // The second save passes only name, gradient end and alert time. Omitted text fields become
    // empty (address), but the logo is kept because no new one is given. The name is stored
    // untrimmed, while _brand_name returns it trimmed.
    core::save_business({.name = "  Clean Paws ", .gradient_end = "#112233", .daily_alert_time = "07:30"});
    auto second = core::get_business();
    EXPECT_EQ((*second)["name"].text(), "  Clean Paws ");
    EXPECT_EQ((*second)["address"].text(), "");
    EXPECT_EQ((*second)["gradient_end"].text(), "#112233");
    EXPECT_EQ((*second)["daily_alert_time"].text(), "07:30");
    EXPECT_EQ((*second)["logo"].blob(), (core::Blob{0x89, 'P', 'N', 'G'})) << "saving without a logo keeps it";
    EXPECT_EQ((*second)["logo_mime"].text(), "image/png");
    EXPECT_EQ(core::_brand_name(), "Clean Paws");
    // Saving twice updates the one row rather than adding a second.
    EXPECT_EQ(core::read_unit([](core::Connection& db) { return db.scalar("SELECT COUNT(*) FROM business").as_int(); }), 1);
}

TEST(Settings, NowStrIsTheLocalMinute) {
    // Formats the current local time to the minute, the form _now_str is expected to return.
    auto local_minute = [] {
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
        return std::string(buf);
    };
    // Reading the clock before and after brackets the call, so crossing a minute boundary during
    // it still passes: the result must equal one of the two readings.
    std::string before = local_minute();
    std::string now = core::_now_str();
    std::string after = local_minute();
    EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2})"))) << now;
    EXPECT_TRUE(now == before || now == after) << now;
}

// --- credentials at rest ---

TEST(SettingsCredentials, NeverAppearInTheDatabaseThePagesOrTheLog) {
    // A distinctive string, so a plain substring search over pages, files and the log finds any
    // copy of it.
    const std::string secret = "TOKEN-SECRET-123";
    TempDataDir data;
    // Debug logging is on so the save writes its diagnostic line, which makes the check that the
    // log omits the secret meaningful.
    ScopedEnv debug("WAGBURY_DEBUG", "1");
    TempDir logs;
    // Declared after logs, so it is destroyed, restoring stderr, before the log directory goes
    // away. It starts before the server so everything the server writes is seen.
    StderrCapture capture(logs.path() / "stderr.txt");

    TestServer server;
    server.sign_in_admin();
    // An open connection keeps the write-ahead log on disk, as a running
    // program does, so its bytes are checked too.
    auto keep = core::get_db();
    keep->scalar("SELECT COUNT(*) FROM settings");

    // A messaging form carrying a provider token; a successful save answers with a redirect.
    auto saved = server.post("/settings/messaging", {{"msg_provider", "twilio"},
                                                     {"twilio_account_sid", "AC42"},
                                                     {"twilio_auth_token", secret},
                                                     {"twilio_from_number", "+15550001"}});
    ASSERT_EQ(saved.status, 302);
    // The token reads back in clear, the stored text is a sealed envelope, and get_setting hands
    // back that stored form rather than the secret.
    EXPECT_EQ(core::get_credential("twilio_auth_token"), secret);
    EXPECT_TRUE(core::is_sealed_value(raw_setting("twilio_auth_token")));
    EXPECT_EQ(core::get_setting("twilio_auth_token").find(secret), std::string::npos);

    // Every tab of the settings page, found through the tab bar.
    auto first = server.get("/settings/messaging");
    ASSERT_EQ(first.status, 200);
    // This hint appears once a credential is stored; the field itself is rendered without the
    // value.
    EXPECT_TRUE(contains(first.body, "stored — leave empty to keep"));
    std::vector<std::string> tabs;
    // Takes the href of every link whose class begins with tab, so tabs added later are checked
    // without listing them here.
    std::regex tab_link(R"re(class="tab[^"]*" href="([^"]+)")re");
    for (std::sregex_iterator it(first.body.begin(), first.body.end(), tab_link), end; it != end; ++it)
        tabs.push_back((*it)[1]);
    // Requiring at least five found tabs makes a change in the tab markup fail here rather than
    // silently check nothing.
    ASSERT_GE(tabs.size(), 5u);
    tabs.push_back("/settings");
    for (const auto& tab : tabs) {
        auto page = server.get(tab);
        EXPECT_FALSE(contains(page.body, secret)) << tab;
    }

    // The database, its write-ahead log and the key file are all read byte for byte; the log file
    // must exist because keep is still open.
    ASSERT_TRUE(fs::exists(data.path() / "crm.db-wal"));
    for (const auto& entry : fs::directory_iterator(data.path()))
        EXPECT_FALSE(contains(slurp(entry.path()), secret)) << entry.path().filename();

    struct stat st {};
    ASSERT_EQ(::stat((data.path() / "credentials.key").c_str(), &st), 0);
    // The key file must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600);

    // finish() restores stderr before the checks, so failure messages go to the console.
    std::string log = capture.finish();
    // Proves the capture actually saw the program's diagnostics before relying on the secret's
    // absence.
    EXPECT_TRUE(contains(log, "Messaging tab saved")) << "the capture saw the diagnostic log";
    EXPECT_FALSE(contains(log, secret));
}

TEST_F(SettingsTest, CredentialsAreSealedWhicheverWayTheyAreStored) {
    // Clear values written by an earlier version still read.
    core::write_unit([](core::Connection& db) {
        db.execute("INSERT INTO settings (key, value) VALUES ('vonage_api_secret', 'LEGACY-CLEAR-456')");
        db.execute("INSERT INTO settings (key, value) VALUES ('smtp_password', 'old smtp pw')");
    });
    EXPECT_EQ(core::get_credential("vonage_api_secret"), "LEGACY-CLEAR-456");

    // The next save seals them, the untouched field and other tabs' keys too.
    ASSERT_EQ(server.post("/settings/messaging", {{"vonage_api_secret", ""}}).status, 302);
    for (const char* key : {"vonage_api_secret", "smtp_password"})
        EXPECT_TRUE(core::is_sealed_value(raw_setting(key))) << key;
    EXPECT_EQ(core::get_credential("vonage_api_secret"), "LEGACY-CLEAR-456");
    EXPECT_EQ(core::get_credential("smtp_password"), "old smtp pw");

    // set_setting seals a credential, and copying one setting to another
    // keeps a working value.
    core::set_setting("imap_password", "mailbox pw");
    EXPECT_TRUE(core::is_sealed_value(raw_setting("imap_password")));
    core::set_setting("smtp_password", core::get_setting("imap_password"));
    EXPECT_EQ(core::get_credential("smtp_password"), "mailbox pw");
    // Other keys are stored as given.
    core::set_setting("smtp_user", "amy@example.com");
    EXPECT_EQ(raw_setting("smtp_user"), "amy@example.com");
}

TEST_F(SettingsTest, DamagedCredentialsReadAsEmpty) {
    core::set_credential("mailsender_api_key", "MS-KEY");
    std::string good = raw_setting("mailsender_api_key");
    std::string flipped = good;
    // Changes one character near the end of the sealed text, to A or B, whichever differs, so the
    // text differs from a valid seal by a single character.
    flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';

    // A prefix with no payload, a payload that is not base64, a short payload, and the altered
    // seal; each must read as empty rather than fail.
    const std::string cases[] = {"enc:v1:", "enc:v1:!!!not base64!!!", "enc:v1:QUJD", flipped};
    for (const auto& stored : cases) {
        core::write_unit([&](core::Connection& db) {
            db.execute("UPDATE settings SET value = ? WHERE key = 'mailsender_api_key'", stored);
        });
        EXPECT_EQ(core::get_credential("mailsender_api_key"), "") << stored;
    }

    // A value sealed under a key that is gone (the key file replaced).
    core::set_credential("mailsender_api_key", "MS-KEY");
    // Overwrites the key file with a new random 32-byte key in hex, so the existing seal no longer
    // opens; a later set_credential seals under the new key and reads back.
    auto other = core::random_bytes(32);
    core::write_private_file(data.path() / "credentials.key", core::hex_encode(other.data(), other.size()) + "\n");
    EXPECT_EQ(core::get_credential("mailsender_api_key"), "");
    core::set_credential("mailsender_api_key", "MS-KEY-2");
    EXPECT_EQ(core::get_credential("mailsender_api_key"), "MS-KEY-2");

    // Without a key file nothing opens, and reading makes no key.
    fs::remove(data.path() / "credentials.key");
    EXPECT_EQ(core::get_credential("mailsender_api_key"), "");
    EXPECT_FALSE(fs::exists(data.path() / "credentials.key"));
    EXPECT_EQ(core::get_credential("never_stored_credential"), "");
}

// --- messaging tab ---

TEST_F(SettingsTest, MessagingTabShowsDefaultsWhereNothingIsStored) {
    // An empty template is stored, yet the page below shows the default text: the messaging page
    // treats empty as unset, unlike the store.
    core::set_setting("sms_pickup_template", "");
    EXPECT_EQ(core::get_setting("sms_pickup_template", "x"), "") << "the store keeps the empty text";

    auto page = server.get("/settings/messaging");
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.body, "{dog} is ready for pickup! Thanks for choosing {business}."));
    EXPECT_TRUE(contains(page.body, "Hi {name}, this is a friendly reminder for your appointment"));
    // Defaults shown when nothing is stored: the smtp provider selected, a 09:00 send time and a
    // value of 24.
    EXPECT_TRUE(contains(page.body, R"(<option value="smtp" selected>)"));
    EXPECT_TRUE(contains(page.body, R"(name="reminder_send_time" type="time" value="09:00")"));
    EXPECT_TRUE(contains(page.body, R"(value="24")"));
    EXPECT_FALSE(contains(page.body, "stored — leave empty to keep")) << "no credential is stored yet";
}

TEST_F(SettingsTest, MessagingTabSavesTrimmedValuesAndKeepsEmptyCredentials) {
    core::set_credential("twilio_auth_token", "OLD-TOKEN");
    core::set_setting("reminder_enabled", "1");
    core::set_setting("vonage_from_number", "WAGBURY");

    // A whitespace-only token counts as empty, so the old token stays. Other fields are trimmed,
    // and fields absent from the form are stored as empty text.
    auto r = server.post("/settings/messaging", {{"msg_provider", "twilio"},
                                                 {"twilio_auth_token", "   "},
                                                 {"twilio_from_number", "  +15550001  "},
                                                 {"reminder_template", "  Hi {name}  "}});
    ASSERT_EQ(r.status, 302);
    EXPECT_EQ(r.location(), "/settings/messaging");
    EXPECT_EQ(core::get_credential("twilio_auth_token"), "OLD-TOKEN");
    EXPECT_EQ(raw_setting("twilio_from_number"), "+15550001");
    EXPECT_EQ(raw_setting("reminder_template"), "Hi {name}");
    EXPECT_EQ(raw_setting("msg_provider"), "twilio");
    EXPECT_EQ(raw_setting("vonage_from_number"), "") << "a field missing from the form stores empty text";
    EXPECT_EQ(raw_setting("twilio_account_sid"), "");

    auto page = server.get("/settings/messaging");
    EXPECT_TRUE(contains(page.body, "Messaging settings saved."));
    EXPECT_TRUE(contains(page.body, R"(<option value="twilio" selected>)"));
    // The stored token is signalled by the hint only; its value never appears on the page.
    EXPECT_TRUE(contains(page.body, "stored — leave empty to keep"));
    EXPECT_FALSE(contains(page.body, "OLD-TOKEN"));

    // Checkbox cases: checked stores 1, while absent or empty both store 0.
    struct Case {
        std::vector<std::pair<std::string, std::string>> form;
        const char* stored;
    } cases[] = {{{{"reminder_enabled", "1"}}, "1"}, {{}, "0"}, {{{"reminder_enabled", ""}}, "0"}};
    for (const auto& c : cases) {
        ASSERT_EQ(server.post("/settings/messaging", c.form).status, 302);
        EXPECT_EQ(raw_setting("reminder_enabled"), c.stored);
    }
}

// --- preferences tab ---

TEST_F(SettingsTest, PreferencesTabStoresCheckboxesAndOneTypePerLine) {
    auto page = server.get("/settings/app");
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.body, R"(name="disable_login" value="1" checked>)"));
    EXPECT_TRUE(contains(page.body, R"(name="timeclock_enabled" value="1">)"));
    EXPECT_TRUE(contains(page.body, ">Bath\nBrush\nClip\nStyling</textarea>"));

    // Lines are split on CRLF or LF, trimmed, blank lines dropped, then joined with commas. The
    // comma inside "Teeth, Ears" is kept in the stored text, but get_appt_types splits on commas,
    // so three lines give four types.
    auto r = server.post("/settings/app", {{"appt_type_options", "  Bath \r\n\r\n Nail trim\r\nTeeth, Ears \n"}});
    ASSERT_EQ(r.status, 302);
    EXPECT_EQ(r.location(), "/settings/app");
    // Checkboxes absent from the post store 0, so this save turns login back on.
    EXPECT_EQ(raw_setting("timeclock_enabled"), "0");
    EXPECT_EQ(raw_setting("disable_login"), "0");
    EXPECT_FALSE(core::login_disabled());
    EXPECT_EQ(raw_setting("appt_type_options"), "Bath,Nail trim,Teeth, Ears");
    EXPECT_EQ(core::get_appt_types(), (std::vector<std::string>{"Bath", "Nail trim", "Teeth", "Ears"}));

    page = server.get("/settings/app");
    EXPECT_TRUE(contains(page.body, "Application preferences saved."));
    EXPECT_TRUE(contains(page.body, ">Bath\nNail trim\nTeeth\nEars</textarea>"));
    EXPECT_TRUE(contains(page.body, R"(name="disable_login" value="1">)"));

    // A blank options text stores empty, and get_appt_types falls back to the four default types.
    ASSERT_EQ(server.post("/settings/app", {{"timeclock_enabled", "1"}, {"disable_login", "1"}, {"appt_type_options", " \n "}})
                  .status,
              302);
    EXPECT_EQ(raw_setting("timeclock_enabled"), "1");
    EXPECT_EQ(raw_setting("disable_login"), "1");
    EXPECT_EQ(raw_setting("appt_type_options"), "");
    EXPECT_EQ(core::get_appt_types(), (std::vector<std::string>{"Bath", "Brush", "Clip", "Styling"}));
    EXPECT_TRUE(contains(server.get("/settings/app").body, R"(name="timeclock_enabled" value="1" checked>)"));
}

TEST_F(SettingsTest, PreferencesTabWarnsWhileTheAdministratorHasItsInitialPassword) {
    const std::string warning = "still has its initial password";
    // Requires ADMIN_PASSWORD to be set in the test environment.
    const std::string initial = std::getenv("ADMIN_PASSWORD");
    auto page = server.get("/settings/app");
    EXPECT_TRUE(contains(page.body, warning));
    EXPECT_TRUE(contains(page.body, "“admin”"));
    EXPECT_FALSE(contains(page.body, initial)) << "the hint never shows the password";

    // Writes a hash straight into the users table, switching the admin between the initial
    // password and one of its own.
    auto set_admin_password = [](const std::string& pw) {
        core::write_unit([&](core::Connection& db) {
            db.execute("UPDATE users SET password_hash = ? WHERE username = 'admin'", core::hash_password(pw));
        });
    };
    set_admin_password("a password of my own");
    EXPECT_FALSE(contains(server.get("/settings/app").body, warning));

    // Without ADMIN_PASSWORD only an existing initial-password file counts;
    // looking never makes one.
    set_admin_password(initial);
    {
        // Unsets the variable for this block only; the warning then depends solely on the
        // initial-password file in the data directory.
        ScopedEnv no_env("ADMIN_PASSWORD", nullptr);
        fs::path file = data.path() / core::INITIAL_PASSWORD_FILE;
        EXPECT_FALSE(contains(server.get("/settings/app").body, warning));
        EXPECT_FALSE(fs::exists(file));
        // Once the file exists with the current password, the warning shows again.
        core::write_private_file(file, initial + "\n");
        EXPECT_TRUE(contains(server.get("/settings/app").body, warning));
    }
}

// --- profile tab and access ---

TEST_F(SettingsTest, ProfileTabChangesTheOwnDisplayName) {
    // The bare settings path redirects to the profile tab.
    EXPECT_EQ(server.get("/settings").location(), "/settings/user");

    // A blank name fails validation: the form is shown again with status 200 and the field error,
    // and nothing is saved.
    auto r = server.post("/settings/user", {{"display_name", "   "}});
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(contains(r.body, R"(<div class="field-error" id="display_name_error">Display name cannot be empty.</div>)"));
    auto admin_name = [] {
        return core::read_unit(
            [](core::Connection& db) { return db.scalar("SELECT display_name FROM users WHERE username = 'admin'").text(); });
    };
    EXPECT_EQ(admin_name(), "Administrator");

    // The name is trimmed and saved, then the redirect leads to a page showing the flash message.
    r = server.post("/settings/user", {{"display_name", "  Amy Groomer "}});
    ASSERT_EQ(r.status, 302);
    EXPECT_EQ(r.location(), "/settings/user");
    EXPECT_EQ(admin_name(), "Amy Groomer");
    auto page = server.get("/settings/user");
    EXPECT_TRUE(contains(page.body, "Profile updated."));
    EXPECT_TRUE(contains(page.body, R"(value="Amy Groomer")"));
}

TEST_F(SettingsTest, PlainUsersGetOnlyTheirProfile) {
    auto sam = add_user("sam", "user");
    act_as(server, sam);

    auto profile = server.get("/settings/user");
    ASSERT_EQ(profile.status, 200);
    EXPECT_FALSE(contains(profile.body, "/settings/app")) << "administrator tabs are not offered";
    ASSERT_EQ(server.post("/settings/user", {{"display_name", "Sam the Groomer"}}).status, 302);
    EXPECT_EQ(core::read_unit([&](core::Connection& db) {
                  return db.scalar("SELECT display_name FROM users WHERE id = ?", sam).text();
              }),
              "Sam the Groomer");

    // Every administrator page and action, posted with fields that would change something if
    // accepted. Each must be refused with 403, and the settings checked afterwards show nothing
    // was written.
    struct Case {
        const char* method;
        const char* target;
    } cases[] = {{"GET", "/settings/app"},         {"POST", "/settings/app"},
                 {"GET", "/settings/messaging"},   {"POST", "/settings/messaging"},
                 {"GET", "/settings/users"},       {"GET", "/settings/recycle-bin"},
                 {"POST", "/settings/recycle-bin/restore"}};
    for (const auto& c : cases) {
        auto r = std::string(c.method) == "GET" ? server.get(c.target)
                                                : server.post(c.target, {{"disable_login", "1"}, {"table", "users"}, {"id", "1"}});
        EXPECT_EQ(r.status, 403) << c.method << " " << c.target;
    }
    EXPECT_EQ(raw_setting("msg_provider"), "<none>");
    EXPECT_EQ(raw_setting("appt_type_options"), "<none>");
}

TEST_F(SettingsTest, UsersTabListsAccountsByNameIgnoringCase) {
    // Names sort ignoring case: admin, bob, Carol. Carol is inactive but still listed as Inactive,
    // while zed is soft-deleted and left out.
    add_user("Carol", "user");
    add_user("bob", "admin");
    auto gone = add_user("zed", "user");
    core::write_unit([&](core::Connection& db) {
        db.execute("UPDATE users SET is_active = 0 WHERE username = 'Carol'");
        db.execute("UPDATE users SET is_deleted = 'Y' WHERE id = ?", gone);
    });
    auto page = server.get("/settings/users");
    ASSERT_EQ(page.status, 200);
    // Position of the username cell in the page, or npos when that user is not listed.
    auto row_of = [&](std::string_view name) { return page.body.find("class=\"cell-sub\">" + std::string(name) + "<"); };
    auto admin = row_of("admin"), bob = row_of("bob"), carol = row_of("Carol");
    ASSERT_NE(carol, std::string::npos);
    EXPECT_LT(admin, bob);
    EXPECT_LT(bob, carol);
    EXPECT_EQ(row_of("zed"), std::string::npos);
    EXPECT_TRUE(contains(page.body, "Inactive"));
}

// --- recycle bin ---

TEST_F(RecycleBinTest, ListsDeletionsAcrossTablesNewestFirst) {
    EXPECT_TRUE(contains(server.get("/settings/recycle-bin").body, "The recycle bin is empty"));
    // Deletions in four tables at 03-01, 03-02 and 03-03, plus one with no deleted_at. The dog has
    // no name and shows as (untitled), so newest first gives dog, temp, Zid Rir, then the
    // appointment last.
    core::write_unit([](core::Connection& db) {
        db.execute(
            "INSERT INTO customers (name, email, is_deleted, deleted_at) VALUES ('Zid Rir', 'z@x', 'Y', '2025-03-01 10:00:00')");
        db.execute("INSERT INTO dogs (customer_id, dog_name, is_deleted, deleted_at) VALUES (1, NULL, 'Y', '2025-03-03 10:00:00')");
        db.execute(
            "INSERT INTO appointments (title, appt_date, appt_time, is_deleted, deleted_at) "
            "VALUES ('No time known', '2025-03-10', '10:00', 'Y', NULL)");
        db.execute(
            "INSERT INTO users (username, password_hash, display_name, is_deleted, deleted_at) "
            "VALUES ('temp', 'x', 'Temp', 'Y', '2025-03-02 10:00:00')");
        // Not deleted, so it must not be listed.
        db.execute("INSERT INTO customers (name, email) VALUES ('Still Here', 's@x')");
    });
    auto page = server.get("/settings/recycle-bin");
    ASSERT_EQ(page.status, 200);
    std::vector<std::size_t> at;
    for (const char* label : {"(untitled)", ">temp<", "Zid Rir", "No time known"}) {
        at.push_back(page.body.find(label));
        ASSERT_NE(at.back(), std::string::npos) << label;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << "newest first, unknown times last";
    EXPECT_FALSE(contains(page.body, "Still Here"));
    // Each row's restore form names its table in a hidden field.
    EXPECT_TRUE(contains(page.body, R"(<input type="hidden" name="table" value="dogs">)"));
}

TEST_F(RecycleBinTest, RestoreTakesOnlyAListedTableAndADigitsOnlyId) {
    core::write_unit([](core::Connection& db) {
        db.execute("INSERT INTO users (username, password_hash, display_name, is_deleted, deleted_at) "
                   "VALUES ('temp', 'x', 'Temp', 'Y', '2025-03-02 10:00:00')");
        // A deleted row in a table the restore action does not accept.
        db.execute("INSERT INTO time_entries (user_id, clock_in, is_deleted, deleted_at) "
                   "VALUES (1, '2025-03-02 09:00', 'Y', '2025-03-02 18:00:00')");
    });
    auto temp_id = std::to_string(
        core::read_unit([](core::Connection& db) { return db.scalar("SELECT id FROM users WHERE username = 'temp'").as_int(); }));
    // Reads is_deleted of the newest row in a table, which is the one inserted above.
    auto deleted = [](const char* table) {
        return core::read_unit([&](core::Connection& db) {
            return db.scalar(std::string("SELECT is_deleted FROM ") + table + " WHERE id = (SELECT MAX(id) FROM " + table + ")")
                .text();
        });
    };

    struct Case {
        std::string table, id;
    } ignored[] = {{"users", temp_id + "a"}, {"users", ""}, {"users", "-" + temp_id}, {"", temp_id}, {"time_entries", "1"}};
    for (const auto& c : ignored) {
        auto r = server.post("/settings/recycle-bin/restore", {{"table", c.table}, {"id", c.id}});
        ASSERT_EQ(r.status, 302);
        EXPECT_EQ(r.location(), "/settings/recycle-bin");
        bool flashed = contains(server.get("/settings/recycle-bin").body, "Item restored.");
        EXPECT_EQ(flashed, c.table == "time_entries") << c.table << " " << c.id;  // well formed, outside the list
        EXPECT_EQ(deleted("users"), "Y") << c.table << " " << c.id;
        EXPECT_EQ(deleted("time_entries"), "Y");
    }

    // A listed table with a digits-only id restores the row: is_deleted becomes N, the row leaves
    // the bin and appears on the users tab again.
    ASSERT_EQ(server.post("/settings/recycle-bin/restore", {{"table", "users"}, {"id", temp_id}}).status, 302);
    EXPECT_EQ(deleted("users"), "N");
    auto page = server.get("/settings/recycle-bin");
    EXPECT_TRUE(contains(page.body, "Item restored."));
    EXPECT_FALSE(contains(page.body, ">temp<"));
    EXPECT_TRUE(contains(server.get("/settings/users").body, ">temp<"));
}
