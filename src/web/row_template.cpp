#include "web/row_template.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "core/text.hpp"
#include "web/http.hpp"
#include "web/template_syntax.hpp"

namespace wagbury::web {

struct RowTemplate::Node {
    enum class Kind { Text, Field, RawField, Item, Section, Inverted, Url };
    Kind kind = Kind::Text;
    std::string text;  // Text: the literal
    int field = -1;    // Field, RawField, Section, Inverted
    std::vector<Node> children;
    // Url: literal pieces, each followed by a field's value (-1: none).
    std::vector<std::pair<std::string, int>> url_parts;
};

namespace {

using Node = RowTemplate::Node;

Node make(Node::Kind kind, std::string text = {}, int field = -1) {
    Node n;
    n.kind = kind;
    n.text = std::move(text);
    n.field = field;
    return n;
}

// Digits no real id reaches, so they can stand for a field while the link
// is built and be found again in the result.
std::string placeholder(std::size_t k) { return fmt::format("90817263540{}", k); }

using Tag = TemplateTag;

bool next_tag(std::string_view src, std::size_t pos, Tag& tag) { return next_template_tag(src, pos, tag); }

class Compiler {
public:
    Compiler(std::string_view src, const std::vector<std::string>& fields, const RowTemplate::UrlBuilder& url)
        : src_(src), fields_(fields), url_(url) {}

    std::vector<Node> compile() {
        std::size_t pos = 0;
        auto nodes = block(pos, "");
        return nodes;
    }

private:
    std::string_view src_;
    const std::vector<std::string>& fields_;
    const RowTemplate::UrlBuilder& url_;

    // A literal piece of the row. Its indentation is for whoever reads the
    // template; a long list repeats it tens of thousands of times. A run of
    // blanks that holds a line break becomes that one line break, which
    // HTML shows just as it showed the run (unless the row has
    // preformatted text, which keeps every blank).
    std::string literal(std::string_view text) const {
        if (keeps_blanks_) return std::string(text);
        std::string out;
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size();) {
            if (!is_blank(text[i])) {
                out += text[i++];
                continue;
            }
            std::size_t end = i;
            bool line_break = false;
            while (end < text.size() && is_blank(text[end])) line_break |= text[end++] == '\n';
            if (line_break) out += '\n';
            else out.append(text.substr(i, end - i));
            i = end;
        }
        return out;
    }

    static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    const bool keeps_blanks_ = src_.find("<pre") != std::string_view::npos ||
                               src_.find("<textarea") != std::string_view::npos;

    int field(const std::string& name) const {
        for (std::size_t i = 0; i < fields_.size(); ++i)
            if (fields_[i] == name) return static_cast<int>(i);
        throw std::runtime_error(fmt::format("row template uses '{}', which the rows do not carry", name));
    }

    // Nodes up to the closing tag of `section` (or the end when empty).
    std::vector<Node> block(std::size_t& pos, const std::string& section) {
        std::vector<Node> out;
        Tag tag;
        while (next_tag(src_, pos, tag)) {
            if (tag.start > pos) out.push_back(make(Node::Kind::Text, literal(src_.substr(pos, tag.start - pos))));
            pos = tag.end;
            switch (tag.sigil) {
                case '!': break;
                case '/':
                    if (tag.name != section)
                        throw std::runtime_error(fmt::format("row template closes '{}' where '{}' is open", tag.name,
                                                             section.empty() ? "nothing" : section));
                    return out;
                case '#':
                    if (tag.name == "url") {
                        out.push_back(url_node(pos));
                    } else {
                        Node n = make(Node::Kind::Section, {}, field(tag.name));
                        n.children = block(pos, tag.name);
                        out.push_back(std::move(n));
                    }
                    break;
                case '^': {
                    Node n = make(Node::Kind::Inverted, {}, field(tag.name));
                    n.children = block(pos, tag.name);
                    out.push_back(std::move(n));
                    break;
                }
                case '{':
                case '&': {
                    Node n = make(Node::Kind::RawField, {}, field(tag.name));
                    out.push_back(std::move(n));
                    break;
                }
                default:
                    if (tag.name == ".") {
                        out.push_back(make(Node::Kind::Item));
                    } else {
                        Node n = make(Node::Kind::Field, {}, field(tag.name));
                        out.push_back(std::move(n));
                    }
            }
        }
        if (!section.empty()) throw std::runtime_error(fmt::format("row template never closes '{}'", section));
        if (pos < src_.size()) out.push_back(make(Node::Kind::Text, literal(src_.substr(pos))));
        pos = src_.size();
        return out;
    }

    // "{{#url}}endpoint key=value key={{field}}{{/url}}": the link is built
    // once, with a placeholder where each field goes.
    Node url_node(std::size_t& pos) {
        auto close = src_.find("{{/url}}", pos);
        if (close == std::string_view::npos) throw std::runtime_error("row template never closes 'url'");
        std::string_view inner = src_.substr(pos, close - pos);
        pos = close + 8;
        std::string call;
        std::vector<int> used;
        Tag tag;
        std::size_t at = 0;
        while (next_tag(inner, at, tag)) {
            call += inner.substr(at, tag.start - at);
            call += placeholder(used.size());
            used.push_back(field(tag.name));
            at = tag.end;
        }
        call += inner.substr(at);

        auto [endpoint, params] = parse_url_call(call);
        std::string built = url_(endpoint, params);

        Node n = make(Node::Kind::Url);
        std::size_t from = 0;
        while (true) {
            std::size_t best = std::string::npos;
            int which = -1;
            for (std::size_t k = 0; k < used.size(); ++k) {
                auto f = built.find(placeholder(k), from);
                if (f < best) best = f, which = static_cast<int>(k);
            }
            if (which < 0) break;
            n.url_parts.emplace_back(built.substr(from, best - from), used[which]);
            from = best + placeholder(which).size();
        }
        n.url_parts.emplace_back(built.substr(from), -1);
        // The fixed pieces are written as they are: escape them once here.
        for (auto& [literal, f] : n.url_parts) literal = html_escape(literal);
        return n;
    }
};

void render_nodes(const std::vector<Node>& nodes, std::span<const std::string_view> values, std::string_view item,
                  std::string& out) {
    for (const auto& n : nodes) {
        switch (n.kind) {
            case Node::Kind::Text: out += n.text; break;
            case Node::Kind::Field: append_escaped(out, values[n.field]); break;
            case Node::Kind::RawField: out += values[n.field]; break;
            case Node::Kind::Item: append_escaped(out, item); break;
            case Node::Kind::Inverted:
                if (values[n.field].empty()) render_nodes(n.children, values, item, out);
                break;
            case Node::Kind::Section: {
                std::string_view v = values[n.field];
                while (!v.empty()) {
                    auto cut = v.find(RowTemplate::ITEM_SEPARATOR);
                    render_nodes(n.children, values, v.substr(0, cut), out);
                    if (cut == std::string_view::npos) break;
                    v.remove_prefix(cut + 1);
                }
                break;
            }
            case Node::Kind::Url:
                for (const auto& [literal, f] : n.url_parts) {
                    out += literal;
                    // What url encoding leaves needs no HTML escaping.
                    if (f >= 0) append_url_encoded(out, values[f]);
                }
                break;
        }
    }
}

}  // namespace

RowTemplate::RowTemplate(std::string_view source, const std::vector<std::string>& fields, const UrlBuilder& url)
    : nodes_(Compiler(source, fields, url).compile()) {}

RowTemplate::~RowTemplate() = default;
RowTemplate::RowTemplate(RowTemplate&&) noexcept = default;

void RowTemplate::render(const std::vector<std::string>& values, std::string& out) const {
    // Rows have a handful of fields: their views fit on the stack.
    constexpr std::size_t ON_STACK = 24;
    if (values.size() <= ON_STACK) {
        std::array<std::string_view, ON_STACK> views;
        std::copy(values.begin(), values.end(), views.begin());
        render_nodes(nodes_, std::span<const std::string_view>(views.data(), values.size()), {}, out);
    } else {
        std::vector<std::string_view> views(values.begin(), values.end());
        render_nodes(nodes_, views, {}, out);
    }
}

void RowTemplate::render(std::span<const std::string_view> values, std::string& out) const {
    render_nodes(nodes_, values, {}, out);
}

namespace {

// The replacement of each character HTML escapes, by character; 0: none.
constexpr std::array<std::uint8_t, 256> ESCAPE_INDEX = [] {
    std::array<std::uint8_t, 256> t{};
    t[static_cast<unsigned char>('&')] = 1;
    t[static_cast<unsigned char>('<')] = 2;
    t[static_cast<unsigned char>('>')] = 3;
    t[static_cast<unsigned char>('"')] = 4;
    t[static_cast<unsigned char>('\'')] = 5;
    return t;
}();
constexpr std::string_view ESCAPES[] = {"", "&amp;", "&lt;", "&gt;", "&quot;", "&#39;"};

// The position of the first character at or after `i` that needs escaping,
// or `n`. Most text has none, and a page is mostly text from the database,
// so sixteen bytes are looked at a time where the processor allows.
std::size_t next_special(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    const __m128i amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'),
                  quot = _mm_set1_epi8('"'), apos = _mm_set1_epi8('\'');
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i hit = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt)),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, quot)), _mm_cmpeq_epi8(v, apos)));
        if (const int mask = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    while (i < n && ESCAPE_INDEX[static_cast<unsigned char>(p[i])] == 0) ++i;
    return i;
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t from = 0;
    for (;;) {
        const std::size_t i = next_special(p, from, n);
        out.append(p + from, i - from);
        if (i == n) return;
        out += ESCAPES[ESCAPE_INDEX[static_cast<unsigned char>(p[i])]];
        from = i + 1;
    }
}

}  // namespace wagbury::web
