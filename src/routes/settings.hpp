// Pieces of the settings page that every tab of the settings route group
// shares: the tab bar, the page render, and the generic key/value tab.
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/settings.hpp"
#include "web/http.hpp"

namespace wagbury::routes {

// Renders settings.html showing `active_tab` ("user", "messaging", ...):
// adds `active_tab`, the boolean `tab_<active_tab>`, the tab bar `tabs`
// (only tabs whose endpoints exist; administrator tabs only for
// administrators) and `errors` (an empty list unless `ctx` has one).
web::Response render_settings(web::Request& req, std::string_view active_tab, nlohmann::json ctx, int status = 200);

// Shows or saves one tab whose fields are settings keys.
//
// GET: `var_name` maps every key to its stored non-empty value, else its
// default, else empty text; a credential key maps to empty text and
// "<key>_set" tells whether a value is stored. `checked.<key>` is true for a
// check-box key stored as "1". `add_to_page`, when given, may add what the
// tab's markup needs besides (choices of a drop-down, say).
//
// POST: in one unit of work stores each key in order: a check-box key "1"
// when the form carries a non-empty value, else "0"; a credential left empty
// keeps its stored value; any other key its submitted value trimmed (empty
// when missing). Then flashes "{title} settings saved." and redirects to
// `endpoint`.
web::Response _settings_tab(web::Request& req, std::string_view title, core::SettingKeys keys,
                            std::string_view var_name, std::string_view endpoint,
                            core::SettingKeys checkbox_keys = {}, core::SettingDefaults defaults = {},
                            const std::function<void(nlohmann::json& ctx)>& add_to_page = {});

// True while the seeded administrator account (DEFAULT_ADMIN_USER, not in
// the recycle bin) still has the initial password. Reads ADMIN_PASSWORD or
// the existing initial-password file only; never creates one. Any failure
// gives false.
bool _admin_has_default_password();

}  // namespace wagbury::routes
