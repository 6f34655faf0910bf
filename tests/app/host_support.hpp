#pragma once
// Test helpers for the HTTP host and the server as processes: a raw TCP connection for requests
// no HTTP client library would send, korvel-server started with a throw-away HOME and data
// folder, its log lines, and small tools (a self-signed certificate, a network namespace).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace korvel::testing {

using namespace std::chrono_literals;

// A plain TCP connection, for requests no HTTP client library would send.
class RawConnection {
public:
    explicit RawConnection(int port, const std::string& ip = "127.0.0.1")
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // What arrives until the host closes the connection, `wait` passes or, when given, `until`
    // has arrived. `closed` tells which.
    std::string receive(std::chrono::milliseconds wait, std::string_view until = {}, bool* closed = nullptr) {
        std::string got;
        if (closed != nullptr) *closed = false;
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0) return got;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) return got;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) {
                if (closed != nullptr) *closed = true;
                return got;
            }
            got.append(chunk, static_cast<std::size_t>(n));
            if (!until.empty() && got.find(until) != std::string::npos) return got;
        }
    }

private:
    int fd_;
    bool connected_ = false;
};

// How many HTTP responses a byte stream holds (status lines at the start of a message).
inline int count_responses(const std::string& bytes) {
    int n = 0;
    for (std::size_t at = bytes.find("HTTP/1.1 "); at != std::string::npos;
         at = bytes.find("HTTP/1.1 ", at + 1)) {
        if (at == 0 || bytes.compare(at - 2, 2, "\r\n") == 0 || bytes[at - 1] == '\n') ++n;
    }
    return n;
}

// korvel-server started with a throw-away HOME, no KORVEL_* variable of ours leaking in, and
// standard error in the same pipe as standard output, so its log can be read.
class ServerProcess {
public:
    // `prefix` runs the server through another program (a network namespace's `ip netns exec`).
    ServerProcess(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
                  std::vector<std::string> prefix = {}) {
        for (const char* name : {"KORVEL_HTTP_ADDR", "KORVEL_GRPC_ADDR", "KORVEL_DATA_DIR", "KORVEL_TOKEN",
                                 "KORVEL_TOKEN_FILE", "KORVEL_VIEWER_TOKEN", "KORVEL_VIEWER_TOKEN_FILE",
                                 "KORVEL_TLS_CERT", "KORVEL_TLS_KEY", "KORVEL_BEHIND_TLS_PROXY"}) {
            env.try_emplace(name, std::nullopt);
        }
        env.try_emplace("HOME", home_.path().string());
        env.try_emplace("KORVEL_RENDERER", "cpu");
        std::vector<std::string> argv = std::move(prefix);
        argv.push_back(KORVEL_SERVER);
        argv.insert(argv.end(), args.begin(), args.end());
        child_.emplace(argv, environment_with(env), true);
    }

    // Reads the start lines; false (with the lines seen in `log`) when the server did not start.
    bool wait_started(std::chrono::milliseconds timeout = 90s) {
        for (;;) {
            const auto line = child_->read_line(timeout);
            if (!line) return false;
            log_.push_back(*line);
            if (line->starts_with("listening on ")) {
                url_ = line->substr(13);
                http_port_ = port_of(url_.substr(0, url_.size() - 1));
            } else if (line->starts_with("grpc listening on ")) {
                grpc_port_ = port_of(line->substr(18));
            } else if (line->starts_with("korvel-server: page on")) {
                return http_port_ > 0;
            }
        }
    }

    // Every line until the process ends (or `timeout`), after those read so far.
    std::vector<std::string> read_rest(std::chrono::milliseconds timeout = 15s) {
        while (const auto line = child_->read_line(timeout)) log_.push_back(*line);
        return log_;
    }
    // Lines for a moment, while it runs.
    const std::vector<std::string>& read_for(std::chrono::milliseconds span) {
        while (const auto line = child_->read_line(span)) log_.push_back(*line);
        return log_;
    }
    std::string log_text() const { return text(log_); }
    static std::string text(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& l : lines) text += l + "\n";
        return text;
    }

    Child& child() { return *child_; }
    int http_port() const { return http_port_; }
    int grpc_port() const { return grpc_port_; }
    const std::string& url() const { return url_; }
    const std::filesystem::path& home() const { return home_.path(); }

private:
    static int port_of(const std::string& authority) {
        const auto colon = authority.rfind(':');
        return colon == std::string::npos ? 0 : std::atoi(authority.c_str() + colon + 1);
    }

    TempDir home_;
    std::optional<Child> child_;
    std::vector<std::string> log_;
    std::string url_;
    int http_port_ = 0;
    int grpc_port_ = 0;
};

// Runs a program to its end; its exit status, or -1.
inline int run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 60s) {
    Child child(argv, environment_with({}), true);
    while (child.read_line(timeout)) {}
    const auto status = child.wait(timeout);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// A self-signed certificate for 127.0.0.1 and localhost with its key, made by the openssl tool.
struct Certificate {
    std::filesystem::path cert;
    std::filesystem::path key;
};
inline std::optional<Certificate> make_certificate(const std::filesystem::path& dir) {
    Certificate c{dir / "cert.pem", dir / "key.pem"};
    const int status =
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-days", "2", "-subj", "/CN=korvel test", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
             "-keyout", c.key.string(), "-out", c.cert.string()});
    if (status != 0) return std::nullopt;
    return c;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace korvel::testing
