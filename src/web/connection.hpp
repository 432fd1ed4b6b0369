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

#include <httplib.h>

namespace wagbury::web {

class LocalHttpServer : public httplib::Server {
private:
    bool process_and_close_socket(socket_t sock) override;
};

}  // namespace wagbury::web
