// What differs between operating systems, behind one small interface. Each
// function builds everywhere; where a platform lacks the facility it answers
// "not available" instead of failing.
#pragma once

#include <string>

namespace wagbury::platform {

// Gives the process a standard output and error even when it was started
// without a console: a missing stream is pointed at the null device.
void ensure_standard_streams();

// Opens `url` in the user's default browser (or mail program for mailto:).
// Returns false when no opener could be started.
bool open_in_default_browser(const std::string& url);
// The same without waiting (for the window thread, which must not freeze).
void open_in_default_browser_async(const std::string& url);

// True when a graphical display is available to open windows on.
bool has_display();

struct Availability {
    bool available = false;
    std::string message;  // why not, when not available
};

// The Windows Task Scheduler (schtasks) and the native Yes/No message box.
Availability task_scheduler();
Availability message_box();
bool is_windows();

}  // namespace wagbury::platform
