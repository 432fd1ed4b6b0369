// The application assembly: folders, session key, database, diagnostic log,
// page frame and the twelve route groups, in that order.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/app.hpp"

namespace wagbury::app {

// Brings the application up (creating and migrating the database); throws
// when a step fails, for instance when the database cannot be opened.
std::unique_ptr<web::App> create_app();

// The variables every rendered page receives (see frame.cpp).
void inject_user_context(web::Request& req, nlohmann::json& ctx);

// The frame's links, which depend only on the routes an app has.
struct FrameLinks {
    struct NavLink {
        std::string_view label, endpoint;
        std::string url;
        std::string_view icon;
    };
    explicit FrameLinks(const web::App& app);
    std::string brand_logo_url, theme_css_url, logout_url, profile_url;
    bool has_change_password = false;
    std::vector<NavLink> nav;  // the sidebar's areas this build has, in order
};
void inject_user_context(web::Request& req, nlohmann::json& ctx, const FrameLinks& links);

// The frame as the app's context provider: inject_user_context with the
// links made once, at the first page.
web::ContextProvider frame_provider();

}  // namespace wagbury::app
