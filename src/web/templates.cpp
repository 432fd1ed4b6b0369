#include "web/templates.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <kainjow/mustache.hpp>

#include "core/text.hpp"
#include "web/http.hpp"

namespace mstch = kainjow::mustache;

namespace wagbury::web {

struct Templates::Compiled {
    std::string source;
    std::unique_ptr<mstch::mustache> tmpl;
    bool standalone = false;
    bool uses_flashes = false;
};

namespace {

constexpr std::string_view LAYOUT = "layout.html";
// Stands where a list page's rows go while the rest is rendered; text from
// the database is escaped, so it can never produce this comment.
constexpr std::string_view ROWS_MARK = "<!--wagbury:rows-->";

mstch::data to_data(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::null: return mstch::data(false);
        case nlohmann::json::value_t::boolean: return mstch::data(j.get<bool>());
        case nlohmann::json::value_t::string: {
            const auto& s = j.get_ref<const std::string&>();
            if (s.empty()) return mstch::data(false);
            return mstch::data(s);
        }
        case nlohmann::json::value_t::number_integer: return mstch::data(std::to_string(j.get<std::int64_t>()));
        case nlohmann::json::value_t::number_unsigned: return mstch::data(std::to_string(j.get<std::uint64_t>()));
        case nlohmann::json::value_t::number_float: return mstch::data(fmt::format("{}", j.get<double>()));
        // The library's set() and push_back() copy their argument, which
        // copies every nested level again; members are moved in instead
        // (the list is the library's own vector, reached through its
        // read-only view, which it hands out for reading only).
        case nlohmann::json::value_t::array: {
            mstch::data list(mstch::data::type::list);
            auto& items = const_cast<mstch::basic_list<std::string>&>(list.list_value());
            items.reserve(j.size());
            for (const auto& item : j) items.push_back(to_data(item));
            return list;
        }
        case nlohmann::json::value_t::object: {
            mstch::data obj(mstch::data::type::object);
            for (auto it = j.begin(); it != j.end(); ++it) obj[it.key()] = to_data(it.value());
            return obj;
        }
        default: return mstch::data(false);
    }
}

// "endpoint a=1 b=2" → endpoint and parameters. Values run to the next blank.
std::pair<std::string, std::map<std::string, std::string>> parse_url_call(std::string_view opts) {
    std::map<std::string, std::string> params;
    std::string endpoint;
    std::istringstream in{std::string(core::trim(opts))};
    std::string word;
    while (in >> word) {
        if (endpoint.empty()) {
            endpoint = word;
            continue;
        }
        auto eq = word.find('=');
        if (eq == std::string::npos) throw std::runtime_error("bad url argument '" + word + "'");
        params[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return {endpoint, params};
}

}  // namespace

void Templates::load(const std::filesystem::path& dir) {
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
        c->tmpl = std::make_unique<mstch::mustache>(source);
        if (!c->tmpl->is_valid())
            throw std::runtime_error(
                fmt::format("template {} does not compile: {}", entry.path().filename().string(), c->tmpl->error_message()));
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
    if (it->second->standalone) return false;
    auto layout = compiled_.find(LAYOUT);
    return layout != compiled_.end() && layout->second->uses_flashes;
}

std::string Templates::render(std::string_view name, const nlohmann::json& ctx, const UrlBuilder& url) const {
    auto it = compiled_.find(name);
    if (it == compiled_.end()) throw std::runtime_error(fmt::format("no template named {}", name));
    return render_compiled(*it->second, name, ctx, url);
}

std::string Templates::render_compiled(const Compiled& page, std::string_view name, const nlohmann::json& ctx,
                                       const UrlBuilder& url) const {
    mstch::data data = to_data(ctx);
    if (!data.is_object()) data = mstch::data(mstch::data::type::object);
    data.set("url", mstch::lambda2{[&url](const std::string& text, const mstch::renderer& render) {
                 std::string opts = text.find("{{") == std::string::npos ? text : render(text);
                 auto [endpoint, params] = parse_url_call(opts);
                 return html_escape(url(endpoint, params));
             }});

    std::string out = page.tmpl->render(data);
    if (!page.tmpl->is_valid())
        throw std::runtime_error(fmt::format("template {}: {}", name, page.tmpl->error_message()));
    if (page.standalone) return out;

    auto layout = compiled_.find(LAYOUT);
    if (layout == compiled_.end()) return out;
    data.set("content", std::move(out));
    out = layout->second->tmpl->render(data);
    if (!layout->second->tmpl->is_valid())
        throw std::runtime_error(fmt::format("template layout.html: {}", layout->second->tmpl->error_message()));
    return out;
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
    if (!split.shell) {
        const std::string& src = it->second->source;
        std::string open = fmt::format("{{{{#{}}}}}", list), close = fmt::format("{{{{/{}}}}}", list);
        auto start = src.find(open);
        auto end = start == std::string::npos ? std::string::npos : src.find(close, start + open.size());
        if (end == std::string::npos)
            throw std::runtime_error(fmt::format("template {} has no section {}", name, open));
        auto shell = std::make_shared<Compiled>();
        shell->source = src.substr(0, start) + std::string(ROWS_MARK) + src.substr(end + close.size());
        shell->tmpl = std::make_unique<mstch::mustache>(shell->source);
        if (!shell->tmpl->is_valid())
            throw std::runtime_error(fmt::format("template {} without its rows: {}", name, shell->tmpl->error_message()));
        shell->standalone = it->second->standalone;
        shell->uses_flashes = it->second->uses_flashes;
        split.shell = shell;
        split.row = std::make_shared<const RowTemplate>(
            std::string_view(src).substr(start + open.size(), end - start - open.size()), fields, url);
        std::lock_guard lock(splits_mutex_);
        splits_.emplace(key, split);
    }

    std::string page = render_compiled(*split.shell, name, ctx, url);
    auto mark = page.find(ROWS_MARK);
    ListPage out;
    if (mark == std::string::npos) {
        // The list sits in a section that is off (nothing to list).
        out.head = std::move(page);
        return out;
    }
    out.tail = page.substr(mark + ROWS_MARK.size());
    page.resize(mark);
    out.head = std::move(page);
    out.row = split.row;
    return out;
}

}  // namespace wagbury::web
