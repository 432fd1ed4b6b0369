// wagbury_bare_server: cpp-httplib with nothing of ours in it (it links
// cpp-httplib alone), set up as the program sets up its own server (no
// delay on small writes).
//
//   wagbury_bare_server --port N [--dir DIR]
//
// It answers "ok" on /login, so that the time from exec to its first answer
// is what loading the HTTP library and opening a socket cost on this
// machine. With --dir, it also serves each file of DIR at /<name> from
// memory, read once at start: what answering with a page's bytes costs the
// HTTP library alone, without building the page (uncompressed, as the
// program answers).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <httplib.h>

int main(int argc, char** argv) {
    int port = 0;
    std::string dir;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    }
    if (port <= 0) return 2;
    static std::map<std::string, std::string> files;
    if (!dir.empty()) {
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            std::string name = "/";
            name += entry.path().filename().string();
            files[name] = bytes.str();
        }
    }
    httplib::Server server;
    server.set_tcp_nodelay(true);
    server.Get("/login", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    server.Get("/.*", [](const httplib::Request& req, httplib::Response& res) {
        auto it = files.find(req.path);
        if (it == files.end()) {
            res.status = 404;
            return;
        }
        // As the program hands over its pages: content of a known length,
        // which the library sends as it is (a body it would compress for a
        // client that accepts that, as every browser does).
        const std::string& page = it->second;
        res.set_content_provider(page.size(), "text/html; charset=utf-8",
                                 [&page](std::size_t offset, std::size_t size, httplib::DataSink& sink) {
                                     return sink.write(page.data() + offset, std::min(size, page.size() - offset));
                                 });
    });
    return server.listen("127.0.0.1", port) ? 0 : 1;
}
