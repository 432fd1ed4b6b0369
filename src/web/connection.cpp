#include "web/connection.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/debug_log.hpp"
#include "core/text.hpp"
#include "web/allocator.hpp"

namespace wagbury::web {

namespace {

// Writes up to this size wait for the next write or the end of the
// response; a larger write goes out at once, together with what waits.
constexpr std::size_t GATHER_LIMIT = 16 * 1024;
constexpr std::size_t READ_BUFFER = 16 * 1024;
// How often a connection waiting for its next request looks whether the
// server is stopping.
constexpr int STOP_CHECK_MS = 100;

timeval to_timeval(time_t sec, time_t usec) {
    timeval tv{};
    tv.tv_sec = sec;
    tv.tv_usec = static_cast<suseconds_t>(usec);
    return tv;
}

// A socket's own or its peer's numeric address, looked up once.
struct Address {
    bool known = false;
    std::string ip;
    int port = 0;

    const Address& of(socket_t sock, bool peer) {
        if (known) return *this;
        known = true;
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        auto* raw = reinterpret_cast<sockaddr*>(&addr);
        if ((peer ? ::getpeername(sock, raw, &len) : ::getsockname(sock, raw, &len)) != 0) return *this;
        char host[NI_MAXHOST];
        char serv[NI_MAXSERV];
        if (::getnameinfo(raw, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            ip = host;
            port = std::atoi(serv);
        }
        return *this;
    }
};

class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(socket_t sock, int read_timeout_ms) : sock_(sock), read_timeout_ms_(read_timeout_ms) {
        in_.resize(READ_BUFFER);
    }

    bool is_readable() const override {
        if (in_pos_ < in_len_) return true;
        pollfd p{sock_, POLLIN, 0};
        int n;
        do n = ::poll(&p, 1, read_timeout_ms_);
        while (n < 0 && errno == EINTR);
        return n > 0;
    }

    bool is_writable() const override { return !broken_; }

    ssize_t read(char* ptr, std::size_t size) override {
        // A reply the peer waits for (such as "100 Continue") goes out before
        // we wait for the peer in turn.
        if (!out_.empty() && !flush()) return -1;
        if (in_pos_ < in_len_) {
            std::size_t n = std::min(size, in_len_ - in_pos_);
            std::memcpy(ptr, in_.data() + in_pos_, n);
            in_pos_ += n;
            return static_cast<ssize_t>(n);
        }
        if (size >= in_.size()) return receive(ptr, size);
        ssize_t n = receive(in_.data(), in_.size());
        if (n <= 0) return n;
        in_len_ = static_cast<std::size_t>(n);
        std::size_t give = std::min(size, in_len_);
        std::memcpy(ptr, in_.data(), give);
        in_pos_ = give;
        return static_cast<ssize_t>(give);
    }

    ssize_t write(const char* ptr, std::size_t size) override {
        if (broken_) return -1;
        if (out_.size() + size <= GATHER_LIMIT) {
            out_.append(ptr, size);
            return static_cast<ssize_t>(size);
        }
        return send_all(ptr, size) ? static_cast<ssize_t>(size) : -1;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        const Address& a = remote_.of(sock_, true);
        ip = a.ip;
        port = a.port;
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override {
        const Address& a = local_.of(sock_, false);
        ip = a.ip;
        port = a.port;
    }

    socket_t socket() const override { return sock_; }

    // Sends what waits; false when the peer is gone.
    bool flush() { return out_.empty() || send_all(nullptr, 0); }

    // Bytes of the next request that came with the last one.
    bool has_buffered_input() const { return in_pos_ < in_len_; }

    // The head of the next request (up to and including its blank line),
    // read into the buffer as far as needed; none when it does not fit in
    // the buffer or the peer stopped first. What was read stays buffered
    // either way, for the library to parse instead.
    std::optional<std::string_view> next_head() {
        constexpr std::string_view END = "\r\n\r\n";
        std::size_t searched = in_pos_;
        for (;;) {
            std::string_view data(in_.data() + in_pos_, in_len_ - in_pos_);
            const std::size_t from = searched - in_pos_ >= 3 ? searched - in_pos_ - 3 : 0;
            if (auto end = data.find(END, from); end != std::string_view::npos) return data.substr(0, end + END.size());
            searched = in_len_;
            if (in_len_ == in_.size()) {
                if (in_pos_ == 0) return std::nullopt;  // a head this long is the library's to refuse
                std::memmove(in_.data(), in_.data() + in_pos_, in_len_ - in_pos_);
                in_len_ -= in_pos_;
                searched -= in_pos_;
                in_pos_ = 0;
            }
            ssize_t n = receive(in_.data() + in_len_, in_.size() - in_len_);
            if (n <= 0) return std::nullopt;
            in_len_ += static_cast<std::size_t>(n);
        }
    }

    // Drops `n` bytes of buffered input (a head that was answered).
    void consume(std::size_t n) { in_pos_ = std::min(in_len_, in_pos_ + n); }

private:
    ssize_t receive(char* ptr, std::size_t size) {
        ssize_t n;
        do n = ::recv(sock_, ptr, size, 0);
        while (n < 0 && errno == EINTR);
        return n;
    }

    // Sends what waits followed by [ptr, ptr + size), in as few calls as the
    // socket allows.
    bool send_all(const char* ptr, std::size_t size) {
        std::size_t waiting_sent = 0;
        std::size_t sent = 0;
        while (waiting_sent < out_.size() || sent < size) {
            iovec parts[2];
            int count = 0;
            if (waiting_sent < out_.size())
                parts[count++] = {out_.data() + waiting_sent, out_.size() - waiting_sent};
            if (sent < size) parts[count++] = {const_cast<char*>(ptr) + sent, size - sent};
            msghdr msg{};
            msg.msg_iov = parts;
            msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
            ssize_t n = ::sendmsg(sock_, &msg, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Peer gone, or the write timeout passed.
                broken_ = true;
                out_.clear();
                return false;
            }
            auto done = static_cast<std::size_t>(n);
            std::size_t from_waiting = std::min(done, out_.size() - waiting_sent);
            waiting_sent += from_waiting;
            sent += done - from_waiting;
        }
        out_.clear();
        return true;
    }

    socket_t sock_;
    int read_timeout_ms_;
    std::string out_;
    std::string in_;
    std::size_t in_pos_ = 0;
    std::size_t in_len_ = 0;
    bool broken_ = false;
    mutable Address remote_;
    mutable Address local_;
};

bool is_token_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Printable ASCII and tabs, as header values and targets may hold here.
bool is_plain_text(std::string_view s) {
    for (char c : s)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The library's limit on the number of headers.
constexpr std::size_t MAX_PLAIN_HEADERS = 100;

// Whether the peer asked to close after this request (or, with HTTP/1.0,
// did not ask to keep the connection).
bool closes_after(const PlainRequest& req) {
    std::string_view connection = req.header("Connection");
    if (core::iequals(connection, "close")) return true;
    return req.http10 && !core::iequals(connection, "keep-alive");
}

bool safe_header(const std::pair<std::string, std::string>& h) {
    return !h.first.empty() && h.first.find_first_of("\r\n:") == std::string::npos &&
           h.second.find_first_of("\r\n") == std::string::npos;
}

// Writes `res` as the answer to `req`.
bool write_plain(ConnectionStream& stream, const PlainRequest& req, PlainResponse& res, bool close,
                 time_t keep_alive_sec, std::size_t keep_alive_max) {
    const bool no_body = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
    std::string head;
    head.reserve(256);
    fmt::format_to(std::back_inserter(head), "HTTP/1.1 {} {}\r\n", res.status, status_text(res.status));
    for (const auto& h : res.headers) {
        // A header that would end the head early is left out rather than
        // let a value split the response.
        if (!safe_header(h)) continue;
        head += h.first;
        head += ": ";
        head += h.second;
        head += "\r\n";
    }
    if (close) head += "Connection: close\r\n";
    else fmt::format_to(std::back_inserter(head), "Keep-Alive: timeout={}, max={}\r\n", keep_alive_sec, keep_alive_max);
    if (no_body) res.stream = nullptr, res.body.clear();
    else if (res.stream) head += "Transfer-Encoding: chunked\r\n";
    else fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", res.body.size());
    head += "\r\n";
    if (stream.write(head.data(), head.size()) < 0) return false;
    if (req.method == "HEAD" || no_body) return true;
    if (!res.stream) return res.body.empty() || stream.write(res.body.data(), res.body.size()) >= 0;

    std::string piece;
    bool more = true;
    while (more) {
        more = next_piece(res.stream, piece);
        if (piece.empty()) continue;
        const std::string size = fmt::format("{:x}\r\n", piece.size());
        piece += "\r\n";
        if (stream.write(size.data(), size.size()) < 0 || stream.write(piece.data(), piece.size()) < 0) return false;
    }
    return stream.write("0\r\n\r\n", 5) >= 0;
}

}  // namespace

bool next_piece(const std::function<bool(std::string& out)>& stream, std::string& piece) {
    piece.clear();
    try {
        return stream(piece);
    } catch (const std::exception& e) {
        core::debug_log("a streamed page failed part-way: {}", e.what());
        return false;
    }
}

std::string_view PlainRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (core::iequals(k, name)) return v;
    return {};
}

const char* status_text(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Content";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return status < 400 ? "OK" : status < 500 ? "Bad Request" : "Internal Server Error";
    }
}

bool parse_plain_request(std::string_view head, PlainRequest& out) {
    out = PlainRequest{};
    auto line_end = head.find("\r\n");
    if (line_end == std::string_view::npos) return false;
    // Request line: METHOD SP target SP version.
    std::string_view line = head.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
    out.method = line.substr(0, sp1);
    out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (out.method != "GET" && out.method != "HEAD") return false;
    if (version == "HTTP/1.0") out.http10 = true;
    else if (version != "HTTP/1.1") return false;
    if (out.target.empty() || out.target.front() != '/' || !is_plain_text(out.target) ||
        out.target.find_first_of(" \t#") != std::string_view::npos)
        return false;

    std::size_t pos = line_end + 2;
    for (;;) {
        line_end = head.find("\r\n", pos);
        if (line_end == std::string_view::npos) return false;
        line = head.substr(pos, line_end - pos);
        pos = line_end + 2;
        if (line.empty()) break;  // the blank line that ends the head
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        const std::string_view name = line.substr(0, colon);
        for (char c : name)
            if (!is_token_char(c)) return false;  // also a folded line, which starts with a blank
        const std::string_view value = trim_blanks(line.substr(colon + 1));
        if (!is_plain_text(value)) return false;
        // A body, an expectation or a byte range: the library's to handle.
        if (core::iequals(name, "Transfer-Encoding") || core::iequals(name, "Expect") ||
            core::iequals(name, "Range") || (core::iequals(name, "Content-Length") && value != "0"))
            return false;
        if (out.headers.size() == MAX_PLAIN_HEADERS) return false;
        out.headers.emplace_back(name, value);
    }
    return pos == head.size();
}

bool LocalHttpServer::process_and_close_socket(socket_t sock) {
    // Blocking reads and writes that give up after the configured timeouts.
    timeval rtv = to_timeval(read_timeout_sec_, read_timeout_usec_);
    timeval wtv = to_timeval(write_timeout_sec_, write_timeout_usec_);
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof rtv);
    ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &wtv, sizeof wtv);
    int read_timeout_ms = static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000);

    ConnectionStream stream(sock, read_timeout_ms);
    // Waits for the next request on a kept-alive connection: true when one
    // is arriving, false on timeout, a closed peer or a stopping server.
    auto next_request = [&] {
        if (stream.has_buffered_input()) return true;
        const auto since = std::chrono::steady_clock::now();
        const auto deadline = since + std::chrono::seconds(keep_alive_timeout_sec_);
        bool released = false;
        while (svr_sock_ != INVALID_SOCKET) {
            pollfd p{sock, POLLIN, 0};
            int n = ::poll(&p, 1, STOP_CHECK_MS);
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return false;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            if (!released && now - since >= IDLE_BEFORE_RELEASE) {
                release_thread_memory();
                released = true;
            }
        }
        return false;
    };

    bool ok = false;
    for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET && next_request();
         --left) {
        bool connection_closed = false;
        if (plain_handler) {
            PlainRequest req;
            if (auto head = stream.next_head(); head && parse_plain_request(*head, req)) {
                const bool close = left == 1 || closes_after(req);
                PlainResponse res;
                try {
                    res = plain_handler(req);
                } catch (const std::exception& e) {
                    core::debug_log("{} {} failed: {}", req.method, req.target, e.what());
                    res = PlainResponse{500, {{"Content-Type", "text/plain"}}, "Internal server error", nullptr};
                }
                // The head's bytes stay where they are until the next read.
                stream.consume(head->size());
                ok = write_plain(stream, req, res, close, keep_alive_timeout_sec_, keep_alive_max_count_);
                if (!stream.flush()) ok = false;
                if (!ok || close) break;
                continue;
            }
        }
        ok = process_request(stream, left == 1, connection_closed, nullptr);
        if (!stream.flush()) ok = false;
        if (!ok || connection_closed) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

LifoThreadPool::LifoThreadPool(std::size_t max_workers) : max_workers_(std::max<std::size_t>(max_workers, 1)) {
    threads_.reserve(max_workers_);
}

LifoThreadPool::~LifoThreadPool() {
    bool running = false;
    {
        std::lock_guard lock(mutex_);
        running = !stopping_;
    }
    if (running) shutdown();
}

void LifoThreadPool::enqueue(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    if (idle_.empty()) {
        if (threads_.size() < max_workers_ && !stopping_)
            threads_.emplace_back([this, first = std::move(job)]() mutable { work(std::move(first)); });
        else
            waiting_.push_back(std::move(job));
        return;
    }
    Worker* w = idle_.back();
    idle_.pop_back();
    w->job = std::move(job);
    lock.unlock();
    w->wake.notify_one();
}

std::size_t LifoThreadPool::idle_workers() {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

std::size_t LifoThreadPool::started_workers() {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void LifoThreadPool::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (Worker* w : idle_) w->wake.notify_one();
    }
    // No worker starts once stopping_ is set, so the list stays as it is.
    for (auto& t : threads_) t.join();
    threads_.clear();
}

void LifoThreadPool::work(std::function<void()> first_job) {
    first_job();
    first_job = nullptr;
    Worker self;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!waiting_.empty()) {
            auto job = std::move(waiting_.front());
            waiting_.pop_front();
            lock.unlock();
            job();
            lock.lock();
            continue;
        }
        if (stopping_) return;
        idle_.push_back(&self);
        // Once the worker has been idle for a while, what its heap keeps
        // goes back to the system (including blocks other threads freed
        // meanwhile, such as the database caches closed at quiet time).
        bool released = false;
        while (!self.job && !stopping_) {
            if (released) {
                self.wake.wait(lock);
            } else if (self.wake.wait_for(lock, IDLE_BEFORE_RELEASE) == std::cv_status::timeout) {
                lock.unlock();
                release_thread_memory();
                lock.lock();
                released = true;
            }
        }
        if (self.job) {
            // enqueue() took this worker off the idle list.
            auto job = std::move(self.job);
            self.job = nullptr;
            lock.unlock();
            job();
            lock.lock();
        } else {
            idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        }
    }
}

}  // namespace wagbury::web
