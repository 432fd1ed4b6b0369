#include "app/wagburycrm.hpp"

#include <cstdio>

#include "core/constants.hpp"
#include "core/db.hpp"
#include "core/debug_log.hpp"
#include "core/paths.hpp"
#include "core/schema.hpp"
#include "core/settings.hpp"
#include "routes/routes.hpp"
#include "web/session.hpp"

namespace wagbury::app {

namespace {

struct RouteGroup {
    const char* name;
    void (*register_group)(web::App&);  // null while the area is not built
};

// Registered in this order; endpoints are named "<group>.<handler>".
constexpr RouteGroup ROUTE_GROUPS[] = {
    {"auth", routes::register_auth},
    {"users", routes::register_users},
    {"dashboard", routes::register_dashboard},
    {"customers", routes::register_customers},
    {"schedule", routes::register_schedule},
    {"emails", nullptr},
    {"messaging", nullptr},
    {"intake", nullptr},
    {"reports", nullptr},
    {"settings", routes::register_settings},
    {"timeclock", routes::register_timeclock},
    {"debug", routes::register_debug},
};

}  // namespace

std::unique_ptr<web::App> create_app() {
    // 1. Folders (the data folder is created here when it must be).
    auto bundle = core::_bundle_dir();
    auto data = core::_data_dir();
    core::set_db_path(data / "crm.db");

    // 2-3. The web application with its templates, static files and session key.
    web::AppConfig config;
    config.templates_dir = bundle / "templates";
    config.static_dir = bundle / "static";
    config.session_key = web::load_session_key();
    auto app = std::make_unique<web::App>(std::move(config));

    // 4-5. Database.
    core::init_db();
    auto report = core::_migrate_db();
    // Credentials an older version stored in clear are encrypted now.
    core::write_unit([](core::Connection& db) { core::_seal_clear_credentials(db); });
    // The start-up checks read much of the file through the connection's
    // memory map; closing it now keeps those pages out of the resting size.
    core::close_idle_connections();
    if (report.generated_password_file) {
        std::printf("[Wagbury CRM] Created the administrator account '%s'; its password is in %s\n",
                    core::DEFAULT_ADMIN_USER().c_str(), report.generated_password_file->c_str());
        std::fflush(stdout);
    }

    // 6. Diagnostic log.
    core::configure_debug_logging();

    // 7. Page frame.
    app->add_context_provider(frame_provider());

    // 8. Route groups.
    for (const auto& group : ROUTE_GROUPS)
        if (group.register_group) group.register_group(*app);
    return app;
}

}  // namespace wagbury::app
