// How the HTTP server talks to one connection.
//
// The library parses requests, routes them and writes responses through a
// stream; its own socket stream polls the socket before every read and
// write, peeks at it to see whether the peer is still there, and sends the
// status line with the headers and then the body as separate packets. For a
// page of a few kilobytes that costs more than the page itself.
//
// LocalHttpServer keeps the library's parsing and routing and gives it a
// stream of our own for each connection:
//   - small writes (status line, headers, a short body) are gathered and go
//     out with the next large write or at the end of the response, in one
//     send;
//   - reads go straight to the socket, which waits up to the read timeout
//     itself, and keep what arrived after one request for the next;
//   - the peer's and our own address are looked up once per connection.
// Everything else (keep-alive count and timeout, read and write timeouts,
// stop()) behaves as the library's own connection loop does.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace wagbury::web {

class LocalHttpServer : public httplib::Server {
private:
    bool process_and_close_socket(socket_t sock) override;
};

// The worker threads that serve connections. A new connection goes to the
// worker that became idle last (the library's own pool wakes whichever has
// waited longest, so over a day every one of them runs requests). The same
// few workers then serve one person's windows: their stacks and caches stay
// warm, and the others never touch memory that would then stay with them.
// A worker is started only when a connection finds none idle, up to
// `max_workers`, so start-up creates none; connections arriving while that
// many are busy wait in order.
class LifoThreadPool : public httplib::TaskQueue {
public:
    explicit LifoThreadPool(std::size_t max_workers);
    ~LifoThreadPool() override;
    void enqueue(std::function<void()> job) override;
    // Runs what is still waiting, then ends the workers.
    void shutdown() override;
    std::size_t idle_workers();
    std::size_t started_workers();

private:
    struct Worker {
        std::condition_variable wake;
        std::function<void()> job;
    };
    void work(std::function<void()> first_job);

    const std::size_t max_workers_;
    std::mutex mutex_;
    std::vector<Worker*> idle_;  // the last one became idle last
    std::deque<std::function<void()>> waiting_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace wagbury::web
