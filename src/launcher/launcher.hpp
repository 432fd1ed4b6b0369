// The launcher's testable parts: the command line, the port probe, the
// readiness wait, the icon choice and the script bridge of the main window.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wagbury::launcher {

struct LaunchOptions {
    std::string mode = "webview";  // "webview" or "localhost"
    int port = 5000;
    std::string host = "127.0.0.1";
    bool debug = false;
};

struct ParseResult {
    std::optional<LaunchOptions> options;  // none when the program must end
    int exit_code = 0;                     // 0 after --help, 2 after a usage error
    std::string output;                    // what to print (help or usage error)
    bool to_stderr = false;
};

// Parses argv as the launcher does; "-debug" (one dash) counts as --debug.
ParseResult parse_command_line(const std::vector<std::string>& args);

// The preferred port when it can be bound on 127.0.0.1, else one the
// system assigns. The probe socket is closed again at once.
int _find_free_port(int preferred);

// Tries to connect every 0.1 s (0.3 s connect time-out) until `limit`.
bool _wait_for_server(const std::string& host, int port,
                      std::chrono::milliseconds limit = std::chrono::seconds(10),
                      const std::function<bool()>& give_up = nullptr);

// "http://host:port", no trailing slash.
std::string base_url(const std::string& host, int port);

// static/WBS.png under the bundle folder when it exists (static/WBS.ico first
// on Windows); none when there is no icon file.
std::optional<std::filesystem::path> _app_icon_path(const std::filesystem::path& bundle_dir);

// The bridge offered to the main window's scripts.
class _JsApi {
public:
    using OpenBrowser = std::function<bool(const std::string& url)>;
    using OpenWindow = std::function<void(const std::string& url, const std::string& title)>;

    _JsApi(std::string base_url, OpenBrowser browser, OpenWindow window)
        : base_url_(std::move(base_url)), browser_(std::move(browser)), window_(std::move(window)) {}

    // The help pages of the sales site in the default browser.
    void open_help();
    // `url` in the default browser; only http, https and mailto addresses
    // are handed on, anything else (file:, javascript:, a program path) is
    // ignored.
    void open_url(const std::string& url);
    // A further window (900 by 1000) at `url`: used as given when it begins
    // with "http", else appended to the base URL.
    void open_window(const std::string& url, const std::string& title = "Wagbury CRM");

    // Calls the operation `op` with the bridge's text arguments.
    void call(const std::string& op, const char* arg1, const char* arg2);

    const std::string& base() const { return base_url_; }

private:
    std::string base_url_;
    OpenBrowser browser_;
    OpenWindow window_;
};

// True for http:, https: and mailto: addresses (scheme in any letter case).
bool is_openable_url(const std::string& url);

// The help address: the sales-site base without trailing "/" plus "/help".
std::string help_url();

}  // namespace wagbury::launcher
