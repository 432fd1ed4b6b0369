// One registration function per route group; the application assembly calls
// them in its fixed order.
#pragma once

namespace wagbury::web {
class App;
}

namespace wagbury::routes {

void register_auth(web::App& app);
void register_users(web::App& app);
void register_dashboard(web::App& app);
void register_customers(web::App& app);
void register_schedule(web::App& app);
void register_settings(web::App& app);
void register_timeclock(web::App& app);
void register_debug(web::App& app);

}  // namespace wagbury::routes
