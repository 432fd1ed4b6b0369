// The request and response that every page handler sees.
//
// Nothing here includes the HTTP server library: route groups work on these
// plain types, and src/web/server.cpp converts to and from the library's own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/users.hpp"

namespace wagbury::web {

class App;

// Ordered name/value pairs; a name may repeat and keeps its order.
class Params {
public:
    void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
    // The first value of `name`, or none.
    std::optional<std::string> get(std::string_view name) const;
    // The first value of `name`, or `fallback`.
    std::string get_or(std::string_view name, std::string_view fallback = "") const;
    std::vector<std::string> get_all(std::string_view name) const;
    bool has(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
    bool empty() const { return items_.empty(); }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

struct UploadedFile {
    std::string field;
    std::string filename;  // as the browser sent it; empty when no file was chosen
    std::string content_type;
    std::string content;
};

struct Flash {
    std::string category;  // success, error, warning, info
    std::string message;
};

// The signed-cookie session: the signed-in user, one-time flash messages and
// whether the cookie outlives the browser.
class Session {
public:
    std::optional<std::int64_t> user_id() const { return user_id_; }
    void set_user_id(std::optional<std::int64_t> id) {
        user_id_ = id;
        modified_ = true;
    }
    // Queues a one-time message. Only the newest few are kept, so that a
    // run of actions with no page in between cannot grow the cookie past
    // what a browser stores (it would drop the whole session).
    void flash(std::string category, std::string message) {
        flashes_.push_back({std::move(category), std::move(message)});
        if (flashes_.size() > MAX_FLASHES) flashes_.erase(flashes_.begin());
        modified_ = true;
    }
    static constexpr std::size_t MAX_FLASHES = 8;
    // Returns the pending flash messages and forgets them.
    std::vector<Flash> pop_flashes();
    const std::vector<Flash>& flashes() const { return flashes_; }
    bool permanent() const { return permanent_; }
    void set_permanent(bool p) {
        permanent_ = p;
        modified_ = true;
    }
    // Empties the session (sign-out, or before a new sign-in).
    void clear();
    bool empty() const { return !user_id_ && flashes_.empty(); }
    bool modified() const { return modified_; }

    nlohmann::json to_json() const;
    static Session from_json(const nlohmann::json& j);

private:
    std::optional<std::int64_t> user_id_;
    std::vector<Flash> flashes_;
    bool permanent_ = false;
    bool modified_ = false;
};

class Request {
public:
    std::string method;       // GET, POST, ...
    std::string path;         // decoded path, without the query
    std::string query_string; // raw text after '?'
    Params args;              // query arguments
    Params form;              // form fields (url-encoded or multipart text parts)
    std::vector<UploadedFile> files;
    std::map<std::string, std::string, std::less<>> headers;  // names in lower case
    std::map<std::string, std::string, std::less<>> path_params;
    std::string endpoint;     // the matched endpoint's name
    Session session;
    App* app = nullptr;

    // A path parameter declared <int:name>; the router already checked digits.
    std::int64_t int_param(std::string_view name) const;
    std::string param(std::string_view name) const;
    std::string header(std::string_view lower_name) const;
    // The uploaded file of a field, or none (also none for an empty choice).
    const UploadedFile* file(std::string_view field) const;

    // Per-request cache of the current user (see auth.hpp).
    std::optional<std::optional<core::User>> user_cache;
};

class Response {
public:
    int status = 200;
    std::string body;
    std::string content_type = "text/html; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    // A body written piece by piece instead of `body` (long pages): each call
    // appends the next piece to `out` and answers false once that was the
    // last. Called on the request's own thread, in order, after the headers.
    std::function<bool(std::string& out)> stream;

    Response() = default;
    Response(int s, std::string b, std::string ct = "text/html; charset=utf-8")
        : status(s), body(std::move(b)), content_type(std::move(ct)) {}

    Response& header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    static Response redirect(std::string location, int status = 302);
    static Response text(std::string body, int status = 200);
    static Response json(const nlohmann::json& body, int status = 200);
};

using Handler = std::function<Response(Request&)>;

// Escapes & < > " ' for HTML text and attribute values.
std::string html_escape(std::string_view s);
// Percent-encodes everything but unreserved characters (and '/' when `keep_slash`).
std::string url_encode(std::string_view s, bool keep_slash = false);
// The same, appended to `out`.
void append_url_encoded(std::string& out, std::string_view s, bool keep_slash = false);
// Decodes %XX and, in form encoding, '+' as a blank.
std::string url_decode(std::string_view s, bool plus_as_space);
// Parses "a=1&b=2&a=3" keeping order and repeats.
Params parse_query(std::string_view text);

}  // namespace wagbury::web
