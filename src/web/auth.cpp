/*
 * Wraps handlers in access guards; both guards read the user through get_current_user, whose
 * per-request cache means one lookup per request.
 */
#include "web/auth.hpp"

#include "web/app.hpp"

namespace wagbury::web {

const std::optional<core::User>& get_current_user(Request& req) {
    if (!req.user_cache) {
        auto id = req.session.user_id();
        // The empty answer is cached too, so later calls skip the session check.
        if (!id) req.user_cache.emplace(std::nullopt);
        else req.user_cache.emplace(core::find_user(*id));
    }
    return *req.user_cache;
}

namespace {
bool signed_in(Request& req) {
    const auto& user = get_current_user(req);
    // A user found but not active counts as signed out.
    return user && user->is_active == 1;
}
Response to_login(Request& req) { return redirect_to(req, "auth.login", {{"next", req.path}}); }
}  // namespace

Handler login_required(Handler h) {
    return [h = std::move(h)](Request& req) -> Response {
        if (!signed_in(req)) return to_login(req);
        return h(req);
    };
}

Handler admin_required(Handler h) {
    return [h = std::move(h)](Request& req) -> Response {
        if (!signed_in(req)) return to_login(req);
        // signed_in has just passed, so the cached user is present here.
        const auto& user = get_current_user(req);
        if (!user->is_admin())
            return render(req, "403.html", {{"user", user->to_json()}, {"page_title", "Access denied"}}, 403);
        return h(req);
    };
}

}  // namespace wagbury::web
