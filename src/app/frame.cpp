// The page frame: what every rendered page knows about the user, the shop and
// the program. One database read for the user (cached per request) and one
// short reading unit for the rest.
#include "app/wagburycrm.hpp"

#include <memory>
#include <mutex>

#include "core/db.hpp"
#include "core/debug_log.hpp"
#include "core/intake_queue.hpp"
#include "core/settings.hpp"
#include "core/version.hpp"
#include "web/auth.hpp"

namespace wagbury::app {

namespace {

// One sidebar entry: its visible label, the endpoint it links to and the icon name.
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

// Returns the part before the first dot, so "customers.edit" gives "customers". A name with no dot
// comes back whole.
std::string_view group_of(std::string_view endpoint) { return endpoint.substr(0, endpoint.find('.')); }

// Gives an empty string for an endpoint that is not registered, so the template gets "" instead of
// a lookup of a missing route.
std::string optional_url(const web::App& app, std::string_view endpoint) {
    return app.has_endpoint(endpoint) ? app.url_for(endpoint) : std::string();
}

}  // namespace

// Resolves every frame URL once. The logo falls back to the static WBS.png when the shop-logo
// endpoint is absent, and sidebar areas without a registered endpoint are skipped.
FrameLinks::FrameLinks(const web::App& app) {
    brand_logo_url = app.has_endpoint("dashboard.brand_logo") ? app.url_for("dashboard.brand_logo")
                                                              : app.url_for("static", {{"filename", "WBS.png"}});
    theme_css_url = optional_url(app, "dashboard.brand_theme_css");
    logout_url = optional_url(app, "auth.logout");
    profile_url = optional_url(app, "settings.settings");
    has_change_password = app.has_endpoint("auth.change_password");
    for (const auto& item : NAV) {
        if (!app.has_endpoint(item.endpoint)) continue;
        nav.push_back({item.label, item.endpoint, app.url_for(item.endpoint), item.icon});
    }
}

// The links live in a shared_ptr captured by the returned callable, so every copy uses one
// FrameLinks. std::call_once lets concurrent first requests build it exactly once.
web::ContextProvider frame_provider() {
    // The links are the same for every page: made at the first page (once
    // every route group is registered) and kept.
    struct Shared {
        std::once_flag once;
        std::unique_ptr<FrameLinks> links;
    };
    auto shared = std::make_shared<Shared>();
    return [shared](web::Request& req, nlohmann::json& ctx) {
        std::call_once(shared->once, [&] { shared->links = std::make_unique<FrameLinks>(*req.app); });
        inject_user_context(req, ctx, *shared->links);
    };
}

// This overload resolves a fresh FrameLinks on every call instead of reusing a kept one.
void inject_user_context(web::Request& req, nlohmann::json& ctx) {
    inject_user_context(req, ctx, FrameLinks(*req.app));
}

void inject_user_context(web::Request& req, nlohmann::json& ctx, const FrameLinks& links) {
    const web::App& app = *req.app;
    const auto& user = web::get_current_user(req);
    // Taken from the session alone, so the pending-intake count is read whenever a user id is
    // stored, even if no user object was found.
    bool signed_in = req.session.user_id().has_value();

    std::string timeclock, brand;
    std::int64_t pending = 0;
    // All three reads share one reading unit. A failing intake count is logged and treated as
    // zero, so the page still renders without a badge.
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
    // Any value other than exactly "0" turns the time clock on, including an empty setting.
    bool timeclock_on = timeclock != "0";
    ctx["timeclock_enabled"] = timeclock_on;
    ctx["app_version"] = core::APP_VERSION;
    ctx["brand_logo_url"] = links.brand_logo_url;
    ctx["theme_css_url"] = links.theme_css_url;
    ctx["brand_name"] = brand;
    ctx["intake_pending_count"] = pending;
    ctx["has_intake_pending"] = pending > 0;
    ctx["debug_mode"] = core::is_debug_mode();
    // Set to null only when the page's handler gave no title of its own.
    if (!ctx.contains("page_title")) ctx["page_title"] = nullptr;

    if (user) {
        ctx["logout_url"] = links.logout_url;
        // Built per request because the URL carries the current user's id.
        ctx["password_url"] = links.has_change_password
                                  ? app.url_for("auth.change_password", {{"user_id", std::to_string(user->id)}})
                                  : std::string();
        ctx["profile_url"] = links.profile_url;
    }

    auto& nav = ctx["nav"] = nlohmann::json::array();
    // An entry is active when its group matches the request's group, so a request to
    // "customers.edit" marks Customers.
    const std::string_view active = group_of(req.endpoint);
    for (const auto& item : links.nav) {
        if (item.endpoint == "timeclock.timeclock" && !timeclock_on) continue;
        nlohmann::json entry = nlohmann::json::object();
        entry["label"] = item.label;
        entry["url"] = item.url;
        entry["icon"] = item.icon;
        entry["active"] = group_of(item.endpoint) == active;
        // Only the intake entry can carry a badge: the pending count as a string, or null when
        // nothing is pending.
        entry["badge"] = item.endpoint == "intake.review" && pending > 0 ? nlohmann::json(std::to_string(pending))
                                                                         : nlohmann::json(nullptr);
        nav.push_back(std::move(entry));
    }
}

}  // namespace wagbury::app
