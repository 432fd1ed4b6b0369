// The settings pages: one page (settings.html) with a tab per area. This
// file holds the entry route, the profile, preferences, messaging, users and
// recycle-bin tabs, and the pieces every tab shares (routes/settings.hpp).
#include "routes/settings.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/debug_log.hpp"
#include "core/paths.hpp"
#include "core/recycle.hpp"
#include "core/schema.hpp"
#include "core/text.hpp"
#include "core/clock.hpp"
#include "routes/routes.hpp"
#include "web/app.hpp"
#include "web/auth.hpp"

namespace wagbury::routes {

using web::Request;
using web::Response;
using nlohmann::json;

namespace {

// One entry of the tab bar. render_settings shows it only when its endpoint is registered and, for
// an admin_only entry, only when the current user is an admin; name is compared with the active
// tab to mark the entry active.
struct Tab {
    std::string_view name;  // the page's active_tab
    std::string_view label;
    std::string_view endpoint;
    std::string_view icon;
    bool admin_only;
};

// The tab bar, in order. Tabs of areas that are not part of this build have
// no endpoint and are left out.
constexpr Tab TABS[] = {
    {"user", "Profile", "settings.settings_user", "user", false},
    {"business", "Business", "settings.settings_business", "home", true},
    {"app", "Preferences", "settings.settings_app", "settings", true},
    {"smtp", "E-mail", "settings.settings_smtp", "email", true},
    {"messaging", "Messaging", "settings.settings_messaging", "messaging", true},
    {"intake", "Web Intake", "settings.settings_intake", "intake", true},
    {"users", "Users", "settings.settings_users", "customers", true},
    {"recycle", "Recycle Bin", "settings.settings_recycle", "trash", true},
    {"service", "Background Service", "settings.settings_service", "timeclock", true},
    {"update", "Updates", "settings.settings_update", "download", true},
};

// What the recycle bin calls a row of each table.
constexpr std::pair<std::string_view, std::string_view> TABLE_NOUNS[] = {
    {"customers", "Customer"}, {"appointments", "Appointment"}, {"dogs", "Dog"},
    {"users", "User"},         {"emails", "E-mail"},            {"dog_behaviors", "Behaviour category"},
};

// Keys of the messaging tab that arrive as checkboxes. _settings_tab stores "1" for such a key
// when the form sends any non-empty value and "0" otherwise, because an unticked checkbox sends
// nothing.
constexpr std::array<std::string_view, 1> MESSAGING_CHECKBOX_KEYS = {"reminder_enabled"};

// Message providers offered on the messaging tab.
constexpr std::pair<std::string_view, std::string_view> PROVIDERS[] = {
    {"smtp", "The shop's own e-mail server (SMTP)"},
    {"vonage", "Vonage"},
    {"twilio", "Twilio"},
    {"mailsender", "MailerSend"},
};

// Linear search of TABLE_NOUNS. A table not in the list is shown under its own name, so "invoices"
// stays "invoices".
std::string table_noun(std::string_view table) {
    for (const auto& [t, noun] : TABLE_NOUNS)
        if (t == table) return std::string(noun);
    return std::string(table);
}

// A database time (UTC) as local YYYY-MM-DD HH:MM for the page; text of
// any other form is shown as it is.
std::string local_time(const std::optional<std::string>& utc) { return utc ? core::utc_to_local(*utc) : ""; }

// True only for a non-empty run of ASCII digits. "12" passes, while "", "-3", "+3" and " 7" fail,
// so signs and spaces never reach from_chars.
bool only_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The address of an endpoint that may not be part of this build, or empty.
std::string optional_url(Request& req, std::string_view endpoint, const std::map<std::string, std::string>& params = {}) {
    // Checking has_endpoint first lets a page link to an area the build may lack; the template
    // gets an empty string instead of a url_for call on an unknown endpoint.
    return req.app->has_endpoint(endpoint) ? web::url_for(req, endpoint, params) : std::string();
}

// The initial administrator password when it is known without making one:
// ADMIN_PASSWORD, else the first line of the existing initial-password file.
std::string known_initial_admin_password() {
    // A non-empty environment value wins. An empty ADMIN_PASSWORD counts as unset and falls
    // through to the file.
    if (const char* v = std::getenv("ADMIN_PASSWORD"); v && *v) return v;
    // A missing or unreadable file leaves line empty, so the result is empty, which callers read
    // as "no known password".
    std::ifstream in(core::_data_dir() / core::INITIAL_PASSWORD_FILE);
    std::string line;
    if (in) std::getline(in, line);
    return core::trim(line);
}

// The id of the seeded administrator while it still has the initial
// password, or none.
std::optional<std::int64_t> admin_with_initial_password() {
    // Reading the password, the query and the hash check all sit inside the try. Any exception
    // from them yields nullopt instead of failing the page.
    try {
        std::string initial = known_initial_admin_password();
        // With no known password there is nothing to verify against, so no administrator is
        // reported.
        if (initial.empty()) return std::nullopt;
        // Takes the lowest-id user that is not deleted and whose name matches DEFAULT_ADMIN_USER
        // regardless of case.
        auto row = core::read_unit([](core::Connection& db) {
            return db.query_one(
                "SELECT id, password_hash FROM users WHERE username = ? COLLATE NOCASE AND is_deleted = 'N' "
                "ORDER BY id LIMIT 1",
                core::DEFAULT_ADMIN_USER());
        });
        // The id is returned only while the stored hash still matches the known initial password.
        // Once that password is changed, the check fails and the warning goes away.
        if (row && core::verify_password((*row)["password_hash"].text(), initial)) return (*row)["id"].as_int();
    } catch (const std::exception&) {
        // Any failure of the look-up or the check reads as "not the initial password".
    }
    // Reached when no row matched, the password differs, or an exception was caught.
    return std::nullopt;
}

// --- handlers ---

Response settings(Request& req) { return web::redirect_to(req, "settings.settings_user"); }

// The profile tab, open to any signed-in user. GET shows the current display name; POST changes it
// for the signed-in user only.
Response settings_user(Request& req) {
    const core::User& me = *web::get_current_user(req);  // the guard made sure there is one
    json ctx = {{"me", me.to_json()},
                {"form", {{"display_name", me.display_name}}},
                {"password_url", optional_url(req, "auth.change_password", {{"user_id", std::to_string(me.id)}})}};
    if (req.method == "POST") {
        // The raw text is kept so the form can redisplay exactly what was typed on error, while
        // the trimmed name is what gets stored.
        std::string typed = req.form.get_or("display_name");
        std::string name = core::trim(typed);
        // Whitespace-only input such as "   " trims to empty and is rejected. The page is rendered
        // again rather than redirected, so the entry stays in the form.
        if (name.empty()) {
            ctx["errors"] = json::array({"Display name cannot be empty."});
            ctx["display_name_error"] = "Display name cannot be empty.";
            ctx["form"]["display_name"] = typed;
            return render_settings(req, "user", std::move(ctx));
        }
        core::write_unit([&](core::Connection& db) {
            db.execute("UPDATE users SET display_name = ? WHERE id = ?", name, me.id);
        });
        // The flash survives the redirect, and the redirect means a reload of the result page does
        // not post the form again.
        web::flash(req, "Profile updated.", "success");
        return web::redirect_to(req, "settings.settings_user");
    }
    return render_settings(req, "user", std::move(ctx));
}

// The preferences tab. POST stores two checkboxes and the appointment-type list; GET reads them
// back and reports whether the seeded administrator still has the initial password.
Response settings_app(Request& req) {
    if (req.method == "POST") {
        std::vector<std::string> types;
        // One appointment type per textarea line, with blank and whitespace-only lines dropped and
        // the rest stored comma-joined. For example, "Bath\n\n Trim \n" is stored as "Bath,Trim".
        for (const auto& line : core::split(req.form.get_or("appt_type_options"), '\n'))
            if (std::string t = core::trim(line); !t.empty()) types.push_back(std::move(t));
        core::write_unit([&](core::Connection& db) {
            // A box is stored as "1" when its key is present in the form at all, and as "0" when
            // it is absent.
            core::set_setting(db, "timeclock_enabled", req.form.has("timeclock_enabled") ? "1" : "0");
            core::set_setting(db, "disable_login", req.form.has("disable_login") ? "1" : "0");
            core::set_setting(db, "appt_type_options", core::join(types, ","));
        });
        web::flash(req, "Application preferences saved.", "success");
        return web::redirect_to(req, "settings.settings_app");
    }

    std::string timeclock, disable_login;
    std::vector<std::string> types;
    core::read_unit([&](core::Connection& db) {
        timeclock = core::get_app_setting(db, "timeclock_enabled");
        disable_login = core::get_app_setting(db, "disable_login");
        // get_appt_types returns the stored list, which is joined with newlines below so the
        // textarea shows one type per line.
        types = core::get_appt_types(db);
    });
    // Checked on every GET, so the warning and the link disappear as soon as the password no
    // longer matches.
    auto initial_admin = admin_with_initial_password();
    json ctx = {
        {"app",
         {{"timeclock_enabled", timeclock},
          {"disable_login", disable_login},
          {"appt_type_options", core::join(types, "\n")},
          {"admin_username", core::DEFAULT_ADMIN_USER()},
          {"admin_pass_is_default", initial_admin.has_value()}}},
        // What the page frame and the sign-in page make of the two values.
        {"checked", {{"timeclock_enabled", timeclock != "0"}, {"disable_login", disable_login == "1"}}},
        {"admin_password_url",
         initial_admin ? optional_url(req, "auth.change_password", {{"user_id", std::to_string(*initial_admin)}})
                       : std::string()},
    };
    return render_settings(req, "app", std::move(ctx));
}

// Loading and saving are left to _settings_tab. The lambda only builds the provider drop-down from
// the loaded msg_provider value.
Response settings_messaging(Request& req) {
    return _settings_tab(req, "Messaging", core::_MESSAGING_KEYS, "messaging", "settings.settings_messaging",
                         MESSAGING_CHECKBOX_KEYS, core::_MESSAGING_DEFAULTS,
                         [](json& ctx) {
                             const auto chosen = ctx["messaging"]["msg_provider"].get<std::string>();
                             auto& list = ctx["providers"] = json::array();
                             bool known = false;
                             for (const auto& [value, label] : PROVIDERS) {
                                 // known turns true once an offered value equals the chosen one; a
                                 // chosen "twilio" marks that entry selected and adds nothing
                                 // extra.
                                 known = known || value == chosen;
                                 list.push_back({{"value", value}, {"label", label}, {"selected", value == chosen}});
                             }
                             // A value this page does not offer is kept, not silently replaced.
                             if (!known) list.push_back({{"value", chosen}, {"label", chosen}, {"selected", true}});
                         });
}

// Lists users that are not deleted, sorted by username regardless of case, with id as the
// tie-break so equal names keep a stable order.
Response settings_users(Request& req) {
    auto rows = core::read_unit([](core::Connection& db) {
        return db.query(
            "SELECT id, username, display_name, role, is_active, created_at FROM users WHERE is_deleted = 'N' "
            "ORDER BY username COLLATE NOCASE, id");
    });
    json users = json::array();
    for (const auto& r : rows) {
        // The id as text, for the user_id parameter of the two links.
        std::string id = std::to_string(r["id"].as_int());
        users.push_back({{"id", r["id"].as_int()},
                         {"username", r["username"].text()},
                         {"display_name", r["display_name"].text()},
                         {"role", r["role"].text()},
                         {"is_admin", r["role"].text() == "admin"},
                         {"is_active", r["is_active"].as_int() == 1},
                         {"created_at", local_time(r["created_at"].opt_text())},
                         {"edit_url", optional_url(req, "users.edit_user", {{"user_id", id}})},
                         {"password_url", optional_url(req, "auth.change_password", {{"user_id", id}})}});
    }
    json ctx = {{"users", users}, {"new_user_url", optional_url(req, "users.new_user")}};
    return render_settings(req, "users", std::move(ctx));
}

// One row per deleted item, with the table's noun and the local deletion time. has_deleted_rows
// lets the template show an empty state.
Response settings_recycle(Request& req) {
    json rows = json::array();
    for (const auto& r : core::get_deleted_rows())
        rows.push_back({{"table", r.table},
                        {"id", r.id},
                        {"what", table_noun(r.table)},
                        {"label", r.label},
                        {"deleted_at", local_time(r.deleted_at)}});
    json ctx = {{"deleted_rows", rows}, {"has_deleted_rows", !rows.empty()}};
    return render_settings(req, "recycle", std::move(ctx));
}

// Restores one deleted row named by the posted table and id. Bad input is ignored without a
// message, and every outcome redirects back to the recycle bin.
Response restore_deleted(Request& req) {
    std::string table = req.form.get_or("table");
    std::string id_text = req.form.get_or("id");
    std::int64_t id = 0;
    if (!table.empty() && only_digits(id_text)) {
        // from_chars into int64 reports result_out_of_range for digits beyond 9223372036854775807,
        // so such an id restores nothing.
        auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
        if (ec == std::errc() && end == id_text.data() + id_text.size()) {  // an id too large names no row
            core::_restore_row(table, id);
            // Flashed whenever _restore_row returns without throwing.
            web::flash(req, "Item restored.", "success");
        }
    }
    return web::redirect_to(req, "settings.settings_recycle");
}

}  // namespace

// --- shared pieces ---

Response render_settings(Request& req, std::string_view active_tab, json ctx, int status) {
    // Unlike settings_user, this does not assume a user. With none, admin is false and admin-only
    // tabs are hidden.
    const auto& user = web::get_current_user(req);
    bool admin = user && user->is_admin();
    auto& tabs = ctx["tabs"] = json::array();
    // Tabs keep the order of TABS, and skipped tabs leave no gap.
    for (const auto& t : TABS) {
        if (!req.app->has_endpoint(t.endpoint) || (t.admin_only && !admin)) continue;
        bool active = t.name == active_tab;
        tabs.push_back({{"label", t.label}, {"url", web::url_for(req, t.endpoint)}, {"icon", t.icon}, {"active", active}});
        // Set only when the active tab is shown. If active_tab names no visible tab, nothing is
        // marked active and no label is set.
        if (active) ctx["active_tab_label"] = t.label;
    }
    ctx["active_tab"] = active_tab;
    // For example, active_tab "user" sets tab_user to true, a flag the template can test.
    ctx["tab_" + std::string(active_tab)] = true;
    // Values the caller already set are kept; only missing ones are filled in.
    if (!ctx.contains("errors")) ctx["errors"] = json::array();
    if (!ctx.contains("page_title")) ctx["page_title"] = "Settings";
    return web::render(req, "settings.html", std::move(ctx), status);
}

// A generic key/value tab. GET gives each key an empty value, then its default, then any non-empty
// stored value, hides credentials, marks checkboxes, lets add_to_page extend the context and
// renders under the lowercased title. POST writes every key, then flashes and redirects to
// endpoint.
Response _settings_tab(Request& req, std::string_view title, core::SettingKeys keys, std::string_view var_name,
                       std::string_view endpoint, core::SettingKeys checkbox_keys, core::SettingDefaults defaults,
                       const std::function<void(json& ctx)>& add_to_page) {
    auto is_checkbox = [&](std::string_view key) {
        return std::find(checkbox_keys.begin(), checkbox_keys.end(), key) != checkbox_keys.end();
    };

    if (req.method == "POST") {
        core::write_unit([&](core::Connection& db) {
            for (auto key : keys) {
                if (is_checkbox(key)) {
                    core::set_setting(db, key, req.form.get_or(key).empty() ? "0" : "1");
                    continue;
                }
                std::string value = core::trim(req.form.get_or(key));
                // A credential is replaced only when something is typed, so a blank field keeps
                // the stored secret. It is written through set_credential, not set_setting.
                if (core::is_credential_key(key)) {
                    if (!value.empty()) core::set_credential(db, key, value);
                    continue;
                }
                // Other keys are stored trimmed even when empty, so clearing a field clears the
                // setting.
                core::set_setting(db, key, value);
            }
            // Credentials an earlier version kept in clear are sealed now.
            core::_seal_clear_credentials(db);
        });
        core::debug_log("settings: {} tab saved", title);
        web::flash(req, fmt::format("{} settings saved.", title), "success");
        return web::redirect_to(req, endpoint);
    }

    // The transparent std::less<> lets stored.find take the string_view key without building a
    // std::string.
    std::map<std::string, std::string, std::less<>> stored;
    core::read_unit([&](core::Connection& db) {
        std::string marks;
        std::vector<core::Param> params;
        for (auto key : keys) {
            // One placeholder per key, so three keys give "?, ?, ?". The key names are bound as
            // parameters, not pasted into the SQL.
            marks += marks.empty() ? "?" : ", ?";
            params.emplace_back(std::string(key));
        }
        // An empty key list would produce "IN ()", so the query is skipped.
        if (params.empty()) return;
        for (const auto& r : db.query_params("SELECT key, value FROM settings WHERE key IN (" + marks + ")", params))
            stored[r["key"].text()] = r["value"].text();
    });

    json values = json::object();
    for (auto key : keys) values[std::string(key)] = "";
    // Defaults replace the empty entries. A default whose key is not in keys is still added to
    // values.
    for (const auto& d : defaults) values[std::string(d.key)] = d.value;
    for (const auto& [key, value] : stored)
        if (!value.empty()) values[key] = value;
    json checked = json::object();
    for (auto key : keys) {
        std::string k(key);
        if (core::is_credential_key(key)) {
            // The secret itself never reaches the page. A companion entry, the key plus "_set",
            // says whether a non-empty value is stored.
            values[k] = "";
            auto it = stored.find(key);
            values[k + "_set"] = it != stored.end() && !it->second.empty();
        }
        // Ticked only when the final value is exactly "1", so a default of "1" shows ticked until
        // a "0" is stored.
        if (is_checkbox(key)) checked[k] = values[k] == "1";
    }

    json ctx = {{std::string(var_name), std::move(values)}, {"checked", std::move(checked)}};
    if (add_to_page) add_to_page(ctx);
    // The lowercased title becomes the tab name, so "Messaging" becomes "messaging" and matches
    // its TABS entry.
    return render_settings(req, core::to_lower(title), std::move(ctx));
}

// The same initial-password check, reduced to a yes or no for use outside this file.
bool _admin_has_default_password() { return admin_with_initial_password().has_value(); }

// Endpoints are registered under the group "settings", giving names such as
// "settings.settings_user" that TABS and the redirects use. The entry route and the profile tab
// need only a login, the rest need an admin, and the restore route is POST-only.
void register_settings(web::App& app) {
    app.group("settings")
        .get("settings", "/settings", web::login_required(settings))
        .route("settings_user", "/settings/user", {"GET", "POST"}, web::login_required(settings_user))
        .route("settings_app", "/settings/app", {"GET", "POST"}, web::admin_required(settings_app))
        .route("settings_messaging", "/settings/messaging", {"GET", "POST"}, web::admin_required(settings_messaging))
        .get("settings_users", "/settings/users", web::admin_required(settings_users))
        .get("settings_recycle", "/settings/recycle-bin", web::admin_required(settings_recycle))
        .post("restore_deleted", "/settings/recycle-bin/restore", web::admin_required(restore_deleted));
}

}  // namespace wagbury::routes
