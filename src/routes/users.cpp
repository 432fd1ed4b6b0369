// User administration: the account list and the new, edit and delete pages.
// Every page here is for administrators only. Deleting is a soft delete that
// the recycle bin can undo; a user name stays taken while its account is in
// the bin (the database's unique constraint counts every row and ignores
// letter case).
//
// An administrator can never remove their own administrator role, deactivate
// or delete their own account, so whoever is acting always remains an active
// administrator.
#include <algorithm>

#include <fmt/format.h>

#include "core/accounts.hpp"
#include "core/constants.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/text.hpp"
#include "routes/routes.hpp"
#include "routes/shared.hpp"
#include "web/app.hpp"
#include "web/auth.hpp"

namespace wagbury::routes {

using nlohmann::json;
using web::Request;
using web::Response;

namespace {

struct RoleChoice {
    std::string_view value;
    std::string_view label;
    std::string_view hint;
};

// How the form presents each of USER_ROLES, in the same order.
constexpr RoleChoice ROLE_CHOICES[] = {
    {"admin", "Administrator", "Every page, including settings and user accounts."},
    {"user", "User", "Everyday work: customers, schedule, messages and the time clock."},
};
static_assert(std::size(ROLE_CHOICES) == core::USER_ROLES.size());

bool is_role(std::string_view role) {
    return std::find(core::USER_ROLES.begin(), core::USER_ROLES.end(), role) != core::USER_ROLES.end();
}

// The check box counts as ticked when the form carries a non-empty value.
bool box_ticked(const Request& req, std::string_view name) { return !req.form.get_or(name).empty(); }

// The user form's context: the role choice, no errors and empty fields; the
// caller adds `action` ("New" or "Edit") and, when editing, `user_id`.
json _user_form_ctx() {
    json roles = json::array();
    for (auto r : core::USER_ROLES) roles.push_back(r);
    return {{"roles", roles}, {"errors", json::array()}, {"form", json::object()}};
}

// Collects the form's error texts in order, and the first text per field so
// the page can show it next to its field.
void add_error(json& ctx, std::string_view field, std::string text) {
    if (!ctx["field_errors"].contains(field)) ctx["field_errors"][std::string(field)] = text;
    ctx["errors"].push_back(std::move(text));
}

// Renders user_form.html: the context above plus what the template needs to
// show it (radio buttons with the chosen role marked, the form's address).
Response render_user_form(Request& req, json ctx) {
    const json& form = ctx["form"];
    std::string chosen = form.contains("role") && form["role"].is_string() ? form["role"].get<std::string>() : "";
    json options = json::array();
    for (const auto& c : ROLE_CHOICES)
        options.push_back({{"value", c.value}, {"label", c.label}, {"hint", c.hint}, {"selected", c.value == chosen}});
    ctx["role_options"] = options;
    ctx["has_errors"] = !ctx["errors"].empty();
    if (!ctx.contains("field_errors")) ctx["field_errors"] = json::object();
    bool is_new = ctx["action"] == "New";
    ctx["is_new"] = is_new;
    ctx["form_url"] = is_new ? web::url_for(req, "users.new_user")
                             : web::url_for(req, "users.edit_user",
                                            {{"user_id", std::to_string(ctx["user_id"].get<std::int64_t>())}});
    ctx["page_title"] = is_new ? "New user" : "Edit user";
    return web::render(req, "user_form.html", std::move(ctx));
}

Response user_list(Request& req) {
    const auto& me = web::get_current_user(req);
    json users = core::list_active_users_json();
    int admins = 0;
    for (auto& u : users) {
        u["is_me"] = me && u["id"] == me->id;
        if (u["is_admin"] == true) ++admins;
    }
    std::size_t n = users.size();
    json ctx = {{"users", users},
                {"summary", fmt::format("{} {} · {} {}", n, n == 1 ? "account" : "accounts", admins,
                                        admins == 1 ? "administrator" : "administrators")},
                {"page_title", "Users"}};
    return web::render(req, "users.html", std::move(ctx));
}

Response new_user(Request& req) {
    json ctx = _user_form_ctx();
    ctx["action"] = "New";
    if (req.method != "POST") {
        ctx["form"] = {{"is_active", true}, {"role", "user"}};
        return render_user_form(req, std::move(ctx));
    }

    const std::string username = core::trim(req.form.get_or("username"));
    const std::string display_name = core::trim(req.form.get_or("display_name"));
    const std::string password = req.form.get_or("password");
    const std::string password2 = req.form.get_or("password2");
    const std::string role = req.form.get_or("role", "user");
    const bool is_active = box_ticked(req, "is_active");
    // The typed passwords are never written back into the page.
    ctx["form"] = {{"username", username}, {"display_name", display_name}, {"role", role}, {"is_active", is_active}};

    if (username.empty()) add_error(ctx, "username", "Username is required.");
    if (display_name.empty()) add_error(ctx, "display_name", "Display name is required.");
    if (password.empty()) add_error(ctx, "password", "Password is required.");
    else if (core::password_length(password) < core::MIN_PASSWORD_LENGTH)
        add_error(ctx, "password", "Password must be at least 6 characters.");
    else if (password != password2) add_error(ctx, "password2", "Passwords do not match.");
    if (!is_role(role)) add_error(ctx, "role", "Invalid role.");
    if (!ctx["errors"].empty()) return render_user_form(req, std::move(ctx));

    const std::string hash = core::hash_password(password);
    try {
        core::write_unit([&](core::Connection& db) {
            db.execute(
                "INSERT INTO users (username, password_hash, display_name, role, is_active) VALUES (?, ?, ?, ?, ?)",
                username, hash, display_name, role, is_active ? 1 : 0);
        });
    } catch (const core::DbError& e) {
        if (!e.is_unique_violation()) throw;
        add_error(ctx, "username", "A user with that username already exists.");
        return render_user_form(req, std::move(ctx));
    }
    web::flash(req, fmt::format("User '{}' created.", username), "success");
    return web::redirect_to(req, "users.user_list");
}

Response edit_user(Request& req) {
    const std::int64_t user_id = req.int_param("user_id");
    auto account = core::find_account(user_id);
    if (!account) {
        web::flash(req, "User not found.", "error");
        return web::redirect_to(req, "users.user_list");
    }
    const auto& me = web::get_current_user(req);
    const bool is_me = me && me->id == user_id;

    json ctx = _user_form_ctx();
    ctx["action"] = "Edit";
    ctx["user_id"] = user_id;
    ctx["account"] = account->row.to_json();
    ctx["account"]["is_deleted"] = account->is_deleted;
    ctx["is_me"] = is_me;
    if (req.method != "POST") {
        ctx["form"] = account->row.to_json();
        return render_user_form(req, std::move(ctx));
    }

    const std::string display_name = core::trim(req.form.get_or("display_name"));
    const std::string role = req.form.get_or("role", "user");
    const bool is_active = box_ticked(req, "is_active");
    ctx["form"] = {{"display_name", display_name}, {"role", role}, {"is_active", is_active}};

    if (display_name.empty()) add_error(ctx, "display_name", "Display name is required.");
    if (!is_role(role)) add_error(ctx, "role", "Invalid role.");
    if (is_me && (role != "admin" || !is_active))
        add_error(ctx, "access", "You cannot demote or deactivate your own account.");
    if (!ctx["errors"].empty()) return render_user_form(req, std::move(ctx));

    core::write_unit([&](core::Connection& db) {
        db.execute("UPDATE users SET display_name = ?, role = ?, is_active = ? WHERE id = ?", display_name, role,
                   is_active ? 1 : 0, user_id);
    });
    web::flash(req, fmt::format("User '{}' updated.", account->row.username), "success");
    return web::redirect_to(req, "users.user_list");
}

Response delete_user(Request& req) {
    const std::int64_t user_id = req.int_param("user_id");
    const auto& me = web::get_current_user(req);
    if (me && me->id == user_id) web::flash(req, "You cannot delete your own account.", "error");
    else _delete_row(req, "users", user_id, "username", "User");
    return web::redirect_to(req, "users.user_list");
}

}  // namespace

void register_users(web::App& app) {
    app.group("users")
        .get("user_list", "/users", web::admin_required(user_list))
        .route("new_user", "/users/new", {"GET", "POST"}, web::admin_required(new_user))
        .route("edit_user", "/users/<int:user_id>/edit", {"GET", "POST"}, web::admin_required(edit_user))
        .post("delete_user", "/users/<int:user_id>/delete", web::admin_required(delete_user));
}

}  // namespace wagbury::routes
