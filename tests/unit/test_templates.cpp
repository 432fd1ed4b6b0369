// The page renderer against the Mustache library it replaced: the same
// template and context must give the same page, byte for byte (the only
// difference: an apostrophe is escaped as &#39; instead of &apos;).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>

#include "support/test_server.hpp"
#include "web/page_template.hpp"
#include "web/row_template.hpp"
#include "web/template_syntax.hpp"

namespace {

namespace mstch = kainjow::mustache;
using nlohmann::json;
using wagbury::web::PageTemplate;

// The library's reading of our contexts: null and "" are false, numbers
// are their text.
mstch::data to_data(const json& j) {
    switch (j.type()) {
        case json::value_t::boolean: return mstch::data(j.get<bool>());
        case json::value_t::string:
            return j.get_ref<const std::string&>().empty() ? mstch::data(false) : mstch::data(j.get<std::string>());
        case json::value_t::number_integer: return mstch::data(std::to_string(j.get<std::int64_t>()));
        case json::value_t::number_unsigned: return mstch::data(std::to_string(j.get<std::uint64_t>()));
        case json::value_t::number_float: return mstch::data(fmt::format("{}", j.get<double>()));
        case json::value_t::array: {
            mstch::data list(mstch::data::type::list);
            for (const auto& item : j) list.push_back(to_data(item));
            return list;
        }
        case json::value_t::object: {
            mstch::data obj(mstch::data::type::object);
            for (auto it = j.begin(); it != j.end(); ++it) obj.set(it.key(), to_data(it.value()));
            return obj;
        }
        default: return mstch::data(false);
    }
}

std::string fake_url(std::string_view endpoint, const std::map<std::string, std::string>& params) {
    std::string u = "/" + std::string(endpoint);
    char sep = '?';
    for (const auto& [k, v] : params) {
        u += sep + k + "=" + v;
        sep = '&';
    }
    return u + "&x=<'\">";
}

// The library finds a lambda by name like any value, so a list item with a
// `url` of its own would hide it; ours always reads {{#url}} as the link
// helper. The library gets a name no context uses.
std::string by_library(std::string source, const json& ctx) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"{{#url}}", "{{#url_helper}}"}, {"{{/url}}", "{{/url_helper}}"}})
        for (std::size_t at; (at = source.find(from)) != std::string::npos;) source.replace(at, from.size(), to);
    mstch::mustache tmpl(source);
    EXPECT_TRUE(tmpl.is_valid()) << tmpl.error_message();
    mstch::data data = to_data(ctx);
    data.set("url_helper", mstch::lambda2{[](const std::string& text, const mstch::renderer& render) {
                 auto [endpoint, params] = wagbury::web::parse_url_call(render(text));
                 return mstch::html_escape(fake_url(endpoint, params));
             }});
    std::string out = tmpl.render(data);
    for (std::size_t at; (at = out.find("apos;")) != std::string::npos;) out.replace(at, 5, "#39;");
    return out;
}

std::string by_ours(const std::string& source, const json& ctx) {
    std::string out;
    PageTemplate(source).render(ctx, fake_url, out);
    return out;
}

TEST(PageTemplate, RendersLikeTheLibrary) {
    const json people = {{"people", {{{"name", "Ann & Bo"}, {"age", 3}}, {{"name", "O'Neil"}, {"age", 0}}}}};
    const std::vector<std::pair<std::string, json>> cases = {
        {"plain {{a}} {{{a}}} {{& a}} {{missing}}|", {{"a", "<b>\"x\"</b>"}}},
        {"{{n}} {{u}} {{f}} {{t}} {{nul}} {{list}} {{obj}}", {{"n", -5}, {"u", 7u}, {"f", 2.5}, {"t", true}, {"nul", nullptr}, {"list", {1, 2}}, {"obj", {{"k", 1}}}}},
        {"{{#a}}A{{/a}}{{#b}}B{{/b}}{{#c}}C{{/c}}{{#d}}D{{/d}}{{#e}}E{{/e}}{{#f}}F{{/f}}{{#z}}Z{{/z}}",
         {{"a", ""}, {"b", nullptr}, {"c", false}, {"d", json::array()}, {"e", 0}, {"f", "x"}}},
        {"{{^a}}A{{/a}}{{^b}}B{{/b}}{{^c}}C{{/c}}{{^d}}D{{/d}}{{^e}}E{{/e}}{{^z}}Z{{/z}}",
         {{"a", ""}, {"b", nullptr}, {"c", true}, {"d", json::array()}, {"e", 0}}},
        {"<ul>\n  {{#people}}\n  <li>{{name}} ({{age}})</li>\n  {{/people}}\n</ul>\n", people},
        {"<ul>\n  {{#nobody}}\n  <li>{{name}}</li>\n  {{/nobody}}\n  {{^nobody}}\n  <li>none</li>\n  {{/nobody}}\n</ul>", {}},
        {"  {{#a}}  {{/a}}  \nnext\n  {{#b}}x{{/b}}  \n\t{{! note }}\n{{#a}}\n\n{{/a}}end", {{"a", true}, {"b", false}}},
        {"{{#tags}}[{{.}}]{{/tags}} {{#s}}<{{.}}>{{/s}}", {{"tags", {"a", "b&c"}}, {"s", "text"}}},
        {"{{a.b.c}} {{#a}}{{b.c}} {{#b}}{{c}} {{top}}{{/b}}{{/a}} {{a.x}} {{#a}}{{a.b.c}}{{/a}}",
         {{"a", {{"b", {{"c", "deep"}}}}}, {"top", "T"}}},
        {"{{#outer}}{{#inner}}{{name}}/{{label}}{{/inner}}{{/outer}}",
         {{"outer", {{"label", "L"}}}, {"inner", {{{"name", "i1"}}, {{"name", "i2"}, {"label", "own"}}}}}},
        {"<a href=\"{{#url}}customers.view customer_id={{id}} tab=dogs{{/url}}\">{{#url}}static filename=a.css{{/url}}</a>",
         {{"id", 42}}},
        {"{{#rows}}<a href=\"{{#url}}x.y id={{id}}{{/url}}\">{{name}}</a>\n{{/rows}}", {{"rows", {{{"id", 1}, {"name", "a"}}, {{"id", 2}, {"name", "b"}}}}}},
        {"line one\r\nline two\n\n  \nlast", {}},
    };
    for (const auto& [source, ctx] : cases) EXPECT_EQ(by_ours(source, ctx), by_library(source, ctx)) << source;
}

// Every page template of the program, with nothing set and with every name
// it uses set (so that every section opens), renders as the library did.
TEST(PageTemplate, EveryPageRendersLikeTheLibrary) {
    const std::filesystem::path dir = std::filesystem::path(WAGBURY_SOURCE_DIR) / "templates";
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".html") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string source = ss.str();

        // Names only ever opened as sections get an object with a `url`
        // (as the menu's items have); the others a text.
        json everything = json::object();
        wagbury::web::TemplateTag tag;
        std::set<std::string> shown;
        for (std::size_t pos = 0; wagbury::web::next_template_tag(source, pos, tag); pos = tag.end)
            if (tag.sigil == 0 || tag.sigil == '{' || tag.sigil == '&') shown.insert(tag.name);
        for (std::size_t pos = 0; wagbury::web::next_template_tag(source, pos, tag); pos = tag.end) {
            if (tag.sigil == '!' || tag.sigil == '/' || tag.name == "url" || tag.name == ".") continue;
            const json value = shown.count(tag.name) ? json("v<'" + tag.name + "'>") : json{{"url", "/u?a=1&b='2'"}};
            json* at = &everything;
            std::string name = tag.name;
            for (std::size_t dot; (dot = name.find('.')) != std::string::npos; name.erase(0, dot + 1)) {
                json& next = (*at)[name.substr(0, dot)];
                if (!next.is_object()) next = json::object();
                at = &next;
            }
            if (!at->contains(name)) (*at)[name] = value;
        }
        for (const json& ctx : {json::object(), everything})
            EXPECT_EQ(by_ours(source, ctx), by_library(source, ctx)) << entry.path().filename();
        ++seen;
    }
    EXPECT_GT(seen, 15);
}

// The escaper looks at many bytes at a time: every special character is
// found wherever it falls in a block or the tail, next to text of any kind.
TEST(PageTemplate, EscapesEverySpecialCharacterWhereverItStands) {
    const std::string filler = "Caf\xC3\xA9 a\tb\x01z%;=";  // UTF-8, controls and near misses
    for (std::size_t length = 0; length <= 40; ++length) {
        std::string plain;
        for (std::size_t i = 0; i < length; ++i) plain += filler[i % filler.size()];
        std::string out = "kept:";
        wagbury::web::append_escaped(out, plain);
        EXPECT_EQ(out, "kept:" + wagbury::testing::escaped(plain)) << length;
        for (std::size_t at = 0; at < length; ++at)
            for (char special : {'&', '<', '>', '"', '\''}) {
                std::string s = plain;
                s[at] = special;
                if (at + 17 < length) s[at + 17] = '<';
                std::string ours;
                wagbury::web::append_escaped(ours, s);
                ASSERT_EQ(ours, wagbury::testing::escaped(s)) << length << " " << at << " " << special;
            }
    }
}

TEST(PageTemplate, FaultsAreFoundWhenCompiled) {
    for (const char* bad : {"{{#a}}never closed", "{{#a}}{{/b}}", "{{/a}}", "x\n{{unclosed", "{{> partial}}",
                            "{{=<% %>=}}", "{{#url}}endpoint", "{{}}"}) {
        EXPECT_THROW(PageTemplate{bad}, std::runtime_error) << bad;
    }
    try {
        PageTemplate("one\ntwo {{#a}}\nthree");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
    }
}

}  // namespace
