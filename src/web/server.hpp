// The HTTP server: binds a loopback address, refuses requests that are not
// addressed to it, and hands every request to the App.
//
// Tuned for a local program: TCP_NODELAY (otherwise each response waits for
// the client's delayed ACK), long keep-alive, a wide listen backlog and
// enough worker threads that several windows with idle keep-alive
// connections never wait on each other.
#pragma once

#include <memory>
#include <string>

#include "web/app.hpp"

namespace wagbury::web {

class Server {
public:
    explicit Server(App& app);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds host:port (port 0 picks a free one) and returns the bound port;
    // throws std::runtime_error when the address cannot be bound.
    int bind(const std::string& host, int port);
    // Serves until stop() is called. Call after bind().
    void listen();
    void stop();

    static constexpr int WORKER_THREADS = 32;
    static constexpr int LISTEN_BACKLOG = 128;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace wagbury::web
