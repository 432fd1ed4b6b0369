/*
 * Holds the compiled page templates by file name and renders pages, wrapping non-standalone ones
 * in layout.html when it exists. Lists use cached splits: render_list cuts a page's list section
 * out, compiles the rest as a shell with ROWS_MARK in its place and the section body as a
 * RowTemplate, then renders the shell and cuts its output at the mark; fragment compiles a section
 * body alone. compiled_ is filled by load, while splits_ is filled on first use under
 * splits_mutex_.
 */
#include "web/templates.hpp"

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "core/text.hpp"
#include "web/http.hpp"
#include "web/page_template.hpp"

namespace wagbury::web {

// One template file: its text, kept so sections can be cut from it later, its compiled form and
// two flags read from the text. size_hint is mutable and atomic because const renders may run at
// once, and relaxed order suffices since it only sizes a reservation.
struct Templates::Compiled {
    std::string source;
    std::unique_ptr<PageTemplate> tmpl;
    bool standalone = false;
    bool uses_flashes = false;
    // The size of the last rendering, reserved up front for the next one.
    mutable std::atomic<std::size_t> size_hint{0};
};

namespace {

constexpr std::string_view LAYOUT = "layout.html";
// Stands where a list page's rows go while the rest is rendered; text from
// the database is escaped, so it can never produce this comment.
constexpr std::string_view ROWS_MARK = "<!--wagbury:rows-->";

// The compile error is rethrown with the template's name, so load reports which file failed.
std::unique_ptr<PageTemplate> compile(const std::string& source, const std::string& what) {
    try {
        return std::make_unique<PageTemplate>(source);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(fmt::format("template {} does not compile: {}", what, e.what()));
    }
}

}  // namespace

void Templates::load(const std::filesystem::path& dir) {
    // Loading again starts from nothing: cached splits go with the templates, since they were cut
    // from the old sources.
    compiled_.clear();
    {
        std::lock_guard lock(splits_mutex_);
        splits_.clear();
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".html") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string source = ss.str();
        auto c = std::make_shared<Compiled>();
        c->source = source;
        c->tmpl = compile(source, entry.path().filename().string());
        // Both flags come from the exact text: standalone needs the comment at the very start, and
        // "{{# flashes}}" with a space would not count as using flashes.
        c->standalone = core::starts_with(source, "{{! standalone }}");
        c->uses_flashes = source.find("{{#flashes}}") != std::string::npos;
        compiled_.emplace(entry.path().filename().string(), std::move(c));
    }
    if (ec) throw std::runtime_error("cannot read the templates folder " + dir.string() + ": " + ec.message());
}

bool Templates::has(std::string_view name) const { return compiled_.find(name) != compiled_.end(); }

bool Templates::standalone(std::string_view name) const {
    auto it = compiled_.find(name);
    return it != compiled_.end() && it->second->standalone;
}

bool Templates::uses_flashes(std::string_view name) const {
    auto it = compiled_.find(name);
    if (it == compiled_.end()) return false;
    if (it->second->uses_flashes) return true;
    // A wrapped page shows the layout's flashes too, so the layout's flag counts unless the page
    // is standalone.
    if (it->second->standalone) return false;
    auto layout = compiled_.find(LAYOUT);
    return layout != compiled_.end() && layout->second->uses_flashes;
}

std::string Templates::render(std::string_view name, const nlohmann::json& ctx, const UrlBuilder& url) const {
    auto it = compiled_.find(name);
    if (it == compiled_.end()) throw std::runtime_error(fmt::format("no template named {}", name));
    return render_compiled(*it->second, ctx, url);
}

std::string Templates::render_compiled(const Compiled& page, const nlohmann::json& ctx, const UrlBuilder& url) const {
    auto layout = compiled_.find(LAYOUT);
    std::string out;
    if (page.standalone || layout == compiled_.end()) {
        out.reserve(page.size_hint.load(std::memory_order_relaxed));
        page.tmpl->render(ctx, url, out);
        page.size_hint.store(out.size(), std::memory_order_relaxed);
        return out;
    }
    // The page is written straight into the layout where it shows its
    // `content`: a long page is not held twice.
    out.reserve(page.size_hint.load(std::memory_order_relaxed) +
                layout->second->size_hint.load(std::memory_order_relaxed));
    std::size_t page_size = 0;
    // The layout calls this splice where it shows `content`; the page is appended to the same
    // string and its growth measured to split the size hints.
    const PageTemplate::Splice content{"content", [&](std::string& into) {
                                           const std::size_t before = into.size();
                                           page.tmpl->render(ctx, url, into);
                                           page_size = into.size() - before;
                                       }};
    layout->second->tmpl->render({&ctx}, url, out, &content);
    page.size_hint.store(page_size, std::memory_order_relaxed);
    // A 5000-byte result whose page part was 3800 stores 3800 for the page and 1200 for the
    // layout, so the next render reserves 5000 at once.
    layout->second->size_hint.store(out.size() - page_size, std::memory_order_relaxed);
    return out;
}

namespace {

// Where `{{#section}}...{{/section}}` lies in `src`: the opening tag starts
// at `open`, the body is [from, to), the closing tag ends before `end`.
struct SectionBounds {
    std::size_t open, from, to, end;
};

SectionBounds find_section(const std::string& src, std::string_view name, std::string_view section) {
    // Doubled braces are fmt escapes, so section "rows" gives "{{#rows}}" and "{{/rows}}"; only
    // the first opening tag is used.
    std::string open = fmt::format("{{{{#{}}}}}", section), close = fmt::format("{{{{/{}}}}}", section);
    auto start = src.find(open);
    auto stop = start == std::string::npos ? std::string::npos : src.find(close, start + open.size());
    if (stop == std::string::npos) throw std::runtime_error(fmt::format("template {} has no section {}", name, open));
    // With the opening tag at 10 and section rows, from is 19, and a closing tag found at 40 gives
    // to 40 and end 49.
    return {start, start + open.size(), stop, stop + close.size()};
}

}  // namespace

std::shared_ptr<const RowTemplate> Templates::fragment(std::string_view name, std::string_view section,
                                                       const std::vector<std::string>& fields,
                                                       const UrlBuilder& url) const {
    auto it = compiled_.find(name);
    if (it == compiled_.end()) throw std::runtime_error(fmt::format("no template named {}", name));
    // The "fragment " prefix keeps these keys apart from render_list's, whose entries must carry a
    // shell; the fields join the key because a section compiles differently over other fields.
    std::string key = fmt::format("fragment {}#{}", name, section);
    for (const auto& f : fields) key += "|" + f;
    {
        std::lock_guard lock(splits_mutex_);
        if (auto found = splits_.find(key); found != splits_.end()) return found->second.row;
    }
    const std::string& src = it->second->source;
    const SectionBounds at = find_section(src, name, section);
    std::string_view body = std::string_view(src).substr(at.from, at.to - at.from);
    // Section tags alone on their lines take those lines with them, as they
    // do in a whole page: each row is then just the lines between them.
    const std::size_t open_line = src.rfind('\n', at.open);
    const std::size_t line_start = open_line == std::string::npos ? 0 : open_line + 1;
    // For "  {{#r}}\n<li>x</li>\n  {{/r}}" the body "\n<li>x</li>\n  " loses its first newline and
    // its blank last line, leaving "<li>x</li>\n".
    if (src.find_first_not_of(" \t", line_start) == at.open && body.starts_with('\n')) {
        body.remove_prefix(1);
        const std::size_t last_newline = body.rfind('\n');
        if (last_newline != std::string_view::npos &&
            body.find_first_not_of(" \t", last_newline + 1) == std::string_view::npos)
            body = body.substr(0, last_newline + 1);
    }
    auto row = std::make_shared<const RowTemplate>(body, fields, url);
    std::lock_guard lock(splits_mutex_);
    // If another thread stored this key meanwhile, emplace leaves that entry in place and this
    // call still returns the row it built.
    splits_.emplace(key, Split{nullptr, row});
    return row;
}

Templates::ListPage Templates::render_list(std::string_view name, std::string_view list,
                                           const std::vector<std::string>& fields, const nlohmann::json& ctx,
                                           const UrlBuilder& url) const {
    auto it = compiled_.find(name);
    if (it == compiled_.end()) throw std::runtime_error(fmt::format("no template named {}", name));
    std::string key = fmt::format("{}#{}", name, list);
    for (const auto& f : fields) key += "|" + f;

    Split split;
    {
        std::lock_guard lock(splits_mutex_);
        if (auto found = splits_.find(key); found != splits_.end()) split = found->second;
    }
    // Without a cached split, the shell is the page's text with the whole section, tags included,
    // replaced by ROWS_MARK.
    if (!split.shell) {
        const std::string& src = it->second->source;
        const SectionBounds at = find_section(src, name, list);
        auto shell = std::make_shared<Compiled>();
        shell->source = src.substr(0, at.open) + std::string(ROWS_MARK) + src.substr(at.end);
        shell->tmpl = compile(shell->source, fmt::format("{} without its rows", name));
        // The shell keeps the page's flags, so it is wrapped in the layout just as the page would
        // be.
        shell->standalone = it->second->standalone;
        shell->uses_flashes = it->second->uses_flashes;
        split.shell = shell;
        split.row = std::make_shared<const RowTemplate>(std::string_view(src).substr(at.from, at.to - at.from), fields, url);
        std::lock_guard lock(splits_mutex_);
        splits_.emplace(key, split);
    }

    std::string page = render_compiled(*split.shell, ctx, url);
    auto mark = page.find(ROWS_MARK);
    ListPage out;
    if (mark == std::string::npos) {
        // The list sits in a section that is off (nothing to list).
        out.head = std::move(page);
        return out;
    }
    // For rendered text "A<!--wagbury:rows-->B", head becomes "A" and tail "B", and the rows are
    // written between them.
    out.tail = page.substr(mark + ROWS_MARK.size());
    page.resize(mark);
    out.head = std::move(page);
    out.row = split.row;
    return out;
}

}  // namespace wagbury::web
