/*
 * Implements the plain request and response types that handlers see: ordered parameter lists
 * searched linearly, the cookie session's conversion to and from JSON, lookups on a request's path
 * parameters, headers and uploads, response shortcuts, and the percent-encoding helpers.
 * parse_query splits on '&' and '=' and runs each side through url_decode, so names and values
 * follow the same decoding rules. Every Session mutator sets the flag that modified() reports.
 */
#include "web/http.hpp"

#include <stdexcept>

#include "web/row_template.hpp"

namespace wagbury::web {

// ---------------------------------------------------------------- Params

std::optional<std::string> Params::get(std::string_view name) const {
    // A linear scan in which the first value added wins: after "a=1&a=3", get("a") is "1".
    for (const auto& [k, v] : items_)
        if (k == name) return v;
    return std::nullopt;
}

std::string Params::get_or(std::string_view name, std::string_view fallback) const {
    auto v = get(name);
    return v ? *v : std::string(fallback);
}

// Values come back in the order they were added; an absent name gives an empty vector.
std::vector<std::string> Params::get_all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : items_)
        if (k == name) out.push_back(v);
    return out;
}

bool Params::has(std::string_view name) const { return get(name).has_value(); }

// ---------------------------------------------------------------- Session

std::vector<Flash> Session::pop_flashes() {
    // The swap leaves flashes_ empty without copying. modified_ is set only when something was
    // taken, so popping an empty queue leaves modified() false.
    std::vector<Flash> out;
    out.swap(flashes_);
    if (!out.empty()) modified_ = true;
    return out;
}

void Session::clear() {
    user_id_.reset();
    flashes_.clear();
    permanent_ = false;
    // Set even when the session was already empty.
    modified_ = true;
}

nlohmann::json Session::to_json() const {
    // Only fields that hold something are written, so an empty session becomes {}. Each flash
    // becomes a two-element array [category, message], the shape from_json reads back.
    nlohmann::json j = nlohmann::json::object();
    if (user_id_) j["user_id"] = *user_id_;
    if (!flashes_.empty()) {
        auto& list = j["_flashes"] = nlohmann::json::array();
        for (const auto& f : flashes_) list.push_back({f.category, f.message});
    }
    if (permanent_) j["_permanent"] = true;
    return j;
}

Session Session::from_json(const nlohmann::json& j) {
    // Accepts a cookie of any shape: a field of the wrong type is ignored, and so is any flash
    // that is not exactly two strings. The members are assigned directly, so modified() stays
    // false.
    Session s;
    if (auto it = j.find("user_id"); it != j.end() && it->is_number_integer()) s.user_id_ = it->get<std::int64_t>();
    if (auto it = j.find("_flashes"); it != j.end() && it->is_array()) {
        for (const auto& f : *it)
            if (f.is_array() && f.size() == 2 && f[0].is_string() && f[1].is_string())
                s.flashes_.push_back({f[0].get<std::string>(), f[1].get<std::string>()});
    }
    if (auto it = j.find("_permanent"); it != j.end() && it->is_boolean()) s.permanent_ = it->get<bool>();
    return s;
}

// ---------------------------------------------------------------- Request

std::int64_t Request::int_param(std::string_view name) const {
    auto it = path_params.find(name);
    if (it == path_params.end()) throw std::invalid_argument("no path parameter " + std::string(name));
    try {
        // Digits too long for 64 bits, such as "99999999999999999999", make stoll throw
        // out_of_range, which is caught below.
        return std::stoll(it->second);
    } catch (const std::out_of_range&) {
        // Digits beyond 64 bits name no row; -1 matches nothing.
        return -1;
    }
}

std::string Request::param(std::string_view name) const {
    auto it = path_params.find(name);
    // An absent parameter reads as "", the same as an empty one; header() behaves the same way.
    return it == path_params.end() ? std::string() : it->second;
}

std::string Request::header(std::string_view lower_name) const {
    // The transparent comparator looks up a string_view without building a string. The match is
    // exact, so the name must already be lower case.
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

const UploadedFile* Request::file(std::string_view field) const {
    // The first entry of the field that has a filename; entries with an empty filename are passed
    // over.
    for (const auto& f : files)
        if (f.field == field && !f.filename.empty()) return &f;
    return nullptr;
}

// ---------------------------------------------------------------- Response

Response Response::redirect(std::string location, int status) {
    // The body is empty, the content type stays the default HTML one, and only Location is added.
    Response r(status, "");
    r.header("Location", std::move(location));
    return r;
}

Response Response::text(std::string body, int status) {
    return Response(status, std::move(body), "text/plain; charset=utf-8");
}

Response Response::json(const nlohmann::json& body, int status) {
    return Response(status, body.dump(), "application/json");
}

// ---------------------------------------------------------------- encoding

std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 16);
    append_escaped(out, s);
    return out;
}

std::string url_encode(std::string_view s, bool keep_slash) {
    std::string out;
    append_url_encoded(out, s, keep_slash);
    return out;
}

void append_url_encoded(std::string& out, std::string_view s, bool keep_slash) {
    // Every byte outside the unreserved set becomes '%' and two upper-case hex digits, high nibble
    // first: a space gives "%20", and '/' gives "%2F" unless keep_slash is set. A multi-byte UTF-8
    // character is encoded byte by byte.
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : s) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '.' || c == '~' || (keep_slash && c == '/');
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

std::string url_decode(std::string_view s, bool plus_as_space) {
    auto hexval = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    // With plus_as_space, "a%2Fb+c" gives "a/b c"; without it, it gives "a/b+c".
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+' && plus_as_space) {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
            // Reached only when two hex digits follow the '%'. Otherwise the '%' is copied as is,
            // so "100%" and "%zz" come through unchanged.
            out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

Params parse_query(std::string_view text) {
    Params p;
    std::size_t i = 0;
    // "a=1&&b&a=x%20y" gives a="1", b="" and a="x y". Empty items are skipped, and only the first
    // '=' splits an item, so "k=a=b" gives k="a=b".
    while (i < text.size()) {
        auto amp = text.find('&', i);
        if (amp == std::string_view::npos) amp = text.size();
        std::string_view item = text.substr(i, amp - i);
        if (!item.empty()) {
            auto eq = item.find('=');
            if (eq == std::string_view::npos) p.add(url_decode(item, true), "");
            else p.add(url_decode(item.substr(0, eq), true), url_decode(item.substr(eq + 1), true));
        }
        // After the last item amp equals text.size(), so i passes the end and the loop stops; a
        // trailing '&' adds nothing.
        i = amp + 1;
    }
    return p;
}

}  // namespace wagbury::web
