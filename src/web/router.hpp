// Named endpoints and path matching.
//
// A path pattern is split on "/" into segments; a segment is literal text or
// a parameter: <name> (one segment, any text), <int:name> (digits only) or
// <path:name> (the rest of the path, slashes included). Matching is by
// segments, in registration order; no regular expressions on the hot path.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.hpp"

namespace wagbury::web {

struct Endpoint {
    std::string name;     // "customers.view_customer"
    std::string pattern;  // "/customers/<int:customer_id>"
    std::vector<std::string> methods;
    Handler handler;

    struct Segment {
        enum Kind { Literal, Any, Int, Path } kind = Literal;
        std::string text;  // the literal, or the parameter's name
    };
    std::vector<Segment> segments;
    bool trailing_slash = false;
};

struct Match {
    const Endpoint* endpoint = nullptr;
    std::map<std::string, std::string, std::less<>> params;
};

class Router {
public:
    // Throws std::invalid_argument for a malformed pattern or a duplicate name.
    void add(Endpoint e);

    // The endpoints whose pattern matches `path`, for any method; the first
    // one that allows `method` is `allowed`, else it stays empty and
    // `methods` lists what the path does allow (for 405).
    struct Result {
        std::optional<Match> allowed;
        std::vector<std::string> methods;
        bool path_matched = false;
    };
    Result match(std::string_view method, std::string_view path) const;

    const Endpoint* find(std::string_view name) const;
    std::string build(std::string_view name, const std::map<std::string, std::string>& params) const;
    const std::vector<Endpoint>& endpoints() const { return endpoints_; }

private:
    std::vector<Endpoint> endpoints_;
    std::map<std::string, std::size_t, std::less<>> by_name_;
};

}  // namespace wagbury::web
