// Page templates: Mustache files found by name in the bundle's templates/
// folder, compiled once at start and shared by all request threads
// (rendering does not change a compiled template).
//
// A page template is wrapped in layout.html, which receives the page's HTML
// as `content`, unless its first line is the comment {{! standalone }}
// (the sign-in page, print pages).
//
// Context values are JSON: null and empty text are false in sections (so
// {{#error}} means "there is an error"), numbers render as their text.
// Every render also gets the lambda {{#url}}endpoint key=value ...{{/url}},
// which renders its text first and then names an endpoint's address.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <string_view>

#include <nlohmann/json.hpp>

#include "web/row_template.hpp"

namespace wagbury::web {

using UrlBuilder = std::function<std::string(std::string_view endpoint, const std::map<std::string, std::string>&)>;

class Templates {
public:
    // Loads and compiles every *.html file; throws std::runtime_error naming
    // the first template that does not compile.
    void load(const std::filesystem::path& dir);
    bool has(std::string_view name) const;
    bool standalone(std::string_view name) const;
    // True when the template (or, for wrapped pages, the layout) shows flashes.
    bool uses_flashes(std::string_view name) const;

    // Renders `name` with `ctx`; wraps it in the layout unless standalone.
    // Throws std::runtime_error for an unknown template or a render error.
    std::string render(std::string_view name, const nlohmann::json& ctx, const UrlBuilder& url) const;

    // A page with one long list, to be written row by row: the page (with
    // its layout) before and after the list's `{{#list}}...{{/list}}`
    // section, and that section's body compiled as a row template over
    // `fields`. The rest of the page renders from `ctx` as usual. When the
    // list's place is inside a section that is off, `row` is empty and the
    // whole page is in `head`.
    struct ListPage {
        std::string head;
        std::string tail;
        std::shared_ptr<const RowTemplate> row;
    };
    ListPage render_list(std::string_view name, std::string_view list, const std::vector<std::string>& fields,
                         const nlohmann::json& ctx, const UrlBuilder& url) const;

    // The body of the first `{{#section}}...{{/section}}` of `name`, compiled
    // as a row template over `fields`; compiled on first use and kept.
    std::shared_ptr<const RowTemplate> fragment(std::string_view name, std::string_view section,
                                                const std::vector<std::string>& fields, const UrlBuilder& url) const;

    struct Compiled;

private:
    std::string render_compiled(const Compiled& page, const nlohmann::json& ctx, const UrlBuilder& url) const;

    std::map<std::string, std::shared_ptr<Compiled>, std::less<>> compiled_;
    // List pages are split on first use and kept: template name + list name.
    struct Split {
        std::shared_ptr<Compiled> shell;
        std::shared_ptr<const RowTemplate> row;
    };
    mutable std::mutex splits_mutex_;
    mutable std::map<std::string, Split, std::less<>> splits_;
};

}  // namespace wagbury::web
