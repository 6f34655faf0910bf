// korvel-page-host [ADDR]: serves the embedded page and its commands over HTTP on a loopback
// address, for tests that drive the page in a browser. The page runs unchanged: its files come
// from the same embedded copies, and POST /cmd/NAME goes through the same dispatcher to the same
// kind of simulator as in the window. ADDR defaults to 127.0.0.1:0 (any free port); the first
// line on standard output is "listening on http://HOST:PORT/".
//
// It accepts only what a page loaded from it sends: a loopback address, a Host header naming
// that address, and no Origin header but its own.

#include <arpa/inet.h>
#include <httplib.h>

#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/commands.hpp"
#include "app/page_files.hpp"
#include "app/shared.hpp"

namespace {

struct Address {
    std::string host;  // as bound: "127.0.0.1" or "::1"
    std::string authority_host;  // as written in a URL: "127.0.0.1" or "[::1]"
    int port = 0;
};

std::optional<int> parse_port(const std::string& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const int port = std::stoi(text);
    if (port > 65535) return std::nullopt;
    return port;
}

// "127.x.y.z:PORT" or "[::1]:PORT".
std::optional<Address> parse_loopback(const std::string& text) {
    Address a;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find("]:");
        if (close == std::string::npos) return std::nullopt;
        a.host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        in6_addr v6{};
        if (inet_pton(AF_INET6, a.host.c_str(), &v6) != 1 || !IN6_IS_ADDR_LOOPBACK(&v6)) return std::nullopt;
        a.authority_host = "[" + a.host + "]";
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        a.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        in_addr v4{};
        if (inet_pton(AF_INET, a.host.c_str(), &v4) != 1 || (ntohl(v4.s_addr) >> 24) != 127) return std::nullopt;
        a.authority_host = a.host;
    }
    const auto p = parse_port(port);
    if (!p) return std::nullopt;
    a.port = *p;
    return a;
}

void send_text(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
}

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

    httplib::Server server;
    if (address->host.find(':') != std::string::npos) server.set_address_family(AF_INET6);
    int port = address->port;
    if (port == 0) {
        port = server.bind_to_any_port(address->host);
        if (port < 0) port = 0;
    } else if (!server.bind_to_port(address->host, port)) {
        port = 0;
    }
    if (port == 0) {
        std::fprintf(stderr, "korvel-page-host: cannot listen on %s\n", requested.c_str());
        return 1;
    }
    const std::string authority = address->authority_host + ":" + std::to_string(port);
    const std::string origin = "http://" + authority;

    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Host") != authority) {
            send_text(res, 403, "wrong Host header");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.has_header("Origin") && req.get_header_value("Origin") != origin) {
            send_text(res, 403, "requests are accepted only from this host's own page");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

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
        korvel::ReplyChannel channel([done](korvel::Reply r) { done->set_value(std::move(r)); });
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
