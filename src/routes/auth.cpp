// Sign-in, sign-out and the password page.
#include <ctime>

#include "core/accounts.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/debug_log.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "routes/routes.hpp"
#include "web/app.hpp"
#include "web/auth.hpp"

namespace wagbury::routes {

using web::Request;
using web::Response;

namespace {

// Starts a fresh persistent session for `user_id`.
void sign_in(Request& req, std::int64_t user_id) {
    // Clearing first means no value from the earlier session carries into the signed-in one;
    // resetting user_cache makes the next current-user lookup read the new id.
    req.session.clear();
    req.session.set_user_id(user_id);
    req.session.set_permanent(true);
    req.user_cache.reset();
}

// A target a browser would read as a page of this server: one leading "/",
// not "//", and nothing that a browser turns into another host ("/\evil",
// control characters).
bool is_local_path(std::string_view target) {
    // "/contacts" passes; "", "contacts", "//host" and "/\host" fail, as does any tab, newline or
    // DEL.
    if (target.empty() || target[0] != '/') return false;
    if (target.size() > 1 && target[1] == '/') return false;
    for (unsigned char c : target)
        if (c == '\\' || c < 0x20 || c == 0x7f) return false;
    return true;
}

Response login(Request& req) {
    const auto& current = web::get_current_user(req);
    // A signed-in but inactive user falls through to the form instead of being redirected.
    if (current && current->is_active == 1) return web::redirect_to(req, "dashboard.dashboard");

    // With sign-in disabled, the active admin with the lowest id is signed in without a password;
    // when there is none, the normal form is shown.
    if (core::login_disabled()) {
        auto admin = core::read_unit([](core::Connection& db) {
            return db.scalar(
                "SELECT id FROM users WHERE role = 'admin' AND is_active = 1 AND is_deleted = 'N' ORDER BY id LIMIT 1");
        });
        if (!admin.is_null()) {
            sign_in(req, admin.as_int());
            return web::redirect_to(req, "dashboard.dashboard");
        }
    }

    nlohmann::json ctx = {{"next", req.args.get_or("next")}, {"now", core::_now_str()}, {"page_title", "Sign in"}};
    if (req.method == "POST") {
        // Only the username is trimmed; the password is compared exactly as typed.
        std::string username = core::trim(req.form.get_or("username"));
        std::string password = req.form.get_or("password");
        auto account = core::read_unit([&](core::Connection& db) {
            return db.query_one(
                "SELECT id, username, password_hash, role, is_active FROM users "
                "WHERE username = ? AND is_deleted = 'N'",
                username);
        });
        std::string reason;
        // All three failures end in the same generic page message below; the reason reaches the
        // debug log only.
        if (!account) {
            core::verify_password_dummy(password);  // same time as a real check
            reason = "no such username";
        } else if (!core::verify_password((*account)["password_hash"].text(), password)) {
            // A wrong password on an inactive account is logged as "account inactive"; a right one
            // reaches the next branch and gets the same reason.
            reason = (*account)["is_active"].as_int() != 1 ? "account inactive" : "bad password";
        } else if ((*account)["is_active"].as_int() != 1) {
            reason = "account inactive";
        }
        if (reason.empty()) {
            const auto& a = *account;
            sign_in(req, a["id"].as_int());
            core::debug_log("login OK  user='{}' id={} role={}", username, a["id"].as_int(), a["role"].text());
            // The posted next wins over the query string, and any target failing is_local_path is
            // replaced by the dashboard, so a sign-in never redirects to another host.
            std::string target = req.form.get_or("next");
            if (target.empty()) target = req.args.get_or("next");
            if (target.empty() || !is_local_path(target)) target = web::url_for(req, "dashboard.dashboard");
            return Response::redirect(target);
        }
        core::debug_log("login FAIL user='{}' ({})", username, reason);
        ctx["error"] = "Invalid username or password.";
        ctx["username"] = username;
    }
    return web::render(req, "login.html", ctx);
}

Response logout(Request& req) {
    // The whole session is cleared, not only the user id.
    req.session.clear();
    web::flash(req, "You have been logged out.", "success");
    return web::redirect_to(req, "auth.login");
}

// Every user may change their own password and must give the current one;
// an administrator may set any account's password, their own included,
// without it.
Response change_password(Request& req) {
    const core::User me = *web::get_current_user(req);  // login_required ran
    const std::int64_t user_id = req.int_param("user_id");
    const bool is_admin = me.role == "admin";
    // A non-admin asking for another account's id is refused before that account is looked up.
    if (me.id != user_id && !is_admin) {
        web::flash(req, "Permission denied.", "error");
        return web::redirect_to(req, "dashboard.dashboard");
    }
    auto target = core::find_account(user_id);
    if (!target) {
        web::flash(req, "User not found.", "error");
        return web::redirect_to(req, "users.user_list");
    }

    // The record without its password hash: nothing of the hash reaches a page.
    nlohmann::json ctx = {{"errors", nlohmann::json::array()},
                          {"field_errors", nlohmann::json::object()},
                          {"target", target->row.to_json()},
                          {"is_admin", is_admin},
                          {"is_self", me.id == user_id},
                          {"page_title", "Change password"}};
    ctx["back_url"] = web::url_for(req, is_admin ? "users.user_list" : "dashboard.dashboard");
    if (req.method != "POST") return web::render(req, "change_password.html", ctx);

    auto add_error = [&](const char* field, const char* text) {
        ctx["errors"].push_back(text);
        ctx["field_errors"][field] = text;
    };
    // Errors accumulate instead of returning early, so a wrong current password and a short new
    // one are both reported in one render.
    if (!is_admin && !core::verify_password(target->password_hash, req.form.get_or("current_password")))
        add_error("current_password", "Current password is incorrect.");
    const std::string new_password = req.form.get_or("new_password");
    // Length is measured by password_length, not size(); the match test runs only when the length
    // is acceptable, so at most one new-password error appears.
    if (core::password_length(new_password) < core::MIN_PASSWORD_LENGTH)
        add_error("new_password", "New password must be at least 6 characters.");
    else if (new_password != req.form.get_or("new_password2"))
        add_error("new_password2", "Passwords do not match.");
    if (!ctx["errors"].empty()) {
        ctx["has_errors"] = true;
        return web::render(req, "change_password.html", ctx);
    }

    // Reached only with no errors; the hash, never the plain password, is written.
    const std::string hash = core::hash_password(new_password);
    core::write_unit([&](core::Connection& db) {
        db.execute("UPDATE users SET password_hash = ? WHERE id = ?", hash, user_id);
    });
    web::flash(req, "Password updated successfully.", "success");
    return web::redirect_to(req, is_admin ? "users.user_list" : "dashboard.dashboard");
}

}  // namespace

// Login and logout stay open; only the password page is wrapped in login_required, which is what
// lets change_password dereference the current user unchecked.
void register_auth(web::App& app) {
    app.group("auth")
        .route("login", "/login", {"GET", "POST"}, login)
        .get("logout", "/logout", logout)
        .route("change_password", "/users/<int:user_id>/password", {"GET", "POST"},
               web::login_required(change_password));
}

}  // namespace wagbury::routes
