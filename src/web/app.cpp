/*
 * Runs the web application. Every endpoint goes into one router, either the built-in static route
 * or a route added through a group, whose before-hooks wrap each handler. dispatch matches a
 * request, answers 404 or 405 itself, and otherwise runs the handler, turning any exception into a
 * 500 page. Pages render after add_frame has let each provider add to the context and has taken
 * the session's flashes where the template shows them. The shorthands at the end reach the app
 * through req.app, which dispatch sets.
 */
#include "web/app.hpp"

#include "core/db.hpp"

#include <exception>

#include <fmt/format.h>

#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "web/static_files.hpp"

namespace wagbury::web {

// Every template is loaded up front, and the endpoint "static" is registered before any group; its
// handler keeps its own copy of static_dir.
App::App(AppConfig config) : config_(std::move(config)), sessions_(config_.session_key) {
    templates_.load(config_.templates_dir);
    Endpoint st;
    st.name = "static";
    st.pattern = "/static/<path:filename>";
    st.methods = {"GET"};
    st.handler = [dir = config_.static_dir](Request& req) { return serve_static(req, dir, req.param("filename")); };
    router_.add(std::move(st));
}

App::Group App::group(std::string name, std::string prefix) { return Group(*this, std::move(name), std::move(prefix)); }

App::Group& App::Group::route(std::string_view handler_name, std::string_view path, std::vector<std::string> methods,
                              Handler h) {
    Endpoint e;
    // Endpoint names are "<group>.<handler>", the form url_for and redirect_to take, e.g.
    // "users.edit_user".
    e.name = name_ + "." + std::string(handler_name);
    e.pattern = prefix_ + std::string(path);
    // A group root drops the trailing slash: prefix "/reports" with path "/" gives "/reports", not
    // "/reports/".
    if (e.pattern.size() > 1 && prefix_.size() && path == "/") e.pattern = prefix_;
    e.methods = std::move(methods);
    // The wrapper shares the group's hook list rather than copying its entries, so hooks added
    // later with before() also guard routes added earlier.
    auto hooks = shared_hooks_;
    e.handler = [hooks, h = std::move(h)](Request& req) -> Response {
        // Hooks run in the order added; the first that gives a response ends the request before
        // the handler runs.
        for (const auto& hook : *hooks)
            if (auto r = hook(req)) return *r;
        return h(req);
    };
    app_.router_.add(std::move(e));
    return *this;
}

App::Group& App::Group::before(std::function<std::optional<Response>(Request&)> hook) {
    shared_hooks_->push_back(std::move(hook));
    return *this;
}

std::string App::url_for(std::string_view endpoint, const std::map<std::string, std::string>& params) const {
    return router_.build(endpoint, params);
}

void App::add_frame(Request& req, std::string_view template_name, nlohmann::json& ctx) {
    if (!ctx.is_object()) ctx = nlohmann::json::object();
    // This is asked before the providers run. Flashes are popped only when the template shows
    // them, so a page without them leaves them queued for the next page, and any "flashes" key a
    // provider set is replaced.
    bool flashes_wanted = templates_.uses_flashes(template_name);
    for (const auto& provider : providers_) provider(req, ctx);
    if (flashes_wanted) {
        auto& list = ctx["flashes"] = nlohmann::json::array();
        for (const auto& f : req.session.pop_flashes()) list.push_back({{"category", f.category}, {"message", f.message}});
    }
}

Response App::render_list(Request& req, std::string_view template_name, std::string_view list,
                          const std::vector<std::string>& fields, nlohmann::json ctx, RowSource next_row) {
    add_frame(req, template_name, ctx);
    auto page = templates_.render_list(template_name, list, fields, ctx, [this](std::string_view e, const auto& p) {
        return url_for(e, p);
    });
    // Rows are gathered into pieces of about this size before they go out.
    constexpr std::size_t PIECE = 64 * 1024;
    struct State {
        Templates::ListPage page;
        RowSource next_row;
        std::vector<std::string> values;
        int phase = 0;  // 0 head, 1 rows, 2 tail
    };
    // The state is shared so the stream callback, which may be copied and is called many times,
    // keeps the page and the row source alive between calls.
    auto state = std::make_shared<State>(State{std::move(page), std::move(next_row), {}, 0});
    state->values.resize(fields.size());
    if (!state->page.row) state->next_row = nullptr;  // no place for rows: none are read

    Response r;
    // Each call appends to out until it holds about PIECE bytes, returning true while more follows
    // and false once the tail is written; a single row may carry it past PIECE.
    r.stream = [state](std::string& out) {
        if (state->phase == 0) {
            out += state->page.head;
            state->phase = state->next_row ? 1 : 2;
        }
        while (state->phase == 1 && out.size() < PIECE) {
            // Cleared each time so a field the source leaves unset renders empty rather than
            // repeating the previous row.
            for (auto& v : state->values) v.clear();
            if (!state->next_row(state->values)) {
                state->next_row = nullptr;  // lets go of the rows' snapshot now
                state->phase = 2;
                break;
            }
            state->page.row->render(state->values, out);
        }
        if (state->phase == 2) {
            out += state->page.tail;
            state->phase = 3;
            return false;
        }
        return true;
    };
    return r;
}

std::shared_ptr<const RowTemplate> App::fragment(std::string_view template_name, std::string_view section,
                                                const std::vector<std::string>& fields) {
    return templates_.fragment(template_name, section, fields,
                               [this](std::string_view e, const auto& p) { return url_for(e, p); });
}

Response App::render(Request& req, std::string_view template_name, nlohmann::json ctx, int status) {
    add_frame(req, template_name, ctx);
    std::string body = templates_.render(template_name, ctx, [this](std::string_view e, const auto& p) {
        return url_for(e, p);
    });
    return Response(status, std::move(body));
}

Response App::error_page(Request& req, int status, std::string_view detail) {
    static const std::map<int, std::string> titles = {
        {400, "Bad request"}, {403, "Forbidden"}, {404, "Page not found"},
        {405, "Method not allowed"}, {500, "Something went wrong"}};
    // A status with its own template renders it, e.g. 404 uses "404.html" titled "Page not found";
    // statuses missing from the table are titled "Error".
    std::string tmpl = fmt::format("{}.html", status);
    std::string title = titles.count(status) ? titles.at(status) : "Error";
    if (templates_.has(tmpl)) {
        try {
            nlohmann::json ctx = {{"page_title", title}, {"method", req.method}, {"path", req.path}};
            if (!detail.empty() && core::is_debug_mode()) ctx["error_detail"] = std::string(detail);
            return render(req, tmpl, ctx, status);
        } catch (const std::exception& e) {
            // The frame itself failed (a broken database, say): fall through
            // to the plain page below.
            core::debug_log("error page {} could not be rendered: {}", status, e.what());
        }
    }
    // The fallback needs no template or frame; title and detail are HTML-escaped.
    std::string body = fmt::format(
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>{0}</title></head>"
        "<body style=\"font-family:sans-serif;margin:3em\"><h1>{0}</h1><p><a href=\"/\">Back to the start page</a></p>{1}"
        "</body></html>",
        html_escape(title),
        (!detail.empty() && core::is_debug_mode()) ? "<pre>" + html_escape(detail) + "</pre>" : std::string());
    return Response(status, body);
}

Response App::dispatch(Request& req) {
    req.app = this;
    // The request's reads (the user, the page, the frame) share one
    // connection and snapshot; it ends before the response goes out.
    core::SharedReads reads;
    auto result = router_.match(req.method, req.path);
    // No match at all is 404; a path that matches only under other methods is 405.
    if (!result.allowed) {
        if (result.path_matched) {
            Response r = error_page(req, 405);
            std::string allow;
            for (const auto& m : result.methods) allow += (allow.empty() ? "" : ", ") + m;
            // HEAD is advertised wherever GET is, e.g. methods GET and POST give "GET, POST,
            // HEAD".
            if (allow.find("GET") != std::string::npos) allow += ", HEAD";
            r.header("Allow", allow);
            return r;
        }
        return error_page(req, 404);
    }
    req.endpoint = result.allowed->endpoint->name;
    req.path_params = std::move(result.allowed->params);
    // The session is copied before the handler so that on failure every change the attempt made,
    // flashes included, is undone.
    Session before = req.session;
    try {
        return result.allowed->endpoint->handler(req);
    } catch (const std::exception& e) {
        // The handler's unit of work has rolled back already (its scope
        // unwound). Flashes it queued belong to the failed attempt.
        req.session = before;
        std::fprintf(stderr, "[ERROR] %s %s failed: %s\n", req.method.c_str(), req.path.c_str(), e.what());
        return error_page(req, 500, e.what());
    }
}

void App::set_listen_address(std::string host, int port) {
    // The host is kept lowercased to match is_own_host, which lowercases the Host header too; the
    // port is read there with load().
    extra_host_ = core::to_lower(host);
    port_.store(port);
}

bool App::is_own_host(std::string_view host_header) const {
    std::string h = core::to_lower(core::trim(host_header));
    int port = port_.load();
    std::string suffix = ":" + std::to_string(port);
    std::string name;
    // The Host header must end in ":<port>", except that with port 80 a name without a port is
    // accepted; e.g. on port 8080 "LocalHost:8080" passes and "localhost" fails.
    if (h.size() > suffix.size() && h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0)
        name = h.substr(0, h.size() - suffix.size());
    else if (port == 80 && h.find(':') == std::string::npos)
        name = h;  // browsers leave out the default port
    else if (port == 80 && h == "[::1]")
        name = h;
    else
        return false;
    if (name == "127.0.0.1" || name == "localhost" || name == "[::1]") return true;
    if (extra_host_.empty()) return false;
    // An IPv6 listen address is bracketed to match the Host form, e.g. "fe80::1" compares as
    // "[fe80::1]".
    std::string extra = extra_host_.find(':') != std::string::npos && extra_host_.front() != '[' ? "[" + extra_host_ + "]"
                                                                                                   : extra_host_;
    return name == extra;
}

bool App::is_own_origin(std::string_view origin) const {
    constexpr std::string_view scheme = "http://";
    if (!core::starts_with(origin, scheme)) return false;
    std::string_view rest = origin.substr(scheme.size());
    if (rest.find('/') != std::string_view::npos) return false;
    return is_own_host(rest);
}

// ---------------------------------------------------------------- shorthands

void flash(Request& req, std::string message, std::string category) {
    req.session.flash(std::move(category), std::move(message));
}

std::string url_for(Request& req, std::string_view endpoint, const std::map<std::string, std::string>& params) {
    return req.app->url_for(endpoint, params);
}

Response redirect_to(Request& req, std::string_view endpoint, const std::map<std::string, std::string>& params) {
    return Response::redirect(url_for(req, endpoint, params));
}

Response render(Request& req, std::string_view template_name, nlohmann::json ctx, int status) {
    return req.app->render(req, template_name, std::move(ctx), status);
}

}  // namespace wagbury::web
