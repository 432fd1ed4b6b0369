// Child processes, their clean-up on every way out, and small system helpers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "bench.hpp"

extern char** environ;

namespace wagbury::bench {

namespace {

// Guards g_children, g_temp_dirs, g_keep and g_cleaning, which the signal thread and the main
// thread both touch.
std::mutex g_mutex;
// Held for a whole clean-up: a second caller waits until the first is done.
std::mutex g_cleanup_mutex;
// Atomic so that interrupted_by can read it without a lock; 0 until a signal arrives.
std::atomic<int> g_signal{0};
std::set<pid_t> g_children;
std::vector<fs::path> g_temp_dirs;
bool g_keep = false;
// Set by cleanup_all and never reset; spawn checks it under g_mutex and starts no child once it is
// set.
bool g_cleaning = false;

// Reaps `pid` if it has ended; its status when it has.
std::optional<int> try_reap(pid_t pid) {
    int status = 0;
    // WNOHANG: 0 means the child is still running; a positive pid means it has ended and is now
    // reaped.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0) return std::nullopt;
    int code = 0;
    // An exit(3) gives 3; death by SIGKILL (9) gives 128 + 9 = 137. Any other result, including -1
    // when the pid is no longer our child, is reported as 0 and removed from the set all the same.
    if (r == pid) code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 0;
    else code = 0;  // ECHILD: already reaped elsewhere
    std::lock_guard lock(g_mutex);
    g_children.erase(pid);
    return code;
}

// Runs on its own thread and takes the signal synchronously, so cleanup_all can lock mutexes and
// wait, which a signal handler could not do.
void signal_waiter(sigset_t set) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    g_signal = sig;
    std::fprintf(stderr, "\nwagbury_bench: interrupted (signal %d); stopping the servers...\n", sig);
    cleanup_all();
    // _Exit skips static destructors and atexit handlers, which could otherwise run while other
    // threads are still using the globals.
    std::_Exit(128 + sig);
}

}  // namespace

// nth_element puts the upper middle value at mid, with smaller ones before it; for an even count
// the lower middle is the largest of those. Example: {4,1,3,2} gives mid index 2 holding 3, the
// max before it is 2, so the median is 2.5.
double median(std::vector<double>& samples) {
    if (samples.empty()) return 0;
    auto mid = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    std::nth_element(samples.begin(), mid, samples.end());
    double upper = *mid;
    if (samples.size() % 2 == 1) return upper;
    double lower = *std::max_element(samples.begin(), mid);
    return (lower + upper) / 2;
}

void install_signal_cleanup() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // Blocked in this thread before any other exists, so every later thread inherits the mask and
    // only signal_waiter's sigwait receives these signals.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A peer closing a socket then yields an EPIPE error instead of killing the program.
    std::signal(SIGPIPE, SIG_IGN);
    // `set` is passed by value, so the thread keeps its own copy after this function returns.
    std::thread(signal_waiter, set).detach();
}

void set_keep_temp(bool keep) {
    std::lock_guard lock(g_mutex);
    g_keep = keep;
}

void register_temp_dir(const fs::path& dir) {
    std::lock_guard lock(g_mutex);
    g_temp_dirs.push_back(dir);
}

int interrupted_by() { return g_signal.load(); }

void cleanup_all() {
    // Held for the whole call, so a second caller waits here until the first has finished.
    std::lock_guard cleaning(g_cleanup_mutex);
    std::vector<pid_t> children;
    std::vector<fs::path> dirs;
    bool keep = false;
    {
        std::lock_guard lock(g_mutex);
        // Set in the same critical section as the snapshot: a spawn either finished before it, and
        // its pid is in `children`, or sees the flag and refuses.
        g_cleaning = true;
        children.assign(g_children.begin(), g_children.end());
        // Swapping empties the registered list, so a second call finds no folders to remove or
        // report.
        dirs.swap(g_temp_dirs);
        keep = g_keep;
    }
    for (pid_t pid : children) ::kill(pid, SIGTERM);
    // One five-second deadline is shared by all children, so even many slow children delay the end
    // by about five seconds, not five each.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    for (pid_t pid : children) {
        while (!try_reap(pid)) {
            if (Clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                std::lock_guard lock(g_mutex);
                g_children.erase(pid);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // With keep set, each folder is only named on stderr so it can be inspected afterwards.
    for (const auto& dir : dirs) {
        if (keep) {
            std::fprintf(stderr, "wagbury_bench: kept %s\n", dir.c_str());
            continue;
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
}

pid_t spawn(const Command& cmd) {
    // Everything the child needs is built before vfork: between vfork and
    // exec the child only makes system calls on prepared data.
    std::vector<std::string> argv_text;
    argv_text.push_back(cmd.program.string());
    argv_text.insert(argv_text.end(), cmd.args.begin(), cmd.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Starts from this process's environment; the map orders entries by name, and a duplicate name
    // keeps its last value.
    std::map<std::string, std::string> env_map;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        env_map[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // A value overrides or adds the variable; an empty optional removes it, e.g. {"X", nullopt}
    // drops X from the child's environment.
    for (const auto& [name, value] : cmd.env) {
        if (value) env_map[name] = *value;
        else env_map.erase(name);
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env_map) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // O_CLOEXEC keeps these descriptors out of the exec'd program; dup2 onto 0, 1 and 2 makes
    // copies without that flag, so only the standard streams survive exec.
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = cmd.output.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                                  : ::open(cmd.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) {
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
        throw BenchError("cannot open the output file " + cmd.output.string() + ": " + std::strerror(errno));
    }

    // Held until return, so the new pid is in g_children before cleanup_all can take its snapshot,
    // and no child is started once cleaning has begun.
    std::lock_guard lock(g_mutex);
    if (g_cleaning) {
        ::close(in);
        ::close(out);
        throw Interrupted();
    }
    // vfork: the child borrows this process's memory until exec, so a
    // start costs the same however large this process has grown (fork
    // would copy its page tables first, inside the measured start-up).
    const pid_t parent = ::getpid();
    pid_t pid = ::vfork();
    if (pid == 0) {
        // The kernel kills the child when this program dies without cleaning up.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, the death signal would never arrive; the
        // parent changing shows that, and the child ends at once.
        if (::getppid() != parent) ::_exit(127);
        // The signal mask survives exec; without clearing it the child would inherit the blocked
        // SIGTERM and ignore stop_child's first signal.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // SIGPIPE is ignored in this process, and an ignored signal stays ignored across exec; the
        // child gets the default back.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // Saved straight after vfork, because the close calls below may change errno.
    int fork_errno = errno;
    ::close(in);
    ::close(out);
    if (pid < 0) throw BenchError(std::string("vfork failed: ") + std::strerror(fork_errno));
    // Still under g_mutex, so cleanup_all sees this child as soon as it can run.
    g_children.insert(pid);
    return pid;
}

// Reaping on the first call that finds the child ended keeps the pid from lingering as a zombie.
bool child_running(pid_t pid) { return !try_reap(pid).has_value(); }

// Polls every 2 ms rather than blocking, so a deadline can be kept; returns right away once the
// child has ended, even with a zero limit.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        if (auto code = try_reap(pid)) return code;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void stop_child(pid_t pid, std::chrono::milliseconds grace) {
    if (pid <= 0) return;
    // A child that has already ended is only reaped; it gets no signal.
    if (try_reap(pid)) return;
    ::kill(pid, SIGTERM);
    // After SIGKILL the wait is blocking, since the child cannot refuse it; it is then erased by
    // hand because try_reap did not do the reaping.
    if (wait_child(pid, grace)) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::lock_guard lock(g_mutex);
    g_children.erase(pid);
}

// Empty PATH entries are skipped; the fixed folders come after PATH, duplicates included, and the
// first executable match wins.
std::optional<fs::path> find_program(const std::string& name) {
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream ss(path);
        for (std::string d; std::getline(ss, d, ':');)
            if (!d.empty()) dirs.push_back(d);
    }
    for (const char* d : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"})
        dirs.emplace_back(d);
    for (const auto& d : dirs) {
        fs::path p = fs::path(d) / name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return std::nullopt;
}

// Port 0 lets the kernel choose; getsockname reads the choice, and the socket is closed so the
// caller can bind the port itself.
int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw BenchError("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw BenchError("cannot find a free loopback port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// strtol skips the spaces after the colon and stops at the unit, so "VmRSS:    51234 kB" gives
// 51234; a missing field or an unreadable file gives 0.
long proc_status_kib(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) != 0) continue;
        return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    return 0;
}

// mkdtemp replaces the six X characters in place and creates the folder with mode 0700, so the
// pattern string becomes the new path.
fs::path make_temp_dir(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw BenchError("cannot make a temp folder: " + std::string(std::strerror(errno)));
    return pattern;
}

// A failed open leaves the stream failed, so the single check after the write covers both the open
// and the write.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw BenchError("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::optional<RawReply> raw_get(int port, const std::string& target, Clock::time_point deadline,
                                const std::string& cookie) {
    // Clamped at zero, so once the deadline has passed every poll returns at once and the call
    // ends with no reply.
    auto remaining_ms = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(std::max<long long>(0, left));
    };
    // Non-blocking, so each wait below is a poll bounded by the one deadline instead of a blocking
    // call with no limit.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // EINPROGRESS means the connection is still being made; writability then signals the end,
        // and SO_ERROR tells success from refusal.
        if (errno != EINPROGRESS) return std::nullopt;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, remaining_ms()) <= 0) return std::nullopt;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // Connection: close makes the server end the connection after the answer, so end of stream
    // marks the end of the reply and no length parsing is needed.
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n";
    if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
    request += "\r\n";
    std::size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        // A zero-byte send, or a full buffer, falls through to wait for writability within the
        // deadline.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return std::nullopt;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, remaining_ms()) <= 0) return std::nullopt;
    }

    std::string response;
    char buf[16384];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            response.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // Zero is the peer's close, which after Connection: close means the reply is complete.
        if (n == 0) break;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, remaining_ms()) <= 0) return std::nullopt;
    }
    // "HTTP/1.1 200 OK\r\n…\r\n\r\nbody" (the body as sent; enough for a check)
    if (response.rfind("HTTP/1.", 0) != 0 || response.size() < 12) return std::nullopt;
    RawReply reply;
    // The status digits start at offset 9: in "HTTP/1.1 200 OK", "HTTP/1.1 " is 9 characters, so
    // atoi reads 200.
    reply.status = std::atoi(response.c_str() + 9);
    auto end = response.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    // The body is kept as sent, still chunked or compressed if the server chose that.
    reply.body = response.substr(end + 4);
    return reply;
}

}  // namespace wagbury::bench
