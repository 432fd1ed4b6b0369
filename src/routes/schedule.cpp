// The schedule pages.
#include "routes/routes.hpp"
#include "web/app.hpp"

namespace wagbury::routes {

void register_schedule(web::App&) {}

}  // namespace wagbury::routes
