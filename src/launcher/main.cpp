// The program's entry point: build/wagburycrm.
//
//   desktop mode (default): the server on a background thread, a native
//     window on the main thread; the process ends when the window closes.
//   browser mode (--mode localhost): the server in the foreground and the
//     default browser opened at it once it answers.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/wagburycrm.hpp"
#include "core/paths.hpp"
#include "launcher/launcher.hpp"
#include "platform/platform.hpp"
#include "service_manager/first_launch.hpp"
#include "web/allocator.hpp"
#include "web/server.hpp"
#include "window/window_api.h"

using namespace wagbury;

namespace {

constexpr const char* TAG = "[Wagbury CRM] ";

void say(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void complain(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// The server and its state, shared between the main thread and the thread
// that runs it.
struct ServerHost {
    std::mutex mutex;
    std::unique_ptr<web::App> app;
    std::unique_ptr<web::Server> server;
    std::atomic<bool> failed{false};
    std::atomic<bool> finished{false};

    // Loads the application (database creation and migration included) and
    // serves until stopped. Returns false when loading or binding failed.
    bool run(const std::string& host, int port) {
        try {
            auto a = app::create_app();
            auto s = std::make_unique<web::Server>(*a);
            s->bind(host, port);
            {
                std::lock_guard lock(mutex);
                app = std::move(a);
                server = std::move(s);
            }
            server->listen();
        } catch (const std::exception& e) {
            complain(std::string("[ERROR] The application could not be loaded: ") + e.what());
            failed = true;
        }
        finished = true;
        return !failed;
    }

    void stop() {
        std::lock_guard lock(mutex);
        if (server) server->stop();
    }
};

// The window module's entry points, resolved with dlopen.
struct WindowModule {
    void* handle = nullptr;
    wb_abi_version_fn abi_version = nullptr;
    wb_init_fn init = nullptr;
    wb_set_bridge_fn set_bridge = nullptr;
    wb_open_window_fn open_window = nullptr;
    wb_set_icon_fn set_icon = nullptr;
    wb_run_fn run = nullptr;

    bool load() {
        std::string path = (core::executable_dir() / "libwagbury_window.so").string();
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) handle = ::dlopen("libwagbury_window.so", RTLD_NOW | RTLD_LOCAL);
        if (!handle) return false;
        abi_version = reinterpret_cast<wb_abi_version_fn>(::dlsym(handle, "wb_abi_version"));
        init = reinterpret_cast<wb_init_fn>(::dlsym(handle, "wb_init"));
        set_bridge = reinterpret_cast<wb_set_bridge_fn>(::dlsym(handle, "wb_set_bridge"));
        open_window = reinterpret_cast<wb_open_window_fn>(::dlsym(handle, "wb_open_window"));
        set_icon = reinterpret_cast<wb_set_icon_fn>(::dlsym(handle, "wb_set_icon"));
        run = reinterpret_cast<wb_run_fn>(::dlsym(handle, "wb_run"));
        return abi_version && init && set_bridge && open_window && set_icon && run &&
               abi_version() == WB_WINDOW_ABI_VERSION;
    }
};

void window_component_missing() {
    complain(
        "[ERROR] The desktop window component (WebKitGTK 4.1) is not installed.\n"
        "        Install it with: sudo apt-get install libwebkit2gtk-4.1-0\n"
        "        Or use the browser instead: wagburycrm --mode localhost");
}

void bridge_thunk(void* user, const char* op, const char* arg1, const char* arg2) {
    static_cast<launcher::_JsApi*>(user)->call(op ? op : "", arg1, arg2);
}

int run_desktop(const launcher::LaunchOptions& opts, int port) {
    const std::string url = launcher::base_url(opts.host, port);
    auto host = std::make_shared<ServerHost>();
    std::thread([host, h = opts.host, port] { host->run(h, port); }).detach();
    say(std::string(TAG) + "Starting server on " + url + " ...");

    if (!launcher::_wait_for_server(opts.host, port, std::chrono::seconds(10), [&] { return host->failed.load(); })) {
        complain("[ERROR] The application server did not start in time; Wagbury CRM cannot open.");
        return 1;
    }
    say(std::string(TAG) + "Opening desktop window...");

    static WindowModule module;
    if (!module.load()) {
        window_component_missing();
        return 1;
    }
    if (module.init() != 0) {
        complain(
            "[ERROR] No graphical display is available for the desktop window.\n"
            "        Start Wagbury CRM from your desktop session,\n"
            "        or use the browser instead: wagburycrm --mode localhost");
        return 1;
    }

    auto open_extra = [](const std::string& u, const std::string& title) {
        wb_window_options opts{title.c_str(), u.c_str(), 900, 1000, 500, 500, 1, 0, 0};
        module.open_window(&opts);
    };
    static launcher::_JsApi api(
        url,
        [](const std::string& u) {
            platform::open_in_default_browser_async(u);
            return true;
        },
        open_extra);
    module.set_bridge(bridge_thunk, &api);

    wb_window_options main_window{"Wagbury CRM", url.c_str(), 1280, 800, 900, 600, 1, 1, 1};
    module.open_window(&main_window);
    if (opts.debug) {
        std::string debug_url = url + "/debug";
        wb_window_options console{"Wagbury CRM \xE2\x80\x94 Debug Console", debug_url.c_str(), 820, 760, 600, 500, 1, 0, 0};
        module.open_window(&console);
    }
    if (auto icon = launcher::_app_icon_path(core::_bundle_dir())) {
        // A rejected icon is no reason to stop: the loop runs without one.
        (void)module.set_icon(icon->c_str());
    }
    module.run();

    // The window is gone: let requests in flight finish, then end.
    host->stop();
    for (int i = 0; i < 50 && !host->finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
}

int run_browser(const launcher::LaunchOptions& opts, int port) {
    const std::string url = launcher::base_url(opts.host, port);
    // Ctrl+C and termination stop the server cleanly instead of killing the
    // process in the middle of a request. Blocked before any thread starts,
    // so that only the waiting thread below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::thread([h = opts.host, port, url] {
        if (launcher::_wait_for_server(h, port)) platform::open_in_default_browser(url);
    }).detach();

    say(std::string(TAG) + "Starting server \xE2\x80\x94 open " + url + " in your browser");
    say(std::string(std::char_traits<char>::length(TAG), ' ') + "Press Ctrl+C to stop.");

    auto host = std::make_shared<ServerHost>();
    std::thread([host, signals] {
        int sig = 0;
        sigwait(&signals, &sig);
        host->stop();
    }).detach();

    return host->run(opts.host, port) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    web::tune_allocator();
    platform::ensure_standard_streams();
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = launcher::parse_command_line(args);
    if (!parsed.options) {
        std::fputs(parsed.output.c_str(), parsed.to_stderr ? stderr : stdout);
        return parsed.exit_code;
    }
    const auto& opts = *parsed.options;

    if (opts.debug) {
        ::setenv("WAGBURY_DEBUG", "1", 1);
        say(std::string(TAG) + "Debug mode ON \xE2\x80\x94 /debug console enabled.");
    }

    service_manager::first_launch_offer();

    int port = launcher::_find_free_port(opts.port);
    if (opts.mode == "localhost") return run_browser(opts, port);
    return run_desktop(opts, port);
}
