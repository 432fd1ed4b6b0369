// The web application object: named endpoints, templates, the session
// cookie, page-frame context providers and error pages. The HTTP server in
// server.cpp feeds it requests; route groups register their endpoints on it.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/http.hpp"
#include "web/router.hpp"
#include "web/session.hpp"
#include "web/templates.hpp"

namespace wagbury::web {

// Adds variables to the context of every page rendered from a template.
using ContextProvider = std::function<void(Request&, nlohmann::json&)>;

struct AppConfig {
    std::filesystem::path templates_dir;
    std::filesystem::path static_dir;
    std::vector<unsigned char> session_key;  // 32 bytes
};

class App {
public:
    explicit App(AppConfig config);

    // Registers a route group's endpoints under "<group>.<handler>".
    class Group {
    public:
        Group(App& app, std::string name, std::string prefix) : app_(app), name_(std::move(name)), prefix_(std::move(prefix)) {}
        // `methods` such as {"GET", "POST"}; `path` with <int:x>, <x>, <path:x>.
        Group& route(std::string_view handler_name, std::string_view path, std::vector<std::string> methods, Handler h);
        Group& get(std::string_view handler_name, std::string_view path, Handler h) {
            return route(handler_name, path, {"GET"}, std::move(h));
        }
        Group& post(std::string_view handler_name, std::string_view path, Handler h) {
            return route(handler_name, path, {"POST"}, std::move(h));
        }
        // Runs before every handler of this group (e.g. the diagnostic gate);
        // a returned response short-circuits the handler.
        Group& before(std::function<std::optional<Response>(Request&)> hook);
        const std::string& name() const { return name_; }

    private:
        App& app_;
        std::string name_;
        std::string prefix_;
        std::shared_ptr<std::vector<std::function<std::optional<Response>(Request&)>>> shared_hooks_ =
            std::make_shared<std::vector<std::function<std::optional<Response>(Request&)>>>();
    };

    Group group(std::string name, std::string prefix = "");

    const Router& router() const { return router_; }
    Templates& templates() { return templates_; }
    const SessionCodec& sessions() const { return sessions_; }
    const AppConfig& config() const { return config_; }

    void add_context_provider(ContextProvider p) { providers_.push_back(std::move(p)); }

    // The address of an endpoint; parameters that the path does not use go
    // into the query string. Throws std::invalid_argument for an unknown
    // endpoint or a missing path parameter.
    std::string url_for(std::string_view endpoint, const std::map<std::string, std::string>& params = {}) const;
    bool has_endpoint(std::string_view endpoint) const { return router_.find(endpoint) != nullptr; }

    // Renders a template with the page frame added; status as given.
    Response render(Request& req, std::string_view template_name, nlohmann::json ctx, int status = 200);

    // The markup of one repeated piece of a page (a calendar entry, a visit
    // on the home page), compiled once from the body of the template's
    // `{{#section}}...{{/section}}` as a row template over `fields`. The
    // handler writes the pieces itself and hands the page the result as
    // raw HTML; the section is never switched on by the page's context.
    std::shared_ptr<const RowTemplate> fragment(std::string_view template_name, std::string_view section,
                                                const std::vector<std::string>& fields);

    // Like render, for a page with one long list (the template's
    // `{{#list}}...{{/list}}` section): the rows are written out as
    // `next_row` gives them, never gathered first. `next_row` fills one text
    // per name of `fields` and answers false when there are no more; it is
    // dropped (with any snapshot it holds) once the page is out or the
    // reader went away.
    using RowSource = std::function<bool(std::vector<std::string>& values)>;
    Response render_list(Request& req, std::string_view template_name, std::string_view list,
                         const std::vector<std::string>& fields, nlohmann::json ctx, RowSource next_row);

    // Handles a parsed request: routing, 404/405, handler failures (500).
    Response dispatch(Request& req);

    // The error page for `status` (404, 405, 500, ...).
    Response error_page(Request& req, int status, std::string_view detail = "");

    // The names the server answers to besides the loopback ones, and the
    // port it listens on (set by the server once bound).
    void set_listen_address(std::string host, int port);
    int port() const { return port_.load(); }
    // True when `host_header` names this server ("127.0.0.1:5000", ...).
    bool is_own_host(std::string_view host_header) const;
    // True when `origin` ("http://127.0.0.1:5000") is this server.
    bool is_own_origin(std::string_view origin) const;

private:
    friend class Group;
    // The frame's variables and, when the template shows them, the flashes.
    void add_frame(Request& req, std::string_view template_name, nlohmann::json& ctx);

    AppConfig config_;
    Router router_;
    Templates templates_;
    SessionCodec sessions_;
    std::vector<ContextProvider> providers_;
    std::string extra_host_;
    std::atomic<int> port_{0};
};

// Shorthands for handlers.
void flash(Request& req, std::string message, std::string category = "info");
Response redirect_to(Request& req, std::string_view endpoint, const std::map<std::string, std::string>& params = {});
std::string url_for(Request& req, std::string_view endpoint, const std::map<std::string, std::string>& params = {});
Response render(Request& req, std::string_view template_name, nlohmann::json ctx = nlohmann::json::object(),
                int status = 200);

}  // namespace wagbury::web
