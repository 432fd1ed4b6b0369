// The tag syntax shared by the page renderer and the row renderer: finding
// the next {{tag}} in a template text, and reading the words of a
// {{#url}}endpoint key=value ...{{/url}} call.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace wagbury::web {

struct TemplateTag {
    std::size_t start = 0, end = 0;  // the whole tag, from "{{" to past its "}}"
    char sigil = 0;                  // '#', '^', '/', '&', '{', '!', '>', '=' or 0 for a variable
    std::string name;                // trimmed
};

// The next tag at or after `pos`; false when there is none. Throws
// std::runtime_error for a tag that is never closed.
bool next_template_tag(std::string_view src, std::size_t pos, TemplateTag& tag);

// "endpoint a=1 b=2" → the endpoint and its parameters; values run to the
// next blank. Throws std::runtime_error for a word without '='.
std::pair<std::string, std::map<std::string, std::string>> parse_url_call(std::string_view words);

}  // namespace wagbury::web
