// The web layer through a real server on loopback: routing, forms, the
// session cookie, error pages, static files and the loopback guards.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/db.hpp"
#include "support/test_server.hpp"
#include "web/allocator.hpp"
#include "web/app.hpp"
#include "web/auth.hpp"
#include "web/connection.hpp"
#include "web/session.hpp"

using namespace wagbury;
using namespace wagbury::testing;

namespace {

// Test-only endpoints that echo what the handler saw.
void echo_routes(web::App& app) {
    // Runs the web layer end to end against a TestServer on loopback with extra echo routes, which
    // answer with JSON describing what the handler received. RawConnection writes HTTP/1.1 over a
    // plain socket for cases a client library hides: pipelining, 100 Continue, HEAD followed by
    // another request, and hang-ups part-way. Other tests cover the signed session cookie, the
    // Host, Origin and Sec-Fetch-Site guards, static files and diagnostic mode set through
    // WAGBURY_DEBUG. They also cover the parts under the server: the flash cap, allocator hooks,
    // the LIFO thread pool and the fast request parser.
    auto dump = [](web::Request& req) {
        nlohmann::json j;
        j["endpoint"] = req.endpoint;
        j["args"] = nlohmann::json::array();
        // args and form are written as [key, value] pairs in arrival order, so duplicate keys and
        // their order show in the JSON.
        for (const auto& [k, v] : req.args.items()) j["args"].push_back({k, v});
        j["form"] = nlohmann::json::array();
        for (const auto& [k, v] : req.form.items()) j["form"].push_back({k, v});
        j["files"] = nlohmann::json::array();
        // Files report field, file name and byte count rather than their content.
        for (const auto& f : req.files) j["files"].push_back({f.field, f.filename, f.content.size()});
        // Path parameters come out as strings, so an int parameter of 42 reads as "42".
        j["params"] = req.path_params;
        return web::Response::json(j);
    };
    // Endpoints are named group.name, so the item route reports 'echo.item'.
    app.group("echo")
        .route("form", "/echo", {"GET", "POST"}, dump)
        .get("item", "/echo/item/<int:item_id>", dump)
        .get("file", "/echo/file/<path:name>", dump)
        .post("fail", "/echo/fail", [](web::Request& req) -> web::Response {
            // The insert runs inside the write unit that then throws, so the unit has to roll it
            // back; the flash and text reply below are never reached.
            core::write_unit([](core::Connection& db) {
                db.execute("INSERT INTO settings (key, value) VALUES ('half_done', 'x')");
                throw std::runtime_error("disk on fire");
            });
            web::flash(req, "never shown", "success");
            return web::Response::text("unreachable");
        })
        .get("flash", "/echo/flash", [](web::Request& req) {
            // The markup in this message lets a test check that flashes are HTML-escaped.
            web::flash(req, "Saved <b>it</b>.", "success");
            web::flash(req, "Careful.", "warning");
            // Redirects to the dashboard endpoint, where the flashes are shown.
            return web::redirect_to(req, "dashboard.dashboard");
        })
        .get("admin", "/echo/admin", web::admin_required([](web::Request&) { return web::Response::text("admin ok"); }))
        .get("stream", "/echo/stream", [](web::Request&) {
            // 16 MiB in 64 KiB pieces.
            web::Response r;
            r.content_type = "text/plain";
            // The callback fills out with one 64 KiB piece per call and returns whether more
            // follow. left starts at 256, and the 256th call brings it to 0 and returns false.
            // That piece is still sent, giving 256 × 64 KiB = 16 MiB.
            r.stream = [left = 256](std::string& out) mutable {
                out.assign(64 * 1024, 'x');
                return --left > 0;
            };
            return r;
        });
}

// A bare HTTP/1.1 connection, for what a library client never does
// (pipelining, waiting for "100 Continue", hanging up half-way).
class RawConnection {
public:
    explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect";
    }
    ~RawConnection() { ::close(fd_); }
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, which would
    // end the process; the whole buffer has to go out in one call.
    void send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    // Reads until `done` holds for what arrived, the peer closes, or five
    // seconds pass.
    std::string read_until(const std::function<bool(const std::string&)>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // got_ keeps everything received over the connection's life, so a later call also sees
        // earlier bytes and done is tested on the whole stream.
        while (!done(got_) && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            // A 100 ms poll keeps the deadline checked while nothing arrives.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // A result of 0 means the peer closed; reads with a predicate that never holds rely on
            // this to return once the server hangs up.
            if (n <= 0) break;
            got_.append(buf, static_cast<std::size_t>(n));
        }
        return got_;
    }

private:
    int fd_;
    std::string got_;
};

// Resumes one byte after each match, so overlapping occurrences are counted.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

struct WebTest : ::testing::Test {
    TempDataDir data;
    // The server is built with echo_routes added to the app's own routes.
    TestServer server{echo_routes};
};

}  // namespace

TEST_F(WebTest, PathParametersAreTypedAndUnknownPathsAre404) {
    struct Case {
        const char* target;
        int status;
    } cases[] = {
        {"/echo/item/42", 200}, {"/echo/item/abc", 404}, {"/echo/item/-1", 404}, {"/echo/item/4.2", 404},
        {"/echo/item/", 404},   {"/echo/item/1/2", 404}, {"/nowhere", 404},      {"/echo/file/a/b.txt", 200},
    };
    // An int parameter takes only plain digits, so '-1', '4.2', an empty segment and an extra
    // segment all miss; a path parameter spans slashes, as in a/b.txt.
    for (const auto& c : cases) EXPECT_EQ(server.get(c.target).status, c.status) << c.target;
    auto j = nlohmann::json::parse(server.get("/echo/item/42").body);
    EXPECT_EQ(j["params"]["item_id"], "42");
    EXPECT_EQ(j["endpoint"], "echo.item");
    EXPECT_EQ(nlohmann::json::parse(server.get("/echo/file/a/b.txt").body)["params"]["name"], "a/b.txt");
}

TEST_F(WebTest, WrongMethodIs405WithAllowHeader) {
    auto r = server.post("/echo/item/1", {});
    EXPECT_EQ(r.status, 405);
    // A GET route also answers HEAD, so both appear in Allow, and the 405 body names the refused
    // method.
    EXPECT_EQ(r.header("Allow"), "GET, HEAD");
    EXPECT_NE(r.body.find("POST"), std::string::npos);
}

TEST_F(WebTest, UrlForFillsPathAndPutsTheRestInTheQuery) {
    auto& app = server.app();
    // Arguments that fill a path parameter go into the path and the rest form the query,
    // percent-encoded so '/a b' becomes %2Fa%20b.
    EXPECT_EQ(app.url_for("echo.item", {{"item_id", "7"}, {"next", "/a b"}}), "/echo/item/7?next=%2Fa%20b");
    EXPECT_EQ(app.url_for("static", {{"filename", "css/style.css"}}), "/static/css/style.css");
    EXPECT_EQ(app.url_for("dashboard.dashboard"), "/");
    // A missing parameter, a value that is not an int and an unknown endpoint all throw
    // invalid_argument.
    EXPECT_THROW(app.url_for("echo.item"), std::invalid_argument);
    EXPECT_THROW(app.url_for("echo.item", {{"item_id", "x"}}), std::invalid_argument);
    EXPECT_THROW(app.url_for("nope.nothing"), std::invalid_argument);
}

TEST_F(WebTest, QueryFormAndFilesAreReadSeparatelyInOrder) {
    auto j = nlohmann::json::parse(
        server.post("/echo?next=%2Fq&tag=1", {{"tag", "a"}, {"next", "/f"}, {"tag", "b"}, {"empty", ""}}).body);
    // Query and body stay apart: 'next' and 'tag' appear in both without mixing, duplicates keep
    // their order and an empty value is kept.
    EXPECT_EQ(j["args"], nlohmann::json::parse(R"([["next","/q"],["tag","1"]])"));
    EXPECT_EQ(j["form"], nlohmann::json::parse(R"([["tag","a"],["next","/f"],["tag","b"],["empty",""]])"));

    httplib::MultipartFormDataItems items = {
        {"dog_name", "Rex", "", ""},
        {"dog_name", "Bella", "", ""},
        {"photo", std::string(3000, 'x'), "rex.png", "image/png"},
        {"photo2", "", "", "application/octet-stream"},
    };
    j = nlohmann::json::parse(server.post_multipart("/echo?next=%2Fq", items).body);
    // Parts without a file name become form fields, and the empty photo2 part is not among them;
    // the named file lands in files with its size.
    EXPECT_EQ(j["form"], nlohmann::json::parse(R"([["dog_name","Rex"],["dog_name","Bella"]])"));
    EXPECT_EQ(j["files"][0], nlohmann::json::parse(R"(["photo","rex.png",3000])"));
    EXPECT_EQ(j["args"][0][1], "/q");
}

TEST_F(WebTest, LargeUrlEncodedBodiesAreAccepted) {
    std::string notes(200 * 1024, 'n');
    // Appending '&', '=', '%' and '+' checks that they survive encoding and decoding as literal
    // characters in a 200 KiB body.
    notes += "&=%+end";
    auto r = server.post("/echo", {{"notes", notes}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(nlohmann::json::parse(r.body)["form"][0][1], notes);
}

TEST_F(WebTest, HandlerFailureRollsBackAndShows500) {
    auto r = server.post("/echo/fail", {});
    EXPECT_EQ(r.status, 500);
    // The exception text stays out of the page unless diagnostic mode is on.
    EXPECT_EQ(r.body.find("disk on fire"), std::string::npos) << "details only in diagnostic mode";
    // The handler's insert was rolled back with its write unit.
    auto left = core::read_unit([](core::Connection& db) { return db.scalar("SELECT COUNT(*) FROM settings WHERE key='half_done'"); });
    EXPECT_EQ(left.as_int(), 0);
}

TEST_F(WebTest, FailureDetailsAppearInDiagnosticMode) {
    ::setenv("WAGBURY_DEBUG", "1", 1);
    // WAGBURY_DEBUG is set only around this request and takes effect on a running server;
    // unsetting it afterwards keeps diagnostic mode from leaking into other tests.
    auto r = server.post("/echo/fail", {});
    ::unsetenv("WAGBURY_DEBUG");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("disk on fire"), std::string::npos);
}

TEST_F(WebTest, FlashesShowOnceEscapedWithTheirCategory) {
    // The flashes are shown on the dashboard, which needs a signed-in user.
    server.sign_in_admin();
    ASSERT_EQ(server.get("/echo/flash").status, 302);
    auto page = server.get("/");
    EXPECT_NE(page.body.find("flash-success"), std::string::npos);
    EXPECT_NE(page.body.find("Saved &lt;b&gt;it&lt;/b&gt;."), std::string::npos);
    EXPECT_NE(page.body.find("flash-warning"), std::string::npos);
    // A second load no longer shows the flash, since each is shown once.
    EXPECT_EQ(server.get("/").body.find("Saved &lt;b&gt;"), std::string::npos);
}

TEST_F(WebTest, SessionCookieIsSignedHttpOnlyLaxAndPersistent) {
    auto r = server.get("/login");
    std::string set_cookie = r.header("Set-Cookie");
    EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(set_cookie.find("SameSite=Lax"), std::string::npos);
    // Max-Age lets the cookie outlive the browser session.
    EXPECT_NE(set_cookie.find("Max-Age="), std::string::npos);
    ASSERT_EQ(server.get("/").status, 200);

    // The valid signed cookie, kept so it can be restored after the bad ones.
    std::string good = server.cookie();
    // A flipped byte in the payload or signature, a cookie signed with
    // another key, and garbage all read as an empty session.
    std::string flipped = good;
    // Changes one character a third of the way in, which has to break the signature check.
    flipped[flipped.size() / 3] = flipped[flipped.size() / 3] == 'A' ? 'B' : 'A';
    web::Session forged;
    forged.set_user_id(1);
    // A session signed with a different 32-byte key; it names user 1 but must still read as signed
    // out.
    std::string foreign = web::SessionCodec(std::vector<unsigned char>(32, 7)).encode(forged);
    for (const std::string& bad : {flipped, foreign, std::string("garbage"), std::string("a.b.c")}) {
        server.set_cookie(bad);
        // A session that cannot be read counts as signed out, so the dashboard redirects to login.
        EXPECT_EQ(server.get("/").status, 302) << bad;
    }
    server.set_cookie(good);
    EXPECT_EQ(server.get("/").status, 200);
}

TEST_F(WebTest, AdminGuardGives403ToPlainUsers) {
    core::write_unit([](core::Connection& db) {
        db.execute("INSERT INTO users (username, password_hash, display_name, role) VALUES ('sam', 'x', 'Sam', 'user')");
    });
    auto id = core::read_unit([](core::Connection& db) { return db.scalar("SELECT id FROM users WHERE username='sam'"); });
    web::Session s;
    s.set_user_id(id.as_int());
    server.set_cookie(server.app().sessions().encode(s));
    auto r = server.get("/echo/admin");
    EXPECT_EQ(r.status, 403);
    // The 403 page is rendered for the signed-in user and shows their name.
    EXPECT_NE(r.body.find("Sam"), std::string::npos);
    server.clear_cookies();
    r = server.get("/echo/admin?x=1");
    // The redirect's next keeps the path but drops the query string '?x=1'.
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location(), "/login?next=/echo/admin");
    server.sign_in_admin();
    EXPECT_EQ(server.get("/echo/admin").body, "admin ok");
}

TEST_F(WebTest, StaticFilesHaveTypesAndStayInsideTheirFolder) {
    struct Case {
        const char* target;
        int status;
        const char* type;
    } cases[] = {
        {"/static/css/style.css", 200, "text/css; charset=utf-8"},
        {"/static/js/main.js", 200, "text/javascript; charset=utf-8"},
        {"/static/WBS.png", 200, "image/png"},
        {"/static/WBS.ico", 200, "image/vnd.microsoft.icon"},
        {"/static/../CMakeLists.txt", 404, nullptr},
        {"/static/css/../../CMakeLists.txt", 404, nullptr},
        {"/static/%2e%2e/CMakeLists.txt", 404, nullptr},
        {"/static/.hidden", 404, nullptr},
        {"/static/nothing.css", 404, nullptr},
    };
    // Traversal with '..', including its percent-encoded form, hidden dot files and missing files
    // all give 404, and every answer, 404 included, carries nosniff.
    for (const auto& c : cases) {
        auto r = server.get(c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        if (c.type) {
            EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
        }
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.target;
    }
    auto first = server.get("/static/css/style.css");
    // Sending the ETag back as If-None-Match gets 304 for an unchanged file.
    auto again = server.get("/static/css/style.css", {{"If-None-Match", first.header("ETag")}});
    EXPECT_EQ(again.status, 304);
}

TEST_F(WebTest, RequestsForOtherHostsAndCrossSitePostsAreRefused) {
    std::string port = std::to_string(server.port());
    struct Case {
        std::string method, host, origin, fetch_site;
        int status;
    } cases[] = {
        {"GET", "127.0.0.1:" + port, "", "", 302},
        {"GET", "localhost:" + port, "", "", 302},
        {"GET", "LOCALHOST:" + port, "", "", 302},
        {"GET", "[::1]:" + port, "", "", 302},
        {"GET", "evil.example:" + port, "", "", 421},
        {"GET", "127.0.0.1", "", "", 421},
        {"GET", "127.0.0.1:1", "", "", 421},
        {"GET", "localhost.evil.example:" + port, "", "", 421},
        {"POST", "127.0.0.1:" + port, "http://127.0.0.1:" + port, "same-origin", 200},
        {"POST", "127.0.0.1:" + port, "http://localhost:" + port, "", 200},
        {"POST", "127.0.0.1:" + port, "", "", 200},
        {"POST", "127.0.0.1:" + port, "", "none", 200},
        {"POST", "127.0.0.1:" + port, "http://evil.example", "", 403},
        {"POST", "127.0.0.1:" + port, "null", "", 403},
        {"POST", "127.0.0.1:" + port, "https://127.0.0.1:" + port, "", 403},
        {"POST", "127.0.0.1:" + port, "http://127.0.0.1:" + port, "cross-site", 403},
        {"POST", "127.0.0.1:" + port, "", "same-site", 403},
        {"POST", "evil.example:" + port, "http://evil.example:" + port, "same-origin", 421},
    };
    // Host must name a loopback address with this server's port. localhost in any case and [::1]
    // pass. A missing or other port, another name, or a name that only starts with localhost gives
    // 421. A GET that passes redirects to login, hence 302.
    for (const auto& c : cases) {
        httplib::Headers h = {{"Host", c.host}};
        if (!c.origin.empty()) h.emplace("Origin", c.origin);
        if (!c.fetch_site.empty()) h.emplace("Sec-Fetch-Site", c.fetch_site);
        // POSTs pass with a same-origin or localhost Origin, with no Origin, or with
        // Sec-Fetch-Site none. A foreign or 'null' Origin, https instead of http, cross-site and
        // same-site get 403. The last case shows Host is checked before Origin.
        auto r = c.method == "GET" ? server.get("/", h) : server.post("/echo", {{"a", "1"}}, h);
        EXPECT_EQ(r.status, c.status) << c.method << " Host=" << c.host << " Origin=" << c.origin
                                      << " Sec-Fetch-Site=" << c.fetch_site;
    }
}

TEST_F(WebTest, RefusedPostChangesNothing) {
    auto r = server.post("/echo/fail", {}, {{"Origin", "http://evil.example"}});
    // A 403 rather than the handler's 500 shows the refused request never reached the handler.
    EXPECT_EQ(r.status, 403);
    r = server.post("/login", {{"username", "admin"}, {"password", "test-admin-password"}},
                    {{"Sec-Fetch-Site", "cross-site"}});
    EXPECT_EQ(r.status, 403);
    // A cross-site login is refused before any session cookie is set.
    EXPECT_TRUE(server.cookie().empty());
}

TEST_F(WebTest, DebugGroupIs404WithoutDiagnosticMode) {
    ::unsetenv("WAGBURY_DEBUG");
    // Without diagnostic mode the debug page and its sign-in action both answer 404.
    EXPECT_EQ(server.get("/debug").status, 404);
    EXPECT_EQ(server.post("/debug/sign-in", {}).status, 404);
    ::setenv("WAGBURY_DEBUG", "1", 1);
    // Setting the variable makes the same routes answer without restarting the server.
    EXPECT_EQ(server.get("/debug").status, 200);
    ::unsetenv("WAGBURY_DEBUG");
}

TEST(WebSession, OnlyTheNewestFlashesAreKept) {
    web::Session s;
    // Thirty flashes overflow the cap and the oldest are dropped, so with a cap of N the kept ones
    // run from 'message 30-N' to 'message 29'.
    for (int i = 0; i < 30; ++i) s.flash("success", "message " + std::to_string(i));
    auto kept = s.pop_flashes();
    ASSERT_EQ(kept.size(), web::Session::MAX_FLASHES);
    EXPECT_EQ(kept.back().message, "message 29");
    EXPECT_EQ(kept.front().message, "message " + std::to_string(30 - web::Session::MAX_FLASHES));
}

TEST_F(WebTest, ConnectionsAnswerPipelinedRequestsInOrderAndHonour100Continue) {
    std::string host = "Host: " + server.host_header() + "\r\n";
    {
        // Two requests in one packet: the second must not be lost with the
        // first one's read buffer.
        RawConnection c(server.port());
        // Both requests go out in one send.
        c.send("GET /echo/item/1 HTTP/1.1\r\n" + host + "\r\nGET /echo/item/2 HTTP/1.1\r\n" + host + "\r\n");
        std::string got = c.read_until([](const std::string& s) { return s.find("\"item_id\":\"2\"") != std::string::npos; });
        // Both answers arrive, the first request's before the second's.
        EXPECT_EQ(count_of(got, "HTTP/1.1 200 OK"), 2u) << got;
        EXPECT_LT(got.find("\"item_id\":\"1\""), got.find("\"item_id\":\"2\"")) << got;
    }
    {
        // A client that waits for "100 Continue" before its body gets it.
        RawConnection c(server.port());
        std::string body = "a=1&b=two";
        c.send("POST /echo HTTP/1.1\r\n" + host + "Content-Type: application/x-www-form-urlencoded\r\n" +
               "Content-Length: " + std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n");
        // Reads only the interim response head, since the body has not been sent yet; a server
        // waiting for the body would stall this read until the five-second deadline.
        std::string got = c.read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
        // rfind with position 0 checks that the reply starts with this line.
        ASSERT_EQ(got.rfind("HTTP/1.1 100 Continue", 0), 0u) << got;
        c.send(body);
        // got still holds the 100 Continue line, since read_until keeps accumulating.
        got = c.read_until([](const std::string& s) { return s.find("\"two\"") != std::string::npos; });
        EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
        EXPECT_NE(got.find("[\"b\",\"two\"]"), std::string::npos) << got;
    }
}

TEST_F(WebTest, AStreamedPageReachesTheClientWholeAndAHangUpHalfWayHarmsNothing) {
    Reply whole = server.get("/echo/stream");
    EXPECT_EQ(whole.status, 200);
    // 16 MiB of 'x' arrive intact: 256 pieces of 64 KiB.
    EXPECT_EQ(whole.body.size(), 16u * 1024 * 1024);
    EXPECT_EQ(whole.body.find_first_not_of('x'), std::string::npos);
    for (int i = 0; i < 3; ++i) {
        RawConnection c(server.port());
        c.send("GET /echo/stream HTTP/1.1\r\nHost: " + server.host_header() + "\r\n\r\n");
        // Each client reads just over 100000 bytes, then closes the socket mid-stream when c
        // leaves scope.
        c.read_until([](const std::string& s) { return s.size() > 100000; });
    }
    // The server still answers after three abandoned streams.
    EXPECT_EQ(server.get("/echo/item/7").status, 200);
}

TEST(WebAllocator, TheProcessAllocatesThroughTheChosenAllocatorAndReleasesWhileOthersAllocate) {
    // The failure message names the allocator in use.
    EXPECT_TRUE(web::allocator_serves_malloc()) << web::allocator_name();
    // Releasing while other threads allocate and free is safe.
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    // Two threads allocate and free 200-byte strings in a loop, clearing after 500, while the main
    // thread releases memory.
    for (int t = 0; t < 2; ++t)
        busy.emplace_back([&] {
            std::vector<std::string> keep;
            while (!stop) {
                keep.emplace_back(200, 'x');
                if (keep.size() > 500) keep.clear();
            }
        });
    // Twenty rounds of both release calls run alongside the busy threads; nothing here checks
    // memory figures, only that the calls complete and the threads join.
    for (int i = 0; i < 20; ++i) {
        web::release_free_memory();
        web::release_thread_memory();
    }
    // stop is atomic, so the threads see it and leave their loops before join.
    stop = true;
    for (auto& t : busy) t.join();
}

TEST(WebLifoThreadPool, StartsWorkersOnDemandTheOneIdleLastTakesTheNextJobAndWaitingJobsAllRun) {
    // Up to four workers; none is started until a job arrives.
    web::LifoThreadPool pool(4);
    EXPECT_EQ(pool.started_workers(), 0u);
    auto all_idle = [&] {
        // Waits up to about five seconds, 1 ms at a time, for every started worker to be idle
        // again.
        for (int i = 0; i < 5000 && pool.idle_workers() < pool.started_workers(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    auto run_and_wait = [&] {
        std::promise<std::thread::id> done;
        auto id = done.get_future();
        // The job reports the id of the thread that ran it through the promise.
        pool.enqueue([&] { done.set_value(std::this_thread::get_id()); });
        auto who = id.get();
        all_idle();  // the worker is back on the idle list
        return who;
    };
    auto first = run_and_wait();
    // Because the last worker to go idle takes the next job, jobs run one after another all land
    // on the same thread and no second worker starts.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(run_and_wait(), first) << "one after another, one warm worker";
    EXPECT_EQ(pool.started_workers(), 1u);

    // A worker idle long enough hands its memory back and keeps waiting:
    // the next job still wakes it.
    std::this_thread::sleep_for(web::IDLE_BEFORE_RELEASE + std::chrono::milliseconds(300));
    // After the idle release period, the same worker still takes the next job.
    EXPECT_EQ(run_and_wait(), first);
    EXPECT_EQ(pool.started_workers(), 1u);

    // More jobs than workers: the rest wait their turn, and shutdown runs
    // whatever still waits.
    std::atomic<int> ran{0};
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    // Four jobs block on the gate and occupy all four workers; each job holds its own copy of the
    // shared_future.
    for (int i = 0; i < 4; ++i)
        pool.enqueue([&, gate] {
            gate.wait();
            ++ran;
        });
    // Six more jobs have to queue, because the pool stops at four workers.
    for (int i = 0; i < 6; ++i) pool.enqueue([&] { ++ran; });
    EXPECT_EQ(pool.started_workers(), 4u);
    release.set_value();
    // shutdown after opening the gate still runs the six queued jobs, so all 10 are counted.
    pool.shutdown();
    EXPECT_EQ(ran.load(), 10);
}

TEST(WebPlainRequest, GetsAndHeadsWithoutABodyAreReadInPlaceTheRestGoesToTheLibrary) {
    web::PlainRequest r;
    ASSERT_TRUE(web::parse_plain_request(
        "GET /a%20b?x=1&y=%C3%A9 HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nCookie:  s=1 \r\nContent-Length: 0\r\n\r\n", r));
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/a%20b?x=1&y=%C3%A9");
    EXPECT_FALSE(r.http10);
    // Header lookup ignores name case and trims the value, so '  s=1 ' reads as 's=1'; a missing
    // header gives an empty string.
    EXPECT_EQ(r.header("cookie"), "s=1");
    EXPECT_EQ(r.header("HOST"), "127.0.0.1:8000");
    EXPECT_EQ(r.header("Accept"), "");
    ASSERT_TRUE(web::parse_plain_request("HEAD / HTTP/1.0\r\n\r\n", r));
    // HTTP/1.0 is accepted and flagged.
    EXPECT_TRUE(r.http10);

    const char* library_cases[] = {
        "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n",
        "GET /x HTTP/1.1\r\nContent-Length: 3\r\n\r\n",
        "GET /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
        "GET /x HTTP/1.1\r\nExpect: 100-continue\r\n\r\n",
        "GET /x HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n",
        "GET /x HTTP/1.1\r\nX-A: 1\r\n folded\r\n\r\n",
        "GET /x HTTP/1.1\r\nNo colon\r\n\r\n",
        "GET /x HTTP/2\r\n\r\n",
        "GET x HTTP/1.1\r\n\r\n",
        "GET /x#frag HTTP/1.1\r\n\r\n",
        "GET /x  HTTP/1.1\r\n\r\n",
        "GET /x HTTP/1.1\r\nX-A: a\x01b\r\n\r\n",
        "OPTIONS * HTTP/1.1\r\n\r\n",
    };
    // Each of these returns false: a body or a request for one (Content-Length, chunked, Expect),
    // Range, a folded or colon-less header line, another HTTP version, a target not starting with
    // '/', a fragment, an extra space, a control byte, or the '*' target.
    for (const char* head : library_cases) EXPECT_FALSE(web::parse_plain_request(head, r)) << head;
}

TEST_F(WebTest, AnswersGoOutUncompressedAndPlainRequestsKeepHttpRules) {
    const std::string host = "Host: " + server.host_header() + "\r\n";
    const std::string accept = "Accept-Encoding: gzip, deflate, br\r\n";
    // The header block of a raw answer, up to the blank line.
    auto head_of = [](const std::string& s) { return s.substr(0, s.find("\r\n\r\n")); };
    {
        // A browser accepts compressed answers; on a local connection they
        // cost more to make than to send, so none is compressed: a page, a
        // form's answer (which the library writes) and a decoded path.
        RawConnection c(server.port());
        c.send("GET /echo/file/a%20b.txt?x=1 HTTP/1.1\r\n" + host + accept + "\r\n");
        // Waits for the decoded path 'a b.txt' in the echoed params.
        std::string got = c.read_until([](const std::string& s) { return s.find("a b.txt") != std::string::npos; });
        EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
        EXPECT_EQ(head_of(got).find("Content-Encoding"), std::string::npos) << got;
        // Kept-alive answers state the idle timeout, and nosniff is set on this path too.
        EXPECT_NE(head_of(got).find("Keep-Alive: timeout="), std::string::npos) << got;
        EXPECT_NE(head_of(got).find("X-Content-Type-Options: nosniff"), std::string::npos) << got;
        EXPECT_NE(got.find("[\"x\",\"1\"]"), std::string::npos) << got;

        RawConnection p(server.port());
        const std::string body = "a=" + std::string(3000, 'y');
        // A POST with a body goes through the library, and its answer is uncompressed as well.
        p.send("POST /echo HTTP/1.1\r\n" + host + accept + "Content-Type: application/x-www-form-urlencoded\r\n" +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        got = p.read_until([](const std::string& s) { return s.find("yyy\"]") != std::string::npos; });
        EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
        EXPECT_EQ(head_of(got).find("Content-Encoding"), std::string::npos) << head_of(got);
    }
    {
        // HEAD: the headers of the page, its length, no body; the next
        // answer on the connection follows at once.
        RawConnection c(server.port());
        // HEAD and then GET in one send.
        c.send("HEAD /echo/item/4 HTTP/1.1\r\n" + host + "\r\nGET /echo/item/5 HTTP/1.1\r\n" + host + "\r\n");
        std::string got = c.read_until([](const std::string& s) { return s.find("\"item_id\":\"5\"") != std::string::npos; });
        EXPECT_NE(head_of(got).find("Content-Length: "), std::string::npos) << got;
        // The GET's status line starts right after the HEAD's blank line, so the HEAD answer had
        // no body.
        EXPECT_EQ(got.find("HTTP/1.1 200 OK", got.find("\r\n\r\n")), got.find("\r\n\r\n") + 4) << got;
        // Item 4's JSON body never appears.
        EXPECT_EQ(got.find("\"item_id\":\"4\""), std::string::npos) << got;
    }
    for (const std::string& request : {"GET /echo/item/6 HTTP/1.0\r\n" + host + "\r\n",
                                       "GET /echo/item/6 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"}) {
        // Asked to close (or HTTP/1.0 without keep-alive): the answer says
        // so and the server hangs up after it.
        RawConnection c(server.port());
        c.send(request);
        // The predicate never holds, so the read ends only when the server closes or the five
        // seconds pass.
        std::string got = c.read_until([](const std::string&) { return false; });
        // The answer announces the close before the server hangs up.
        EXPECT_NE(head_of(got).find("Connection: close"), std::string::npos) << got;
        EXPECT_NE(got.find("\"item_id\":\"6\""), std::string::npos) << got;
    }
}
