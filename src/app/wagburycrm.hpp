// The application assembly: folders, session key, database, diagnostic log,
// page frame and the twelve route groups, in that order.
#pragma once

#include <memory>

#include "web/app.hpp"

namespace wagbury::app {

// Brings the application up (creating and migrating the database); throws
// when a step fails, for instance when the database cannot be opened.
std::unique_ptr<web::App> create_app();

// The variables every rendered page receives (see frame.cpp).
void inject_user_context(web::Request& req, nlohmann::json& ctx);

}  // namespace wagbury::app
