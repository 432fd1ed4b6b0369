/*
 * Scans template text for Mustache-style tags and splits url-call text into an endpoint and its
 * parameters; both work on the raw text without building a tree, and both report bad input with
 * std::runtime_error.
 */
#include "web/template_syntax.hpp"

#include <stdexcept>

#include "core/text.hpp"

namespace wagbury::web {

bool next_template_tag(std::string_view src, std::size_t pos, TemplateTag& tag) {
    auto open = src.find("{{", pos);
    if (open == std::string_view::npos) return false;
    // A tag opening with three braces must close with three; only double-brace tags can carry a
    // sigil, so "{{{x}}}" gives sigil '{' and name "x".
    const bool triple = src.substr(open, 3) == "{{{";
    const std::size_t width = triple ? 3 : 2;
    auto close = src.find(triple ? "}}}" : "}}", open + width);
    if (close == std::string_view::npos) {
        std::size_t line = 1;
        // The reported line is one plus the count of newlines before the tag's start.
        for (std::size_t i = 0; i < open; ++i) line += src[i] == '\n';
        throw std::runtime_error("unclosed tag on line " + std::to_string(line));
    }
    tag.start = open;
    tag.end = close + width;
    std::string_view inner = src.substr(open + width, close - open - width);
    tag.sigil = triple ? '{' : 0;
    // "{{# items }}" gives sigil '#' and, once trimmed, name "items".
    if (!triple && !inner.empty() && std::string_view("#^/&!>=").find(inner[0]) != std::string_view::npos) {
        tag.sigil = inner[0];
        inner.remove_prefix(1);
    }
    tag.name = core::trim(inner);
    return true;
}

std::pair<std::string, std::map<std::string, std::string>> parse_url_call(std::string_view words) {
    std::pair<std::string, std::map<std::string, std::string>> call;
    std::size_t i = 0;
    while (i < words.size()) {
        while (i < words.size() && (words[i] == ' ' || words[i] == '\t' || words[i] == '\n' || words[i] == '\r')) ++i;
        std::size_t start = i;
        while (i < words.size() && !(words[i] == ' ' || words[i] == '\t' || words[i] == '\n' || words[i] == '\r')) ++i;
        if (start == i) break;
        std::string_view word = words.substr(start, i - start);
        if (call.first.empty()) {
            call.first = word;
            continue;
        }
        auto eq = word.find('=');
        if (eq == std::string_view::npos) throw std::runtime_error("bad url argument '" + std::string(word) + "'");
        // The key ends at the first '=' and a repeated key keeps its last value: "items page=2
        // q=a=b" gives endpoint "items" and q = "a=b".
        call.second[std::string(word.substr(0, eq))] = std::string(word.substr(eq + 1));
    }
    return call;
}

}  // namespace wagbury::web
