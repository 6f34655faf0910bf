#include "app/http/http_host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/commands/commands.hpp"
#include "app/http/command_turns.hpp"
#include "app/http/connection.hpp"
#include "app/http/front_stage.hpp"
#include "app/http/http_head.hpp"
#include "app/http/page_files.hpp"
#include "app/http/request_log.hpp"
#include "app/mcp/protocol.hpp"
#include "json/parser.hpp"
#include "rpc/service.hpp"

namespace korvel {

namespace {

using Clock = std::chrono::steady_clock;
using http::Connection;
using http::kIdleTimeout;
using http::kMaxRequestsPerConnection;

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
    std::string client;  // the address failed guesses count against (the proxy's client behind one)
    Locale locale = Locale::zh_CN;  // the refusals' language (Accept-Language)
};

// Whether a comma-separated header value (Connection) holds `token`, in any case.
bool has_token(std::optional<std::string_view> value, std::string_view token) {
    if (!value) return false;
    std::string_view rest = *value;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (http::same_name(item, token)) return true;
    }
    return false;
}

// The client's address as the proxy in front saw it: the last entry of the last
// X-Forwarded-For field, which the proxy itself appends (entries before it are the client's
// own word); the connection's address when there is none.
std::string forwarded_client(const http::Head& head, const std::string& peer_ip) {
    std::optional<std::string_view> last;
    for (const http::Field& f : head.fields) {
        if (http::same_name(f.name, "X-Forwarded-For")) last = f.value;
    }
    if (!last) return peer_ip;
    std::string_view entry = *last;
    if (const std::size_t comma = entry.rfind(','); comma != std::string_view::npos)
        entry.remove_prefix(comma + 1);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    return entry.empty() ? peer_ip : std::string(entry);
}

// The viewer's limits on the renderer, the same on every door.
using rpc::kViewerDebriefInterval;
using rpc::kViewerDebriefText;
using rpc::kViewerImageSide;
using rpc::kViewerImageSizeText;
using rpc::kViewerOneImageText;

// Refusals of the doors, in the page's words and the caller's language.
constexpr const char* kUnauthorizedText = "door.token_needed";
constexpr const char* kWrongTokenText = "door.token_wrong";
constexpr const char* kBodyNotTakenText = "door.body_not_taken";
std::string door_text(const char* key, Locale locale) { return std::string(catalogue_text(key, locale)); }
std::string throttled_text(long long seconds, Locale locale) {
    return Message("door.throttled", {{"seconds", std::to_string(seconds)}}).render(locale);
}

thread_local RequestNote* current_request = nullptr;

// The connection whose request the current thread is serving (the library calls a handler on
// the thread that reads its connection).
thread_local int serving_fd = -1;

// Whether the client of connection `fd` has closed it (or it broke).
bool connection_closed(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The most a request to `path` may carry: an image to save and a recording may be large,
// nothing else is.
std::size_t body_limit(std::string_view path) {
    if (path == kRestorePath || path == kTrainingDebriefPath) return kMaxRecordingBodyBytes;
    return path == kSaveImagePath ? kMaxImageBodyBytes : kMaxBodyBytes;
}

std::string body_too_large_text(std::size_t limit) {
    return "request body too large: at most " + std::to_string(limit / (1024 * 1024)) + " MB";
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
        cookie_name_ = access::session_cookie_name(port);
        hosts_ = {authority_};
        if (parse_socket_address(config_.address.text(), {.loopback_only = true})) {
            hosts_.push_back("localhost:" + std::to_string(port));
        }
    }
    const std::string& authority() const { return authority_; }
    const HttpHostConfig& config() const { return config_; }

    void begin_stop() { stopping_ = true; }

    // The session cookie's name: the program's own, by its port.
    const std::string& cookie_name() const { return cookie_name_; }

    // Accepts and serves connections until the host stops (see `HttpHost::serve`).
    bool run() {
        const socket_t listener = svr_sock_.exchange(INVALID_SOCKET);
        if (listener == INVALID_SOCKET) return false;
        // Set again while the host serves: the library reads its socket unset as its own stop and
        // would end every streamed body before its first piece.
        svr_sock_ = listener;
        const http::FrontStage::Options options{config_.tls ? config_.tls->get() : nullptr,
                                                config_.max_connections_per_address};
        http::FrontStage::Handlers handlers;
        handlers.answer_now = [this](Connection& c) { return answer_health(c); };
        handlers.is_probe = [](Connection& c) {
            const std::optional<std::size_t> length = c.whole_head_length();
            if (!length) return false;
            const std::string text(c.head_text(*length));
            const auto head = http::parse_head(text);
            return head && head->path() == "/readyz";
        };
        handlers.serve = [this](Connection& c) { return serve_one(c); };
        front_ = std::make_unique<http::FrontStage>(options, std::move(handlers), stop_fd_);
        if (stopping_) front_->stop();
        const bool ok = front_->run(listener);
        svr_sock_ = INVALID_SOCKET;
        ::close(listener);
        return ok;
    }

    // /healthz, answered by the front stage itself: the process is alive when this thread is.
    bool answer_health(Connection& connection) {
        const std::optional<std::size_t> length = connection.whole_head_length();
        if (!length || *length > http::kMaxHeadBytes) return false;
        const std::string text(connection.head_text(*length));
        const Result<http::Head, http::HeadFault> head = http::parse_head(text);
        if (!head || head->path() != "/healthz" || (head->method != "GET" && head->method != "HEAD") ||
            head->count("Content-Length") > 0 || head->count("Transfer-Encoding") > 0 ||
            check_host_and_origin(*head))
            return false;
        const auto start = Clock::now();
        const bool close = head->version == "HTTP/1.0" || has_token(head->first("Connection"), "close") ||
                           connection.served + 1 >= kMaxRequestsPerConnection;
        std::string response =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
            "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
            "X-Frame-Options: DENY\r\n";
        response += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
        if (head->method == "GET") response += "ok\n";
        connection.consume(*length);
        ++connection.served;
        if (config_.log_requests) {
            log_request(std::string(head->method), "/healthz", "200", Clock::now() - start,
                        connection.peer());
        }
        // A short answer fits the socket's buffer; a client that does not read is dropped.
        if (!connection.write_now(response) || close) connection.mark_done();
        return true;
    }

    // Answers the request whose head is buffered; true when the connection may carry another.
    bool serve_one(Connection& connection) {
        const std::string& ip = connection.ip();
        RequestNote note{Clock::now(), "", "", connection.peer(), 0, false, false, ""};
        connection.start_request();
        std::string text;
        const Connection::HeadRead read = connection.read_head(text);
        if (read == Connection::HeadRead::closed) return false;
        if (read == Connection::HeadRead::too_large) {
            refuse(connection, note, Refusal{431, "request head too large", {}});
            return false;
        }
        Result<http::Head, http::HeadFault> head = http::parse_head(text);
        if (!head) {
            refuse(connection, note, Refusal{head.error().status, head.error().text, {}});
            return false;
        }
        note.method = head->method;
        note.path = head->path();
        if (std::optional<Refusal> refusal = admit(*head, ip, note)) {
            refuse(connection, note, *refusal);
            return false;
        }
        // A recording of a long session takes longer to arrive than any other request.
        if (body_limit(head->path()) == kMaxRecordingBodyBytes) connection.allow_long_body();
        // The library reads the same head again, then the body, and answers.
        current_request = &note;
        serving_fd = connection.socket();
        bool closed = false;
        const bool last = connection.served + 1 >= kMaxRequestsPerConnection || stopping_;
        const bool ok = process_request(connection, last, closed, nullptr);
        serving_fd = -1;
        current_request = nullptr;
        ++connection.served;
        // An error the library answered by itself (a body it could not read, say) may leave
        // unread bytes behind: never read on after it.
        return ok && !closed && !last && (note.handled || note.status < 400);
    }

    // The Host and Origin checks, then the token. The viewer's token is noted on the request:
    // the command route runs only the calls that read for it.
    std::optional<Refusal> admit(const http::Head& head, const std::string& ip, RequestNote& note) {
        note.client = config_.behind_tls_proxy ? forwarded_client(head, ip) : ip;
        note.locale = locale_from_accept_language(head.first("Accept-Language").value_or(""));
        const Locale locale = note.locale;
        if (std::optional<Refusal> refusal = check_host_and_origin(head)) return refusal;
        // Only these methods' bodies are read; any other's would be read as the next request.
        const bool takes_body = head.method == "POST" || head.method == "PUT" || head.method == "PATCH" ||
                                head.method == "DELETE";
        if (!takes_body &&
            (head.count("Transfer-Encoding") > 0 ||
             head.first("Content-Length").value_or("0").find_first_not_of('0') != std::string_view::npos))
            return Refusal{400, door_text(kBodyNotTakenText, locale), {}};
        // A body over the limit is refused from its announced length, before any of it is read.
        // The library stops a chunked one as soon as it grows past the largest limit, so a
        // chunked body is taken only where that is the limit.
        const std::size_t limit = body_limit(head.path());
        if (body_too_long(head.first("Content-Length").value_or("0"), limit))
            return Refusal{413, body_too_large_text(limit), {}};
        if (head.count("Transfer-Encoding") > 0 && limit != kMaxRecordingBodyBytes)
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
                                              head.first("Authorization").value_or(""), note.client, now,
                                              cookie_name_)) {
            case access::Verdict::allowed: return std::nullopt;
            case access::Verdict::read_only: note.read_only = true; return std::nullopt;
            case access::Verdict::throttled: {
                const long long seconds = config_.access->retry_after_seconds(note.client, now);
                return Refusal{429,
                               throttled_text(seconds, locale),
                               {"Retry-After: " + std::to_string(seconds)}};
            }
            case access::Verdict::missing:
            case access::Verdict::wrong: break;
        }
        return Refusal{401, door_text(kUnauthorizedText, locale), {"WWW-Authenticate: Bearer"}};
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
    std::string cookie_name_ = std::string(access::kCookieName);
    std::vector<std::string> hosts_;  // the Host values accepted without a token
    std::atomic<bool> stopping_{false};

    std::unique_ptr<http::FrontStage> front_;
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
    // The viewer's renders: one image at a time, a debrief now and then.
    std::atomic<bool> viewer_rendering{false};
    std::atomic<Clock::rep> viewer_debrief_at{0};

    ~Impl() {
        if (stop_fd >= 0) ::close(stop_fd);
    }
};

namespace {

std::string session_cookie_header(const PageServer& server, const std::string& value) {
    std::string header = server.cookie_name() + "=" + value + "; Path=/; HttpOnly; SameSite=Strict";
    if (server.config().https_for_browser) header += "; Secure";
    return header;
}

// The one-time link's refusal: a page of its own in the browser's tab, not a bare line.
std::string login_refusal_page(std::string_view text, Locale locale) {
    return "<!doctype html>\n<html lang=\"" + std::string(locale_name(locale)) +
           "\">\n<head><meta charset=\"utf-8\"><title>Korvel</title>"
           "<meta name=\"viewport\" content=\"width=device-width\"></head>\n"
           "<body style=\"font-family: sans-serif; margin: 3em auto; max-width: 32em\">\n"
           "<h1>" +
           door_text(kUnauthorizedText, locale) + "</h1>\n<p>" + std::string(text) + "</p>\n<p>" +
           door_text("door.login_check_link", locale) + "</p>\n</body>\n</html>\n";
}

// The login's answer to a presented token: the cookie, or a refusal without any detail (as a
// page of its own for the one-time link, `as_page`).
bool answer_login(const PageServer& server, httplib::Response& res, std::string_view token, bool as_page) {
    const HttpHostConfig& config = server.config();
    res.set_header("Cache-Control", "no-store");
    const auto now = Clock::now();
    const std::string client = current_request != nullptr ? current_request->client : std::string();
    const Locale locale = current_request != nullptr ? current_request->locale : Locale::zh_CN;
    std::string text = door_text(kWrongTokenText, locale);
    int status = 401;
    switch (config.access->check_token(token, client, now)) {
        case access::Verdict::allowed:
            res.set_header("Set-Cookie", session_cookie_header(server, config.access->cookie_value()));
            return true;
        case access::Verdict::read_only:
            res.set_header("Set-Cookie", session_cookie_header(server, config.access->viewer_cookie_value()));
            return true;
        case access::Verdict::throttled: {
            const long long seconds = config.access->retry_after_seconds(client, now);
            res.set_header("Retry-After", std::to_string(seconds));
            text = throttled_text(seconds, locale);
            status = 429;
            break;
        }
        case access::Verdict::missing: text = door_text(kUnauthorizedText, locale); break;
        case access::Verdict::wrong: break;
    }
    if (as_page) {
        res.status = status;
        res.set_content(login_refusal_page(text, locale), "text/html; charset=utf-8");
    } else {
        send_text(res, status, text);
    }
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
        if (answer_login(server, res, req.get_param_value("token"), true)) {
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
        if (answer_login(server, res, token->as_string(), false)) res.status = 204;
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
        mcp::Answer answer = impl.mcp->handle(
            req.body,
            mcp::Caller{viewer, locale_from_accept_language(req.get_header_value("Accept-Language"))});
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

// The viewer's image in progress: the one it may have at a time, given back when it ends.
struct ViewerRender {
    explicit ViewerRender(std::atomic<bool>& flag) : flag_(&flag) {}
    ViewerRender(ViewerRender&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    ViewerRender(const ViewerRender&) = delete;
    ViewerRender& operator=(const ViewerRender&) = delete;
    ViewerRender& operator=(ViewerRender&&) = delete;
    ~ViewerRender() {
        if (flag_ != nullptr) flag_->store(false);
    }

private:
    std::atomic<bool>* flag_;
};

// What the viewer may not ask of the renderer: an image larger than kViewerImageSide a side, a
// second image while one is being made, a debrief sooner than kViewerDebriefInterval after the
// last. Holds the viewer's one image in `render` when it may.
std::optional<Refusal> viewer_limits(HttpHost::Impl& impl, PageCall& call,
                                     std::optional<ViewerRender>& render) {
    const auto text = [&call](std::string_view key) {
        return std::string(catalogue_text(key, call.locale()));
    };
    const std::string_view name = call.entry().name;
    if (name == "training_debrief") {
        const auto now = Clock::now().time_since_epoch().count();
        auto last = impl.viewer_debrief_at.load();
        const auto interval = std::chrono::duration_cast<Clock::duration>(kViewerDebriefInterval).count();
        if (last != 0 && now - last < interval) {
            const auto wait =
                std::chrono::ceil<std::chrono::seconds>(Clock::duration(interval - (now - last)));
            return Refusal{429, text(kViewerDebriefText), {"Retry-After: " + std::to_string(wait.count())}};
        }
        impl.viewer_debrief_at.compare_exchange_strong(last, now);
        return std::nullopt;
    }
    if (name != "grab_image" && name != "grab_preview") return std::nullopt;
    Result<Args*, CommandError> args = call.args();
    if (!args) return std::nullopt;  // the command refuses it
    Result<const json::Value*, CommandError> request = args.value()->member("request");
    const auto too_large = [&](const char* side) {
        const json::Value* v =
            request && request.value()->is_object() ? request.value()->find(side) : nullptr;
        return v != nullptr && v->is_number() && v->as_double() > kViewerImageSide;
    };
    if (too_large("width") || too_large("height")) return Refusal{403, text(kViewerImageSizeText), {}};
    bool idle = false;
    if (!impl.viewer_rendering.compare_exchange_strong(idle, true))
        return Refusal{429, text(kViewerOneImageText), {"Retry-After: 1"}};
    render.emplace(impl.viewer_rendering);
    return std::nullopt;
}

// Whose turn a render of the current request waits for: its credential's on its connection.
// The full token's images are the trainee's live view, ahead of every queue.
RenderClient render_client(PageCall& call) {
    if (current_request == nullptr) return {};
    const std::string_view name = call.entry().name;
    const bool image = name == "grab_image" || name == "grab_preview";
    const bool viewer = current_request->read_only;
    return RenderClient{
        std::string(viewer ? "viewer " : "token ") + current_request->client + " " + current_request->peer,
        image && !viewer};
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
        if (current_request != nullptr) call.set_locale(current_request->locale);
        if (current_request != nullptr && current_request->read_only && !call.only_reads()) {
            send_text(res, 403,
                      Message("door.read_only_command", {{"name", name}}).render(current_request->locale));
            return;
        }
        // The viewer's token may watch, not load the renderer for the trainee: its images are
        // capped in size and taken one at a time, its debriefs spaced out.
        std::optional<ViewerRender> viewer_render;
        if (current_request != nullptr && current_request->read_only) {
            if (std::optional<Refusal> refusal = viewer_limits(impl, call, viewer_render)) {
                for (const std::string& h : refusal->headers) {
                    const std::size_t colon = h.find(':');
                    res.set_header(h.substr(0, colon), h.substr(colon + 2));
                }
                send_text(res, refusal->status, refusal->text);
                return;
            }
        }
        auto done = std::make_shared<std::promise<Reply>>();
        auto future = done->get_future();
        // This thread waits for the reply below, so the connection stays open while the
        // command may ask whether its client has gone.
        const int fd = serving_fd;
        ReplyChannel channel([done](Reply r) { done->set_value(std::move(r)); },
                             [fd] { return fd >= 0 && connection_closed(fd); });
        const RenderClient client = render_client(call);
        impl.turns.take([&] { dispatch_call(impl.shared, std::move(call), channel, client); });
        const Reply reply = future.get();
        switch (reply.kind) {
            // The HTTP library compresses "application/json" bodies with brotli at its highest
            // quality for every client that takes br, which cost the page's state polls (a few
            // kB each, five a second) more processor time than answering them; with its charset
            // named the reply goes out as it is.
            case Reply::Kind::json: res.set_content(reply.body, "application/json; charset=utf-8"); break;
            case Reply::Kind::bytes: res.set_content(reply.body, "application/octet-stream"); break;
            // Refusals in the language the page (or any caller) asks for; zh-CN without one.
            case Reply::Kind::error:
                send_text(
                    res, 400,
                    reply.error_text(locale_from_accept_language(req.get_header_value("Accept-Language"))));
                break;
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
    if (!reply.stream) {
        res.set_content(std::move(reply.body), reply.content_type);
        return;
    }
    // The library asks the provider again until it says done; the producer makes the whole
    // body in its one call.
    res.set_chunked_content_provider(
        reply.content_type, [produce = std::move(reply.stream)](std::size_t, httplib::DataSink& sink) {
            const BodyWriter write = [&sink](std::string_view piece) {
                return piece.empty() || sink.write(piece.data(), piece.size());
            };
            if (!produce(write)) return false;
            sink.done();
            return true;
        });
}

// Another program's site: its own page files, commands and resources.
void add_site_routes(PageServer& server, HttpHost::Impl& impl) {
    server.Post(R"(/cmd/(.*))", [&impl](const httplib::Request& req, httplib::Response& res) {
        mark_handled();
        send_reply(res,
                   impl.site.command(req.matches[1], req.body,
                                     locale_from_accept_language(req.get_header_value("Accept-Language"))));
    });
    server.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) {
        mark_handled();
        res.status = 204;
    });
    server.Get(R"(/.*)", [&impl](const httplib::Request& req, httplib::Response& res) {
        mark_handled();
        if (auto file = impl.site.file(req.path == "/" ? "/index.html" : req.path)) {
            res.set_content(std::move(file->bytes), file->content_type.c_str());
        } else if (auto reply = impl.site.get
                                    ? impl.site.get(req.path, locale_from_accept_language(
                                                                  req.get_header_value("Accept-Language")))
                                    : std::nullopt) {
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

    // What the library announces in its Keep-Alive header; the connection loop enforces it.
    server.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(kIdleTimeout).count());
    server.set_keep_alive_max_count(kMaxRequestsPerConnection);
    server.set_payload_max_length(kMaxRecordingBodyBytes);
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

bool HttpHost::serve() { return impl_->server->run(); }

void HttpHost::stop() {
    impl_->server->begin_stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(impl_->stop_fd, &one, sizeof one);
}

}  // namespace korvel
