// korvel-page-host [ADDR]: serves the embedded page and its commands over HTTP on a loopback
// address, for tests that drive the page in a browser. The page runs unchanged: its files come
// from the same embedded copies, and POST /cmd/NAME goes through the same dispatcher to the same
// kind of simulator as in the window. ADDR defaults to 127.0.0.1:0 (any free port); the first
// line on standard output is "listening on http://HOST:PORT/".
//
// It accepts only what a page loaded from it sends: a loopback address, exactly one Host header
// naming that address, and no Origin header but its own. The headers are checked as they came
// over the wire, before the HTTP library reads (and decodes) them.
//
// Slow or idle clients cannot hold the others up: every connection has its own worker (up to
// kWorkers at once), a request must arrive whole within kRequestDeadline of its first byte, and
// a connection idle for kIdleTimeout between requests is closed. Nor can a large one bloat the
// host: a body over kMaxBodyBytes is answered 413 from its Content-Length, before any of it is
// read (a chunked one as soon as it grows past the limit).

#include <arpa/inet.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "app/page_files.hpp"
#include "app/shared.hpp"
#include "core/base/socket_address.hpp"

namespace {

// A loopback address with a port of at most five digits; the host is bound and written in URLs
// as it was given.
std::optional<korvel::SocketAddress> parse_loopback(const std::string& text) {
    return korvel::parse_socket_address(text,
                                        {.loopback_only = true, .max_port_digits = 5, .keep_spelling = true});
}

void send_text(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
}

using Clock = std::chrono::steady_clock;

constexpr std::size_t kWorkers = 64;
constexpr auto kRequestDeadline = std::chrono::seconds(5);
constexpr auto kIdleTimeout = std::chrono::seconds(2);
constexpr auto kWriteTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaxRequestsPerConnection = 100;
constexpr std::size_t kMaxHeadBytes = 8192;
constexpr std::size_t kMaxBodyBytes = 16u * 1024 * 1024;

// Waits until `fd` is ready for `events` or `deadline` passes.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

void socket_name(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t length = sizeof(addr);
    const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &length)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ip.clear();
    port = 0;
    if (r != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
        port = ntohs(v4->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

// One client connection as the HTTP library reads it: first the bytes already taken from the
// socket to check a request's head, then the socket itself, until the request's deadline.
class Connection final : public httplib::Stream {
public:
    explicit Connection(int fd) : fd_(fd) {}

    // Starts a request: it has until the deadline to arrive whole.
    void start_request() { deadline_ = Clock::now() + kRequestDeadline; }

    // Reads until the buffered bytes hold a whole request head; returns it, or nothing when the
    // client closed, stalled past the deadline or sent a head that is too long.
    std::optional<std::string> read_head() {
        for (;;) {
            std::size_t end = pending_.find("\r\n\r\n");
            if (end != std::string::npos) return pending_.substr(0, end + 2);
            end = pending_.find("\n\n");
            if (end != std::string::npos) return pending_.substr(0, end + 1);
            if (pending_.size() > kMaxHeadBytes) return std::nullopt;
            char chunk[4096];
            const ssize_t n = receive(chunk, sizeof(chunk));
            if (n <= 0) return std::nullopt;
            pending_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    bool has_pending() const { return !pending_.empty(); }

    bool is_readable() const override { return !pending_.empty() || wait_for(fd_, POLLIN, deadline_); }
    bool is_writable() const override { return wait_for(fd_, POLLOUT, Clock::now() + kWriteTimeout); }

    ssize_t read(char* ptr, size_t size) override {
        if (!pending_.empty()) {
            const std::size_t n = std::min(size, pending_.size());
            std::memcpy(ptr, pending_.data(), n);
            pending_.erase(0, n);
            return static_cast<ssize_t>(n);
        }
        return receive(ptr, size);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do {
            n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        socket_name(fd_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        socket_name(fd_, false, ip, port);
    }
    socket_t socket() const override { return fd_; }

private:
    ssize_t receive(char* ptr, size_t size) {
        if (!wait_for(fd_, POLLIN, deadline_)) return -1;
        ssize_t n;
        do {
            n = ::recv(fd_, ptr, size, 0);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    int fd_;
    Clock::time_point deadline_ = Clock::now() + kRequestDeadline;
    std::string pending_;
};

std::string_view trim_ows(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

struct Refusal {
    int status;
    const char* text;
};

// A Content-Length value above the body limit (or not a number at all, which the library
// would refuse anyway).
bool too_long(std::string_view value) {
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return false;
    const std::size_t digits = value.find_first_not_of('0') == std::string_view::npos
                                   ? 0
                                   : value.size() - value.find_first_not_of('0');
    if (digits > 12) return true;
    return std::stoull(std::string(value)) > kMaxBodyBytes;
}

// Checks a request head as it came over the wire: one Host header equal to `authority`, an
// Origin header, when there is one, equal to `origin`, and no body announced longer than the
// limit.
std::optional<Refusal> check_head(std::string_view head, std::string_view authority,
                                  std::string_view origin) {
    int hosts = 0;
    int origins = 0;
    bool host_ok = false;
    bool origin_ok = true;
    bool body_too_long = false;
    bool first = true;
    while (!head.empty()) {
        const std::size_t eol = head.find('\n');
        std::string_view line = head.substr(0, eol);
        head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first) {
            first = false;
            continue;  // the request line
        }
        if (line.empty()) break;
        // A folded line continues the header before it; that form is obsolete and could hide
        // a header from this check.
        if (line.front() == ' ' || line.front() == '\t')
            return Refusal{400, "folded header lines are not accepted"};
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim_ows(line.substr(colon + 1));
        if (same_name(name, "Host")) {
            ++hosts;
            host_ok = value == authority;
        } else if (same_name(name, "Origin")) {
            ++origins;
            origin_ok = origin_ok && value == origin;
        } else if (same_name(name, "Content-Length")) {
            body_too_long = body_too_long || too_long(value);
        }
    }
    if (hosts != 1 || !host_ok) return Refusal{403, "wrong Host header"};
    if (origins > 1 || !origin_ok)
        return Refusal{403, "requests are accepted only from this host's own page"};
    if (body_too_long) return Refusal{413, "request body too large: at most 16 MB"};
    return std::nullopt;
}

// The connection whose request the current thread is serving (the library calls a handler on
// the thread that reads its connection).
thread_local int serving_fd = -1;

// Whether the client of connection `fd` has closed it (or it broke).
bool connection_closed(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The HTTP library's server with this host's own connection loop: the deadlines above and the
// head check before the library sees a request.
class PageServer final : public httplib::Server {
public:
    void set_authority(std::string authority) {
        authority_ = std::move(authority);
        origin_ = "http://" + authority_;
    }

private:
    bool process_and_close_socket(socket_t sock) override {
        Connection connection(sock);
        for (std::size_t served = 0; served < kMaxRequestsPerConnection; ++served) {
            if (svr_sock_ == INVALID_SOCKET) break;
            if (!connection.has_pending() && !wait_for(sock, POLLIN, Clock::now() + kIdleTimeout)) break;
            connection.start_request();
            const std::optional<std::string> head = connection.read_head();
            if (!head) break;
            if (const std::optional<Refusal> refusal = check_head(*head, authority_, origin_)) {
                refuse(connection, *refusal);
                break;
            }
            bool closed = false;
            const bool last = served + 1 == kMaxRequestsPerConnection;
            serving_fd = sock;
            const bool processed = process_request(connection, last, closed, nullptr);
            serving_fd = -1;
            if (!processed || closed) break;
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return true;
    }

    static void refuse(Connection& connection, const Refusal& refusal) {
        const std::string body = refusal.text;
        const std::string reason = refusal.status == 403   ? "Forbidden"
                                   : refusal.status == 413 ? "Payload Too Large"
                                                           : "Bad Request";
        const std::string response =
            "HTTP/1.1 " + std::to_string(refusal.status) + " " + reason +
            "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        std::size_t sent = 0;
        while (sent < response.size()) {
            const ssize_t n = connection.write(response.data() + sent, response.size() - sent);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        // Closing with unread input would reset the connection and could drop the answer:
        // read what the client still sends, for a moment.
        ::shutdown(connection.socket(), SHUT_WR);
        const auto until = Clock::now() + std::chrono::milliseconds(500);
        char sink[4096];
        std::size_t drained = 0;
        while (drained < (1u << 20) && wait_for(connection.socket(), POLLIN, until)) {
            const ssize_t n = ::recv(connection.socket(), sink, sizeof sink, 0);
            if (n <= 0) break;
            drained += static_cast<std::size_t>(n);
        }
    }

    std::string authority_;
    std::string origin_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string requested = argc > 1 ? argv[1] : "127.0.0.1:0";
    auto address = parse_loopback(requested);
    if (!address || argc > 2) {
        std::fprintf(stderr,
                     "usage: korvel-page-host [ADDR]\n"
                     "ADDR must be a loopback address with a port, such as 127.0.0.1:0 or [::1]:8080\n");
        return 2;
    }

    const korvel::Shared shared = korvel::start_simulator(nullptr);

    PageServer server;
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    // A chunked body has no length up front: the library stops it at the limit with a 413.
    server.set_payload_max_length(kMaxBodyBytes);
    // What the library announces in its Keep-Alive header; the connection loop enforces it.
    server.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(kIdleTimeout).count());
    server.set_keep_alive_max_count(kMaxRequestsPerConnection);
    if (address->v6) server.set_address_family(AF_INET6);
    int port = address->port;
    if (port == 0) {
        port = server.bind_to_any_port(address->ip);
        if (port < 0) port = 0;
    } else if (!server.bind_to_port(address->ip, port)) {
        port = 0;
    }
    if (port == 0) {
        std::fprintf(stderr, "korvel-page-host: cannot listen on %s\n", requested.c_str());
        return 1;
    }
    const std::string authority = address->url_host() + ":" + std::to_string(port);
    server.set_authority(authority);

    // In the window the synchronous commands run one at a time on the event loop; here they
    // take turns under this lock.
    std::mutex dispatcher;
    server.Post(R"(/cmd/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.matches[1];
        if (korvel::find_command(name) == nullptr) {
            send_text(res, 404, korvel::command_not_found(name));
            return;
        }
        auto done = std::make_shared<std::promise<korvel::Reply>>();
        auto future = done->get_future();
        // This thread waits for the reply below, so the connection stays open while the
        // command may ask whether its client has gone.
        const int fd = serving_fd;
        korvel::ReplyChannel channel([done](korvel::Reply r) { done->set_value(std::move(r)); },
                                     [fd] { return fd >= 0 && connection_closed(fd); });
        {
            std::lock_guard lock(dispatcher);
            korvel::dispatch_command(shared, name, req.body, channel);
        }
        const korvel::Reply reply = future.get();
        switch (reply.kind) {
            case korvel::Reply::Kind::json: res.set_content(reply.body, "application/json"); break;
            case korvel::Reply::Kind::bytes: res.set_content(reply.body, "application/octet-stream"); break;
            case korvel::Reply::Kind::error: send_text(res, 400, reply.body); break;
        }
    });

    server.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
        if (auto file = korvel::page_file(req.path)) {
            res.set_content(std::move(file->bytes), file->content_type.c_str());
        } else {
            send_text(res, 404, "not found");
        }
    });

    std::printf("listening on http://%s/\n", authority.c_str());
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}
