/*
 * Runs the application for tests: scoped environment variables, a randomly named temp folder, and
 * a data folder that also moves the database path. TestServer builds the app, lets the caller add
 * routes, then listens on its own thread and waits for the port before any request. Every request
 * goes through request and finish, so each reply's session cookie is sent with the next request
 * until a reply expires it.
 */
#include "support/test_server.hpp"

#include <cstdlib>
#include <random>

#include "app/wagburycrm.hpp"
#include "core/db.hpp"
#include "launcher/launcher.hpp"
#include "web/http.hpp"
#include "web/session.hpp"

namespace fs = std::filesystem;

namespace wagbury::testing {

// Escapes one character at a time, so an ampersand is always escaped again: "a<b & c" gives
// "a&lt;b &amp; c", and "&lt;" gives "&amp;lt;".
std::string escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// The old value is read before the change so the destructor can put it back; a null value unsets
// the variable.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
}

// Tries up to 100 random names. create_directory returns false for a name already taken, and the
// error_code keeps it from throwing, so it throws only after every attempt has failed.
TempDir::TempDir() {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        fs::path p = fs::temp_directory_path() / ("wagbury-test-" + std::to_string(rd()));
        std::error_code ec;
        if (fs::create_directory(p, ec)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("cannot make a temp folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// dir_ is built before this body runs, so both the variable and the database path point at a
// folder that already exists.
TempDataDir::TempDataDir() {
    if (const char* v = std::getenv("WAGBURY_DATA_DIR")) {
        old_ = v;
        had_old_ = true;
    }
    ::setenv("WAGBURY_DATA_DIR", dir_.path().c_str(), 1);
    core::set_db_path(dir_.path() / "crm.db");
}

TempDataDir::~TempDataDir() {
    if (had_old_) ::setenv("WAGBURY_DATA_DIR", old_.c_str(), 1);
    else ::unsetenv("WAGBURY_DATA_DIR");
}

std::string Reply::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

// Overwrite flag 0: a value already in the environment is kept.
TestServer::TestServer(const std::function<void(web::App&)>& extra) {
    ::setenv("ADMIN_PASSWORD", "test-admin-password", 0);
    app_ = app::create_app();
    if (extra) extra(*app_);
    server_ = std::make_unique<web::Server>(*app_);
    // Port 0 lets the system pick a free port; the number returned is the one the client and
    // host_header use.
    port_ = server_->bind("127.0.0.1", 0);
    thread_ = std::thread([this] { server_->listen(); });
    // listen runs on another thread, so the constructor waits up to ten seconds for the port to
    // answer before it sends any request.
    if (!launcher::_wait_for_server("127.0.0.1", port_, std::chrono::seconds(10)))
        throw std::runtime_error("test server did not start");
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(30, 0);
}

TestServer::~TestServer() {
    // stop must come before join, because the thread ends only when listen returns.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& form) {
    std::string out;
    for (const auto& [k, v] : form) {
        if (!out.empty()) out += '&';
        out += web::url_encode(k) + "=" + web::url_encode(v);
    }
    return out;
}

Reply TestServer::finish(httplib::Result& r) {
    if (!r) throw std::runtime_error("request failed: " + httplib::to_string(r.error()));
    Reply reply{r->status, r->body, r->headers};
    // Walks the consecutive Set-Cookie entries and keeps only the session cookie. For "<name>=abc;
    // Path=/" the value is "abc"; an entry with Max-Age=0 empties the stored cookie, so later
    // requests send none.
    for (auto it = r->headers.find("Set-Cookie"); it != r->headers.end() && it->first == "Set-Cookie"; ++it) {
        const std::string& v = it->second;
        std::string prefix = std::string(web::SESSION_COOKIE) + "=";
        if (v.rfind(prefix, 0) != 0) continue;
        std::string value = v.substr(prefix.size(), v.find(';') - prefix.size());
        cookie_ = (v.find("Max-Age=0") != std::string::npos) ? std::string() : value;
    }
    return reply;
}

Reply TestServer::request(const std::string& method, const std::string& target, const std::string& body,
                          const std::string& content_type, const httplib::Headers& extra) {
    httplib::Request req;
    req.method = method;
    req.path = target;
    req.headers = extra;
    if (!cookie_.empty()) req.headers.emplace("Cookie", std::string(web::SESSION_COOKIE) + "=" + cookie_);
    // A body is attached only with a content type, so get sends none.
    if (!content_type.empty()) {
        req.headers.emplace("Content-Type", content_type);
        req.body = body;
    }
    auto r = client_->send(req);
    return finish(r);
}

Reply TestServer::get(const std::string& target, const httplib::Headers& extra) {
    return request("GET", target, "", "", extra);
}

Reply TestServer::post(const std::string& target, const std::vector<std::pair<std::string, std::string>>& form,
                       const httplib::Headers& extra) {
    return request("POST", target, form_encode(form), "application/x-www-form-urlencoded", extra);
}

Reply TestServer::post_multipart(const std::string& target, const httplib::MultipartFormDataItems& items,
                                 const httplib::Headers& extra) {
    // The body is built by hand with a fixed boundary. Each part opens with the delimiter, names
    // the field, optionally a file name and type, then a blank line and the content; a delimiter
    // ending in two dashes closes it.
    std::string boundary = "----wagburytestboundary7MA4YWxkTrZu0gW";
    std::string body;
    for (const auto& item : items) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + item.name + "\"";
        if (!item.filename.empty()) body += "; filename=\"" + item.filename + "\"";
        body += "\r\n";
        if (!item.content_type.empty()) body += "Content-Type: " + item.content_type + "\r\n";
        body += "\r\n" + item.content + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return request("POST", target, body, "multipart/form-data; boundary=" + boundary, extra);
}

void TestServer::sign_in_admin() {
    // Only a 302 counts as success; finish has already stored the session cookie from that reply.
    auto r = post("/login", {{"username", "admin"}, {"password", "test-admin-password"}});
    if (r.status != 302) throw std::runtime_error("sign-in failed with status " + std::to_string(r.status));
}

}  // namespace wagbury::testing
