#include "web/server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "core/db.hpp"
#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "web/allocator.hpp"
#include "web/connection.hpp"
#include "web/session.hpp"

namespace wagbury::web {

namespace {

constexpr std::size_t MAX_BODY = 64 * 1024 * 1024;

bool is_unsafe_method(const std::string& m) { return m != "GET" && m != "HEAD" && m != "OPTIONS"; }

// The request as the handlers see it, from its method, decoded path, raw
// query and headers (in the order sent; the first of a name counts).
template <typename Headers>
Request make_request(std::string method, std::string path, std::string_view query, const Headers& headers,
                     const App& app) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    if (!query.empty()) {
        r.query_string = std::string(query);
        r.args = parse_query(r.query_string);
    }
    for (const auto& [k, v] : headers) r.headers.emplace(core::to_lower(k), std::string(v));
    std::string cookie = cookie_value(r.header("cookie"), SESSION_COOKIE);
    if (!cookie.empty()) r.session = app.sessions().decode(cookie);
    return r;
}

Request convert(const httplib::Request& in, const App& app) {
    auto q = in.target.find('?');
    std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(in.target).substr(q + 1);
    return make_request(in.method, in.path, query, in.headers, app);
}

Request convert(const PlainRequest& in, const App& app) {
    std::string_view target = in.target;
    auto q = target.find('?');
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    // Decoded as the library decodes the paths of the other requests.
    std::string path = httplib::detail::decode_url(std::string(target.substr(0, q)), false);
    return make_request(std::string(in.method), std::move(path), query, in.headers, app);
}

// The headers every answer carries besides the handler's own.
constexpr std::pair<const char*, const char*> DEFAULT_HEADER = {"X-Content-Type-Options", "nosniff"};

// The answer to a request addressed to another name (a DNS-rebinding
// attempt or a proxy mix-up).
constexpr const char* MISDIRECTED_TEXT = "This server answers only to its own local address.";

// Whether an answer has a body (and so a Content-Type) at all.
bool carries_body(const Response& out) {
    return out.status != 304 && (!out.body.empty() || !out.content_type.empty() || out.stream);
}

void read_body(Request& r, const httplib::Request& in, const httplib::ContentReader& reader) {
    if (in.is_multipart_form_data()) {
        reader(
            [&](const httplib::MultipartFormData& part) {
                r.files.push_back({part.name, part.filename, part.content_type, {}});
                return true;
            },
            [&](const char* data, std::size_t len) {
                r.files.back().content.append(data, len);
                return true;
            });
        // Parts without a file name are ordinary form fields.
        std::vector<UploadedFile> files;
        for (auto& part : r.files) {
            bool is_file = !part.filename.empty() || !part.content_type.empty();
            if (is_file) files.push_back(std::move(part));
            else r.form.add(part.field, std::move(part.content));
        }
        r.files = std::move(files);
    } else {
        std::string body;
        reader([&](const char* data, std::size_t len) {
            body.append(data, len);
            return true;
        });
        std::string ct = core::to_lower(r.header("content-type"));
        if (ct.find("application/x-www-form-urlencoded") != std::string::npos) r.form = parse_query(body);
    }
}

void write_response(Response& out, const Request& req, const App& app, httplib::Response& res) {
    res.status = out.status;
    for (const auto& [k, v] : out.headers) res.headers.emplace(k, v);
    if (auto cookie = app.sessions().set_cookie_header(req.session)) res.headers.emplace("Set-Cookie", *cookie);
    if (!carries_body(out)) return;
    if (out.stream) {
        // Pieces of about this size go out as chunks while the next is made,
        // so a long page never sits whole in memory.
        res.set_chunked_content_provider(out.content_type, [next = out.stream, buffer = std::string()](
                                                               std::size_t, httplib::DataSink& sink) mutable {
            const bool more = next_piece(next, buffer);
            if (!buffer.empty() && !sink.write(buffer.data(), buffer.size())) return false;
            if (!more) sink.done();
            return true;
        });
        return;
    }
    // The page goes out as it is, moved rather than copied. Given as a body
    // the library would compress it for a browser that accepts that: on a
    // loopback connection that costs far more than sending it (a quarter of
    // a second for a month's calendar), so it is handed over as content of
    // a known length, which the library sends unchanged.
    if (out.body.empty()) {
        res.set_header("Content-Type", out.content_type);
        return;
    }
    auto body = std::make_shared<std::string>(std::move(out.body));
    const std::size_t length = body->size();
    res.set_content_provider(length, out.content_type,
                             [body](std::size_t offset, std::size_t size, httplib::DataSink& sink) {
                                 return sink.write(body->data() + offset, std::min(size, body->size() - offset));
                             });
}

// The answer to a plain request (see connection.hpp): as write_response,
// for the connection to write itself.
PlainResponse plain_response(Response& out, const Request& req, const App& app) {
    PlainResponse res;
    res.status = out.status;
    res.headers.reserve(out.headers.size() + 3);
    res.headers.emplace_back(DEFAULT_HEADER.first, DEFAULT_HEADER.second);
    for (auto& h : out.headers) res.headers.push_back(std::move(h));
    if (auto cookie = app.sessions().set_cookie_header(req.session)) res.headers.emplace_back("Set-Cookie", *cookie);
    if (!carries_body(out)) return res;
    res.headers.emplace_back("Content-Type", std::move(out.content_type));
    if (out.stream) res.stream = std::move(out.stream);
    else res.body = std::move(out.body);
    return res;
}

}  // namespace

// After a busy spell the program gives back what it only needed while
// busy: the idle database connections with their page caches, and the
// memory the allocator still holds for finished requests. It waits for this
// long without a request first, so a burst of clicks keeps its warm caches.
constexpr auto QUIET_BEFORE_TRIM = std::chrono::milliseconds(1500);
// The janitor looks every half quiet time; the idle workers release their
// heaps after it is done.
static_assert(QUIET_BEFORE_TRIM * 3 / 2 < IDLE_BEFORE_RELEASE);

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Server::Impl {
    App& app;
    LocalHttpServer http;
    int socket_fd = -1;
    std::atomic<bool> listening{false};
    std::atomic<bool> stop_requested{false};
    std::atomic<std::int64_t> last_request_ms{0};
    std::atomic<bool> trimmed{true};
    std::mutex janitor_mutex;
    std::condition_variable janitor_wake;
    bool janitor_stop = false;
    explicit Impl(App& a) : app(a) {}

    void janitor() {
        std::unique_lock lock(janitor_mutex);
        while (!janitor_stop) {
            janitor_wake.wait_for(lock, QUIET_BEFORE_TRIM / 2);
            if (janitor_stop || trimmed.load()) continue;
            if (now_ms() - last_request_ms.load() < QUIET_BEFORE_TRIM.count()) continue;
            trimmed = true;
            core::close_idle_connections();
            release_free_memory();
        }
    }

    void handle(const httplib::Request& in, httplib::Response& res, const httplib::ContentReader* reader) {
        last_request_ms = now_ms();
        trimmed = false;
        Request req = convert(in, app);
        try {
            if (reader) read_body(req, in, *reader);
        } catch (const std::exception&) {
            res.status = 400;
            res.set_content("Bad request", "text/plain");
            return;
        }
        Response out = app.dispatch(req);
        write_response(out, req, app, res);
    }

    PlainResponse handle_plain(const PlainRequest& in) {
        last_request_ms = now_ms();
        trimmed = false;
        // As the pre-routing check of the other requests.
        if (!app.is_own_host(in.header("Host"))) {
            Response refused(421, MISDIRECTED_TEXT, "text/plain; charset=utf-8");
            return plain_response(refused, Request{}, app);
        }
        Request req = convert(in, app);
        Response out = app.dispatch(req);
        return plain_response(out, req, app);
    }
};

Server::Server(App& app) : impl_(std::make_unique<Impl>(app)) {
    tune_allocator();
    auto& http = impl_->http;
    http.new_task_queue = [] { return new LifoThreadPool(WORKER_THREADS); };
    http.set_tcp_nodelay(true);
    http.set_keep_alive_max_count(100000);
    http.set_keep_alive_timeout(5);
    http.set_payload_max_length(MAX_BODY);
    http.set_default_headers({{DEFAULT_HEADER.first, DEFAULT_HEADER.second}});
    http.plain_handler = [this](const PlainRequest& in) { return impl_->handle_plain(in); };
    http.set_socket_options([this](socket_t sock) {
        // Reuse the address after a restart, but never share a port with a
        // live server (no SO_REUSEPORT).
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        impl_->socket_fd = sock;
    });

    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // A page addressed to another name is a DNS-rebinding attempt (or a
        // proxy mix-up): refuse it before anything runs.
        if (!impl_->app.is_own_host(req.get_header_value("Host"))) {
            res.status = 421;
            res.set_content(MISDIRECTED_TEXT, "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        // A state-changing request from another site is refused before its
        // body is read.
        if (is_unsafe_method(req.method)) {
            std::string site = core::to_lower(req.get_header_value("Sec-Fetch-Site"));
            bool cross = site == "cross-site" || site == "same-site";
            bool foreign_origin = req.has_header("Origin") && !impl_->app.is_own_origin(req.get_header_value("Origin"));
            if (cross || foreign_origin) {
                res.status = 403;
                res.set_content("Requests from other sites are not accepted.", "text/plain; charset=utf-8");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    auto plain = [this](const httplib::Request& in, httplib::Response& res) { impl_->handle(in, res, nullptr); };
    auto with_body = [this](const httplib::Request& in, httplib::Response& res, const httplib::ContentReader& reader) {
        impl_->handle(in, res, &reader);
    };
    http.Get(".*", plain);
    http.Options(".*", plain);
    http.Post(".*", with_body);
    http.Put(".*", with_body);
    http.Patch(".*", with_body);
    http.Delete(".*", with_body);
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("Internal server error", "text/plain");
    });
}

Server::~Server() = default;

int Server::bind(const std::string& host, int port) {
    auto& http = impl_->http;
    int bound = port;
    if (port == 0) {
        bound = http.bind_to_any_port(host);
        if (bound < 0) throw std::runtime_error("cannot bind " + host);
    } else if (!http.bind_to_port(host, port)) {
        throw std::runtime_error("cannot bind " + host + ":" + std::to_string(port));
    }
    // The library listens with a backlog of 5; widen it so a burst of
    // connections from several windows is not held back.
    if (impl_->socket_fd >= 0) ::listen(impl_->socket_fd, LISTEN_BACKLOG);
    impl_->app.set_listen_address(host, bound);
    return bound;
}

void Server::listen() {
    {
        std::lock_guard lock(impl_->janitor_mutex);
        impl_->janitor_stop = false;
    }
    std::thread janitor([this] { impl_->janitor(); });
    impl_->listening = true;
    if (!impl_->stop_requested) impl_->http.listen_after_bind();
    impl_->listening = false;
    {
        std::lock_guard lock(impl_->janitor_mutex);
        impl_->janitor_stop = true;
    }
    impl_->janitor_wake.notify_all();
    janitor.join();
}

void Server::stop() {
    // The library ignores stop() until its accept loop runs; a stop that
    // comes between bind() and that moment waits for it (briefly) instead
    // of being lost.
    impl_->stop_requested = true;
    for (int i = 0; i < 5000 && impl_->listening && !impl_->http.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    impl_->http.stop();
}

}  // namespace wagbury::web
