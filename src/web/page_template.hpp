// The page renderer: a Mustache template compiled once into a flat list of
// nodes and rendered straight from the JSON context the handlers build.
//
// Supported: {{name}} (HTML-escaped), {{{name}}} and {{&name}} (as is),
// {{#name}}...{{/name}}, {{^name}}...{{/name}}, {{! comments }}, dotted
// names and {{.}}. Partials and delimiter changes are not used by our
// pages and are refused when the template is compiled.
//
// Values: null, false, "" and [] are false in sections; numbers and other
// text are true; a list repeats its section once per item; an object or a
// text is pushed for its section's names. A variable shows text and numbers;
// true, false, null, lists and objects show nothing. A name is looked up
// from the innermost section outwards; a dotted name is tried whole on each
// level in turn.
//
// {{#url}}endpoint key=value ...{{/url}} is the link helper: its body is
// rendered, read as an endpoint and parameters, and replaced by the
// endpoint's address (HTML-escaped).
//
// Lines: a line whose output is only blanks, and on which a section that
// was entered opened or closed, is left out with its line break, so that
// section tags on lines of their own leave no empty lines behind.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace wagbury::web {

class PageTemplate {
public:
    using UrlBuilder = std::function<std::string(std::string_view endpoint, const std::map<std::string, std::string>&)>;

    // Throws std::runtime_error naming the fault and its line.
    explicit PageTemplate(std::string_view source);
    ~PageTemplate();
    PageTemplate(PageTemplate&&) noexcept;

    // A raw variable whose text is written by a function instead of being
    // looked up: a page inside its layout goes straight into the layout's
    // output, not through a copy held in the context.
    struct Splice {
        std::string_view name;
        std::function<void(std::string& out)> write;
    };

    // Appends the rendering to `out`. `scopes` are the context levels,
    // outermost first. Throws what the url builder (or the splice) throws.
    void render(const std::vector<const nlohmann::json*>& scopes, const UrlBuilder& url, std::string& out,
                const Splice* splice = nullptr) const;
    void render(const nlohmann::json& ctx, const UrlBuilder& url, std::string& out) const {
        render(std::vector<const nlohmann::json*>{&ctx}, url, out);
    }

    struct Node;
    struct State;

private:
    void render_range(std::uint32_t begin, std::uint32_t end, State& st) const;
    void render_url(const Node& node, std::uint32_t self, State& st) const;

    std::string source_;  // text nodes point into it
    std::vector<Node> nodes_;
};

}  // namespace wagbury::web
