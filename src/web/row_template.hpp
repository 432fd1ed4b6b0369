// A fast renderer for the rows of long lists. A page that lists every
// customer or every past visit writes tens of thousands of rows; building
// a template data tree for each of them costs more than reading them from
// the database. The row markup stays in the page's own template (the body of
// its `{{#list}}...{{/list}}` section) and is compiled once into pieces that
// write straight from a row's field texts.
//
// It understands the part of Mustache that flat rows use:
//   {{name}}         the field, HTML-escaped      {{{name}}} / {{&name}} as is
//   {{#name}}..{{/name}}  once per item of the field (see below); {{.}} is
//                    the item inside; an empty field renders nothing
//   {{^name}}..{{/name}}  only when the field is empty
//   {{#url}}endpoint key={{field}}{{/url}}  a link, built once with the
//                    field's place kept open and filled per row
//   {{! comment }}
// A field's items are its text cut at ITEM_SEPARATOR; a plain text is one
// item, so a section over it works as an "if". Names are the fields given
// at compile time (dotted names are just names here); any other name is an
// error found when the template is compiled, not a silent blank.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wagbury::web {

class RowTemplate {
public:
    static constexpr char ITEM_SEPARATOR = '\x1f';
    using UrlBuilder = std::function<std::string(std::string_view endpoint, const std::map<std::string, std::string>&)>;

    // Throws std::runtime_error naming the fault.
    RowTemplate(std::string_view source, const std::vector<std::string>& fields, const UrlBuilder& url);
    ~RowTemplate();
    RowTemplate(RowTemplate&&) noexcept;

    // Appends one row; `values` holds one text per field, in compile order.
    void render(const std::vector<std::string>& values, std::string& out) const;
    // The same from views, such as a statement's column texts read in place.
    void render(std::span<const std::string_view> values, std::string& out) const;

    struct Node;

private:
    std::vector<Node> nodes_;
};

// Appends `s` HTML-escaped (& < > " ').
void append_escaped(std::string& out, std::string_view s);

// The size a piece written from row templates had last time, with an
// eighth to spare: a buffer reserved from it is not copied again and again
// as a long piece outgrows it. Shared by every request writing that piece.
class SizeHint {
public:
    void reserve(std::string& out) const { out.reserve(size_.load(std::memory_order_relaxed)); }
    void remember(const std::string& out) { size_.store(out.size() + out.size() / 8, std::memory_order_relaxed); }

private:
    std::atomic<std::size_t> size_{0};
};

}  // namespace wagbury::web
