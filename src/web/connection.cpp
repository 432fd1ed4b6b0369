#include "web/connection.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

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

}  // namespace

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
