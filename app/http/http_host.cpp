#include "app/http/http_host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <future>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands/commands.hpp"
#include "app/http/command_turns.hpp"
#include "app/http/http_head.hpp"
#include "app/http/page_files.hpp"
#include "app/http/request_log.hpp"
#include "app/mcp/protocol.hpp"
#include "json/parser.hpp"
#include "rpc/service.hpp"

namespace korvel {

namespace {

using Clock = std::chrono::steady_clock;

// ---- Waiting on sockets ----

// Waits until `fd` is ready for `events`; false when `deadline` passes first or, with a
// `stop_fd`, when the host stops.
bool wait_for(int fd, short events, Clock::time_point deadline, int stop_fd = -1) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
        const int n = ::poll(p, stop_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (n > 0) return (p[0].revents & (events | POLLHUP | POLLERR)) != 0 && p[1].revents == 0;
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

// "1.2.3.4:5", "[::1]:5".
std::string peer_text(const std::string& ip, int port) {
    const bool v6 = ip.find(':') != std::string::npos;
    return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

// ---- Connection: one client's bytes, plain or through TLS ----
//
// The socket is non-blocking; every read and write waits with poll, so each has a deadline.
// The HTTP library reads a request first from the bytes the host already took to check its
// head, then from the socket.
class Connection final : public httplib::Stream {
public:
    Connection(int fd, SSL* ssl, int stop_fd) : fd_(fd), ssl_(ssl), stop_fd_(stop_fd) {}

    // The TLS handshake, within one request deadline.
    bool handshake() {
        deadline_ = Clock::now() + kRequestDeadline;
        for (;;) {
            const int r = SSL_accept(ssl_);
            if (r == 1) return true;
            if (!wait_tls(SSL_get_error(ssl_, r), deadline_)) return false;
        }
    }

    // Waits between requests: true when a request begins before kIdleTimeout, false when the
    // client closed or stayed idle, or the host stops.
    bool wait_for_request() {
        if (buffered()) return true;
        return wait_for(fd_, POLLIN, Clock::now() + kIdleTimeout, stop_fd_);
    }

    // Starts a request: it has until the deadline to arrive whole.
    void start_request() { deadline_ = Clock::now() + kRequestDeadline; }

    enum class HeadRead { whole, closed, too_large };

    // Reads until the buffered bytes hold a whole head (through the empty line that ends it);
    // leaves it in `head` and keeps it buffered for the library.
    HeadRead read_head(std::string& head) {
        for (;;) {
            // Empty lines before a request are allowed (some clients send one after a body).
            while (pending_.compare(offset_, 2, "\r\n") == 0) offset_ += 2;
            const std::string_view view = std::string_view(pending_).substr(offset_);
            std::size_t end = view.find("\r\n\r\n");
            std::size_t length = end == std::string_view::npos ? end : end + 4;
            // A head ended by bare line feeds is malformed; it is passed on whole so that the
            // check refuses it.
            if (const std::size_t lf = view.find("\n\n"); lf != std::string_view::npos && lf + 2 < length)
                length = lf + 2;
            if (length != std::string_view::npos) {
                if (length > http::kMaxHeadBytes) return HeadRead::too_large;
                head.assign(view.substr(0, length));
                return HeadRead::whole;
            }
            if (view.size() > http::kMaxHeadBytes) return HeadRead::too_large;
            char chunk[4096];
            const ssize_t n = receive(chunk, sizeof(chunk));
            if (n <= 0) return HeadRead::closed;
            compact();
            pending_.append(chunk, static_cast<std::size_t>(n));
        }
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
    // Bytes read from the socket (and decrypted) that nobody has taken yet.
    bool buffered() const { return offset_ < pending_.size() || (ssl_ != nullptr && SSL_pending(ssl_) > 0); }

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

    ssize_t receive(char* ptr, size_t size) {
        for (;;) {
            if (ssl_ != nullptr) {
                const int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
                if (n > 0) return n;
                const int error = SSL_get_error(ssl_, n);
                if (error == SSL_ERROR_ZERO_RETURN) return 0;
                if (!wait_tls(error, deadline_)) return -1;
                continue;
            }
            const ssize_t n = ::recv(fd_, ptr, size, 0);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno != EAGAIN || !wait_for(fd_, POLLIN, deadline_)) return -1;
        }
    }

    int fd_;
    SSL* ssl_;
    int stop_fd_;
    Clock::time_point deadline_ = Clock::now() + kRequestDeadline;
    std::string pending_;
    std::size_t offset_ = 0;
};

// ---- What one request is, while it is being answered ----
//
// Each connection has its own worker thread, so the request in progress on a thread is that
// thread's. The library's handlers and its logger find it here.
struct RequestNote {
    Clock::time_point start;
    std::string method;
    std::string path;  // as it came, without the query
    std::string peer;
    int status = 0;
    bool handled = false;  // one of the host's handlers answered (not the library by itself)
    bool read_only = false;  // the viewer's credentials came: only commands that read run
};
thread_local RequestNote* current_request = nullptr;

// The connection whose request the current thread is serving (the library calls a handler on
// the thread that reads its connection).
thread_local int serving_fd = -1;

// Whether the client of connection `fd` has closed it (or it broke).
bool connection_closed(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The most a request to `path` may carry: an image to save may be large, nothing else is.
std::size_t body_limit(std::string_view path) {
    return path == kSaveImagePath ? kMaxImageBodyBytes : kMaxBodyBytes;
}

// A Content-Length value above `limit`; one with more digits than any number of bytes this host
// could take counts as above it too.
bool body_too_long(std::string_view value, std::size_t limit) {
    const std::size_t first = value.find_first_not_of('0');
    if (first == std::string_view::npos) return false;
    if (value.size() - first > 12) return true;
    return std::stoull(std::string(value.substr(first))) > limit;
}

// The most a login request may carry: {"token": "..."} with the longest token.
constexpr std::size_t kMaxLoginBytes = 4096;

void mark_handled() {
    if (current_request != nullptr) current_request->handled = true;
}

const char* reason_phrase(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        default: return "Error";
    }
}

// A refusal the host answers itself, before the library reads the request.
struct Refusal {
    int status;
    std::string text;
    std::vector<std::string> headers;  // extra "Name: value" lines
};

void send_text(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
}

bool is_simulator_page_file(std::string_view path) {
    const auto files = stored_page_files();
    return std::any_of(files.begin(), files.end(), [&](const StoredPageFile& f) { return path == f.path; });
}

// What may be asked for without the token: the page's own files (the same for everyone), the
// health endpoints and the login.
bool is_public(const http::Head& head, const std::function<bool(std::string_view)>& is_page_file) {
    const std::string_view path = head.path();
    if (head.method == "POST") return path == "/login";
    if (head.method != "GET" && head.method != "HEAD") return false;
    return path == "/" || path == "/healthz" || path == "/readyz" || path == "/favicon.ico" ||
           path == "/login" || is_page_file(path);
}

}  // namespace

// ---- The host: the library's server with the host's own connection loop ----

class PageServer final : public httplib::Server {
public:
    PageServer(HttpHostConfig config, int stop_fd, std::function<bool(std::string_view)> is_page_file)
        : config_(std::move(config)), stop_fd_(stop_fd), is_page_file_(std::move(is_page_file)) {}

    void set_authority(std::string authority, int port) {
        authority_ = std::move(authority);
        hosts_ = {authority_};
        if (parse_socket_address(config_.address.text(), {.loopback_only = true})) {
            hosts_.push_back("localhost:" + std::to_string(port));
        }
    }
    const std::string& authority() const { return authority_; }
    const HttpHostConfig& config() const { return config_; }

    void begin_stop() { stopping_ = true; }

private:
    bool process_and_close_socket(socket_t sock) override {
        ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
        const int one = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL* ssl = nullptr;
        if (config_.tls) {
            ssl = SSL_new(config_.tls->get());
            if (ssl != nullptr) SSL_set_fd(ssl, sock);
        }
        Connection connection(sock, ssl, stop_fd_);
        if (!config_.tls || (ssl != nullptr && connection.handshake())) serve_connection(connection);
        if (ssl != nullptr) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return true;
    }

    void serve_connection(Connection& connection) {
        std::string ip;
        int port = 0;
        connection.get_remote_ip_and_port(ip, port);
        const std::string peer = peer_text(ip, port);
        for (std::size_t served = 0; served < kMaxRequestsPerConnection; ++served) {
            if (stopping_ || svr_sock_ == INVALID_SOCKET) break;
            if (!connection.wait_for_request()) break;
            RequestNote note{Clock::now(), "", "", peer, 0, false};
            connection.start_request();
            std::string text;
            const Connection::HeadRead read = connection.read_head(text);
            if (read == Connection::HeadRead::closed) break;
            if (read == Connection::HeadRead::too_large) {
                refuse(connection, note, Refusal{431, "request head too large", {}});
                break;
            }
            Result<http::Head, http::HeadFault> head = http::parse_head(text);
            if (!head) {
                refuse(connection, note, Refusal{head.error().status, head.error().text, {}});
                break;
            }
            note.method = head->method;
            note.path = head->path();
            if (std::optional<Refusal> refusal = admit(*head, ip, note)) {
                refuse(connection, note, *refusal);
                break;
            }
            // The library reads the same head again, then the body, and answers.
            current_request = &note;
            serving_fd = connection.socket();
            bool closed = false;
            const bool last = served + 1 == kMaxRequestsPerConnection || stopping_;
            const bool ok = process_request(connection, last, closed, nullptr);
            serving_fd = -1;
            current_request = nullptr;
            // An error the library answered by itself (a body it could not read, say) may leave
            // unread bytes behind: never read on after it.
            if (!ok || closed || (!note.handled && note.status >= 400)) break;
        }
    }

    // The Host and Origin checks, then the token. The viewer's token is noted on the request:
    // the command route runs only the calls that read for it.
    std::optional<Refusal> admit(const http::Head& head, const std::string& ip, RequestNote& note) {
        if (std::optional<Refusal> refusal = check_host_and_origin(head)) return refusal;
        // A body over the limit is refused from its announced length, before any of it is read.
        // The library stops a chunked one as soon as it grows past the largest limit, so a
        // chunked body is taken only where that is the limit.
        const std::size_t limit = body_limit(head.path());
        if (body_too_long(head.first("Content-Length").value_or("0"), limit))
            return Refusal{413,
                           limit == kMaxBodyBytes ? "request body too large: at most 16 MB"
                                                  : "request body too large: at most 96 MB",
                           {}};
        if (head.count("Transfer-Encoding") > 0 && limit != kMaxImageBodyBytes)
            return Refusal{411, "a request body needs a Content-Length", {}};
        // The login is open to anyone: it reads no more than a token's worth.
        if (head.method == "POST" && head.path() == "/login" &&
            (head.count("Transfer-Encoding") > 0 ||
             std::stoull(std::string(head.first("Content-Length").value_or("0"))) > kMaxLoginBytes))
            return Refusal{413, "request body too large", {}};
        if (is_public(head, is_page_file_) || !config_.access || !config_.access->token_required())
            return std::nullopt;
        const auto now = Clock::now();
        switch (config_.access->check_request(head.first("Cookie").value_or(""),
                                              head.first("Authorization").value_or(""), ip, now)) {
            case access::Verdict::allowed: return std::nullopt;
            case access::Verdict::read_only: note.read_only = true; return std::nullopt;
            case access::Verdict::throttled:
                return Refusal{
                    429,
                    "too many failed attempts",
                    {"Retry-After: " + std::to_string(config_.access->retry_after_seconds(ip, now))}};
            case access::Verdict::missing:
            case access::Verdict::wrong: break;
        }
        return Refusal{401, "unauthorized", {"WWW-Authenticate: Bearer"}};
    }

    std::optional<Refusal> check_host_and_origin(const http::Head& head) const {
        const bool open = !config_.access || !config_.access->token_required();
        const std::optional<std::string_view> host = head.first("Host");
        if (head.count("Host") != 1 || host->empty()) return Refusal{403, "wrong Host header", {}};
        if (open && std::find(hosts_.begin(), hosts_.end(), *host) == hosts_.end())
            return Refusal{403, "wrong Host header", {}};
        const int origins = head.count("Origin");
        if (origins == 0) return std::nullopt;
        const std::string_view origin = *head.first("Origin");
        const std::string own = (config_.tls ? "https://" : "http://") + std::string(*host);
        // Behind a proxy the browser's scheme is not the listener's.
        const bool same = origin == own || (!open && (origin == "https://" + std::string(*host) ||
                                                      origin == "http://" + std::string(*host)));
        if (origins > 1 || !same)
            return Refusal{403, "requests are accepted only from this host's own page", {}};
        return std::nullopt;
    }

    void refuse(Connection& connection, RequestNote& note, const Refusal& refusal) {
        std::string response = "HTTP/1.1 " + std::to_string(refusal.status) + " " +
                               reason_phrase(refusal.status) +
                               "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                               std::to_string(refusal.text.size()) + "\r\nConnection: close\r\n";
        for (const std::string& h : refusal.headers) response += h + "\r\n";
        response += "\r\n" + refusal.text;
        connection.write_all(response);
        connection.close_after_refusal();
        if (config_.log_requests) {
            log_request(note.method, note.path, std::to_string(refusal.status), Clock::now() - note.start,
                        note.peer);
        }
    }

    HttpHostConfig config_;
    int stop_fd_;
    std::function<bool(std::string_view)> is_page_file_;
    std::string authority_;
    std::vector<std::string> hosts_;  // the Host values accepted without a token
    std::atomic<bool> stopping_{false};
};

struct HttpHost::Impl {
    std::unique_ptr<PageServer> server;
    Shared shared;
    HttpSite site;  // another program's site, when there is no simulator
    int stop_fd = -1;
    // In the window the synchronous commands run one at a time on the event loop; here they
    // take turns.
    CommandTurns turns;
    // The agents' door at /mcp, with the simulator.
    std::unique_ptr<mcp::Server> mcp;

    ~Impl() {
        if (stop_fd >= 0) ::close(stop_fd);
    }
};

namespace {

std::string session_cookie_header(const HttpHostConfig& config, const std::string& value) {
    std::string header =
        std::string(access::kCookieName) + "=" + value + "; Path=/; HttpOnly; SameSite=Strict";
    if (config.https_for_browser) header += "; Secure";
    return header;
}

// The login's answer to a presented token: the cookie, or a refusal without any detail.
bool answer_login(const HttpHostConfig& config, const httplib::Request& req, httplib::Response& res,
                  std::string_view token) {
    res.set_header("Cache-Control", "no-store");
    const auto now = Clock::now();
    switch (config.access->check_token(token, req.remote_addr, now)) {
        case access::Verdict::allowed:
            res.set_header("Set-Cookie", session_cookie_header(config, config.access->cookie_value()));
            return true;
        case access::Verdict::read_only:
            res.set_header("Set-Cookie", session_cookie_header(config, config.access->viewer_cookie_value()));
            return true;
        case access::Verdict::throttled:
            res.set_header("Retry-After",
                           std::to_string(config.access->retry_after_seconds(req.remote_addr, now)));
            send_text(res, 429, "too many failed attempts");
            return false;
        case access::Verdict::missing:
        case access::Verdict::wrong: break;
    }
    send_text(res, 401, "unauthorized");
    return false;
}

void add_health_routes(PageServer& server) {
    server.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
        mark_handled();
        send_text(res, 200, "ok\n");
    });
    server.Get("/readyz", [&server](const httplib::Request&, httplib::Response& res) {
        mark_handled();
        const auto& readiness = server.config().readiness;
        const Readiness r = readiness ? readiness() : Readiness{true, ""};
        if (r.ready) {
            send_text(res, 200, "ready\n");
        } else {
            send_text(res, 503, "not ready: " + r.reason + "\n");
        }
    });
}

void add_login_routes(PageServer& server) {
    const auto token_required = [&server] {
        return server.config().access && server.config().access->token_required();
    };
    // The one-time link: /login?token=..., answered with the cookie and a redirect to the page,
    // so the token leaves the address bar at once.
    server.Get("/login", [&server, token_required](const httplib::Request& req, httplib::Response& res) {
        mark_handled();
        if (!token_required()) return send_text(res, 404, "not found");
        if (answer_login(server.config(), req, res, req.get_param_value("token"))) {
            res.status = 303;
            res.set_header("Location", "/");
        }
    });
    // The page's prompt: {"token": "..."}.
    server.Post("/login", [&server, token_required](const httplib::Request& req, httplib::Response& res) {
        mark_handled();
        if (!token_required()) return send_text(res, 404, "not found");
        const auto tree = json::parse_tree(req.body);
        const json::Value* token = tree && tree->is_object() ? tree->find("token") : nullptr;
        if (token == nullptr || !token->is_string())
            return send_text(res, 400, "expected {\"token\": \"...\"}");
        if (answer_login(server.config(), req, res, token->as_string())) res.status = 204;
    });
}

// The agents' door. Each POST is one JSON-RPC message, answered on this connection's own thread;
// a call that takes long holds only its own connection.
void add_mcp_routes(PageServer& server, HttpHost::Impl& impl) {
    server.Post("/mcp", [&impl](const httplib::Request& req, httplib::Response& res) {
        mark_handled();
        res.set_header("Cache-Control", "no-store");
        if (req.has_header("MCP-Protocol-Version") &&
            !mcp::supported_protocol_version(req.get_header_value("MCP-Protocol-Version"))) {
            send_text(res, 400,
                      "unsupported MCP-Protocol-Version " + req.get_header_value("MCP-Protocol-Version"));
            return;
        }
        const bool viewer = current_request != nullptr && current_request->read_only;
        mcp::Answer answer = impl.mcp->handle(req.body, mcp::Caller{viewer});
        if (!answer.body) {
            res.status = 202;
            return;
        }
        res.status = answer.malformed ? 400 : 200;
        res.set_content(std::move(*answer.body), "application/json");
    });
    // No event stream is offered, and there are no sessions to end.
    const auto not_allowed = [](const httplib::Request&, httplib::Response& res) {
        mark_handled();
        res.set_header("Allow", "POST");
        send_text(res, 405, "method not allowed: /mcp takes POST");
    };
    server.Get("/mcp", not_allowed);
    server.Delete("/mcp", not_allowed);
}

void add_page_routes(PageServer& server, HttpHost::Impl& impl) {
    // Who the page's holder is: whether the credentials it came with may only watch.
    server.Get("/whoami", [](const httplib::Request&, httplib::Response& res) {
        mark_handled();
        const bool read_only = current_request != nullptr && current_request->read_only;
        res.set_header("Cache-Control", "no-store");
        res.set_content(read_only ? R"({"read_only":true})" : R"({"read_only":false})", "application/json");
    });
    server.Post(R"(/cmd/(.*))", [&impl](const httplib::Request& req, httplib::Response& res) {
        mark_handled();
        const std::string name = req.matches[1];
        const CommandEntry* entry = find_command(name);
        if (entry == nullptr) {
            send_text(res, 404, command_not_found(name));
            return;
        }
        // The viewer may read; every command that could change the simulator is refused here,
        // before it is dispatched.
        // The arguments are read once, for this check, the lane and the command.
        PageCall call(*entry, req.body);
        if (current_request != nullptr && current_request->read_only && !call.only_reads()) {
            send_text(res, 403, std::string(rpc::kReadOnlyRefusal) + "（" + name + "）");
            return;
        }
        auto done = std::make_shared<std::promise<Reply>>();
        auto future = done->get_future();
        // This thread waits for the reply below, so the connection stays open while the
        // command may ask whether its client has gone.
        const int fd = serving_fd;
        ReplyChannel channel([done](Reply r) { done->set_value(std::move(r)); },
                             [fd] { return fd >= 0 && connection_closed(fd); });
        impl.turns.take([&] { dispatch_call(impl.shared, std::move(call), channel); });
        const Reply reply = future.get();
        switch (reply.kind) {
            case Reply::Kind::json: res.set_content(reply.body, "application/json"); break;
            case Reply::Kind::bytes: res.set_content(reply.body, "application/octet-stream"); break;
            case Reply::Kind::error: send_text(res, 400, reply.body); break;
        }
    });
    add_mcp_routes(server, impl);
    // Browsers ask for an icon on every load; the page has none.
    server.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) {
        mark_handled();
        res.status = 204;
    });
    server.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
        mark_handled();
        if (auto file = page_file(req.path == "/" ? "/index.html" : req.path)) {
            res.set_content(std::move(file->bytes), file->content_type.c_str());
        } else {
            send_text(res, 404, "not found");
        }
    });
}

void send_reply(httplib::Response& res, HttpReply reply) {
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(std::move(reply.body), reply.content_type);
}

// Another program's site: its own page files, commands and resources.
void add_site_routes(PageServer& server, HttpHost::Impl& impl) {
    server.Post(R"(/cmd/(.*))", [&impl](const httplib::Request& req, httplib::Response& res) {
        mark_handled();
        send_reply(res, impl.site.command(req.matches[1], req.body));
    });
    server.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) {
        mark_handled();
        res.status = 204;
    });
    server.Get(R"(/.*)", [&impl](const httplib::Request& req, httplib::Response& res) {
        mark_handled();
        if (auto file = impl.site.file(req.path == "/" ? "/index.html" : req.path)) {
            res.set_content(std::move(file->bytes), file->content_type.c_str());
        } else if (auto reply = impl.site.get ? impl.site.get(req.path) : std::nullopt) {
            send_reply(res, std::move(*reply));
        } else {
            send_text(res, 404, "not found");
        }
    });
}

}  // namespace

Result<std::unique_ptr<HttpHost>, std::string> HttpHost::bind(HttpHostConfig config, Shared shared) {
    auto impl = std::make_unique<Impl>();
    impl->mcp = std::make_unique<mcp::Server>(shared, config.agent_tiers);
    impl->shared = std::move(shared);
    return bind_impl(std::move(config), std::move(impl));
}

Result<std::unique_ptr<HttpHost>, std::string> HttpHost::bind(HttpHostConfig config, HttpSite site) {
    auto impl = std::make_unique<Impl>();
    impl->site = std::move(site);
    return bind_impl(std::move(config), std::move(impl));
}

Result<std::unique_ptr<HttpHost>, std::string> HttpHost::bind_impl(HttpHostConfig config,
                                                                   std::unique_ptr<Impl> impl) {
    impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->stop_fd < 0) return std::string("cannot create an event: ") + std::strerror(errno);
    const SocketAddress address = config.address;
    const bool log_requests = config.log_requests;
    const bool simulator = !impl->site.command;
    std::function<bool(std::string_view)> is_page_file = is_simulator_page_file;
    if (!simulator) {
        is_page_file = [file = impl->site.file](std::string_view path) { return file(path).has_value(); };
    }
    impl->server = std::make_unique<PageServer>(std::move(config), impl->stop_fd, std::move(is_page_file));
    PageServer& server = *impl->server;

    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    // What the library announces in its Keep-Alive header; the connection loop enforces it.
    server.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(kIdleTimeout).count());
    server.set_keep_alive_max_count(kMaxRequestsPerConnection);
    server.set_payload_max_length(kMaxImageBodyBytes);
    // Only this process may listen on the port: no SO_REUSEPORT sharing it with a second one.
    server.set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"},
                                {"X-Frame-Options", "DENY"}});
    server.set_logger([log_requests](const httplib::Request&, const httplib::Response& res) {
        if (current_request == nullptr) return;
        current_request->status = res.status;
        if (log_requests) {
            log_request(current_request->method, current_request->path, std::to_string(res.status),
                        Clock::now() - current_request->start, current_request->peer);
        }
    });
    add_health_routes(server);
    add_login_routes(server);
    if (simulator) {
        add_page_routes(server, *impl);
    } else {
        add_site_routes(server, *impl);
    }

    if (address.v6) server.set_address_family(AF_INET6);
    int port = address.port;
    if (port == 0) {
        port = server.bind_to_any_port(address.ip);
        if (port < 0) port = 0;
    } else if (!server.bind_to_port(address.ip, port)) {
        port = 0;
    }
    if (port == 0) return "cannot listen on " + address.text() + ": " + std::strerror(errno);
    server.set_authority(address.url_host() + ":" + std::to_string(port), port);
    return std::unique_ptr<HttpHost>(new HttpHost(std::move(impl)));
}

HttpHost::HttpHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpHost::~HttpHost() = default;

const std::string& HttpHost::authority() const { return impl_->server->authority(); }

std::string HttpHost::url() const {
    return (impl_->server->config().tls ? "https://" : "http://") + authority() + "/";
}

bool HttpHost::serve() { return impl_->server->listen_after_bind(); }

void HttpHost::stop() {
    impl_->server->begin_stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(impl_->stop_fd, &one, sizeof one);
    impl_->server->stop();
}

}  // namespace korvel
