// wagbury_bare_server: the start-up floor. A cpp-httplib server with nothing
// of ours in it (it links cpp-httplib alone), answering "ok" on /login, so
// that the time from exec to its first answer is what loading the HTTP
// library and opening a socket cost on this machine.
//
//   wagbury_bare_server --port N
#include <cstdlib>
#include <cstring>
#include <string>

#include <httplib.h>

int main(int argc, char** argv) {
    int port = 0;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (port <= 0) return 2;
    httplib::Server server;
    server.set_tcp_nodelay(true);
    server.Get("/login", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    return server.listen("127.0.0.1", port) ? 0 : 1;
}
