// The customers pages.
#include "routes/routes.hpp"
#include "web/app.hpp"

namespace wagbury::routes {

void register_customers(web::App&) {}

}  // namespace wagbury::routes
