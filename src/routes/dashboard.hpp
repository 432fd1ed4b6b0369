// The dashboard route group: the home page, help, the brand style sheet and
// logo, and the figure summary. What is declared here is what tests (and
// nothing else) need to reach from outside the group.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/db.hpp"

namespace wagbury::web {
class App;
}

namespace wagbury::routes {

// The home page's own variables for the local date `today` (YYYY-MM-DD):
// stats, contacts, deals, daily_schedule, activities, today, current_year,
// plus the monthly takings chart and display helpers. Reads in the caller's
// unit of work. Links are made only to endpoints that `app` has (none when
// `app` is null).
nlohmann::json _dashboard_context(core::Connection& db, std::string_view today, const web::App* app = nullptr);

// The vendor's hosted help pages: the built-in sales-site address plus
// "/help". It does not follow WAGBURY_SALES_SITE.
std::string hosted_help_address();
// Points the help probe at another address; tests use loopback servers.
// Empty text restores the built-in address.
void set_hosted_help_address(std::string address);

// `value` trimmed when it is a colour that cannot leave its CSS declaration
// (#rgb, #rgba, #rrggbb, #rrggbbaa, a plain colour name, or rgb()/rgba()/
// hsl()/hsla() with numbers inside); otherwise `fallback`.
std::string _safe_css_colour(std::string_view value, std::string_view fallback);

}  // namespace wagbury::routes
