// The settings pages.
#include "routes/routes.hpp"
#include "web/app.hpp"

namespace wagbury::routes {

void register_settings(web::App&) {}

}  // namespace wagbury::routes
