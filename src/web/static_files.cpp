/*
 * Maps file extensions to media types and serves files from a folder. serve_static rejects unsafe
 * path segments, answers a matching If-None-Match with 304, and otherwise reads the whole file
 * into the body, typed by content_type_for from its name.
 */
#include "web/static_files.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/text.hpp"

namespace fs = std::filesystem;

namespace wagbury::web {

std::string_view content_type_for(std::string_view filename) {
    static const std::pair<std::string_view, std::string_view> types[] = {
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".svg", "image/svg+xml"},
        {".ico", "image/vnd.microsoft.icon"},
        {".icns", "image/icns"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
    };
    auto dot = filename.rfind('.');
    if (dot != std::string_view::npos) {
        // Only the text from the last dot counts and case is ignored, so "app.min.JS" matches
        // ".js"; a name without a dot gets the octet-stream default.
        std::string ext = core::to_lower(filename.substr(dot));
        for (const auto& [e, t] : types)
            if (e == ext) return t;
    }
    return "application/octet-stream";
}

Response serve_static(const Request& req, const fs::path& root, std::string_view relative) {
    // Every segment must be a plain name: no "..", no hidden files, no
    // empty segments, no backslashes.
    for (const auto& seg : core::split(relative, '/')) {
        // A leading or doubled '/' makes an empty segment and so a 404, as does any segment
        // starting with a dot, such as ".." or ".env".
        if (seg.empty() || seg[0] == '.' || seg.find('\\') != std::string::npos || seg.find('\0') != std::string::npos)
            return Response(404, "Not found", "text/plain; charset=utf-8");
    }
    fs::path file = root / fs::path(std::string(relative));
    std::error_code ec;
    auto status = fs::status(file, ec);
    if (ec || !fs::is_regular_file(status)) return Response(404, "Not found", "text/plain; charset=utf-8");
    auto size = fs::file_size(file, ec);
    auto mtime = fs::last_write_time(file, ec);
    // The tag is the size and the modification tick count in hex, so it changes when either does;
    // a 4096-byte file's tag begins "1000-".
    std::string etag = fmt::format("\"{:x}-{:x}\"", size, mtime.time_since_epoch().count());
    Response r;
    r.header("ETag", etag);
    // no-cache lets the browser keep the file but makes it revalidate with the ETag on each use.
    r.header("Cache-Control", "no-cache");
    if (req.header("if-none-match") == etag) {
        r.status = 304;
        // A 304 carries no body, so no content type is sent with it.
        r.content_type.clear();
        return r;
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    r.body = ss.str();
    r.content_type = std::string(content_type_for(relative));
    return r;
}

}  // namespace wagbury::web
