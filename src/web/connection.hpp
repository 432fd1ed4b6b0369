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
//
// Most requests are a page or a file fetched with GET: a request line and a
// few headers, no body. Those go to `plain_handler` straight from the bytes
// in the read buffer, and its answer is written as it stands: no header
// maps built and copied twice, and never compressed (on a loopback
// connection, compressing a page costs far more than sending it). Every
// other request (another method, a body, a Range header, an unusual head)
// goes through the library as before.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

namespace wagbury::web {

// A GET or HEAD request without a body, read in place: the views point into
// the connection's read buffer and live as long as the call.
struct PlainRequest {
    std::string_view method;  // "GET" or "HEAD"
    std::string_view target;  // path and query, as sent
    bool http10 = false;
    std::vector<std::pair<std::string_view, std::string_view>> headers;  // names as sent

    // The first value of a header (name in any case), or "".
    std::string_view header(std::string_view name) const;
};

// What the connection writes back. Content-Length (or chunked transfer for
// `stream`) and the keep-alive headers are added by the connection.
struct PlainResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A body made piece by piece (see web::Response::stream).
    std::function<bool(std::string& out)> stream;
};

class LocalHttpServer : public httplib::Server {
public:
    // Answers the plain requests (see above); when unset, the library
    // answers every request.
    std::function<PlainResponse(const PlainRequest&)> plain_handler;

private:
    bool process_and_close_socket(socket_t sock) override;
};

// Clears `piece` and fills it with the next piece of a streamed body;
// false once that was the last. A failure part-way is logged and ends the
// body there: its headers are gone already.
bool next_piece(const std::function<bool(std::string& out)>& stream, std::string& piece);

// The reason phrase of an HTTP status ("Not Found" for 404).
const char* status_text(int status);

// Parses the head of a plain request (request line and headers up to and
// including the blank line). False when it is anything else: another
// method, a body, a folded or malformed line; the library then reads it.
bool parse_plain_request(std::string_view head, PlainRequest& out);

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
