/*
 * Compiles Mustache source into a flat vector of nodes and renders it into a caller's string. Each
 * section node records the index one past its body, so rendering walks indices and skips or leaves
 * a body by jumping there. Text nodes are only offsets into the kept source copy. Line breaks are
 * nodes of their own, so end_line can judge a whole output line and drop it when it held only
 * blanks and section tags. Rendering carries a State: the output, a stack of JSON scopes searched
 * innermost first, the URL builder, and the bookkeeping for the current line. A url section whose
 * body has no tags is parsed once at compile time; any other is rendered into a side buffer and
 * parsed on each render.
 */
#include "web/page_template.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "web/row_template.hpp"
#include "web/template_syntax.hpp"

namespace wagbury::web {

// Kept small: a page has a few thousand nodes, all made at start-up.
struct PageTemplate::Node {
    enum class Kind : std::uint8_t { Text, Newline, Var, RawVar, Section, Inverted, Url };
    struct Call {
        std::string endpoint;
        std::map<std::string, std::string> params;
    };
    Kind kind = Kind::Text;
    // Set when the closing tag is compiled. A Url node with a tagless body gets its own index plus
    // one, because no body nodes follow it.
    std::uint32_t end = 0;          // sections: one past the last node of the body
    std::uint32_t from = 0;         // Text: where the literal stands in the source
    std::uint32_t size = 0;
    std::vector<std::string> path;  // the name cut at dots; empty for "."
    // Null when the url body contains tags; its body nodes then follow and are read on each
    // render.
    std::unique_ptr<Call> call;     // Url with a body without tags: the call, read once
};

struct PageTemplate::State {
    std::string& out;
    // A copy of the caller's scopes with the innermost scope last; sections push onto it and pop
    // from it.
    std::vector<const nlohmann::json*> stack;
    const UrlBuilder& url;
    // Offset in out where the current output line began; end_line cuts back to it.
    std::size_t line_start = 0;
    // Set when a section is entered or left on the current line.
    bool section_on_line = false;
    const Splice* splice = nullptr;
};

namespace {

using Node = PageTemplate::Node;
using json = nlohmann::json;

std::vector<std::string> split_name(const std::string& name) {
    // "." gives an empty path, which lookup takes as the innermost scope; "a.b.c" gives {"a", "b",
    // "c"}.
    std::vector<std::string> path;
    if (name == ".") return path;
    std::size_t from = 0;
    while (true) {
        auto dot = name.find('.', from);
        path.push_back(name.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
        if (dot == std::string::npos) break;
        from = dot + 1;
    }
    return path;
}

std::size_t line_of(std::string_view src, std::size_t pos) {
    // One-based: counts the '\n' characters before pos.
    std::size_t line = 1;
    for (std::size_t i = 0; i < pos && i < src.size(); ++i) line += src[i] == '\n';
    return line;
}

// The literal source[from, to) as text and line break nodes.
void add_text(std::vector<Node>& nodes, std::string_view source, std::size_t from, std::size_t to) {
    // Source "ab\ncd" from 0 to 5 gives Text(0,2), Newline, Text(3,2). A '\n' at `to` itself is
    // not included, and an empty line yields a Newline with no Text.
    while (from < to) {
        auto nl = source.find('\n', from);
        const std::size_t piece_end = nl < to ? nl : to;
        if (piece_end > from) {
            Node& n = nodes.emplace_back();
            n.from = static_cast<std::uint32_t>(from);
            n.size = static_cast<std::uint32_t>(piece_end - from);
        }
        if (piece_end == to) break;
        nodes.emplace_back().kind = Node::Kind::Newline;
        from = piece_end + 1;
    }
}

const json* find_in(const json* level, const std::vector<std::string>& path) {
    for (const auto& part : path) {
        // Fails as soon as a level is not an object, so "a.b" against {"a": 3} gives nullptr and
        // lookup tries the next scope out.
        if (!level->is_object()) return nullptr;
        auto it = level->find(part);
        if (it == level->end()) return nullptr;
        level = &*it;
    }
    return level;
}

bool truthy(const json& v) {
    // Numbers, 0 included, and every object, {} included, fall to the default and count as true.
    switch (v.type()) {
        case json::value_t::null: return false;
        case json::value_t::boolean: return v.get<bool>();
        case json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case json::value_t::array: return !v.empty();
        default: return true;
    }
}

void append_value(std::string& out, const json& v, bool escape) {
    // Only strings go through escaping. Numbers use fmt's default formatting; booleans, null,
    // arrays and objects write nothing.
    switch (v.type()) {
        case json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            if (escape)
                append_escaped(out, s);
            else
                out += s;
            break;
        }
        case json::value_t::number_integer: fmt::format_to(std::back_inserter(out), "{}", v.get<std::int64_t>()); break;
        case json::value_t::number_unsigned: fmt::format_to(std::back_inserter(out), "{}", v.get<std::uint64_t>()); break;
        case json::value_t::number_float: fmt::format_to(std::back_inserter(out), "{}", v.get<double>()); break;
        default: break;
    }
}

bool blank_from(const std::string& out, std::size_t from) {
    // Only spaces and tabs count as blank, so a line holding a '\r' is kept.
    for (std::size_t i = from; i < out.size(); ++i)
        if (out[i] != ' ' && out[i] != '\t') return false;
    return true;
}

// Ends the current line: it is dropped when a section opened or closed on
// it and it shows nothing but blanks.
void end_line(PageTemplate::State& st, bool with_break) {
    // For "  {{#a}}\n" with a entered, "  " is written and the flag is set. At the newline the
    // line is blank, so out shrinks back to line_start and no '\n' is written.
    if (st.section_on_line && blank_from(st.out, st.line_start))
        st.out.resize(st.line_start);
    else if (with_break)
        st.out += '\n';
    st.line_start = st.out.size();
    st.section_on_line = false;
}

}  // namespace

PageTemplate::PageTemplate(std::string_view source) : source_(source) {
    // Node offsets and sizes are 32-bit.
    if (source_.size() > UINT32_MAX) throw std::runtime_error("the template is too large");
    const std::string_view src = source_;
    // About two nodes a line; counting first spares the copies of growing.
    nodes_.reserve(2 * static_cast<std::size_t>(std::count(src.begin(), src.end(), '\n')) + 16);
    // The opening node's index, the name its closing tag must match, and the tag's position for
    // error lines.
    struct Open {
        std::size_t node;
        std::string name;
        std::size_t at;
    };
    std::vector<Open> open;
    std::size_t pos = 0;
    TemplateTag tag;
    while (next_template_tag(src, pos, tag)) {
        // Text before each tag becomes nodes even when the tag is a comment, which adds nothing
        // more.
        add_text(nodes_, src, pos, tag.start);
        pos = tag.end;
        auto fail = [&](const std::string& what) {
            throw std::runtime_error(fmt::format("line {}: {}", line_of(src, tag.start), what));
        };
        if (tag.sigil == '!') continue;
        if (tag.sigil == '>' || tag.sigil == '=') fail("partials and delimiter changes are not supported");
        if (tag.name.empty()) fail("a tag without a name");
        if (tag.sigil == '/') {
            // Only the innermost open section may close: "{{#a}}{{#b}}{{/a}}" fails, saying 'a' is
            // closed where 'b' is open.
            if (open.empty() || open.back().name != tag.name)
                fail(fmt::format("'{}' is closed where {} is open", tag.name,
                                 open.empty() ? "nothing" : "'" + open.back().name + "'"));
            // The index the next node will take, one past the body.
            nodes_[open.back().node].end = static_cast<std::uint32_t>(nodes_.size());
            open.pop_back();
            continue;
        }
        Node n;
        n.path = split_name(tag.name);
        switch (tag.sigil) {
            case '#':
                if (tag.name == "url") {
                    // The body is the call; without tags it is read once here.
                    auto close = src.find("{{/url}}", pos);
                    if (close == std::string_view::npos) fail("'url' is never closed");
                    std::string_view body = src.substr(pos, close - pos);
                    n.kind = Node::Kind::Url;
                    if (body.find("{{") == std::string_view::npos) {
                        n.call = std::make_unique<Node::Call>();
                        try {
                            std::tie(n.call->endpoint, n.call->params) = parse_url_call(body);
                        } catch (const std::runtime_error& e) {
                            fail(e.what());
                        }
                        nodes_.push_back(std::move(n));
                        nodes_.back().end = static_cast<std::uint32_t>(nodes_.size());
                        // Eight is the length of "{{/url}}". The body and the closing tag are
                        // consumed here and become no nodes.
                        pos = close + 8;
                        continue;
                    }
                } else {
                    n.kind = Node::Kind::Section;
                }
                // A url whose body has tags also lands here: its body compiles as ordinary nodes,
                // and its "{{/url}}" closes it through the '/' branch.
                open.push_back({nodes_.size(), tag.name, tag.start});
                break;
            case '^':
                n.kind = Node::Kind::Inverted;
                open.push_back({nodes_.size(), tag.name, tag.start});
                break;
            case '{':
            case '&': n.kind = Node::Kind::RawVar; break;
            // Any other sigil is compiled as an escaped variable.
            default: n.kind = Node::Kind::Var;
        }
        nodes_.push_back(std::move(n));
    }
    add_text(nodes_, src, pos, src.size());
    // The error names the innermost section left open.
    if (!open.empty())
        throw std::runtime_error(
            fmt::format("line {}: '{}' is never closed", line_of(src, open.back().at), open.back().name));
}

PageTemplate::~PageTemplate() = default;
PageTemplate::PageTemplate(PageTemplate&&) noexcept = default;

void PageTemplate::render(const std::vector<const nlohmann::json*>& scopes, const UrlBuilder& url, std::string& out,
                          const Splice* splice) const {
    // line_start begins at out.size(), so text already in out is never taken as part of a blank
    // line and trimmed.
    State st{out, scopes, url, out.size(), false, splice};
    st.stack.reserve(scopes.size() + 8);
    render_range(0, static_cast<std::uint32_t>(nodes_.size()), st);
    // The last line gets the blank-line check too, but no '\n' is added.
    end_line(st, false);
}

void PageTemplate::render_range(std::uint32_t begin, std::uint32_t end, State& st) const {
    auto lookup = [&st](const Node& n) -> const json* {
        if (n.path.empty()) return st.stack.empty() ? nullptr : st.stack.back();
        for (auto level = st.stack.rbegin(); level != st.stack.rend(); ++level)
            if (const json* v = find_in(*level, n.path)) return v;
        return nullptr;
    };
    for (std::uint32_t i = begin; i < end; ++i) {
        const Node& n = nodes_[i];
        switch (n.kind) {
            case Node::Kind::Text: st.out.append(source_, n.from, n.size); break;
            case Node::Kind::Newline: end_line(st, true); break;
            case Node::Kind::RawVar:
                // The splice takes over only a one-part name equal to its own. Any other raw
                // variable, or every raw variable when there is no splice, goes on as a Var lookup
                // without escaping.
                if (st.splice && n.path.size() == 1 && n.path.front() == st.splice->name) {
                    st.splice->write(st.out);
                    break;
                }
                [[fallthrough]];
            case Node::Kind::Var:
                if (const json* v = lookup(n)) append_value(st.out, *v, n.kind == Node::Kind::Var);
                break;
            case Node::Kind::Section: {
                const json* v = lookup(n);
                if (v && truthy(*v)) {
                    // Each item is pushed as the scope for one pass over the body. The flag is set
                    // before and after each pass, so lines holding only the opening or closing tag
                    // can be dropped. A section that is skipped leaves the flag alone.
                    if (v->is_array()) {
                        for (const auto& item : *v) {
                            st.section_on_line = true;
                            st.stack.push_back(&item);
                            render_range(i + 1, n.end, st);
                            st.stack.pop_back();
                            st.section_on_line = true;
                        }
                    } else {
                        st.section_on_line = true;
                        st.stack.push_back(v);
                        render_range(i + 1, n.end, st);
                        st.stack.pop_back();
                        st.section_on_line = true;
                    }
                }
                // The loop's ++i then lands on n.end: a section at index 5 with end 9 continues at
                // node 9 whether or not its body ran.
                i = n.end - 1;
                break;
            }
            case Node::Kind::Inverted: {
                const json* v = lookup(n);
                if (!v || !truthy(*v)) {
                    st.section_on_line = true;
                    // A value that is present but false, such as [] or false, is pushed as the
                    // scope, so {{.}} in the body sees it.
                    if (v) st.stack.push_back(v);
                    render_range(i + 1, n.end, st);
                    if (v) st.stack.pop_back();
                    st.section_on_line = true;
                }
                i = n.end - 1;
                break;
            }
            case Node::Kind::Url:
                render_url(n, i, st);
                i = n.end - 1;
                break;
        }
    }
}

void PageTemplate::render_url(const Node& n, std::uint32_t self, State& st) const {
    if (n.call) {
        // A call parsed at compile time needs only the builder.
        append_escaped(st.out, st.url(n.call->endpoint, n.call->params));
        return;
    }
    // The body's own names are filled in first, on a line of its own.
    std::string words;
    // A fresh state with its own buffer, line_start 0 and no splice, so a raw variable in the body
    // that shares the splice's name is looked up in the JSON.
    State inner{words, st.stack, st.url, 0, false, nullptr};
    render_range(self + 1, n.end, inner);
    end_line(inner, false);
    // Whatever parse_url_call throws here reaches render's caller without a line number.
    auto [endpoint, params] = parse_url_call(words);
    append_escaped(st.out, st.url(endpoint, params));
}

}  // namespace wagbury::web
