// The page frame: what every rendered page knows about the user, the shop and
// the program. One database read for the user (cached per request) and one
// short reading unit for the rest.
#include "app/wagburycrm.hpp"
#include "core/db.hpp"
#include "core/debug_log.hpp"
#include "core/intake_queue.hpp"
#include "core/settings.hpp"
#include "core/version.hpp"
#include "web/auth.hpp"

namespace wagbury::app {

namespace {

struct NavItem {
    const char* label;
    const char* endpoint;
    const char* icon;
};

// The sidebar, in order. An area whose pages are not part of this build has
// no endpoint and is left out.
constexpr NavItem NAV[] = {
    {"Dashboard", "dashboard.dashboard", "dashboard"}, {"Customers", "customers.customers", "customers"},
    {"Schedule", "schedule.schedule", "schedule"},     {"E-mail", "emails.emails", "email"},
    {"Messaging", "messaging.hub", "messaging"},       {"Web Intake", "intake.review", "intake"},
    {"Reports", "reports.reports", "reports"},         {"Time Clock", "timeclock.timeclock", "timeclock"},
    {"Settings", "settings.settings", "settings"},
};

std::string group_of(std::string_view endpoint) { return std::string(endpoint.substr(0, endpoint.find('.'))); }

std::string optional_url(const web::App& app, std::string_view endpoint) {
    return app.has_endpoint(endpoint) ? app.url_for(endpoint) : std::string();
}

}  // namespace

void inject_user_context(web::Request& req, nlohmann::json& ctx) {
    const web::App& app = *req.app;
    const auto& user = web::get_current_user(req);
    bool signed_in = req.session.user_id().has_value();

    std::string timeclock, brand;
    std::int64_t pending = 0;
    core::read_unit([&](core::Connection& db) {
        timeclock = core::get_app_setting(db, "timeclock_enabled");
        brand = core::_brand_name(db);
        if (signed_in) {
            try {
                pending = core::count_pending_intake(db);
            } catch (const std::exception& e) {
                core::debug_log("pending intake count failed: {}", e.what());
                pending = 0;
            }
        }
    });

    if (user) ctx["current_user"] = user->to_json();
    bool timeclock_on = timeclock != "0";
    ctx["timeclock_enabled"] = timeclock_on;
    ctx["app_version"] = core::APP_VERSION;
    ctx["brand_logo_url"] = app.has_endpoint("dashboard.brand_logo") ? app.url_for("dashboard.brand_logo")
                                                                      : app.url_for("static", {{"filename", "WBS.png"}});
    ctx["theme_css_url"] = optional_url(app, "dashboard.brand_theme_css");
    ctx["brand_name"] = brand;
    ctx["intake_pending_count"] = pending;
    ctx["has_intake_pending"] = pending > 0;
    ctx["debug_mode"] = core::is_debug_mode();
    if (!ctx.contains("page_title")) ctx["page_title"] = nullptr;

    if (user) {
        ctx["logout_url"] = optional_url(app, "auth.logout");
        ctx["password_url"] = app.has_endpoint("auth.change_password")
                                  ? app.url_for("auth.change_password", {{"user_id", std::to_string(user->id)}})
                                  : std::string();
        ctx["profile_url"] = optional_url(app, "settings.settings");
    }

    auto& nav = ctx["nav"] = nlohmann::json::array();
    std::string active = group_of(req.endpoint);
    for (const auto& item : NAV) {
        if (!app.has_endpoint(item.endpoint)) continue;
        if (std::string_view(item.endpoint) == "timeclock.timeclock" && !timeclock_on) continue;
        nav.push_back({{"label", item.label},
                       {"url", app.url_for(item.endpoint)},
                       {"icon", item.icon},
                       {"active", group_of(item.endpoint) == active},
                       {"badge", std::string_view(item.endpoint) == "intake.review" && pending > 0
                                     ? nlohmann::json(std::to_string(pending))
                                     : nlohmann::json(nullptr)}});
    }
}

}  // namespace wagbury::app
