// Test helpers: a temporary data folder, and the whole application served
// on a free loopback port with a small client that keeps the session cookie.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "web/app.hpp"
#include "web/server.hpp"

namespace wagbury::testing {

// A text as the templates write it into a page, escaped character by
// character: the plain reference the pages and the escaper are checked
// against.
std::string escaped(std::string_view text);

// Sets an environment variable for one scope (null: unsets it) and puts
// the old value back at the end.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A fresh folder under the system's temp folder, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Points WAGBURY_DATA_DIR (and the database path) at a temp folder.
class TempDataDir {
public:
    TempDataDir();
    ~TempDataDir();
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path db() const { return dir_.path() / "crm.db"; }

private:
    TempDir dir_;
    std::string old_;
    bool had_old_ = false;
};

struct Reply {
    int status = 0;
    std::string body;
    httplib::Headers headers;
    std::string header(const std::string& name) const;
    std::string location() const { return header("Location"); }
};

// The application, loaded as the launcher loads it, on 127.0.0.1:<free port>.
class TestServer {
public:
    // Loads the app in the current data folder (see TempDataDir); `extra`
    // may register test-only endpoints before the server starts.
    explicit TestServer(const std::function<void(web::App&)>& extra = {});
    ~TestServer();

    int port() const { return port_; }
    std::string host_header() const { return "127.0.0.1:" + std::to_string(port_); }
    web::App& app() { return *app_; }

    // Requests carry the session cookie from earlier replies.
    Reply get(const std::string& target, const httplib::Headers& extra = {});
    Reply post(const std::string& target, const std::vector<std::pair<std::string, std::string>>& form,
               const httplib::Headers& extra = {});
    Reply post_multipart(const std::string& target, const httplib::MultipartFormDataItems& items,
                         const httplib::Headers& extra = {});
    Reply request(const std::string& method, const std::string& target, const std::string& body,
                  const std::string& content_type, const httplib::Headers& extra);
    void clear_cookies() { cookie_.clear(); }
    const std::string& cookie() const { return cookie_; }
    void set_cookie(std::string value) { cookie_ = std::move(value); }

    // Signs in as the seeded administrator through the sign-in page.
    void sign_in_admin();

private:
    Reply finish(httplib::Result& r);
    std::unique_ptr<web::App> app_;
    std::unique_ptr<web::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::string cookie_;
    std::unique_ptr<httplib::Client> client_;
};

// Form-encodes pairs ("a=1&b=2").
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& form);

}  // namespace wagbury::testing
