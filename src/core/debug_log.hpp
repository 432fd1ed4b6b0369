// Diagnostic mode and its log.
//
// Diagnostic mode is on while WAGBURY_DEBUG, trimmed, is not empty; the
// launcher sets it before the application loads, so it is fixed for the life
// of the process. In that mode the log named "wagbury.debug" writes one line
// per event to standard error: "[DEBUG HH:MM:SS] message" in local time.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace wagbury::core {

bool is_debug_mode();

// Attaches the standard-error output to "wagbury.debug" when diagnostic mode
// is on and the log has no output yet; calling it again adds nothing.
void configure_debug_logging();

void debug_log_line(std::string_view message);

// Writes one diagnostic line, the arguments substituted into the message's
// {} placeholders; does nothing outside diagnostic mode.
template <typename... A>
void debug_log(fmt::format_string<A...> message, A&&... args) {
    if (!is_debug_mode()) return;
    debug_log_line(fmt::format(message, std::forward<A>(args)...));
}

}  // namespace wagbury::core
