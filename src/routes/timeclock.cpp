// The timeclock pages.
#include "routes/routes.hpp"
#include "web/app.hpp"

namespace wagbury::routes {

void register_timeclock(web::App&) {}

}  // namespace wagbury::routes
