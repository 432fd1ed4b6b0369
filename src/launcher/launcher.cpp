/*
 * Parses the launcher's command line into options or a ready message with exit code, finds a
 * loopback port the server can bind, polls until the server accepts connections, picks the window
 * icon and forwards the window scripts' calls. main takes the port from _find_free_port, starts
 * the server and blocks in _wait_for_server before opening any window or browser; _JsApi keeps the
 * base URL and the two open callbacks it was built with, and call() dispatches to its other
 * methods.
 */
#include "launcher/launcher.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "core/constants.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"

namespace wagbury::launcher {

namespace {

constexpr const char* PROG = "WagburyCRM";
constexpr const char* USAGE =
    "usage: WagburyCRM [-h] [--mode {webview,localhost}] [--port PORT] [--host HOST] [--debug]";

}  // namespace

ParseResult parse_command_line(const std::vector<std::string>& args) {
    CLI::App cli{"Wagbury CRM launcher", PROG};
    LaunchOptions opts;
    std::string port_text = "5000";
    cli.add_option("--mode", opts.mode, "Launch mode (default: webview desktop window)")
        ->check(CLI::IsMember({"webview", "localhost"}).description(""))
        ->type_name("{webview,localhost}")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Read as text and checked as plain decimal: CLI11 would take "010" as
    // octal and "0x1388" as hexadecimal.
    cli.add_option("--port", port_text, "Port for the application server to listen on (default: 5000)")
        ->type_name("PORT")
        ->check(CLI::Validator(
            [](std::string& v) -> std::string {
                // Five digits at most keeps std::stoi from overflowing; "" and "-1" fail the digit
                // test, while "70000" passes it but exceeds 65535.
                bool digits = !v.empty() && v.size() <= 5 &&
                              v.find_first_not_of("0123456789") == std::string::npos;
                if (!digits || std::stoi(v) > 65535) return "invalid port '" + v + "' (a whole number up to 65535)";
                return {};
            },
            "", "PORT"))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    cli.add_option("--host", opts.host, "Host for the application server to listen on (default: 127.0.0.1)")
        ->type_name("HOST")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    cli.add_flag("--debug", opts.debug, "Enable debug tooling (/debug console + verbose login logging)");

    // CLI11 reads "-debug" as the short flags -d -e -b -u -g; the launcher
    // has always accepted it as a spelling of --debug.
    std::vector<std::string> argv;
    for (const auto& a : args) argv.push_back(a == "-debug" ? "--debug" : a);
    std::vector<std::string> reversed(argv.rbegin(), argv.rend());

    ParseResult result;
    try {
        cli.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        result.output = cli.help();
        result.exit_code = 0;
        return result;
    } catch (const CLI::ParseError& e) {
        // Trimmed so the message sits on the single error line that the format string ends with a
        // newline.
        std::string why = core::trim(e.what());
        result.output = fmt::format("{}\n{}: error: {}\n", USAGE, PROG, why);
        result.exit_code = 2;
        result.to_stderr = true;
        return result;
    }
    // Conversion cannot fail here: the validator accepted the text, or --port was absent and the
    // default "5000" stands.
    opts.port = std::stoi(port_text);
    result.options = opts;
    return result;
}

int _find_free_port(int preferred) {
    auto try_bind = [](int port) -> int {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // The probe binds loopback only; with port 0 the kernel picks a free port and getsockname
        // reports which one.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        int result = -1;
        // The range test runs before bind, so an out-of-range preferred port yields -1 and the
        // caller falls back to port 0.
        if (port >= 0 && port <= 65535 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            socklen_t len = sizeof addr;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) result = ntohs(addr.sin_port);
        }
        ::close(fd);
        return result;
    };
    // A zero or negative preference goes straight to a system port; if that bind also fails, -1 is
    // returned.
    if (preferred > 0) {
        int p = try_bind(preferred);
        if (p > 0) return p;
    }
    return try_bind(0);
}

namespace {

bool try_connect(const std::string& host, int port, std::chrono::milliseconds timeout) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
    bool ok = false;
    for (addrinfo* ai = res; ai && !ok; ai = ai->ai_next) {
        // Non-blocking, so connect returns EINPROGRESS at once and poll bounds the wait; a
        // writable socket only means the attempt ended, and SO_ERROR tells whether it succeeded.
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) continue;
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                ok = err == 0;
            }
        }
        ::close(fd);
    }
    ::freeaddrinfo(res);
    return ok;
}

}  // namespace

bool _wait_for_server(const std::string& host, int port, std::chrono::milliseconds limit,
                      const std::function<bool()>& give_up) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + limit;
    // Each failed round costs up to 300 ms of connect wait plus 100 ms sleep; the deadline is
    // checked only at the top, so the last attempt can run past limit, and give_up is asked after
    // each failure so a dead server thread ends the wait early.
    while (clock::now() < deadline) {
        if (try_connect(host, port, std::chrono::milliseconds(300))) return true;
        if (give_up && give_up()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::string base_url(const std::string& host, int port) { return fmt::format("http://{}:{}", host, port); }

std::optional<std::filesystem::path> _app_icon_path(const std::filesystem::path& bundle_dir) {
    std::vector<std::filesystem::path> candidates;
#if defined(_WIN32)
    candidates.push_back(bundle_dir / "static" / "WBS.ico");
#endif
    candidates.push_back(bundle_dir / "static" / "WBS.png");
    // The error_code overload makes an unreadable path count as absent instead of throwing.
    std::error_code ec;
    for (const auto& c : candidates)
        if (std::filesystem::exists(c, ec)) return c;
    return std::nullopt;
}

bool is_openable_url(const std::string& url) {
    std::string lower = core::to_lower(url);
    return core::starts_with(lower, "http://") || core::starts_with(lower, "https://") ||
           core::starts_with(lower, "mailto:");
}

std::string help_url() {
    // All trailing slashes are dropped, so a base ending in "/" still gives a single "/help".
    std::string base = core::SALES_SITE_BASE();
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/help";
}

void _JsApi::open_help() { browser_(help_url()); }

void _JsApi::open_url(const std::string& url) {
    if (!is_openable_url(url)) {
        core::debug_log("open_url refused a non-web address");
        return;
    }
    browser_(url);
}

void _JsApi::open_window(const std::string& url, const std::string& title) {
    std::string target = core::starts_with(url, "http") ? url : base_url_ + url;
    window_(target, title.empty() ? std::string("Wagbury CRM") : title);
}

// Unknown operations and a null arg1 are ignored; a null arg2 gives open_window the default title.
void _JsApi::call(const std::string& op, const char* arg1, const char* arg2) {
    if (op == "open_help") open_help();
    else if (op == "open_url" && arg1) open_url(arg1);
    else if (op == "open_window" && arg1) open_window(arg1, arg2 ? arg2 : "Wagbury CRM");
}

}  // namespace wagbury::launcher
