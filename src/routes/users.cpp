// The users pages.
#include "routes/routes.hpp"
#include "web/app.hpp"

namespace wagbury::routes {

void register_users(web::App&) {}

}  // namespace wagbury::routes
