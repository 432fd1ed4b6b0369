// The session's user and the two access guards every page carries.
#pragma once

#include <optional>

#include "core/users.hpp"
#include "web/http.hpp"

namespace wagbury::web {

// The signed-in user, or none. Looked up at most once per request (the
// answer "nobody" is cached too); no database read without a user_id.
const std::optional<core::User>& get_current_user(Request& req);

// Lets the page run for an active current user; otherwise redirects to
// auth.login with `next` = the requested path (without its query).
Handler login_required(Handler h);
// login_required, then 403.html with status 403 for anyone not "admin".
Handler admin_required(Handler h);

}  // namespace wagbury::web
