// User administration and the password page, through the real server.
#include <algorithm>

#include <gtest/gtest.h>

#include "core/accounts.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/recycle.hpp"
#include "core/settings.hpp"
#include "support/test_server.hpp"
#include "web/app.hpp"
#include "web/session.hpp"

using namespace wagbury;
using namespace wagbury::testing;

namespace {

using Form = std::vector<std::pair<std::string, std::string>>;

// Drives user administration and the password page through a running TestServer, checking rendered
// pages, redirects and the stored rows. Accounts are mostly inserted with SQL and all share one
// hash of 'secret1'. The fixture starts signed in as the administrator, and act_as switches to
// another user by planting a session cookie. Form errors are checked for presence, absence and
// order in the page. Many tests end by reading the users table to show that a refused request
// stored nothing. shows() looks for the escaped form of a text, since pages escape what they show.
bool shows(const std::string& page, std::string_view text) { return page.find(escaped(text)) != std::string::npos; }

// One hash for every account the tests add directly (hashing is slow on purpose).
const std::string& known_hash() {
    // A function-local static is hashed once on first use and shared by every later call, so every
    // directly added account signs in with 'secret1'.
    static const std::string hash = core::hash_password("secret1");
    return hash;
}

// deleted is the is_deleted flag text, 'N' or 'Y'. The display name is always the username plus '
// Display', which tests search for in pages.
std::int64_t add_user(const std::string& username, const std::string& role = "user", const char* deleted = "N") {
    return core::write_unit([&](core::Connection& db) {
        db.execute(
            "INSERT INTO users (username, password_hash, display_name, role, is_deleted) VALUES (?, ?, ?, ?, ?)",
            username, known_hash(), username + " Display", role, deleted);
        // Read inside the same write unit, so it is the id of the row just inserted.
        return db.last_insert_id();
    });
}

std::int64_t count_users() {
    return core::read_unit([](core::Connection& db) { return db.scalar("SELECT COUNT(*) FROM users").as_int(); });
}

std::optional<core::Row> user_row(std::int64_t id) {
    return core::read_unit([&](core::Connection& db) { return db.query_one("SELECT * FROM users WHERE id = ?", id); });
}

struct UsersTest : ::testing::Test {
    TempDataDir data;
    TestServer server;
    std::int64_t admin_id = 0;

    void SetUp() override {
        // Every test starts signed in as the administrator; act_as replaces that session when a
        // plain user is needed.
        server.sign_in_admin();
        admin_id = core::read_unit(
            [](core::Connection& db) { return db.scalar("SELECT id FROM users WHERE username = 'admin'").as_int(); });
    }
    void act_as(std::int64_t user_id) {
        web::Session s;
        s.set_user_id(user_id);
        server.set_cookie(server.app().sessions().encode(s));
    }
    // Follows a redirect and gives the page it lands on (with its flashes).
    std::string follow(const Reply& r) {
        // The first 400 bytes of the body are printed on failure, which shows the form errors when
        // a save was refused instead of redirected.
        EXPECT_EQ(r.status, 302) << r.body.substr(0, 400);
        return server.get(r.location()).body;
    }
    std::string user_path(std::int64_t id, const char* what) {
        return "/users/" + std::to_string(id) + "/" + what;
    }
};

// Same fixture as UsersTest under a separate name, so the password page tests are grouped
// together.
struct PasswordTest : UsersTest {};

}  // namespace

TEST_F(UsersTest, NewUserFormListsEveryErrorInOrderAndKeepsTypedValues) {
    struct Case {
        const char* name;
        Form form;
        std::vector<std::string> expected;  // in the order the page lists them
        std::vector<std::string> absent;
    } cases[] = {
        {"empty form",
         {{"username", " "}, {"display_name", ""}, {"password", ""}, {"password2", ""}, {"role", "user"}},
         {"Username is required.", "Display name is required.", "Password is required."},
         {"Passwords do not match.", "Invalid role."}},
        {"5 characters, also mismatched",
         {{"username", "sam"}, {"display_name", "Sam"}, {"password", "abcde"}, {"password2", "zzzzz"}, {"role", "user"}},
         {"Password must be at least 6 characters."},
         {"Passwords do not match."}},
        {"6 characters, mismatched",
         {{"username", "sam"}, {"display_name", "Sam"}, {"password", "abcdef"}, {"password2", "abcdeg"}},
         {"Passwords do not match."},
         {"Password must be at least 6 characters."}},
        {"5 characters of two bytes each",
         {{"username", "sam"}, {"display_name", "Sam"}, {"password", "ééééé"}, {"password2", "ééééé"}},
         {"Password must be at least 6 characters."},
         {}},
        {"unknown role",
         {{"username", "sam"}, {"display_name", "Sam"}, {"password", "abcdef"}, {"password2", "abcdef"}, {"role", "boss"}},
         {"Invalid role."},
         {}},
    };
    // A blank username counts as missing once trimmed. A too-short password hides the mismatch
    // error. A missing role key is taken as user. 'ééééé' is ten bytes but five characters, so
    // length is counted in characters.
    for (const auto& c : cases) {
        auto r = server.post("/users/new", c.form);
        ASSERT_EQ(r.status, 200) << c.name;
        // Each expected message must appear after the previous one; starting at 0 means the first
        // only has to appear past the start of the page.
        std::size_t last = 0;
        for (const auto& text : c.expected) {
            std::size_t at = r.body.find(escaped(text));
            ASSERT_NE(at, std::string::npos) << c.name << ": " << text;
            EXPECT_GT(at, last) << c.name << ": " << text << " out of order";
            last = at;
        }
        for (const auto& text : c.absent) EXPECT_FALSE(shows(r.body, text)) << c.name << ": " << text;
    }
    // Only the administrator row exists, so no refused form created an account.
    EXPECT_EQ(count_users(), 1) << "nothing stored";

    // Typed values come back in their fields; typed passwords never do.
    auto r = server.post("/users/new", {{"username", "  Sam  "},
                                        {"display_name", " Sam <Baker> "},
                                        {"password", "abcde-secret"},
                                        {"password2", "other-secret"}});
    // Leading and trailing spaces are trimmed from the username, but its letter case is kept.
    EXPECT_NE(r.body.find("value=\"Sam\""), std::string::npos) << "trimmed, letter case kept";
    // The display name is trimmed too and comes back HTML-escaped inside the value attribute.
    EXPECT_NE(r.body.find("value=\"Sam &lt;Baker&gt;\""), std::string::npos);
    // Both typed passwords end in '-secret', so one search shows that neither is echoed.
    EXPECT_EQ(r.body.find("-secret"), std::string::npos);
    EXPECT_NE(r.body.find("value=\"user\" checked"), std::string::npos) << "a missing role counts as user";
    // An absent is_active field leaves the box unticked on the redisplayed form, unlike the blank
    // form's default.
    EXPECT_EQ(r.body.find("name=\"is_active\" value=\"1\" checked"), std::string::npos) << "box left unticked";
}

TEST_F(UsersTest, NewUserWithSixCharacterPasswordCanSignIn) {
    auto page = server.get("/users/new").body;
    EXPECT_NE(page.find("value=\"user\" checked"), std::string::npos) << "role user preselected";
    EXPECT_NE(page.find("name=\"is_active\" value=\"1\" checked"), std::string::npos) << "active preselected";

    auto r = server.post("/users/new", {{"username", " Sam "},
                                        {"display_name", "Sam Baker"},
                                        {"password", "abcdef"},
                                        {"password2", "abcdef"},
                                        {"role", "user"},
                                        {"is_active", "1"}});
    // A successful create redirects to the list, with a flash naming the trimmed username.
    EXPECT_EQ(r.location(), "/users");
    page = follow(r);
    EXPECT_TRUE(shows(page, "User 'Sam' created."));
    EXPECT_TRUE(shows(page, "Sam Baker"));

    // Login has to be enabled and the admin cookie dropped before the new account can sign in
    // through the form.
    core::set_setting("disable_login", "0");
    server.clear_cookies();
    // Signing in as lowercase 'sam' succeeds for the account stored as 'Sam'.
    r = server.post("/login", {{"username", "sam"}, {"password", "abcdef"}});
    EXPECT_EQ(r.status, 302) << "the new account signs in";
    // The row is looked up by the exact stored name 'Sam', confirming that its case was kept.
    auto account = core::read_unit([](core::Connection& db) {
        return db.query_one("SELECT role, is_active, display_name FROM users WHERE username = 'Sam'");
    });
    ASSERT_TRUE(account);
    EXPECT_EQ((*account)["role"].text(), "user");
    EXPECT_EQ((*account)["is_active"].as_int(), 1);
}

TEST_F(UsersTest, TakenNamesAreRefusedWhateverTheirCaseOrDeletion) {
    // A soft-deleted account still holds its name.
    add_user("oldtimer", "user", "Y");
    // 'Admin' differs from 'admin' only in case, and 'OldTimer' matches the deleted 'oldtimer'.
    // Both are refused, the typed name is shown again and the user count stays the same.
    for (const char* name : {"Admin", "OldTimer"}) {
        auto before = count_users();
        auto r = server.post("/users/new", {{"username", name},
                                            {"display_name", "Someone"},
                                            {"password", "abcdef"},
                                            {"password2", "abcdef"},
                                            {"role", "user"},
                                            {"is_active", "1"}});
        EXPECT_EQ(r.status, 200) << name;
        EXPECT_TRUE(shows(r.body, "A user with that username already exists.")) << name;
        EXPECT_NE(r.body.find(std::string("value=\"") + name + "\""), std::string::npos) << name;
        EXPECT_EQ(count_users(), before) << name;
    }
}

TEST_F(UsersTest, OnlyTheActingAdministratorIsProtectedFromThemselves) {
    // A second administrator, to show that demoting another admin is allowed.
    auto other = add_user("boss2", "admin");
    struct Case {
        std::int64_t id;
        Form form;
        const char* message;  // the error on the form, or the flash after saving
    } cases[] = {
        {admin_id, {{"display_name", "Owner"}, {"role", "user"}, {"is_active", "1"}},
         "You cannot demote or deactivate your own account."},
        {admin_id, {{"display_name", "Owner"}, {"role", "admin"}}, "You cannot demote or deactivate your own account."},
        {other, {{"display_name", "Second Boss"}, {"role", "user"}}, "User 'boss2' updated."},
    };
    // The first two cases try to demote the acting admin to user, and to deactivate it by leaving
    // out is_active; the third demotes and deactivates boss2. A refused edit answers 200 with the
    // form and a saved one redirects, so the page to search depends on the status.
    for (const auto& c : cases) {
        auto r = server.post(user_path(c.id, "edit"), c.form);
        std::string page = r.status == 302 ? follow(r) : r.body;
        EXPECT_TRUE(shows(page, c.message)) << c.message;
    }
    // A refused self-edit saves nothing, not even the new display name, so the row keeps
    // 'Administrator'.
    auto me = user_row(admin_id);
    EXPECT_EQ((*me)["role"].text(), "admin");
    EXPECT_EQ((*me)["is_active"].as_int(), 1);
    EXPECT_EQ((*me)["display_name"].text(), "Administrator");
    auto demoted = user_row(other);
    EXPECT_EQ((*demoted)["role"].text(), "user");
    // is_active was left out of boss2's form, which deactivates the account.
    EXPECT_EQ((*demoted)["is_active"].as_int(), 0);
    EXPECT_EQ((*demoted)["display_name"].text(), "Second Boss");
    EXPECT_EQ((*demoted)["username"].text(), "boss2") << "the user name never changes";

    // Deleting one's own account is refused with a flash after the redirect, and the soft-delete
    // flag stays 'N'.
    EXPECT_TRUE(shows(follow(server.post(user_path(admin_id, "delete"), {})), "You cannot delete your own account."));
    EXPECT_EQ((*user_row(admin_id))["is_deleted"].text(), "N");
}

TEST_F(UsersTest, EditFormShowsTheAccountAndUnknownIdsGoBackToTheList) {
    auto sam = add_user("sam");
    auto page = server.get(user_path(sam, "edit")).body;
    EXPECT_NE(page.find("value=\"sam Display\""), std::string::npos);
    // The edit form has neither a username nor a password field; passwords change only on the
    // password page.
    EXPECT_EQ(page.find("name=\"username\""), std::string::npos) << "the user name is not editable";
    EXPECT_EQ(page.find("name=\"password\""), std::string::npos);

    auto r = server.post(user_path(sam, "edit"), {{"display_name", "  "}, {"role", "boss"}, {"is_active", "1"}});
    EXPECT_EQ(r.status, 200);
    // Both errors show, the display name error before the role error.
    EXPECT_LT(r.body.find("Display name is required."), r.body.find("Invalid role."));

    for (const char* what : {"edit", "delete"}) {
        // A GET on edit and a POST on delete for an id that does not exist both redirect to the
        // list with the same flash.
        auto reply = std::string(what) == "edit" ? server.get(user_path(9999, what)) : server.post(user_path(9999, what), {});
        EXPECT_EQ(reply.location(), "/users") << what;
        EXPECT_TRUE(shows(follow(reply), "User not found.")) << what;
    }
}

TEST_F(UsersTest, ListIgnoresLetterCaseAndDeletedAccountsLeaveIt) {
    add_user("Carol");
    add_user("bob");
    auto dave = add_user("dave");
    auto page = server.get("/users").body;
    ASSERT_NE(page.find(">bob Display<"), std::string::npos);
    // Byte order would put uppercase 'Carol' before 'bob', so this order shows the list sorts
    // without regard to letter case.
    EXPECT_LT(page.find(">bob Display<"), page.find(">Carol Display<"));

    // Deletion is soft: dave leaves the page and list_active_users, and one recycle bin entry
    // labelled with his username appears.
    page = follow(server.post(user_path(dave, "delete"), {}));
    EXPECT_TRUE(shows(page, "User 'dave' deleted."));
    EXPECT_FALSE(shows(page, "dave Display"));
    auto listed = core::list_active_users();
    EXPECT_TRUE(std::none_of(listed.begin(), listed.end(), [](const auto& a) { return a.username == "dave"; }));
    auto bin = core::get_deleted_rows();
    ASSERT_EQ(bin.size(), 1u);
    EXPECT_EQ(bin[0].table, "users");
    EXPECT_EQ(bin[0].label, "dave");

    core::set_setting("disable_login", "0");
    server.clear_cookies();
    // The correct password for a deleted account gets the same message as a wrong password.
    auto r = server.post("/login", {{"username", "dave"}, {"password", "secret1"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(shows(r.body, "Invalid username or password."));
}

TEST_F(PasswordTest, PlainUserMustGiveTheCurrentPassword) {
    auto sam = add_user("sam");
    act_as(sam);
    auto page = server.get(user_path(sam, "password")).body;
    // A plain user changing their own password is asked for the current one.
    EXPECT_NE(page.find("name=\"current_password\""), std::string::npos);

    struct Case {
        const char* current;
        const char* fresh;
        const char* repeat;
        std::vector<std::string> expected;
        std::vector<std::string> absent;
    } cases[] = {
        {"wrong", "abcd", "abcd", {"Current password is incorrect.", "New password must be at least 6 characters."}, {}},
        {"secret1", "abcd", "zzzz", {"New password must be at least 6 characters."},
         {"Passwords do not match.", "Current password is incorrect."}},
        {"secret1", "newpass1", "newpass2", {"Passwords do not match."}, {"Current password is incorrect."}},
    };
    // A wrong current password and a short new one both show, in that order. A short new password
    // hides the mismatch check. A correct current password with a mismatch shows only the
    // mismatch.
    for (const auto& c : cases) {
        auto r = server.post(user_path(sam, "password"),
                             {{"current_password", c.current}, {"new_password", c.fresh}, {"new_password2", c.repeat}});
        ASSERT_EQ(r.status, 200) << c.fresh;
        std::size_t last = 0;
        for (const auto& text : c.expected) {
            std::size_t at = r.body.find(escaped(text));
            ASSERT_NE(at, std::string::npos) << c.fresh << ": " << text;
            EXPECT_GT(at, last) << text << " out of order";
            last = at;
        }
        for (const auto& text : c.absent) EXPECT_FALSE(shows(r.body, text)) << c.fresh << ": " << text;
    }
    // The hash is unchanged after all three refusals.
    EXPECT_EQ((*user_row(sam))["password_hash"].text(), known_hash()) << "nothing stored";

    auto r = server.post(user_path(sam, "password"),
                         {{"current_password", "secret1"}, {"new_password", "newpass1"}, {"new_password2", "newpass1"}});
    // Success sends a plain user to the dashboard; an administrator goes to the user list instead.
    EXPECT_EQ(r.location(), "/") << "plain users go back to the dashboard";
    EXPECT_TRUE(shows(follow(r), "Password updated successfully."));
    // The stored hash now verifies against the new password.
    EXPECT_TRUE(core::verify_password((*user_row(sam))["password_hash"].text(), "newpass1"));
}

TEST_F(PasswordTest, PlainUserCannotReachAnotherAccountsPassword) {
    auto sam = add_user("sam");
    act_as(sam);
    const std::string before = (*user_row(admin_id))["password_hash"].text();
    // Viewing and submitting another account's password page are both refused with a redirect to
    // the dashboard and a flash, even though the posted current password is sam's own.
    for (const char* method : {"GET", "POST"}) {
        auto r = std::string(method) == "GET"
                     ? server.get(user_path(admin_id, "password"))
                     : server.post(user_path(admin_id, "password"),
                                   {{"current_password", "secret1"}, {"new_password", "hijack1"}, {"new_password2", "hijack1"}});
        EXPECT_EQ(r.location(), "/") << method;
        EXPECT_TRUE(shows(follow(r), "Permission denied.")) << method;
    }
    // The administrator's hash is untouched.
    EXPECT_EQ((*user_row(admin_id))["password_hash"].text(), before);
}

TEST_F(PasswordTest, AdministratorSetsPasswordsWithoutTheOldOne) {
    auto page = server.get(user_path(admin_id, "password")).body;
    // An administrator gets no current password field, even on their own account.
    EXPECT_EQ(page.find("name=\"current_password\""), std::string::npos);
    EXPECT_EQ(page.find("$argon2"), std::string::npos) << "the hash never reaches a page";

    auto r = server.post(user_path(admin_id, "password"), {{"new_password", "brandnew1"}, {"new_password2", "brandnew1"}});
    // After an administrator sets a password, the redirect goes to the user list.
    EXPECT_EQ(r.location(), "/users");
    EXPECT_TRUE(shows(follow(r), "Password updated successfully."));
    EXPECT_TRUE(core::verify_password((*user_row(admin_id))["password_hash"].text(), "brandnew1"));

    // An unknown id redirects to the list with 'User not found.'.
    r = server.get(user_path(9999, "password"));
    EXPECT_EQ(r.location(), "/users");
    EXPECT_TRUE(shows(follow(r), "User not found."));
}
