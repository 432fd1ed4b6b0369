// The launcher's pieces that need no window and no running application:
// the command line, the port probe, the readiness wait, the icon choice and
// the script bridge of the main window. The program as a whole is exercised
// by tests/launcher/launcher_process_test.sh.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/launcher.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using namespace wagbury::launcher;
using wagbury::testing::ScopedEnv;
using wagbury::testing::TempDir;

namespace {

// A TCP socket bound to 127.0.0.1 (port 0: any free one), optionally
// listening; closed when it goes out of scope.
class LoopbackSocket {
public:
    // Every failure path leaves ok() false. A failed socket() keeps fd_ at -1, and a failed bind
    // or listen closes the descriptor. When getsockname fails, port_ stays 0.
    explicit LoopbackSocket(int port = 0, bool listening = true) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is narrowed to 16 bits and put in network byte order. A value of 0 lets the
        // kernel pick any free port.
        addr.sin_port = htons(static_cast<uint16_t>(port));
        // listen runs only when listening is true. This lets a test occupy a port with a socket
        // that is bound but accepts no connections.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            (listening && ::listen(fd_, 4) != 0)) {
            close();
            return;
        }
        socklen_t len = sizeof addr;
        // After binding port 0 the local address still reads 0, so getsockname is needed to learn
        // the number the kernel actually gave.
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port_ = ntohs(addr.sin_port);
    }
    ~LoopbackSocket() { close(); }
    // Copying is deleted so that two objects never close the same descriptor.
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    // Both checks are needed, because fd_ is valid before bind succeeds and port_ stays 0 if
    // getsockname failed.
    bool ok() const { return fd_ >= 0 && port_ > 0; }
    int port() const { return port_; }
    // Resetting fd_ to -1 makes any later call do nothing, including the one from the destructor.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};


// A _JsApi whose browser and window openers only record what they are asked.
struct RecordingApi {
    std::vector<std::string> browsed;
    std::vector<std::pair<std::string, std::string>> windows;
    // The lambdas capture this, so every call lands in this object's own vectors. browsed and
    // windows are declared before api, so they already exist when api is built. The browser opener
    // reports success by returning true.
    _JsApi api{"http://127.0.0.1:5123",
               [this](const std::string& url) {
                   browsed.push_back(url);
                   return true;
               },
               [this](const std::string& url, const std::string& title) { windows.emplace_back(url, title); }};
};

}  // namespace

// ---- the command line ------------------------------------------------------

TEST(LauncherCommandLine, AcceptedCommandLinesGiveTheirOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string mode;
        int port;
        std::string host;
        bool debug;
    };
    // Both spellings, "--opt value" and "--opt=value", are covered, and debug is accepted with one
    // dash or two.
    const std::vector<Case> cases = {
        {{}, "webview", 5000, "127.0.0.1", false},
        {{"--mode", "localhost"}, "localhost", 5000, "127.0.0.1", false},
        {{"--mode", "webview"}, "webview", 5000, "127.0.0.1", false},
        {{"--mode=localhost"}, "localhost", 5000, "127.0.0.1", false},
        {{"--port", "8123"}, "webview", 8123, "127.0.0.1", false},
        {{"--port=8124"}, "webview", 8124, "127.0.0.1", false},
        {{"--host", "0.0.0.0"}, "webview", 5000, "0.0.0.0", false},
        {{"-debug"}, "webview", 5000, "127.0.0.1", true},
        {{"--debug"}, "webview", 5000, "127.0.0.1", true},
        {{"--mode", "localhost", "-debug", "--port", "6001", "--host", "localhost"}, "localhost", 6001, "localhost",
         true},
    };
    for (const auto& c : cases) {
        std::string shown;
        // The arguments are joined only for the failure trace. For example, {"--port","8123"}
        // shows as "--port 8123 ".
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE("args: " + shown);
        ParseResult r = parse_command_line(c.args);
        // ASSERT stops the case here because the lines below dereference options; the parser's
        // output is printed if it fails.
        ASSERT_TRUE(r.options.has_value()) << r.output;
        EXPECT_EQ(r.options->mode, c.mode);
        EXPECT_EQ(r.options->port, c.port);
        EXPECT_EQ(r.options->host, c.host);
        EXPECT_EQ(r.options->debug, c.debug);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(r.output.empty());
    }
}

TEST(LauncherCommandLine, BadCommandLinesAreUsageErrorsWithStatusTwo) {
    // The cases cover an unknown mode, an empty mode, ports that are not whole numbers ("abc",
    // "12x", "5.5"), a flag missing its value, unknown long and short flags, and a bare positional
    // word.
    const std::vector<std::vector<std::string>> cases = {
        {"--mode", "browser"},
        {"--mode", ""},
        {"--port", "abc"},
        {"--port", "12x"},
        {"--port", "5.5"},
        {"--port"},
        {"--bogus"},
        {"-x"},
        {"stray"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        SCOPED_TRACE("args: " + shown);
        ParseResult r = parse_command_line(args);
        // A usage error gives no options and status 2. Its text goes to stderr and must contain
        // the usage line, the program name and an error word.
        EXPECT_FALSE(r.options.has_value());
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_TRUE(r.to_stderr);
        EXPECT_NE(r.output.find("usage"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("WagburyCRM"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("error"), std::string::npos) << r.output;
    }
}

TEST(LauncherCommandLine, HelpEndsWithStatusZeroAndShowsEveryOption) {
    // Help is not an error: it gives no options and status 0, and its text goes to stdout.
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        ParseResult r = parse_command_line({flag});
        EXPECT_FALSE(r.options.has_value());
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_FALSE(r.to_stderr);
        // These literal phrases fix the help wording. Every option must be named, and each default
        // must be shown.
        for (const char* text : {"Wagbury CRM launcher", "WagburyCRM", "--mode", "--port", "--host", "--debug",
                                 "Launch mode (default: webview desktop window)", "(default: 5000)",
                                 "(default: 127.0.0.1)",
                                 "Enable debug tooling (/debug console + verbose login logging)"}) {
            EXPECT_NE(r.output.find(text), std::string::npos) << "missing \"" << text << "\" in:\n" << r.output;
        }
    }
}

// ---- the port probe and the readiness wait -------------------------------------

TEST(LauncherPorts, AFreePreferredPortIsKept) {
    // The port comes from a probe socket that closes at the end of the inner block, leaving a port
    // that was free a moment ago.
    int free_port = 0;
    {
        LoopbackSocket probe;
        ASSERT_TRUE(probe.ok());
        free_port = probe.port();
    }
    // A free preferred port comes back unchanged.
    EXPECT_EQ(_find_free_port(free_port), free_port);
}

TEST(LauncherPorts, ATakenPreferredPortGivesAnotherBindablePort) {
    // The holder listens for the whole test, so the preferred port stays taken.
    LoopbackSocket holder;
    ASSERT_TRUE(holder.ok());
    const int chosen = _find_free_port(holder.port());
    EXPECT_GT(chosen, 0);
    EXPECT_NE(chosen, holder.port());
    // Binding a new socket on the returned port proves it is actually free, not merely a different
    // number.
    LoopbackSocket server(chosen);
    EXPECT_TRUE(server.ok()) << "port " << chosen << " could not be bound";
}

TEST(LauncherPorts, ABoundButNotListeningPortCountsAsTaken) {
    // A socket that is bound but not listening refuses connections. A probe that only tried to
    // connect would therefore wrongly report this port as free.
    LoopbackSocket holder(0, /*listening=*/false);
    ASSERT_TRUE(holder.ok());
    EXPECT_NE(_find_free_port(holder.port()), holder.port());
}

TEST(LauncherPorts, WaitForServerSeesAListeningSocketAndHonoursGiveUp) {
    LoopbackSocket listening;
    ASSERT_TRUE(listening.ok());
    // A listening socket is detected; the 10 s limit is only an upper bound on the wait.
    EXPECT_TRUE(_wait_for_server("127.0.0.1", listening.port(), std::chrono::seconds(10)));

    // Same trick as above: take a port, then close it so that nothing listens there.
    int closed_port = 0;
    {
        LoopbackSocket gone;
        ASSERT_TRUE(gone.ok());
        closed_port = gone.port();
    }
    // The fourth argument is a give-up predicate, and this one returns true on its second call.
    // asked ending at exactly 2 shows the wait stops right then, not at the 30 s limit.
    int asked = 0;
    EXPECT_FALSE(_wait_for_server("127.0.0.1", closed_port, std::chrono::seconds(30), [&] { return ++asked >= 2; }));
    EXPECT_EQ(asked, 2);
    // With no predicate, the wait ends when its timeout runs out, here 250 ms, and returns false.
    EXPECT_FALSE(_wait_for_server("127.0.0.1", closed_port, std::chrono::milliseconds(250)));
}

TEST(LauncherPorts, BaseUrlHasNoTrailingSlash) {
    // The result has scheme, host and port with no trailing slash, so a page path that starts with
    // "/" can be appended directly.
    EXPECT_EQ(base_url("127.0.0.1", 5000), "http://127.0.0.1:5000");
    EXPECT_EQ(base_url("0.0.0.0", 8123), "http://0.0.0.0:8123");
}

// ---- the script bridge ----------------------------------------------------------

TEST(LauncherJsApi, OpenWindowJoinsPagePathsAndKeepsWebAddresses) {
    // An absent title means the one-argument overload of open_window is called.
    struct Case {
        std::string url;
        std::optional<std::string> title;
        std::string want_url;
        std::string want_title;
    };
    // Paths starting with "/" are joined to the api's base address, and full web addresses pass
    // through as they are. An absent title and an empty title both become the default window
    // title.
    const std::vector<Case> cases = {
        {"/daily-schedule-print", std::nullopt, "http://127.0.0.1:5123/daily-schedule-print", "Wagbury CRM"},
        {"/kennel-card/7", "Kennel card", "http://127.0.0.1:5123/kennel-card/7", "Kennel card"},
        {"http://x/y", std::nullopt, "http://x/y", "Wagbury CRM"},
        {"https://example.test/print?a=1", "Print", "https://example.test/print?a=1", "Print"},
        {"/reports", "", "http://127.0.0.1:5123/reports", "Wagbury CRM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        RecordingApi r;
        // The optional separates calling with no title from calling with an empty one; the last
        // case shows that both get the default.
        if (c.title) r.api.open_window(c.url, *c.title);
        else r.api.open_window(c.url);
        ASSERT_EQ(r.windows.size(), 1u);
        EXPECT_EQ(r.windows[0].first, c.want_url);
        EXPECT_EQ(r.windows[0].second, c.want_title);
        // Opening a window never goes through the browser opener.
        EXPECT_TRUE(r.browsed.empty());
    }
}

TEST(LauncherJsApi, OpenUrlPassesWebAndMailAddressesOnly) {
    // Only http, https and mailto pass, and scheme case is ignored, as the upper-case address
    // shows. Other schemes, bare paths, plain words and the empty string are refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://example.test/a", true},
        {"https://example.test/b?c=d", true},
        {"HTTPS://EXAMPLE.TEST/", true},
        {"mailto:owner@example.test", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"/usr/bin/xterm", false},
        {"xterm", false},
        {"", false},
        {"ftp://example.test/", false},
    };
    for (const auto& [url, passes] : cases) {
        SCOPED_TRACE(url);
        // is_openable_url and open_url must agree. Each passing address reaches the browser
        // callback exactly once, and each refused one never reaches it.
        EXPECT_EQ(is_openable_url(url), passes);
        RecordingApi r;
        r.api.open_url(url);
        if (passes) {
            ASSERT_EQ(r.browsed.size(), 1u);
            EXPECT_EQ(r.browsed[0], url);  // handed on unchanged
        } else {
            EXPECT_TRUE(r.browsed.empty());
        }
        EXPECT_TRUE(r.windows.empty());
    }
}

TEST(LauncherJsApi, OpenHelpUsesTheSalesSiteWithoutTrailingSlashes) {
    {
        // ScopedEnv sets the variable only for this block. All trailing slashes are stripped
        // before "/help" is appended, so three slashes end up as one.
        ScopedEnv site("WAGBURY_SALES_SITE", "https://example.test///");
        EXPECT_EQ(help_url(), "https://example.test/help");
        RecordingApi r;
        r.api.open_help();
        ASSERT_EQ(r.browsed.size(), 1u);
        EXPECT_EQ(r.browsed[0], "https://example.test/help");
        EXPECT_TRUE(r.windows.empty());
    }
    // Passing nullptr unsets the variable, and help_url then falls back to its built-in site.
    ScopedEnv unset("WAGBURY_SALES_SITE", nullptr);
    EXPECT_EQ(help_url(), "https://wagburycrm.com/help");
}

TEST(LauncherJsApi, CallDispatchesTheThreeOperations) {
    // Setting the site gives the open_help call below a known target.
    ScopedEnv site("WAGBURY_SALES_SITE", "https://example.test/");
    RecordingApi r;
    // call takes an operation name and two optional string arguments; nullptr stands for a missing
    // argument.
    r.api.call("open_help", nullptr, nullptr);
    r.api.call("open_url", nullptr, nullptr);     // no address: nothing happens
    r.api.call("open_window", nullptr, nullptr);  // likewise
    r.api.call("open_url", "https://example.test/x", nullptr);
    r.api.call("open_url", "file:///etc/passwd", nullptr);
    r.api.call("open_window", "/daily-schedule-print", nullptr);
    r.api.call("open_window", "/reports", "Report");
    // An unknown operation name and an empty one are both ignored, and neither callback is
    // touched.
    r.api.call("close_everything", "x", "y");
    r.api.call("", nullptr, nullptr);

    // Only the help address and the one acceptable web address reach the browser, in call order;
    // the file address is refused.
    EXPECT_EQ(r.browsed, (std::vector<std::string>{"https://example.test/help", "https://example.test/x"}));
    EXPECT_EQ(r.windows, (std::vector<std::pair<std::string, std::string>>{
                             {"http://127.0.0.1:5123/daily-schedule-print", "Wagbury CRM"},
                             {"http://127.0.0.1:5123/reports", "Report"}}));
    // base() returns the address given to the constructor, unchanged.
    EXPECT_EQ(r.api.base(), "http://127.0.0.1:5123");
}

// ---- the icon -----------------------------------------------------------------

TEST(LauncherIcon, ThePngInTheBundlesStaticFolderIsTheIcon) {
    // TempDir gives a scratch directory laid out like a bundle, with the icon at static/WBS.png.
    TempDir bundle;
    fs::create_directories(bundle.path() / "static");
    const fs::path png = bundle.path() / "static" / "WBS.png";
    std::ofstream(png, std::ios::binary) << "\x89PNG\r\n";
    // The result must be the full path to the PNG, compared exactly.
    auto icon = _app_icon_path(bundle.path());
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(*icon, png);
}

TEST(LauncherIcon, NoIconFileMeansNoIcon) {
    TempDir bundle;
    // A bundle with no static folder gives no icon.
    EXPECT_FALSE(_app_icon_path(bundle.path()).has_value());
    fs::create_directories(bundle.path() / "static");
    // An .ico is only a candidate on Windows.
    std::ofstream(bundle.path() / "static" / "WBS.ico", std::ios::binary) << "ico";
    EXPECT_FALSE(_app_icon_path(bundle.path()).has_value());
    // A bundle directory that does not exist gives no icon rather than an error.
    EXPECT_FALSE(_app_icon_path(bundle.path() / "does-not-exist").has_value());
}
