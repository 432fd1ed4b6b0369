// The start page.
#include "routes/routes.hpp"
#include "web/app.hpp"
#include "web/auth.hpp"

namespace wagbury::routes {

namespace {

web::Response dashboard(web::Request& req) {
    return web::render(req, "dashboard.html", {{"page_title", "Dashboard"}});
}

}  // namespace

void register_dashboard(web::App& app) {
    app.group("dashboard").get("dashboard", "/", web::login_required(dashboard));
}

}  // namespace wagbury::routes
