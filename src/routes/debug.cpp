// The diagnostic console under /debug. Every address here answers 404
// unless diagnostic mode is on.
#include "core/db.hpp"
#include "core/debug_log.hpp"
#include "core/paths.hpp"
#include "core/version.hpp"
#include "routes/routes.hpp"
#include "web/app.hpp"

namespace wagbury::routes {

using web::Request;
using web::Response;

namespace {

Response console(Request& req) {
    nlohmann::json ctx = {{"page_title", "Diagnostic console"},
                          {"data_dir", core::_data_dir().string()},
                          {"db_path", core::db_path().string()},
                          {"bundle_dir", core::_bundle_dir().string()}};
    return web::render(req, "debug.html", ctx);
}

// Signs in as the first active administrator, whatever the sign-in setting.
Response sign_in_admin(Request& req) {
    auto admin = core::read_unit([](core::Connection& db) {
        return db.scalar("SELECT id FROM users WHERE role = 'admin' AND is_active = 1 AND is_deleted = 'N' ORDER BY id LIMIT 1");
    });
    if (admin.is_null()) {
        web::flash(req, "There is no active administrator account.", "error");
        return web::redirect_to(req, "debug.console");
    }
    req.session.clear();
    req.session.set_user_id(admin.as_int());
    req.session.set_permanent(true);
    core::debug_log("debug console: signed in as administrator id={}", admin.as_int());
    return web::redirect_to(req, "dashboard.dashboard");
}

}  // namespace

void register_debug(web::App& app) {
    app.group("debug", "/debug")
        .before([&app](Request& req) -> std::optional<Response> {
            if (!core::is_debug_mode()) return app.error_page(req, 404);
            core::configure_debug_logging();
            return std::nullopt;
        })
        .get("console", "/", console)
        .post("sign_in_admin", "/sign-in", sign_in_admin);
}

}  // namespace wagbury::routes
