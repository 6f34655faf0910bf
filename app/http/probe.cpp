/*
 * Runs a one-shot health probe against a ProbeUrl and returns 0 only when the answer's status line
 * says 200; otherwise it prints a reason to standard error and returns 1. The connect, the
 * optional TLS handshake, the send and the receive all share one deadline. Each wait goes through
 * wait_ready, so the whole probe is bounded by that deadline. Channel hides whether bytes go
 * through the plain socket or through SSL, so one request and read loop serves both.
 */
#include "app/http/probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/http/tls.hpp"

namespace korvel {

namespace {

using Clock = std::chrono::steady_clock;
// One budget for the whole probe, not for each step.
constexpr auto kProbeTimeout = std::chrono::seconds(5);

// The remaining time is recomputed on each pass and rounded up. With 0.4 ms left it still polls
// for 1 ms instead of calling poll with 0. Any event counts as ready, including an error or
// hangup, so callers must read the actual outcome afterwards. EINTR retries with the shrunken
// timeout.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

int fail(const std::string& reason) {
    std::fprintf(stderr, "korvel-server --probe: %s\n", reason.c_str());
    return 1;
}

// Closes the descriptor on every return path of run_probe, including early failures.
struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// A connected non-blocking socket, or why not.
std::string connect_to(const SocketAddress& address, Socket& socket, Clock::time_point deadline) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(address.port);
        if (::inet_pton(AF_INET6, address.ip.c_str(), &a->sin6_addr) != 1) return "bad address";
        length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(address.port);
        if (::inet_pton(AF_INET, address.ip.c_str(), &a->sin_addr) != 1) return "bad address";
        length = sizeof(sockaddr_in);
    }
    // Non-blocking, so connect returns EINPROGRESS at once and the deadline governs how long it
    // may take.
    socket.fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket.fd < 0) return std::strerror(errno);
    if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 && errno != EINPROGRESS)
        return std::strerror(errno);
    if (!wait_ready(socket.fd, POLLOUT, deadline)) return "timed out connecting";
    // Writability only means the attempt finished. SO_ERROR tells whether it succeeded: a refused
    // connection shows up here, not from connect.
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &size);
    return error == 0 ? "" : std::strerror(error);
}

// Moves bytes one way or the other, plain or through TLS, until done or the deadline.
class Channel {
public:
    Channel(int fd, SSL* ssl, Clock::time_point deadline) : fd_(fd), ssl_(ssl), deadline_(deadline) {}

    // Partial writes drop the sent prefix and loop. MSG_NOSIGNAL keeps a closed peer from raising
    // SIGPIPE.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const int n = ssl_ != nullptr
                              ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                              : static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
            } else if (!wait(n, POLLOUT)) {
                return false;
            }
        }
        return true;
    }
    // Some bytes; 0 at the end or on failure.
    int receive(char* buffer, int size) {
        for (;;) {
            const int n = ssl_ != nullptr
                              ? SSL_read(ssl_, buffer, size)
                              : static_cast<int>(::recv(fd_, buffer, static_cast<std::size_t>(size), 0));
            if (n > 0) return n;
            // For plain sockets 0 is the peer's orderly close. For TLS, a 0 goes through
            // SSL_get_error in wait, which fails for anything but a want-read or want-write.
            if (n == 0 && ssl_ == nullptr) return 0;
            if (!wait(n, POLLIN)) return 0;
        }
    }

private:
    // On TLS the direction to wait for comes from OpenSSL, not from the caller, since an SSL_read
    // may need to write and an SSL_write may need to read.
    bool wait(int result, short plain_events) {
        if (ssl_ == nullptr) {
            if (result < 0 && (errno == EAGAIN || errno == EINTR))
                return wait_ready(fd_, plain_events, deadline_);
            return false;
        }
        const int error = SSL_get_error(ssl_, result);
        if (error == SSL_ERROR_WANT_READ) return wait_ready(fd_, POLLIN, deadline_);
        if (error == SSL_ERROR_WANT_WRITE) return wait_ready(fd_, POLLOUT, deadline_);
        return false;
    }

    int fd_;
    SSL* ssl_;
    Clock::time_point deadline_;
};

using Ctx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Ssl = std::unique_ptr<SSL, decltype(&SSL_free)>;

// A client context that checks the server as `run_probe` says.
std::string client_context(const ProbeUrl& url, const std::optional<std::filesystem::path>& trusted,
                           Ctx& ctx) {
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return tls::openssl_errors("cannot create a TLS context");
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // With SSL_VERIFY_PEER, a certificate that does not verify makes SSL_connect fail.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (trusted) {
        if (SSL_CTX_load_verify_locations(ctx.get(), trusted->c_str(), nullptr) != 1)
            return trusted->string() + ": " + tls::openssl_errors("cannot be read");
        // Partial-chain lets a certificate found in the trusted file anchor the chain even when it
        // is not a root, for example the server's own certificate.
        X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx.get()), X509_V_FLAG_PARTIAL_CHAIN);
    } else {
        SSL_CTX_set_default_verify_paths(ctx.get());
        // With the system roots, the certificate must also carry the URL's IP address.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx.get()), url.address.ip.c_str());
    }
    return "";
}

}  // namespace

int run_probe(const ProbeUrl& url, const std::optional<std::filesystem::path>& trusted) {
    const auto deadline = Clock::now() + kProbeTimeout;
    Socket socket;
    if (std::string e = connect_to(url.address, socket, deadline); !e.empty())
        return fail("cannot connect to " + url.address.text() + ": " + e);
    Ctx ctx(nullptr, SSL_CTX_free);
    Ssl ssl(nullptr, SSL_free);
    if (url.tls) {
        if (std::string e = client_context(url, trusted, ctx); !e.empty()) return fail(e);
        ssl.reset(SSL_new(ctx.get()));
        SSL_set_fd(ssl.get(), socket.fd);
        // The handshake is driven on the non-blocking socket. Each want-read or want-write waits
        // within the shared deadline, and any other error or a timeout fails the probe.
        for (;;) {
            const int r = SSL_connect(ssl.get());
            if (r == 1) break;
            const int error = SSL_get_error(ssl.get(), r);
            const bool waited = (error == SSL_ERROR_WANT_READ && wait_ready(socket.fd, POLLIN, deadline)) ||
                                (error == SSL_ERROR_WANT_WRITE && wait_ready(socket.fd, POLLOUT, deadline));
            if (!waited) return fail("TLS handshake failed: " + tls::openssl_errors("no answer"));
        }
    }
    Channel channel(socket.fd, ssl.get(), deadline);
    // Connection: close asks the server to end the connection after its single reply.
    const std::string request = "GET " + url.path + " HTTP/1.1\r\nHost: " + url.address.url_host() + ":" +
                                std::to_string(url.address.port) + "\r\nConnection: close\r\n\r\n";
    if (!channel.send(request)) return fail("the request could not be sent");
    std::string answer;
    char buffer[1024];
    // Only the status line is needed, so reading stops at the first CRLF or after 4096 bytes,
    // whichever comes first.
    while (answer.find("\r\n") == std::string::npos && answer.size() < 4096) {
        const int n = channel.receive(buffer, sizeof buffer);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string status = answer.substr(0, answer.find("\r\n"));
    if (status == "HTTP/1.1 200 OK" || status.starts_with("HTTP/1.1 200 ")) return 0;
    // For example, a "HTTP/1.1 503 Service Unavailable" line is reported as "answered HTTP/1.1 503
    // Service Unavailable".
    return fail(status.empty() ? "no answer" : "answered " + status);
}

}  // namespace korvel
