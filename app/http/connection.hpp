#pragma once
// One client's connection to the HTTP host, plain or through TLS, as the front stage and the
// workers share it (app/http/front_stage.hpp): the front stage reads heads without waiting,
// a worker reads the rest of a request and writes the answer with deadlines, as the HTTP
// library's stream.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/http/http_head.hpp"

namespace korvel::http {

using Clock = std::chrono::steady_clock;

// A request must arrive whole within this of its first byte; between requests a connection
// may stay idle this long; a write may wait this long for the client to take bytes.
inline constexpr auto kRequestDeadline = std::chrono::seconds(5);
inline constexpr auto kIdleTimeout = std::chrono::seconds(2);
inline constexpr auto kWriteTimeout = std::chrono::seconds(5);
// Bytes per second a long body must keep up on average (Connection::allow_long_body).
inline constexpr std::size_t kLongBodyRate = 1024 * 1024;

// ---- Waiting on sockets ----

// Waits until `fd` is ready for `events`; false when `deadline` passes first or, with a
// `stop_fd`, when the host stops.
inline bool wait_for(int fd, short events, Clock::time_point deadline, int stop_fd = -1) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
        const int n = ::poll(p, stop_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (n > 0) return (p[0].revents & (events | POLLHUP | POLLERR)) != 0 && p[1].revents == 0;
        if (n < 0 && errno != EINTR) return false;
    }
}

inline void socket_name(int fd, bool peer, std::string& ip, int& port) {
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

// "1.2.3.4:5", "[::1]:5".
inline std::string peer_text(const std::string& ip, int port) {
    const bool v6 = ip.find(':') != std::string::npos;
    return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

// ---- Connection: one client's bytes, plain or through TLS ----
//
// The socket is non-blocking. While the connection waits for a request head, the front stage
// reads what has arrived without ever waiting (`advance`); once a whole head is buffered, a
// worker takes the connection, and there every read and write waits with poll, so each has a
// deadline. The HTTP library reads a request first from the bytes the host already took to
// check its head, then from the socket. The connection owns its socket.
class Connection final : public httplib::Stream {
public:
    Connection(int fd, SSL* ssl, std::string ip, int port)
        : fd_(fd), ssl_(ssl), ip_(std::move(ip)), port_(port) {}
    ~Connection() override {
        if (ssl_ != nullptr) {
            if (handshaken_) SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (on_close) on_close();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Called once the connection is closed (the per-address count).
    std::function<void()> on_close;
    // Requests answered on this connection.
    std::size_t served = 0;

    const std::string& ip() const { return ip_; }
    std::string peer() const { return peer_text(ip_, port_); }

    // ---- The front stage: never waits ----

    enum class Progress {
        again,         // nothing more to read yet
        whole_head,    // a whole head is buffered
        closed,        // the client closed, or the connection broke
        too_large,     // the head is larger than any accepted
        plain_on_tls,  // plain HTTP came to a TLS listener
    };

    // Takes what has arrived: the TLS handshake first, then bytes until a whole head is buffered.
    Progress advance() {
        if (ssl_ != nullptr && !handshaken_) {
            if (!hello_seen_) {
                // A TLS client begins with a handshake record (0x16); anything else is a browser
                // or a tool speaking plain HTTP to the wrong port.
                char first = 0;
                const ssize_t n = ::recv(fd_, &first, 1, MSG_PEEK);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Progress::again;
                if (n <= 0) return Progress::closed;
                if (first != 0x16) return Progress::plain_on_tls;
                hello_seen_ = true;
            }
            const int r = SSL_accept(ssl_);
            if (r != 1) {
                const int error = SSL_get_error(ssl_, r);
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                    wants_write_ = error == SSL_ERROR_WANT_WRITE;
                    return Progress::again;
                }
                ERR_clear_error();
                return Progress::closed;
            }
            handshaken_ = true;
            wants_write_ = false;
        }
        for (;;) {
            if (const std::optional<std::size_t> length = whole_head_length()) {
                return *length > http::kMaxHeadBytes ? Progress::too_large : Progress::whole_head;
            }
            if (pending_.size() - offset_ > http::kMaxHeadBytes) return Progress::too_large;
            char chunk[4096];
            const ssize_t n = receive_now(chunk, sizeof(chunk));
            if (n == kWouldBlock) return Progress::again;
            if (n <= 0) return Progress::closed;
            compact();
            pending_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Whether the front stage should wait for the socket to take bytes (a TLS handshake) rather
    // than to bring them.
    bool wants_write() const { return wants_write_; }
    // Whether any of a next request has arrived.
    bool has_input() const { return offset_ < pending_.size(); }
    // The handshake is done (always, without TLS).
    bool handshaken() const { return ssl_ == nullptr || handshaken_; }

    // Writes what it can of `bytes` at once; true when all of it went.
    bool write_now(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = 0;
            if (ssl_ != nullptr) {
                n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX)));
                if (n <= 0) {
                    ERR_clear_error();
                    return false;
                }
            } else {
                n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Drops the head the front stage answered itself.
    void consume(std::size_t n) { offset_ += n; }
    // The first `n` buffered bytes (a whole head).
    std::string_view head_text(std::size_t n) const { return std::string_view(pending_).substr(offset_, n); }

    // Answers plain HTTP that came to the TLS port, in plain text, and reads what the client
    // sent already, so that closing does not reset the connection before the answer arrives.
    void refuse_plain(std::string_view response) {
        [[maybe_unused]] const ssize_t n = ::send(fd_, response.data(), response.size(), MSG_NOSIGNAL);
        ::shutdown(fd_, SHUT_WR);
        char sink[4096];
        while (::recv(fd_, sink, sizeof sink, 0) > 0) {}
        done_ = true;
    }

    // No further request is read from this connection.
    void mark_done() { done_ = true; }
    bool done() const { return done_; }

    // ---- A worker: waits, with deadlines ----

    // Starts a request: it has until the deadline to arrive whole.
    void start_request() {
        deadline_ = Clock::now() + kRequestDeadline;
        long_body_ = std::nullopt;
    }

    // A long body (a recording of hundreds of megabytes) may take longer than that as long as
    // it keeps coming at kLongBodyRate on average: from now on the deadline moves on with the
    // bytes read, by one second for each kLongBodyRate of them.
    void allow_long_body() { long_body_ = LongBody{Clock::now(), 0}; }

    enum class HeadRead { whole, closed, too_large };

    // Reads until the buffered bytes hold a whole head (through the empty line that ends it);
    // leaves it in `head` and keeps it buffered for the library.
    HeadRead read_head(std::string& head) {
        for (;;) {
            if (const std::optional<std::size_t> length = whole_head_length()) {
                if (*length > http::kMaxHeadBytes) return HeadRead::too_large;
                head.assign(std::string_view(pending_).substr(offset_, *length));
                return HeadRead::whole;
            }
            if (pending_.size() - offset_ > http::kMaxHeadBytes) return HeadRead::too_large;
            char chunk[4096];
            const ssize_t n = receive(chunk, sizeof(chunk));
            if (n <= 0) return HeadRead::closed;
            compact();
            pending_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The length of the whole head at the front of the buffered bytes, when it is there.
    std::optional<std::size_t> whole_head_length() {
        // Empty lines before a request are allowed (some clients send one after a body).
        while (pending_.compare(offset_, 2, "\r\n") == 0) offset_ += 2;
        const std::string_view view = std::string_view(pending_).substr(offset_);
        std::size_t end = view.find("\r\n\r\n");
        std::size_t length = end == std::string_view::npos ? end : end + 4;
        // A head ended by bare line feeds is malformed; it is passed on whole so that the
        // check refuses it.
        if (const std::size_t lf = view.find("\n\n"); lf != std::string_view::npos && lf + 2 < length)
            length = lf + 2;
        if (length == std::string_view::npos) return std::nullopt;
        return length;
    }

    bool is_readable() const override { return buffered() || wait_for(fd_, POLLIN, deadline_); }
    bool is_writable() const override { return wait_for(fd_, POLLOUT, Clock::now() + kWriteTimeout); }

    ssize_t read(char* ptr, size_t size) override {
        if (offset_ < pending_.size()) {
            const std::size_t n = std::min(size, pending_.size() - offset_);
            std::memcpy(ptr, pending_.data() + offset_, n);
            offset_ += n;
            return static_cast<ssize_t>(n);
        }
        return receive(ptr, size);
    }

    ssize_t write(const char* ptr, size_t size) override {
        const auto deadline = Clock::now() + kWriteTimeout;
        if (size == 0) return 0;
        for (;;) {
            if (ssl_ != nullptr) {
                const int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
                if (n > 0) return n;
                if (!wait_tls(SSL_get_error(ssl_, n), deadline)) return -1;
                continue;
            }
            const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno != EAGAIN || !wait_for(fd_, POLLOUT, deadline)) return -1;
        }
    }

    // Writes all of `bytes`, or gives up.
    bool write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = write(bytes.data(), bytes.size());
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Ends the connection after a refusal: the answer must reach the client, and closing with
    // unread input would reset the connection and could drop it. So the write side is closed
    // first, and what the client still sends is read for a moment.
    void close_after_refusal() {
        if (ssl_ != nullptr) SSL_shutdown(ssl_);
        ::shutdown(fd_, SHUT_WR);
        const auto until = Clock::now() + std::chrono::milliseconds(500);
        char sink[4096];
        std::size_t drained = 0;
        while (drained < (1u << 20) && wait_for(fd_, POLLIN, until)) {
            const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
            if (n <= 0) break;
            drained += static_cast<std::size_t>(n);
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        socket_name(fd_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        socket_name(fd_, false, ip, port);
    }
    socket_t socket() const override { return fd_; }

private:
    static constexpr ssize_t kWouldBlock = -2;

    // Bytes read from the socket (and decrypted) that nobody has taken yet.
    bool buffered() const { return offset_ < pending_.size() || (ssl_ != nullptr && SSL_pending(ssl_) > 0); }

    // One read without waiting: the bytes, 0 when the client closed, kWouldBlock when nothing
    // has arrived, -1 when the connection broke.
    ssize_t receive_now(char* ptr, size_t size) {
        for (;;) {
            if (ssl_ != nullptr) {
                const int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
                if (n > 0) return n;
                const int error = SSL_get_error(ssl_, n);
                if (error == SSL_ERROR_ZERO_RETURN) return 0;
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                    wants_write_ = error == SSL_ERROR_WANT_WRITE;
                    return kWouldBlock;
                }
                ERR_clear_error();
                return -1;
            }
            const ssize_t n = ::recv(fd_, ptr, size, 0);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            return errno == EAGAIN ? kWouldBlock : -1;
        }
    }

    void compact() {
        if (offset_ == 0) return;
        pending_.erase(0, offset_);
        offset_ = 0;
    }

    // After an SSL call that did not complete: waits for what it needs, until `deadline`.
    bool wait_tls(int error, Clock::time_point deadline) {
        if (error == SSL_ERROR_WANT_READ) return wait_for(fd_, POLLIN, deadline);
        if (error == SSL_ERROR_WANT_WRITE) return wait_for(fd_, POLLOUT, deadline);
        ERR_clear_error();
        return false;
    }

    // One read that waits up to the connection's deadline for bytes to arrive.
    ssize_t receive(char* ptr, size_t size) {
        for (;;) {
            const ssize_t n = receive_now(ptr, size);
            if (n > 0 && long_body_) {
                long_body_->read += static_cast<std::size_t>(n);
                const auto earned = std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(long_body_->read) / kLongBodyRate));
                deadline_ = std::max(deadline_, long_body_->since + kRequestDeadline + earned);
            }
            if (n != kWouldBlock) return n;
            const bool tls_write = ssl_ != nullptr && wants_write_;
            if (!wait_for(fd_, tls_write ? POLLOUT : POLLIN, deadline_)) return -1;
        }
    }

    int fd_;
    SSL* ssl_;
    std::string ip_;
    int port_;
    bool hello_seen_ = false;
    bool handshaken_ = false;
    bool done_ = false;
    bool wants_write_ = false;
    Clock::time_point deadline_ = Clock::now() + kRequestDeadline;
    struct LongBody {
        Clock::time_point since;
        std::size_t read = 0;
    };
    std::optional<LongBody> long_body_;
    std::string pending_;
    std::size_t offset_ = 0;
};

}  // namespace korvel::http
