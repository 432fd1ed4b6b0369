/*
 * Compiles path patterns into typed segments as endpoints are added, then matches request paths
 * against them in registration order and builds paths back from an endpoint name and its
 * parameters. add parses each pattern once and records the endpoint's index under its name. match
 * splits the incoming path once and tries every endpoint in turn, so an earlier pattern shadows a
 * later one that also fits. build walks the same segments to assemble a path and turns the
 * parameters it did not place there into a query string.
 */
#include "web/router.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "core/text.hpp"

namespace wagbury::web {

namespace {

// Drops one leading slash and keeps empty pieces: "/" gives one empty piece and "/a/b/" gives "a",
// "b", "". That trailing empty piece is what stops a slash-terminated path from matching a pattern
// without one.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    if (!path.empty() && path[0] == '/') i = 1;
    while (i <= path.size()) {
        auto j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool method_allowed(const Endpoint& e, std::string_view method) {
    for (const auto& m : e.methods) {
        if (m == method) return true;
        // A GET endpoint also answers HEAD.
        if (m == "GET" && method == "HEAD") return true;
    }
    return false;
}

std::optional<Match> match_endpoint(const Endpoint& e, const std::vector<std::string_view>& parts,
                                    std::string_view path) {
    Match m;
    m.endpoint = &e;
    std::size_t pi = 0;
    for (std::size_t si = 0; si < e.segments.size(); ++si, ++pi) {
        const auto& seg = e.segments[si];
        if (seg.kind == Endpoint::Segment::Path) {
            // The rest of the path: at least one character.
            std::size_t offset = 1;
            // Recovers where part pi starts in the raw path, taking the path to begin with a
            // slash. For "/files/a/b" and pi 1, offset is 1 + 5 + 1 = 7, leaving "a/b".
            for (std::size_t k = 0; k < pi; ++k) offset += parts[k].size() + 1;
            if (offset > path.size()) return std::nullopt;
            std::string_view rest = path.substr(offset);
            if (rest.empty()) return std::nullopt;
            m.params.emplace(seg.text, std::string(rest));
            // A path parameter takes everything that is left, so any pattern segments after it are
            // never checked.
            return m;
        }
        if (pi >= parts.size()) return std::nullopt;
        std::string_view part = parts[pi];
        switch (seg.kind) {
            case Endpoint::Segment::Literal:
                if (part != seg.text) return std::nullopt;
                break;
            case Endpoint::Segment::Any:
                if (part.empty()) return std::nullopt;
                m.params.emplace(seg.text, std::string(part));
                break;
            case Endpoint::Segment::Int:
                if (!all_digits(part)) return std::nullopt;
                m.params.emplace(seg.text, std::string(part));
                break;
            case Endpoint::Segment::Path:
                break;
        }
    }
    // Every part must be used up, so a longer path never matches a shorter pattern.
    if (pi != parts.size()) return std::nullopt;
    return m;
}

}  // namespace

void Router::add(Endpoint e) {
    if (by_name_.count(e.name)) throw std::invalid_argument("duplicate endpoint " + e.name);
    if (e.pattern.empty() || e.pattern[0] != '/') throw std::invalid_argument("pattern must start with /: " + e.pattern);
    e.segments.clear();
    for (auto part : split_path(e.pattern)) {
        Endpoint::Segment seg;
        if (part.size() >= 2 && part.front() == '<' && part.back() == '>') {
            std::string_view inner = part.substr(1, part.size() - 2);
            auto colon = inner.find(':');
            // With no colon the converter is "string" and the whole inner text is the name, so
            // "<id>" is an Any segment named "id".
            std::string_view conv = colon == std::string_view::npos ? "string" : inner.substr(0, colon);
            seg.text = std::string(colon == std::string_view::npos ? inner : inner.substr(colon + 1));
            if (conv == "int") seg.kind = Endpoint::Segment::Int;
            else if (conv == "path") seg.kind = Endpoint::Segment::Path;
            else if (conv == "string") seg.kind = Endpoint::Segment::Any;
            else throw std::invalid_argument("unknown converter in " + e.pattern);
        } else {
            seg.kind = Endpoint::Segment::Literal;
            seg.text = std::string(part);
        }
        e.segments.push_back(std::move(seg));
    }
    // "/" splits into one empty literal segment, which matches "/" only.
    by_name_.emplace(e.name, endpoints_.size());
    endpoints_.push_back(std::move(e));
}

Router::Result Router::match(std::string_view method, std::string_view path) const {
    Result r;
    auto parts = split_path(path);
    for (const auto& e : endpoints_) {
        auto m = match_endpoint(e, parts, path);
        if (!m) continue;
        // Set even when the method is refused, so the caller can tell a missing path from a
        // disallowed method.
        r.path_matched = true;
        if (method_allowed(e, method)) {
            r.allowed = std::move(m);
            return r;
        }
        // Methods from every matching endpoint are gathered without duplicates, in the order they
        // are found.
        for (const auto& meth : e.methods)
            if (std::find(r.methods.begin(), r.methods.end(), meth) == r.methods.end()) r.methods.push_back(meth);
    }
    return r;
}

const Endpoint* Router::find(std::string_view name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &endpoints_[it->second];
}

std::string Router::build(std::string_view name, const std::map<std::string, std::string>& params) const {
    const Endpoint* e = find(name);
    if (!e) throw std::invalid_argument(fmt::format("no endpoint named '{}'", name));
    std::string path;
    std::vector<std::string> used;
    for (const auto& seg : e->segments) {
        path += '/';
        if (seg.kind == Endpoint::Segment::Literal) {
            path += seg.text;
            continue;
        }
        auto it = params.find(seg.text);
        if (it == params.end())
            throw std::invalid_argument(fmt::format("endpoint '{}' needs the parameter '{}'", name, seg.text));
        // Applies the same digit rule that matching uses for Int segments.
        if (seg.kind == Endpoint::Segment::Int && !all_digits(it->second))
            throw std::invalid_argument(fmt::format("parameter '{}' of '{}' must be a whole number", seg.text, name));
        path += url_encode(it->second, seg.kind == Endpoint::Segment::Path);
        used.push_back(seg.text);
    }
    if (path.empty()) path.push_back('/');
    std::string query;
    // Parameters not placed in the path become the query string, in the map's key order. For the
    // pattern "/customers/<int:customer_id>" with customer_id=5 and tab=x, the result is
    // "/customers/5?tab=x".
    for (const auto& [k, v] : params) {
        if (std::find(used.begin(), used.end(), k) != used.end()) continue;
        query += query.empty() ? '?' : '&';
        query += url_encode(k) + "=" + url_encode(v);
    }
    return path + query;
}

}  // namespace wagbury::web
